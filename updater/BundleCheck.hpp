// What makes a bundle on a disk image unfit to install.
#pragma once

#include <string>

#include "platform/macos/FileManager.hpp"

// Empty when the bundle at path may be installed; otherwise why not. The bundle
// must be a folder itself, not a link to one, and every link in it must lead to a
// place inside it, followed the way the system follows links.
std::string bundleProblem(const macos::FileManager& files, const std::string& bundle);
