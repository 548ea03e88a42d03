#include "tools/chromisk/command.hpp"

#include "tools/chromisk/pipeline.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace chromisk_tool {

namespace {

int usage(std::FILE* err) {
    std::fprintf(err, "usage: chromisk-masks generate DIR [--frames N] [--size WxH] [--seed S]\n"
                      "       chromisk-masks run OUTDIR FRAME... [--alpha A] [--sigma S] [--ksize K] [--no-shadows] "
                      "[--adaptive]\n");
    return 1;
}

int fail(std::FILE* err, const std::string& message) {
    std::fprintf(err, "chromisk-masks: %s\n", message.c_str());
    return 1;
}

bool number(const char* text, double lo, double hi, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= lo && out <= hi;
}

int generate(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    const std::string dir = argv[2];
    Scene scene;
    for (int i = 3; i < argc; ++i) {
        double v;
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc && number(argv[i + 1], 1, 100000, v)) {
            scene.frames = static_cast<int>(v);
            ++i;
        } else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc && number(argv[i + 1], 0, 4e9, v)) {
            scene.seed = static_cast<unsigned>(v);
            ++i;
        } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc &&
                   std::sscanf(argv[i + 1], "%dx%d", &scene.width, &scene.height) == 2 && scene.width >= 8 &&
                   scene.height >= 8 && scene.width <= 4096 && scene.height <= 4096) {
            ++i;
        } else {
            return usage(err);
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
            return usage(err);
        } else {
            frames.push_back(argv[i]);
        }
    }
    if (frames.empty()) return usage(err);
    std::vector<FrameResult> results;
    std::string error;
    if (!runSequence(frames, dir, s, results, error)) return fail(err, error);
    for (size_t f = 0; f < results.size(); ++f)
        std::fprintf(out, "frame %zu: foreground %d shadow %d\n", f, results[f].foreground, results[f].shadow);
    return 0;
}

} // namespace

int runCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    if (argc < 3) return usage(err);
    // Nothing below is meant to throw; whatever does (memory running out, a
    // library error) still ends as one message and status 1.
    try {
        if (!std::strcmp(argv[1], "generate")) return generate(argc, argv, out, err);
        if (!std::strcmp(argv[1], "run")) return run(argc, argv, out, err);
        return usage(err);
    } catch (const std::exception& e) {
        return fail(err, e.what());
    } catch (...) {
        return fail(err, "unexpected failure");
    }
}

} // namespace chromisk_tool
