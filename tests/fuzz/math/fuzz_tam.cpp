// Reads arbitrary bytes as a TAM state (any version). An accepted state must survive a save
// and re-read unchanged, and learning, splitting, clean-up and collapsing must stay in bounds.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "FuzzSupport.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/math/TAM.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::installQuietLogs();
    hzm::TAM t;
    try {
        hzm::BasicIMemStream<char> in(reinterpret_cast<const char*>(data), size);
        t.readState(in);
    } catch (const std::exception&) {
        return 0;
    }
    std::ostringstream out;
    t.saveState(out);
    hzm::TAM back;
    std::istringstream in2(out.str());
    back.readState(in2);
    std::ostringstream out2;
    back.saveState(out2);
    fuzzsupport::require(out2.str() == out.str(), "round trip changes the state");

    if (t.nRows() > 2048 || t.getC2S().nCols() > (1u << 20)) return 0;
    if (t.getTransitionMemory() > 64) t.setTransitionMemory(64);
    const UInt n = t.nRows() + 2;
    for (UInt k = 0; k < 3 * n && k < 200; ++k)
        t.learn((k * 7 + 3) % n, 0);
    t.computeHOT();
    for (UInt k = 0; k < 2 * n && k < 200; ++k)
        t.learn((k * 5 + 1) % (n + 1), 0);
    t.removeUnusedStates();
    hzm::SparseMatrix<UInt> collapsed;
    t.collapseStates(collapsed);
    t.getHistoryCoincidences();
    return 0;
}
