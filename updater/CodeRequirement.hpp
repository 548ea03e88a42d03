// Reading a designated requirement from codesign's display of one.
#pragma once

#include <string>

// The requirement in what "codesign -d -r-" printed, explicit ("designated => R")
// or implied ("# designated => R"); empty when there is none.
std::string designatedRequirement(const std::string& output);
