// How long a test waits before it calls something hung. Each limit is written for a plain build on a
// quiet machine and scales by how much slower this variant runs (sanitizers, emulation: the build
// sets HVX_VARIANT_TIME_SCALE) and by HVX_TEST_TIME_SCALE from the environment, for a slow or loaded
// machine. A limit only bounds a wait: a sound run never waits it out, so raising it costs nothing.
#ifndef HVX_TESTS_TIME_SCALE_HPP
#define HVX_TESTS_TIME_SCALE_HPP

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#ifndef HVX_VARIANT_TIME_SCALE
#define HVX_VARIANT_TIME_SCALE 1
#endif
#ifndef HVX_TEST_EMULATED
#define HVX_TEST_EMULATED 0
#endif

namespace hvx_test {

// The tests run under an emulator (32-bit programs on a kernel that cannot run them).
constexpr bool kEmulated = HVX_TEST_EMULATED != 0;

// HVX_TEST_TIME_SCALE's value in thousandths, or 0 where the text is refused. The one rule, which the
// build reads it by too (cmake/TimeScale.cmake): digits, then optionally a point and one to three
// digits, for a value from 1 to 1000.
inline long long readTimeScale(const char* text) {
    const char* p = text;
    long long milli = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        milli = std::min(milli * 10 + (*p - '0') * 1000, 1000000001LL);
    if (p == text) return 0;
    if (*p == '.') {
        const char* const point = p++;
        for (long long unit = 100; *p >= '0' && *p <= '9'; ++p, unit /= 10) {
            if (p - point > 3) return 0;
            milli += (*p - '0') * unit;
        }
        if (p == point + 1) return 0;
    }
    return *p == 0 && milli >= 1000 && milli <= 1000000 ? milli : 0;
}

// The factor every time limit takes, in thousandths: the variant's times the environment's. CTest runs
// each test with the build's reading; a program run by hand takes its own environment's.
inline long long timeScaleMilli() {
    long long scale = HVX_VARIANT_TIME_SCALE * 1000LL;
    if (const char* env = std::getenv("HVX_TEST_TIME_SCALE")) {
        const long long factor = readTimeScale(env);
        if (factor == 0) {
            std::fprintf(stderr, "HVX_TEST_TIME_SCALE='%s' is not a number from 1 to 1000 (at most three decimals)\n",
                         env);
            std::exit(2);
        }
        scale = HVX_VARIANT_TIME_SCALE * factor;
    }
    return scale;
}

// The same factor as a number.
inline double timeScale() {
    return double(timeScaleMilli()) / 1000;
}

// A count scaled and rounded up, in whole numbers as the build scales CTest's limits.
inline long long scaledWhole(long long count) {
    return (count * timeScaleMilli() + 999) / 1000;
}

inline unsigned scaledSeconds(unsigned seconds) {
    return static_cast<unsigned>(scaledWhole(seconds));
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(scaledWhole(limit.count()));
}

// A wait in milliseconds as an int, for the C interfaces that take one.
inline int scaledMs(int ms) {
    return static_cast<int>(scaledWhole(ms));
}

// The number of fixed pauses a bounded poll makes before it gives up.
inline int scaledCount(int pauses) {
    return static_cast<int>(scaledWhole(pauses));
}

} // namespace hvx_test

#endif
