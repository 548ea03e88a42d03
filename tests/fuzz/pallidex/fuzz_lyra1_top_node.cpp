// Loads a Lyra1TopNode state text through the runtime stand-in. A node that loads learns and
// infers with categories in and out of range, answers its parameters, and its saved text loads
// into a new node that saves the same text.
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
    // The last byte picks the layout: two children of 3 (most seeds) or none.
    const bool children = size == 0 || data[size - 1] != '\n';
    if (children)
        cfg.input("bottomUpIn", {3, 3});
    else
        cfg.input("bottomUpIn", {});
    cfg.input("categoryIn", {1}).output("categoriesOut", 4);
    std::string saved;
    try {
        std::unique_ptr<hvxrt::Node> node = rt.makeNodeFromState("Lyra1TopNode", cfg, state);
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
        saved = node->saveState();
    } catch (const std::exception&) {
        return 0;
    }
    // What a node saves, a node of the same layout loads and saves unchanged.
    try {
        std::unique_ptr<hvxrt::Node> again = rt.makeNodeFromState("Lyra1TopNode", cfg, saved);
        if (again->saveState() != saved) __builtin_trap();
    } catch (const std::exception&) {
        __builtin_trap();
    }
    return 0;
}
