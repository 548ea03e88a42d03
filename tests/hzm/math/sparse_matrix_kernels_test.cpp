// Distance and product kernels against a naive dense reference in double precision.

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "MatrixTestUtil.hpp"
#include "hzm/math/Norms.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/SparseMatrixKernels.hpp"

using hzm::SparseMatrix;
using namespace testutil;

namespace {

// Holds the same rows twice, dense for the reference loops and sparse for the kernels, together
// with the input vector x.
struct Fixture {
    Dense<Real> rows;
    std::vector<Real> x;
    SparseMatrix<Real> m;
};

// Rows of about a third stored entries (a few empty rows), x with some zeros.
Fixture randomFixture(unsigned seed, UInt nrows, UInt ncols) {
    // A fixed seed makes each fixture repeatable. A value is drawn only when pick returns 0, so
    // the draw sequence depends on earlier picks.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::uniform_int_distribution<int> pick(0, 2);
    Fixture f;
    f.rows.assign(nrows, std::vector<Real>(ncols, 0));
    for (UInt i = 0; i < nrows; ++i)
        for (UInt j = 0; j < ncols; ++j)
            if (i % 7 != 3 && pick(gen) == 0) f.rows[i][j] = value(gen);
    f.x.resize(ncols);
    for (UInt j = 0; j < ncols; ++j)
        f.x[j] = pick(gen) == 0 ? 0.0f : value(gen);
    f.m = fromDense<Real>(f.rows, ncols);
    return f;
}

double term(double u, double p) {
    // p = 0 counts the columns whose difference is above 1e-6. Any other p raises |u| to the p-th
    // power.
    if (p == 0) return std::fabs(u) > 1e-6 ? 1 : 0;
    return std::pow(std::fabs(u), p);
}

// Powered distance over all columns (stored only when atNZ); the maximum norm has no power.
double reference(const std::vector<Real>& row, const std::vector<Real>& x, double p, bool atNZ) {
    // With atNZ, columns the row does not store are skipped. p == FLT_MAX takes the largest |u|
    // instead of a sum. For example, row {0, 3, 0}, x {1, 0, 2}, p 1 gives 1 + 3 + 2 = 6.
    double d = 0;
    for (size_t j = 0; j < x.size(); ++j) {
        if (atNZ && row[j] == 0) continue;
        const double u = double(row[j]) - double(x[j]);
        if (p == FLT_MAX)
            d = std::max(d, std::fabs(u));
        else
            d += term(u, p);
    }
    return d;
}

double rooted(double d, double p) {
    // Counting, L1 and maximum distances have no root. Other norms take d^(1/p); for example, p 2
    // and d 14 give sqrt(14).
    if (p == 0 || p == 1 || p == FLT_MAX) return d;
    return std::pow(d, 1 / p);
}

double tolerance(double ref) {
    // The tolerance is relative, with an absolute floor. A ref of 0 allows 1e-4, and a ref of 100
    // allows 0.0101.
    return 1e-4 * (1 + std::fabs(ref));
}

} // namespace

TEST(SparseMatrixKernels, DistancesMatchDenseReference) {
    hzm::KernelWorkspace work;
    const Real norms[] = {0, 1, 2, 3, 0.5f, FLT_MAX};
    for (unsigned seed = 1; seed <= 4; ++seed) {
        Fixture f = randomFixture(seed, 23, 37);
        std::vector<Real> d(f.rows.size());
        for (Real p : norms) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " p " << p);
            // rowDistances gives the powered all-column distance and is compared before any root
            // is taken.
            hzm::rowDistances(f.m, f.x.data(), p, d.data(), work);
            for (size_t i = 0; i < f.rows.size(); ++i) {
                const double ref = reference(f.rows[i], f.x, p, false);
                EXPECT_NEAR(ref, d[i], tolerance(ref)) << "row " << i;
                if (p == 0) {
                    // For p = 0 the one-row count must match the batch value exactly.
                    EXPECT_EQ(Real(hzm::rowL0Distance(f.m, UInt(i), f.x.data())), d[i]);
                }
            }
            // With true, the values are compared against rooted references.
            hzm::rowDistancesLp(f.m, f.x.data(), p, d.data(), true, work);
            size_t best = 0;
            for (size_t i = 0; i < f.rows.size(); ++i) {
                const double ref = rooted(reference(f.rows[i], f.x, p, false), p);
                EXPECT_NEAR(ref, d[i], tolerance(ref)) << "row " << i;
                // A strict < keeps the first of equal minima, so the expected nearest row is the
                // lowest such index.
                if (d[i] < d[best]) best = i;
            }
            std::pair<UInt, Real> nearest;
            hzm::kNearestRows(f.m, f.x.data(), p, nearest, work);
            // kNearestRows reports the same row and the rooted distance that rowDistancesLp just
            // wrote to d.
            EXPECT_EQ(best, nearest.first);
            EXPECT_EQ(d[best], nearest.second);

            // Only the row's stored columns count here, powered.
            hzm::rowDistancesAtNZPowered(f.m, f.x.data(), p, d.data());
            for (size_t i = 0; i < f.rows.size(); ++i) {
                const double ref = reference(f.rows[i], f.x, p, true);
                EXPECT_NEAR(ref, d[i], tolerance(ref)) << "row " << i;
            }
            hzm::rowDistancesAtNZ(f.m, f.x.data(), p, d.data());
            best = 0;
            for (size_t i = 0; i < f.rows.size(); ++i) {
                const double ref = rooted(reference(f.rows[i], f.x, p, true), p);
                EXPECT_NEAR(ref, d[i], tolerance(ref)) << "row " << i;
                if (d[i] < d[best]) best = i;
            }
            // Only the index is compared, against the first minimum of the rooted stored-column
            // distances.
            hzm::kNearestRowsAtNZ(f.m, f.x.data(), p, nearest, work);
            EXPECT_EQ(best, nearest.first);
        }
    }
}

// The maximum norm over all columns, where the largest |x| lies in a column the row stores.
TEST(SparseMatrixKernels, MaximumNormDistance) {
    hzm::KernelWorkspace work;
    SparseMatrix<Real> m = fromDense<Real>({{0, 9, 0, 0}, {0, 0, 0, 0}, {5, 9, 0, 0.5f}}, 4);
    const Real x[] = {1, 8, -3, 0.25f};
    Real d[3];
    hzm::rowDistances(m, x, FLT_MAX, d, work);
    // Row 0's terms are |0-1| = 1, |9-8| = 1, |0+3| = 3 and |0-0.25| = 0.25, so the maximum is 3.
    EXPECT_EQ(3.0f, d[0]); // |9 - 8| = 1 stored; |-3| the largest absent
    // An empty row's distance is the largest |x|, which is 8.
    EXPECT_EQ(8.0f, d[1]);
    EXPECT_EQ(4.0f, d[2]); // |5 - 1|
    hzm::rowDistancesAtNZ(m, x, FLT_MAX, d);
    // Over stored columns, row 0 sees only |9 - 8| = 1, and the empty row gives 0.
    EXPECT_EQ(1.0f, d[0]);
    EXPECT_EQ(0.0f, d[1]);
    EXPECT_EQ(4.0f, d[2]);
    const Real withNan[] = {1, std::nanf(""), 0, 0};
    // A NaN in x makes every row's all-column maximum NaN, the empty row included.
    hzm::rowDistances(m, withNan, FLT_MAX, d, work);
    for (Real v : d)
        EXPECT_TRUE(std::isnan(v));
}

TEST(SparseMatrixKernels, NearestIgnoresNotANumberAndTiesGoLow) {
    hzm::KernelWorkspace work;
    std::pair<UInt, Real> best;
    const Real nanFirst[] = {std::nanf(""), 2, 1, 1};
    // The NaN is skipped, and the tie between indices 2 and 3 goes to 2.
    hzm::selectKSmallest(nanFirst, nanFirst + 4, best);
    EXPECT_EQ(2u, best.first);
    EXPECT_EQ(1.0f, best.second);
    const Real allNan[] = {std::nanf(""), std::nanf("")};
    // With no number to choose, index 0 and its NaN are returned.
    hzm::selectKSmallest(allNan, allNan + 2, best);
    EXPECT_EQ(0u, best.first);
    EXPECT_TRUE(std::isnan(best.second));

    SparseMatrix<Real> m = fromDense<Real>({{1, 0}, {0, 1}, {0, 1}}, 2);
    const Real x[] = {0, 0};
    // Every row is at distance 1 from the zero input, so row 0 wins the tie.
    hzm::kNearestRows(m, x, 2, best, work);
    EXPECT_EQ(0u, best.first);
    hzm::kNearestRowsAtNZ(m, x, 1, best, work);
    EXPECT_EQ(0u, best.first);
}

TEST(SparseMatrixKernels, ProductsMatchDenseReference) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
        Fixture f = randomFixture(seed, 17, 24);
        std::vector<Real> out(f.rows.size());
        hzm::rowProductsOf(f.m, f.x.data(), out.data());
        for (size_t i = 0; i < f.rows.size(); ++i) {
            double r = 1;
            for (size_t j = 0; j < f.x.size(); ++j)
                if (f.rows[i][j] != 0) r *= double(f.x[j]) * double(f.rows[i][j]);
            EXPECT_NEAR(r, out[i], 1e-5 * (1 + std::fabs(r)));
        }

        std::vector<Real> w(f.rows.size()), cols(f.x.size());
        for (size_t i = 0; i < w.size(); ++i)
            w[i] = Real(i % 5) - 1.5f;
        hzm::transposeSupportProduct(f.m, w.data(), cols.data());
        for (size_t j = 0; j < f.x.size(); ++j) {
            double s = 0;
            for (size_t i = 0; i < f.rows.size(); ++i)
                if (f.rows[i][j] != 0) s += w[i];
            EXPECT_NEAR(s, cols[j], 1e-5);
        }

        // Block matches over a positive segment, four blocks of six.
        std::vector<Real> seg(f.x.size());
        for (size_t j = 0; j < seg.size(); ++j)
            seg[j] = std::fabs(f.x[j]) / 2;
        const UInt step = 6;
        // With 24 columns and a step of 6 there are four whole blocks. q is the floor for every
        // logarithm.
        const Real q = 0.01f / step;
        hzm::kthRootProducts(f.m, step, seg.data(), out.data(), q);
        std::vector<double> ref(f.rows.size());
        bool anyAbove = false;
        for (size_t i = 0; i < f.rows.size(); ++i) {
            double s = 0;
            for (size_t b = 0; b < seg.size(); b += step) {
                bool stored = false;
                double m = -FLT_MAX;
                for (size_t j = b; j < b + step; ++j) {
                    m = std::max(m, double(seg[j]));
                    if (f.rows[i][j] != 0) {
                        stored = true;
                        // A stored column adds ln(seg), or ln(q) when seg is at most 1e-6.
                        s += seg[j] > 1e-6 ? std::log(double(seg[j])) : std::log(double(q));
                    }
                }
                // A block the row does not touch adds ln(max(q, 1 - the block's largest seg)).
                if (!stored) s += std::log(std::max(double(q), 1 - m));
            }
            // The result is the exponential of the mean over whole blocks, that is, a geometric
            // mean of the block terms.
            ref[i] = std::exp(s / double(seg.size() / step));
            // When no row rises above q, the kernel must write 0 for every row.
            anyAbove = anyAbove || ref[i] > q;
        }
        for (size_t i = 0; i < f.rows.size(); ++i)
            EXPECT_NEAR(anyAbove ? ref[i] : 0.0, out[i], 1e-4 * (1 + ref[i]));
    }
}

TEST(SparseMatrixKernels, KthRootWithoutAWholeBlockIsZero) {
    SparseMatrix<Real> m = fromDense<Real>({{1, 0, 0}}, 3);
    const Real seg[] = {3, 3, 3};
    // The 7 shows that the kernel overwrites out.
    Real out[1] = {7};
    // Three columns with a step of 4 hold no whole block, so the result is 0.
    hzm::kthRootProducts(m, 4, seg, out, 0.0025f);
    EXPECT_EQ(0.0f, out[0]);
}

TEST(Norms, LpNormSelectorsGiveCountingAndMaximumNorms) {
    const std::vector<Real> v = {0.5f, -3, 0, 0.0000005f, 2};
    // The entries 0.5, -3 and 2 are counted, while 0 and 0.0000005 are not, giving 3.
    EXPECT_EQ(3.0f, hzm::lpNorm(v.begin(), v.end(), 0));
    // FLT_MAX selects the largest |v|, which is 3.
    EXPECT_EQ(3.0f, hzm::lpNorm(v.begin(), v.end(), FLT_MAX));
    EXPECT_EQ(hzm::l1Norm(v.begin(), v.end()), hzm::lpNorm(v.begin(), v.end(), 1));
    // The 0.0000005 term adds nothing visible, so the cube root of 35.125 is expected.
    EXPECT_NEAR(std::pow(0.125 + 27 + 8, 1 / 3.0), hzm::lpNorm(v.begin(), v.end(), 3), 1e-5);
    const std::vector<Real> zeros = {0, 0};
    EXPECT_EQ(0.0f, hzm::lpNorm(zeros.begin(), zeros.end(), 0));
    EXPECT_EQ(0.0f, hzm::lpNorm(zeros.begin(), zeros.end(), FLT_MAX));
}

// Every row stores every column (as learned dense inputs do).
Fixture fullFixture(unsigned seed, UInt nrows, UInt ncols) {
    // Values in [0.01, 2] are never 0, so every cell is stored. x is row 5 with its first entry
    // shifted by 0.5, which needs at least six rows.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(0.01f, 2.0f);
    Fixture f;
    f.rows.assign(nrows, std::vector<Real>(ncols, 0));
    for (auto& row : f.rows)
        for (Real& v : row)
            v = value(gen);
    f.x = f.rows[5];
    f.x[0] += 0.5f;
    f.m = fromDense<Real>(f.rows, ncols);
    return f;
}

// The squared distances are rounded step by step in each row's column order, however many
// rows are worked on at once.
TEST(SparseMatrixKernels, SquaredDistancesRoundInRowOrder) {
    hzm::KernelWorkspace work;
    Fixture fixtures[] = {randomFixture(9, 30, 41), fullFixture(3, 37, 41), fullFixture(4, 21, 8)};
    for (Fixture& f : fixtures) {
        const UInt nrows = f.m.nRows();
        // The total of x squared is summed in float in column order, as the kernel's starting
        // value.
        Real total = 0;
        for (Real v : f.x)
            total += v * v;
        std::vector<Real> all(nrows), stored(nrows);
        hzm::rowDistances(f.m, f.x.data(), 2, all.data(), work);
        hzm::rowDistancesAtNZPowered(f.m, f.x.data(), 2, stored.data());
        for (UInt i = 0; i < nrows; ++i) {
            Real d = total, s = 0;
            for (UInt k = 0; k < f.m.nNonZerosOnRow(i); ++k) {
                const UInt j = f.m.colsOfRow(i)[k];
                const Real u = f.m.valuesOfRow(i)[k] - f.x[j];
                // The entry's squared difference is added before the column's x squared is taken
                // away, both in float. Exact equality below requires the kernel to use this same
                // order.
                d += u * u;
                d -= f.x[j] * f.x[j];
                s += u * u;
            }
            // A sum that rounds to 0 or below is returned as 0.
            EXPECT_EQ(d <= 0 ? 0.0f : d, all[i]) << "row " << i << " of " << nrows;
            EXPECT_EQ(s, stored[i]) << "row " << i << " of " << nrows;
        }
    }
}

namespace {

// The step-by-step definitions: every term, sum and root rounded to single precision.
Real stepTerm(Real u, Real p) {
    // The p = 0 threshold here is hzm::Epsilon, applied in float.
    if (p == 0) return std::fabs(u) > hzm::Epsilon ? Real(1) : Real(0);
    if (p == 1) return std::fabs(u);
    if (p == 2) return u * u;
    // Other powers are taken in double and rounded once to float.
    return Real(std::pow(double(std::fabs(u)), double(p)));
}

Real stepRoot(Real d, Real p) {
    if (p == 0 || p == 1) return d;
    // For p 2 the root is sqrt in double. Other roots use an exponent 1/p that is itself rounded
    // to float first.
    if (p == 2) return Real(std::sqrt(double(d)));
    return Real(std::pow(double(d), double(Real(1) / p)));
}

// The all-column distance before its clamp at 0: the column terms' total, then per stored
// entry its own term added and the column's term taken away.
Real stepAllColumns(const SparseMatrix<Real>& m, UInt i, const std::vector<Real>& x, Real p) {
    // The column terms are summed first, in column order, into a float total.
    Real total = 0;
    for (Real v : x)
        total += stepTerm(v, p);
    Real d = total;
    for (UInt k = 0; k < m.nNonZerosOnRow(i); ++k) {
        const UInt j = m.colsOfRow(i)[k];
        // Each stored entry adds its own term and then removes its column's term, in that order,
        // so rounding matches the all-column kernels.
        d += stepTerm(m.valuesOfRow(i)[k] - x[j], p);
        d -= stepTerm(x[j], p);
    }
    // The result can be slightly negative from rounding. Callers clamp it to 0.
    return d;
}

Real stepStoredColumns(const SparseMatrix<Real>& m, UInt i, const std::vector<Real>& x, Real p) {
    Real d = 0;
    for (UInt k = 0; k < m.nNonZerosOnRow(i); ++k)
        d += stepTerm(m.valuesOfRow(i)[k] - x[m.colsOfRow(i)[k]], p);
    return d;
}

// nFull rows that store every column, then one that stores every other column.
SparseMatrix<Real> fullThenPartial(unsigned seed, UInt nFull, UInt ncols) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> value(0.01f, 2.0f);
    Dense<Real> rows(nFull + 1, std::vector<Real>(ncols, 0));
    for (UInt i = 0; i <= nFull; ++i)
        for (UInt j = 0; j < ncols; ++j)
            if (i < nFull || j % 2 == 0) rows[i][j] = value(gen);
    return fromDense<Real>(rows, ncols);
}

} // namespace

// Full rows go through the kernels four and sixteen at a time; the counts around those
// widths, and column counts with and without a tail, all give the step-by-step values.
TEST(SparseMatrixKernels, FullRowRunsMatchTheStepByStepDefinitions) {
    hzm::KernelWorkspace work;
    // FLT_MAX is left out because the step-by-step definitions have no maximum norm.
    const Real norms[] = {2, 1, 0, 3, 0.5f};
    int negativeResidues = 0;
    for (UInt nFull : {3u, 4u, 5u, 15u, 16u, 17u}) {
        for (UInt ncols : {8u, 11u}) {
            // The seed mixes nFull and ncols, so each shape gets its own data.
            const SparseMatrix<Real> m = fullThenPartial(nFull * 31 + ncols, nFull, ncols);
            const UInt nrows = m.nRows();
            std::mt19937 gen(nFull + ncols);
            // Inputs may be negative, unlike the row values.
            std::uniform_real_distribution<float> value(-0.5f, 2.0f);
            std::vector<Real> other(ncols);
            for (Real& v : other)
                v = value(gen);
            // One input unlike any row, then one equal to each full row.
            std::vector<std::vector<Real>> inputs = {other};
            for (UInt r = 0; r < nFull; ++r)
                inputs.push_back(std::vector<Real>(m.valuesOfRow(r), m.valuesOfRow(r) + ncols));
            for (size_t in = 0; in < inputs.size(); ++in) {
                const std::vector<Real>& x = inputs[in];
                for (Real p : norms) {
                    SCOPED_TRACE(testing::Message()
                                 << nFull << " full rows, " << ncols << " columns, input " << in << ", p " << p);
                    // The kernels run on a copy, while the step-by-step references read m.
                    SparseMatrix<Real> w = m;
                    std::vector<Real> powered(nrows), rootedAll(nrows), stored(nrows), storedRooted(nrows);
                    hzm::rowDistances(w, x.data(), p, powered.data(), work);
                    hzm::rowDistancesLp(w, x.data(), p, rootedAll.data(), true, work);
                    hzm::rowDistancesAtNZPowered(w, x.data(), p, stored.data());
                    hzm::rowDistancesAtNZ(w, x.data(), p, storedRooted.data());
                    for (UInt i = 0; i < nrows; ++i) {
                        const Real residue = stepAllColumns(m, i, x, p);
                        if (residue < 0) ++negativeResidues;
                        // The clamp applies to the all-column distance only. Stored-column sums
                        // cannot go below 0.
                        const Real all = residue <= 0 ? Real(0) : residue;
                        // p = 0 counts directly per row, which gives the same count.
                        EXPECT_EQ(all, powered[i]) << "row " << i;
                        EXPECT_EQ(stepRoot(all, p), rootedAll[i]) << "row " << i;
                        EXPECT_EQ(stepStoredColumns(m, i, x, p), stored[i]) << "row " << i;
                        EXPECT_EQ(stepRoot(stepStoredColumns(m, i, x, p), p), storedRooted[i]) << "row " << i;
                        EXPECT_GE(powered[i], 0.0f) << "row " << i;
                    }
                    if (in > 0) {
                        const UInt same = UInt(in - 1);
                        // An input equal to row in-1 gives a zero term in each stored column for
                        // every norm tested, so the sum is exactly 0.
                        EXPECT_EQ(0.0f, stored[same]);
                        std::pair<UInt, Real> nearest;
                        hzm::kNearestRows(w, x.data(), p, nearest, work);
                        EXPECT_EQ(same, nearest.first);
                        // The nearest row must be that row, reported with its rooted all-column
                        // distance, which may be a small rounding residue.
                        EXPECT_EQ(rootedAll[same], nearest.second);
                        hzm::kNearestRowsAtNZ(w, x.data(), p, nearest, work);
                        EXPECT_EQ(same, nearest.first);
                        // Over stored columns the match is exact, so 0 is reported.
                        EXPECT_EQ(0.0f, nearest.second);
                    }
                }
            }
        }
    }
    // The fixtures reach the clamp: an input equal to a row leaves a rounding residue, some
    // of them below 0 (returned as 0), others above (returned as they are).
    EXPECT_GT(negativeResidues, 0);
}

// One whole block: the mean over blocks is the block's own term.
TEST(SparseMatrixKernels, KthRootWithExactlyOneWholeBlock) {
    // Four columns with a step of 4 form one block. Row 0 stores columns 0 and 3, row 1 stores
    // nothing, and row 2 stores column 1.
    SparseMatrix<Real> m = fromDense<Real>({{1, 0, 0, 1}, {0, 0, 0, 0}, {0, 1, 0, 0}}, 4);
    const Real seg[] = {0.8f, 0.2f, 0.0000005f, 0.9f};
    const Real q = 0.0025f;
    Real out[3] = {7, 7, 7};
    hzm::kthRootProducts(m, 4, seg, out, q);
    // The two logarithms are rounded to float and then summed in float.
    const Real s0 = Real(std::log(double(seg[0]))) + Real(std::log(double(seg[3])));
    EXPECT_EQ(Real(std::exp(double(s0))), out[0]);
    // No stored column: ln(max(q, 1 - 0.9)).
    EXPECT_EQ(Real(std::exp(double(Real(std::log(double(Real(1) - seg[3])))))), out[1]);
    EXPECT_EQ(Real(std::exp(double(Real(std::log(double(seg[1])))))), out[2]);
}

TEST(SparseMatrixKernels, DistancesOverAllAndStoredColumns) {
    hzm::KernelWorkspace work;
    SparseMatrix<Real> m = fromDense<Real>({{0, 3, 0}, {1, 0, 2}, {1, 0, 2}}, 3);
    const Real x[] = {1, 0, 2};
    Real d[3];
    // With p 1, T = |1| + |0| + |2| = 3. Row 1 equals x, so its distance is 0.
    hzm::rowDistances(m, x, 1, d, work);
    EXPECT_EQ(6.0f, d[0]); // T = 3; 3 + |3 - 0| - 0
    EXPECT_EQ(0.0f, d[1]);
    hzm::rowDistances(m, x, 2, d, work);
    // T = 1 + 0 + 4 = 5, and 5 + (3 - 0)^2 - 0 = 14.
    EXPECT_EQ(14.0f, d[0]);
    hzm::rowDistancesL2(m, x, d, true, work);
    EXPECT_EQ(std::sqrt(14.0f), d[0]);
    hzm::rowDistancesAtNZ(m, x, 2, d);
    // Only column 1 is stored: sqrt(9) = 3.
    EXPECT_EQ(3.0f, d[0]);
    hzm::rowDistances(m, x, 0, d, work);
    // T counts 2 nonzero x entries. Row 0 gives 2 + 1 - 0 = 3, and row 1 gives 2 - 1 - 1 + 0 + 0 =
    // 0.
    EXPECT_EQ(3.0f, d[0]);
    EXPECT_EQ(0.0f, d[1]);
    EXPECT_EQ(3u, hzm::rowL0Distance(m, 0, x));
    hzm::rowDistancesL0(m, x, d, work);
    EXPECT_EQ(3.0f, d[0]);
    hzm::rowDistancesLp(m, x, 3, d, false, work);
    // With false the value is compared unrooted: 1 + 27 + 8 = 36.
    EXPECT_FLOAT_EQ(1 + 27 + 8, d[0]);

    // Rounding residue below zero is returned as 0; equal distances go to the lower row.
    SparseMatrix<Real> same = fromDense<Real>({{0.1f, 0.7f, 0.3f}}, 3);
    const Real y[] = {0.1f, 0.7f, 0.3f};
    hzm::rowDistances(same, y, 2, d, work);
    // T - y^2 + 0 can leave a float residue. It is returned as 0.
    EXPECT_EQ(0.0f, d[0]);
    std::pair<UInt, Real> best;
    hzm::kNearestRows(m, x, 2, best, work);
    // Rows 1 and 2 both equal x, and the tie goes to row 1.
    EXPECT_EQ(1u, best.first);
    EXPECT_EQ(0.0f, best.second);
    hzm::kNearestRowsAtNZ(m, x, 1, best, work);
    EXPECT_EQ(1u, best.first);
    const Real withNan[] = {3, std::nanf(""), 1, 1};
    hzm::selectKSmallest(withNan, withNan + 4, best);
    EXPECT_EQ(2u, best.first);
}

TEST(SparseMatrixKernels, Products) {
    SparseMatrix<Real> m = fromDense<Real>({{2, 0, 0.5f}, {0, 0, 0}}, 3);
    const Real x[] = {3, 9, 4};
    Real out[3];
    hzm::rowProductsOf(m, x, out);
    // 3 * 2 times 4 * 0.5 gives 12. The empty row gives 1.
    EXPECT_EQ(12.0f, out[0]);
    EXPECT_EQ(1.0f, out[1]);

    const Real w[] = {2, 5};
    hzm::transposeSupportProduct(m, w, out);
    // Columns 0 and 2 are stored by row 0 only, so each gets w[0] = 2. Column 1 is stored by no
    // row and gets 0.
    EXPECT_EQ((std::vector<Real>{2, 0, 2}), std::vector<Real>(out, out + 3));

    const UInt cols[] = {2};
    const Real vals[] = {7};
    hzm::scatterToDense(m, cols, cols + 1, vals, out);
    EXPECT_EQ((std::vector<Real>{0, 0, 7}), std::vector<Real>(out, out + 3));

    SparseMatrix<Real> k = fromDense<Real>({{1, 0, 0, 1}, {1, 0, 0, 0}}, 4);
    const Real seg[] = {0.8f, 0.2f, 0.1f, 0.9f};
    Real kr[2];
    // Two blocks. Row 0 gives sqrt(0.8 * 0.9) = 0.8485. Row 1 gives sqrt(0.8 * (1 - 0.9)) =
    // 0.2828.
    hzm::kthRootProducts(k, 2, seg, kr, 0.005f);
    EXPECT_NEAR(0.8485, kr[0], 1e-4);
    EXPECT_NEAR(0.2828, kr[1], 1e-4);
    // Nobody above the floor: all zero.
    hzm::kthRootProducts(k, 2, seg, kr, 0.9f);
    EXPECT_EQ(0.0f, kr[0]);
    EXPECT_EQ(0.0f, kr[1]);
    // A last block shorter than the step is walked to the last column only.
    SparseMatrix<Real> odd = fromDense<Real>({{1, 0, 0}}, 3);
    const Real seg3[] = {0.5f, 0.2f, 0.6f};
    hzm::kthRootProducts(odd, 2, seg3, kr, 0.005f);
    // The divisor is the number of whole blocks, 3 / 2 = 1. The short last block, column 2 alone,
    // still adds ln(1 - 0.6).
    EXPECT_NEAR(std::exp((std::log(0.5) + std::log(0.4)) / 1), kr[0], 1e-4);
}

TEST(SparseMatrixKernels, OneWorkspaceServesMatricesOfEveryShape) {
    // A workspace that grew for a wide matrix and one that is new give the same distances, and
    // the kernels read a const matrix.
    hzm::KernelWorkspace shared;
    const UInt shapes[][2] = {{5, 40}, {30, 3}, {17, 17}, {2, 64}};
    unsigned seed = 20;
    for (const auto& shape : shapes) {
        const Fixture f = randomFixture(seed++, shape[0], shape[1]);
        const SparseMatrix<Real>& m = f.m;
        // The norms cover the counting, squared, general and maximum paths.
        for (Real p : {0.0f, 2.0f, 3.0f, FLT_MAX}) {
            SCOPED_TRACE(testing::Message() << shape[0] << " x " << shape[1] << " p " << p);
            hzm::KernelWorkspace fresh;
            std::vector<Real> a(shape[0]), b(shape[0]);
            hzm::rowDistancesLp(m, f.x.data(), p, a.data(), true, shared);
            hzm::rowDistancesLp(m, f.x.data(), p, b.data(), true, fresh);
            // The results must match bit for bit, not merely within a tolerance.
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(Real)));
            std::pair<UInt, Real> viaShared, viaFresh;
            hzm::kNearestRows(m, f.x.data(), p, viaShared, shared);
            // A workspace never used before provides the kNearestRows comparison.
            hzm::KernelWorkspace another;
            hzm::kNearestRows(m, f.x.data(), p, viaFresh, another);
            EXPECT_EQ(viaFresh, viaShared);
        }
    }
}
