// Loads a SpatialPoolerNode state text through the runtime stand-in, over one to three runtime
// nodes and outputs that need not fit the state, into a node that already stands and into one
// that never did. Whether init takes the state or not, the node then learns, switches, infers
// bottom-up and top-down, answers its text parameters, takes set values and saves; a failed
// init leaves a standing node as it was, a failed write is reported, and what saves without a
// report loads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_node_support.h"

namespace {

const char* const kType = "SpatialPoolerNode";

void exercise(hvxrt::Node& node) {
    fuzz_support::computeSteps(node);
    for (const char* name : {"coincidenceMatrix", "hzm_patchMasks", "coincidenceCount", "maxDistance", "sparsify",
                             "hzm_segmentSize", "hzm_enabledNodeSet", "hzm_seed", "maxCoincidenceCount"})
        node.getParameter(name);
    node.setParameter("hzm_acceptanceProbability", "0.5");
    fuzz_support::computeSteps(node);
    node.setParameter("inferenceMode", "1");
    fuzz_support::computeSteps(node);
    node.setParameter("hzm_phaseIndex", "1");
    node.compute();
    node.setParameter("hzm_phaseIndex", "0");
    node.execute({"anything"});
}

} // namespace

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
    for (const char* p :
         {"clonedNodes=0", "sparsify=0", "spatialPoolerAlgorithm=gaussian", "maxDistance=0", "sigma=1.0",
          "hzm_patchMasks=", "hzm_segmentSize=0", "hzm_normalize=0", "hzm_norm=2", "hzm_kWinners=1",
          "hzm_minAcceptNorm=0", "hzm_minProtoSum=8", "hzm_maxNAttempts=0", "hzm_seed=5"}) {
        const std::string s(p);
        cfg.param(s.substr(0, s.find('=')), s.substr(s.find('=') + 1));
    }
    fuzz_support::loadEverywhere(rt, kType, cfg, state, [](hvxrt::Node& node) { exercise(node); });
    return 0;
}
