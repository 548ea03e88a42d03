// The node entry points: every failure becomes one error report, never an exception.
#include <functional>

#include <gtest/gtest.h>

#include "hzm/common/Plugin.hpp"
#include "platform/runtime/Runtime.hpp"
#include "tests/hzm/common/ProbeNode.hpp"

namespace {

// Registrar callback for initPlugin. It registers ProbeNode under the type name the tests pass to
// newNode.
void registerProbe(hzm::NodeTypeRegistrar& types) {
    types.add<ProbeNode>("ProbeNode");
}

class EntryPoints : public ::testing::Test {
protected:
    // Clears the failure mode before anything runs. The default config has two input ranges of
    // widths 2 and 3, an output of width 1 and value 5. Clearing the logs drops whatever plugin
    // setup wrote.
    void SetUp() override {
        ProbeNode::failure = ProbeFailure::none;
        ASSERT_NE(hzm::initPlugin(rt.services(), &registerProbe), nullptr);
        cfg.input("bottomUpIn", {2, 3}).output("bottomUpOut", 1).param("value", "5");
        rt.clearLogs();
    }
    // Keeps a test that stops on a failed assertion from leaking a failing mode into the next
    // test.
    void TearDown() override { ProbeNode::failure = ProbeFailure::none; }

    // Takes a node through createInitialState, create and init with no failure, and expects no
    // report on the way. withReport is handed on to create.
    std::unique_ptr<hvxrt::Node> ready(bool withReport = true) {
        rt.clearLogs();
        auto n = rt.newNode("ProbeNode", cfg);
        EXPECT_EQ(n->createInitialState(), 1);
        EXPECT_TRUE(n->create(withReport));
        n->init();
        EXPECT_TRUE(rt.reports().empty());
        return n;
    }

    hvxrt::Runtime rt;
    hvxrt::NodeConfig cfg;
};

// One node through every entry point. Inputs 1..5 plus value 5 give 20. Value 9 is saved as
// "Probe1 9 ", and a node rebuilt from that state reads 9 back.
TEST_F(EntryPoints, NodeRunsThroughItsRecord) {
    auto n = ready();
    EXPECT_EQ(n->state(), "Probe1 5 ");
    n->input("bottomUpIn") = {1, 2, 3, 4, 5};
    n->compute();
    EXPECT_EQ(n->output("bottomUpOut")[0], 20.0f);
    n->setParameter("value", "9");
    EXPECT_EQ(n->getParameter("value"), "9");
    EXPECT_EQ(n->execute({"a", "bc"}), "a;bc;");
    std::string saved = n->saveState();
    EXPECT_EQ(saved, "Probe1 9 ");
    auto again = rt.makeNodeFromState("ProbeNode", cfg, saved);
    EXPECT_EQ(again->getParameter("value"), "9");
    EXPECT_EQ(n->destroy(), 0);
    EXPECT_TRUE(rt.reports().empty());
    EXPECT_TRUE(rt.logs(hvxrt::Level::error).empty());
}

// One entry point under test: how to call it, the report lines expected for a runtime_error and
// for the other non-hzm throws, and the fixed message those other throws carry.
struct Entry {
    const char* name;
    std::function<void(hvxrt::Node&)> call;
    int32_t runtimeLine;
    int32_t otherLine;
    const char* fixedText;
};

const Entry entries[] = {
    {"init", [](hvxrt::Node& n) { n.init(); }, 240, 244, "NodeBaseTemplate<T, Interface>::staticInit() failed"},
    {"compute", [](hvxrt::Node& n) { n.compute(); }, 262, 266,
     "NodeBaseTemplate<T, Interface>::staticCompute() failed"},
    {"execute", [](hvxrt::Node& n) { n.execute({"x"}); }, 288, 292,
     "NodeBaseTemplate<T, Interface>::staticExecute() failed"},
    {"saveState", [](hvxrt::Node& n) { n.saveState(); }, 311, 315,
     "NodeBaseTemplate<T, Interface>::staticSaveState() failed"},
    {"setParameter", [](hvxrt::Node& n) { n.setParameter("value", "1"); }, 335, 339,
     "NodeBaseTemplate<T, Interface>::staticSetParameter() failed"},
    {"getParameter", [](hvxrt::Node& n) { n.getParameter("value"); }, 359, 363,
     "NodeBaseTemplate<T, Interface>::staticGetParameter() failed"},
};

// For each entry point and each failure mode, exactly one report must come out. Only a failed
// check also logs an error. hzm::Exception and runtime_error keep their own text, while
// invalid_argument, bad_alloc and int fall back to the entry's fixed text.
TEST_F(EntryPoints, FailureTableOverTheSixEntryPoints) {
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        const std::string where = e.name;
        struct Case {
            ProbeFailure failure;
            std::string file;
            int32_t line;
            std::string message;
            size_t errorLogs;
        } cases[] = {
            {ProbeFailure::check, "ProbeNode", 17,
             "CHECK FAILED: \"1 + 1 == 3\" ProbeNode::" + where + "(): arithmetic", 1},
            {ProbeFailure::exception, "ProbeFile", 23, "plain " + where, 0},
            {ProbeFailure::runtimeError, "NodeBaseTemplate", e.runtimeLine, "runtime trouble in " + where, 0},
            {ProbeFailure::invalidArgument, "NodeBaseTemplate", e.otherLine, e.fixedText, 0},
            {ProbeFailure::badAlloc, "NodeBaseTemplate", e.otherLine, e.fixedText, 0},
            {ProbeFailure::other, "NodeBaseTemplate", e.otherLine, e.fixedText, 0},
        };
        // Each case gets a fresh node, so one failure cannot affect the next.
        for (const Case& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.failure));
            auto n = ready();
            rt.clearLogs();
            ProbeNode::failure = c.failure;
            e.call(*n);
            // Cleared right after the call, so that the next ready() and the node's destruction
            // run without a failure.
            ProbeNode::failure = ProbeFailure::none;
            ASSERT_EQ(rt.reports().size(), 1u);
            EXPECT_EQ(rt.reports()[0].file, c.file);
            EXPECT_EQ(rt.reports()[0].line, c.line);
            EXPECT_EQ(rt.reports()[0].message, c.message);
            ASSERT_EQ(rt.logs(hvxrt::Level::error).size(), c.errorLogs);
            if (c.errorLogs) {
                EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].file, c.file);
                EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].line, c.line);
                EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].message, c.message);
            }
        }
    }
}

// With failure still at check, the first compute and the setParameter both fail their check and
// log one error each. The runtime_error of the second compute logs none. The result is two error
// entries and no reports, for both values of the second create flag.
TEST_F(EntryPoints, NullReportFunctionSilencesReportsButNotTheErrorLog) {
    for (bool withRecord : {true, false}) {
        auto n = rt.newNode("ProbeNode", cfg);
        ASSERT_EQ(n->createInitialState(), 1);
        ASSERT_TRUE(n->create(false, withRecord));
        n->init();
        rt.clearLogs();
        ProbeNode::failure = ProbeFailure::check;
        n->compute();
        n->setParameter("value", "3");
        ProbeNode::failure = ProbeFailure::runtimeError;
        n->compute();
        ProbeNode::failure = ProbeFailure::none;
        EXPECT_TRUE(rt.reports().empty());
        EXPECT_EQ(rt.logs(hvxrt::Level::error).size(), 2u);
    }
}

// A failed check in setParameter is reported but leaves the node working, so the next setParameter
// stores 4.
TEST_F(EntryPoints, FailingCheckInsideANodeLeavesTheNodeUsable) {
    auto n = ready();
    n->setParameter("nope", "1");
    ASSERT_EQ(rt.reports().size(), 1u);
    EXPECT_EQ(rt.reports()[0].message, "CHECK FAILED: \"std::string(name) == \"value\"\" Unknown parameter: nope");
    EXPECT_EQ(rt.reports()[0].line, 96);
    n->setParameter("value", "4");
    EXPECT_EQ(n->getParameter("value"), "4");
}

// The first two calls each turn one flag off and report the null-argument message. The third also
// returns -1 but reports nothing. The table then checks every failure mode for -1 and one report.
TEST_F(EntryPoints, CreateInitialStateFailures) {
    auto n = rt.newNode("ProbeNode", cfg);
    EXPECT_EQ(n->createInitialState(true, true, false), -1);
    EXPECT_EQ(n->createInitialState(true, false, true), -1);
    ASSERT_EQ(rt.reports().size(), 2u);
    for (const auto& r : rt.reports()) {
        EXPECT_EQ(r.file, "NodeBaseTemplate");
        EXPECT_EQ(r.line, 179);
        EXPECT_EQ(r.message, "Initila state info and state buffer MUSt not be NULL");
    }
    rt.clearLogs();
    EXPECT_EQ(n->createInitialState(false, true, true), -1);
    EXPECT_TRUE(rt.reports().empty());

    struct Case {
        ProbeFailure failure;
        std::string file;
        int32_t line;
        std::string message;
        size_t errorLogs;
    } cases[] = {
        {ProbeFailure::check, "ProbeNode", 17,
         "CHECK FAILED: \"1 + 1 == 3\" ProbeNode::createInitialState(): arithmetic", 1},
        {ProbeFailure::exception, "ProbeFile", 23, "plain createInitialState", 0},
        {ProbeFailure::runtimeError, "NodeBaseTemplate", 196, "runtime trouble in createInitialState", 0},
        {ProbeFailure::invalidArgument, "NodeBaseTemplate", 200,
         "NodeBaseTemplate<T, Interface>::createInitialState() failed", 0},
        {ProbeFailure::other, "NodeBaseTemplate", 200, "NodeBaseTemplate<T, Interface>::createInitialState() failed",
         0},
    };
    for (const Case& c : cases) {
        rt.clearLogs();
        ProbeNode::failure = c.failure;
        EXPECT_EQ(n->createInitialState(), -1);
        ASSERT_EQ(rt.reports().size(), 1u);
        EXPECT_EQ(rt.reports()[0].file, c.file);
        EXPECT_EQ(rt.reports()[0].line, c.line);
        EXPECT_EQ(rt.reports()[0].message, c.message);
        EXPECT_EQ(rt.logs(hvxrt::Level::error).size(), c.errorLogs);
    }
    ProbeNode::failure = ProbeFailure::none;

    // A missing creation parameter is a failed check of the reader.
    rt.clearLogs();
    // The report names helpers rather than ProbeNode, because readUIntParameter fails its check
    // before anything is written.
    hvxrt::NodeConfig noValue;
    noValue.input("bottomUpIn", {1}).output("bottomUpOut", 1);
    auto m = rt.newNode("ProbeNode", noValue);
    EXPECT_EQ(m->createInitialState(), -1);
    ASSERT_EQ(rt.reports().size(), 1u);
    EXPECT_EQ(rt.reports()[0].file, "helpers");
    EXPECT_EQ(rt.reports()[0].line, 189);
    EXPECT_EQ(rt.reports()[0].message, "CHECK FAILED: \"rb != NULL\" Parameter value not set.");
}

// destroyNode on null returns -1. The live count shows that the node is freed when n leaves the
// block.
TEST_F(EntryPoints, DestroyAndRepeatedInit) {
    const HZM_NodeTypeRecord& rec = rt.findType("ProbeNode")->record;
    EXPECT_EQ(rec.destroyNode(nullptr), -1);
    int before = ProbeNode::live;
    {
        auto n = ready();
        EXPECT_EQ(ProbeNode::live, before + 1);
        // A second init replaces the wrapper; the old one is freed (the sanitizer build sees a leak otherwise).
        n->init();
        EXPECT_NE(ProbeNode::lastInfo, nullptr);
        EXPECT_EQ(n->handle()->nodeInfo, static_cast<void*>(static_cast<hzm::NodeInfoWrapper*>(ProbeNode::lastInfo)));
        n->input("bottomUpIn") = {1, 1, 1, 1, 1};
        n->compute();
        EXPECT_EQ(n->output("bottomUpOut")[0], 10.0f);
        EXPECT_TRUE(rt.reports().empty());
        // An init that fails replaces the wrapper too: the runtime may have freed the records of
        // the one before (the stand-in does, so the sanitizer build sees any later read of them).
        // The node computes on with the new node info's ports.
        void* const stood = n->handle()->nodeInfo;
        ProbeNode::failure = ProbeFailure::check;
        // The check fails in loadState after lookUpPorts has run, so lastInfo and the handle both
        // point at the new wrapper.
        n->init();
        EXPECT_NE(n->handle()->nodeInfo, stood);
        EXPECT_EQ(n->handle()->nodeInfo, static_cast<void*>(static_cast<hzm::NodeInfoWrapper*>(ProbeNode::lastInfo)));
        hvxrt::NodeConfig wider;
        wider.input("bottomUpIn", {3, 3}).output("bottomUpOut", 2).param("value", "5");
        // This init also fails, yet compute uses the wider ports with the kept value 5:
        // 2+1+1+1+1+1 = 7, plus 5, gives 12. The two failed inits are the two reports.
        n->init(wider);
        ProbeNode::failure = ProbeFailure::none;
        EXPECT_EQ(rt.reports().size(), 2u);
        n->input("bottomUpIn") = {2, 1, 1, 1, 1, 1};
        n->compute();
        EXPECT_EQ(n->output("bottomUpOut")[0], 12.0f);
        // With failure back at none this init succeeds: 2+1+1+1+1 = 6, plus 5, gives 11 with no
        // new report.
        n->init(cfg);
        EXPECT_EQ(rt.reports().size(), 2u);
        n->input("bottomUpIn") = {2, 1, 1, 1, 1};
        n->compute();
        EXPECT_EQ(n->output("bottomUpOut")[0], 11.0f);
        // No node info at all: the node holds no ports, and an init on one that stands wires it again.
        n->handle()->init(n->handle(), nullptr);
        EXPECT_EQ(n->handle()->nodeInfo, nullptr);
        // The null node info made the third report. Compute with no ports fails its not-wired
        // check and makes the fourth.
        n->compute();
        ASSERT_EQ(rt.reports().size(), 4u);
        EXPECT_EQ(rt.reports()[3].line, 70);
        // A plain init wires the node again and keeps value 5, so the same inputs give 11 again.
        n->init();
        n->compute();
        EXPECT_EQ(n->output("bottomUpOut")[0], 11.0f);
        EXPECT_EQ(rt.reports().size(), 4u);
    }
    EXPECT_EQ(ProbeNode::live, before);
}

// An init with a null node info is refused with one report from NodeBaseTemplate.
TEST_F(EntryPoints, NullNodeInfoIsAFailedCheck) {
    auto n = rt.newNode("ProbeNode", cfg);
    ASSERT_TRUE(n->create());
    n->handle()->init(n->handle(), nullptr);
    ASSERT_EQ(rt.reports().size(), 1u);
    EXPECT_EQ(rt.reports()[0].file, "NodeBaseTemplate");
    EXPECT_EQ(rt.reports()[0].line, 226);
}

TEST_F(EntryPoints, NullErrorLogFunctionPrintsEachExceptionObject) {
    hvxrt::Runtime quiet;
    quiet.withNullLogFunction(hvxrt::Level::error);
    // quiet has a null error log function, so a failed check prints its record to stdout instead
    // of logging it.
    ASSERT_NE(hzm::initPlugin(quiet.services(), &registerProbe), nullptr);
    auto n = quiet.newNode("ProbeNode", cfg);
    ASSERT_EQ(n->createInitialState(), 1);
    ASSERT_TRUE(n->create());
    n->init();
    ProbeNode::failure = ProbeFailure::check;
    testing::internal::CaptureStdout();
    n->compute();
    std::string out = testing::internal::GetCapturedStdout();
    ProbeNode::failure = ProbeFailure::none;
    const std::string record =
        "~LoggingException -- null log function. Something is very wrong. \nFilename: ProbeNode\n"
        "Line: 17\nMessage: CHECK FAILED: \"1 + 1 == 3\" ProbeNode::compute(): arithmetic\n";
    // The object built at the check and the thrown copy each print it.
    size_t count = 0;
    // Counts non-overlapping copies of the record, starting each search one past the last match.
    for (size_t pos = out.find(record); pos != std::string::npos; pos = out.find(record, pos + 1))
        ++count;
    EXPECT_EQ(count, 2u) << out;
    ASSERT_EQ(quiet.reports().size(), 1u);
    n.reset();
    // Put back a working error log for the other tests of this program.
    ASSERT_NE(hzm::initPlugin(rt.services(), &registerProbe), nullptr);
}

} // namespace
