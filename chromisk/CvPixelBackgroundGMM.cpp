/*
 * Creates, seeds, updates and releases a per-pixel Gaussian mixture background model over three
 * float planes. cvCreatePixelBackgroundGMM allocates the record with its mode array and per-pixel
 * mode counts, and cvSetPixelBackgroundGMM seeds one mode per pixel from a frame.
 * cvUpdatePixelBackgroundGMM copies the record's settings into a ModelFrame and hands all pixels
 * to the row routine picked for the active instruction set; when adaptive is set, it then retunes
 * Tb and initialVariance from the frame's mean brightness. The underscore functions expose the
 * single-pixel update, replacement and shadow test, and the static_asserts pin the record's byte
 * layout for callers that read it directly.
 */
#include "chromisk/chromisk.h"
#include "chromisk/model_rows.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

// Each pixel owns maxModes consecutive 20-byte modes with the weight last, so pixel i's modes
// start at element i * maxModes.
static_assert(sizeof(GaussianMode) == 20, "GaussianMode is five packed reals");
static_assert(offsetof(GaussianMode, weight) == 16, "GaussianMode weight offset");

#if UINTPTR_MAX == 0xFFFFFFFFu
// With 4-byte pointers every offset is fixed, which puts the mode pointer at 88 and the count
// pointer at 92, for a 100-byte record.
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
// Past the mode pointer, wider pointers move the offsets, so only the order of the last three
// members is checked.
static_assert(offsetof(CvPixelBackgroundGMM, modes) < offsetof(CvPixelBackgroundGMM, modesUsed) &&
                  offsetof(CvPixelBackgroundGMM, modesUsed) < offsetof(CvPixelBackgroundGMM, replaceForeground),
              "model record member order");
#endif

using chromisk_internal::activeIsa;
using chromisk_internal::kForeground;
using chromisk_internal::kMaxModes;
using chromisk_internal::kToModel;
using chromisk_internal::kToUnit;
using chromisk_internal::ModelFrame;
using chromisk_internal::modelRow;
using chromisk_internal::shadowTest;
using chromisk_internal::updatePixel;

namespace {

// Pixels under the slow-learning mask learn at this fraction of alpha.
constexpr float kSlowRate = 0.001f;
// One band per input plane; it is stored in the record's bands field.
constexpr int kBands = 3;

} // namespace

// Returns null on a non-positive size, on a pixel count that overflows, or when any allocation
// fails. The modes are left uninitialised and every pixel's mode count is zero until
// cvSetPixelBackgroundGMM seeds them.
extern "C" CvPixelBackgroundGMM* cvCreatePixelBackgroundGMM(
    int width, int height, float Tb, float Tg, float TB, float initialVariance, float CT, int detectShadows,
    float shadowRatioLow, float shadowRatioHigh, float chromaTolerance, float brightnessLow, float brightnessHigh,
    float TbAtLow, float TbAtHigh, float varianceAtLow, float varianceAtHigh, int adaptive) {
    if (width <= 0 || height <= 0) return nullptr;
    // The product is taken in 64 bits so that it cannot wrap: 50000 by 50000 gives 2.5e9, which is
    // refused because size is kept as an int32.
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (pixels > std::numeric_limits<int32_t>::max()) return nullptr;
    const size_t size = static_cast<size_t>(pixels);
    // Keeps size * kMaxModes * sizeof(GaussianMode) from wrapping size_t in the malloc below.
    if (size > std::numeric_limits<size_t>::max() / (kMaxModes * sizeof(GaussianMode))) return nullptr;

    // calloc zeroes every field not set below, so the pointers stay null until their blocks are
    // had.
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
    // maxModes must match the kMaxModes used for the allocation above, since every mode index is
    // pixel * maxModes.
    model->maxModes = kMaxModes;
    // Only the low byte is kept, so a flag of 256 becomes 0 and turns shadow detection off.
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

// Takes the caller's pointer by address so it can null it; a second call on the same pointer then
// does nothing.
extern "C" void cvReleasePixelBackgroundGMM(CvPixelBackgroundGMM** model) {
    if (model == nullptr || *model == nullptr) return;
    std::free((*model)->modes);
    std::free((*model)->modesUsed);
    std::free(*model);
    *model = nullptr;
}

// Fills only the first mode slot of each pixel (initial variance, the frame colour scaled by
// kToModel, weight 1) and sets its count to 1. Each plane must hold at least size floats.
extern "C" void
cvSetPixelBackgroundGMM(CvPixelBackgroundGMM* model, const float* plane0, const float* plane1, const float* plane2) {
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

// firstMode is an element offset into modes, such as i * maxModes for pixel i. With no mode slots
// the pixel is reported as foreground without touching any memory.
extern "C" int _cvUpdatePixelBackgroundGMM(ptrdiff_t firstMode, float x0, float x1, float x2, unsigned char* modesUsed,
                                           GaussianMode* modes, int maxModes, float alpha, float Tb, float TB, float Tg,
                                           float initialVariance, float prune) {
    if (maxModes < 1) return kForeground;
    return updatePixel(modes + firstMode, x0, x1, x2, modesUsed, maxModes, alpha, Tb, TB, Tg, initialVariance, prune);
}

// mode is an absolute index into modes; its mean is scaled back to the input range with kToUnit.
extern "C" void
_cvReplacePixelBackgroundGMM(ptrdiff_t mode, float* r0, float* r1, float* r2, const GaussianMode* modes) {
    const GaussianMode& m = modes[mode];
    *r0 = m.mean0 * kToUnit;
    *r1 = m.mean1 * kToUnit;
    *r2 = m.mean2 * kToUnit;
}

extern "C" int _cvRemoveShadowGMM(float shadowRatioLow, float shadowRatioHigh, float chromaTolerance, float c0,
                                  float c1, float c2, float b0, float b1, float b2) {
    return shadowTest(shadowRatioLow, shadowRatioHigh, chromaTolerance, c0, c1, c2, b0, b1, b2);
}

// Settings are read into the frame before the row pass, so any retuning done below applies only
// from the next call on.
extern "C" void
cvUpdatePixelBackgroundGMM(CvPixelBackgroundGMM* model, float alpha, const unsigned char* slowMask, float* plane0,
                           float* plane1, float* plane2, unsigned char* foregroundMask, unsigned char* shadowMask) {
    if (model == nullptr || model->size <= 0) return;
    ModelFrame frame;
    frame.alpha = alpha;
    // Pixels under slowMask learn at a thousandth of alpha: alpha 0.01 gives 0.00001.
    frame.slowAlpha = alpha * kSlowRate;
    // With alpha 0.01 and CT 0.05, the prune value is -0.0005.
    frame.prune = -alpha * model->CT;
    frame.Tb = model->Tb;
    frame.TB = model->TB;
    frame.Tg = model->Tg;
    frame.initialVariance = model->initialVariance;
    frame.shadowRatioLow = model->shadowRatioLow;
    frame.shadowRatioHigh = model->shadowRatioHigh;
    frame.chromaTolerance = model->chromaTolerance;
    frame.maxModes = model->maxModes;
    frame.detectShadows = model->detectShadows != 0;
    frame.replaceForeground = model->replaceForeground != 0;
    if (frame.maxModes < 1) return;
    const int32_t size = model->size;
    double brightness = 0.0;
    // The row routine sums brightness over all pixels through this pointer; the adaptive step
    // reads that sum.
    modelRow(activeIsa())(size, frame, model->modes, model->modesUsed, slowMask, plane0, plane1, plane2, foregroundMask,
                          shadowMask, &brightness);

    // The mean brightness picks Tb and initialVariance: below lo the low settings, at or above hi
    // the high ones, otherwise a linear blend. With lo 0.2, hi 0.6 and mean 0.3, f is 0.25, so Tb
    // becomes TbAtLow plus a quarter of the gap to TbAtHigh. When hi equals lo the blend branch is
    // never reached, so it never divides by zero.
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
