// chromisk-masks: background subtraction over a sequence of PPM/PGM frames.
//
//   chromisk-masks generate DIR [--frames N] [--size WxH] [--seed S]
//       writes a synthetic scene as DIR/frame_NNNN.ppm
//   chromisk-masks run OUTDIR FRAME... [--alpha A] [--sigma S] [--ksize K] [--no-shadows] [--adaptive]
//       blurs each frame, converts it to YCbCr, updates the background model and
//       writes OUTDIR/foreground_NNNN.pgm and OUTDIR/shadow_NNNN.pgm
#include "tools/chromisk/pipeline.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: chromisk-masks generate DIR [--frames N] [--size WxH] [--seed S]\n"
                         "       chromisk-masks run OUTDIR FRAME... [--alpha A] [--sigma S] [--ksize K] [--no-shadows] "
                         "[--adaptive]\n");
    return 2;
}

bool number(const char* text, double lo, double hi, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= lo && out <= hi;
}

} // namespace

int main(int argc, char** argv) {
    using namespace chromisk_tool;
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    const std::string dir = argv[2];
    std::string error;

    if (cmd == "generate") {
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
                return usage();
            }
        }
        std::vector<std::string> paths;
        if (!writeScene(dir, scene, paths, error)) {
            std::fprintf(stderr, "chromisk-masks: %s\n", error.c_str());
            return 1;
        }
        std::printf("wrote %zu frames of %dx%d to %s\n", paths.size(), scene.width, scene.height, dir.c_str());
        return 0;
    }

    if (cmd == "run") {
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
                return usage();
            } else {
                frames.push_back(argv[i]);
            }
        }
        if (frames.empty()) return usage();
        std::vector<FrameResult> results;
        if (!runSequence(frames, dir, s, results, error)) {
            std::fprintf(stderr, "chromisk-masks: %s\n", error.c_str());
            return 1;
        }
        for (size_t f = 0; f < results.size(); ++f)
            std::printf("frame %zu: foreground %d shadow %d\n", f, results[f].foreground, results[f].shadow);
        return 0;
    }
    return usage();
}
