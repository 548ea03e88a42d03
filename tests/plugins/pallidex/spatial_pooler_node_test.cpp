// SpatialPoolerNode through the runtime stand-in, with several runtime nodes: the state text,
// per-node and cloned learning, inference, parameters, failures, and the loaded plug-in.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "plugins/pallidex/SpatialPoolerNode.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"

extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

const uint32_t kNodes = 3, kWidth = 8, kOutputs = 5;

hvxrt::NodeConfig config(const std::map<std::string, std::string>& changes = {}, uint32_t width = kWidth,
                         uint32_t outputs = kOutputs) {
    hvxrt::NodeConfig cfg;
    std::map<std::string, std::string> p = {
        {"clonedNodes", "0"},      {"sparsify", "0"},          {"spatialPoolerAlgorithm", "gaussian"},
        {"maxDistance", "0"},      {"sigma", "1.0"},           {"hzm_patchMasks", ""},
        {"hzm_segmentSize", "0"},  {"hzm_normalize", "0"},     {"hzm_norm", "2"},
        {"hzm_kWinners", "1"},     {"hzm_minAcceptNorm", "0"}, {"hzm_minProtoSum", "8"},
        {"hzm_maxNAttempts", "0"}, {"hzm_seed", "17"}};
    for (const auto& c : changes)
        p[c.first] = c.second;
    std::vector<std::vector<uint32_t>> in(kNodes, std::vector<uint32_t>{width / 2, width / 2});
    cfg.inputPerNode("bottomUpIn", in)
        .inputPerNode("topDownIn", std::vector<std::vector<uint32_t>>(kNodes, std::vector<uint32_t>{outputs}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(kNodes, outputs))
        .outputPerNode("topDownOut", std::vector<uint32_t>(kNodes, width));
    cfg.nodes(kNodes);
    for (const auto& e : p)
        cfg.param(e.first, e.second);
    return cfg;
}

// Node k sees a one-hot input at position (k + step) % width.
void feed(hvxrt::Node& n, uint32_t step) {
    std::vector<float>& in = n.input("bottomUpIn");
    std::fill(in.begin(), in.end(), 0.0f);
    for (uint32_t k = 0; k < kNodes; ++k)
        in[k * kWidth + (k + step) % kWidth] = 1.0f;
    n.compute();
}

class SpatialPoolerNodeTest : public node_test::NodeTest {
protected:
    void SetUp() override { rt.initPlugin(&HZM_initPlugin); }

    std::unique_ptr<hvxrt::Node> make(const std::map<std::string, std::string>& changes = {}) {
        return rt.makeNode("SpatialPoolerNode", config(changes));
    }
};

TEST(SpatialPoolerNodeAttempts, DefaultFollowsTheNodeCount) {
    const std::pair<UInt, UInt> cases[] = {{1, 1}, {32, 32}, {33, 32}, {100, 32}, {1024, 32}, {1025, 32}, {4096, 64}};
    for (const auto& c : cases)
        EXPECT_EQ(c.second, SpatialPoolerNode::defaultMaxNAttempts(c.first)) << c.first;
}

TEST_F(SpatialPoolerNodeTest, PerNodeLearningAndInference) {
    auto n = make();
    ASSERT_TRUE(rt.reports().empty()) << lastReport();
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("inferenceMode", "1"); }),
                         "Can't switch to inference, didn't learn anything."));
    EXPECT_EQ(n->getParameter("learningMode"), "1");
    rt.clearLogs();
    for (uint32_t step = 0; step < 3; ++step)
        feed(*n, step);
    EXPECT_EQ(n->getParameter("coincidenceCount", hvxrt::NodeSet({{0, 3}})), "<multiple>:0:1:3:1:1:3:2:1:3");
    EXPECT_EQ(n->getParameter("maxDistance", hvxrt::NodeSet({{1, 1}})), "<multiple>:1:1:0");
    n->setParameter("learningMode", "0");
    EXPECT_TRUE(rt.reports().empty()) << lastReport();
    feed(*n, 1);
    // Node k's second prototype is the input it sees now.
    for (uint32_t k = 0; k < kNodes; ++k) {
        EXPECT_EQ(n->output("bottomUpOut")[k * kOutputs + 1], 1.0f) << k;
        EXPECT_LT(n->output("bottomUpOut")[k * kOutputs + 0], 1.0f) << k;
    }
    // Back to learning keeps the prototypes.
    n->setParameter("learningMode", "1");
    EXPECT_EQ(n->getParameter("coincidenceCount", hvxrt::NodeSet({{2, 1}})), "<multiple>:2:1:3");

    // A saved state reads back with every pooler.
    const std::string saved = n->saveState();
    EXPECT_EQ(0u, saved.find("SpatialPoolerNode_1.8 0 0 3 0 5 3 "));
    auto back = rt.makeNodeFromState("SpatialPoolerNode", config(), saved);
    ASSERT_TRUE(rt.reports().empty()) << lastReport();
    EXPECT_EQ(back->getParameter("coincidenceCount", hvxrt::NodeSet({{1, 1}})), "<multiple>:1:1:3");
}

TEST_F(SpatialPoolerNodeTest, ClonedNodesShareOnePooler) {
    auto n = make({{"clonedNodes", "1"}});
    for (uint32_t step = 0; step < 4; ++step)
        feed(*n, step);
    // One prototype per compute at most, answered for the first node of the set only.
    EXPECT_EQ(n->getParameter("coincidenceCount", hvxrt::NodeSet({{1, 2}})), "<multiple>:1:1:4");
    EXPECT_EQ(n->getParameter("clonedNodes"), "1");
}

TEST_F(SpatialPoolerNodeTest, Failures) {
    auto n = make();
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("hzm_acceptanceProbability", "0.0000000000000001"); }),
                         "Acceptance probability is too small."));
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("hzm_phaseIndex", "x"); }), "Couldn't set hzm_phaseIndex"));
    EXPECT_TRUE(contains(failureOf([&] { n->setParameter("nope", "1"); }), "Unknown parameter: nope"));
    EXPECT_TRUE(contains(failureOf([&] { n->execute({"anything"}); }), "Unknown command: anything"));
    EXPECT_TRUE(contains(failureOf([&] {
                             n->getParameter("sigma", hvxrt::NodeSet({{2, 2}}));
                         }),
                         "Invalid node index: 3 - Should be < 3"));
    EXPECT_TRUE(contains(failureOf([&] {
                             n->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet({{0, 4}}));
                         }),
                         "Invalid node index: 3"));

    // Masks beyond the input are refused at creation.
    EXPECT_ANY_THROW(rt.makeNode("SpatialPoolerNode", config({{"hzm_patchMasks", "1 1 4 8 "}})));

    // A state saved in inference with an empty pooler fails the switch at init.
    const std::string s = n->saveState();
    std::string inInference = s;
    inInference.replace(inInference.find(" 0 0 3 0 "), 9, " 0 0 3 1 ");
    auto initFailure = [&](const std::string& state) {
        try {
            rt.makeNodeFromState("SpatialPoolerNode", config(), state);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_TRUE(contains(initFailure(inInference), "Can't switch to inference"));
    std::string badTag = s;
    badTag.replace(0, 21, "SpatialPoolerNode_1.5");
    EXPECT_TRUE(contains(initFailure(badTag), "SpatialPoolerNode: Wrong file format: SpatialPoolerNode_1.5"));
}

// The state with its header token k (0 = the tag) replaced.
std::string withHeaderField(const std::string& state, size_t k, const std::string& value) {
    size_t begin = 0;
    for (size_t i = 0; i < k; ++i)
        begin = state.find(' ', begin) + 1;
    const size_t end = state.find(' ', begin);
    return state.substr(0, begin) + value + state.substr(end);
}

TEST_F(SpatialPoolerNodeTest, AFailedInitLeavesTheNodeAsItWas) {
    auto n = make();
    for (uint32_t step = 0; step < 3; ++step)
        feed(*n, step);
    n->setParameter("inferenceMode", "1");
    feed(*n, 0);
    const std::vector<float> inferred = n->output("bottomUpOut");
    const std::string saved = n->saveState();
    auto fresh = rt.newNode("SpatialPoolerNode", config());
    ASSERT_EQ(fresh->createInitialState(), 1);
    auto wider = rt.makeNode("SpatialPoolerNode", config({}, 16, kOutputs));
    auto roomier = rt.makeNode("SpatialPoolerNode", config({}, kWidth, 8));
    for (uint32_t step = 0; step < 6; ++step)
        feed(*roomier, step);
    const std::pair<std::string, std::string> cases[] = {
        {withHeaderField(saved, 0, "SpatialPoolerNode_1.5"),
         "SpatialPoolerNode:154: CHECK FAILED: \"0 == 1\" SpatialPoolerNode: Wrong file format: SpatialPoolerNode_1.5"},
        {withHeaderField(saved, 4, "5"), "SpatialPoolerNode:163: CHECK FAILED: \"nodeMode == Learning || nodeMode == "
                                         "Inference\" SpatialPoolerNode, in init: Expected 0 (Learning) or 1 "
                                         "(Inference) for nodeMode, got: 5"},
        {withHeaderField(saved, 6, "0"), "SpatialPoolerNode:168: CHECK FAILED: \"maxNAttempts_ > 0\" "
                                         "SpatialPoolerNode, in init: Expected value > 0 for max n attempts"},
        // The state keeps the seed's low 32 bits.
        {withHeaderField(saved, 7, "4294967296"),
         "SpatialPoolerNode:159: CHECK FAILED: \"seed <= 4294967295u\" "
         "SpatialPoolerNode, in init: Invalid seed: 4294967296 - Should be < "
         "4294967296"},
        // The third pooler is cut off: the first two were built aside and are dropped.
        {saved.substr(0, saved.rfind("SparsePooler_1.7")),
         "SparsePooler:352: CHECK FAILED: \"modesRead\" SparsePooler::readState: Could not read the modes"},
        // Made at creation, but marked as saved in inference: nothing learned to infer with.
        {withHeaderField(fresh->state(), 4, "1"), "SpatialPoolerNode:280: SpatialPoolerNode::switchToInference: "
                                                  "Can't switch to inference, didn't learn anything."},
        // Saved by nodes with wider inputs and outputs.
        {wider->saveState(), "SpatialPoolerNode:214: CHECK FAILED: \"masksWithinInput\" SpatialPoolerNode, in init: "
                             "The masks of node 0 reach input position 16 - Should be within its 8 inputs"},
        {roomier->saveState(), "SpatialPoolerNode:204: CHECK FAILED: \"prototypes <= room\" SpatialPoolerNode, in "
                               "init: Node 0 holds 6 prototypes - Should be at most its 5 outputs"},
    };
    for (const auto& c : cases) {
        rt.clearLogs();
        n->setState(c.first);
        n->init();
        EXPECT_TRUE(contains(lastReport(), c.second)) << c.second << "\n  got: " << lastReport();
        EXPECT_EQ(n->saveState(), saved) << c.second;
        rt.clearLogs();
        n->output("bottomUpOut").assign(kNodes * kOutputs, 0.0f);
        feed(*n, 0);
        EXPECT_EQ(n->output("bottomUpOut"), inferred) << c.second;
        EXPECT_EQ(lastReport(), "no report");
    }
    // Cloned nodes learn from inputs drawn from the generator: one that refused a state drew
    // nothing from it, and learns and saves as its untouched twin does.
    for (const auto& c : cases) {
        auto cloned = make({{"clonedNodes", "1"}});
        auto twin = make({{"clonedNodes", "1"}});
        for (hvxrt::Node* each : {cloned.get(), twin.get()}) {
            each->setParameter("hzm_acceptanceProbability", "0.5");
            feed(*each, 0);
        }
        cloned->setState(c.first);
        cloned->init();
        rt.clearLogs();
        for (hvxrt::Node* each : {cloned.get(), twin.get()})
            for (uint32_t step = 1; step < 8; ++step)
                feed(*each, step);
        EXPECT_EQ(cloned->saveState(), twin->saveState()) << c.second;
        EXPECT_EQ(lastReport(), "no report");
    }

    // Never initialised: after a failed init every call is refused and nothing is saved.
    auto never = rt.newNode("SpatialPoolerNode", config());
    never->create();
    never->setState(withHeaderField(saved, 4, "5"));
    never->init();
    EXPECT_EQ(never->saveState(), "");
    EXPECT_TRUE(contains(failureOf([&] { never->compute(); }), "has been initialized")) << lastReport();
    EXPECT_TRUE(contains(failureOf([&] { never->getParameter("coincidenceCount"); }), "been initialized"));
    EXPECT_TRUE(contains(failureOf([&] { never->setParameter("learningMode", "1"); }), "been initialized"));
}

TEST_F(SpatialPoolerNodeTest, CreationRefusesSettingsAStateCannotCarry) {
    const std::pair<std::string, std::string> cases[] = {
        {"sigma", "inf"},
        {"sigma", "1e39"},
        {"maxDistance", "inf"},
        {"maxDistance", "1e39"},
        {"hzm_norm", "inf"},
        {"hzm_norm", "1e39"},
        {"hzm_minAcceptNorm", "inf"},
        {"hzm_minAcceptNorm", "1e39"},
        {"hzm_minProtoSum", "inf"},
        {"hzm_minProtoSum", "1e39"},
    };
    for (const auto& c : cases) {
        auto b = rt.newNode("SpatialPoolerNode", config({{c.first, c.second}}));
        EXPECT_EQ(b->createInitialState(), -1) << c.first << " " << c.second;
        EXPECT_TRUE(b->state().empty());
    }
    // The largest finite norm is the maximum-norm selector and comes back.
    auto largest = make({{"hzm_norm", "3.4028235e38"}});
    const std::string saved = largest->saveState();
    EXPECT_EQ(rt.makeNodeFromState("SpatialPoolerNode", config(), saved)->saveState(), saved);

    // A cloned flag other than 1 stands for separate poolers.
    auto two = rt.newNode("SpatialPoolerNode", config({{"clonedNodes", "2"}}));
    ASSERT_EQ(two->createInitialState(), 1);
    EXPECT_EQ(two->state().compare(0, 26, "SpatialPoolerNode_1.8 1 2 "), 0) << two->state();
    two->create();
    two->init();
    EXPECT_EQ(lastReport(), "no report");
    EXPECT_EQ(two->getParameter("clonedNodes"), "0");
    EXPECT_EQ(two->saveState().compare(0, 26, "SpatialPoolerNode_1.8 0 0 "), 0);
}

// The whole input is the default mask's extent only without a layout: with one, the input the
// layout names, which init checks the masks against.
TEST_F(SpatialPoolerNodeTest, OneNodeWithALayoutCoversTheInputItNames) {
    hvxrt::NodeConfig cfg = config();
    cfg.inputs.clear();
    cfg.outputs.clear();
    cfg.inputLayout("bottomUpIn", {16, 16}, {{{0, 16}}}).outputLayout("bottomUpOut", 4, {4});
    auto n = rt.makeNode("SpatialPoolerNode", cfg);
    EXPECT_EQ(n->getParameter("hzm_patchMasks"), "<multiple>:0:13:16 1 1 0 16  ");
}

// An input no later distance could be measured from is refused before any node learns, and
// learning goes on after it. Where the node's pooler holds a prototype, the distance to it
// overflows first, and the answer is learn's own overflow check.
TEST_F(SpatialPoolerNodeTest, AnInputThatWouldStopAllLearningIsRefusedFirst) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (const char* cloned : {"0", "1"})
        for (const uint32_t learned : {0u, 1u})
            for (const float value : {nan, inf, -inf, 1e38f, -1e38f, 1e30f}) {
                auto n = make({{"clonedNodes", cloned}});
                // Before the first prototype nothing is measured: only the new check can refuse it.
                if (learned) feed(*n, 0);
                const std::string before = n->saveState();
                std::vector<float>& in = n->input("bottomUpIn");
                std::fill(in.begin(), in.end(), 0.0f);
                for (uint32_t k = 0; k < kNodes; ++k)
                    in[k * kWidth + 1 + k] = 1.0f;
                in[2 * kWidth + 5] = value; // node 2, handled after the others
                if (learned)
                    expectReport([&] { n->compute(); }, 466,
                                 "\"distance >= 0 && distance <= std::numeric_limits<value_type>::max()\" "
                                 "\nSparsePooler encountered an overflow error in calculating the distance",
                                 "SparsePooler_t");
                else
                    expectReport([&] { n->compute(); }, 470,
                                 "SparsePooler refuses to learn an input whose segment 0 holds a value that is not "
                                 "finite",
                                 "SparsePooler_t");
                EXPECT_EQ(n->saveState(), before) << cloned << " " << learned << " " << value;
                rt.clearLogs();
                for (uint32_t step = 1; step < 3; ++step)
                    feed(*n, step);
                EXPECT_EQ(lastReport(), "no report") << cloned << " " << learned << " " << value;
                // One prototype a compute: each node's own, or the shared pooler's.
                const std::string count = std::to_string(2 + learned);
                EXPECT_EQ(n->getParameter("coincidenceCount", hvxrt::NodeSet({{0, 3}})),
                          cloned[0] == '1' ? "<multiple>:0:1:" + count
                                           : "<multiple>:0:1:" + count + ":1:1:" + count + ":2:1:" + count)
                    << cloned << " " << learned << " " << value;
            }
}

// Learning stops at maxCoincidenceCount, or earlier at a node's own output room: the saved state
// then always loads back.
// nodes runtime nodes of one input child each (width elements) and outputs elements each.
hvxrt::NodeConfig layout(uint32_t nodes, uint32_t width, uint32_t outputs, bool withOutput = true) {
    hvxrt::NodeConfig cfg = config();
    cfg.inputs.clear();
    cfg.outputs.clear();
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(nodes, {width}))
        .inputPerNode("topDownIn", std::vector<std::vector<uint32_t>>(nodes, {outputs}))
        .outputPerNode("topDownOut", std::vector<uint32_t>(nodes, width));
    if (withOutput) cfg.outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, outputs));
    cfg.nodes(nodes);
    return cfg;
}

// A refused init keeps the poolers on ports of their node count that serve them (every node's input
// holds its masks, every node's output its prototypes) and learns within those outputs; on any
// other ports it holds none, and compute refuses until an init stands.
TEST_F(SpatialPoolerNodeTest, ARefusedInitTakesOnlyPortsThatServeThePoolers) {
    const hvxrt::NodeConfig first = layout(kNodes, kWidth, kOutputs);
    auto learner = rt.makeNode("SpatialPoolerNode", first);
    for (uint32_t step = 0; step < 2; ++step)
        feed(*learner, step);
    const std::string saved = learner->saveState();
    const struct {
        const char* what;
        hvxrt::NodeConfig cfg;
        bool serves;
    } rows[] = {
        {"another node count", layout(2, kWidth, kOutputs), false},
        {"inputs narrower than the masks", layout(kNodes, kWidth - 1, kOutputs), false},
        {"no bottomUpOut", layout(kNodes, kWidth, kOutputs, false), false},
        {"outputs fewer than the prototypes", layout(kNodes, kWidth, 1), false},
        {"outputs with room for the prototypes", layout(kNodes, kWidth, 3), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto n = rt.makeNodeFromState("SpatialPoolerNode", first, saved);
        n->setState("not a state");
        expectReport([&] { n->init(r.cfg); }, 154, "Wrong file format", "SpatialPoolerNode");
        EXPECT_EQ(n->saveState(), saved);
        rt.clearLogs();
        for (uint32_t step = 2; step < 8; ++step) {
            std::vector<float>& in = n->input("bottomUpIn");
            std::fill(in.begin(), in.end(), 0.0f);
            const uint32_t width = uint32_t(in.size()) / r.cfg.nodeCount;
            for (uint32_t k = 0; k < r.cfg.nodeCount; ++k)
                in[k * width + (k + step) % width] = 1.0f;
            n->compute();
        }
        if (r.serves) {
            // Six more inputs: each node learns up to the 3 its output now shows.
            EXPECT_EQ(lastReport(), "no report");
            EXPECT_EQ(n->getParameter("coincidenceCount"), "<multiple>:0:1:3:1:1:3:2:1:3");
        } else {
            EXPECT_TRUE(contains(lastReport(), "SpatialPoolerNode:239:")) << lastReport();
            EXPECT_EQ(n->saveState(), saved);
        }
    }
}

TEST_F(SpatialPoolerNodeTest, LearningStopsAtTheLimitOrTheOutputRoom) {
    struct Case {
        const char* cloned;
        uint32_t outputs0, outputs1;
        std::string coincidences;
    } cases[] = {
        // Outputs 10: maxCoincidenceCount 5 for each node.
        {"0", 5, 5, "<multiple>:0:1:5:1:1:5"},
        // Outputs 2 and 8: node 0 can show only 2.
        {"0", 2, 8, "<multiple>:0:1:2:1:1:5"},
        {"1", 5, 5, "<multiple>:0:1:5"},
        // Shared: no more than the smaller share.
        {"1", 2, 8, "<multiple>:0:1:2"},
    };
    for (const Case& c : cases) {
        hvxrt::NodeConfig cfg = config({{"clonedNodes", c.cloned}});
        cfg.inputs.clear();
        cfg.outputs.clear();
        cfg.inputPerNode("bottomUpIn", {{kWidth}, {kWidth}})
            .inputPerNode("topDownIn", {{kOutputs}, {kOutputs}})
            .outputLayout("bottomUpOut", c.outputs0 + c.outputs1, {c.outputs0, c.outputs1})
            .outputPerNode("topDownOut", {kWidth, kWidth});
        auto n = rt.makeNode("SpatialPoolerNode", cfg);
        EXPECT_EQ(n->getParameter("maxCoincidenceCount"), "5");
        for (uint32_t step = 0; step < kWidth; ++step) {
            std::vector<float>& in = n->input("bottomUpIn");
            std::fill(in.begin(), in.end(), 0.0f);
            in[step] = in[kWidth + (step + 1) % kWidth] = 1.0f;
            n->compute();
        }
        EXPECT_EQ(n->getParameter("coincidenceCount", hvxrt::NodeSet({{0, 2}})), c.coincidences)
            << c.cloned << " " << c.outputs0;
        const std::string saved = n->saveState();
        rt.clearLogs();
        EXPECT_EQ(rt.makeNodeFromState("SpatialPoolerNode", cfg, saved)->saveState(), saved);
    }
}

TEST(SpatialPoolerNodeLoaded, RunsThroughTheLoadedPlugin) {
    hvxrt::Runtime rt;
    rt.load(PALLIDEX_PATH);
    ASSERT_NE(rt.initPlugin(), nullptr);
    ASSERT_NE(rt.findType("SpatialPoolerNode"), nullptr);
    const HZM_NodeSpec* spec = rt.findType("SpatialPoolerNode")->record.getNodeSpec();
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->inputCount, 2u);
    EXPECT_EQ(spec->outputCount, 2u);
    EXPECT_EQ(spec->commandCount, 0u);
    EXPECT_EQ(spec->parameterCount, 23u);
    EXPECT_EQ(spec->multiNode, 1u);
    auto n = rt.makeNode("SpatialPoolerNode", config());
    for (uint32_t step = 0; step < 2; ++step)
        feed(*n, step);
    n->setParameter("inferenceMode", "1");
    feed(*n, 0);
    EXPECT_EQ(n->output("bottomUpOut")[2 * kOutputs], 1.0f);
    EXPECT_TRUE(rt.reports().empty());
}

} // namespace
