// Loads a multi-node state text through the runtime stand-in, for runtime nodes laid out as the
// first byte chooses; the node, loaded or not, computes a few inputs (blank and not), answers
// per-node parameters, switches its babies to inference, takes random sets and failing writes, and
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
    hvxrt::NodeConfig cfg;
    const uint32_t layout = size ? data[0] % 3 : 0;
    if (layout == 0)
        cfg.inputPerNode("bottomUpIn", {{3, 3}, {3, 3}, {3, 3}}).outputPerNode("bottomUpOut", {4, 4, 4});
    else if (layout == 1)
        cfg.input("bottomUpIn", {2}).output("bottomUpOut", 3);
    else // children shared and out of order
        cfg.inputLayout("bottomUpIn", {3, 3, 3}, {{{6, 3}, {0, 3}}, {{3, 3}}}).outputPerNode("bottomUpOut", {4, 4});
    bool loaded = false;
    std::unique_ptr<hvxrt::Node> node = fuzz_support::loadNode(rt, "Lyra1MultiNode", cfg, state, loaded);
    // Loaded or not, the runtime goes on calling the node.
    fuzz_support::computeSteps(*node);
    for (const char* name : {"coincidenceCount", "groups", "clonedNodes"})
        node->getParameter(name);
    node->setParameter("inferenceMode", "1");
    node->compute();
    node->setParameter("clonedNodes", "1");
    fuzz_support::setsAndFailedWrites(rt, "Lyra1MultiNode", *node, state);
    fuzz_support::checkReload(rt, "Lyra1MultiNode", *node);
    return 0;
}
