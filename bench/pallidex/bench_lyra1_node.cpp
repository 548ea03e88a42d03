// Lyra1Node: one compute in flash inference (8 children of 50 elements, 500 to 2000
// coincidences, 100 groups) in maxProp, sumProp and tbi, with a count of heap allocations per
// call; and the one-off switch to inference (grouping) at 200 to 2000 coincidences.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "plugins/pallidex/Lyra1Node.hpp"

// The plugin entry point; runtime() passes it to initPlugin so that the Lyra1Node type can be
// created.
extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

// Counts every heap allocation of the process (malloc-backed, so free is the matching release).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Counts every call to the replaced global operator new; the inference benchmark reads it before
// and after each compute.
static std::atomic<long> gAllocations(0);
void* operator new(std::size_t n) {
    ++gAllocations;
    // A zero-byte request asks malloc for one byte, so each allocation still returns its own
    // non-null pointer.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Frees with free because the replaced new allocates with malloc; the sized form below does the
// same.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

const uint32_t kChildren = 8;
const uint32_t kWidth = 50;
const uint32_t kGroups = 100;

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

// Eight child inputs of 50 elements each and kGroups + 1 outputs. maxGroupSize is the cycle
// length, so each learned cycle fits in one group.
hvxrt::NodeConfig config(const std::string& tp, uint32_t groupSize) {
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", std::vector<uint32_t>(kChildren, kWidth))
        .output("bottomUpOut", kGroups + 1)
        .param("spatialPoolerAlgorithm", "dot")
        .param("sigma", "1")
        .param("maxDistance", "0")
        .param("detectBlanks", "1")
        .param("prodModeScaling", "1")
        .param("transitionMemory", "1")
        .param("topNeighbors", "1")
        .param("maxGroupSize", std::to_string(groupSize))
        .param("overlappingGroups", "0")
        .param("symmetricTime", "0")
        .param("temporalPoolerAlgorithm", tp);
    return cfg;
}

// One input per pattern: one winning element (not element 0) per child.
std::vector<std::vector<float>> makePatterns(uint32_t n) {
    // Each pattern has 400 zeros, with one element per child set to 1.
    std::vector<std::vector<float>> patterns(n, std::vector<float>(kChildren * kWidth, 0.0f));
    uint32_t seed = 2463534242u;
    for (uint32_t p = 0; p < n; ++p)
        for (uint32_t c = 0; c < kChildren; ++c) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            // 1 + seed % 49 falls in 1..49, so element 0 of a child is never the winner. For
            // example, a remainder of 0 sets element 1.
            patterns[p][c * kWidth + 1 + seed % (kWidth - 1)] = 1.0f;
        }
    return patterns;
}

// A learned state: kGroups cycles of n / kGroups patterns, each cycle shown twice, blanks between.
std::string trainedState(uint32_t n, const std::string& tp) {
    // With n = 1000 each cycle has 10 patterns; any remainder of n / kGroups is left unused.
    const uint32_t cycle = n / kGroups;
    std::unique_ptr<hvxrt::Node> node = runtime().makeNode("Lyra1Node", config(tp, cycle));
    const std::vector<std::vector<float>> patterns = makePatterns(n);
    std::vector<float>& in = node->input("bottomUpIn");
    for (uint32_t g = 0; g < kGroups; ++g) {
        for (uint32_t round = 0; round < 2; ++round)
            for (uint32_t k = 0; k < cycle; ++k) {
                in = patterns[g * cycle + k];
                node->compute();
            }
        // An all-zero input is the blank that ends each cycle (detectBlanks is set to 1).
        std::fill(in.begin(), in.end(), 0.0f);
        node->compute();
    }
    return node->saveState();
}

void BM_InferenceCompute(benchmark::State& state, const char* tp) {
    const uint32_t n = uint32_t(state.range(0));
    hvxrt::NodeConfig cfg = config(tp, n / kGroups);
    std::unique_ptr<hvxrt::Node> node = runtime().makeNodeFromState("Lyra1Node", cfg, trainedState(n, tp));
    node->setParameter("inferenceMode", "1");
    // The benchmark is skipped unless inference found exactly kGroups groups, so all runs time the
    // same structure.
    if (node->getParameter("groupCount") != std::to_string(kGroups)) {
        state.SkipWithError(("expected 100 groups, got " + node->getParameter("groupCount")).c_str());
        return;
    }
    const std::vector<std::vector<float>> patterns = makePatterns(n);
    // Gets the node object behind the runtime handle so compute is called on it directly.
    Lyra1Node* lyra = static_cast<Lyra1Node*>(static_cast<hzm::NodeBase*>(node->handle()));
    std::vector<float>& in = node->input("bottomUpIn");
    size_t k = 0;
    // Eight untimed calls run before measurement, so work done on the first calls is neither timed
    // nor counted as allocations.
    for (int i = 0; i < 8; ++i) { // warm-up: TBI data built, buffers sized
        in = patterns[i];
        lyra->compute();
    }
    long allocations = 0;
    for (auto _ : state) {
        std::copy(patterns[k].begin(), patterns[k].end(), in.begin());
        // A step of 37, which is prime and shares no factor with 500, 1000 or 2000, visits every
        // pattern once before any repeats.
        k = (k + 37) % patterns.size();
        // Only allocations made inside compute are added to the count.
        const long before = gAllocations.load();
        lyra->compute();
        allocations += gAllocations.load() - before;
        benchmark::DoNotOptimize(node->output("bottomUpOut").data());
    }
    state.counters["allocs_per_call"] = benchmark::Counter(double(allocations) / double(state.iterations()));
    state.counters["coincidences"] = n;
}

// Each iteration rebuilds the node from the same learned state with timing paused, so only
// switchToFlashInference is measured. The node is also destroyed while timing is paused.
void BM_SwitchToInference(benchmark::State& state) {
    const uint32_t n = uint32_t(state.range(0));
    hvxrt::NodeConfig cfg = config("maxProp", n / kGroups);
    const std::string learned = trainedState(n, "maxProp");
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<hvxrt::Node> node = runtime().makeNodeFromState("Lyra1Node", cfg, learned);
        Lyra1Node* lyra = static_cast<Lyra1Node*>(static_cast<hzm::NodeBase*>(node->handle()));
        state.ResumeTiming();
        lyra->switchToFlashInference();
        state.PauseTiming();
        node.reset();
        state.ResumeTiming();
    }
    state.counters["coincidences"] = n;
    // Together with Complexity() at registration, this lets the library fit how the switch cost
    // grows with n.
    state.SetComplexityN(n);
}

} // namespace

BENCHMARK_CAPTURE(BM_InferenceCompute, maxProp, "maxProp")->Arg(500)->Arg(1000)->Arg(2000);
BENCHMARK_CAPTURE(BM_InferenceCompute, sumProp, "sumProp")->Arg(500)->Arg(1000)->Arg(2000);
BENCHMARK_CAPTURE(BM_InferenceCompute, tbi, "tbi")->Arg(500)->Arg(1000)->Arg(2000);
BENCHMARK(BM_SwitchToInference)->Arg(200)->Arg(500)->Arg(1000)->Arg(2000)->Complexity()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
