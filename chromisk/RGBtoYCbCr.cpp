/*
 * Converts three separate float planes of R, G and B into Y, Cb and Cr planes with fixed linear
 * coefficients, shifting both chroma planes by 0.5. The planes are treated as one contiguous run
 * of width times height elements with no row padding. RGBtoYCbCr checks the sizes and passes the
 * whole run to a body picked for the active instruction set. The SSE2 and AVX2 bodies take four or
 * eight elements at a time and hand the remainder to the scalar body.
 */
#include "chromisk/chromisk.h"

#include <cstddef>
#include <limits>

#include "chromisk/simd.h"

namespace {

// The conversion's coefficients: each output is r * R + g * G + b * B, plus
// kChromaOffset for the two chroma planes, summed in that order.
struct Row {
    float r, g, b;
};
// The Y weights sum to about 1 and each chroma row to about 0. White, R = G = B = 1, gives Y about
// 1, Cb about 0.4999 and Cr about 0.5, so any gray lands near the 0.5 chroma midpoint.
constexpr Row kY{0.2989f, 0.5866f, 0.1145f};
constexpr Row kCb{-0.1688f, -0.3313f, 0.5f};
constexpr Row kCr{0.5f, -0.4184f, -0.0816f};
constexpr float kChromaOffset = 0.5f;

using ConvertFn = void (*)(size_t count, const float* R, const float* G, const float* B, float* Y, float* Cb,
                           float* Cr);

// Each element reads all three inputs before writing, so an output plane may
// be the very array of an input; partly overlapping planes are not supported.
void convertRef(size_t count, const float* __restrict R, const float* __restrict G, const float* __restrict B,
                float* __restrict Y, float* __restrict Cb, float* __restrict Cr) {
    for (size_t i = 0; i < count; ++i) {
        const float r = R[i], g = G[i], b = B[i];
        Y[i] = kY.r * r + kY.g * g + kY.b * b;
        Cb[i] = kCb.r * r + kCb.g * g + kCb.b * b + kChromaOffset;
        Cr[i] = kCr.r * r + kCr.g * g + kCr.b * b + kChromaOffset;
    }
}

#if defined(CHROMISK_X86)

CHROMISK_SSE2 void convertSse2(size_t count, const float* __restrict R, const float* __restrict G,
                               const float* __restrict B, float* __restrict Y, float* __restrict Cb,
                               float* __restrict Cr) {
    // Each coefficient is broadcast to all four lanes once, outside the loop.
    const __m128 yr = _mm_set1_ps(kY.r), yg = _mm_set1_ps(kY.g), yb = _mm_set1_ps(kY.b);
    const __m128 br = _mm_set1_ps(kCb.r), bg = _mm_set1_ps(kCb.g), bb = _mm_set1_ps(kCb.b);
    const __m128 rr = _mm_set1_ps(kCr.r), rg = _mm_set1_ps(kCr.g), rb = _mm_set1_ps(kCr.b);
    const __m128 off = _mm_set1_ps(kChromaOffset);
    size_t i = 0;
    // The loop stops once fewer than four elements remain. For example, count 10 runs i = 0 and 4
    // and leaves 2 for convertRef.
    for (; i + 4 <= count; i += 4) {
        // Loads and stores are unaligned, so the planes need no particular alignment.
        const __m128 r = _mm_loadu_ps(R + i), g = _mm_loadu_ps(G + i), b = _mm_loadu_ps(B + i);
        // Products are added in the same r, g, b order with the offset last, as in convertRef.
        const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(yr, r), _mm_mul_ps(yg, g)), _mm_mul_ps(yb, b));
        const __m128 cb =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(br, r), _mm_mul_ps(bg, g)), _mm_mul_ps(bb, b)), off);
        const __m128 cr =
            _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(rr, r), _mm_mul_ps(rg, g)), _mm_mul_ps(rb, b)), off);
        _mm_storeu_ps(Y + i, y);
        _mm_storeu_ps(Cb + i, cb);
        _mm_storeu_ps(Cr + i, cr);
    }
    // Handles a tail of 0 to 3 elements; with count 0 the scalar loop does nothing.
    convertRef(count - i, R + i, G + i, B + i, Y + i, Cb + i, Cr + i);
}

CHROMISK_AVX2 void convertAvx2(size_t count, const float* __restrict R, const float* __restrict G,
                               const float* __restrict B, float* __restrict Y, float* __restrict Cb,
                               float* __restrict Cr) {
    const __m256 yr = _mm256_set1_ps(kY.r), yg = _mm256_set1_ps(kY.g), yb = _mm256_set1_ps(kY.b);
    const __m256 br = _mm256_set1_ps(kCb.r), bg = _mm256_set1_ps(kCb.g), bb = _mm256_set1_ps(kCb.b);
    const __m256 rr = _mm256_set1_ps(kCr.r), rg = _mm256_set1_ps(kCr.g), rb = _mm256_set1_ps(kCr.b);
    const __m256 off = _mm256_set1_ps(kChromaOffset);
    size_t i = 0;
    // Eight elements at a time: count 20 runs i = 0 and 8 and leaves 4 for convertRef.
    for (; i + 8 <= count; i += 8) {
        const __m256 r = _mm256_loadu_ps(R + i), g = _mm256_loadu_ps(G + i), b = _mm256_loadu_ps(B + i);
        const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(yr, r), _mm256_mul_ps(yg, g)), _mm256_mul_ps(yb, b));
        const __m256 cb = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(br, r), _mm256_mul_ps(bg, g)), _mm256_mul_ps(bb, b)), off);
        const __m256 cr = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(rr, r), _mm256_mul_ps(rg, g)), _mm256_mul_ps(rb, b)), off);
        _mm256_storeu_ps(Y + i, y);
        _mm256_storeu_ps(Cb + i, cb);
        _mm256_storeu_ps(Cr + i, cr);
    }
    convertRef(count - i, R + i, G + i, B + i, Y + i, Cb + i, Cr + i);
}

// One body per instruction set, with the reference first. On other architectures every entry is
// the scalar body, so the same loop runs whichever set is active.
const ConvertFn convertBodies[chromisk_internal::kIsaCount] = {convertRef, convertSse2, convertAvx2};
#else
const ConvertFn convertBodies[chromisk_internal::kIsaCount] = {convertRef, convertRef, convertRef};
#endif

} // namespace

extern "C" void RGBtoYCbCr(int width, int height, const float* R, const float* G, const float* B, float* Y, float* Cb,
                           float* Cr) {
    // Zero or negative sizes write nothing.
    if (width <= 0 || height <= 0) return;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    // Refuses sizes whose element count would overflow size_t, such as 70000 by 70000 where size_t
    // is 32 bits, before any plane is touched.
    if (w > std::numeric_limits<size_t>::max() / h) return;
    chromisk_internal::pick(convertBodies, chromisk_internal::activeIsa())(w * h, R, G, B, Y, Cb, Cr);
}
