// CondProbTable inference (types 0-3) against an Eigen sparse matrix-vector product over the
// same table, timed alternately in one loop so that both see the same machine load; and the
// learning step, with the allocations it makes once the table has its shape.
// Arguments: categories (rows), coincidences (columns).

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <Eigen/Sparse>
#include <benchmark/benchmark.h>

#include "bench/AllocationCounter.hpp"
#include "hzm/algorithms/CondProbTable.hpp"

namespace {

// A table as a top node learns it: every coincidence comes with one category most of the time,
// now and then with a second or third one.
struct Table {
    hzm::CondProbTable cpt{1};
    Eigen::SparseMatrix<float, Eigen::RowMajor> eigen;
    std::vector<Real> distribution;

    Table(UInt rows, UInt cols) {
        std::mt19937 rng(rows * 7919u + cols);
        std::vector<std::vector<Real>> counts(rows, std::vector<Real>(cols, 0));
        for (UInt j = 0; j < cols; ++j) {
            const UInt extra = rng() % 10 < 3 ? (rng() % 3 == 0 ? 2 : 1) : 0;
            for (UInt k = 0; k <= extra; ++k)
                counts[rng() % rows][j] += Real(1 + rng() % 20);
        }
        for (UInt i = 0; i < rows; ++i)
            cpt.updateRow(i, counts[i]);
        std::vector<Eigen::Triplet<float>> t;
        const hzm::SparseMatrix<Real>& m = *cpt.getTable();
        for (UInt i = 0; i < rows; ++i)
            for (UInt k = 0; k < m.nNonZerosOnRow(i); ++k)
                t.emplace_back(int(i), int(m.colsOfRow(i)[k]), m.valuesOfRow(i)[k]);
        eigen.resize(int(rows), int(cols));
        eigen.setFromTriplets(t.begin(), t.end());
        eigen.makeCompressed();
        // A pooler output: a value for every coincidence.
        std::uniform_real_distribution<float> val(0.0f, 1.0f);
        distribution.resize(cols);
        for (Real& v : distribution)
            v = val(rng);
    }
};

void shapes(benchmark::internal::Benchmark* b) {
    for (int rows : {10, 100, 1000})
        for (int cols : {500, 5000})
            b->Args({rows, cols});
}

void inferAgainstEigen(benchmark::State& s, UInt type) {
    const UInt rows = UInt(s.range(0)), cols = UInt(s.range(1));
    Table t(rows, cols);
    std::vector<Real> y(rows);
    Eigen::VectorXf x = Eigen::Map<const Eigen::VectorXf>(t.distribution.data(), int(cols));
    Eigen::VectorXf ey(rows);
    t.cpt.inferRow(t.distribution, y, type); // builds the type-0 maximum table once
    typedef std::chrono::steady_clock Clock;
    Clock::duration ours{0}, eigen{0};
    for (auto _ : s) {
        const Clock::time_point a = Clock::now();
        t.cpt.inferRow(t.distribution, y, type);
        benchmark::DoNotOptimize(y.data());
        const Clock::time_point b = Clock::now();
        ey.noalias() = t.eigen * x;
        benchmark::DoNotOptimize(ey.data());
        const Clock::time_point c = Clock::now();
        ours += b - a;
        eigen += c - b;
    }
    const double n = double(s.iterations());
    s.counters["ours_ns"] = std::chrono::duration<double, std::nano>(ours).count() / n;
    s.counters["eigen_ns"] = std::chrono::duration<double, std::nano>(eigen).count() / n;
    s.counters["eigen_over_ours"] = double(eigen.count()) / double(ours.count());
    s.counters["nnz"] = double(t.cpt.getTable()->nNonZeros());
}

void BM_InferRow_Type0(benchmark::State& s) {
    inferAgainstEigen(s, 0);
}
void BM_InferRow_Type1(benchmark::State& s) {
    inferAgainstEigen(s, 1);
}
void BM_InferRow_Type2(benchmark::State& s) {
    inferAgainstEigen(s, 2);
}
void BM_InferRow_Type3(benchmark::State& s) {
    inferAgainstEigen(s, 3);
}

// One learning step of the top node: a one-hot distribution over the coincidences added to the
// row of the current category. The steps revisit learned pairs, so the table keeps its shape.
void BM_UpdateRow_OneHot(benchmark::State& s) {
    const UInt rows = UInt(s.range(0)), cols = UInt(s.range(1));
    Table t(rows, cols);
    const hzm::SparseMatrix<Real>& m = *t.cpt.getTable();
    std::vector<std::pair<UInt, UInt>> pairs;
    for (UInt i = 0; i < rows; ++i)
        for (UInt k = 0; k < m.nNonZerosOnRow(i); ++k)
            pairs.emplace_back(i, m.colsOfRow(i)[k]);
    std::shuffle(pairs.begin(), pairs.end(), std::mt19937(5));
    std::vector<Real> oneHot(cols, 0);
    std::size_t next = 0;
    long allocations = 0;
    for (auto _ : s) {
        const std::pair<UInt, UInt> p = pairs[next];
        next = next + 1 == pairs.size() ? 0 : next + 1;
        oneHot[p.second] = 1;
        const long before = benchalloc::count();
        t.cpt.updateRow(p.first, oneHot);
        allocations += benchalloc::count() - before;
        oneHot[p.second] = 0;
    }
    s.counters["allocs_per_step"] = double(allocations) / double(s.iterations());
}

} // namespace

BENCHMARK(BM_InferRow_Type0)->Apply(shapes);
BENCHMARK(BM_InferRow_Type1)->Apply(shapes);
BENCHMARK(BM_InferRow_Type2)->Apply(shapes);
BENCHMARK(BM_InferRow_Type3)->Apply(shapes);
BENCHMARK(BM_UpdateRow_OneHot)->Apply(shapes);

BENCHMARK_MAIN();
