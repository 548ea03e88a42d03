// Loads a Lyra1TopNode state text through the runtime stand-in. The node, loaded or not, learns
// and infers with categories in and out of range and answers its parameters; what it saves loads
// into a new node that saves the same text.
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
    // The last byte picks the layout: two children of 3 (most seeds) or none.
    const bool children = size == 0 || data[size - 1] != '\n';
    if (children)
        cfg.input("bottomUpIn", {3, 3});
    else
        cfg.input("bottomUpIn", {});
    cfg.input("categoryIn", {1}).output("categoriesOut", 4);
    bool loaded = false;
    std::unique_ptr<hvxrt::Node> node = fuzz_support::loadNode(rt, "Lyra1TopNode", cfg, state, loaded);
    // Loaded or not, the runtime goes on calling the node.
    node->setParameter("inferenceMode", "1");
    const float categories[] = {0, 2.5f, 3, 1, -1, 7};
    for (int step = 0; step < 6; ++step) {
        node->input("categoryIn")[0] = categories[step];
        std::vector<float>& in = node->input("bottomUpIn");
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = float((i + std::size_t(step)) % 3) * 0.5f;
        node->compute();
        if (step == 3) node->setParameter("mapperAlgorithm", "sumProp");
    }
    for (const char* name : {"coincidenceCount", "coincidenceVectorCounts", "coincidenceMatrix", "categoryCount",
                             "spatialPoolerOutput", "sparseMapperMatrix", "denseMapperMatrix"})
        node->getParameter(name);
    fuzz_support::setsAndFailedWrites(rt, "Lyra1TopNode", *node, state);
    fuzz_support::checkReload(rt, "Lyra1TopNode", *node);
    return 0;
}
