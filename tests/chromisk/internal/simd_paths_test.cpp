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
                        ADD_FAILURE()
                            << cols << " columns, ksize " << ksize << ", step " << step << ", channel " << channel;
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

// A model whose pixels start in every state the step branches on: 0 to 4
// modes in use (and counts past 4), weights from 0 and a step-limiting 1e-9
// to 1, variances at the floor and above the ceiling, means on a coarse grid.
// Each frame gives every pixel one of: a value on one of its modes (fitting
// it, or only its fit range), a darker value with the same chroma (a shadow),
// a value of the grid, a black one; the slow mask is set on about a third.
struct ModelCase {
    const char* what;
    int w, h;
    int detectShadows, replaceForeground, adaptive, maxModes;
    float alpha, CT;
};

std::vector<unsigned char> runModel(const ModelCase& c, unsigned seed, int (&seen)[3]) {
    const int n = c.w * c.h;
    CvPixelBackgroundGMM* m = cvCreatePixelBackgroundGMM(
        c.w, c.h, 16, 9, 0.9f, 15, c.CT, c.detectShadows, 0.5f, 0.95f, 0.1f, 0.2f, 0.6f, 9, 16, 10, 20, c.adaptive);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) return {};
    m->replaceForeground = static_cast<unsigned char>(c.replaceForeground);
    m->maxModes = c.maxModes;
    std::mt19937 rng(seed);
    const float levels[] = {0, 51, 102, 127.5f, 128, 204, 255};
    const float weights[] = {0, 1e-9f, 0.05f, 0.1f, 0.25f, 0.5f, 1};
    const float variances[] = {4, 10, 15, 75, 200};
    const unsigned char counts[] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 5, 255};
    for (int i = 0; i < n; ++i) {
        m->modesUsed[i] = counts[rng() % 12];
        for (int k = 0; k < 4; ++k)
            m->modes[4 * i + k] = GaussianMode{
                variances[rng() % 5], levels[rng() % 7], levels[rng() % 7], levels[rng() % 7], weights[rng() % 7]};
    }
    std::vector<float> p0(n), p1(n), p2(n);
    std::vector<unsigned char> slow(n), fg(n), sh(n), bytes;
    for (int frame = 0; frame < 6; ++frame) {
        for (int i = 0; i < n; ++i) {
            const GaussianMode& g = m->modes[4 * i + rng() % 4];
            const float off = 0.37f * static_cast<float>(static_cast<int>(rng() % 9) - 4);
            switch (rng() % 6) {
            case 0:
            case 1: // on a mode, or a few steps off it
                p0[i] = (g.mean0 + off) / 255.0f;
                p1[i] = (g.mean1 + 0.5f * off) / 255.0f;
                p2[i] = (g.mean2 - 2 * off) / 255.0f;
                break;
            case 2: // a shadow on a mode
                p0[i] = 0.6f * g.mean0 / 255.0f;
                p1[i] = (g.mean1 + off) / 255.0f;
                p2[i] = g.mean2 / 255.0f;
                break;
            case 3:
                p0[i] = p1[i] = p2[i] = 0;
                break;
            default:
                p0[i] = levels[rng() % 7] / 255.0f;
                p1[i] = levels[rng() % 7] / 255.0f;
                p2[i] = levels[rng() % 7] / 255.0f;
            }
            slow[i] = rng() % 3 == 0 ? static_cast<unsigned char>(1 + rng() % 255) : 0;
        }
        cvUpdatePixelBackgroundGMM(m, c.alpha, slow.data(), p0.data(), p1.data(), p2.data(), fg.data(), sh.data());
        for (int i = 0; i < n; ++i)
            ++seen[fg[i] ? 2 : sh[i] ? 1 : 0];
        append(bytes, p0);
        append(bytes, p1);
        append(bytes, p2);
        append(bytes, fg);
        append(bytes, sh);
        append(bytes, std::vector<float>{m->Tb, m->initialVariance});
    }
    // Records past a pixel's count too: no path may touch them.
    append(bytes, std::vector<GaussianMode>(m->modes, m->modes + 4 * n));
    append(bytes, std::vector<unsigned char>(m->modesUsed, m->modesUsed + n));
    cvReleasePixelBackgroundGMM(&m);
    return bytes;
}

TEST(SimdPaths, BackgroundModelUpdate) {
    const ModelCase cases[] = {
        {"plain", 37, 1, 0, 1, 0, 4, 0.05f, 0.05f},
        {"shadows, planes replaced", 37, 1, 1, 1, 0, 4, 0.05f, 0.05f},
        {"shadows, planes kept, adaptive", 37, 1, 1, 0, 1, 4, 0.05f, 0.05f},
        {"fast learning, hard pruning", 37, 1, 1, 1, 1, 4, 0.5f, 0.3f},
        {"no pruning", 37, 1, 1, 1, 0, 4, 0.01f, 0.0f},
        {"three modes a pixel", 37, 1, 1, 1, 0, 3, 0.05f, 0.05f},
        {"rows", 13, 7, 1, 1, 1, 4, 0.05f, 0.05f},
    };
    int seen[3] = {};
    for (const ModelCase& c : cases) {
        // Every length up to the widest vector and past it, with tails.
        for (int w = 1; w <= c.w; w += (w < 18 ? 1 : 9)) {
            ModelCase sized = c;
            sized.w = w;
            expectEveryPathMatches("model update", [&] { return runModel(sized, 7 * w + c.h, seen); });
            if (HasFailure()) {
                ADD_FAILURE() << c.what << ", " << w << "x" << c.h;
                return;
            }
        }
    }
    // The frames took every branch: background, shadow and foreground pixels.
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    EXPECT_GT(seen[2], 0);
}

} // namespace
