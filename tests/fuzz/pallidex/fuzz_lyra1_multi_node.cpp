// Loads a multi-node state text through the runtime stand-in, for runtime nodes laid out as the
// first byte chooses; a node that loads computes a few inputs (blank and not), answers per-node
// parameters, switches its babies to inference and saves.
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
    const uint32_t layout = size ? data[0] % 3 : 0;
    if (layout == 0)
        cfg.inputPerNode("bottomUpIn", {{3, 3}, {3, 3}, {3, 3}}).outputPerNode("bottomUpOut", {4, 4, 4});
    else if (layout == 1)
        cfg.input("bottomUpIn", {2}).output("bottomUpOut", 3);
    else // children shared and out of order
        cfg.inputLayout("bottomUpIn", {3, 3, 3}, {{{6, 3}, {0, 3}}, {{3, 3}}}).outputPerNode("bottomUpOut", {4, 4});
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNodeFromState("Lyra1MultiNode", cfg, state);
        fuzz_support::computeSteps(*node);
        for (const char* name : {"coincidenceCount", "groups", "clonedNodes"})
            node->getParameter(name);
        node->setParameter("inferenceMode", "1");
        node->compute();
        node->setParameter("clonedNodes", "1");
        node->saveState();
    } catch (const std::exception&) {}
    return 0;
}
