// Lyra1MultiNode: one compute in flash inference over 64 to 256 babies against as many standalone
// Lyra1Nodes, each driven through its own record; and saveState and init of a learned
// 256-baby state. Every baby: two children of 16 elements, 9 outputs, 8 learned coincidences.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"

// The plugin entry point; runtime() registers it so that the Lyra1MultiNode and Lyra1Node types
// can be created.
extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

// Each baby has two children of kWidth elements, so kInputs = 32 input floats, plus kOutputs
// outputs.
const uint32_t kWidth = 16;
const uint32_t kInputs = 2 * kWidth;
const uint32_t kOutputs = 9;
const uint32_t kPatterns = 8;

// Built once on first use and never destroyed, with the plugin registered before the first node is
// made.
hvxrt::Runtime& runtime() {
    static hvxrt::Runtime* rt = [] {
        hvxrt::Runtime* r = new hvxrt::Runtime();
        r->initPlugin(&HZM_initPlugin);
        return r;
    }();
    return *rt;
}

// Both the layer and the standalone nodes get these same settings, so the two benchmarks differ
// only in how the babies are packaged.
hvxrt::NodeConfig& params(hvxrt::NodeConfig& cfg) {
    cfg.param("spatialPoolerAlgorithm", "dot")
        .param("sigma", "1")
        .param("maxDistance", "0")
        .param("detectBlanks", "1")
        .param("prodModeScaling", "1")
        .param("transitionMemory", "1")
        .param("topNeighbors", "2")
        .param("maxGroupSize", "4")
        .param("overlappingGroups", "0")
        .param("symmetricTime", "0")
        .param("temporalPoolerAlgorithm", "maxProp");
    return cfg;
}

// The layer's input is one vector with kInputs floats per baby, laid out baby after baby;
// trainedLayer indexes it as k * kInputs.
hvxrt::NodeConfig layer(uint32_t n) {
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(n, {kWidth, kWidth}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(n, kOutputs));
    return params(cfg);
}

hvxrt::NodeConfig single() {
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", {kWidth, kWidth}).output("bottomUpOut", kOutputs);
    return params(cfg);
}

// Pattern p of node k: one winning element (not element 0) per child.
void pattern(float* in, uint32_t k, uint32_t p) {
    // Baby k, pattern p sets element 1 + (p + k) % 15 of child 0 and element 1 + (3p + k) % 15 of
    // child 1. For k = 0 and p = 2 that is in[3] and in[16 + 7] = in[23]; element 0 of a child is
    // never set.
    std::fill(in, in + kInputs, 0.0f);
    in[1 + (p + k) % (kWidth - 1)] = 1.0f;
    in[kWidth + 1 + (3 * p + k) % (kWidth - 1)] = 1.0f;
}

// The patterns in order, twice, a blank between: every node learns and groups them.
template <class Feed>
void train(Feed feed) {
    // Calls feed with 0..7 and then -1, which means a blank, and does this twice.
    for (uint32_t round = 0; round < 2; ++round) {
        for (uint32_t p = 0; p < kPatterns; ++p)
            feed(int(p));
        feed(-1);
    }
}

std::unique_ptr<hvxrt::Node> trainedLayer(uint32_t n) {
    // Clears old reports so that the checks after each benchmark see only reports from this run.
    runtime().clearLogs();
    std::unique_ptr<hvxrt::Node> multi = runtime().makeNode("Lyra1MultiNode", layer(n));
    std::vector<float>& in = multi->input("bottomUpIn");
    train([&](int p) {
        for (uint32_t k = 0; k < n; ++k)
            if (p < 0)
                std::fill(in.begin() + k * kInputs, in.begin() + (k + 1) * kInputs, 0.0f);
            else
                pattern(in.data() + k * kInputs, k, uint32_t(p));
        // A single compute advances every baby of the layer by one step.
        multi->compute();
    });
    return multi;
}

void BM_MultiNodeCompute(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    std::unique_ptr<hvxrt::Node> multi = trainedLayer(n);
    // Learning is turned off before timing, so each timed compute only infers.
    multi->setParameter("learningMode", "0");
    std::vector<float>& in = multi->input("bottomUpIn");
    for (uint32_t k = 0; k < n; ++k)
        pattern(in.data() + k * kInputs, k, k % kPatterns);
    // Timed calls go through the record's compute function, the same entry point the standalone
    // benchmark uses for each of its nodes.
    _HZM_Node* rec = multi->handle();
    for (auto _ : state)
        rec->compute(rec);
    // Any report raised during the run marks the benchmark as failed, using the last report's
    // message.
    if (!runtime().reports().empty()) state.SkipWithError(runtime().reports().back().message.c_str());
    state.counters["babies"] = n;
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_StandaloneCompute(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    runtime().clearLogs();
    std::vector<std::unique_ptr<hvxrt::Node>> nodes;
    // Each standalone node is trained with the same patterns as baby k of the layer and then given
    // the same fixed input.
    for (uint32_t k = 0; k < n; ++k) {
        nodes.push_back(runtime().makeNode("Lyra1Node", single()));
        hvxrt::Node& node = *nodes.back();
        std::vector<float>& in = node.input("bottomUpIn");
        train([&](int p) {
            if (p < 0)
                std::fill(in.begin(), in.end(), 0.0f);
            else
                pattern(in.data(), k, uint32_t(p));
            node.compute();
        });
        node.setParameter("learningMode", "0");
        pattern(in.data(), k, k % kPatterns);
    }
    // The handles are collected before timing, so the timed loop only makes the calls.
    std::vector<_HZM_Node*> recs;
    for (auto& node : nodes)
        recs.push_back(node->handle());
    for (auto _ : state)
        for (_HZM_Node* rec : recs)
            rec->compute(rec);
    if (!runtime().reports().empty()) state.SkipWithError(runtime().reports().back().message.c_str());
    state.counters["babies"] = n;
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

// Measures saving the state of an n-baby trained layer; its size is reported both as state_bytes
// and as the bytes processed.
void BM_MultiNodeSaveState(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    std::unique_ptr<hvxrt::Node> multi = trainedLayer(n);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string saved = multi->saveState();
        bytes = saved.size();
        benchmark::DoNotOptimize(saved.data());
    }
    state.counters["babies"] = n;
    state.counters["state_bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void BM_MultiNodeInit(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    const std::string saved = trainedLayer(n)->saveState();
    const hvxrt::NodeConfig cfg = layer(n);
    // The node is created, given the saved state and created again with timing paused, so only
    // init is measured. This newNode, setState, create, init order is the one used here, and
    // destruction also falls outside the timing.
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<hvxrt::Node> node = runtime().newNode("Lyra1MultiNode", cfg);
        node->setState(saved);
        node->create();
        state.ResumeTiming();
        node->init();
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    if (!runtime().reports().empty()) state.SkipWithError(runtime().reports().back().message.c_str());
    state.counters["babies"] = n;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(saved.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

} // namespace

BENCHMARK(BM_MultiNodeCompute)->Arg(64)->Arg(128)->Arg(256);
BENCHMARK(BM_StandaloneCompute)->Arg(64)->Arg(128)->Arg(256);
BENCHMARK(BM_MultiNodeSaveState)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultiNodeInit)->Arg(256)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
