// CondProbTable inference (types 0-3); types 1 and 3 against an Eigen sparse matrix-vector product
// over the same table with the same divisions; and the learning step, with the allocations it
// makes once the table has its shape.
// Arguments: categories (rows), coincidences (columns).

#include <algorithm>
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

// Ours and the peer run as separate benchmarks with the same arguments and counters (BM_X_Ours
// beside BM_X_Eigen), so that a script can alternate them on one core and pair their times.
void inferOurs(benchmark::State& s, UInt type) {
    const UInt rows = UInt(s.range(0)), cols = UInt(s.range(1));
    Table t(rows, cols);
    std::vector<Real> y(rows);
    t.cpt.inferRow(t.distribution, y, type); // builds what inference keeps between calls
    for (auto _ : s) {
        t.cpt.inferRow(t.distribution, y, type);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    s.counters["nnz"] = double(t.cpt.getTable()->nNonZeros());
}

void BM_InferRow_Type0_Ours(benchmark::State& s) {
    inferOurs(s, 0);
}
void BM_InferRow_Type1_Ours(benchmark::State& s) {
    inferOurs(s, 1);
}
void BM_InferRow_Type2_Ours(benchmark::State& s) {
    inferOurs(s, 2);
}
void BM_InferRow_Type3_Ours(benchmark::State& s) {
    inferOurs(s, 3);
}

// The peer's scores must be ours, or it would not be doing the same work.
bool sameAsOurs(Table& t, UInt type, const Eigen::VectorXf& peer) {
    std::vector<Real> y(std::size_t(peer.size()));
    t.cpt.inferRow(t.distribution, y, type);
    return std::equal(y.begin(), y.end(), peer.data());
}

// Type 1 as an Eigen user writes it: the input divided by the column sums, then the product.
void BM_InferRow_Type1_Eigen(benchmark::State& s) {
    const UInt rows = UInt(s.range(0)), cols = UInt(s.range(1));
    Table t(rows, cols);
    const Eigen::VectorXf x = Eigen::Map<const Eigen::VectorXf>(t.distribution.data(), int(cols));
    const Eigen::VectorXf colSums = Eigen::Map<const Eigen::VectorXf>(t.cpt.getColSums().data(), int(cols));
    Eigen::VectorXf v(cols), y(rows);
    for (auto _ : s) {
        v = x.cwiseQuotient(colSums);
        y.noalias() = t.eigen * v;
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    if (!sameAsOurs(t, 1, y)) s.SkipWithError("scores differ from ours");
    s.counters["nnz"] = double(t.cpt.getTable()->nNonZeros());
}

// Type 3: the product, then one division per row. Ours gives 0 where a row's sum is 0; rows
// here have a sum of 0 only when they are empty, whose product is 0, so the peer divides those
// by 1 (divisors prepared once, as ours prepares its rows) instead of selecting afterwards.
void BM_InferRow_Type3_Eigen(benchmark::State& s) {
    const UInt rows = UInt(s.range(0)), cols = UInt(s.range(1));
    Table t(rows, cols);
    const Eigen::VectorXf x = Eigen::Map<const Eigen::VectorXf>(t.distribution.data(), int(cols));
    const Eigen::ArrayXf sums = Eigen::Map<const Eigen::ArrayXf>(t.cpt.getRowSums().data(), int(rows));
    const Eigen::ArrayXf divisors = (sums == 0.0f).select(1.0f, sums);
    Eigen::VectorXf y(rows);
    for (auto _ : s) {
        y.noalias() = t.eigen * x;
        y.array() /= divisors;
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    if (!sameAsOurs(t, 3, y)) s.SkipWithError("scores differ from ours");
    s.counters["nnz"] = double(t.cpt.getTable()->nNonZeros());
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

BENCHMARK(BM_InferRow_Type0_Ours)->Apply(shapes);
BENCHMARK(BM_InferRow_Type1_Ours)->Apply(shapes);
BENCHMARK(BM_InferRow_Type1_Eigen)->Apply(shapes);
BENCHMARK(BM_InferRow_Type2_Ours)->Apply(shapes);
BENCHMARK(BM_InferRow_Type3_Ours)->Apply(shapes);
BENCHMARK(BM_InferRow_Type3_Eigen)->Apply(shapes);
BENCHMARK(BM_UpdateRow_OneHot)->Apply(shapes);

BENCHMARK_MAIN();
