// Every writer of every node type through the loaded plug-in (saveState, createInitialState and
// each text getter) against a runtime buffer whose k-th write fails, with -1 or with 1: the node
// reports each failure, and createInitialState returns -1.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "tests/plugins/pallidex/NodeTypeCases.hpp"

namespace {

using node_test::NodeTypeCase;

// Faults not mended yet.
const std::vector<node_test::OpenFault> kOpenFaults = {};

// The writes to fail: all of a short run, otherwise the first ones, the middle and the last.
std::vector<size_t> failingWrites(size_t count) {
    if (count <= 6) {
        std::vector<size_t> all;
        for (size_t k = 0; k < count; ++k)
            all.push_back(k);
        return all;
    }
    return {0, 1, 2, count / 2, count - 2, count - 1};
}

class NodeWriteFailure : public ::testing::TestWithParam<NodeTypeCase> {
protected:
    void SetUp() override {
        rt.load(PALLIDEX_PATH);
        ASSERT_NE(nullptr, rt.initPlugin());
    }
    hvxrt::Runtime rt;
};

TEST_P(NodeWriteFailure, EveryFailedWriteIsReported) {
    const NodeTypeCase& c = GetParam();
    std::unique_ptr<hvxrt::Node> node = rt.makeNode(c.type, c.config);
    node_test::computeSteps(*node, 0, c.learnSteps);
    node->setParameter("inferenceMode", "1");
    node_test::computeSteps(*node, c.learnSteps, 2);
    ASSERT_TRUE(rt.reports().empty()) << node_test::reportSince(rt, 0);

    _HZM_Node* h = node->handle();
    const HZM_NodeTypeRecord& type = rt.findType(c.type)->record;
    // One writer per row: its name, and the call into a buffer, giving createInitialState's result.
    struct Writer {
        std::string name;
        std::function<int32_t(hvxrt::WriteBuffer&)> write;
    };
    std::vector<Writer> writers = {
        {"saveState",
         [&](hvxrt::WriteBuffer& b) {
             h->saveState(h, b.record());
             return 0;
         }},
        {"createInitialState", [&](hvxrt::WriteBuffer& b) {
             std::unique_ptr<hvxrt::Node> unborn = rt.newNode(c.type, c.config); // creation values unread
             return type.createInitialState(
                 unborn->initialStateInfoRecord(), b.record(), &hvxrt::Runtime::reportFunction);
         }}};
    for (const std::string& name : node_test::textGetters(rt, c.type))
        writers.push_back({"getParameter " + name, [&, name](hvxrt::WriteBuffer& b) {
                               hvxrt::NodeSet all = hvxrt::NodeSet::all(c.config.nodeCount);
                               h->getParameter(h, name.c_str(), b.record(), all.record());
                               return 0;
                           }});

    std::vector<std::string> findings;
    for (const Writer& w : writers) {
        hvxrt::WriteBuffer whole;
        rt.clearLogs();
        const int32_t ok = w.write(whole);
        if (!rt.reports().empty() || ok < 0) {
            findings.push_back(w.name + " fails on a sound buffer: " + node_test::reportSince(rt, 0));
            continue;
        }
        EXPECT_GT(whole.writes(), 0u) << w.name;
        for (size_t k : failingWrites(whole.writes()))
            for (int32_t result : {-1, 1}) {
                hvxrt::WriteBuffer broken;
                broken.failFrom(k, result);
                rt.clearLogs();
                const int32_t r = w.write(broken);
                const std::string at = w.name + ", write " + std::to_string(k) + " of " +
                                       std::to_string(whole.writes()) + " failing with " + std::to_string(result);
                if (w.name == "createInitialState") {
                    if (r != -1) findings.push_back(at + ": returns " + std::to_string(r));
                } else if (rt.reports().empty()) {
                    findings.push_back(at + ": no report");
                }
            }
    }
    node_test::judge(c.label, findings, kOpenFaults);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, NodeWriteFailure, ::testing::ValuesIn(node_test::nodeTypeCases()),
                         node_test::caseName);

} // namespace
