// Loads a SpatialPoolerNode state text through the runtime stand-in, over one to three runtime
// nodes and outputs that need not fit the state; a node that loads learns, switches, infers
// bottom-up and top-down, answers its text parameters and saves.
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
    const uint32_t nodes = size ? 1 + data[0] % 3 : 1;
    const uint32_t outputs = size > 1 ? data[1] % 5 : 2;
    const uint32_t width = size > 2 ? 4 + data[2] % 8 : 8;
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(nodes, std::vector<uint32_t>{width}))
        .inputPerNode("topDownIn", std::vector<std::vector<uint32_t>>(nodes, std::vector<uint32_t>{outputs}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, outputs))
        .outputPerNode("topDownOut", std::vector<uint32_t>(nodes, width));
    cfg.nodes(nodes);
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNodeFromState("SpatialPoolerNode", cfg, state);
        fuzz_support::computeSteps(*node);
        for (const char* name : {"coincidenceMatrix", "hzm_patchMasks", "coincidenceCount", "maxDistance", "sparsify",
                                 "hzm_segmentSize", "hzm_enabledNodeSet", "hzm_seed"})
            node->getParameter(name);
        node->setParameter("hzm_acceptanceProbability", "0.5");
        fuzz_support::computeSteps(*node);
        node->setParameter("inferenceMode", "1");
        fuzz_support::computeSteps(*node);
        node->setParameter("hzm_phaseIndex", "1");
        node->compute();
        node->saveState();
    } catch (const std::exception&) {}
    return 0;
}
