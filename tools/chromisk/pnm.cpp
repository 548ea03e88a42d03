/*
 * Reads and writes binary PGM and PPM images. readImage holds the header parsing once, over a
 * Source that is either a byte vector (parsePnm) or an open file (readPnm). readField pulls each
 * number under a shared byte budget, and the pixel block is asked for only after the size checks,
 * in one take call. Samples with a maximum below 255 are stretched to 0..255, and writePnm always
 * writes maxval 255.
 */
#include "tools/chromisk/pnm.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sys/stat.h>

namespace chromisk_tool {

namespace {

bool isSpace(int c) {
    // The same six bytes as isspace in the C locale, without depending on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Bytes of an image, one at a time for the header and in one block for the
// pixels: a file is never read past what its header announces.
class Source {
public:
    virtual ~Source() = default;
    virtual int peek() = 0; // -1 at the end
    virtual void skip() = 0;
    // Appends exactly n bytes to out; false when fewer are there.
    virtual bool take(size_t n, std::vector<uint8_t>& out) = 0;
};

class MemorySource : public Source {
public:
    // Keeps a reference, so the vector must outlive the source.
    explicit MemorySource(const std::vector<uint8_t>& b) : b_(b) {}
    int peek() override { return pos_ < b_.size() ? b_[pos_] : -1; }
    void skip() override { ++pos_; }
    bool take(size_t n, std::vector<uint8_t>& out) override {
        // Compares the remaining length with n instead of adding n to pos_, so a huge n cannot
        // wrap around.
        if (b_.size() - pos_ < n) return false;
        out.assign(b_.begin() + static_cast<ptrdiff_t>(pos_), b_.begin() + static_cast<ptrdiff_t>(pos_ + n));
        pos_ += n;
        return true;
    }

private:
    const std::vector<uint8_t>& b_;
    size_t pos_ = 0;
};

class FileSource : public Source {
public:
    // size: the file's length when it is a regular file, so that a header
    // announcing more pixels than the file holds costs no allocation.
    FileSource(std::FILE* f, long size) : f_(f), size_(size) {}
    int peek() override {
        // Reads a byte and pushes it back, so peek leaves the stream where it was.
        const int c = std::getc(f_);
        if (c != EOF) std::ungetc(c, f_);
        return c == EOF ? -1 : c;
    }
    void skip() override { std::getc(f_); }
    bool take(size_t n, std::vector<uint8_t>& out) override {
        const long at = std::ftell(f_);
        // With a known size, a request beyond the rest of the file fails before resize allocates.
        // Without one (a pipe), fread reports the shortfall.
        if (size_ >= 0 && at >= 0 && static_cast<unsigned long>(size_ - at) < n) return false;
        out.resize(n);
        return std::fread(out.data(), 1, n, f_) == n;
    }

private:
    std::FILE* f_;
    long size_;
};

// Skips whitespace and comments, then reads one decimal field. Every byte
// read counts against the header's budget, so a stream of blanks or one
// endless comment ends the header too.
bool readField(Source& in, size_t& budget, long& value) {
    for (;;) {
        const int c = in.peek();
        // One budget covers all three fields of a header, kMaxHeaderBytes in all.
        if (c < 0 || budget == 0) return false;
        if (isSpace(c)) {
            in.skip();
            --budget;
        } else if (c == '#') {
            // A comment runs to the newline, which the next pass skips as whitespace. An
            // unterminated comment ends with the stream or the budget.
            while (in.peek() >= 0 && in.peek() != '\n' && budget > 0) {
                in.skip();
                --budget;
            }
        } else {
            break;
        }
    }
    // A field must start with a digit, so a sign or a stray letter fails. The first non-digit is
    // left for the caller.
    if (in.peek() < '0' || in.peek() > '9') return false;
    value = 0;
    while (in.peek() >= '0' && in.peek() <= '9') {
        value = value * 10 + (in.peek() - '0');
        // Any field above 1000000 fails while it is being read, so value cannot overflow long.
        if (value > 1000000 || budget == 0) return false;
        in.skip();
        --budget;
    }
    return true;
}

bool readImage(Source& in, Picture& out, std::string& error) {
    const int p = in.peek();
    if (p == 'P') in.skip();
    // kind is -1 unless the first byte was P, so any other start fails the check below.
    const int kind = p == 'P' ? in.peek() : -1;
    if (kind != '5' && kind != '6') {
        error = "not a binary PGM or PPM image";
        return false;
    }
    in.skip();
    const int channels = kind == '6' ? 3 : 1;
    size_t budget = kMaxHeaderBytes;
    long w, h, maxval;
    if (!readField(in, budget, w) || !readField(in, budget, h) || !readField(in, budget, maxval)) {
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
    // Exactly one whitespace byte separates the header from the pixels, since a pixel byte may
    // itself look like whitespace.
    if (!isSpace(in.peek())) {
        error = "bad image header";
        return false;
    }
    in.skip();
    // Sides up to kMaxSide can still ask for about 805 million bytes (16384 * 16384 * 3), so the
    // product is checked against kMaxPixelBytes before any read.
    const size_t need = static_cast<size_t>(w) * static_cast<size_t>(h) * channels;
    if (need > kMaxPixelBytes) {
        error = "image size out of range";
        return false;
    }
    std::vector<uint8_t> pixels;
    if (!in.take(need, pixels)) {
        error = "image data is truncated";
        return false;
    }
    out.width = static_cast<int>(w);
    out.height = static_cast<int>(h);
    out.channels = channels;
    out.pixels = std::move(pixels);
    if (maxval != 255)
        for (uint8_t& v : out.pixels)
            v = static_cast<uint8_t>(v > maxval ? 255 : (v * 255 + maxval / 2) / maxval);
    return true;
}

} // namespace

bool parsePnm(const std::vector<uint8_t>& b, Picture& out, std::string& error) {
    MemorySource in(b);
    return readImage(in, out, error);
}

bool readPnm(const std::string& path, Picture& out, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    const bool known = ::fstat(::fileno(f), &st) == 0;
    // A directory is refused before any read is tried.
    if (known && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        error = "cannot open " + path + ": is a directory";
        return false;
    }
    // Only a regular file whose size fits in a long gets a known size. Devices and pipes get -1.
    const bool sized = known && S_ISREG(st.st_mode) && st.st_size <= std::numeric_limits<long>::max();
    FileSource in(f, sized ? static_cast<long>(st.st_size) : -1);
    const bool ok = readImage(in, out, error);
    // Checked before fclose. A read error replaces the parse message, which would otherwise
    // describe a file that merely seemed short.
    const bool readFailed = std::ferror(f) != 0;
    std::fclose(f);
    if (!ok) {
        error = path + ": " + (readFailed ? std::string("cannot read the file") : error);
        return false;
    }
    return true;
}

bool writePnm(const std::string& path, const Picture& pic, std::string& error) {
    // The pixel count must match width, height and channels exactly, or nothing is opened.
    if ((pic.channels != 1 && pic.channels != 3) || pic.width < 1 || pic.height < 1 ||
        pic.pixels.size() != static_cast<size_t>(pic.width) * pic.height * pic.channels) {
        error = "inconsistent picture for " + path;
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const std::string header = std::string(pic.channels == 3 ? "P6\n" : "P5\n") + std::to_string(pic.width) + ' ' +
                               std::to_string(pic.height) + "\n255\n";
    bool written = std::fputs(header.c_str(), f) >= 0 &&
                   std::fwrite(pic.pixels.data(), 1, pic.pixels.size(), f) == pic.pixels.size();
    // errno is saved right after the writes, since fclose may change it.
    int reason = errno;
    // The last bytes reach the file only when it is closed.
    if (std::fclose(f) != 0 && written) {
        // A close failure replaces the reason only when the writes themselves succeeded, so the
        // first error is the one reported.
        written = false;
        reason = errno;
    }
    if (!written) {
        error = "cannot write " + path + ": " + std::strerror(reason);
        return false;
    }
    return true;
}

} // namespace chromisk_tool
