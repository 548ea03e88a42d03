// Binary PGM (P5) and PPM (P6) images with 8-bit samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chromisk_tool {

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;            // 1 for PGM, 3 for PPM
    std::vector<uint8_t> pixels; // rows of width * channels samples
};

// Largest side accepted when reading; keeps a hostile header from asking for
// an absurd allocation.
constexpr int kMaxSide = 16384;

// Parses a whole file's bytes. Returns false with a message on anything that
// is not a well-formed P5/P6 image with a maximum value of 1 ... 255.
bool parsePnm(const std::vector<uint8_t>& bytes, Picture& out, std::string& error);
bool readPnm(const std::string& path, Picture& out, std::string& error);
bool writePnm(const std::string& path, const Picture& pic, std::string& error);

} // namespace chromisk_tool
