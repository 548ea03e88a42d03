// Stand-in for the system log: one line on standard error per message.
#pragma once

#include <string>

namespace macos {

void systemLog(const std::string& message);

} // namespace macos
