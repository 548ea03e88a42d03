#include "platform/macos/SystemLog.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/macos/ProcessInfo.hpp"

namespace macos {

void systemLog(const std::string& message) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03ld", static_cast<long>(now.tv_usec / 1000));

    // One write per line, so lines from several threads never interleave. On a
    // terminal the line first clears a progress line drawn there; it is redrawn below.
    std::string line =
        std::string(isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "") + stamp + " " +
        ProcessInfo::processInfo().processName() + "[" + std::to_string(getpid()) + "] " + message + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = write(STDERR_FILENO, p, left);
        if (w <= 0) break;
        p += w;
        left -= static_cast<size_t>(w);
    }
}

} // namespace macos
