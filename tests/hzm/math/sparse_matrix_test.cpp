// Storage, row operations, arithmetic and norms of SparseMatrix.

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "MatrixTestUtil.hpp"
#include "hzm/math/SparseMatrix.hpp"

using hzm::SparseMatrix;
using namespace testutil;

namespace {

// 3 x 4 fixture: row 0 = {0:1, 2:2}, row 1 empty, row 2 = {1:3, 3:4}.
SparseMatrix<Real> small() {
    // Builds a fresh matrix on each call, so a test can edit its copy and still compare against
    // small() afterwards.
    return fromDense<Real>({{1, 0, 2, 0}, {0, 0, 0, 0}, {0, 3, 0, 4}}, 4);
}

} // namespace

TEST(SparseMatrixStorage, CapacityGrowsByDoublingAndToExactRequests) {
    // A matrix made with no rows still reserves a row table of 8 slots.
    SparseMatrix<Real> m(0, 3);
    EXPECT_EQ(8u, m.nRowsMax());
    const UInt c[] = {1};
    const Real v[] = {2};
    // Eight added rows fill the 8 slots exactly, without growth.
    for (int i = 0; i < 8; ++i)
        m.addRow(c, c + 1, v);
    EXPECT_EQ(8u, m.nRowsMax());
    // The ninth row finds the table full: addRow returns its index 8 and the table doubles from 8
    // to 16.
    EXPECT_EQ(8u, m.addRow(c, c + 1, v));
    EXPECT_EQ(16u, m.nRowsMax());

    // Growing by resize reserves exactly the 40 slots asked for, not the next doubling.
    m.resize(40, 3);
    EXPECT_EQ(40u, m.nRowsMax());
    // Resizing to the current size leaves the table full at 40, so the following addRow must
    // double it to 80.
    m.resize(40, 3);
    // An empty column range adds a row with no entries; such a row has no column storage, hence
    // the null pointer checked below.
    m.addRow(c, c, v);
    EXPECT_EQ(80u, m.nRowsMax());
    EXPECT_EQ(41u, m.nRows());
    EXPECT_EQ(0u, m.nNonZerosOnRow(40));
    EXPECT_EQ(nullptr, m.colsOfRow(40));
}

TEST(SparseMatrixStorage, ResizeToFewerColumnsCutsEntriesForGood) {
    SparseMatrix<Real> m = small();
    // Cutting to two columns drops columns 2 and 3, losing row 0's 2 and row 2's 4.
    m.resize(3, 2);
    EXPECT_EQ((Dense<Real>{{1, 0}, {0, 0}, {0, 3}}), toDense(m));
    // Widening again restores only the shape: the dropped entries stay gone.
    m.resize(3, 4);
    EXPECT_EQ((Dense<Real>{{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 3, 0, 0}}), toDense(m));
    // With the third argument true, even the kept row 0, which still held 1 at column 0, ends with
    // no entries.
    m.resize(1, 4, true);
    EXPECT_EQ(1u, m.nRows());
    EXPECT_EQ(0u, m.nNonZeros());
}

TEST(SparseMatrixElements, SetSetNonZeroIncrementAndPositions) {
    SparseMatrix<Real> m = small();
    // positionInRow gives -1 for an absent entry, whether the row is empty or only lacks that
    // column; for a present one it gives the index within the row, here 1 for column 2 since row 0
    // stores columns {0, 2}.
    EXPECT_EQ(-1, m.positionInRow(1, 0));
    EXPECT_EQ(-1, m.positionInRow(0, 1));
    EXPECT_EQ(1, m.positionInRow(0, 2));
    // lowerBoundInRow gives the first index whose column is not below the one asked: column 1
    // falls before stored column 2 at index 1, and column 3 lies past every stored column, at the
    // row's length 2.
    EXPECT_EQ(1u, m.lowerBoundInRow(0, 1));
    EXPECT_EQ(2u, m.lowerBoundInRow(0, 3));

    m.set(1, 1, 1e-7f); // near zero, absent: nothing
    EXPECT_EQ(0u, m.nNonZerosOnRow(1));
    m.set(0, 2, -1e-6f); // near zero, present: removed
    EXPECT_EQ(std::vector<UInt>{0}, rowCols(m, 0));
    m.setNonZero(1, 3, 0.0f); // stored although zero
    EXPECT_EQ(std::vector<UInt>{3}, rowCols(m, 1));
    // Inserting column 2 into row 2 keeps the row's columns ascending.
    m.set(2, 2, 5);
    EXPECT_EQ((std::vector<UInt>{1, 2, 3}), rowCols(m, 2));
    EXPECT_EQ(5.0f, m.get(2, 2));

    SparseMatrix<UInt> u(2, 3);
    // increment adds one to a UInt entry, creating it at 1 when absent: two calls give 2 at (1,2),
    // one gives 1 at (1,0).
    u.increment(1, 2);
    u.increment(1, 2);
    u.increment(1, 0);
    EXPECT_EQ((Dense<UInt>{{0, 0, 0}, {1, 0, 2}}), toDense(u));
}

TEST(SparseMatrixRows, DenseRowsAndListing) {
    SparseMatrix<Real> m(0, 4);
    const Real x[] = {0, 2, 1e-6f, -3};
    // addDenseRow returns the new row's index and keeps only values not near zero: 0 and 1e-6 are
    // dropped, 2 and -3 kept at columns 1 and 3.
    EXPECT_EQ(0u, m.addDenseRow(x));
    EXPECT_EQ((std::vector<UInt>{1, 3}), rowCols(m, 0));

    const Real zeros[] = {1e-7f, 0, -1e-6f, 0};
    // A dense source of only near-zero values leaves the row empty.
    m.assignRowFromDense(0, zeros, zeros + 4);
    EXPECT_EQ(0u, m.nNonZerosOnRow(0));

    const Real y[] = {1, 2, 3, 4};
    m.assignRowFromDense(0, y, y + 4); // more entries than before: re-allocated
    EXPECT_EQ(4u, m.nNonZerosOnRow(0));

    // The work row itself may be the source.
    m.rowToDense(0);
    // The range covers only three of the four columns, so the work row's 4 at column 3 is not
    // carried over and the row ends with three entries.
    m.assignRowFromDense(0, m.denseScratch(), m.denseScratch() + 3);
    EXPECT_EQ((Dense<Real>{{1, 2, 3, 0}}), toDense(m));

    Real out[4];
    // With an output array, rowToDense writes every column, zeros included for absent ones.
    m.rowToDense(0, out);
    EXPECT_EQ(3.0f, out[2]);
    EXPECT_EQ(0.0f, out[3]);

    SparseMatrix<Real> s = small();
    std::vector<UInt> r, c;
    std::vector<Real> v;
    // listNonZeros goes row by row, columns ascending within a row, writing row, column and value
    // through three output iterators in step.
    s.listNonZeros(std::back_inserter(r), std::back_inserter(c), std::back_inserter(v));
    EXPECT_EQ((std::vector<UInt>{0, 0, 2, 2}), r);
    EXPECT_EQ((std::vector<UInt>{0, 2, 1, 3}), c);
    EXPECT_EQ((std::vector<Real>{1, 2, 3, 4}), v);
}

TEST(SparseMatrixRows, DeleteRowsAndColumns) {
    SparseMatrix<Real> m = fromDense<Real>({{10, 11, 12, 13, 14}, {0, 1, 0, 0, 0}, {5, 0, 0, 0, 0}}, 5);
    const std::vector<UInt> cols = {1, 3};
    // deleteCols removes the listed columns and renumbers the rest: old columns 0, 2 and 4 become
    // 0, 1 and 2, and nCols drops from 5 to 3.
    m.deleteCols(cols.begin(), cols.end());
    EXPECT_EQ(3u, m.nCols());
    EXPECT_EQ((Dense<Real>{{10, 12, 14}, {0, 0, 0}, {5, 0, 0}}), toDense(m));

    const std::vector<UInt> rows = {0, 1};
    // With rows 0 and 1 gone, old row 2 becomes row 0.
    m.deleteRows(rows.begin(), rows.end());
    EXPECT_EQ((Dense<Real>{{5, 0, 0}}), toDense(m));

    // Empty list, or no rows: nothing, even with a long list.
    const std::vector<UInt> none;
    m.deleteRows(none.begin(), none.end());
    EXPECT_EQ(1u, m.nRows());
    SparseMatrix<Real> empty(0, 3);
    const std::vector<UInt> many = {0, 1, 2, 3};
    // On a matrix with no rows, even a list longer than the row count is accepted.
    empty.deleteRows(many.begin(), many.end());
    EXPECT_EQ(0u, empty.nRows());

    // The matrix now has one row but the list names four, which trips the count check; failureOf
    // returns the failure's message for comparison.
    const std::string msg = failureOf([&] { m.deleteRows(many.begin(), many.end()); });
    EXPECT_EQ("CHECK FAILED: \"n_del <= (ptrdiff_t)nRows()\" SparseMatrix::deleteRows():  Passed more indices of rows "
              "to delete than there are rows",
              msg);
}

TEST(SparseMatrixRows, ZeroDiagonalAndColumn) {
    SparseMatrix<Real> m = fromDense<Real>({{1, 1, 0, 0, 0}, {0, 2, 2, 0, 0}, {0, 0, 3, 3, 3}}, 5);
    // zeroDiagonal removes the entries (i, i) for each row i; on this 3 x 5 matrix they are the 1,
    // 2 and 3 at (0,0), (1,1) and (2,2).
    m.zeroDiagonal();
    EXPECT_EQ((Dense<Real>{{0, 1, 0, 0, 0}, {0, 0, 2, 0, 0}, {0, 0, 0, 3, 3}}), toDense(m));
    // zeroColumn removes column 3 from every row, leaving row 2 only its 3 at column 4.
    m.zeroColumn(3);
    EXPECT_EQ((Dense<Real>{{0, 1, 0, 0, 0}, {0, 0, 2, 0, 0}, {0, 0, 0, 0, 3}}), toDense(m));
}

TEST(SparseMatrixStorage, CompactCopyTakesEditsInPlaceAndSplitsOnInsertion) {
    const SparseMatrix<Real> src = small();
    // A copy packs all rows into compact storage, with the same 8-slot minimum table for its 3
    // rows.
    SparseMatrix<Real> m(src);
    EXPECT_TRUE(m.isCompact());
    EXPECT_EQ(8u, m.nRowsMax());

    // In-place edits keep compact storage.
    m.eraseNonZero(0, 0);
    // Scaling by 2 turns row 2's {1:3, 3:4} into {1:6, 3:8}; the overwrite then sets column 3 to
    // 7.
    m.scaleRow(2, 2);
    m.setNonZero(2, 3, 7); // overwrite
    EXPECT_TRUE(m.isCompact());
    EXPECT_EQ((Dense<Real>{{0, 0, 2, 0}, {0, 0, 0, 0}, {0, 6, 0, 7}}), toDense(m));

    // An insertion splits storage and leaves every other row as it was.
    m.setNonZero(1, 1, 9);
    EXPECT_FALSE(m.isCompact());
    EXPECT_EQ((Dense<Real>{{0, 0, 2, 0}, {0, 9, 0, 0}, {0, 6, 0, 7}}), toDense(m));
    // Edits to the copy leave its source untouched.
    EXPECT_EQ(toDense(small()), toDense(src));

    // Copying from UInt converts values.
    SparseMatrix<UInt> u = fromDense<UInt>({{0, 3}, {4, 0}}, 2);
    SparseMatrix<Real> r;
    // Assignment from a SparseMatrix<UInt> converts each value to Real.
    r = u;
    EXPECT_EQ((Dense<Real>{{0, 3}, {4, 0}}), toDense(r));
}

TEST(SparseMatrixStorage, SelfCopyKeepsContents) {
    SparseMatrix<Real> m = small();
    SparseMatrix<Real>& alias = m;
    // Assignment and copy from the matrix itself must keep its contents.
    m = alias;
    m.copy(alias);
    EXPECT_EQ(toDense(small()), toDense(m));
}

// A matrix moved from, by construction or by assignment, is the empty matrix and takes rows
// again through every operation that adds them.
template <typename V>
void movedFromTakesRows() {
    // Each case below must bring the moved-from matrix to this 3 x 3 content by a different route.
    const Dense<V> want = {{0, 2, 0}, {0, 0, 0}, {3, 0, 0}};
    const struct {
        const char* what;
        std::function<void(SparseMatrix<V>&)> fill;
    } cases[] = {
        {"addRow",
         [](SparseMatrix<V>& m) {
             const UInt c[] = {1, 0};
             const V v[] = {2, 3};
             // Row 0 takes 2 at column 1, row 1 is empty and row 2 takes 3 at column 0; resize
             // then gives the matrix its three columns.
             m.addRow(c, c + 1, v);
             m.addRow(c, c, v);
             m.addRow(c + 1, c + 2, v + 1);
             m.resize(3, 3);
         }},
        {"resize",
         [](SparseMatrix<V>& m) {
             // The moved-from matrix has no columns, so resize sets three before any row comes.
             m.resize(0, 3);
             const UInt c[] = {1};
             const V v[] = {2};
             m.addRow(c, c + 1, v);
             // Two empty rows are added, and row 2 then gets 3 at column 0.
             m.resize(3, 3);
             m.setNonZero(2, 0, 3);
         }},
        {"copy",
         [](SparseMatrix<V>& m) {
             // Copy assignment of a 2 x 3 matrix, then a third row with 3 at column 0.
             m = fromDense<V>({{0, 2, 0}, {0, 0, 0}}, 3);
             const UInt c[] = {0};
             const V v[] = {3};
             m.addRow(c, c + 1, v);
         }},
        {"fromCSR",
         [](SparseMatrix<V>& m) {
             // One row of three columns with one non-zero: column 1 holding 2.
             std::istringstream in("sm_csr_1.5 14 1 3 1 1 1 2 ");
             m.fromCSR(in);
             const UInt c[] = {0};
             const V v[] = {3};
             // An empty row, then 3 at column 0, as rows 1 and 2.
             m.addRow(c, c, v);
             m.addRow(c, c + 1, v);
         }},
    };
    // Every case runs on a matrix moved from by construction and by assignment.
    for (const auto& c : cases)
        for (bool byAssignment : {false, true}) {
            SparseMatrix<V> from = fromDense<V>({{1, 0, 4}, {0, 5, 0}}, 3);
            std::unique_ptr<SparseMatrix<V>> to;
            if (byAssignment) {
                // The assignment target starts as a 1 x 1 matrix, so the move assignment has
                // contents to replace.
                to.reset(new SparseMatrix<V>(fromDense<V>({{7}}, 1)));
                *to = std::move(from);
            } else {
                to.reset(new SparseMatrix<V>(std::move(from)));
            }
            EXPECT_EQ((Dense<V>{{1, 0, 4}, {0, 5, 0}}), toDense(*to)) << c.what;
            // The moved-from side is left with no rows and no columns.
            EXPECT_EQ(0u, from.nRows()) << c.what;
            EXPECT_EQ(0u, from.nCols()) << c.what;
            c.fill(from);
            EXPECT_EQ(want, toDense(from)) << c.what << (byAssignment ? ", assigned" : ", constructed");
            // Refilled, the moved-from matrix has at least the usual 8-slot table.
            EXPECT_GE(from.nRowsMax(), 8u) << c.what;
            // And keeps growing as any matrix does.
            for (UInt i = 0; i < 20; ++i)
                from.addRow(static_cast<const UInt*>(nullptr), static_cast<const UInt*>(nullptr),
                            static_cast<const V*>(nullptr));
            // The case's 3 rows plus 20 empty ones added from null ranges.
            EXPECT_EQ(23u, from.nRows()) << c.what;
        }
}

TEST(SparseMatrixStorage, AMovedFromMatrixTakesRowsAgain) {
    // Both value types run the same cases.
    movedFromTakesRows<UInt>();
    movedFromTakesRows<Real>();
}

// ----------------------------------------------------------------- arithmetic

TEST(SparseMatrixArithmetic, ProductsAndSums) {
    SparseMatrix<Real> m = small();
    const Real x[] = {1, -2, 3, 0.5f};
    Real y[3];
    // Row 0 gives 1·1 + 2·3 = 7, the empty row 1 gives 0, and row 2 gives 3·(-2) + 4·0.5 = -4.
    m.multiplyVector(x, y);
    EXPECT_EQ(7.0f, y[0]);
    EXPECT_EQ(0.0f, y[1]);
    EXPECT_EQ(-4.0f, y[2]);
    // For each row, the maximum of x over the row's stored columns: row 0 reads x[0] = 1 and x[2]
    // = 3, row 2 reads -2 and 0.5.
    m.maxOfVectorOverRow(x, y);
    EXPECT_EQ(3.0f, y[0]);
    EXPECT_EQ(0.5f, y[2]);
    const Real neg[] = {-1, -1, -1, -1};
    // All of x is -1, yet row 0 gets 0: the maximum here does not go below 0.
    m.maxOfVectorOverRow(neg, y);
    EXPECT_EQ(0.0f, y[0]);
    // rowMaxProducts takes the largest stored value times x: row 0 has -1 and -2, so -1; the empty
    // row 1 gets 0.
    m.rowMaxProducts(neg, y);
    EXPECT_EQ(-1.0f, y[0]);
    EXPECT_EQ(0.0f, y[1]);

    // The second argument is added to each row's sum: 3 + 1, 0 + 1 and 7 + 1.
    m.rowSums(y, 1.0f);
    EXPECT_EQ((std::vector<Real>{4, 1, 8}), std::vector<Real>(y, y + 3));
    Real cs[4];
    m.colSums(cs, 0.0f);
    EXPECT_EQ((std::vector<Real>{1, 3, 2, 4}), std::vector<Real>(cs, cs + 4));

    // 0xFFFFFFFF + 2 overflows 32 bits.
    SparseMatrix<UInt> u = fromDense<UInt>({{0xFFFFFFFFu, 2}}, 2);
    UInt us[1];
    u.rowSums(us, 0u);
    EXPECT_EQ(1u, us[0]); // wraps at 32 bits
    Real rs[1];
    // Into a Real output the sum is still formed in UInt and wraps to 1 before it is converted.
    u.rowSums(rs, 0u);
    EXPECT_EQ(1.0f, rs[0]);

    std::vector<std::pair<UInt, Real>> best;
    // colArgMax gives, per column, the row and value of its largest entry; column 1 has none and
    // gets (0, 0).
    fromDense<Real>({{1, 0, 5}, {2, 0, 5}}, 3).colArgMax(best);
    ASSERT_EQ(3u, best.size());
    EXPECT_EQ(std::make_pair(UInt(1), 2.0f), best[0]);
    EXPECT_EQ(std::make_pair(UInt(0), 0.0f), best[1]);
    EXPECT_EQ(std::make_pair(UInt(0), 5.0f), best[2]); // ties go to the lower row
}

TEST(SparseMatrixArithmetic, SumsRunInColumnOrderInSinglePrecision) {
    // 1e8 + 1 rounds back to 1e8 in single precision, so the ordered sum is 0, not 1.
    SparseMatrix<Real> m = fromDense<Real>({{1e8f, 1, -1e8f}}, 3);
    const Real ones[] = {1, 1, 1};
    // The dot product with ones runs the same ordered sum as rowSum.
    EXPECT_EQ(0.0f, m.rowDotVector(0, ones));
    EXPECT_EQ(0.0f, m.rowSum(0, 0.0f));
}

TEST(SparseMatrixArithmetic, ScalingAndNormalisation) {
    SparseMatrix<Real> m = fromDense<Real>({{1, 3}, {9, 0}}, 2);
    // 1·1e-7 and 3·1e-7 are near zero, so scaling removes both entries of row 0.
    m.scaleRow(0, 1e-7f);
    EXPECT_EQ(0u, m.nNonZerosOnRow(0));
    // 9·1e-6 is near zero too, so row 1 is emptied; the rows themselves stay.
    m.multiplyByScalar(1e-6f);
    EXPECT_EQ(0u, m.nNonZeros());
    EXPECT_EQ(2u, m.nRows());

    SparseMatrix<Real> n = fromDense<Real>({{1, 3}, {0, 0}}, 2);
    // normalizeRow returns the row's sum before scaling: 0 for the empty row 1, left as it is, and
    // 4 for row 0, which is then divided by it.
    EXPECT_EQ(0.0f, n.normalizeRow(1, 1));
    EXPECT_EQ(4.0f, n.normalizeRow(0, 1));
    EXPECT_EQ((Dense<Real>{{0.25f, 0.75f}, {0, 0}}), toDense(n));

    SparseMatrix<Real> c = fromDense<Real>({{3, 2}, {-1, -2}}, 2);
    c.normalizeColumns(1);
    EXPECT_EQ((Dense<Real>{{1.5f, 2}, {0, 0}}), toDense(c));

    SparseMatrix<Real> p = fromDense<Real>({{0.5f, -0.5f, 2}}, 3);
    // 0.5 and -0.5 are removed, 2 is kept.
    p.pruneRowBelow(0, 1);
    EXPECT_EQ((std::vector<UInt>{2}), rowCols(p, 0));
}

TEST(SparseMatrixArithmetic, MergingRowsAndColumns) {
    SparseMatrix<Real> m = fromDense<Real>({{1, 2, 0}, {0, -2, 5}}, 3);
    // Row 1 += row 0: column 1 sums to 0 and is dropped, column 0 gains 1.
    m.addRowToRow(0, 1);
    EXPECT_EQ((Dense<Real>{{1, 2, 0}, {1, 0, 5}}), toDense(m));

    // Column 1 += column 0: row 0's 2 becomes 3, and row 1 gets 1 at column 1.
    m.addColToCol(0, 1); // inserts column 1 into row 1
    EXPECT_EQ((Dense<Real>{{1, 3, 0}, {1, 1, 5}}), toDense(m));
    // Column 0 += column 2: row 1's 1 becomes 6; row 0 has nothing in column 2.
    m.addColToCol(2, 0);
    EXPECT_EQ((Dense<Real>{{1, 3, 0}, {6, 1, 5}}), toDense(m));

    // A column added to itself doubles, without a second entry for it.
    m.addColToCol(1, 1);
    EXPECT_EQ((Dense<Real>{{1, 6, 0}, {6, 2, 5}}), toDense(m));
    EXPECT_EQ(3u, m.nNonZerosOnRow(1));

    SparseMatrix<UInt> a = fromDense<UInt>({{1, 0}, {0, 2}}, 2);
    // add sums two UInt matrices entry by entry, keeping columns stored on either side.
    a.add(fromDense<UInt>({{0, 4}, {0, 3}}, 2));
    EXPECT_EQ((Dense<UInt>{{1, 4}, {0, 5}}), toDense(a));

    SparseMatrix<Real> d = fromDense<Real>({{1, 0, 2}}, 3);
    const Real x[] = {-1, 1, 0};
    // 1 + (-1) cancels and is removed, column 1 is inserted with 1, and column 2 is unchanged.
    d.addDenseToRow(0, x);
    EXPECT_EQ((Dense<Real>{{0, 1, 2}}), toDense(d));
}

// Rows of different lengths (empty ones too), several rows at a time or one by one: every
// row's product is the single-precision sum in column order, bit for bit.
TEST(SparseMatrixArithmetic, ProductIsEachRowsSumInColumnOrder) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> val(-3.0f, 3.0f);
    const UInt ncols = 40;
    for (UInt nrows : {1u, 4u, 7u, 23u}) {
        Dense<Real> d(nrows, std::vector<Real>(ncols, 0));
        for (UInt i = 0; i < nrows; ++i) {
            // fill from 0 to 4 takes each column with chance fill/5, so rows range from empty to
            // about 80 percent full.
            const UInt fill = UInt(rng() % 5); // 0: an empty row
            for (UInt j = 0; j < ncols; ++j)
                if (fill && rng() % 5 < fill) d[i][j] = val(rng);
        }
        std::vector<Real> x(ncols);
        for (Real& v : x)
            v = val(rng) * 1e3f;
        const SparseMatrix<Real> perRow = fromDense(d, ncols);
        // The copy holds the same rows compactly, so both storage forms are checked.
        const SparseMatrix<Real> compact(perRow);
        for (const SparseMatrix<Real>* m : {&perRow, &compact}) {
            // Starting at -1 makes any row the product skipped show up as a mismatch.
            std::vector<Real> y(nrows, -1);
            m->multiplyVector(x.data(), y.data());
            for (UInt i = 0; i < nrows; ++i) {
                Real want = 0;
                // The reference adds only stored columns, left to right, in single precision.
                for (UInt j = 0; j < ncols; ++j)
                    if (d[i][j] != 0) want += d[i][j] * x[j];
                ASSERT_EQ(want, y[i]) << nrows << " rows, row " << i;
                // The single-row dot product must match the product bit for bit as well.
                ASSERT_EQ(m->rowDotVector(i, x.data()), y[i]);
            }
        }
    }
}

// The symmetric sum as its definition builds it (a copy plus the transpose), on random square
// matrices where some mirrored pairs wrap around to 0 and must vanish.
TEST(SparseMatrixArithmetic, SymmetricSumIsCopyPlusTranspose) {
    std::mt19937 rng(5);
    for (UInt n : {1u, 6u, 17u}) {
        Dense<UInt> d(n, std::vector<UInt>(n, 0));
        for (UInt i = 0; i < n; ++i)
            for (UInt j = 0; j < n; ++j)
                if (rng() % 3 == 0) d[i][j] = rng() % 4 == 0 ? 0x80000000u : UInt(rng() % 9 + 1);
        const SparseMatrix<UInt> m = fromDense(d, n);
        SparseMatrix<UInt> t(n, n), want(m);
        // want is built by other calls: the transpose into t, then add onto a copy of m.
        m.transpose(t);
        want.add(t);
        SparseMatrix<UInt> got;
        m.plusTransposeCopy(got);
        EXPECT_TRUE(got.isCompact());
        ASSERT_EQ(toDense(want), toDense(got)) << n;
        // Equal counts show the pairs that wrapped to 0 are stored in neither result.
        ASSERT_EQ(want.nNonZeros(), got.nNonZeros()) << n;
    }
}

namespace {

// A row by row as A plus its transpose, by the definition: a column stored on one side keeps
// its value (explicit zeros too), a column stored on both sides takes the sum and goes when the
// sum is near zero. Rows past the transpose's rows take A's row alone.
template <typename V>
void expectSymmetricSumIn(const SparseMatrix<V>& a, const SparseMatrix<V>& got, const char* what) {
    SCOPED_TRACE(what);
    const UInt n = a.nRows();
    ASSERT_EQ(n, got.nRows());
    // The result is square, as wide as the larger of A's row and column counts.
    ASSERT_EQ(std::max(n, a.nCols()), got.nCols());
    // The result's row table holds twice the row count, with the usual minimum of 8.
    EXPECT_EQ(std::max(2 * n, 8u), got.nRowsMax());
    EXPECT_TRUE(got.isCompact());
    const UInt* nextCol = nullptr;
    const V* nextVal = nullptr;
    for (UInt i = 0; i < n; ++i) {
        // Maps a column to its value and the number of sides (1 or 2) that store it.
        std::map<UInt, std::pair<V, int>> want;
        for (UInt k = 0; k < a.nNonZerosOnRow(i); ++k)
            want[a.colsOfRow(i)[k]] = {a.valuesOfRow(i)[k], 1};
        // Row i of the transpose exists only while i is a column of A; its entry at column r is
        // A(r, i).
        if (i < a.nCols())
            for (UInt r = 0; r < n; ++r) {
                const std::ptrdiff_t p = a.positionInRow(r, i);
                if (p < 0) continue;
                auto it = want.find(r);
                if (it == want.end())
                    want[r] = {a.valuesOfRow(r)[p], 1};
                else
                    it->second = {V(it->second.first + a.valuesOfRow(r)[p]), 2};
            }
        std::vector<UInt> cols;
        std::vector<V> vals;
        for (const auto& e : want)
            if (e.second.second == 1 || !SparseMatrix<V>::nearlyZero(e.second.first)) {
                cols.push_back(e.first);
                vals.push_back(e.second.first);
            }
        const UInt m = got.nNonZerosOnRow(i);
        ASSERT_EQ(cols.size(), m) << "row " << i;
        // An empty row owns no storage, so both pointers are null.
        if (m == 0) {
            EXPECT_EQ(nullptr, got.colsOfRow(i)) << "row " << i;
            EXPECT_EQ(nullptr, got.valuesOfRow(i)) << "row " << i;
            continue;
        }
        // Compact: every row starts right after the previous one with entries.
        if (nextCol) {
            EXPECT_EQ(nextCol, got.colsOfRow(i)) << "row " << i;
            EXPECT_EQ(nextVal, got.valuesOfRow(i)) << "row " << i;
        }
        // The next row with entries must begin where this one ends.
        nextCol = got.colsOfRow(i) + m;
        nextVal = got.valuesOfRow(i) + m;
        for (UInt k = 0; k < m; ++k) {
            ASSERT_EQ(cols[k], got.colsOfRow(i)[k]) << "row " << i;
            // Comparing bytes rather than values tells -0.0 from 0.0, so stored signed zeros must
            // keep their sign.
            ASSERT_EQ(0, std::memcmp(&vals[k], got.valuesOfRow(i) + k, sizeof(V))) << "row " << i;
        }
    }
    // Slots past the last row, up to the table's capacity, must hold nothing.
    for (UInt i = n; i < got.nRowsMax(); ++i) {
        EXPECT_EQ(0u, got.nNonZerosOnRow(i)) << "slot " << i;
        EXPECT_EQ(nullptr, got.colsOfRow(i)) << "slot " << i;
    }
}

template <typename V>
void expectSymmetricSum(const SparseMatrix<V>& a, const char* what) {
    SparseMatrix<V> got;
    a.plusTransposeCopy(got);
    expectSymmetricSumIn(a, got, what);
}

// A random r x c matrix of density 1/every, with empty rows; pick draws each stored value,
// explicit zeros included.
template <typename V, typename Pick>
SparseMatrix<V> randomForSum(std::mt19937& rng, UInt r, UInt c, UInt every, Pick pick) {
    // Starts with no rows and c columns; each pass of the loop appends one row.
    SparseMatrix<V> m(0, c);
    for (UInt i = 0; i < r; ++i) {
        std::vector<UInt> cols;
        std::vector<V> vals;
        // One row in five stays empty.
        if (rng() % 5 != 0)
            for (UInt j = 0; j < c; ++j)
                if (rng() % every == 0) {
                    cols.push_back(j);
                    vals.push_back(pick());
                }
        // Empty vectors still add a row, an empty one.
        m.addRow(cols.begin(), cols.end(), vals.begin());
    }
    return m;
}

} // namespace

// Against the definition on random shapes: square and not, sparse and dense, with empty rows,
// stored zeros, mirrored pairs whose sum wraps to 0 (UInt) or cancels to near zero (Real), and
// signed zeros that must keep their sign.
TEST(SparseMatrixArithmetic, SymmetricSumMatchesDefinitionOnRandomShapes) {
    std::mt19937 rng(11);
    // Each shape is rows, columns and density divisor, from 0 x 0 and a fully dense 64 x 64 to
    // non-square pairs such as 12 x 30 and 30 x 12.
    const struct {
        UInt r, c, every;
    } shapes[] = {{0, 0, 1},    {1, 1, 1},   {3, 3, 1},   {9, 9, 2},  {40, 40, 3}, {200, 200, 17},
                  {57, 57, 60}, {12, 30, 3}, {30, 12, 3}, {1, 50, 2}, {50, 1, 2},  {64, 64, 1}};
    for (const auto& s : shapes) {
        const std::string what = std::to_string(s.r) + " x " + std::to_string(s.c);
        const auto pickU = [&rng]() -> UInt {
            const UInt k = rng() % 8;
            // Three draws in eight are special: an explicit 0, 0x80000000 whose mirror doubles to
            // 0, and 0xFFFFFFFF, which wraps past 32 bits with any mirrored non-zero value.
            return k == 0 ? 0u : k == 1 ? 0x80000000u : k == 2 ? 0xFFFFFFFFu : k;
        };
        expectSymmetricSum(randomForSum<UInt>(rng, s.r, s.c, s.every, pickU), (what + " UInt").c_str());
        const auto pickR = [&rng]() -> Real {
            // The values include stored zeros of both signs, values near zero whose mirrored sums
            // stay near zero, and 0.5 with -0.5, which cancel.
            const Real vals[] = {0.0f, -0.0f, 1e-7f, -1e-7f, 0.5f, -0.5f, 2.0f, 3e-7f};
            return vals[rng() % 8];
        };
        expectSymmetricSum(randomForSum<Real>(rng, s.r, s.c, s.every, pickR), (what + " Real").c_str());
    }
}

// Into a target that already holds something: the result is the definition's whatever the
// target held (other shapes, per-row storage, rows past the result's, shrunk blocks, A itself),
// and a target that already has the result's shape keeps its tables and blocks, so repeated
// calls allocate no storage of their own.
template <typename V, typename Pick>
void symmetricSumIntoUsedTargets(std::mt19937& rng, Pick pick) {
    const SparseMatrix<V> a = randomForSum<V>(rng, 30, 30, 4, pick);
    const SparseMatrix<V> wide = randomForSum<V>(rng, 12, 40, 3, pick);
    const SparseMatrix<V> other = randomForSum<V>(rng, 50, 50, 2, pick);
    // Builds a target with per-row storage and the given row count.
    const auto perRow = [&](UInt rows) {
        SparseMatrix<V> m = randomForSum<V>(rng, rows, 30, 3, pick);
        m.rowToDense(0); // work rows of another size
        return m;
    };
    const struct {
        const char* what;
        std::function<SparseMatrix<V>()> target;
    } cases[] = {
        {"a fresh target", [] { return SparseMatrix<V>(); }},
        {"the same sum",
         [&] {
             // The target already holds exactly this sum, so its tables and blocks fit as they
             // are.
             SparseMatrix<V> t;
             a.plusTransposeCopy(t);
             return t;
         }},
        {"the sum, rows shrunk in place",
         [&] {
             SparseMatrix<V> t;
             a.plusTransposeCopy(t);
             for (UInt i = 0; i < t.nRows(); ++i)
                 if (t.nNonZerosOnRow(i)) t.eraseNonZero(i, 0);
             return t;
         }},
        {"another matrix's sum",
         [&] {
             SparseMatrix<V> t;
             other.plusTransposeCopy(t);
             return t;
         }},
        {"a wide matrix's sum",
         [&] {
             SparseMatrix<V> t;
             // The 12 x 40 matrix's sum has 12 rows and 40 columns, another shape than A's 30 x 30
             // sum.
             wide.plusTransposeCopy(t);
             return t;
         }},
        {"per-row rows, fewer", [&] { return perRow(7); }},
        {"per-row rows, more", [&] { return perRow(45); }},
        {"per-row rows, the result's capacity",
         [&] {
             SparseMatrix<V> t = perRow(0);
             // 60 rows is the result's row capacity for 30 rows, twice the count.
             t.resize(60, 30);
             for (UInt i = 0; i < 60; i += 3)
                 t.setNonZero(i, i % 30, pick() + V(1));
             return t;
         }},
        {"a compact copy", [&] { return SparseMatrix<V>(other); }},
    };
    for (const auto& c : cases) {
        SparseMatrix<V> t = c.target();
        a.plusTransposeCopy(t);
        expectSymmetricSumIn(a, t, c.what);
        // A work row is made on the last row before the second call.
        t.rowToDense(t.nRows() - 1);
        // Called again, the target keeps its storage: the same rows at the same places.
        std::vector<const UInt*> cols(t.nRows());
        for (UInt i = 0; i < t.nRows(); ++i)
            cols[i] = t.colsOfRow(i);
        a.plusTransposeCopy(t);
        expectSymmetricSumIn(a, t, c.what);
        for (UInt i = 0; i < t.nRows(); ++i)
            ASSERT_EQ(cols[i], t.colsOfRow(i)) << c.what << ", row " << i;
    }
    SparseMatrix<V> self = a;
    // Source and target are the same object.
    self.plusTransposeCopy(self);
    expectSymmetricSumIn(a, self, "A itself");
    for (const SparseMatrix<V>* m : {&wide, &other}) {
        // A target holding A's rows receives another matrix's sum.
        SparseMatrix<V> t = a;
        m->plusTransposeCopy(t);
        expectSymmetricSumIn(*m, t, "a target holding A");
    }
}

TEST(SparseMatrixArithmetic, SymmetricSumIntoUsedTargets) {
    std::mt19937 rng(23);
    // Unlike the random-shape test, no 0xFFFFFFFF is drawn here.
    symmetricSumIntoUsedTargets<UInt>(rng, [&rng]() -> UInt {
        const UInt k = rng() % 8;
        return k == 0 ? 0u : k == 1 ? 0x80000000u : k;
    });
    symmetricSumIntoUsedTargets<Real>(rng, [&rng]() -> Real {
        const Real vals[] = {0.0f, -0.0f, 1e-7f, 0.5f, -0.5f, 2.0f};
        return vals[rng() % 6];
    });
}

TEST(SparseMatrixArithmetic, TransposeAndSymmetricSum) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> val(0, 9);
    Dense<UInt> d(13, std::vector<UInt>(9, 0));
    // Three draws in ten give a value from 1 to 10, the rest 0.
    for (auto& row : d)
        for (auto& v : row)
            v = val(rng) < 3 ? UInt(val(rng) + 1) : 0;
    // The empty row of d must come out as an empty column 4 of the transpose.
    d[4].assign(9, 0); // an empty row
    const SparseMatrix<UInt> m = fromDense(d, 9);
    SparseMatrix<UInt> t;
    m.transpose(t);
    EXPECT_TRUE(t.isCompact());
    // The transpose of a 13 x 9 matrix has 13 columns.
    EXPECT_EQ(13u, t.nCols());
    for (UInt i = 0; i < 13; ++i)
        for (UInt j = 0; j < 9; ++j)
            ASSERT_EQ(d[i][j], t.get(j, i));

    SparseMatrix<UInt> s;
    // 1 + 2 and 2 + 1 give the mirrored 3s; the diagonal stays empty.
    fromDense<UInt>({{0, 1}, {2, 0}}, 2).plusTransposeCopy(s);
    EXPECT_EQ((Dense<UInt>{{0, 3}, {3, 0}}), toDense(s));
    // Reusing s for a 1 x 1 sum: 5 + 5 = 10, and s shrinks to that shape.
    fromDense<UInt>({{5}}, 1).plusTransposeCopy(s);
    EXPECT_EQ((Dense<UInt>{{10}}), toDense(s));

    // A smaller sum into a target that held a larger one leaves no row behind past its own: with
    // as many entries as before (the blocks are kept) and with fewer (they are not).
    const Dense<UInt> two3 = {{0, 1, 0}, {0, 1, 0}, {0, 0, 1}};
    // The diagonal's sum has 4 entries, as two3's sum does; the full matrix's has 16, more than
    // two3's 4.
    for (const Dense<UInt>& big : {Dense<UInt>{{1, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 3, 0}, {0, 0, 0, 4}},
                                   Dense<UInt>(4, std::vector<UInt>(4, 1))}) {
        SparseMatrix<UInt> target;
        fromDense(big, 4).plusTransposeCopy(target);
        fromDense(two3, 3).plusTransposeCopy(target);
        // Growing back to 4 rows shows whether old row 3 lingers.
        target.resize(4, 4);
        EXPECT_EQ(0u, target.nNonZerosOnRow(3));
        EXPECT_EQ((Dense<UInt>{{0, 1, 0, 0}, {1, 2, 0, 0}, {0, 0, 2, 0}, {0, 0, 0, 0}}), toDense(target));
    }
}

TEST(SparseMatrixArithmetic, ExtractSubMatrix) {
    const SparseMatrix<UInt> m = fromDense<UInt>({{1, 2, 3}, {4, 5, 6}, {7, 0, 9}}, 3);
    SparseMatrix<Real> t = fromDense<Real>({{9, 9}, {9, 9}, {9, 9}}, 2);
    // Takes rows 2 and 0 and column 1 into t, replacing its 3 x 2 of nines; rows come out
    // ascending, so row 0's 2 leads and row 2's 0 follows.
    m.extractSubMatrix({2, 0}, {1}, t);
    EXPECT_EQ((Dense<Real>{{2}, {0}}), toDense(t));
}

TEST(Norms, NormsAndNormalize) {
    const std::vector<Real> a = {0.0000005f, -0.5f, 0};
    // 0.0000005 counts as near zero, so only -0.5 is counted.
    EXPECT_EQ(1.0f, hzm::l0Norm(a.begin(), a.end()));
    // l1Norm sums absolute values, tiny ones included.
    EXPECT_EQ(0.5000005f, hzm::l1Norm(a.begin(), a.end()));
    const std::vector<Real> b = {3, -4};
    EXPECT_EQ(5.0f, hzm::l2Norm(b.begin(), b.end()));
    // lmaxNorm is the largest absolute value, and 0 over an empty range.
    EXPECT_EQ(4.0f, hzm::lmaxNorm(b.begin(), b.end()));
    EXPECT_EQ(0.0f, hzm::lmaxNorm(b.begin(), b.begin()));
    // Compared within float tolerance rather than exactly.
    EXPECT_FLOAT_EQ(5.0f, hzm::lpNorm(b.begin(), b.end(), 2));

    std::vector<Real> v = {1, 3};
    hzm::normalize(v.begin(), v.end(), 3, 1);
    EXPECT_EQ((std::vector<Real>{1, 3}), v);
    // With arguments 1 and 1, {1, 3} has sum 4 and becomes {0.25, 0.75}.
    hzm::normalize(v.begin(), v.end(), 1, 1);
    EXPECT_EQ((std::vector<Real>{0.25f, 0.75f}), v);
    hzm::normalize(v.begin(), v.end(), FLT_MAX, 3);
    EXPECT_EQ((std::vector<Real>{1, 3}), v);
    std::vector<Real> z = {0, 0};
    // An all-zero vector comes back unchanged.
    hzm::normalize(z.begin(), z.end(), 2, 1);
    EXPECT_EQ((std::vector<Real>{0, 0}), z);
}
