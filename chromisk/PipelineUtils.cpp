#include "chromisk/chromisk.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chromisk/cpu_features.h"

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

// One image of a call: rows of `step` bytes from `data`, elements of `elem`
// bytes (4 for reals, 1 for masks); `written` marks the images the call updates.
struct Plane {
    char* data;
    ptrdiff_t step;
    int elem;
    bool written;
};

// Every image must cover the walk and have rows that hold it.
bool usable(const IplImage* img, int w, int h, int elem, bool written, Plane& p) {
    if (img == nullptr || img->imageData == nullptr || img->width < w || img->height < h) return false;
    if (static_cast<int64_t>(img->widthStep) < static_cast<int64_t>(w) * elem) return false;
    p = Plane{img->imageData, img->widthStep, elem, written};
    return true;
}

// Walks the rows of every plane together and hands `kernel(n, ptrs)` runs of
// n elements. Rows whose reals are not float-aligned go through aligned
// copies in chunks, so the kernels only ever see properly aligned arrays.
template <size_t N, class Kernel>
void walk(int w, int h, const Plane (&planes)[N], Kernel kernel) {
    bool aligned = true;
    for (const Plane& p : planes)
        if (p.elem == 4 && (reinterpret_cast<uintptr_t>(p.data) % alignof(float) != 0 || p.step % 4 != 0))
            aligned = false;
    char* ptrs[N];
    if (aligned) {
        for (int r = 0; r < h; ++r) {
            for (size_t k = 0; k < N; ++k)
                ptrs[k] = planes[k].data + static_cast<ptrdiff_t>(r) * planes[k].step;
            kernel(w, ptrs);
        }
        return;
    }
    constexpr int kChunk = 256;
    alignas(16) char buffers[N][kChunk * 4];
    for (int r = 0; r < h; ++r) {
        for (int c0 = 0; c0 < w; c0 += kChunk) {
            const int n = w - c0 < kChunk ? w - c0 : kChunk;
            for (size_t k = 0; k < N; ++k) {
                const char* src = planes[k].data + static_cast<ptrdiff_t>(r) * planes[k].step +
                                  static_cast<ptrdiff_t>(c0) * planes[k].elem;
                std::memcpy(buffers[k], src, static_cast<size_t>(n) * planes[k].elem);
                ptrs[k] = buffers[k];
            }
            kernel(n, ptrs);
            for (size_t k = 0; k < N; ++k)
                if (planes[k].written) {
                    char* dst = planes[k].data + static_cast<ptrdiff_t>(r) * planes[k].step +
                                static_cast<ptrdiff_t>(c0) * planes[k].elem;
                    std::memcpy(dst, buffers[k], static_cast<size_t>(n) * planes[k].elem);
                }
        }
    }
}

inline const float* reals(const char* p) {
    return reinterpret_cast<const float*>(p);
}

inline float* reals(char* p) {
    return reinterpret_cast<float*>(p);
}

// Row kernels: four lanes at a time where SSE2 is there, the same single-
// precision steps per element either way. Every element reads its inputs
// before its outputs are written, so an output image may be the very image of
// an input (but not a partly overlapping one).
void blendRow(int n, const float* __restrict cur, const float* __restrict back, float* __restrict cnt,
              const unsigned char* __restrict m, float* __restrict out, float threshold, float reset, float dec,
              float keep, float alpha) {
    int c = 0;
#if defined(__SSE2__)
    const __m128 vThr = _mm_set1_ps(threshold), vReset = _mm_set1_ps(reset), vDec = _mm_set1_ps(dec);
    const __m128 vKeep = _mm_set1_ps(keep), vAlpha = _mm_set1_ps(alpha), zero = _mm_setzero_ps();
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128i izero = _mm_setzero_si128();
    for (; c + 4 <= n; c += 4) {
        const __m128 x = _mm_loadu_ps(cur + c);
        const __m128 t = _mm_sub_ps(_mm_loadu_ps(cnt + c), vDec);
        const __m128 down = _mm_andnot_ps(_mm_cmplt_ps(t, zero), t);
        const __m128 within = _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(x, _mm_loadu_ps(back + c)), absMask), vThr);
        const __m128 k = _mm_or_ps(_mm_and_ps(within, down), _mm_andnot_ps(within, vReset));
        _mm_storeu_ps(cnt + c, k);
        const __m128 o = _mm_loadu_ps(out + c);
        const __m128 mixed = _mm_add_ps(_mm_mul_ps(vKeep, o), _mm_mul_ps(vAlpha, x));
        int32_t mb;
        std::memcpy(&mb, m + c, 4);
        const __m128i m32 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(mb), izero), izero);
        const __m128 take = _mm_and_ps(_mm_cmpeq_ps(k, zero), _mm_castsi128_ps(_mm_cmpeq_epi32(m32, izero)));
        _mm_storeu_ps(out + c, _mm_or_ps(_mm_and_ps(take, mixed), _mm_andnot_ps(take, o)));
    }
#endif
    for (; c < n; ++c) {
        const float x = cur[c];
        const float t = cnt[c] - dec;
        const float k = std::fabs(x - back[c]) <= threshold ? (t < 0.0f ? 0.0f : t) : reset;
        cnt[c] = k;
        if (k == 0.0f && m[c] == 0) out[c] = keep * out[c] + alpha * x;
    }
}

void lightingRow(int n, const float* __restrict a, const float* __restrict b, const float* __restrict c,
                 const float* __restrict d, float* __restrict out) {
    const float tiny = 1e-7f;
    int x = 0;
#if defined(__SSE2__)
    const __m128 vTiny = _mm_set1_ps(tiny), two = _mm_set1_ps(2.0f), zero = _mm_setzero_ps();
    for (; x + 4 <= n; x += 4) {
        const __m128 pa = _mm_loadu_ps(a + x), pb = _mm_loadu_ps(b + x), pc = _mm_loadu_ps(c + x),
                     pd = _mm_loadu_ps(d + x);
        const __m128 num = _mm_mul_ps(two, _mm_add_ps(_mm_mul_ps(pa, pc), _mm_mul_ps(pb, pd)));
        const __m128 den = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(pa, pa), _mm_mul_ps(pb, pb)), _mm_mul_ps(pc, pc)), _mm_mul_ps(pd, pd));
        // num / den, or (num - tiny) / tiny where den is not positive.
        const __m128 pos = _mm_cmpgt_ps(den, zero);
        const __m128 top = _mm_or_ps(_mm_and_ps(pos, num), _mm_andnot_ps(pos, _mm_sub_ps(num, vTiny)));
        const __m128 bottom = _mm_or_ps(_mm_and_ps(pos, den), _mm_andnot_ps(pos, vTiny));
        _mm_storeu_ps(out + x, _mm_div_ps(top, bottom));
    }
#endif
    for (; x < n; ++x) {
        const float pa = a[x], pb = b[x], pc = c[x], pd = d[x];
        const float num = 2.0f * (pa * pc + pb * pd);
        const float den = pa * pa + pb * pb + pc * pc + pd * pd;
        out[x] = den > 0.0f ? num / den : (num - tiny) / tiny;
    }
}

#if defined(CHROMISK_AVX2)
__attribute__((target_clones("avx2", "default")))
#endif
void edgeRow(int n, const float* __restrict a, const float* __restrict b, const float* __restrict c,
             const float* __restrict d, unsigned char* __restrict mask, float threshold)
{
    for (int x = 0; x < n; ++x) {
        const float db = d[x] - b[x];
        const float ca = c[x] - a[x];
        mask[x] = (db * db + ca * ca > threshold) ? 1 : 0;
    }
}

#if defined(CHROMISK_AVX2)
// Eight-lane forms for processors with AVX2: the same steps per element, then
// the four-lane form for what is left of the row.
__attribute__((target("avx2"))) void blendRowAvx2(int n, const float* __restrict cur, const float* __restrict back,
                                                  float* __restrict cnt, const unsigned char* __restrict m,
                                                  float* __restrict out, float threshold, float reset, float dec,
                                                  float keep, float alpha) {
    const __m256 vThr = _mm256_set1_ps(threshold), vReset = _mm256_set1_ps(reset), vDec = _mm256_set1_ps(dec);
    const __m256 vKeep = _mm256_set1_ps(keep), vAlpha = _mm256_set1_ps(alpha), zero = _mm256_setzero_ps();
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m256 x = _mm256_loadu_ps(cur + c);
        const __m256 t = _mm256_sub_ps(_mm256_loadu_ps(cnt + c), vDec);
        const __m256 down = _mm256_andnot_ps(_mm256_cmp_ps(t, zero, _CMP_LT_OS), t);
        const __m256 within =
            _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(x, _mm256_loadu_ps(back + c)), absMask), vThr, _CMP_LE_OS);
        const __m256 k = _mm256_or_ps(_mm256_and_ps(within, down), _mm256_andnot_ps(within, vReset));
        _mm256_storeu_ps(cnt + c, k);
        const __m256 o = _mm256_loadu_ps(out + c);
        const __m256 mixed = _mm256_add_ps(_mm256_mul_ps(vKeep, o), _mm256_mul_ps(vAlpha, x));
        const __m256i m32 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + c)));
        const __m256 take = _mm256_and_ps(_mm256_cmp_ps(k, zero, _CMP_EQ_OQ),
                                          _mm256_castsi256_ps(_mm256_cmpeq_epi32(m32, _mm256_setzero_si256())));
        _mm256_storeu_ps(out + c, _mm256_blendv_ps(o, mixed, take));
    }
    blendRow(n - c, cur + c, back + c, cnt + c, m + c, out + c, threshold, reset, dec, keep, alpha);
}

__attribute__((target("avx2"))) void lightingRowAvx2(int n, const float* __restrict a, const float* __restrict b,
                                                     const float* __restrict c, const float* __restrict d,
                                                     float* __restrict out) {
    const __m256 vTiny = _mm256_set1_ps(1e-7f), two = _mm256_set1_ps(2.0f), zero = _mm256_setzero_ps();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256 pa = _mm256_loadu_ps(a + x), pb = _mm256_loadu_ps(b + x), pc = _mm256_loadu_ps(c + x),
                     pd = _mm256_loadu_ps(d + x);
        const __m256 num = _mm256_mul_ps(two, _mm256_add_ps(_mm256_mul_ps(pa, pc), _mm256_mul_ps(pb, pd)));
        const __m256 den = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(pa, pa), _mm256_mul_ps(pb, pb)), _mm256_mul_ps(pc, pc)),
            _mm256_mul_ps(pd, pd));
        const __m256 pos = _mm256_cmp_ps(den, zero, _CMP_GT_OS);
        const __m256 top = _mm256_blendv_ps(_mm256_sub_ps(num, vTiny), num, pos);
        const __m256 bottom = _mm256_blendv_ps(vTiny, den, pos);
        _mm256_storeu_ps(out + x, _mm256_div_ps(top, bottom));
    }
    lightingRow(n - x, a + x, b + x, c + x, d + x, out + x);
}
#endif

using BlendFn = void (*)(int, const float*, const float*, float*, const unsigned char*, float*, float, float, float,
                         float, float);
using LightingFn = void (*)(int, const float*, const float*, const float*, const float*, float*);

using chromisk_internal::haveAvx2;

BlendFn blendKernel() {
#if defined(CHROMISK_AVX2)
    if (haveAvx2()) return blendRowAvx2;
#endif
    return blendRow;
}

LightingFn lightingKernel() {
#if defined(CHROMISK_AVX2)
    if (haveAvx2()) return lightingRowAvx2;
#endif
    return lightingRow;
}

} // namespace

extern "C" void BackgroundBlend(const IplImage* current, const IplImage* background, IplImage* counter,
                                const IplImage* mask, IplImage* blended, float threshold, int resetValue, int decrement,
                                float alpha) {
    if (current == nullptr || current->width <= 0 || current->height <= 0) return;
    const int w = current->width, h = current->height;
    Plane p[5];
    if (!usable(current, w, h, 4, false, p[0]) || !usable(background, w, h, 4, false, p[1]) ||
        !usable(counter, w, h, 4, true, p[2]) || !usable(mask, w, h, 1, false, p[3]) ||
        !usable(blended, w, h, 4, true, p[4]))
        return;
    const float reset = static_cast<float>(resetValue);
    const float dec = static_cast<float>(decrement);
    const float keep = 1.0f - alpha;
    const BlendFn kernel = blendKernel();
    walk(w, h, p, [=](int n, char* const* rows) {
        kernel(n, reals(rows[0]), reals(rows[1]), reals(rows[2]), reinterpret_cast<const unsigned char*>(rows[3]),
               reals(rows[4]), threshold, reset, dec, keep, alpha);
    });
}

extern "C" void BackgroundLighting(const IplImage* a, const IplImage* b, const IplImage* c, const IplImage* d,
                                   IplImage* out) {
    if (a == nullptr || a->width <= 0 || a->height <= 0) return;
    const int w = a->width, h = a->height;
    Plane p[5];
    if (!usable(a, w, h, 4, false, p[0]) || !usable(b, w, h, 4, false, p[1]) || !usable(c, w, h, 4, false, p[2]) ||
        !usable(d, w, h, 4, false, p[3]) || !usable(out, w, h, 4, true, p[4]))
        return;
    const LightingFn kernel = lightingKernel();
    walk(w, h, p, [kernel](int n, char* const* rows) {
        kernel(n, reals(rows[0]), reals(rows[1]), reals(rows[2]), reals(rows[3]), reals(rows[4]));
    });
}

extern "C" void BackgroundEdgeMask(const IplImage* a, const IplImage* b, const IplImage* c, const IplImage* d,
                                   float threshold, IplImage* mask) {
    if (a == nullptr || a->width <= 0 || a->height <= 0) return;
    const int w = a->width, h = a->height;
    Plane p[5];
    if (!usable(a, w, h, 4, false, p[0]) || !usable(b, w, h, 4, false, p[1]) || !usable(c, w, h, 4, false, p[2]) ||
        !usable(d, w, h, 4, false, p[3]) || !usable(mask, w, h, 1, true, p[4]))
        return;
    walk(w, h, p, [threshold](int n, char* const* rows) {
        edgeRow(n, reals(rows[0]), reals(rows[1]), reals(rows[2]), reals(rows[3]),
                reinterpret_cast<unsigned char*>(rows[4]), threshold);
    });
}
