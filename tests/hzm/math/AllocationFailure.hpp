#pragma once
// Fails one chosen heap allocation of a test program: include it in exactly one source file of
// the program. failNthAllocation(k) makes the k-th operator new from then on (k = 1 the next)
// throw std::bad_alloc; 0 lets every allocation through.

#include <cstdlib>
#include <new>

namespace allocfail {
inline long gLeft = 0;
inline void failNthAllocation(long k) {
    gLeft = k;
}
// Whether the allocation chosen was reached (and failed) since the last failNthAllocation.
inline bool reached() {
    return gLeft == 0;
}
} // namespace allocfail

// Out of line, so that the compiler does not pair the malloc inside with a delete it sees.
__attribute__((noinline)) void* operator new(std::size_t n) {
    if (allocfail::gLeft > 0 && --allocfail::gLeft == 0) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t n) {
    return operator new(n);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
