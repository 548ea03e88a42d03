/*
 * Runs the adaptive Gaussian-mixture background update. step moves a pixel's mode records toward
 * the front by weight, moves the first mode that fits toward the colour or adds a new mode, fades
 * and prunes the rest, and says whether the pixel is background. modelRef applies step across a
 * row: it scales the planes to 0 ... 255, picks the rate from the slow mask and tests foreground
 * pixels for shadow against the front mode. The sse2 and avx2 namespaces define matching vector
 * helpers, then include model_lanes.inc for their row body. modelRow picks a body from modelBodies
 * by Isa.
 */
#include "chromisk/model_rows.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace chromisk_internal {

namespace {

// Channel 0 is brightness: its differences count a quarter as much as those
// of the two colour channels.
constexpr float kBrightnessWeight = 0.25f;
// Floor for a fitted mode's variance, so a mode that keeps matching cannot shrink its fit limit Tg
// * variance toward zero.
constexpr float kMinVariance = 4.0f;
// A fitted mode's variance never exceeds this many times initialVariance.
constexpr float kVarianceCeiling = 5.0f;
// Largest step a fitted mode may take relative to its weight: a weight of 0
// (a mode dropped in place) or one so small that alpha / weight runs past this
// makes the mode restart from the value with a step of 1 instead of
// producing infinite or NaN means.
constexpr float kMaxStep = 1e6f;

// Moves modes[from] toward the front past every earlier mode whose weight is
// not greater than w.
inline void moveForward(GaussianMode* m, int from, float w) {
    // Stable insertion: weights [0.6, 0.3, 0.5] with from = 2 and w = 0.5 become [0.6, 0.5, 0.3].
    // Equal weights and NaN weights are passed too.
    const GaussianMode moving = m[from];
    int j = from;
    while (j > 0 && !(m[j - 1].weight > w)) {
        m[j] = m[j - 1];
        --j;
    }
    m[j] = moving;
}

// A mode the pixel did not fit fades; one faded below zero is dropped.
inline float decayWeight(float w, float keep, float prune, int& count) {
    // With keep 0.99 and prune -0.0005, 0.3 becomes 0.2965; a result under 0.0005 is set to 0 and
    // count drops by one.
    w = w * keep + prune;
    if (w < -prune) {
        w = 0.0f;
        --count;
    }
    return w;
}

// Updates one pixel's records in place and returns kBackground or kForeground. Only the first mode
// that fits moves toward x; every other record in use fades, including those before it, and
// modesUsed is written back.
inline int step(GaussianMode* const m, float x0, float x1, float x2, unsigned char* modesUsed, int maxModes,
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
            // d0 is scaled before squaring, so brightness adds 1/16 of its squared gap to dist,
            // and the update below moves mean0 by k / 4 of its gap.
            const float d0 = kBrightnessWeight * (m[i].mean0 - x0);
            const float d1 = m[i].mean1 - x1;
            const float d2 = m[i].mean2 - x2;
            const float dist = d0 * d0 + d1 * d1 + d2 * d2;
            const float var = m[i].variance;
            // total holds the updated weights of the modes ahead of this one, so this mode counts
            // as background only while those weigh less than TB.
            if (total < TB && dist < Tb * var) result = kBackground;
            if (dist < Tg * var) {
                fitted = true;
                float k = alpha / w;
                // alpha 0.01 and w 0.5 give k 0.02. A weight not above 0, or a k that is oversized
                // or NaN, uses k = 1, which puts mean1 and mean2 exactly on x.
                if (!(w > 0.0f) || !(k <= kMaxStep)) k = 1.0f;
                // The same fade plus alpha: 0.5 becomes 0.5 * 0.99 - 0.0005 + 0.01 = 0.5045.
                w = w * keep + prune + alpha;
                // Pruning runs at the frame's rate while a slow pixel learns at a
                // fraction of it, which can push a fitted weight below zero.
                if (w < 0.0f) w = 0.0f;
                m[i].mean0 -= k * d0;
                m[i].mean1 -= k * d1;
                m[i].mean2 -= k * d2;
                // var 20, dist 60 and k 0.02 give 20.8, which is then clamped to [kMinVariance,
                // ceiling].
                float v = var + k * (dist - var);
                if (v < kMinVariance)
                    v = kMinVariance;
                else if (v > ceiling)
                    v = ceiling;
                m[i].variance = v;
                m[i].weight = w;
                // Records after i are not moved, so the loop carries on correctly; the records
                // shifted back were already summed into total.
                moveForward(m, i, w);
            } else {
                // A drop lowers count and so shortens this loop: the record at the old end is
                // neither faded nor summed, and the zeroed record stays in place.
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
        // With every slot full, the last record is overwritten.
        if (count < maxModes) ++count;
        const int slot = count - 1;
        if (count == 1) {
            m[slot].weight = 1.0f;
        } else {
            // keep + alpha = 1, so weights that summed to 1 still sum to 1 when a slot was free.
            m[slot].weight = alpha;
            for (int i = 0; i < slot; ++i)
                m[i].weight *= keep;
        }
        m[slot].mean0 = x0;
        m[slot].mean1 = x1;
        m[slot].mean2 = x2;
        m[slot].variance = initialVariance;
        // The new mode passes only records whose weight is at most alpha.
        moveForward(m, slot, alpha);
    }

    *modesUsed = static_cast<unsigned char>(count);
    return result;
}

// ---- Reference row -------------------------------------------------------

void modelRef(int n, const ModelFrame& f, GaussianMode* modes, unsigned char* used, const unsigned char* slow,
              float* p0, float* p1, float* p2, unsigned char* fgMask, unsigned char* shMask, double* brightness) {
    // Summed in double from each raw plane0 value, before scaling.
    double sum = *brightness;
    for (int i = 0; i < n; ++i) {
        sum += p0[i];
        const float x0 = kToModel * p0[i];
        const float x1 = kToModel * p1[i];
        const float x2 = kToModel * p2[i];
        // Slow pixels learn at slowAlpha, but prune stays the frame's value.
        const float rate = slow[i] != 0 ? f.slowAlpha : f.alpha;
        GaussianMode* const m = modes + static_cast<ptrdiff_t>(i) * f.maxModes;
        int r = step(m, x0, x1, x2, used + i, f.maxModes, rate, f.Tb, f.TB, f.Tg, f.initialVariance, f.prune);
        if (f.detectShadows && r == kForeground && used[i] > 0) {
            // Going through kToUnit and back makes b match what replaceForeground writes to the
            // planes, times 255.
            const float b0 = kToModel * (m->mean0 * kToUnit);
            const float b1 = kToModel * (m->mean1 * kToUnit);
            const float b2 = kToModel * (m->mean2 * kToUnit);
            // x0, x1 and x2 were read before this point, so the test below still sees this frame's
            // colour.
            if (f.replaceForeground) {
                p0[i] = m->mean0 * kToUnit;
                p1[i] = m->mean1 * kToUnit;
                p2[i] = m->mean2 * kToUnit;
            }
            r = shadowTest(f.shadowRatioLow, f.shadowRatioHigh, f.chromaTolerance, x0, x1, x2, b0, b1, b2);
        }
        fgMask[i] = r == kForeground ? 1 : 0;
        shMask[i] = r == kShadow ? 1 : 0;
    }
    *brightness = sum;
}

#if defined(CHROMISK_X86)

// ---- SSE2: four pixels ---------------------------------------------------

namespace sse2 {

// Compiles each helper below for SSE2; it is undefined after the include so the AVX2 block can set
// its own.
#define LANES_TARGET CHROMISK_SSE2
using F = __m128;
constexpr int kLanes = 4;

LANES_TARGET inline F set(float v) {
    return _mm_set1_ps(v);
}
LANES_TARGET inline F load(const float* p) {
    return _mm_loadu_ps(p);
}
LANES_TARGET inline void store(float* p, F v) {
    _mm_storeu_ps(p, v);
}
LANES_TARGET inline F add(F a, F b) {
    return _mm_add_ps(a, b);
}
LANES_TARGET inline F sub(F a, F b) {
    return _mm_sub_ps(a, b);
}
LANES_TARGET inline F mul(F a, F b) {
    return _mm_mul_ps(a, b);
}
LANES_TARGET inline F div(F a, F b) {
    return _mm_div_ps(a, b);
}
LANES_TARGET inline F abs(F a) {
    return _mm_and_ps(a, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}
LANES_TARGET inline F lt(F a, F b) {
    return _mm_cmplt_ps(a, b);
}
LANES_TARGET inline F le(F a, F b) {
    return _mm_cmple_ps(a, b);
}
LANES_TARGET inline F gt(F a, F b) {
    return _mm_cmpgt_ps(a, b);
}
LANES_TARGET inline F eq(F a, F b) {
    return _mm_cmpeq_ps(a, b);
}
LANES_TARGET inline F bitAnd(F a, F b) {
    return _mm_and_ps(a, b);
}
LANES_TARGET inline F bitOr(F a, F b) {
    return _mm_or_ps(a, b);
}
// ~m & a
LANES_TARGET inline F andNot(F m, F a) {
    return _mm_andnot_ps(m, a);
}
// m ? a : b, lane by lane
LANES_TARGET inline F select(F m, F a, F b) {
    // Mask lanes must be all ones or all zeros, as the compares give.
    return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
}
LANES_TARGET inline bool any(F m) {
    return _mm_movemask_ps(m) != 0;
}

// Four bytes as the reals 0 ... 255.
LANES_TARGET inline F loadBytes(const unsigned char* p) {
    // memcpy reads exactly four bytes at any alignment; they are zero-extended to 32 bits and
    // converted.
    int32_t four;
    std::memcpy(&four, p, 4);
    const __m128i z = _mm_setzero_si128();
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), z), z));
}

// Four whole reals 0 ... 255 as bytes.
LANES_TARGET inline void storeBytes(unsigned char* p, F v) {
    // Truncates and saturates: 255.9 gives 255, 300 gives 255 and -3 gives 0.
    const __m128i i = _mm_cvttps_epi32(v);
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(i, i), i);
    const int32_t four = _mm_cvtsi128_si32(b);
    std::memcpy(p, &four, 4);
}

// The 20 reals of each pixel's four mode records, one pixel per lane: four
// blocks of 4 x 4 transposed in registers.
LANES_TARGET inline void loadModes(const GaussianMode* modes, F (&f)[20]) {
    // Pixel q's records start at real 20 * q, and real k is field k % 5 of mode k / 5, so f[0] is
    // mode 0's variance and f[9] is mode 1's weight. This needs four unpadded records per pixel.
    const float* p = &modes->variance;
    for (int c = 0; c < 5; ++c) {
        __m128 r0 = _mm_loadu_ps(p + 4 * c), r1 = _mm_loadu_ps(p + 20 + 4 * c), r2 = _mm_loadu_ps(p + 40 + 4 * c),
               r3 = _mm_loadu_ps(p + 60 + 4 * c);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        f[4 * c] = r0;
        f[4 * c + 1] = r1;
        f[4 * c + 2] = r2;
        f[4 * c + 3] = r3;
    }
}

LANES_TARGET inline void storeModes(GaussianMode* modes, const F (&f)[20]) {
    float* p = &modes->variance;
    for (int c = 0; c < 5; ++c) {
        __m128 r0 = f[4 * c], r1 = f[4 * c + 1], r2 = f[4 * c + 2], r3 = f[4 * c + 3];
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(p + 4 * c, r0);
        _mm_storeu_ps(p + 20 + 4 * c, r1);
        _mm_storeu_ps(p + 40 + 4 * c, r2);
        _mm_storeu_ps(p + 60 + 4 * c, r3);
    }
}

#include "chromisk/model_lanes.inc"
#undef LANES_TARGET

} // namespace sse2

// ---- AVX2: eight pixels --------------------------------------------------

namespace avx2 {

#define LANES_TARGET CHROMISK_AVX2
using F = __m256;
constexpr int kLanes = 8;

LANES_TARGET inline F set(float v) {
    return _mm256_set1_ps(v);
}
LANES_TARGET inline F load(const float* p) {
    return _mm256_loadu_ps(p);
}
LANES_TARGET inline void store(float* p, F v) {
    _mm256_storeu_ps(p, v);
}
LANES_TARGET inline F add(F a, F b) {
    return _mm256_add_ps(a, b);
}
LANES_TARGET inline F sub(F a, F b) {
    return _mm256_sub_ps(a, b);
}
LANES_TARGET inline F mul(F a, F b) {
    return _mm256_mul_ps(a, b);
}
LANES_TARGET inline F div(F a, F b) {
    return _mm256_div_ps(a, b);
}
LANES_TARGET inline F abs(F a) {
    return _mm256_and_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)));
}
LANES_TARGET inline F lt(F a, F b) {
    // _OQ predicates are false on NaN, as the SSE2 compares are, so both sets pick the same lanes.
    return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
}
LANES_TARGET inline F le(F a, F b) {
    return _mm256_cmp_ps(a, b, _CMP_LE_OQ);
}
LANES_TARGET inline F gt(F a, F b) {
    return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
}
LANES_TARGET inline F eq(F a, F b) {
    return _mm256_cmp_ps(a, b, _CMP_EQ_OQ);
}
LANES_TARGET inline F bitAnd(F a, F b) {
    return _mm256_and_ps(a, b);
}
LANES_TARGET inline F bitOr(F a, F b) {
    return _mm256_or_ps(a, b);
}
// ~m & a
LANES_TARGET inline F andNot(F m, F a) {
    return _mm256_andnot_ps(m, a);
}
// m ? a : b, lane by lane
LANES_TARGET inline F select(F m, F a, F b) {
    // blendv reads only the top bit of each mask lane, which agrees with the SSE2 form on compare
    // masks.
    return _mm256_blendv_ps(b, a, m);
}
LANES_TARGET inline bool any(F m) {
    return _mm256_movemask_ps(m) != 0;
}

// Eight bytes as the reals 0 ... 255.
LANES_TARGET inline F loadBytes(const unsigned char* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Eight whole reals 0 ... 255 as bytes.
LANES_TARGET inline void storeBytes(unsigned char* p, F v) {
    const __m256i i = _mm256_cvttps_epi32(v);
    // Low-half values pack ahead of high-half values, which keeps pixel order.
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(w, w));
}

// The 20 reals of each pixel's four mode records, one pixel per lane: pixels
// p and p + 4 share a register, each half transposed 4 x 4.
LANES_TARGET inline void loadModes(const GaussianMode* modes, F (&f)[20]) {
    // r[q] holds chunk c of pixel q in its low half and of pixel q + 4 in its high half; unpack
    // and shuffle transpose each half on its own.
    const float* p = &modes->variance;
    for (int c = 0; c < 5; ++c) {
        __m256 r[4];
        for (int q = 0; q < 4; ++q)
            r[q] = _mm256_insertf128_ps(
                _mm256_castps128_ps256(_mm_loadu_ps(p + 20 * q + 4 * c)), _mm_loadu_ps(p + 20 * (q + 4) + 4 * c), 1);
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        f[4 * c] = _mm256_shuffle_ps(t0, t2, 0x44);
        f[4 * c + 1] = _mm256_shuffle_ps(t0, t2, 0xEE);
        f[4 * c + 2] = _mm256_shuffle_ps(t1, t3, 0x44);
        f[4 * c + 3] = _mm256_shuffle_ps(t1, t3, 0xEE);
    }
}

LANES_TARGET inline void storeModes(GaussianMode* modes, const F (&f)[20]) {
    float* p = &modes->variance;
    for (int c = 0; c < 5; ++c) {
        const __m256 t0 = _mm256_unpacklo_ps(f[4 * c], f[4 * c + 1]), t1 = _mm256_unpackhi_ps(f[4 * c], f[4 * c + 1]);
        const __m256 t2 = _mm256_unpacklo_ps(f[4 * c + 2], f[4 * c + 3]),
                     t3 = _mm256_unpackhi_ps(f[4 * c + 2], f[4 * c + 3]);
        const __m256 r[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                             _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
        for (int q = 0; q < 4; ++q) {
            _mm_storeu_ps(p + 20 * q + 4 * c, _mm256_castps256_ps128(r[q]));
            _mm_storeu_ps(p + 20 * (q + 4) + 4 * c, _mm256_extractf128_ps(r[q], 1));
        }
    }
}

#include "chromisk/model_lanes.inc"
#undef LANES_TARGET

} // namespace avx2

const ModelRowFn modelBodies[kIsaCount] = {modelRef, sse2::modelRowLanes, avx2::modelRowLanes};
#else
// Builds without x86 vector support run the reference row for every set.
const ModelRowFn modelBodies[kIsaCount] = {modelRef, modelRef, modelRef};
#endif

} // namespace

int updatePixel(GaussianMode* m, float x0, float x1, float x2, unsigned char* modesUsed, int maxModes, float alpha,
                float Tb, float TB, float Tg, float initialVariance, float prune) {
    return step(m, x0, x1, x2, modesUsed, maxModes, alpha, Tb, TB, Tg, initialVariance, prune);
}

int shadowTest(float low, float high, float tol, float c0, float c1, float c2, float b0, float b1, float b2) {
    // A zero background brightness cannot be divided by, so the pixel is foreground.
    if (b0 == 0.0f) return kForeground;
    const float ratio = c0 / b0;
    const float limit = kToModel * tol;
    // Bounds are strict. low 0.5, high 0.95 and tol 0.1 give limit 25.5; c0 100 on b0 160 gives
    // ratio 0.625, which is a shadow if both colour gaps are under 25.5.
    if (low < ratio && ratio < high && std::fabs(c1 - b1) < limit && std::fabs(c2 - b2) < limit) return kShadow;
    return kForeground;
}

ModelRowFn modelRow(Isa isa) {
    return pick(modelBodies, isa);
}

} // namespace chromisk_internal
