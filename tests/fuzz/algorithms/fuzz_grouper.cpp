// Reads a "Grouper19" (or older) text; a grouper that loads must save and read back the same,
// and inference in every mode, top-down, prediction, sampling and regrouping must stay in
// bounds with outputs of any size.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "../math/FuzzSupport.hpp"
#include "hzm/algorithms/Grouper.hpp"
#include "hzm/common/MemStream.hpp"

using hzm::Grouper;

// Every path returns 0, so the fuzzer counts only an abort from require or a fault as a failure;
// refused texts end in the outer catch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static local inside installQuietLogs installs the silent log functions on the first call
    // only, so the many refused inputs print nothing.
    fuzzsupport::installQuietLogs();
    try {
        hzm::BasicIMemStream<char> in(reinterpret_cast<const char*>(data), size);
        // Constructing the grouper reads the whole state; a std::exception for a refused text goes
        // to the outer catch.
        Grouper g(in);

        std::ostringstream out;
        g.saveState(out);
        std::istringstream again(out.str());
        Grouper back(again);
        std::ostringstream out2;
        back.saveState(out2);
        // require aborts the process when the re-read grouper saves a different text, and the
        // fuzzer records that as a crash.
        fuzzsupport::require(out2.str() == out.str(), "saved text reads back the same");

        const UInt span = g.inputSpan();
        // Loaded states with a span over 65536 or more than 4096 groups get only the round trip,
        // which keeps the buffers below bounded.
        if (span > (1u << 16) || g.getNGroups() > (1u << 12)) return 0;
        // x is two entries longer than inputSpan, so each call receives more input than the
        // grouper spans.
        std::vector<Real> x(span + 2);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = Real((i * 7) % 5) / 4 - Real(0.25);
        // Outputs one short of the groups, exactly the groups, and a few more.
        for (UInt room : {g.getNGroups() > 0 ? g.getNGroups() - 1 : 0u, g.getNGroups(), g.getNGroups() + 3}) {
            // With zero groups the first two sizes are both 0, so y is empty for them.
            std::vector<Real> y(room);
            for (UInt mode = 0; mode < 5; ++mode) {
                g.setMode(mode);
                // Each call has its own catch, so one refused mode does not skip the modes after
                // it.
                try {
                    g.infer(x.data(), x.data() + x.size(), 0, y.data(), y.data() + y.size());
                    // The second call uses the last TBI index, or 0 when there are none.
                    g.infer(x.data(), x.data() + x.size(), g.getNTBIs() > 0 ? g.getNTBIs() - 1 : 0, y.data(),
                            y.data() + y.size());
                } catch (const std::exception&) {}
            }
            g.setMode(Grouper::hardcoded);
            std::vector<Real> td(room + 1, Real(0.5));
            try {
                // The input range is cut to room or to x.size(), whichever is smaller, while td
                // always has room + 1 entries.
                g.topDown(td.data(), td.data() + td.size(), x.data(), x.data() + (room < x.size() ? room : x.size()),
                          y.data(), y.data() + y.size());
            } catch (const std::exception&) {}
            // normalizeByMax runs on whatever the calls above left in y, including an empty y.
            hzm::normalizeByMax(y.data(), y.data() + y.size());
        }
        g.resetTBIHistory();

        Grouper::Steps steps(2);
        for (UInt mode = 0; mode < 2; ++mode) {
            try {
                g.predict(0, mode, steps);
            } catch (const std::exception&) {}
        }
        double u = 0;
        // The uniform source is fixed, so sampling repeats for the same input: u grows by 0.37 per
        // call and its fractional part is returned (0.37, 0.74, 0.11, 0.48, ...).
        g.setUniformSource([&u] { return u += 0.37, u - int(u); });
        for (UInt mode = 0; mode < 3; ++mode) {
            try {
                g.sampleFromGroup(0, mode, {}, steps);
                // The second call samples from the last group (0 when there are none) with a
                // non-empty third argument.
                g.sampleFromGroup(g.getNGroups() > 0 ? g.getNGroups() - 1 : 0, mode, {1, 0, 2}, steps);
            } catch (const std::exception&) {}
        }

        // Regrouping runs only when getTam() has at most 1024 rows; each step has its own catch so
        // a refusal does not skip the next.
        if (g.getTam().nRows() <= (1u << 10)) {
            try {
                g.groups_from_merges_(1);
            } catch (const std::exception&) {}
            try {
                g.AHCGroup(2);
            } catch (const std::exception&) {}
            try {
                g.setAHCLargeGroupPenalty(Real(1e30));
            } catch (const std::exception&) {}
        }
    } catch (const std::exception&) {}
    return 0;
}
