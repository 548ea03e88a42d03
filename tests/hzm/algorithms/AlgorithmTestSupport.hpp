#pragma once
// Shared by the algorithm tests: the file, line and message of the hzm::Exception a call throws,
// and the installation of the log functions the algorithms write to.

#include <string>

#include "hzm/common/Exception.hpp"
#include "hzm/common/LogFuncs.hpp"

namespace algotest {

struct Failure {
    int line = 0;
    std::string file;
    std::string message;
};

template <class F>
Failure failureOf(F f) {
    Failure r;
    try {
        f();
    } catch (const hzm::Exception& e) {
        r.line = e.getLineNumber();
        r.file = e.getFilename();
        r.message = e.messageText();
    }
    return r;
}

inline void ignoreLog(const char*, int32_t, const char*) {}

// Warnings and errors to the given functions, everything else nowhere.
inline void installLogs(HZM_LogFunction warning = ignoreLog, HZM_LogFunction error = ignoreLog) {
    HZM_PlatformServices s = {};
    s.log = ignoreLog;
    s.logTrace = ignoreLog;
    s.logWarning = warning;
    s.logError = error;
    hzm::LogFuncs::initFromPlatformServices(&s);
}

} // namespace algotest
