#include "tools/chromisk/pipeline.hpp"
#include "tools/chromisk/pnm.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

using namespace chromisk_tool;
using namespace std::string_literals;

namespace {

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Pnm, ParsesHeadersWithCommentsAndRescalesSmallMaxima) {
    Picture p;
    std::string err;
    ASSERT_TRUE(parsePnm(bytes("P5\n# made by hand\n3 1\n255\n\x01\x02\x03"), p, err)) << err;
    EXPECT_EQ(p.width, 3);
    EXPECT_EQ(p.channels, 1);
    EXPECT_EQ(p.pixels, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_TRUE(parsePnm(bytes("P6 1 1 15 \x0f\x00\x05"s), p, err)) << err;
    EXPECT_EQ(p.pixels, (std::vector<uint8_t>{255, 0, 85}));
}

TEST(Pnm, RejectsMalformedFiles) {
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"ascii format", "P3\n1 1\n255\n0 0 0\n"},
        {"missing maximum", "P5\n1 1\n"},
        {"zero width", "P5\n0 1\n255\n"},
        {"huge side", "P5\n999999 999999\n255\n"},
        {"overlong number", "P5\n99999999999999999999 1\n255\n"},
        {"16-bit samples", "P5\n1 1\n65535\n\x00\x01"s},
        {"maximum 0", "P5\n1 1\n0\n\x00"s},
        {"truncated data", "P6\n2 2\n255\n\x01\x02\x03"},
        {"no separator after header", "P5\n1 1\n255"},
    };
    for (const auto& c : cases) {
        Picture p;
        std::string err;
        EXPECT_FALSE(parsePnm(bytes(c.data), p, err)) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
    }
}

std::string freshDir(const char* name) {
    const std::string dir = ::testing::TempDir() + "chromisk_" + name + "_" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

TEST(Pipeline, MasksFollowTheObjectAndItsShadow) {
    const std::string dir = freshDir("pipeline");
    Scene scene;
    scene.width = 64;
    scene.height = 48;
    scene.frames = 40;
    std::vector<std::string> frames;
    std::string err;
    ASSERT_TRUE(writeScene(dir, scene, frames, err)) << err;
    std::vector<FrameResult> results;
    ASSERT_TRUE(runSequence(frames, dir, Settings(), results, err)) << err;
    ASSERT_EQ(results.size(), 40u);
    EXPECT_EQ(results[0].foreground, 64 * 48); // a new model has no background yet
    EXPECT_LT(results[9].foreground, 64 * 48 / 100);

    const int t = 39;
    Picture fg, sh;
    ASSERT_TRUE(readPnm(framePath(dir, "foreground", t, "pgm"), fg, err)) << err;
    ASSERT_TRUE(readPnm(framePath(dir, "shadow", t, "pgm"), sh, err)) << err;
    ASSERT_EQ(fg.width, 64);
    const Box obj = sceneObject(scene, t), shadow = sceneShadow(scene, t);
    int inObj = 0, objFg = 0, inShadow = 0, shadowMarked = 0, outside = 0, outsideMarked = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool f = fg.pixels[y * 64 + x] == 255, s = sh.pixels[y * 64 + x] == 255;
            if (obj.contains(x, y)) {
                ++inObj;
                objFg += f;
            } else if (shadow.contains(x, y)) {
                ++inShadow;
                shadowMarked += s;
            } else {
                ++outside;
                outsideMarked += f || s;
            }
        }
    EXPECT_GT(objFg, inObj * 9 / 10);
    EXPECT_GT(shadowMarked, inShadow * 7 / 10);
    EXPECT_LT(outsideMarked, outside / 50 + 40); // blur bleeds a pixel around the boxes
}

TEST(Pipeline, ReportsUnreadableAndMismatchedFrames) {
    const std::string dir = freshDir("mismatch");
    Scene small;
    small.width = 16;
    small.height = 12;
    small.frames = 1;
    Scene big = small;
    big.width = 20;
    std::vector<std::string> a, b;
    std::string err;
    ASSERT_TRUE(writeScene(dir, small, a, err));
    const std::string first = a[0] + ".keep";
    ASSERT_EQ(std::rename(a[0].c_str(), first.c_str()), 0);
    ASSERT_TRUE(writeScene(dir, big, b, err));
    std::vector<FrameResult> results;
    EXPECT_FALSE(runSequence({first, b[0]}, dir, Settings(), results, err));
    EXPECT_NE(err.find("size differs"), std::string::npos) << err;
    EXPECT_FALSE(runSequence({dir + "/missing.ppm"}, dir, Settings(), results, err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

} // namespace
