/*
 * Reads a stream into one NUL-terminated heap buffer, then hands out unsigned integers parsed from
 * the front of it. The constructor either reads exactly the given byte count or reads to end of
 * stream, and frees the buffer on every failure before rethrowing. The inline decimal_ in the
 * header handles plain decimal; parse() takes hexadecimal, octal, leading zeros and the failures.
 */
#include "hzm/common/MemParser.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

namespace {
const std::size_t blockSize = 65536;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // 99 is above every base (16 at most), so any non-digit ends the digit loops.
    return 99;
}
} // namespace

MemParser::MemParser(std::istream& in, UInt bytes) : bufP_(nullptr), size_(0), startP_(nullptr), endP_(nullptr) {
    // A stream whose mask makes reads raise leaves the constructor without the destructor.
    try {
        // The line number reported for an out-of-memory failure depends on whether a byte count
        // was given.
        const int memLine = bytes != 0 ? 62 : 49;
        std::size_t capacity = 0;
        // Grows the buffer to hold at least `need` bytes plus the terminating NUL.
        auto reserve = [&](std::size_t need) {
            if (need + 1 <= capacity) return;
            // Capacity grows by half each time, or straight to need + 1 when that is larger.
            std::size_t grown = capacity + capacity / 2;
            if (grown < need + 1) grown = need + 1;
            char* p = static_cast<char*>(std::realloc(bufP_, grown));
            // The old block is freed here because a failed realloc leaves it allocated, and the
            // check below then throws.
            if (p == nullptr) {
                std::free(bufP_);
                bufP_ = nullptr;
            }
            HZM_CHECK(p != NULL, "MemParser", memLine) << "MemParser::MemParser() - out of memory";
            bufP_ = p;
            capacity = grown;
        };
        auto readInto = [&](std::size_t n) {
            reserve(size_ + n);
            in.read(bufP_ + size_, static_cast<std::streamsize>(n));
            size_ += static_cast<std::size_t>(in.gcount());
        };

        if (bytes != 0) {
            // Size the buffer from the count only as far as the stream can show it holds the bytes; a
            // larger (corrupt) count grows block by block with what actually arrives.
            std::streamsize avail = in.rdbuf() ? in.rdbuf()->in_avail() : 0;
            // Reads all at once only when the stream shows it already holds the bytes; otherwise
            // reads in 64 KiB blocks, so memory grows only with the data that arrives.
            if (avail > 0 && static_cast<std::size_t>(avail) >= bytes) {
                readInto(bytes);
            } else {
                while (size_ < bytes && in.good()) {
                    std::size_t chunk = bytes - size_;
                    readInto(chunk > blockSize ? blockSize : chunk);
                }
            }
            // A short read or bad stream drops the buffer before the check throws.
            if (!in.good() || size_ != bytes) {
                std::free(bufP_);
                bufP_ = nullptr;
            }
            HZM_CHECK(in.good(), "MemParser", 66) << "MemParser::MemParser() - error reading data from stream";
        } else {
            for (;;) {
                readInto(blockSize);
                // Reaching end of stream sets eof, which is the normal end here; any other failure
                // is an error.
                if (!(in.good() || in.eof())) {
                    std::free(bufP_);
                    bufP_ = nullptr;
                }
                HZM_CHECK(in.good() || in.eof(), "MemParser", 42)
                    << "MemParser::MemParser() - error reading data from stream";
                // Stops after the block that hit end of stream.
                if (!in.good()) break;
            }
        }
        // Makes sure there is room for the terminating NUL that decimal_ relies on.
        reserve(size_);
        bufP_[size_] = '\0';
        startP_ = bufP_;
        endP_ = bufP_ + size_;
    } catch (...) {
        std::free(bufP_);
        bufP_ = nullptr;
        throw;
    }
}

MemParser::~MemParser() {
    std::free(bufP_);
}

UInt32 MemParser::parse() {
    HZM_CHECK(startP_ < endP_, "MemParser", 90)
        << "MemParser::get(unsigned long&) - "
        << "EOF";
    // As strtoul with base 0, but a sign and values above 4294967295 are parse errors.
    const char* p = startP_;
    while (p < endP_ && isSpace(*p))
        ++p;
    const char* endP = startP_;
    bool ok = true;
    UInt64 value = 0;
    // A leading sign is consumed by neither path and fails as a parse error.
    if (p < endP_ && (*p == '+' || *p == '-')) {
        ok = false;
    } else if (p < endP_ && digitValue(*p) < 10) {
        int base = 10;
        // For "0x1F", the base becomes 16 and the result is 31. For "0x" not followed by a hex
        // digit, only the "0" is read as octal 0, and "x" is left unparsed.
        if (*p == '0') {
            base = 8;
            if (p + 1 < endP_ && (p[1] == 'x' || p[1] == 'X') && p + 2 < endP_ && digitValue(p[2]) < 16) {
                base = 16;
                p += 2;
            }
        }
        while (p < endP_ && digitValue(*p) < base) {
            if (ok) {
                value = value * static_cast<UInt64>(base) + static_cast<UInt64>(digitValue(*p));
                // Once the value passes 4294967295, the remaining digits are still skipped, but
                // endP is reset so the check fails.
                if (value > 0xFFFFFFFFull) ok = false;
            }
            ++p;
        }
        endP = p;
    }
    if (!ok) endP = startP_;
    // The message names get(unsigned long&) as part of the failure text, whichever get was called.
    HZM_CHECK(endP != startP_ && endP <= endP_, "MemParser", 94)
        << "MemParser::get(unsigned long&) - "
        << "parse error, not a valid integer";
    startP_ = endP;
    return static_cast<UInt32>(value);
}

} // namespace hzm
