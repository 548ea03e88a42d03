// Loads a Lyra1Node state text through the runtime stand-in; the node, loaded or not, computes a
// few inputs (blank and not), answers its text parameters, switches to inference and saves, and
// what it saves loads back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_node_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    hvxrt::Runtime& rt = fuzz_support::runtime();
    rt.clearLogs();
    const std::string state(reinterpret_cast<const char*>(data), size);
    // The layout of the first byte's choosing: the state need not match the runtime's children.
    hvxrt::NodeConfig cfg;
    const uint32_t layout = size ? data[0] % 3 : 0;
    if (layout == 0)
        cfg.input("bottomUpIn", {3, 3}).output("bottomUpOut", 4);
    else if (layout == 1)
        cfg.input("bottomUpIn", {2}).output("bottomUpOut", 3);
    else
        cfg.input("bottomUpIn", {4, 4, 4}).output("bottomUpOut", 9);
    bool loaded = false;
    std::unique_ptr<hvxrt::Node> node = fuzz_support::loadNode(rt, "Lyra1Node", cfg, state, loaded);
    // Loaded or not, the runtime goes on calling the node.
    fuzz_support::computeSteps(*node);
    for (const char* name : {"groups", "TAM", "tbiCellOutputs", "tbiCellWeights", "spatialPoolerOutput",
                             "temporalPoolerHistory", "coincidenceVectorCounts", "coincidenceMatrix"})
        node->getParameter(name);
    node->setParameter("inferenceMode", "1");
    node->compute();
    fuzz_support::setsAndFailedWrites(rt, "Lyra1Node", *node, state);
    fuzz_support::checkReload(rt, "Lyra1Node", *node);
    // A second init is refused and leaves what the node saves.
    if (loaded) {
        const std::string saved = node->saveState();
        node->init();
        if (node->saveState() != saved) __builtin_trap();
    }
    return 0;
}
