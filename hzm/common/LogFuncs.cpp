/*
 * Sends log records to the runtime through four function pointers, one each for plain, trace,
 * warning and error output. All four start at defaultLogFunction and stay there until
 * initFromPlatformServices copies the runtime's pointers in, so anything logged before then is
 * printed to stdout instead.
 */
#include "hzm/common/LogFuncs.hpp"

#include <cstdio>

namespace hzm {

// Constant-initialised, so checks that run before any dynamic initialisation still log.
HZM_LogFunction LogFuncs::log_ = &LogFuncs::defaultLogFunction;
HZM_LogFunction LogFuncs::trace_ = &LogFuncs::defaultLogFunction;
HZM_LogFunction LogFuncs::warning_ = &LogFuncs::defaultLogFunction;
HZM_LogFunction LogFuncs::error_ = &LogFuncs::defaultLogFunction;
// Becomes true only once a non-null services record has been copied in.
bool LogFuncs::initialized_ = false;

// A null file or message prints as empty text, so early logging cannot crash on missing strings.
void LogFuncs::defaultLogFunction(const char* file, int32_t line, const char* message) {
    std::fputs("LogFuncs -- logging system not initialized. Received log message:\n", stdout);
    std::fputs("  Filename: ", stdout);
    std::fputs(file ? file : "", stdout);
    std::printf(" lineno: %d", static_cast<int>(line));
    std::fputs("\n  Message: ", stdout);
    std::fputs(message ? message : "", stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

void LogFuncs::initFromPlatformServices(const HZM_PlatformServices* services) {
    // A second call still goes on to replace the pointers; it only reports that it happened.
    if (initialized_) {
        if (warning_ != nullptr) {
            warning_("", 0, "LogFuncs::initFromPlatformServices() -- reinitializing (this shouldn't happen)");
        } else {
            std::fputs("LogFuncs::initFromPlatformServices() -- attempt to reinitialize. Original pointers invalid.\n",
                       stdout);
            std::fflush(stdout);
        }
    }
    // With null services, the current pointers and the initialized_ flag stay exactly as they
    // were.
    if (services == nullptr) return;
    // The pointers are taken as given, even when null. A null one shows up later as the stdout
    // fallback that LogItem and LoggingException print.
    log_ = services->log;
    trace_ = services->logTrace;
    warning_ = services->logWarning;
    error_ = services->logError;
    initialized_ = true;
}

} // namespace hzm
