// Streams over loopback HTTP: multipart motion JPEG as network cameras serve
// it, and a peer that stops sending while the reader waits on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <sys/socket.h>

#include "framewell/clock.h"
#include "framewell/framewell.h"
#include "framewell/internal.h"
#include "tests/TimeScale.hpp"
#include "tests/framewell/fw_test_support.h"

namespace {

using fwtest::LogRecorder;
using fwtest::TempDir;
using Clock = std::chrono::steady_clock;

// Serves `parts` pictures 40 ms apart on every connection (the sniff's and
// the real one), then keeps the connection open without sending more;
// `stalled` counts the stream connections (not the sniff's) that got there.
struct MjpegServer {
    std::string jpeg;
    int parts;
    std::atomic<int> stalled{0};
    fwtest::LoopbackServer server;
    MjpegServer(std::string picture, int partCount)
        : jpeg(std::move(picture)), parts(partCount), server([this](int fd, int index, const std::atomic<bool>& stop) {
              if (!fwtest::readRequestHead(fd)) return;
              std::string head = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n";
              if (!fwtest::writeAll(fd, head.data(), head.size())) return;
              for (int i = 0; i < parts && !stop.load(); i++) {
                  std::string part =
                      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                      "\r\n\r\n" + jpeg + "\r\n";
                  if (!fwtest::writeAll(fd, part.data(), part.size())) return;
                  std::this_thread::sleep_for(std::chrono::milliseconds(40));
              }
              if (index > 0) stalled++;
              while (!stop.load())
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }) {}
};

TEST(NetworkStream, MotionJpegFramesArriveAndStopEndsAHungReaderQuickly) {
    std::string jpeg = fwtest::suiteJpeg();
    ASSERT_FALSE(jpeg.empty());
    MjpegServer server(jpeg, 25);
    std::string uri = "http://127.0.0.1:" + std::to_string(server.server.port()) + "/cam.mjpg";
    LogRecorder log;
    StreamData* s = open_stream(uri.c_str(), 320, 240, "", 0, LogRecorder::callback);
    ASSERT_NE(s, nullptr) << log.all();
    EXPECT_EQ(server.server.connections(), 2); // the sniff and the stream

    int frames = 0;
    for (int i = 0; i < hvx_test::scaledCount(500) && server.stalled.load() < 1; i++) {
        if (FrameData* f = get_new_frame(s)) {
            if (f->procPixels) {
                frames++;
                EXPECT_EQ(f->procWidth, 320);
                EXPECT_EQ(f->procHeight, 240);
                EXPECT_EQ(f->running, 1);
            }
            free_frame_data(&f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.stalled.load(), 1);
    EXPECT_GE(frames, 1) << log.all();
    float requestFps = 0, captureFps = 0;
    get_fps_info(s, &requestFps, &captureFps);
    EXPECT_GT(requestFps, 0.0f);
    EXPECT_GT(captureFps, 0.0f);

    // The peer sends nothing more; the reader is blocked waiting for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    quit_read_thread(s);
    auto took = Clock::now() - t0;
    EXPECT_LT(took, hvx_test::scaled(std::chrono::milliseconds(1000)));
    // Whatever was queued is still handed out, then the end record.
    FrameData* f = nullptr;
    for (int i = 0; i < 20; i++) {
        f = get_new_frame(s);
        ASSERT_NE(f, nullptr);
        if (!f->procPixels) break;
        EXPECT_EQ(f->running, 0);
        free_frame_data(&f);
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->procPixels, nullptr);
    EXPECT_EQ(f->running, 0);
    free_frame_data(&f);
    free_stream_data(&s);
    // A requested stop is not a read error.
    EXPECT_FALSE(log.contains("Error reading from stream")) << log.all();
    server.server.stop();
}

TEST(NetworkStream, FreeingAStreamStopsItsHungReader) {
    std::string jpeg = fwtest::suiteJpeg();
    ASSERT_FALSE(jpeg.empty());
    MjpegServer server(jpeg, 3);
    std::string uri = "http://127.0.0.1:" + std::to_string(server.server.port()) + "/cam.mjpg";
    LogRecorder log;
    StreamData* s = open_stream(uri.c_str(), 160, 120, "", 1, LogRecorder::callback);
    ASSERT_NE(s, nullptr) << log.all();
    for (int i = 0; i < hvx_test::scaledCount(500) && server.stalled.load() < 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.stalled.load(), 1);
    auto t0 = Clock::now();
    free_stream_data(&s);
    EXPECT_LT(Clock::now() - t0, hvx_test::scaled(std::chrono::milliseconds(1000)));
    EXPECT_EQ(s, nullptr);
    server.server.stop();
}

// A connection that ends before the length its answer announced is a read
// error, logged with its code; only the end of the data is a normal end.
TEST(NetworkStream, AConnectionCutShortIsLoggedAsAReadError) {
    std::string jpeg = fwtest::suiteJpeg();
    ASSERT_FALSE(jpeg.empty());
    fwtest::LoopbackServer server([&jpeg](int fd, int, const std::atomic<bool>& stop) {
        if (!fwtest::readRequestHead(fd)) return;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n"
                           "Content-Length: 100000000\r\n\r\n";
        if (!fwtest::writeAll(fd, head.data(), head.size())) return;
        std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                           "\r\n\r\n" + jpeg + "\r\n";
        for (int i = 0; i < 6 && !stop.load(); i++) {
            if (!fwtest::writeAll(fd, part.data(), part.size())) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        fwtest::writeAll(fd, part.data(), part.size() / 2);
        shutdown(fd, SHUT_WR);
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/cam.mjpg";
    LogRecorder log;
    StreamData* s = open_stream(uri.c_str(), 160, 120, "", 0, LogRecorder::callback);
    ASSERT_NE(s, nullptr) << log.all();
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; i++) {
        FrameData* f = get_new_frame(s);
        ended = f && !f->procPixels;
        free_frame_data(&f);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    free_stream_data(&s);
    EXPECT_TRUE(ended) << log.all();
    EXPECT_TRUE(log.containsAt(40, "Error reading from stream: -")) << log.all();
    EXPECT_FALSE(log.contains("Error reading from stream: " + std::to_string(AVERROR_EOF))) << log.all();
    server.stop();
}

TEST(NetworkStream, OpeningGivesUpOnAPeerThatNeverSends) {
    // Accepts, reads the request and never answers.
    fwtest::LoopbackServer silent([](int fd, int, const std::atomic<bool>& stop) {
        fwtest::readRequestHead(fd);
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::string uri = "http://127.0.0.1:" + std::to_string(silent.port()) + "/never";
    fw_fake_clock_enable(1765800000000000LL, 1000000, 0);
    LogRecorder log;
    std::atomic<bool> done{false};
    StreamData* s = reinterpret_cast<StreamData*>(1);
    std::thread opener([&] {
        s = open_stream(uri.c_str(), 320, 240, "", 0, LogRecorder::callback);
        done = true;
    });
    while (silent.connections() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Nothing gives up before the limit; then the next interrupt check does.
    fw_fake_clock_advance_us(19000000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    fw_fake_clock_advance_us(2000000);
    opener.join();
    fw_fake_clock_disable();
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains("Couldn't open http://xxxxxxxxxxxxxxx/never")) << log.all();
    silent.stop();
}

} // namespace

namespace {

// A plain web server with a finished six-second MPEG-TS file: it arrives
// and decodes in one burst, and is still read at its own pace.
TEST(NetworkStream, AFinishedFileOnAWebServerIsReadAtItsOwnPace) {
    ASSERT_FALSE(fwtest::suiteVideo("six.ts", 160, 120, 25, 6, "-c:v mpeg2video").empty());
    fwtest::PythonHttpServer web(fwtest::suiteDir().path());
    if (web.port() == 0) GTEST_SKIP() << "python3 could not start http.server on 127.0.0.1";
    std::string uri = "http://127.0.0.1:" + std::to_string(web.port()) + "/six.ts";
    LogRecorder log;
    {
        InputData* in = alloc_input_data(uri.c_str(), nullptr, 0, LogRecorder::callback);
        ASSERT_NE(in, nullptr) << log.all();
        EXPECT_EQ(in->pacedAsFile, 1);
        free_input_data(&in);
    }
    // The reader's waits move the fake clock, so the file plays as fast as
    // it decodes while every time the reader sees is the file's own.
    fw_fake_clock_enable(1765800000000000LL, 1000000, 1);
    StreamData* s = open_stream(uri.c_str(), 160, 120, "", 0, LogRecorder::callback);
    ASSERT_NE(s, nullptr) << log.all();
    int frames = 0;
    int64_t first = 0, last = 0;
    for (int i = 0; i < hvx_test::scaledCount(20000); i++) {
        FrameData* f = get_new_frame(s);
        if (!f) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        bool end = f->procPixels == nullptr;
        if (!end) {
            if (frames++ == 0) first = f->timestamp;
            last = f->timestamp;
        }
        free_frame_data(&f);
        if (end) break;
    }
    free_stream_data(&s);
    fw_fake_clock_disable();
    // The beat's floor takes at most ten pictures a second of the 150.
    EXPECT_GE(frames, 30) << log.all();
    EXPECT_LE(frames, 61);
    EXPECT_GE(last - first, 4000); // spread over the file's six seconds
}

// A live source that sends a burst of buffered pictures: no length, no
// seeking, so it keeps the backlog rule.
TEST(NetworkStream, ALiveSourceIsNotPacedAsAFile) {
    const std::string path = fwtest::suiteVideo("live.ts", 160, 120, 25, 2, "-c:v mpeg2video");
    ASSERT_FALSE(path.empty());
    const std::string ts = fwtest::readFile(path);
    fwtest::LoopbackServer server([&ts](int fd, int, const std::atomic<bool>& stop) {
        if (!fwtest::readRequestHead(fd)) return;
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";
        if (!fwtest::writeAll(fd, head.data(), head.size()) || !fwtest::writeAll(fd, ts.data(), ts.size())) return;
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/live.ts";
    LogRecorder log;
    InputData* in = alloc_input_data(uri.c_str(), nullptr, 0, LogRecorder::callback);
    ASSERT_NE(in, nullptr) << log.all();
    EXPECT_EQ(in->pacedAsFile, 0);
    free_input_data(&in);
    server.stop();
}

} // namespace
