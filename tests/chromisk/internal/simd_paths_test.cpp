// Every instruction set's kernels against the reference rows, bit for bit,
// through the exported functions: the vector bodies, their tails and the
// fixed-tap forms all run here, the narrower ones too on a wider processor.
#include "chromisk/chromisk.h"
#include "chromisk/simd.h"

#include <gtest/gtest.h>

#include "tests/chromisk/noise.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

using chromisk_internal::Isa;

namespace {

const char* name(Isa isa) {
    return isa == Isa::Avx2 ? "AVX2" : isa == Isa::Sse2 ? "SSE2" : "reference";
}

// Runs `run` with the kernels capped at each set this processor has, and
// expects the reference's bytes from every wider one.
template <class Run>
void expectEveryPathMatches(const char* what, Run run) {
    chromisk_internal::capIsa(Isa::Reference);
    ASSERT_EQ(chromisk_internal::activeIsa(), Isa::Reference);
    const std::vector<unsigned char> want = run();
    for (int i = 1; i <= static_cast<int>(chromisk_internal::widestIsa()); ++i) {
        const Isa isa = static_cast<Isa>(i);
        chromisk_internal::capIsa(isa);
        ASSERT_EQ(chromisk_internal::activeIsa(), isa);
        EXPECT_TRUE(run() == want) << what << " on the " << name(isa) << " path";
    }
    chromisk_internal::capIsa(Isa::Avx2);
}

template <class T>
void append(std::vector<unsigned char>& out, const std::vector<T>& v) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
    out.insert(out.end(), p, p + v.size() * sizeof(T));
}

// Values on a coarse grid, so that equalities the kernels decide on (a
// threshold met exactly, a counter at 0, a zero vector) occur often.
std::vector<float> grid(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(-2, 8);
    std::vector<float> v(n);
    for (float& x : v)
        x = 0.125f * static_cast<float>(pick(rng));
    return v;
}

TEST(SimdPaths, BlurOfPlanesAndInterleavedChannels) {
    std::printf("widest path on this processor: %s\n", name(chromisk_internal::widestIsa()));
    // Widths around the four- and eight-lane groups and the last group of an
    // interleaved row; every fixed-tap form, the general one and a kernel
    // wider than the image.
    const int widths[] = {1, 3, 4, 5, 7, 8, 9, 10, 15, 16, 17, 23, 24, 25, 33, 64};
    const int ksizes[] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 41};
    const int steps[] = {1, 2, 3, 4};
    for (int cols : widths)
        for (int ksize : ksizes)
            for (int step : steps)
                for (int channel = 0; channel<step; channel += step - 1> 0 ? step - 1 : 1) {
                    const int rows = 6 + cols % 5;
                    // No slack: the last channel's last element is the buffer's
                    // last, so a read or write past the grid shows under ASan.
                    const size_t size = static_cast<size_t>(rows) * cols * step;
                    const std::vector<float> input = noise(size, cols * 131 + ksize * 7 + step);
                    expectEveryPathMatches("blur", [&] {
                        std::vector<float> img = input;
                        EXPECT_EQ(applyGaussianBlur(img.data() + channel, rows, cols, cols * step, step, 1.7f, ksize),
                                  0);
                        std::vector<unsigned char> bytes;
                        append(bytes, img);
                        return bytes;
                    });
                    if (HasFailure()) {
                        ADD_FAILURE() << cols << " columns, ksize " << ksize << ", step " << step << ", channel "
                                      << channel;
                        return;
                    }
                }
}

TEST(SimdPaths, ConversionAndBackgroundMaps) {
    for (int w = 1; w <= 37; ++w) {
        const int h = 2, n = w * h;
        const std::vector<float> r = grid(n, w), g = grid(n, w + 100), b = grid(n, w + 200);
        expectEveryPathMatches("RGBtoYCbCr", [&] {
            std::vector<float> y(n), cb(n), cr(n);
            RGBtoYCbCr(w, h, r.data(), g.data(), b.data(), y.data(), cb.data(), cr.data());
            std::vector<unsigned char> bytes;
            append(bytes, y);
            append(bytes, cb);
            append(bytes, cr);
            return bytes;
        });

        auto header = [&](std::vector<float>& v) {
            IplImage h{};
            h.width = w;
            h.height = 2;
            h.widthStep = w * 4;
            h.imageData = reinterpret_cast<char*>(v.data());
            return h;
        };
        std::vector<unsigned char> maskBytes(n);
        std::mt19937 rng(w);
        for (unsigned char& m : maskBytes)
            m = rng() % 4 == 0;
        std::vector<float> counter = grid(n, w + 300);
        for (float& c : counter)
            c = c < 0 ? 0 : 8 * c; // whole counts 0 ... 8
        expectEveryPathMatches("background maps", [&] {
            std::vector<float> a = r, bb = g, c = counter, d = b, blended = grid(n, w + 400), light(n);
            std::vector<unsigned char> edge(n);
            IplImage ha = header(a), hb = header(bb), hc = header(c), hd = header(d), hbl = header(blended),
                     hl = header(light);
            IplImage hm = ha, he = ha;
            hm.widthStep = he.widthStep = w;
            hm.imageData = reinterpret_cast<char*>(maskBytes.data());
            he.imageData = reinterpret_cast<char*>(edge.data());
            BackgroundLighting(&ha, &hb, &hc, &hd, &hl);
            BackgroundEdgeMask(&ha, &hb, &hc, &hd, 0.25f, &he);
            BackgroundBlend(&ha, &hb, &hc, &hm, &hbl, 0.25f, 3, 1, 0.375f);
            std::vector<unsigned char> bytes;
            append(bytes, light);
            append(bytes, edge);
            append(bytes, c);
            append(bytes, blended);
            return bytes;
        });
        if (HasFailure()) {
            ADD_FAILURE() << "width " << w;
            return;
        }
    }
}

} // namespace
