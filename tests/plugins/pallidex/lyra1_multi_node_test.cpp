// Lyra1MultiNode through the runtime stand-in: one node object for several runtime nodes, a
// Lyra1Node per node behind it, each with its own slices of input, output and state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "plugins/pallidex/Lyra1MultiNode.hpp"
#include "plugins/pallidex/Lyra1MultiNodeHelpers.hpp"
#include "tests/plugins/pallidex/Lyra1TestSupport.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"
#include "tests/plugins/pallidex/NodeTypeCases.hpp"

// The plugin's entry point is declared with C linkage so that rt.initPlugin can call it to
// register the plugin's node types.
extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

// Per node two children of width 3 (element 0 of each is that child's blank score), 4 outputs.
const std::vector<float> A = {0, 1, 0, 0, 0, 1};
// A gives child 0 the winner at element 1 and child 1 at element 2, and B swaps them. A baby fed A
// then B therefore learns two coincidences, B twice learns one, and all zeros learn none.
const std::vector<float> B = {0, 0, 1, 0, 1, 0};

using node_test::lyra1Params;

// Every node reads two children of 3 and writes 4 outputs. The per-node layout places node k's
// input at elements 6k to 6k+5, which is the offset feed() relies on.
hvxrt::NodeConfig layer(uint32_t nodes) {
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(nodes, {3, 3}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, 4));
    return lyra1Params(cfg);
}

// A lone Lyra1Node over the same two children, used as the reference each baby should match.
hvxrt::NodeConfig single() {
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", {3, 3}).output("bottomUpOut", 4);
    return lyra1Params(cfg);
}

// The "<multiple>" form of one value per node.
std::string multiple(const std::vector<std::pair<int, std::string>>& values) {
    // Each value adds ":index:length:text". For example, {{0,"2"},{2,"0"}} gives
    // "<multiple>:0:1:2:2:1:0".
    std::string s = "<multiple>";
    for (const auto& v : values)
        s += ":" + std::to_string(v.first) + ":" + std::to_string(v.second.size()) + ":" + v.second;
    return s;
}

// The multi-node state of the given baby states.
std::string multiState(int cloned, const std::vector<std::string>& states) {
    // The header is the cloned flag and the number of states, followed by " length state" for each
    // state. For example, multiState(0, {"ab"}) gives "0 1 2 ab".
    std::string s = std::to_string(cloned) + " " + std::to_string(states.size());
    for (const std::string& t : states)
        s += " " + std::to_string(t.size()) + " " + t;
    return s;
}

class Lyra1MultiNodeTest : public node_test::NodeTest {
protected:
    void SetUp() override { rt.initPlugin(&HZM_initPlugin); }

    std::unique_ptr<hvxrt::Node> make(const hvxrt::NodeConfig& cfg) { return rt.makeNode("Lyra1MultiNode", cfg); }

    // Sets node k's six inputs and computes.
    static void feed(hvxrt::Node& n, const std::vector<std::vector<float>>& perNode) {
        // Inputs of nodes past perNode's size keep their previous values. One compute then runs
        // every enabled baby.
        std::vector<float>& in = n.input("bottomUpIn");
        for (size_t k = 0; k < perNode.size(); ++k)
            std::copy(perNode[k].begin(), perNode[k].end(), in.begin() + 6 * k);
        n.compute();
    }
};

// Even over three nodes, the initial state holds a single baby state behind "0 1", and that baby
// state equals a plain Lyra1Node's initial state.
TEST_F(Lyra1MultiNodeTest, InitialStateIsOneLyra1NodeStateBehindTheHeader) {
    auto multi = rt.newNode("Lyra1MultiNode", layer(3));
    ASSERT_EQ(multi->createInitialState(), 0);
    auto lyra = rt.newNode("Lyra1Node", layer(3));
    ASSERT_EQ(lyra->createInitialState(), 0);
    EXPECT_EQ(multi->state(), multiState(0, {lyra->state()}));
    const std::string head = "0 1 " + std::to_string(lyra->state().size()) + " Lyra1Node 0 1 SpatialPooler15 ";
    EXPECT_EQ(multi->state().compare(0, head.size(), head), 0) << multi->state();
}

// A made node saves one state per baby, and each one equals the saved state of a lone Lyra1Node
// over two children of 3.
TEST_F(Lyra1MultiNodeTest, EveryBabyStartsFromTheInitialStateOverItsOwnChildren) {
    auto multi = make(layer(3));
    // Each baby's pooler now has its own two children, as a lone Lyra1Node over them would.
    const std::string alone = rt.makeNode("Lyra1Node", single())->saveState();
    EXPECT_EQ(multi->saveState(), multiState(0, {alone, alone, alone}));
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
}

// Node 0 (A then B) learns 2, node 1 (B twice) learns 1, and node 2 (zeros) learns 0. A set
// answers only its own nodes, in its own order, and an empty set answers nothing. Reloading
// reproduces the state byte for byte. Babies 0 and 1 learned differently, so their matrices
// differ.
TEST_F(Lyra1MultiNodeTest, EachBabyLearnsAndReloadsItsOwnState) {
    auto multi = make(layer(3));
    feed(*multi, {A, B, std::vector<float>(6, 0)});
    feed(*multi, {B, B, std::vector<float>(6, 0)});
    EXPECT_EQ(multi->getParameter("coincidenceCount"), multiple({{0, "2"}, {1, "1"}, {2, "0"}}));
    // Exactly the nodes of the set, in its order.
    EXPECT_EQ(multi->getParameter("coincidenceCount", hvxrt::NodeSet({{0, 1}, {2, 1}})),
              multiple({{0, "2"}, {2, "0"}}));
    EXPECT_EQ(multi->getParameter("coincidenceCount", hvxrt::NodeSet()), "");

    const std::string saved = multi->saveState();
    auto again = rt.makeNodeFromState("Lyra1MultiNode", layer(3), saved);
    EXPECT_EQ(again->saveState(), saved);
    EXPECT_EQ(again->getParameter("coincidenceMatrix", hvxrt::NodeSet({{1, 1}})),
              multi->getParameter("coincidenceMatrix", hvxrt::NodeSet({{1, 1}})));
    EXPECT_NE(again->getParameter("coincidenceMatrix", hvxrt::NodeSet({{0, 1}})),
              again->getParameter("coincidenceMatrix", hvxrt::NodeSet({{1, 1}})));
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
}

// With the flag at 1, the save holds baby 0's state alone, and every reloaded baby starts from it
// with count 2. In matrix0, "<multiple>:0:" spans 13 characters, so the first ':' found from index
// 13 ends the length field, and the text after it is baby 0's bare matrix. The invalid value "x"
// is reported as a failed int read.
TEST_F(Lyra1MultiNodeTest, ClonedNodesSaveOneStateThatEveryBabyStartsFrom) {
    auto multi = make(layer(3));
    EXPECT_EQ(multi->getParameter("clonedNodes"), "0");
    feed(*multi, {A, B, B});
    feed(*multi, {B, B, B});
    multi->setParameter("clonedNodes", "1");
    EXPECT_EQ(multi->getParameter("clonedNodes"), "1");
    const std::string saved = multi->saveState();
    ASSERT_EQ(saved.compare(0, 4, "1 1 "), 0);
    auto again = rt.makeNodeFromState("Lyra1MultiNode", layer(3), saved);
    EXPECT_EQ(again->getParameter("coincidenceCount"), multiple({{0, "2"}, {1, "2"}, {2, "2"}}));
    const std::string matrix0 = multi->getParameter("coincidenceMatrix", hvxrt::NodeSet({{0, 1}}));
    EXPECT_EQ(again->getParameter("coincidenceMatrix", hvxrt::NodeSet({{2, 1}})),
              multiple({{2, matrix0.substr(matrix0.find(':', 13) + 1)}}));
    EXPECT_EQ(again->getParameter("clonedNodes"), "1");
    multi->setParameter("clonedNodes", "x");
    EXPECT_EQ(rt.reports().back().line, 314);
    EXPECT_EQ(rt.reports().back().message, "CHECK FAILED: \"buf.read(int_param) == 0\" Lyra1MultiNode, while setting "
                                           "parameter: Unable to read clonedNodes0 - should be int");
}

TEST_F(Lyra1MultiNodeTest, OnlyEnabledBabiesCompute) {
    auto multi = make(layer(3));
    // The value text is not used; only the set decides which babies compute.
    multi->setParameter("hzm_enabledNodeSet", "ignored", hvxrt::NodeSet({{1, 1}}));
    std::vector<float> withScores = A;
    // Both children get a nonzero blank score here. Only baby 1 learns, and the disabled babies'
    // outputs stay zero. An empty enabled set then stops every baby, so feeding B changes no
    // count.
    withScores[0] = withScores[3] = 0.5f; // the children's blank scores
    feed(*multi, {withScores, withScores, withScores});
    EXPECT_EQ(multi->getParameter("coincidenceCount"), multiple({{0, "0"}, {1, "1"}, {2, "0"}}));
    EXPECT_EQ(multi->outputOf("bottomUpOut", 0), std::vector<float>(4, 0));
    EXPECT_NE(multi->outputOf("bottomUpOut", 1)[0], 0.0f);
    EXPECT_EQ(multi->outputOf("bottomUpOut", 2), std::vector<float>(4, 0));
    // The set answers no getParameter of its own.
    EXPECT_EQ(multi->getParameter("hzm_enabledNodeSet"), "");
    multi->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet());
    feed(*multi, {B, B, B});
    EXPECT_EQ(multi->getParameter("coincidenceCount"), multiple({{0, "0"}, {1, "1"}, {2, "0"}}));
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
}

TEST_F(Lyra1MultiNodeTest, ParametersAndCommandsReachTheBabiesOfTheSet) {
    auto multi = make(layer(3));
    feed(*multi, {A, A, A});
    feed(*multi, {B, B, B});
    // Every baby reads the value from the start of the buffer.
    multi->setParameter("learningMode", "0", hvxrt::NodeSet({{0, 2}}));
    EXPECT_EQ(multi->getParameter("inferenceMode"), multiple({{0, "1"}, {1, "1"}, {2, "0"}}));
    rt.clearLogs();
    // The set lists baby 2 before baby 0. Baby 0 is already in inference, so it only warns; the
    // expectation is the third warning since the logs were cleared.
    EXPECT_EQ(multi->execute({"setLearning", "0"}, hvxrt::NodeSet({{2, 1}, {0, 1}})), "");
    EXPECT_EQ(multi->getParameter("inferenceMode"), multiple({{0, "1"}, {1, "1"}, {2, "1"}}));
    // Baby 2 switched, baby 0 only warned that it already had: both read the same arguments.
    ASSERT_EQ(rt.logs(hvxrt::Level::warning).size(), 3u);
    EXPECT_EQ(rt.logs(hvxrt::Level::warning)[2].message,
              "Lyra1Node, while switching to flash inference: Already in Inference mode.");
    EXPECT_EQ(multi->execute({"resetHistory"}, hvxrt::NodeSet()), "");
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
    // An argument a baby refuses leaves every baby's history and counts as they were.
    const std::string learned = multi->saveState();
    EXPECT_TRUE(contains(failureOf([&] {
                             multi->execute({"resetHistory", "x"}, hvxrt::NodeSet({{0, 3}}));
                         }),
                         "Lyra1Node:904: Lyra1Node, while executing command: resetHistory does not accept "
                         "argument: x"));
    EXPECT_EQ(multi->saveState(), learned);
    rt.clearLogs();
    // A baby refuses what it could not save and load back.
    expectReport(
        [&] {
            multi->setParameter("maxDistance", "inf", hvxrt::NodeSet({{1, 1}}));
        },
        523, "Invalid value for maxDistance: inf", "Lyra1Node");
    // The refused value leaves baby 1's maxDistance at 0.
    EXPECT_EQ(multi->getParameter("maxDistance", hvxrt::NodeSet({{1, 1}})), multiple({{1, "0"}}));
}

// The 9 inputs hold c0 = [0,3), c1 = [3,6) and c2 = [6,9). Node 0 reads c2 then c0, giving {0,0,1}
// followed by {0,1,0}, the same as alone's input. Node 1 reads c1 = {0,0,1}, the same as lone's
// input.
TEST_F(Lyra1MultiNodeTest, BabiesTakeChildrenInAnyOrderAndShareThem) {
    // Child ranges c0, c1, c2; node 0 reads c2 then c0, node 1 only c1.
    hvxrt::NodeConfig cfg;
    cfg.inputLayout("bottomUpIn", {3, 3, 3}, {{{6, 3}, {0, 3}}, {{3, 3}}}).outputPerNode("bottomUpOut", {4, 4});
    auto multi = make(lyra1Params(cfg));
    std::vector<float>& in = multi->input("bottomUpIn");
    in = {0, 1, 0, 0, 0, 1, 0, 0, 1};
    multi->compute();

    auto alone = rt.makeNode("Lyra1Node", single());
    alone->input("bottomUpIn") = {0, 0, 1, 0, 1, 0};
    alone->compute();
    const std::string expected = alone->getParameter("coincidenceMatrix");
    EXPECT_EQ(multi->getParameter("coincidenceMatrix", hvxrt::NodeSet({{0, 1}})), multiple({{0, expected}}));
    // Node 1 has one child: its baby got a pooler over one child of 3.
    hvxrt::NodeConfig one;
    one.input("bottomUpIn", {3}).output("bottomUpOut", 4);
    auto lone = rt.makeNode("Lyra1Node", lyra1Params(one));
    lone->input("bottomUpIn") = {0, 0, 1};
    lone->compute();
    EXPECT_EQ(multi->getParameter("coincidenceMatrix", hvxrt::NodeSet({{1, 1}})),
              multiple({{1, lone->getParameter("coincidenceMatrix")}}));
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
}

// Node 0 reads two children and node 1 reads one, so setting clonedNodes to 1 is refused. The flag
// stays 0 and the state does not change, and setting 0 is a no-op. A cloned state over these nodes
// is refused at init, both as one state and as a per-node state whose leading 0 is replaced by 1.
// Refused on an existing node, init keeps that node's flag and state.
TEST_F(Lyra1MultiNodeTest, NodesWithOtherChildrenAreNotCloned) {
    // Node 0 reads two children, node 1 one: one saved state cannot serve both.
    hvxrt::NodeConfig cfg;
    cfg.inputLayout("bottomUpIn", {3, 3, 3}, {{{6, 3}, {0, 3}}, {{3, 3}}}).outputPerNode("bottomUpOut", {4, 4});
    auto multi = make(lyra1Params(cfg));
    multi->input("bottomUpIn") = {0, 1, 0, 0, 0, 1, 0, 0, 1};
    multi->compute();
    const std::string saved = multi->saveState();
    const std::string unlike = "the children of node 1 differ from those of node 0";
    expectReport(
        [&] { multi->setParameter("clonedNodes", "1"); }, 316,
        "Lyra1MultiNode, while setting parameter: clonedNodes 1 needs nodes with the same children, but " + unlike,
        "Lyra1MultiNode");
    EXPECT_EQ(multi->getParameter("clonedNodes"), "0");
    EXPECT_EQ(multi->saveState(), saved);
    multi->setParameter("clonedNodes", "0");
    EXPECT_EQ(multi->saveState(), saved);

    const std::string fresh = rt.makeNode("Lyra1Node", single())->saveState();
    const std::string refused =
        "Lyra1MultiNode, in init: a cloned state needs nodes with the same children, but " + unlike;
    node_test::expectRefused(rt, "Lyra1MultiNode", cfg,
                             {{"one state, nothing learned", multiState(1, {fresh}), refused},
                              {"a state per node", "1" + saved.substr(1), refused}});
    // Refused there by a node that stood, the cloned flag stays as it was.
    multi->setState("1" + saved.substr(1));
    expectReport([&] { multi->init(cfg); }, 212, refused, "Lyra1MultiNode");
    EXPECT_EQ(multi->getParameter("clonedNodes"), "0");
    EXPECT_EQ(multi->saveState(), saved);
}

TEST_F(Lyra1MultiNodeTest, ALearnedStateOverOtherChildrenIsRefused) {
    auto multi = make(layer(2));
    feed(*multi, {A, B});
    const std::string learned = multi->saveState();
    hvxrt::NodeConfig other;
    other.inputPerNode("bottomUpIn", {{3, 3}, {2, 4}}).outputPerNode("bottomUpOut", {4, 4});
    // feed gave node 1 the input B, so its saved state has a coincidence. Its children change from
    // {3,3} to {2,4}, and init refuses that baby because its learned coincidences were over the
    // old children.
    EXPECT_THROW(rt.makeNodeFromState("Lyra1MultiNode", lyra1Params(other), learned), std::runtime_error);
    EXPECT_EQ(rt.reports().back().line, 210);
    EXPECT_EQ(rt.reports().back().message,
              "CHECK FAILED: \"old.getNCoincidences() == 0 && baby.getGrouper()->getTam().nCoincidences() == 0\" "
              "Lyra1MultiNode, in init: the children of node 1 differ from those of its state, which has learned "
              "coincidences over them");
}

// One corrupt multi-node state and the reported line of the check expected to refuse it.
struct BadState {
    const char* name;
    std::string state;
    int32_t line;
};

// len is a real baby state's length, so each case breaks only the part it names. The count must be
// 1 or the node count, which is why 2 over three nodes fails. A 20-digit length overflows 64 bits,
// and the largest 64-bit length runs past the end.
TEST_F(Lyra1MultiNodeTest, CorruptStatesFailWithInvalidState) {
    const std::string baby = rt.makeNode("Lyra1Node", single())->saveState();
    const std::string len = std::to_string(baby.size());
    const BadState cases[] = {
        {"empty", "", 140},
        {"no flag", "x 1", 140},
        {"flag only", "0", 141},
        {"no blank after the flag", "0x1", 142},
        {"no count", "0 ", 144},
        {"count neither 1 nor the node count", "0 2 " + len + " " + baby, 146},
        {"no baby state", "0 1", 158},
        {"no blank before a length", "0 1x", 159},
        {"no length", "0 1 ", 160},
        {"length passes 64 bits", "0 1 99999999999999999999 x", 160},
        {"nothing after the length", "0 1 " + len, 161},
        {"no blank after the length", "0 1 " + len + "x", 162},
        {"length past the end", "0 1 " + std::to_string(baby.size() + 1) + " " + baby, 163},
        {"64-bit length", "0 1 18446744073709551615 " + baby, 163},
        {"second of three states missing", "0 3 " + len + " " + baby, 158},
    };
    for (const BadState& c : cases) {
        SCOPED_TRACE(c.name);
        rt.clearLogs();
        EXPECT_THROW(rt.makeNodeFromState("Lyra1MultiNode", layer(3), c.state), std::runtime_error);
        ASSERT_FALSE(rt.reports().empty());
        EXPECT_EQ(rt.reports().back().file, "Lyra1MultiNode");
        EXPECT_EQ(rt.reports().back().line, c.line);
        EXPECT_NE(rt.reports().back().message.find("Lyra1MultiNode, in init: invalid state"), std::string::npos)
            << rt.reports().back().message;
    }
    // A well-formed header over a baby state its reader refuses.
    rt.clearLogs();
    // This header parses, so the failure comes from Lyra1Node's own reader of the baby state
    // rather than from the multi-node.
    EXPECT_THROW(rt.makeNodeFromState("Lyra1MultiNode", layer(1), "0 1 5 Lyra2"), std::runtime_error);
    EXPECT_EQ(rt.reports().back().file, "Lyra1Node");
    EXPECT_EQ(rt.reports().back().line, 393);
}

TEST_F(Lyra1MultiNodeTest, NothingRunsBeforeASuccessfulInit) {
    auto node = rt.newNode("Lyra1MultiNode", layer(3));
    ASSERT_TRUE(node->create());
    // A state whose third baby fails: the first two were built, none was taken on.
    const std::string baby = rt.makeNode("Lyra1Node", single())->saveState();
    const std::string len = std::to_string(baby.size());
    // The third baby's length 4 covers "junk", which the baby reader refuses, so init fails after
    // two babies were built.
    node->setState("0 3 " + len + " " + baby + " " + len + " " + baby + " 4 junk");
    for (bool initFirst : {false, true}) {
        SCOPED_TRACE(initFirst);
        if (initFirst) node->init();
        rt.clearLogs();
        // An uninitialized node saves no bytes. The five calls in this loop each report that the
        // node is not initialized, in call order. The same holds both before any init and after a
        // failed one.
        EXPECT_EQ(node->saveState(), "");
        node->compute();
        EXPECT_EQ(node->getParameter("coincidenceCount"), "");
        node->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet({{0, 1}}));
        node->execute({"resetHistory"});
        ASSERT_EQ(rt.reports().size(), 5u);
        const int lines[] = {262, 225, 332, 302, 362};
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(rt.reports()[i].line, lines[i]);
            EXPECT_NE(rt.reports()[i].message.find("before Lyra1MultiNode has been initialized."), std::string::npos);
        }
    }
}

TEST_F(Lyra1MultiNodeTest, AFailedInitKeepsTheBabiesItHad) {
    auto multi = make(layer(2));
    feed(*multi, {A, B});
    const std::string saved = multi->saveState();
    // A state with two baby states of "junk" over two nodes fails in the baby reader. The node
    // keeps its earlier babies, state and counts, and computes on afterwards.
    multi->setState("0 2 4 junk");
    expectReport([&] { multi->init(layer(2)); }, 393, "Should start with 'Lyra1Node'", "Lyra1Node");
    EXPECT_EQ(multi->saveState(), saved);
    EXPECT_EQ(multi->getParameter("coincidenceCount"), multiple({{0, "1"}, {1, "1"}}));
    // On a second node info that lays out the same babies, it computes on.
    rt.clearLogs();
    feed(*multi, {B, A});
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
    const std::string fed = multi->saveState();
    // The cloned flag it had stays with a refused state.
    multi->setParameter("clonedNodes", "1");
    multi->setState("0 2 4 junk");
    expectReport([&] { multi->init(layer(2)); }, 393, "Should start with 'Lyra1Node'", "Lyra1Node");
    EXPECT_EQ(multi->getParameter("clonedNodes"), "1");
    multi->setParameter("clonedNodes", "0");
    EXPECT_EQ(multi->saveState(), fed);
    // Another node count: its runtime records went with the call, and compute waits for ports that
    // serve the babies.
    multi->setState("0 1 4 junk");
    expectReport([&] { multi->init(layer(3)); }, 393, "Should start with 'Lyra1Node'", "Lyra1Node");
    expectReport([&] { multi->compute(); }, 226, "Cannot call compute() before", "Lyra1MultiNode");
    EXPECT_EQ(multi->saveState(), fed);
    multi->setState(saved);
    rt.clearLogs();
    multi->init(layer(2));
    feed(*multi, {B, A});
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
    // Three nodes whose third has no children and no output share lay out the two babies' input and
    // output as before, but they are not the babies' nodes: no ports.
    const std::string twoNodes = multi->saveState();
    hvxrt::NodeConfig three;
    three.inputLayout("bottomUpIn", {3, 3, 3, 3}, {{{0, 3}, {3, 3}}, {{6, 3}, {9, 3}}, {}})
        .outputLayout("bottomUpOut", 8, {4, 4, 0});
    // This state holds two baby states, but the layout has three nodes, so the state-count check
    // fails even though the slices match the old babies.
    expectReport([&] { multi->init(lyra1Params(three)); }, 146, "invalid state", "Lyra1MultiNode");
    expectReport([&] { multi->compute(); }, 226, "Cannot call compute() before", "Lyra1MultiNode");
    EXPECT_EQ(multi->saveState(), twoNodes);
}

TEST_F(Lyra1MultiNodeTest, NodeSetsNamingOtherNodesAreRefusedBeforeAnyBabyActs) {
    auto multi = make(layer(3));
    feed(*multi, {A, A, A});
    const std::string before = multi->saveState();
    // Node 3 is past nodes 0 to 2, so the call is refused before baby 0 acts, and saveState is
    // unchanged.
    multi->setParameter("learningMode", "0", hvxrt::NodeSet({{0, 1}, {3, 1}}));
    EXPECT_EQ(rt.reports().back().line, 290);
    EXPECT_EQ(rt.reports().back().message,
              "CHECK FAILED: \"range.count == 0 || UInt64(range.first) + range.count <= babies_.size()\" "
              "Lyra1MultiNode, while setting parameter: the node set names nodes 3 to 3 of 3");
    EXPECT_EQ(multi->saveState(), before);
    EXPECT_EQ(multi->getParameter("coincidenceCount", hvxrt::NodeSet({{2, 2}})), "");
    EXPECT_EQ(rt.reports().back().line, 290);
    // The bound is summed in 64 bits. 4294967295 + 2 gives 4294967297, which is above 3; a 32-bit
    // sum would wrap to 1 and pass.
    multi->execute({"resetHistory"}, hvxrt::NodeSet({{0xffffffffu, 2}}));
    EXPECT_EQ(rt.reports().back().line, 290);
    multi->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet({{1, 3}}));
    EXPECT_EQ(rt.reports().back().line, 290);
    // An empty range names nothing, wherever it starts.
    rt.clearLogs();
    // The empty range {7,0} is skipped, so only baby 1 answers.
    EXPECT_EQ(multi->getParameter("coincidenceCount", hvxrt::NodeSet({{7, 0}, {1, 1}})), multiple({{1, "1"}}));
    multi->compute(); // the enabled set is still every baby
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
}

TEST_F(Lyra1MultiNodeTest, AFailedWriteFailsTheSave) {
    auto multi = make(layer(2));
    hvxrt::WriteBuffer out;
    out.failWrites(true);
    // Writes into this buffer fail. saveState through the C handle reports that failure, and so
    // does getParameter. createInitialState returns -1 on its own failing buffer.
    multi->handle()->saveState(multi->handle(), out.record());
    ASSERT_FALSE(rt.reports().empty());
    EXPECT_EQ(rt.reports().back().line, 266);
    multi->handle()->getParameter(multi->handle(), "clonedNodes", out.record(), nullptr);
    EXPECT_EQ(rt.reports().back().line, 345);
    EXPECT_EQ(rt.reports().back().message,
              "CHECK FAILED: \"res >= 0\" Lyra1MultiNode, while getting parameter: Could not retrieve 'clonedNodes'");

    auto fresh = rt.newNode("Lyra1MultiNode", layer(2));
    hvxrt::WriteBuffer state;
    state.failWrites(true);
    const HZM_NodeTypeRecord& type = rt.findType("Lyra1MultiNode")->record;
    EXPECT_EQ(type.createInitialState(fresh->initialStateInfoRecord(), state.record(), &hvxrt::Runtime::reportFunction),
              -1);
}

// A runtime whose ranges change after init, built from the in-memory maps.
struct ShiftingInfo : hzm::INodeInfo {
    // The initializer list relies on declaration order. The input and output vectors come before
    // outputs, and state comes before buffer, so their data pointers are set by the time they are
    // used. The two input ranges cover elements 0 to 2 and 3 to 5, and the single output range
    // covers 4 elements.
    ShiftingInfo(const std::string& s)
        : outputs(output.data(), 4), state(s), buffer(state.data(), hzm::Size(s.size())) {
        inputs.entry_.ranges_.emplace_back(new BabyInputRange(input.data(), 3));
        inputs.entry_.ranges_.emplace_back(new BabyInputRange(input.data() + 3, 3));
    }
    const char* getNodeType() override { return "Lyra1MultiNode"; }
    Int32 getLogLevel() override { return 0; }
    hzm::IInput* getInput(const char*) override { return nullptr; }
    hzm::IOutput* getOutput(const char*) override { return nullptr; }
    hzm::IInputRangeMap* getInputRangeMap() override { return &inputs; }
    hzm::IOutputRangeMap* getOutputRangeMap() override { return &outputs; }
    hzm::IReadBuffer* getState() override { return &buffer; }
    // A count of one gives the node a single baby, and the state built in the test holds exactly
    // one baby state.
    UInt32 getMNNodeCount() override { return 1; }
    const HZM_NodeLayout* getInputLayout(const char*) override { return nullptr; }
    const UInt32* getOutputLayout(const char*) override { return nullptr; }

    std::vector<Real> input = std::vector<Real>(16, 0), output = std::vector<Real>(16, 0);
    BabyInputRangeMap inputs;
    BabyOutputRangeMap outputs;
    std::string state;
    MyReadBuffer buffer;
};

TEST_F(Lyra1MultiNodeTest, RangesThatGrewSinceInitAreRefused) {
    const std::string baby = rt.makeNode("Lyra1Node", single())->saveState();
    ShiftingInfo info(multiState(0, {baby}));
    Lyra1MultiNode node;
    node.init(info);
    std::copy(A.begin(), A.end(), info.input.begin());
    node.compute();
    // The vectors hold 16 elements, so the grown range still lies in valid memory. The refusal
    // comes from comparing against the sizes seen at init, not from a buffer bound. Restoring the
    // count to 3 lets compute pass again, and shrinking the output range to 3 is refused the same
    // way.
    info.inputs.entry_.ranges_[1]->count_ = 4;
    try {
        node.compute();
        ADD_FAILURE() << "no failure";
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.getLineNumber(), 231);
    }
    info.inputs.entry_.ranges_[1]->count_ = 3;
    node.compute();
    info.outputs.range_.count_ = 3;
    try {
        node.compute();
        ADD_FAILURE() << "no failure";
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.getLineNumber(), 241);
    }
}

TEST_F(Lyra1MultiNodeTest, ChildrenThatChangeAfterInitAreRefusedBeforeTheirCopy) {
    const std::string state = multiState(0, {rt.makeNode("Lyra1Node", single())->saveState()});
    // Each case gives the child sizes to switch to after init and the line the helper is expected
    // to return. The {2,2} case expects 0, the only case not paired with a reported line.
    const lyra1_test::ChildChange cases[] = {
        {{3, 2}, 231}, {{2, 1}, 232}, {{2, 2, 1}, 231}, {{2}, 232}, {{2, 2}, 0},
    };
    for (const lyra1_test::ChildChange& c : cases)
        EXPECT_EQ(c.line,
                  lyra1_test::lineAfterChildrenBecome<Lyra1MultiNode>("Lyra1MultiNode", "bottomUpOut", state, c.sizes))
            << c.sizes.size();
}

// Description and inputs are compared as pointers, so the multi-node reuses Lyra1Node's. The
// parameters keep Lyra1Node's names in the same order, followed by hzm_enabledNodeSet and
// clonedNodes. Asking for the spec again returns the same pointer.
TEST_F(Lyra1MultiNodeTest, SpecIsLyra1NodesWithTwoParametersMore) {
    const HZM_NodeSpec* child = rt.findType("Lyra1Node")->record.getNodeSpec();
    const HZM_NodeSpec* spec = rt.findType("Lyra1MultiNode")->record.getNodeSpec();
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->multiNode, 1u);
    EXPECT_EQ(spec->description, child->description);
    EXPECT_EQ(spec->inputs, child->inputs);
    EXPECT_EQ(spec->commandCount, 6u);
    ASSERT_EQ(spec->parameterCount, child->parameterCount + 2);
    for (uint32_t i = 0; i < child->parameterCount; ++i)
        EXPECT_EQ(spec->parameters[i].name, child->parameters[i].name);
    const HZM_ParameterSpec& enabled = spec->parameters[child->parameterCount];
    EXPECT_STREQ(enabled.name, "hzm_enabledNodeSet");
    EXPECT_EQ(enabled.dataType, 0u);
    EXPECT_EQ(enabled.elementCount, 0u);
    EXPECT_EQ(enabled.accessMode, 2u);
    EXPECT_STREQ(enabled.description, "called by the runtime when our set of enabled baby nodes changes");
    const HZM_ParameterSpec& cloned = spec->parameters[child->parameterCount + 1];
    EXPECT_STREQ(cloned.name, "clonedNodes");
    EXPECT_EQ(cloned.dataType, 2u);
    EXPECT_EQ(cloned.elementCount, 1u);
    EXPECT_EQ(cloned.accessMode, 3u);
    EXPECT_EQ(cloned.constraints, nullptr);
    EXPECT_EQ(cloned.defaultValue, nullptr);
    EXPECT_EQ(rt.findType("Lyra1MultiNode")->record.getNodeSpec(), spec);
}

} // namespace
