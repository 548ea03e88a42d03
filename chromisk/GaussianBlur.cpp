#include "chromisk/chromisk.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "chromisk/cpu_features.h"

namespace {

// Fills g[0..ksize) and normalises it. A sigma so small that the taps overflow
// or turn into NaN gets the kernel such a blur tends to: a single 1 at the centre.
void buildKernel(float* g, int ksize, float sigma) {
    const int n = ksize / 2;
    const float scale = -0.5f / sigma / sigma;
    const double peak = 0.398942280401433 / sigma;
    bool finite = true;
    for (int i = 0; i < ksize; ++i) {
        const int x = i - n;
        const float e = static_cast<float>(x * x) * scale;
        g[i] = static_cast<float>(std::exp(static_cast<double>(e)) * peak);
        finite = finite && std::isfinite(g[i]);
    }
    float sum = 0.0f;
    for (int i = 0; i < ksize; ++i)
        sum += g[i];
    if (!finite || !std::isfinite(sum) || !(sum > 0.0f)) {
        for (int i = 0; i < ksize; ++i)
            g[i] = 0.0f;
        g[n] = 1.0f;
        return;
    }
    for (int i = 0; i < ksize; ++i)
        g[i] /= sum;
}

bool addFits(size_t& total, size_t more) {
    if (total > std::numeric_limits<size_t>::max() - more) return false;
    total += more;
    return true;
}

// out[c] = sum over i of g[i] * src[c - i], taps in ascending i, for c in
// [0, cols). Each element is the same chain of single-precision multiplies and
// adds whether it runs four lanes at a time or alone.
void convolveRow(const float* __restrict src, float* __restrict out, size_t cols, const float* g, int ksize) {
    size_t c = 0;
#if defined(__SSE2__)
    for (; c + 4 <= cols; c += 4) {
        __m128 acc = _mm_setzero_ps();
        for (int i = 0; i < ksize; ++i)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(g[i]), _mm_loadu_ps(src + c - i)));
        _mm_storeu_ps(out + c, acc);
    }
#endif
    for (; c < cols; ++c) {
        float acc = 0.0f;
        for (int i = 0; i < ksize; ++i)
            acc = acc + g[i] * src[c - i];
        out[c] = acc;
    }
}

// out[c] = sum over the listed taps of w[t] * rows[t][c], in list order.
void combineRows(const float* const* rows, const float* w, int taps, float* __restrict out, size_t cols) {
    size_t c = 0;
#if defined(__SSE2__)
    for (; c + 4 <= cols; c += 4) {
        __m128 acc = _mm_setzero_ps();
        for (int t = 0; t < taps; ++t)
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(w[t]), _mm_loadu_ps(rows[t] + c)));
        _mm_storeu_ps(out + c, acc);
    }
#endif
    for (; c < cols; ++c) {
        float acc = 0.0f;
        for (int t = 0; t < taps; ++t)
            acc = acc + w[t] * rows[t][c];
        out[c] = acc;
    }
}

#if defined(CHROMISK_AVX2)
// Eight lanes where the processor has AVX2: the same multiplies and adds in
// the same order (no fused multiply-add), so results match the narrow path.
__attribute__((target("avx2"))) void convolveRowAvx2(const float* __restrict src, float* __restrict out, size_t cols,
                                                     const float* g, int ksize) {
    size_t c = 0;
    for (; c + 8 <= cols; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int i = 0; i < ksize; ++i)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(g[i]), _mm256_loadu_ps(src + c - i)));
        _mm256_storeu_ps(out + c, acc);
    }
    convolveRow(src + c, out + c, cols - c, g, ksize);
}

__attribute__((target("avx2"))) void combineRowsAvx2(const float* const* rows, const float* w, int taps,
                                                     float* __restrict out, size_t cols) {
    size_t c = 0;
    for (; c + 8 <= cols; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int t = 0; t < taps; ++t)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(w[t]), _mm256_loadu_ps(rows[t] + c)));
        _mm256_storeu_ps(out + c, acc);
    }
    for (; c < cols; ++c) {
        float acc = 0.0f;
        for (int t = 0; t < taps; ++t)
            acc = acc + w[t] * rows[t][c];
        out[c] = acc;
    }
}
#endif

#if defined(CHROMISK_AVX2)
// Fixed tap counts: the weights stay in registers and the tap loop unrolls.
template <int K>
__attribute__((target("avx2"))) void convolveRowAvx2Fixed(const float* __restrict src, float* __restrict out,
                                                          size_t cols, const float* g, int ksize) {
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
    convolveRow(src + c, out + c, cols - c, g, ksize);
}

template <int K>
__attribute__((target("avx2"))) void combineRowsAvx2Fixed(const float* const* rows, const float* w, int taps,
                                                          float* __restrict out, size_t cols) {
    if (taps != K) { // rows near the top and bottom have fewer taps
        combineRowsAvx2(rows, w, taps, out, cols);
        return;
    }
    __m256 wv[K];
    const float* r[K];
    for (int t = 0; t < K; ++t) {
        wv[t] = _mm256_set1_ps(w[t]);
        r[t] = rows[t];
    }
    size_t c = 0;
    for (; c + 8 <= cols; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int t = 0; t < K; ++t)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(wv[t], _mm256_loadu_ps(r[t] + c)));
        _mm256_storeu_ps(out + c, acc);
    }
    for (; c < cols; ++c) {
        float acc = 0.0f;
        for (int t = 0; t < K; ++t)
            acc = acc + w[t] * r[t][c];
        out[c] = acc;
    }
}
#endif

struct RowKernels {
    void (*convolve)(const float* __restrict, float* __restrict, size_t, const float*, int);
    void (*combine)(const float* const*, const float*, int, float* __restrict, size_t);
};

using chromisk_internal::haveAvx2;

RowKernels rowKernels(int ksize) {
#if defined(CHROMISK_AVX2)
    if (haveAvx2()) {
        switch (ksize) {
        case 3:
            return RowKernels{convolveRowAvx2Fixed<3>, combineRowsAvx2Fixed<3>};
        case 5:
            return RowKernels{convolveRowAvx2Fixed<5>, combineRowsAvx2Fixed<5>};
        case 7:
            return RowKernels{convolveRowAvx2Fixed<7>, combineRowsAvx2Fixed<7>};
        case 9:
            return RowKernels{convolveRowAvx2Fixed<9>, combineRowsAvx2Fixed<9>};
        case 11:
            return RowKernels{convolveRowAvx2Fixed<11>, combineRowsAvx2Fixed<11>};
        case 13:
            return RowKernels{convolveRowAvx2Fixed<13>, combineRowsAvx2Fixed<13>};
        case 15:
            return RowKernels{convolveRowAvx2Fixed<15>, combineRowsAvx2Fixed<15>};
        default:
            return RowKernels{convolveRowAvx2, combineRowsAvx2};
        }
    }
#endif
    (void)ksize;
    return RowKernels{convolveRow, combineRows};
}

} // namespace

extern "C" int applyGaussianBlur(float* image, int rows, int cols, int rowStride, int pixelStep, float sigma,
                                 int ksize) {
    if (!(sigma > 0.0f) || !std::isfinite(sigma) || ksize < 1 || ksize % 2 == 0 || rows < 0 || cols < 0) return 1;
    if (rows == 0 || cols == 0) return 0;
    if (image == nullptr) return 1;

    const int n = ksize / 2;
    const size_t R = static_cast<size_t>(rows);
    const size_t C = static_cast<size_t>(cols);
    const size_t K = static_cast<size_t>(ksize);
    // The horizontal results live in a ring of ksize rows: output row r needs
    // rows r - n ... r + n of them, and source row r + n is read before any row
    // at or after it is written back, so the blur still works in place. Beside
    // the ring: one zero-padded source row (the padding adds +0 for samples off
    // the row, which leaves every sum as the bounded sum would be), one output
    // row, and the kernel.
    const size_t ringRows = K < R ? K : R;
    size_t total = 0;
    if (C > std::numeric_limits<size_t>::max() / ringRows) return 2;
    const size_t padElems = C + 2 * static_cast<size_t>(n);
    if (padElems < C || !addFits(total, ringRows * C) || !addFits(total, padElems) || !addFits(total, C) ||
        !addFits(total, K) || total > std::numeric_limits<size_t>::max() / sizeof(float))
        return 2;
    float* block = static_cast<float*>(std::calloc(total, sizeof(float)));
    if (block == nullptr) return 2;
    float* const ring = block;
    float* const pad = ring + ringRows * C;
    float* const outRow = pad + padElems;
    float* const g = outRow + C;
    buildKernel(g, ksize, sigma);
    const RowKernels kern = rowKernels(ksize);

    const float* tapRows[64];
    float tapWeights[64];
    const float** rowList = tapRows;
    float* weightList = tapWeights;
    float* spill = nullptr;
    if (K > 64) {
        // Wide kernels: the per-row tap lists go on the heap as well.
        spill = static_cast<float*>(std::malloc(K * (sizeof(float*) + sizeof(float))));
        if (spill == nullptr) {
            std::free(block);
            return 2;
        }
        rowList = reinterpret_cast<const float**>(spill);
        weightList = reinterpret_cast<float*>(reinterpret_cast<char*>(spill) + K * sizeof(float*));
    }

    const ptrdiff_t rs = rowStride;
    const ptrdiff_t ps = pixelStep;
    size_t nextH = 0; // next source row to pass horizontally
    for (size_t r = 0; r < R; ++r) {
        const size_t need = r + static_cast<size_t>(n) < R ? r + static_cast<size_t>(n) : R - 1;
        for (; nextH <= need; ++nextH) {
            const float* src = image + static_cast<ptrdiff_t>(nextH) * rs;
            float* p = pad + n;
            if (ps == 1) {
                std::memcpy(p, src, C * sizeof(float));
            } else {
                for (size_t c = 0; c < C; ++c)
                    p[c] = src[static_cast<ptrdiff_t>(c) * ps];
            }
            // temp[c] = sum over i of g[i] * row[c + n - i] = g[i] * pad[c + 2n - i].
            kern.convolve(pad + 2 * n, ring + (nextH % ringRows) * C, C, g, ksize);
        }
        // image[r][c] = sum over valid i of g[i] * temp[r + n - i][c], ascending i.
        int taps = 0;
        for (int i = 0; i < ksize; ++i) {
            const ptrdiff_t rr = static_cast<ptrdiff_t>(r) + n - i;
            if (rr < 0 || rr >= static_cast<ptrdiff_t>(R)) continue;
            rowList[taps] = ring + (static_cast<size_t>(rr) % ringRows) * C;
            weightList[taps] = g[i];
            ++taps;
        }
        float* dst = image + static_cast<ptrdiff_t>(r) * rs;
        if (ps == 1) {
            kern.combine(rowList, weightList, taps, dst, C);
        } else {
            kern.combine(rowList, weightList, taps, outRow, C);
            for (size_t c = 0; c < C; ++c)
                dst[static_cast<ptrdiff_t>(c) * ps] = outRow[c];
        }
    }

    std::free(spill);
    std::free(block);
    return 0;
}
