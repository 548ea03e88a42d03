// What the pallidex node fuzzers share: one runtime stand-in for the process with the plug-in
// initialised in it, and the run of computes a loaded node goes through.
#ifndef HVX_TESTS_FUZZ_PALLIDEX_FUZZ_NODE_SUPPORT_H
#define HVX_TESTS_FUZZ_PALLIDEX_FUZZ_NODE_SUPPORT_H

#include <cstddef>
#include <memory>
#include <string>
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

// Makes a node of the type and initialises it from the state as a runtime does: the node is kept
// when its init fails, and the runtime goes on calling it. loaded tells whether init reported
// nothing.
inline std::unique_ptr<hvxrt::Node> loadNode(hvxrt::Runtime& rt, const std::string& type, const hvxrt::NodeConfig& cfg,
                                             const std::string& state, bool& loaded) {
    std::unique_ptr<hvxrt::Node> node = rt.newNode(type, cfg);
    node->setState(state);
    node->create();
    const std::size_t before = rt.reports().size();
    node->init();
    loaded = rt.reports().size() == before;
    return node;
}

// What the node saves without a report, a node of the same layout loads and saves unchanged.
inline void checkReload(hvxrt::Runtime& rt, const std::string& type, hvxrt::Node& node) {
    const std::size_t before = rt.reports().size();
    const std::string saved = node.saveState();
    if (rt.reports().size() > before) return;
    bool loaded = false;
    std::unique_ptr<hvxrt::Node> again = loadNode(rt, type, node.config(), saved, loaded);
    if (!loaded || again->saveState() != saved) __builtin_trap();
}

} // namespace fuzz_support

#endif
