#pragma once
// Whitespace-separated token reading straight from a stream's buffer, for the
// matrix and TAM readers: much faster than formatted extraction, and every
// failure is reported to the caller instead of being left in the stream state.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <istream>
#include <string>
#include <system_error>

#include "hzm/common/MemStream.hpp"
#include "hzm/common/Types.hpp"

namespace hzm {
namespace text {

inline bool isBlank(int c) {
    // ' ' and '\t' .. '\r'
    return c == ' ' || unsigned(c - '\t') <= unsigned('\r' - '\t');
}

// 10^k for k up to 19.
inline uint64_t pow10u64(unsigned k) {
    static const uint64_t p[20] = {
        1ull,
        10ull,
        100ull,
        1000ull,
        10000ull,
        100000ull,
        1000000ull,
        10000000ull,
        100000000ull,
        1000000000ull,
        10000000000ull,
        100000000000ull,
        1000000000000ull,
        10000000000000ull,
        100000000000000ull,
        1000000000000000ull,
        10000000000000000ull,
        100000000000000000ull,
        1000000000000000000ull,
        10000000000000000000ull};
    return p[k];
}

// Reads the next token into buf (at most cap bytes). Returns its full length
// (0 at end of input); a length above cap means the token did not fit.
inline std::size_t readToken(std::istream& in, char* buf, std::size_t cap) {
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
        if (n < cap) buf[n] = char(c);
        ++n;
        c = sb->snextc();
    }
    if (c == eof) in.setstate(std::ios::eofbit);
    return n;
}

inline bool readWord(std::istream& in, std::string& word, std::size_t cap = 256) {
    char buf[256];
    if (cap > sizeof buf) cap = sizeof buf;
    const std::size_t n = readToken(in, buf, cap);
    if (n == 0) return false;
    word.assign(buf, n < cap ? n : cap);
    return n <= cap;
}

// Unsigned decimal, optional leading '+'; overflow fails.
template <typename U>
inline bool parseUnsigned(const char* b, const char* e, U& v) {
    if (b != e && *b == '+') ++b;
    if (b == e) return false;
    const std::from_chars_result r = std::from_chars(b, e, v, 10);
    return r.ec == std::errc() && r.ptr == e;
}

inline bool readUInt(std::istream& in, UInt& v) {
    char buf[32];
    const std::size_t n = readToken(in, buf, sizeof buf);
    return n > 0 && n <= sizeof buf && parseUnsigned(buf, buf + n, v);
}

inline bool readUInt64(std::istream& in, uint64_t& v) {
    char buf[32];
    const std::size_t n = readToken(in, buf, sizeof buf);
    return n > 0 && n <= sizeof buf && parseUnsigned(buf, buf + n, v);
}

// Signed decimal, saturated to the 64-bit range.
inline bool parseInt64(const char* b, const char* e, int64_t& v) {
    bool neg = false;
    if (b != e && (*b == '+' || *b == '-')) {
        neg = *b == '-';
        ++b;
    }
    if (b == e) return false;
    uint64_t u = 0;
    const std::from_chars_result r = std::from_chars(b, e, u, 10);
    if (r.ptr != e) return false;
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

inline bool readInt64(std::istream& in, int64_t& v) {
    char buf[32];
    const std::size_t n = readToken(in, buf, sizeof buf);
    return n > 0 && n <= sizeof buf && parseInt64(buf, buf + n, v);
}

// m * 10^scale for m up to 2^53 and scale from -22 to 22: one multiplication or division of two
// exact doubles, so rounded correctly, as the full conversion rounds.
inline double exactScaled(uint64_t m, int scale) {
    static const double pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                     1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double d = double(int64_t(m));
    return scale < 0 ? d / pow10[-scale] : d * pow10[scale];
}

// A decimal real (fixed or exponent form, any number of exponent digits). Non-finite
// spellings ("inf", "nan"), hexadecimal forms and a sign after a sign are refused; underflow
// reads as zero.
// The exact short form of a decimal: [-]digits[.digits][(e|E)[+|-]digits] with at most 19
// significant digits making a mantissa up to 2^53, and a power of ten up to 22, where one
// multiplication or division of two exact doubles rounds correctly, as the full conversion does.
// These are taken here rather than by from_chars, whose own form of them rounds twice where
// the standard library computes in x87 registers (32-bit x86), so the value does not depend on
// the build or on which of the reader's paths meets the token. False for anything else.
inline bool parseShortDecimal(const char* b, const char* e, double& v) {
    const char* p = b;
    const bool neg = p != e && *p == '-';
    if (neg) ++p;
    uint64_t m = 0;
    int digits = 0, scale = 0;
    bool any = false;
    for (; p != e && unsigned(*p - '0') < 10u; ++p) {
        any = true;
        if (m == 0 && *p == '0') continue;
        if (++digits > 19) return false;
        m = m * 10 + uint64_t(*p - '0');
    }
    if (p != e && *p == '.') {
        for (++p; p != e && unsigned(*p - '0') < 10u; ++p) {
            any = true;
            --scale;
            if (m == 0 && *p == '0') continue;
            if (++digits > 19) return false;
            m = m * 10 + uint64_t(*p - '0');
        }
    }
    if (!any || m > (uint64_t(1) << 53)) return false;
    if (p != e && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool eneg = p != e && *p == '-';
        if (p != e && (*p == '-' || *p == '+')) ++p;
        if (p == e) return false;
        int x = 0;
        for (; p != e && unsigned(*p - '0') < 10u; ++p)
            if (x < 100000) x = x * 10 + (*p - '0');
        if (p != e) return false;
        scale += eneg ? -x : x;
    }
    if (p != e) return false;
    if (scale < -22 || scale > 22) return false;
    const double d = exactScaled(m, scale);
    v = neg ? -d : d;
    return true;
}

inline bool parseDouble(const char* b, const char* e, double& v) {
    if (b != e && *b == '+') {
        ++b;
        if (b != e && *b == '-') return false;
    }
    if (b == e) return false;
    if (parseShortDecimal(b, e, v)) return true;
    const std::from_chars_result r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ptr != e) return false;
    if (r.ec == std::errc::result_out_of_range) {
        bool expNeg = false;
        for (const char* p = b; p + 1 != e; ++p)
            if ((*p == 'e' || *p == 'E') && p[1] == '-') expNeg = true;
        if (!expNeg) return false;
        v = (*b == '-') ? -0.0 : 0.0;
        return true;
    }
    return r.ec == std::errc() && v - v == 0; // finite
}

inline bool readDouble(std::istream& in, double& v) {
    char buf[64];
    const std::size_t n = readToken(in, buf, sizeof buf);
    return n > 0 && n <= sizeof buf && parseDouble(buf, buf + n, v);
}

// The 15 significant digits of a single-precision value as %.15g rounds them (half to even,
// on the exact binary value): |f| = n * 10^(x - 14) with 10^14 <= n < 10^15. Only normal
// values from 1e-17 up to 1e15, where integer arithmetic is exact; false for the rest.
inline bool real15Digits(float f, uint64_t& n, int& x) {
#ifdef __SIZEOF_INT128__
    typedef unsigned __int128 U128;
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const uint32_t biased = (bits >> 23) & 0xFF;
    const uint32_t frac = bits & 0x7FFFFF;
    // Normal values of magnitude 1e-17 .. 1e15: binary exponents -57 .. 49.
    if (biased >= 127 - 57 && biased <= 127 + 49) {
        const uint64_t m = frac | 0x800000u;
        const int e = int(biased) - 127 - 23; // |f| = m * 2^e
        // Decimal exponent estimate from the binary one (floor(log2 |f|) * log10 2), corrected below.
        x = ((int(biased) - 127) * 1233) >> 12;
        for (int tries = 0; tries < 3; ++tries) {
            const int s = 14 - x; // n = round(|f| * 10^s), 10^14 <= n < 10^15
            if (s < 0 || s > 31) break;
            U128 v = U128(m);
            int sl = s;
            while (sl > 19) {
                v *= pow10u64(19);
                sl -= 19;
            }
            v *= pow10u64(sl);
            uint64_t q;
            bool up = false;
            if (e >= 0) {
                const U128 whole = v << e;
                if (whole >> 64) {
                    ++x;
                    continue;
                }
                q = uint64_t(whole);
            } else {
                const int sh = -e;
                const U128 whole = v >> sh;
                if (whole >> 64) {
                    ++x;
                    continue;
                }
                q = uint64_t(whole);
                const U128 rest = v - (whole << sh);
                const U128 half = U128(1) << (sh - 1);
                up = rest > half || (rest == half && (q & 1));
            }
            if (q < pow10u64(14)) {
                --x;
                continue;
            }
            if (q >= pow10u64(15)) {
                ++x;
                continue;
            }
            n = q + (up ? 1 : 0);
            if (n == pow10u64(15)) {
                n = pow10u64(14);
                ++x;
            }
            return true;
        }
    }
#else
    (void)f;
    (void)n;
    (void)x;
#endif
    return false;
}

// Significant digits left of n once its trailing zeros go.
inline int real15Length(uint64_t n) {
    int len = 15;
    while (len > 1 && n % 10 == 0) {
        n /= 10;
        --len;
    }
    return len;
}

// Bytes of the text putReal15 writes.
inline std::size_t real15Bytes(float f) {
    uint64_t n;
    int x;
    if (!real15Digits(f, n, x)) {
        char buf[32];
        return std::size_t(std::to_chars(buf, buf + sizeof buf, double(f), std::chars_format::general, 15).ptr - buf);
    }
    const int len = real15Length(n);
    const std::size_t sign = std::signbit(f) ? 1 : 0;
    if (x < -4 || x >= 15) return sign + std::size_t(len > 1 ? len + 1 : 1) + 4;
    if (x >= 0) return sign + std::size_t(len <= x + 1 ? x + 1 : len + 1);
    return sign + std::size_t(2 + (-x - 1) + len);
}

// A single-precision value widened to double and written as %.15g writes it (no trailing
// zeros; exponent form below 1e-4 and from 1e15). out needs 32 bytes; returns the text's end.
inline char* putReal15(char* out, float f) {
    uint64_t n;
    int x;
    if (!real15Digits(f, n, x)) return std::to_chars(out, out + 32, double(f), std::chars_format::general, 15).ptr;
    // The 15 digits, two at a time in 32-bit arithmetic.
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char d[16];
    uint32_t hi = uint32_t(n / 100000000u), lo = uint32_t(n % 100000000u);
    for (int k = 13; k >= 7; k -= 2) {
        std::memcpy(d + k, pairs + 2 * (lo % 100), 2);
        lo /= 100;
    }
    for (int k = 5; k >= 1; k -= 2) {
        std::memcpy(d + k, pairs + 2 * (hi % 100), 2);
        hi /= 100;
    }
    d[0] = char('0' + hi);
    const int len = real15Length(n);
    char* p = out;
    if (std::signbit(f)) *p++ = '-';
    if (x < -4 || x >= 15) {
        *p++ = d[0];
        if (len > 1) {
            *p++ = '.';
            std::memcpy(p, d + 1, std::size_t(len - 1));
            p += len - 1;
        }
        *p++ = 'e';
        *p++ = x < 0 ? '-' : '+';
        const int ax = x < 0 ? -x : x;
        *p++ = char('0' + ax / 10);
        *p++ = char('0' + ax % 10);
    } else if (x >= 0) {
        const int intDigits = x + 1;
        if (len <= intDigits) {
            std::memcpy(p, d, std::size_t(len));
            p += len;
            for (int k = len; k < intDigits; ++k)
                *p++ = '0';
        } else {
            std::memcpy(p, d, std::size_t(intDigits));
            p += intDigits;
            *p++ = '.';
            std::memcpy(p, d + intDigits, std::size_t(len - intDigits));
            p += len - intDigits;
        }
    } else {
        *p++ = '0';
        *p++ = '.';
        for (int k = 0; k < -x - 1; ++k)
            *p++ = '0';
        std::memcpy(p, d, std::size_t(len));
        p += len;
    }
    return p;
}

// For the matrix and TAM writers: n in decimal, then a space.
inline void putUInt(std::string& s, uint64_t n) {
    char buf[24];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, n);
    s.append(buf, r.ptr);
    s.push_back(' ');
}

} // namespace text
} // namespace hzm

// The per-token steps of the fast paths, inlined into the reader's loop.
#define HZM_TEXT_HOT [[gnu::always_inline]]

namespace hzm {
namespace text {

// Eight digits at a time (the first byte lowest in the word): the value of the first k (1..8)
// bytes of w, all digits. They go to the top of the word behind zeros, then pairs, then halves.
const bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

HZM_TEXT_HOT inline uint32_t digitsValue8(uint64_t w, unsigned k) {
    uint64_t d = (w - 0x3030303030303030ull) << (8 * (8 - k));
    d = d * 10 + (d >> 8);
    d = ((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
         ((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
        32;
    return uint32_t(d);
}

// The fast forms of the token reader. scan32 looks at the 32 bytes at p: the length of the token
// there when a blank ends it within them (else 0), and which of its bytes are decimal digits.
// uintToken and doubleToken read such a token when it is a plain number and are false for
// anything else, which the general parsers then take or refuse, so a token reads the same either
// way. All three may read up to kFastRoom bytes from the token's start.
const std::ptrdiff_t kFastRoom = 48;

struct Token32 {
    unsigned len;
    uint32_t digits; // bit i: byte i is a digit; only bits below len
};

HZM_TEXT_HOT inline Token32 scan32(const char* p) {
    uint32_t candidates = 0, digits = 0;
#if defined(__SSE2__)
    // Bytes up to 0x20 as blank candidates (min(byte, 0x20) == byte), checked exactly below;
    // digits as byte - '0' up to 9 without sign.
    const __m128i top = _mm_set1_epi8(0x20), zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    for (int half = 0; half < 2; ++half) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * half));
        const __m128i d = _mm_sub_epi8(x, zero);
        candidates |= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(x, top), x))) << (16 * half);
        digits |= uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, nine), d))) << (16 * half);
    }
#else
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        candidates |= uint32_t(c <= 0x20) << i;
        digits |= uint32_t(unsigned(c - '0') < 10u) << i;
    }
#endif
    if (candidates == 0) return Token32{0, 0};
    const unsigned n = unsigned(__builtin_ctz(candidates));
    if (!isBlank(p[n])) return Token32{0, 0};
    return Token32{n, digits & ((uint32_t(1) << n) - 1)};
}

// The value of len (0..19) bytes of digits at q.
HZM_TEXT_HOT inline uint64_t digitsRun(const char* q, unsigned len) {
    if (len <= 1) return len == 0 ? 0 : unsigned(*q - '0');
    uint64_t m = 0;
    for (; len >= 8; len -= 8, q += 8)
        m = m * 100000000u + digitsValue8(load8(q), 8);
    if (len > 0) m = m * pow10u64(len) + digitsValue8(load8(q), len);
    return m;
}

// Decimal digits, at most ten, at most 4294967295.
HZM_TEXT_HOT inline bool uintToken(const char* t, Token32 tok, UInt& v) {
    const unsigned n = tok.len;
    if (!kLittleEndian || n == 0 || n > 10 || tok.digits != (uint32_t(1) << n) - 1) return false;
    if (n <= 8) {
        v = digitsValue8(load8(t), n);
        return true;
    }
    const uint64_t m = digitsRun(t, n);
    if (m > 0xFFFFFFFFull) return false;
    v = UInt(m);
    return true;
}

// [-]digits[.digits][(e|E)[+|-]digits], the digits at most 19 (leading zeros included) making a
// mantissa up to 2^53 and a power of ten up to 22, at most four exponent digits (exactScaled).
HZM_TEXT_HOT inline bool doubleToken(const char* t, Token32 tok, double& v) {
    const unsigned n = tok.len;
    if (!kLittleEndian || n == 0) return false;
    const uint32_t dg = tok.digits;
    // The form the matrix writer gives most values, d.ddd with 1 to 16 digits after the point:
    // every load at a fixed place, so the value does not wait on finding where its parts are.
    if (n >= 3 && n <= 18 && t[1] == '.' && dg == (((uint32_t(1) << n) - 1) & ~uint32_t(2))) {
        const unsigned f = n - 2;
        const uint64_t a = unsigned(t[0] - '0');
        const uint64_t lo = digitsValue8(load8(t + 2), f < 8 ? f : 8);
        const uint64_t frac = f <= 8 ? lo : lo * pow10u64(f - 8) + digitsValue8(load8(t + 10), f - 8);
        const uint64_t m = a * pow10u64(f) + frac;
        if (m > (uint64_t(1) << 53)) return false;
        v = exactScaled(m, -int(f));
        return true;
    }
    const unsigned intStart = t[0] == '-' ? 1 : 0;
    // dg has no bits from n on, and n < 32: each ~(dg >> k) below has a bit set.
    const unsigned intLen = unsigned(__builtin_ctz(~(dg >> intStart)));
    unsigned pos = intStart + intLen, fracStart = pos, fracLen = 0;
    if (t[pos] == '.') {
        fracStart = pos + 1;
        fracLen = unsigned(__builtin_ctz(~(dg >> fracStart)));
        pos = fracStart + fracLen;
    }
    const unsigned total = intLen + fracLen;
    if (total == 0 || total > 19) return false;
    int scale = -int(fracLen);
    if (pos != n) {
        if ((t[pos] | 0x20) != 'e') return false;
        unsigned q = pos + 1;
        const bool eneg = t[q] == '-';
        if (t[q] == '-' || t[q] == '+') ++q;
        const unsigned xl = n - q; // q <= n: a sign is a byte of the token
        if (xl < 1 || xl > 4 || ((dg >> q) & ((1u << xl) - 1)) != (1u << xl) - 1) return false;
        int x = 0;
        for (; q < n; ++q)
            x = x * 10 + (t[q] - '0');
        scale += eneg ? -x : x;
    }
    if (scale < -22 || scale > 22) return false;
    const uint64_t m = digitsRun(t + intStart, intLen) * pow10u64(fracLen) + digitsRun(t + fracStart, fracLen);
    if (m > (uint64_t(1) << 53)) return false;
    const double d = exactScaled(m, scale);
    v = t[0] == '-' ? -d : d;
    return true;
}

// Token reader for long texts. From a memory stream it reads the bytes in place; from any other
// stream it takes the bytes already in the stream's buffer in blocks (never more than it holds,
// so they can be given back) and reads byte by byte when that buffer is empty. When it is done it
// leaves the stream just after the last token read.
class TokenReader {
public:
    explicit TokenReader(std::istream& in)
        : in_(in), sb_(in.rdbuf()), mem_(dynamic_cast<IMemStreamBuf*>(in.rdbuf())), p_(buf_), e_(buf_),
          lastBlock_(false) {
        if (mem_) {
            p_ = mem_->readPosition();
            e_ = mem_->readEnd();
        }
    }
    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;
    ~TokenReader() { release(); }

    // The next token, or an empty one at the end of input. A token longer than kMaxToken
    // comes back cut to kMaxToken + 1 bytes, which no number parser accepts.
    void next(const char*& tok, std::size_t& len) {
        for (;;) {
            skipBlanks();
            if (p_ < e_) break;
            if (!mem_) p_ = e_ = buf_;
            if (!fill()) {
                tok = p_;
                len = 0;
                return;
            }
        }
        const char* t = p_;
        for (;;) {
            while (p_ < e_ && !isBlank(*p_))
                ++p_;
            if (p_ < e_) break;
            if (mem_) {
                fill();
                break;
            }
            // The token may go on past the bytes at hand: keep its start, fetch more.
            std::size_t have = std::size_t(e_ - t);
            if (have > kMaxToken) have = kMaxToken + 1;
            std::memmove(buf_, t, have);
            t = buf_;
            p_ = e_ = buf_ + have;
            if (!fill()) break;
        }
        tok = t;
        len = std::size_t(p_ - t);
        if (len > kMaxToken + 1) len = kMaxToken + 1;
    }

    HZM_TEXT_HOT bool nextUInt(UInt& v) { return nextNumber<UInt, uintToken, parseUnsigned<UInt>>(v); }
    bool nextInt64(int64_t& v) { return nextByGeneralForm<int64_t, parseInt64>(v); }
    HZM_TEXT_HOT bool nextDouble(double& v) { return nextNumber<double, doubleToken, parseDouble>(v); }

    bool nextWord(std::string& w) {
        const char* t;
        std::size_t n;
        next(t, n);
        w.assign(t, n);
        return n > 0 && n <= kMaxToken;
    }

    // Gives the unread bytes back to the stream.
    void release() {
        if (mem_) {
            mem_->setReadPosition(p_);
            e_ = p_;
            return;
        }
        if (lastBlock_ && sb_) {
            typedef std::char_traits<char> T;
            while (e_ > p_) {
                --e_;
                if (T::eq_int_type(sb_->sputbackc(*e_), T::eof())) {
                    in_.setstate(std::ios::badbit);
                    break;
                }
            }
            in_.clear(in_.rdstate() & ~std::ios::eofbit);
        }
        p_ = e_ = buf_;
        lastBlock_ = false;
    }

private:
    static constexpr std::size_t kMaxToken = 64;
    static constexpr std::size_t kBlock = 16384;

    // A number token by its fast form when there is room for that, else by the general parser.
    template <typename T, bool (*Fast)(const char*, Token32, T&), bool (*General)(const char*, const char*, T&)>
    HZM_TEXT_HOT bool nextNumber(T& v) {
        skipBlanks();
        if (e_ - p_ >= kFastRoom) {
            const Token32 tok = scan32(p_);
            if (Fast(p_, tok, v)) {
                p_ += tok.len;
                return true;
            }
        }
        return nextByGeneralForm<T, General>(v);
    }

    template <typename T, bool (*General)(const char*, const char*, T&)>
    [[gnu::noinline]] bool nextByGeneralForm(T& v) {
        const char* t;
        std::size_t n;
        next(t, n);
        return n > 0 && n <= kMaxToken && General(t, t + n, v);
    }

    void skipBlanks() {
        while (p_ < e_ && isBlank(*p_))
            ++p_;
    }

    // More bytes after e_; false at the end of input.
    bool fill() {
        if (mem_) {
            in_.setstate(std::ios::eofbit);
            return false;
        }
        if (!sb_) {
            in_.setstate(std::ios::badbit);
            return false;
        }
        const std::streamsize avail = sb_->in_avail();
        if (avail > 0) {
            const std::size_t want = std::min<std::size_t>(std::size_t(avail), kBlock);
            const std::streamsize got = sb_->sgetn(const_cast<char*>(e_), std::streamsize(want));
            if (got > 0) {
                e_ += got;
                lastBlock_ = true;
                return true;
            }
        }
        // Byte by byte: a byte read this way is never given back (at most the blank
        // after the last token, which the text does not need).
        const int c = sb_->sbumpc();
        lastBlock_ = false;
        if (std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof())) {
            in_.setstate(std::ios::eofbit);
            return false;
        }
        *const_cast<char*>(e_) = char(c);
        ++e_;
        return true;
    }

    std::istream& in_;
    std::streambuf* sb_;
    IMemStreamBuf* mem_;
    const char* p_; // the window: the stream's own bytes in place, or buf_
    const char* e_;
    bool lastBlock_;
    char buf_[kBlock + kMaxToken + 2];
};

} // namespace text
} // namespace hzm
