/*
 * Parses the chromisk-masks command line and dispatches to writeScene or runSequence. runCommand
 * checks for help, then the command word and folder, and hands argv to generate or run, which walk
 * the options from argv[3]. Every error path returns through usage or fail, so each failure is one
 * line on err (plus the usage for bad arguments) and status 1. Results are printed to out only
 * after the pipeline call succeeds.
 */
#include "tools/chromisk/command.hpp"

#include "tools/chromisk/pipeline.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace chromisk_tool {

namespace {

void printUsage(std::FILE* to) {
    std::fprintf(to, "usage: chromisk-masks generate DIR [--frames N] [--size WxH] [--seed S]\n"
                     "       chromisk-masks run OUTDIR FRAME... [--alpha A] [--sigma S] [--ksize K] [--no-shadows] "
                     "[--adaptive]\n"
                     "       chromisk-masks --help | -h\n");
}

// A bad command line: what is wrong, then the usage, and status 1 as for every failure.
int usage(std::FILE* err, const std::string& wrong) {
    std::fprintf(err, "chromisk-masks: %s\n", wrong.c_str());
    printUsage(err);
    return 1;
}

// The bad option at argv[i]: an unknown one, or a known one without a fitting value.
int badOption(std::FILE* err, int argc, const char* const* argv, int i, const char* const* withValue) {
    // withValue lists the options that take a value. One of them reaching here had either no next
    // argument or a value the caller rejected; e.g. --frames 0 gives: --frames does not take "0".
    for (const char* const* o = withValue; *o; ++o)
        if (!std::strcmp(argv[i], *o))
            return usage(err, i + 1 < argc ? std::string(argv[i]) + " does not take \"" + argv[i + 1] + "\""
                                           : std::string(argv[i]) + " needs a value");
    return usage(err, std::string("unknown option \"") + argv[i] + "\"");
}

int fail(std::FILE* err, const std::string& message) {
    std::fprintf(err, "chromisk-masks: %s\n", message.c_str());
    return 1;
}

bool number(const char* text, double lo, double hi, double& out) {
    char* end = nullptr;
    // strtod accepts fractions and exponents. The whole text must be used and the value must lie
    // in [lo, hi], so "12x" or an empty text is refused.
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= lo && out <= hi;
}

int generate(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    const std::string dir = argv[2];
    Scene scene;
    for (int i = 3; i < argc; ++i) {
        double v;
        // A value that passes is truncated, so --frames 2.5 gives 2 frames. ++i consumes the
        // value.
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc && number(argv[i + 1], 1, 100000, v)) {
            scene.frames = static_cast<int>(v);
            ++i;
        } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc && number(argv[i + 1], 0, 4e9, v)) {
            // 4e9 stays below 2^32, so the cast fits a 32-bit unsigned.
            scene.seed = static_cast<unsigned>(v);
            ++i;
        } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc &&
                   std::sscanf(argv[i + 1], "%dx%d", &scene.width, &scene.height) == 2 && scene.width >= 8 &&
                   scene.height >= 8 && scene.width <= 4096 && scene.height <= 4096) {
            ++i;
        } else {
            static const char* const withValue[] = {"--frames", "--seed", "--size", nullptr};
            return badOption(err, argc, argv, i, withValue);
        }
    }
    std::vector<std::string> paths;
    std::string error;
    if (!writeScene(dir, scene, paths, error)) return fail(err, error);
    std::fprintf(out, "wrote %zu frames of %dx%d to %s\n", paths.size(), scene.width, scene.height, dir.c_str());
    return 0;
}

int run(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    const std::string dir = argv[2];
    Settings s;
    std::vector<std::string> frames;
    for (int i = 3; i < argc; ++i) {
        double v;
        // Options and frame paths may be mixed in any order after OUTDIR.
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--alpha") && hasValue && number(argv[i + 1], 0, 1, v)) {
            s.alpha = static_cast<float>(v);
            ++i;
        } else if (!std::strcmp(argv[i], "--sigma") && hasValue && number(argv[i + 1], 1e-3, 100, v)) {
            s.sigma = static_cast<float>(v);
            ++i;
        } else if (!std::strcmp(argv[i], "--ksize") && hasValue && number(argv[i + 1], 1, 31, v) &&
                   static_cast<int>(v) % 2 == 1) {
            s.ksize = static_cast<int>(v);
            ++i;
        } else if (!std::strcmp(argv[i], "--no-shadows")) {
            s.shadows = false;
        } else if (!std::strcmp(argv[i], "--adaptive")) {
            s.adaptive = true;
        } else if (argv[i][0] == '-') {
            static const char* const withValue[] = {"--alpha", "--sigma", "--ksize", nullptr};
            return badOption(err, argc, argv, i, withValue);
        } else {
            frames.push_back(argv[i]);
        }
    }
    if (frames.empty()) return usage(err, "no frames given");
    std::vector<FrameResult> results;
    std::string error;
    if (!runSequence(frames, dir, s, results, error)) return fail(err, error);
    for (size_t f = 0; f < results.size(); ++f)
        std::fprintf(out, "frame %zu: foreground %d shadow %d\n", f, results[f].foreground, results[f].shadow);
    return 0;
}

} // namespace

int runCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    // Help is looked for anywhere and before any other check. So "run --help", or even an unknown
    // command followed by -h, prints the usage with status 0.
    for (int i = 1; i < argc; ++i)
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            printUsage(out);
            return 0;
        }
    // Nothing below is meant to throw; whatever does (memory running out, a
    // library error) still ends as one message and status 1.
    try {
        if (argc < 2) return usage(err, "no command given");
        if (std::strcmp(argv[1], "generate") && std::strcmp(argv[1], "run"))
            return usage(err, std::string("unknown command \"") + argv[1] + "\"");
        // Both commands read argv[2] as their folder, which this check guarantees is there.
        if (argc < 3) return usage(err, std::string(argv[1]) + " needs a folder");
        if (!std::strcmp(argv[1], "generate")) return generate(argc, argv, out, err);
        return run(argc, argv, out, err);
    } catch (const std::exception& e) {
        return fail(err, e.what());
    } catch (...) {
        return fail(err, "unexpected failure");
    }
}

} // namespace chromisk_tool
