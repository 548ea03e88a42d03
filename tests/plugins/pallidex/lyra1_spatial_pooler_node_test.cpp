// Lyra1SpatialPoolerNode driven through the runtime stand-in, in-process and through the
// dlopen'ed plug-in.
#include "plugins/pallidex/Lyra1SpatialPoolerNode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "tests/plugins/pallidex/Lyra1TestSupport.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"

extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

// kType is the name the runtime registers the node under and makes nodes by. kFile, with the same
// text, goes to the NodeTest base.
const char* const kType = "Lyra1SpatialPoolerNode";
const char* const kFile = "Lyra1SpatialPoolerNode";

// Builds the default node wiring: algorithm "dot", two children of 3 elements (so bottomUpIn has 3
// + 3 = 6 elements), 5 output elements, sigma 1, maxDistance 0 and blank detection on. It returns
// by value, so callers can chain more param calls or erase entries without touching other cases.
hvxrt::NodeConfig config(const std::string& algo = "dot", std::vector<uint32_t> children = {3, 3}, uint32_t outputs = 5,
                         const std::string& detectBlanks = "1") {
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", children)
        .output("bottomUpOut", outputs)
        .param("spatialPoolerAlgorithm", algo)
        .param("sigma", "1")
        .param("maxDistance", "0")
        .param("detectBlanks", detectBlanks);
    return cfg;
}

class Lyra1SpatialPoolerNodeTest : public node_test::NodeTest {
protected:
    Lyra1SpatialPoolerNodeTest() : NodeTest(kFile) {}
    // Every test depends on the plug-in registering its types first. A null deinit function stops
    // the test here.
    void SetUp() override { ASSERT_NE(nullptr, rt.initPlugin(&HZM_initPlugin)); }

    std::unique_ptr<hvxrt::Node> make(const hvxrt::NodeConfig& cfg) { return rt.makeNode(kType, cfg); }

    // Copies a test vector into the node's input buffer. The size check comes first because vector
    // assignment would silently resize the buffer to the wrong width.
    void setInput(hvxrt::Node& n, const std::vector<float>& x) {
        std::vector<float>& in = n.input("bottomUpIn");
        // A failed ASSERT here only returns from setInput, but it still marks the test failed.
        ASSERT_EQ(in.size(), x.size());
        in = x;
    }

    // errors and warnings count every log line at one level. Tests compare the count before and
    // after a call to see how many lines that call added.
    size_t errors() const { return rt.logs(hvxrt::Level::error).size(); }
    size_t warnings() const { return rt.logs(hvxrt::Level::warning).size(); }
};

// Later tests read rt.types()[0] as this node's record, so this checks that the node is the first
// type registered.
TEST_F(Lyra1SpatialPoolerNodeTest, RegisteredFirst) {
    ASSERT_FALSE(rt.types().empty());
    EXPECT_EQ(kType, rt.types()[0].name);
}

TEST_F(Lyra1SpatialPoolerNodeTest, NodeSpec) {
    const HZM_NodeSpec* spec = rt.types()[0].record.getNodeSpec();
    ASSERT_NE(nullptr, spec);
    EXPECT_EQ(0, int(spec->multiNode));
    // Only the first 48 characters of the description are compared.
    EXPECT_EQ(0, std::strncmp(spec->description, "Represents a learning node.\n\n  Components: Lyra1", 48));
    ASSERT_EQ(1u, spec->outputCount);
    EXPECT_STREQ("bottomUpOut", spec->outputs[0].name);
    ASSERT_EQ(1u, spec->inputCount);
    EXPECT_STREQ("bottomUpIn", spec->inputs[0].name);
    ASSERT_EQ(3u, spec->commandCount);
    EXPECT_STREQ("pruneCoincidences", spec->commands[2].name);
    // The expected parameters, in the order the spec lists them. Type, count and access are
    // compared as raw numbers. A null def means the spec must carry no default value at all.
    const struct {
        const char* name;
        uint32_t type, count, access;
        const char* constraints;
        const char* def;
    } params[] = {
        {"sigma", 5, 1, 7, "interval: (0, ...)", "0.40824829047"},
        {"maxDistance", 5, 1, 7, "interval: [0, ...)", "0"},
        {"spatialPoolerAlgorithm", 7, 1, 7, "enum: dot, product, gaussian, dot_maxD, product_maxD, 0, 1, 2, 3, 4",
         nullptr},
        {"detectBlanks", 2, 1, 7, "enum: 0, 1", "1"},
        {"learningMode", 2, 1, 3, "enum: 0, 1", nullptr},
        {"inferenceMode", 2, 1, 3, "enum: 0, 1", nullptr},
        {"coincidenceVectorCounts", 2, 0, 1, "interval: [0, ...]", nullptr},
        {"coincidenceCount", 2, 1, 1, "interval: [0, ...]", nullptr},
        {"coincidenceMatrix", 0, 0, 1, "", nullptr},
        {"sparseCoincidenceMatrix", 0, 0, 1, "", nullptr},
        {"activeOutputCount", 2, 1, 1, "interval: [1, ...)", nullptr},
        {"spatialPoolerOutput", 5, 0, 1, "", nullptr},
    };
    // The count is asserted before the loop so the fixed 12-row loop never reads past
    // spec->parameters.
    ASSERT_EQ(12u, spec->parameterCount);
    for (size_t i = 0; i < 12; ++i) {
        const HZM_ParameterSpec& p = spec->parameters[i];
        EXPECT_STREQ(params[i].name, p.name);
        EXPECT_EQ(params[i].type, uint32_t(p.dataType)) << p.name;
        EXPECT_EQ(params[i].count, p.elementCount) << p.name;
        EXPECT_EQ(params[i].access, p.accessMode) << p.name;
        EXPECT_STREQ(params[i].constraints, p.constraints) << p.name;
        if (params[i].def)
            EXPECT_STREQ(params[i].def, p.defaultValue) << p.name;
        else
            EXPECT_EQ(nullptr, p.defaultValue) << p.name;
    }
}

// newNode makes a node without creating it, and state() returns the initial state text that
// createInitialState built. The whole text is compared, for the default wiring and for a gaussian
// node with one 2-element child, 3 outputs and blank detection off.
TEST_F(Lyra1SpatialPoolerNodeTest, InitialStateText) {
    auto n = rt.newNode(kType, config());
    ASSERT_EQ(0, n->createInitialState());
    EXPECT_EQ("Lyra1SpatialPoolerNode 0 1 SpatialPooler15 0 0 1 1 -0.5 1 2 3 6 csr01 8 0 6 0 2 4", n->state());
    auto g = rt.newNode(kType, config("gaussian", {2}, 3, "0"));
    ASSERT_EQ(0, g->createInitialState());
    EXPECT_EQ("Lyra1SpatialPoolerNode 0 0 SpatialPooler15 2 0 1 1 -0.5 1 1 2 0 sm_csr_1.5 6 0 2 0 2", g->state());
}

// Each bad wiring must make createInitialState return -1 while adding no report, so the failure
// shows only in the return value.
TEST_F(Lyra1SpatialPoolerNodeTest, CreateInitialStateFailuresReturnMinusOneWithoutReport) {
    struct Case {
        hvxrt::NodeConfig cfg;
        const char* why;
        // Child sizes the runtime reports in place of the configured ones (which it allocates).
        std::vector<uint32_t> sizes = {};
        // Every case expects -1 except the last, which expects 0.
        int32_t result = -1;
    };
    hvxrt::NodeConfig noAlgo = config();
    noAlgo.params.erase("spatialPoolerAlgorithm");
    hvxrt::NodeConfig noSigma = config();
    noSigma.params.erase("sigma");
    // This wiring has no bottomUpIn input at all, unlike the config("dot", {}) case, which has the
    // input but no children.
    hvxrt::NodeConfig noInput;
    noInput.output("bottomUpOut", 3)
        .param("spatialPoolerAlgorithm", "dot")
        .param("sigma", "1")
        .param("maxDistance", "0")
        .param("detectBlanks", "1");
    // The two size cases probe the 32-bit element total. 4294967295 + 1 = 2^32 does not fit and is
    // refused. 4294967294 + 1 = 4294967295 is the largest total that fits and is accepted.
    const Case cases[] = {
        {noAlgo, "no algorithm"},
        {config("dotty"), "unknown algorithm"},
        {noSigma, "no sigma"},
        {config().param("sigma", "0"), "sigma 0"},
        {config().param("maxDistance", "-1"), "negative maxDistance"},
        {config("dot", {}), "no children"},
        {config("dot", {3, 0}), "empty child"},
        {config("dot", {3, 3}, 0), "empty output"},
        {noInput, "no input"},
        {config(), "2^32 elements in all", {4294967295u, 1}},
        {config(), "2^32 - 1 elements in all, the most there can be", {4294967294u, 1}, 0},
    };
    for (const Case& c : cases) {
        auto n = rt.newNode(kType, c.cfg);
        // The sizes reported for bottomUpIn are replaced after the node is made, so the configured
        // children are still what gets allocated. c.sizes lives in cases, which outlasts the
        // createInitialState call that reads through the pointer.
        if (!c.sizes.empty()) {
            HZM_InitialStateInfo* info = n->initialStateInfoRecord();
            HZM_InputSizeMap* map = info->getInputSizes(info->handle);
            HZM_InputSize* in = map->get(map->handle, "bottomUpIn");
            in->count = uint32_t(c.sizes.size());
            in->sizes = c.sizes.data();
        }
        // The report count taken here is compared after the call to prove that none was added.
        const size_t reports = rt.reports().size();
        EXPECT_EQ(c.result, n->createInitialState()) << c.why;
        EXPECT_EQ(reports, rt.reports().size()) << c.why;
    }
}

TEST_F(Lyra1SpatialPoolerNodeTest, LearnsThenInfersAndRestores) {
    auto n = make(config());
    std::vector<float>& out = n->output("bottomUpOut");
    // Filling the output with 7 shows which elements compute writes and which it leaves alone.
    out.assign(out.size(), 7.0f);
    setInput(*n, {0.1f, 0.8f, 0, 0.2f, 0.1f, 0.7f});
    n->compute();
    // With blank detection on, out[0] is the sum of each child's element 0: 0.1 + 0.2. While
    // learning, outputs 1 to 4 keep their 7.
    EXPECT_EQ(0.1f + 0.2f, out[0]);
    EXPECT_EQ((std::vector<float>{7, 7, 7, 7}), std::vector<float>(out.begin() + 1, out.end()));
    // The first non-blank input learned exactly one coincidence.
    EXPECT_EQ("1", n->getParameter("coincidenceCount"));
    EXPECT_EQ("csr 16 1 6 2 2 1 1 5 1 ", n->getParameter("coincidenceMatrix"));

    // Blank: only each child's own blank score (element 0) is set.
    setInput(*n, {0.4f, 0, 0, 0.5f, 1e-7f, -1e-7f});
    // Elements 1 and 2 of each child are 0, 0 and 1e-7, -1e-7, all under the blank threshold. So
    // this input is blank: out[0] = 0.4 + 0.5, the other outputs are zeroed, and nothing new is
    // learned.
    n->compute();
    EXPECT_EQ(0.4f + 0.5f, out[0]);
    EXPECT_EQ((std::vector<float>{0, 0, 0, 0}), std::vector<float>(out.begin() + 1, out.end()));
    EXPECT_EQ("1", n->getParameter("coincidenceCount"));

    setInput(*n, {0, 0.1f, 0.6f, 0, 0.9f, 0});
    n->compute();
    setInput(*n, {0, 0.1f, 0.8f, 0, 0.7f, 0.1f});
    n->compute();
    // The two inputs above add only one coincidence between them, bringing the count to 2.
    EXPECT_EQ("2", n->getParameter("coincidenceCount"));
    EXPECT_EQ("2 0 1 1 2 ", n->getParameter("coincidenceVectorCounts"));
    // While learning, the node reports no active outputs and spatialPoolerOutput reads "-1".
    EXPECT_EQ("0", n->getParameter("activeOutputCount"));
    EXPECT_EQ("-1", n->getParameter("spatialPoolerOutput"));

    // Turning inference on also turns learning off. The active outputs become 3: the blank score
    // plus the two learned coincidences.
    n->setParameter("inferenceMode", "1");
    EXPECT_EQ("0", n->getParameter("learningMode"));
    EXPECT_EQ("1", n->getParameter("inferenceMode"));
    EXPECT_EQ("3", n->getParameter("activeOutputCount"));
    out.assign(out.size(), 7.0f);
    setInput(*n, {0.5f, 0.25f, 0.125f, 0.5f, 0.75f, 0.0625f});
    // In dot mode each coincidence score is the sum of the inputs at its tuple's indices. out[1] =
    // x[1] + x[5] = 0.25 + 0.0625 = 0.3125, and out[2] = x[2] + x[4] = 0.125 + 0.75 = 0.875.
    // out[3] is past the 3 active outputs and keeps its 7.
    n->compute();
    EXPECT_EQ(0.5f + 0.5f, out[0]);
    EXPECT_EQ(0.25f + 0.0625f, out[1]); // tuple (1, 5)
    EXPECT_EQ(0.125f + 0.75f, out[2]);  // tuple (2, 4)
    EXPECT_EQ(7.0f, out[3]);
    // spatialPoolerOutput lists all 5 output elements, including the untouched ones.
    EXPECT_EQ("1 0.3125 0.875 7 7 ", n->getParameter("spatialPoolerOutput"));

    const std::string saved = n->saveState();
    EXPECT_EQ("Lyra1SpatialPoolerNode 1 1 SpatialPooler15 0 0 1 1 -0.5 1 2 3 6 csr01 24 2 6 4 2 1 2 2 1 5 2 2 4 4",
              saved);
    // A node restored from the saved text saves the same text, stays in inference mode and, given
    // the same input, yields the same first 3 outputs.
    auto again = rt.makeNodeFromState(kType, config(), saved);
    EXPECT_EQ(saved, again->saveState());
    EXPECT_EQ("1", again->getParameter("inferenceMode"));
    again->input("bottomUpIn") = n->input("bottomUpIn");
    again->compute();
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 3),
              std::vector<float>(again->output("bottomUpOut").begin(), again->output("bottomUpOut").begin() + 3));
    EXPECT_EQ(0, again->destroy());
    EXPECT_EQ(0, n->destroy());
}

TEST_F(Lyra1SpatialPoolerNodeTest, FreshStateRoundTripsAndBlankDetectionOff) {
    // product_maxD over two 2-element children with 4 outputs and blank detection off. Before any
    // compute, state() and saveState() must agree.
    auto n = make(config("product_maxD", {2, 2}, 4, "0"));
    const std::string first = n->state();
    EXPECT_EQ(first, n->saveState());
    std::vector<float>& out = n->output("bottomUpOut");
    out.assign(4, 5.0f);
    setInput(*n, {0.7f, 0, 0.6f, 0});
    n->compute(); // with detection off nothing is blank, and out[0] is 0
    // With detection off nothing is blank, so out[0] is written as 0, while out[1] keeps its 5
    // because the node is still learning.
    EXPECT_EQ(0.0f, out[0]);
    EXPECT_EQ(5.0f, out[1]);
    EXPECT_EQ("1", n->getParameter("coincidenceCount"));
}

TEST_F(Lyra1SpatialPoolerNodeTest, BlankTestBoundaries) {
    // Tuple modes skip each child's element 0; the gaussian mode tests it too.
    const struct {
        // Each case names the algorithm, a 4-element input and whether that input must count as
        // blank, meaning nothing is learned.
        const char* algo;
        std::vector<float> x;
        bool blank;
        // The runtime's children, for a state made over {2, 2}. A child narrower than the test's
        // start (element 1) has nothing to test: it is blank.
        std::vector<uint32_t> children = {2, 2};
    } cases[] = {
        {"dot", {0.5f, 0, 0.5f, 0}, true},
        {"gaussian", {0.5f, 0, 0, 0}, false},
        {"gaussian", {0, 0, 0, 0}, true},
        {"dot", {0, 9.9e-7f, 0, -9.9e-7f}, true},
        {"dot", {0, 1e-6f, 0, 0}, false},
        {"dot", {0, 0, 0, -1e-6f}, false},
        {"product", {0, 0, 0, 1e-6f}, false},
        {"dot", {0.5f, 0, 0.5f, 0}, true, {2, 0, 2}},
        {"dot", {0.5f, 0, 0.5f, 1}, false, {2, 0, 2}},
    };
    // A case counts as blank when the input learns no coincidence. Magnitudes of 9.9e-7 are blank,
    // while 1e-6 of either sign is not.
    for (const auto& c : cases) {
        // When a case sets other children, a state made by a node over {2, 2} is restored into a
        // node wired with those children, such as {2, 0, 2}, whose empty middle child has nothing
        // to test.
        auto n =
            c.children == std::vector<uint32_t>{2, 2}
                ? make(config(c.algo, {2, 2}, 4))
                : rt.makeNodeFromState(kType, config(c.algo, c.children, 4), make(config(c.algo, {2, 2}, 4))->state());
        setInput(*n, c.x);
        n->compute();
        // The failure message names the algorithm and the two values that sit past each child's
        // element 0.
        EXPECT_EQ(c.blank ? "0" : "1", n->getParameter("coincidenceCount")) << c.algo << " " << c.x[1] << " " << c.x[3];
    }
}

TEST_F(Lyra1SpatialPoolerNodeTest, ModeSwitchRules) {
    // With 2 output elements, one holds the blank score, which leaves room for a single
    // coincidence.
    auto n = make(config("dot", {3, 3}, 2)); // room for one coincidence
    // expectReport runs the call and expects one report with the given location and text.
    // Switching to inference with nothing learned is refused, and learning stays on.
    expectReport(
        [&] { n->setParameter("inferenceMode", "1"); }, 611,
        "Lyra1SpatialPoolerNode, while switching to flash inference: Can't switch to inference: didn't learn any coincidence yet.");
    EXPECT_EQ("1", n->getParameter("learningMode"));
    // Two different inputs learn two coincidences, which do not fit the one free output, so
    // turning learning off is refused and learning stays on.
    setInput(*n, {0, 1, 0, 0, 1, 0});
    n->compute();
    setInput(*n, {0, 0, 1, 0, 1, 0});
    n->compute();
    expectReport([&] { n->setParameter("learningMode", "0"); }, 616,
                 "learned too many coincidences (2). You need to increase the 'outputElementCount'");
    EXPECT_EQ("1", n->getParameter("learningMode"));

    // Setting learningMode to 1 while already learning logs exactly one warning rather than a
    // report.
    const size_t w = warnings();
    n->setParameter("learningMode", "1");
    ASSERT_EQ(w + 1, warnings());
    EXPECT_EQ(437, rt.logs(hvxrt::Level::warning).back().line);
    expectReport([&] { n->setParameter("inferenceMode", "0"); }, 451, "Doesn't support turning off inference.");

    // This node has room for the one coincidence it learns. Turning learning off is accepted, and
    // a later request for inference only warns.
    auto m = make(config("dot", {3, 3}, 5));
    setInput(*m, {0, 1, 0, 0, 1, 0});
    m->compute();
    m->setParameter("learningMode", "0");
    const size_t w2 = warnings();
    m->setParameter("inferenceMode", "1");
    EXPECT_EQ(627, rt.logs(hvxrt::Level::warning).at(w2).line);
    // Once inference has started there is no way back to learning, inference cannot be turned off,
    // bad text is refused and pruning is refused.
    expectReport([&] { m->setParameter("learningMode", "1"); }, 439,
                 "Doesn't support going back to learning after inference.");
    expectReport([&] { m->setParameter("inferenceMode", "0"); }, 451, "Doesn't support turning off inference.");
    expectReport([&] { m->setParameter("learningMode", "x"); }, 433, "Unable to read learningMode");
    expectReport(
        [&] {
            m->execute({"pruneCoincidences", "2"});
        },
        679, "Command pruneCoincidences is available only in learning mode");
}

TEST_F(Lyra1SpatialPoolerNodeTest, Parameters) {
    auto n = make(config());
    // The algorithm reads back as its index ("dot" as 0, "gaussian" as 2), matching the spec's
    // enum, which accepts both names and indices.
    EXPECT_EQ("0", n->getParameter("spatialPoolerAlgorithm"));
    EXPECT_EQ("1", n->getParameter("detectBlanks"));
    n->setParameter("detectBlanks", "0");
    EXPECT_EQ("0", n->getParameter("detectBlanks"));
    n->setParameter("maxDistance", "2.5");
    EXPECT_EQ("2.5", n->getParameter("maxDistance"));
    // A negative maxDistance is refused by the pooler, so its report carries the "SpatialPooler"
    // file. Non-numeric text is refused by the node itself.
    expectReport([&] { n->setParameter("maxDistance", "-1"); }, 252, "Max distance needs to be >= 0, but passed: -1",
                 "SpatialPooler");
    expectReport([&] { n->setParameter("maxDistance", "far"); }, 464, "Unable to read maxDistance");
    // Saved as "inf", no reader would take it back: refused where it enters, set or created.
    for (const char* value : {"inf", "1e39"}) {
        expectReport([&] { n->setParameter("maxDistance", value); }, 466, "Invalid value for maxDistance: inf");
        EXPECT_EQ(-1, rt.newNode(kType, config().param("maxDistance", value))->createInitialState());
        EXPECT_EQ(62, rt.logs(hvxrt::Level::error).back().line);
    }
    EXPECT_EQ("2.5", n->getParameter("maxDistance"));
    // The largest finite float, 3.4028235e38, is accepted, and a state saved with it restores to
    // the same text.
    n->setParameter("maxDistance", "3.4028235e38");
    EXPECT_EQ(n->saveState(), rt.makeNodeFromState(kType, config(), n->saveState())->saveState());
    n->setParameter("maxDistance", "2.5");

    // Outside gaussian mode sigma can still be set and read, but the set and the get each add one
    // warning.
    const size_t w = warnings();
    n->setParameter("sigma", "0.5");
    EXPECT_EQ("0.5", n->getParameter("sigma"));
    EXPECT_EQ(w + 2, warnings()); // set and get both warn outside gaussian mode
    // sigma must stay in (0, ...)
    expectReport([&] { n->setParameter("sigma", "0"); }, 217, "Invalid value for variance", "SpatialPooler");
    expectReport([&] { n->setParameter("sigma", "-2"); }, 217, "Invalid value for variance", "SpatialPooler");
    EXPECT_EQ("0.5", n->getParameter("sigma"));

    // With nothing learned, the mode may switch from tuple to gaussian.
    n->setParameter("spatialPoolerAlgorithm", "gaussian"); // nothing learned yet: allowed
    EXPECT_EQ("2", n->getParameter("spatialPoolerAlgorithm"));
    setInput(*n, {0.5f, 0, 0, 0, 0, 0});
    n->compute();
    // After learning, setting the same mode by index is accepted, but moving to a tuple mode is
    // refused and the mode stays 2.
    n->setParameter("spatialPoolerAlgorithm", "2");
    expectReport([&] { n->setParameter("spatialPoolerAlgorithm", "dot_maxD"); }, 264,
                 "Cannot switch between gaussian and tuple modes", "SpatialPooler");
    EXPECT_EQ("2", n->getParameter("spatialPoolerAlgorithm"));
    // The parser's invalid-argument error arrives as the entry point's fixed text.
    const size_t before = rt.reports().size();
    n->setParameter("spatialPoolerAlgorithm", "fastest");
    ASSERT_EQ(before + 1, rt.reports().size());
    EXPECT_EQ("NodeBaseTemplate", rt.reports().back().file);
    EXPECT_EQ("NodeBaseTemplate<T, Interface>::staticSetParameter() failed", rt.reports().back().message);

    // Unknown names do nothing.
    const size_t reports = rt.reports().size();
    n->setParameter("noSuchThing", "1");
    EXPECT_EQ("", n->getParameter("noSuchThing"));
    EXPECT_EQ(reports, rt.reports().size());
}

TEST_F(Lyra1SpatialPoolerNodeTest, Commands) {
    // One 3-element child with 6 outputs. Three {0, 1, 0} inputs and one {0, 0, 1} input learn two
    // coincidences that were seen a different number of times.
    auto n = make(config("dot", {3}, 6));
    for (int k = 0; k < 3; ++k) {
        setInput(*n, {0, 1, 0});
        n->compute();
    }
    setInput(*n, {0, 0, 1});
    n->compute();
    EXPECT_EQ("2 0 3 1 1 ", n->getParameter("coincidenceVectorCounts"));
    // Each malformed command is refused with its own report: a threshold below 1, a non-integer
    // threshold, a missing argument or an unknown command name.
    expectReport(
        [&] {
            n->execute({"pruneCoincidences", "0"});
        },
        693, "Invalid value for pruneCoincidences threshold: 0 - Should be >= 1");
    expectReport([&] { n->execute({"pruneCoincidences", "x"}); }, 690, " - Should be integer");
    expectReport([&] { n->execute({"pruneCoincidences"}); }, 687, "Syntax error.");
    expectReport([&] { n->execute({"setInference"}); }, 659, "Syntax error.");
    expectReport([&] { n->execute({"forget"}); }, 702,
                 "Lyra1SpatialPoolerNode, while executing command: Unknown command: forget");
    // Pruning with threshold 2 removes the coincidence seen only once, and the listing shrinks to
    // one entry.
    n->execute({"pruneCoincidences", "2"});
    EXPECT_EQ("1 0 3 ", n->getParameter("coincidenceVectorCounts"));
    const size_t w = warnings();
    // setLearning 0 logs a warning and leaves inference on.
    n->execute({"setLearning", "0"});
    EXPECT_EQ(666, rt.logs(hvxrt::Level::warning).at(w).line);
    EXPECT_EQ("1", n->getParameter("inferenceMode"));
}

TEST_F(Lyra1SpatialPoolerNodeTest, RejectsStatesThatDoNotFitTheNode) {
    // Three outputs fit the blank score and two coincidences. The saved text ends in '2', which
    // the truncation case below relies on.
    auto n = make(config("dot", {3, 3}, 3));
    setInput(*n, {0, 1, 0, 0, 1, 0});
    n->compute();
    setInput(*n, {0, 0, 1, 0, 1, 0});
    n->compute();
    n->setParameter("inferenceMode", "1");
    const std::string saved = n->saveState();
    ASSERT_EQ('2', saved.back());

    // Each case restores a state that must make init fail with exactly one report. A location of 0
    // skips checking which report it was.
    const struct {
        hvxrt::NodeConfig cfg;
        std::string state;
        int line;
        const char* part;
    } cases[] = {
        {config("dot", {3, 3}, 2), saved, 387, "too few for the blank score and 2 coincidences"},
        {config("dot", {3, 3}, 0), saved, 215, "Output bottomUpOut has no element."},
        {config("dot", {3, 4}, 3), saved, 383, "reads 6 input elements, but input bottomUpIn has 7"},
        {config("dot", {3, 3}, 3), "Lyra1SpatialPoolerNode 2 1 " + saved.substr(27), 353, "Wrong value (2)"},
        {config("dot", {3, 3}, 3), "Lyra1SpatialPoolerNode 1 3 " + saved.substr(27), 361, "detectBlanks"},
        {config("dot", {3, 3}, 3), "Lyra1Node 0 1 " + saved.substr(27), 348,
         "Should start with 'Lyra1SpatialPoolerNode'"},
        {config("dot", {3, 3}, 3), saved.substr(0, saved.size() - 1), 380, "Could not read maxOutputs"},
        {config("dot", {3, 3}, 3), saved.substr(0, 60), 0, ""},
        {config("dot", {3, 3}, 3), "", 348, "Wrong format"},
    };
    for (const auto& c : cases) {
        auto m = rt.newNode(kType, c.cfg);
        m->setState(c.state);
        // create still succeeds on these states, and the state is only rejected during init.
        ASSERT_TRUE(m->create());
        const size_t before = rt.reports().size();
        m->init();
        ASSERT_EQ(before + 1, rt.reports().size()) << c.state;
        if (c.line) {
            EXPECT_EQ(c.line, rt.reports().back().line) << rt.reports().back().message;
            EXPECT_NE(std::string::npos, rt.reports().back().message.find(c.part)) << rt.reports().back().message;
        }
        // Nothing runs on a node whose init failed.
        m->compute();
        EXPECT_EQ(before + 2, rt.reports().size());
        EXPECT_EQ(300, rt.reports().back().line);
        EXPECT_EQ("", m->saveState());
        EXPECT_EQ(386, rt.reports().back().line);
        EXPECT_EQ(0, m->destroy());
    }
}

// Between create and init, each entry point is refused with one report and one error log line,
// which adds up to 5 errors for the 5 calls.
TEST_F(Lyra1SpatialPoolerNodeTest, CalledBeforeInitFailsEachOnce) {
    auto n = rt.newNode(kType, config());
    ASSERT_EQ(0, n->createInitialState());
    ASSERT_TRUE(n->create());
    const size_t e = errors();
    expectReport([&] { n->compute(); }, 300, "Cannot call compute() before");
    expectReport([&] { n->getParameter("sigma"); }, 491, "Cannot call getParameter() before");
    expectReport([&] { n->setParameter("sigma", "1"); }, 415, "Cannot call setParameter() before");
    expectReport([&] { n->execute({"pruneCoincidences", "2"}); }, 645, "Cannot call execute() before");
    expectReport([&] { n->saveState(); }, 386, "Cannot call saveState() before");
    EXPECT_EQ(e + 5, errors()); // each failed check logged once
    n->init();
    // A second init is refused, because the pooler already exists.
    expectReport([&] { n->init(); }, 341, "Pooler should not be instantiated yet");
}

TEST_F(Lyra1SpatialPoolerNodeTest, ASecondInitKeepsTheStateOnTheNewPortsWhereTheyServeIt) {
    auto n = make(config());
    setInput(*n, {0, 1, 0, 0, 1, 0});
    n->compute();
    n->setParameter("inferenceMode", "1");
    n->compute();
    const std::vector<float> inferred = n->output("bottomUpOut");
    const std::string saved = n->saveState();
    // The node is wired to the new node info before its state check refuses; the records of the
    // first are gone, and the node computes on with the new ones.
    expectReport([&] { n->init(config()); }, 341, "Pooler should not be instantiated yet");
    EXPECT_EQ("1", n->getParameter("inferenceMode"));
    EXPECT_EQ(saved, n->saveState());
    setInput(*n, {0, 1, 0, 0, 1, 0});
    rt.clearLogs();
    n->compute();
    EXPECT_EQ(inferred, n->output("bottomUpOut"));
    EXPECT_EQ(lastReport(), "no report");
    // Children its pooler does not read, or an output without room for its coincidences: no ports.
    for (const hvxrt::NodeConfig& cannot : {config("dot", {3, 4}), config("dot", {3, 3}, 1)}) {
        expectReport([&] { n->init(cannot); }, 341, "Pooler should not be instantiated yet");
        expectReport([&] { n->compute(); }, 300, "Cannot call compute() before");
        EXPECT_EQ(saved, n->saveState());
    }
    // A 7-element output can serve the state, and its first 5 elements match the earlier
    // inference.
    expectReport([&] { n->init(config("dot", {3, 3}, 7)); }, 341, "Pooler should not be instantiated yet");
    setInput(*n, {0, 1, 0, 0, 1, 0});
    rt.clearLogs();
    n->compute();
    EXPECT_EQ(inferred, std::vector<float>(n->output("bottomUpOut").begin(), n->output("bottomUpOut").begin() + 5));
    EXPECT_EQ(lastReport(), "no report");

    // Learning on an output of 2 elements, from a state made for 5: once its ports are gone the
    // switch still holds to the 2 elements it had, and refuses 2 coincidences.
    const std::string fresh = make(config())->saveState();
    auto small = rt.makeNodeFromState(kType, config("dot", {3, 3}, 2), fresh);
    setInput(*small, {0, 1, 0, 0, 1, 0});
    small->compute();
    setInput(*small, {0, 0, 1, 0, 0, 1});
    small->compute();
    expectReport([&] { small->init(config("dot", {3, 4}, 2)); }, 341, "Pooler should not be instantiated yet");
    expectReport([&] { small->setParameter("inferenceMode", "1"); }, 619, "learned too many coincidences (2)");
    EXPECT_EQ("0", small->getParameter("inferenceMode"));
}

TEST_F(Lyra1SpatialPoolerNodeTest, ChildrenThatChangeAfterInitAreRefusedBeforeTheirCopy) {
    const std::string state = make(config("dot", {2, 2}, 3))->saveState();
    // Each change pairs new child sizes with the expected report location. Unchanged children {2,
    // 2} expect 0.
    const lyra1_test::ChildChange cases[] = {
        {{3, 2}, 314}, {{2, 1}, 314}, {{2, 2, 1}, 311}, {{2}, 316}, {{2, 2}, 0},
    };
    for (const lyra1_test::ChildChange& c : cases)
        EXPECT_EQ(c.line,
                  lyra1_test::lineAfterChildrenBecome<Lyra1SpatialPoolerNode>(kType, "bottomUpOut", state, c.sizes))
            << c.sizes.size();
}

// Writes to a WriteBuffer with failWrites(true) fail. Each parameter read through the raw handle
// must then report its own failure.
TEST_F(Lyra1SpatialPoolerNodeTest, RefusedWritesAreChecks) {
    auto n = make(config());
    setInput(*n, {0, 1, 0, 0, 1, 0});
    n->compute();
    n->setParameter("inferenceMode", "1");
    _HZM_Node* h = n->handle();
    const struct {
        const char* name;
        int line;
        const char* part;
    } cases[] = {
        {"spatialPoolerAlgorithm", 501, "couldn't retrieve 'spatialPoolerAlgorithm'"},
        {"sigma", 506, "couldn't retrieve 'sigma'"},
        {"maxDistance", 511, "couldn't retrieve 'maxDistance'"},
        {"detectBlanks", 516, "couldn't retrieve 'detectBlanks'"},
        {"learningMode", 598,
         "CHECK FAILED: \"res >= 0\" Lyra1SpatialPoolerNode, while getting parameter: couldn't retrieve 'learningMode'"},
        {"coincidenceMatrix", 598,
         "CHECK FAILED: \"res >= 0\" Lyra1SpatialPoolerNode, while getting parameter: couldn't retrieve 'coincidenceMatrix'"},
        {"spatialPoolerOutput", 598,
         "CHECK FAILED: \"res >= 0\" Lyra1SpatialPoolerNode, while getting parameter: couldn't retrieve 'spatialPoolerOutput'"},
    };
    for (const auto& c : cases) {
        hvxrt::WriteBuffer wb;
        wb.failWrites(true);
        expectReport([&] { h->getParameter(h, c.name, wb.record(), nullptr); }, c.line, c.part);
    }
    hvxrt::WriteBuffer wb;
    wb.failWrites(true);
    // saveState into a failing buffer is reported as a failed check.
    expectReport([&] { h->saveState(h, wb.record()); }, 402, "CHECK FAILED: \"res == 0\" ");
}

// Runs the built library, loaded from PALLIDEX_PATH, instead of the linked-in entry point, with a
// gaussian node over two 2-element children and 4 outputs.
TEST(Lyra1SpatialPoolerNodePlugin, EndToEndThroughTheLoadedPlugin) {
    hvxrt::Runtime rt;
    rt.load(PALLIDEX_PATH);
    ASSERT_NE(nullptr, rt.initPlugin());
    ASSERT_FALSE(rt.types().empty());
    EXPECT_EQ(kType, rt.types()[0].name);
    auto n = rt.makeNode(kType, config("gaussian", {2, 2}, 4));
    // The first and third inputs are equal, so learning yields two coincidences.
    const std::vector<std::vector<float>> inputs = {{1, 0, 0, 1}, {0, 1, 1, 0}, {1, 0, 0, 1}};
    for (const auto& x : inputs) {
        n->input("bottomUpIn") = x;
        n->compute();
    }
    EXPECT_EQ("2 0 2 1 1 ", n->getParameter("coincidenceVectorCounts"));
    n->setParameter("inferenceMode", "1");
    n->input("bottomUpIn") = inputs[0];
    n->compute();
    const std::vector<float>& out = n->output("bottomUpOut");
    // Inferring on the first input matches its own coincidence exactly, scoring 1. The other
    // scores exp(-0.5 * 4), where 4 is the squared distance between the two inputs (each of the
    // four elements differs by 1) and sigma is 1.
    EXPECT_EQ(1.0f, out[2 - 1]);
    EXPECT_FLOAT_EQ(std::exp(-0.5f * 4), out[2]);
    const std::string saved = n->saveState();
    auto again = rt.makeNodeFromState(kType, config("gaussian", {2, 2}, 4), saved);
    EXPECT_EQ(saved, again->saveState());
    // A failed check reaches the runtime once as a log line and once as a report.
    const size_t e = rt.logs(hvxrt::Level::error).size();
    const size_t r = rt.reports().size();
    again->execute({"pruneCoincidences", "0"});
    ASSERT_EQ(e + 1, rt.logs(hvxrt::Level::error).size());
    ASSERT_EQ(r + 1, rt.reports().size());
    EXPECT_EQ(rt.logs(hvxrt::Level::error).back().message, rt.reports().back().message);
    EXPECT_EQ(rt.logs(hvxrt::Level::error).back().line, rt.reports().back().line);
    EXPECT_EQ(0, again->destroy());
    EXPECT_EQ(0, n->destroy());
}

} // namespace
