// Loads a TemporalPoolerNode state text through the runtime stand-in, over one to three runtime
// nodes and outputs that need not fit the state, into a node that already stands and into one
// that never did. Whether init takes the state or not, the node then learns, switches, infers
// bottom-up and top-down, answers its text parameters, takes set values, runs its commands and
// saves; a failed init leaves a standing node as it was, a failed write is reported, and what
// saves without a report loads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_node_support.h"

namespace {

const char* const kType = "TemporalPoolerNode";

void exercise(hvxrt::Node& node) {
    fuzz_support::computeSteps(node);
    for (const char* name : {"groups", "TAM", "hzm_tbiCellOutputs", "hzm_tbiCellWeights", "temporalState",
                             "temporalPoolerHistory", "coincidenceVectorCounts", "hzm_expandedGroups",
                             "hzm_sequencer_s2c", "hzm_sequencer_c2s", "hzm_segmentSize", "requestedGroupCount"})
        node.getParameter(name);
    node.setParameter("inferenceMode", "1");
    fuzz_support::computeSteps(node);
    for (const char* phase : {"1", "2", "0"}) {
        node.setParameter("hzm_phaseIndex", phase);
        node.compute();
    }
    node.execute({"predict", "2", "groups"});
    node.execute({"predict", "1", "coincidences"});
    node.execute({"sampleFromGroup", "0", "2", "single_path_sample", "1 0 2"});
    node.execute({"computeGroups", "0"});
    node.setParameter("temporalState", "1\n2 0.5 0.5");
    node.setParameter("learningMode", "1");
    node.execute({"hzm_computeHOT"});
    fuzz_support::computeSteps(node);
}

} // namespace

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
    for (const char* p :
         {"clonedNodes=0", "temporalPoolerAlgorithm=tbi", "transitionMemory=1", "equalizeGroupSize=0",
          "requestedGroupCount=0", "sequencerWindowCount=1", "sequencerWindowLength=2", "sequencerModelComplexity=0.1",
          "hzm_segmentSize=0", "hzm_rescaleTBI=1", "hzm_sequencer_maxPerStage=100",
          "hzm_sequencer_maxCoincidenceSplitsPerRound=0", "hzm_sequencer_handleSelfTransitions=0",
          "hzm_largeGroupPenalty=-1"}) {
        const std::string s(p);
        cfg.param(s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
    }
    fuzz_support::loadEverywhere(rt, kType, cfg, state, [](hvxrt::Node& node) { exercise(node); });
    return 0;
}
