// Reads a grouper state text; a grouper that loads is saved, read back, and inferred and
// regrouped, so that no loaded state can make the later operations read out of bounds.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "hzm/algorithms/Lyra1Grouper.hpp"
#include "tests/fuzz/QuietLogs.hpp"

using hzm::Lyra1Grouper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::installQuietLogs();
    // The bytes are copied into a string so that std::istringstream can read them.
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::istringstream in(text);
        // A std::exception while reading the state goes to the outer catch and refuses the input.
        Lyra1Grouper g(in);

        std::ostringstream out;
        g.saveState(out);
        std::istringstream again(out.str());
        Lyra1Grouper back(again);
        std::ostringstream out2;
        back.saveState(out2);
        // A saved text that re-reads differently stops the process with a trap, which the fuzzer
        // reports as a crash.
        if (out2.str() != out.str()) __builtin_trap();

        const UInt span = g.inputSpan();
        if (span > (1u << 16)) return 0;
        std::vector<Real> x(span);
        for (UInt i = 0; i < span; ++i)
            x[i] = Real((i * 7) % 5) / 4 - Real(0.25);
        // y has one slot more than there are groups.
        std::vector<Real> y(g.getNGroups() + 1);
        for (UInt mode = 0; mode < 4; ++mode) {
            g.setMode(mode);
            // Each mode infers twice inside its own try, so a refused mode does not stop modes 0
            // to 3 from running.
            try {
                g.infer(x.data(), x.data() + x.size(), y.data());
                g.infer(x.data(), x.data() + x.size(), y.data());
            } catch (const std::exception&) {}
        }
        g.resetTBIHistory();

        const UInt n = g.getTam().nRows();
        if (n <= (1u << 12)) {
            Lyra1Grouper::CoincidenceCounts counts;
            for (UInt i = 0; i < n; ++i)
                counts.push_back(std::make_pair(n - 1 - i, (i * 3) % 4));
            // The group limit is one more than the row count.
            g.setMaxNGroups(n + 1);
            g.group(counts);
        }
    } catch (const std::exception&) {}
    return 0;
}
