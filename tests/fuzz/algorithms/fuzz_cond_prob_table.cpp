// Reads a "CondProbTable.V1" text. A table that loads must save a text that reads back to the
// same text, and must infer in every type and learn without faults.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "hzm/algorithms/CondProbTable.hpp"
#include "hzm/common/MemStream.hpp"
#include "tests/fuzz/math/FuzzSupport.hpp"

using hzm::CondProbTable;

namespace {

std::string textOf(const CondProbTable& t) {
    hzm::OMemStream out;
    t.saveState(out);
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::installQuietLogs();
    CondProbTable t(0);
    try {
        hzm::IMemStream in(reinterpret_cast<const char*>(data), size);
        t.readState(in);
    } catch (const std::exception&) {
        return 0;
    }
    const std::string first = textOf(t);
    {
        CondProbTable again(0);
        hzm::IMemStream in(first.data(), first.size());
        again.readState(in);
        if (textOf(again) != first) __builtin_trap();
    }
    if (t.numRows() > 1024 || t.numColumns() > 4096) return 0;
    for (int step = 0; step < 2; ++step) {
        std::vector<Real> d(t.numColumns() + 1);
        for (std::size_t j = 0; j < d.size(); ++j)
            d[j] = Real(j % 5) * 0.25f - 0.25f;
        if (t.hasTable()) {
            std::vector<Real> y(t.numRows());
            for (UInt type = 0; type < 4; ++type)
                if (type != 0 || t.numColumns() > 0) t.inferRow(d, y, type);
        }
        t.updateRow(UInt(step), d);
    }
    textOf(t);
    return 0;
}
