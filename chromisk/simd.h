// Inside chromisk only: the instruction sets its row kernels come in, and the
// one run-time choice among them.
//
// Every kernel has a reference row in plain C. A vector body does the same
// single-precision steps per element in the same order (no fused multiply-
// add, no reassociation) and hands the end of a row that does not fill a
// vector to the reference row, so every path gives the same bits. Vector
// bodies are functions compiled for their instruction set with a target
// attribute; which one runs is picked per call from a table indexed by
// activeIsa().
#pragma once

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CHROMISK_X86 1
#include <immintrin.h>
#define CHROMISK_SSE2 __attribute__((target("sse2")))
#define CHROMISK_AVX2 __attribute__((target("avx2")))
#endif

namespace chromisk_internal {

enum class Isa : int { Reference = 0, Sse2 = 1, Avx2 = 2 };
constexpr int kIsaCount = 3;

// The widest set this processor (and this build) runs.
Isa widestIsa();

// The set the kernels use: the widest, unless capIsa narrowed it.
Isa activeIsa();

// For tests: no kernel runs a set wider than `isa` until the next call;
// capIsa(Isa::Avx2) lifts the cap. Safe to call while other threads filter.
void capIsa(Isa isa);

// A kernel's bodies, one per set, narrowest first; a set the build lacks
// repeats the body below it.
template <class Fn>
Fn pick(const Fn (&bodies)[kIsaCount], Isa isa) {
    return bodies[static_cast<int>(isa)];
}

} // namespace chromisk_internal
