#include "chromisk/chromisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

GaussianMode mode(float var, float m0, float m1, float m2, float w) {
    return GaussianMode{var, m0, m1, m2, w};
}

// One pixel's mode records and count, stepped through the exported per-pixel call.
struct Pixel {
    GaussianMode m[4]{};
    unsigned char count = 0;
    float Tb = 4.0f, TB = 0.9f, Tg = 9.0f, initialVariance = 10.0f;

    Pixel(std::initializer_list<GaussianMode> modes) {
        for (const GaussianMode& g : modes)
            m[count++] = g;
    }
    int step(float x0, float x1, float x2, float alpha, float prune = 0.0f) {
        return _cvUpdatePixelBackgroundGMM(0, x0, x1, x2, &count, m, 4, alpha, Tb, TB, Tg, initialVariance, prune);
    }
};

TEST(PixelStep, FitMovesTheModeForwardAndTheBackgroundWeightGates) {
    // The second mode fits: k = 0.5 / 0.4, it gains weight past the first one.
    // It is background only while the weight of the modes before it is below TB.
    const struct {
        float TB;
        int result;
    } gates[] = {{0.9f, 0}, {0.31f, 0}, {0.3f, 2}, {0.0f, 2}};
    for (const auto& gate : gates) {
        Pixel p{mode(10, 200, 200, 200, 0.6f), mode(10, 50, 50, 50, 0.4f)};
        p.TB = gate.TB;
        EXPECT_EQ(p.step(58, 52, 48, 0.5f), gate.result) << gate.TB;
        ASSERT_EQ(p.count, 2);
        // d = (-2, -2, 2), dist 12, k 1.25
        EXPECT_FLOAT_EQ(p.m[0].weight, 0.7f);
        EXPECT_FLOAT_EQ(p.m[0].mean0, 52.5f);
        EXPECT_FLOAT_EQ(p.m[0].mean1, 52.5f);
        EXPECT_FLOAT_EQ(p.m[0].mean2, 47.5f);
        EXPECT_FLOAT_EQ(p.m[0].variance, 12.5f);
        EXPECT_FLOAT_EQ(p.m[1].weight, 0.3f);
        EXPECT_EQ(p.m[1].mean0, 200.0f);
    }
    // Outside Tb but inside Tg: fits and learns, yet is foreground.
    Pixel p{mode(10, 50, 50, 50, 1.0f)};
    EXPECT_EQ(p.step(50, 50, 57, 0.5f), 2); // dist 49: not below 40, below 90
    EXPECT_EQ(p.count, 1);
    EXPECT_FLOAT_EQ(p.m[0].mean2, 53.5f);
}

TEST(PixelStep, UnfittedValueAddsAModeOrReplacesTheWeakest) {
    Pixel p{mode(10, 50, 50, 50, 0.7f), mode(10, 100, 100, 100, 0.3f)};
    EXPECT_EQ(p.step(200, 200, 200, 0.5f), 2);
    ASSERT_EQ(p.count, 3);
    // Decayed and renormalised to (0.7, 0.3), scaled by 1 - alpha; the new
    // mode starts at alpha and moves past both.
    EXPECT_FLOAT_EQ(p.m[0].weight, 0.5f);
    EXPECT_EQ(p.m[0].mean0, 200.0f);
    EXPECT_EQ(p.m[0].variance, 10.0f);
    EXPECT_FLOAT_EQ(p.m[1].weight, 0.35f);
    EXPECT_FLOAT_EQ(p.m[2].weight, 0.15f);
    EXPECT_EQ(p.m[2].mean0, 100.0f);

    Pixel full{mode(10, 10, 10, 10, 0.4f), mode(10, 60, 60, 60, 0.3f), mode(10, 110, 110, 110, 0.2f),
               mode(10, 160, 160, 160, 0.1f)};
    EXPECT_EQ(full.step(250, 250, 250, 0.05f), 2);
    ASSERT_EQ(full.count, 4);
    EXPECT_FLOAT_EQ(full.m[3].weight, 0.05f);
    EXPECT_EQ(full.m[3].mean1, 250.0f);
    const float kept[] = {0.4f, 0.3f, 0.2f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(full.m[i].weight, kept[i] * 0.95f, 1e-6) << i;
        EXPECT_EQ(full.m[i].mean0, 10.0f + 50.0f * i);
    }

    Pixel empty{};
    EXPECT_EQ(empty.step(1, 2, 3, 0.1f), 2);
    ASSERT_EQ(empty.count, 1);
    EXPECT_EQ(empty.m[0].weight, 1.0f);
}

TEST(PixelStep, VarianceIsClampedToItsFloorAndCeiling) {
    // With alpha = weight the step k is 1, so the new variance is the distance.
    const struct {
        const char* what;
        float var, initialVariance, dx, want;
    } cases[] = {
        {"below the floor", 5, 10, 0, 4},
        {"inside", 5, 10, 6, 36},
        {"above the ceiling", 14, 3, 10, 15},
        {"ceiling under the floor keeps 4", 3, 0.5f, 0, 4},
    };
    for (const auto& c : cases) {
        Pixel p{mode(c.var, 100, 100, 100, 0.5f)};
        p.Tg = 100;
        p.initialVariance = c.initialVariance;
        p.step(100, 100 + c.dx, 100, 0.5f);
        EXPECT_FLOAT_EQ(p.m[0].variance, c.want) << c.what;
    }
}

TEST(PixelStep, PruningDropsAWeakMode) {
    Pixel p{mode(10, 50, 50, 50, 0.9f), mode(10, 200, 200, 200, 0.1f)};
    EXPECT_EQ(p.step(50, 50, 50, 0.01f, -0.06f), 0);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.m[0].weight, 1.0f);
    EXPECT_EQ(p.m[1].weight, 0.0f);
}

TEST(PixelStep, ZeroWeightsStayFinite) {
    // Every mode pruned: the total is 0, so the weights are left at 0 rather
    // than divided; the new mode then takes the front.
    Pixel dropped{mode(10, 10, 10, 10, 0.03f), mode(10, 20, 20, 20, 0.02f)};
    EXPECT_EQ(dropped.step(200, 200, 200, 0.1f, -0.05f), 2);
    ASSERT_EQ(dropped.count, 2);
    EXPECT_FLOAT_EQ(dropped.m[0].weight, 0.1f);
    EXPECT_EQ(dropped.m[0].mean0, 200.0f);
    EXPECT_EQ(dropped.m[1].weight, 0.0f);

    // A mode left in place with weight 0 that fits again restarts from the
    // value with a step of 1 instead of dividing by its weight.
    Pixel zero{mode(10, 100, 100, 100, 0.0f)};
    EXPECT_EQ(zero.step(104, 102, 98, 0.1f), 0);
    EXPECT_FLOAT_EQ(zero.m[0].mean0, 101.0f);
    EXPECT_FLOAT_EQ(zero.m[0].mean1, 102.0f);
    EXPECT_FLOAT_EQ(zero.m[0].mean2, 98.0f);
    EXPECT_FLOAT_EQ(zero.m[0].variance, 9.0f);
    EXPECT_FLOAT_EQ(zero.m[0].weight, 1.0f);

    // A slow pixel learns at a fraction of alpha while pruning runs at the
    // frame's rate: the fitted weight would go negative; it stops at 0.
    Pixel slow{mode(10, 100, 100, 100, 0.01f)};
    slow.step(100, 100, 100, 0.0001f, -0.05f);
    EXPECT_EQ(slow.count, 1);
    EXPECT_EQ(slow.m[0].weight, 0.0f);
    slow.step(100, 100, 100, 0.0001f, -0.05f);
    for (float v : {slow.m[0].mean0, slow.m[0].variance, slow.m[0].weight})
        EXPECT_TRUE(std::isfinite(v));
}

TEST(PixelStep, CountsBeyondTheModeRecordsStayInside) {
    // A count byte larger than maxModes is read as maxModes; a maxModes below 1
    // has no record to write and leaves the pixel alone.
    std::vector<GaussianMode> records(4, mode(10, 50, 50, 50, 0.25f));
    unsigned char count = 200;
    EXPECT_EQ(_cvUpdatePixelBackgroundGMM(0, 250, 250, 250, &count, records.data(), 4, 0.1f, 4, 0.9f, 9, 10, 0), 2);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(_cvUpdatePixelBackgroundGMM(0, 250, 250, 250, &count, records.data(), 0, 0.1f, 4, 0.9f, 9, 10, 0), 2);
    EXPECT_EQ(count, 4);
}

TEST(PixelStep, ShadowTestBounds) {
    // Ratio bounds and chroma tolerance are exclusive; b0 = 0 is never a shadow.
    const struct {
        float c0, c1, c2, b0, b1, b2;
        int want;
    } cases[] = {
        {120, 100, 100, 200, 100, 100, 1},                                       // ratio 0.6
        {100, 100, 100, 200, 100, 100, 2},                                       // ratio exactly 0.5
        {101, 100, 100, 200, 100, 100, 1},    {180, 100, 100, 200, 100, 100, 2}, // ratio exactly 0.9
        {179, 100, 100, 200, 100, 100, 1},    {220, 100, 100, 200, 100, 100, 2}, // brighter
        {120, 125.5f, 100, 200, 100, 100, 2}, // chroma 1 off by exactly the tolerance
        {120, 100, 74.5f, 200, 100, 100, 2},  // chroma 2
        {120, 125, 75, 200, 100, 100, 1},     {0, 0, 0, 0, 0, 0, 2},
        {10, 100, 100, 0, 100, 100, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_cvRemoveShadowGMM(0.5f, 0.9f, 0.1f, c.c0, c.c1, c.c2, c.b0, c.b1, c.b2), c.want)
            << c.c0 << " " << c.c1 << " " << c.c2 << " on " << c.b0;

    GaussianMode m[2] = {mode(1, 0, 0, 0, 0), mode(1, 255, 127.5f, 51, 1)};
    float r0, r1, r2;
    _cvReplacePixelBackgroundGMM(1, &r0, &r1, &r2, m);
    EXPECT_FLOAT_EQ(r0, 1.0f);
    EXPECT_FLOAT_EQ(r1, 0.5f);
    EXPECT_FLOAT_EQ(r2, 0.2f);
}

struct Params {
    float Tb = 16, Tg = 9, TB = 0.9f, initialVariance = 15, CT = 0.05f;
    int detectShadows = 0;
    float shadowLow = 0.5f, shadowHigh = 0.9f, chroma = 0.1f;
    float brightnessLow = 0.2f, brightnessHigh = 0.6f, TbAtLow = 4, TbAtHigh = 16, varAtLow = 10, varAtHigh = 30;
    int adaptive = 0;
};

CvPixelBackgroundGMM* create(int w, int h, const Params& p = Params()) {
    return cvCreatePixelBackgroundGMM(
        w, h, p.Tb, p.Tg, p.TB, p.initialVariance, p.CT, p.detectShadows, p.shadowLow, p.shadowHigh, p.chroma,
        p.brightnessLow, p.brightnessHigh, p.TbAtLow, p.TbAtHigh, p.varAtLow, p.varAtHigh, p.adaptive);
}

struct Frame {
    std::vector<float> p0, p1, p2;
    std::vector<unsigned char> slow, fg, shadow;
    explicit Frame(int n, float v0 = 0.5f, float v1 = 0.5f, float v2 = 0.5f)
        : p0(n, v0), p1(n, v1), p2(n, v2), slow(n, 0), fg(n, 9), shadow(n, 9) {}
    void update(CvPixelBackgroundGMM* m, float alpha) {
        cvUpdatePixelBackgroundGMM(m, alpha, slow.data(), p0.data(), p1.data(), p2.data(), fg.data(), shadow.data());
    }
    int count(const std::vector<unsigned char>& mask) const {
        int n = 0;
        for (unsigned char b : mask)
            n += b;
        return n;
    }
};

TEST(BackgroundModel, CreateSetsTheRecordAndReleaseClearsThePointer) {
    Params p;
    p.detectShadows = 0x101; // only the low byte is kept
    p.adaptive = 0x100;
    CvPixelBackgroundGMM* m = create(5, 3, p);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->maxModes, 4);
    EXPECT_EQ(m->bands, 3);
    EXPECT_EQ(m->width, 5);
    EXPECT_EQ(m->height, 3);
    EXPECT_EQ(m->size, 15);
    EXPECT_EQ(m->replaceForeground, 1);
    EXPECT_EQ(m->detectShadows, 1);
    EXPECT_EQ(m->adaptive, 0);
    EXPECT_EQ(m->Tb, 16.0f);
    EXPECT_EQ(m->varianceAtHigh, 30.0f);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(m->modesUsed[i], 0);
    cvReleasePixelBackgroundGMM(&m);
    EXPECT_EQ(m, nullptr);
    cvReleasePixelBackgroundGMM(&m);
    cvReleasePixelBackgroundGMM(nullptr);
}

TEST(BackgroundModel, RefusesSizesThatCannotBeAModel) {
    const int sizes[][2] = {{0, 5}, {5, 0}, {-1, 5}, {5, -3}, {46341, 46341}, {std::numeric_limits<int>::max(), 2}};
    for (const auto& s : sizes)
        EXPECT_EQ(create(s[0], s[1]), nullptr) << s[0] << "x" << s[1];
}

TEST(BackgroundModel, FirstFrameIsForegroundThenRepeatsAreBackground) {
    const int w = 4, h = 3, n = w * h;
    CvPixelBackgroundGMM* m = create(w, h);
    Frame f(n);
    for (int i = 0; i < n; ++i) {
        f.p0[i] = 0.1f + 0.05f * i;
        f.p1[i] = 0.3f;
        f.p2[i] = 0.9f - 0.02f * i;
    }
    Frame first = f;
    first.update(m, 0.01f);
    EXPECT_EQ(first.count(first.fg), n);
    EXPECT_EQ(first.count(first.shadow), 0);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(m->modesUsed[i], 1);
        const GaussianMode& g = m->modes[i * 4];
        EXPECT_EQ(g.weight, 1.0f);
        EXPECT_EQ(g.variance, 15.0f);
        EXPECT_EQ(g.mean0, 255.0f * f.p0[i]);
        EXPECT_EQ(g.mean2, 255.0f * f.p2[i]);
    }
    for (int rep = 0; rep < 3; ++rep) {
        Frame again = f;
        again.update(m, 0.01f);
        EXPECT_EQ(again.count(again.fg), 0) << rep;
        EXPECT_EQ(again.p0, f.p0); // shadow detection off: planes untouched
    }
    cvReleasePixelBackgroundGMM(&m);

    // Seeded instead, the very first update classifies.
    m = create(w, h);
    cvSetPixelBackgroundGMM(m, f.p0.data(), f.p1.data(), f.p2.data());
    Frame seeded = f;
    seeded.p1[5] = 0.9f;
    seeded.update(m, 0.01f);
    EXPECT_EQ(seeded.count(seeded.fg), 1);
    EXPECT_EQ(seeded.fg[5], 1);
    cvReleasePixelBackgroundGMM(&m);
}

TEST(BackgroundModel, ShadowsAreMarkedAndForegroundTakesTheBackgroundColour) {
    const int n = 4;
    for (int detect : {0, 1}) {
        Params p;
        p.detectShadows = detect;
        CvPixelBackgroundGMM* m = create(n, 1, p);
        Frame bg(n, 0.8f, 0.4f, 0.6f);
        cvSetPixelBackgroundGMM(m, bg.p0.data(), bg.p1.data(), bg.p2.data());
        Frame f(n, 0.8f, 0.4f, 0.6f);
        f.p0[0] = 0.48f; // 0.6 of the background: a shadow
        f.p0[1] = 0.2f;  // 0.25: too dark for a shadow
        f.p0[2] = 0.48f;
        f.p1[2] = 0.55f; // shadow-dark but chroma off by 0.15
        // pixel 3 unchanged: background
        f.update(m, 0.01f);
        const unsigned char fgWant[][4] = {{1, 1, 1, 0}, {0, 1, 1, 0}};
        const unsigned char shWant[][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}};
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(f.fg[i], fgWant[detect][i]) << detect << " " << i;
            EXPECT_EQ(f.shadow[i], shWant[detect][i]) << detect << " " << i;
        }
        if (detect) {
            // Planes of foreground and shadow pixels now hold the background colour.
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(f.p0[i], 0.8f, 1e-6) << i;
                EXPECT_NEAR(f.p1[i], 0.4f, 1e-6) << i;
                EXPECT_NEAR(f.p2[i], 0.6f, 1e-6) << i;
            }
        } else {
            EXPECT_EQ(f.p0[0], 0.48f);
            EXPECT_EQ(f.p1[2], 0.55f);
        }
        cvReleasePixelBackgroundGMM(&m);
    }
}

TEST(BackgroundModel, BrightnessAdaptationAppliesFromTheNextFrame) {
    const struct {
        float mean, Tb, variance;
    } cases[] = {{0.1f, 4, 10}, {0.2f, 4, 10}, {0.4f, 10, 20}, {0.6f, 16, 30}, {0.9f, 16, 30}};
    for (const auto& c : cases) {
        Params p;
        p.adaptive = 1;
        CvPixelBackgroundGMM* m = create(2, 2, p);
        Frame f(4, c.mean);
        f.p0[0] = c.mean - 0.05f;
        f.p0[1] = c.mean + 0.05f;
        f.update(m, 0.01f);
        EXPECT_EQ(m->modes[0].variance, 15.0f) << "this frame's new modes use the old variance";
        EXPECT_NEAR(m->Tb, c.Tb, 1e-4) << c.mean;
        EXPECT_NEAR(m->initialVariance, c.variance, 1e-4) << c.mean;
        Frame next(4, 0.0f, 1.0f, 0.0f); // fits no mode: every pixel adds a second one
        next.update(m, 0.01f);
        ASSERT_EQ(m->modesUsed[0], 2);
        EXPECT_NEAR(m->modes[1].variance, c.variance, 1e-4) << c.mean;
        cvReleasePixelBackgroundGMM(&m);
    }
}

TEST(BackgroundModel, SlowMaskLearnsAtAThousandthOfAlpha) {
    CvPixelBackgroundGMM* m = create(2, 1);
    Frame bg(2, 0.5f, 0.5f, 0.5f);
    cvSetPixelBackgroundGMM(m, bg.p0.data(), bg.p1.data(), bg.p2.data());
    Frame f(2, 0.5f, 0.52f, 0.5f);
    f.slow[1] = 7;
    f.update(m, 0.1f);
    const float d = 255.0f * 0.52f - 127.5f;
    // A single mode of weight 1: the mean moves by rate * d.
    EXPECT_NEAR(m->modes[0].mean1 - 127.5f, 0.1f * d, 1e-4);
    EXPECT_NEAR(m->modes[4].mean1 - 127.5f, 0.0001f * d, 2e-5);
    cvReleasePixelBackgroundGMM(&m);
}

// A thousand frames of a small scene: sensor noise, a moving bright object, a
// moving shadow, global flicker, and a region under the slow mask.
TEST(BackgroundModel, SoakKeepsEveryModeSound) {
    const int w = 24, h = 16, n = w * h;
    for (float CT : {0.05f, 0.0f}) {
        Params p;
        p.CT = CT;
        p.detectShadows = 1;
        p.adaptive = 1;
        CvPixelBackgroundGMM* m = create(w, h, p);
        ASSERT_NE(m, nullptr);
        std::mt19937 rng(42);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        Frame f(n);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                f.slow[y * w + x] = (x < 4) ? 1 : 0;
        int foregroundSeen = 0, shadowSeen = 0;
        for (int t = 0; t < 1000; ++t) {
            const float flicker = (t % 97 < 3) ? 0.15f : 0.0f;
            const int ox = t % (w + 6) - 3, sx = (t / 2) % (w + 8) - 4;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int i = y * w + x;
                    float y0 = 0.35f + 0.3f * x / w + flicker, c1 = 0.45f, c2 = 0.55f;
                    if (x >= sx && x < sx + 5 && y >= 8) y0 *= 0.65f; // shadow: darker, same chroma
                    if (x >= ox && x < ox + 3 && y >= 3 && y < 7) {
                        y0 = 0.95f;
                        c1 = 0.2f;
                        c2 = 0.8f;
                    }
                    f.p0[i] = std::min(1.0f, std::max(0.0f, y0 + noise(rng)));
                    f.p1[i] = std::min(1.0f, std::max(0.0f, c1 + noise(rng)));
                    f.p2[i] = std::min(1.0f, std::max(0.0f, c2 + noise(rng)));
                }
            const float alpha = t < 50 ? 0.05f : 0.005f;
            f.update(m, alpha);
            for (int i = 0; i < n; ++i) {
                ASSERT_LE(f.fg[i] + f.shadow[i], 1);
                foregroundSeen += f.fg[i];
                shadowSeen += f.shadow[i];
                const int used = m->modesUsed[i];
                ASSERT_LE(used, 4);
                for (int k = 0; k < used; ++k) {
                    const GaussianMode& g = m->modes[i * 4 + k];
                    ASSERT_TRUE(std::isfinite(g.weight) && g.weight >= 0.0f && g.weight <= 1.0f)
                        << "CT " << CT << " frame " << t << " pixel " << i << " mode " << k << " w " << g.weight;
                    ASSERT_TRUE(std::isfinite(g.variance) && std::isfinite(g.mean0) && std::isfinite(g.mean1) &&
                                std::isfinite(g.mean2))
                        << "CT " << CT << " frame " << t << " pixel " << i << " mode " << k;
                }
            }
            ASSERT_TRUE(std::isfinite(m->Tb) && std::isfinite(m->initialVariance));
        }
        EXPECT_GT(foregroundSeen, 0);
        EXPECT_GT(shadowSeen, 0);
        cvReleasePixelBackgroundGMM(&m);
    }
}

} // namespace
