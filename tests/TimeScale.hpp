// How long a test waits before it calls something hung. Each limit is written for a plain build on a
// quiet machine and scales by how much slower this variant runs (sanitizers, emulation: the build
// sets HVX_VARIANT_TIME_SCALE) and by HVX_TEST_TIME_SCALE from the environment, for a slow or loaded
// machine. A limit only bounds a wait: a sound run never waits it out, so raising it costs nothing.
#ifndef HVX_TESTS_TIME_SCALE_HPP
#define HVX_TESTS_TIME_SCALE_HPP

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

// The factor every time limit takes: the variant's times the environment's.
inline double timeScale() {
    double scale = HVX_VARIANT_TIME_SCALE;
    if (const char* env = std::getenv("HVX_TEST_TIME_SCALE")) {
        char* end = nullptr;
        const double factor = std::strtod(env, &end);
        if (end == env || *end != 0 || !(factor >= 1 && factor <= 1000)) {
            std::fprintf(stderr, "HVX_TEST_TIME_SCALE='%s' is not a number from 1 to 1000\n", env);
            std::exit(2);
        }
        scale *= factor;
    }
    return scale;
}

inline unsigned scaledSeconds(unsigned seconds) {
    return static_cast<unsigned>(std::ceil(seconds * timeScale()));
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(double(limit.count()) * timeScale())));
}

// A wait in milliseconds as an int, for the C interfaces that take one.
inline int scaledMs(int ms) {
    return static_cast<int>(scaled(std::chrono::milliseconds(ms)).count());
}

// The number of fixed pauses a bounded poll makes before it gives up.
inline int scaledCount(int pauses) {
    return static_cast<int>(std::ceil(pauses * timeScale()));
}

} // namespace hvx_test

#endif
