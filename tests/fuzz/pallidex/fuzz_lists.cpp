// The list text readers over arbitrary text: no crash, no allocation beyond what the text holds,
// and what they read writes back to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "hzm/common/MemStream.hpp"
#include "hzm/common/helpers.hpp"
#include "tests/fuzz/QuietLogs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::installQuietLogs();
    const char* text = reinterpret_cast<const char*>(data);
    {
        hzm::IMemStream in(text, size);
        std::vector<std::pair<UInt, UInt>> pairs;
        in >> pairs;
        if (!in.fail()) {
            std::ostringstream out;
            out << pairs;
            std::istringstream back(out.str());
            std::vector<std::pair<UInt, UInt>> again;
            back >> again;
            if (back.fail() || again != pairs) __builtin_trap();
        }
    }
    {
        hzm::IMemStream in(text, size);
        std::vector<std::vector<std::pair<UInt, UInt>>> nested;
        in >> nested;
        if (!in.fail()) {
            std::ostringstream out;
            out << nested;
            std::istringstream back(out.str());
            std::vector<std::vector<std::pair<UInt, UInt>>> again;
            back >> again;
            if (back.fail() || again != nested) __builtin_trap();
        }
    }
    return 0;
}
