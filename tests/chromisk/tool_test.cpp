/*
 * Tests for the chromisk-masks tool: the binary PNM reader and writer, the pipeline that turns a
 * generated scene into foreground and shadow masks, and the command line run in-process with its
 * output captured. Each pipeline and command test works in its own folder under the test temp dir.
 * Parsing cases check both the refusal and a non-empty error. Command cases check status 1 and a
 * message fragment in the captured error stream. Some tests read /dev/zero, /dev/full, a pipe
 * through /proc/self/fd and the effective user id, so they need a Unix-like system with those
 * paths.
 */
#include "tools/chromisk/command.hpp"
#include "tools/chromisk/pipeline.hpp"
#include "tools/chromisk/pnm.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace chromisk_tool;
using namespace std::string_literals;

namespace {

// Copies each char as one byte, so NUL and high bytes pass through unchanged; the "s" literals in
// the cases keep embedded \x00 that a plain char pointer would cut off.
std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Pnm, ParsesHeadersWithCommentsAndRescalesSmallMaxima) {
    Picture p;
    std::string err;
    // A comment line between the magic and the width must be skipped, and a maximum of 255 leaves
    // samples as they are.
    ASSERT_TRUE(parsePnm(bytes("P5\n# made by hand\n3 1\n255\n\x01\x02\x03"), p, err)) << err;
    EXPECT_EQ(p.width, 3);
    EXPECT_EQ(p.channels, 1);
    EXPECT_EQ(p.pixels, (std::vector<uint8_t>{1, 2, 3}));
    // Blanks alone separate the fields here, and a maximum of 15 is stretched to 0..255: 15
    // becomes 255 and 5 becomes 5*255/15 = 85.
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
        {"more pixel bytes than allowed", "P6\n16384 16384\n255\n"},
        {"endless blanks", "P5" + std::string(kMaxHeaderBytes + 1, ' ')},
        {"endless comment", "P5 #" + std::string(kMaxHeaderBytes + 1, 'x')},
    };
    // Every malformed input must both fail and leave a non-empty message in err.
    for (const auto& c : cases) {
        Picture p;
        std::string err;
        EXPECT_FALSE(parsePnm(bytes(c.data), p, err)) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
    }
}

TEST(Pnm, ReadsNoFurtherThanTheHeaderAnnounces) {
    Picture p;
    std::string err;
    // A device without end is refused at its first bytes.
    EXPECT_FALSE(readPnm("/dev/zero", p, err));
    EXPECT_NE(err.find("not a binary"), std::string::npos) << err;

    // A stream that keeps coming after a valid header: the read returns with
    // the announced pixels instead of waiting for an end that never comes.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Once the read end is closed, the writer's next write would raise SIGPIPE and end the whole
    // test process; ignored, the write fails instead and the loop below stops.
    std::signal(SIGPIPE, SIG_IGN);
    // The header announces a 2x2 grey picture; after it come endless 256-byte blocks whose first
    // four bytes are the only pixels readPnm should take.
    std::thread writer([fd = fds[1]] {
        const std::string header = "P5 2 2 255\n";
        if (::write(fd, header.data(), header.size()) < 0) return;
        const unsigned char data[256] = {7, 8, 9, 10};
        while (::write(fd, data, sizeof data) > 0) {}
        ::close(fd);
    });
    // The /proc/self/fd path lets readPnm open the pipe's read end by name.
    const bool ok = readPnm("/proc/self/fd/" + std::to_string(fds[0]), p, err);
    ::close(fds[0]); // ends the writer
    // The join comes after the close, since the writer only stops when its write fails.
    writer.join();
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(p.pixels, (std::vector<uint8_t>{7, 8, 9, 10}));
}

std::string freshDir(const char* name) {
    // The process id keeps concurrent runs of the binary apart. The mkdir result is ignored, so a
    // folder left from before is reused.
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
    // The first frame has no learnt background, so all 64*48 = 3072 pixels are foreground.
    EXPECT_EQ(results[0].foreground, 64 * 48); // a new model has no background yet
    // By frame 9 the model has settled: fewer than 3072/100 = 30 foreground pixels.
    EXPECT_LT(results[9].foreground, 64 * 48 / 100);

    // Only the last frame's written masks are compared with where the scene placed the object and
    // its shadow.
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
            // The object box is tested first, so pixels where the two boxes overlap count as
            // object, not shadow.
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
    // Over 90% of the object must be foreground and over 70% of the shadow box marked as shadow;
    // with 3000 pixels outside, at most 3000/50 + 40 = 100 may be marked there.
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
    // Frame 0 is moved aside so the second writeScene into the same folder cannot replace it.
    ASSERT_EQ(std::rename(a[0].c_str(), first.c_str()), 0);
    ASSERT_TRUE(writeScene(dir, big, b, err));
    std::vector<FrameResult> results;
    // Widths 16 and 20 differ, so the second frame is refused.
    EXPECT_FALSE(runSequence({first, b[0]}, dir, Settings(), results, err));
    EXPECT_NE(err.find("size differs"), std::string::npos) << err;
    EXPECT_FALSE(runSequence({dir + "/missing.ppm"}, dir, Settings(), results, err));
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

// Runs the command line with its output and messages captured.
struct Command {
    int status = -1;
    std::string out, err;

    // The program name is prepended as argv[0]; argv points into args, which lives until
    // runCommand returns.
    explicit Command(std::vector<std::string> args) {
        args.insert(args.begin(), "chromisk-masks");
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        // Temporary files stand in for stdout and stderr; slurp rewinds each, reads it whole and
        // closes it.
        std::FILE* o = std::tmpfile();
        std::FILE* e = std::tmpfile();
        status = chromisk_tool::runCommand(static_cast<int>(argv.size()), argv.data(), o, e);
        out = slurp(o);
        err = slurp(e);
    }
    static std::string slurp(std::FILE* f) {
        std::string s;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;)
            s.push_back(static_cast<char>(c));
        std::fclose(f);
        return s;
    }
};

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(Command, GenerateAndRunCreateMissingFolders) {
    const std::string base = freshDir("folders");
    // Neither new/frames nor new/masks exists yet, and neither does new, so both commands must
    // create nested folders.
    const std::string frames = base + "/new/frames", masks = base + "/new/masks";
    const Command gen({"generate", frames, "--frames", "2", "--size", "16x12"});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const Command run({"run", masks, framePath(frames, "frame", 0, "ppm"), framePath(frames, "frame", 1, "ppm")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("frame 1: foreground"), std::string::npos) << run.out;
    EXPECT_TRUE(exists(framePath(masks, "shadow", 1, "pgm")));
}

TEST(Command, EveryFailureIsOneMessageAndStatusOne) {
    const std::string dir = freshDir("failures");
    ASSERT_EQ(Command({"generate", dir, "--frames", "2", "--size", "16x12"}).status, 0);
    const std::string f0 = framePath(dir, "frame", 0, "ppm"), f1 = framePath(dir, "frame", 1, "ppm");
    const std::string out = dir + "/out";
    // A header that announces far more pixels than the file holds.
    const std::string shortFrame = dir + "/short.pgm";
    // The header announces 16000x16000 grey samples but one byte follows.
    std::FILE* f = std::fopen(shortFrame.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("P5 16000 16000 255\n\x01", f);
    std::fclose(f);
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"a folder among the frames", {"run", out, f0, dir, f1}, "is a directory"},
        {"a device as a frame", {"run", out, f0, "/dev/zero"}, "not a binary"},
        {"a missing frame", {"run", out, dir + "/missing.ppm"}, "cannot open"},
        {"a truncated frame", {"run", out, shortFrame}, "truncated"},
        {"output folder is a file", {"run", f0, f1}, "cannot create the folder"},
        {"generate under a file", {"generate", f0 + "/sub"}, "cannot create the folder"},
        {"unknown command", {"mix", out, f0}, "usage"},
        {"no frames", {"run", out}, "usage"},
        {"bad option", {"run", out, f0, "--ksize", "4"}, "usage"},
        // A bad argument names itself.
        {"an even kernel size", {"run", out, f0, "--ksize", "4"}, "--ksize does not take \"4\""},
        {"an unknown option", {"run", out, f0, "--fast"}, "unknown option \"--fast\""},
        {"an option without its value", {"run", out, f0, "--alpha"}, "--alpha needs a value"},
        {"a size too small", {"generate", dir + "/small", "--size", "4x4"}, "--size does not take \"4x4\""},
        {"unknown command named", {"mix", out, f0}, "unknown command \"mix\""},
        {"no command", {}, "no command given"},
        {"a command without its folder", {"run"}, "run needs a folder"},
    };
    // One run per case: each must fail with status 1 and carry its fragment. "bad option" and "an
    // even kernel size" use the same arguments, so that one error must hold both the usage text
    // and the named argument.
    for (const auto& c : cases) {
        const Command cmd(c.args);
        EXPECT_EQ(cmd.status, 1) << c.what;
        EXPECT_NE(cmd.err.find(c.message), std::string::npos) << c.what << ": " << cmd.err;
    }
    // The frame before the folder was still processed.
    EXPECT_TRUE(exists(framePath(out, "foreground", 0, "pgm")));
}

// A mask that cannot be created or written says why. Root writes into a read-only folder, so
// there a link to a missing folder stands in for it.
TEST(Command, AMaskThatCannotBeWrittenSaysWhy) {
    const std::string dir = freshDir("unwritable");
    ASSERT_EQ(Command({"generate", dir, "--frames", "1", "--size", "16x12"}).status, 0);
    const std::string frame = framePath(dir, "frame", 0, "ppm");
    const std::string inTheWay = dir + "/in the way", locked = dir + "/locked";
    ASSERT_EQ(::mkdir(inTheWay.c_str(), 0700), 0);
    // A folder at the exact path of the first foreground mask makes creating that file fail.
    ASSERT_EQ(::mkdir(framePath(inTheWay, "foreground", 0, "pgm").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::symlink((dir + "/missing/x.pgm").c_str(), framePath(locked, "foreground", 0, "pgm").c_str()), 0);
    } else {
        // 0500 leaves the folder readable and searchable but not writable for its owner.
        ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
    }
    const struct {
        std::string folder;
        std::string message;
    } cases[] = {
        {inTheWay, "cannot create " + framePath(inTheWay, "foreground", 0, "pgm") + ": Is a directory"},
        {locked, "cannot create " + framePath(locked, "foreground", 0, "pgm") + ": " +
                     (root ? "No such file or directory" : "Permission denied")},
    };
    for (const auto& c : cases) {
        // Both cases run the single generated frame, so the failure comes from the first mask
        // written.
        const Command cmd({"run", c.folder, frame});
        EXPECT_EQ(cmd.status, 1) << c.folder;
        EXPECT_NE(cmd.err.find(c.message), std::string::npos) << cmd.err;
    }
    ::chmod(locked.c_str(), 0700);

    // The last bytes reach a file when it is closed: a full device refuses them there.
    Picture pic;
    // A 2x1 grey picture: the smallest data worth writing.
    pic.width = 2;
    pic.height = 1;
    pic.channels = 1;
    pic.pixels = {0, 255};
    std::string error;
    if (exists("/dev/full")) {
        // Opening /dev/full succeeds and writes fail with ENOSPC, so the exact message must report
        // the failure with the device's path and the system's reason.
        EXPECT_FALSE(writePnm("/dev/full", pic, error));
        EXPECT_EQ(error, "cannot write /dev/full: No space left on device");
    }
    // The same picture written to an ordinary file succeeds, so the failure above came from the
    // device.
    EXPECT_TRUE(writePnm(dir + "/written.pgm", pic, error)) << error;
}

TEST(Command, HelpPrintsTheUsageAndDoesNothingElse) {
    const std::string dir = freshDir("help");
    const std::vector<std::string> cases[] = {
        {"--help"}, {"-h"}, {"generate", dir + "/scene", "--help"}, {"run", dir + "/masks", dir + "/f.ppm", "-h"}};
    for (const auto& args : cases) {
        const Command cmd(args);
        EXPECT_EQ(cmd.status, 0) << args.back();
        // rfind with position 0 matches only at the start, so the output must begin with the usage
        // line.
        EXPECT_EQ(cmd.out.rfind("usage: chromisk-masks generate DIR", 0), 0u) << cmd.out;
        EXPECT_EQ(cmd.err, "");
    }
    // Neither the generate folder nor the run folder may be created when help is asked for.
    EXPECT_FALSE(exists(dir + "/scene"));
    EXPECT_FALSE(exists(dir + "/masks"));
}

} // namespace
