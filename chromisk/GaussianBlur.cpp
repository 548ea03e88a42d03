#include "chromisk/chromisk.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "chromisk/blur_rows.h"

namespace {

constexpr double kInvSqrt2Pi = 0.398942280401433; // the Gaussian's peak for sigma 1

// Fills g[0..ksize) and normalises it. A sigma so small that the taps overflow
// or turn into NaN gets the kernel such a blur tends to: a single 1 at the centre.
void buildKernel(float* g, int ksize, float sigma) {
    const int n = ksize / 2;
    const float scale = -0.5f / sigma / sigma;
    const double peak = kInvSqrt2Pi / sigma;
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
    // the row, which leaves every sum as the bounded sum would be) and the
    // kernel.
    const size_t ringRows = K < R ? K : R;
    size_t total = 0;
    if (C > std::numeric_limits<size_t>::max() / ringRows) return 2;
    const size_t padElems = C + 2 * static_cast<size_t>(n);
    if (padElems < C || !addFits(total, ringRows * C) || !addFits(total, padElems) || !addFits(total, K) ||
        total > std::numeric_limits<size_t>::max() / sizeof(float))
        return 2;
    float* block = static_cast<float*>(std::calloc(total, sizeof(float)));
    if (block == nullptr) return 2;
    float* const ring = block;
    float* const pad = ring + ringRows * C;
    float* const g = pad + padElems;
    buildKernel(g, ksize, sigma);
    const chromisk_internal::BlurRows kern = chromisk_internal::blurRows(chromisk_internal::activeIsa(), ksize);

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
            if (ps == 1)
                std::memcpy(p, src, C * sizeof(float));
            else
                kern.gather(src, ps, p, C);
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
        kern.combine(rowList, weightList, taps, image + static_cast<ptrdiff_t>(r) * rs, ps, C);
    }

    std::free(spill);
    std::free(block);
    return 0;
}
