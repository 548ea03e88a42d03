// Time-adjacency matrix: learning, splitting rounds, clean-up and the "TAM4" text.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/AllocationFailure.hpp"
#include "MatrixTestUtil.hpp"
#include "hzm/math/TAM.hpp"

using hzm::SparseMatrix;
using hzm::TAM;
using namespace testutil;

namespace {

void learnAll(TAM& t, const std::vector<UInt>& seq, UInt node = 0) {
    for (UInt c : seq)
        t.learn(c, node);
}

std::vector<UInt> hist(const TAM& t, UInt node) {
    return std::vector<UInt>(t.getHistory(node).begin(), t.getHistory(node).end());
}

std::string saved(const TAM& t) {
    std::ostringstream out;
    t.saveState(out);
    return out.str();
}

TAM restored(const std::string& text) {
    TAM t;
    std::istringstream in(text);
    t.readState(in);
    return t;
}

void expectSame(const TAM& a, const TAM& b) {
    EXPECT_EQ(toDense(a.counts()), toDense(b.counts()));
    EXPECT_EQ(toDense(a.getC2S()), toDense(b.getC2S()));
    EXPECT_EQ(a.getS2C(), b.getS2C());
    ASSERT_EQ(a.nHistories(), b.nHistories());
    for (UInt i = 0; i < a.nHistories(); ++i)
        EXPECT_EQ(hist(a, i), hist(b, i));
    EXPECT_EQ(a.getTransitionMemory(), b.getTransitionMemory());
    EXPECT_EQ(a.getWindowCount(), b.getWindowCount());
    EXPECT_EQ(a.getModelComplexity(), b.getModelComplexity());
    EXPECT_EQ(a.getStateCount(), b.getStateCount());
    EXPECT_EQ(a.getWindowLength(), b.getWindowLength());
    EXPECT_EQ(a.getMaxPerStage(), b.getMaxPerStage());
    EXPECT_EQ(a.getMaxCoincidenceSplitsPerRound(), b.getMaxCoincidenceSplitsPerRound());
    EXPECT_EQ(a.getHandleSelfTransitions(), b.getHandleSelfTransitions());
}

} // namespace

TEST(TAMLearn, ConstructionChecksTheMemory) {
    EXPECT_EQ(
        "CHECK FAILED: \"transitionMemory_ > 0\" TAM Invalid history max size: 0 - History max size should be  > 0",
        failureOf([] { TAM t(0, 1, 0, 0, -1, 0, false); }));
    TAM t;
    EXPECT_EQ(
        "CHECK FAILED: \"tm > 0\" TAM::setTransitionMemory: Invalid transition memory size: 0 - Expecting value > 0",
        failureOf([&] { t.setTransitionMemory(0); }));
}

TEST(TAMLearn, WeightsFollowTheTransitionMemory) {
    struct Case {
        UInt memory;
        std::vector<UInt> seq;
        Dense<UInt> counts;
        std::vector<UInt> history;
    };
    const Case cases[] = {
        {1, {2}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {2}}, // no count, but the matrix grows
        {1, {0, 1, 0, 1}, {{0, 1}, {2, 0}}, {1}},
        {2, {0, 1, 2}, {{0, 0, 0}, {2, 0, 0}, {1, 2, 0}}, {2, 1}},
        {3, {0, 1, 2, 3}, {{0, 0, 0, 0}, {3, 0, 0, 0}, {2, 3, 0, 0}, {1, 2, 3, 0}}, {3, 2, 1}},
        {3, {1, 1, 0}, {{0, 5}, {0, 3}}, {0, 1, 1}},
        // Counts stop at the largest UInt, also where one state's weights are summed.
        {UINT32_MAX, {0, 1, 0, 1}, {{UINT32_MAX - 1, UINT32_MAX}, {UINT32_MAX, UINT32_MAX - 1}}, {1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        TAM t(c.memory, 0, 0, 0, -1, 0, false);
        learnAll(t, c.seq);
        EXPECT_EQ(c.counts, toDense(t.counts())) << "memory " << c.memory;
        EXPECT_EQ(c.history, hist(t, 0));
    }
}

TEST(TAMLearn, LongMemoryMatchesTheDenseRowDefinition) {
    // Reference: spread the row densely, add tm - i at each history state, keep the non-zeros.
    std::mt19937 rng(9);
    for (UInt tm : {2u, 3u, 7u}) {
        TAM t(tm, 0, 0, 0, -1, 0, false);
        Dense<UInt> ref;
        std::deque<UInt> h;
        for (int step = 0; step < 400; ++step) {
            const UInt c = UInt(rng() % 12); // repeats put one state in the history twice
            if (c >= ref.size()) {
                for (auto& row : ref)
                    row.resize(c + 1, 0);
                ref.resize(c + 1, std::vector<UInt>(c + 1, 0));
            }
            for (std::size_t i = 0; i < h.size(); ++i)
                ref[c][h[i]] += tm - UInt(i);
            h.push_front(c);
            if (h.size() > tm) h.pop_back();
            t.learn(c, 0);
            ASSERT_EQ(ref, toDense(t.counts())) << "tm " << tm << " step " << step;
        }
    }
}

TEST(TAMLearn, NodesKeepTheirOwnHistories) {
    TAM t(2, 1, 0, 0, -1, 0, false);
    t.setNHistories(3);
    t.learn(0, 0);
    t.learn(1, 1);
    EXPECT_EQ(0u, t.nNonZeros());
    t.learn(2, 0);
    t.learn(2, 1);
    t.learn(0, 2);
    EXPECT_EQ((Dense<UInt>{{0, 0, 0}, {0, 0, 0}, {2, 2, 0}}), toDense(t.counts()));
    EXPECT_EQ((std::vector<UInt>{2, 1}), hist(t, 1));
    t.resetHistory();
    EXPECT_EQ(3u, t.nHistories());
    EXPECT_TRUE(t.getHistory(0).empty());
    EXPECT_NE("", failureOf([&] { t.learn(0, 3); }));
}

// A learn that cannot allocate, or that its call takes back, leaves the TAM as it was, and the
// TAM learns on as one that never met it: a count raised in place, an entry inserted, a row and a
// column grown, a long memory, and a TAM in compact storage (a read text).
TEST(TAMLearn, ALearnThatFailsOrIsTakenBackLeavesTheTamAsItWas) {
    const struct {
        UInt memory;
        std::vector<UInt> before;
        UInt coincidence;
        bool compact;
    } cases[] = {
        {1, {0, 1, 0}, 1, false},    {1, {0, 1, 0}, 2, false},   {1, {0, 1}, 0, false},   {3, {0, 1, 2, 0}, 1, false},
        {3, {0, 1, 2, 0}, 5, false}, {1, {0, 1, 0, 2}, 1, true}, {2, {0, 1, 2}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "memory " << c.memory << ", coincidence " << c.coincidence);
        TAM fresh(c.memory, 0, 0, 0, -1, 0, false);
        learnAll(fresh, c.before);
        const std::string before = saved(fresh);
        TAM plain = restored(before);
        plain.learn(c.coincidence, 0);
        plain.learn(c.coincidence + 1, 0);
        for (long k = 1;; ++k) {
            TAM t = c.compact ? restored(before) : fresh;
            const allocfail::Outcome o = allocfail::runFailingNth(k, [&] { t.learn(c.coincidence, 0); });
            if (!o.reached) break;
            EXPECT_TRUE(o.threw) << "allocation " << k;
            EXPECT_EQ(before, saved(t)) << "allocation " << k;
        }
        TAM t = c.compact ? restored(before) : fresh;
        TAM::LearnUndo undo;
        t.learn(c.coincidence, 0, undo);
        t.undoLearn(undo);
        EXPECT_EQ(before, saved(t));
        t.learn(c.coincidence, 0);
        t.learn(c.coincidence + 1, 0);
        EXPECT_EQ(saved(plain), saved(t));
    }
}

TEST(TAMLearn, HistoryLongerThanTheMemoryCreditsOnlyTheMemory) {
    TAM t(4, 0, 0, 0, -1, 0, false);
    learnAll(t, {0, 1, 2, 3});
    t.setTransitionMemory(2);
    t.learn(4, 0); // history (3, 2, 1, 0): only 3 and 2 are credited
    EXPECT_EQ((std::vector<UInt>{0, 0, 1, 2, 0}), toDense(t.counts())[4]);
    EXPECT_EQ((std::vector<UInt>{4, 3}), hist(t, 0));
}

TEST(TAMLearn, ACountAtTheLargestUIntStaysThere) {
    TAM t(UINT32_MAX, 0, 0, 0, -1, 0, false);
    learnAll(t, {0, 1});
    t.setTransitionMemory(1);
    learnAll(t, {0, 1}); // adds 1 at (0, 1) and at (1, 0), which holds the largest count
    EXPECT_EQ((Dense<UInt>{{0, 1}, {UINT32_MAX, 0}}), toDense(t.counts()));

    // One state 100000 times in a history of memory 100000: its weights, summed before they reach
    // a count that was not there, stop at the largest UInt too.
    TAM repeated(100000, 0, 0, 0, -1, 0, false);
    repeated.learn(0, 0);
    repeated.getHistory(0).insert(repeated.getHistory(0).end(), 99999, 0u);
    repeated.learn(1, 0);
    EXPECT_EQ(UINT32_MAX, repeated.get(1, 0));
}

TEST(TAMLearn, TotalsStopAtTheLargestUInt) {
    // Memory 2^31, winners 0 1 0 1: row 1 holds 4294967295 and 2147483647.
    TAM t(2147483648u, 0, 0, 0, -1, 0, false);
    learnAll(t, {0, 1, 0, 1});
    ASSERT_EQ((Dense<UInt>{{2147483647u, 2147483648u}, {UINT32_MAX, 2147483647u}}), toDense(t.counts()));
    EXPECT_EQ((std::vector<UInt>{UINT32_MAX, UINT32_MAX}), t.rowSums());

    // Two states of coincidence 1 whose counts from 0 pass 32 bits together.
    const TAM split = restored("TAM4 1 1 0 sm_csr_1.5 0 3 3 2 0 1 0 4294967295 1 0 5 "
                               "1 0 3 1 -1 0 0 1 2 1 sm_csr_1.5 0 0 0 0 ");
    SparseMatrix<UInt> collapsed;
    split.collapseStates(collapsed);
    EXPECT_EQ((Dense<UInt>{{0, 0}, {UINT32_MAX, 0}}), toDense(collapsed));
}

TEST(TAMTop, HeapSelectOrdersTiesLikeTheStandardPartialSort) {
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        TAM t(1, 1, 0, 0, -1, 0, false);
        const UInt n = UInt(rng() % 12 + 2);
        t.resize(n, n);
        for (UInt i = 0; i < n; ++i)
            for (UInt j = 0; j < n; ++j)
                if (rng() % 3 == 0) t.setNonZero(i, j, UInt(rng() % 4 + 1));
        const UInt nnz = t.nNonZeros();
        for (int32_t limit : {-1, 0, 1, 3, int32_t(nnz), int32_t(nnz) + 5}) {
            std::vector<TAM::RowColValue> got;
            const UInt k = t.topTransitions(got, limit);
            std::vector<TAM::RowColValue> oracle = t.listTransitions();
            const std::size_t want = (limit >= 0 && UInt(limit) <= nnz) ? std::size_t(limit) : nnz;
            std::partial_sort(oracle.begin(), oracle.begin() + std::ptrdiff_t(want), oracle.end(),
                              TAM::RowColValueGreater());
            ASSERT_EQ(want, k);
            ASSERT_EQ(want, got.size());
            for (std::size_t q = 0; q < want; ++q) {
                ASSERT_EQ(oracle[q].row, got[q].row);
                ASSERT_EQ(oracle[q].col, got[q].col);
                ASSERT_EQ(oracle[q].value, got[q].value);
            }
        }
    }
    TAM empty;
    std::vector<TAM::RowColValue> got;
    EXPECT_EQ(0u, empty.topTransitions(got, -1));
}

TEST(TAMHot, SplittingRound) {
    // 0 -> 2 and 1 -> 2, each twice; threshold 0.
    TAM t(1, 1, 0, 0, -1, 0, false);
    learnAll(t, {0, 2, 1, 2, 0, 2, 1, 2});
    EXPECT_EQ((Dense<UInt>{{0, 0, 1}, {0, 0, 2}, {2, 2, 0}}), toDense(t.counts()));
    t.computeHOT();
    // Candidates by count, ties in heap order: (1,2)=2, (2,1)=2, (2,0)=2, (0,2)=1. Only row 2
    // keeps weight above the threshold after losing one: state 3 = coincidence 2 reached from 1.
    EXPECT_EQ(4u, t.getStateCount());
    EXPECT_EQ(4u, t.nRows());
    EXPECT_EQ(4u, t.nCols());
    EXPECT_EQ(0u, t.nNonZeros());
    EXPECT_TRUE(t.getHistory(0).empty());
    EXPECT_EQ((std::map<UInt, UInt>{{3, 2}}), t.getS2C());
    EXPECT_EQ(4u, t.getC2S().get(1, 2));
    EXPECT_EQ(2u, t.stateToCoincidence(3));
    EXPECT_EQ(1u, t.stateToCoincidence(1));

    learnAll(t, {0, 2, 1, 2});
    EXPECT_EQ((Dense<UInt>{{0, 0, 0, 0}, {0, 0, 1, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}}), toDense(t.counts()));
    EXPECT_EQ((std::deque<UInt>{2}), t.getHistoryCoincidences());

    // With the sequencer off, c2s_ no longer redirects.
    t.setWindowCount(0);
    t.resetHistory();
    learnAll(t, {1, 2});
    EXPECT_EQ(1u, t.get(2, 1));

    SparseMatrix<UInt> collapsed;
    t.collapseStates(collapsed);
    EXPECT_EQ((Dense<UInt>{{0, 0, 0}, {0, 0, 1}, {1, 2, 0}}), toDense(collapsed));

    TAM plain(1, 1, 0, 0, -1, 0, false);
    learnAll(plain, {0, 1, 1, 2, 0});
    plain.collapseStates(collapsed = SparseMatrix<UInt>());
    EXPECT_EQ(toDense(plain.counts()), toDense(collapsed));
}

TEST(TAMHot, TheRoundWeighsTheWholeRowWhereItsTotalPasses32Bits) {
    // Row 3 holds 2^31 from each of 0, 1 and 2; threshold 0. Taking one leaves 2^32, taking a
    // second 2^31, and the third would leave nothing: two splits.
    TAM t = restored("TAM4 1 1 0 sm_csr_1.5 0 4 4 3 0 0 0 3 0 2147483648 1 2147483648 2 2147483648 "
                     "1 0 0 0 -1 0 0 0 sm_csr_1.5 0 0 0 0 ");
    t.computeHOT();
    EXPECT_EQ((std::map<UInt, UInt>{{4, 3}, {5, 3}}), t.getS2C());
    EXPECT_EQ(6u, t.getStateCount());
}

TEST(TAMHot, LimitsAndSelfTransitions) {
    // maxPerStage 0 and no self pass: no candidates, no new state.
    TAM none(1, 1, 0, 0, 0, 0, false);
    learnAll(none, {0, 1, 0, 1});
    none.computeHOT();
    EXPECT_TRUE(none.getS2C().empty());
    EXPECT_EQ(2u, none.getStateCount());

    // A high threshold (window length 100) splits nothing.
    TAM high(1, 1, 0, 100, -1, 0, false);
    learnAll(high, {0, 1, 0, 1, 0});
    high.computeHOT();
    EXPECT_TRUE(high.getS2C().empty());

    // Self transitions get their own pass; every new state loops on itself.
    TAM self(1, 1, 0, 0, -1, 1, true);
    learnAll(self, {0, 0, 0, 1, 0, 0});
    self.computeHOT();
    ASSERT_EQ(1u, self.getS2C().size());
    const UInt n = self.getS2C().begin()->first;
    EXPECT_EQ(0u, self.getS2C().begin()->second);
    EXPECT_EQ(n + 1, self.getC2S().get(n, 0));
    EXPECT_EQ(n + 1, self.getC2S().get(0, 0));
}

TEST(TAMHot, CopiedTamSplitsLikeTheOriginal) {
    // A copy holds c2s_ in compact storage; appending a copy of one of its rows must not read a freed row.
    TAM a(1, 2, 0, 0, -1, 0, false);
    learnAll(a, {0, 2, 1, 2, 0, 2, 1, 2});
    a.computeHOT();
    learnAll(a, {0, 2, 1, 2, 0, 2, 1, 2, 2, 0});
    TAM b(a);
    EXPECT_TRUE(b.getC2S().isCompact());
    a.computeHOT();
    b.computeHOT();
    expectSame(a, b);
}

TEST(TAMHot, CoincidenceAboveTheStateCountAfterARound) {
    TAM t(1, 2, 0, 0, -1, 0, false);
    learnAll(t, {0, 2, 1, 2, 0, 2, 1, 2});
    t.computeHOT(); // states 0..3, state 3 split from 2
    learnAll(t, {6, 5, 6, 4, 6, 5, 6, 0, 2});
    // State 6 is no split state, though above the first split, and has two predecessors:
    // its split counter lies beyond the coincidence count.
    ASSERT_EQ(6u, t.nCoincidences());
    t.computeHOT();
    bool splitSix = false;
    for (const auto& e : t.getS2C())
        splitSix = splitSix || e.second == 6;
    EXPECT_TRUE(splitSix);
    EXPECT_EQ(t.nRows(), t.getStateCount());
    for (const auto& e : t.getS2C())
        EXPECT_LT(e.second, t.nRows());
    // Such a state saves and reads back.
    expectSame(t, restored(saved(t)));
    SparseMatrix<UInt> collapsed;
    learnAll(t, {6, 5, 6});
    t.collapseStates(collapsed);
    EXPECT_EQ(t.nNonZeros() > 0, collapsed.nNonZeros() > 0);
}

TEST(TAMHot, RemoveUnusedStatesRenumbers) {
    TAM plain(1, 1, 0, 0, -1, 0, false);
    learnAll(plain, {0, 1, 2, 0});
    const Dense<UInt> before = toDense(plain.counts());
    plain.removeUnusedStates();
    EXPECT_EQ(before, toDense(plain.counts()));

    // Every coincidence has two predecessors, so each gets one split state: 3, 4 and 5.
    TAM t(1, 1, 0, 0, -1, 0, false);
    learnAll(t, {0, 1, 0, 2, 1, 2, 0});
    t.computeHOT();
    ASSERT_EQ(6u, t.getStateCount());
    ASSERT_EQ(3u, t.getS2C().size());
    // Where each split state is reached from: c2s_(prev, coincidence) = state + 1.
    std::map<UInt, std::pair<UInt, UInt>> from;
    for (UInt p = 0; p < 3; ++p)
        for (UInt k = 0; k < t.getC2S().nNonZerosOnRow(p); ++k)
            from[t.getC2S().valuesOfRow(p)[k] - 1] = {p, t.getC2S().colsOfRow(p)[k]};
    ASSERT_EQ(3u, from.size());
    // Use states 3 and 5, leave 4 unused.
    learnAll(t, {from[3].first, from[3].second});
    t.resetHistory();
    learnAll(t, {from[5].first, from[5].second});
    ASSERT_EQ(1u, t.get(3, from[3].first));
    ASSERT_EQ(1u, t.get(5, from[5].first));
    const UInt c5 = t.getS2C().at(5);
    const UInt c3 = t.getS2C().at(3);

    t.removeUnusedStates();
    EXPECT_EQ(5u, t.getStateCount());
    EXPECT_EQ(5u, t.nRows());
    EXPECT_EQ(5u, t.nCols());
    EXPECT_EQ((std::map<UInt, UInt>{{3, c3}, {4, c5}}), t.getS2C());
    EXPECT_EQ(1u, t.get(4, from[5].first)); // state 5 moved down to 4
    EXPECT_EQ(1u, t.get(3, from[3].first));
    EXPECT_EQ(5u, t.getC2S().get(from[5].first, from[5].second));
    EXPECT_EQ(4u, t.getC2S().get(from[3].first, from[3].second));
    EXPECT_EQ(0u, t.getC2S().get(from[4].first, from[4].second)); // the entry to the deleted state is gone
    EXPECT_EQ(5u, t.getC2S().nRows());
    // The history follows the renumbering, so learning on credits the state it names.
    EXPECT_EQ((std::vector<UInt>{4}), hist(t, 0));
    t.learn(0, 0);
    EXPECT_EQ(1u, t.get(t.getC2S().get(4, 0) == 0 ? 0 : t.getC2S().get(4, 0) - 1, 4));
}

TEST(TAMHot, RemoveUnusedStatesDropsDeletedStatesFromHistories) {
    TAM t(2, 1, 0, 0, -1, 0, false);
    learnAll(t, {0, 1, 0, 2, 1, 2, 0});
    t.computeHOT();
    learnAll(t, {0, 1}); // one count, into coincidence 1 or one of its split states
    const UInt last = t.nRows() - 1;
    ASSERT_EQ(1u, t.getS2C().count(last));
    ASSERT_NE(last, t.getHistory(0).front());
    t.setNHistories(2);
    t.getHistory(1).push_back(last); // a split state without counts
    t.getHistory(1).push_back(0);
    t.removeUnusedStates();
    for (UInt h = 0; h < 2; ++h)
        for (UInt s : hist(t, h))
            EXPECT_LT(s, t.nRows());
    EXPECT_EQ((std::vector<UInt>{0}), hist(t, 1));
    EXPECT_EQ(2u, t.getHistory(0).size());
    EXPECT_EQ(0u, t.getHistory(0).back());
}

TEST(TAMHot, WindowEnds) {
    TAM t(1, 2, 0, 5, -1, 0, false);
    std::vector<UInt> ends;
    for (UInt i = 0; i <= 20; ++i)
        if (t.isWindowEnd(i)) ends.push_back(i);
    EXPECT_EQ((std::vector<UInt>{5, 10}), ends);
    t.setWindowCount(0);
    EXPECT_FALSE(t.isWindowEnd(5));
    // A window length of 0 has no end, and nothing divides by it.
    TAM zero(1, 3, 0, 0, -1, 0, false);
    for (UInt i = 0; i <= 3; ++i)
        EXPECT_FALSE(zero.isWindowEnd(i));
}

TEST(TAMText, SaveAndReadEveryVersion) {
    TAM t(2, 3, 0.25f, 7, -1, 4, true);
    t.setNHistories(2);
    learnAll(t, {0, 1, 2, 0, 1, 0});
    t.computeHOT();
    learnAll(t, {1, 2}, 0);
    learnAll(t, {2}, 1);
    const std::string text = saved(t);
    EXPECT_EQ(0u, text.find("TAM4 2 2 2 2 1 1 2 sm_csr_1.5 "));
    EXPECT_NE(std::string::npos, text.find("  3 0.25 "));
    expectSame(t, restored(text));
    EXPECT_EQ(text, saved(restored(text)));

    // Older versions: fields they lack keep the defaults.
    const std::string counts = "sm_csr_1.5 0 2 2 1 0 1 0 4 ";
    TAM v0 = restored("3 1 2 1 0 " + counts + "junk");
    EXPECT_EQ(3u, v0.getTransitionMemory());
    EXPECT_EQ((std::vector<UInt>{1, 0}), hist(v0, 0));
    EXPECT_EQ(4u, v0.get(1, 0));
    EXPECT_EQ(1u, v0.getWindowCount());
    EXPECT_EQ(-1, v0.getMaxPerStage());

    const std::string map = "1 1 0 sm_csr_1.5 0 0 0 0 ";
    const std::string v1 = "TAM1.6 2 1 0 sm_csr_1.5 0 2 2 0 0 0 5 0.5 2 99 8 -3 " + map;
    TAM t1 = restored(v1.substr(0, v1.size()));
    EXPECT_EQ(5u, t1.getWindowCount());
    EXPECT_EQ(0.5f, t1.getModelComplexity());
    EXPECT_EQ(8u, t1.getWindowLength()); // 99 skipped
    EXPECT_EQ(-3, t1.getMaxPerStage());
    EXPECT_EQ(0u, t1.getMaxCoincidenceSplitsPerRound());
    EXPECT_EQ((std::map<UInt, UInt>{{1, 0}}), t1.getS2C());

    TAM t2 = restored("TAM1.6.1 2 1 0 sm_csr_1.5 0 2 2 0 0 0 5 0.5 2 8 -3 " + map);
    EXPECT_EQ(8u, t2.getWindowLength());
    TAM t3 = restored("TAM3 2 1 0 sm_csr_1.5 0 2 2 0 0 0 5 0.5 2 8 -3 6 " + map);
    EXPECT_EQ(6u, t3.getMaxCoincidenceSplitsPerRound());
    EXPECT_FALSE(t3.getHandleSelfTransitions());
    TAM t4 = restored("TAM4 2 1 0 sm_csr_1.5 0 2 2 0 0 0 5 0.5 2 8 -3 6 1 " + map);
    EXPECT_TRUE(t4.getHandleSelfTransitions());
}

TEST(TAMText, ReaderRejectsBadStates) {
    const std::string tail = "0 0.5 0 0 -1 0 0 0 sm_csr_1.5 0 0 0 0 ";
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"TAM5 1 1 0 sm_csr_1.5 0 0 0 0 ", "CHECK FAILED: \"transitionMemory_ > 0\" TAM::readState(): Invalid "
                                           "transition memory: 0 - Should be > 0"},
        {"TAM4 0 1 0 sm_csr_1.5 0 0 0 0 ", "Invalid transition memory: 0 - Should be > 0"},
        {"-3 1 0 sm_csr_1.5 0 0 0 0 ", "Invalid transition memory: -3 - Should be > 0"},
        {"99999999999 1 0 sm_csr_1.5 0 0 0 0 ", "Invalid transition memory: 99999999999"},
        {"TAM4 1 0 ", "CHECK FAILED: \"hs > 0\" TAM::readState(): Invalid history size: 0"},
        {"TAM4 1 1 1 2 sm_csr_1.5 0 2 2 0 0 0 ", "TAM::readState(): Invalid value for history: 2 - History values "
                                                 "should be less than tam size: 2"},
        {"TAM4 1 4000000000 0 0 ", "Could not read the length of history 2"},
        {"TAM4 1 1 4000000000 1 ", "Could not read state 1 of history 0"},
        {"TAM4 1 1 0 sm_csr_1.5 0 2 3 0 0 0 " + tail, "Should be square"},
        {"TAM4 1 1 0 sm_csr_1.5 0 1 1 0 0 1 0.5 2 0 -1 0 0 0 sm_csr_1.5 0 0 0 0 ", "Invalid state count: 2"},
        {"TAM4 1 1 0 sm_csr_1.5 0 2 2 0 0 0 1 0.5 2 0 -1 0 0 1 2 0 sm_csr_1.5 0 0 0 0 ", "Invalid split state: 2"},
        {"TAM4 1 1 0 sm_csr_1.5 0 2 2 0 0 0 1 0.5 2 0 -1 0 0 1 1 1 sm_csr_1.5 0 0 0 0 ", "Invalid split state: 1"},
        {"TAM4 1 1 0 sm_csr_1.5 0 3 3 0 0 0 0 1 0.5 3 0 -1 0 0 2 1 0 2 1 sm_csr_1.5 0 0 0 0 ",
         "Invalid split state: 2"},
        {"TAM4 1 1 0 sm_csr_1.5 0 2 2 0 0 0 1 0.5 2 0 -1 0 0 0 sm_csr_1.5 0 1 1 1 1 0 3 ",
         "Invalid state map value: 3"},
        {"TAM4 1 1 0 sm_csr_1.5 0 2 2 0 0 0 1 0.5 2 0 9999999999 0 0 0 sm_csr_1.5 0 0 0 0 ",
         "Invalid sequencer settings"},
        {"TAM4 1 1 0 sm_csr_1.5 0 2 2 0 0 0 1 x ", "Could not read the sequencer settings"},
        {"TAM4 1 1 0 sm_csr_1.5 0 2 2 0 0 0 1 0.5 2 0 -1 0 0 4000000000 1 0 ", "Could not read state map entry 1"},
    };
    for (const Case& c : cases) {
        const std::string msg = failureOf([&] { restored(c.text); });
        EXPECT_NE(std::string::npos, msg.find(c.message)) << c.text << "\n -> " << msg;
    }
    TAM t;
    std::istringstream bad("");
    bad.setstate(std::ios::failbit);
    EXPECT_EQ("CHECK FAILED: \"inStream.good()\" TAM::readState():  - Bad stream",
              failureOf([&] { t.readState(bad); }));
    std::ostringstream badOut;
    badOut.setstate(std::ios::failbit);
    EXPECT_EQ("CHECK FAILED: \"outStream.good()\" TAM::saveState(): - Bad stream",
              failureOf([&] { t.saveState(badOut); }));
}
