// The MP4 clip writer: encoder settings, times, file handling.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "framewell/internal.h"
#include "tests/framewell/fw_test_support.h"

namespace {

using fwtest::LogRecorder;
using fwtest::TempDir;

// Any stat failure counts as "does not exist", including one where the path is there but cannot be
// examined.
bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Builds a packed RGB24 picture of one level. The size is computed as size_t so large pictures do
// not overflow int.
std::vector<uint8_t> rgb(int w, int h, uint8_t level) {
    return std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, level);
}

// The cases straddle the width steps: 320 gives 400000, 321 gives 1000000, 640 gives 1000000 and
// 641 gives 2000000. With a null path the result is a template with no file open and no path.
TEST(ClipWriter, EncoderSettingsFollowTheWidth) {
    struct Case {
        int width, height;
        int64_t bitRate;
    } cases[] = {{640, 480, 1000000}, {641, 480, 2000000},   {320, 240, 400000},
                 {321, 241, 1000000}, {1920, 1080, 2000000}, {17, 9, 400000}};
    for (const Case& c : cases) {
        OutputData* o = alloc_output_data(nullptr, c.width, c.height, nullptr);
        ASSERT_NE(nullptr, o) << c.width;
        EXPECT_EQ(c.bitRate, o->encoder->bit_rate) << c.width;
        EXPECT_EQ(AV_CODEC_ID_MPEG4, o->encoder->codec_id);
        EXPECT_EQ(15, o->encoder->gop_size);
        EXPECT_EQ(0, av_cmp_q(o->encoder->time_base, AVRational{1, 30}));
        EXPECT_EQ(AV_PIX_FMT_YUV420P, o->encoder->pix_fmt);
        EXPECT_TRUE(o->encoder->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
        EXPECT_EQ(200000, o->encodeBufferSize);
        EXPECT_EQ(0, o->fileOpen);
        EXPECT_EQ(nullptr, fw_output_path(o));
        // free_output_data also sets the caller's pointer to null.
        free_output_data(&o);
        EXPECT_EQ(nullptr, o);
    }
    free_output_data(nullptr); // a null address is ignored
}

// "Nearly full" means used >= (size / 10) * 8 in integer arithmetic. For 200000 the bound is
// 160000. For 19 the bound is 1 * 8 = 8 rather than 80 % of 19 (15.2), so 8 counts and 7 does not.
TEST(ClipWriter, BufferGrowsAtEightyPercentInWholeTenths) {
    EXPECT_TRUE(fw_encode_buffer_nearly_full(160000, 200000));
    EXPECT_FALSE(fw_encode_buffer_nearly_full(159999, 200000));
    EXPECT_TRUE(fw_encode_buffer_nearly_full(8, 19)); // (19 / 10) * 8 = 8
    EXPECT_FALSE(fw_encode_buffer_nearly_full(7, 19));
}

TEST(ClipWriter, LargePictureEnlargesTheBufferAndWarns) {
    TempDir dir;
    LogRecorder rec;
    const int w = 1920, h = 1080;
    OutputData* o = alloc_output_data(dir.file("big.mp4").c_str(), w, h, LogRecorder::callback);
    ASSERT_NE(nullptr, o);
    // Noise defeats the encoder: the first key picture is far above 160000 bytes.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    // A fixed linear congruential sequence. Its top byte gives each pixel, so the noise is the
    // same on every run.
    uint32_t s = 12345;
    for (auto& b : px)
        b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
    ASSERT_EQ(0, encode_and_write_rgb(o, px.data(), w, h, 0));
    EXPECT_TRUE(rec.containsAt(30, "Encoder almost filled up buffer: ")) << rec.all();
    EXPECT_TRUE(rec.containsAt(30, "...encoding buffer enlarged to: 400000")) << rec.all();
    // This is ">=" rather than "==" because the buffer may be enlarged more than once for one
    // picture.
    EXPECT_GE(o->encodeBufferSize, 400000);
    free_output_data(&o);
    fwtest::Probe p;
    ASSERT_TRUE(fwtest::probeVideo(dir.file("big.mp4"), &p));
    EXPECT_EQ(1u, p.times.size());
}

// Millisecond times become pts on the 1/30 s grid, counted from the first picture. A picture that
// lands on an already used pts returns 1 and is not written, which is why four of the five
// pictures count.
TEST(ClipWriter, RgbTimesBecomeThirtiethsAndReadBack) {
    TempDir dir;
    LogRecorder rec;
    std::string path = dir.file("times.mp4");
    OutputData* o = alloc_output_data(path.c_str(), 64, 48, LogRecorder::callback);
    ASSERT_NE(nullptr, o);
    ASSERT_EQ(1, o->fileOpen);
    EXPECT_EQ(path, fw_output_path(o));
    auto px = rgb(64, 48, 100);
    EXPECT_EQ(0, encode_and_write_rgb(o, px.data(), 64, 48, 16));   // pts 0
    EXPECT_EQ(0, encode_and_write_rgb(o, px.data(), 64, 48, 17));   // pts 1
    EXPECT_EQ(1, encode_and_write_rgb(o, px.data(), 64, 48, 20));   // pts 1 again
    EXPECT_EQ(0, encode_and_write_rgb(o, px.data(), 64, 48, 1000)); // pts 30
    // A picture of another size is converted on the way in.
    auto small = rgb(33, 17, 50);
    // The 33x17 picture is scaled to the encoder's 64x48, so the file keeps one size throughout.
    EXPECT_EQ(0, encode_and_write_rgb(o, small.data(), 33, 17, 3000)); // pts 90
    EXPECT_EQ(4, o->framesWritten);
    free_output_data(&o);
    fwtest::Probe p;
    ASSERT_TRUE(fwtest::probeVideo(path, &p));
    EXPECT_EQ(64, p.width);
    EXPECT_EQ(48, p.height);
    ASSERT_EQ(4u, p.times.size());
    const double want[] = {0.0, 1.0 / 30, 1.0, 3.0};
    for (size_t i = 0; i < 4; i++)
        EXPECT_NEAR(want[i], p.times[i], 1e-6) << i;
}

// Frames whose width, height or pixel format differ from the encoder's 64x48 YUV420P are refused
// with 1. This holds for YUVJ420P too, even though its layout matches.
TEST(ClipWriter, PicturesThatDoNotFitTheEncoderAreRefused) {
    TempDir dir;
    LogRecorder rec;
    OutputData* o = alloc_output_data(dir.file("fit.mp4").c_str(), 64, 48, LogRecorder::callback);
    ASSERT_NE(nullptr, o);
    struct Case {
        int w, h, fmt;
    } cases[] = {{32, 48, AV_PIX_FMT_YUV420P},
                 {64, 47, AV_PIX_FMT_YUV420P},
                 {64, 48, AV_PIX_FMT_YUVJ420P},
                 {64, 48, AV_PIX_FMT_NV12}};
    for (const Case& c : cases) {
        AVFrame* f;
        uint8_t* b;
        ASSERT_EQ(0, fw_picture_alloc(&f, &b, c.w, c.h, c.fmt));
        f->pts = 1;
        EXPECT_EQ(1, encode_and_write_frame(o, f));
        fw_picture_free(&f, &b);
    }
    EXPECT_TRUE(rec.containsAt(40, "does not fit the encoder")) << rec.all();
    EXPECT_EQ(0, o->framesWritten);
    // A null frame is also refused with 1.
    EXPECT_EQ(1, encode_and_write_frame(o, nullptr));
    free_output_data(&o);
    // Nothing was written, so freeing the writer removes the file it had created.
    EXPECT_FALSE(exists(dir.file("fit.mp4")));
}

// A template has no file, so writing to it returns 1. A file that was opened but got no pictures
// is removed when the writer is freed, which leaves the directory empty.
TEST(ClipWriter, TemplatesAndEmptyClipsLeaveNoFile) {
    TempDir dir;
    OutputData* t = alloc_output_data(nullptr, 64, 48, nullptr);
    ASSERT_NE(nullptr, t);
    auto px = rgb(64, 48, 1);
    EXPECT_EQ(1, encode_and_write_rgb(t, px.data(), 64, 48, 0)); // no file: nothing written
    free_output_data(&t);

    std::string path = dir.file("empty.mp4");
    OutputData* o = alloc_output_data(path.c_str(), 64, 48, nullptr);
    ASSERT_NE(nullptr, o);
    EXPECT_TRUE(exists(path));
    free_output_data(&o);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(dir.list().empty());
}

TEST(ClipWriter, ExistingFilesAreNeverOverwritten) {
    TempDir dir;
    LogRecorder rec;
    std::string path = dir.file("keep.mp4");
    FILE* f = fopen(path.c_str(), "w");
    fputs("precious", f);
    fclose(f);
    // An existing path is never reused: allocation fails with a logged reason and the file's
    // contents stay as they were.
    OutputData* o = alloc_output_data(path.c_str(), 64, 48, LogRecorder::callback);
    EXPECT_EQ(nullptr, o);
    EXPECT_TRUE(rec.containsAt(40, "Could not open the output file " + path)) << rec.all();
    EXPECT_EQ("precious", fwtest::readFile(path));
}

TEST(ClipWriter, OutputPathsAreLocalFilesWhateverTheirText) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // The test switches into the temporary directory so that the relative names below land there.
    // The old directory is restored at the end.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    auto px = rgb(64, 48, 9);
    // Protocol names stay part of a file name: nothing reaches standard
    // output or another protocol.
    for (const char* name : {"pipe:1", "file:x.mp4", "tcp:127.0.0.1:9"}) {
        testing::internal::CaptureStdout();
        OutputData* o = alloc_output_data(name, 64, 48, nullptr);
        ASSERT_NE(nullptr, o) << name;
        EXPECT_EQ(0, encode_and_write_rgb(o, px.data(), 64, 48, 0));
        free_output_data(&o);
        // Nothing may reach standard output, which rules out "pipe:1" being taken as a pipe.
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        EXPECT_TRUE(exists(dir.file(name))) << name;
    }
    ASSERT_EQ(0, chdir(cwd));
}

// Each case makes one finishing step fail while the writer is freed. The log names that step with
// the fixed prefix "Could not finish the clip <path>: ", says nothing about removal, and the file
// stays on disk.
TEST(ClipWriter, AClipThatCannotBeFinishedIsReportedWithTheStepThatFailed) {
    // A recording's clip keeps the pictures it got; only jobs remove theirs.
    struct Case {
        FwFaultStep step;
        const char* message;
        int alsoFailing = -1; // a later step that fails too: the first failure is the one reported
    } cases[] = {
        {FW_FAULT_TRAILER, "writing the trailer failed (Input/output error)"},
        {FW_FAULT_FLUSH, "flushing the file failed (Input/output error)"},
        {FW_FAULT_CLOSE, "closing the file failed (Input/output error)"},
        {FW_FAULT_FLUSH, "flushing the file failed (Input/output error)", FW_FAULT_CLOSE},
    };
    auto px = rgb(64, 48, 77);
    for (const Case& c : cases) {
        TempDir dir;
        LogRecorder rec;
        std::string path = dir.file("clip.mp4");
        OutputData* o = alloc_output_data(path.c_str(), 64, 48, LogRecorder::callback);
        ASSERT_NE(nullptr, o);
        ASSERT_EQ(0, encode_and_write_rgb(o, px.data(), 64, 48, 0));
        {
            fwtest::Fault fault(c.step, 0);
            // A second fault is armed only when the case asks for it. The last case checks that
            // the flush failure, not the close failure, is the one reported.
            std::unique_ptr<fwtest::Fault> also(c.alsoFailing >= 0 ? new fwtest::Fault(c.alsoFailing, 0) : nullptr);
            free_output_data(&o);
        }
        EXPECT_TRUE(rec.containsAt(40, "Could not finish the clip " + path + ": " + c.message)) << rec.all();
        EXPECT_FALSE(rec.contains("removed")) << rec.all();
        EXPECT_TRUE(exists(path)) << c.message;
    }
}

// fw_picture_copy is compared with av_image_copy over the whole destination buffer. Both buffers
// are first filled with 0xA5, so any byte one copy touches and the other does not shows up as a
// difference.
TEST(ClipWriter, PictureCopyGivesFfmpegsBytesForEveryLayout) {
    // Planes laid out alike (copied in one piece) and unlike (row by row),
    // odd sizes, two-plane and packed formats, and a palette format.
    struct Case {
        int w, h, fmt, srcAlign; // srcAlign 1: the same layout as the copy
    } cases[] = {
        {1920, 1080, AV_PIX_FMT_YUV420P, 1}, {1920, 1080, AV_PIX_FMT_YUV420P, 64}, {161, 121, AV_PIX_FMT_YUV420P, 1},
        {161, 121, AV_PIX_FMT_YUV420P, 32},  {161, 121, AV_PIX_FMT_NV12, 1},       {161, 121, AV_PIX_FMT_NV12, 16},
        {33, 17, AV_PIX_FMT_RGB24, 1},       {33, 17, AV_PIX_FMT_RGB24, 64},       {33, 17, AV_PIX_FMT_YUVJ422P, 1},
        {33, 17, AV_PIX_FMT_PAL8, 1}};
    for (const Case& c : cases) {
        AVFrame* src = av_frame_alloc();
        ASSERT_NE(nullptr, src);
        src->width = c.w;
        src->height = c.h;
        src->format = c.fmt;
        ASSERT_EQ(0, av_frame_get_buffer(src, c.srcAlign));
        // The seed differs per case. Every byte of every source buffer is filled, padding
        // included, so a copy that took padding instead of pixels would not match.
        uint32_t seed = static_cast<uint32_t>(c.w * 31 + c.fmt);
        // The loop walks up to four buffers and stops at the first empty one. For PAL8 the second
        // buffer is the palette.
        for (int p = 0; p < 4 && src->buf[p]; p++)
            for (size_t i = 0; i < src->buf[p]->size; i++)
                src->buf[p]->data[i] = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        AVFrame *ours, *theirs;
        uint8_t *oursBuffer, *theirsBuffer;
        ASSERT_EQ(0, fw_picture_alloc(&ours, &oursBuffer, c.w, c.h, c.fmt));
        ASSERT_EQ(0, fw_picture_alloc(&theirs, &theirsBuffer, c.w, c.h, c.fmt));
        const int size = fw_picture_buffer_size(c.w, c.h, c.fmt);
        memset(oursBuffer, 0xA5, static_cast<size_t>(size));
        memset(theirsBuffer, 0xA5, static_cast<size_t>(size));
        fw_picture_copy(ours, src, c.fmt, c.w, c.h);
        av_image_copy(theirs->data, theirs->linesize, const_cast<const uint8_t**>(src->data), src->linesize,
                      static_cast<AVPixelFormat>(c.fmt), c.w, c.h);
        EXPECT_EQ(0, memcmp(oursBuffer, theirsBuffer, static_cast<size_t>(size)))
            << c.w << "x" << c.h << " format " << c.fmt << " align " << c.srcAlign;
        fw_picture_free(&ours, &oursBuffer);
        fw_picture_free(&theirs, &theirsBuffer);
        av_frame_free(&src);
    }
}

// Into a picture padded as the source is, the copy takes the bytes between
// rows along; the pixel bytes are still FFmpeg's.
TEST(ClipWriter, PictureCopyIntoAPaddedPictureGivesFfmpegsPixelBytes) {
    struct Case {
        int w, h, fmt;
    } cases[] = {{1, 2, AV_PIX_FMT_YUV440P10LE}, {161, 121, AV_PIX_FMT_YUV420P}, {33, 17, AV_PIX_FMT_NV12}};
    for (const Case& c : cases) {
        AVFrame* frames[3];
        for (AVFrame*& f : frames) {
            f = av_frame_alloc();
            ASSERT_NE(nullptr, f);
            f->width = c.w;
            f->height = c.h;
            f->format = c.fmt;
            // All three frames use 64-byte alignment, so their line sizes agree (checked for each
            // plane below).
            ASSERT_EQ(0, av_frame_get_buffer(f, 64));
        }
        AVFrame *src = frames[0], *ours = frames[1], *theirs = frames[2];
        uint32_t seed = 7;
        for (int p = 0; p < 4 && src->buf[p]; p++)
            for (size_t i = 0; i < src->buf[p]->size; i++)
                src->buf[p]->data[i] = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        fw_picture_copy(ours, src, c.fmt, c.w, c.h);
        av_image_copy(theirs->data, theirs->linesize, const_cast<const uint8_t**>(src->data), src->linesize,
                      static_cast<AVPixelFormat>(c.fmt), c.w, c.h);
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(c.fmt));
        for (int p = 0; p < av_pix_fmt_count_planes(static_cast<AVPixelFormat>(c.fmt)); p++) {
            ASSERT_EQ(ours->linesize[p], theirs->linesize[p]);
            // Chroma rows are rounded up with a negative shift. For h = 121 with log2_chroma_h 1,
            // -((-121) >> 1) = -(-61) = 61 rows. The shift rounds toward minus infinity, which is
            // what makes the result round up.
            const int rows = p == 1 || p == 2 ? -((-c.h) >> d->log2_chroma_h) : c.h;
            // Only the pixel bytes of each row are compared. Our copy takes the source's padding
            // along and av_image_copy does not, so the bytes past this width may differ.
            const int bytes = av_image_get_linesize(static_cast<AVPixelFormat>(c.fmt), c.w, p);
            for (int r = 0; r < rows; r++)
                EXPECT_EQ(0, memcmp(ours->data[p] + r * ours->linesize[p], theirs->data[p] + r * theirs->linesize[p],
                                    static_cast<size_t>(bytes)))
                    << c.w << "x" << c.h << " format " << c.fmt << " plane " << p << " row " << r;
        }
        for (AVFrame*& f : frames)
            av_frame_free(&f);
    }
}

// A conversion is set up only when the source size or format differs from the encoder's. A
// matching source gets neither a scaler nor a frame, while a differing one gets a scaler and a
// frame of the encoder's 64x48.
TEST(ClipWriter, ConversionIsMadeOnlyWhenNeeded) {
    OutputData* o = alloc_output_data(nullptr, 64, 48, nullptr);
    ASSERT_NE(nullptr, o);
    ConversionData* same = alloc_conversion_data(64, 48, AV_PIX_FMT_YUV420P, o);
    ASSERT_NE(nullptr, same);
    EXPECT_EQ(0, same->needed);
    EXPECT_EQ(nullptr, same->scaler);
    EXPECT_EQ(nullptr, same->frame);
    ConversionData* other = alloc_conversion_data(640, 480, AV_PIX_FMT_YUVJ422P, o);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(1, other->needed);
    EXPECT_NE(nullptr, other->scaler);
    ASSERT_NE(nullptr, other->frame);
    EXPECT_EQ(64, other->frame->width);
    EXPECT_EQ(48, other->frame->height);
    // A full-range grey stays grey after conversion to the encoder's format.
    AVFrame* f;
    uint8_t* b;
    ASSERT_EQ(0, fw_picture_alloc(&f, &b, 640, 480, AV_PIX_FMT_YUVJ422P));
    // YUVJ422P chroma planes are half width but full height, so line size times 480 fills each
    // plane exactly.
    memset(f->data[0], 255, static_cast<size_t>(f->linesize[0]) * 480);
    memset(f->data[1], 128, static_cast<size_t>(f->linesize[1]) * 480);
    memset(f->data[2], 128, static_cast<size_t>(f->linesize[2]) * 480);
    // fw_convert returns the conversion's own frame rather than a new one.
    AVFrame* out = fw_convert(other, f);
    ASSERT_EQ(other->frame, out);
    // Full-range white (255) maps to about 235, the top of the limited luma range 16 to 235. A
    // tolerance of 2 allows for scaler rounding.
    EXPECT_NEAR(235, out->data[0][0], 2);    // limited-range white
    EXPECT_EQ(nullptr, fw_convert(same, f)); // not the source it was made for
    fw_picture_free(&f, &b);
    free_conversion_data(&same);
    free_conversion_data(&other);
    EXPECT_EQ(nullptr, other);
    // free_conversion_data accepts a null address.
    free_conversion_data(nullptr);
    free_output_data(&o);
}

} // namespace
