/*
 * Defines the row kernels behind the background blend, lighting and edge operations in three
 * forms: a scalar reference loop, a four-lane SSE2 body and an eight-lane AVX2 body. Each vector
 * body handles whole lane groups with unaligned loads and stores and passes the remaining elements
 * to the reference loop, so n need not be a multiple of the lane count. The bodies sit in one
 * table per operation with one entry per instruction set. blendRow, lightingRow and edgeRow return
 * the entry that pick chooses for a given set.
 */
#include "chromisk/background_rows.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace chromisk_internal {

namespace {

// ---- Reference rows ------------------------------------------------------

void blendRef(int n, const float* __restrict cur, const float* __restrict back, float* __restrict cnt,
              const unsigned char* __restrict m, float* __restrict out, float threshold, float reset, float dec,
              float keep, float alpha) {
    // Take threshold 10, dec 1 and cnt 1. A pixel 5 away from back gives t = 0 and cnt 0, so out
    // is blended if m is 0. A pixel 20 away sets cnt to reset and leaves out alone. A NaN
    // difference fails the test and also resets.
    for (int c = 0; c < n; ++c) {
        const float x = cur[c];
        const float t = cnt[c] - dec;
        // A t below 0 is clamped to 0 rather than stored negative.
        const float k = std::fabs(x - back[c]) <= threshold ? (t < 0.0f ? 0.0f : t) : reset;
        cnt[c] = k;
        // Out changes only where this element's new counter is 0 and its mask byte is 0; any
        // nonzero mask byte freezes it.
        if (k == 0.0f && m[c] == 0) out[c] = keep * out[c] + alpha * x;
    }
}

void lightingRef(int n, const float* __restrict a, const float* __restrict b, const float* __restrict c,
                 const float* __restrict d, float* __restrict out) {
    for (int x = 0; x < n; ++x) {
        const float pa = a[x], pb = b[x], pc = c[x], pd = d[x];
        const float num = 2.0f * (pa * pc + pb * pd);
        const float den = pa * pa + pb * pb + pc * pc + pd * pd;
        // den is a sum of squares, so it fails den > 0 only when every square is 0 (or with NaN).
        // In that case num is 0 too, and the result is (0 - 1e-7) / 1e-7 = -1. Otherwise, a = c =
        // 1 and b = d = 0 give 2 / 2 = 1. Because 2|ac + bd| <= den, finite results stay within
        // [-1, 1] up to rounding.
        out[x] = den > 0.0f ? num / den : (num - kLightingFloor) / kLightingFloor;
    }
}

void edgeRef(int n, const float* __restrict a, const float* __restrict b, const float* __restrict c,
             const float* __restrict d, unsigned char* __restrict mask, float threshold) {
    for (int x = 0; x < n; ++x) {
        const float db = d[x] - b[x];
        const float ca = c[x] - a[x];
        // The test is strictly greater. For example, c - a = 3 and d - b = 4 sum to 25, so
        // threshold 20 marks 1 and threshold 25 marks 0.
        mask[x] = (db * db + ca * ca > threshold) ? 1 : 0;
    }
}

#if defined(CHROMISK_X86)

// ---- SSE2: four lanes ----------------------------------------------------

CHROMISK_SSE2 void blendSse2(int n, const float* __restrict cur, const float* __restrict back, float* __restrict cnt,
                             const unsigned char* __restrict m, float* __restrict out, float threshold, float reset,
                             float dec, float keep, float alpha) {
    const __m128 vThr = _mm_set1_ps(threshold), vReset = _mm_set1_ps(reset), vDec = _mm_set1_ps(dec);
    const __m128 vKeep = _mm_set1_ps(keep), vAlpha = _mm_set1_ps(alpha), zero = _mm_setzero_ps();
    // Clearing the sign bit gives |cur - back| without a branch.
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128i izero = _mm_setzero_si128();
    int c = 0;
    for (; c + 4 <= n; c += 4) {
        const __m128 x = _mm_loadu_ps(cur + c);
        const __m128 t = _mm_sub_ps(_mm_loadu_ps(cnt + c), vDec);
        // Zeroes the lanes where t < 0, which gives max(t, 0). A NaN t fails the compare and
        // passes through, as in blendRef.
        const __m128 down = _mm_andnot_ps(_mm_cmplt_ps(t, zero), t);
        const __m128 within = _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(x, _mm_loadu_ps(back + c)), absMask), vThr);
        // Where within is set the lane takes the decremented count, and elsewhere the reset value.
        const __m128 k = _mm_or_ps(_mm_and_ps(within, down), _mm_andnot_ps(within, vReset));
        _mm_storeu_ps(cnt + c, k);
        const __m128 o = _mm_loadu_ps(out + c);
        const __m128 mixed = _mm_add_ps(_mm_mul_ps(vKeep, o), _mm_mul_ps(vAlpha, x));
        int32_t mb;
        // memcpy reads exactly the four mask bytes with no alignment requirement. The two unpacks
        // against zero then widen them to four 32-bit lanes.
        std::memcpy(&mb, m + c, 4);
        const __m128i m32 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(mb), izero), izero);
        // take is all ones where the new count is 0 and the mask byte is 0. Every lane of out is
        // stored, but lanes outside take store back the value just loaded.
        const __m128 take = _mm_and_ps(_mm_cmpeq_ps(k, zero), _mm_castsi128_ps(_mm_cmpeq_epi32(m32, izero)));
        _mm_storeu_ps(out + c, _mm_or_ps(_mm_and_ps(take, mixed), _mm_andnot_ps(take, o)));
    }
    // Covers the last n mod 4 elements, or all of them when n < 4.
    blendRef(n - c, cur + c, back + c, cnt + c, m + c, out + c, threshold, reset, dec, keep, alpha);
}

CHROMISK_SSE2 void lightingSse2(int n, const float* __restrict a, const float* __restrict b, const float* __restrict c,
                                const float* __restrict d, float* __restrict out) {
    const __m128 vFloor = _mm_set1_ps(kLightingFloor), two = _mm_set1_ps(2.0f), zero = _mm_setzero_ps();
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128 pa = _mm_loadu_ps(a + x), pb = _mm_loadu_ps(b + x), pc = _mm_loadu_ps(c + x),
                     pd = _mm_loadu_ps(d + x);
        const __m128 num = _mm_mul_ps(two, _mm_add_ps(_mm_mul_ps(pa, pc), _mm_mul_ps(pb, pd)));
        const __m128 den = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(pa, pa), _mm_mul_ps(pb, pb)), _mm_mul_ps(pc, pc)), _mm_mul_ps(pd, pd));
        const __m128 pos = _mm_cmpgt_ps(den, zero);
        // Each lane chooses its numerator and denominator before dividing, so one division serves
        // both cases. Lanes with den 0 compute (num - floor) / floor, as lightingRef does.
        const __m128 top = _mm_or_ps(_mm_and_ps(pos, num), _mm_andnot_ps(pos, _mm_sub_ps(num, vFloor)));
        const __m128 bottom = _mm_or_ps(_mm_and_ps(pos, den), _mm_andnot_ps(pos, vFloor));
        _mm_storeu_ps(out + x, _mm_div_ps(top, bottom));
    }
    lightingRef(n - x, a + x, b + x, c + x, d + x, out + x);
}

CHROMISK_SSE2 void edgeSse2(int n, const float* __restrict a, const float* __restrict b, const float* __restrict c,
                            const float* __restrict d, unsigned char* __restrict mask, float threshold) {
    const __m128 vThr = _mm_set1_ps(threshold);
    const __m128i one = _mm_set1_epi32(1);
    int x = 0;
    for (; x + 4 <= n; x += 4) {
        const __m128 db = _mm_sub_ps(_mm_loadu_ps(d + x), _mm_loadu_ps(b + x));
        const __m128 ca = _mm_sub_ps(_mm_loadu_ps(c + x), _mm_loadu_ps(a + x));
        const __m128 above = _mm_cmpgt_ps(_mm_add_ps(_mm_mul_ps(db, db), _mm_mul_ps(ca, ca)), vThr);
        // Compare lanes are all ones or all zeros, so masking with 1 leaves 1 or 0 per lane.
        const __m128i bits = _mm_and_si128(_mm_castps_si128(above), one);
        // A signed pack to 16 bits and an unsigned pack to 8 bits leave the four bytes, in lane
        // order, in the lowest 32 bits.
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(bits, bits), _mm_setzero_si128());
        const int32_t four = _mm_cvtsi128_si32(bytes);
        // Written through memcpy so mask + x needs no alignment.
        std::memcpy(mask + x, &four, 4);
    }
    edgeRef(n - x, a + x, b + x, c + x, d + x, mask + x, threshold);
}

// ---- AVX2: eight lanes ---------------------------------------------------

CHROMISK_AVX2 void blendAvx2(int n, const float* __restrict cur, const float* __restrict back, float* __restrict cnt,
                             const unsigned char* __restrict m, float* __restrict out, float threshold, float reset,
                             float dec, float keep, float alpha) {
    const __m256 vThr = _mm256_set1_ps(threshold), vReset = _mm256_set1_ps(reset), vDec = _mm256_set1_ps(dec);
    const __m256 vKeep = _mm256_set1_ps(keep), vAlpha = _mm256_set1_ps(alpha), zero = _mm256_setzero_ps();
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    int c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m256 x = _mm256_loadu_ps(cur + c);
        const __m256 t = _mm256_sub_ps(_mm256_loadu_ps(cnt + c), vDec);
        // The less-than compare is ordered, so NaN lanes keep t, matching SSE2 and blendRef.
        const __m256 down = _mm256_andnot_ps(_mm256_cmp_ps(t, zero, _CMP_LT_OS), t);
        const __m256 within =
            _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(x, _mm256_loadu_ps(back + c)), absMask), vThr, _CMP_LE_OS);
        const __m256 k = _mm256_or_ps(_mm256_and_ps(within, down), _mm256_andnot_ps(within, vReset));
        _mm256_storeu_ps(cnt + c, k);
        const __m256 o = _mm256_loadu_ps(out + c);
        const __m256 mixed = _mm256_add_ps(_mm256_mul_ps(vKeep, o), _mm256_mul_ps(vAlpha, x));
        // loadl_epi64 reads exactly eight mask bytes, and cvtepu8_epi32 zero-extends them to eight
        // 32-bit lanes.
        const __m256i m32 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + c)));
        const __m256 take = _mm256_and_ps(
            _mm256_cmp_ps(k, zero, _CMP_EQ_OQ), _mm256_castsi256_ps(_mm256_cmpeq_epi32(m32, _mm256_setzero_si256())));
        // blendv takes mixed where take's sign bit is set and the old out elsewhere.
        _mm256_storeu_ps(out + c, _mm256_blendv_ps(o, mixed, take));
    }
    blendRef(n - c, cur + c, back + c, cnt + c, m + c, out + c, threshold, reset, dec, keep, alpha);
}

CHROMISK_AVX2 void lightingAvx2(int n, const float* __restrict a, const float* __restrict b, const float* __restrict c,
                                const float* __restrict d, float* __restrict out) {
    const __m256 vFloor = _mm256_set1_ps(kLightingFloor), two = _mm256_set1_ps(2.0f), zero = _mm256_setzero_ps();
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256 pa = _mm256_loadu_ps(a + x), pb = _mm256_loadu_ps(b + x), pc = _mm256_loadu_ps(c + x),
                     pd = _mm256_loadu_ps(d + x);
        const __m256 num = _mm256_mul_ps(two, _mm256_add_ps(_mm256_mul_ps(pa, pc), _mm256_mul_ps(pb, pd)));
        const __m256 den = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(pa, pa), _mm256_mul_ps(pb, pb)), _mm256_mul_ps(pc, pc)),
            _mm256_mul_ps(pd, pd));
        const __m256 pos = _mm256_cmp_ps(den, zero, _CMP_GT_OS);
        // blendv takes its second operand where pos is set. So top is num for den > 0 and num -
        // floor otherwise, matching the SSE2 selection.
        const __m256 top = _mm256_blendv_ps(_mm256_sub_ps(num, vFloor), num, pos);
        const __m256 bottom = _mm256_blendv_ps(vFloor, den, pos);
        _mm256_storeu_ps(out + x, _mm256_div_ps(top, bottom));
    }
    lightingRef(n - x, a + x, b + x, c + x, d + x, out + x);
}

CHROMISK_AVX2 void edgeAvx2(int n, const float* __restrict a, const float* __restrict b, const float* __restrict c,
                            const float* __restrict d, unsigned char* __restrict mask, float threshold) {
    const __m256 vThr = _mm256_set1_ps(threshold);
    const __m256i one = _mm256_set1_epi32(1);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256 db = _mm256_sub_ps(_mm256_loadu_ps(d + x), _mm256_loadu_ps(b + x));
        const __m256 ca = _mm256_sub_ps(_mm256_loadu_ps(c + x), _mm256_loadu_ps(a + x));
        const __m256 above =
            _mm256_cmp_ps(_mm256_add_ps(_mm256_mul_ps(db, db), _mm256_mul_ps(ca, ca)), vThr, _CMP_GT_OQ);
        const __m256i bits = _mm256_and_si256(_mm256_castps_si256(above), one);
        // Packing the two 128-bit halves with the 128-bit pack keeps lanes 0 to 7 in order. The
        // 256-bit pack works within each half and would interleave them.
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(bits), _mm256_extracti128_si256(bits, 1));
        // Stores exactly eight bytes.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(mask + x), _mm_packus_epi16(words, words));
    }
    edgeRef(n - x, a + x, b + x, c + x, d + x, mask + x, threshold);
}

#endif

#if defined(CHROMISK_X86)
// Entries run reference, SSE2, AVX2. Without x86, every entry in all three tables is the reference
// loop.
const BlendRowFn blendBodies[kIsaCount] = {blendRef, blendSse2, blendAvx2};
const LightingRowFn lightingBodies[kIsaCount] = {lightingRef, lightingSse2, lightingAvx2};
const EdgeRowFn edgeBodies[kIsaCount] = {edgeRef, edgeSse2, edgeAvx2};
#else
const BlendRowFn blendBodies[kIsaCount] = {blendRef, blendRef, blendRef};
const LightingRowFn lightingBodies[kIsaCount] = {lightingRef, lightingRef, lightingRef};
const EdgeRowFn edgeBodies[kIsaCount] = {edgeRef, edgeRef, edgeRef};
#endif

} // namespace

BlendRowFn blendRow(Isa isa) {
    return pick(blendBodies, isa);
}

LightingRowFn lightingRow(Isa isa) {
    return pick(lightingBodies, isa);
}

EdgeRowFn edgeRow(Isa isa) {
    return pick(edgeBodies, isa);
}

} // namespace chromisk_internal
