// Runs frames through the blur, the colour conversion and the background
// model, and writes the foreground and shadow masks of each frame.
#pragma once

#include <string>
#include <vector>

namespace chromisk_tool {

struct Settings {
    float alpha = 0.01f;
    float sigma = 0.8f; // blur of each colour channel before the model; ksize 1 turns it off
    int ksize = 3;
    bool shadows = true;
    bool adaptive = false;
};

struct FrameResult {
    int foreground = 0;
    int shadow = 0;
};

// Writes OUT/foreground_NNNN.pgm and OUT/shadow_NNNN.pgm (0 or 255 per pixel)
// for frame N of `frames` (PPM or PGM files, all of one size), creating OUT
// when it is missing.
bool runSequence(const std::vector<std::string>& frames, const std::string& outDir, const Settings& settings,
                 std::vector<FrameResult>& results, std::string& error);

// A synthetic scene for demonstrations and tests: a lit gradient with sensor
// noise, a bright square crossing it and a shadow band crossing below it.
// Writes DIR/frame_NNNN.ppm (creating DIR when it is missing) and returns
// their paths.
struct Scene {
    int width = 96;
    int height = 64;
    int frames = 60;
    unsigned seed = 7;
};
bool writeScene(const std::string& dir, const Scene& scene, std::vector<std::string>& paths, std::string& error);

// Where the scene puts its object and its shadow in frame t.
struct Box {
    int x0, y0, x1, y1; // half-open
    bool contains(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};
Box sceneObject(const Scene& scene, int t);
Box sceneShadow(const Scene& scene, int t);

std::string framePath(const std::string& dir, const char* stem, int index, const char* ext);

} // namespace chromisk_tool
