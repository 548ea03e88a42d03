// Opening inputs: files of many kinds, loopback network streams, cameras.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "framewell/internal.h"
#include "platform/camtrove/camtrove.h"
#include "tests/TimeScale.hpp"
#include "tests/framewell/fw_test_support.h"

namespace {

using fwtest::LogRecorder;
using fwtest::TempDir;

TEST(Inputs, FilesOfManyKindsOpenAndDecode) {
    struct Case {
        const char* name;
        int w, h;
        const char* codec;
        int pixelFormat;
    } cases[] = {
        {"a.mp4", 320, 240, "-c:v mpeg4 -pix_fmt yuv420p", AV_PIX_FMT_YUV420P},
        {"odd.mkv", 161, 121, "-c:v rawvideo -pix_fmt yuv420p", AV_PIX_FMT_YUV420P},
        {"j.avi", 176, 144, "-c:v mjpeg -pix_fmt yuvj422p", AV_PIX_FMT_YUVJ422P},
        {"nv.mkv", 96, 64, "-c:v rawvideo -pix_fmt nv12", AV_PIX_FMT_NV12},
    };
    for (const Case& c : cases) {
        std::string path = fwtest::suiteVideo(c.name, c.w, c.h, 10, 1, c.codec);
        ASSERT_FALSE(path.empty()) << c.name;
        LogRecorder rec;
        InputData* in = alloc_input_data(path.c_str(), nullptr, 0, LogRecorder::callback);
        ASSERT_NE(nullptr, in) << c.name << rec.all();
        EXPECT_EQ(c.w, in->width) << c.name;
        EXPECT_EQ(c.h, in->height) << c.name;
        EXPECT_EQ(c.pixelFormat, in->pixelFormat) << c.name;
        EXPECT_GE(in->streamIndex, 0);
        EXPECT_EQ(1, in->pacedAsFile);
        int pictures = 0;
        int64_t last = INT64_MIN;
        int r;
        while ((r = fw_input_next_picture(in)) == 1) {
            pictures++;
            int64_t t = fw_input_picture_time_us(in);
            EXPECT_GT(t, last);
            last = t;
            EXPECT_EQ(c.w, in->frame->width);
        }
        EXPECT_EQ(AVERROR_EOF, r);
        EXPECT_EQ(10, pictures) << c.name; // the decoder is drained at the end
        free_input_data(&in);
        EXPECT_EQ(nullptr, in);
    }
    free_input_data(nullptr);
}

TEST(Inputs, FailuresAreLoggedAndGiveNull) {
    TempDir dir;
    ASSERT_TRUE(fwtest::runFfmpeg("-f lavfi -i sine=duration=1 -c:a aac '" + dir.file("audio.m4a") + "'"));
    // An MP4 cut before its index, and a file that is no media at all.
    std::string whole = fwtest::readFile(fwtest::suiteVideo("one.mp4", 160, 120, 10, 1, "-c:v mpeg4"));
    ASSERT_GT(whole.size(), 2000u);
    FILE* cut = fopen(dir.file("cut.mp4").c_str(), "wb");
    ASSERT_NE(cut, nullptr);
    fwrite(whole.data(), 1, 2000, cut);
    fclose(cut);
    FILE* text = fopen(dir.file("notes.txt").c_str(), "wb");
    ASSERT_NE(text, nullptr);
    fputs("not a video\n", text);
    fclose(text);
    struct Case {
        std::string uri, message;
    } cases[] = {
        {dir.file("audio.m4a"), "No codec context was created"},
        // FFmpeg's reason comes with the failure.
        {dir.file("missing.mp4"), "Couldn't open " + dir.file("missing.mp4") + ": No such file or directory"},
        {dir.file("cut.mp4"),
         "Couldn't open " + dir.file("cut.mp4") + ": Invalid data found when processing input (moov atom not found)"},
        {dir.file("notes.txt"),
         "Couldn't open " + dir.file("notes.txt") + ": Invalid data found when processing input"},
    };
    for (const Case& c : cases) {
        LogRecorder rec;
        EXPECT_EQ(nullptr, alloc_input_data(c.uri.c_str(), nullptr, 0, LogRecorder::callback));
        EXPECT_TRUE(rec.containsAt(40, c.message)) << rec.all();
    }
    LogRecorder rec;
    EXPECT_EQ(nullptr, alloc_input_data(nullptr, nullptr, 0, LogRecorder::callback));
    EXPECT_TRUE(rec.containsAt(40, "Couldn't open input.")) << rec.all();
}

// A grey YUV4MPEG file with one picture: its header alone sets the size.
std::string writeY4m(const TempDir& dir, int w, int h) {
    std::string path = dir.file("p" + std::to_string(w) + "x" + std::to_string(h) + ".y4m");
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return {};
    fprintf(f, "YUV4MPEG2 W%d H%d F10:1 Ip A1:1 Cmono\nFRAME\n", w, h);
    std::string pixels(static_cast<size_t>(w) * h, '\x80');
    fwrite(pixels.data(), 1, pixels.size(), f);
    fclose(f);
    return path;
}

TEST(Inputs, PicturesBeyondTheSizeBoundAreRefusedBeforeAllocating) {
    TempDir dir;
    struct Case {
        int w, h;
        bool accepted;
    } cases[] = {{16384, 8, true}, {8, 16384, true}, {16385, 8, false}, {8, 16385, false}};
    for (const Case& c : cases) {
        std::string path = writeY4m(dir, c.w, c.h);
        ASSERT_FALSE(path.empty());
        LogRecorder rec;
        InputData* in = alloc_input_data(path.c_str(), nullptr, 0, LogRecorder::callback);
        EXPECT_EQ(c.accepted, in != nullptr) << c.w << "x" << c.h << rec.all();
        if (!c.accepted) {
            EXPECT_TRUE(rec.containsAt(40, "Refusing a picture of " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                               ": the limit is 16384 on a side and 268435456 pixels"))
                << rec.all();
        }
        free_input_data(&in);
    }
    EXPECT_TRUE(fw_picture_size_allowed(16384, 16384));
    EXPECT_FALSE(fw_picture_size_allowed(0, 8));
    EXPECT_FALSE(fw_picture_size_allowed(16385, 1));
}

TEST(Inputs, SeekGoesBackToAKeyPicture) {
    std::string path = fwtest::suiteVideo("s.mp4", 160, 120, 30, 4, "-c:v mpeg4 -g 15");
    InputData* in = alloc_input_data(path.c_str(), nullptr, 0, nullptr);
    ASSERT_NE(nullptr, in);
    ASSERT_EQ(0, fw_input_seek_us(in, 2100000));
    ASSERT_EQ(1, fw_input_next_picture(in));
    int64_t t = fw_input_picture_time_us(in);
    EXPECT_LE(t, 2100000);
    EXPECT_GE(t, 2100000 - 500000);
    free_input_data(&in);
}

// Multipart motion JPEG over HTTP, as network cameras serve it.
struct MjpegServer {
    std::string jpeg;
    std::atomic<int> partsSent{0};
    fwtest::LoopbackServer server;
    explicit MjpegServer(std::string picture)
        : jpeg(std::move(picture)), server([this](int fd, int, const std::atomic<bool>& stop) {
              if (!fwtest::readRequestHead(fd)) return;
              std::string head = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n";
              if (!fwtest::writeAll(fd, head.data(), head.size())) return;
              while (!stop.load()) {
                  std::string part =
                      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                      "\r\n\r\n" + jpeg + "\r\n";
                  if (!fwtest::writeAll(fd, part.data(), part.size())) return;
                  partsSent++;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
};

TEST(Inputs, MotionJpegOverHttpIsSniffedAndDecoded) {
    std::string jpeg = fwtest::suiteJpeg();
    ASSERT_FALSE(jpeg.empty());
    MjpegServer s(jpeg);
    std::string uri = "http://127.0.0.1:" + std::to_string(s.server.port()) + "/video.mjpg";
    LogRecorder rec;
    InputData* in = alloc_input_data(uri.c_str(), nullptr, 0, LogRecorder::callback);
    ASSERT_NE(nullptr, in) << rec.all();
    EXPECT_STREQ("mjpeg", in->formatContext->iformat->name);
    EXPECT_EQ(0, in->pacedAsFile);
    EXPECT_EQ(160, in->width);
    EXPECT_EQ(120, in->height);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(1, fw_input_next_picture(in)) << i;
        EXPECT_EQ(160, in->frame->width);
    }
    free_input_data(&in);
    EXPECT_EQ(2, s.server.connections()); // the sniff and the real connection
}

TEST(Inputs, AnInterruptStopsAHungPeerQuickly) {
    // Accepts, reads the request and never answers.
    fwtest::LoopbackServer silent([](int fd, int, const std::atomic<bool>& stop) {
        fwtest::readRequestHead(fd);
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::string uri = "http://127.0.0.1:" + std::to_string(silent.port()) + "/never";
    std::atomic<bool> quit{false};
    auto interrupt = [](void* p) -> int { return static_cast<std::atomic<bool>*>(p)->load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        quit = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    InputData* in = fw_alloc_input(uri.c_str(), nullptr, 0, nullptr, interrupt, &quit);
    auto took = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_EQ(nullptr, in);
    EXPECT_LT(took, hvx_test::scaled(std::chrono::milliseconds(1200)));
    silent.stop();
}

TEST(Inputs, CamerasAreDescribedByTheCameraLibrary) {
    ctvScriptReset();
    int idx = ctvScriptAddDevice("Cam", 64, 48, 5);
    ctvHandle* h = ctvNew(nullptr, "clip_");
    ASSERT_NE(nullptr, h);
    ASSERT_NE(0, ctvSetupDevice(h, idx, 640, 480));
    InputData* in = alloc_input_data("ignored", h, idx, nullptr);
    ASSERT_NE(nullptr, in);
    EXPECT_EQ(nullptr, in->formatContext);
    EXPECT_EQ(nullptr, in->codecContext);
    EXPECT_EQ(-1, in->streamIndex);
    EXPECT_EQ(64, in->width);
    EXPECT_EQ(48, in->height);
    EXPECT_EQ(AV_PIX_FMT_YUV420P, in->pixelFormat);
    // The library fills the picture's planes in place.
    ASSERT_NE(0, ctvGetPixels(h, idx, in->frame->data[0], 1, 1));
    ASSERT_NE(0, ctvGetPixels(h, idx, in->frame->data[0], 1, 1));
    EXPECT_EQ(1, in->frame->data[0][0]);
    EXPECT_EQ(1, in->frame->data[2][64 / 2 * 48 / 2 - 1]);
    EXPECT_EQ(AVERROR(EINVAL), fw_input_next_picture(in));
    free_input_data(&in);
    ctvStopDevice(h, idx);
    ctvDelete(h);
    ctvScriptReset();
}

} // namespace
