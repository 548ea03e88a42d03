// Lyra1Node through the runtime stand-in: state texts, learning, the switch to inference,
// the blank rule, parameters and commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "plugins/pallidex/Lyra1Node.hpp"
#include "tests/plugins/pallidex/Lyra1TestSupport.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"

using hzm::SpatialPooler;

extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

// Two children of width 3; element 0 of each child is that child's own blank score.
const std::vector<float> A = {0, 1, 0, 0, 0, 1}; // tuple (1, 5)
const std::vector<float> B = {0, 0, 1, 0, 1, 0}; // tuple (2, 4)
const std::vector<float> C = {0, 1, 0, 0, 1, 0}; // tuple (1, 4)
const std::vector<float> Blank = {0.3f, 0, 0, 0.2f, 0, 0};

// tp names the temporal pooler, outputs is the width of bottomUpOut, children lists the child
// widths of bottomUpIn, and sp names the spatial pooler. Every other parameter is fixed, and
// ParametersRead reads those values back. Tests that reload a saved state pass an equal config so
// that the runtime layout matches the one the state was made with.
hvxrt::NodeConfig config(const std::string& tp = "maxProp", uint32_t outputs = 4,
                         const std::vector<uint32_t>& children = {3, 3}, const std::string& sp = "dot") {
    // The input, output and param calls chain on the same NodeConfig. Values are given as text;
    // the algorithm names later read back as numeric codes.
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", children)
        .output("bottomUpOut", outputs)
        .param("spatialPoolerAlgorithm", sp)
        .param("sigma", "1")
        .param("maxDistance", "0")
        .param("detectBlanks", "1")
        .param("prodModeScaling", "1")
        .param("transitionMemory", "1")
        .param("topNeighbors", "2")
        .param("maxGroupSize", "3")
        .param("overlappingGroups", "0")
        .param("symmetricTime", "0")
        .param("temporalPoolerAlgorithm", tp);
    return cfg;
}

// The tests use rt, lastReport, failureOf, contains and expectReport from node_test::NodeTest.
// Each failure check matches only a substring of the reported text, often just the reporting file
// and its location.
class Lyra1NodeTest : public node_test::NodeTest {
protected:
    // Registering the plugin before each test is what lets make() and rt.makeNodeFromState find
    // "Lyra1Node".
    void SetUp() override { rt.initPlugin(&HZM_initPlugin); }

    // With no argument the node gets the default config: the maxProp temporal pooler, four
    // outputs, two children of width 3 and the dot spatial pooler.
    std::unique_ptr<hvxrt::Node> make(const hvxrt::NodeConfig& cfg = config()) { return rt.makeNode("Lyra1Node", cfg); }

    // Each vector is written to bottomUpIn and computed once, in order, so the temporal pooler
    // sees them as consecutive time steps. After feed, the output reflects only the last vector.
    static void feed(hvxrt::Node& n, const std::vector<std::vector<float>>& inputs) {
        for (const std::vector<float>& x : inputs) {
            n.input("bottomUpIn") = x;
            n.compute();
        }
    }
    // A B A B A B, a blank, C C C C: groups {2} (C) and {0, 1} (A, B).
    static void learnTwoGroups(hvxrt::Node& n) { feed(n, {A, B, A, B, A, B, Blank, C, C, C, C}); }
};

// The checked state text of a fresh node starts with the tag, mode 0 (learning) and detectBlanks
// 1. Sections tagged SpatialPooler, Grouper and TAM follow, and CorruptStatesFailInit cuts the
// text at those tags.
TEST_F(Lyra1NodeTest, InitialStateText) {
    auto n = make();
    EXPECT_EQ(n->state(), "Lyra1Node 0 1 SpatialPooler15 0 0 1 1 -0.5 1 2 3 6 csr01 8 0 6 0 2 "
                          "Grouper17 0 0 2 3 3 0 TAM4 1 1 0 sm_csr_1.5 6 0 0 0  1 0 0 0 0 0 0 0  sm_csr_1.5 6 0 0 0 "
                          "0 0 1  0 0 ");
    // A fresh node's state() and saveState() texts are identical.
    EXPECT_EQ(n->saveState(), n->state());
    EXPECT_EQ(n->getParameter("learningMode"), "1");
    EXPECT_EQ(n->getParameter("detectBlanks"), "1");
}

TEST_F(Lyra1NodeTest, LearnsSwitchesAndInfers) {
    auto n = make();
    // Prefilling with 9 shows which elements a compute leaves unwritten.
    n->output("bottomUpOut") = {9, 9, 9, 9};
    // A and B have 0 at both children's element 0, so their blank score is 0. In learning, no
    // group elements are written.
    feed(*n, {A, B});
    EXPECT_EQ(n->output("bottomUpOut"), (std::vector<float>{0, 9, 9, 9})); // learning: blank score only
    feed(*n, {A, B, A, B, Blank, C, C, C, C});
    EXPECT_EQ(n->output("bottomUpOut"), (std::vector<float>{0, 0, 0, 0})); // zeroed by the blank
    // A, B and C each count once, because a repeated input is matched to its existing coincidence
    // rather than added. The blank is not learned.
    EXPECT_EQ(n->getParameter("coincidenceCount"), "3");
    // No transition crosses the blank: C's row holds only C -> C.
    EXPECT_EQ(n->getParameter("TAM"), "sm_csr_1.5 24 3 3 3 1 1 2 1 0 3 1 2 3 ");
    // Coincidences are numbered in the order they are first seen (A 0, B 1, C 2). The history
    // therefore holds 2, C's index, because the blank cleared everything seen before C.
    EXPECT_EQ(n->getParameter("temporalPoolerHistory"), "2 ");

    // The switch computes groups from the TAM and raises no report when it succeeds.
    n->setParameter("inferenceMode", "1");
    EXPECT_EQ(lastReport(), "no report");
    // The text is the group count, then each group as its size followed by its members: {C} first,
    // then {A, B}.
    EXPECT_EQ(n->getParameter("groups"), "2\n1 2 \n2 0 1 \n");
    EXPECT_EQ(n->getParameter("groupCount"), "2");
    // 3 = element 0 for the blank score + one element for each of the 2 groups.
    EXPECT_EQ(n->getParameter("activeOutputCount"), "3");
    // learningMode and inferenceMode read as two views of a single mode, so one always reads as
    // the opposite of the other.
    EXPECT_EQ(n->getParameter("learningMode"), "0");
    EXPECT_EQ(n->getParameter("inferenceMode"), "1");

    // A scores 2 on itself, 1 on C, 0 on B: groups (C) 1 and (A, B) 2; element 3 is not written.
    n->output("bottomUpOut") = {9, 9, 9, 9};
    feed(*n, {A});
    EXPECT_EQ(n->output("bottomUpOut"), (std::vector<float>{0, 1, 2, 9}));
    // The per-coincidence scores are listed in index order: A 2, B 0, C 1. Those are the values
    // the maxProp groups took their maxima from.
    EXPECT_EQ(n->getParameter("spatialPoolerOutput"), "2 0 1 ");

    // Saved in inference, the node comes back in inference with its groups.
    const std::string saved = n->saveState();
    // Characters 10 and 11 of the saved text hold mode 1 and a space, so the node was saved in
    // inference.
    EXPECT_EQ(saved.compare(0, 12, "Lyra1Node 1 "), 0);
    // The reloaded node does not recompute its groups. B scores 2 on itself, so group (A, B) in
    // element 2 reads 2 straight from the restored groups.
    auto back = rt.makeNodeFromState("Lyra1Node", config(), saved);
    EXPECT_EQ(back->saveState(), saved);
    feed(*back, {B});
    EXPECT_EQ(back->output("bottomUpOut")[2], 2.0f);
}

// The tbi temporal pooler is used here, and the state is saved while the node is still learning.
TEST_F(Lyra1NodeTest, SaveReinitSaveRoundTripWhileLearning) {
    auto n = make(config("tbi"));
    learnTwoGroups(*n);
    const std::string saved = n->saveState();
    auto back = rt.makeNodeFromState("Lyra1Node", config("tbi"), saved);
    // The reloaded text must match the saved one byte for byte.
    EXPECT_EQ(back->saveState(), saved);
    EXPECT_EQ(back->getParameter("learningMode"), "1");
    // Learning goes on from the loaded history and counts.
    feed(*n, {A});
    feed(*back, {A});
    EXPECT_EQ(back->saveState(), n->saveState());
}

TEST_F(Lyra1NodeTest, BlankInputClearsHistoryAndOutputs) {
    auto n = make();
    learnTwoGroups(*n);
    // Setting learningMode to 0 switches to inference and computes the groups, like inferenceMode
    // 1.
    n->setParameter("learningMode", "0");
    feed(*n, {A});
    // ASSERT stops the test here, because the blank checks below only mean something if A was
    // inferred first.
    ASSERT_EQ(n->output("bottomUpOut")[2], 2.0f);
    feed(*n, {Blank});
    // Element 0 keeps the blank score (dot: the children's first elements summed).
    EXPECT_FLOAT_EQ(n->output("bottomUpOut")[0], 0.5f);
    EXPECT_EQ(n->output("bottomUpOut")[1], 0.0f);
    EXPECT_EQ(n->output("bottomUpOut")[2], 0.0f);
    EXPECT_EQ(n->output("bottomUpOut")[3], 0.0f);
    // All three coincidence scores are zeroed, not computed.
    EXPECT_EQ(n->getParameter("spatialPoolerOutput"), "0 0 0 ");
    // The blank clears the temporal history, which then reads "-1".
    EXPECT_EQ(n->getParameter("temporalPoolerHistory"), "-1");

    // With blank detection off the same input is inferred and element 0 is 0.
    n->setParameter("detectBlanks", "0");
    feed(*n, {Blank});
    EXPECT_EQ(n->output("bottomUpOut")[0], 0.0f);
}

// Each case gives the pooler mode, the input, whether a coincidence is learned, and the runtime
// children. An input is learned only when it is not blank. The dot cases show that the cut-off
// between zero and non-zero lies between 9e-7 and 1e-6 in magnitude, for negative values too.
TEST_F(Lyra1NodeTest, BlankTestPerPoolerFamily) {
    // A child whose only non-zero value is element 0 is blank in tuple modes, not in gaussian.
    const std::vector<float> firstOnly = {0.5f, 0, 0, 0, 0, 0};
    const std::vector<float> atEpsilon = {0, 0, 1e-6f, 0, 0, 0};
    struct Case {
        const char* mode;
        std::vector<float> x;
        bool learned;
        // The runtime's children, for a state made over {3, 3}.
        std::vector<uint32_t> children = {3, 3};
    } cases[] = {
        {"dot", firstOnly, false},
        {"gaussian", firstOnly, true},
        {"dot", atEpsilon, true},
        {"dot", {0, 9e-7f, -9e-7f, 0, 0, 0}, false},
        // A child as wide as the test's start (element 1) is blank; an empty one is not.
        {"dot", {0, 0, 0, 0.5f, 0, 0}, false, {3, 1, 2}},
        {"dot", {0, 0, 0, 0, 0, 0}, true, {3, 0, 3}},
    };
    for (const Case& c : cases) {
        // For children other than {3, 3}, a state made over {3, 3} is loaded with the case's
        // runtime children. The runtime's widths then differ from the pooler boundaries stored in
        // the state.
        auto n = c.children == std::vector<uint32_t>{3, 3}
                     ? make(config("maxProp", 4, {3, 3}, c.mode))
                     : rt.makeNodeFromState("Lyra1Node", config("maxProp", 4, c.children, c.mode),
                                            make(config("maxProp", 4, {3, 3}, c.mode))->state());
        feed(*n, {c.x});
        // Adding c.mode labels any failing case with its pooler mode.
        EXPECT_EQ(n->getParameter("coincidenceCount"), c.learned ? "1" : "0") << c.mode;
    }
    // Without children every compute takes the blank path.
    auto none = make(config("maxProp", 4, {3, 3}));
    hvxrt::NodeConfig noChildren = config("maxProp", 4, {});
    // The state comes from a node with two children but is loaded with none, so bottomUpIn has no
    // children at all.
    auto empty = rt.makeNodeFromState("Lyra1Node", noChildren, none->state());
    // Prefilling with 7 shows that the blank path zeroes every element, element 0 included,
    // because with no child there is no blank score to add.
    empty->output("bottomUpOut") = {7, 7, 7, 7};
    empty->compute();
    EXPECT_EQ(empty->output("bottomUpOut"), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(empty->getParameter("coincidenceCount"), "0");
}

TEST_F(Lyra1NodeTest, ModeTransitionsGoOneWay) {
    auto n = make();
    // Switching to inference with no coincidence learned is refused, and the mode is left
    // unchanged.
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("inferenceMode", "1"); }),
                         "Lyra1Node:834: Lyra1Node, while switching to flash inference: Can't switch to inference: "
                         "didn't learn any coincidence yet."));
    EXPECT_EQ(n->getParameter("learningMode"), "1");
    // Turning inference off is refused in either mode; this check runs while the node is still
    // learning.
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("inferenceMode", "0"); }),
                         "Lyra1Node:511: Lyra1Node, while setting parameter: Doesn't support turning off inference."));
    rt.clearLogs();
    // Asking for the mode the node is already in only logs a warning. It raises no report.
    n->setParameter("learningMode", "1");
    ASSERT_FALSE(rt.logs(hvxrt::Level::warning).empty());
    EXPECT_EQ(rt.logs(hvxrt::Level::warning).back().message,
              "Lyra1Node, while setting parameter: Already in learning mode");
    EXPECT_EQ(lastReport(), "no report");

    // Feeding A and B gives the node coincidences, so the switch below is allowed.
    feed(*n, {A, B});
    // execute takes the command name followed by its arguments.
    n->execute({"setLearning", "0"}); // deprecated form of learningMode 0
    EXPECT_EQ(n->getParameter("inferenceMode"), "1");
    rt.clearLogs();
    // A second request for inference is also just a warning.
    n->setParameter("inferenceMode", "1");
    EXPECT_EQ(rt.logs(hvxrt::Level::warning).back().message,
              "Lyra1Node, while switching to flash inference: Already in Inference mode.");
    // Once in inference, the node refuses to go back to learning and stays in inference.
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("learningMode", "1"); }),
                         "Lyra1Node:499: Lyra1Node, while setting parameter: Doesn't support going back to learning "
                         "after inference."));
    EXPECT_EQ(n->getParameter("learningMode"), "0");
}

TEST_F(Lyra1NodeTest, ParametersRead) {
    // sumProp has no temporal state, which is why hasTemporalState reads 0 until the algorithm is
    // changed below.
    auto n = make(config("sumProp"));
    feed(*n, {A, B, A});
    // Algorithm names read back as codes (dot 0, sumProp 1). coincidenceVectorCounts reads as the
    // count of coincidences, then index and count pairs: A (0) seen twice, B (1) once. groupCount
    // is 0 because groups are only computed at the switch or by computeGroups. An unknown name
    // reads as an empty text.
    const std::pair<const char*, const char*> cases[] = {
        {"spatialPoolerAlgorithm", "0"},
        {"temporalPoolerAlgorithm", "1"},
        {"sigma", "1"},
        {"maxDistance", "0"},
        {"prodModeScaling", "1"},
        {"transitionMemory", "1"},
        {"topNeighbors", "2"},
        {"maxGroupSize", "3"},
        {"overlappingGroups", "0"},
        {"symmetricTime", "0"},
        {"detectBlanks", "1"},
        {"coincidenceCount", "2"},
        {"coincidenceVectorCounts", "2 0 2 1 1 "},
        {"groupCount", "0"},
        {"activeOutputCount", "1"},
        {"groups", "0\n"},
        {"hasTemporalState", "0"},
        {"temporalPoolerHistory", "0 "},
        {"spatialPoolerOutput", "-1"}, // sized when loaded, before any coincidence
        {"tbiCellOutputs", "0"},
        {"tbiCellWeights", "0"},
        {"noSuchParameter", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(n->getParameter(c.first), c.second) << c.first;
    // Both names give the same text, in the csr form.
    EXPECT_EQ(n->getParameter("coincidenceMatrix"), n->getParameter("sparseCoincidenceMatrix"));
    EXPECT_EQ(n->getParameter("coincidenceMatrix").compare(0, 4, "csr "), 0);

    // Every one of these is accepted after learning has started. Setting temporalPoolerAlgorithm
    // to 2 (tbi) is the only change of temporal pooler allowed then.
    const std::pair<const char*, const char*> sets[] = {
        {"maxDistance", "2.5"}, {"prodModeScaling", "0"}, {"transitionMemory", "3"},
        {"topNeighbors", "5"},  {"maxGroupSize", "7"},    {"overlappingGroups", "1"},
        {"symmetricTime", "1"}, {"detectBlanks", "0"},    {"temporalPoolerAlgorithm", "2"},
    };
    for (const auto& s : sets) {
        n->setParameter(s.first, s.second);
        EXPECT_EQ(n->getParameter(s.first), s.second) << s.first;
    }
    // The tbi pooler, code 2, carries temporal state.
    EXPECT_EQ(n->getParameter("hasTemporalState"), "1");
    // Setting an unknown parameter is ignored without any report.
    n->setParameter("noSuchParameter", "1");
    EXPECT_EQ(lastReport(), "no report");
}

TEST_F(Lyra1NodeTest, SetParameterFailures) {
    auto n = make();
    feed(*n, {A, B});
    // Each case pairs a parameter and value with a substring the failure must contain. The checks
    // after the loop show that a refusal leaves the parameter unchanged.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"temporalPoolerAlgorithm", "sumProp"},
         "Lyra1Node:485: CHECK FAILED: \"pooler_->getNCoincidences() == 0\" Lyra1Node: Can't change temporal pooler "
         "algorithm after learning has started"},
        {{"learningMode", "x"},
         "Lyra1Node:493: CHECK FAILED: \"buf.read(int_param) == 0\" Lyra1Node, while setting "
         "parameter: Unable to read learningMode"},
        {{"sigma", "x"}, "Lyra1Node:515:"},
        // A standard deviation at or below 0 is refused.
        {{"sigma", "0"},
         "Lyra1Node:517: CHECK FAILED: \"float_param > 0\" Lyra1Node, while setting parameter: "
         "Invalid value for sigma: 0 - Should be > 0"},
        {{"sigma", "-1"}, "Lyra1Node:517:"},
        {{"maxDistance", "-1"}, "SpatialPooler:"},
        {{"topNeighbors", "0"}, "Lyra1Grouper:367:"},
        // The grouper reader refuses 4294967295, so the setters do too.
        {{"topNeighbors", "4294967295"}, "Lyra1Grouper:368:"},
        {{"maxGroupSize", "4294967295"}, "Lyra1Grouper:383:"},
        {{"transitionMemory", "0"}, "Lyra1Grouper:352:"},
        {{"detectBlanks", ""}, "Lyra1Node:569:"},
        // Changing families after learning would leave the pooler without its store.
        {{"spatialPoolerAlgorithm", "gaussian"}, "SpatialPooler:264:"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(contains(failureOf([&] { n->setParameter(c.first.first, c.first.second); }), c.second))
            << c.first.first << "=" << c.first.second << ": " << lastReport();
    // The values are still those from config() after every refused set.
    EXPECT_EQ(n->getParameter("sigma"), "1");
    EXPECT_EQ(n->getParameter("topNeighbors"), "2");
    EXPECT_EQ(n->getParameter("spatialPoolerAlgorithm"), "0");
    // product_maxD is in the same family as dot, so it replaces the algorithm in place. The
    // learned store is kept, and the name reads back as 4.
    n->setParameter("spatialPoolerAlgorithm", "product_maxD"); // same family: in place
    EXPECT_EQ(n->getParameter("spatialPoolerAlgorithm"), "4");
    n->setParameter("temporalPoolerAlgorithm", "tbi"); // tbi is allowed at any time
    EXPECT_EQ(n->getParameter("temporalPoolerAlgorithm"), "2");
}

TEST_F(Lyra1NodeTest, TbiCellOutputsRoundTrip) {
    auto n = make(config("tbi"));
    learnTwoGroups(*n);
    // tbi cell outputs exist once groups exist, so the node must switch to inference first.
    n->setParameter("inferenceMode", "1");
    feed(*n, {A, B});
    // The text has the group count, then each group's size and cell values; it starts with group
    // {C} of size 1.
    const std::string cells = n->getParameter("tbiCellOutputs");
    EXPECT_EQ(cells.compare(0, 4, "2\n1 "), 0) << cells;
    // temporalState reads the same text as tbiCellOutputs.
    EXPECT_EQ(n->getParameter("temporalState"), cells);
    const std::string weights = n->getParameter("tbiCellWeights");
    EXPECT_EQ(weights.compare(0, 13, "2\nsm_csr_1.5 "), 0) << weights;

    // The sizes 1 and 2 must match the two groups, {C} and {A, B}.
    n->setParameter("temporalState", "2\n1 0.5 \n2 0.25 0.75 ");
    EXPECT_EQ(n->getParameter("tbiCellOutputs"), "2\n1 0.5 \n2 0.25 0.75 ");
    // A refused reset leaves the cells as they were.
    EXPECT_TRUE(contains(failureOf([&] { n->execute({"resetTBIHistory", "1"}); }), "Lyra1Node:916:"));
    EXPECT_EQ(n->getParameter("tbiCellOutputs"), "2\n1 0.5 \n2 0.25 0.75 ");
    // The reset zeroes each cell and keeps each group's size.
    n->execute({"resetTBIHistory"});
    EXPECT_EQ(n->getParameter("tbiCellOutputs"), "2\n1 0 \n2 0 0 ");
    // Writing the captured text back restores the cells exactly.
    n->setParameter("tbiCellOutputs", cells);
    EXPECT_EQ(n->getParameter("tbiCellOutputs"), cells);

    // The group count in the text must equal the grouper's count of 2.
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("tbiCellOutputs", "3\n1 0 "); }),
                         "Lyra1Node:593: Lyra1Node, while setting parameter: Error while parsing data for "
                         "tbiCellOutputs: CHECK FAILED: \"numVectors == grouper_->getNGroups()\" invalid number "
                         "of groups"));
    // A text refused at a later group leaves the earlier groups' cells as they were too.
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("tbiCellOutputs", "2\n1 0.5 \n3 1 1 1 "); }),
                         "invalid output vector size for group 1. Should be 2 but got 3."));
    // The whole text is refused, so group 0's 0.5 was not kept either.
    EXPECT_EQ(n->getParameter("tbiCellOutputs"), cells);
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("tbiCellOutputs", "2\n1 x"); }),
                         "Error while parsing data for tbiCellOutputs: "));
}

TEST_F(Lyra1NodeTest, PruneKeepsTheTamInStepWithThePooler) {
    auto n = make();
    // Coincidences here are A 0, B 1 and C 2.
    feed(*n, {A, A, A, B, C, C, C}); // counts A 3, B 1, C 3
    EXPECT_EQ(n->getParameter("TAM"), "sm_csr_1.5 28 3 3 4 1 0 2 1 0 1 2 1 1 2 2 ");
    // computeGroups groups without leaving learning mode. The prune below runs only in learning
    // mode, and it succeeds.
    n->execute({"computeGroups"});
    EXPECT_EQ(n->getParameter("groupCount"), "2");
    // B, counted once, is below the threshold of 2. A and C, each counted 3 times, stay.
    n->execute({"pruneCoincidences", "2"});
    EXPECT_EQ(lastReport(), "no report");
    EXPECT_EQ(n->getParameter("coincidenceCount"), "2");
    // B (index 1) is gone; C moves down to 1 with its self transition.
    EXPECT_EQ(n->getParameter("TAM"), "sm_csr_1.5 18 2 2 2 1 0 2 1 1 2 ");
    // Pruning renumbers the coincidences, so the history is cleared to "-1".
    EXPECT_EQ(n->getParameter("temporalPoolerHistory"), "-1");
    // Groups named the old numbering: they are dropped, and the saved state loads again.
    EXPECT_EQ(n->getParameter("groupCount"), "0");
    // The pruned state, which has no groups, must load and save back unchanged.
    auto back = rt.makeNodeFromState("Lyra1Node", config(), n->saveState());
    EXPECT_EQ(back->saveState(), n->saveState());
    back->setParameter("inferenceMode", "1");
    // Groups recomputed on the new numbering come out as two single-member groups, {0} and {1}.
    EXPECT_EQ(back->getParameter("groups"), "2\n1 0 \n1 1 \n");
}

TEST_F(Lyra1NodeTest, TransitionCountsStopAtTheLargestCount) {
    // Memories set one after the other, each followed by A B A B: a count that would pass 32 bits
    // stays at 4294967295, and the state saves and loads back as it is.
    const char* const kTop = "sm_csr_1.5 62 2 2 4 2 0 4294967294 1 4294967295 2 0 4294967295 1 4294967294 ";
    // One case sets memory 4294967295 once; the other sets it and then sets 1. Each setting is
    // followed by A B A B, and both cases must end with the same saturated TAM.
    const std::vector<std::vector<const char*>> cases = {{"4294967295"}, {"4294967295", "1"}};
    for (const std::vector<const char*>& memories : cases) {
        auto n = make();
        for (const char* m : memories) {
            // transitionMemory can be changed between runs while the node is learning.
            n->setParameter("transitionMemory", m);
            feed(*n, {A, B, A, B});
        }
        EXPECT_EQ(n->getParameter("TAM"), kTop) << memories.size();
        auto back = rt.makeNodeFromState("Lyra1Node", config(), n->saveState());
        EXPECT_EQ(back->saveState(), n->saveState()) << memories.size();
    }
    // Saturating a count raises no report.
    EXPECT_EQ(lastReport(), "no report");
}

TEST_F(Lyra1NodeTest, Commands) {
    // The gaussian pooler matters here, because its counts behave differently on resetHistory.
    auto n = make(config("maxProp", 4, {3, 3}, "gaussian"));
    feed(*n, {A, B, A});
    // A, coincidence 0, is seen twice and B, coincidence 1, once.
    EXPECT_EQ(n->getParameter("coincidenceVectorCounts"), "2 0 2 1 1 ");
    // With -TAM, the TAM is emptied while it keeps its 2 by 2 size, and the coincidence counts are
    // reset too.
    n->execute({"resetHistory", "-TAM"});
    EXPECT_EQ(n->getParameter("TAM"), "sm_csr_1.5 10 2 2 0 0 0 ");
    EXPECT_EQ(n->getParameter("coincidenceVectorCounts"), "2 0 1 1 1 "); // gaussian counts become 1
    feed(*n, {A, B, A}); // a history and counts that a refused command must leave in place

    // Each case is a command line and a substring its failure must contain. The loop also requires
    // that the saved state is byte for byte the same after each refusal.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"resetHistory", "-X"},
         "Lyra1Node:904: Lyra1Node, while executing command: resetHistory does not accept "
         "argument: -X"},
        {{"resetHistory", "-TAM", "x"},
         "Lyra1Node:904: Lyra1Node, while executing command: resetHistory does not "
         "accept argument: x"},
        {{"resetTBIHistory", "1"},
         "Lyra1Node:916: Lyra1Node, while executing command: resetTBIHistory doest not "
         "take arguments."},
        {{"pruneCoincidences"}, "Lyra1Node:945: Lyra1Node, while executing command: Syntax error."},
        {{"pruneCoincidences", "x"}, "Lyra1Node:948: CHECK FAILED: \"irb->read(threshold) == 0\""},
        {{"pruneCoincidences", "0"},
         "Lyra1Node:951: CHECK FAILED: \"threshold > 0\" Lyra1Node, while executing "
         "command: Invalid value for pruneCoincidences threshold: 0 - Should be >= 1"},
        {{"setInference"}, "Lyra1Node:877:"},
        {{"setLearning"}, "Lyra1Node:888:"},
        {{"frobnicate"}, "Lyra1Node:961: Lyra1Node, while executing command: Unknown command: frobnicate"},
        {{}, "Lyra1Node:866:"},
    };
    for (const auto& c : cases) {
        // Saving before and after each call shows that a refused command changes nothing in the
        // node.
        const std::string before = n->saveState();
        EXPECT_TRUE(contains(failureOf([&] { n->execute(c.first); }), c.second)) << c.second << ": " << lastReport();
        EXPECT_EQ(n->saveState(), before) << c.second;
    }

    auto fresh = make();
    // Grouping with no coincidence is refused, just like the switch to inference.
    EXPECT_TRUE(contains(failureOf([&] { fresh->execute({"computeGroups"}); }),
                         "Lyra1Node:927: Lyra1Node, while executing command: Can't compute groups: didn't learn any "
                         "coincidence yet."));
    feed(*fresh, {A});
    fresh->setParameter("inferenceMode", "1");
    // The mode check comes before the argument is parsed: "x" would otherwise fail as an
    // unreadable threshold.
    EXPECT_TRUE(contains(failureOf([&] {
                             fresh->execute({"pruneCoincidences", "x"});
                         }),
                         "Lyra1Node:937: Lyra1Node, while executing command: Command pruneCoincidences is available "
                         "only in learning mode"));
}

TEST_F(Lyra1NodeTest, OutputBelowTwoElementsIsRefused) {
    // createInitialState would otherwise write a maximum of 4294967295 groups, which no reader takes.
    // No element at all is refused here; one element (no room for a group) by the grouper.
    const struct {
        uint32_t outputs;
        const char* file;
        int line;
        const char* message;
    } cases[] = {
        {0, "Lyra1Node", 104,
         "CHECK FAILED: \"outputCount > 0\" Output bottomUpOut has 0 elements - Should have at least 1"},
        {1, "Lyra1Grouper", 69, nullptr},
    };
    for (const auto& c : cases) {
        auto n = rt.newNode("Lyra1Node", config("maxProp", c.outputs));
        // createInitialState signals failure by returning -1 and logging an error, not by raising
        // a report.
        EXPECT_EQ(n->createInitialState(), -1) << c.outputs;
        EXPECT_TRUE(rt.reports().empty()) << c.outputs;
        ASSERT_FALSE(rt.logs(hvxrt::Level::error).empty());
        const hvxrt::LogRecord& r = rt.logs(hvxrt::Level::error).back();
        EXPECT_EQ(r.file, c.file) << c.outputs;
        EXPECT_EQ(r.line, c.line) << c.outputs;
        if (c.message) {
            EXPECT_EQ(r.message, c.message);
        }
    }

    // A state made with two outputs loads only where the output is as wide. Loading it with one
    // element throws, and the report carries the node's maxNGroups check.
    auto ok = make(config("maxProp", 2)); // two elements: room for one group
    EXPECT_THROW(rt.makeNodeFromState("Lyra1Node", config("maxProp", 1), ok->state()), std::runtime_error);
    EXPECT_TRUE(contains(lastReport(), "Lyra1Node:244: CHECK FAILED: \"maxNGroups > 1\" "));
}

TEST_F(Lyra1NodeTest, TooManyGroupsAtTheSwitchStaysInLearning) {
    // Two outputs leave room for a single group, but learnTwoGroups produces two.
    auto n = make(config("maxProp", 2));
    learnTwoGroups(*n);
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("inferenceMode", "1"); }),
                         "Lyra1Grouper:415: CHECK FAILED: \"groups_.size() <= maxNGroups_\" Grouper::group(): The "
                         "current parameters generated 2 groups, which exceeds the maximum of 1 groups."));
    // The failed switch leaves the node learning, with no groups.
    EXPECT_EQ(n->getParameter("learningMode"), "1");
    EXPECT_EQ(n->getParameter("groupCount"), "0");
    // The state still loads into the same node layout.
    auto back = rt.makeNodeFromState("Lyra1Node", config("maxProp", 2), n->saveState());
    EXPECT_EQ(back->saveState(), n->saveState());
}

TEST_F(Lyra1NodeTest, ChildrenWiderOrNarrowerThanThePooler) {
    // The runtime's children need not match the pooler's boundaries in the state: the copy stays
    // within the input buffer either way.
    auto narrow = make(config("maxProp", 4, {2, 2}));
    // Widths {2, 2} give pooler boundaries of 2 and 4, and the node learns one coincidence.
    feed(*narrow, {{0, 1, 0, 1}});
    // Nine input elements across three children still learn a second coincidence from the narrow
    // state, making 2.
    auto wide = rt.makeNodeFromState("Lyra1Node", config("maxProp", 4, {3, 3, 3}), narrow->saveState());
    feed(*wide, {{0, 1, 1, 0, 1, 1, 0, 1, 1}});
    EXPECT_EQ(wide->getParameter("coincidenceCount"), "2");
    // {5} is only element 0 of its single child, so the dot pooler treats it as blank. The count
    // stays at the one coincidence loaded from the narrow state.
    auto tiny = rt.makeNodeFromState("Lyra1Node", config("maxProp", 4, {1}), narrow->saveState());
    feed(*tiny, {{5}});
    EXPECT_EQ(tiny->getParameter("coincidenceCount"), "1");
}

TEST_F(Lyra1NodeTest, ReplacingThePoolerAfterInitKeepsComputeInBounds) {
    // An owner that runs the node itself may swap the pooler after init (for other boundaries).
    auto n = make();
    learnTwoGroups(*n);
    n->setParameter("inferenceMode", "1");
    // The runtime's handle is the NodeBase, which is cast down to reach Lyra1Node's own methods.
    Lyra1Node* node = static_cast<Lyra1Node*>(static_cast<hzm::NodeBase*>(n->handle()));
    ASSERT_EQ(node->getPooler()->getNCoincidences(), 3u);
    // The boundaries are cumulative child ends: widths {3, 3} give {3, 6}.
    EXPECT_EQ(node->getChildBoundaries(), (std::vector<UInt>{3, 6}));
    node->replacePooler(std::unique_ptr<SpatialPooler>(new SpatialPooler({2, 4, 6}, SpatialPooler::dot, 1, 0, true)));
    EXPECT_EQ(node->getPooler()->getNChildren(), 3u);
    // The groups still name coincidences 0 to 2, which the new pooler does not have: they read 0.
    n->output("bottomUpOut") = {9, 9, 9, 9};
    feed(*n, {A});
    EXPECT_EQ(n->output("bottomUpOut"), (std::vector<float>{0, 0, 0, 9}));
    // A pooler with two boundaries, both below the input width, must also compute without a
    // report, and the node stays in inference.
    node->replacePooler(std::unique_ptr<SpatialPooler>(new SpatialPooler({1, 2}, SpatialPooler::dot, 1, 0, true)));
    feed(*n, {A});
    EXPECT_TRUE(rt.reports().empty());
    EXPECT_EQ(n->saveState().compare(0, 12, "Lyra1Node 1 "), 0);
}

TEST_F(Lyra1NodeTest, CorruptStatesFailInit) {
    // good is a fresh state. The offsets 9, 11 and 13 skip "Lyra1Node", "Lyra1Node 0" and
    // "Lyra1Node 0 1", so each case replaces exactly the tag, the mode or the detectBlanks field.
    const std::string good = make()->state();
    node_test::expectRefused(
        rt, "Lyra1Node", config(),
        {{"another tag", "Lyra2Node" + good.substr(9),
          "Lyra1Node:393: CHECK FAILED: \"flag == \"Lyra1Node\"\" Lyra1Node, while loading state: Wrong format for "
          "state data - Should start with 'Lyra1Node' - Got: Lyra2Node"},
         {"a mode of 2", "Lyra1Node 2" + good.substr(11),
          "Lyra1Node:400: CHECK FAILED: \"val == Learning || val == FlashInference\" Lyra1Node, while loading state: "
          "Wrong value (2) for Lyra1Node mode - Should be 0 or 1"},
         {"detectBlanks 7", "Lyra1Node 0 7" + good.substr(13),
          "Lyra1Node:408: CHECK FAILED: \"detectBlanks == 0 || detectBlanks == 1\" Lyra1Node, while loading state: "
          "Wrong value for Lyra1Node detectBlanks parameter  - Should be 0 or 1"},
         {"no grouper", good.substr(0, good.find("Grouper17")), "Lyra1Grouper:1084"},
         {"nothing", "", "Lyra1Node:393"},
         {"groups naming coincidences the pooler does not have",
          good.substr(0, good.find("TAM4")) +
              "TAM4 1 1 0 sm_csr_1.5 9 3 3 0 0 0 0  1 0 0 0 0 0 0 0  sm_csr_1.5 6 0 0 0 1 1 2 0 1  0 0 ",
          "Lyra1Node:427: CHECK FAILED: \"span <= pooler->getNCoincidences()\" Lyra1Node, while loading state: "
          "Groups need 3 coincidences - The pooler has 0"}});
}

TEST_F(Lyra1NodeTest, NodeSpec) {
    // getNodeSpec returns the same pointer on every call.
    HZM_NodeSpec* spec = Lyra1Node::getNodeSpec();
    EXPECT_EQ(Lyra1Node::getNodeSpec(), spec);
    EXPECT_EQ(spec->multiNode, 0u);
    ASSERT_EQ(spec->inputCount, 1u);
    EXPECT_STREQ(spec->inputs[0].name, "bottomUpIn");
    EXPECT_EQ(spec->inputs[0].runtimeFlag, 1);
    ASSERT_EQ(spec->outputCount, 1u);
    EXPECT_STREQ(spec->outputs[0].name, "bottomUpOut");
    ASSERT_EQ(spec->commandCount, 6u);
    EXPECT_STREQ(spec->commands[0].name, "pruneCoincidences");
    EXPECT_STREQ(spec->commands[5].name, "setLearning");
    ASSERT_EQ(spec->parameterCount, 27u);
    EXPECT_EQ(std::string(spec->description).compare(0, 34, "Represents the main learning node."), 0);
    // This counts the parameters whose accessMode is 7, and 11 of the 27 are.
    int creation = 0;
    for (UInt i = 0; i < spec->parameterCount; ++i)
        if (spec->parameters[i].accessMode == 7) ++creation;
    EXPECT_EQ(creation, 11);
    EXPECT_STREQ(spec->parameters[17].name, "sigma");
    EXPECT_STREQ(spec->parameters[17].defaultValue, "0.40824829047");
    EXPECT_EQ(spec->parameters[17].dataType, 5u);
    EXPECT_STREQ(spec->parameters[26].name, "tbiCellWeights");
    EXPECT_EQ(spec->parameters[6].constraints, nullptr);
}

TEST_F(Lyra1NodeTest, MissingCreationParameters) {
    hvxrt::NodeConfig cfg = config();
    // Without temporalPoolerAlgorithm, createInitialState fails with an error log and no report.
    cfg.params.erase("temporalPoolerAlgorithm");
    auto n = rt.newNode("Lyra1Node", cfg);
    EXPECT_EQ(n->createInitialState(), -1);
    EXPECT_EQ(rt.logs(hvxrt::Level::error).back().line, 120);
    EXPECT_TRUE(rt.reports().empty());

    hvxrt::NodeConfig bad = config();
    // The grouper refuses 4294967295 for topNeighbors at creation too, not only through
    // setParameter.
    bad.params["topNeighbors"] = "4294967295";
    EXPECT_EQ(rt.newNode("Lyra1Node", bad)->createInitialState(), -1);
}

TEST(Lyra1NodePluginTest, RunsThroughTheLoadedPlugin) {
    // This test has its own Runtime, without the fixture, and loads the built plugin library
    // instead of the linked entry point.
    hvxrt::Runtime rt;
    rt.load(PALLIDEX_PATH);
    ASSERT_NE(rt.initPlugin(), nullptr);
    ASSERT_GE(rt.types().size(), 2u);
    // Lyra1Node is the second type the plugin registers.
    EXPECT_EQ(rt.types()[1].name, "Lyra1Node");
    auto n = rt.makeNode("Lyra1Node", config("tbi"));
    for (const std::vector<float>& x : {A, B, A, B, Blank, C, C}) {
        n->input("bottomUpIn") = x;
        n->compute();
    }
    // Setting learningMode to 0 switches to inference, so the following compute of A fills the
    // group elements.
    n->setParameter("learningMode", "0");
    n->input("bottomUpIn") = A;
    n->compute();
    EXPECT_EQ(n->getParameter("groupCount"), "2");
    EXPECT_GT(n->output("bottomUpOut")[2], 0.0f);
    const std::string saved = n->saveState();
    auto back = rt.makeNodeFromState("Lyra1Node", config("tbi"), saved);
    EXPECT_EQ(back->saveState(), saved);
    EXPECT_TRUE(rt.reports().empty());
}

} // namespace

TEST_F(Lyra1NodeTest, AFailedInitLeavesNothingHalfLoaded) {
    // An inference state whose groups name coincidences its pooler lacks: refused at 427.
    auto learned = make();
    learnTwoGroups(*learned);
    learned->setParameter("inferenceMode", "1");
    std::string state = learned->saveState();
    ASSERT_EQ(state.compare(0, 12, "Lyra1Node 1 "), 0);
    const std::string pooler = "SpatialPooler15 0 0 1 1 -0.5 1 2 3 6 csr01 8 0 6 0 2 ";
    // The learned grouper and TAM are kept, but the pooler is replaced with a fresh one that has
    // no coincidences. The groups then need 3 coincidences where the pooler has 0.
    state = "Lyra1Node 1 1 " + pooler + state.substr(state.find("Grouper17"));
    // loadAnyway keeps the node even though init fails, so the calls below can be checked against
    // a node that never finished loading.
    auto n = lyra1_test::loadAnyway(rt, "Lyra1Node", config(), state);
    EXPECT_TRUE(contains(lastReport(), "Lyra1Node:427:")) << lastReport();
    // The runtime keeps calling it: every call is refused, nothing is saved.
    expectReport([&] { n->compute(); }, 301, "Cannot call compute() before Lyra1Node has been initialized.",
                 "Lyra1Node");
    expectReport([&] { n->saveState(); }, 436, "Cannot call saveState() before", "Lyra1Node");
    expectReport([&] { n->getParameter("groupCount"); }, 611, "Cannot call getParameter() before", "Lyra1Node");
    expectReport([&] { n->setParameter("inferenceMode", "1"); }, 464, "Cannot call setParameter() before", "Lyra1Node");
    expectReport([&] { n->execute({"computeGroups"}); }, 861, "Cannot call execute() before", "Lyra1Node");

    // A second init of a loaded node is refused and keeps what the node had (its mode too), on the
    // new node info's ports: wired before the state check, the node computes on with them.
    const std::string saved = learned->saveState();
    learned->output("bottomUpOut").assign(4, 9.0f);
    feed(*learned, {A});
    const std::vector<float> inferred = learned->output("bottomUpOut");
    // The second init is refused because the pooler and grouper exist. The ports are still rewired
    // from the new config, and the mode and state stay as they were.
    expectReport([&] { learned->init(config()); }, 385, "Pooler and Grouper should not be instantiated yet",
                 "Lyra1Node");
    EXPECT_EQ(learned->saveState(), saved);
    EXPECT_EQ(learned->getParameter("inferenceMode"), "1");
    learned->output("bottomUpOut").assign(4, 9.0f);
    rt.clearLogs();
    feed(*learned, {A});
    // The node computes on the rewired ports exactly as it did before the refused init.
    EXPECT_EQ(learned->output("bottomUpOut"), inferred);
    EXPECT_EQ(lastReport(), "no report");
    // An output 2 wider than its groups were sized for serves the state: the node takes the group
    // limit from it and computes on it as a node loaded from its own save there does.
    expectReport([&] { learned->init(config("maxProp", 6)); }, 385, "Pooler and Grouper should not be instantiated yet",
                 "Lyra1Node");
    // A node loaded from the same save with six outputs is the reference the rewired node must
    // match.
    auto wider = rt.makeNodeFromState("Lyra1Node", config("maxProp", 6), saved);
    EXPECT_EQ(learned->saveState(), wider->saveState());
    rt.clearLogs();
    feed(*learned, {A, B});
    feed(*wider, {A, B});
    EXPECT_EQ(learned->output("bottomUpOut"), wider->output("bottomUpOut"));
    EXPECT_EQ(lastReport(), "no report");
    // One with room for fewer than its 2 groups: no ports, until ports that serve the state come
    // again.
    const std::string fed = learned->saveState();
    // Two outputs leave room for one group while the state has two, so the node is left without
    // ports and computing is refused.
    expectReport([&] { learned->init(config("maxProp", 2)); }, 385, "Pooler and Grouper should not be instantiated yet",
                 "Lyra1Node");
    expectReport([&] { learned->compute(); }, 301, "Cannot call compute() before", "Lyra1Node");
    EXPECT_EQ(learned->saveState(), fed);
    // Wiring itself fails (no bottomUpOut): no ports either.
    hvxrt::NodeConfig noOutput = config();
    noOutput.outputs.clear();
    // Without bottomUpOut, the wiring fails before the state check.
    expectReport([&] { learned->init(noOutput); }, 239, "Couldn't find output bottomUpOut.", "Lyra1Node");
    expectReport([&] { learned->compute(); }, 301, "Cannot call compute() before", "Lyra1Node");
    EXPECT_EQ(learned->saveState(), fed);
    // Ports that fit the state again bring compute back, with the same inferred output as before.
    expectReport([&] { learned->init(config()); }, 385, "Pooler and Grouper should not be instantiated yet",
                 "Lyra1Node");
    learned->output("bottomUpOut").assign(4, 9.0f);
    rt.clearLogs();
    feed(*learned, {A});
    EXPECT_EQ(learned->output("bottomUpOut"), inferred);
    EXPECT_EQ(lastReport(), "no report");
}

TEST_F(Lyra1NodeTest, ChildrenThatChangeAfterInitAreRefusedBeforeTheirCopy) {
    // The state is made over widths {2, 2} with three outputs.
    const std::string state = make(config("maxProp", 3, {2, 2}))->saveState();
    // Each case lists new child widths and the report location expected when they change after
    // init. {2, 2}, the widths the state was made with, expects 0.
    const lyra1_test::ChildChange cases[] = {
        {{3, 2}, 314}, {{2, 1}, 314}, {{2, 2, 1}, 311}, {{2}, 316}, {{2, 2}, 0},
    };
    for (const lyra1_test::ChildChange& c : cases)
        EXPECT_EQ(c.line, lyra1_test::lineAfterChildrenBecome<Lyra1Node>("Lyra1Node", "bottomUpOut", state, c.sizes))
            << c.sizes.size();
}

TEST_F(Lyra1NodeTest, MaxDistanceIsFiniteWhereverItEnters) {
    auto n = make();
    // 1e39 is beyond the largest float, so all three values are not finite as floats. Each is
    // refused by setParameter and, at creation, by an error log.
    for (const char* value : {"inf", "1e39", "-inf"}) {
        expectReport([&] { n->setParameter("maxDistance", value); }, 523,
                     "Invalid value for maxDistance: ", "Lyra1Node");
        auto fresh = rt.newNode("Lyra1Node", config().param("maxDistance", value));
        EXPECT_EQ(fresh->createInitialState(), -1) << value;
        EXPECT_EQ(rt.logs(hvxrt::Level::error).back().line, 63) << value;
    }
    // What is taken, saved and loaded again, saves the same bytes.
    rt.clearLogs();
    // 3.4028235e38 is the largest finite float. With sigma set to 1e39, each accepted value must
    // save and load back to the same bytes.
    for (const char* value : {"3.4028235e38", "1e38", "0"}) {
        n->setParameter("maxDistance", value);
        n->setParameter("sigma", "1e39");
        auto back = rt.makeNodeFromState("Lyra1Node", config(), n->saveState());
        EXPECT_EQ(back->saveState(), n->saveState()) << value;
    }
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
}
