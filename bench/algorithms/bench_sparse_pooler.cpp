// SparsePooler gaussian inference on one segment against Eigen's sparse row-major product over
// the same prototypes, both timed in the same run: Eigen computes the same squared distances
// as |p|^2 - 2 p.x + |x|^2 (dense prototypes, all columns) or |p|^2 - 2 p.x + pattern.x^2
// (k-winners prototypes, stored columns), then the exponentials. The eigen_over_ours counter
// is Eigen's time divided by ours. Arguments: segment length, prototypes, sparse (0 dense, 1
// two winners per block of 16).
// BM_LearnNearest: one refused learn (gather, sparsify, nearest-row search) on a full pooler.
// allocs_per_call counts heap allocations inside our timed calls. Times are this thread's CPU
// time, in batches of calls; the reported time is a batch's.
#include <benchmark/benchmark.h>

#include <eigen3/Eigen/Sparse>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <vector>

#include "bench/AllocationCounter.hpp"
#include "hzm/algorithms/SparsePooler.hpp"

using hzm::SparsePooler;
using hzm::SparsePoolerInputMasks;

namespace {

const UInt kBlock = 16;

std::unique_ptr<SparsePooler> makePooler(UInt length, bool sparse, Real minAcceptDistance) {
    std::istringstream maskText(std::to_string(kBlock) + " 1 1 0 " + std::to_string(length) + " ");
    SparsePoolerInputMasks masks;
    masks.readState(maskText);
    return std::unique_ptr<SparsePooler>(
        new SparsePooler(masks, 0, 2, sparse ? SparsePooler::sparsifyKWinners : SparsePooler::sparsifyNone,
                         SparsePooler::inferGaussian, 2, 1, minAcceptDistance, 0, 1, 4));
}

std::vector<Real> randomInput(std::mt19937& gen, UInt length) {
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<Real> x(length);
    for (Real& v : x)
        v = value(gen);
    return x;
}

// A pooler over one segment holding n prototypes learned from random inputs.
std::unique_ptr<SparsePooler> filledPooler(UInt length, UInt n, bool sparse, std::mt19937& gen) {
    std::unique_ptr<SparsePooler> p = makePooler(length, sparse, hzm::Epsilon);
    while (p->getNPrototypes() < n) {
        const std::vector<Real> x = randomInput(gen, length);
        p->learn(x.data());
    }
    return p;
}

Eigen::SparseMatrix<float, Eigen::RowMajor> toEigen(const hzm::SparseMatrix<Real>& m, bool pattern) {
    std::vector<Eigen::Triplet<float>> t;
    for (UInt i = 0; i < m.nRows(); ++i)
        for (UInt k = 0; k < m.nNonZerosOnRow(i); ++k)
            t.emplace_back(int(i), int(m.colsOfRow(i)[k]), pattern ? 1.0f : m.valuesOfRow(i)[k]);
    Eigen::SparseMatrix<float, Eigen::RowMajor> e(int(m.nRows()), int(m.nCols()));
    e.setFromTriplets(t.begin(), t.end());
    return e;
}

// This thread's CPU time: the machine is shared, and a preempted call must not count.
double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void BM_GaussianInfer(benchmark::State& state) {
    const UInt length = UInt(state.range(0)), n = UInt(state.range(1));
    const bool sparse = state.range(2) != 0;
    std::mt19937 gen(11);
    std::unique_ptr<SparsePooler> p = filledPooler(length, n, sparse, gen);
    const std::vector<Real> x = randomInput(gen, length);
    std::vector<Real> y(n);

    const hzm::SparseMatrix<Real>& P = p->getPrototypes(0);
    const Eigen::SparseMatrix<float, Eigen::RowMajor> E = toEigen(P, false), pattern = toEigen(P, true);
    Eigen::VectorXf norms(n);
    for (UInt i = 0; i < n; ++i)
        norms[int(i)] = E.row(int(i)).squaredNorm();
    const Eigen::Map<const Eigen::VectorXf> ex(x.data(), int(length));
    const Eigen::VectorXf ex2 = ex.cwiseProduct(ex);
    const float xx = ex2.sum();
    Eigen::VectorXf ey(n), ed(n);
    const float k = -0.5f / 16.0f;

    // Each iteration times a batch of calls of each, long enough for the CPU clock.
    const int batch = std::max(1, int(4000 / (std::max<size_t>(P.nNonZeros(), 1) / 64 + 1)));
    double ours = 0, eigen = 0;
    long allocs = 0, calls = 0;
    for (auto _ : state) {
        const long before = benchalloc::count();
        const double t0 = cpuSeconds();
        for (int b = 0; b < batch; ++b) {
            p->infer(x.data(), x.data() + length, y.data(), y.data() + n);
            benchmark::DoNotOptimize(y.data());
        }
        const double t1 = cpuSeconds();
        allocs += benchalloc::count() - before;
        for (int b = 0; b < batch; ++b) {
            ey.noalias() = E * ex;
            if (sparse)
                ed.noalias() = pattern * ex2;
            else
                ed.setConstant(xx);
            ed = ((norms - 2.0f * ey + ed).cwiseMax(0.0f) * k).array().exp().matrix();
            benchmark::DoNotOptimize(ed.data());
        }
        const double t2 = cpuSeconds();
        ours += t1 - t0;
        eigen += t2 - t1;
        calls += batch;
        state.SetIterationTime(t1 - t0);
    }
    state.counters["eigen_over_ours"] = ours > 0 ? eigen / ours : 0;
    state.counters["ours_us_per_call"] = calls ? 1e6 * ours / double(calls) : 0;
    state.counters["eigen_us_per_call"] = calls ? 1e6 * eigen / double(calls) : 0;
    state.counters["allocs_per_call"] = calls ? double(allocs) / double(calls) : 0;
    state.counters["nnz_per_row"] = double(P.nNonZeros()) / double(n);
}

void BM_LearnNearest(benchmark::State& state) {
    const UInt length = UInt(state.range(0)), n = UInt(state.range(1));
    const bool sparse = state.range(2) != 0;
    std::mt19937 gen(13);
    std::unique_ptr<SparsePooler> p = filledPooler(length, n, sparse, gen);
    // Everything is now closer than the accept distance: each learn searches and refuses.
    p->setMinAcceptDistance(3.0e38f);
    const std::vector<Real> x = randomInput(gen, length);
    for (auto _ : state)
        benchmark::DoNotOptimize(p->learn(x.data()));
    state.SetItemsProcessed(state.iterations());
}

void shapes(benchmark::internal::Benchmark* b) {
    for (int sparse : {0, 1})
        for (int length : {64, 256, 1024})
            for (int n : {50, 500, 2000})
                b->Args({length, n, sparse});
}

} // namespace

BENCHMARK(BM_GaussianInfer)->Apply(shapes)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LearnNearest)->Apply(shapes)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
