/*
 * Checks the library's Gaussian blur, RGB to YCbCr conversion and background-map functions against
 * computations written out independently here. The blur tests build the normalised kernel locally,
 * run a separable zero-padded reference and compare results bit for bit. They also cover refused
 * arguments, empty images, one-tap kernels, impulses, constant images and a single strided
 * channel. Image wraps an IplImage header over bytes it owns and fills each row's padding with
 * 0xAB, so a write past a row's pixels is caught. BlendFixture's tests call BackgroundBlend
 * several times and depend on the counter image carrying its state from one call to the next.
 */
#include "chromisk/chromisk.h"

#include <gtest/gtest.h>

#include "tests/chromisk/noise.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// The kernel as the blur defines it, built independently here.
std::vector<float> kernel(float sigma, int ksize) {
    std::vector<float> g(ksize);
    const int n = ksize / 2;
    float sum = 0;
    for (int i = 0; i < ksize; ++i) {
        // The exponent is -(i-n)^2 / (2 sigma^2), worked in float. For ksize 5, n is 2, so taps 0
        // to 4 sit at offsets -2 to 2 and the kernel is symmetric.
        const float e = static_cast<float>((i - n) * (i - n)) * (-0.5f / sigma / sigma);
        // Only the exp runs in double. The constant scale is divided out below apart from
        // rounding, but rounding of each tap matters because results are compared by bits.
        g[i] = static_cast<float>(std::exp(static_cast<double>(e)) * (0.398942280401433 / sigma));
    }
    for (float v : g)
        sum += v;
    // After this the taps sum to 1 up to rounding, so a constant interior stays constant.
    for (float& v : g)
        v /= sum;
    return g;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    // memcmp compares bit patterns, so +0 and -0 differ and a NaN equals an identical NaN. The
    // size test comes first so memcmp never reads past the shorter vector.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The blur exactly as defined: bounded sums over a full temporary image.
std::vector<float> referenceBlur(std::vector<float> img, int rows, int cols, int rowStride, int step, float sigma,
                                 int ksize) {
    // img is taken by value and returned blurred. Elements that are not at r*rowStride + c*step,
    // such as padding and other channels, keep their input bits.
    const std::vector<float> g = kernel(sigma, ksize);
    const int n = ksize / 2;
    // The horizontal pass writes a dense rows x cols buffer, so the vertical pass indexes it with
    // cols and not rowStride.
    std::vector<float> temp(static_cast<size_t>(rows) * cols, 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            float acc = 0.0f;
            for (int i = 0; i < ksize; ++i)
                if (c + n - i >= 0 && c + n - i < cols) acc = acc + g[i] * img[r * rowStride + (c + n - i) * step];
            temp[r * cols + c] = acc;
        }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            float acc = 0.0f;
            for (int i = 0; i < ksize; ++i)
                if (r + n - i >= 0 && r + n - i < rows) acc = acc + g[i] * temp[(r + n - i) * cols + c];
            img[r * rowStride + c * step] = acc;
        }
    return img;
}

TEST(GaussianBlur, MatchesTheBoundedSumsBitForBit) {
    struct Case {
        int rows, cols, step, pad, ksize;
        float sigma;
    };
    const Case cases[] = {
        {9, 13, 1, 0, 3, 0.8f}, {17, 31, 1, 3, 5, 1.5f},  {12, 7, 3, 2, 7, 2.0f},
        {5, 40, 1, 0, 9, 3.0f}, {33, 21, 2, 1, 15, 4.0f}, {4, 4, 1, 0, 11, 2.5f},
        {1, 19, 1, 0, 5, 1.0f}, {23, 1, 1, 0, 5, 1.0f},   {6, 9, 1, 0, 131, 30.0f},
    };
    for (const Case& c : cases) {
        const int stride = c.cols * c.step + c.pad;
        // The buffer includes the pad elements after each row, and the seed differs per case so
        // each shape gets distinct noise.
        std::vector<float> img = noise(static_cast<size_t>(c.rows) * stride, c.rows * 31 + c.cols);
        // The reference works on a copy taken before the in-place blur overwrites img.
        const std::vector<float> want = referenceBlur(img, c.rows, c.cols, stride, c.step, c.sigma, c.ksize);
        ASSERT_EQ(applyGaussianBlur(img.data(), c.rows, c.cols, stride, c.step, c.sigma, c.ksize), 0);
        // The last case, with ksize 131 on a 6x9 image, has every pass reach far past both
        // borders.
        EXPECT_TRUE(sameBits(img, want)) << c.rows << "x" << c.cols << " step " << c.step << " ksize " << c.ksize;
    }
}

TEST(GaussianBlur, RefusedArgumentsLeaveTheImageBitIdentical) {
    struct Case {
        const char* what;
        int rows, cols;
        float sigma;
        int ksize;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"sigma 0", 5, 6, 0.0f, 3},
        {"negative sigma", 5, 6, -1.0f, 3},
        {"NaN sigma", 5, 6, std::numeric_limits<float>::quiet_NaN(), 3},
        {"infinite sigma", 5, 6, inf, 3},
        {"even ksize", 5, 6, 1.0f, 4},
        {"ksize 0", 5, 6, 1.0f, 0},
        {"negative ksize", 5, 6, 1.0f, -3},
        {"negative rows", -1, 6, 1.0f, 3},
        {"negative cols", 5, -6, 1.0f, 3},
    };
    for (const Case& c : cases) {
        std::vector<float> img = noise(30, 1);
        const std::vector<float> before = img;
        // Row stride 6 with 5 rows fits the 30 noise values exactly. Return value 1 means refused,
        // and the image must not be written even partly.
        EXPECT_EQ(applyGaussianBlur(img.data(), c.rows, c.cols, 6, 1, c.sigma, c.ksize), 1) << c.what;
        EXPECT_TRUE(sameBits(img, before)) << c.what;
    }
    // Null data with a nonzero size is refused rather than read.
    EXPECT_EQ(applyGaussianBlur(nullptr, 2, 2, 2, 1, 1.0f, 3), 1);
}

TEST(GaussianBlur, EmptyImageIsDoneWithoutTouchingAnything) {
    // Zero rows or columns count as success with nothing to do, so null data is accepted here.
    EXPECT_EQ(applyGaussianBlur(nullptr, 0, 10, 10, 1, 1.0f, 3), 0);
    EXPECT_EQ(applyGaussianBlur(nullptr, 10, 0, 10, 1, 1.0f, 3), 0);
}

TEST(GaussianBlur, UnitKernelsCopyExactly) {
    // ksize 1 is the kernel [1]; a sigma so small that the taps overflow
    // falls back to the centre tap alone.
    struct Case {
        float sigma;
        int ksize;
    };
    const Case cases[] = {{1.0f, 1}, {7.5f, 1}, {1e-20f, 5}, {1e-30f, 9}, {1e-44f, 3}};
    for (const Case& c : cases) {
        std::vector<float> img = noise(7 * 9, 2);
        const std::vector<float> before = img;
        // Stride equals cols, so there is no padding. A kernel of exactly [1] multiplies by 1 and
        // adds to 0, which leaves every bit as it was.
        ASSERT_EQ(applyGaussianBlur(img.data(), 7, 9, 9, 1, c.sigma, c.ksize), 0) << c.sigma;
        EXPECT_TRUE(sameBits(img, before)) << "sigma " << c.sigma << " ksize " << c.ksize;
    }
}

TEST(GaussianBlur, ImpulseGivesTheOuterProductOfTheKernel) {
    const int rows = 7, cols = 12, ksize = 5, n = 2;
    const float sigma = 1.3f;
    const std::vector<float> g = kernel(sigma, ksize);
    // One impulse in the interior, one at a corner where taps fall off the image.
    const int impulses[][2] = {{3, 6}, {0, 11}};
    for (const auto& at : impulses) {
        std::vector<float> img(rows * cols, 0.0f);
        img[at[0] * cols + at[1]] = 1.0f;
        ASSERT_EQ(applyGaussianBlur(img.data(), rows, cols, cols, 1, sigma, ksize), 0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                // ir and ic are the kernel indices that reach from the impulse to (r, c). Outside
                // 0..ksize-1 the pixel is out of the kernel's reach and must stay 0.
                const int ir = r - at[0] + n, ic = c - at[1] + n;
                const float want = (ir >= 0 && ir < ksize && ic >= 0 && ic < ksize) ? g[ir] * g[ic] : 0.0f;
                // Exact equality holds: each pass adds the single product to zeros, so the
                // horizontal pass gives g[ic] and the vertical pass gives g[ir]*g[ic]. At the
                // corner impulse the lost taps only drop zero terms.
                EXPECT_EQ(img[r * cols + c], want) << r << "," << c;
            }
    }
}

TEST(GaussianBlur, ConstantImageFallsOffAtEdgesAndCorners) {
    const int rows = 9, cols = 11;
    const float v = 0.75f;
    const std::vector<float> g = kernel(1.0f, 5);
    std::vector<float> img(rows * cols, v);
    ASSERT_EQ(applyGaussianBlur(img.data(), rows, cols, cols, 1, 1.0f, 5), 0);
    const double half = double(g[0]) + g[1] + g[2]; // taps that remain at a border
    const double edge1 = half + g[3];               // one element in from the border
    auto factor = [&](int i, int len) {
        // For rows = 9, r = 1 and r = 7 are both one in from a border, so both scale by edge1.
        // From two in, all five taps stay on the image and the factor is 1.
        const int fromBorder = std::min(i, len - 1 - i);
        return fromBorder == 0 ? half : fromBorder == 1 ? edge1 : 1.0;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            EXPECT_NEAR(img[r * cols + c], v * factor(r, rows) * factor(c, cols), 2e-7) << r << "," << c;
    // The corner loses half the kernel in both directions, which makes it the darkest pixel.
    EXPECT_NEAR(img[0], v * half * half, 1e-7);
    EXPECT_LT(img[0], img[cols + 1]);
    // Brightness rises strictly along the diagonal until every tap is on the image.
    EXPECT_LT(img[cols + 1], img[2 * cols + 2]);
}

TEST(GaussianBlur, OneChannelOfPaddedInterleavedRows) {
    // Each row holds 8 three-channel pixels followed by 5 spare floats, giving 29 floats.
    const int rows = 6, cols = 8, channels = 3, stride = cols * channels + 5;
    std::vector<float> img = noise(rows * stride, 3);
    const std::vector<float> before = img;
    std::vector<float> plane(rows * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            plane[r * cols + c] = img[r * stride + c * channels + 1];

    // Offsetting the pointer by 1 selects channel 1. Stride and step count floats, not bytes.
    ASSERT_EQ(applyGaussianBlur(img.data() + 1, rows, cols, stride, channels, 1.1f, 3), 0);
    ASSERT_EQ(applyGaussianBlur(plane.data(), rows, cols, cols, 1, 1.1f, 3), 0);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < stride; ++i) {
            // For i from 24 up, c is 8 or more, so those are padding and must keep their bits.
            const int c = i / channels;
            const bool blurred = c < cols && i % channels == 1;
            const float want = blurred ? plane[r * cols + c] : before[r * stride + i];
            // The comparison uses memcmp, so a value rewritten to an equal float with different
            // bits, such as -0, still fails.
            EXPECT_EQ(std::memcmp(&img[r * stride + i], &want, sizeof want), 0) << r << "," << i;
        }
}

TEST(GaussianBlur, KernelWiderThanTheImage) {
    // Zero samples off the image define the result; nothing outside is read.
    std::vector<float> img = {1.0f, 2.0f, 3.0f};
    ASSERT_EQ(applyGaussianBlur(img.data(), 1, 3, 3, 1, 2.0f, 15), 0);
    const std::vector<float> g = kernel(2.0f, 15);
    // With n = 7, column 1 takes taps 6, 7 and 8 horizontally. The single row keeps only centre
    // tap 7 vertically, hence the trailing g[7].
    EXPECT_NEAR(img[1], (g[8] * 1.0f + g[7] * 2.0f + g[6] * 3.0f) * g[7], 1e-6);
    for (float x : img)
        EXPECT_TRUE(std::isfinite(x));
}

TEST(RGBtoYCbCr, PrimariesBlackAndWhite) {
    struct Case {
        const char* name;
        float r, g, b, y, cb, cr;
    };
    const Case cases[] = {
        {"red", 1, 0, 0, 0.2989f, 0.3312f, 1.0f},  {"green", 0, 1, 0, 0.5866f, 0.1687f, 0.0816f},
        {"blue", 0, 0, 1, 0.1145f, 1.0f, 0.4184f}, {"black", 0, 0, 0, 0.0f, 0.5f, 0.5f},
        {"white", 1, 1, 1, 1.0f, 0.4999f, 0.5f},
    };
    const int n = sizeof cases / sizeof cases[0];
    // Outputs start at -9, so a pixel the conversion skips stands out.
    std::vector<float> R, G, B, Y(n, -9), Cb(n, -9), Cr(n, -9);
    for (const Case& c : cases) {
        R.push_back(c.r);
        G.push_back(c.g);
        B.push_back(c.b);
    }
    // The five cases form one row of width 5.
    RGBtoYCbCr(n, 1, R.data(), G.data(), B.data(), Y.data(), Cb.data(), Cr.data());
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(Y[i], cases[i].y, 1e-6) << cases[i].name;
        EXPECT_NEAR(Cb[i], cases[i].cb, 1e-6) << cases[i].name;
        EXPECT_NEAR(Cr[i], cases[i].cr, 1e-6) << cases[i].name;
    }
    // Black must come out exactly, not just within the tolerance.
    EXPECT_EQ(Y[3], 0.0f);
    EXPECT_EQ(Cb[3], 0.5f);
}

TEST(RGBtoYCbCr, NonPositiveSizesWriteNothing) {
    // One float serves as all three outputs, so a write to any plane shows in out[0].
    float in[1] = {1}, out[1] = {-9};
    RGBtoYCbCr(0, 5, in, in, in, out, out, out);
    RGBtoYCbCr(5, -1, in, in, in, out, out, out);
    EXPECT_EQ(out[0], -9);
}

// An image header over its own storage: rows of `step` bytes, the bytes past
// each row's pixels filled with a marker.
struct Image {
    // Zero-initialised, so every field the constructor does not set is 0.
    IplImage h{};
    std::vector<unsigned char> bytes;
    int elem;

    // The whole buffer, pixels included, starts as 0xAB. Tests or SetUp overwrite the pixels and
    // leave the padding bytes as the marker.
    Image(int w, int hgt, int elemSize, int step) : bytes(static_cast<size_t>(step) * hgt, 0xAB), elem(elemSize) {
        h.nSize = sizeof(IplImage);
        h.width = w;
        h.height = hgt;
        h.widthStep = step;
        h.imageSize = step * hgt;
        // The header points into bytes. Moving an Image keeps that pointer valid, but a copy's
        // header would still point at the source's storage.
        h.imageData = reinterpret_cast<char*>(bytes.data());
    }
    float f(int r, int c) const {
        float v;
        // memcpy reads the float at any byte offset, so rows whose step is not a multiple of 4
        // still read safely.
        std::memcpy(&v, &bytes[r * h.widthStep + c * 4], 4);
        return v;
    }
    void setF(int r, int c, float v) { std::memcpy(&bytes[r * h.widthStep + c * 4], &v, 4); }
    unsigned char b(int r, int c) const { return bytes[r * h.widthStep + c]; }
    void setB(int r, int c, unsigned char v) { bytes[r * h.widthStep + c] = v; }
    // elem is the bytes per pixel, so each row's padding starts at width*elem.
    bool paddingIntact() const {
        for (int r = 0; r < h.height; ++r)
            for (int i = h.width * elem; i < h.widthStep; ++i)
                if (bytes[r * h.widthStep + i] != 0xAB) return false;
        return true;
    }
};

// Three pixels in one row, three in the next; every image has its own row step.
struct BlendFixture : ::testing::Test {
    static constexpr int W = 3, H = 2;
    // Every image has a different widthStep, so a function that walks one image with another's
    // step hits wrong pixels or breaks the padding.
    Image cur{W, H, 4, W * 4 + 4}, back{W, H, 4, W * 4 + 12}, counter{W, H, 4, W * 4}, mask{W, H, 1, W + 3},
        blended{W, H, 4, W * 4 + 8};
    const float threshold = 0.125f;
    // With reset 3 and decrement 2, a counter moves 3, 1, 0 and is clamped at 0.
    const int reset = 3, decrement = 2;
    const float alpha = 0.25f;

    void SetUp() override {
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                back.setF(r, c, 0.5f);
                // cur equals back everywhere, so every pixel starts within the threshold.
                cur.setF(r, c, 0.5f);
                counter.setF(r, c, 0.0f);
                mask.setB(r, c, 0);
                blended.setF(r, c, 0.5f);
            }
    }
    void blend() {
        BackgroundBlend(&cur.h, &back.h, &counter.h, &mask.h, &blended.h, threshold, reset, decrement, alpha);
    }
};

TEST_F(BlendFixture, ResetCountdownAndMaskedBlend) {
    cur.setF(0, 0, 0.625f);   // exactly at the threshold: counts as unchanged
    cur.setF(0, 1, 0.75f);    // changed: counter restarts
    counter.setF(0, 2, 3.0f); // counts down 3 -> 1 -> 0 (never below 0)
    cur.setF(0, 2, 0.5625f);
    mask.setB(1, 0, 1); // excluded from blending
    cur.setF(1, 0, 0.5625f);
    cur.setF(1, 1, 0.5625f); // counter 0, mask 0: blends on every call

    blend();
    EXPECT_EQ(counter.f(0, 0), 0.0f);
    EXPECT_EQ(counter.f(0, 1), 3.0f);
    // The counter is updated before the blend test in the same call, so (0,0) falls to 0 and
    // blends on this very call.
    EXPECT_EQ(counter.f(0, 2), 1.0f);
    // 0.375 + 0.15625 = 0.53125 is exact in float, so EXPECT_EQ is sound.
    EXPECT_EQ(blended.f(0, 0), 0.75f * 0.5f + 0.25f * 0.625f);
    EXPECT_EQ(blended.f(0, 1), 0.5f);
    EXPECT_EQ(blended.f(0, 2), 0.5f);
    EXPECT_EQ(blended.f(1, 0), 0.5f);
    EXPECT_EQ(blended.f(1, 1), 0.75f * 0.5f + 0.25f * 0.5625f);

    cur.setF(0, 1, 0.5f); // back within the threshold
    blend();
    EXPECT_EQ(counter.f(0, 1), 1.0f);
    EXPECT_EQ(counter.f(0, 2), 0.0f);
    EXPECT_EQ(blended.f(0, 1), 0.5f);
    // (0,2) reaches 0 on this call and blends at once.
    EXPECT_EQ(blended.f(0, 2), 0.75f * 0.5f + 0.25f * 0.5625f);
    EXPECT_EQ(blended.f(1, 0), 0.5f);
    EXPECT_EQ(counter.f(1, 0), 0.0f);

    blend();
    EXPECT_EQ(counter.f(0, 1), 0.0f);
    EXPECT_EQ(blended.f(0, 1), 0.5f); // current equals blended, so the blend keeps it
    float steady = 0.5f;
    for (int call = 0; call < 3; ++call)
        steady = 0.75f * steady + 0.25f * 0.5625f;
    // The loop repeats the blend formula in the same float order, so equality is exact over three
    // calls.
    EXPECT_EQ(blended.f(1, 1), steady);

    for (const Image* img : {&cur, &back, &counter, &mask, &blended})
        EXPECT_TRUE(img->paddingIntact());
}

TEST_F(BlendFixture, ImagesThatCannotHoldTheWalkAreRefused) {
    cur.setF(0, 1, 0.9f); // would reset its counter
    struct Break {
        const char* what;
        Image* img;
        void (*apply)(IplImage&);
    };
    const Break breaks[] = {
        {"narrower background", &back, [](IplImage& h) { h.width = W - 1; }},
        {"shorter counter", &counter, [](IplImage& h) { h.height = H - 1; }},
        {"mask row step below its width", &mask, [](IplImage& h) { h.widthStep = W - 1; }},
        {"real row step below its width", &blended, [](IplImage& h) { h.widthStep = W * 4 - 1; }},
        {"no data", &counter, [](IplImage& h) { h.imageData = nullptr; }},
    };
    for (const Break& b : breaks) {
        // Each break changes one header and is undone afterwards, so the cases do not affect each
        // other.
        const IplImage saved = b.img->h;
        b.apply(b.img->h);
        // (0,1) would reset to 3 if any pixel were processed, so a partial walk would show in
        // these bytes.
        const std::vector<unsigned char> counterBefore = counter.bytes, blendedBefore = blended.bytes;
        blend();
        EXPECT_EQ(counter.bytes, counterBefore) << b.what;
        EXPECT_EQ(blended.bytes, blendedBefore) << b.what;
        b.img->h = saved;
    }
    // A null counter header is passed once. Only that the call returns is checked here.
    BackgroundBlend(&cur.h, &back.h, nullptr, &mask.h, &blended.h, threshold, reset, decrement, alpha);
    blend(); // everything intact again: the changed pixel resets
    EXPECT_EQ(counter.f(0, 1), 3.0f);
}

TEST(BackgroundMaps, LightingAndEdgeMask) {
    struct Case {
        float a, b, c, d, lighting, dist2;
    };
    const Case cases[] = {
        {0, 0, 0, 0, -1.0f, 0},    {0.25f, 0.5f, 0.25f, 0.5f, 1.0f, 0}, {1, 0, 0, 1, 0.0f, 2},
        {1, 2, -1, -2, -1.0f, 20}, {1, 2, 3, 4, 22.0f / 30.0f, 8},
    };
    const int n = sizeof cases / sizeof cases[0];
    // b and d have padded rows, and out shares a's step.
    Image a(n, 1, 4, n * 4), b(n, 1, 4, n * 4 + 4), c(n, 1, 4, n * 4), d(n, 1, 4, n * 4 + 8), out(n, 1, 4, n * 4);
    for (int i = 0; i < n; ++i) {
        a.setF(0, i, cases[i].a);
        b.setF(0, i, cases[i].b);
        c.setF(0, i, cases[i].c);
        d.setF(0, i, cases[i].d);
    }
    BackgroundLighting(&a.h, &b.h, &c.h, &d.h, &out.h);
    for (int i = 0; i < n; ++i)
        EXPECT_FLOAT_EQ(out.f(0, i), cases[i].lighting) << i;

    // The mask is 1 only strictly above the threshold.
    for (int i = 0; i < n; ++i) {
        Image mask(n, 1, 1, n);
        // Using each case's own dist2 as the threshold also covers a value exactly at the
        // threshold, which must give 0.
        BackgroundEdgeMask(&a.h, &b.h, &c.h, &d.h, cases[i].dist2, &mask.h);
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(mask.b(0, j), cases[j].dist2 > cases[i].dist2 ? 1 : 0) << i << "," << j;
    }
    // b and d are only read, so their padding must be untouched.
    EXPECT_TRUE(b.paddingIntact() && d.paddingIntact());
}

// Wide rows run four pixels at a time; they must give what a plain loop over
// the definitions gives, whether or not the rows are aligned for floats.
TEST(BackgroundMaps, WideRowsMatchAPlainLoop) {
    // 37 columns make nine groups of four plus a one-pixel tail.
    const int W = 37, H = 3;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> pick(0, 7);
    for (int misalign : {0, 1}) {
        std::vector<Image> img;
        for (int k = 0; k < 5; ++k)
            img.emplace_back(W, H, 4, W * 4 + 4 * k + misalign);
        Image mask(W, H, 1, W + 1), edge(W, H, 1, W + 2);
        for (Image& im : img)
            im.h.imageData += misalign; // rows start off float alignment
        // Values on a coarse grid so equalities (threshold, zero counters, zero
        // vectors) actually occur.
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                for (Image& im : img) {
                    const float v = 0.125f * pick(rng);
                    std::memcpy(im.h.imageData + r * im.h.widthStep + c * 4, &v, 4);
                }
                // The counter image is overwritten with whole counts 0 to 3, so it can reach 0 and
                // be clamped there.
                float cnt = static_cast<float>(pick(rng) % 4);
                std::memcpy(img[2].h.imageData + r * img[2].h.widthStep + c * 4, &cnt, 4);
                // About one pixel in eight is masked.
                mask.setB(r, c, pick(rng) == 0);
            }
        auto at = [](const Image& im, int r, int c) {
            float v;
            std::memcpy(&v, im.h.imageData + r * im.h.widthStep + c * 4, 4);
            return v;
        };
        std::vector<float> wantCnt, wantOut, wantLight;
        std::vector<unsigned char> wantEdge;
        const float thr = 0.25f, alpha = 0.375f;
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                const float x = at(img[0], r, c), b = at(img[1], r, c);
                float k;
                // This reference mirrors the call below: reset 3, decrement 1, counter clamped at
                // 0.
                if (std::fabs(x - b) <= thr) {
                    const float t = at(img[2], r, c) - 1.0f;
                    k = t < 0 ? 0 : t;
                } else {
                    k = 3.0f;
                }
                wantCnt.push_back(k);
                float o = at(img[4], r, c);
                if (k == 0 && mask.b(r, c) == 0) o = (1 - alpha) * o + alpha * x;
                wantOut.push_back(o);
                const float a = x, bb = b, cc = at(img[2], r, c), d = at(img[3], r, c);
                const float num = 2 * (a * cc + bb * d), den = a * a + bb * bb + cc * cc + d * d;
                // Zero den only happens when all four inputs are 0, and then the value is -1.
                wantLight.push_back(den > 0 ? num / den : (num - 1e-7f) / 1e-7f);
                wantEdge.push_back((d - bb) * (d - bb) + (cc - a) * (cc - a) > 0.3f);
            }
        // Lighting and the edge mask read the counter image before the blend changes it.
        Image light(W, H, 4, W * 4 + misalign * 3);
        BackgroundLighting(&img[0].h, &img[1].h, &img[2].h, &img[3].h, &light.h);
        BackgroundEdgeMask(&img[0].h, &img[1].h, &img[2].h, &img[3].h, 0.3f, &edge.h);
        // This runs last because it rewrites img[2], which lighting and the edge mask read as c.
        BackgroundBlend(&img[0].h, &img[1].h, &img[2].h, &mask.h, &img[4].h, thr, 3, 1, alpha);
        for (int r = 0, i = 0; r < H; ++r)
            for (int c = 0; c < W; ++c, ++i) {
                // ASSERT stops at the first wrong pixel rather than flooding the log for a whole
                // row.
                ASSERT_EQ(at(img[2], r, c), wantCnt[i]) << misalign << " " << r << "," << c;
                ASSERT_EQ(at(img[4], r, c), wantOut[i]) << misalign << " " << r << "," << c;
                ASSERT_EQ(light.f(r, c), wantLight[i]) << misalign << " " << r << "," << c;
                ASSERT_EQ(edge.b(r, c), wantEdge[i]) << misalign << " " << r << "," << c;
            }
        EXPECT_TRUE(mask.paddingIntact() && edge.paddingIntact());
    }
}

TEST(BackgroundMaps, EmptyOrTooSmallImagesAreLeftAlone) {
    Image a(2, 2, 4, 8), small(1, 2, 4, 8), out(2, 2, 4, 8), mask(2, 2, 1, 2);
    const auto outBefore = out.bytes, maskBefore = mask.bytes;
    // small is one column narrower than the others, so the call is refused.
    BackgroundLighting(&a.h, &a.h, &small.h, &a.h, &out.h);
    BackgroundEdgeMask(&a.h, &small.h, &a.h, &a.h, 0.0f, &mask.h);
    // With zero height there is nothing to do, and out and mask must stay as they were.
    a.h.height = 0;
    BackgroundLighting(&a.h, &a.h, &a.h, &a.h, &out.h);
    BackgroundEdgeMask(&a.h, &a.h, &a.h, &a.h, 0.0f, &mask.h);
    // A null input header is refused in the same way.
    BackgroundLighting(nullptr, &a.h, &a.h, &a.h, &out.h);
    EXPECT_EQ(out.bytes, outBefore);
    EXPECT_EQ(mask.bytes, maskBefore);
}

} // namespace
