#include "tools/chromisk/pnm.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace chromisk_tool {

namespace {

bool isSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Skips whitespace and comments, then reads one decimal field.
bool readField(const std::vector<uint8_t>& b, size_t& pos, long& value) {
    for (;;) {
        while (pos < b.size() && isSpace(b[pos]))
            ++pos;
        if (pos < b.size() && b[pos] == '#') {
            while (pos < b.size() && b[pos] != '\n')
                ++pos;
            continue;
        }
        break;
    }
    if (pos >= b.size() || b[pos] < '0' || b[pos] > '9') return false;
    value = 0;
    while (pos < b.size() && b[pos] >= '0' && b[pos] <= '9') {
        value = value * 10 + (b[pos] - '0');
        if (value > 1000000) return false;
        ++pos;
    }
    return true;
}

} // namespace

bool parsePnm(const std::vector<uint8_t>& b, Picture& out, std::string& error) {
    if (b.size() < 2 || b[0] != 'P' || (b[1] != '5' && b[1] != '6')) {
        error = "not a binary PGM or PPM image";
        return false;
    }
    const int channels = b[1] == '6' ? 3 : 1;
    size_t pos = 2;
    long w, h, maxval;
    if (!readField(b, pos, w) || !readField(b, pos, h) || !readField(b, pos, maxval)) {
        error = "bad image header";
        return false;
    }
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
        error = "image size out of range";
        return false;
    }
    if (maxval < 1 || maxval > 255) {
        error = "only 8-bit samples are supported";
        return false;
    }
    if (pos >= b.size() || !isSpace(b[pos])) {
        error = "bad image header";
        return false;
    }
    ++pos;
    const size_t need = static_cast<size_t>(w) * static_cast<size_t>(h) * channels;
    if (b.size() - pos < need) {
        error = "image data is truncated";
        return false;
    }
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.channels = channels;
    out.pixels.assign(b.begin() + static_cast<ptrdiff_t>(pos), b.begin() + static_cast<ptrdiff_t>(pos + need));
    if (maxval != 255)
        for (uint8_t& v : out.pixels)
            v = static_cast<uint8_t>(v > maxval ? 255 : (v * 255 + maxval / 2) / maxval);
    return true;
}

bool readPnm(const std::string& path, Picture& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!parsePnm(bytes, out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool writePnm(const std::string& path, const Picture& pic, std::string& error) {
    if ((pic.channels != 1 && pic.channels != 3) || pic.width < 1 || pic.height < 1 ||
        pic.pixels.size() != static_cast<size_t>(pic.width) * pic.height * pic.channels) {
        error = "inconsistent picture for " + path;
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = "cannot create " + path;
        return false;
    }
    out << (pic.channels == 3 ? "P6\n" : "P5\n") << pic.width << ' ' << pic.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(pic.pixels.data()), static_cast<std::streamsize>(pic.pixels.size()));
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace chromisk_tool
