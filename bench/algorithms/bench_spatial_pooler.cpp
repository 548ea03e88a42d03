// SpatialPooler inference per call (the pooler's share of a node's compute in inference) in the
// gaussian and dot modes, against a floor of the same distance work done densely with Eigen:
// one dense matrix-vector product of coincidences x inputs (plus the exponentials in gaussian
// mode). Arguments: children, input width, coincidences, dense (1: every input value non-zero;
// 0: two non-zero values per child, as child outputs usually are).
// The allocs_per_call counter counts heap allocations inside the timed loop.
#include <benchmark/benchmark.h>

#include <eigen3/Eigen/Dense>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/AllocationCounter.hpp"
#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/LogFuncs.hpp"

using hzm::SpatialPooler;

namespace {

// Boundaries are the cumulative ends of the children's slices, c*w for c = 1..children, so the
// last one is the input width actually used; with 16 children and 1024 inputs, w is 64 and the
// boundaries run 64, 128, ..., 1024. Only one of rows and tuples is filled, depending on the mode.
struct Problem {
    std::vector<UInt> boundaries;
    std::vector<std::vector<Real>> rows; // dense copies of the coincidences (gaussian)
    // Dot-mode coincidences: one input index per child, each inside that child's slice.
    std::vector<std::vector<UInt>> tuples;
    std::vector<Real> x;
};

// A child output: every value positive (dense) or two positive values, the rest 0.
void fillChild(std::mt19937& rng, Real* out, UInt width, bool dense) {
    // The lower bound of 0.05 keeps every drawn value non-zero, so a dense child has no zeros at
    // all.
    std::uniform_real_distribution<float> v(0.05f, 1.0f);
    for (UInt j = 0; j < width; ++j)
        out[j] = dense ? v(rng) : 0.0f;
    if (!dense) {
        // The two picks may land on the same index, leaving a single non-zero value in that child.
        std::uniform_int_distribution<UInt> pick(0, width - 1);
        out[pick(rng)] = v(rng);
        out[pick(rng)] = v(rng);
    }
}

Problem makeProblem(UInt children, UInt width, UInt n, bool dense, bool gaussian) {
    Problem p;
    // The seed depends only on the shape, so the pooler and the Eigen floor with the same
    // arguments build identical problems.
    std::mt19937 rng(1234 + children * 7 + width + n);
    const UInt w = width / children;
    for (UInt c = 1; c <= children; ++c)
        p.boundaries.push_back(c * w);
    const UInt d = p.boundaries.back();
    // The lambda draws from the shared generator, so the coincidences are drawn first and the
    // inferred input after them.
    auto input = [&] {
        std::vector<Real> x(d);
        for (UInt c = 0; c < children; ++c)
            fillChild(rng, x.data() + c * w, w, dense);
        return x;
    };
    if (gaussian) {
        for (UInt i = 0; i < n; ++i)
            p.rows.push_back(input());
    } else {
        // The set rejects repeated tuples so all n coincidences differ; the loop ends only if
        // w^children is at least n, e.g. 16^4 = 65536 for 4 children over 64 inputs.
        std::set<std::vector<UInt>> seen;
        std::uniform_int_distribution<UInt> pick(0, w - 1);
        while (p.tuples.size() < n) {
            std::vector<UInt> t(children);
            for (UInt c = 0; c < children; ++c)
                t[c] = c * w + pick(rng);
            if (seen.insert(t).second) p.tuples.push_back(t);
        }
    }
    // The input is drawn after the coincidences, so it is a fresh sample rather than one of the
    // rows.
    p.x = input();
    return p;
}

// Loads the coincidences through the state text: learning 5000 distinct rows one by one would
// cost a nearest-row search each.
std::unique_ptr<SpatialPooler> makePooler(const Problem& p, bool gaussian) {
    std::ostringstream payload, text;
    const UInt d = p.boundaries.back();
    // The header takes 2 in gaussian mode and 0 in dot mode, then the fixed settings shown, the
    // boundary count and the boundaries themselves.
    text << "SpatialPooler15 " << (gaussian ? 2 : 0) << " 0 1 1 -0.5 1 " << p.boundaries.size() << " ";
    for (UInt b : p.boundaries)
        text << b << " ";
    if (gaussian) {
        text << p.rows.size() << " ";
        for (size_t i = 0; i < p.rows.size(); ++i)
            text << "1 ";
        // Rows go to their own stream because the payload must state the total non-zero count
        // before any row.
        size_t nnz = 0;
        std::ostringstream rows;
        // Nine significant digits let every float value survive the text round trip exactly.
        rows.precision(9);
        for (const auto& r : p.rows) {
            UInt k = 0;
            for (Real v : r)
                k += v != 0;
            nnz += k;
            // Each row is written as its non-zero count followed by column and value pairs for its
            // non-zero entries only.
            rows << k << " ";
            for (UInt j = 0; j < d; ++j)
                if (r[j] != 0) rows << j << " " << r[j] << " ";
        }
        payload << p.rows.size() << " " << d << " " << nnz << " " << rows.str();
        // The payload is preceded by its byte length, which is why it is built in a separate
        // stream first.
        text << "sm_csr_1.5 " << payload.str().size() << " " << payload.str();
    } else {
        const size_t k = p.boundaries.size();
        // Every tuple has exactly one index per child, so the non-zero total is tuples times k.
        payload << p.tuples.size() << " " << d << " " << p.tuples.size() * k << " " << k << " ";
        for (size_t i = 0; i < p.tuples.size(); ++i)
            payload << "1 ";
        for (const auto& t : p.tuples) {
            payload << k << " ";
            for (UInt j : t)
                payload << j << " ";
        }
        text << "csr01 " << payload.str().size() << " " << payload.str();
    }
    std::istringstream in(text.str());
    return std::unique_ptr<SpatialPooler>(new SpatialPooler(in));
}

// Discards every log message so logging does not take part in the timings.
void quiet(const char*, int32_t, const char*) {}

void setUp() {
    // Several benchmarks call this, and the static flag installs the log functions only once per
    // process.
    static bool done = false;
    if (done) return;
    done = true;
    HZM_PlatformServices s = {};
    s.log = s.logTrace = s.logWarning = s.logError = quiet;
    hzm::LogFuncs::initFromPlatformServices(&s);
}

void runPooler(benchmark::State& state, bool gaussian) {
    setUp();
    const UInt children = UInt(state.range(0)), width = UInt(state.range(1)), n = UInt(state.range(2));
    const bool dense = state.range(3) != 0;
    const Problem p = makeProblem(children, width, n, dense, gaussian);
    std::unique_ptr<SpatialPooler> pooler = makePooler(p, gaussian);
    std::vector<Real> y(n);
    // The warm call comes before the counter is read, so allocations made only on the first
    // inference stay out of allocs_per_call.
    pooler->inferNoBlank(p.x.data(), y.data()); // warm
    const long before = benchalloc::count();
    for (auto _ : state) {
        pooler->inferNoBlank(p.x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    // The total allocations over the loop divided by the iteration count give the average per
    // call.
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(benchalloc::count() - before) / double(state.iterations()));
}

void runFloor(benchmark::State& state, bool gaussian) {
    const UInt children = UInt(state.range(0)), width = UInt(state.range(1)), n = UInt(state.range(2));
    const bool dense = state.range(3) != 0;
    const Problem p = makeProblem(children, width, n, dense, gaussian);
    const UInt d = p.boundaries.back();
    typedef Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> Mat;
    // Every coincidence is stored densely, zeros included; in dot mode its tuple indices hold 1,
    // so W*x sums the input values at those indices.
    Mat W = Mat::Zero(n, d);
    for (UInt i = 0; i < n; ++i) {
        if (gaussian)
            for (UInt j = 0; j < d; ++j)
                W(i, j) = p.rows[i][j];
        else
            for (UInt j : p.tuples[i])
                W(i, j) = 1.0f;
    }
    // Row norms are computed once outside the loop, leaving only the product and the exponentials
    // timed.
    const Eigen::VectorXf norms = W.rowwise().squaredNorm();
    const Eigen::Map<const Eigen::VectorXf> x(p.x.data(), d);
    Eigen::VectorXf y(n);
    const float factor = -0.5f;
    for (auto _ : state) {
        y.noalias() = W * x;
        if (gaussian) {
            // The squared distance is expanded as |x|^2 - 2 w.x + |w|^2, so the product already
            // done in the loop supplies the middle term.
            const float xx = x.squaredNorm();
            for (UInt i = 0; i < n; ++i)
                y[i] = std::exp(factor * (xx - 2.0f * y[i] + norms[i]));
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}

void BM_Gaussian(benchmark::State& s) {
    runPooler(s, true);
}

// The gaussian blank score (one exponential per input element) that a node adds when it detects blanks.
void BM_GaussianBlankScore(benchmark::State& state) {
    setUp();
    const UInt width = UInt(state.range(0));
    // A single dense coincidence over four children; only the input width varies.
    const Problem p = makeProblem(4, width, 1, true, true);
    std::unique_ptr<SpatialPooler> pooler = makePooler(p, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(pooler->blankScore(p.x.data()));
}
BENCHMARK(BM_GaussianBlankScore)->Arg(64)->Arg(1024);
void BM_GaussianEigenFloor(benchmark::State& s) {
    runFloor(s, true);
}
void BM_Dot(benchmark::State& s) {
    runPooler(s, false);
}
void BM_DotEigenFloor(benchmark::State& s) {
    runFloor(s, false);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t children : {4, 16})
        for (int64_t width : {64, 1024})
            for (int64_t n : {100, 1000, 5000})
                for (int64_t dense : {0, 1})
                    b->Args({children, width, n, dense});
    b->ArgNames({"children", "inputs", "coinc", "dense"});
}

BENCHMARK(BM_Gaussian)->Apply(sizes);
BENCHMARK(BM_GaussianEigenFloor)->Apply(sizes);
// Dot mode is registered only with dense inputs, while the gaussian benchmarks also cover two
// non-zero values per child.
BENCHMARK(BM_Dot)->Apply([](benchmark::internal::Benchmark* b) {
    for (int64_t children : {4, 16})
        for (int64_t width : {64, 1024})
            for (int64_t n : {100, 1000, 5000})
                b->Args({children, width, n, 1});
    b->ArgNames({"children", "inputs", "coinc", "dense"});
});
BENCHMARK(BM_DotEigenFloor)->Apply([](benchmark::internal::Benchmark* b) {
    for (int64_t children : {4, 16})
        for (int64_t width : {64, 1024})
            for (int64_t n : {100, 1000, 5000})
                b->Args({children, width, n, 1});
    b->ArgNames({"children", "inputs", "coinc", "dense"});
});

} // namespace

BENCHMARK_MAIN();
