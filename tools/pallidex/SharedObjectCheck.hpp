// Whether a file is a whole ELF shared object for the machine this program runs on. The dynamic
// loader maps a plug-in's segments straight from the file: a segment that runs past the end of a
// truncated file faults (SIGBUS) the moment it is touched, inside dlopen, so pallidex_run looks
// at the file before it loads it.
#pragma once

#include <cstddef>
#include <string>

namespace pallidex_run {

// Empty when the bytes are a whole shared object for this machine; otherwise what is wrong.
std::string checkSharedObject(const unsigned char* bytes, size_t size);

// The same for a file; also refuses what is not a regular file or cannot be read.
std::string checkSharedObjectFile(const std::string& path);

} // namespace pallidex_run
