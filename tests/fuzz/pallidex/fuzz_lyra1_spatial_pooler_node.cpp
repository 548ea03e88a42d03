// Loads a Lyra1SpatialPoolerNode state text through the runtime stand-in. A node that loads
// computes blank and non-blank inputs, answers its parameters, switches to inference, and its
// saved text loads into a new node that saves the same text.
#include <cstddef>
#include <cstdint>
#include <exception>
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
    std::string saved;
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNodeFromState("Lyra1SpatialPoolerNode", cfg, state);
        fuzz_support::computeSteps(*node);
        for (const char* name : {"coincidenceCount", "coincidenceVectorCounts", "coincidenceMatrix", "sigma",
                                 "activeOutputCount", "spatialPoolerOutput"})
            node->getParameter(name);
        node->execute({"pruneCoincidences", "2"});
        node->setParameter("inferenceMode", "1");
        node->compute();
        saved = node->saveState();
    } catch (const std::exception&) {
        return 0;
    }
    // What a node saves, a node of the same layout loads and saves unchanged.
    try {
        std::unique_ptr<hvxrt::Node> again = rt.makeNodeFromState("Lyra1SpatialPoolerNode", cfg, saved);
        if (again->saveState() != saved) __builtin_trap();
    } catch (const std::exception&) {
        __builtin_trap();
    }
    return 0;
}
