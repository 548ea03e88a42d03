// Inside chromisk only: the per-pixel step of the background model and the
// row kernels that run it over a frame, one per instruction set (see simd.h
// for what every set keeps equal).
#pragma once

#include "chromisk/chromisk.h"
#include "chromisk/simd.h"

namespace chromisk_internal {

// Mode records per pixel, as the model is created.
constexpr int kMaxModes = 4;
// Channel values inside the model run over 0 ... 255; kToUnit (1/255 as the
// model has always rounded it) takes a mean back to 0 ... 1.
constexpr float kToModel = 255.0f;
constexpr float kToUnit = 0.003921569f;
// What the per-pixel step and the shadow test say about a pixel.
constexpr int kBackground = 0;
constexpr int kShadow = 1;
constexpr int kForeground = 2;

// The per-pixel step on a pixel's own mode records m; returns kBackground or
// kForeground.
int updatePixel(GaussianMode* m, float x0, float x1, float x2, unsigned char* modesUsed, int maxModes, float alpha,
                float Tb, float TB, float Tg, float initialVariance, float prune);

// kShadow when the values c look like a shadow on the background b, else
// kForeground.
int shadowTest(float low, float high, float tol, float c0, float c1, float c2, float b0, float b1, float b2);

// What one frame's update reads from the model record once.
struct ModelFrame {
    float alpha, slowAlpha, prune;
    float Tb, TB, Tg, initialVariance;
    float shadowRatioLow, shadowRatioHigh, chromaTolerance;
    int maxModes;
    bool detectShadows, replaceForeground;
};

// Updates pixels 0 ... n-1 in order: modes holds their maxModes records each,
// the other arrays one element each. Every plane0 value, as given, is added
// to *brightness in pixel order.
using ModelRowFn = void (*)(int n, const ModelFrame& f, GaussianMode* modes, unsigned char* modesUsed,
                            const unsigned char* slowMask, float* plane0, float* plane1, float* plane2,
                            unsigned char* foregroundMask, unsigned char* shadowMask, double* brightness);

ModelRowFn modelRow(Isa isa);

} // namespace chromisk_internal
