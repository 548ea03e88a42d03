// Reads a "SpatialPooler15" (or older) text. A pooler that loads must save a text that reads
// back to the same text, and must learn, infer and prune without faults.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/MemStream.hpp"
#include "tests/fuzz/QuietLogs.hpp"

using hzm::SpatialPooler;

namespace {

// The text is used for the round trip, and at the end only to make the writer run again.
std::string textOf(const SpatialPooler& p) {
    hzm::OMemStream out;
    p.saveState(out);
    return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::installQuietLogs();
    hzm::IMemStream in(reinterpret_cast<const char*>(data), size);
    SpatialPooler* p = nullptr;
    try {
        // When the constructor throws, nothing has been allocated and the input is refused.
        p = new SpatialPooler(in);
    } catch (const std::exception&) {
        return 0;
    }
    // This call is outside any try, so an exception thrown while saving leaves the target.
    const std::string first = textOf(*p);
    {
        hzm::IMemStream again(first.data(), first.size());
        SpatialPooler q(again);
        // A trap stops the process when the re-read pooler saves a different text.
        if (textOf(q) != first) __builtin_trap();
    }
    const UInt width = p->getInputWidth();
    // Learning and pruning run only when the input width and the coincidence count are both at
    // most 4096.
    if (width <= 4096 && p->getNCoincidences() <= 4096) {
        std::vector<Real> x(width);
        for (int step = 0; step < 3; ++step) {
            for (UInt j = 0; j < width; ++j)
                x[j] = Real((j * 7 + UInt(step)) % 5) * 0.25f;
            std::vector<Real> y(p->getNCoincidences() + 1);
            // The blank score is computed from the same x and passed to infer by pointer.
            Real blank = p->blankScore(x.data());
            p->infer(x.data(), y.data(), &blank);
            // Because learn follows infer, steps 1 and 2 infer from a pooler that has already
            // learned.
            p->learn(x.data());
        }
        std::ostringstream counts;
        p->getCoincidenceVectorCounts(counts);
        std::vector<UInt> removed;
        p->pruneCoincidences(2, removed);
        // The text is discarded; the call makes the writer run after learning and pruning.
        textOf(*p);
    }
    delete p;
    return 0;
}
