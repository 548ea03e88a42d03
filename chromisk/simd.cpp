/*
 * Detects once which vector set the processor runs and lets an atomic cap narrow it; activeIsa
 * returns the narrower of the two, so a cap never widens past detection.
 */
#include "chromisk/simd.h"

#include <atomic>

namespace chromisk_internal {

namespace {

Isa detect() {
#if defined(CHROMISK_X86)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
    if (__builtin_cpu_supports("sse2")) return Isa::Sse2;
#endif
    return Isa::Reference;
}

// Starts at the widest enum value, so nothing is narrowed until capIsa runs.
std::atomic<int> cap{kIsaCount - 1};

} // namespace

Isa widestIsa() {
    static const Isa widest = detect();
    return widest;
}

Isa activeIsa() {
    const int widest = static_cast<int>(widestIsa());
    const int limit = cap.load(std::memory_order_relaxed);
    return static_cast<Isa>(limit < widest ? limit : widest);
}

void capIsa(Isa isa) {
    cap.store(static_cast<int>(isa), std::memory_order_relaxed);
}

} // namespace chromisk_internal
