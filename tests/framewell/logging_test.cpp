#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "framewell/internal.h"
#include "tests/framewell/fw_test_support.h"

// A write through a pointer into a frame that has returned is reported, not
// left to land in whatever frame lies there next.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "detect_stack_use_after_return=1";
}

namespace {

TEST(Logging, LevelsAndResultComeFromTheCallback) {
    fwtest::LogRecorder rec;
    EXPECT_EQ(7, log_err(fwtest::LogRecorder::callback, "e %d", 1));
    EXPECT_EQ(7, log_warn(fwtest::LogRecorder::callback, "w %s", "x"));
    EXPECT_EQ(7, log_info(fwtest::LogRecorder::callback, "i"));
    EXPECT_EQ(7, log_msg(fwtest::LogRecorder::callback, 33, "m%c", '!'));
    auto m = rec.messages();
    ASSERT_EQ(4u, m.size());
    EXPECT_EQ(std::make_pair(40, std::string("e 1")), m[0]);
    EXPECT_EQ(std::make_pair(30, std::string("w x")), m[1]);
    EXPECT_EQ(std::make_pair(20, std::string("i")), m[2]);
    EXPECT_EQ(std::make_pair(33, std::string("m!")), m[3]);
}

TEST(Logging, LongMessagesAreCutTo2047Characters) {
    fwtest::LogRecorder rec;
    for (size_t len : {2046u, 2047u, 2048u, 5000u}) {
        rec.clear();
        std::string text(len, 'a');
        log_err(fwtest::LogRecorder::callback, "%s", text.c_str());
        ASSERT_EQ(1u, rec.messages().size());
        EXPECT_EQ(std::min<size_t>(len, 2047), rec.messages()[0].second.size()) << len;
    }
}

TEST(Logging, WithoutCallbackTheMessageGoesToStandardErrorWithANewline) {
    testing::internal::CaptureStderr();
    int r = log_warn(nullptr, "no callback %d", 42);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, r);
    EXPECT_EQ("no callback 42\n", err);
}

TEST(Logging, UriMasking) {
    const std::string x21(21, 'x');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"rtsp://user:secret@cam.local/stream", "rtsp://" + x21 + "/stream"},
        {"http://host:8080", "http://xxxxxxxxx"},
        {"http:///path", "http:///path"},
        {"/videos/plain.mp4", "/videos/plain.mp4"},
        {"a://b/c://d/e", "a://x/c://d/e"},
        // A "/" in the password: the authority runs to the last "@".
        {"rtsp://user:se/cret@host/x", "rtsp://" + std::string(17, 'x') + "/x"},
        {"rtsp://u@v:a/b@c@host", "rtsp://" + std::string(14, 'x')},
        // An "@" in the path or the query is not part of the authority.
        {"http://host/a?mail=a@b/c", "http://xxxx/a?mail=a@b/c"},
        {"", ""},
    };
    for (const Case& c : cases) {
        char* m = fw_mask_uri(c.in.c_str());
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.out, m) << c.in;
        free(m);
    }
    EXPECT_EQ(nullptr, fw_mask_uri(nullptr));
}

TEST(Logging, FailedOpenShowsOnlyTheMaskedUri) {
    fwtest::LogRecorder rec;
    testing::internal::CaptureStderr();
    InputData* in = alloc_input_data("http://user:pw@127.0.0.1:1/x.mjpg", nullptr, 0, fwtest::LogRecorder::callback);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nullptr, in);
    EXPECT_EQ(std::string::npos, err.find("pw@")) << err; // FFmpeg's own lines too
    EXPECT_TRUE(rec.containsAt(40, "Couldn't open http://" + std::string(19, 'x') + "/x.mjpg: Connection refused"))
        << rec.all();
    EXPECT_FALSE(rec.contains("pw@")) << rec.all();
}

// The reason a failed open gives: FFmpeg's last error line on the opening
// thread, masked and without FFmpeg's context prefix.
TEST(Logging, FfmpegsReasonIsMaskedAndKeptForTheCallingThreadOnly) {
    fw_register_all();
    char reason[256] = "stale";
    testing::internal::CaptureStderr();
    fw_ffmpeg_reason_capture(reason, sizeof reason);
    EXPECT_STREQ(reason, "");
    AVClass cls = {};
    cls.class_name = "demo";
    cls.item_name = av_default_item_name;
    cls.version = LIBAVUTIL_VERSION_INT;
    const AVClass* object = &cls;
    av_log(&object, AV_LOG_ERROR, "first\n");
    av_log(&object, AV_LOG_ERROR, "refused by rtsp://admin:hunter2@10.0.0.1/live\n");
    av_log(&object, AV_LOG_INFO, "chatty\n");
    std::thread other([] { av_log(nullptr, AV_LOG_ERROR, "another thread's line\n"); });
    other.join();
    fw_ffmpeg_reason_capture(nullptr, 0);
    av_log(nullptr, AV_LOG_ERROR, "after the capture\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(reason, "refused by rtsp://xxxxxxxxxxxxxxxxxxxxxx/live");
    EXPECT_NE(std::string::npos, err.find("[demo @ ")) << err; // standard error keeps the prefix
}

// Fills the stack below the caller with a pattern and has FFmpeg log an
// error line from below it: true when the line landed in the pattern, where
// the frames of a call the caller made before had been.
__attribute__((noinline)) bool errorLineLandsInAnEarlierFrame() {
    // Standard error is left alone, so that a sanitizer's report shows.
    static const char kLine[] = "an error line after the open (this test logs it)";
    char pad[32768];
    std::memset(pad, 'P', sizeof pad);
    asm volatile("" : : "r"(pad) : "memory"); // pad may be written from here on
    av_log(nullptr, AV_LOG_ERROR, "%s\n", kLine);
    asm volatile("" : : "r"(pad) : "memory");
    return memmem(pad, sizeof pad, kLine, sizeof kLine - 1) != nullptr;
}

// The open keeps FFmpeg's reason in a buffer of its own frame: the capture
// ends before it returns, whether it opened the input or not.
TEST(Logging, FfmpegsReasonIsNoLongerCapturedOnceTheOpenReturns) {
    fwtest::TempDir dir;
    const std::string uris[] = {fwtest::suiteVideo("open.mp4", 160, 120, 10, 1, "-c:v mpeg4"), dir.file("missing.mp4")};
    for (const std::string& uri : uris) {
        testing::internal::CaptureStderr();
        InputData* in = alloc_input_data(uri.c_str(), nullptr, 0, nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(&uri == &uris[0], in != nullptr) << uri;
        EXPECT_FALSE(errorLineLandsInAnEarlierFrame()) << uri;
        free_input_data(&in);
    }
}

TEST(Logging, FfmpegOwnLogIsMasked) {
    fw_register_all();
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_ERROR, "failed on rtsp://admin:hunter2@10.0.0.1/live now\n");
    av_log(nullptr, AV_LOG_ERROR, "then 'rtsp://admin:hun/ter2@10.0.0.1/x' too\n");
    av_log(nullptr, AV_LOG_INFO, "chatty info rtsp://a:b@c/\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string::npos, err.find("hunter2")) << err;
    EXPECT_NE(std::string::npos, err.find("rtsp://xxxxxxxxxxxxxxxxxxxxxx/live")) << err;
    EXPECT_EQ(std::string::npos, err.find("ter2")) << err;
    EXPECT_NE(std::string::npos, err.find("'rtsp://" + std::string(23, 'x') + "/x'")) << err;
    EXPECT_EQ(std::string::npos, err.find("chatty")) << err;
}

TEST(Logging, ClipNamesUseThePrefixSecondsAndMicroseconds) {
    char* n = fw_clip_name("/clips/cam1_", 1700000000, 42);
    ASSERT_NE(nullptr, n);
    EXPECT_STREQ("/clips/cam1_1700000000-42.mp4", n);
    free(n);
    // A prefix with conversions in it is text, not a format.
    n = fw_clip_name("%s%n_", 1, 2);
    ASSERT_NE(nullptr, n);
    EXPECT_STREQ("%s%n_1-2.mp4", n);
    free(n);
    std::string longPrefix(5000, 'p');
    n = fw_clip_name(longPrefix.c_str(), 3, 4);
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(longPrefix + "3-4.mp4", std::string(n));
    free(n);
}

} // namespace
