// hzm::MemParser over arbitrary bytes, with a byte count from the input (often larger than the
// data): every failure is a check, never a crash or an oversized allocation.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemParser.hpp"
#include "hzm/common/MemStream.hpp"
#include "tests/fuzz/QuietLogs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::installQuietLogs();
    if (size < 4) return 0;
    UInt count;
    std::memcpy(&count, data, 4);
    if (data[0] & 1) count = 0; // read to the end
    const char* text = reinterpret_cast<const char*>(data + 4);
    hzm::IMemStream in(text, size - 4);
    try {
        hzm::MemParser p(in, count);
        for (size_t i = 0; i <= size; ++i) {
            UInt v;
            p.get(v);
        }
    } catch (const hzm::Exception&) {}
    return 0;
}
