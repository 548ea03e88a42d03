// TemporalPoolerNode through the runtime stand-in, with several runtime nodes: the state text,
// learning with split rounds, grouping on the switch, inference, top-down, the cache, parameters
// and commands, and the same through the loaded plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "plugins/pallidex/TemporalPoolerNode.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"

// The plug-in's entry point, linked into this test binary: the fixture hands its address to the
// runtime so the node types register without a library being loaded, while the last test loads the
// built plug-in instead.
extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

// Three runtime nodes in one object, each with a four-element input (so a one-hot input names
// coincidence 0 to 3) and three output elements; feed and the literal input vectors below index
// node k's input at k * kWidth.
const uint32_t kNodes = 3, kWidth = 4, kOutputs = 3;

// Builds the configuration every test starts from: the defaults in p, with any entry of changes
// replacing the default of the same key or adding a new one.
hvxrt::NodeConfig config(const std::map<std::string, std::string>& changes = {}) {
    hvxrt::NodeConfig cfg;
    // The tests' defaults: one split round of window length 1 (which the split-round test shows
    // runs no round), no requested group count, a segment size of 0 and a penalty of -1, which the
    // state text shows resolved at creation.
    std::map<std::string, std::string> p = {
        {"clonedNodes", "0"},
        {"temporalPoolerAlgorithm", "maxProp"},
        {"transitionMemory", "1"},
        {"equalizeGroupSize", "0"},
        {"requestedGroupCount", "0"},
        {"sequencerWindowCount", "1"},
        {"sequencerWindowLength", "1"},
        {"sequencerModelComplexity", "0.1"},
        {"hzm_segmentSize", "0"},
        {"hzm_rescaleTBI", "1"},
        {"hzm_sequencer_maxPerStage", "100"},
        {"hzm_sequencer_maxCoincidenceSplitsPerRound", "0"},
        {"hzm_sequencer_handleSelfTransitions", "0"},
        {"hzm_largeGroupPenalty", "-1"}};
    for (const auto& c : changes)
        p[c.first] = c.second;
    // One input child of kWidth elements per node; the same layout serves topDownIn, so top-down
    // input and output have the input's width.
    std::vector<std::vector<uint32_t>> in(kNodes, std::vector<uint32_t>{kWidth});
    // resetIn is a single element for the whole object, not one per node, so a reset reaches every
    // node of the same compute.
    cfg.inputPerNode("bottomUpIn", in)
        .inputPerNode("topDownIn", in)
        .input("resetIn", {1})
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(kNodes, kOutputs))
        .outputPerNode("topDownOut", std::vector<uint32_t>(kNodes, kWidth));
    cfg.nodes(kNodes);
    for (const auto& e : p)
        cfg.param(e.first, e.second);
    return cfg;
}

// The per-node values of a "<multiple>" text, by node index.
std::map<uint32_t, std::string> perNode(const std::string& text) {
    // Reads "<multiple>" followed by ":node:length:value" entries; for "<multiple>:0:1:3:1:1:3"
    // the loop yields {0: "3", 1: "3"}.
    std::map<uint32_t, std::string> out;
    // Any other text, such as the plain "4" a shared getter gives, yields an empty map; so does
    // "<multiple>" with nothing after it, as the loop is never entered.
    if (text.compare(0, 10, "<multiple>") != 0) return out;
    size_t at = 10;
    while (at < text.size()) {
        // at sits on the colon before a node index: a is the colon that ends the index and b the
        // one that ends the length, both searched past at so the colon at at is not found again.
        const size_t a = text.find(':', at + 1), b = text.find(':', a + 1);
        const uint32_t node = uint32_t(std::stoul(text.substr(at + 1, a - at - 1)));
        const size_t len = std::stoul(text.substr(a + 1, b - a - 1));
        out[node] = text.substr(b + 1, len);
        // The value is skipped by its stated length, not by searching, so values holding colons,
        // spaces or newlines (such as the groups text) parse whole.
        at = b + 1 + len;
    }
    return out;
}

// Each node sees one-hot inputs: its winners in turn.
void feed(hvxrt::Node& n, const std::vector<std::vector<uint32_t>>& winnersPerStep, float reset = 0) {
    // Each element of winnersPerStep is one compute, with w[k] node k's winner; nodes past
    // w.size() see an all-zero input, and the input is cleared each step so only one element per
    // node is hot.
    for (const std::vector<uint32_t>& w : winnersPerStep) {
        std::vector<float>& in = n.input("bottomUpIn");
        std::fill(in.begin(), in.end(), 0.0f);
        for (uint32_t k = 0; k < w.size(); ++k)
            in[k * kWidth + w[k]] = 1.0f;
        // The same reset value goes with every step of this call, so feed(n, steps, 1.0f) resets
        // on each of its computes.
        n.input("resetIn")[0] = reset;
        n.compute();
    }
}

// Node k alternates 0 and 1 for a while, then 2 and 3: two groups each.
std::vector<std::vector<uint32_t>> twoPhases(uint32_t steps = 24) {
    // Every node gets the same winner each step; for steps = 6 the half is 3 and the sequence is
    // 0, 1, 0, 3, 2, 3, since the second half's parity follows t, not the step within the half.
    std::vector<std::vector<uint32_t>> s;
    for (uint32_t t = 0; t < steps; ++t) {
        // With an odd count such as 3 the first half is a single step: 0, then 3, 2.
        const uint32_t c = t < steps / 2 ? t % 2 : 2 + t % 2;
        s.push_back(std::vector<uint32_t>(kNodes, c));
    }
    return s;
}

// The runtime rt, lastReport, failureOf and contains come from the shared node test base; each
// test gets a runtime with the plug-in's types registered in SetUp.
class TemporalPoolerNodeTest : public node_test::NodeTest {
protected:
    void SetUp() override { rt.initPlugin(&HZM_initPlugin); }

    std::unique_ptr<hvxrt::Node> make(const std::map<std::string, std::string>& changes = {}) {
        return rt.makeNode("TemporalPoolerNode", config(changes));
    }
    // Counts trace-level log messages holding part, which is how the split rounds are counted; a
    // test clears the logs first so only its own computes count.
    size_t traces(const std::string& part) const {
        size_t n = 0;
        for (const hvxrt::LogRecord& r : rt.logs(hvxrt::Level::trace))
            n += contains(r.message, part) ? 1 : 0;
        return n;
    }
};

TEST_F(TemporalPoolerNodeTest, InitialStateTextAndCreationChecks) {
    auto n = rt.newNode("TemporalPoolerNode", config());
    ASSERT_EQ(n->createInitialState(), 1);
    const std::string& s = n->state();
    // The header of a freshly created state, compared as text up to the first grouper tag.
    EXPECT_EQ(s.compare(0, 44, "TemporalPoolerNode_1.8  1 0 1 0 0 Grouper19 "), 0) << s;
    // Penalty 1 (from -1 and equalizeGroupSize 0); segment size from the first child (4).
    EXPECT_NE(s.find(" 1 0 4 1 "), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 4), "4 1 ");

    // Turning on equalizeGroupSize changes how the default penalty of -1 is written, so the state
    // holds 10 where the default configuration holds 1.
    auto eq = rt.newNode("TemporalPoolerNode", config({{"equalizeGroupSize", "1"}}));
    ASSERT_EQ(eq->createInitialState(), 1);
    EXPECT_NE(eq->state().find("  10 0 "), std::string::npos) << eq->state();

    // Refused at creation: -1, nothing written.
    for (const auto& bad : std::vector<std::map<std::string, std::string>>{
             {{"hzm_rescaleTBI", "2"}},
             {{"temporalPoolerAlgorithm", "harcoded"}},
             {{"transitionMemory", "0"}},
             // Splitting rounds fall at multiples of the window length.
             {{"sequencerWindowLength", "0"}}}) {
        // A refused creation returns -1 and writes nothing: the state stays empty rather than
        // holding a partial header.
        auto b = rt.newNode("TemporalPoolerNode", config(bad));
        EXPECT_EQ(b->createInitialState(), -1) << bad.begin()->first;
        EXPECT_TRUE(b->state().empty());
    }
    // A window length of 0 is refused only while split rounds are asked for; with a window count
    // of 0 as well, creation succeeds.
    auto off =
        rt.newNode("TemporalPoolerNode", config({{"sequencerWindowLength", "0"}, {"sequencerWindowCount", "0"}}));
    EXPECT_EQ(off->createInitialState(), 1);
}

TEST_F(TemporalPoolerNodeTest, InitBuildsOneGrouperPerNodeOrOneShared) {
    auto n = make();
    std::string saved = n->saveState();
    // Counts grouper tags in the saved state: without cloning there is one grouper per runtime
    // node, three here.
    size_t groupers = 0;
    for (size_t at = saved.find("Grouper19"); at != std::string::npos; at = saved.find("Grouper19", at + 1))
        ++groupers;
    EXPECT_EQ(groupers, 3u);
    EXPECT_EQ(saved.compare(0, 33, "TemporalPoolerNode_1.8 0 0 3 0 3 "), 0) << saved;
    // The requested group count of 0 in the configuration reads back as 3, the node's output
    // count.
    EXPECT_EQ(n->getParameter("requestedGroupCount"), "<multiple>:0:1:3:1:1:3:2:1:3");

    // With clonedNodes 1 the header counts a single grouper, whose transition matrix text still
    // records a history per node.
    auto c = make({{"clonedNodes", "1"}});
    saved = c->saveState();
    EXPECT_EQ(saved.compare(0, 33, "TemporalPoolerNode_1.8 0 1 1 0 3 "), 0) << saved;
    EXPECT_NE(saved.find("TAM4 1 3 0 0 0 "), std::string::npos); // three histories
    // Shared: a per-node getter answers for the first node of the call's set only.
    EXPECT_EQ(c->getParameter("transitionMemory"), "<multiple>:0:1:1");
    // hzm_segmentSize is answered as plain text rather than in the "<multiple>" form, one value
    // per grouper: once for the shared grouper, three times without cloning.
    EXPECT_EQ(c->getParameter("hzm_segmentSize"), "4");
    EXPECT_EQ(n->getParameter("hzm_segmentSize"), "4 4 4");

    // A group count that cannot be read stands for the outputs, as 0 does.
    auto two = make({{"requestedGroupCount", "2"}});
    // In this header the requested group count 2 is the single character at position 31
    // ("TemporalPoolerNode_1.8" takes 22 characters, then five one-character fields with spaces),
    // which the loop replaces.
    saved = two->saveState();
    ASSERT_EQ(saved.compare(0, 33, "TemporalPoolerNode_1.8 0 0 3 0 2 "), 0) << saved;
    // An unreadable count, 0 and a negative count all load back as the node's three outputs.
    for (const char* count : {"99999999999", "0", "-5"}) {
        auto back =
            rt.makeNodeFromState("TemporalPoolerNode", config(), saved.substr(0, 31) + count + saved.substr(32));
        EXPECT_EQ(back->getParameter("requestedGroupCount"), "<multiple>:0:1:3:1:1:3:2:1:3") << count;
    }
}

TEST_F(TemporalPoolerNodeTest, SplitRoundsRunAtWindowEnds) {
    for (const std::string cloned : {"0", "1"}) {
        // Window length 5 and count 2 over twelve computes: rounds fall after iterations 5 and 10,
        // traced once per grouper, so three times apiece without cloning and once with the shared
        // grouper.
        auto n = make({{"sequencerWindowLength", "5"}, {"sequencerWindowCount", "2"}, {"clonedNodes", cloned}});
        rt.clearLogs();
        feed(*n, twoPhases(12));
        EXPECT_EQ(traces("Computing higher-order state splits on iteration 5"), cloned == "1" ? 1u : 3u) << cloned;
        EXPECT_EQ(traces("on iteration 10"), cloned == "1" ? 1u : 3u) << cloned;
        EXPECT_EQ(traces("Computing higher-order"), cloned == "1" ? 2u : 6u) << cloned;
        // The twelve computes of twoPhases cover all four input positions, so the first node holds
        // four coincidences.
        EXPECT_EQ(perNode(n->getParameter("coincidenceCount")).begin()->second, "4");
    }
    // With the default window settings six computes trigger no round.
    auto never = make({{"sequencerWindowLength", "1"}, {"sequencerWindowCount", "1"}});
    rt.clearLogs();
    feed(*never, twoPhases(6));
    EXPECT_EQ(traces("Computing higher-order"), 0u);
}

TEST_F(TemporalPoolerNodeTest, SwitchGroupsEveryNodeAndInfers) {
    // A window count of 0 runs no split rounds, so grouping is left entirely to the mode switch;
    // two groups are asked for.
    auto n = make({{"sequencerWindowCount", "0"}, {"requestedGroupCount", "2"}});
    feed(*n, twoPhases());
    // Leaving learning is the switch to inference: inferenceMode reads 1 afterwards.
    n->setParameter("learningMode", "0");
    EXPECT_EQ(lastReport(), "no report");
    EXPECT_EQ(n->getParameter("inferenceMode"), "1");
    const std::map<uint32_t, std::string> groups = perNode(n->getParameter("groups"));
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& g : groups)
        EXPECT_EQ(g.second, "2\n2 0 1 \n2 2 3 \n") << g.first;

    // One value per group, node by node; the third output element is not written.
    std::vector<float>& out = n->output("bottomUpOut");
    // Prefilling with 9 shows which output elements compute writes.
    std::fill(out.begin(), out.end(), 9.0f);
    std::vector<float>& in = n->input("bottomUpIn");
    in = {0.1f, 0.7f, 0.2f, 0, 0, 0, 0.5f, 0.4f, 0.3f, 0.6f, 0, 0};
    n->compute();
    // Each group's output is the largest value among its coincidences: node 0 gives max(0.1, 0.7)
    // = 0.7 and max(0.2, 0) = 0.2, node 1 gives 0 and 0.5, node 2 gives 0.6 and 0; the third
    // element keeps its 9 as only two groups exist.
    EXPECT_EQ(out, (std::vector<float>{0.7f, 0.2f, 9, 0, 0.5f, 9, 0.6f, 0, 9}));

    // Back to learning keeps counts and groups; the next switch groups again.
    n->setParameter("inferenceMode", "0");
    EXPECT_EQ(n->getParameter("learningMode"), "1");
    EXPECT_EQ(perNode(n->getParameter("groupCount"))[1], "2");
    feed(*n, twoPhases(4));
    n->setParameter("inferenceMode", "1");
    EXPECT_EQ(lastReport(), "no report");

    // Saved in inference, restored into fewer outputs: the groups that fit go out.
    const std::string saved = n->saveState();
    // The same parameters, but bottomUpOut is rebuilt with one element per node so the restored
    // state holds more groups than its outputs can show.
    hvxrt::NodeConfig narrow = config({{"sequencerWindowCount", "0"}, {"requestedGroupCount", "2"}});
    narrow.outputs.erase(std::remove_if(narrow.outputs.begin(), narrow.outputs.end(),
                                        [](const hvxrt::NodeConfig::Port& p) { return p.name == "bottomUpOut"; }),
                         narrow.outputs.end());
    narrow.outputPerNode("bottomUpOut", std::vector<uint32_t>(kNodes, 1));
    auto back = rt.makeNodeFromState("TemporalPoolerNode", narrow, saved);
    back->input("bottomUpIn") = {0.1f, 0.7f, 0.2f, 0, 0, 0, 0.5f, 0.4f, 0.3f, 0.6f, 0, 0};
    back->compute();
    // Only the first group's value of each node is written: 0.7, 0 and 0.6 from the same input as
    // above.
    EXPECT_EQ(back->output("bottomUpOut"), (std::vector<float>{0.7f, 0, 0.6f}));
}

TEST_F(TemporalPoolerNodeTest, ANodeThatLearnedNothingFailsTheSwitch) {
    auto n = make({{"sequencerWindowCount", "0"}, {"requestedGroupCount", "2"}});
    // NodeSet entries are a start and a count, so {0, 2} enables nodes 0 and 1; each node then
    // reports the enabled set "0 1 ".
    n->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet({{0, 2}}));
    EXPECT_EQ(n->getParameter("hzm_enabledNodeSet"), "<multiple>:0:4:0 1 :1:4:0 1 :2:4:0 1 ");
    // Only enabled nodes compute, so node 2 sees nothing and its transition matrix stays empty.
    feed(*n, twoPhases(6));
    // The switch is refused and names the first node with nothing learned.
    EXPECT_EQ(failureOf([&] { n->setParameter("inferenceMode", "1"); }),
              "TemporalPoolerNode:814: TemporalPoolerNode, while setting parameter: Couldn't set inferenceMode: CHECK "
              "FAILED: \"poolers_[j]->getTam().nNonZeroRows() > 0\" TemporalPoolerNode: Can't switch to inference,  "
              "node 2 didn't learn.");
    // After the refused switch the node still reads as in inference, and node 0, which learned,
    // holds its two groups.
    EXPECT_EQ(n->getParameter("inferenceMode"), "1");
    EXPECT_EQ(perNode(n->getParameter("groupCount"))[0], "2");
}

TEST_F(TemporalPoolerNodeTest, ResetSignalsAndCommand) {
    auto n = make({{"sequencerWindowCount", "0"}});
    // With transitionMemory 1 a node keeps only its latest winner, so after 0, 1, 0 node 0's
    // history is "0 ".
    feed(*n, {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}});
    EXPECT_EQ(perNode(n->getParameter("temporalPoolerHistory"))[0], "0 ");
    feed(*n, {{1, 1, 1}}, 1.0f); // emptied before 1 is learned: no transition 0 -> 1 counted
    EXPECT_EQ(perNode(n->getParameter("temporalPoolerHistory"))[0], "1 ");
    EXPECT_NE(perNode(n->getParameter("TAM"))[0].find(" 2 2 2 1 1 1 1 0 1 "), std::string::npos);
    // The reset command answers with empty text and leaves no history to report.
    EXPECT_EQ(n->execute({"reset"}), "");
    EXPECT_TRUE(perNode(n->getParameter("temporalPoolerHistory")).empty());
}

TEST_F(TemporalPoolerNodeTest, HardcodedTopDownOverEveryEnabledNode) {
    // Hardcoded groupers with a segment size of 2, so each four-element top-down input is read as
    // two segments.
    auto n = make({{"temporalPoolerAlgorithm", "hardcoded"}, {"hzm_segmentSize", "2"}});
    feed(*n, twoPhases(3)); // hardcoded groupers learn nothing
    EXPECT_EQ(perNode(n->getParameter("coincidenceCount"))[0], "0");
    // A hardcoded grouper switches to inference without having learned any coincidence.
    n->setParameter("inferenceMode", "1");
    EXPECT_EQ(lastReport(), "no report");
    n->input("bottomUpIn") = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Node 0's top-down input is 1, 2, 3, 4, node 1's all 2, node 2's 0, 0, 8, 8.
    n->input("topDownIn") = {1, 2, 3, 4, 2, 2, 2, 2, 0, 0, 8, 8};
    // Nodes 2 and 0, out of order: one maximum over both, node 1 untouched.
    n->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet({{2, 1}, {0, 1}}));
    // Node 1 is left out of the enabled set, so its top-down outputs (elements 4 to 7) must keep
    // the 9 written here.
    n->output("topDownOut").assign(12, 9.0f);
    // Phase index 1 selects the top-down pass, whose outputs are normalised by the one largest
    // value over all enabled nodes.
    n->setParameter("hzm_phaseIndex", "1");
    n->compute();
    EXPECT_EQ(lastReport(), "no report");
    const std::vector<float>& td = n->output("topDownOut");
    // Node 0: means (2, 3); node 2: (4, 4): the largest is node 2's 4 x (1 + 1e-6).
    EXPECT_FLOAT_EQ(td[0], 0.5f);
    EXPECT_FLOAT_EQ(td[1], 0.75f);
    EXPECT_FLOAT_EQ(td[8], 1.0f);
    EXPECT_EQ(td[4], 9.0f);
    n->setParameter("hzm_phaseIndex", "2"); // no normalisation
    n->compute();
    EXPECT_FLOAT_EQ(td[8], 4.0f * (1.0f + 1e-6f));

    // Groupers in maxProp mode, switched normally, to show that top-down is refused for any mode
    // but hardcoded.
    auto m = make({{"sequencerWindowCount", "0"}, {"requestedGroupCount", "2"}});
    feed(*m, twoPhases());
    m->setParameter("inferenceMode", "1");
    m->setParameter("hzm_phaseIndex", "1");
    EXPECT_EQ(failureOf([&] { m->compute(); }),
              "TemporalPoolerNode:301: CHECK FAILED: \"poolers_[0]->getMode() == Grouper::hardcoded\" Top down "
              "inference works only with harcoded temporal poolers");
    // An empty enabled node set reaches a separate mode check, which still refuses.
    m->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet());
    EXPECT_TRUE(contains(failureOf([&] { m->compute(); }),
                         "TemporalPoolerNode:314: CHECK FAILED: \"poolers_[0]->getMode() == Grouper::hardcoded\" Top "
                         "down inference works only with hardcoded temporal poolers"));

    // Top-down ports the network does not link are refused, not dereferenced.
    hvxrt::NodeConfig cfg = config({{"temporalPoolerAlgorithm", "hardcoded"}});
    // The configuration lacks topDownOut, so the top-down pass has no output port; compute must
    // stop at its check instead of writing through it.
    cfg.outputs.erase(std::remove_if(cfg.outputs.begin(), cfg.outputs.end(),
                                     [](const hvxrt::NodeConfig::Port& p) { return p.name == "topDownOut"; }),
                      cfg.outputs.end());
    auto unlinked = rt.makeNode("TemporalPoolerNode", cfg);
    unlinked->setParameter("inferenceMode", "1");
    unlinked->setParameter("hzm_phaseIndex", "1");
    EXPECT_TRUE(contains(failureOf([&] { unlinked->compute(); }),
                         "TemporalPoolerNode:303: CHECK FAILED: \"topDownIn_ != NULL && topDownOut_ != NULL\""));
}

TEST_F(TemporalPoolerNodeTest, CachedLearningReplaysAtTheSwitch) {
    auto n = make({{"sequencerWindowLength", "5"}, {"sequencerWindowCount", "2"}, {"clonedNodes", "1"}});
    // Any value turns caching on, as the getter reading 1 after setting 0 shows.
    n->setParameter("hzm_cache_hot", "0"); // any value turns caching on
    EXPECT_EQ(n->getParameter("hzm_cache_hot"), "<multiple>:0:1:1");
    rt.clearLogs();
    feed(*n, twoPhases(12));
    // While caching, learning only records winners: no split round runs during the twelve
    // computes, though the window settings would call for two.
    EXPECT_EQ(traces("Computing higher-order"), 0u);
    const std::string before = perNode(n->getParameter("hzm_expandedCoincidenceVectorCounts"))[0];
    // The switch replays the cached winners and runs the rounds then, so split states appear and
    // the expanded counts differ from those recorded before.
    n->setParameter("inferenceMode", "1");
    EXPECT_EQ(lastReport(), "no report");
    // Three passes of the cached winners with a round between them: split states were made.
    EXPECT_NE(perNode(n->getParameter("hzm_sequencer_nStates"))[0], "0");
    EXPECT_NE(perNode(n->getParameter("hzm_expandedCoincidenceVectorCounts"))[0], before);
    // A refused init keeps caching as it was; an init that stands turns it off again.
    n->setParameter("hzm_cache_hot", "1");
    const std::string saved = n->saveState();
    // An unreadable state makes init fail, and the caching flag set just before survives it.
    n->setState("not a state");
    n->init();
    EXPECT_EQ(n->getParameter("hzm_cache_hot"), "<multiple>:0:1:1");
    n->setState(saved);
    rt.clearLogs();
    // Re-initialising from a good state turns caching off, even though caching was on when it was
    // saved.
    n->init();
    EXPECT_EQ(lastReport(), "no report");
    EXPECT_EQ(n->getParameter("hzm_cache_hot"), "<multiple>:0:1:0");
}

TEST_F(TemporalPoolerNodeTest, ParameterErrorsAreWrapped) {
    auto n = make();
    // Each entry pairs a parameter with the text its failure must contain: the setter's failure is
    // wrapped with the parameter name, whatever the inner check says.
    const std::pair<std::string, std::string> sets[] = {
        {"nope", "TemporalPoolerNode:814: TemporalPoolerNode, while setting parameter: Couldn't set nope: "
                 "Unkn1own parameter: nope"},
        {"groupCount", "Couldn't set groupCount: Unkn1own parameter: groupCount"},
        {"hzm_rescaleTBI", "Couldn't set hzm_rescaleTBI: CHECK FAILED: \"(uint_param == 0) || (uint_param == 1)\" "
                           "hzm_rescaleTBI must be 0 or 1."},
        {"learningMode", "Couldn't set learningMode: CHECK FAILED: \"buf.read(int_param) == 0\""},
        {"temporalPoolerAlgorithm", "Couldn't set temporalPoolerAlgorithm: 'x' is not a valid Grouper mode."},
        {"hzm_largeGroupPenalty", "Couldn't set hzm_largeGroupPenalty: CHECK FAILED: \"buf.read(float_param) == 0\""},
        {"temporalState", "Error while parsing data for tbiCellOutputs: "},
    };
    for (const auto& s : sets) {
        // rescaleTBI is given 2 so its range check is reached; every other parameter gets "x",
        // which fails to parse or is unknown.
        const std::string value = s.first == "hzm_rescaleTBI" ? "2" : "x";
        EXPECT_TRUE(contains(failureOf([&] { n->setParameter(s.first, value); }), s.second))
            << s.first << "\n  got: " << lastReport();
    }
    EXPECT_EQ(failureOf([&] { n->getParameter("nope"); }),
              "TemporalPoolerNode:827: TemporalPoolerNode, while getting parameter: Couldn't retrieve: nope: Unknown "
              "parameter: nope");
    // Node indices of a call's set must name this object's nodes.
    EXPECT_TRUE(contains(failureOf([&] {
                             // A set starting at 2 with a count of 2 reaches node index 3, past
                             // the three nodes.
                             n->getParameter("groupCount", hvxrt::NodeSet({{2, 2}}));
                         }),
                         "Invalid node index: 3 - Should be < 3"));
    EXPECT_TRUE(contains(failureOf([&] {
                             n->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet({{0, 4}}));
                         }),
                         "Invalid node index: 3 - Should be < 3"));
    // By default every node is enabled, so node 1 reports "0 1 2 ", a value six characters long.
    EXPECT_EQ(n->getParameter("hzm_enabledNodeSet", hvxrt::NodeSet({{1, 1}})), "<multiple>:1:6:0 1 2 ");

    // Values that are set come back.
    const std::pair<std::string, std::string> values[] = {
        {"transitionMemory", "3"},           {"sequencerModelComplexity", "0.25"},
        {"hzm_sequencer_maxPerStage", "-1"}, {"hzm_rescaleTBI", "0"},
        {"temporalPoolerAlgorithm", "tbi"},  {"requestedGroupCount", "2"},
        {"hzm_largeGroupPenalty", "2.5"},    {"hzm_sequencer_handleSelfTransitions", "1"},
    };
    for (const auto& v : values) {
        // Each value is set on node 1 only and must read back unchanged, with the length field
        // matching the text it was given.
        n->setParameter(v.first, v.second, hvxrt::NodeSet({{1, 1}}));
        EXPECT_EQ(n->getParameter(v.first, hvxrt::NodeSet({{1, 1}})),
                  "<multiple>:1:" + std::to_string(v.second.size()) + ":" + v.second)
            << v.first;
    }
    // Setting node 1's algorithm left node 0 on the configured maxProp.
    EXPECT_EQ(perNode(n->getParameter("temporalPoolerAlgorithm"))[0], "maxProp");
    EXPECT_EQ(perNode(n->getParameter("hasTemporalState"))[1], "1");
    // Over every node a value is read once and taken by each; one that cannot be read changes none.
    EXPECT_EQ(failureOf([&] { n->setParameter("hzm_sequencer_maxPerStage", "50"); }), "no report");
    EXPECT_EQ(n->getParameter("hzm_sequencer_maxPerStage"), "<multiple>:0:2:50:1:2:50:2:2:50");
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("hzm_sequencer_maxPerStage", "x"); }),
                         "TemporalPoolerNode:814: TemporalPoolerNode, while setting parameter: Couldn't set "
                         "hzm_sequencer_maxPerStage: CHECK FAILED: \"v.buf.read(value) == 0\""));
    EXPECT_EQ(n->getParameter("hzm_sequencer_maxPerStage"), "<multiple>:0:2:50:1:2:50:2:2:50");
    n->setParameter("equalizeGroupSize", "1", hvxrt::NodeSet({{0, 1}}));
    EXPECT_EQ(perNode(n->getParameter("equalizeGroupSize"))[0], "1");
}

TEST_F(TemporalPoolerNodeTest, Commands) {
    auto n = make({{"sequencerWindowCount", "0"}, {"temporalPoolerAlgorithm", "tbi"}, {"requestedGroupCount", "2"}});
    // With an empty node set no node runs the command, so even an unknown name answers with empty
    // text and no failure.
    EXPECT_EQ(n->execute({"nope"}, hvxrt::NodeSet()), "");
    EXPECT_EQ(failureOf([&] { n->execute({"nope"}); }),
              "TemporalPoolerNode:841: TemporalPoolerNode::execute: Unknown command: nope");
    // A command with no arguments at all is refused by a check rather than read.
    EXPECT_TRUE(
        contains(failureOf([&] { n->execute({}); }), "TemporalPoolerNode:836: CHECK FAILED: \"first != NULL\""));

    // A round on command raises the window count to 1; a window length of 0 is refused.
    feed(*n, twoPhases(8));
    // Running a split round on command while the window count is 0 raises it to 1.
    EXPECT_EQ(failureOf([&] { n->execute({"hzm_computeHOT"}); }), "no report");
    EXPECT_EQ(perNode(n->getParameter("sequencerWindowCount"))[0], "1");
    feed(*n, twoPhases());

    // Groups can be computed on command while still learning; node 2 then reports two groups.
    n->execute({"computeGroups", "2"});
    EXPECT_EQ(perNode(n->getParameter("groupCount"))[2], "2");
    n->setParameter("inferenceMode", "1");
    // After the switch a split round on command is refused, as rounds are for learning only.
    EXPECT_EQ(failureOf([&] { n->execute({"hzm_computeHOT"}); }),
              "TemporalPoolerNode:792: CHECK FAILED: \"mode_ == Learning\" Only able to compute higher-order states "
              "while in learning mode.");
    EXPECT_TRUE(contains(failureOf([&] { n->execute({"sampleFromGroup"}); }),
                         "CHECK FAILED: \"irb != NULL\" TemporalPoolerNode, sampleFromGroup command: Takes four "
                         "arguments: group index, number of steps, mode and initial distribution."));
    EXPECT_TRUE(contains(failureOf([&] {
                             n->execute({"sampleFromGroup", "0", "2", "walk"});
                         }),
                         "TemporalPoolerNode sampleFromGroup: Unknown mode: walk"));
    EXPECT_TRUE(contains(failureOf([&] { n->execute({"sampleFromGroup", "5"}); }), "Invalid group index: 5"));
    EXPECT_TRUE(contains(failureOf([&] {
                             n->execute({"predict", "1", "states"});
                         }),
                         "TemporalPoolerNode predict: Unknown mode: states"));

    // Three steps of group likelihoods, for each node of the call's set.
    const std::map<uint32_t, std::string> predicted =
        perNode(n->execute({"predict", "3", "groups"}, hvxrt::NodeSet({{0, 2}})));
    ASSERT_EQ(predicted.size(), 2u);
    // Node 1's answer holds six values, three steps of two group likelihoods, each followed by a
    // space.
    EXPECT_EQ(std::count(predicted.at(1).begin(), predicted.at(1).end(), ' '), 6);
    EXPECT_EQ(predicted.at(0).compare(0, 8, "0.1 0.1 "), 0);
    // Asking again gives the same text, so predicting does not change the node's inference state.
    EXPECT_EQ(perNode(n->execute({"predict", "3", "groups"}))[1], predicted.at(1)); // cells untouched

    // A single path of four steps answers one coincidence a step: four values.
    const std::string path = perNode(n->execute({"sampleFromGroup", "0", "4", "single_path_max", "1 0"}))[0];
    EXPECT_EQ(std::count(path.begin(), path.end(), ' '), 4);

    auto zero = make({{"sequencerWindowCount", "0"}, {"sequencerWindowLength", "0"}});
    // A window length of 0 refuses the round on command before the window count would be raised,
    // so the count stays 0.
    EXPECT_TRUE(contains(failureOf([&] { zero->execute({"hzm_computeHOT"}); }),
                         "TemporalPoolerNode:797: CHECK FAILED: \"tam.getWindowLength() > 0\""));
    EXPECT_EQ(perNode(zero->getParameter("sequencerWindowCount"))[0], "0");
}

TEST_F(TemporalPoolerNodeTest, TemporalStateRoundTrip) {
    // The tbi algorithm keeps per-node inference cells, which the temporalState parameter reads
    // and writes.
    auto n = make({{"sequencerWindowCount", "0"}, {"temporalPoolerAlgorithm", "tbi"}, {"requestedGroupCount", "2"}});
    feed(*n, twoPhases());
    n->setParameter("inferenceMode", "1");
    feed(*n, twoPhases(3));
    // Node 1's temporal state after three inference steps; it starts with "2\n2 ".
    const std::string state = perNode(n->getParameter("temporalState"))[1];
    EXPECT_EQ(state.compare(0, 4, "2\n2 "), 0) << state;
    // A reset changes node 1's temporal state, and setting the saved text on node 1 brings it back
    // exactly.
    n->execute({"reset"});
    EXPECT_NE(perNode(n->getParameter("temporalState"))[1], state);
    n->setParameter("temporalState", state, hvxrt::NodeSet({{1, 1}}));
    EXPECT_EQ(perNode(n->getParameter("temporalState"))[1], state);
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("hzm_tbiCellOutputs", "3\n2 0 0\n2 0 0\n2 0 0"); }),
                         "Error while parsing data for tbiCellOutputs: "));
}

TEST_F(TemporalPoolerNodeTest, InitRefusesBadStates) {
    // Each refused state gives a reason, the state text and the report it must produce; the shared
    // helper runs them through init.
    node_test::expectRefused(
        rt, "TemporalPoolerNode", config(),
        {{"an older version", "TemporalPoolerNode_1.7 1 0 1 0 0 ",
          "CHECK FAILED: \"flag == current_temporal_pooler_node_version_\" TemporalPoolerNode, in init: Wrong format "
          "for state data - Should start with TemporalPoolerNode_1.8 got TemporalPoolerNode_1.7"},
         {"clonedNodes 2", "TemporalPoolerNode_1.8 1 2 1 0 0 ",
          "CHECK FAILED: \"clonedNodes == 0 || clonedNodes == 1\" TemporalPoolerNode, in init: Expected boolean (0 or "
          "1) for clonedNodes, got: 2"},
         {"a mode of 5", "TemporalPoolerNode_1.8 1 0 1 5 0 ",
          "Expected 0 (learning) or 1 (inference) for nodeMode, got: 5"},
         {"nothing read, not reported as a value", "TemporalPoolerNode_1.8 1 x",
          "TemporalPoolerNode:161: CHECK FAILED: \"!in.fail()\""},
         // The tag is judged before the fields after it are read.
         {"another tag", "Foo",
          "TemporalPoolerNode:171: CHECK FAILED: \"flag == current_temporal_pooler_node_version_\" TemporalPoolerNode, "
          "in init: Wrong format for state data - Should start with TemporalPoolerNode_1.8 got Foo"},
         {"an empty state", "",
          "TemporalPoolerNode:171: CHECK FAILED: \"flag == current_temporal_pooler_node_version_\" TemporalPoolerNode, "
          "in init: Wrong format for state data - Should start with TemporalPoolerNode_1.8 got "},
         {"another type's state", "Lyra1Node_1.0 x",
          "TemporalPoolerNode:171: CHECK FAILED: \"flag == current_temporal_pooler_node_version_\" TemporalPoolerNode, "
          "in init: Wrong format for state data - Should start with TemporalPoolerNode_1.8 got Lyra1Node_1.0"}});
    // The older tag reads the same layout.
    auto n = make();
    // The 22-character tag is replaced by the older 1.6 tag, which loads and is saved back under
    // the current 1.8 tag, while 1.7 is refused above.
    std::string saved = n->saveState();
    saved.replace(0, 22, "TemporalPoolerNode_1.6");
    auto old = rt.makeNodeFromState("TemporalPoolerNode", config(), saved);
    EXPECT_EQ(old->saveState().compare(0, 22, "TemporalPoolerNode_1.8"), 0);
}

TEST_F(TemporalPoolerNodeTest, AFailedInitLeavesTheNodeAsItWas) {
    auto n = make({{"sequencerWindowCount", "0"}, {"requestedGroupCount", "2"}});
    feed(*n, twoPhases());
    n->setParameter("inferenceMode", "1");
    // The state and the inference output to compare against after every refused init.
    const std::string saved = n->saveState();
    const std::vector<float> input = {0.1f, 0.7f, 0.2f, 0, 0, 0, 0.5f, 0.4f, 0.3f, 0.6f, 0, 0};
    n->input("bottomUpIn") = input;
    n->compute();
    const std::vector<float> inferred = n->output("bottomUpOut");

    // A state saved by a one-node object holds one grouper, too few for three nodes.
    hvxrt::NodeConfig one;
    for (const auto& p : config().params)
        one.param(p.first, p.second);
    one.input("bottomUpIn", {kWidth}).input("topDownIn", {kWidth}).input("resetIn", {1});
    one.output("bottomUpOut", kOutputs).output("topDownOut", kWidth);
    auto single = rt.makeNode("TemporalPoolerNode", one);
    // The saved state cut just before its last grouper, so the third grouper is missing.
    const std::string cut = saved.substr(0, saved.rfind("Grouper19"));
    const std::pair<std::string, std::string> cases[] = {
        {single->saveState(),
         "Grouper:1105: Grouper::readState(): - Wrong class data format, expected data for Grouper"},
        {cut, "Grouper:1105: Grouper::readState(): - Wrong class data format, expected data for Grouper"},
        {"Foo", "TemporalPoolerNode:171: CHECK FAILED: \"flag == current_temporal_pooler_node_version_\" "
                "TemporalPoolerNode, in init: Wrong format for state data - Should start with TemporalPoolerNode_1.8 "
                "got Foo"},
    };
    for (const auto& c : cases) {
        // Each bad state is tried twice, so a refusal must also leave the node able to refuse
        // again with the same report.
        for (int attempt = 0; attempt < 2; ++attempt) {
            rt.clearLogs();
            n->setState(c.first);
            n->init();
            EXPECT_TRUE(contains(lastReport(), c.second)) << c.second << "\n  got: " << lastReport();
        }
        // After the refusals the node saves and infers exactly as before, with node 2's groups
        // intact and no report.
        EXPECT_EQ(n->saveState(), saved) << c.second;
        rt.clearLogs();
        n->output("bottomUpOut").assign(kNodes * kOutputs, 0.0f);
        n->input("bottomUpIn") = input;
        n->compute();
        EXPECT_EQ(n->output("bottomUpOut"), inferred) << c.second;
        EXPECT_EQ(perNode(n->getParameter("groupCount"))[2], "2");
        EXPECT_EQ(lastReport(), "no report");
    }

    // Never initialised: every call is refused and nothing is saved.
    auto never = rt.newNode("TemporalPoolerNode", config());
    // Created and given a bad state before its first init, so no init ever succeeds on this node.
    never->create();
    never->setState(single->saveState());
    never->init();
    // Without a successful init nothing is saved, and compute, getters and commands are refused.
    EXPECT_EQ(never->saveState(), "");
    EXPECT_TRUE(contains(failureOf([&] { never->compute(); }), "has been initialized")) << lastReport();
    EXPECT_TRUE(contains(failureOf([&] { never->getParameter("groups"); }), "has been initialized"));
    EXPECT_TRUE(contains(failureOf([&] { never->execute({"reset"}); }), "has been initialized"));
}

TEST_F(TemporalPoolerNodeTest, CreationRefusesValuesAStateCannotCarry) {
    // Each setting must be refused at creation: non-finite or too large floats, clonedNodes other
    // than 0 or 1, and group counts above 2147483647.
    const std::pair<std::string, std::string> cases[] = {
        {"sequencerModelComplexity", "inf"},
        {"sequencerModelComplexity", "-inf"},
        {"sequencerModelComplexity", "1e39"},
        {"sequencerModelComplexity", "-1e39"},
        {"sequencerModelComplexity", "nan"},
        {"sequencerModelComplexity", "3.4028235e38"},
        {"hzm_largeGroupPenalty", "inf"},
        {"hzm_largeGroupPenalty", "1e39"},
        {"hzm_largeGroupPenalty", "-inf"},
        {"hzm_largeGroupPenalty", "-1e39"},
        {"hzm_largeGroupPenalty", "nan"},
        {"clonedNodes", "2"},
        {"clonedNodes", "100000"},
        {"clonedNodes", "4294967295"},
        {"requestedGroupCount", "4294967295"},
        {"requestedGroupCount", "2147483648"},
    };
    for (const auto& c : cases) {
        auto b = rt.newNode("TemporalPoolerNode", config({{c.first, c.second}}));
        EXPECT_EQ(b->createInitialState(), -1) << c.first << " " << c.second;
        EXPECT_TRUE(b->state().empty());
    }
    // 2147483647, the largest group count accepted, creates normally.
    auto largest = rt.newNode("TemporalPoolerNode", config({{"requestedGroupCount", "2147483647"}}));
    EXPECT_EQ(largest->createInitialState(), 1);
}

// What a setter or command accepts saves and loads back to the same bytes; what it cannot is
// refused where it enters.
TEST_F(TemporalPoolerNodeTest, SetValuesSaveAndLoadBack) {
    auto n = make({{"sequencerWindowCount", "0"}});
    const std::string kSetText = "TemporalPoolerNode:814: TemporalPoolerNode, while setting parameter: Couldn't set ";
    const std::string kContext = "TemporalPoolerNode, while setting parameter: ";
    // Expected failure texts, built from the shared prefix, the check and the parameter's own
    // message.
    const std::string complexity = "sequencerModelComplexity: CHECK FAILED: \"complexityFits(v.real)\" " + kContext +
                                   "Invalid sequencerModelComplexity: ";
    const std::string penalty = "hzm_largeGroupPenalty: CHECK FAILED: \"std::isfinite(v.real)\" " + kContext +
                                "Invalid hzm_largeGroupPenalty: ";
    const std::string groups = "requestedGroupCount: CHECK FAILED: \"count <= kMaxGroupCount\" " + kContext +
                               "Invalid requested group count: ";
    const std::string fits = " - Should be finite and at most 3.4e38 in size";
    // Values are read into a float before the check, so -1e39 is reported as -inf and 1e39 as inf;
    // 3.4028235e38 is finite but past the 3.4e38 limit and is printed with six significant digits.
    const std::tuple<std::string, std::string, std::string> refused[] = {
        {"sequencerModelComplexity", "inf", complexity + "inf" + fits},
        {"sequencerModelComplexity", "-1e39", complexity + "-inf" + fits},
        {"sequencerModelComplexity", "nan", complexity + "nan" + fits},
        {"sequencerModelComplexity", "3.4028235e38", complexity + "3.40282e+38" + fits},
        {"hzm_largeGroupPenalty", "inf", penalty + "inf - Should be finite"},
        {"hzm_largeGroupPenalty", "1e39", penalty + "inf - Should be finite"},
        {"hzm_largeGroupPenalty", "nan", penalty + "nan - Should be finite"},
        {"requestedGroupCount", "4294967295", groups + "4294967295 - Should be <= 2147483647"},
    };
    // Every refused value must leave the saved state as it was.
    const std::string before = n->saveState();
    for (const auto& r : refused)
        EXPECT_EQ(failureOf([&] { n->setParameter(std::get<0>(r), std::get<1>(r)); }), kSetText + std::get<2>(r));
    EXPECT_EQ(n->saveState(), before);
    // computeGroups checks its count against the same bound as the setter.
    EXPECT_TRUE(contains(failureOf([&] {
                             n->execute({"computeGroups", "4294967295"});
                         }),
                         "TemporalPoolerNode:500: CHECK FAILED: \"count <= kMaxGroupCount\" TemporalPoolerNode, "
                         "while executing command: Invalid requested group count: 4294967295 - Should be <= "
                         "2147483647"));

    // A requested count of 0 stands for the outputs, as it does in a state.
    n->setParameter("requestedGroupCount", "2");
    // Setting 0 after 2 reads back as 3, the output count, rather than as 0 or as the earlier 2.
    n->setParameter("requestedGroupCount", "0");
    EXPECT_EQ(perNode(n->getParameter("requestedGroupCount"))[0], "3");
    feed(*n, twoPhases());
    n->execute({"computeGroups", "2"});
    n->execute({"computeGroups", "0"});
    EXPECT_EQ(perNode(n->getParameter("requestedGroupCount"))[1], "3");
    // Values at the accepted limits must set without a report and survive a save and load byte for
    // byte.
    for (const auto& v : std::vector<std::pair<std::string, std::string>>{
             {"sequencerModelComplexity", "3.4e38"},
             {"sequencerModelComplexity", "-3.4e38"},
             {"hzm_largeGroupPenalty", "3.4028235e38"},
             {"requestedGroupCount", "2147483647"}}) {
        rt.clearLogs();
        n->setParameter(v.first, v.second);
        EXPECT_EQ(lastReport(), "no report") << v.first;
        const std::string saved = n->saveState();
        EXPECT_EQ(rt.makeNodeFromState("TemporalPoolerNode", config(), saved)->saveState(), saved) << v.first;
    }
}

TEST_F(TemporalPoolerNodeTest, AnEmptyNodeSetSetsNothing) {
    auto n = make();
    const std::string before = n->saveState();
    // With an empty node set nothing is read or set, so an unknown name, an unreadable value, a
    // count out of range and a cache flag all pass without a report.
    for (const auto& v : std::vector<std::pair<std::string, std::string>>{
             {"nope", "1"}, {"transitionMemory", "x"}, {"requestedGroupCount", "4294967295"}, {"hzm_cache_hot", "1"}}) {
        EXPECT_EQ(failureOf([&] { n->setParameter(v.first, v.second, hvxrt::NodeSet()); }), "no report") << v.first;
    }
    EXPECT_EQ(n->saveState(), before);
    // The cache flag given to the empty set did not turn caching on.
    EXPECT_EQ(perNode(n->getParameter("hzm_cache_hot"))[0], "0");
}

// Over three nodes sharing one grouper, a reset clears only the history and TBI cells of the node
// being handled: the transitions each node then learns all count.
TEST_F(TemporalPoolerNodeTest, ACloneResetKeepsTheOtherNodesHistories) {
    // The same sequence with one shared grouper and with one grouper per node.
    for (const std::string cloned : {"1", "0"}) {
        auto n = make({{"sequencerWindowCount", "0"}, {"clonedNodes", cloned}, {"temporalPoolerAlgorithm", "tbi"}});
        // Each node sees 2, then a reset with 0, then 1.
        feed(*n, {{2, 2, 2}});
        feed(*n, {{0, 0, 0}}, 1.0f);
        feed(*n, {{1, 1, 1}});
        // Transitions into coincidence 1: one per node, all three counted by a shared grouper.
        const std::string counts = perNode(n->getParameter("coincidenceVectorCounts"))[0];
        // The reset emptied the histories before 0, but the step from 0 to 1 is counted for each
        // node: three times into the shared grouper, once into each separate one.
        EXPECT_EQ(counts, cloned == "1" ? "0 3 0 " : "0 1 0 ") << cloned;

        // In inference a reset zeroes only the cells of the node handled; node 0's, computed
        // first, stay.
        feed(*n, twoPhases());
        n->setParameter("inferenceMode", "1");
        // The reset arrives with the last 0 after the pair 0, 1, and node 0's cells are read
        // afterwards.
        feed(*n, {{0, 0, 0}, {1, 1, 1}});
        feed(*n, {{0, 0, 0}}, 1.0f);
        const std::map<uint32_t, std::string> state =
            perNode(n->getParameter("temporalState", hvxrt::NodeSet({{0, 1}})));
        EXPECT_EQ(state.at(0), "3\n2 0.1 0 \n1 0 \n1 0 ") << cloned;
    }
}

TEST_F(TemporalPoolerNodeTest, AnswersAreBoundedBeforeTheyAreMade) {
    // The tbi groupers with two groups, so predict and sampleFromGroup have something to answer
    // over.
    auto n = make({{"sequencerWindowCount", "0"}, {"temporalPoolerAlgorithm", "tbi"}, {"requestedGroupCount", "2"}});
    feed(*n, twoPhases());
    n->setParameter("inferenceMode", "1");
    // The answer size is checked before any work: 10000000 steps of 2 groups give 20000000 values;
    // the default mode answers four coincidences a step, 4294967295 × 4 = 17179869180; a single
    // path gives one value a step and a distribution two.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"predict", "10000000", "groups"},
         "TemporalPoolerNode:771: CHECK FAILED: \"answerValues <= TemporalPoolerNode::kMaxAnswerValues\" "
         "TemporalPoolerNode, while executing command: predict: the answer would hold 20000000 values - Should be "
         "at most 4194304"},
        {{"predict", "4294967295"}, "predict: the answer would hold 17179869180 values"},
        {{"sampleFromGroup", "0", "4294967295", "single_path_max"},
         "TemporalPoolerNode:740: CHECK FAILED: \"answerValues <= TemporalPoolerNode::kMaxAnswerValues\" "
         "TemporalPoolerNode, while executing command: sampleFromGroup: the answer would hold 4294967295 values - "
         "Should be at most 4194304"},
        {{"sampleFromGroup", "0", "4194304", "distribution"}, "sampleFromGroup: the answer would hold 8388608 values"},
    };
    // Every case fails with the answer bound of 4194304 values on the default set of three nodes.
    for (const auto& c : cases)
        EXPECT_TRUE(contains(failureOf([&] { n->execute(c.first); }), c.second))
            << c.second << "\n  got: " << lastReport();
    // An answer at the bound passes its own check, and its work is bounded as well.
    EXPECT_EQ(failureOf([&] {
                  // 2097152 steps × 2 groups is exactly 4194304 values, so the answer check passes
                  // and the separate work bound of 33554432 refuses the call.
                  n->execute({"predict", "2097152", "groups"}, hvxrt::NodeSet({{0, 1}}));
              }),
              "TemporalPoolerNode:772: CHECK FAILED: \"work <= TemporalPoolerNode::kMaxCommandWork\" "
              "TemporalPoolerNode, while executing command: predict: the call would do more than 33554432 units of "
              "work (steps times what each step touches and answers) - Should ask for fewer steps or nodes");
}

// Time grows with the steps and the nodes of a call: a call whose work passes a bound is refused
// before any of it is done, on every node of the call's set.
TEST_F(TemporalPoolerNodeTest, CommandWorkIsBoundedBeforeItIsDone) {
    auto n = make({{"sequencerWindowCount", "0"}, {"temporalPoolerAlgorithm", "tbi"}, {"requestedGroupCount", "2"}});
    feed(*n, twoPhases());
    // A split state: coincidence 1 reached from 0 and from 1 is two states.
    n->execute({"hzm_computeHOT"});
    feed(*n, twoPhases());
    n->setParameter("inferenceMode", "1");
    ASSERT_EQ(lastReport(), "no report");
    // The expanded counts of node 0 must hold more than four entries, proving split states exist.
    const std::string states = perNode(n->getParameter("hzm_expandedCoincidenceVectorCounts"))[0];
    ASSERT_GT(std::count(states.begin(), states.end(), ' '), 4) << states;
    const std::string work = "CHECK FAILED: \"work <= TemporalPoolerNode::kMaxCommandWork\" TemporalPoolerNode, while "
                             "executing command: ";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        // Four coincidences, whatever the number of states, are the values of a step.
        {{"predict", "1048577", "coincidences"},
         "TemporalPoolerNode:771: CHECK FAILED: \"answerValues <= "
         "TemporalPoolerNode::kMaxAnswerValues\" TemporalPoolerNode, while "
         "executing command: predict: the answer would hold 4194308 values"},
        {{"predict", "1048576", "coincidences"}, "TemporalPoolerNode:772: " + work + "predict"},
        {{"predict", "1000000", "groups"}, "TemporalPoolerNode:772: " + work + "predict"},
        {{"sampleFromGroup", "0", "1000000"}, "TemporalPoolerNode:742: " + work + "sampleFromGroup"},
        {{"sampleFromGroup", "0", "1000000", "distribution"}, "TemporalPoolerNode:742: " + work + "sampleFromGroup"},
        // A path of one value a step for a group that is not there: small answer, bounded steps.
        {{"sampleFromGroup", "7", "1000000", "single_path_max"}, "TemporalPoolerNode:742: " + work},
    };
    // Each case names the check that must refuse it, the answer bound or the work bound.
    for (const auto& c : cases)
        EXPECT_TRUE(contains(failureOf([&] { n->execute(c.first); }), c.second))
            << c.second << "\n  got: " << lastReport();
    // Each node of the set counts: what one node may do, three together may not.
    EXPECT_EQ(failureOf([&] { n->execute({"predict", "60000", "groups"}, hvxrt::NodeSet({{0, 1}})); }), "no report");
    std::string answer = "not called";
    EXPECT_TRUE(contains(failureOf([&] {
                             answer = n->execute({"predict", "60000", "groups"});
                         }),
                         "TemporalPoolerNode:772: " + work));
    // Refused before any node answers.
    EXPECT_EQ(answer, "");
    EXPECT_EQ(failureOf([&] { n->execute({"sampleFromGroup", "1", "20000", "distribution"}); }), "no report");
}

// The winner is the first largest input value.
TEST_F(TemporalPoolerNodeTest, TheWinnerIsTheFirstLargestValue) {
    // Ties go to the lowest index: (0.7, 0.7) picks 0 and (0.7 at 1 and 2) picks 1; all zeros pick
    // 0, and among negatives -0.5 at index 1 wins.
    const std::pair<std::vector<float>, std::string> cases[] = {
        {{0.7f, 0.7f, 0.0f, 0.0f}, "0 "}, {{0.1f, 0.7f, 0.7f, 0.2f}, "1 "},     {{0.2f, 0.1f, 0.2f, 0.3f}, "3 "},
        {{0.0f, 0.0f, 0.0f, 0.0f}, "0 "}, {{-1.0f, -0.5f, -0.5f, -2.0f}, "1 "},
    };
    for (const auto& c : cases) {
        auto n = make({{"sequencerWindowCount", "0"}});
        std::vector<float>& in = n->input("bottomUpIn");
        for (uint32_t k = 0; k < kNodes; ++k)
            std::copy(c.first.begin(), c.first.end(), in.begin() + k * kWidth);
        n->compute();
        // Node 2's history holds its only winner after one compute.
        EXPECT_EQ(perNode(n->getParameter("temporalPoolerHistory"))[2], c.second) << c.second;
    }
}

TEST(TemporalPoolerNodeLoaded, RunsThroughTheLoadedPlugin) {
    hvxrt::Runtime rt;
    // Loads the built plug-in library and runs its own entry point, which must return a non-null
    // function.
    rt.load(PALLIDEX_PATH);
    ASSERT_NE(rt.initPlugin(), nullptr);
    ASSERT_NE(rt.findType("TemporalPoolerNode"), nullptr);
    // The node's published spec: three inputs, two outputs, five commands, 37 parameters, and one
    // object serving several runtime nodes.
    const HZM_NodeSpec* spec = rt.findType("TemporalPoolerNode")->record.getNodeSpec();
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->inputCount, 3u);
    EXPECT_EQ(spec->outputCount, 2u);
    EXPECT_EQ(spec->commandCount, 5u);
    EXPECT_EQ(spec->parameterCount, 37u);
    EXPECT_EQ(spec->multiNode, 1u);

    // Split rounds after iterations 5, 10, 15 and 20 of the 24 computes, then two groups on the
    // switch.
    auto n = rt.makeNode(
        "TemporalPoolerNode",
        config({{"sequencerWindowLength", "5"}, {"sequencerWindowCount", "2"}, {"requestedGroupCount", "2"}}));
    feed(*n, twoPhases());
    n->setParameter("learningMode", "0");
    EXPECT_TRUE(rt.reports().empty());
    const std::map<uint32_t, std::string> groups = perNode(n->getParameter("groups"));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups.at(2), "2\n2 0 1 \n2 2 3 \n");
    n->input("bottomUpIn").assign(kNodes * kWidth, 0.0f);
    // Only node 0 sees a value, at position 2, which lies in its second group {2, 3}.
    n->input("bottomUpIn")[2] = 1.0f;
    n->compute();
    EXPECT_EQ(n->output("bottomUpOut")[0], 0.0f);
    // Node 0's first group gets 0 and its second 1, the largest value among the group's
    // coincidences.
    EXPECT_EQ(n->output("bottomUpOut")[1], 1.0f);
    EXPECT_TRUE(rt.reports().empty());
}

} // namespace
