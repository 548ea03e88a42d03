/*
 * Connects the PNM reader and writer to the chromisk blur, colour conversion and background model.
 * runSequence reads frames one by one and sizes the model from the first. For each frame it turns
 * bytes into 0..1 floats, optionally blurs them, splits them into planes, converts them to YCbCr,
 * updates the model and writes two masks named by framePath. writeScene draws synthetic frames
 * whose object and shadow positions come from sceneObject and sceneShadow, so callers know where
 * each appears.
 */
#include "tools/chromisk/pipeline.hpp"

#include "chromisk/chromisk.h"
#include "tools/chromisk/pnm.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace chromisk_tool {

std::string framePath(const std::string& dir, const char* stem, int index, const char* ext) {
    char name[64];
    // Index 7 with stem foreground and ext pgm gives dir/foreground_0007.pgm. Indexes above 9999
    // simply get more digits.
    std::snprintf(name, sizeof name, "%s_%04d.%s", stem, index, ext);
    return dir + "/" + name;
}

namespace {

// Creates dir and its parents when missing; a file in its place is an error.
bool makeFolder(const std::string& dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // is_directory catches a file at dir whether or not create_directories reported an error.
    if (ec || !std::filesystem::is_directory(dir, ec)) {
        error = "cannot create the folder " + dir + (ec ? ": " + ec.message() : ": a file is in the way");
        return false;
    }
    return true;
}

struct ModelHolder {
    CvPixelBackgroundGMM* model = nullptr;
    // Runs on every return from runSequence, the early failures included, and passes the address
    // of the model pointer.
    ~ModelHolder() { cvReleasePixelBackgroundGMM(&model); }
};

bool writeMask(const std::string& path, int w, int h, const std::vector<unsigned char>& mask, std::string& error) {
    Picture pic;
    pic.width = w;
    pic.height = h;
    pic.channels = 1;
    pic.pixels.resize(mask.size());
    for (size_t i = 0; i < mask.size(); ++i)
        pic.pixels[i] = mask[i] ? 255 : 0;
    return writePnm(path, pic, error);
}

} // namespace

bool runSequence(const std::vector<std::string>& frames, const std::string& outDir, const Settings& s,
                 std::vector<FrameResult>& results, std::string& error) {
    results.clear();
    if (!makeFolder(outDir, error)) return false;
    ModelHolder holder;
    int w = 0, h = 0;
    std::vector<float> rgb, R, G, B, Y, Cb, Cr;
    std::vector<unsigned char> slow, fg, shadow;
    for (size_t f = 0; f < frames.size(); ++f) {
        Picture pic;
        if (!readPnm(frames[f], pic, error)) return false;
        if (f == 0) {
            w = pic.width;
            h = pic.height;
            // The model is sized once from the first frame, and every later frame must match it.
            holder.model =
                cvCreatePixelBackgroundGMM(w, h, 16.0f, 9.0f, 0.9f, 15.0f, 0.05f, s.shadows ? 1 : 0, 0.5f, 0.95f, 0.08f,
                                           0.2f, 0.7f, 9.0f, 16.0f, 10.0f, 20.0f, s.adaptive ? 1 : 0);
            if (holder.model == nullptr) {
                error = "cannot create a background model of that size";
                return false;
            }
        } else if (pic.width != w || pic.height != h) {
            error = frames[f] + ": frame size differs from the first frame";
            return false;
        }
        const size_t n = static_cast<size_t>(w) * h;
        rgb.resize(n * 3);
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
                rgb[i * 3 + c] = pic.pixels[i * pic.channels + (pic.channels == 3 ? c : 0)] / 255.0f;
        if (s.ksize > 1)
            for (int c = 0; c < 3; ++c)
                if (applyGaussianBlur(rgb.data() + c, h, w, w * 3, 3, s.sigma, s.ksize) != 0) {
                    error = "blur refused its arguments";
                    return false;
                }
        R.resize(n);
        G.resize(n);
        B.resize(n);
        Y.resize(n);
        Cb.resize(n);
        Cr.resize(n);
        // The conversion takes separate planes, so the interleaved samples are split.
        for (size_t i = 0; i < n; ++i) {
            R[i] = rgb[i * 3];
            G[i] = rgb[i * 3 + 1];
            B[i] = rgb[i * 3 + 2];
        }
        RGBtoYCbCr(w, h, R.data(), G.data(), B.data(), Y.data(), Cb.data(), Cr.data());
        // All three masks start at zero each frame, so nothing from the previous frame survives in
        // them.
        slow.assign(n, 0);
        fg.assign(n, 0);
        shadow.assign(n, 0);
        cvUpdatePixelBackgroundGMM(
            holder.model, s.alpha, slow.data(), Y.data(), Cb.data(), Cr.data(), fg.data(), shadow.data());
        FrameResult r;
        for (size_t i = 0; i < n; ++i) {
            // Sums the mask bytes as the model wrote them, before writeMask turns nonzero bytes
            // into 255.
            r.foreground += fg[i];
            r.shadow += shadow[i];
        }
        // The result is stored before its masks are written, so after a write failure results
        // already holds this frame.
        results.push_back(r);
        if (!writeMask(framePath(outDir, "foreground", static_cast<int>(f), "pgm"), w, h, fg, error) ||
            !writeMask(framePath(outDir, "shadow", static_cast<int>(f), "pgm"), w, h, shadow, error))
            return false;
    }
    return true;
}

Box sceneObject(const Scene& sc, int t) {
    const int side = std::max(4, sc.height / 5);
    const int span = sc.width - side;
    // The square moves 2 pixels per frame and wraps. In the default 96x64 scene, side is 12 and
    // span 84, so frame 50 puts it at x 16 to 28, y 10 to 22.
    const int x = span > 0 ? (t * 2) % span : 0;
    return Box{x, sc.height / 6, x + side, sc.height / 6 + side};
}

Box sceneShadow(const Scene& sc, int t) {
    const int side = std::max(6, sc.width / 6);
    const int span = sc.width - side;
    // The band moves right to left, 2 pixels per frame. With the defaults, side is 16 and span 80,
    // so frames 0 and 40 start at x 80 and frame 10 at x 60. It covers y 42 to 64, the bottom
    // third.
    const int x = span > 0 ? span - (t * 2) % span : 0;
    return Box{x, sc.height * 2 / 3, x + side, sc.height};
}

bool writeScene(const std::string& dir, const Scene& sc, std::vector<std::string>& paths, std::string& error) {
    paths.clear();
    if (!makeFolder(dir, error)) return false;
    // The generator is seeded once and drawn in a fixed pixel order, so a seed always gives the
    // same frames.
    std::mt19937 rng(sc.seed);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    Picture pic;
    pic.width = sc.width;
    pic.height = sc.height;
    pic.channels = 3;
    pic.pixels.resize(static_cast<size_t>(sc.width) * sc.height * 3);
    for (int t = 0; t < sc.frames; ++t) {
        const Box obj = sceneObject(sc, t), sh = sceneShadow(sc, t);
        for (int y = 0; y < sc.height; ++y)
            for (int x = 0; x < sc.width; ++x) {
                // Red rises from 90 to 190 across the picture, green stays 200, and blue rises
                // from 110 to 170 downwards.
                float rgb[3] = {90.0f + 100.0f * x / sc.width, 200.0f, 110.0f + 60.0f * y / sc.height};
                // Warm-up frames show the empty scene so the model has a background.
                if (t >= 10 && sh.contains(x, y))
                    for (float& v : rgb)
                        v *= 0.6f;
                // Drawn after the shadow, so where the two overlap the square wins.
                if (t >= 10 && obj.contains(x, y)) {
                    rgb[0] = 240.0f;
                    rgb[1] = 40.0f;
                    rgb[2] = 30.0f;
                }
                uint8_t* p = &pic.pixels[(static_cast<size_t>(y) * sc.width + x) * 3];
                for (int c = 0; c < 3; ++c)
                    p[c] = static_cast<uint8_t>(std::clamp(rgb[c] + noise(rng), 0.0f, 255.0f));
            }
        paths.push_back(framePath(dir, "frame", t, "ppm"));
        if (!writePnm(paths.back(), pic, error)) return false;
    }
    return true;
}

} // namespace chromisk_tool
