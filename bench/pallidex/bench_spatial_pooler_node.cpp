// SpatialPoolerNode compute over 64 to 4096 runtime nodes of 64 inputs (4 children of 16), each
// node with 32 prototypes learned from its own inputs: one compute in inference (gaussian,
// k-winners prototypes) and one in per-node learning on inputs every pooler refuses. The
// allocs_per_compute counter counts heap allocations inside the timed loop.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/AllocationCounter.hpp"
#include "platform/runtime/Runtime.hpp"

// The plugin entry point is handed to each fixture's runtime before any SpatialPoolerNode is made.
extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

// Each runtime node gets kChildren inputs of kChildWidth floats and an output of kPrototypes
// values.
const uint32_t kChildren = 4, kChildWidth = 16, kWidth = kChildren * kChildWidth, kPrototypes = 32;

// node is declared after rt, so it is destroyed before the runtime it came from.
struct Fixture {
    hvxrt::Runtime rt;
    std::unique_ptr<hvxrt::Node> node;
};

// Every element of the node's input buffer gets a uniform value in [0, 1).
void randomInputs(std::mt19937& gen, std::vector<float>& in) {
    std::uniform_real_distribution<float> v(0.0f, 1.0f);
    for (float& x : in)
        x = v(gen);
}

std::unique_ptr<Fixture> makeFixture(uint32_t nodes) {
    std::unique_ptr<Fixture> f(new Fixture);
    f->rt.initPlugin(&HZM_initPlugin);
    hvxrt::NodeConfig cfg;
    // Each node's input is given as its list of child widths, here four children of 16, and each
    // node's output is 32 wide.
    cfg.inputPerNode("bottomUpIn",
                     std::vector<std::vector<uint32_t>>(nodes, std::vector<uint32_t>(kChildren, kChildWidth)))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, kPrototypes));
    cfg.nodes(nodes);
    const char* params[][2] = {
        {"clonedNodes", "0"},      {"sparsify", "kWinners"},   {"spatialPoolerAlgorithm", "gaussian"},
        {"maxDistance", "0"},      {"sigma", "1.0"},           {"hzm_patchMasks", ""},
        {"hzm_segmentSize", "0"},  {"hzm_normalize", "0"},     {"hzm_norm", "2"},
        {"hzm_kWinners", "2"},     {"hzm_minAcceptNorm", "0"}, {"hzm_minProtoSum", "1"},
        {"hzm_maxNAttempts", "0"}, {"hzm_seed", "3"}};
    for (const auto& p : params)
        cfg.param(p[0], p[1]);
    f->node = f->rt.makeNode("SpatialPoolerNode", cfg);
    std::mt19937 gen(5);
    // One compute per prototype, each on fresh random inputs from the fixed seed 5, so every run
    // learns the same prototypes.
    for (uint32_t step = 0; step < kPrototypes; ++step) {
        randomInputs(gen, f->node->input("bottomUpIn"));
        f->node->compute();
    }
    return f;
}

void BM_ComputeInference(benchmark::State& state) {
    std::unique_ptr<Fixture> f = makeFixture(uint32_t(state.range(0)));
    f->node->setParameter("inferenceMode", "1");
    std::mt19937 gen(9);
    randomInputs(gen, f->node->input("bottomUpIn"));
    // A compute in inference mode before the loop, so the first call's one-off work is neither
    // timed nor counted as allocations.
    f->node->compute();
    const long before = benchalloc::count();
    // The input is never changed inside the loop, so every timed compute sees the same values.
    for (auto _ : state)
        f->node->compute();
    state.counters["allocs_per_compute"] = double(benchalloc::count() - before) / double(state.iterations());
    // Items are computes times runtime nodes, so the reported rate is per runtime node.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ComputeLearningFull(benchmark::State& state) {
    // Every pooler holds its limit of prototypes: learning checks and moves on.
    std::unique_ptr<Fixture> f = makeFixture(uint32_t(state.range(0)));
    // No warm-up compute here: the timed computes reuse the last inputs left by makeFixture.
    const long before = benchalloc::count();
    for (auto _ : state)
        f->node->compute();
    state.counters["allocs_per_compute"] = double(benchalloc::count() - before) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_ComputeInference)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComputeLearningFull)->Arg(64)->Arg(512)->Arg(4096)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
