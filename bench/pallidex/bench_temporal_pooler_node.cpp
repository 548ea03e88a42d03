// TemporalPoolerNode: one compute over 64 to 256 runtime nodes of 500 inputs each, in learning
// (winner and TAM step per node) and in inference (maxProp over 20 groups per node); getting
// and setting temporalState of a tbi grouper with about 1000 groups; and predict and
// sampleFromGroup at their work bound.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "plugins/pallidex/TemporalPoolerNode.hpp"

extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

const uint32_t kWidth = 500;

hvxrt::NodeConfig config(uint32_t nodes, uint32_t outputs, const char* algorithm) {
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(nodes, std::vector<uint32_t>{kWidth}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, outputs));
    const std::map<std::string, std::string> p = {
        {"clonedNodes", "0"},
        {"temporalPoolerAlgorithm", algorithm},
        {"transitionMemory", "1"},
        {"equalizeGroupSize", "0"},
        {"requestedGroupCount", "0"},
        {"sequencerWindowCount", "0"},
        {"sequencerWindowLength", "1"},
        {"sequencerModelComplexity", "0.1"},
        {"hzm_segmentSize", "0"},
        {"hzm_rescaleTBI", "1"},
        {"hzm_sequencer_maxPerStage", "100"},
        {"hzm_sequencer_maxCoincidenceSplitsPerRound", "0"},
        {"hzm_sequencer_handleSelfTransitions", "0"},
        {"hzm_largeGroupPenalty", "-1"}};
    for (const auto& e : p)
        cfg.param(e.first, e.second);
    return cfg;
}

// Random inputs with one clear winner per node, walking mostly within blocks of 25 coincidences.
void fill(std::vector<float>& in, uint32_t nodes, std::mt19937& rng, std::vector<uint32_t>& at) {
    for (uint32_t k = 0; k < nodes; ++k) {
        at[k] = rng() % 10 < 8 ? (at[k] / 25) * 25 + (at[k] + 1) % 25 : rng() % kWidth;
        float* x = in.data() + size_t(k) * kWidth;
        for (uint32_t i = 0; i < kWidth; ++i)
            x[i] = float(rng() % 100) / 1000.0f;
        x[at[k]] = 1.0f;
    }
}

struct Fixture {
    hvxrt::Runtime rt;
    std::unique_ptr<hvxrt::Node> node;
    std::mt19937 rng{7};
    std::vector<uint32_t> at;
};

std::unique_ptr<Fixture> learned(uint32_t nodes, uint32_t outputs, const char* algorithm, int steps) {
    std::unique_ptr<Fixture> f(new Fixture);
    f->rt.initPlugin(&HZM_initPlugin);
    f->node = f->rt.makeNode("TemporalPoolerNode", config(nodes, outputs, algorithm));
    f->at.assign(nodes, 0);
    for (int s = 0; s < steps; ++s) {
        fill(f->node->input("bottomUpIn"), nodes, f->rng, f->at);
        f->node->compute();
    }
    return f;
}

void BM_ComputeLearning(benchmark::State& state) {
    const uint32_t nodes = uint32_t(state.range(0));
    std::unique_ptr<Fixture> f = learned(nodes, 20, "maxProp", 200);
    std::vector<std::vector<float>> inputs(16);
    for (auto& in : inputs) {
        in.resize(size_t(nodes) * kWidth);
        fill(in, nodes, f->rng, f->at);
    }
    size_t i = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f->node->input("bottomUpIn") = inputs[i++ % inputs.size()];
        state.ResumeTiming();
        f->node->compute();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * nodes);
}
BENCHMARK(BM_ComputeLearning)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

void BM_ComputeInference(benchmark::State& state) {
    const uint32_t nodes = uint32_t(state.range(0));
    std::unique_ptr<Fixture> f = learned(nodes, 20, "maxProp", 2000);
    f->node->setParameter("inferenceMode", "1");
    fill(f->node->input("bottomUpIn"), nodes, f->rng, f->at);
    for (auto _ : state)
        f->node->compute();
    state.SetItemsProcessed(int64_t(state.iterations()) * nodes);
    state.counters["reports"] = double(f->rt.reports().size());
}
BENCHMARK(BM_ComputeInference)->Arg(64)->Arg(128)->Arg(256)->Unit(benchmark::kMicrosecond);

// One runtime node, 1000 outputs, tbi: about 1000 groups of a 2000-state TAM.
void BM_TemporalState(benchmark::State& state) {
    std::unique_ptr<Fixture> f(new Fixture);
    f->rt.initPlugin(&HZM_initPlugin);
    hvxrt::NodeConfig cfg = config(1, 1000, "tbi");
    cfg.inputs.clear();
    cfg.inputPerNode("bottomUpIn", {{2000}});
    f->node = f->rt.makeNode("TemporalPoolerNode", cfg);
    std::vector<float>& in = f->node->input("bottomUpIn");
    for (uint32_t s = 0; s < 8000; ++s) {
        std::fill(in.begin(), in.end(), 0.0f);
        in[f->rng() % 2000] = 1.0f;
        f->node->compute();
    }
    f->node->setParameter("inferenceMode", "1");
    const bool set = state.range(0) == 1;
    const std::string text = f->node->getParameter("temporalState");
    const std::string value = text.substr(text.find(':', text.find(':', 11) + 1) + 1);
    for (auto _ : state) {
        if (set)
            f->node->setParameter("temporalState", value);
        else
            benchmark::DoNotOptimize(f->node->getParameter("temporalState"));
    }
    state.counters["groups"] = double(std::stoul(value));
    state.counters["reports"] = double(f->rt.reports().size());
}
BENCHMARK(BM_TemporalState)->Arg(0)->Arg(1)->ArgName("set")->Unit(benchmark::kMicrosecond);

// predict and sampleFromGroup at the largest step count their work bound accepts: each call must
// stay well under a second. Arg 0: one node, 6 coincidences in 3 groups (the answer's text costs
// most); arg 1: 500 coincidences in 20 groups (the TBI matrices cost most). Command 0 predict
// groups, 1 predict coincidences, 2 sampleFromGroup distribution, 3 single_path_sample.
void BM_CommandAtTheWorkBound(benchmark::State& state) {
    const bool large = state.range(0) == 1;
    // A smoke run learns less and calls with one step.
    const bool smoke = std::getenv("HVX_BENCH_SMOKE") != nullptr;
    const uint32_t width = large ? kWidth : 6, outputs = large ? 20 : 3;
    std::unique_ptr<Fixture> f(new Fixture);
    f->rt.initPlugin(&HZM_initPlugin);
    hvxrt::NodeConfig cfg = config(1, outputs, "tbi");
    cfg.inputs.clear();
    cfg.inputPerNode("bottomUpIn", {{width}});
    cfg.param("requestedGroupCount", std::to_string(outputs));
    f->node = f->rt.makeNode("TemporalPoolerNode", cfg);
    std::vector<float>& in = f->node->input("bottomUpIn");
    uint32_t at = 0;
    for (int s = 0; s < (large ? (smoke ? 2000 : 20000) : 200); ++s) {
        std::fill(in.begin(), in.end(), 0.0f);
        at = f->rng() % 10 < 8 ? (at / 25) * 25 + (at + 1 + f->rng() % 3) % 25 : f->rng() % width;
        in[at % width] = 1.0f;
        f->node->compute();
    }
    f->node->setParameter("inferenceMode", "1");
    static const std::vector<std::string> commands[] = {
        {"predict", "", "groups"},
        {"predict", "", "coincidences"},
        {"sampleFromGroup", "0", "", "distribution"},
        {"sampleFromGroup", "0", "", "single_path_sample"}};
    std::vector<std::string> cmd = commands[state.range(1)];
    const size_t stepsAt = cmd[0] == "predict" ? 1 : 2;
    // The largest accepted step count: refusals come before any work, so the search is quick.
    uint64_t lo = 1, hi = smoke ? 2 : 1u << 26;
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        cmd[stepsAt] = std::to_string(mid);
        const size_t before = f->rt.reports().size();
        f->node->execute(cmd);
        (f->rt.reports().size() == before ? lo : hi) = mid;
    }
    cmd[stepsAt] = std::to_string(lo);
    const size_t before = f->rt.reports().size();
    for (auto _ : state)
        benchmark::DoNotOptimize(f->node->execute(cmd));
    state.counters["steps"] = double(lo);
    state.counters["reports"] = double(f->rt.reports().size() - before);
}
BENCHMARK(BM_CommandAtTheWorkBound)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->ArgNames({"large", "command"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
