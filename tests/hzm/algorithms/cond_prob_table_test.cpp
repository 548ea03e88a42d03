#include "hzm/algorithms/CondProbTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "AlgorithmTestSupport.hpp"
#include "tests/AllocationFailure.hpp"

using algotest::Failure;
using algotest::failureOf;
using hzm::CondProbTable;

namespace {

class Logs : public ::testing::Environment {
public:
    void SetUp() override { algotest::installLogs(); }
};
const ::testing::Environment* const gLogs = ::testing::AddGlobalTestEnvironment(new Logs);

std::string saved(const CondProbTable& t) {
    std::ostringstream s;
    t.saveState(s);
    return s.str();
}

std::vector<std::vector<Real>> dense(const CondProbTable& t) {
    const hzm::SparseMatrix<Real>& m = *t.getTable();
    std::vector<std::vector<Real>> d(m.nRows(), std::vector<Real>(m.nCols(), 0));
    for (UInt i = 0; i < m.nRows(); ++i)
        for (UInt j = 0; j < m.nCols(); ++j)
            d[i][j] = m.get(i, j);
    return d;
}

std::vector<Real> infer(CondProbTable& t, const std::vector<Real>& d, UInt type) {
    std::vector<Real> y(t.numRows(), -7.0f);
    t.inferRow(d, y, type);
    return y;
}

// Rows (categories) by columns (coincidences):
//   row 0: 2 0 1 0     row sum 3
//   row 1: 2 3 0 0     row sum 5
//   row 2: empty       row sum 0
// Column 3 is never touched; columns 0 ties between rows 0 and 1.
void fillHandTable(CondProbTable& t) {
    t.updateRow(0, {1, 0, 1, 0});
    t.updateRow(1, {0, 1});
    t.updateRow(1, {2, 2});
    t.updateRow(0, {1});
    t.updateRow(2, {0, 0, 0, 0});
}

} // namespace

TEST(CondProbTableLearning, FirstRowCreatesTableAndSums) {
    CondProbTable t(1);
    EXPECT_FALSE(t.hasTable());
    t.updateRow(2, {0, 1});
    ASSERT_TRUE(t.hasTable());
    EXPECT_EQ((std::vector<std::vector<Real>>{{0, 0}, {0, 0}, {0, 1}}), dense(t));
    EXPECT_EQ((std::vector<Real>{0, 0, 1}), t.getRowSums());
    EXPECT_EQ((std::vector<Real>{0, 1}), t.getColSums());
}

TEST(CondProbTableLearning, LongerDistributionsWidenShorterOnesAddTheirOwnColumns) {
    CondProbTable t(3);
    t.updateRow(0, {1});
    EXPECT_EQ(3u, t.numColumns()); // the hint sets the first width
    t.updateRow(1, {0, 0, 0, 0, 2});
    t.updateRow(0, {0.5f, 0.5f});
    EXPECT_EQ((std::vector<std::vector<Real>>{{1.5f, 0.5f, 0, 0, 0}, {0, 0, 0, 0, 2}}), dense(t));
    EXPECT_EQ((std::vector<Real>{2, 2}), t.getRowSums());
    EXPECT_EQ((std::vector<Real>{1.5f, 0.5f, 0, 0, 2}), t.getColSums());

    CondProbTable h(1);
    fillHandTable(h);
    EXPECT_EQ((std::vector<std::vector<Real>>{{2, 0, 1, 0}, {2, 3, 0, 0}, {0, 0, 0, 0}}), dense(h));
    EXPECT_EQ((std::vector<Real>{3, 5, 0}), h.getRowSums());
    EXPECT_EQ((std::vector<Real>{4, 3, 1, 0}), h.getColSums());
}

// An update that cannot allocate leaves the table as it was, whichever allocation fails, and the
// table takes the update afterwards as a table that never failed; after reserveUpdate the same
// update allocates nothing. Cases: the first row of a new table, with and without a row hint; a new
// row and column, a row that grows and a row whose values alone change, on a table whose caches are
// current, learned and loaded.
TEST(CondProbTableLearning, AnUpdateThatCannotAllocateChangesNothing) {
    const std::vector<Real> d = {0.5f, 0.25f, 0.125f, 1, 0.75f, 2, 3};
    const auto handLoaded = [](CondProbTable& t) {
        CondProbTable learned(1);
        fillHandTable(learned);
        std::istringstream in(saved(learned));
        t.readState(in);
    };
    const struct {
        const char* what;
        std::function<void(CondProbTable&)> make;
        UInt row;
        std::vector<Real> update;
    } cases[] = {
        {"new table", [](CondProbTable&) {}, 2, {0, 1}},
        {"row hint",
         [](CondProbTable& t) {
             std::istringstream in("CondProbTable.V1 0 3 4 ");
             t.readState(in);
         },
         1,
         {0, 0, 1}},
        {"new row and column", fillHandTable, 3, {0, 0, 0, 0, 0, 1}},
        {"row grows", fillHandTable, 0, {0, 1}},
        {"values only", fillHandTable, 1, {0, 1}},
        {"loaded, row grows", handLoaded, 2, {0, 0, 0, 1}},
        {"loaded, values only", handLoaded, 0, {1}},
    };
    for (const auto& c : cases) {
        const auto fresh = [&c, &d](CondProbTable& t) {
            c.make(t);
            // Caches current, as after an inference.
            if (t.hasTable())
                for (UInt type = 0; type < 4; ++type)
                    infer(t, std::vector<Real>(d.begin(), d.begin() + t.numColumns()), type);
        };
        CondProbTable clean(1);
        fresh(clean);
        clean.updateRow(c.row, c.update);
        const auto same = [&](CondProbTable& t, const std::string& at) {
            EXPECT_EQ(saved(clean), saved(t)) << at;
            EXPECT_EQ(clean.getRowSums(), t.getRowSums()) << at;
            EXPECT_EQ(clean.getColSums(), t.getColSums()) << at;
            const std::vector<Real> x(d.begin(), d.begin() + clean.numColumns());
            for (UInt type = 0; type < 4; ++type)
                EXPECT_EQ(infer(clean, x, type), infer(t, x, type)) << at << ", type " << type;
        };
        for (long k = 1;; ++k) {
            const std::string at = std::string(c.what) + ", allocation " + std::to_string(k);
            CondProbTable t(1);
            fresh(t);
            const std::string before = saved(t);
            const allocfail::Outcome o = allocfail::runFailingNth(k, [&] { t.updateRow(c.row, c.update); });
            if (!o.reached) {
                same(t, at);
                break;
            }
            EXPECT_TRUE(o.threw) << at;
            EXPECT_EQ(before, saved(t)) << at;
            t.updateRow(c.row, c.update);
            same(t, at);
        }
        CondProbTable reserved(1);
        fresh(reserved);
        reserved.reserveUpdate(c.row, UInt(c.update.size()), 1);
        const allocfail::Outcome o = allocfail::runFailingNth(1, [&] { reserved.updateRow(c.row, c.update); });
        EXPECT_FALSE(o.reached) << c.what;
        same(reserved, std::string(c.what) + ", reserved");
    }
}

TEST(CondProbTableInference, FourTypesOnAHandWorkedTable) {
    CondProbTable t(1);
    fillHandTable(t);
    const std::vector<Real> d = {0.5f, 0.25f, -1, 0.75f};
    // Type 0: column 0 ties and goes to row 0, untouched column 3 too; row 2 owns nothing.
    EXPECT_EQ((std::vector<Real>{0.75f, 0.25f, 0}), infer(t, d, 0));
    // Type 1: entries times input over the column sum.
    const Real row0 = Real(2) * (0.5f / 4) + Real(1) * (-1.0f / 1);
    const Real row1 = Real(2) * (0.5f / 4) + Real(3) * (0.25f / 3);
    EXPECT_EQ((std::vector<Real>{row0, row1, 0}), infer(t, d, 1));
    // Type 2: the largest entry times input; an empty row gives 0.
    EXPECT_EQ((std::vector<Real>{1, 1, 0}), infer(t, d, 2));
    // Type 3: the row's products summed, over its sum; the empty row scores 0, not 0/0.
    const std::vector<Real> y3 = infer(t, d, 3);
    EXPECT_EQ((std::vector<Real>{0, (1.0f + 0.75f) / 5, 0}), y3);

    // All inputs negative: type 0 never goes below 0, type 2 keeps the negative largest product.
    const std::vector<Real> neg = {-1, -1, -1, -1};
    EXPECT_EQ((std::vector<Real>{0, 0, 0}), infer(t, neg, 0));
    EXPECT_EQ((std::vector<Real>{-1, -2, 0}), infer(t, neg, 2));
}

TEST(CondProbTableInference, MaximumTableFollowsLearning) {
    CondProbTable t(1);
    fillHandTable(t);
    const std::vector<Real> d = {0.5f, 0.25f, 0, 0};
    EXPECT_EQ((std::vector<Real>{0.5f, 0.25f, 0}), infer(t, d, 0));
    t.updateRow(1, {1}); // column 0 now peaks in row 1
    EXPECT_EQ((std::vector<Real>{0, 0.5f, 0}), infer(t, d, 0));
}

// A caller that reserves before it learns can infer after the learn without allocating, so that
// nothing it learned is left behind by an inference that cannot allocate; the scores are those of
// a table that reserved nothing.
TEST(CondProbTableInference, ReservedInferenceAfterALearnAllocatesNothing) {
    const struct {
        UInt row;
        UInt column;
    } learns[] = {{1, 1}, {0, 3}, {3, 5}, {5, 6}};
    const std::vector<Real> d = {0.5f, 0.25f, 0.125f, 1, 0.75f, 2, 3};
    for (UInt type = 0; type < 4; ++type) {
        for (const auto& l : learns) {
            CondProbTable reserved(1), plain(1);
            fillHandTable(reserved);
            fillHandTable(plain);
            // Caches current before the learn, as after an inference.
            infer(reserved, d, type);
            infer(plain, d, type);
            std::vector<Real> oneHot(l.column + 1, 0);
            oneHot[l.column] = 1;
            reserved.reserveInference(l.row, UInt(oneHot.size()), 1, type);
            reserved.updateRow(l.row, oneHot);
            plain.updateRow(l.row, oneHot);
            std::vector<Real> y;
            y.reserve(reserved.numRows());
            y.assign(reserved.numRows(), -7.0f);
            const std::vector<Real> x(d.begin(), d.begin() + reserved.numColumns());
            const allocfail::Outcome o = allocfail::runFailingNth(1, [&] { reserved.inferRow(x, y, type); });
            EXPECT_FALSE(o.reached) << "type " << type << ", row " << l.row << ", column " << l.column;
            EXPECT_FALSE(o.threw) << "type " << type << ", row " << l.row << ", column " << l.column;
            EXPECT_EQ(infer(plain, x, type), y) << "type " << type << ", row " << l.row << ", column " << l.column;
            EXPECT_EQ(saved(plain), saved(reserved));
        }
    }
}

TEST(CondProbTableInference, RefusedCalls) {
    CondProbTable t(1);
    fillHandTable(t);
    const std::vector<Real> d(4, 1.0f);
    std::vector<Real> y(3);
    Failure f = failureOf([&] { t.inferRow(d, y, 7); });
    EXPECT_EQ("CondProbTable", f.file);
    EXPECT_EQ(140, f.line);
    EXPECT_EQ("CondProbTable::inferRow() - Unknown inference type 7", f.message);

    f = failureOf([&] { t.inferRow(std::vector<Real>(3, 1.0f), y, 1); });
    EXPECT_EQ(104, f.line);
    EXPECT_NE(std::string::npos, f.message.find("Distribution of 3 values for 4 columns")) << f.message;
    std::vector<Real> shortY(2);
    EXPECT_EQ(107, failureOf([&] { t.inferRow(d, shortY, 3); }).line);

    CondProbTable empty(1);
    f = failureOf([&] { empty.inferRow(d, y, 0); });
    EXPECT_EQ(101, f.line);
    EXPECT_EQ("CHECK FAILED: \"table_ != nullptr\" CondProbTable::inferRow() - No table: nothing learned or loaded yet",
              f.message);

    EXPECT_EQ(60, failureOf([&] { t.updateRow(0xFFFFFFFFu, d); }).line);
    EXPECT_EQ(3u, t.numRows());
}

TEST(CondProbTableState, TableLessTextAndLoad) {
    CondProbTable t(1);
    EXPECT_EQ("CondProbTable.V1 0 1 0 ", saved(t));

    CondProbTable u(0);
    std::istringstream in("CondProbTable.V1 0 12 5 ");
    u.readState(in);
    EXPECT_FALSE(u.hasTable());
    EXPECT_EQ(12u, u.getHintNumCols());
    EXPECT_EQ(5u, u.getHintNumRows());
    EXPECT_EQ("CondProbTable.V1 0 12 5 ", saved(u));
    // The first row makes a table of the remembered height.
    u.updateRow(1, {1});
    EXPECT_EQ(5u, u.numRows());
    EXPECT_EQ(12u, u.numColumns());
}

TEST(CondProbTableState, LearnedTableRoundTrip) {
    CondProbTable t(1);
    fillHandTable(t);
    std::ostringstream csr;
    t.getTable()->toCSR(csr);
    const std::string text = saved(t);
    EXPECT_EQ("CondProbTable.V1 1 4 " + csr.str() + " ", text);
    EXPECT_EQ("  ", text.substr(text.size() - 2));

    CondProbTable back(0);
    std::istringstream in(text + "next");
    back.readState(in);
    EXPECT_EQ(text, saved(back));
    EXPECT_EQ(4u, back.getHintNumCols());
    EXPECT_EQ(t.getRowSums(), back.getRowSums());
    EXPECT_EQ(t.getColSums(), back.getColSums());
    // The hint follows the loaded table, not the number written before it.
    CondProbTable wide(0);
    std::istringstream widened("CondProbTable.V1 1 9 " + csr.str() + " ");
    wide.readState(widened);
    EXPECT_EQ(4u, wide.getHintNumCols());
    std::string rest;
    in >> rest;
    EXPECT_EQ("next", rest); // the reader stops after its own text
    const std::vector<Real> d = {0.5f, 0.25f, -1, 0.75f};
    for (UInt type = 0; type < 4; ++type)
        EXPECT_EQ(infer(t, d, type), infer(back, d, type)) << type;

    // Sums come from the loaded entries: values that did not survive are not in them.
    CondProbTable tiny(1);
    tiny.updateRow(0, {1, 1e-7f});
    CondProbTable loaded(0);
    std::istringstream tinyText(saved(tiny));
    loaded.readState(tinyText);
    EXPECT_EQ((std::vector<Real>{1}), loaded.getRowSums());
}

// A load starts from clean sums, whether the old table or the loaded text hints its rows.
TEST(CondProbTableState, LoadingReplacesTheTableAndItsSums) {
    const struct {
        const char* before; // loaded before the hand table is learned ("" for none)
        const char* text;
        std::vector<Real> rowSums, colSums;
    } cases[] = {
        {"", "CondProbTable.V1 0 2 0 ", {1}, {0, 1}},
        {"", "CondProbTable.V1 0 2 3 ", {1, 0, 0}, {0, 1}},
        {"CondProbTable.V1 0 4 5 ", "CondProbTable.V1 0 2 3 ", {1, 0, 0}, {0, 1}},
        {"CondProbTable.V1 0 4 5 ", "CondProbTable.V1 0 2 0 ", {1}, {0, 1}},
    };
    for (const auto& c : cases) {
        CondProbTable t(1);
        if (*c.before) {
            std::istringstream before(c.before);
            t.readState(before);
        }
        fillHandTable(t);
        std::istringstream in(c.text);
        t.readState(in);
        EXPECT_FALSE(t.hasTable());
        t.updateRow(0, {0, 1});
        EXPECT_EQ(c.rowSums, t.getRowSums()) << c.before << "| " << c.text;
        EXPECT_EQ(c.colSums, t.getColSums()) << c.before << "| " << c.text;
    }
}

TEST(CondProbTableState, CorruptTextsAreRefusedAndTheMaskRestored) {
    struct Case {
        const char* text;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"", 190, "CondProbTable::readState() - Invalid state specified"},
        {"CondProbTable.V2 0 1 0 ", 190, "CondProbTable::readState() - Invalid state specified"},
        {"CondProbTable.V1 2 1 0 ", 221, "CondProbTable::readState() - Error reading from stream: "},
        {"CondProbTable.V1 0 1", 221, "Error reading from stream: "},
        {"CondProbTable.V1 0 4194305 0 ", 221, "Invalid number of columns: 4194305"},
        {"CondProbTable.V1 0 -1 0 ", 221, "Invalid number of columns: 4294967295"},
        {"CondProbTable.V1 0 1 4194305 ", 221, "Invalid number of rows: 4194305"},
        {"CondProbTable.V1 0 2048 2049 ", 221, "Invalid number of cells: 2049 x 2048 - Should be <= 4194304"},
        {"CondProbTable.V1 0 4194304 4194304 ", 221, "Invalid number of cells: 4194304 x 4194304"},
        {"CondProbTable.V1 1 2 sm_csr_1.5 9 1 2 1 1 5 0.5 ", 221, "Invalid index: 5"},
        {"CondProbTable.V1 1 2 sm_csr_1.5 9 1 3 ", 221, "Could not read the number of rows"},
        {"CondProbTable.V1 1 1 sm_csr_1.5 9 0 4194305 0 ", 221, "Invalid number of table columns: 4194305"},
    };
    for (const Case& c : cases) {
        CondProbTable t(0);
        std::istringstream in(c.text);
        const Failure f = failureOf([&] { t.readState(in); });
        EXPECT_EQ("CondProbTable", f.file) << c.text;
        EXPECT_EQ(c.line, f.line) << c.text;
        EXPECT_NE(std::string::npos, f.message.find(c.message)) << c.text << " -> " << f.message;
        EXPECT_EQ(std::ios::goodbit, in.exceptions()) << c.text;
        EXPECT_FALSE(t.hasTable()) << c.text;
    }

    // Hints whose cells reach the bound exactly load.
    CondProbTable edge(0);
    std::istringstream square("CondProbTable.V1 0 2048 2048 ");
    edge.readState(square);
    EXPECT_EQ(2048u, edge.getHintNumRows());

    // A caller's own mask comes back too.
    CondProbTable t(0);
    std::istringstream in("CondProbTable.V1 0 1 x");
    in.exceptions(std::ios::badbit);
    EXPECT_EQ(221, failureOf([&] { t.readState(in); }).line);
    EXPECT_EQ(std::ios::badbit, in.exceptions());

    std::ostringstream bad;
    bad.setstate(std::ios::failbit);
    EXPECT_EQ(160, failureOf([&] { t.saveState(bad); }).line);
    std::istringstream badIn("CondProbTable.V1 0 1 0 ");
    badIn.setstate(std::ios::failbit);
    EXPECT_EQ(180, failureOf([&] { t.readState(badIn); }).line);
}

// Types 1 to 3 against the matrix's own kernels, bit for bit (not-a-number results included).
void expectKernelScores(CondProbTable& t, const std::vector<Real>& x, const std::string& where) {
    const hzm::SparseMatrix<Real>& m = *t.getTable();
    const UInt rows = m.nRows(), cols = m.nCols();
    std::vector<Real> scaled(cols), sum(rows), max(rows);
    for (UInt j = 0; j < cols; ++j)
        scaled[j] = x[j] / t.getColSums()[j];
    m.rowMaxProducts(x.data(), max.data());
    m.multiplyVector(x.data(), sum.data());
    const std::vector<Real> y1 = infer(t, x, 1), y2 = infer(t, x, 2), y3 = infer(t, x, 3);
    const auto bits = [](Real v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    for (UInt i = 0; i < rows; ++i) {
        EXPECT_EQ(bits(m.rowDotVector(i, scaled.data())), bits(y1[i])) << where << " row " << i;
        EXPECT_EQ(bits(max[i]), bits(y2[i])) << where << " row " << i;
        EXPECT_EQ(bits(t.getRowSums()[i] == 0 ? 0.0f : sum[i] / t.getRowSums()[i]), bits(y3[i]))
            << where << " row " << i;
    }
}

TEST(CondProbTableInference, MatchTheMatrixKernelsBitForBit) {
    // Rows of every length, so that every grouping of rows and every remainder is reached.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> val(-1.0f, 3.0f);
    for (UInt rows : {1u, 3u, 4u, 7u, 13u}) {
        const UInt cols = 64;
        CondProbTable t(1);
        for (UInt i = 0; i < rows; ++i) {
            std::vector<Real> d(cols, 0);
            for (UInt j = 0; j < cols; ++j)
                if (rng() % (i % 4 + 1) == 0) d[j] = Real(1 + rng() % 9);
            if (i % 5 == 2) d.assign(cols, 0); // an empty row
            t.updateRow(i, d);
        }
        std::vector<Real> x(cols);
        for (Real& v : x)
            v = val(rng);
        expectKernelScores(t, x, std::to_string(rows) + " rows");
    }
}

TEST(CondProbTableInference, ShortRowsAndLearningBetweenInferencesMatchTheMatrixKernels) {
    // Rows of 0 to 3 and of 9 entries, as a category table mostly has, and inputs with a negative
    // zero, an infinity and a not-a-number. Learning between inferences keeps the table's
    // columns, adds one to a row, adds a row, or moves a row's entry to another column; then
    // another table is read over it.
    const UInt cols = 12;
    const std::vector<std::vector<UInt>> rowCols = {
        {}, {3}, {1, 7}, {0, 4, 11}, {}, {5}, {2, 3, 4, 5, 6, 7, 8, 9, 10}, {7}, {6, 9}, {}, {1, 2, 8}, {11}};
    // Rows of those columns, valued base + (row + column) % mod.
    const auto fill = [&](CondProbTable& table, UInt base, UInt mod) {
        for (UInt i = 0; i < rowCols.size(); ++i) {
            std::vector<Real> d(cols, 0);
            for (UInt j : rowCols[i])
                d[j] = Real(base + (i + j) % mod);
            table.updateRow(i, d);
        }
    };
    CondProbTable t(1);
    fill(t, 1, 5);
    const std::vector<std::vector<Real>> inputs = {
        {0.5f, -1, 2, 0.25f, 3, -0.0f, 1, 0.125f, 7, -2, 0.75f, 4},
        {0.5f, -1, 2, INFINITY, 3, 1, NAN, 0.125f, 7, -2, 0.75f, -0.0f},
        {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12}};
    const auto allInputs = [&](const std::string& step) {
        for (std::size_t k = 0; k < inputs.size(); ++k)
            expectKernelScores(t, inputs[k], step + ", input " + std::to_string(k));
    };
    allInputs("learned");
    std::vector<Real> d(cols, 0);
    d[7] = 2;
    t.updateRow(2, d); // the same columns, a new value
    allInputs("value changed");
    d[7] = 0;
    d[10] = 1;
    t.updateRow(1, d); // a second entry
    allInputs("entry added");
    t.updateRow(14, d); // two more rows
    allInputs("rows added");
    std::vector<Real> moved(cols, 0);
    moved[7] = -5; // row 7 held 5 in column 7 alone
    moved[8] = 1;
    t.updateRow(7, moved); // as many entries, in another column
    ASSERT_EQ(1u, t.getTable()->nNonZerosOnRow(7));
    ASSERT_EQ(8u, t.getTable()->colsOfRow(7)[0]);
    allInputs("column moved");
    // A table of the same shape with other values, read over this one.
    CondProbTable other(1);
    fill(other, 2, 3);
    other.updateRow(14, d);
    std::istringstream otherText(saved(other));
    t.readState(otherText);
    allInputs("another table read");
}

TEST(CondProbTableInference, RowsOfOneLengthMatchTheMatrixKernelsAsTheyLearn) {
    // Rows of a few lengths, mixed in row order: nine of 3 entries, four of 5, six of 6, three of
    // 12, with empty, one- and two-entry rows between them, so that rows of one length go four at
    // a time and the rest in pairs and alone. Learning then changes a row's values in place,
    // gives a row of 5 a sixth entry, and adds rows of 5 until there are four more.
    const UInt cols = 40;
    const std::vector<UInt> lengths = {
        3, 5, 6, 0, 3, 12, 6, 3, 1, 5, 3, 6, 12, 3, 2, 6, 3, 5, 3, 6, 12, 3, 5, 6, 3, 0, 2, 1};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> val(-2.0f, 2.0f);
    const auto rowOf = [&](UInt n) {
        std::vector<UInt> all(cols);
        for (UInt j = 0; j < cols; ++j)
            all[j] = j;
        std::shuffle(all.begin(), all.end(), rng);
        std::vector<Real> d(cols, 0);
        for (UInt k = 0; k < n; ++k)
            d[all[k]] = Real(1 + rng() % 9);
        return d;
    };
    CondProbTable t(1);
    std::vector<std::vector<Real>> learned;
    for (UInt i = 0; i < lengths.size(); ++i) {
        learned.push_back(rowOf(lengths[i]));
        t.updateRow(i, learned.back());
    }
    std::vector<Real> x(cols);
    for (Real& v : x)
        v = val(rng);
    x[3] = -0.0f;
    std::vector<Real> special = x;
    special[7] = INFINITY;
    special[11] = NAN;
    const auto both = [&](const std::string& step) {
        expectKernelScores(t, x, step);
        expectKernelScores(t, special, step + ", special values");
    };
    both("learned");
    for (UInt i : {1u, 2u, 5u, 7u}) // the same columns, other values
        t.updateRow(i, learned[i]);
    both("values changed");
    std::vector<Real> more = learned[9];
    const UInt free = UInt(std::find(more.begin(), more.end(), Real(0)) - more.begin());
    more.assign(cols, 0);
    more[free] = 4;
    t.updateRow(9, more);
    ASSERT_EQ(6u, t.getTable()->nNonZerosOnRow(9));
    both("entry added");
    for (UInt i = 0; i < 4; ++i)
        t.updateRow(UInt(lengths.size()) + i, rowOf(5));
    both("rows added");
}

TEST(CondProbTableInference, LoadedTableWithoutRows) {
    // Columns but no rows: the untouched columns have no row 0 to belong to.
    CondProbTable t(0);
    std::istringstream in("CondProbTable.V1 1 3 sm_csr_1.5 9 0 3 0  ");
    t.readState(in);
    std::vector<Real> y;
    for (UInt type = 0; type < 4; ++type)
        t.inferRow({1, 1, 1}, y, type);
    t.updateRow(1, {0, 1});
    EXPECT_EQ((std::vector<Real>{0.5f, 1}), infer(t, {0.5f, 1, 0.25f}, 0));
}
