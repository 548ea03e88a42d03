// Lyra1TopNode driven through the runtime stand-in, in-process and through the dlopen'ed plug-in.
#include "plugins/pallidex/Lyra1TopNode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hzm/common/Exception.hpp"
#include "platform/runtime/Runtime.hpp"
#include "tests/plugins/pallidex/Lyra1TestSupport.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"

// Entry point linked into this test binary, so SetUp can initialise the plug-in without loading a
// shared library.
extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

const char* const kType = "Lyra1TopNode";
const char* const kFile = "Lyra1TopNode";

// Defaults: two children of three elements each, so bottomUpIn has 6 elements, and five category
// outputs. withCategory false leaves categoryIn out, so a test can add it with a shape of its own.
hvxrt::NodeConfig config(std::vector<uint32_t> children = {3, 3}, uint32_t outputs = 5, bool withCategory = true) {
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", children)
        .output("categoriesOut", outputs)
        .param("spatialPoolerAlgorithm", "dot")
        .param("mapperAlgorithm", "maxProp");
    // categoryIn is one element; step writes its element 0, so any node driven by step needs this
    // input.
    if (withCategory) cfg.input("categoryIn", {1});
    return cfg;
}

// Three patterns over two children of three elements: pattern p wins element p of each child.
std::vector<float> pattern(int p) {
    // p must be 0, 1 or 2, or the writes land outside the six elements. For p = 1 the vector is
    // {0,1,0, 0,1,0}.
    std::vector<float> x(6, 0.0f);
    x[size_t(p)] = 1.0f;
    x[size_t(3 + p)] = 1.0f;
    return x;
}

// Each test gets a fresh runtime with the plug-in initialised in-process; the second suite at the
// end loads its own copy instead.
class Lyra1TopNodeTest : public node_test::NodeTest {
protected:
    Lyra1TopNodeTest() : NodeTest(kFile) {}
    // ASSERT inside SetUp stops the test before its body runs if the plug-in returns no deinit
    // function.
    void SetUp() override { ASSERT_NE(nullptr, rt.initPlugin(&HZM_initPlugin)); }

    std::unique_ptr<hvxrt::Node> make(const hvxrt::NodeConfig& cfg = config()) { return rt.makeNode(kType, cfg); }

    // Static, so the tests can drive any node they made; the pattern comes first and the category
    // second, and only then compute reads both.
    static void step(hvxrt::Node& n, int p, float category) {
        n.input("bottomUpIn") = pattern(p);
        n.input("categoryIn")[0] = category;
        n.compute();
    }

    // Rows (categories) by coincidences (patterns 0, 1, 2):  3 0 0 / 1 2 0 / 0 0 1.
    static void train(hvxrt::Node& n) {
        // Pattern 0 under category 0 three times, pattern 1 under category 1 twice, pattern 2
        // under category 2 once, then pattern 0 under category 1. The column sums over the
        // categories are 4, 2 and 1, which the sumProp checks divide by.
        for (int i = 0; i < 3; ++i)
            step(n, 0, 0);
        step(n, 1, 1);
        step(n, 1, 1);
        step(n, 2, 2);
        step(n, 0, 1);
    }

    // Both flags are set, in this order, as text parameters, so later computes only infer.
    static void inferOnly(hvxrt::Node& n) {
        n.setParameter("learningMode", "0");
        n.setParameter("inferenceMode", "1");
    }

    // Valid only for nodes of kType: the static_cast assumes the record's object is a
    // Lyra1TopNode.
    static Lyra1TopNode& object(hvxrt::Node& n) {
        return static_cast<Lyra1TopNode&>(*hzm::NodeBase::fromRecord(n.handle()));
    }

    // References into the runtime's log store; a later call that logs or clears can change what
    // they show.
    const std::vector<hvxrt::LogRecord>& warnings() const { return rt.logs(hvxrt::Level::warning); }
    const std::vector<hvxrt::LogRecord>& errors() const { return rt.logs(hvxrt::Level::error); }
};

} // namespace

// The runtime lists types in registration order, so the top node is the third type the plug-in
// registers.
TEST_F(Lyra1TopNodeTest, RegisteredThirdWithItsSpec) {
    ASSERT_GE(rt.types().size(), 3u);
    EXPECT_EQ("Lyra1SpatialPoolerNode", rt.types()[0].name);
    EXPECT_EQ("Lyra1Node", rt.types()[1].name);
    EXPECT_EQ(kType, rt.types()[2].name);
    const HZM_NodeSpec* spec = rt.types()[2].record.getNodeSpec();
    ASSERT_NE(nullptr, spec);
    EXPECT_EQ(0, int(spec->multiNode));
    // The description must start with two spaces and hold the component paragraph after a blank
    // line.
    EXPECT_EQ(0, std::strncmp(spec->description, "  ", 2));
    EXPECT_NE(nullptr, std::strstr(spec->description, ".\n\n  Components: Lyra1TopNode has two components: a spatial"));
    ASSERT_EQ(2u, spec->inputCount);
    EXPECT_STREQ("bottomUpIn", spec->inputs[0].name);
    EXPECT_EQ(0u, spec->inputs[0].runtimeOption);
    EXPECT_STREQ("categoryIn", spec->inputs[1].name);
    EXPECT_EQ(1u, spec->inputs[1].runtimeOption);
    EXPECT_EQ(0, int(spec->inputs[1].runtimeFlag));
    ASSERT_EQ(1u, spec->outputCount);
    EXPECT_STREQ("categoriesOut", spec->outputs[0].name);
    ASSERT_EQ(2u, spec->commandCount);
    EXPECT_STREQ("setInference", spec->commands[0].name);
    EXPECT_STREQ("setLearning", spec->commands[1].name);
    // Expected parameters in spec order. The type, count and access codes are compared as plain
    // numbers, and null constraints or defaults mean the spec must hold a null pointer, not an
    // empty string.
    const struct {
        const char* name;
        uint32_t type, count, access;
        const char* constraints;
        const char* def;
    } params[] = {
        {"learningMode", 2, 1, 3, "enum: 0, 1", nullptr},
        {"inferenceMode", 2, 1, 3, "enum: 0, 1", nullptr},
        {"activeOutputCount", 2, 1, 1, "interval: [0, ...]", nullptr},
        {"spatialPoolerAlgorithm", 7, 1, 7, "enum: dot, product, 0, 1", "product"},
        {"coincidenceCount", 2, 1, 1, "interval: [0, ...]", nullptr},
        {"coincidenceVectorCounts", 2, 0, 1, "interval: [0, ...]", nullptr},
        {"spatialPoolerOutput", 5, 0, 1, nullptr, nullptr},
        {"coincidenceMatrix", 0, 0, 1, nullptr, nullptr},
        {"sparseCoincidenceMatrix", 0, 0, 1, nullptr, nullptr},
        {"mapperAlgorithm", 7, 1, 7, "enum: maxProp, sumProp, 0, 1", "maxProp"},
        {"categoryCount", 2, 1, 1, "interval: [0, ...]", nullptr},
        {"sparseMapperMatrix", 0, 0, 1, nullptr, nullptr},
        {"denseMapperMatrix", 0, 0, 1, nullptr, nullptr},
    };
    // Asserted before the loop so the indexing into spec->parameters stays in range.
    ASSERT_EQ(13u, spec->parameterCount);
    for (size_t i = 0; i < 13; ++i) {
        const HZM_ParameterSpec& p = spec->parameters[i];
        EXPECT_STREQ(params[i].name, p.name);
        EXPECT_EQ(params[i].type, uint32_t(p.dataType)) << p.name;
        EXPECT_EQ(params[i].count, p.elementCount) << p.name;
        EXPECT_EQ(params[i].access, p.accessMode) << p.name;
        if (params[i].constraints)
            EXPECT_STREQ(params[i].constraints, p.constraints) << p.name;
        else
            EXPECT_EQ(nullptr, p.constraints) << p.name;
        if (params[i].def)
            EXPECT_STREQ(params[i].def, p.defaultValue) << p.name;
        else
            EXPECT_EQ(nullptr, p.defaultValue) << p.name;
    }
}

// createInitialState works on a node that has not been inited, and the state it fills in depends
// on the children.
TEST_F(Lyra1TopNodeTest, InitialStatesAndRefusedCreations) {
    auto n = rt.newNode(kType, config());
    ASSERT_EQ(0, n->createInitialState());
    EXPECT_EQ("Lyra1TopNode.V1 1 0 0 Pooler SpatialPooler15 0 1 1 1 -0.5 1 2 3 6 csr01 8 0 6 0 2 "
              "Mapper CondProbTable.V1 0 1 0 ",
              n->state());
    // bottomUpIn with no children gives a state with NoPooler but still a mapper.
    auto none = rt.newNode(kType, config({}, 3));
    ASSERT_EQ(0, none->createInitialState());
    EXPECT_EQ("Lyra1TopNode.V1 1 0 0 NoPooler Mapper CondProbTable.V1 0 1 0 ", none->state());

    hvxrt::NodeConfig noMapper = config();
    noMapper.params.erase("mapperAlgorithm");
    hvxrt::NodeConfig badMapper = config();
    badMapper.param("mapperAlgorithm", "tbi");
    hvxrt::NodeConfig noInput;
    // noInput declares outputs and both algorithms but no bottomUpIn at all.
    noInput.output("categoriesOut", 2).param("spatialPoolerAlgorithm", "dot").param("mapperAlgorithm", "0");
    for (const hvxrt::NodeConfig* cfg : {&noMapper, &badMapper, &noInput}) {
        auto refused = rt.newNode(kType, *cfg);
        EXPECT_EQ(-1, refused->createInitialState());
    }
    EXPECT_TRUE(rt.reports().empty());
}

TEST_F(Lyra1TopNodeTest, LearnsCategoriesAndInfersByBothAlgorithms) {
    // make() runs the full create and init, and the node starts in learning mode.
    auto n = make();
    EXPECT_EQ("1", n->getParameter("learningMode"));
    train(*n);
    EXPECT_EQ("3", n->getParameter("coincidenceCount"));
    EXPECT_EQ("3", n->getParameter("categoryCount"));
    // The text of the learned coincidences is compared as it stands.
    EXPECT_EQ("3 0 4 1 2 2 1 ", n->getParameter("coincidenceVectorCounts"));
    inferOnly(*n);
    step(*n, 0, 0);
    // Under maxProp, pattern 0 wins in category 0. Categories 3 and 4 were never learned and read
    // -1.
    EXPECT_EQ((std::vector<float>{2, 0, 0, -1, -1}), n->output("categoriesOut"));
    EXPECT_EQ("2 0 0 ", n->getParameter("spatialPoolerOutput"));
    // Set by name, read back as its index: "sumProp" reads as "1".
    n->setParameter("mapperAlgorithm", "sumProp");
    EXPECT_EQ("1", n->getParameter("mapperAlgorithm"));
    // Pooler output 2 on coincidence 0, whose column sums to 4: category 0 gives 3·2/4 = 1.5,
    // category 1 gives 1·2/4 = 0.5, category 2 gives 0·2/4 = 0.
    step(*n, 0, 0);
    // Entries times input over the column sums (4, 2, 1).
    EXPECT_EQ((std::vector<float>{1.5f, 0.5f, 0, -1, -1}), n->output("categoriesOut"));
    EXPECT_TRUE(rt.reports().empty());
}

TEST_F(Lyra1TopNodeTest, OneComputeCanLearnAndInfer) {
    auto n = make();
    n->setParameter("inferenceMode", "1");
    // Learning and inference in one compute: pattern 0 is learned under category 1, then inferred
    // at once.
    step(*n, 0, 1);
    // Row 0 owns nothing; the pattern's coincidence peaks in row 1.
    EXPECT_EQ((std::vector<float>{0, 2, -1, -1, -1}), n->output("categoriesOut"));
    // inferenceMode reads as the inverse of the learning flag.
    EXPECT_EQ("0", n->getParameter("inferenceMode"));
    n->setParameter("learningMode", "0");
    EXPECT_EQ("1", n->getParameter("inferenceMode"));

    // Inference before anything is learned: no known category.
    auto fresh = make();
    // With no learned category every output is -1, whatever the pattern.
    inferOnly(*fresh);
    step(*fresh, 1, 0);
    EXPECT_EQ((std::vector<float>(5, -1.0f)), fresh->output("categoriesOut"));
    EXPECT_TRUE(rt.reports().empty());
}

TEST_F(Lyra1TopNodeTest, CategoryIsTruncatedAndRangeChecked) {
    auto n = make();
    // 2.7 truncates to 2, so rows 0, 1 and 2 exist and the cell (2, 0) holds 1.
    step(*n, 0, 2.7f);
    EXPECT_EQ("3", n->getParameter("categoryCount"));
    EXPECT_EQ(1.0f, object(*n).getMapper()->getTable()->get(2, 0));

    // Refused before the pooler learns: neither the pooler nor the mapper changes.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float category;
        const char* shown;
    } refused[] = {{5, "index 5,"},     {-1, "index -1,"},     {nan, "index nan,"},
                   {inf, "index inf,"}, {-inf, "index -inf,"}, {3e9f, "index 3e+09,"}};
    // Each refused value is 5 (equal to the output count), below zero, not a number, or too large.
    // Pattern 1 is never learned, so the coincidence count stays 1 after every try.
    for (const auto& c : refused) {
        expectReport([&] { step(*n, 1, c.category); }, 677,
                     std::string("Lyra1TopNode::compute(): Input category ") + c.shown +
                         " exceeds the available number of outputs, 5");
        EXPECT_EQ("1", n->getParameter("coincidenceCount")) << c.shown;
    }
    EXPECT_EQ("3", n->getParameter("categoryCount"));
    // Inference after the refusals still fits the mapper input.
    inferOnly(*n);
    // The category input is ignored while only inferring; pattern 0 was learned in row 2, so that
    // output reads 2.
    step(*n, 0, 0.5f);
    EXPECT_EQ((std::vector<float>{0, 0, 2, -1, -1}), n->output("categoriesOut"));
}

TEST_F(Lyra1TopNodeTest, CategoryInputWithoutRangeCountsAsAbsent) {
    hvxrt::NodeConfig cfg = config({3, 3}, 5, false);
    // A category input with an empty child list counts as not wired: init warns, and each compute
    // learns under category 0.
    cfg.input("categoryIn", {});
    auto n = make(cfg);
    ASSERT_FALSE(warnings().empty());
    EXPECT_EQ(217, warnings().back().line);
    EXPECT_EQ("Lyra1TopNode::init(): No category input has been wired to this node", warnings().back().message);
    n->input("bottomUpIn") = pattern(1);
    // With no category input the compute learns under category 0, so exactly one category exists.
    n->compute(); // category 0
    EXPECT_EQ("1", n->getParameter("categoryCount"));
    EXPECT_TRUE(rt.reports().empty());
}

TEST_F(Lyra1TopNodeTest, MoreCategoriesThanOutputsAreTruncated) {
    auto wide = make();
    train(*wide);
    const std::string saved = wide->saveState();
    // Three learned categories loaded into a node with two outputs: inference warns and keeps only
    // the first two scores.
    auto narrow = rt.makeNodeFromState(kType, config({3, 3}, 2), saved);
    inferOnly(*narrow);
    step(*narrow, 1, 0);
    ASSERT_FALSE(warnings().empty());
    EXPECT_EQ(717, warnings().back().line);
    EXPECT_EQ("Lyra1TopNode::compute(): Inference size (number of categories) exceeds the available number of "
              "outputs. Truncating mapper inference output.",
              warnings().back().message);
    // Pattern 1 was learned under category 1, so the truncated output reads {0, 2}.
    EXPECT_EQ((std::vector<float>{0, 2}), narrow->output("categoriesOut"));
}

TEST_F(Lyra1TopNodeTest, NodeWithoutChildrenWrites42) {
    hvxrt::NodeConfig cfg = config({}, 3);
    // Log level 3 lets the trace that announces the 42 fill reach the runtime.
    cfg.logLevel = 3;
    auto n = make(cfg);
    n->output("categoriesOut") = {7, 7, 7};
    // Outputs are preset to 7 so the first compute can be shown to write nothing while only
    // learning.
    n->compute(); // learning only: nothing written
    EXPECT_EQ((std::vector<float>{7, 7, 7}), n->output("categoriesOut"));
    n->setParameter("inferenceMode", "1");
    n->compute();
    EXPECT_EQ((std::vector<float>{42, 42, 42}), n->output("categoriesOut"));
    const std::vector<hvxrt::LogRecord>& traces = rt.logs(hvxrt::Level::trace);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(655, traces.back().line);
    EXPECT_NE(std::string::npos,
              traces.back().message.find(" node has no inputs, so performing testmode compute that generates 42's"));
    // Without a pooler these getters, and an unknown name, all answer "-1" without a report.
    for (const char* name : {"coincidenceCount", "categoryCount", "learningMode", "no such parameter"})
        EXPECT_EQ("-1", n->getParameter(name)) << name;
    EXPECT_TRUE(rt.reports().empty());
}

TEST_F(Lyra1TopNodeTest, StateTextsRoundTrip) {
    // Before init the constructor's values.
    auto bare = rt.newNode(kType, config());
    // create() without init: the state holds the constructor's flags and neither component.
    ASSERT_TRUE(bare->create());
    EXPECT_EQ("Lyra1TopNode.V1 0 1 0 NoPooler NoMapper ", bare->saveState());

    auto fresh = make();
    EXPECT_EQ(fresh->state(), fresh->saveState());

    // After training and setting mapperAlgorithm to 1, the third header field reads 1.
    auto n = make();
    train(*n);
    n->setParameter("mapperAlgorithm", "1");
    std::ostringstream pooler, mapper;
    object(*n).getPooler()->saveState(pooler);
    object(*n).getMapper()->saveState(mapper);
    const std::string saved = n->saveState();
    // The node's state is a header and then the pooler's and the mapper's own texts, each after
    // its tag.
    EXPECT_EQ("Lyra1TopNode.V1 1 0 1 Pooler " + pooler.str() + "Mapper " + mapper.str(), saved);
    auto again = rt.makeNodeFromState(kType, config(), saved);
    EXPECT_EQ(saved, again->saveState());
    inferOnly(*n);
    inferOnly(*again);
    step(*n, 1, 0);
    step(*again, 1, 0);
    // The reloaded node infers exactly as the original does on the same pattern.
    EXPECT_EQ(n->output("categoriesOut"), again->output("categoriesOut"));
    EXPECT_TRUE(rt.reports().empty());
}

TEST_F(Lyra1TopNodeTest, UnloadableStatesReachTheRuntimeOnceAfterTheirCause) {
    // Four children of three give 12 inputs, so loading this state into the default 6-input config
    // has to fail.
    auto big = make(config({3, 3, 3, 3}));
    const std::string saved = big->saveState();
    struct Case {
        std::string state;
        int causeLine;
        const char* cause;
    };
    const Case cases[] = {
        {saved, 314, "inputs size saved in node state doesn't match current inputs size"},
        // Children need a pooler: refused here instead of failing at the first compute.
        {"Lyra1TopNode.V1 1 0 0 NoPooler Mapper CondProbTable.V1 0 1 0 ", 320,
         "state has no pooler, but the node has 6 input elements"},
        {"Lyra1TopNode.V2 1 0 0 NoPooler NoMapper ", 295,
         "CHECK FAILED: \"flag == std::string(\"Lyra1TopNode.V1\")\" "},
        {"Lyra1TopNode.V1 1 0 0 Poolers ", 318, "Expected Pooler or NoPooler in state, but got Poolers"},
        {"Lyra1TopNode.V1 1 0 0 Pooler SpatialPooler15 0 1 1 1 -0.5 1 2 3 6 csr01 8 0 6 0 2 Mappers ", 333,
         "Expected Mapper or NoMapper in state, but got Mappers"},
        {"Lyra1TopNode.V1 2 0 0 ", 337, "Invalid state data"},
        {"", 337, "Invalid state data"},
    };
    // Each damaged state is set before create and init, so init is what reads it and fails.
    for (const Case& c : cases) {
        auto n = rt.newNode(kType, config());
        n->setState(c.state);
        ASSERT_TRUE(n->create());
        // Errors logged before this init are skipped, so e[logged] is the first record this init
        // produced: the cause.
        const size_t logged = errors().size();
        expectReport([&] { n->init(); }, 270,
                     "Lyra1TopNode::init(): Lyra1TopNode::init() - Could not create Lyra1TopNode: saved state is "
                     "invalid.");
        ASSERT_LE(logged + 2, errors().size()) << c.state;
        // The cause first, then each context that wrapped it.
        const std::vector<hvxrt::LogRecord>& e = errors();
        const size_t last = e.size() - 1;
        EXPECT_EQ(270, e[last].line);
        // Where the cause is loadState's own "Invalid state data" record, only two records are
        // written, so the middle check does not apply.
        if (c.causeLine != 337) {
            ASSERT_EQ(logged + 3, e.size()) << c.state;
            EXPECT_EQ(337, e[last - 1].line);
            EXPECT_EQ("Lyra1TopNode::loadState(): Invalid state data", e[last - 1].message);
        }
        const hvxrt::LogRecord& cause = e[logged];
        EXPECT_EQ(c.causeLine, cause.line) << c.state;
        EXPECT_NE(std::string::npos, cause.message.find(c.cause)) << cause.message;
        // The runtime keeps calling it: the getters answer "-1", the rest is refused, and nothing
        // is saved that the node could not load.
        expectReport([&] { n->compute(); }, 604, "Cannot call compute() before Lyra1TopNode has been initialized.");
        // After a failed first init the getters still answer "-1", while compute, saveState,
        // setParameter and execute are refused with a report.
        EXPECT_EQ("-1", n->getParameter("coincidenceCount"));
        expectReport([&] { n->saveState(); }, 383, "Cannot call saveState() before Lyra1TopNode has been initialized.");
        expectReport([&] { n->setParameter("learningMode", "0"); }, 396,
                     "Lyra1TopNode::setParameter(): Cannot call setParameter() before");
        expectReport(
            [&] {
                n->execute({"setLearning", "0"});
            },
            552, "Lyra1TopNode::execute(): Cannot call execute() before");
    }
}

TEST_F(Lyra1TopNodeTest, AFailedInitKeepsThePoolerAndMapperItHad) {
    auto n = make();
    train(*n);
    const std::string saved = n->saveState();
    // Refused on a second node info: the pooler, the mapper and both flags stay, and the node
    // computes on with the new ports.
    n->setState("Lyra1TopNode.V1 1 0 0 Poolers ");
    // init with a new config on a damaged state is refused, yet what the node saves is unchanged.
    expectReport([&] { n->init(config()); }, 270, "saved state is invalid.");
    EXPECT_EQ(saved, n->saveState());
    EXPECT_EQ("3", n->getParameter("categoryCount"));
    n->setParameter("learningMode", "0");
    n->setParameter("inferenceMode", "1");
    const std::string inferring = n->saveState();
    // These scores come from the inferring node before the second refused init, for comparison
    // after it.
    step(*n, 1, 1);
    const std::vector<float> scores = n->output("categoriesOut");
    expectReport([&] { n->init(config()); }, 270, "saved state is invalid.");
    EXPECT_EQ(inferring, n->saveState());
    // Outputs are overwritten and the logs cleared, so the next compute must write the same scores
    // with no report.
    n->output("categoriesOut").assign(5, 9.0f);
    rt.clearLogs();
    step(*n, 1, 1);
    EXPECT_EQ(scores, n->output("categoriesOut"));
    EXPECT_EQ(lastReport(), "no report");
    // A state with the other flags whose mapper section is damaged: the flags are not taken either.
    const std::string header = "Lyra1TopNode.V1 0 1 ";
    ASSERT_EQ(inferring.substr(0, header.size()), header);
    // Keeps the inferring state's third header field and its pooler section, swaps the flags to "1
    // 0" and damages the mapper. The flags must not be taken up.
    n->setState("Lyra1TopNode.V1 1 0 " + inferring.substr(header.size(), inferring.find("Mapper ") - header.size()) +
                "Mapper CondProbTable.V1 x");
    expectReport([&] { n->init(config()); }, 270, "saved state is invalid.");
    EXPECT_EQ("0", n->getParameter("learningMode"));
    EXPECT_EQ("1", n->getParameter("inferenceMode"));
    EXPECT_EQ(inferring, n->saveState());
    // Children its pooler does not read: no ports.
    expectReport([&] { n->init(config({3, 4})); }, 270, "saved state is invalid.");
    expectReport([&] { n->compute(); }, 604, "Cannot call compute() before");
    EXPECT_EQ(inferring, n->saveState());
    // A later init that succeeds wires the node again.
    n->setState(saved);
    rt.clearLogs();
    // An init on a good state wires the node again, and the compute runs without a report.
    n->init(config());
    step(*n, 0, 0);
    EXPECT_TRUE(rt.reports().empty()) << lastReport();

    // Stored shapes of the table that would take the first row learned past 4194304 cells.
    const std::string table = "Mapper CondProbTable.V1 0 2048 2049 ";
    n->setState(saved.substr(0, saved.find("Mapper ")) + table);
    expectReport([&] { n->init(); }, 270, "saved state is invalid.");
    // The cell-count message is the fourth error from the end, before the records that wrap it.
    EXPECT_TRUE(contains(errors()[errors().size() - 4].message, "Invalid number of cells: 2049 x 2048"));
}

TEST_F(Lyra1TopNodeTest, CategoriesPastTheMappersRowsAreRefusedBeforeAnythingLearns) {
    // 2^22 + 1 outputs, so the output-count check passes and only the mapper's row limit can
    // refuse category 2^22.
    auto n = make(config({3, 3}, (1u << 22) + 1));
    // Refused before the pooler learns, so the coincidence count stays 0; 2^22 − 1 is taken.
    expectReport([&] { step(*n, 0, float(1u << 22)); }, 679, "Input category index 4194304 - Should be < 4194304");
    EXPECT_EQ("0", n->getParameter("coincidenceCount"));
    step(*n, 0, float((1u << 22) - 1));
    EXPECT_EQ("1", n->getParameter("coincidenceCount"));
}

TEST_F(Lyra1TopNodeTest, AFailedTextWriteIsReportedOnceAsTheNodesCheck) {
    auto n = make();
    train(*n);
    auto none = make(config({}, 3)); // no pooler: its "-1" answer is written and checked too
    const struct {
        hvxrt::Node* node;
        const char* name;
    } cases[] = {{n.get(), "coincidenceMatrix"}, {n.get(), "spatialPoolerOutput"}, {n.get(), "denseMapperMatrix"},
                 {n.get(), "coincidenceCount"},  {none.get(), "coincidenceCount"}, {none.get(), "no such parameter"}};
    for (const auto& c : cases) {
        hvxrt::WriteBuffer out;
        out.failWrites(true);
        const size_t logged = errors().size();
        // Calls the record's getParameter function directly so the failing WriteBuffer is the one
        // written to. Each failure gives one report and one error record.
        expectReport([&] { c.node->handle()->getParameter(c.node->handle(), c.name, out.record(), nullptr); }, 540,
                     std::string("CHECK FAILED: \"res == 0\" Lyra1TopNode::getParameter(): failed to get ") + c.name);
        EXPECT_EQ(logged + 1, errors().size()) << c.name;
    }
}

TEST_F(Lyra1TopNodeTest, LoadedTableNarrowerThanThePooler) {
    auto n = make();
    train(*n);
    std::string saved = n->saveState();
    // The same pooler with a mapper that knows only the first coincidence.
    saved = saved.substr(0, saved.find("Mapper ")) + "Mapper CondProbTable.V1 1 1 sm_csr_1.5 9 1 1 1 1 0 1  ";
    auto narrow = rt.makeNodeFromState(kType, config(), saved);
    inferOnly(*narrow);
    step(*narrow, 2, 0);
    EXPECT_EQ((std::vector<float>{0, -1, -1, -1, -1}), narrow->output("categoriesOut"));
    step(*narrow, 0, 0);
    EXPECT_EQ((std::vector<float>{2, -1, -1, -1, -1}), narrow->output("categoriesOut"));
    // Learning widens the table again.
    narrow->setParameter("learningMode", "1");
    // Learning pattern 2 under category 1 adds that coincidence to the table, and the compute
    // infers 2 there.
    step(*narrow, 2, 1);
    EXPECT_EQ((std::vector<float>{0, 2, -1, -1, -1}), narrow->output("categoriesOut"));
    EXPECT_TRUE(rt.reports().empty());
}

TEST_F(Lyra1TopNodeTest, ParametersAndTheirFailures) {
    auto n = make();
    train(*n);
    EXPECT_EQ("0", n->getParameter("spatialPoolerAlgorithm"));
    EXPECT_EQ("0", n->getParameter("mapperAlgorithm"));
    EXPECT_EQ("3", n->getParameter("activeOutputCount"));
    std::ostringstream csr;
    object(*n).getMapper()->getTable()->toCSR(csr);
    EXPECT_EQ(csr.str(), n->getParameter("sparseMapperMatrix"));
    // The dense table prints each cell five characters wide, starting with the rows 3 0 0 and 1 2
    // 0.
    EXPECT_EQ(0u, n->getParameter("denseMapperMatrix").find("    3     0     0 \n    1     2     0 \n"));
    EXPECT_EQ(0u, n->getParameter("coincidenceMatrix").find("csr "));
    EXPECT_EQ(n->getParameter("coincidenceMatrix"), n->getParameter("sparseCoincidenceMatrix"));
    n->setParameter("spatialPoolerAlgorithm", "product");
    EXPECT_EQ("1", n->getParameter("spatialPoolerAlgorithm"));

    // coincidenceCount can only be read, so setting it is reported.
    expectReport([&] { n->setParameter("coincidenceCount", "1"); }, 430,
                 "Lyra1TopNode::setParameter(): Error reading value for coincidenceCount");
    expectReport([&] { n->getParameter("bogus"); }, 535, " Lyra1TopNode::getParameter() - unknown parameter: bogus");
    expectReport([&] { n->setParameter("learningMode", "x"); }, 400,
                 "CHECK FAILED: \"buf.read(int_param) == 0\" Lyra1TopNode::setParameter(): Unable to read "
                 "learningMode0 - should be int");
    expectReport([&] { n->setParameter("inferenceMode", "x"); }, 409,
                 "Lyra1TopNode::setParameter(): 0 - should be int");
    // The parsers' invalid-argument errors reach the runtime as the entry point's fixed text.
    const size_t before = rt.reports().size();
    // An unknown mapper name fails in the parser. The one report comes from the NodeBaseTemplate
    // entry point, and the algorithm stays 0.
    n->setParameter("mapperAlgorithm", "tbi");
    ASSERT_EQ(before + 1, rt.reports().size());
    EXPECT_EQ("NodeBaseTemplate", rt.reports().back().file);
    EXPECT_EQ("0", n->getParameter("mapperAlgorithm"));
}

TEST_F(Lyra1TopNodeTest, DeprecatedCommands) {
    auto n = make();
    // The deprecated commands still set their flag and each logs a warning.
    n->execute({"setLearning", "0"});
    EXPECT_EQ(560, warnings().back().line);
    EXPECT_EQ("Lyra1TopNode::execute(): The setLearning command has been deprecated. Instead, set the "
              "'learningMode' parameter to either 0 or 1.",
              warnings().back().message);
    EXPECT_EQ("0", n->getParameter("learningMode"));
    n->execute({"setInference", "1"});
    EXPECT_EQ(572, warnings().back().line);
    EXPECT_TRUE(object(*n).getInferenceMode());
    expectReport([&] { n->execute({"setInference"}); }, 588, "Lyra1TopNode::execute(): Syntax error. ");
    expectReport(
        [&] {
            n->execute({"pruneCoincidences", "2"});
        },
        582, "Lyra1TopNode::execute(): Unknown command: pruneCoincidences");
    // An empty command fails the null-buffer check.
    expectReport([&] { n->execute({}); }, 176, "CHECK FAILED: \"bufP != NULL\" ");
}

TEST(Lyra1TopNodePlugin, EndToEndThroughTheLoadedPlugin) {
    hvxrt::Runtime rt;
    // Loads the built plug-in from PALLIDEX_PATH instead of the in-process entry point.
    rt.load(PALLIDEX_PATH);
    ASSERT_NE(nullptr, rt.initPlugin());
    ASSERT_GE(rt.types().size(), 3u);
    EXPECT_EQ(kType, rt.types()[2].name);
    auto n = rt.makeNode(kType, config());
    for (int p = 0; p < 3; ++p) {
        n->input("bottomUpIn") = pattern(p);
        // Pattern p learned under category 2 − p, so after reload pattern 0 scores in category 2
        // and pattern 2 in category 0.
        n->input("categoryIn")[0] = float(2 - p);
        n->compute();
    }
    const std::string saved = n->saveState();
    auto again = rt.makeNodeFromState(kType, config(), saved);
    EXPECT_EQ(saved, again->saveState());
    again->setParameter("learningMode", "0");
    again->setParameter("inferenceMode", "1");
    for (int p = 0; p < 3; ++p) {
        again->input("bottomUpIn") = pattern(p);
        again->compute();
        std::vector<float> want(5, -1.0f);
        // The three learned categories read 0 except the pattern's own, which reads 2; the two
        // unlearned ones read -1.
        want[0] = want[1] = want[2] = 0;
        want[size_t(2 - p)] = 2;
        EXPECT_EQ(want, again->output("categoriesOut")) << p;
    }
    // A failed check reaches the runtime once as a log line and once as a report.
    const size_t e = rt.logs(hvxrt::Level::error).size();
    // An empty command gives exactly one error record and one report.
    again->execute({});
    EXPECT_EQ(e + 1, rt.logs(hvxrt::Level::error).size());
    ASSERT_EQ(1u, rt.reports().size());
    EXPECT_EQ(176, rt.reports().back().line);
}

TEST(Lyra1TopNodeInputs, ChildrenThatChangeAfterInitAreRefusedBeforeTheirCopy) {
    // A saved pooler over two children of two elements, loaded with children that change
    // afterwards.
    const std::string state = "Lyra1TopNode.V1 0 1 0 Pooler SpatialPooler15 0 1 1 1 -0.5 1 2 2 4 csr01 8 0 4 0 2 "
                              "Mapper CondProbTable.V1 0 1 0 ";
    const lyra1_test::ChildChange cases[] = {
        {{3, 2}, 626}, {{2, 1}, 628}, {{2, 2, 1}, 626}, {{2}, 628}, {{2, 2}, 0},
    };
    for (const lyra1_test::ChildChange& c : cases)
        EXPECT_EQ(c.line, lyra1_test::lineAfterChildrenBecome<Lyra1TopNode>(kType, "categoriesOut", state, c.sizes))
            << c.sizes.size();
    // A child that shrank leaves the copy short of the cache: the total is what is judged.
    std::string message;
    // {2,1} totals 3 of the 4 cached elements, so the copy ends short and the total-size check
    // reports it.
    lyra1_test::lineAfterChildrenBecome<Lyra1TopNode>(kType, "categoriesOut", state, {2, 1}, &message);
    EXPECT_EQ("CHECK FAILED: \"inputIter == inputs_.end()\" Lyra1TopNode::compute(): total size of child inputs not "
              "equal to internal cache size",
              message);
}
