#pragma once
// Shared set-up of the matrix fuzz targets: failed checks are the expected outcome
// for most inputs, so their log lines are swallowed instead of printed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/QuietLogs.hpp"

namespace fuzzsupport {

// A property every accepted text must keep; a violation is a crash for the fuzzer.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

} // namespace fuzzsupport
