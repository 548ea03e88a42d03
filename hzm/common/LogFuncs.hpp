// The runtime's log functions, as installed by HZM_initPlugin.
// Until then every pointer is LogFuncs::defaultLogFunction, which prints the record to stdout.
// The accessors are read when a LogItem or LoggingException is built.
#ifndef HZM_COMMON_LOGFUNCS_HPP
#define HZM_COMMON_LOGFUNCS_HPP

#include "hzm/common/RuntimeRecords.h"

namespace hzm {

class LogFuncs {
public:
    static void initFromPlatformServices(const HZM_PlatformServices* services);
    static HZM_LogFunction traceLogFunction() { return trace_; }
    static HZM_LogFunction warningLogFunction() { return warning_; }
    static HZM_LogFunction errorLogFunction() { return error_; }
    static HZM_LogFunction storedLogFunction() { return log_; }
    static bool initialized() { return initialized_; }
    static void defaultLogFunction(const char* file, int32_t line, const char* message);

private:
    LogFuncs() = delete;
    static HZM_LogFunction log_;
    static HZM_LogFunction trace_;
    static HZM_LogFunction warning_;
    static HZM_LogFunction error_;
    static bool initialized_;
};

} // namespace hzm

#endif
