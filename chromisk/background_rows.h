// Inside chromisk only: the row kernels of the background operations, one
// set per instruction set (see simd.h for what every set keeps equal). Each
// element reads its inputs before its outputs are written, so an output row
// may be the very row of an input (but not a partly overlapping one).
#pragma once

#include "chromisk/simd.h"

namespace chromisk_internal {

// cnt = |cur - back| <= threshold ? max(cnt - dec, 0) : reset; then where
// cnt is 0 and m is 0, out = keep * out + alpha * cur.
using BlendRowFn = void (*)(int n, const float* cur, const float* back, float* cnt, const unsigned char* m, float* out,
                            float threshold, float reset, float dec, float keep, float alpha);
// out = 2(ac + bd) / (a^2 + b^2 + c^2 + d^2) where that denominator is above
// 0, else (num - kLightingFloor) / kLightingFloor.
using LightingRowFn = void (*)(int n, const float* a, const float* b, const float* c, const float* d, float* out);
// mask = (d - b)^2 + (c - a)^2 > threshold ? 1 : 0.
using EdgeRowFn = void (*)(int n, const float* a, const float* b, const float* c, const float* d, unsigned char* mask,
                           float threshold);

constexpr float kLightingFloor = 1e-7f;

BlendRowFn blendRow(Isa isa);
LightingRowFn lightingRow(Isa isa);
EdgeRowFn edgeRow(Isa isa);

} // namespace chromisk_internal
