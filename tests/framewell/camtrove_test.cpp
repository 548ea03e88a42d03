// The camera-library stand-in: scripted devices, free-running and step mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/camtrove/camtrove.h"
#include "tests/TimeScale.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// Resets the script before and after every test, so each test starts with no devices (the first
// test expects a count of 0) and with the default pixel format of YUV420P, even after another test
// switched it to RGB24.
class Camtrove : public testing::Test {
protected:
    void SetUp() override { ctvScriptReset(); }
    void TearDown() override { ctvScriptReset(); }
};

TEST_F(Camtrove, DevicesAreListedAndOpenedOnce) {
    EXPECT_EQ(0, ctvListDevices());
    // The script gives each added device the next index: "Front" gets 0 and "Back" gets 1. A null
    // name is refused with -1 and takes no index, so the count stays at 2.
    EXPECT_EQ(0, ctvScriptAddDevice("Front", 64, 48, 10));
    EXPECT_EQ(1, ctvScriptAddDevice("Back", 32, 16, 10));
    EXPECT_EQ(-1, ctvScriptAddDevice(nullptr, 1, 1, 1));
    EXPECT_EQ(2, ctvListDevices());
    EXPECT_STREQ("Front", ctvGetDeviceName(0));
    EXPECT_STREQ("Back", ctvGetDeviceName(1));
    EXPECT_EQ(nullptr, ctvGetDeviceName(2));
    EXPECT_EQ(nullptr, ctvGetDeviceName(-1));

    ctvSetVerbose(0);
    ctvHandle* h = ctvNew(nullptr, "p_");
    ASSERT_NE(nullptr, h);
    // Index 2 is one past the two scripted devices, so setup fails and returns 0. The null handle
    // on the next line fails the same way.
    EXPECT_EQ(0, ctvSetupDevice(h, 2, 640, 480));
    EXPECT_EQ(0, ctvSetupDevice(nullptr, 1, 640, 480));
    ASSERT_NE(0, ctvSetupDevice(h, 1, 640, 480));
    EXPECT_EQ(0, ctvSetupDevice(h, 1, 640, 480)); // already open
    EXPECT_EQ(32, ctvGetWidth(h, 1));             // the size it delivers, not the one asked
    EXPECT_EQ(16, ctvGetHeight(h, 1));
    EXPECT_EQ(0, ctvGetWidth(h, 0)); // not open
    EXPECT_EQ(AV_PIX_FMT_YUV420P, ctvGetPixelFormat());
    // A YUV420P frame is one full-size luma plane plus two quarter-size chroma planes: 32*16 = 512
    // bytes plus 2*128 = 768 bytes in all.
    EXPECT_EQ(32u * 16 * 3 / 2, ctvScriptFrameSize(1));
    ctvScriptSetPixelFormat(AV_PIX_FMT_RGB24);
    // RGB24 is three bytes per pixel, so the same 32x16 frame grows to 1536 bytes.
    // ctvScriptFrameSize follows the format currently set.
    EXPECT_EQ(32u * 16 * 3, ctvScriptFrameSize(1));
    std::vector<unsigned char> buf(32 * 16 * 3);
    EXPECT_EQ(0, ctvGetPixels(h, 1, buf.data(), 0, 1)); // unknown argument values
    EXPECT_EQ(0, ctvGetPixels(h, 0, buf.data(), 1, 1)); // not open
    EXPECT_TRUE(ctvScriptIsOpen(1));
    ctvStopDevice(h, 1);
    EXPECT_FALSE(ctvScriptIsOpen(1));
    ctvDelete(h);
    // ctvDelete accepts a null handle.
    ctvDelete(nullptr);
}

// Each free-running picture is one grey level over every byte, and it counts up from 0 with each
// delivery. Checking the first and last byte shows the whole frame was filled. Ten reads must take
// at least 40 ms, so delivery is paced rather than immediate.
TEST_F(Camtrove, FreeRunningPicturesCountInGrey) {
    int idx = ctvScriptAddDevice("Cam", 16, 8, 5);
    ctvHandle* h = ctvNew(nullptr, nullptr);
    // The requested size of 0x0 is ignored. The device still opens and delivers its own 16x8
    // frames.
    ASSERT_NE(0, ctvSetupDevice(h, idx, 0, 0));
    std::vector<unsigned char> buf(ctvScriptFrameSize(idx));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; i++) {
        ASSERT_NE(0, ctvGetPixels(h, idx, buf.data(), 1, 1));
        EXPECT_EQ(i, buf.front());
        EXPECT_EQ(i, buf.back());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
    EXPECT_EQ(10, ctvScriptDelivered(idx));
    ctvDelete(h); // also closes the device
    EXPECT_FALSE(ctvScriptIsOpen(idx));
}

// In step mode, ctvGetPixels waits until the script feeds a picture or the timeout passes. Each
// feed with a time also reports that time to the hook. A timeout feed delivers nothing and is not
// counted.
TEST_F(Camtrove, StepModeHandsOverEachFedPictureWithItsTime) {
    int idx = ctvScriptAddDevice("Cam", 8, 4, 1000);
    ctvScriptSetStepMode(1);
    ctvScriptSetTimeoutMs(5000);
    std::mutex lock;
    std::vector<int64_t> hookTimes;
    std::vector<int> seen; // grey levels, -1 for a timeout
    ctvScriptSetTimeHook([](void* ctx, int64_t t) { static_cast<std::vector<int64_t>*>(ctx)->push_back(t); },
                         &hookTimes);
    ctvHandle* h = ctvNew(nullptr, nullptr);
    ASSERT_NE(0, ctvSetupDevice(h, idx, 8, 4));
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<unsigned char> buf(ctvScriptFrameSize(idx));
        while (!done) {
            int got = ctvGetPixels(h, idx, buf.data(), 1, 1);
            // Checking that the device is still open after each read lets ctvStopDevice end the
            // loop even while a read is waiting.
            if (!ctvScriptIsOpen(idx)) break;
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(got ? buf[0] : -1);
        }
    });
    std::vector<unsigned char> pic(ctvScriptFrameSize(idx), 77);
    // A picture one byte short of the frame size is refused with 0 and never reaches the reader.
    EXPECT_EQ(0, ctvScriptFeed(idx, pic.data(), pic.size() - 1, 0, 100)); // wrong size
    ASSERT_EQ(1, ctvScriptFeed(idx, pic.data(), pic.size(), 1000, hvx_test::scaledMs(2000)));
    {
        // Feed returns only after the reader handled the picture.
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(std::vector<int>{77}, seen);
    }
    // With no picture, the grey level comes from the time: 1033 & 255 = 9.
    ASSERT_EQ(1, ctvScriptFeed(idx, nullptr, 0, 1033, hvx_test::scaledMs(2000))); // grey from the time: 1033 & 255
    // The waiting read returns 0, which the reader records as -1. The hook does not fire, so only
    // three times are recorded and three pictures are delivered.
    ASSERT_EQ(1, ctvScriptFeedTimeout(idx, hvx_test::scaledMs(2000)));
    ASSERT_EQ(1, ctvScriptFeed(idx, nullptr, 0, 1066, hvx_test::scaledMs(2000)));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ((std::vector<int>{77, 1033 & 255, -1, 1066 & 255}), seen);
        EXPECT_EQ((std::vector<int64_t>{1000, 1033, 1066}), hookTimes);
    }
    EXPECT_EQ(3, ctvScriptDelivered(idx));
    // Stopping the device wakes the waiting reader at once.
    done = true;
    auto t0 = std::chrono::steady_clock::now();
    ctvStopDevice(h, idx);
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, hvx_test::scaled(std::chrono::milliseconds(1000)));
    // Once the device is stopped, no reader takes the picture, so the feed gives up after its 50
    // ms wait and returns 0.
    EXPECT_EQ(0, ctvScriptFeed(idx, nullptr, 0, 2000, 50)); // nobody takes it
    ctvDelete(h);
}

TEST_F(Camtrove, StepModeTimesOutWithoutAFeed) {
    int idx = ctvScriptAddDevice("Cam", 8, 4, 1000);
    ctvScriptSetStepMode(1);
    ctvScriptSetTimeoutMs(30);
    ctvHandle* h = ctvNew(nullptr, nullptr);
    ASSERT_NE(0, ctvSetupDevice(h, idx, 8, 4));
    std::vector<unsigned char> buf(ctvScriptFrameSize(idx));
    // With a 30 ms timeout and no feed, the read returns 0 and nothing counts as delivered.
    EXPECT_EQ(0, ctvGetPixels(h, idx, buf.data(), 1, 1));
    EXPECT_EQ(0, ctvScriptDelivered(idx));
    ctvDelete(h);
}

} // namespace
