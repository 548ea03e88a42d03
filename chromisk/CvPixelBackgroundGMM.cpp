#include "chromisk/chromisk.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

static_assert(sizeof(GaussianMode) == 20, "GaussianMode is five packed reals");
static_assert(offsetof(GaussianMode, weight) == 16, "GaussianMode weight offset");

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(CvPixelBackgroundGMM) == 100, "model record size");
static_assert(offsetof(CvPixelBackgroundGMM, Tb) == 4, "Tb");
static_assert(offsetof(CvPixelBackgroundGMM, Tg) == 8, "Tg");
static_assert(offsetof(CvPixelBackgroundGMM, TB) == 12, "TB");
static_assert(offsetof(CvPixelBackgroundGMM, initialVariance) == 16, "initialVariance");
static_assert(offsetof(CvPixelBackgroundGMM, brightnessLow) == 20, "brightnessLow");
static_assert(offsetof(CvPixelBackgroundGMM, brightnessHigh) == 24, "brightnessHigh");
static_assert(offsetof(CvPixelBackgroundGMM, TbAtLow) == 28, "TbAtLow");
static_assert(offsetof(CvPixelBackgroundGMM, TbAtHigh) == 32, "TbAtHigh");
static_assert(offsetof(CvPixelBackgroundGMM, varianceAtLow) == 36, "varianceAtLow");
static_assert(offsetof(CvPixelBackgroundGMM, varianceAtHigh) == 40, "varianceAtHigh");
static_assert(offsetof(CvPixelBackgroundGMM, CT) == 44, "CT");
static_assert(offsetof(CvPixelBackgroundGMM, maxModes) == 48, "maxModes");
static_assert(offsetof(CvPixelBackgroundGMM, detectShadows) == 52, "detectShadows");
static_assert(offsetof(CvPixelBackgroundGMM, shadowRatioLow) == 56, "shadowRatioLow");
static_assert(offsetof(CvPixelBackgroundGMM, shadowRatioHigh) == 60, "shadowRatioHigh");
static_assert(offsetof(CvPixelBackgroundGMM, chromaTolerance) == 64, "chromaTolerance");
static_assert(offsetof(CvPixelBackgroundGMM, adaptive) == 68, "adaptive");
static_assert(offsetof(CvPixelBackgroundGMM, bands) == 72, "bands");
static_assert(offsetof(CvPixelBackgroundGMM, width) == 76, "width");
static_assert(offsetof(CvPixelBackgroundGMM, height) == 80, "height");
static_assert(offsetof(CvPixelBackgroundGMM, size) == 84, "size");
static_assert(offsetof(CvPixelBackgroundGMM, modes) == 88, "modes");
static_assert(offsetof(CvPixelBackgroundGMM, modesUsed) == 92, "modesUsed");
static_assert(offsetof(CvPixelBackgroundGMM, replaceForeground) == 96, "replaceForeground");
#else
// Up to the first pointer the 64-bit record matches the 32-bit one byte for byte.
static_assert(offsetof(CvPixelBackgroundGMM, CT) == 44 && offsetof(CvPixelBackgroundGMM, maxModes) == 48 &&
                  offsetof(CvPixelBackgroundGMM, detectShadows) == 52 &&
                  offsetof(CvPixelBackgroundGMM, adaptive) == 68 && offsetof(CvPixelBackgroundGMM, size) == 84 &&
                  offsetof(CvPixelBackgroundGMM, modes) == 88,
              "model record layout up to the mode array");
static_assert(offsetof(CvPixelBackgroundGMM, modes) < offsetof(CvPixelBackgroundGMM, modesUsed) &&
                  offsetof(CvPixelBackgroundGMM, modesUsed) < offsetof(CvPixelBackgroundGMM, replaceForeground),
              "model record member order");
#endif

namespace {

constexpr int kMaxModes = 4;
constexpr int kBands = 3;
// Channel values inside the model run over 0 ... 255; kToUnit (1/255 as the
// model has always rounded it) takes a mean back to 0 ... 1.
constexpr float kToModel = 255.0f;
constexpr float kToUnit = 0.003921569f;
// Channel 0 is brightness: its differences count a quarter as much as those
// of the two colour channels.
constexpr float kBrightnessWeight = 0.25f;
constexpr float kMinVariance = 4.0f;
// A fitted mode's variance never exceeds this many times initialVariance.
constexpr float kVarianceCeiling = 5.0f;
// Pixels under the slow-learning mask learn at this fraction of alpha.
constexpr float kSlowRate = 0.001f;
// What the per-pixel step and the shadow test say about a pixel.
constexpr int kBackground = 0;
constexpr int kShadow = 1;
constexpr int kForeground = 2;
// Largest step a fitted mode may take relative to its weight: a weight of 0
// (a mode dropped in place) or one so small that alpha / weight runs past this
// makes the mode restart from the value with a step of 1 instead of
// producing infinite or NaN means.
constexpr float kMaxStep = 1e6f;

// Moves modes[from] toward the front past every earlier mode whose weight is
// not greater than w.
inline void moveForward(GaussianMode* m, int from, float w) {
    const GaussianMode moving = m[from];
    int j = from;
    while (j > 0 && !(m[j - 1].weight > w)) {
        m[j] = m[j - 1];
        --j;
    }
    m[j] = moving;
}

inline int shadowTest(float low, float high, float tol, float c0, float c1, float c2, float b0, float b1, float b2) {
    if (b0 == 0.0f) return kForeground;
    const float ratio = c0 / b0;
    const float limit = kToModel * tol;
    if (low < ratio && ratio < high && std::fabs(c1 - b1) < limit && std::fabs(c2 - b2) < limit) return kShadow;
    return kForeground;
}

} // namespace

extern "C" CvPixelBackgroundGMM* cvCreatePixelBackgroundGMM(int width, int height, float Tb, float Tg, float TB,
                                                            float initialVariance, float CT, int detectShadows,
                                                            float shadowRatioLow, float shadowRatioHigh,
                                                            float chromaTolerance, float brightnessLow,
                                                            float brightnessHigh, float TbAtLow, float TbAtHigh,
                                                            float varianceAtLow, float varianceAtHigh, int adaptive) {
    if (width <= 0 || height <= 0) return nullptr;
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (pixels > std::numeric_limits<int32_t>::max()) return nullptr;
    const size_t size = static_cast<size_t>(pixels);
    if (size > std::numeric_limits<size_t>::max() / (kMaxModes * sizeof(GaussianMode))) return nullptr;

    CvPixelBackgroundGMM* model = static_cast<CvPixelBackgroundGMM*>(std::calloc(1, sizeof *model));
    if (model == nullptr) return nullptr;
    // Stop at the first block that cannot be had: the counts are as large as
    // the image, so asking for them after the modes failed only costs time.
    model->modes = static_cast<GaussianMode*>(std::malloc(size * kMaxModes * sizeof(GaussianMode)));
    if (model->modes == nullptr) {
        std::free(model);
        return nullptr;
    }
    model->modesUsed = static_cast<unsigned char*>(std::calloc(size, 1));
    if (model->modesUsed == nullptr) {
        std::free(model->modes);
        std::free(model);
        return nullptr;
    }
    model->Tb = Tb;
    model->Tg = Tg;
    model->TB = TB;
    model->initialVariance = initialVariance;
    model->brightnessLow = brightnessLow;
    model->brightnessHigh = brightnessHigh;
    model->TbAtLow = TbAtLow;
    model->TbAtHigh = TbAtHigh;
    model->varianceAtLow = varianceAtLow;
    model->varianceAtHigh = varianceAtHigh;
    model->CT = CT;
    model->maxModes = kMaxModes;
    model->detectShadows = static_cast<unsigned char>(detectShadows & 0xFF);
    model->shadowRatioLow = shadowRatioLow;
    model->shadowRatioHigh = shadowRatioHigh;
    model->chromaTolerance = chromaTolerance;
    model->adaptive = static_cast<unsigned char>(adaptive & 0xFF);
    model->bands = kBands;
    model->width = width;
    model->height = height;
    model->size = static_cast<int32_t>(pixels);
    model->replaceForeground = 1;
    return model;
}

extern "C" void cvReleasePixelBackgroundGMM(CvPixelBackgroundGMM** model) {
    if (model == nullptr || *model == nullptr) return;
    std::free((*model)->modes);
    std::free((*model)->modesUsed);
    std::free(*model);
    *model = nullptr;
}

extern "C" void cvSetPixelBackgroundGMM(CvPixelBackgroundGMM* model, const float* plane0, const float* plane1,
                                        const float* plane2) {
    if (model == nullptr || model->size <= 0) return;
    const int maxModes = model->maxModes;
    const float var = model->initialVariance;
    for (int32_t i = 0; i < model->size; ++i) {
        GaussianMode& m = model->modes[static_cast<ptrdiff_t>(i) * maxModes];
        m.variance = var;
        m.mean0 = kToModel * plane0[i];
        m.mean1 = kToModel * plane1[i];
        m.mean2 = kToModel * plane2[i];
        m.weight = 1.0f;
        model->modesUsed[i] = 1;
    }
}

namespace {

// A mode the pixel did not fit fades; one faded below zero is dropped.
inline float decayWeight(float w, float keep, float prune, int& count) {
    w = w * keep + prune;
    if (w < -prune) {
        w = 0.0f;
        --count;
    }
    return w;
}

// The per-pixel step; the frame update calls it directly rather than through
// the exported symbol.
inline int updatePixel(GaussianMode* const m, float x0, float x1, float x2, unsigned char* modesUsed, int maxModes,
                       float alpha, float Tb, float TB, float Tg, float initialVariance, float prune) {
    int count = *modesUsed;
    if (count > maxModes) count = maxModes;

    int result = kForeground;
    bool fitted = false;
    float total = 0.0f;
    const float keep = 1.0f - alpha;
    const float ceiling = kVarianceCeiling * initialVariance;

    for (int i = 0; i < count; ++i) {
        float w = m[i].weight;
        if (!fitted) {
            const float d0 = kBrightnessWeight * (m[i].mean0 - x0);
            const float d1 = m[i].mean1 - x1;
            const float d2 = m[i].mean2 - x2;
            const float dist = d0 * d0 + d1 * d1 + d2 * d2;
            const float var = m[i].variance;
            if (total < TB && dist < Tb * var) result = kBackground;
            if (dist < Tg * var) {
                fitted = true;
                float k = alpha / w;
                if (!(w > 0.0f) || !(k <= kMaxStep)) k = 1.0f;
                w = w * keep + prune + alpha;
                // Pruning runs at the frame's rate while a slow pixel learns at a
                // fraction of it, which can push a fitted weight below zero.
                if (w < 0.0f) w = 0.0f;
                m[i].mean0 -= k * d0;
                m[i].mean1 -= k * d1;
                m[i].mean2 -= k * d2;
                float v = var + k * (dist - var);
                if (v < kMinVariance)
                    v = kMinVariance;
                else if (v > ceiling)
                    v = ceiling;
                m[i].variance = v;
                m[i].weight = w;
                moveForward(m, i, w);
            } else {
                w = decayWeight(w, keep, prune, count);
                m[i].weight = w;
            }
        } else {
            w = decayWeight(w, keep, prune, count);
            m[i].weight = w;
        }
        total += w;
    }

    // All weights can be 0 (modes dropped in place); they stay 0 rather than 0/0.
    if (count > 0 && total > 0.0f) {
        for (int i = 0; i < count; ++i)
            m[i].weight /= total;
    }

    if (!fitted) {
        if (count < maxModes) ++count;
        const int slot = count - 1;
        if (count == 1) {
            m[slot].weight = 1.0f;
        } else {
            m[slot].weight = alpha;
            for (int i = 0; i < slot; ++i)
                m[i].weight *= keep;
        }
        m[slot].mean0 = x0;
        m[slot].mean1 = x1;
        m[slot].mean2 = x2;
        m[slot].variance = initialVariance;
        moveForward(m, slot, alpha);
    }

    *modesUsed = static_cast<unsigned char>(count);
    return result;
}

} // namespace

extern "C" int _cvUpdatePixelBackgroundGMM(ptrdiff_t firstMode, float x0, float x1, float x2, unsigned char* modesUsed,
                                           GaussianMode* modes, int maxModes, float alpha, float Tb, float TB, float Tg,
                                           float initialVariance, float prune) {
    if (maxModes < 1) return kForeground;
    return updatePixel(modes + firstMode, x0, x1, x2, modesUsed, maxModes, alpha, Tb, TB, Tg, initialVariance, prune);
}

extern "C" void _cvReplacePixelBackgroundGMM(ptrdiff_t mode, float* r0, float* r1, float* r2,
                                             const GaussianMode* modes) {
    const GaussianMode& m = modes[mode];
    *r0 = m.mean0 * kToUnit;
    *r1 = m.mean1 * kToUnit;
    *r2 = m.mean2 * kToUnit;
}

extern "C" int _cvRemoveShadowGMM(float shadowRatioLow, float shadowRatioHigh, float chromaTolerance, float c0,
                                  float c1, float c2, float b0, float b1, float b2) {
    return shadowTest(shadowRatioLow, shadowRatioHigh, chromaTolerance, c0, c1, c2, b0, b1, b2);
}

extern "C" void cvUpdatePixelBackgroundGMM(CvPixelBackgroundGMM* model, float alpha, const unsigned char* slowMask,
                                           float* plane0, float* plane1, float* plane2, unsigned char* foregroundMask,
                                           unsigned char* shadowMask) {
    if (model == nullptr || model->size <= 0) return;
    const float Tb = model->Tb;
    const float TB = model->TB;
    const float Tg = model->Tg;
    const float initialVariance = model->initialVariance;
    const bool detectShadows = model->detectShadows != 0;
    const bool replace = model->replaceForeground != 0;
    const float low = model->shadowRatioLow;
    const float high = model->shadowRatioHigh;
    const float tol = model->chromaTolerance;
    const int maxModes = model->maxModes;
    if (maxModes < 1) return;
    const float prune = -alpha * model->CT;
    const float slowAlpha = alpha * kSlowRate;
    const int32_t size = model->size;

    double brightness = 0.0;
    for (int32_t i = 0; i < size; ++i) {
        brightness += plane0[i];
        const float x0 = kToModel * plane0[i];
        const float x1 = kToModel * plane1[i];
        const float x2 = kToModel * plane2[i];
        const float rate = slowMask[i] != 0 ? slowAlpha : alpha;
        const ptrdiff_t first = static_cast<ptrdiff_t>(i) * maxModes;
        int r = updatePixel(model->modes + first, x0, x1, x2, model->modesUsed + i, maxModes, rate, Tb, TB, Tg,
                            initialVariance, prune);
        if (detectShadows && r == kForeground && model->modesUsed[i] > 0) {
            const GaussianMode& bgMode = model->modes[first];
            const float b0 = kToModel * (bgMode.mean0 * kToUnit);
            const float b1 = kToModel * (bgMode.mean1 * kToUnit);
            const float b2 = kToModel * (bgMode.mean2 * kToUnit);
            if (replace) {
                plane0[i] = bgMode.mean0 * kToUnit;
                plane1[i] = bgMode.mean1 * kToUnit;
                plane2[i] = bgMode.mean2 * kToUnit;
            }
            r = shadowTest(low, high, tol, x0, x1, x2, b0, b1, b2);
        }
        foregroundMask[i] = r == kForeground ? 1 : 0;
        shadowMask[i] = r == kShadow ? 1 : 0;
    }

    if (model->adaptive) {
        const float mean = static_cast<float>(brightness / size);
        const float lo = model->brightnessLow;
        const float hi = model->brightnessHigh;
        if (mean < lo) {
            model->Tb = model->TbAtLow;
            model->initialVariance = model->varianceAtLow;
        } else if (mean >= hi) {
            model->Tb = model->TbAtHigh;
            model->initialVariance = model->varianceAtHigh;
        } else {
            const float f = (mean - lo) / (hi - lo);
            model->Tb = model->TbAtLow + f * (model->TbAtHigh - model->TbAtLow);
            model->initialVariance = model->varianceAtLow + f * (model->varianceAtHigh - model->varianceAtLow);
        }
    }
}
