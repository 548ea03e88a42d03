#include "chromisk/chromisk.h"

#include <cstddef>
#include <limits>

namespace {

// Each element reads all three inputs before writing, so an output plane may
// be the very array of an input; partly overlapping planes are not supported.
// An AVX2 clone runs where the processor has it: wider lanes, the same
// multiplies and adds in the same order.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target_clones("avx2", "default")))
#endif
void convert(size_t count, const float* __restrict R, const float* __restrict G, const float* __restrict B,
             float* __restrict Y, float* __restrict Cb, float* __restrict Cr)
{
    for (size_t i = 0; i < count; ++i) {
        const float r = R[i], g = G[i], b = B[i];
        Y[i] = 0.2989f * r + 0.5866f * g + 0.1145f * b;
        Cb[i] = -0.1688f * r - 0.3313f * g + 0.5f * b + 0.5f;
        Cr[i] = 0.5f * r - 0.4184f * g - 0.0816f * b + 0.5f;
    }
}

} // namespace

extern "C" void RGBtoYCbCr(int width, int height, const float* R, const float* G, const float* B, float* Y, float* Cb,
                           float* Cr) {
    if (width <= 0 || height <= 0) return;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    if (w > std::numeric_limits<size_t>::max() / h) return;
    convert(w * h, R, G, B, Y, Cb, Cr);
}
