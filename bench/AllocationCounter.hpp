#pragma once
// Counts every heap allocation of a benchmark program: include it in exactly one source file of
// the program. benchalloc::count() is the number of operator new calls so far.

#include <atomic>
#include <cstdlib>
#include <new>

namespace benchalloc {
inline std::atomic<long> gCount(0);
inline long count() {
    return gCount.load(std::memory_order_relaxed);
}
} // namespace benchalloc

// Out of line, so that the compiler does not pair the malloc inside with a delete it sees.
__attribute__((noinline)) void* operator new(std::size_t n) {
    benchalloc::gCount.fetch_add(1, std::memory_order_relaxed);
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
