// Lyra1Grouper: greedy grouping, setters, mode parsing and the grouper state texts.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hzm/algorithms/Lyra1Grouper.hpp"
#include "hzm/common/LoggingException.hpp"

using hzm::Lyra1Grouper;
using hzm::TemporalGroups;

namespace {

// Counts is a list of (coincidence index, count) pairs, as built by counts() below.
typedef Lyra1Grouper::CoincidenceCounts Counts;
typedef TemporalGroups::Groups Groups;

// Defaults shared by most tests: one top neighbour, up to ten groups of at most three states, no
// overlapping pass and no symmetric time. Each test changes only the fields it exercises.
struct Settings {
    UInt topNeighbors = 1;
    UInt maxNGroups = 10;
    UInt maxGroupSize = 3;
    bool overlapping = false;
    bool symmetric = false;
};

// Transition memory is fixed at 1 and the trailing arguments are zero. The argument order matches
// the constructor checks in SettersAndConstructorChecks, where a zero in the second slot trips the
// TAM's own check first.
Lyra1Grouper makeGrouper(const Settings& s) {
    return Lyra1Grouper(s.symmetric, 1, s.topNeighbors, s.maxNGroups, s.maxGroupSize, s.overlapping, 0.0f, 0, 0.0);
}

// Learns each sequence with a fresh history.
void learn(Lyra1Grouper& g, const std::vector<std::vector<UInt>>& sequences) {
    for (const std::vector<UInt>& seq : sequences) {
        for (UInt c : seq)
            g.getTam().learn(c, 0);
        // Resetting after every sequence keeps the last state of one sequence from becoming a
        // predecessor of the first state of the next. So {{0, 2}, {1, 2}} yields only the
        // transitions 0 to 2 and 1 to 2.
        g.getTam().resetHistory();
    }
}

// Pairs each count with its position, so {1, 1, 1, 5} becomes (0,1), (1,1), (2,1), (3,5). Every
// index appears once and in order, unlike the hand-built duplicate list used to test rejection.
Counts counts(const std::vector<UInt>& c) {
    Counts out;
    for (UInt i = 0; i < c.size(); ++i)
        out.push_back(std::make_pair(i, c[i]));
    return out;
}

// Flattens a thrown hzm::Exception into "file:line: message" so tests can match location and text
// in one string. Other exception types escape and fail the test. A normal return gives "no
// failure", which matches none of the expected fragments.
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

// One table row. states is the TAM size expected after learning; it is checked before grouping so
// that a wrong sequence shows up as a shape mismatch rather than a puzzling grouping result.
struct GroupingCase {
    const char* name;
    Settings settings;
    std::vector<std::vector<UInt>> sequences;
    std::vector<UInt> counts;
    UInt states;
    Groups expected;
};

TEST(Lyra1GrouperTest, GreedyGrouping) {
    // Each copy starts from the Settings defaults; only the assignments below change them.
    Settings chain3, chain4, ties, tiesEqual, singles, overlap, symmetric;
    chain4.maxGroupSize = 4;
    ties.maxGroupSize = 2;
    tiesEqual.maxGroupSize = 2;
    singles.maxGroupSize = 1;
    overlap.maxGroupSize = 2;
    overlap.overlapping = true;
    symmetric.symmetric = true;
    // Worked example for the first row: learning 0, 1, 2, 3 gives transitions 0 to 1, 1 to 2 and 2
    // to 3. Seed 3 (count 5) takes predecessor 2, then 1, and is then full at three members. So 0,
    // the only state left, seeds its own group.
    const GroupingCase cases[] = {
        // One predecessor per round from the largest count; the room cut-off leaves {0} alone.
        {"chain, room 3", chain3, {{0, 1, 2, 3}}, {1, 1, 1, 5}, 4, {{1, 2, 3}, {0}}},
        {"chain, room 4", chain4, {{0, 1, 2, 3}}, {1, 1, 1, 5}, 4, {{0, 1, 2, 3}}},
        // Equal transition counts: the neighbour with the larger count first, then the lower index.
        {"tie by count", ties, {{0, 2}, {1, 2}}, {2, 3, 5}, 3, {{1, 2}, {0}}},
        {"tie by index", tiesEqual, {{0, 2}, {1, 2}}, {3, 3, 5}, 3, {{0, 2}, {1}}},
        // No transitions: singletons in seed order (count descending, index ascending).
        {"no transitions", chain3, {{0}, {1}, {2}}, {5, 5, 9}, 3, {{2}, {0}, {1}}},
        {"group size 1", singles, {{0, 1, 2}}, {1, 2, 3}, 3, {{2}, {1}, {0}}},
        // The overlapping pass adds every top neighbour of every member, across groups.
        {"overlapping", overlap, {{0, 1, 2, 3}}, {1, 2, 1, 5}, 4, {{1, 2, 3}, {0, 1}}},
        // Without symmetric time 0 has no predecessor; with it, 0 reaches 1.
        {"symmetric", symmetric, {{0, 1}}, {5, 1}, 2, {{0, 1}}},
        {"not symmetric", chain3, {{0, 1}}, {5, 1}, 2, {{0}, {1}}},
    };
    for (const GroupingCase& c : cases) {
        Lyra1Grouper g = makeGrouper(c.settings);
        learn(g, c.sequences);
        // ASSERT stops this test at the first row whose learned TAM has the wrong size, since its
        // grouping result would be meaningless.
        ASSERT_EQ(g.getTam().nRows(), c.states) << c.name;
        g.group(counts(c.counts));
        EXPECT_EQ(g.groupsRef(), c.expected) << c.name;
        // The group matrix is expected to have one row per group and one column per TAM state.
        EXPECT_EQ(g.getGroupMatrix().nRows(), c.expected.size()) << c.name;
        EXPECT_EQ(g.getGroupMatrix().nCols(), c.states) << c.name;
    }
}

// More top neighbours than a group has room for: a round adds only what still fits. (The
// overlapping pass has no size limit, so it is left out here.)
TEST(Lyra1GrouperTest, GroupsNeverExceedTheirMaximumSize) {
    // In every pair topNeighbors exceeds maxGroupSize, so a seed with many predecessors would
    // overflow its group if a round added all of them.
    const struct { UInt topNeighbors, maxGroupSize; } cases[] = {{3, 2}, {5, 3}, {4, 1}};
    for (const auto& c : cases) {
        Settings s;
        s.topNeighbors = c.topNeighbors;
        s.maxGroupSize = c.maxGroupSize;
        Lyra1Grouper g = makeGrouper(s);
        // A star: 0 to 4 all lead to 5, and a chain 5, 6, 7 behind it.
        learn(g, {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 6, 7}});
        // With count 9, state 5 is the first seed; its five predecessors 0 to 4 then compete for
        // the little room left in its group.
        g.group(counts({1, 2, 3, 4, 5, 9, 2, 1}));
        // seen counts how many groups hold each state. Without the overlapping pass each of the
        // eight states must land in exactly one group, so the size cut neither drops nor
        // duplicates a state.
        std::vector<int> seen(8, 0);
        for (const auto& group : g.groupsRef()) {
            EXPECT_LE(group.size(), c.maxGroupSize)
                << "topNeighbors " << c.topNeighbors << ", maxGroupSize " << c.maxGroupSize;
            for (UInt m : group)
                seen[m]++;
        }
        for (UInt i = 0; i < 8; ++i)
            EXPECT_EQ(seen[i], 1) << "state " << i;
    }
}

// Row 0 holds each member's count divided by the group's total. Counts 1, 0 and 3 sum to 4, giving
// 0.25 for state 0 and 0.75 for state 2.
TEST(Lyra1GrouperTest, GroupMatrixHoldsNormalisedCounts) {
    Settings s;
    Lyra1Grouper g = makeGrouper(s);
    learn(g, {{0, 1, 2}});
    g.group(counts({1, 0, 3})); // seed 2 takes 1 (count 0), then 0
    ASSERT_EQ(g.groupsRef(), (Groups{{0, 1, 2}}));
    const hzm::SparseMatrix<Real>& m = g.getGroupMatrix();
    EXPECT_EQ(m.nNonZerosOnRow(0), 2u); // the count-0 member is left out
    EXPECT_FLOAT_EQ(m.get(0, 0), 0.25f);
    EXPECT_FLOAT_EQ(m.get(0, 2), 0.75f);
}

// Counts 1, 2 and 3 with group size 1 give the singletons {2}, {1} and {0}. Adding state 3 later
// forces a fourth group, which the maximum of 3 rejects.
TEST(Lyra1GrouperTest, TooManyGroupsKeepsThePreviousGroups) {
    Settings s;
    s.maxNGroups = 3;
    s.maxGroupSize = 1;
    Lyra1Grouper g = makeGrouper(s);
    learn(g, {{0, 1, 2}});
    g.group(counts({1, 2, 3})); // exactly maxNGroups groups
    EXPECT_EQ(g.getNGroups(), 3u);
    // TBI data is built here for the three current groups. The later check on getTBIWeights(2)
    // shows that the failed regroup left that data in step with the old groups.
    g.initTBI();

    learn(g, {{3}});
    const std::string msg = failureOf([&] { g.group(counts({1, 2, 3, 4})); });
    EXPECT_TRUE(contains(msg, "Lyra1Grouper:415: CHECK FAILED: \"groups_.size() <= maxNGroups_\" "
                              "Grouper::group(): The current parameters generated 4 groups, which exceeds "
                              "the maximum of 3 groups."))
        << msg;
    // After the failure the groups, the group matrix and the TBI weights still all describe the
    // three-group result.
    EXPECT_EQ(g.groupsRef(), (Groups{{2}, {1}, {0}}));
    EXPECT_EQ(g.getGroupMatrix().nRows(), 3u);
    EXPECT_EQ(g.getTBIWeights(2).nRows(), 1u); // TBI data still matches the groups
}

TEST(Lyra1GrouperTest, GroupRejectsCountsThatDoNotMatchTheTam) {
    Settings s;
    Lyra1Grouper g = makeGrouper(s);
    learn(g, {{0, 1, 2}});
    // Two counts against a three-state TAM fail the size check. A repeated index then fails as an
    // invalid coincidence, even though the list has the right length.
    EXPECT_TRUE(contains(failureOf([&] { g.group(counts({1, 1})); }), "Lyra1Grouper:395"));
    Counts dup = {{0, 1}, {0, 1}, {2, 1}};
    EXPECT_TRUE(contains(failureOf([&] { g.group(dup); }), "Invalid coincidence index: 0"));
    // A TAM with fewer states than coincidences grows to hold them.
    g.group(counts({1, 1, 1, 1}));
    EXPECT_EQ(g.getTam().nRows(), 4u);
    EXPECT_EQ(g.getNGroups(), 4u);
}

TEST(Lyra1GrouperTest, SettersAndConstructorChecks) {
    Settings s;
    Lyra1Grouper g = makeGrouper(s);
    // M is the largest 32-bit unsigned value, the kNoValue bound quoted in the messages. Each
    // setter rejects it as well as zero.
    const UInt M = 4294967295u;
    EXPECT_TRUE(contains(failureOf([&] { g.setTopNeighbors(0); }),
                         "Lyra1Grouper:367: CHECK FAILED: \"tn > 0\" Grouper::setTopNeighbors: "
                         "Invalid top neighbors value: 0 - Expecting value > 0"));
    EXPECT_TRUE(contains(failureOf([&] { g.setTopNeighbors(M); }),
                         "Lyra1Grouper:368: CHECK FAILED: \"tn < kNoValue\" Grouper::setTopNeighbors: "
                         "Invalid top neighbors value: 4294967295 - Expecting value < 4294967295"));
    EXPECT_TRUE(contains(failureOf([&] { g.setMaxGroupSize(0); }),
                         "Lyra1Grouper:382: CHECK FAILED: \"mgs > 0\" Grouper::setMaxGroupSize: "
                         "Invalid max group size: 0 - Expecting value > 0"));
    EXPECT_TRUE(contains(failureOf([&] { g.setMaxGroupSize(M); }),
                         "Lyra1Grouper:383: CHECK FAILED: \"mgs < kNoValue\" Grouper::setMaxGroupSize: "
                         "Invalid max group size: 4294967295 - Expecting value < 4294967295"));
    EXPECT_TRUE(contains(failureOf([&] { g.setTransitionMemory(0); }),
                         "Lyra1Grouper:352: CHECK FAILED: \"hms > 0\" Grouper::setTransitionMemory: Invalid "
                         "transition memory size: 0 - Expecting value > 0"));
    // The rejected calls leave the earlier values in place: 1 and 3 from Settings.
    EXPECT_EQ(g.getTopNeighbors(), 1u);
    EXPECT_EQ(g.getMaxGroupSize(), 3u);
    g.setTopNeighbors(4);
    g.setMaxGroupSize(7);
    g.setTransitionMemory(3);
    EXPECT_EQ(g.getTopNeighbors(), 4u);
    EXPECT_EQ(g.getMaxGroupSize(), 7u);
    EXPECT_EQ(g.getTam().getTransitionMemory(), 3u);

    g.setMaxNGroups(0); // no groups yet
    g.setMaxNGroups(5);
    // Two singleton sequences with equal counts give two groups. Lowering the limit to 1 must then
    // fail and keep the earlier limit of 5.
    learn(g, {{0}, {1}});
    g.group(counts({1, 1}));
    EXPECT_TRUE(contains(failureOf([&] { g.setMaxNGroups(1); }),
                         "Lyra1Grouper:500: CHECK FAILED: \"groups_.size() <= maxNGroups\" Grouper::setMaxNGroups(): "
                         "The current parameters generated 2 groups, which exceeds the maximum of 1 groups."));
    EXPECT_EQ(g.getMaxNGroups(), 5u);

    // Each constructor call sets one of topNeighbors, maxNGroups and maxGroupSize to 0 or M, with
    // the others at 1, so exactly one check fires per call.
    EXPECT_TRUE(contains(failureOf([] { Lyra1Grouper(false, 1, 0, 1, 1, false, 0, 0, 0); }),
                         "Lyra1Grouper:64: CHECK FAILED: \"topNeighbors > 0\" "
                         "Grouper::Grouper(<parameters>): Invalid top neighbors: 0 - Top neighbors should be > 0"));
    EXPECT_TRUE(contains(failureOf([] { Lyra1Grouper(false, 1, 1, 0, 1, false, 0, 0, 0); }),
                         "Lyra1Grouper:69: CHECK FAILED: \"maxNGroups > 0\" Grouper::Grouper(<parameters>): "
                         "Invalid max number of groups: 0 - Max number of groups should be > 0"));
    EXPECT_TRUE(contains(failureOf([] { Lyra1Grouper(false, 1, 1, 1, 0, false, 0, 0, 0); }),
                         "Lyra1Grouper:74: CHECK FAILED: \"maxGroupSize > 0\" Grouper::Grouper(<parameters>): "
                         "Invalid max group size: 0 - Max group size should be > 0"));
    EXPECT_TRUE(contains(failureOf([] { Lyra1Grouper(false, 1, M, 1, 1, false, 0, 0, 0); }),
                         "Lyra1Grouper:65: CHECK FAILED: \"topNeighbors < kNoValue\""));
    EXPECT_TRUE(contains(failureOf([] { Lyra1Grouper(false, 1, 1, M, 1, false, 0, 0, 0); }),
                         "Lyra1Grouper:70: CHECK FAILED: \"maxNGroups < kNoValue\""));
    EXPECT_TRUE(contains(failureOf([] { Lyra1Grouper(false, 1, 1, 1, M, false, 0, 0, 0); }),
                         "Lyra1Grouper:75: CHECK FAILED: \"maxGroupSize < kNoValue\" Grouper::Grouper(<parameters>): "
                         "Invalid max group size: 4294967295 - Max group size should be < 4294967295"));
    // The TAM's own check comes first.
    EXPECT_TRUE(contains(failureOf([] { Lyra1Grouper(false, 0, 0, 1, 1, false, 0, 0, 0); }), "TAM:"));
}

TEST(Lyra1GrouperTest, ParseMode) {
    // The digit and the name forms are both accepted and map to the same mode number.
    const std::pair<const char*, UInt> good[] = {
        {"0", 0}, {"1", 1}, {"2", 2}, {"maxProp", 0}, {"sumProp", 1}, {"tbi", 2}};
    for (const auto& c : good)
        EXPECT_EQ(Lyra1Grouper::parseMode(c.first), c.second) << c.first;
    // Parsing is exact: an out-of-range digit, an unknown name, a trailing space and the empty
    // string all throw std::invalid_argument quoting the input between single quotes.
    for (const char* bad : {"3", "hardcoded", "tbi ", ""}) {
        try {
            Lyra1Grouper::parseMode(bad);
            FAIL() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("'") + bad + "' is not a valid Grouper mode.");
        }
    }
}

// Returns the text saveState writes, so round trips can be compared as plain strings.
std::string saved(const Lyra1Grouper& g) {
    std::ostringstream out;
    g.saveState(out);
    return out.str();
}

TEST(Lyra1GrouperTest, SaveReadRoundTripIsByteExact) {
    Settings s;
    s.overlapping = true;
    s.symmetric = true;
    Lyra1Grouper g = makeGrouper(s);
    // The sequence returns to 1, so the TAM holds a transition into an earlier state. The grouping
    // also runs with both the overlapping pass and symmetric time switched on before saving.
    learn(g, {{0, 1, 2, 3, 1}});
    g.group(counts({2, 4, 1, 3}));
    const std::string text = saved(g);
    // As the reader tests confirm, the header lists mode, symmetric flag, top neighbours, max
    // groups, max group size and overlapping flag before the TAM text.
    EXPECT_EQ(text.compare(0, 26, "Grouper17 0 1 1 10 3 1 TAM"), 0) << text;
    std::istringstream in(text);
    Lyra1Grouper back(in);
    // Reading and then writing again reproduces the text exactly, so every field that is written
    // is also read back.
    EXPECT_EQ(saved(back), text);
    EXPECT_EQ(back.groupsRef(), g.groupsRef());
    EXPECT_TRUE(back.getGroupMatrix() == g.getGroupMatrix());

    // A grouper without groups writes the token 0 for its group matrix.
    Lyra1Grouper fresh = makeGrouper(Settings());
    const std::string empty = saved(fresh);
    EXPECT_NE(empty.find(" 0 0 1  0 0 "), std::string::npos) << empty;
    std::istringstream in2(empty);
    Lyra1Grouper back2(in2);
    // The empty group matrix comes back with no rows and is written out the same way again.
    EXPECT_EQ(back2.getGroupMatrix().nRows(), 0u);
    EXPECT_EQ(saved(back2), empty);
}

// Count matrix text of a 3 x 3 TAM with (1, 0) = 2 and (2, 1) = 1.
const char* const kCsr = "sm_csr_1.5 99 3 3 2 0 1 0 2 1 1 1 ";
// Cases that read kTam4 expect a transition memory of 2, one history entry and a count of 2 at (1,
// 0).
const char* const kTam4 = "TAM4 2 1 1 0 sm_csr_1.5 99 3 3 2 0 1 0 2 1 1 1 1 0 0 0 -1 0 0 0 sm_csr_1.5 9 0 0 0 ";

// Holds only the expected values that differ between headers; values shared by every header are
// asserted directly in the loop.
struct VersionCase {
    std::string text;
    UInt transitionMemory;
    bool overlapping;
    UInt nTBIs;
    Real penalty;
    size_t merges;
    size_t history;
};

TEST(Lyra1GrouperTest, ReadsEveryOlderVersion) {
    // Every case shares this groups text, which must read back as the groups {0, 1} and {2} with a
    // two-row group matrix.
    const std::string groups = "2 2 0 1 1 2 3 sm_csr_1.5 99 2 3 3 2 0 0.5 1 0.5 1 2 1 ";
    // The plain Grouper, Grouper13 and Grouper14 headers embed kCsr directly; the later ones embed
    // kTam4. Grouper16 and Grouper17 append penalty and merge data after the groups, and Grouper17
    // also a TBI count, which the penalty, merges and nTBIs columns check.
    const VersionCase cases[] = {
        {std::string("Grouper 2 1 3 1 5 4 2 1 0 ") + kCsr + groups, 3, false, 1, 0, 0, 2},
        {std::string("Grouper13 2 1 3 1 5 4 1 2 1 0 ") + kCsr + groups, 3, true, 1, 0, 0, 2},
        {std::string("Grouper14 2 1 3 1 5 4 1 0 ") + kCsr + groups, 3, true, 1, 0, 0, 0},
        {std::string("Grouper15 2 1 1 5 4 1 ") + kTam4 + groups, 2, true, 1, 0, 0, 1},
        {std::string("Grouper16 2 1 1 5 4 0 ") + kTam4 + groups + " 0.5 1 0 1 ", 2, false, 1, 0.5f, 1, 1},
        {std::string("Grouper17 2 1 1 5 4 0 ") + kTam4 + groups + "3  0.5 2 0 1 2 0 ", 2, false, 3, 0.5f, 2, 1},
    };
    for (const VersionCase& c : cases) {
        std::istringstream in(c.text);
        // The try block turns a read exception into a failure that names the text, so one bad case
        // does not hide the rest.
        try {
            Lyra1Grouper g(in);
            EXPECT_EQ(g.getMode(), 2u) << c.text;
            EXPECT_TRUE(g.getSymmetricTime()) << c.text;
            EXPECT_EQ(g.getTopNeighbors(), 1u) << c.text;
            EXPECT_EQ(g.getMaxNGroups(), 5u) << c.text;
            EXPECT_EQ(g.getMaxGroupSize(), 4u) << c.text;
            EXPECT_EQ(g.getOverlappingGroups(), c.overlapping) << c.text;
            EXPECT_EQ(g.getTam().getTransitionMemory(), c.transitionMemory) << c.text;
            EXPECT_EQ(g.getTam().getHistory(0).size(), c.history) << c.text;
            EXPECT_EQ(g.getTam().get(1, 0), 2u) << c.text;
            EXPECT_EQ(g.groupsRef(), (Groups{{0, 1}, {2}})) << c.text;
            EXPECT_EQ(g.getGroupMatrix().nRows(), 2u) << c.text;
            EXPECT_EQ(g.getNTBIs(), c.nTBIs) << c.text;
            EXPECT_FLOAT_EQ(g.getLargeGroupPenalty(), c.penalty) << c.text;
            EXPECT_EQ(g.getMerges().size(), c.merges) << c.text;
            EXPECT_TRUE(g.getRescaleTBI());
            // An older text comes back as the current one.
            EXPECT_EQ(saved(g).compare(0, 9, "Grouper17"), 0);
        } catch (const hzm::Exception& e) {
            ADD_FAILURE() << c.text << ": " << e.messageText();
        }
    }
    // Only 1 stands for symmetric time.
    std::istringstream two(std::string("Grouper17 2 2 1 5 4 0 ") + kTam4 + groups + "3  0.5 0 ");
    EXPECT_FALSE(Lyra1Grouper(two).getSymmetricTime());
}

TEST(Lyra1GrouperTest, ReaderRejectsCorruptTexts) {
    const std::string head = std::string("Grouper17 2 0 1 5 4 0 ") + kTam4;
    // Each case pairs an altered or truncated text with a fragment of the expected message. A text
    // only needs to reach the failing check, since the reader throws there.
    const std::pair<std::string, std::string> cases[] = {
        {"Grouper18 2 0 1 5 4 0 ", "Lyra1Grouper:1084: Grouper::readState(): - Wrong class data format, expected "
                                   "data for Grouper"},
        {"Grouper17 2 0 0 5 4 0 ", "Lyra1Grouper:1114: CHECK FAILED: \"tn > 0 && tn < M\" Grouper::readState(): "
                                   "Invalid top neighbors: 0 - Top neighbors should be > 0 and < 4294967295"},
        {"Grouper17 2 0 4294967295 5 4 0 ", "Invalid top neighbors: 4294967295"},
        {"Grouper17 2 0 1 0 4 0 ", "Lyra1Grouper:1119: CHECK FAILED: \"mng > 0 && mng < M\" Grouper::readState(): "
                                   "Invalid max number of groups_: 0"},
        {"Grouper17 2 0 1 5 4294967295 0 ", "Lyra1Grouper:1124"},
        {"Grouper 2 0 1 1 5 4 4294967295 ", "Lyra1Grouper:1144: CHECK FAILED: \"hs >= 0 && hs < M\""},
        {"Grouper 2 0 0 1 5 4 ", "TAM:"},
        {"Grouper 2 0 1 1 5 4 1 3 " + std::string(kCsr), "Invalid value for history: 3"},
        {"Grouper 2 0 1 1 5 4 0 sm_csr_1.5 9 2 3 0 0 0 ",
         "CHECK FAILED: \"tam_.nRows() == tam_.nCols()\" "
         "Grouper::readState(): Invalid TAM shape: 2 x 3 - Should be "
         "square"},
        {head + "4294967295 ", "Lyra1Grouper:1170"},
        {head + "1 0 ", "Lyra1Grouper:1181: CHECK FAILED: \"groupSize > 0 && groupSize < M\""},
        {head + "1 1 3 ", "Lyra1Grouper:1192: CHECK FAILED: \"e >= 0 && e < size_type(tam_.nCols())\" "
                          "Grouper::readState(): Invalid grouper member: 3 - All group members should be >= 0 "
                          "and < 3"},
        {head + "1 4000000000 0 ", "Unexpected end of data"},
        {head + "1 1 0 3 sm_csr_1.5 9 2 3 0 0 0 ", "Invalid group matrix: 2 rows"},
        {head + "0 0 1  0 1 4 0 ", "Lyra1Grouper:1246: CHECK FAILED: \"0 <= amerge.first && amerge.first <= "
                                   "tam_.nRows()\" Grouper::readState(): Invalid merge index: 4"},
        {head + "0 0 1  0 1 0 4 ", "Lyra1Grouper:1249"},
        // Equal to the row count: one past the groups the replay indexes.
        {head + "0 0 1  0 1 3 0 ", "Lyra1Grouper:1247: CHECK FAILED: \"amerge.first < tam_.nRows()\" "
                                   "Grouper::readState(): Invalid merge index: 3 - Should be >= 0 and < n "
                                   "coincidences: 3"},
        {head + "0 0 1  0 1 0 3 ", "Lyra1Grouper:1250"},
        {head + "0 0 1  0 5 0 1 ", "Unexpected end of data"},
        {"Grouper17 2 0 1 5 x", "Unexpected end of data"},
    };
    for (const auto& c : cases) {
        // Each text gets a fresh stream, so a failed read cannot leave stream state behind for the
        // next case.
        std::istringstream in(c.first);
        const std::string msg = failureOf([&] { Lyra1Grouper g(in); });
        EXPECT_TRUE(contains(msg, c.second)) << c.first << "\n  got: " << msg;
    }
    // A stream already in the fail state is rejected before any token is read.
    std::istringstream bad("");
    bad.setstate(std::ios::failbit);
    EXPECT_TRUE(contains(failureOf([&] { Lyra1Grouper g(bad); }),
                         "Lyra1Grouper:1062: CHECK FAILED: \"inStream.good()\" Grouper::readState(): - Bad stream"));
}

TEST(Lyra1GrouperTest, LoadedStateInfersAfterRebuildingTbi) {
    // Infer on a loaded grouper: the TBI data is rebuilt with every cell at 0.
    std::istringstream in(
        std::string("Grouper17 2 0 1 5 4 0 ") + kTam4 + "1 3 0 1 2 3 sm_csr_1.5 99 1 3 3 3 0 0.2 1 0.3 2 0.5 1  0 0 ");
    Lyra1Grouper g(in);
    const std::vector<Real> x = {0.5f, 1.0f, 0.25f};
    Real y = -1;
    g.infer(x.data(), x.data() + x.size(), &y);
    EXPECT_FLOAT_EQ(y, 1.0f); // 0.1 x 1.0 rescaled to the input maximum 1
    // Switching modes on the same loaded grouper reuses the rebuilt TBI data; mode 0 also gives
    // 1.0 for this input.
    g.setMode(0);
    g.infer(x.data(), x.data() + x.size(), &y);
    EXPECT_FLOAT_EQ(y, 1.0f);
    g.setMode(1);
    g.infer(x.data(), x.data() + x.size(), &y);
    // Mode 1 sums each weight times its input: 0.1 + 0.3 + 0.125 = 0.525.
    EXPECT_NEAR(y, 0.2f * 0.5f + 0.3f * 1.0f + 0.5f * 0.25f, 1e-6);
}

} // namespace
