/*
 * Exercises the spatial pooler through its public interface: mode parsing, constructor checks, how
 * learn turns an input into a coincidence, inference in each mode, pruning, counts, setting
 * changes, and save/load with undo of learns. In dot and product modes a coincidence is a tuple of
 * one winning column per child, while in gaussian mode it is a stored row of values. Failures are
 * captured with failureOf, which reports a file, a location and a message. Warnings and errors are
 * gathered by log callbacks installed once for the whole run, so a test can compare a thrown
 * message with what was logged.
 */
#include "hzm/algorithms/SpatialPooler.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "AlgorithmTestSupport.hpp"

using algotest::Failure;
using algotest::failureOf;
using hzm::SpatialPooler;

namespace {

// One captured log call, reduced to its location and its message text.
struct Logged {
    int line;
    std::string message;
};
// These vectors persist across tests because the callbacks are installed once, so any test that
// counts entries clears the relevant vector first.
std::vector<Logged> gWarnings;
std::vector<Logged> gErrors;

// The file argument is ignored, and the message is copied into a std::string before the call
// returns.
void onWarning(const char*, int32_t line, const char* msg) {
    gWarnings.push_back({line, msg});
}
void onError(const char*, int32_t line, const char* msg) {
    gErrors.push_back({line, msg});
}
// Google Test calls SetUp once before the first test, so the callbacks are in place for every test
// in this file.
class Logs : public ::testing::Environment {
public:
    void SetUp() override { algotest::installLogs(onWarning, onError); }
};
// Registering during static initialisation hands ownership of the environment to Google Test; the
// pointer is kept only so the call has a place to run.
const ::testing::Environment* const gLogs = ::testing::AddGlobalTestEnvironment(new Logs);

// Serialises the whole pooler through saveState, so that two states can be compared as plain
// strings.
std::string saved(const SpatialPooler& p) {
    std::ostringstream s;
    p.saveState(s);
    return s.str();
}

// Copies the column indices stored for tuple i. This requires a tuple-mode pooler, because
// getTupleMatrix is null in gaussian mode, and i must be below the row count.
std::vector<UInt> rowOf(const SpatialPooler& p, UInt i) {
    const hzm::SparseMatrix01* m = p.getTupleMatrix();
    return std::vector<UInt>(m->colsOfRow(i), m->colsOfRow(i) + m->nNonZerosOnRow(i));
}

// The output is sized to the number of coincidences and prefilled with -1, so any entry infer does
// not write still reads -1. The blank pointer is passed on unchanged and may be null.
std::vector<Real> inferAll(SpatialPooler& p, const std::vector<Real>& x, Real* blank = nullptr) {
    std::vector<Real> y(p.getNCoincidences(), -1.0f);
    p.infer(x, y, blank);
    return y;
}

// Parsing is exact: a wrong case, surrounding spaces, an empty string or an out-of-range digit is
// each rejected.
TEST(SpatialPoolerModes, ParseModeAcceptsDigitsAndNamesOnly) {
    const struct {
        const char* text;
        UInt mode;
    } ok[] = {{"0", 0},        {"dot", 0}, {"1", 1},        {"product", 1}, {"2", 2},
              {"gaussian", 2}, {"3", 3},   {"dot_maxD", 3}, {"4", 4},       {"product_maxD", 4}};
    for (const auto& c : ok)
        EXPECT_EQ(c.mode, SpatialPooler::parseMode(c.text)) << c.text;
    // Each bad text must throw invalid_argument; if parseMode returns instead, ADD_FAILURE records
    // the text.
    for (const char* bad : {"5", "Dot", " dot", "", "gaussian "}) {
        try {
            SpatialPooler::parseMode(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string("'") + bad + "' is not a valid SpatialPooler mode.", e.what());
        }
    }
}

// Each case breaks one setting. The check must fail at its own location with its own message and
// be logged exactly once. A NaN maxDistance trips the maxD >= 0 check because every comparison
// with NaN is false.
TEST(SpatialPoolerConstruction, ChecksSettingsInOrder) {
    const struct {
        std::vector<UInt> b;
        UInt mode;
        Real sigma, maxD;
        int line;
        const char* text;
    } cases[] = {
        {{3},
         0,
         1,
         -1,
         33,
         "CHECK FAILED: \"maxD >= 0\" SpatialPooler::SpatialPooler(boundaries): Invalid value for maxDistance, should be >= 0"},
        {{3}, 0, 1, NAN, 33, "\"maxD >= 0\""},
        {{3},
         0,
         0,
         0,
         36,
         "\"var > 0\" SpatialPooler::SpatialPooler(boundaries): Invalid value for variance, should be > 0"},
        {{},
         0,
         1,
         0,
         39,
         "CHECK FAILED: \"boundaries.size() >= 1\" SpatialPooler::SpatialPooler(boundaries): Need at least one child"},
        {{0, 3},
         0,
         1,
         0,
         42,
         "CHECK FAILED: \"boundaries_[0] > 0\" SpatialPooler::SpatialPooler(boundaries): Zero width child output is not allowed"},
        {{3, 3},
         0,
         1,
         0,
         46,
         "CHECK FAILED: \"boundaries_[i] > boundaries_[i-1]\" SpatialPooler::SpatialPooler(boundaries): Passed invalid boundaries: 3 and 3 - Boundaries need to be passed in strictly increasing order and no child output element count can be zero"},
        {{3}, 5, 1, 0, 31, "Invalid mode: 5"},
        {{3}, 0, 1e-30f, 0, 37, "Invalid value for variance: 1e-30 - too small"},
    };
    for (const auto& c : cases) {
        // Cleared for each case so that the size check counts only this construction's log.
        gErrors.clear();
        Failure f = failureOf([&] { SpatialPooler p(c.b, c.mode, c.sigma, c.maxD, true); });
        EXPECT_EQ(c.line, f.line) << c.text;
        EXPECT_EQ("SpatialPooler", f.file);
        EXPECT_NE(std::string::npos, f.message.find(c.text)) << f.message;
        ASSERT_EQ(1u, gErrors.size()) << c.text; // the check logs once
        EXPECT_EQ(f.message, gErrors[0].message);
    }
}

// With boundaries {3, 6}, the winner of each child is the first index holding the largest positive
// value in its slice, or the slice start when none is positive. For example, in {-1, -0.5, -2, 0,
// 0, 1e-9}, child 0 has no positive value and gives 0, and child 1 gives 5. In {0.5, 0.5, 0, 0.9,
// 0.9, 0.1}, the ties resolve to 0 and 3.
TEST(SpatialPoolerTuples, WinnerPerChildIsFirstLargestPositiveElseSliceStart) {
    const struct {
        std::vector<Real> x;
        std::vector<UInt> tuple;
    } cases[] = {
        {{0.2f, 0.7f, 0.1f, 0, 0, 0}, {1, 3}},
        {{0.5f, 0.5f, 0, 0.9f, 0.9f, 0.1f}, {0, 3}},
        {{-1, -0.5f, -2, 0, 0, 1e-9f}, {0, 5}},
        {{0, 0, 0.3f, -1, 2, 2}, {2, 4}},
    };
    for (const auto& c : cases) {
        SpatialPooler p({3, 6}, SpatialPooler::dot, 1, 0, true);
        // A fresh pooler stores its first tuple as index 0, so only the stored row is of interest
        // here.
        EXPECT_EQ(0u, p.learn(c.x));
        EXPECT_EQ(c.tuple, rowOf(p, 0));
    }
}

// The third input has winners (0, 3), the same as the first, so it increments count 0 instead of
// adding a row, which gives counts {0:2, 1:1}. Scaling is off, so product mode returns raw
// products. For example, row 0 gives x[0] * x[3] = 0.5 * 0.125.
TEST(SpatialPoolerTuples, DotAndProductCountRepeatsAndInfer) {
    for (UInt mode : {UInt(SpatialPooler::dot), UInt(SpatialPooler::product)}) {
        SpatialPooler p({2, 4}, mode, 1, 0, false);
        EXPECT_EQ(0u, p.learn(std::vector<Real>{1, 0, 0, 1}));
        EXPECT_EQ(1u, p.learn(std::vector<Real>{0, 1, 0, 1}));
        EXPECT_EQ(0u, p.learn(std::vector<Real>{0.9f, 0.1f, 0.2f, 0.3f}));
        EXPECT_EQ((SpatialPooler::CountPairs{{0, 2}, {1, 1}}), p.getCoincidenceCounts());
        const std::vector<Real> y = inferAll(p, {0.5f, 0.25f, 0.75f, 0.125f});
        if (mode == SpatialPooler::dot)
            EXPECT_EQ((std::vector<Real>{0.5f + 0.125f, 0.25f + 0.125f}), y);
        else
            EXPECT_EQ((std::vector<Real>{0.5f * 0.125f, 0.25f * 0.125f}), y);
    }
}

// Children of width 2: tuples (a, b, c) with a in {0,1}, b in {2,3}, c in {4,5}.
std::vector<Real> oneHot(UInt a, UInt b, UInt c) {
    std::vector<Real> x(6, 0.0f);
    x[a] = x[b] = x[c] = 1;
    return x;
}

// With one-hot inputs, a query that differs from a stored tuple in one child is merged only once
// maxD reaches 2. Indices follow learn order, but a tie between equally near tuples goes to the
// one that comes first in tuple order. That is why (0, 2, 4), learned second, wins as index 1.
TEST(SpatialPoolerTuples, MaxDMergesIntoNearestTupleInTupleOrder) {
    const struct {
        Real maxD;
        std::vector<std::vector<UInt>> stored; // learned first, in this order
        std::vector<UInt> query;
        UInt expected; // index learn returns
        UInt nAfter;   // coincidences afterwards
    } cases[] = {
        {0, {{1, 3, 4}}, {1, 3, 4}, 0, 1},            // identical always merges
        {0, {{1, 3, 4}}, {1, 3, 5}, 1, 2},            // radius 0: only identical
        {1.9f, {{1, 3, 4}}, {1, 3, 5}, 1, 2},         // 2 x 1 > 1.9
        {2, {{1, 3, 4}}, {1, 3, 5}, 0, 1},            // 2 x 1 <= 2
        {2, {{0, 2, 4}, {1, 3, 5}}, {0, 3, 5}, 1, 2}, // nearest, not first
        {2, {{1, 3, 4}, {0, 2, 4}}, {0, 3, 4}, 1, 2}, // tie: (0,2,4) precedes (1,3,4)
        {100, {}, {0, 3, 4}, 0, 1},                   // empty pooler stores the first tuple
    };
    // The same table holds for both maxD modes, because one-hot inputs give equal sums and
    // products within every tuple.
    for (UInt mode : {UInt(SpatialPooler::dot_maxD), UInt(SpatialPooler::product_maxD)}) {
        for (const auto& c : cases) {
            SpatialPooler p({2, 4, 6}, mode, 1, c.maxD, true);
            // Asserting each index confirms that every stored tuple was added as a new
            // coincidence, not merged.
            for (size_t i = 0; i < c.stored.size(); ++i) {
                const auto& t = c.stored[i];
                ASSERT_EQ(UInt(i), p.learn(oneHot(t[0], t[1], t[2])));
            }
            EXPECT_EQ(c.expected, p.learn(oneHot(c.query[0], c.query[1], c.query[2]))) << c.maxD;
            EXPECT_EQ(c.nAfter, p.getNCoincidences());
            const auto counts = p.getCoincidenceCounts();
            // Each learn either adds a coincidence with count 1 or increments one existing count,
            // so the counts always total the number of learns.
            UInt total = 0;
            for (const auto& pr : counts)
                total += pr.second;
            EXPECT_EQ(UInt(c.stored.size() + 1), total);
        }
    }
}

// Values with magnitude at or below 1e-6 are not stored, so 1e-7 and -1e-6 are dropped and row 0
// keeps one nonzero. A distance equal to maxDistance still merges, which shows the comparison is
// inclusive.
TEST(SpatialPoolerGaussian, StoresFirstMergesAtExactlyMaxDistanceDropsTinyValues) {
    SpatialPooler p({2, 4}, SpatialPooler::gaussian, 1, 1, true);
    EXPECT_EQ(0u, p.learn(std::vector<Real>{1, 1e-7f, 0, -1e-6f}));
    EXPECT_EQ(1u, p.getGaussianMatrix()->nNonZerosOnRow(0)); // |v| <= 1e-6 left out
    // Squared distance exactly 1 to row 0: merged.
    EXPECT_EQ(0u, p.learn(std::vector<Real>{1, 1, 0, 0}));
    // Squared distance 1.0625 > 1: stored.
    EXPECT_EQ(1u, p.learn(std::vector<Real>{1, 0, 0, 1.25f}));
    EXPECT_EQ((std::vector<UInt>{2, 1}), p.getGaussianCounts());
    // Equally near both rows: the lower index wins.
    SpatialPooler q({2}, SpatialPooler::gaussian, 1, 0.5f, true);
    q.learn(std::vector<Real>{1, 0});
    q.learn(std::vector<Real>{0, 1});
    EXPECT_EQ(0u, q.learn(std::vector<Real>{0.5f, 0.5f}));
    EXPECT_EQ((std::vector<UInt>{2, 1}), q.getGaussianCounts());
}

TEST(SpatialPoolerGaussian, InferIsExpOfFactorTimesSquaredDistanceAndLeavesBlankAlone) {
    // The factor is -0.5 / sigma^2, so sigma 0.5 gives -2.
    const Real sigma = 0.5f; // factor -2
    SpatialPooler p({3}, SpatialPooler::gaussian, sigma, 0, true);
    // The all-zero row is stored as a coincidence with no nonzeros, so its score depends on |x|^2
    // alone.
    const std::vector<std::vector<Real>> rows = {{1, 0, 0}, {0, 2, 0}, {0.5f, 0.5f, 0.5f}, {0, 0, 0}, {3, 0, 1}};
    for (const auto& r : rows)
        p.learn(r);
    ASSERT_EQ(5u, p.getNCoincidences());
    const std::vector<Real> x = {0.25f, 1, -0.5f};
    Real blank = 0.75f;
    const std::vector<Real> y = inferAll(p, x, &blank);
    // Gaussian inference does not touch the blank score.
    EXPECT_EQ(0.75f, blank);
    for (size_t i = 0; i < rows.size(); ++i) {
        Real d = 0;
        for (size_t j = 0; j < 3; ++j)
            d += (rows[i][j] - x[j]) * (rows[i][j] - x[j]);
        EXPECT_NEAR(std::exp(-2.0 * d), y[i], 1e-6) << i;
    }
    // An input equal to a stored row scores exactly 1.
    EXPECT_EQ(1.0f, inferAll(p, rows[2])[2]);
}

// The inference kernels process several rows at once; every value must still be the one the
// row-by-row definition gives, bit for bit.
TEST(SpatialPoolerKernels, MatchTheRowByRowDefinitionExactly) {
    uint32_t seed = 7;
    // A linear congruential generator gives a fixed sequence. Its top 24 bits divided by 2^24 give
    // a float in [0, 1).
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24);
    };
    // Children are two wide, plus a final narrower child when the width is odd. For example, width
    // 11 gives boundaries {2, 4, 6, 8, 10, 11}.
    for (UInt width : {4u, 11u, 16u}) {
        std::vector<UInt> b;
        for (UInt c = 1; c * 2 <= width; ++c)
            b.push_back(c * 2);
        if (b.back() != width) b.push_back(width);
        SpatialPooler g(b, SpatialPooler::gaussian, 0.7f, 0, true);
        SpatialPooler t(b, SpatialPooler::dot, 1, 0, true);
        std::vector<std::vector<Real>> rows;
        for (int i = 0; i < 42; ++i) { // runs of full rows and rows with gaps of every length
            std::vector<Real> r(width);
            for (UInt j = 0; j < width; ++j)
                r[j] = ((i == 20 || i == 37) && j % 3 == 1) ? 0.0f : next() * 2 - 0.5f;
            rows.push_back(r);
            g.learn(r);
            t.learn(r);
        }
        ASSERT_EQ(42u, g.getNCoincidences());
        std::vector<Real> x(width);
        for (UInt j = 0; j < width; ++j)
            x[j] = j % 4 == 2 ? 0.0f : next();
        const std::vector<Real> y = inferAll(g, x);
        // The reference distance starts from |x|^2. For each nonzero stored value it adds (r -
        // x)^2 - x^2, in column order, and it clamps a negative total to 0 before applying
        // exp(factor * d).
        Real xx = 0;
        for (UInt j = 0; j < width; ++j)
            xx += x[j] * x[j];
        for (size_t i = 0; i < rows.size(); ++i) {
            Real d = xx;
            for (UInt j = 0; j < width; ++j) {
                if (rows[i][j] == 0) continue;
                const Real e = rows[i][j] - x[j];
                d = d + e * e - x[j] * x[j];
            }
            // The expanded form can round slightly below zero for a near-identical row, so it is
            // clamped.
            if (d <= 0) d = 0;
            const Real f = g.getGaussianFactor() * d;
            EXPECT_EQ(std::exp(f), y[i]) << width << " " << i;
        }
        const hzm::SparseMatrix01* m = t.getTupleMatrix();
        // Both modes are in the same family, so switching is allowed on the learned tuples.
        // Scaling is off so that product mode returns raw products.
        for (UInt mode : {UInt(SpatialPooler::dot), UInt(SpatialPooler::product)}) {
            t.setMode(mode);
            t.setProdModeScaling(false);
            const std::vector<Real> z = inferAll(t, x);
            for (UInt i = 0; i < m->nRows(); ++i) {
                // Dot accumulates from 0 and product from 1, taking the tuple's columns in stored
                // order.
                Real v = mode == SpatialPooler::dot ? 0.0f : 1.0f;
                for (UInt k = 0; k < m->nNonZerosOnRow(i); ++k)
                    v = mode == SpatialPooler::dot ? v + x[m->colsOfRow(i)[k]] : v * x[m->colsOfRow(i)[k]];
                EXPECT_EQ(v, z[i]) << width << " " << i;
            }
        }
    }
}

// The raw products here are 0.2 and 0.4, and the blank score is 0.1. Every value is divided by the
// largest, 0.4, which gives 0.5, 1 and 0.25.
TEST(SpatialPoolerProduct, ScalingToLargestWithBlankScore) {
    SpatialPooler p({2}, SpatialPooler::product, 1, 0, true);
    p.learn(std::vector<Real>{1, 0});
    p.learn(std::vector<Real>{0, 1});
    Real blank = 0.1f;
    std::vector<Real> y = inferAll(p, {0.2f, 0.4f}, &blank);
    EXPECT_FLOAT_EQ(0.5f, y[0]);
    EXPECT_FLOAT_EQ(1.0f, y[1]);
    EXPECT_FLOAT_EQ(0.25f, blank);
    // The blank score may be the largest.
    blank = 0.8f;
    y = inferAll(p, {0.2f, 0.4f}, &blank);
    EXPECT_FLOAT_EQ(0.25f, y[0]);
    EXPECT_FLOAT_EQ(1.0f, blank);
    // All zero: nothing changes.
    y = inferAll(p, {0, 0});
    EXPECT_EQ((std::vector<Real>{0, 0}), y);
    // 1/m overflowing is replaced by the largest float.
    y = inferAll(p, {1e-39f, 0});
    EXPECT_EQ(1e-39f * FLT_MAX, y[0]);
    EXPECT_TRUE(std::isfinite(y[0]));
    // Without scaling the products stay.
    p.setProdModeScaling(false);
    y = inferAll(p, {0.2f, 0.4f});
    EXPECT_EQ((std::vector<Real>{0.2f, 0.4f}), y);
}

TEST(SpatialPoolerBlank, ScoreOfEachChildsFirstElement) {
    const std::vector<Real> x = {0.5f, 9, 0.25f, 9, 9, 0.125f, 9};
    const std::vector<UInt> b = {2, 5, 7};
    EXPECT_EQ(0.5f + 0.25f + 0.125f, SpatialPooler(b, SpatialPooler::dot, 1, 0, true).blankScore(x));
    EXPECT_EQ(0.5f + 0.25f + 0.125f, SpatialPooler(b, SpatialPooler::dot_maxD, 1, 0, true).blankScore(x));
    EXPECT_EQ(0.5f * 0.25f * 0.125f, SpatialPooler(b, SpatialPooler::product, 1, 0, true).blankScore(x));
    EXPECT_EQ(0.5f * 0.25f * 0.125f, SpatialPooler(b, SpatialPooler::product_maxD, 1, 0, true).blankScore(x));
    const std::vector<Real> g = {0.5f, 0, -1};
    Real expected = 1;
    for (Real v : g)
        expected *= std::exp(Real(-0.5f * (v * v)));
    EXPECT_EQ(expected, SpatialPooler({1, 3}, SpatialPooler::gaussian, 1, 0, true).blankScore(g));
}

// Coincidences whose count is below the threshold are removed. Threshold 1 removes none, and
// threshold 2 removes the two with count 1. The removed vector is cleared first, so the 42 placed
// in it disappears. The survivors are renumbered in their old order, so old 1 becomes 0 and old 3
// becomes 1.
TEST(SpatialPoolerPrune, RemovesBelowThresholdAndRenumbers) {
    // Four coincidences with counts 1, 3, 1, 5 in both families.
    const std::vector<std::vector<Real>> inputs = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    const UInt repeats[] = {1, 3, 1, 5};
    for (UInt mode : {UInt(SpatialPooler::gaussian), UInt(SpatialPooler::dot)}) {
        SpatialPooler p({4}, mode, 1, 0, true);
        for (size_t i = 0; i < 4; ++i)
            for (UInt k = 0; k < repeats[i]; ++k)
                p.learn(inputs[i]);
        std::vector<UInt> removed = {42};
        p.pruneCoincidences(1, removed);
        EXPECT_TRUE(removed.empty());
        EXPECT_EQ(4u, p.getNCoincidences());
        p.pruneCoincidences(2, removed);
        EXPECT_EQ((std::vector<UInt>{0, 2}), removed);
        EXPECT_EQ((SpatialPooler::CountPairs{{0, 3}, {1, 5}}), p.getCoincidenceCounts());
        // The survivors keep their content under their new numbers.
        EXPECT_EQ(0u, p.learn(inputs[1]));
        EXPECT_EQ(1u, p.learn(inputs[3]));
        // The pruned input is new again, so it is stored after the survivors as index 2.
        EXPECT_EQ(2u, p.learn(inputs[0]));
    }
}

TEST(SpatialPoolerCounts, VectorCountsTextAndReset) {
    SpatialPooler g({2}, SpatialPooler::gaussian, 1, 0, true);
    for (int k = 0; k < 3; ++k)
        g.learn(std::vector<Real>{1, 0});
    g.learn(std::vector<Real>{0, 1});
    std::ostringstream s;
    g.getCoincidenceVectorCounts(s);
    // The first number matches the coincidence count, and each index is followed by its count.
    EXPECT_EQ("2 0 3 1 1 ", s.str());
    g.resetCoincidenceCounts();
    // In gaussian mode a reset sets every count back to 1.
    EXPECT_EQ((std::vector<UInt>{1, 1}), g.getGaussianCounts());

    // Tuple modes list the pairs in tuple order, and a reset changes nothing.
    SpatialPooler t({2, 4}, SpatialPooler::dot, 1, 0, true);
    t.learn(std::vector<Real>{0, 1, 0, 1}); // (1, 3) -> 0
    t.learn(std::vector<Real>{1, 0, 1, 0}); // (0, 2) -> 1
    t.learn(std::vector<Real>{1, 0, 1, 0});
    t.resetCoincidenceCounts();
    std::ostringstream u;
    t.getCoincidenceVectorCounts(u);
    // Pairs are listed in tuple order, so (0, 2), which was learned second as index 1, comes first
    // with count 2. The reset left that count at 2.
    EXPECT_EQ("2 1 2 0 1 ", u.str());
}

TEST(SpatialPoolerSettings, VarianceMaxDAndModeChanges) {
    SpatialPooler p({2, 4}, SpatialPooler::dot, 1, 0, true);
    gWarnings.clear();
    // Setting the variance outside gaussian mode logs a warning but still applies the value: the
    // factor becomes -0.5 / 0.25^2 = -8.
    p.setVariance(0.25f);
    ASSERT_EQ(1u, gWarnings.size());
    EXPECT_EQ(219, gWarnings[0].line);
    EXPECT_EQ("Seting pooler's variance but pooler is not in gaussian mode", gWarnings[0].message);
    EXPECT_EQ(Real(-0.5f / (0.25f * 0.25f)), p.getGaussianFactor());
    EXPECT_FLOAT_EQ(0.25f, p.getVariance());
    EXPECT_EQ(234, gWarnings.back().line);
    // A zero, negative or NaN variance fails one check, and a tiny variance fails another. Neither
    // failure changes the factor.
    for (Real bad : {0.0f, -1.0f, Real(NAN)})
        EXPECT_EQ(217, failureOf([&] { p.setVariance(bad); }).line);
    EXPECT_EQ(218, failureOf([&] { p.setVariance(1e-30f); }).line);
    EXPECT_EQ(Real(-0.5f / (0.25f * 0.25f)), p.getGaussianFactor());

    Failure f = failureOf([&] { p.setMaxD(-0.5f); });
    EXPECT_EQ(252, f.line);
    EXPECT_EQ("CHECK FAILED: \"maxD >= 0\" SparseMatrix01::setMaxD(): Max distance needs to be >= 0, but passed: -0.5",
              f.message);
    p.setMaxD(3);
    EXPECT_EQ(3.0f, p.getMaxDistance());

    // Within a family the mode changes freely; across families only while empty.
    p.setMode(SpatialPooler::product_maxD);
    EXPECT_EQ(UInt(SpatialPooler::product_maxD), p.getMode());
    // The pooler is still empty, so it may cross to the gaussian family, which swaps the tuple
    // matrix for the gaussian one.
    p.setMode(SpatialPooler::gaussian);
    ASSERT_NE(nullptr, p.getGaussianMatrix());
    EXPECT_EQ(nullptr, p.getTupleMatrix());
    EXPECT_EQ(0u, p.learn(std::vector<Real>{0.5f, 0, 0, 0.5f}));
    // Once a coincidence is stored, crossing families fails and the mode stays as it was. New
    // boundaries are refused at this point too.
    EXPECT_EQ(264, failureOf([&] { p.setMode(SpatialPooler::dot); }).line);
    EXPECT_EQ(UInt(SpatialPooler::gaussian), p.getMode());
    EXPECT_EQ(260, failureOf([&] { p.setMode(5); }).line);
    EXPECT_EQ(270, failureOf([&] { p.setBoundaries({3}); }).line);

    // An empty pooler accepts new boundaries, and the input width and matrix width follow the last
    // boundary. Boundaries that fail their check leave the old ones in place.
    SpatialPooler e({2, 4}, SpatialPooler::gaussian, 1, 0, true);
    e.setBoundaries({1, 3, 6});
    EXPECT_EQ(6u, e.getInputWidth());
    EXPECT_EQ(6u, e.getGaussianMatrix()->nCols());
    EXPECT_EQ(46, failureOf([&] { e.setBoundaries({3, 2}); }).line);
    EXPECT_EQ(6u, e.getInputWidth());
    e.setMode(SpatialPooler::dot);
    // In tuple mode each row holds one column per child, so three children give a row length of 3.
    EXPECT_EQ(3u, e.getTupleMatrix()->getRowLength());
}

TEST(SpatialPoolerVectors, LengthMismatchIsRefused) {
    // The input width is 4, so learn, infer and blankScore each refuse a vector of a different
    // length at the same check.
    SpatialPooler p({2, 4}, SpatialPooler::dot, 1, 0, true);
    std::vector<Real> y;
    EXPECT_EQ(280, failureOf([&] { p.learn(std::vector<Real>(3)); }).line);
    EXPECT_EQ(280, failureOf([&] { p.infer(std::vector<Real>(5), y, nullptr); }).line);
    EXPECT_EQ(280, failureOf([&] { p.blankScore(std::vector<Real>()); }).line);
}

TEST(SpatialPoolerState, FreshDotPoolerText) {
    SpatialPooler p({3, 6}, SpatialPooler::dot, 1, 0, true);
    EXPECT_EQ("SpatialPooler15 0 0 1 1 -0.5 1 2 3 6 csr01 8 0 6 0 2 ", saved(p));
}

// For the chosen sigma, the factor is -0.5 / (1/6) = -3. Gaussian mode uses maxD 0.01, the other
// modes use 2, and scaling is off only in mode 1. A restored pooler must save identical text,
// infer identically and keep learning identically.
TEST(SpatialPoolerState, RoundTripEveryMode) {
    const std::vector<std::vector<Real>> inputs = {
        {0.1f, 0.8f, 0.1f, 0.3f, 0.3f, 0.4f},
        {0.9f, 0, 0.1f, 0.5f, 0.25f, 0.25f},
        {0.1f, 0.8f, 0.1f, 0.3f, 0.3f, 0.4f},
        {0, 0.2f, 0.7f, 0.6f, 0.2f, 0.2f}};
    for (UInt mode = 0; mode < SpatialPooler::nModes; ++mode) {
        SpatialPooler p({3, 6}, mode, 0.40824829047f, mode == SpatialPooler::gaussian ? 0.01f : 2, mode != 1);
        for (const auto& x : inputs)
            p.learn(x);
        const std::string text = saved(p);
        std::istringstream in(text);
        SpatialPooler q(in);
        EXPECT_EQ(text, saved(q)) << mode;
        EXPECT_EQ(p.getMode(), q.getMode());
        EXPECT_EQ(p.getBoundaries(), q.getBoundaries());
        EXPECT_EQ(p.getCoincidenceCounts(), q.getCoincidenceCounts());
        EXPECT_EQ(p.getProdModeScaling(), q.getProdModeScaling());
        EXPECT_EQ(inferAll(p, inputs[3]), inferAll(q, inputs[3])) << mode;
        // Learning goes on in the restored pooler as in the original.
        EXPECT_EQ(p.learn(inputs[1]), q.learn(inputs[1]));
        EXPECT_EQ(saved(p), saved(q));
    }
}

// A learn taken back leaves the pooler as it was, in every mode, on a learned and on a loaded
// pooler: a repeat (a count), a new input (a stored coincidence), and both in turn, taken back
// last first.
TEST(SpatialPoolerLearning, LearnsTakenBackLeaveThePoolerAsItWas) {
    const std::vector<std::vector<Real>> inputs = {
        {0.1f, 0.8f, 0.1f, 0.3f, 0.3f, 0.4f}, {0.9f, 0, 0.1f, 0.5f, 0.25f, 0.25f}, {0, 0.2f, 0.7f, 0.6f, 0.2f, 0.2f}};
    const std::vector<Real> fresh = {0.2f, 0.1f, 0.7f, 0.1f, 0.1f, 0.8f};
    for (UInt mode = 0; mode < SpatialPooler::nModes; ++mode) {
        SpatialPooler learned({3, 6}, mode, 0.40824829047f, mode == SpatialPooler::gaussian ? 0.01f : 0, true);
        for (const auto& x : inputs)
            learned.learn(x);
        const std::string text = saved(learned);
        std::istringstream in(text);
        SpatialPooler loaded(in);
        for (SpatialPooler* p : {&learned, &loaded}) {
            for (const std::vector<std::vector<Real>>& run :
                 {std::vector<std::vector<Real>>{inputs[1]}, {fresh}, {fresh, fresh, inputs[0]}}) {
                // Each learn in a run fills its own record.
                std::vector<SpatialPooler::LearnUndo> undo(run.size());
                for (size_t i = 0; i < run.size(); ++i)
                    p->learn(run[i].data(), undo[i]);
                // The record's added flag is set only when the first learn of the run was the new
                // input.
                EXPECT_EQ(run[0] == fresh, undo[0].added) << mode;
                // The loop counts down with i-- > 0, so it also ends at zero with an unsigned
                // index.
                for (size_t i = run.size(); i-- > 0;)
                    p->undoLearn(undo[i]);
                EXPECT_EQ(text, saved(*p)) << mode << (p == &loaded ? ", loaded" : "");
            }
            // After every run has been undone, the pooler still holds three coincidences, so the
            // new input is stored as index 3.
            EXPECT_EQ(3u, p->learn(fresh)) << mode;
        }
    }
}

TEST(SpatialPoolerState, OlderTagAndIgnoredConstants) {
    // A header without the numeric suffix still loads, and scaling then comes out as true. The
    // suffixed header below loads scaling as false.
    std::istringstream in("SpatialPooler 3 2 7 8 -0.5 2 2 4 csr01 8 0 4 0 2 ");
    SpatialPooler p(in);
    EXPECT_EQ(UInt(SpatialPooler::dot_maxD), p.getMode());
    EXPECT_TRUE(p.getProdModeScaling());
    EXPECT_EQ(2.0f, p.getMaxDistance());
    EXPECT_EQ((std::vector<UInt>{2, 4}), p.getBoundaries());
    std::istringstream in15("SpatialPooler15 1 0 0 0 -0.5 0 1 4 csr01 8 0 4 0 1 ");
    EXPECT_FALSE(SpatialPooler(in15).getProdModeScaling());
}

// FLT_MAX is written as 3.40282e+38, which parses to a value just below FLT_MAX. Loading must
// still yield FLT_MAX exactly.
TEST(SpatialPoolerState, LargestFloatSurvivesSixDigits) {
    SpatialPooler p({2}, SpatialPooler::dot_maxD, 1, FLT_MAX, true);
    const std::string text = saved(p);
    EXPECT_NE(std::string::npos, text.find(" 3.40282e+38 "));
    std::istringstream in(text);
    EXPECT_EQ(FLT_MAX, SpatialPooler(in).getMaxDistance());
}

TEST(SpatialPoolerState, CorruptTextsAreRejected) {
    // This shared tail supplies a well-formed matrix, so each case fails at the field it alters.
    const std::string tail = " csr01 8 0 6 0 2 ";
    const struct {
        std::string text;
        int line;
        const char* part;
    } cases[] = {
        {"", 219, "Wrong class data format"},
        {"SparsePooler 0 0 1 1 -0.5 1 2 3 6" + tail, 219,
         "SpatialPooler::readState:  - Wrong class data format, expected data for SpatialPooler"},
        {"SpatialPooler15 7 0 1 1 -0.5 1 2 3 6" + tail, 232, "Invalid mode: 7"},
        {"SpatialPooler15 0 -1 1 1 -0.5 1 2 3 6" + tail, 239, "Invalid maxDistance: -1 - Should be >= 0"},
        {"SpatialPooler15 0 0 1 1 -0.5 1 0" + tail, 243, "Invalid number of children: 0"},
        {"SpatialPooler15 0 0 1 1 -0.5 1 2 0 6" + tail, 252, "Invalid child node output size: 0 for child: 0"},
        {"SpatialPooler15 0 0 1 1 -0.5 1 2 3 3" + tail, 259, "the previous boundary is: 3"},
        {"SpatialPooler15 0 0 1 1 -0.5 1 2 3 99999999999" + tail, 255, "fit in 32 bits"},
        {"SpatialPooler15 0 0 1 1 -0.5 1 4000000000 3", 249, "Could not read the boundary of child 1"},
        {"SpatialPooler15 0 0 1 1 -0.5 1", 230, "Could not read"},
        {"SpatialPooler15 0 0 1 1 -3e41 1 2 3 6" + tail, 236, "Invalid gaussian factor: -3e+41"},
        {"SpatialPooler15 0 zero 1 1 -0.5 1 2 3 6" + tail, 230, "Could not read"},
        {"SpatialPooler15 0 0 1 1 -0.5 1 2 3 7" + tail, 320, "Invalid number of colums for coincidence matrix: 6"},
        {"SpatialPooler15 0 0 1 1 -0.5 1 3 1 3 6 csr01 16 1 6 2 2 1 2 1 4 ", 323, "Invalid coincidence length: 2"},
        {"SpatialPooler15 2 0 1 1 -0.5 1 1 2 3 5 sm_csr_1.5 6 0 2 0 ", 300, "Could not read count 1 of 3"},
        {"SpatialPooler15 2 0 1 1 -0.5 1 1 2 1 5 sm_csr_1.5 6 0 2 0 ", 317, "Invalid number of counts: 1"},
        {"SpatialPooler15 2 0 1 1 -0.5 1 1 2 0 sm_csr_1.5 6 0 3 0 ", 314, "doesn't match children nodes aggregated"},
        {"SpatialPooler15 2 0 1 1 -0.5 1 1 2 0 csr01 8 0 2 0 1 ", 455, "Stream is not in csr format"},
    };
    // Each text must fail at its own check and produce a message containing the expected part.
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        Failure f = failureOf([&] { SpatialPooler p(in); });
        EXPECT_EQ(c.line, f.line) << c.text << "\n" << f.message;
        EXPECT_NE(std::string::npos, f.message.find(c.part)) << c.text << "\n" << f.message;
    }
}

} // namespace
