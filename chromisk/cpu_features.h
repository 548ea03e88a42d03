// Inside chromisk only: the vector instruction headers and the one run-time
// check for AVX2 that picks between the AVX2 row kernels and the plain ones.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define CHROMISK_AVX2 1
#endif

namespace chromisk_internal {

// Hidden like every symbol of the library that is not marked CHROMISK_API.
inline bool haveAvx2() {
#if defined(CHROMISK_AVX2)
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
#else
    return false;
#endif
}

} // namespace chromisk_internal
