// Inside chromisk only: the row kernels of the separable blur, one set per
// instruction set (see simd.h for what every set keeps equal).
#pragma once

#include <cstddef>

#include "chromisk/simd.h"

namespace chromisk_internal {

struct BlurRows {
    // out[c] = sum over i in [0, ksize) of g[i] * src[c - i], ascending i, for
    // c in [0, cols); src is readable from src - (ksize - 1) on.
    void (*convolve)(const float* src, float* out, size_t cols, const float* g, int ksize);
    // dst[c * step] = sum over t in [0, taps) of w[t] * rows[t][c], ascending
    // t, for c in [0, cols); writes nothing else, so the other channels of an
    // interleaved image stay untouched (not even rewritten with their value).
    void (*combine)(const float* const* rows, const float* w, int taps, float* dst, ptrdiff_t step, size_t cols);
    // out[c] = src[c * step] for c in [0, n): one channel of interleaved
    // pixels into a plain row. Reads nothing before src[0] or past the last
    // element it returns.
    void (*gather)(const float* src, ptrdiff_t step, float* out, size_t n);
};

// The kernels of `isa`, with fixed-tap forms for the ksize where it has them.
BlurRows blurRows(Isa isa, int ksize);

} // namespace chromisk_internal
