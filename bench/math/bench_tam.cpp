// TAM learning and splitting rounds.

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "hzm/math/TAM.hpp"

namespace {

// A sequence with structure: mostly short runs through a fixed successor table.
std::vector<UInt> sequence(UInt states, std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<UInt> next(states);
    for (UInt i = 0; i < states; ++i)
        next[i] = UInt(rng() % states);
    std::vector<UInt> seq(n);
    UInt c = 0;
    for (std::size_t k = 0; k < n; ++k) {
        c = (rng() % 4 == 0) ? UInt(rng() % states) : next[c];
        seq[k] = c;
    }
    return seq;
}

// Arguments: states, transition memory. 1e6 steps per iteration.
void BM_Learn(benchmark::State& s) {
    const UInt states = UInt(s.range(0));
    const UInt tm = UInt(s.range(1));
    const auto seq = sequence(states, 1000000, 5);
    for (auto _ : s) {
        hzm::TAM t(tm, 0, 0, 0, -1, 0, false);
        for (UInt c : seq)
            t.learn(c, 0);
        benchmark::DoNotOptimize(t.nNonZerosOnRow(0));
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(seq.size()));
}

// Arguments: number of stored counts over 5000 states, candidates per round (-1: all),
// new states per coincidence and round (0: any). Node defaults: complexity 0.1, 100 per round.
void BM_ComputeHOT(benchmark::State& s) {
    const UInt states = 5000;
    const std::size_t counts = std::size_t(s.range(0));
    hzm::TAM base(1, 1, 0.1f, 1000, int32_t(s.range(1)), UInt(s.range(2)), false);
    std::mt19937 rng(6);
    base.resize(states, states);
    while (base.nNonZeros() < counts)
        base.increment(UInt(rng() % states), UInt(rng() % states));
    for (UInt i = 0; i < states; ++i)
        for (UInt k = 0; k < base.nNonZerosOnRow(i); ++k)
            base.setNonZero(i, base.colsOfRow(i)[k], UInt(rng() % 200 + 1));
    for (auto _ : s) {
        s.PauseTiming();
        hzm::TAM t(base);
        s.ResumeTiming();
        t.computeHOT();
        benchmark::DoNotOptimize(t.getStateCount());
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(counts));
}

} // namespace

BENCHMARK(BM_Learn)->Args({1000, 1})->Args({5000, 1})->Args({1000, 3})->Args({5000, 3})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeHOT)
    ->Args({100000, 100, 0})
    ->Args({1000000, 100, 0})
    ->Args({100000, -1, 1})
    ->Args({1000000, -1, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
