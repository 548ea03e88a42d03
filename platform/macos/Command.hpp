// Running other programs: always an argument vector through posix_spawn, never a
// shell. Children get the default signal state and only descriptors 0 to 2.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace macos {

// Runs program (an absolute path) with arguments in workingFolder (this
// process's own when empty), feeds it standardInput and waits for it. Returns its
// standard output when it exits with status 0, nothing otherwise. Standard error
// is passed through.
std::optional<std::string> runCommand(const std::string& program, const std::vector<std::string>& arguments,
                                      const std::string& workingFolder, const std::string& standardInput);

// Starts program with arguments and standard input from /dev/null, without
// waiting. Returns whether it started.
bool launchCommand(const std::string& program, const std::vector<std::string>& arguments);

} // namespace macos
