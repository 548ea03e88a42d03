// Most fuzz inputs are refused with a failed check: the targets swallow the log lines instead of
// printing them (the fallback would write every refusal to the terminal).
#ifndef HVX_TESTS_FUZZ_QUIET_LOGS_HPP
#define HVX_TESTS_FUZZ_QUIET_LOGS_HPP

#include <cstdint>

#include "hzm/common/LogFuncs.hpp"
#include "hzm/common/RuntimeRecords.h"

namespace fuzzsupport {

inline void quietLog(const char*, int32_t, const char*) {}

struct QuietLogs {
    QuietLogs() {
        HZM_PlatformServices services = {};
        services.log = services.logTrace = services.logWarning = services.logError = quietLog;
        hzm::LogFuncs::initFromPlatformServices(&services);
    }
};

// Call first in LLVMFuzzerTestOneInput: installs the quiet log functions once per process.
inline void installQuietLogs() {
    static const QuietLogs installed;
}

// The same for a static initializer: always true.
inline bool installQuietLog() {
    installQuietLogs();
    return true;
}

} // namespace fuzzsupport

#endif
