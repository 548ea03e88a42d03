/*
 * Keeps the process arguments in one shared ProcessInfo, set through setArguments and returned as
 * copies. It derives the process name from the program path and makes version 4 UUID strings from
 * the system's random bytes.
 */
#include "platform/macos/ProcessInfo.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace macos {

ProcessInfo& ProcessInfo::processInfo() {
    static ProcessInfo info;
    return info;
}

std::vector<std::string> ProcessInfo::arguments() const {
    return arguments_;
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
    arguments_ = std::move(arguments);
}

std::string ProcessInfo::processName() const {
    // Example: "/usr/bin/tool" gives "tool"; no arguments or an empty program gives "updater".
    if (arguments_.empty() || arguments_[0].empty()) return "updater";
    size_t slash = arguments_[0].rfind('/');
    return slash == std::string::npos ? arguments_[0] : arguments_[0].substr(slash + 1);
}

std::string ProcessInfo::globallyUniqueString() const {
    uint8_t b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // When getrandom fails, all 16 bytes come from std::random_device instead.
    if (got < sizeof b) {
        std::random_device device;
        for (auto& byte : b)
            byte = static_cast<uint8_t>(device());
    }
    // Sets the version nibble to 4 and the top two variant bits to 10.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace macos
