#pragma once
// Whitespace-separated token reading straight from a stream's buffer, for the
// matrix and TAM readers: much faster than formatted extraction, and every
// failure is reported to the caller instead of being left in the stream state.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <system_error>

#include "hzm/common/Types.hpp"

namespace hzm {
namespace text {

inline bool isBlank(int c)
{
    // ' ' and '\t' .. '\r'
    return c == ' ' || unsigned(c - '\t') <= unsigned('\r' - '\t');
}

// Reads the next token into buf (at most cap bytes). Returns its full length
// (0 at end of input); a length above cap means the token did not fit.
inline std::size_t readToken(std::istream& in, char* buf, std::size_t cap)
{
    std::streambuf* sb = in.rdbuf();
    if (!sb) {
        in.setstate(std::ios::badbit);
        return 0;
    }
    typedef std::char_traits<char> T;
    const int eof = T::eof();
    int c = sb->sgetc();
    while (c != eof && isBlank(c))
        c = sb->snextc();
    std::size_t n = 0;
    while (c != eof && !isBlank(c)) {
        if (n < cap)
            buf[n] = char(c);
        ++n;
        c = sb->snextc();
    }
    if (c == eof)
        in.setstate(std::ios::eofbit);
    return n;
}

inline bool readWord(std::istream& in, std::string& word, std::size_t cap = 256)
{
    char buf[256];
    if (cap > sizeof buf)
        cap = sizeof buf;
    const std::size_t n = readToken(in, buf, cap);
    if (n == 0)
        return false;
    word.assign(buf, n < cap ? n : cap);
    return n <= cap;
}

// Unsigned decimal, optional leading '+'; overflow fails.
template <typename U>
inline bool parseUnsigned(const char* b, const char* e, U& v)
{
    if (b != e && *b == '+')
        ++b;
    if (b == e)
        return false;
    const std::from_chars_result r = std::from_chars(b, e, v, 10);
    return r.ec == std::errc() && r.ptr == e;
}

inline bool readUInt(std::istream& in, UInt& v)
{
    char buf[32];
    const std::size_t n = readToken(in, buf, sizeof buf);
    return n > 0 && n <= sizeof buf && parseUnsigned(buf, buf + n, v);
}

inline bool readUInt64(std::istream& in, uint64_t& v)
{
    char buf[32];
    const std::size_t n = readToken(in, buf, sizeof buf);
    return n > 0 && n <= sizeof buf && parseUnsigned(buf, buf + n, v);
}

// Signed decimal, saturated to the 64-bit range.
inline bool parseInt64(const char* b, const char* e, int64_t& v)
{
    bool neg = false;
    if (b != e && (*b == '+' || *b == '-')) {
        neg = *b == '-';
        ++b;
    }
    if (b == e)
        return false;
    uint64_t u = 0;
    const std::from_chars_result r = std::from_chars(b, e, u, 10);
    if (r.ptr != e)
        return false;
    if (r.ec == std::errc::result_out_of_range)
        u = UINT64_MAX;
    else if (r.ec != std::errc())
        return false;
    if (neg)
        v = u > uint64_t(INT64_MAX) ? INT64_MIN : -int64_t(u);
    else
        v = u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    return true;
}

inline bool readInt64(std::istream& in, int64_t& v)
{
    char buf[32];
    const std::size_t n = readToken(in, buf, sizeof buf);
    return n > 0 && n <= sizeof buf && parseInt64(buf, buf + n, v);
}

// A decimal real (fixed or exponent form, any number of exponent digits). Non-finite
// spellings ("inf", "nan") and hexadecimal forms are refused; underflow reads as zero.
inline bool parseDouble(const char* b, const char* e, double& v)
{
    if (b != e && *b == '+')
        ++b;
    if (b == e)
        return false;
    const std::from_chars_result r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ptr != e)
        return false;
    if (r.ec == std::errc::result_out_of_range) {
        bool expNeg = false;
        for (const char* p = b; p + 1 != e; ++p)
            if ((*p == 'e' || *p == 'E') && p[1] == '-')
                expNeg = true;
        if (!expNeg)
            return false;
        v = (*b == '-') ? -0.0 : 0.0;
        return true;
    }
    return r.ec == std::errc() && v - v == 0; // finite
}

inline bool readDouble(std::istream& in, double& v)
{
    char buf[64];
    const std::size_t n = readToken(in, buf, sizeof buf);
    return n > 0 && n <= sizeof buf && parseDouble(buf, buf + n, v);
}

} // namespace text
} // namespace hzm
