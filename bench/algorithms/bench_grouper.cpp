// Agglomerative grouping of a learned TAM (once per switch to inference) at 1k to 5k states,
// with the growth over the state count fitted by Google Benchmark, and re-reading another
// group count from the merge list. The sequence walks clusters of 20 states, mostly within
// the cluster and now and then to a random one, so that each state has a few predecessors.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "hzm/algorithms/Grouper.hpp"

using hzm::Grouper;

namespace {

std::unique_ptr<Grouper> learned(UInt n, UInt memory) {
    std::unique_ptr<Grouper> g(new Grouper(false, memory, 1.0f, Grouper::maxProp, 0, 0, -1, 0, 1, true, 0.0));
    std::mt19937 rng(n);
    UInt s = 0;
    for (UInt i = 0; i < 20 * n; ++i) {
        const UInt r = rng() % 100;
        if (r < 85)
            s = (s / 20) * 20 + (s + 1 + rng() % 3) % 20;
        else
            s = rng() % n;
        if (s >= n) s = n - 1;
        g->getTam().learn(s, 0);
    }
    return g;
}

void BM_AHCGroup(benchmark::State& state) {
    const UInt n = UInt(state.range(0));
    std::unique_ptr<Grouper> g = learned(n, UInt(state.range(1)));
    for (auto _ : state) {
        g->AHCGroup(n / 20);
        benchmark::DoNotOptimize(g->getNGroups());
    }
    state.SetComplexityN(n);
    state.counters["tam_nnz"] = double(g->getTam().nNonZeros());
}
BENCHMARK(BM_AHCGroup)->ArgsProduct({{1000, 2000, 3000, 4000, 5000}, {1}})->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_AHCGroup)->ArgsProduct({{1000, 5000}, {3}})->Unit(benchmark::kMillisecond);

void BM_GroupsFromMerges(benchmark::State& state) {
    const UInt n = UInt(state.range(0));
    std::unique_ptr<Grouper> g = learned(n, 1);
    g->AHCGroup(n / 20);
    UInt k = 0;
    for (auto _ : state) {
        g->groups_from_merges_(n / 40 + (k++ % 2) * (n / 40));
        benchmark::DoNotOptimize(g->getNGroups());
    }
}
BENCHMARK(BM_GroupsFromMerges)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
