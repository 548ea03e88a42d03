// Cutting a time range out of a file and joining files into one clip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "framewell/internal.h"
#include "tests/framewell/fw_test_support.h"

namespace {

using fwtest::LogRecorder;
using fwtest::Probe;
using fwtest::TempDir;

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

void expectIncreasing(const std::vector<double>& t) {
    for (size_t i = 1; i < t.size(); i++)
        EXPECT_GT(t[i], t[i - 1]) << i;
}

TEST(SubClip, RangesOfManyInputsKeepTheirTimes) {
    TempDir dir;
    struct Case {
        const char* name;
        int w, h;
        double rate;
        const char* codec;
        int startMs, endMs;
        size_t pictures; // inside [start, end], on the 1/30 s grid
    } cases[] = {
        // 30 fps: 2.0 .. 4.0 s inclusive.
        {"m.mp4", 320, 240, 30, "-c:v mpeg4 -g 15", 2000, 4000, 61},
        // 25 fps motion JPEG (full-range) with a time base of 1/25.
        {"j.avi", 176, 144, 25, "-c:v mjpeg -pix_fmt yuvj420p", 1000, 2000, 26},
        // Odd size, raw NV12, 10 fps; the range starts between pictures.
        {"n.mkv", 161, 121, 10, "-c:v rawvideo -pix_fmt nv12", 450, 1450, 10},
        // 60 fps: pictures closer than 1/30 s collide; every second one is kept.
        {"f.mp4", 160, 120, 60, "-c:v mpeg4 -g 30", 1000, 1500, 16},
    };
    for (const Case& c : cases) {
        std::string in = fwtest::makeVideo(dir, c.name, c.w, c.h, c.rate, 5, c.codec);
        ASSERT_FALSE(in.empty()) << c.name;
        std::string out = dir.file(std::string("cut_") + c.name + ".mp4");
        LogRecorder rec;
        ASSERT_EQ(0, create_sub_clip(in.c_str(), out.c_str(), c.startMs, c.endMs, LogRecorder::callback))
            << c.name << rec.all();
        Probe p;
        ASSERT_TRUE(fwtest::probeVideo(out, &p)) << c.name;
        EXPECT_EQ(c.w, p.width) << c.name;
        EXPECT_EQ(c.h, p.height) << c.name;
        EXPECT_EQ(AV_PIX_FMT_YUV420P, p.pixelFormat);
        EXPECT_EQ(c.pictures, p.times.size()) << c.name;
        ASSERT_FALSE(p.times.empty());
        EXPECT_GE(p.times.front(), c.startMs / 1000.0 - 1e-3) << c.name;
        EXPECT_LE(p.times.back(), c.endMs / 1000.0 + 1e-3) << c.name;
        expectIncreasing(p.times);
    }
}

TEST(SubClip, LongFilesKeepTimesPastThirtyTwoBits) {
    // A 1/90000 time base passes 2^31 after about 6.6 hours; the start of
    // this file sits beyond that.
    TempDir dir;
    std::string in = dir.file("late.ts");
    ASSERT_TRUE(fwtest::runFfmpeg(
        "-f lavfi -i testsrc2=size=160x120:rate=30 -t 2 -c:v mpeg4 -output_ts_offset 30000 '" + in + "'"));
    Probe src;
    ASSERT_TRUE(fwtest::probeVideo(in, &src));
    ASSERT_FALSE(src.times.empty());
    const int firstMs = static_cast<int>(src.times.front() * 1000 + 0.5);
    ASSERT_GT(firstMs, 30000000);
    std::string out = dir.file("late_cut.mp4");
    LogRecorder rec;
    ASSERT_EQ(0, create_sub_clip(in.c_str(), out.c_str(), firstMs + 500, firstMs + 1500, LogRecorder::callback))
        << rec.all();
    Probe p;
    ASSERT_TRUE(fwtest::probeVideo(out, &p));
    EXPECT_NEAR(31, static_cast<double>(p.times.size()), 1);
    ASSERT_FALSE(p.times.empty());
    EXPECT_NEAR(firstMs / 1000.0 + 0.5, p.times.front(), 0.05);
}

TEST(SubClip, FailuresReleaseEverythingAndLeaveNoFile) {
    TempDir dir;
    std::string in = fwtest::makeVideo(dir, "in.mp4", 160, 120, 30, 1, "-c:v mpeg4");
    ASSERT_TRUE(fwtest::runFfmpeg("-f lavfi -i sine=duration=1 -c:a aac '" + dir.file("a.m4a") + "'"));
    std::string other = dir.file("other.mp4");
    FILE* f = fopen(other.c_str(), "w");
    fputs("keep me", f);
    fclose(f);
    struct Case {
        std::string in, out;
        int start, end;
        const char* message;
    } cases[] = {
        {dir.file("a.m4a"), dir.file("o1.mp4"), 0, 1000, "Couldn't allocate the input data structure"},
        {in, dir.file("o2.mp4"), 5000, 6000, nullptr}, // nothing in range
        {in, other, 0, 1000, "Could not open the output file"},
        {in, in, 0, 1000, "it is one of the inputs"},
    };
    for (const Case& c : cases) {
        LogRecorder rec;
        EXPECT_EQ(-1, create_sub_clip(c.in.c_str(), c.out.c_str(), c.start, c.end, LogRecorder::callback));
        if (c.message) {
            EXPECT_TRUE(rec.containsAt(40, c.message)) << rec.all();
        }
    }
    EXPECT_FALSE(exists(dir.file("o1.mp4")));
    EXPECT_FALSE(exists(dir.file("o2.mp4")));
    EXPECT_EQ("keep me", fwtest::readFile(other));
    Probe p;
    ASSERT_TRUE(fwtest::probeVideo(in, &p)); // the input is untouched
    EXPECT_EQ(30u, p.times.size());
}

TEST(JoinClip, FilesOfDifferentSizesJoinWithTheirOffsets) {
    TempDir dir;
    std::string a = fwtest::makeVideo(dir, "a.mp4", 320, 240, 30, 2, "-c:v mpeg4");
    std::string b = fwtest::makeVideo(dir, "b.avi", 161, 121, 10, 1, "-c:v mjpeg -pix_fmt yuvj422p");
    std::string c = fwtest::makeVideo(dir, "c.mp4", 640, 480, 30, 1, "-c:v mpeg4");
    ASSERT_FALSE(a.empty() || b.empty() || c.empty());
    const char* paths[] = {a.c_str(), b.c_str(), c.c_str()};
    const int offsets[] = {0, 500, 100};
    std::string out = dir.file("joined.mp4");
    LogRecorder rec;
    // From 1.0 s into the first file to 0.5 s into the last one.
    ASSERT_EQ(0, create_clip(3, paths, offsets, 1000, 500, out.c_str(), LogRecorder::callback)) << rec.all();
    Probe p;
    ASSERT_TRUE(fwtest::probeVideo(out, &p));
    EXPECT_EQ(320, p.width);
    EXPECT_EQ(240, p.height);
    // a: 1.0 .. 1.9667 (30 pictures) placed from 0; b: 10 pictures 0.5 s later
    // every 0.1 s; c: 0 .. 0.5 s (16 pictures) 0.1 s after b's last.
    ASSERT_EQ(30u + 10u + 16u, p.times.size());
    EXPECT_NEAR(0.0, p.times[0], 1e-6);
    EXPECT_NEAR(29 / 30.0, p.times[29], 1e-6);
    EXPECT_NEAR(29 / 30.0 + 0.5, p.times[30], 0.02);
    EXPECT_NEAR(29 / 30.0 + 0.5 + 0.9, p.times[39], 0.02);
    EXPECT_NEAR(29 / 30.0 + 1.4 + 0.1, p.times[40], 0.02);
    EXPECT_NEAR(29 / 30.0 + 1.5 + 0.5, p.times.back(), 0.02);
    expectIncreasing(p.times);
}

TEST(JoinClip, BadCountsMissingFilesAndOutputs) {
    TempDir dir;
    std::string a = fwtest::makeVideo(dir, "a.mp4", 160, 120, 30, 1, "-c:v mpeg4");
    const int offsets[] = {0, 0};
    {
        LogRecorder rec;
        const char* paths[] = {a.c_str()};
        EXPECT_EQ(-1, create_clip(0, paths, offsets, 0, 1000, dir.file("x.mp4").c_str(), LogRecorder::callback));
        EXPECT_TRUE(rec.containsAt(40, "create_clip called with invalid number of files"));
    }
    {
        // A missing first file fails; a missing later file ends the join with
        // what was written.
        LogRecorder rec;
        std::string missing = dir.file("nope.mp4");
        const char* first[] = {missing.c_str(), a.c_str()};
        EXPECT_EQ(-1, create_clip(2, first, offsets, 0, 1000, dir.file("y.mp4").c_str(), LogRecorder::callback));
        EXPECT_TRUE(rec.containsAt(40, "Couldn't open file " + missing)) << rec.all();
        EXPECT_FALSE(exists(dir.file("y.mp4")));
        const char* second[] = {a.c_str(), missing.c_str()};
        EXPECT_EQ(0, create_clip(2, second, offsets, 0, 1000, dir.file("z.mp4").c_str(), LogRecorder::callback));
        Probe p;
        ASSERT_TRUE(fwtest::probeVideo(dir.file("z.mp4"), &p));
        EXPECT_EQ(30u, p.times.size());
    }
    {
        LogRecorder rec;
        const char* paths[] = {a.c_str(), a.c_str()};
        EXPECT_EQ(-1, create_clip(2, paths, offsets, 0, 1000, a.c_str(), LogRecorder::callback));
        EXPECT_TRUE(rec.containsAt(40, "it is one of the inputs")) << rec.all();
    }
}

} // namespace
