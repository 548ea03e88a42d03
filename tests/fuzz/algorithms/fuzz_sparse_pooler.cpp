// Reads a "SparsePooler_1.7" (or older) text. A pooler that loads must save a text that reads
// back to the same text, and must learn, infer and run top-down over an input its masks fit.
// An input the check before learning refuses, learn refuses by the same check, unchanged.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "../math/FuzzSupport.hpp"
#include "hzm/algorithms/SparsePooler.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"

using hzm::SparsePooler;

namespace {

std::string textOf(const SparsePooler& p) {
    hzm::OMemStream out;
    p.saveState(out);
    return std::string(out.data(), out.size());
}

// The line of the check f fails, 0 when it passes.
template <typename F>
int refusal(F f) {
    try {
        f();
    } catch (const hzm::LoggingException& e) {
        return e.getLineNumber();
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool logs = fuzzsupport::installQuietLog();
    (void)logs;
    hzm::IMemStream in(reinterpret_cast<const char*>(data), size);
    SparsePooler* p = nullptr;
    try {
        p = new SparsePooler(in, 7);
    } catch (const std::exception&) {
        return 0;
    }
    std::string first;
    try {
        first = textOf(*p);
    } catch (const std::exception&) {
        // Only a value the writer cannot spell (an infinity read from a huge number) fails here.
        delete p;
        return 0;
    }
    {
        hzm::IMemStream again(first.data(), first.size());
        SparsePooler q(again, 7);
        fuzzsupport::require(textOf(q) == first, "a saved pooler reads back to the same text");
    }
    const uint64_t width = p->getInputMasks().inputExtent();
    if (width <= 4096 && p->getInputMasks().getMaxMaskLength() <= 8192 && p->getNPrototypes() <= 4096) {
        std::vector<Real> x(width), z(width);
        const UInt n = p->getNPrototypes();
        for (int step = 0; step < 6; ++step) {
            for (size_t j = 0; j < width; ++j)
                x[j] = Real((j * 7 + size_t(step)) % 5) * 0.25f;
            // A value whose distances overflow, then one that is not finite.
            if (step >= 4 && width > 0)
                x[size_t(step) % width] = step == 4 ? 1e30f : std::numeric_limits<Real>::infinity();
            const int checked = refusal([&] { p->checkLearnable(x.data()); });
            if (checked != 0) {
                std::string before;
                const bool spelled = refusal([&] { before = textOf(*p); }) == 0;
                fuzzsupport::require(refusal([&] { p->learn(x.data()); }) == checked,
                                     "learn refuses otherwise than the check before it");
                fuzzsupport::require(!spelled || textOf(*p) == before, "a refused learn changes the pooler");
            } else {
                try {
                    p->learn(x.data());
                } catch (const std::exception&) {}
            }
            std::vector<Real> y(n + 2);
            p->infer(x.data(), x.data() + width, y.data(), y.data() + (step % 2 ? n : y.size()));
            p->topDown(x.data(), x.data() + width, y.data(), y.data() + y.size(), z.data());
        }
        try {
            textOf(*p);
        } catch (const std::exception&) {}
    }
    delete p;
    return 0;
}
