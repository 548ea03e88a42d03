// SpatialPoolerNode through the runtime stand-in, with several runtime nodes: the state text,
// per-node and cloned learning, inference, parameters, failures, and the loaded plug-in.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "plugins/pallidex/SpatialPoolerNode.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"

extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

const uint32_t kNodes = 3, kWidth = 8, kOutputs = 5;

hvxrt::NodeConfig config(const std::map<std::string, std::string>& changes = {}) {
    hvxrt::NodeConfig cfg;
    std::map<std::string, std::string> p = {
        {"clonedNodes", "0"},      {"sparsify", "0"},          {"spatialPoolerAlgorithm", "gaussian"},
        {"maxDistance", "0"},      {"sigma", "1.0"},           {"hzm_patchMasks", ""},
        {"hzm_segmentSize", "0"},  {"hzm_normalize", "0"},     {"hzm_norm", "2"},
        {"hzm_kWinners", "1"},     {"hzm_minAcceptNorm", "0"}, {"hzm_minProtoSum", "8"},
        {"hzm_maxNAttempts", "0"}, {"hzm_seed", "17"}};
    for (const auto& c : changes)
        p[c.first] = c.second;
    std::vector<std::vector<uint32_t>> in(kNodes, std::vector<uint32_t>{kWidth / 2, kWidth / 2});
    cfg.inputPerNode("bottomUpIn", in)
        .inputPerNode("topDownIn", std::vector<std::vector<uint32_t>>(kNodes, std::vector<uint32_t>{kOutputs}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(kNodes, kOutputs))
        .outputPerNode("topDownOut", std::vector<uint32_t>(kNodes, kWidth));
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
