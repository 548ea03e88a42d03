// Every node type through the loaded plug-in, with random settings from its spec's parameter
// table (zero, negative, huge, non-finite and empty values among them) at creation and through
// setParameter, between random computes: whatever a node accepts without a report it saves, and
// what it saves loads into a new node that saves the same bytes. Each seed runs in a child.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "tests/plugins/pallidex/ChildRun.hpp"
#include "tests/plugins/pallidex/NodeTypeCases.hpp"

namespace {

using node_test::NodeTypeCase;

const size_t kSeeds = 300, kSteps = 24;

// Values to try for any parameter, besides the one the node answers.
const char* const kValues[] = {"0",   "-1",   "1",   "2", "4294967295",   "4294967296", "1e39",  "-1e39",
                               "inf", "-inf", "nan", "",  "3.4028235e38", "0.5",        "100000"};

// Faults not mended yet.
const std::vector<node_test::OpenFault> kOpenFaults = {};

class NodeRoundTrip : public ::testing::TestWithParam<NodeTypeCase> {
protected:
    void SetUp() override {
        rt.load(PALLIDEX_PATH);
        ASSERT_NE(nullptr, rt.initPlugin());
        creation = node_test::specParameters(rt, GetParam().type, HZM_ACCESS_CREATE);
        setters = node_test::specParameters(rt, GetParam().type, HZM_ACCESS_SET);
    }

    // A value as one line of a finding.
    static std::string shown(const std::string& value) {
        std::string out;
        for (char ch : value.substr(0, 60))
            out += ch == '\n' ? std::string("\\n") : ch == '\t' ? std::string("\\t") : std::string(1, ch);
        return "'" + out + (value.size() > 60 ? "...'" : "'");
    }

    std::string pick(std::mt19937& random, const std::string& answer) {
        const size_t n = sizeof kValues / sizeof kValues[0];
        const size_t i = random() % (n + 1);
        return i == n ? answer : kValues[i];
    }

    // One seed: a node made with random creation values, then random sets and computes. The first
    // finding, or "".
    std::string seed(size_t s) {
        const NodeTypeCase& c = GetParam();
        std::mt19937 random(uint32_t(s) + 1);
        hvxrt::NodeConfig cfg = c.config;
        // Two seeds in three change one creation value.
        std::string made;
        if (s % 3 != 0 && !creation.empty()) {
            const std::string& p = creation[random() % creation.size()];
            cfg.param(p, pick(random, cfg.params.count(p) ? cfg.params[p] : "1"));
            made = " " + p + "=" + shown(cfg.params[p]);
        }
        child.at("createInitialState" + made);
        std::unique_ptr<hvxrt::Node> node = rt.newNode(c.type, cfg);
        if (node->createInitialState() < 0 || !rt.reports().empty()) return "";
        node->create();
        node->init();
        if (!rt.reports().empty())
            return "made with" + made + ": the initial state does not load | " + node_test::reportSince(rt, 0);
        std::string steps = made.empty() ? "" : "made with" + made;
        int computes = 0;
        for (size_t k = 0; k < kSteps; ++k) {
            std::string step;
            if (random() % 3 == 0 || setters.empty()) {
                step = "compute";
                child.at("compute | after: " + steps);
                node_test::computeSteps(*node, computes, 2);
                computes += 2;
                steps += "; compute";
            } else {
                const std::string& name = setters[random() % setters.size()];
                const std::string value = pick(random, node->getParameter(name));
                step = "set " + name;
                child.at("set " + name + " " + shown(value) + " | after: " + steps);
                const size_t before = rt.reports().size();
                node->setParameter(name, value);
                // A refused set must leave a state that loads as well.
                const bool refused = rt.reports().size() > before;
                if (refused) step += " (refused)";
                steps += "; set " + name + " " + shown(value) + (refused ? " (refused)" : "");
            }
            const std::string f = node_test::reloadFinding(rt, c.type, *node);
            if (!f.empty()) {
                const size_t colon = f.find(": ");
                return step + ": " + f.substr(0, colon) + " | " +
                       (colon == std::string::npos ? "" : f.substr(colon + 2)) + " after: " + steps;
            }
        }
        return "";
    }

    hvxrt::Runtime rt;
    node_test::ChildRun child;
    std::vector<std::string> creation, setters;
};

TEST_P(NodeRoundTrip, WhatIsAcceptedSavesAndLoadsBackByteForByte) {
    const NodeTypeCase& c = GetParam();
    node_test::Tally findings;
    child.runAll(
        kSeeds,
        [&](size_t s) {
            rt.clearLogs();
            return seed(s);
        },
        [&](size_t s, const std::string& f) { findings.add("seed " + std::to_string(s), f); });
    node_test::judge(c.label, findings.lines(kSeeds, "seeds"), kOpenFaults);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, NodeRoundTrip, ::testing::ValuesIn(node_test::nodeTypeCases()), node_test::caseName);

} // namespace
