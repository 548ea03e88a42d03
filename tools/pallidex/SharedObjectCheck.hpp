// Whether a file is a whole ELF shared object for the machine this program runs on. The dynamic
// loader maps a plug-in's segments straight from the file: a segment that runs past the end of a
// truncated file faults (SIGBUS) the moment it is touched, inside dlopen, and the loader trusts
// the dynamic section, the tables it names and the names in its string table, so pallidex_run
// looks at the file before it loads it. Values that stay in range but are wrong (a relocation's
// target, an address of code off by a byte) still reach the loader as they are.
#pragma once

#include <cstddef>
#include <string>

namespace pallidex_run {

// Empty when the bytes are a whole shared object for this machine; otherwise what is wrong. Reads
// only within the bytes given, whatever they hold.
std::string checkSharedObject(const unsigned char* bytes, size_t size);

// The same for a file; also refuses what is not a regular file or cannot be read.
std::string checkSharedObjectFile(const std::string& path);

} // namespace pallidex_run
