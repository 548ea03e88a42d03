// Stand-in for the process information: arguments and a fresh unique string.
#pragma once

#include <string>
#include <vector>

namespace macos {

class ProcessInfo {
public:
    static ProcessInfo& processInfo();

    // Element 0 is the program.
    std::vector<std::string> arguments() const;
    void setArguments(std::vector<std::string> arguments);

    std::string processName() const;

    // A new random (version 4) UUID in upper case on every call.
    std::string globallyUniqueString() const;

private:
    std::vector<std::string> arguments_;
};

} // namespace macos
