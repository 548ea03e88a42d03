#pragma once
// Fails one chosen heap allocation of a test program: include it in exactly one source file of
// the program. failNthAllocation(k) makes the k-th counted operator new from then on (k = 1 the
// next) throw std::bad_alloc (the nothrow forms give null); 0 lets every allocation through.
// countOnlyWhile(false) stops the counting until it is turned on again, so that a test counts
// only the allocations of the code under test. The operators below are the standard
// replacements, as bench/AllocationCounter.hpp has them for counting.

#include <cstdlib>
#include <exception>
#include <new>

namespace allocfail {
inline long gLeft = 0;
inline bool gCounting = true;
inline void failNthAllocation(long k) {
    gLeft = k;
}
inline void countOnlyWhile(bool counting) {
    gCounting = counting;
}
// Whether the allocation chosen was reached (and failed) since the last failNthAllocation.
inline bool reached() {
    return gLeft == 0;
}

struct Outcome {
    bool reached; // f came to its k-th allocation, which failed
    bool threw;   // f ended in an exception
};

// Runs f with its k-th allocation failing; every allocation after f succeeds again.
template <typename F>
Outcome runFailingNth(long k, F f) {
    Outcome o = {false, false};
    failNthAllocation(k);
    try {
        f();
    } catch (const std::exception&) {
        o.threw = true;
    }
    o.reached = reached();
    failNthAllocation(0);
    return o;
}
} // namespace allocfail

// Out of line, so that the compiler does not pair the malloc inside with a delete it sees.
__attribute__((noinline)) void* operator new(std::size_t n) {
    if (allocfail::gCounting && allocfail::gLeft > 0 && --allocfail::gLeft == 0) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t n) {
    return operator new(n);
}
__attribute__((noinline)) void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
__attribute__((noinline)) void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return operator new(n, std::nothrow);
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
