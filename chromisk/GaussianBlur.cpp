#include "chromisk/chromisk.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

// Fills g[0..ksize) and normalises it. A sigma so small that the taps overflow
// or turn into NaN gets the kernel such a blur tends to: a single 1 at the centre.
void buildKernel(float* g, int ksize, float sigma)
{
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

bool mulFits(size_t a, size_t b, size_t& out)
{
    if (a != 0 && b > std::numeric_limits<size_t>::max() / a)
        return false;
    out = a * b;
    return true;
}

}  // namespace

extern "C" int applyGaussianBlur(float* image, int rows, int cols, int rowStride, int pixelStep, float sigma,
                                 int ksize)
{
    if (!(sigma > 0.0f) || !std::isfinite(sigma) || ksize < 1 || ksize % 2 == 0 || rows < 0 || cols < 0)
        return 1;
    if (rows == 0 || cols == 0)
        return 0;
    if (image == nullptr)
        return 1;

    const int n = ksize / 2;
    const size_t R = static_cast<size_t>(rows);
    const size_t C = static_cast<size_t>(cols);
    const size_t K = static_cast<size_t>(ksize);
    // One block: the temporary image, one accumulator row, one zero-padded
    // source row (so the horizontal taps need no bounds), and the kernel.
    size_t tempElems, padElems, total;
    if (!mulFits(R, C, tempElems) || C > std::numeric_limits<size_t>::max() - 2 * K)
        return 2;
    padElems = C + 2 * static_cast<size_t>(n);
    total = tempElems;
    const size_t extras[] = {C, padElems, K};
    for (size_t e : extras) {
        if (total > std::numeric_limits<size_t>::max() - e)
            return 2;
        total += e;
    }
    float* block = static_cast<float*>(std::calloc(total, sizeof(float)));
    if (block == nullptr)
        return 2;
    float* const temp = block;
    float* const acc = temp + tempElems;
    float* const pad = acc + C;
    float* const g = pad + padElems;
    buildKernel(g, ksize, sigma);

    const ptrdiff_t rs = rowStride;
    const ptrdiff_t ps = pixelStep;

    // Horizontal: temp[r][c] = sum over i of g[i] * row[c + n - i]. The zero
    // padding adds +0 for samples off the row, which leaves every sum as the
    // bounded sum would be; taps run in ascending i for each element.
    for (size_t r = 0; r < R; ++r) {
        const float* src = image + static_cast<ptrdiff_t>(r) * rs;
        float* __restrict p = pad + n;
        for (size_t c = 0; c < C; ++c)
            p[c] = src[static_cast<ptrdiff_t>(c) * ps];
        float* __restrict out = temp + r * C;
        for (size_t c = 0; c < C; ++c)
            out[c] = 0.0f;
        for (int i = 0; i < ksize; ++i) {
            const float gi = g[i];
            const float* __restrict s = pad + (2 * n - i);
            for (size_t c = 0; c < C; ++c)
                out[c] = out[c] + gi * s[c];
        }
    }

    // Vertical: image[r][c] = sum over valid i of g[i] * temp[r + n - i][c].
    for (size_t r = 0; r < R; ++r) {
        float* __restrict a = acc;
        for (size_t c = 0; c < C; ++c)
            a[c] = 0.0f;
        for (int i = 0; i < ksize; ++i) {
            const ptrdiff_t rr = static_cast<ptrdiff_t>(r) + n - i;
            if (rr < 0 || rr >= static_cast<ptrdiff_t>(R))
                continue;
            const float gi = g[i];
            const float* __restrict s = temp + static_cast<size_t>(rr) * C;
            for (size_t c = 0; c < C; ++c)
                a[c] = a[c] + gi * s[c];
        }
        float* dst = image + static_cast<ptrdiff_t>(r) * rs;
        for (size_t c = 0; c < C; ++c)
            dst[static_cast<ptrdiff_t>(c) * ps] = a[c];
    }

    std::free(block);
    return 0;
}
