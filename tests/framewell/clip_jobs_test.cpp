// Cutting a time range out of a file and joining files into one clip.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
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

long fileSize(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Runs body in a child process and gives its exit status (-1 when it did not
// exit normally). The child's log goes to standard error.
int inChild(const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Exit statuses of a job run in a child.
enum { kRefusedAndRemoved = 10, kSucceeded = 11, kOther = 12, kSkip = 77 };

// A job's outcome as the child reports it: -1 with the reason logged and no
// file left, or 0 with a file.
int outcome(int result, const std::string& out, const LogRecorder& rec) {
    fprintf(stderr, "%s", rec.all().c_str());
    if (result == -1 && fileSize(out) < 0 && rec.containsAt(40, "Could not")) return kRefusedAndRemoved;
    if (result == 0 && fileSize(out) > 0) return kSucceeded;
    return kOther;
}

void expectIncreasing(const std::vector<double>& t) {
    for (size_t i = 1; i < t.size(); i++)
        EXPECT_GT(t[i], t[i - 1]) << i;
}

// Every input of the suite, made once.
class ClipJobs : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ok_ = !fwtest::makeVideo(*dir_, "m.mp4", 320, 240, 30, 5, "-c:v mpeg4 -g 15").empty() &&
              !fwtest::makeVideo(*dir_, "j.avi", 176, 144, 25, 5, "-c:v mjpeg -pix_fmt yuvj420p").empty() &&
              !fwtest::makeVideo(*dir_, "n.mkv", 161, 121, 10, 5, "-c:v rawvideo -pix_fmt nv12").empty() &&
              !fwtest::makeVideo(*dir_, "f.mp4", 160, 120, 60, 5, "-c:v mpeg4 -g 30").empty() &&
              !fwtest::makeVideo(*dir_, "small.mp4", 160, 120, 30, 1, "-c:v mpeg4").empty() &&
              !fwtest::makeVideo(*dir_, "a.mp4", 320, 240, 30, 2, "-c:v mpeg4").empty() &&
              !fwtest::makeVideo(*dir_, "b.avi", 161, 121, 10, 1, "-c:v mjpeg -pix_fmt yuvj422p").empty() &&
              !fwtest::makeVideo(*dir_, "c.mp4", 640, 480, 30, 1, "-c:v mpeg4").empty() &&
              fwtest::runFfmpeg("-f lavfi -i sine=duration=1 -c:a aac '" + dir_->file("a.m4a") + "'") &&
              fwtest::runFfmpeg("-f lavfi -i testsrc2=size=160x120:rate=30 -t 2 -c:v mpeg4 -output_ts_offset 30000 '" +
                                dir_->file("late.ts") + "'");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(ok_) << "could not make the suite's media"; }
    static std::string media(const std::string& name) { return dir_->file(name); }

    TempDir out_; // each test's outputs
    static TempDir* dir_;
    static bool ok_;
};
TempDir* ClipJobs::dir_ = nullptr;
bool ClipJobs::ok_ = false;

TEST_F(ClipJobs, CutRangesOfManyInputsKeepTheirTimes) {
    struct Case {
        const char* name;
        int w, h;
        int startMs, endMs;
        size_t pictures; // inside [start, end], on the 1/30 s grid
    } cases[] = {
        // 30 fps: 2.0 .. 4.0 s inclusive.
        {"m.mp4", 320, 240, 2000, 4000, 61},
        // 25 fps motion JPEG (full-range) with a time base of 1/25.
        {"j.avi", 176, 144, 1000, 2000, 26},
        // Odd size, raw NV12, 10 fps; the range starts between pictures.
        {"n.mkv", 161, 121, 450, 1450, 10},
        // 60 fps: pictures closer than 1/30 s collide; every second one is kept.
        {"f.mp4", 160, 120, 1000, 1500, 16},
    };
    for (const Case& c : cases) {
        std::string in = media(c.name);
        std::string out = out_.file(std::string("cut_") + c.name + ".mp4");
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

TEST_F(ClipJobs, CutOfALongFileKeepsTimesPastThirtyTwoBits) {
    // A 1/90000 time base passes 2^31 after about 6.6 hours; the start of
    // this file sits beyond that.
    std::string in = media("late.ts");
    Probe src;
    ASSERT_TRUE(fwtest::probeVideo(in, &src));
    ASSERT_FALSE(src.times.empty());
    const int firstMs = static_cast<int>(src.times.front() * 1000 + 0.5);
    ASSERT_GT(firstMs, 30000000);
    std::string out = out_.file("late_cut.mp4");
    LogRecorder rec;
    ASSERT_EQ(0, create_sub_clip(in.c_str(), out.c_str(), firstMs + 500, firstMs + 1500, LogRecorder::callback))
        << rec.all();
    Probe p;
    ASSERT_TRUE(fwtest::probeVideo(out, &p));
    EXPECT_NEAR(31, static_cast<double>(p.times.size()), 1);
    ASSERT_FALSE(p.times.empty());
    EXPECT_NEAR(firstMs / 1000.0 + 0.5, p.times.front(), 0.05);
}

TEST_F(ClipJobs, CutFailuresReleaseEverythingAndLeaveNoFile) {
    TempDir& dir = out_;
    std::string in = media("small.mp4");
    std::string other = dir.file("other.mp4");
    FILE* f = fopen(other.c_str(), "w");
    fputs("keep me", f);
    fclose(f);
    struct Case {
        std::string in, out;
        int start, end;
        const char* message;
    } cases[] = {
        {media("a.m4a"), dir.file("o1.mp4"), 0, 1000, "Couldn't allocate the input data structure"},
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

TEST_F(ClipJobs, JoinedFilesOfDifferentSizesKeepTheirOffsets) {
    std::string a = media("a.mp4"), b = media("b.avi"), c = media("c.mp4");
    const char* paths[] = {a.c_str(), b.c_str(), c.c_str()};
    const int offsets[] = {0, 500, 100};
    std::string out = out_.file("joined.mp4");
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

TEST_F(ClipJobs, JoinRefusesBadCountsMissingFilesAndOutputs) {
    TempDir& dir = out_;
    std::string a = media("small.mp4");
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

namespace {

// The two jobs, each writing a clip of a few hundred kilobytes.
struct Job {
    const char* name;
    std::function<int(const std::string& out)> run;
};

std::vector<Job> jobs(const std::function<std::string(const std::string&)>& media) {
    return {
        {"cut",
         [media](const std::string& out) {
             return create_sub_clip(media("m.mp4").c_str(), out.c_str(), 0, 5000, LogRecorder::callback);
         }},
        {"join",
         [media](const std::string& out) {
             std::string a = media("a.mp4"), m = media("m.mp4");
             const char* paths[] = {a.c_str(), m.c_str()};
             const int offsets[] = {0, 100};
             return create_clip(2, paths, offsets, 0, 5000, out.c_str(), LogRecorder::callback);
         }},
    };
}

} // namespace

TEST_F(ClipJobs, AJobThatCannotCompleteItsFileFailsAndRemovesIt) {
    for (const Job& job : jobs(media)) {
        std::string full = out_.file(std::string(job.name) + "_full.mp4");
        LogRecorder rec;
        ASSERT_EQ(0, job.run(full)) << job.name << rec.all();
        const long size = fileSize(full);
        ASSERT_GT(size, 100000) << job.name;
        // Limits that stop the first write, one in the middle, the last byte
        // of the index written at the end, and one that just fits.
        struct Limit {
            long bytes;
            int status;
        } limits[] = {{4096, kRefusedAndRemoved},
                      {size / 2, kRefusedAndRemoved},
                      {size - 1, kRefusedAndRemoved},
                      {size, kSucceeded}};
        for (const Limit& limit : limits) {
            std::string out = out_.file(std::string(job.name) + "_" + std::to_string(limit.bytes) + ".mp4");
            int status = inChild([&]() -> int {
                LogRecorder childLog;
                signal(SIGXFSZ, SIG_IGN); // writes past the limit fail with EFBIG instead
                rlimit r = {static_cast<rlim_t>(limit.bytes), static_cast<rlim_t>(limit.bytes)};
                if (setrlimit(RLIMIT_FSIZE, &r) != 0) return kOther;
                return outcome(job.run(out), out, childLog);
            });
            EXPECT_EQ(limit.status, status) << job.name << " limited to " << limit.bytes << " bytes";
        }
        Probe whole, fitted;
        ASSERT_TRUE(fwtest::probeVideo(full, &whole));
        ASSERT_TRUE(
            fwtest::probeVideo(out_.file(std::string(job.name) + "_" + std::to_string(size) + ".mp4"), &fitted));
        EXPECT_EQ(whole.times, fitted.times) << job.name;
    }
}

TEST_F(ClipJobs, AJobOnAFullFileSystemFailsAndRemovesItsFile) {
    // A small file system of our own, mounted in a private mount namespace
    // of a child process, nearly filled before the job runs.
    for (const Job& job : jobs(media)) {
        std::string mountPoint = out_.file(std::string("small_") + job.name);
        ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0700));
        int status = inChild([&]() -> int {
            if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kSkip;
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkip;
            if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) return kSkip;
            FILE* filler = fopen((mountPoint + "/filler").c_str(), "wb");
            if (!filler) return kOther;
            std::string block(160 * 1024, 'f');
            fwrite(block.data(), 1, block.size(), filler);
            fclose(filler);
            LogRecorder childLog;
            std::string out = mountPoint + "/clip.mp4";
            int result = outcome(job.run(out), out, childLog);
            umount(mountPoint.c_str());
            return result;
        });
        rmdir(mountPoint.c_str());
        if (status == kSkip) GTEST_SKIP() << "this machine does not let a test mount a small file system";
        EXPECT_EQ(kRefusedAndRemoved, status) << job.name;
    }
}

TEST_F(ClipJobs, AJobWhoseConversionEncoderOrFileFailsGivesMinusOneAndRemovesItsFile) {
    // Both jobs convert: the cut's input is full-range motion JPEG, the
    // join's second file 4:2:2 at another size (its first file needs none).
    const std::string cutIn = media("j.avi"), a = media("a.mp4"), b = media("b.avi");
    const std::vector<Job> converting = {
        {"cut",
         [cutIn](const std::string& out) {
             return create_sub_clip(cutIn.c_str(), out.c_str(), 0, 5000, LogRecorder::callback);
         }},
        {"join",
         [a, b](const std::string& out) {
             const char* paths[] = {a.c_str(), b.c_str()};
             const int offsets[] = {0, 100};
             return create_clip(2, paths, offsets, 0, 5000, out.c_str(), LogRecorder::callback);
         }},
    };
    // Conversion and encoder fail after three pictures went through, so the
    // file removed is not an empty one.
    struct Case {
        FwFaultStep step;
        int after;
        const char* logged; // before the job finishes, if anything
        const char* finish;
    } cases[] = {
        {FW_FAULT_CONVERT, 3, nullptr, "a picture could not be written; the file was removed"},
        {FW_FAULT_ENCODE, 3, "Encoding frame failed with error code -5",
         "a picture could not be written; the file was removed"},
        {FW_FAULT_TRAILER, 0, nullptr, "writing the trailer failed (Input/output error); the file was removed"},
        {FW_FAULT_FLUSH, 0, nullptr, "flushing the file failed (Input/output error); the file was removed"},
        {FW_FAULT_CLOSE, 0, nullptr, "closing the file failed (Input/output error); the file was removed"},
    };
    for (const Job& job : converting)
        for (const Case& c : cases) {
            const std::string out = out_.file(std::string(job.name) + "_" + std::to_string(c.step) + ".mp4");
            LogRecorder rec;
            int result;
            {
                fwtest::Fault fault(c.step, c.after);
                result = job.run(out);
            }
            EXPECT_EQ(-1, result) << job.name << " " << c.finish;
            EXPECT_FALSE(exists(out)) << job.name << " " << c.finish;
            if (c.logged) {
                EXPECT_TRUE(rec.containsAt(40, c.logged)) << job.name << rec.all();
            }
            EXPECT_TRUE(rec.containsAt(40, "Could not finish the clip " + out + ": " + c.finish))
                << job.name << rec.all();
        }
    // Disarmed, the same jobs succeed.
    for (const Job& job : converting) {
        LogRecorder rec;
        EXPECT_EQ(0, job.run(out_.file(std::string(job.name) + "_whole.mp4"))) << job.name << rec.all();
    }
}
