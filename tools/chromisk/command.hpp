// The chromisk-masks command line, callable without a process of its own.
#pragma once

#include <cstdio>

namespace chromisk_tool {

// Runs one command (argv[1] onwards) and returns the exit status: 0 done
// (and for --help or -h, which print the usage to out), 1 for any failure,
// which is also written to err as one message.
int runCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

} // namespace chromisk_tool
