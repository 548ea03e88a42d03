#pragma once
// Shared set-up of the matrix fuzz targets: failed checks are the expected outcome
// for most inputs, so their log lines are swallowed instead of printed.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hzm/common/LogFuncs.hpp"
#include "hzm/common/RuntimeRecords.h"

namespace fuzzsupport {

inline void quietLog(const char*, int32_t, const char*) {}

inline bool installQuietLog() {
    static HZM_PlatformServices services = {};
    services.log = quietLog;
    services.logTrace = quietLog;
    services.logWarning = quietLog;
    services.logError = quietLog;
    hzm::LogFuncs::initFromPlatformServices(&services);
    return true;
}

// A property every accepted text must keep; a violation is a crash for the fuzzer.
inline void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz property violated: %s\n", what);
        std::abort();
    }
}

} // namespace fuzzsupport
