// Loads a Lyra1SpatialPoolerNode state text through the runtime stand-in. The node, loaded or
// not, computes blank and non-blank inputs, answers its parameters and switches to inference;
// what it saves loads into a new node that saves the same text.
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
    hvxrt::NodeConfig cfg;
    // The last byte picks the layout, so that seeds ending in maxOutputs 4 meet two children of 3.
    const uint32_t layout = size ? (uint32_t(data[size - 1]) + 2) % 3 : 0;
    if (layout == 0)
        cfg.input("bottomUpIn", {3, 3}).output("bottomUpOut", 5);
    else if (layout == 1)
        cfg.input("bottomUpIn", {2}).output("bottomUpOut", 3);
    else
        cfg.input("bottomUpIn", {3, 3}).output("bottomUpOut", 2);
    bool loaded = false;
    std::unique_ptr<hvxrt::Node> node = fuzz_support::loadNode(rt, "Lyra1SpatialPoolerNode", cfg, state, loaded);
    // Loaded or not, the runtime goes on calling the node.
    fuzz_support::computeSteps(*node);
    for (const char* name : {"coincidenceCount", "coincidenceVectorCounts", "coincidenceMatrix", "sigma",
                             "activeOutputCount", "spatialPoolerOutput"})
        node->getParameter(name);
    node->execute({"pruneCoincidences", "2"});
    node->setParameter("inferenceMode", "1");
    node->compute();
    fuzz_support::setsAndFailedWrites(rt, "Lyra1SpatialPoolerNode", *node, state);
    fuzz_support::checkReload(rt, "Lyra1SpatialPoolerNode", *node);
    return 0;
}
