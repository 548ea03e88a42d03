#include "chromisk/blur_rows.h"

namespace chromisk_internal {

namespace {

// ---- Reference rows ------------------------------------------------------

void convolveRef(const float* __restrict src, float* __restrict out, size_t cols, const float* g, int ksize) {
    for (size_t c = 0; c < cols; ++c) {
        float acc = 0.0f;
        for (int i = 0; i < ksize; ++i)
            acc = acc + g[i] * src[c - i];
        out[c] = acc;
    }
}

// Columns [from, cols): the vector bodies end their rows here.
void combineRefFrom(const float* const* rows, const float* w, int taps, float* __restrict dst, ptrdiff_t step,
                    size_t from, size_t cols) {
    for (size_t c = from; c < cols; ++c) {
        float acc = 0.0f;
        for (int t = 0; t < taps; ++t)
            acc = acc + w[t] * rows[t][c];
        dst[static_cast<ptrdiff_t>(c) * step] = acc;
    }
}

void combineRef(const float* const* rows, const float* w, int taps, float* __restrict dst, ptrdiff_t step,
                size_t cols) {
    combineRefFrom(rows, w, taps, dst, step, 0, cols);
}

void gatherRef(const float* __restrict src, ptrdiff_t step, float* __restrict out, size_t n) {
    for (size_t c = 0; c < n; ++c)
        out[c] = src[static_cast<ptrdiff_t>(c) * step];
}

#if defined(CHROMISK_X86)

// ---- SSE2: four lanes ----------------------------------------------------

// The four lanes to dst[0], dst[step], dst[2 step], dst[3 step], in that order.
CHROMISK_SSE2 inline void put4(__m128 v, float* dst, ptrdiff_t step) {
    if (step == 1) {
        _mm_storeu_ps(dst, v);
        return;
    }
    _mm_store_ss(dst, v);
    _mm_store_ss(dst + step, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    _mm_store_ss(dst + 2 * step, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 2, 2)));
    _mm_store_ss(dst + 3 * step, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
}

CHROMISK_SSE2 void convolveSse2(const float* __restrict src, float* __restrict out, size_t cols, const float* g,
                                int ksize) {
    size_t c = 0;
    for (; c + 4 <= cols; c += 4) {
        __m128 acc = _mm_setzero_ps();
        for (int i = 0; i < ksize; ++i)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(g[i]), _mm_loadu_ps(src + c - i)));
        _mm_storeu_ps(out + c, acc);
    }
    convolveRef(src + c, out + c, cols - c, g, ksize);
}

CHROMISK_SSE2 void combineSse2(const float* const* rows, const float* w, int taps, float* __restrict dst,
                               ptrdiff_t step, size_t cols) {
    size_t c = 0;
    for (; c + 4 <= cols; c += 4) {
        __m128 acc = _mm_setzero_ps();
        for (int t = 0; t < taps; ++t)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(rows[t] + c)));
        put4(acc, dst + static_cast<ptrdiff_t>(c) * step, step);
    }
    combineRefFrom(rows, w, taps, dst, step, c, cols);
}

// Three interleaved channels: four pixels are twelve floats, the wanted ones
// at 0, 3, 6 and 9.
CHROMISK_SSE2 void gatherSse2(const float* __restrict src, ptrdiff_t step, float* __restrict out, size_t n) {
    size_t c = 0;
    if (step == 3) {
        const __m128 m03 = _mm_castsi128_ps(_mm_setr_epi32(-1, 0, 0, -1));
        const __m128 m2 = _mm_castsi128_ps(_mm_setr_epi32(0, 0, -1, 0));
        const __m128 m1 = _mm_castsi128_ps(_mm_setr_epi32(0, -1, 0, 0));
        // The last group read ends at the last element returned.
        for (; c + 5 <= n; c += 4) {
            const float* p = src + 3 * c;
            const __m128 t = _mm_or_ps(_mm_or_ps(_mm_and_ps(m03, _mm_loadu_ps(p)), _mm_and_ps(m2, _mm_loadu_ps(p + 4))),
                                       _mm_and_ps(m1, _mm_loadu_ps(p + 8))); // 0 9 6 3
            _mm_storeu_ps(out + c, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 2, 3, 0)));
        }
    }
    gatherRef(src + static_cast<ptrdiff_t>(c) * step, step, out + c, n - c);
}

// ---- AVX2: eight lanes ---------------------------------------------------

// Three interleaved channels: eight pixels are 24 floats in three vectors,
// the wanted ones at lanes 0 3 6 of the first, 1 4 7 of the second and 2 5
// of the third. One blend of the three and one permutation put them in
// order; the same permutation and three masked stores put them back.
CHROMISK_AVX2 inline __m256i rgbOrder() {
    return _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
}

// The eight lanes to dst[0], dst[step], ... dst[7 step], in that order. With
// a step of 3 the three stores are masked: the lanes in between are neither
// read nor written.
CHROMISK_AVX2 inline void put8(__m256 v, float* dst, ptrdiff_t step) {
    if (step == 1) {
        _mm256_storeu_ps(dst, v);
    } else if (step == 3) {
        const __m256 o = _mm256_permutevar8x32_ps(v, rgbOrder());
        _mm256_maskstore_ps(dst, _mm256_setr_epi32(-1, 0, 0, -1, 0, 0, -1, 0), o);
        _mm256_maskstore_ps(dst + 8, _mm256_setr_epi32(0, -1, 0, 0, -1, 0, 0, -1), o);
        _mm256_maskstore_ps(dst + 16, _mm256_setr_epi32(0, 0, -1, 0, 0, -1, 0, 0), o);
    } else {
        put4(_mm256_castps256_ps128(v), dst, step);
        put4(_mm256_extractf128_ps(v, 1), dst + 4 * step, step);
    }
}

// Columns the eight-lane loops may take: with a step of 3 the last group's
// third store spans two elements past its last one, so one column is left
// to the reference row and no vector reaches past the image.
inline size_t vectorEnd(size_t cols, ptrdiff_t step) {
    return step == 3 && cols > 0 ? cols - 1 : cols;
}

CHROMISK_AVX2 void convolveAvx2(const float* __restrict src, float* __restrict out, size_t cols, const float* g,
                                int ksize) {
    size_t c = 0;
    for (; c + 8 <= cols; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int i = 0; i < ksize; ++i)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(g[i]), _mm256_loadu_ps(src + c - i)));
        _mm256_storeu_ps(out + c, acc);
    }
    convolveRef(src + c, out + c, cols - c, g, ksize);
}

CHROMISK_AVX2 void combineAvx2(const float* const* rows, const float* w, int taps, float* __restrict dst,
                               ptrdiff_t step, size_t cols) {
    const size_t end = vectorEnd(cols, step);
    size_t c = 0;
    for (; c + 8 <= end; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int t = 0; t < taps; ++t)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(w[t]), _mm256_loadu_ps(rows[t] + c)));
        put8(acc, dst + static_cast<ptrdiff_t>(c) * step, step);
    }
    combineRefFrom(rows, w, taps, dst, step, c, cols);
}

// Fixed tap counts: the weights stay in registers and the tap loop unrolls.
template <int K>
CHROMISK_AVX2 void
convolveAvx2Fixed(const float* __restrict src, float* __restrict out, size_t cols, const float* g, int ksize) {
    __m256 gv[K];
    for (int i = 0; i < K; ++i)
        gv[i] = _mm256_set1_ps(g[i]);
    size_t c = 0;
    for (; c + 8 <= cols; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int i = 0; i < K; ++i)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(gv[i], _mm256_loadu_ps(src + c - i)));
        _mm256_storeu_ps(out + c, acc);
    }
    convolveRef(src + c, out + c, cols - c, g, ksize);
}

template <int K>
CHROMISK_AVX2 void combineAvx2Fixed(const float* const* rows, const float* w, int taps, float* __restrict dst,
                                    ptrdiff_t step, size_t cols) {
    if (taps != K) { // rows near the top and bottom have fewer taps
        combineAvx2(rows, w, taps, dst, step, cols);
        return;
    }
    __m256 wv[K];
    const float* r[K];
    for (int t = 0; t < K; ++t) {
        wv[t] = _mm256_set1_ps(w[t]);
        r[t] = rows[t];
    }
    const size_t end = vectorEnd(cols, step);
    size_t c = 0;
    for (; c + 8 <= end; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int t = 0; t < K; ++t)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(wv[t], _mm256_loadu_ps(r[t] + c)));
        put8(acc, dst + static_cast<ptrdiff_t>(c) * step, step);
    }
    combineRefFrom(r, w, K, dst, step, c, cols);
}

CHROMISK_AVX2 void gatherAvx2(const float* __restrict src, ptrdiff_t step, float* __restrict out, size_t n) {
    size_t c = 0;
    if (step == 3) {
        const __m256i order = rgbOrder();
        // The last group read ends at the last element returned.
        for (; c + 9 <= n; c += 8) {
            const float* p = src + 3 * c;
            const __m256 t = _mm256_blend_ps(_mm256_blend_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), 0x92),
                                             _mm256_loadu_ps(p + 16), 0x24); // 0 9 18 3 12 21 6 15
            _mm256_storeu_ps(out + c, _mm256_permutevar8x32_ps(t, order));
        }
    }
    gatherRef(src + static_cast<ptrdiff_t>(c) * step, step, out + c, n - c);
}

#endif

} // namespace

BlurRows blurRows(Isa isa, [[maybe_unused]] int ksize) {
#if defined(CHROMISK_X86)
    if (isa == Isa::Avx2) {
        switch (ksize) {
        case 3:
            return BlurRows{convolveAvx2Fixed<3>, combineAvx2Fixed<3>, gatherAvx2};
        case 5:
            return BlurRows{convolveAvx2Fixed<5>, combineAvx2Fixed<5>, gatherAvx2};
        case 7:
            return BlurRows{convolveAvx2Fixed<7>, combineAvx2Fixed<7>, gatherAvx2};
        case 9:
            return BlurRows{convolveAvx2Fixed<9>, combineAvx2Fixed<9>, gatherAvx2};
        case 11:
            return BlurRows{convolveAvx2Fixed<11>, combineAvx2Fixed<11>, gatherAvx2};
        case 13:
            return BlurRows{convolveAvx2Fixed<13>, combineAvx2Fixed<13>, gatherAvx2};
        case 15:
            return BlurRows{convolveAvx2Fixed<15>, combineAvx2Fixed<15>, gatherAvx2};
        default:
            return BlurRows{convolveAvx2, combineAvx2, gatherAvx2};
        }
    }
    if (isa == Isa::Sse2) return BlurRows{convolveSse2, combineSse2, gatherSse2};
#endif
    return BlurRows{convolveRef, combineRef, gatherRef};
}

} // namespace chromisk_internal
