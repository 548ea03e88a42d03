#include "chromisk/chromisk.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if UINTPTR_MAX == 0xFFFFFFFFu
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

// A view of one image for the duration of a call. Rows are addressed in
// bytes; elements are loaded with memcpy because nothing promises that a
// caller's rows are aligned for floats.
struct View {
    char* data;
    ptrdiff_t step;
    char* row(int r) const { return data + static_cast<ptrdiff_t>(r) * step; }
};

inline float loadF(const char* row, int c)
{
    float v;
    std::memcpy(&v, row + static_cast<ptrdiff_t>(c) * 4, sizeof v);
    return v;
}

inline void storeF(char* row, int c, float v)
{
    std::memcpy(row + static_cast<ptrdiff_t>(c) * 4, &v, sizeof v);
}

// Size of the walk: the first image's width and height, or nothing.
bool walkSize(const IplImage* first, int& w, int& h)
{
    if (first == nullptr || first->width <= 0 || first->height <= 0)
        return false;
    w = first->width;
    h = first->height;
    return true;
}

// Every image must cover the walk and have rows that hold it.
bool usable(const IplImage* img, int w, int h, int elemSize, View& v)
{
    if (img == nullptr || img->imageData == nullptr || img->width < w || img->height < h)
        return false;
    if (static_cast<int64_t>(img->widthStep) < static_cast<int64_t>(w) * elemSize)
        return false;
    v.data = img->imageData;
    v.step = img->widthStep;
    return true;
}

}  // namespace

extern "C" void BackgroundBlend(const IplImage* current, const IplImage* background, IplImage* counter,
                                const IplImage* mask, IplImage* blended, float threshold, int resetValue,
                                int decrement, float alpha)
{
    int w, h;
    if (!walkSize(current, w, h))
        return;
    View cu, bg, cn, mk, bl;
    if (!usable(current, w, h, 4, cu) || !usable(background, w, h, 4, bg) || !usable(counter, w, h, 4, cn) ||
        !usable(mask, w, h, 1, mk) || !usable(blended, w, h, 4, bl))
        return;
    const float reset = static_cast<float>(resetValue);
    const float dec = static_cast<float>(decrement);
    const float keep = 1.0f - alpha;
    for (int r = 0; r < h; ++r) {
        const char* cur = cu.row(r);
        const char* back = bg.row(r);
        char* cnt = cn.row(r);
        const unsigned char* m = reinterpret_cast<const unsigned char*>(mk.row(r));
        char* out = bl.row(r);
        for (int c = 0; c < w; ++c) {
            const float x = loadF(cur, c);
            float k;
            if (std::fabs(x - loadF(back, c)) <= threshold) {
                const float t = loadF(cnt, c) - dec;
                k = t < 0.0f ? 0.0f : t;
            } else {
                k = reset;
            }
            storeF(cnt, c, k);
            if (k == 0.0f && m[c] == 0)
                storeF(out, c, keep * loadF(out, c) + alpha * x);
        }
    }
}

extern "C" void BackgroundLighting(const IplImage* a, const IplImage* b, const IplImage* c, const IplImage* d,
                                   IplImage* out)
{
    int w, h;
    if (!walkSize(a, w, h))
        return;
    View va, vb, vc, vd, vo;
    if (!usable(a, w, h, 4, va) || !usable(b, w, h, 4, vb) || !usable(c, w, h, 4, vc) ||
        !usable(d, w, h, 4, vd) || !usable(out, w, h, 4, vo))
        return;
    const float tiny = 1e-7f;
    for (int r = 0; r < h; ++r) {
        const char* ra = va.row(r);
        const char* rb = vb.row(r);
        const char* rc = vc.row(r);
        const char* rd = vd.row(r);
        char* ro = vo.row(r);
        for (int x = 0; x < w; ++x) {
            const float pa = loadF(ra, x), pb = loadF(rb, x), pc = loadF(rc, x), pd = loadF(rd, x);
            const float num = 2.0f * (pa * pc + pb * pd);
            const float den = pa * pa + pb * pb + pc * pc + pd * pd;
            storeF(ro, x, den > 0.0f ? num / den : (num - tiny) / tiny);
        }
    }
}

extern "C" void BackgroundEdgeMask(const IplImage* a, const IplImage* b, const IplImage* c, const IplImage* d,
                                   float threshold, IplImage* mask)
{
    int w, h;
    if (!walkSize(a, w, h))
        return;
    View va, vb, vc, vd, vm;
    if (!usable(a, w, h, 4, va) || !usable(b, w, h, 4, vb) || !usable(c, w, h, 4, vc) ||
        !usable(d, w, h, 4, vd) || !usable(mask, w, h, 1, vm))
        return;
    for (int r = 0; r < h; ++r) {
        const char* ra = va.row(r);
        const char* rb = vb.row(r);
        const char* rc = vc.row(r);
        const char* rd = vd.row(r);
        unsigned char* rm = reinterpret_cast<unsigned char*>(vm.row(r));
        for (int x = 0; x < w; ++x) {
            const float db = loadF(rd, x) - loadF(rb, x);
            const float ca = loadF(rc, x) - loadF(ra, x);
            rm[x] = (db * db + ca * ca > threshold) ? 1 : 0;
        }
    }
}
