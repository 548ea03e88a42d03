// Camera streams driven picture by picture through the camtrove stand-in's
// step mode and the fake clock: warm-up, beat, queue eviction, delivery,
// recording and roll-over, stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framewell/clock.h"
#include "framewell/framewell.h"
#include "framewell/internal.h"
#include "platform/camtrove/camtrove.h"
#include "tests/TimeScale.hpp"
#include "tests/framewell/fw_test_support.h"

namespace {

using fwtest::LogRecorder;

const int64_t kEpochMs = 1765800000000LL; // 2025-12-15
const int kW = 320, kH = 240;

// Fed pictures set the fake clock: the wall clock to the fed time exactly,
// the monotonic clock forward by the same amount unless a test asks for a
// different step (to model a wall-clock step).
std::atomic<int64_t> g_monoStepMs{-1};

void feedHook(void*, int64_t timeMs) {
    int64_t wallUs = fw_fake_clock_wall_us();
    int64_t step = g_monoStepMs.exchange(-1);
    fw_fake_clock_advance_us(step >= 0 ? step * 1000 : timeMs * 1000 - wallUs);
    fw_fake_clock_set_wall_us(timeMs * 1000);
}

// Y plane at one level, neutral chroma: the picture's grey tells its index.
int levelFor(int index) {
    return 32 + (index % 24) * 8;
}

int greyOf(const FrameData* f) {
    const uint8_t* p = f->procPixels + ((f->procHeight / 2) * f->procWidth + f->procWidth / 2) * 3;
    return p[1];
}

// Limited-range luma to RGB: (Y - 16) * 255 / 219.
int expectedGrey(int level) {
    return static_cast<int>(std::lround((level - 16) * 255.0 / 219.0));
}

class CameraStream : public ::testing::Test {
protected:
    void SetUp() override {
        ctvScriptReset();
        ctvScriptSetStepMode(1);
        ctvScriptSetTimeoutMs(50);
        ctvScriptSetTimeHook(feedHook, nullptr);
        fw_fake_clock_enable(kEpochMs * 1000, 1000000, 0);
        g_monoStepMs = -1;
        ctvScriptAddDevice("Cam0", kW, kH, 0);
    }
    void TearDown() override {
        free_stream_data(&stream_);
        ctvScriptSetTimeHook(nullptr, nullptr);
        fw_fake_clock_disable();
        ctvScriptReset();
    }

    StreamData* open(bool record, const std::string& prefix = "") {
        prefix_ = prefix.empty() ? dir_.file("clip-") : prefix;
        stream_ = open_stream("device:0:Cam0", kW, kH, prefix_.c_str(), record ? 1 : 0, LogRecorder::callback);
        return stream_;
    }

    void feed(int64_t timeMs, int level, int64_t monoStepMs = -1) {
        size_t size = ctvScriptFrameSize(0);
        std::vector<unsigned char> pic(size, 128);
        std::fill(pic.begin(), pic.begin() + kW * kH, static_cast<unsigned char>(level));
        g_monoStepMs = monoStepMs;
        ASSERT_EQ(ctvScriptFeed(0, pic.data(), size, timeMs, hvx_test::scaledMs(5000)), 1) << "at " << timeMs;
    }

    // The five warm-up pictures, ending 100 ms before start.
    void warmUp(int64_t start) {
        for (int i = 5; i >= 1; i--)
            feed(start - 100 * i, 250);
    }

    std::vector<FrameData*> drain() {
        std::vector<FrameData*> frames;
        while (FrameData* f = get_new_frame(stream_)) {
            if (!f->procPixels) {
                free_frame_data(&f);
                break;
            }
            frames.push_back(f);
        }
        return frames;
    }

    static void freeAll(std::vector<FrameData*>& frames) {
        for (FrameData*& f : frames)
            free_frame_data(&f);
        frames.clear();
    }

    fwtest::TempDir dir_;
    std::string prefix_;
    LogRecorder log_;
    StreamData* stream_ = nullptr;
};

TEST_F(CameraStream, WarmupPicturesAreNeverQueued) {
    ASSERT_NE(open(false), nullptr) << log_.all();
    for (int i = 0; i < 5; i++)
        feed(kEpochMs + 100 * i, 200);
    EXPECT_EQ(get_new_frame(stream_), nullptr);
    feed(kEpochMs + 500, levelFor(1));
    FrameData* f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr);
    EXPECT_NEAR(greyOf(f), expectedGrey(levelFor(1)), 2);
    EXPECT_EQ(f->running, 1);
    EXPECT_EQ(f->clipName, nullptr);
    // Not recording: the time counts thirtieths of a second since 1970.
    EXPECT_EQ(f->timestamp, ((kEpochMs + 500) * 30 / 1000 * 1000 + 15) / 30);
    // View and processing sizes agree: no view picture, sizes still set.
    EXPECT_EQ(f->viewPixels, nullptr);
    EXPECT_EQ(f->viewWidth, kW);
    EXPECT_EQ(f->viewHeight, kH);
    free_frame_data(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(get_new_frame(stream_), nullptr);
}

TEST_F(CameraStream, FullQueueDropsThePictureLeavingTheSmallestHole) {
    ASSERT_NE(open(false), nullptr) << log_.all();
    const int64_t t0 = kEpochMs + 10000;
    warmUp(t0);
    // 17 pictures 100 ms apart: every hole is 200 ms and the newest queued one
    // (picture 15) makes way for picture 16.
    for (int i = 0; i < 17; i++)
        feed(t0 + 100 * i, levelFor(i));
    std::vector<FrameData*> frames = drain();
    ASSERT_EQ(frames.size(), 16u);
    for (size_t k = 0; k < frames.size(); k++) {
        int i = k < 15 ? static_cast<int>(k) : 16;
        EXPECT_NEAR(static_cast<double>(frames[k]->timestamp), static_cast<double>(t0 + 100 * i), 34.0) << k;
        EXPECT_NEAR(greyOf(frames[k]), expectedGrey(levelFor(i)), 2) << k;
    }
    freeAll(frames);

    // After a delivery the hole before the oldest counts: with the last one
    // handed out at t0+1600, the next two 100 ms apart and the rest 150 ms
    // apart, the oldest leaves the smallest hole and goes.
    feed(t0 + 1700, levelFor(0));
    for (int i = 1; i <= 16; i++)
        feed(t0 + 1800 + 150 * (i - 1), levelFor(i));
    frames = drain();
    ASSERT_EQ(frames.size(), 16u);
    for (size_t k = 0; k < frames.size(); k++)
        EXPECT_NEAR(greyOf(frames[k]), expectedGrey(levelFor(static_cast<int>(k) + 1)), 2) << k;
    freeAll(frames);

    // A long run keeps thinning the queue evenly: the first and the latest
    // pictures stay and no gap grows beyond four intervals.
    const int64_t t2 = t0 + 10000;
    for (int i = 0; i < 40; i++)
        feed(t2 + 100 * i, levelFor(i));
    frames = drain();
    ASSERT_EQ(frames.size(), 16u);
    EXPECT_NEAR(static_cast<double>(frames.front()->timestamp), static_cast<double>(t2), 34.0);
    EXPECT_NEAR(static_cast<double>(frames.back()->timestamp), static_cast<double>(t2 + 3900), 34.0);
    for (size_t k = 1; k < frames.size(); k++)
        EXPECT_LE(frames[k]->timestamp - frames[k - 1]->timestamp, 434) << k;
    freeAll(frames);
}

TEST_F(CameraStream, IntakeFollowsTheBeatAndRestartsWhenFarBehind) {
    ASSERT_NE(open(false), nullptr) << log_.all();
    const int64_t t0 = kEpochMs + 10000;
    warmUp(t0);
    // 25 pictures a second for 1.2 s: the 100 ms beat stores one in every
    // two or three.
    for (int i = 0; i < 30; i++)
        feed(t0 + 40 * i, levelFor(i));
    std::vector<FrameData*> frames = drain();
    ASSERT_GE(frames.size(), 11u);
    ASSERT_LE(frames.size(), 13u);
    for (size_t k = 1; k < frames.size(); k++) {
        int64_t gap = frames[k]->timestamp - frames[k - 1]->timestamp;
        EXPECT_GE(gap, 80) << k;
        EXPECT_LE(gap, 160) << k;
    }
    freeAll(frames);

    float requestFps = -1, captureFps = -1;
    get_fps_info(stream_, &requestFps, &captureFps);
    // The sum began at 100 ms and is still on its way down to 40 ms.
    EXPECT_GT(captureFps, 15.0f);
    EXPECT_LT(captureFps, 25.5f);
    EXPECT_GT(requestFps, 0.0f);
    get_fps_info(stream_, nullptr, nullptr);

    // More than three beats without a picture: the next is stored at once and
    // the one after must wait a full beat.
    int64_t t1 = t0 + 40 * 29 + 1000;
    feed(t1, levelFor(0));
    feed(t1 + 60, levelFor(1));
    feed(t1 + 100, levelFor(2));
    frames = drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_NEAR(greyOf(frames[0]), expectedGrey(levelFor(0)), 2);
    EXPECT_NEAR(greyOf(frames[1]), expectedGrey(levelFor(2)), 2);
    freeAll(frames);
}

TEST_F(CameraStream, EndedReaderLeavesQueueDeliverableThenAllZeroRecords) {
    ASSERT_NE(open(false), nullptr) << log_.all();
    const int64_t t0 = kEpochMs + 10000;
    warmUp(t0);
    feed(t0, levelFor(0));
    feed(t0 + 200, levelFor(1));
    ASSERT_EQ(ctvScriptFeedTimeout(0, hvx_test::scaledMs(5000)), 1);
    EXPECT_TRUE(log_.containsAt(30, "Timeout getting data from webcam")) << log_.all();
    quit_read_thread(stream_);
    quit_read_thread(stream_); // a second stop neither joins again nor blocks
    for (int k = 0; k < 2; k++) {
        FrameData* f = get_new_frame(stream_);
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->procPixels, nullptr);
        EXPECT_EQ(f->running, 0);
        free_frame_data(&f);
    }
    for (int k = 0; k < 3; k++) {
        FrameData* f = get_new_frame(stream_);
        ASSERT_NE(f, nullptr);
        FrameData zero{};
        EXPECT_EQ(std::memcmp(f, &zero, sizeof zero), 0);
        free_frame_data(&f);
    }
    free_stream_data(&stream_);
    EXPECT_EQ(stream_, nullptr);
    EXPECT_FALSE(ctvScriptIsOpen(0));
}

std::string clipFile(int64_t ms) {
    return "clip-" + std::to_string(ms / 1000) + "-" + std::to_string((ms % 1000) * 1000) + ".mp4";
}

TEST_F(CameraStream, RecordingWritesClipsAndRollsOverAfter900Seconds) {
    ASSERT_NE(open(true), nullptr) << log_.all();
    const int64_t t0 = kEpochMs + 10000 + 123; // a start with milliseconds
    warmUp(t0);
    std::string first = clipFile(t0);
    // Three pictures into the first clip; one in the same thirtieth of a
    // second as its predecessor (the wall clock stepped back) is dropped.
    feed(t0, levelFor(0));
    FrameData* f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr) << log_.all();
    ASSERT_NE(f->clipName, nullptr);
    EXPECT_EQ(std::string(f->clipName), dir_.file(first));
    EXPECT_EQ(f->timestamp, t0); // clip start + 0 thirtieths
    free_frame_data(&f);
    feed(t0 + 10, levelFor(1), 150);
    EXPECT_EQ(get_new_frame(stream_), nullptr);
    feed(t0 + 200, levelFor(2));
    f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr) << log_.all();
    EXPECT_EQ(f->timestamp, t0 + 200); // 6 thirtieths after the start
    free_frame_data(&f);
    feed(t0 + 900000, levelFor(3)); // exactly 900 s: same clip
    f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->clipName), dir_.file(first));
    free_frame_data(&f);

    // More than 900 s after the first picture: a new clip named from this one.
    // (Polls 900 s apart have driven the beat to its ceiling of 1000 ms.)
    int64_t t1 = t0 + 900000 + 200;
    feed(t1, levelFor(4));
    f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr) << log_.all();
    EXPECT_EQ(std::string(f->clipName), dir_.file(clipFile(t1)));
    EXPECT_EQ(f->timestamp, t1);
    free_frame_data(&f);

    // flush_output closes it; the next picture opens a third clip.
    flush_output(stream_);
    int64_t t2 = t1 + 2000;
    feed(t2, levelFor(5));
    f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(f->clipName), dir_.file(clipFile(t2)));
    free_frame_data(&f);
    free_stream_data(&stream_);

    EXPECT_EQ(dir_.list(), (std::vector<std::string>{first, clipFile(t1), clipFile(t2)}));
    fwtest::Probe p;
    ASSERT_TRUE(fwtest::probeVideo(dir_.file(first), &p));
    EXPECT_EQ(p.width, kW);
    EXPECT_EQ(p.height, kH);
    ASSERT_EQ(p.times.size(), 3u);
    EXPECT_NEAR(p.times[0], 0.0, 1e-6);
    EXPECT_NEAR(p.times[1], 0.2, 1e-6);
    EXPECT_NEAR(p.times[2], 900.0, 1e-6);
    for (const std::string& name : {clipFile(t1), clipFile(t2)}) {
        ASSERT_TRUE(fwtest::probeVideo(dir_.file(name), &p)) << name;
        ASSERT_EQ(p.times.size(), 1u) << name;
        EXPECT_NEAR(p.times[0], 0.0, 1e-6) << name;
    }
}

TEST_F(CameraStream, AClipThatCannotBeCreatedLeavesThePictureWithoutAClipAndIsTriedAgainASecondLater) {
    ASSERT_NE(open(true), nullptr) << log_.all();
    const int64_t t0 = kEpochMs + 10000;
    warmUp(t0);
    // A file of that name exists already: it is neither overwritten nor used.
    std::string taken = dir_.file(clipFile(t0));
    FILE* f0 = fopen(taken.c_str(), "wb");
    ASSERT_NE(f0, nullptr);
    fputs("keep", f0);
    fclose(f0);
    feed(t0, levelFor(0));
    FrameData* f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr) << log_.all();
    EXPECT_EQ(f->clipName, nullptr);
    EXPECT_NEAR(greyOf(f), expectedGrey(levelFor(0)), 2);
    EXPECT_EQ(f->timestamp, t0); // counted from 1970 while no clip is open
    free_frame_data(&f);
    EXPECT_TRUE(log_.containsAt(40, "Could not open the output file")) << log_.all();
    EXPECT_TRUE(log_.containsAt(40, "Recording paused")) << log_.all();
    EXPECT_EQ(fwtest::readFile(taken), "keep");
    feed(t0 + 200, levelFor(1)); // too soon to try again
    f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr) << log_.all();
    EXPECT_EQ(f->clipName, nullptr);
    free_frame_data(&f);
    feed(t0 + 1200, levelFor(2));
    f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr) << log_.all();
    ASSERT_NE(f->clipName, nullptr);
    EXPECT_EQ(std::string(f->clipName), dir_.file(clipFile(t0 + 1200)));
    free_frame_data(&f);
    EXPECT_TRUE(log_.containsAt(20, "Recording resumed in " + dir_.file(clipFile(t0 + 1200)))) << log_.all();
    free_stream_data(&stream_);
    EXPECT_EQ(fwtest::readFile(taken), "keep");
    EXPECT_EQ(dir_.list(), (std::vector<std::string>{clipFile(t0), clipFile(t0 + 1200)}));
}

TEST_F(CameraStream, RecordingIntoAFolderThatAppearsLaterStartsOnceItIsThere) {
    const std::string folder = dir_.file("later");
    ASSERT_NE(open(true, folder + "/clip-"), nullptr) << log_.all();
    int64_t t = kEpochMs + 10000;
    warmUp(t);
    // Five pictures a second for three seconds without the folder: every
    // one is delivered, the failure is logged once and tried once a second.
    int delivered = 0;
    for (int i = 0; i < 15; i++, t += 200) {
        feed(t, levelFor(i));
        FrameData* f = get_new_frame(stream_);
        ASSERT_NE(f, nullptr) << i << log_.all();
        EXPECT_EQ(f->clipName, nullptr);
        delivered++;
        free_frame_data(&f);
    }
    EXPECT_EQ(delivered, 15);
    int paused = 0, attempts = 0;
    for (auto& m : log_.messages()) {
        paused += m.second.find("Recording paused") != std::string::npos;
        attempts += m.second.find("Could not open the output file") != std::string::npos;
    }
    EXPECT_EQ(paused, 1) << log_.all();
    EXPECT_EQ(attempts, 1) << log_.all(); // the retries are quiet
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::string clip;
    for (int i = 0; i < 6 && clip.empty(); i++, t += 200) {
        feed(t, levelFor(i));
        FrameData* f = get_new_frame(stream_);
        ASSERT_NE(f, nullptr) << log_.all();
        if (f->clipName) clip = f->clipName;
        free_frame_data(&f);
    }
    ASSERT_FALSE(clip.empty()) << "no clip within a second of the folder appearing" << log_.all();
    free_stream_data(&stream_);
    fwtest::Probe p;
    ASSERT_TRUE(fwtest::probeVideo(clip, &p));
    EXPECT_EQ(p.times.size(), 1u);
    unlink(clip.c_str());
    rmdir(folder.c_str());
}

TEST_F(CameraStream, AClipThatCannotBeFinishedIsLoggedWhenItIsClosed) {
    // Three pictures into a clip, then flush_output; the file's full size
    // tells the file-size limit at which only its ending no longer fits.
    auto record = [this](const std::string& prefix, int64_t t0) -> std::string {
        if (!open(true, prefix)) return {};
        warmUp(t0);
        std::string clip;
        for (int i = 0; i < 3; i++) {
            feed(t0 + 200 * i, levelFor(i));
            FrameData* f = get_new_frame(stream_);
            if (f && f->clipName) clip = f->clipName;
            free_frame_data(&f);
        }
        flush_output(stream_);
        free_stream_data(&stream_);
        return clip;
    };
    const int64_t t0 = kEpochMs + 10000;
    std::string full = record(dir_.file("a-"), t0);
    ASSERT_FALSE(full.empty()) << log_.all();
    struct stat st;
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    const off_t size = st.st_size;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit r = {static_cast<rlim_t>(size - 1), static_cast<rlim_t>(size - 1)};
        log_.clear();
        int ok = setrlimit(RLIMIT_FSIZE, &r) == 0;
        std::string clip = record(dir_.file("b-"), t0 + 5000);
        ok = ok && !clip.empty() && log_.containsAt(40, "Could not finish the clip " + clip);
        fprintf(stderr, "%s", log_.all().c_str());
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(CameraStream, WallClockStepBackNeitherStopsIntakeNorDropsRecordedPictures) {
    ASSERT_NE(open(true), nullptr) << log_.all();
    const int64_t t0 = kEpochMs + 10000;
    warmUp(t0);
    feed(t0, levelFor(0));
    feed(t0 + 100, levelFor(1));
    std::vector<FrameData*> frames = drain();
    ASSERT_EQ(frames.size(), 2u);
    freeAll(frames);
    // The wall clock jumps back an hour while the monotonic clock goes on.
    int64_t back = t0 - 3600000;
    feed(back, levelFor(2), 150);
    feed(back + 150, levelFor(3));
    frames = drain();
    ASSERT_EQ(frames.size(), 2u) << log_.all();
    EXPECT_EQ(std::string(frames[0]->clipName), dir_.file(clipFile(back)));
    EXPECT_EQ(std::string(frames[1]->clipName), dir_.file(clipFile(back)));
    EXPECT_EQ(frames[1]->timestamp, back + 133); // 4 thirtieths after the start
    freeAll(frames);
    free_stream_data(&stream_);
    EXPECT_EQ(dir_.list(), (std::vector<std::string>{clipFile(back), clipFile(t0)}));
}

TEST_F(CameraStream, ProcessingAndViewPicturesAtTheirOwnSizes) {
    ctvScriptReset();
    ctvScriptSetStepMode(1);
    ctvScriptSetTimeoutMs(50);
    ctvScriptSetTimeHook(feedHook, nullptr);
    ctvScriptAddDevice("Wide", 640, 360, 0);
    stream_ = open_stream("device:0:Wide", 640, 480, "", 0, LogRecorder::callback);
    ASSERT_NE(stream_, nullptr) << log_.all();
    EXPECT_EQ(get_proc_width(stream_), 320);
    EXPECT_EQ(get_proc_height(stream_), 180);
    size_t size = ctvScriptFrameSize(0);
    std::vector<unsigned char> pic(size, 128);
    std::fill(pic.begin(), pic.begin() + 640 * 360, static_cast<unsigned char>(180));
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(ctvScriptFeed(0, pic.data(), size, kEpochMs + 100 * i, hvx_test::scaledMs(5000)), 1);
    FrameData* f = get_new_frame(stream_);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->procWidth, 320);
    EXPECT_EQ(f->procHeight, 180);
    EXPECT_EQ(f->viewWidth, 640);
    EXPECT_EQ(f->viewHeight, 360);
    ASSERT_NE(f->viewPixels, nullptr);
    int grey = expectedGrey(180);
    for (size_t i = 0; i < 640u * 360u * 3u; i += 997)
        ASSERT_NEAR(f->viewPixels[i], grey, 2) << i;
    for (size_t i = 0; i < 320u * 180u * 3u; i += 331)
        ASSERT_NEAR(f->procPixels[i], grey, 2) << i;
    free_frame_data(&f);
}

TEST(CameraUri, PicksTheCameraByNameAndIndex) {
    ctvScriptReset();
    for (const char* name : {"A", "Other", "B", "Cam", "Cam"})
        ctvScriptAddDevice(name, 160, 120, 40);
    ctvScriptSetTimeoutMs(20);
    EXPECT_EQ(get_local_camera_count(), 5);
    EXPECT_STREQ(get_local_camera_name(3), "Cam");
    EXPECT_EQ(get_local_camera_name(-1), nullptr);
    EXPECT_EQ(get_local_camera_name(5), nullptr);
    struct Case {
        const char* uri;
        int opened; // -1: the stream fails
        const char* logged;
    } cases[] = {
        {"device:1:Cam", 3, nullptr}, // index names another camera: first by name
        {"device:4:Cam", 4, nullptr}, // index and name agree
        {"device:9:B", 2, nullptr},   // index out of range: by name
        {"device:0:Cam:x", -1, "Failed to find device: Cam:x"},
        {"device:1", -1, "Failed to find device: "},
        {"device:1:", -1, "Failed to find device: "},
    };
    for (const Case& c : cases) {
        LogRecorder log;
        StreamData* s = open_stream(c.uri, 160, 120, "", 0, LogRecorder::callback);
        if (c.opened < 0) {
            EXPECT_EQ(s, nullptr) << c.uri;
            ASSERT_EQ(log.messages().size(), 1u) << c.uri << log.all();
            EXPECT_EQ(log.messages()[0], std::make_pair(40, std::string(c.logged))) << c.uri;
        } else {
            ASSERT_NE(s, nullptr) << c.uri << log.all();
            for (int i = 0; i < 5; i++)
                EXPECT_EQ(ctvScriptIsOpen(i) != 0, i == c.opened) << c.uri << i;
        }
        free_stream_data(&s);
        for (int i = 0; i < 5; i++)
            EXPECT_FALSE(ctvScriptIsOpen(i));
    }
    ctvScriptReset();
}

TEST(NullStream, EveryCallIgnoresIt) {
    EXPECT_EQ(get_new_frame(nullptr), nullptr);
    float a = 1.5f, b = 2.5f;
    get_fps_info(nullptr, &a, &b);
    EXPECT_EQ(a, 1.5f);
    EXPECT_EQ(b, 2.5f);
    EXPECT_EQ(get_proc_width(nullptr), 0);
    EXPECT_EQ(get_proc_height(nullptr), 0);
    flush_output(nullptr);
    quit_read_thread(nullptr);
    free_stream_data(nullptr);
    StreamData* s = nullptr;
    free_stream_data(&s);
    free_frame_data(nullptr);
    FrameData* f = nullptr;
    free_frame_data(&f);
    EXPECT_EQ(f, nullptr);
}

} // namespace
