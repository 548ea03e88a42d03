// The 0/1-row matrix, its row map and the "csr01" / "csr" texts.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/AllocationFailure.hpp"
#include "MatrixTestUtil.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/SparseMatrix01.hpp"

using hzm::SparseMatrix01;
using testutil::failureOf;

namespace {

// Returns the index addRow reports. With a row map, a repeated tuple gets the index of its first
// copy; without one, every call appends a new row.
UInt add(SparseMatrix01& m, std::vector<UInt> row) {
    return m.addRow(UInt(row.size()), row.data());
}

// Copies each row's column indices into a vector, so that whole matrices can be compared with one
// EXPECT_EQ.
std::vector<std::vector<UInt>> rows(const SparseMatrix01& m) {
    std::vector<std::vector<UInt>> r;
    for (UInt i = 0; i < m.nRows(); ++i)
        r.emplace_back(m.colsOfRow(i), m.colsOfRow(i) + m.nNonZerosOnRow(i));
    return r;
}

std::string csr01(const SparseMatrix01& m) {
    std::ostringstream out;
    m.toCSR(out);
    return out.str();
}

// tag, the payload's byte count, payload.
std::string text(const char* tag, const std::string& payload) {
    // For example, text("csr01", "2 10 4 0 2 1 4 2 1 4 ") gives "csr01 21 2 10 4 0 2 1 4 2 1 4 ",
    // because the payload is 21 bytes.
    return std::string(tag) + " " + std::to_string(payload.size()) + " " + payload;
}

void read(SparseMatrix01& m, const std::string& text) {
    // The memory stream spans exactly text.size() bytes, so the byte-count cases in
    // ReaderRejectsBadTexts can run past the end of the text.
    hzm::BasicIMemStream<char> in(text.data(), text.size());
    m.fromCSR(in);
}

// Four tuples of length 2 with counts 1, 3, 1, 5.
struct Counted : ::testing::Test {
    // The third argument 2 gives a row map for rows of two indices. Repeats merge, so the matrix
    // ends with 4 rows and counts 1, 3, 1, 5, in order of first appearance.
    Counted() : m(10, 0, 2) {
        const std::vector<std::vector<UInt>> tuples = {{1, 4}, {2, 5}, {0, 9}, {3, 6}};
        const int counts[] = {1, 3, 1, 5};
        for (int t = 0; t < 4; ++t)
            for (int k = 0; k < counts[t]; ++k)
                add(m, tuples[t]);
    }
    SparseMatrix01 m;
};

} // namespace

TEST(SparseMatrix01, ConstructionNeedsColumns) {
    // The first constructor argument is the column count, and 0 must fail this check with exactly
    // this message.
    EXPECT_EQ("CHECK FAILED: \"ncols > 0\" SparseMatrix01::SparseMatrix01(ncols, hint): Invalid number of columns: 0 - "
              "Should be > 0",
              failureOf([] { SparseMatrix01 m(0, 4, 2); }));
}

TEST(SparseMatrix01, RowMapMergesRepeatedTuples) {
    SparseMatrix01 m(10, 0, 2);
    // The second {1, 4} returns the first copy's index 0 and raises its count to 2. The new tuple
    // {1, 5} gets index 1.
    EXPECT_EQ(0u, add(m, {1, 4}));
    EXPECT_EQ(0u, add(m, {1, 4}));
    EXPECT_EQ(1u, add(m, {1, 5}));
    EXPECT_EQ((std::vector<UInt>{2, 1}), m.getRowCounts());
    EXPECT_NE("", failureOf([&] { add(m, {1}); })); // the map compares two indices

    // With a third argument of 0 there is no map. Each copy is appended as its own row and no
    // counts are kept.
    SparseMatrix01 plain(10, 0, 0);
    EXPECT_EQ(0u, add(plain, {1, 4}));
    EXPECT_EQ(1u, add(plain, {1, 4}));
    EXPECT_TRUE(plain.getRowCounts().empty());
    // Payload: 2 rows, 10 columns, 4 entries, row length 0 (so no counts follow), then each row as
    // its length followed by its indices.
    EXPECT_EQ(text("csr01", "2 10 4 0 2 1 4 2 1 4 "), csr01(plain));
}

TEST(SparseMatrix01, TablesGrowWhenOneSlotIsLeft) {
    SparseMatrix01 m(4, 0, 0);
    EXPECT_EQ(8u, m.nRowsMax());
    // Seven rows leave exactly one of the 8 slots free, and the table has not grown yet.
    for (UInt i = 0; i < 7; ++i)
        m.appendRow(0, nullptr);
    EXPECT_EQ(8u, m.nRowsMax());
    // The eighth row would fill the last slot, so the table doubles to 16.
    m.appendRow(0, nullptr);
    EXPECT_EQ(16u, m.nRowsMax());
}

// A read that runs out of memory at any of its allocations leaves a matrix that takes rows
// again, also one whose old tables were freed before new ones could be made.
TEST(SparseMatrix01, AReadThatRunsOutOfMemoryLeavesAMatrixThatTakesRows) {
    // Two rows, {1, 4} with count 1 and {2, 5} with count 2, in a matrix of 10 columns.
    const std::string saved = text("csr01", "2 10 4 2 1 3 2 1 4 2 2 5 ");
    const UInt row[] = {7, 8};
    // k picks which allocation inside read fails. The loop ends at the first k that the read no
    // longer reaches, when the read succeeds.
    for (long k = 1;; ++k) {
        SparseMatrix01 m(10, 0, 2);
        add(m, {0, 9});
        const allocfail::Outcome o = allocfail::runFailingNth(k, [&] { read(m, saved); });
        // An exception must come exactly when the chosen allocation was reached.
        EXPECT_EQ(o.reached, o.threw) << k;
        const UInt before = m.nRows();
        // Twenty appends force at least one table growth after the failed read. Row count and
        // capacity must stay consistent.
        for (UInt i = 0; i < 20; ++i) {
            m.appendRow(2, row);
            ASSERT_LE(m.nRows(), m.nRowsMax()) << k;
        }
        ASSERT_EQ(before + 20, m.nRows()) << k;
        EXPECT_EQ((std::vector<UInt>{7, 8}), rows(m).back()) << k;
        if (!o.reached) {
            // Only a read that succeeded replaces the old rows, so the first row is the loaded {1,
            // 4}.
            EXPECT_EQ((std::vector<UInt>{1, 4}), rows(m)[0]);
            break;
        }
    }
}

TEST_F(Counted, DeleteRowsBelowCountRenumbersTheMap) {
    std::vector<std::pair<UInt, UInt>> deleted;
    // Rows with count below 2 are removed. These are {1, 4} at index 0 and {0, 9} at index 2, each
    // reported as (old index, count).
    m.deleteRowsBelowCount(2, deleted);
    EXPECT_EQ((std::vector<std::pair<UInt, UInt>>{{0, 1}, {2, 1}}), deleted);
    EXPECT_EQ((std::vector<std::vector<UInt>>{{2, 5}, {3, 6}}), rows(m));
    // The survivors {2, 5} and {3, 6} move to indices 0 and 1 and keep their counts.
    EXPECT_EQ((std::vector<UInt>{3, 5}), m.getRowCounts());
    // Map order is content order: (2, 5) before (3, 3).
    EXPECT_EQ((std::vector<std::pair<UInt, UInt>>{{0, 3}, {1, 5}}), m.getRowCountPairs());
    // The map must find {3, 6} at its new index 1. The removed {1, 4} comes back as a new row 2.
    EXPECT_EQ(1u, add(m, {3, 6}));
    EXPECT_EQ(2u, add(m, {1, 4}));
}

TEST_F(Counted, TextRoundTripIsCompactAndKeepsCounts) {
    const std::string saved = csr01(m);
    // Payload: 4 rows, 10 columns, 8 entries, row length 2, the four counts, then each row as its
    // length and indices.
    EXPECT_EQ(text("csr01", "4 10 8 2 1 3 1 5 2 1 4 2 2 5 2 0 9 2 3 6 "), saved);
    // This matrix is built with another shape (1 column, 16) so that the read has to replace it.
    SparseMatrix01 r(1, 16, 2);
    read(r, saved);
    EXPECT_TRUE(r.isCompactStorage());
    EXPECT_EQ(rows(m), rows(r));
    EXPECT_EQ(m.getRowCounts(), r.getRowCounts());
    EXPECT_EQ(2u, r.getRowLength());
    EXPECT_EQ(saved, csr01(r));

    // Adding after loading splits storage and still finds loaded rows.
    EXPECT_EQ(1u, add(r, {2, 5}));
    EXPECT_EQ(4u, add(r, {7, 8}));
    EXPECT_FALSE(r.isCompactStorage());
    // {2, 5} went from 3 to 4, and the new {7, 8} was appended with count 1.
    EXPECT_EQ((std::vector<UInt>{1, 4, 1, 5, 1}), r.getRowCounts());
    r.compact();
    // After compact() the map still resolves loaded rows.
    EXPECT_EQ(1u, add(r, {2, 5}));

    std::ostringstream valued;
    m.toValuedCSR(valued);
    // The valued form has no row-length or count fields. Each row lists its length, then (column,
    // 1) pairs; for example, "2 1 1 4 1" is row {1, 4}.
    const std::string payload = "4 10 8 2 1 1 4 1 2 2 1 5 1 2 0 1 9 1 2 3 1 6 1 ";
    EXPECT_EQ("csr " + std::to_string(payload.size()) + " " + payload, valued.str());
    hzm::SparseMatrix<Real> asValued;
    std::istringstream in(valued.str());
    asValued.fromCSR(in);
    EXPECT_EQ(8u, asValued.nNonZeros());
    EXPECT_EQ(1.0f, asValued.get(3, 6));
}

TEST_F(Counted, ReadingReplacesTheOldMap) {
    // The old rows must leave the map: their keys would point at freed rows.
    read(m, text("csr01", "1 10 3 3 2 3 0 1 2 "));
    EXPECT_EQ(3u, m.getRowLength());
    EXPECT_EQ((std::vector<UInt>{2}), m.getRowCounts());
    // {1, 4, 5} is new, so it is appended at index 1.
    EXPECT_EQ(1u, m.addRow(3, std::vector<UInt>{1, 4, 5}.data()));
    EXPECT_EQ(0u, m.addRow(3, std::vector<UInt>{0, 1, 2}.data()));
    EXPECT_EQ((std::vector<UInt>{3, 1}), m.getRowCounts());
}

// An add that runs out of memory at any of its allocations leaves the rows and the map as they
// were, on split and on compact (read) storage; takeBackAdd undoes a count and an appended row.
TEST_F(Counted, AnAddThatRunsOutOfMemoryChangesNothingAndOneAddIsTakenBack) {
    // This is the fixture's saved text. Every trial must leave t writing this text again.
    const std::string text = csr01(m);
    for (const bool compact : {false, true}) {
        for (long k = 1;; ++k) {
            SparseMatrix01 t(10, 0, 2);
            read(t, text);
            // splitCompactRows turns the compact storage left by read into split storage, so both
            // layouts are tested.
            if (!compact) t.splitCompactRows();
            const allocfail::Outcome o = allocfail::runFailingNth(k, [&] { add(t, {7, 8}); });
            // Past the last allocation the add succeeds untouched, so failure testing for this
            // layout is done.
            if (!o.reached) break;
            EXPECT_TRUE(o.threw) << k;
            EXPECT_EQ(text, csr01(t)) << k;
            EXPECT_EQ(m.getRowCountPairs(), t.getRowCountPairs()) << k;
            // The first add appends {7, 8} as row 4, and the second is a repeat mapped to the same
            // index.
            EXPECT_EQ(4u, add(t, {7, 8})) << k;
            EXPECT_EQ(4u, add(t, {7, 8})) << k;
        }
    }
    for (const std::vector<UInt>& tuple : {std::vector<UInt>{2, 5}, std::vector<UInt>{7, 8}}) {
        const UInt i = add(m, tuple);
        // One tuple repeats a row ({2, 5}: its count goes 3 to 4 and back). The other is new ({7,
        // 8}: its row is appended and then removed).
        m.takeBackAdd(i);
        EXPECT_EQ(text, csr01(m));
        EXPECT_EQ(4u, m.getRowCountPairs().size());
        EXPECT_EQ((std::vector<UInt>{1, 3, 1, 5}), m.getRowCounts());
    }
}

TEST(SparseMatrix01, KernelsOverRows) {
    SparseMatrix01 m(4, 0, 0);
    m.appendRow(0, nullptr);
    const UInt r[] = {0, 2, 3};
    // Row 0 is empty, and row 1 stores columns 0, 2, 3, which hold x values 2, -3 and 0.5.
    m.appendRow(3, r);
    const Real x[] = {2, 9, -3, 0.5f};
    Real y[2];
    m.rowSumsOf(x, y);
    // An empty row sums to 0 and multiplies to 1. Row 1 gives 2 - 3 + 0.5 = -0.5 and 2 * -3 * 0.5
    // = -3.
    EXPECT_EQ(0.0f, y[0]);
    EXPECT_EQ(-0.5f, y[1]);
    m.rowProductsOf(x, y);
    EXPECT_EQ(1.0f, y[0]);
    EXPECT_EQ(-3.0f, y[1]);
    m.maxOfVectorOverRow(x, y);
    EXPECT_EQ(0.0f, y[0]);
    // The maximum over row 1's columns is 2. The empty row gives 0.
    EXPECT_EQ(2.0f, y[1]);
}

TEST(SparseMatrix01, ReaderRejectsBadTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each text is tag, byte count, then rows, columns, entries, row length, counts and rows. A
    // byte count of 0 appears in the cases that fail on a field check.
    const Case cases[] = {
        {"csr 9 1 10 2 0 2 1 4 ", "CHECK FAILED: \"tag == \"csr01\"\" SparseMatrix01::fromCSR(): Stream is not in csr "
                                  "format - Should start with 'csr01' tag"},
        {"csr01 0 1 0 0 0 0 ", "CHECK FAILED: \"ncols > 0\" SparseMatrix01::fromCSR(): Invalid number of columns: 0 - "
                               "Should be > 0"},
        {"csr01 0 1 2 3 0 3 0 1 1 ", "CHECK FAILED: \"nnz >= 0 && nnz <= nrows * ncols\" SparseMatrix01::fromCSR(): "
                                     "Invalid number of non-zeros: 3 - Should be >= 0 && nrows * ncols = 2"},
        {"csr01 0 1 2 2 3 1 2 0 1 ", "CHECK FAILED: \"nnzr >= 0 && nnzr <= ncols\" SparseMatrix01::fromCSR(): "
                                     "Invalid number of non-zeros per row: 3 - Should be >= 0 && ncols = 2"},
        {"csr01 0 1 2 2 0 3 0 1 1 ", "CHECK FAILED: \"nzr_[i] >= 0 && nzr_[i] <= ncols\" SparseMatrix01::fromCSR(): "
                                     "Invalid number of non-zeros: 3 - Should be >= 0 && < ncols = 2"},
        {"csr01 0 1 2 2 0 2 0 2 ", "CHECK FAILED: \"j >= 0 && j < ncols\" SparseMatrix01::fromCSR(): Invalid index: 2 "
                                   "- Should be >= 0 and < ncols = 2"},
        // The byte count is binding: short counts run out, long ones exceed the text.
        {"csr01 13 1 10 2 0 2 1 4 ", "MemParser::get"},
        {"csr01 12 1 10 2 0 2 1 4 ", "MemParser::get"},
        {"csr01 99 1 10 2 0 2 1 4 ", "error reading data from stream"},
        // Rows of the wrong length, and repeated rows, cannot live in the map.
        {"csr01 0 2 10 3 2 1 1 2 1 4 1 5 ", "Row 1 holds 1 indices - Should hold 2"},
        {"csr01 0 2 10 4 2 1 1 2 1 4 2 1 4 ", "Row 1 repeats an earlier row"},
        {"csr01 0 1 10 1 0 1 x ", "parse error"},
        {"csr01 0 4000000000 10 0 0 0 0 ", "MemParser::get"},
        {"csr01 0 3 10 0 2 ", "MemParser::get"},
        {"csr01 5000000000 1 10 0 0 0 ", "Invalid byte count"},
    };
    for (const Case& c : cases) {
        // A fresh matrix per case keeps one failed read from affecting the next case.
        SparseMatrix01 m(10, 0, 2);
        const std::string msg = failureOf([&] { read(m, c.text); });
        EXPECT_NE(std::string::npos, msg.find(c.message)) << c.text << "\n -> " << msg;
    }
}

TEST(SparseMatrix01, ElementCountCheckDoesNotWrapIn32Bits) {
    // 65537 x 65536 wraps to 65536 in 32 bits, below the 70000 announced.
    std::string payload = "65537 65536 70000 0 ";
    // Each of the 65537 rows is given with length 0, so no indices follow.
    for (int i = 0; i < 65537; ++i)
        payload += "0 ";
    SparseMatrix01 m(1, 0, 0);
    read(m, "csr01 " + std::to_string(payload.size()) + " " + payload);
    // The 64-bit product 65537 * 65536 exceeds 70000, so the read is accepted and every row is
    // loaded.
    EXPECT_EQ(65537u, m.nRows());
}
