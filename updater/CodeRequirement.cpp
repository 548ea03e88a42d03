/*
 * Finds the first line of codesign's output that starts with the designated requirement key, after
 * an optional comment mark, and returns the rest of that line without trailing blanks.
 */
#include "updater/CodeRequirement.hpp"

#include <sstream>

std::string designatedRequirement(const std::string& output) {
    const std::string key = "designated => ";
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 2, "# ") == 0) line.erase(0, 2);
        if (line.compare(0, key.size(), key) != 0) continue;
        line.erase(0, key.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        // A key with nothing after it is skipped, so a later line can still supply the
        // requirement.
        if (!line.empty()) return line;
    }
    return "";
}
