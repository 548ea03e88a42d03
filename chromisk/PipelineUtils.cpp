/*
 * Runs three per-pixel background operations over IplImage planes. Each entry point checks that
 * every image covers the first image's width and height and that its rows hold that many elements.
 * walk then visits the rows of all planes together and hands runs of columns to a row kernel
 * chosen for the active instruction set. If any real plane's data or row step is not
 * float-aligned, walk copies every plane's runs through aligned buffers and copies back only the
 * written planes. Any failed check returns before an output is touched.
 */
#include "chromisk/chromisk.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chromisk/background_rows.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
// On 32-bit targets these asserts pin the exact offsets and size of IplImage that this code reads;
// on other targets only the member order and the two int offsets before the first pointer are
// checked.
static_assert(offsetof(IplImage, width) == 40, "IplImage width offset");
static_assert(offsetof(IplImage, height) == 44, "IplImage height offset");
static_assert(offsetof(IplImage, imageData) == 68, "IplImage imageData offset");
static_assert(offsetof(IplImage, widthStep) == 72, "IplImage widthStep offset");
static_assert(sizeof(IplImage) == 112, "IplImage size");
#else
static_assert(offsetof(IplImage, width) < offsetof(IplImage, height) &&
                  offsetof(IplImage, height) < offsetof(IplImage, roi) &&
                  offsetof(IplImage, imageSize) < offsetof(IplImage, imageData) &&
                  offsetof(IplImage, imageData) < offsetof(IplImage, widthStep) &&
                  offsetof(IplImage, widthStep) < offsetof(IplImage, imageDataOrigin),
              "IplImage member order");
static_assert(offsetof(IplImage, width) == 40 && offsetof(IplImage, height) == 44,
              "IplImage fields before the first pointer keep their offsets");
#endif

namespace {

// One image of a call: rows of `step` bytes from `data`, elements of `elem`
// bytes (4 for reals, 1 for masks); `written` marks the images the call updates.
struct Plane {
    char* data;
    // Bytes from one row to the next, taken from widthStep.
    ptrdiff_t step;
    int elem;
    bool written;
};

// Every image must cover the walk and have rows that hold it.
bool usable(const IplImage* img, int w, int h, int elem, bool written, Plane& p) {
    // A null image or null data is refused, and so is an image smaller than the walk in either
    // dimension.
    if (img == nullptr || img->imageData == nullptr || img->width < w || img->height < h) return false;
    // The product is taken in 64 bits so that a large width cannot overflow int. For example, 100
    // reals need a widthStep of at least 400, and a negative step always fails.
    if (static_cast<int64_t>(img->widthStep) < static_cast<int64_t>(w) * elem) return false;
    p = Plane{img->imageData, img->widthStep, elem, written};
    return true;
}

// Walks the rows of every plane together and hands `kernel(n, ptrs)` runs of
// n elements. Rows whose reals are not float-aligned go through aligned
// copies in chunks, so the kernels only ever see properly aligned arrays.
template <size_t N, class Kernel>
void walk(int w, int h, const Plane (&planes)[N], Kernel kernel) {
    // Mask planes (elem 1) never force the copied path. One misaligned real plane switches every
    // plane to copies for the whole walk.
    bool aligned = true;
    for (const Plane& p : planes)
        if (p.elem == 4 && (reinterpret_cast<uintptr_t>(p.data) % alignof(float) != 0 || p.step % 4 != 0))
            aligned = false;
    char* ptrs[N];
    // Kernels work directly on the image rows, with one call of w elements per row.
    if (aligned) {
        for (int r = 0; r < h; ++r) {
            for (size_t k = 0; k < N; ++k)
                ptrs[k] = planes[k].data + static_cast<ptrdiff_t>(r) * planes[k].step;
            kernel(w, ptrs);
        }
        return;
    }
    // Runs are at most 256 elements, so for w = 600 each row gives runs of 256, 256 and 88.
    constexpr int kChunk = 256;
    // Each buffer holds 256 floats, which also fits a run of 256 mask bytes.
    alignas(16) char buffers[N][kChunk * 4];
    for (int r = 0; r < h; ++r) {
        for (int c0 = 0; c0 < w; c0 += kChunk) {
            const int n = w - c0 < kChunk ? w - c0 : kChunk;
            for (size_t k = 0; k < N; ++k) {
                const char* src = planes[k].data + static_cast<ptrdiff_t>(r) * planes[k].step +
                                  static_cast<ptrdiff_t>(c0) * planes[k].elem;
                // Every plane is copied in, including the written ones, because counter and
                // blended are read as well as updated.
                std::memcpy(buffers[k], src, static_cast<size_t>(n) * planes[k].elem);
                ptrs[k] = buffers[k];
            }
            kernel(n, ptrs);
            // Only written planes are copied back, so read-only images are never stored to.
            for (size_t k = 0; k < N; ++k)
                if (planes[k].written) {
                    char* dst = planes[k].data + static_cast<ptrdiff_t>(r) * planes[k].step +
                                static_cast<ptrdiff_t>(c0) * planes[k].elem;
                    std::memcpy(dst, buffers[k], static_cast<size_t>(n) * planes[k].elem);
                }
        }
    }
}

// Only called on pointers that walk hands out, which for reals are either aligned rows or the
// aligned buffers.
inline const float* reals(const char* p) {
    return reinterpret_cast<const float*>(p);
}

inline float* reals(char* p) {
    return reinterpret_cast<float*>(p);
}

} // namespace

extern "C" void BackgroundBlend(const IplImage* current, const IplImage* background, IplImage* counter,
                                const IplImage* mask, IplImage* blended, float threshold, int resetValue, int decrement,
                                float alpha) {
    // The size comes from current; the other four images may be larger and are only read or
    // written within w by h.
    if (current == nullptr || current->width <= 0 || current->height <= 0) return;
    const int w = current->width, h = current->height;
    Plane p[5];
    if (!usable(current, w, h, 4, false, p[0]) || !usable(background, w, h, 4, false, p[1]) ||
        !usable(counter, w, h, 4, true, p[2]) || !usable(mask, w, h, 1, false, p[3]) ||
        !usable(blended, w, h, 4, true, p[4]))
        return;
    // The kernel takes floats, so the integer reset and decrement are converted once here. keep
    // weights the old blended value; for example, alpha 0.05 gives keep 0.95.
    const float reset = static_cast<float>(resetValue);
    const float dec = static_cast<float>(decrement);
    const float keep = 1.0f - alpha;
    const chromisk_internal::BlendRowFn kernel = chromisk_internal::blendRow(chromisk_internal::activeIsa());
    // Captures by value, so the kernel and its parameters are fixed for the whole walk.
    walk(w, h, p, [=](int n, char* const* rows) {
        kernel(n, reals(rows[0]), reals(rows[1]), reals(rows[2]), reinterpret_cast<const unsigned char*>(rows[3]),
               reals(rows[4]), threshold, reset, dec, keep, alpha);
    });
}

extern "C" void BackgroundLighting(const IplImage* a, const IplImage* b, const IplImage* c, const IplImage* d,
                                   IplImage* out) {
    // All four inputs and out must be reals at least as large as a.
    if (a == nullptr || a->width <= 0 || a->height <= 0) return;
    const int w = a->width, h = a->height;
    Plane p[5];
    if (!usable(a, w, h, 4, false, p[0]) || !usable(b, w, h, 4, false, p[1]) || !usable(c, w, h, 4, false, p[2]) ||
        !usable(d, w, h, 4, false, p[3]) || !usable(out, w, h, 4, true, p[4]))
        return;
    const chromisk_internal::LightingRowFn kernel = chromisk_internal::lightingRow(chromisk_internal::activeIsa());
    walk(w, h, p, [kernel](int n, char* const* rows) {
        kernel(n, reals(rows[0]), reals(rows[1]), reals(rows[2]), reals(rows[3]), reals(rows[4]));
    });
}

extern "C" void BackgroundEdgeMask(const IplImage* a, const IplImage* b, const IplImage* c, const IplImage* d,
                                   float threshold, IplImage* mask) {
    if (a == nullptr || a->width <= 0 || a->height <= 0) return;
    const int w = a->width, h = a->height;
    Plane p[5];
    // mask is the only byte plane and the only one written.
    if (!usable(a, w, h, 4, false, p[0]) || !usable(b, w, h, 4, false, p[1]) || !usable(c, w, h, 4, false, p[2]) ||
        !usable(d, w, h, 4, false, p[3]) || !usable(mask, w, h, 1, true, p[4]))
        return;
    const chromisk_internal::EdgeRowFn kernel = chromisk_internal::edgeRow(chromisk_internal::activeIsa());
    walk(w, h, p, [kernel, threshold](int n, char* const* rows) {
        kernel(n, reals(rows[0]), reals(rows[1]), reals(rows[2]), reals(rows[3]),
               reinterpret_cast<unsigned char*>(rows[4]), threshold);
    });
}
