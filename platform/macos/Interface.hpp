// Internal: the window-system side of applicationMain.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/macos/Application.hpp"

namespace macos {

class InterfaceBackend {
public:
    virtual ~InterfaceBackend() = default;
    virtual RunLoop& loop() = 0;
    // Builds the objects of the interface file and returns them by id (the backend
    // owns them); logs and returns none when the file cannot be loaded.
    virtual std::vector<std::pair<std::string, Object*>> load(const std::string& path) = 0;
};

// Null when no display can be opened.
std::unique_ptr<InterfaceBackend> makeGtkBackend();
std::unique_ptr<InterfaceBackend> makeTerminalBackend();

} // namespace macos
