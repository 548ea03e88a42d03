// Grouper: agglomerative grouping, hardcoded inference and top-down, sampling, prediction and
// the "Grouper19" text.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "hzm/algorithms/Grouper.hpp"
#include "hzm/algorithms/Lyra1Grouper.hpp"
#include "hzm/common/LoggingException.hpp"

using hzm::Grouper;
using hzm::Lyra1Grouper;
using hzm::TemporalGroups;

namespace {

typedef TemporalGroups::Groups Groups;
typedef std::vector<std::pair<UInt, UInt>> Merges;
typedef std::vector<std::tuple<UInt, UInt, UInt>> Counts; // (current, previous, count)

Grouper makeGrouper(UInt mode = Grouper::maxProp, Real penalty = 1, UInt segment = 1, UInt windowCount = 0) {
    return Grouper(false, 1, penalty, mode, windowCount, 0, -1, 0, segment, false, 0.0);
}

// Stores the counts straight into the TAM, so each test shows its fixture.
void setCounts(Grouper& g, UInt n, const Counts& counts) {
    g.getTam().resize(n, n, true);
    for (const auto& c : counts)
        g.getTam().setNonZero(std::get<0>(c), std::get<1>(c), std::get<2>(c));
}

// Three coincidences, each split once by a round, then learned again and cleaned up.
void learnWithSplitStates(Grouper& g) {
    for (UInt c : {0, 1, 0, 2, 1, 2, 0})
        g.getTam().learn(c, 0);
    g.getTam().computeHOT();
    for (UInt c : {0, 1, 0, 2, 1, 2, 0, 1})
        g.getTam().learn(c, 0);
    g.getTam().removeUnusedStates();
}

std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const hzm::Exception& e) {
        return e.getFilename() + ":" + std::to_string(e.getLineNumber()) + ": " + e.messageText();
    }
    return "no failure";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string saved(const Grouper& g) {
    std::ostringstream out;
    g.saveState(out);
    return out.str();
}

// Links 0-1 (10), 1-2 (6) and 2-3 (2), one direction each. Scores of linked clusters i, a:
// S(i, a) / (h[i] + h[a]) / (|Ci| + |Ca|)^penalty, with h the row sums of TAM + transpose
// (10, 16, 8, 2). After (0, 1) merges (0.385 / 2^p), cluster {0, 1} has h 16 and S(0, 2) 6:
// score 0.25 / 3^p against 0.2 / 2^p for (2, 3). Penalty 0.5: 0.1443 > 0.1414, the cluster
// grows; penalty 1: 0.0833 < 0.1, the pair (2, 3) forms first.
const Counts kChain = {{1, 0, 10}, {2, 1, 6}, {3, 2, 2}};

TEST(GrouperAHC, MergesFollowTheScoreFormula) {
    struct Case {
        const char* what;
        UInt n;
        Counts counts;
        Real penalty;
        Merges merges;
    };
    const Case cases[] = {
        {"chain, penalty 0.5", 4, kChain, 0.5f, {{0, 1}, {0, 2}, {0, 3}}},
        {"chain, penalty 1", 4, kChain, 1.0f, {{0, 1}, {2, 3}, {0, 2}}},
        // Scores fall below 1e-6 and are rescaled: their order is unchanged.
        {"chain, penalty 30", 4, kChain, 30.0f, {{0, 1}, {2, 3}, {0, 2}}},
        // Equal scores 4/9/2 for (0, 1) and (2, 3): the first in row-major order merges first.
        {"tie", 4, {{1, 0, 3}, {0, 1, 1}, {2, 1, 1}, {3, 2, 2}, {2, 3, 2}}, 1.0f, {{0, 1}, {2, 3}, {0, 2}}},
        // No score left for the self-linked state: the two smallest clusters merge, smallest first.
        {"fallback", 3, {{1, 0, 1}, {2, 2, 4}}, 1.0f, {{0, 1}, {2, 0}}},
        {"one state", 1, {{0, 0, 3}}, 1.0f, {}},
        // The score of {0, 2} and 1 drops below the smallest Real: it is no score at all, so the
        // smallest clusters merge, instead of the running scale overflowing to infinity.
        {"penalty 80", 3, {{0, 1, 2}, {1, 0, 2}, {1, 1, 1}, {1, 2, 3}, {2, 0, 4}}, 80.0f, {{0, 2}, {1, 0}}},
        {"penalty 1000", 4, kChain, 1000.0f, {{0, 1}, {2, 3}, {0, 2}}},
    };
    for (const Case& c : cases) {
        Grouper g = makeGrouper(Grouper::maxProp, c.penalty);
        setCounts(g, c.n, c.counts);
        g.AHCGroup(1);
        EXPECT_EQ(g.getMerges(), c.merges) << c.what;
        ASSERT_EQ(g.getNGroups(), 1u) << c.what;
    }
}

TEST(GrouperAHC, GroupsAreReadOffTheMerges) {
    Grouper g = makeGrouper(Grouper::maxProp, 1.0f);
    setCounts(g, 4, kChain);
    g.AHCGroup(2);
    EXPECT_EQ(g.groupsRef(), (Groups{{0, 1}, {2, 3}}));
    // Weights are the unsymmetrised row sums (0, 10, 6, 2): state 0 has none and is left out.
    const hzm::SparseMatrix<Real>& gm = g.getGroupMatrix();
    ASSERT_EQ(gm.nRows(), 2u);
    EXPECT_EQ(gm.nNonZerosOnRow(0), 1u);
    EXPECT_FLOAT_EQ(gm.get(0, 1), 1.0f);
    EXPECT_FLOAT_EQ(gm.get(1, 2), 0.75f);
    EXPECT_FLOAT_EQ(gm.get(1, 3), 0.25f);

    const std::pair<UInt, Groups> counts[] = {
        {1, {{0, 1, 2, 3}}}, {3, {{0, 1}, {2}, {3}}}, {4, {{0}, {1}, {2}, {3}}}, {2, {{0, 1}, {2, 3}}}};
    for (const auto& c : counts) {
        g.groups_from_merges_(c.first);
        EXPECT_EQ(g.groupsRef(), c.second) << c.first;
    }
    // The fallback merge (2, 0) keeps cluster 2's place: {0, 1} comes first because its
    // cluster index is lower.
    Grouper f = makeGrouper();
    setCounts(f, 3, {{1, 0, 1}, {2, 2, 4}});
    f.AHCGroup(2);
    EXPECT_EQ(f.groupsRef(), (Groups{{0, 1}, {2}}));
    f.groups_from_merges_(1);
    EXPECT_EQ(f.groupsRef(), (Groups{{0, 1, 2}}));
}

TEST(GrouperAHC, FailuresAndSetters) {
    Grouper g = makeGrouper();
    EXPECT_EQ(failureOf([&] { g.AHCGroup(1); }),
              "Grouper:519: CHECK FAILED: \"tam_.nNonZeroRows() > 0\" Grouper::AHCGroup: No coincidence learnt yet");
    EXPECT_EQ(failureOf([&] { g.groups_from_merges_(1); }),
              "Grouper:759: CHECK FAILED: \"tam_.nNonZeroRows() > 0\" Grouper::groups_from_merges_: No coincidence "
              "learnt yet");
    setCounts(g, 1, {{0, 0, 3}});
    g.AHCGroup(1);
    EXPECT_EQ(g.groupsRef(), (Groups{{0}}));
    EXPECT_EQ(failureOf([&] { g.groups_from_merges_(0); }),
              "Grouper:762: CHECK FAILED: \"nGroups >= 1\" Grouper::groups_from_merges_: Invalid nGroups: 0 - Should "
              "be at least 1");
    EXPECT_EQ(failureOf([&] { g.groups_from_merges_(2); }),
              "Grouper:766: CHECK FAILED: \"nGroups <= merges_.size() + 1\" Grouper::groups_from_merges_: Invalid "
              "nGroups: 2 - Should be less than number of coincidences learnt: 1");
    EXPECT_EQ(g.groupsRef(), (Groups{{0}})); // failed before the groups were touched

    EXPECT_EQ(failureOf([&] { g.setNTBIs(0); }),
              "Grouper:286: CHECK FAILED: \"n_tbis > 0\" Grouper::setNTBIs: Invaild value for number of tbis: 0");
    g.setNTBIs(3);
    EXPECT_EQ(g.getNTBIs(), 3u);
    EXPECT_EQ(g.getTam().nHistories(), 3u);
    EXPECT_EQ(failureOf([&] { g.setTransitionMemory(0); }),
              "Grouper:361: CHECK FAILED: \"hms > 0\" Grouper::setTransitionMemory: Invalid transition memory size: 0 "
              "- Expecting value > 0");
    g.setTransitionMemory(4);
    EXPECT_EQ(g.getTam().getTransitionMemory(), 4u);
    for (Real bad : {0.0f, -1.0f, std::numeric_limits<Real>::quiet_NaN()}) {
        EXPECT_TRUE(contains(failureOf([&] { g.setAHCLargeGroupPenalty(bad); }),
                             "Grouper:453: CHECK FAILED: \"lgp > 0\" Grouper::setAHCLargeGroupPenalty: Invalid large "
                             "group penalty: "))
            << bad;
        EXPECT_FLOAT_EQ(g.getLargeGroupPenalty(), 1.0f);
    }

    // A new penalty regroups at once with the same number of groups.
    Grouper c = makeGrouper(Grouper::maxProp, 1.0f);
    setCounts(c, 4, kChain);
    c.AHCGroup(2);
    c.setAHCLargeGroupPenalty(0.5f);
    EXPECT_EQ(c.getMerges(), (Merges{{0, 1}, {0, 2}, {0, 3}}));
    EXPECT_EQ(c.groupsRef(), (Groups{{0, 1, 2}, {3}}));
    // A grouping refused once the merges are made leaves the merges and the groups as they were.
    EXPECT_TRUE(contains(failureOf([&] { c.AHCGroup(9); }), "Grouper:766"));
    EXPECT_EQ(c.getMerges(), (Merges{{0, 1}, {0, 2}, {0, 3}}));
    EXPECT_EQ(c.groupsRef(), (Groups{{0, 1, 2}, {3}}));
    EXPECT_EQ(c.getGroupMatrix().nRows(), 2u);
    // Learned but never grouped: the regrouping asks for 0 groups and is refused; the penalty
    // stays as it was, and no merges are kept.
    Grouper u = makeGrouper();
    setCounts(u, 4, kChain);
    EXPECT_TRUE(contains(failureOf([&] { u.setAHCLargeGroupPenalty(2.0f); }), "Grouper:762"));
    EXPECT_FLOAT_EQ(u.getLargeGroupPenalty(), 1.0f);
    EXPECT_TRUE(u.getMerges().empty());
}

TEST(GrouperInfer, HardcodedTakesSegmentMaxima) {
    Grouper g = makeGrouper(Grouper::hardcoded, 1, 2);
    std::vector<Real> y(3, -7.0f);
    const std::vector<Real> x = {0.1f, 0.5f, 0.3f, 0.2f};
    g.infer(x.data(), x.data() + 4, 0, y.data(), y.data() + 3);
    EXPECT_EQ(y, (std::vector<Real>{0.3f, 0.5f, -7.0f}));
    const std::vector<Real> negative = {-0.1f, -0.5f, -0.3f};
    g.infer(negative.data(), negative.data() + 3, 0, y.data(), y.data() + 3);
    EXPECT_EQ(y, (std::vector<Real>{0.0f, 0.0f, -7.0f}));
    // The segment count comes from the state; the output bounds what is written.
    g.infer(x.data(), x.data() + 4, 0, y.data(), y.data() + 1);
    EXPECT_EQ(y, (std::vector<Real>{0.3f, 0.0f, -7.0f}));
    Grouper wide = makeGrouper(Grouper::hardcoded, 1, 3);
    wide.infer(x.data(), x.data() + 2, 0, y.data(), y.data() + 3);
    EXPECT_EQ(y, (std::vector<Real>{0.1f, 0.5f, 0.0f}));
}

TEST(GrouperInfer, OutputBoundsTheGroupValues) {
    Grouper g = makeGrouper(Grouper::maxProp);
    setCounts(g, 4, kChain);
    g.AHCGroup(4);
    const std::vector<Real> x = {0.1f, 0.2f, 0.3f, 0.4f};
    std::vector<Real> y(4, -7.0f);
    g.infer(x.data(), x.data() + 4, 0, y.data(), y.data() + 2);
    EXPECT_EQ(y, (std::vector<Real>{0.0f, 0.2f, -7.0f, -7.0f})); // state 0 has no weight
    g.infer(x.data(), x.data() + 4, 0, y.data(), y.data() + 4);
    EXPECT_EQ(y, (std::vector<Real>{0.0f, 0.2f, 0.3f, 0.4f}));
}

TEST(GrouperInfer, MaxPropAndSumPropReadSplitStatesThroughTheirCoincidences) {
    for (UInt mode : {UInt(Grouper::maxProp), UInt(Grouper::sumProp)}) {
        Grouper g = makeGrouper(mode, 1, 1, 1);
        learnWithSplitStates(g);
        ASSERT_FALSE(g.getTam().getS2C().empty());
        ASSERT_GT(g.getTam().nRows(), 3u);
        g.AHCGroup(1);

        // One group of every state: maxProp gives the largest coincidence input, sumProp the
        // weighted sum of each state's coincidence input.
        const std::vector<Real> x = {0.2f, 0.9f, 0.4f};
        Real expected = 0;
        const hzm::SparseMatrix<Real>& gm = g.getGroupMatrix();
        for (UInt k = 0; k < gm.nNonZerosOnRow(0); ++k) {
            const Real xc = x[g.getTam().stateToCoincidence(gm.colsOfRow(0)[k])];
            expected = mode == Grouper::maxProp ? std::max(expected, xc) : expected + gm.valuesOfRow(0)[k] * xc;
        }
        std::vector<Real> y(1, -7.0f);
        g.infer(x.data(), x.data() + 3, 0, y.data(), y.data() + 1);
        EXPECT_NEAR(y[0], expected, 1e-6) << mode;
        if (mode == Grouper::maxProp) {
            EXPECT_FLOAT_EQ(y[0], 0.9f);
        }
        // An input narrower than the coincidences fails instead of reading past it.
        EXPECT_TRUE(contains(failureOf([&] { g.infer(x.data(), x.data() + 2, 0, y.data(), y.data() + 1); }),
                             "Grouper:265: CHECK FAILED: \"stateSpan_ <= nx\""));
    }
}

TEST(GrouperTopDown, MeansOfSegmentsTimesBottomUp) {
    Grouper g = makeGrouper(Grouper::hardcoded, 1, 2);
    const std::vector<Real> td = {1, 2, 3, 4}, bu = {1, 1, 1, 1};
    std::vector<Real> out(4, -7.0f);
    g.topDown(td.data(), td.data() + 4, bu.data(), bu.data() + 4, out.data(), out.data() + 4);
    const Real k = 1.0f + Real(1e-6);
    EXPECT_EQ(out, (std::vector<Real>{2 * k, 3 * k, 2 * k, 3 * k}));

    // A shorter bottom-up input counts as 0 past its end; fewer top-down values than one
    // segment have no mean; a short output bounds the writes.
    g.topDown(td.data(), td.data() + 4, bu.data(), bu.data() + 1, out.data(), out.data() + 4);
    EXPECT_EQ(out, (std::vector<Real>{2 * k, 3 * Real(1e-6), 2 * Real(1e-6), 3 * Real(1e-6)}));
    g.topDown(td.data(), td.data() + 1, bu.data(), bu.data() + 4, out.data(), out.data() + 4);
    EXPECT_EQ(out, (std::vector<Real>{0, 0, 0, 0}));
    out.assign(4, -7.0f);
    g.topDown(td.data(), td.data() + 4, bu.data(), bu.data() + 4, out.data(), out.data() + 1);
    EXPECT_EQ(out, (std::vector<Real>{2 * k, -7.0f, -7.0f, -7.0f}));

    Grouper m = makeGrouper(Grouper::tbi);
    EXPECT_EQ(failureOf([&] { m.topDown(td.data(), td.data() + 4, bu.data(), bu.data() + 4, out.data(), out.data()); }),
              "Grouper_t:176: CHECK FAILED: \"mode_ == hardcoded\" Attention top down inference works only with "
              "hardcoded temporal poolers");
    Grouper z = makeGrouper(Grouper::hardcoded, 1, 0);
    EXPECT_TRUE(contains(
        failureOf([&] { z.topDown(td.data(), td.data() + 4, bu.data(), bu.data() + 4, out.data(), out.data() + 4); }),
        "Grouper_t:180: CHECK FAILED: \"segmentSize_ > 0\""));
}

TEST(GrouperTopDown, NormalizeByMax) {
    const std::pair<std::vector<Real>, std::vector<Real>> cases[] = {
        {{0.5f, 2, 2}, {0.25f, 1, 1}},
        {{1e-7f, -5e-7f, 1e-6f}, {1e-7f, -5e-7f, 1e-6f}},
        {{-2, -4, -1}, {2, 4, 1}},
    };
    for (auto c : cases) {
        hzm::normalizeByMax(c.first.data(), c.first.data() + c.first.size());
        EXPECT_EQ(c.first, c.second);
    }
    Real one = 3;
    hzm::normalizeByMax(&one, &one); // empty: nothing to read
    EXPECT_EQ(one, 3);
}

// States 5 and 9 with transitions both ways: after removing the diagonal M = [[0, 1], [1, 0]].
void groupFiveAndNine(Grouper& g) {
    setCounts(g, 10, {{9, 5, 2}, {5, 9, 1}, {5, 5, 4}});
    g.AHCGroup(1);
}

TEST(GrouperSampling, PathsNameTheMembersCoincidences) {
    Grouper g = makeGrouper(Grouper::tbi);
    groupFiveAndNine(g);
    ASSERT_EQ(g.groupsRef(), (Groups{{5, 9}}));
    Grouper::Steps steps(3);
    g.sampleFromGroup(0, 0, {}, steps);
    for (const std::vector<Real>& s : steps)
        EXPECT_EQ(s, (std::vector<Real>{0.5f, 0.5f}));
    // By maximum from (1, 0): positions 1, 0, 1, that is members 9, 5, 9.
    g.sampleFromGroup(0, 1, {1, 0}, steps);
    EXPECT_EQ(steps, (Grouper::Steps{{9}, {5}, {9}}));

    // By random draw, with the fraction injected. From the uniform start u = 0.25 picks
    // position 0; then only position 1 has weight, yet u = 0 still picks position 0; a
    // fraction past 1 stays within the group.
    std::vector<double> draws = {0.25, 0.0, 0.99, 1.5};
    size_t next = 0;
    g.setUniformSource([&] { return draws[next++]; });
    Grouper::Steps four(4);
    g.sampleFromGroup(0, 2, {}, four);
    EXPECT_EQ(four, (Grouper::Steps{{5}, {5}, {9}, {9}}));
}

// Any initial distribution is taken: values past the group's size are ignored, and the
// random draw stays within the group whatever the weights (the first k whose cumulative sum
// reaches u x total, else the last member).
TEST(GrouperSampling, AnyInitialDistributionIsTaken) {
    const Real nan = std::numeric_limits<Real>::quiet_NaN(), inf = std::numeric_limits<Real>::infinity();
    const struct {
        UInt mode;
        std::vector<Real> initial;
        std::vector<double> draws;
        Grouper::Steps steps;
    } cases[] = {
        {0, {-1, 1}, {}, {{1, -1}, {-1, 1}}},
        {1, {1, 0, 7}, {}, {{9}, {5}}},
        // Weights (1, -1): sums (1, 0), total 0, so the first member.
        {2, {-1, 1}, {0.5, 0.5}, {{5}, {9}}},
        // No sum reaches a not-a-number target (a nan total, or inf x 0): the last member.
        {2, {nan, 1}, {0.5, 0.5}, {{9}, {5}}},
        {2, {inf, 1}, {0.0, 0.5}, {{9}, {5}}},
        {2, {inf, 1}, {0.5, 0.5}, {{9}, {5}}},
    };
    for (const auto& c : cases) {
        Grouper g = makeGrouper(Grouper::tbi);
        groupFiveAndNine(g);
        size_t next = 0;
        g.setUniformSource([&] { return c.draws[next++]; });
        Grouper::Steps steps(2);
        g.sampleFromGroup(0, c.mode, c.initial, steps);
        EXPECT_EQ(c.steps, steps) << "mode " << c.mode << " from " << c.initial[0];
    }
}

TEST(GrouperSampling, RefusesBadArguments) {
    Grouper g = makeGrouper(Grouper::tbi);
    groupFiveAndNine(g);
    Grouper::Steps steps(2);
    EXPECT_EQ(failureOf([&] { g.sampleFromGroup(1, 0, {}, steps); }),
              "Grouper:1330: CHECK FAILED: \"grpIdx < tbiCellWeights_.size()\" Grouper::sampleFromGroup: Invalid "
              "group index: 1 - Should be < 1");
    EXPECT_TRUE(contains(failureOf([&] { g.sampleFromGroup(0, 3, {}, steps); }), "Grouper:1333"));
}

TEST(GrouperPredict, AdvancesACopyOfTheCells) {
    Grouper g = makeGrouper(Grouper::tbi);
    setCounts(g, 4, kChain);
    g.AHCGroup(2);
    // Stale values in the caller's steps must not survive as maxima.
    Grouper::Steps groups(2, std::vector<Real>(2, 7.0f)), coincidences(1, std::vector<Real>(6, 7.0f));
    g.predict(0, 1, groups);
    g.predict(0, 0, coincidences);
    // Right after building the TBI data every cell becomes 0.1.
    EXPECT_EQ(groups[0], (std::vector<Real>{0.1f, 0.1f}));
    EXPECT_EQ(coincidences[0], (std::vector<Real>{0.1f, 0.1f, 0.1f, 0.1f}));
    // Second step: cells = W cells + 0.1; within {2, 3} 2 -> 3 carries 0.1 into cell 3.
    EXPECT_FLOAT_EQ(groups[1][1], 0.2f);

    // The TBI cells are untouched: predicting again gives the same.
    Grouper::Steps again(2);
    g.predict(0, 1, again);
    EXPECT_EQ(again, groups);
    EXPECT_EQ(failureOf([&] { g.predict(1, 1, again); }),
              "Grouper:1380: CHECK FAILED: \"tbiIdx < tbiCellOutputs_.size()\" Grouper::predict: Invalid TBI index: 1 "
              "- Should be < 1");
}

TEST(GrouperPredict, CoincidencesInNoGroupStayZero) {
    Grouper g = makeGrouper(Grouper::tbi);
    groupFiveAndNine(g);
    Grouper::Steps steps(1);
    g.predict(0, 0, steps);
    std::vector<Real> expected(10, 0.0f);
    expected[5] = expected[9] = 0.1f;
    EXPECT_EQ(steps[0], expected);
}

const char* const kGrouperTam = "TAM4 1 1 0 sm_csr_1.5 9 2 2 1 0 1 0 1 0 0 0 0 -1 0 0 0 sm_csr_1.5 9 0 0 0 ";

TEST(GrouperState, SaveReadAndOlderTexts) {
    Grouper g = Grouper(true, 2, 2.5f, Grouper::hardcoded, 2, 5, 7, 3, 4, false, 0.25);
    setCounts(g, 3, {{1, 0, 2}, {2, 1, 1}});
    g.AHCGroup(2);
    const std::string text = saved(g);
    EXPECT_EQ(text.compare(0, 12, "Grouper19 3 "), 0);
    EXPECT_EQ(text.substr(text.size() - 4), "4 0 ");
    std::istringstream in(text);
    Grouper back(in);
    EXPECT_EQ(saved(back), text);
    EXPECT_EQ(back.getSegmentSize(), 4u);
    EXPECT_FALSE(back.getRescaleTBI());
    EXPECT_EQ(back.getMerges(), g.getMerges());
    EXPECT_EQ(back.getTam().getWindowLength(), 5u);

    const std::string body = std::string(" 2 0 1 5 4 0 ") + kGrouperTam + "1 2 0 1 0 1  1.5 1 0 1 ";
    std::istringstream v18("Grouper18" + body + "6 ");
    Grouper g18(v18);
    EXPECT_EQ(g18.getSegmentSize(), 6u);
    EXPECT_TRUE(g18.getRescaleTBI());
    EXPECT_FLOAT_EQ(g18.getLargeGroupPenalty(), 1.5f);
    // A Lyra1Grouper's text loads with the segment size 1.
    Lyra1Grouper lyra(false, 1, 1, 5, 3, false, 0.0f, 2, 0.0);
    std::ostringstream lyraText;
    lyra.saveState(lyraText);
    std::istringstream v17(lyraText.str());
    Grouper g17(v17);
    EXPECT_EQ(g17.getSegmentSize(), 1u);
    EXPECT_EQ(g17.getMode(), 2u);

    const std::pair<std::string, std::string> bad[] = {
        {"Grouper19" + body + "6 2 ", "Grouper:1083: CHECK FAILED: \"!inStream.fail()\" Grouper::readState(): - "
                                      "Unexpected end of data or invalid number"},
        {"Grouper19" + body + "6 ", "Grouper:1083"},
        {"Grouper20" + body, "Grouper:1105: Grouper::readState(): - Wrong class data format, expected data for "
                             "Grouper"},
        {"Grouper19 2 0 0 5 4 0 ", "Grouper:1135"},
        {"Grouper19 2 0 1 5 4 0 " + std::string(kGrouperTam) + "1 1 2 ", "Grouper:1213"},
        // A merge index equal to the row count would replay one past the groups.
        {"Grouper19 2 0 1 5 4 0 " + std::string(kGrouperTam) + "0 0 1  1 1 2 0 ",
         "Grouper:1268: CHECK FAILED: \"amerge.first < tam_.nRows()\" Grouper::readState(): Invalid merge index: 2 - "
         "Should be >= 0 and < n coincidences: 2"},
        {"Grouper19 2 0 1 5 4 0 " + std::string(kGrouperTam) + "0 0 1  1 1 0 2 ", "Grouper:1271"},
        {"Grouper19 2 0 1 5 4 0 " + std::string(kGrouperTam) + "0 0 1  1 1 3 0 ",
         "Grouper:1267: CHECK FAILED: \"0 <= amerge.first && amerge.first <= tam_.nRows()\""},
        {"Grouper19 2 0 1 5 4 0 " + std::string(kGrouperTam) + "0 0 1  1 1 0 3 ", "Grouper:1270"},
    };
    for (const auto& c : bad) {
        std::istringstream s(c.first);
        EXPECT_TRUE(contains(failureOf([&] { Grouper x(s); }), c.second)) << c.first;
    }
}

TEST(GrouperState, NoTbiSetsRefusesTbiWork) {
    std::istringstream in(std::string("Grouper19 2 0 1 5 4 0 ") + kGrouperTam + "1 2 0 1 0 0  1 0 1 1 ");
    Grouper g(in);
    EXPECT_EQ(g.getNTBIs(), 0u);
    const std::vector<Real> x = {1, 1};
    std::vector<Real> y(1);
    Grouper::Steps steps(1);
    for (const std::function<void()>& f : std::vector<std::function<void()>>{
             [&] { g.infer(x.data(), x.data() + 2, 0, y.data(), y.data() + 1); }, [&] { g.predict(0, 0, steps); },
             [&] { g.sampleFromGroup(0, 0, {}, steps); }})
        EXPECT_TRUE(contains(failureOf(f), "Grouper:265: CHECK FAILED: \"nTBIs_ > 0 && nTBIs_ <= kMaxTBISets\""));
}

TEST(GrouperModes, ParseAndName) {
    const std::pair<const char*, UInt> modes[] = {
        {"0", 0}, {"1", 1}, {"2", 2}, {"3", 3}, {"maxProp", 0}, {"sumProp", 1}, {"tbi", 2}, {"hardcoded", 3}};
    for (const auto& m : modes)
        EXPECT_EQ(Grouper::parseMode(m.first), m.second) << m.first;
    try {
        Grouper::parseMode("harcoded");
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "'harcoded' is not a valid Grouper mode.");
    }
    const char* names[] = {"maxProp", "sumProp", "tbi", "hardcoded", "Unknown"};
    for (UInt m = 0; m < 5; ++m)
        EXPECT_EQ(Grouper::modeToString(m), names[m]);
}

TEST(GrouperGroups, ExpandedGroupsAndCollapsedTam) {
    Grouper g = makeGrouper(Grouper::maxProp, 1, 1, 1);
    learnWithSplitStates(g);
    g.AHCGroup(1);
    std::ostringstream states, coincidences;
    g.writeGroups(states, false);
    g.writeGroups(coincidences, true);
    EXPECT_EQ(coincidences.str(), "1\n3 0 1 2 \n");
    EXPECT_NE(states.str(), coincidences.str());
    const hzm::TAM collapsed = g.getCollapsedTam();
    EXPECT_EQ(collapsed.nRows(), 3u);
    UInt total = 0, collapsedTotal = 0;
    for (UInt s : g.getTam().rowSums())
        total += s;
    for (UInt s : collapsed.rowSums())
        collapsedTotal += s;
    EXPECT_EQ(collapsedTotal, total);
}

} // namespace
