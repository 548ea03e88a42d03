#include "chromisk/chromisk.h"

#include <cstddef>
#include <limits>

extern "C" void RGBtoYCbCr(int width, int height, const float* R, const float* G, const float* B, float* Y,
                           float* Cb, float* Cr)
{
    if (width <= 0 || height <= 0)
        return;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    if (w > std::numeric_limits<size_t>::max() / h)
        return;
    const size_t count = w * h;
    for (size_t i = 0; i < count; ++i) {
        const float r = R[i], g = G[i], b = B[i];
        Y[i] = 0.2989f * r + 0.5866f * g + 0.1145f * b;
        Cb[i] = -0.1688f * r - 0.3313f * g + 0.5f * b + 0.5f;
        Cr[i] = 0.5f * r - 0.4184f * g - 0.0816f * b + 0.5f;
    }
}
