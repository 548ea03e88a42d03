// The temporal-group core: group matrix, maxProp / sumProp, time-based inference, group listing.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hzm/algorithms/TemporalGroups.hpp"
#include "hzm/common/LoggingException.hpp"

using hzm::TemporalGroups;
using hzm::TemporalGroupsSite;

namespace {

// Each check gets its own location number, so a test can tell which check threw from getLineNumber
// alone.
const TemporalGroupsSite kTestSite = {
    "TestGroups", 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

// Sets groups and transitions directly, so each test shows its fixture.
class TestGroups : public TemporalGroups {
public:
    explicit TestGroups(UInt mode, bool rescale = false)
        : TemporalGroups(kTestSite, mode, false, 1, 10, 10, false, rescale, 0) {}

    // Each index is fed to tam_ as the next step, and the history is reset afterwards so the next
    // sequence does not link to this one's last element.
    void learnSequence(const std::vector<UInt>& seq) {
        for (UInt c : seq)
            tam_.learn(c, 0);
        tam_.resetHistory();
    }
    // The TBI state is cleared before the group matrix is rebuilt, so no state sized for the old
    // groups remains.
    void setGroups(const Groups& g, const std::vector<Real>& weights) {
        groups_ = g;
        clearTBI();
        computeGroupMatrix(weights);
    }
    void setNTBIs(UInt n) { nTBIs_ = n; }
    // Returns the cell outputs of TBI set 0 for group g; a bad index throws.
    std::vector<Real>& cells(UInt g) { return cellOutputs(0, g); }
    void inferRaw(const std::vector<Real>& x, Real* y) { inferGroups(x.data(), x.data() + x.size(), 0, y); }
    std::vector<Real> infer(const std::vector<Real>& x) {
        // The output is prefilled with -7, so any group that inference leaves unwritten can be
        // seen.
        std::vector<Real> y(getNGroups(), Real(-7));
        inferGroups(x.data(), x.data() + x.size(), 0, y.data());
        return y;
    }
};

// Chain 0 -> 1 -> 2 -> 0 -> 1 -> 3: inside group {0, 1, 2} every column has one successor,
// so the normalised weights move each cell one step along the chain.
void makeChain(TestGroups& g) {
    g.learnSequence({0, 1, 2, 0, 1, 3});
    g.setGroups({{0, 1, 2}, {3}}, {1, 1, 1, 1});
}

TEST(TemporalGroupsTest, TbiOverThreeSteps) {
    // Group {3} has no transition into itself, so its output stays 0.1 times its input on every
    // call. For example, on the second call 0.1 * 0.5 = 0.05.
    TestGroups g(TemporalGroups::tbi, false);
    makeChain(g);
    // First call: every cell is 0.1 x its input.
    std::vector<Real> y = g.infer({1.0f, 0.5f, 0.2f, 0.4f});
    EXPECT_NEAR(y[0], 0.1f, 1e-7);
    EXPECT_NEAR(y[1], 0.04f, 1e-7);
    // Cells (0.1, 0.05, 0.02) move along the chain: s = (0.02, 0.1, 0.05).
    y = g.infer({0.2f, 1.0f, 0.1f, 0.5f});
    EXPECT_NEAR(y[0], 0.2f, 1e-7);
    EXPECT_NEAR(y[1], 0.05f, 1e-7); // no self transition: no carry-over
    ASSERT_EQ(g.cells(0).size(), 3u);
    EXPECT_NEAR(g.cells(0)[0], 0.024f, 1e-7);
    EXPECT_NEAR(g.cells(0)[1], 0.2f, 1e-7);
    EXPECT_NEAR(g.cells(0)[2], 0.015f, 1e-7);
    // s = (0.015, 0.024, 0.2): cells (0.0345, 0.0248, 0.15); a negative input gives 0.
    y = g.infer({0.3f, 0.2f, 0.5f, -1.0f});
    EXPECT_NEAR(y[0], 0.15f, 1e-7);
    EXPECT_EQ(y[1], 0.0f);

    // An index equal to the number of TBI sets names no set: nothing changes.
    g.resetTBIHistory(1);
    EXPECT_NEAR(g.cells(0)[2], 0.15f, 1e-7);

    // After a reset the next call behaves like the first one.
    g.resetTBIHistory();
    y = g.infer({1.0f, 0.5f, 0.2f, 0.4f});
    EXPECT_NEAR(y[0], 0.1f, 1e-7);
    EXPECT_NEAR(y[1], 0.04f, 1e-7);
}

TEST(TemporalGroupsTest, TbiRescalesToTheInputMaximum) {
    TestGroups g(TemporalGroups::tbi, true);
    makeChain(g);
    std::vector<Real> y = g.infer({1.0f, 0.5f, 0.2f, 0.4f});
    EXPECT_NEAR(y[0], 1.0f, 1e-6); // 0.1 scaled by 1 / 0.1
    EXPECT_NEAR(y[1], 0.4f, 1e-6);
    g.infer({0.2f, 1.0f, 0.1f, 0.5f});
    y = g.infer({0.3f, 0.2f, 0.5f, -1.0f});
    EXPECT_NEAR(y[0], 0.5f, 1e-6); // largest input 0.5
    EXPECT_EQ(y[1], 0.0f);
    // A non-positive maximum leaves the outputs unscaled.
    g.resetTBIHistory();
    y = g.infer({-0.5f, -0.2f, -0.1f, 0.0f});
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[1], 0.0f);
}

// A member with weight 0 is left out of the group matrix, so maxProp and sumProp see only column
// 0, and weight 3 normalises to 1. TBI still carries column 1's input: 0.1 * 0.9 = 0.09.
TEST(TemporalGroupsTest, ZeroWeightMemberCountsOnlyInTbi) {
    const std::vector<Real> x = {0.1f, 0.9f};
    TestGroups maxp(TemporalGroups::maxProp), sump(TemporalGroups::sumProp), tbi(TemporalGroups::tbi);
    for (TestGroups* g : {&maxp, &sump, &tbi}) {
        g->learnSequence({0, 1});
        g->setGroups({{0, 1}}, {3, 0});
    }
    EXPECT_EQ(maxp.getGroupMatrix().nNonZerosOnRow(0), 1u);
    EXPECT_FLOAT_EQ(maxp.infer(x)[0], 0.1f);
    EXPECT_FLOAT_EQ(sump.infer(x)[0], 0.1f); // weight normalised to 1
    EXPECT_NEAR(tbi.infer(x)[0], 0.09f, 1e-7);
}

TEST(TemporalGroupsTest, MaxPropAndSumPropUseNormalisedWeights) {
    TestGroups maxp(TemporalGroups::maxProp), sump(TemporalGroups::sumProp);
    for (TestGroups* g : {&maxp, &sump}) {
        g->learnSequence({0, 1, 2});
        // Group {0, 2} has weights 1 and 3, which normalise to 0.25 and 0.75. SumProp forms the
        // weighted sum, which can be negative. MaxProp returns the largest member input, or 0 when
        // all are negative.
        g->setGroups({{0, 2}, {1}}, {1, 2, 3});
    }
    const std::vector<Real> x = {-0.4f, -0.2f, 0.8f};
    std::vector<Real> y = maxp.infer(x);
    EXPECT_FLOAT_EQ(y[0], 0.8f);
    EXPECT_FLOAT_EQ(y[1], 0.0f); // all inputs negative
    y = sump.infer(x);
    EXPECT_NEAR(y[0], 0.25f * -0.4f + 0.75f * 0.8f, 1e-6);
    EXPECT_FLOAT_EQ(y[1], -0.2f);
}

TEST(TemporalGroupsTest, NoGroupsWritesNothing) {
    // With no groups, the output pointer is never written, in any mode including the unknown mode
    // 7.
    for (UInt mode : {0u, 1u, 2u, 7u}) {
        TestGroups g(mode);
        g.initTBI();
        EXPECT_EQ(g.getNGroups(), 0u);
        Real sentinel = 5;
        g.inferRaw({1, 2, 3}, &sentinel);
        EXPECT_EQ(sentinel, 5);
    }
}

TEST(TemporalGroupsTest, UnknownModeLeavesOutputUntouched) {
    // An unknown mode writes no output, so the -7 prefill remains.
    TestGroups g(9);
    makeChain(g);
    const std::vector<Real> y = g.infer({1, 1, 1, 1});
    EXPECT_EQ(y[0], -7);
    EXPECT_EQ(y[1], -7);
}

TEST(TemporalGroupsTest, WriteGroupsExactBytes) {
    TestGroups g(0);
    g.learnSequence({0, 1, 2});
    g.setGroups({{0, 2}, {1}}, {1, 1, 1});
    std::ostringstream out;
    g.writeGroups(out);
    // The first line gives the group count. Each following line gives a group's size and then its
    // members, each followed by a space.
    EXPECT_EQ(out.str(), "2\n2 0 2 \n1 1 \n");

    TestGroups empty(0);
    std::ostringstream none;
    empty.writeGroups(none);
    EXPECT_EQ(none.str(), "0\n");
}

TEST(TemporalGroupsTest, TbiWeightsAndIndexChecks) {
    TestGroups g(TemporalGroups::tbi);
    makeChain(g);
    const hzm::SparseMatrix<Real>& w = g.getTBIWeights(0);
    EXPECT_EQ(w.nRows(), 3u);
    // get(1, 0) holds the transition from 0 into 1, so rows are destinations and columns are
    // sources.
    EXPECT_FLOAT_EQ(w.get(1, 0), 1.0f); // everything out of 0 goes to 1
    EXPECT_FLOAT_EQ(w.get(0, 2), 1.0f);
    // Group {3} has no transition inside itself, so its weights are empty.
    EXPECT_EQ(g.getTBIWeights(1).nNonZeros(), 0u);
    try {
        g.getTBIWeights(2);
        FAIL();
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.getFilename(), "TestGroups");
        EXPECT_EQ(e.getLineNumber(), 11);
        EXPECT_NE(e.messageText().find("Grouper::getTBIWeights: Invalid group index: 2 - Should be < 2"),
                  std::string::npos);
    }
    try {
        g.cells(2);
        FAIL();
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.getLineNumber(), 12);
        EXPECT_NE(e.messageText().find("Grouper::getTBICellOutputs: Invalid group index: 2"), std::string::npos);
    }
}

TEST(TemporalGroupsTest, ZeroTbiSetsFailAtFirstUse) {
    TestGroups g(TemporalGroups::tbi);
    makeChain(g);
    // Zero TBI sets fail when inference first uses them. A count above kMaxTBISets fails when the
    // cell outputs are read.
    g.setNTBIs(0);
    try {
        g.infer({1, 1, 1, 1});
        FAIL();
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.getLineNumber(), 13);
        EXPECT_NE(e.messageText().find("Invalid number of TBI sets: 0"), std::string::npos);
    }
    g.setNTBIs(TemporalGroups::kMaxTBISets + 1);
    EXPECT_THROW(g.cells(0), hzm::Exception);
}

TEST(TemporalGroupsTest, ResetBeforeAnyTbiDoesNothingAndClearGroupsDropsAll) {
    TestGroups g(TemporalGroups::tbi);
    makeChain(g);
    g.resetTBIHistory();
    // A reset before any TBI inference has no effect, and inference then grows inputSpan beyond 3.
    // clearGroups drops the groups, the group matrix and the span.
    g.infer({1, 0, 0, 0});
    EXPECT_GT(g.inputSpan(), 3u);
    g.clearGroups();
    EXPECT_EQ(g.getNGroups(), 0u);
    EXPECT_EQ(g.getGroupMatrix().nRows(), 0u);
    EXPECT_EQ(g.inputSpan(), 0u);
}

} // namespace
