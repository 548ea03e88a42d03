// Streams over local files: pacing at the file's own rate, picture sizes,
// end of stream, format changes and recording through the conversion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framewell/clock.h"
#include "framewell/framewell.h"
#include "framewell/internal.h"
#include "tests/TimeScale.hpp"
#include "tests/framewell/fw_test_support.h"

namespace {

using fwtest::LogRecorder;
using fwtest::TempDir;

const int64_t kEpochUs = 1765800000000000LL;

void pauseReal(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls (with short real pauses, the fake clock standing still or running
// on the reader's sleeps) until a picture or the end record comes.
FrameData* waitForFrame(StreamData* s, int attempts = 3000) {
    for (int i = 0; i < hvx_test::scaledCount(attempts); i++) {
        if (FrameData* f = get_new_frame(s)) return f;
        pauseReal(1);
    }
    return nullptr;
}

bool isEndRecord(const FrameData* f) {
    FrameData zero{};
    return f && std::memcmp(f, &zero, sizeof zero) == 0;
}

class FileStream : public ::testing::Test {
protected:
    void TearDown() override {
        free_stream_data(&stream_);
        fw_fake_clock_disable();
    }
    TempDir dir_;
    LogRecorder log_;
    StreamData* stream_ = nullptr;
};

// A clock that moves only when the test moves it, and counts the reader's
// sleeps: a sleep begun after the clock moved means the reader has taken
// every picture that was due and waits for the next one.
std::atomic<int64_t> g_testUs{0};
std::atomic<int> g_sleeps{0};

FwWallTime testWall(void*) {
    int64_t us = kEpochUs + g_testUs.load();
    return FwWallTime{us / 1000000, us % 1000000};
}
int64_t testMono(void*) {
    return 500000 + g_testUs.load() / 1000;
}
void testSleep(void*, int64_t) {
    g_sleeps++;
    pauseReal(1);
}

// Moves the clock and waits (a bounded while) until the reader has caught
// up with it; false when it did not (it has reached the end of the file).
bool advanceAndSettle(int64_t us) {
    g_testUs += us;
    int before = g_sleeps.load();
    for (int i = 0; i < hvx_test::scaledCount(1000); i++) {
        if (g_sleeps.load() >= before + 2) return true;
        pauseReal(1);
    }
    return false;
}

TEST_F(FileStream, LocalFilePlaysAtItsOwnPaceAndYieldsFramesThroughout) {
    std::string path = fwtest::suiteVideo("ten.mp4", 160, 120, 30, 10, "-c:v mpeg4 -pix_fmt yuv420p");
    ASSERT_FALSE(path.empty());
    // The reader waits for each picture's presentation time instead of
    // decoding the file in a burst (which the backlog rule would drop whole).
    g_testUs = 0;
    FwClockHooks hooks = {testWall, testMono, testSleep, nullptr};
    fw_clock_install(&hooks);
    stream_ = open_stream(path.c_str(), 160, 120, "", 0, LogRecorder::callback);
    ASSERT_NE(stream_, nullptr) << log_.all();
    std::vector<int> perSecond(11, 0);
    std::vector<int64_t> stamps;
    bool reading = true;
    for (int step = 1; step <= 104; step++) {
        if (reading)
            reading = advanceAndSettle(100000);
        else
            g_testUs += 100000;
        FrameData* f = get_new_frame(stream_);
        if (!f) continue;
        if (f->procPixels) {
            perSecond[std::min(step / 10, 10)]++;
            stamps.push_back(f->timestamp);
        }
        free_frame_data(&f);
    }
    int total = 0;
    for (int sec = 0; sec < 10; sec++) {
        // About nine a second (the 110 ms beat of 100 ms polls); the first
        // second loses the picture that starts the capture.
        EXPECT_GE(perSecond[sec], sec == 0 ? 5 : 8) << "second " << sec;
        total += perSecond[sec];
    }
    EXPECT_GE(total, 80);
    for (size_t k = 1; k < stamps.size(); k++)
        EXPECT_GT(stamps[k], stamps[k - 1]) << k;
    ASSERT_FALSE(stamps.empty());
    EXPECT_GE(stamps.front(), kEpochUs / 1000);
    EXPECT_LE(stamps.back(), kEpochUs / 1000 + 10500);

    EXPECT_FALSE(reading); // the file has ended
    // What is left comes out, then the end record on every call.
    FrameData* f = nullptr;
    for (int i = 0; i < hvx_test::scaledCount(5000); i++) {
        f = get_new_frame(stream_);
        if (isEndRecord(f)) break;
        free_frame_data(&f);
        pauseReal(1);
    }
    ASSERT_TRUE(isEndRecord(f)) << log_.all();
    free_frame_data(&f);
    f = get_new_frame(stream_);
    EXPECT_TRUE(isEndRecord(f));
    free_frame_data(&f);
    // The end of the file is the normal end, not a read error.
    EXPECT_FALSE(log_.contains("Error reading from stream")) << log_.all();
    EXPECT_TRUE(log_.messages().empty()) << log_.all();
}

// A replacement clock that runs with the real one: its sleeps take real
// time, so a wait is cut into steps and must go on until the picture is due.
using SteadyClock = std::chrono::steady_clock;
SteadyClock::time_point g_realBase;

int64_t msSince(SteadyClock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

int64_t realUs(void*) {
    return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - g_realBase).count();
}
FwWallTime realWall(void*) {
    int64_t us = kEpochUs + realUs(nullptr);
    return FwWallTime{us / 1000000, us % 1000000};
}
int64_t realMono(void*) {
    return 500000 + realUs(nullptr) / 1000;
}
void realSleep(void*, int64_t ms) {
    pauseReal(static_cast<int>(ms));
}

TEST_F(FileStream, AFilePacedThroughARealTimeReplacementClockDeliversNoPictureEarly) {
    std::string path = fwtest::suiteVideo("five.mp4", 160, 120, 5, 2, "-c:v mpeg4 -pix_fmt yuv420p");
    ASSERT_FALSE(path.empty());
    g_realBase = SteadyClock::now();
    FwClockHooks hooks = {realWall, realMono, realSleep, nullptr};
    fw_clock_install(&hooks);
    const SteadyClock::time_point opened = SteadyClock::now();
    stream_ = open_stream(path.c_str(), 160, 120, "", 0, LogRecorder::callback);
    ASSERT_NE(stream_, nullptr) << log_.all();
    // Picture i of the file is due 200 ms x i after picture 0 came, which was
    // after the open began. Picture 0 only starts the capture, and a picture
    // may be dropped, so the j-th one delivered is picture j + 1 or later.
    std::vector<int64_t> deliveredMs;
    FrameData* f = nullptr;
    for (int i = 0; i < hvx_test::scaledCount(6000); i++) {
        f = get_new_frame(stream_);
        if (isEndRecord(f)) break;
        if (f) deliveredMs.push_back(msSince(opened));
        free_frame_data(&f);
        pauseReal(1);
    }
    ASSERT_TRUE(isEndRecord(f)) << log_.all();
    free_frame_data(&f);
    EXPECT_GE(deliveredMs.size(), 6u) << log_.all();
    for (size_t j = 0; j < deliveredMs.size(); j++)
        EXPECT_GE(deliveredMs[j], 200 * static_cast<int64_t>(j + 1)) << "picture " << j << " came early";
}

struct SizeCase {
    const char* name;
    int width, height;
    const char* codec;
    int askWidth, askHeight;
    int viewWidth, viewHeight, procWidth, procHeight;
};

TEST_F(FileStream, PicturesComeAtTheFittedViewAndProcessingSizes) {
    const SizeCase cases[] = {
        {"a.mp4", 640, 480, "-c:v mpeg4 -pix_fmt yuv420p", 320, 320, 320, 240, 320, 240},
        {"b.mp4", 640, 360, "-c:v mpeg4 -pix_fmt yuv420p", 640, 480, 640, 360, 320, 180},
        {"c.mp4", 321, 241, "-c:v mpeg4 -pix_fmt yuv420p", 640, 480, 636, 480, 320, 240},
        {"d.avi", 176, 144, "-c:v mjpeg -pix_fmt yuvj422p", 352, 288, 352, 288, 292, 240},
        {"e.nut", 320, 240, "-c:v rawvideo -pix_fmt nv12", 320, 240, 320, 240, 320, 240},
    };
    for (const SizeCase& c : cases) {
        std::string path = fwtest::suiteVideo(c.name, c.width, c.height, 10, 1, c.codec);
        ASSERT_FALSE(path.empty()) << c.name;
        // The reader's waits run the clock, so the file plays at once.
        fw_fake_clock_enable(kEpochUs, 500000, 1);
        stream_ = open_stream(path.c_str(), c.askWidth, c.askHeight, "", 0, LogRecorder::callback);
        ASSERT_NE(stream_, nullptr) << c.name << log_.all();
        EXPECT_EQ(get_proc_width(stream_), c.procWidth) << c.name;
        EXPECT_EQ(get_proc_height(stream_), c.procHeight) << c.name;
        FrameData* f = waitForFrame(stream_);
        ASSERT_NE(f, nullptr) << c.name;
        ASSERT_NE(f->procPixels, nullptr) << c.name;
        EXPECT_EQ(f->procWidth, c.procWidth) << c.name;
        EXPECT_EQ(f->procHeight, c.procHeight) << c.name;
        EXPECT_EQ(f->viewWidth, c.viewWidth) << c.name;
        EXPECT_EQ(f->viewHeight, c.viewHeight) << c.name;
        bool sameSize = c.viewWidth == c.procWidth && c.viewHeight == c.procHeight;
        EXPECT_EQ(f->viewPixels == nullptr, sameSize) << c.name;
        // testsrc2 is colourful: the picture is neither blank nor one colour.
        const uint8_t* p = f->procPixels;
        size_t n = static_cast<size_t>(f->procWidth) * f->procHeight * 3;
        int distinct = 0;
        for (size_t i = 3; i < n && distinct < 10; i += 3)
            if (std::memcmp(p + i, p + i - 3, 3) != 0) distinct++;
        EXPECT_GE(distinct, 10) << c.name;
        free_frame_data(&f);
        free_stream_data(&stream_);
        fw_fake_clock_disable();
    }
}

TEST_F(FileStream, OpeningFailuresFreeEverything) {
    std::string audio = dir_.file("audio.m4a");
    ASSERT_TRUE(fwtest::runFfmpeg("-f lavfi -i sine=duration=1 -c:a aac '" + audio + "'"));
    EXPECT_EQ(open_stream(audio.c_str(), 320, 240, "", 0, LogRecorder::callback), nullptr);
    EXPECT_TRUE(log_.contains("No codec context was created")) << log_.all();
    EXPECT_EQ(open_stream(dir_.file("missing.mp4").c_str(), 320, 240, "", 0, LogRecorder::callback), nullptr);
    EXPECT_EQ(open_stream(nullptr, 320, 240, "", 0, LogRecorder::callback), nullptr);
    std::string path = fwtest::suiteVideo("v.mp4", 160, 120, 10, 1, "-c:v mpeg4");
    EXPECT_EQ(open_stream(path.c_str(), 0, 0, "", 0, LogRecorder::callback), nullptr);
}

TEST_F(FileStream, ChangedPictureSizeEndsTheReader) {
    std::string a = dir_.file("a.ts"), b = dir_.file("b.ts");
    ASSERT_TRUE(fwtest::runFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=10 -t 1 -c:v mpeg2video '" + a + "'"));
    ASSERT_TRUE(fwtest::runFfmpeg("-f lavfi -i testsrc2=size=320x240:rate=10 -t 1 -c:v mpeg2video '" + b + "'"));
    std::string joined = dir_.file("joined.ts");
    std::string bytes = fwtest::readFile(a) + fwtest::readFile(b);
    FILE* out = fopen(joined.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), out);
    fclose(out);

    fw_fake_clock_enable(kEpochUs, 500000, 1);
    stream_ = open_stream(joined.c_str(), 160, 120, "", 0, LogRecorder::callback);
    ASSERT_NE(stream_, nullptr) << log_.all();
    int frames = 0;
    FrameData* f = nullptr;
    for (int i = 0; i < hvx_test::scaledCount(5000); i++) {
        f = get_new_frame(stream_);
        if (isEndRecord(f)) break;
        if (f) frames++;
        free_frame_data(&f);
        pauseReal(1);
    }
    ASSERT_TRUE(isEndRecord(f)) << log_.all();
    free_frame_data(&f);
    EXPECT_GE(frames, 1);
    EXPECT_TRUE(log_.containsAt(30, "Stream format changed; exiting")) << log_.all();
    EXPECT_FALSE(log_.contains("Error reading from stream")) << log_.all();
}

TEST_F(FileStream, RecordingConvertsToTheViewSizeAndTheClipDecodesBack) {
    std::string path = fwtest::suiteVideo("wide.mkv", 640, 360, 30, 3, "-c:v mpeg4 -pix_fmt yuv420p");
    ASSERT_FALSE(path.empty());
    fw_fake_clock_enable(kEpochUs, 500000, 1);
    std::string prefix = dir_.file("rec_");
    stream_ = open_stream(path.c_str(), 320, 240, prefix.c_str(), 1, LogRecorder::callback);
    ASSERT_NE(stream_, nullptr) << log_.all();
    std::vector<int64_t> stamps;
    std::string clip;
    for (int i = 0; i < hvx_test::scaledCount(5000); i++) {
        FrameData* f = get_new_frame(stream_);
        if (isEndRecord(f)) {
            free_frame_data(&f);
            break;
        }
        if (f) {
            EXPECT_EQ(f->viewWidth, 320);
            EXPECT_EQ(f->viewHeight, 180);
            EXPECT_EQ(f->viewPixels, nullptr); // the processing size fits to 320x180 as well
            if (clip.empty()) clip = f->clipName;
            EXPECT_EQ(clip, f->clipName);
            stamps.push_back(f->timestamp);
        }
        free_frame_data(&f);
        pauseReal(1);
    }
    ASSERT_GE(stamps.size(), 2u) << log_.all();
    free_stream_data(&stream_);
    fwtest::Probe p;
    ASSERT_TRUE(fwtest::probeVideo(clip, &p));
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 180);
    ASSERT_EQ(p.times.size(), stamps.size());
    for (size_t k = 0; k < stamps.size(); k++)
        EXPECT_NEAR(p.times[k] * 1000.0, static_cast<double>(stamps[k] - stamps[0]), 1.0) << k;
}

// Pictures 9 s apart: after the first (which starts the capture) the reader
// waits for the second one's presentation time.
std::string gappedVideo() {
    return fwtest::suiteFile("gapped.mp4", "-f lavfi -i testsrc2=size=160x120:rate=10 -frames:v 3 "
                                           "-vf setpts=90*PTS -fps_mode passthrough -c:v mpeg4");
}

TEST_F(FileStream, StoppingEndsAReaderWaitingForAFarPicture) {
    std::string path = gappedVideo();
    ASSERT_FALSE(path.empty());
    stream_ = open_stream(path.c_str(), 160, 120, "", 0, LogRecorder::callback);
    ASSERT_NE(stream_, nullptr) << log_.all();
    pauseReal(300); // the reader is waiting for the picture at 9 s
    SteadyClock::time_point t0 = SteadyClock::now();
    quit_read_thread(stream_);
    // Not the rest of the 9 s the wait was for.
    EXPECT_LT(msSince(t0), 4500);
    FrameData* f = get_new_frame(stream_);
    EXPECT_TRUE(isEndRecord(f));
    free_frame_data(&f);
}

} // namespace
