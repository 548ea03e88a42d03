// What the pallidex node fuzzers share: one runtime stand-in for the process with the plug-in
// initialised in it, and the run of computes a loaded node goes through.
#ifndef HVX_TESTS_FUZZ_PALLIDEX_FUZZ_NODE_SUPPORT_H
#define HVX_TESTS_FUZZ_PALLIDEX_FUZZ_NODE_SUPPORT_H

#include <cstddef>
#include <vector>

#include "platform/runtime/Runtime.hpp"

extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace fuzz_support {

inline hvxrt::Runtime& runtime() {
    static hvxrt::Runtime* rt = [] {
        hvxrt::Runtime* r = new hvxrt::Runtime();
        r->initPlugin(&HZM_initPlugin);
        return r;
    }();
    return *rt;
}

// Four computes of bottomUpIn, the third on a blank input.
inline void computeSteps(hvxrt::Node& node) {
    std::vector<float>& in = node.input("bottomUpIn");
    for (int step = 0; step < 4; ++step) {
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = step == 2 ? 0.0f : float((i + std::size_t(step)) % 3) * 0.5f;
        node.compute();
    }
}

} // namespace fuzz_support

#endif
