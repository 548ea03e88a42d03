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

// Limits when reading: a hostile header asks for no absurd allocation, and
// a stream without end (a device, a pipe) is read no further than a header's
// worth of bytes and the pixels the header announces.
constexpr int kMaxSide = 16384;
constexpr size_t kMaxPixelBytes = size_t{1} << 28;
constexpr size_t kMaxHeaderBytes = 4096;

// Parses a whole file's bytes. Returns false with a message on anything that
// is not a well-formed P5/P6 image with a maximum value of 1 ... 255. Bytes
// after the pixels are ignored.
bool parsePnm(const std::vector<uint8_t>& bytes, Picture& out, std::string& error);
bool readPnm(const std::string& path, Picture& out, std::string& error);
bool writePnm(const std::string& path, const Picture& pic, std::string& error);

} // namespace chromisk_tool
