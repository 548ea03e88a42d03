// Loads a TemporalPoolerNode state text through the runtime stand-in, over one to three runtime
// nodes and outputs that need not fit the state; a node that loads learns, switches, infers
// bottom-up and top-down, answers its text parameters, runs its commands and saves.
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
    const uint32_t outputs = size > 1 ? data[1] % 4 : 2;
    hvxrt::NodeConfig cfg;
    std::vector<std::vector<uint32_t>> in(nodes, std::vector<uint32_t>{3});
    cfg.inputPerNode("bottomUpIn", in)
        .inputPerNode("topDownIn", std::vector<std::vector<uint32_t>>(nodes, std::vector<uint32_t>{2}))
        .input("resetIn", {1})
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, outputs))
        .outputPerNode("topDownOut", std::vector<uint32_t>(nodes, 3));
    cfg.nodes(nodes);
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNodeFromState("TemporalPoolerNode", cfg, state);
        fuzz_support::computeSteps(*node);
        for (const char* name : {"groups", "TAM", "hzm_tbiCellOutputs", "hzm_tbiCellWeights", "temporalState",
                                 "temporalPoolerHistory", "coincidenceVectorCounts", "hzm_expandedGroups",
                                 "hzm_sequencer_s2c", "hzm_sequencer_c2s", "hzm_segmentSize"})
            node->getParameter(name);
        node->setParameter("inferenceMode", "1");
        fuzz_support::computeSteps(*node);
        for (const char* phase : {"1", "2", "0"}) {
            node->setParameter("hzm_phaseIndex", phase);
            node->compute();
        }
        node->execute({"predict", "2", "groups"});
        node->execute({"predict", "1", "coincidences"});
        node->execute({"sampleFromGroup", "0", "2", "single_path_sample", "1 0 2"});
        node->setParameter("temporalState", "1\n2 0.5 0.5");
        node->setParameter("learningMode", "1");
        node->execute({"hzm_computeHOT"});
        fuzz_support::computeSteps(*node);
        node->saveState();
    } catch (const std::exception&) {}
    return 0;
}
