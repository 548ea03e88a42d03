// Every node type through the loaded plug-in, as a runtime drives it: a learned state (and the
// same node after the switch to inference) cut every few bytes and damaged token by token; each
// damaged state is loaded into a new node and into a node that holds the learned state (on a
// second node info of the same sizes, and of other sizes), and then each node takes every getter,
// setter and command of its spec, computes and saves, in a child process. No call may crash or
// trip a sanitizer, a failed re-init leaves the node as it was, and every state saved without a
// report loads back to the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "tests/TimeScale.hpp"
#include "tests/plugins/pallidex/ChildRun.hpp"
#include "tests/plugins/pallidex/NodeTypeCases.hpp"

namespace {

using node_test::NodeTypeCase;

// How many cuts and token edits each base state gets: fewer under emulation, where each takes
// several times as long; every kind of replacement still meets tokens all through the state.
const size_t kCuts = hvx_test::kEmulated ? 16 : 48, kEdits = hvx_test::kEmulated ? 50 : 160;

// What replaces a token (empty: the token is dropped).
const char* const kReplacements[] = {"", "0", "1", "-1", "2", "4294967295", "1e39", "nan", "x", "99999"};

struct Variant {
    std::string what; // how it was made, for the report
    std::string state;
    const std::string* base;
};

std::vector<Variant> variantsOf(const std::string& name, const std::string& base) {
    std::vector<Variant> out;
    for (size_t i = 0; i < kCuts; ++i) {
        const size_t at = base.size() * i / kCuts;
        out.push_back({name + " cut to " + std::to_string(at) + " bytes", base.substr(0, at), &base});
    }
    std::vector<std::pair<size_t, size_t>> tokens; // (first byte, length)
    for (size_t i = 0; i < base.size();) {
        const size_t end = base.find(' ', i);
        const size_t stop = end == std::string::npos ? base.size() : end;
        if (stop > i) tokens.push_back({i, stop - i});
        i = stop + 1;
    }
    const size_t kinds = sizeof kReplacements / sizeof kReplacements[0];
    for (size_t j = 0; j < kEdits && !tokens.empty(); ++j) {
        const auto& t = tokens[j * tokens.size() / kEdits];
        const std::string by = kReplacements[(j * 3) % kinds];
        std::string s = base;
        s.replace(t.first, t.second, by);
        out.push_back({name + " token " + std::to_string(j * tokens.size() / kEdits) + " '" +
                           base.substr(t.first, t.second) + "' -> '" + by + "'",
                       s, &base});
    }
    return out;
}

// Faults the sweep finds that are not mended yet: none.
const std::vector<node_test::OpenFault> kOpenFaults = {};

class NodeStateSweep : public ::testing::TestWithParam<NodeTypeCase> {
protected:
    void SetUp() override {
        rt.load(PALLIDEX_PATH);
        ASSERT_NE(nullptr, rt.initPlugin());
        const NodeTypeCase& c = GetParam();
        getters = node_test::specParameters(rt, c.type, HZM_ACCESS_GET);
        setters = node_test::specParameters(rt, c.type, HZM_ACCESS_SET);
    }

    // Every call of the spec on a node, saving (and reloading what saves) after each group of calls.
    std::string exercise(hvxrt::Node& node, const std::string& which) {
        const NodeTypeCase& c = GetParam();
        auto saved = [&](const std::string& after) {
            child.at(which + ": save after " + after);
            const std::string f = node_test::reloadFinding(rt, c.type, node);
            return f.empty() ? f : which + ", after " + after + ": " + f;
        };
        std::string f;
        child.at(which + ": compute");
        node_test::computeSteps(node, 0, 2);
        if (!(f = saved("compute")).empty()) return f;
        for (const std::string& g : getters) {
            child.at(which + ": getParameter " + g);
            node.getParameter(g);
        }
        if (!(f = saved("the getters")).empty()) return f;
        for (const std::string& s : setters)
            for (const std::string& v : {setValues[s], std::string("1")}) {
                child.at(which + ": setParameter " + s + " '" + v.substr(0, 40) + "'");
                node.setParameter(s, v);
            }
        if (!(f = saved("the setters")).empty()) return f;
        for (const std::vector<std::string>& cmd : c.commands) {
            child.at(which + ": execute " + cmd[0]);
            node.execute(cmd);
        }
        child.at(which + ": compute after the commands");
        node_test::computeSteps(node, 2, 3);
        return saved("the commands");
    }

    // A new node whose first init reads the state, and a loaded node re-inited from it on a second
    // node info of the same sizes and on one of other sizes: the first finding of each, one a line.
    std::string sweep(const std::string& base, const std::string& state) {
        std::string all;
        for (const std::string& f : {sweepNew(state), sweepReinit(base, state), sweepOtherSizes(base, state)})
            if (!f.empty()) all += (all.empty() ? "" : "\n") + f;
        return all;
    }
    // A new node of the case's type that has loaded base and been initialised on it.
    std::unique_ptr<hvxrt::Node> loadedOn(const std::string& base) {
        const NodeTypeCase& c = GetParam();
        std::unique_ptr<hvxrt::Node> n = rt.newNode(c.type, c.config);
        n->create();
        n->setState(base);
        n->init();
        return n;
    }
    // True when an init on cfg reported since reports failed, yet the node now saves, without a
    // report, something other than before as that init keeps it.
    bool failedInitChanged(hvxrt::Node& n, size_t reports, const std::string& before, const hvxrt::NodeConfig& cfg) {
        if (rt.reports().size() == reports) return false;
        const size_t saving = rt.reports().size();
        const std::string after = n.saveState();
        return rt.reports().size() == saving && after != node_test::keptStateOn(rt, GetParam().type, cfg, before);
    }
    // On other sizes the node computes with the new ports where they serve the state it holds,
    // or refuses to compute; on the first sizes again with the learned state it computes on
    // where that init stands or its state fits them, and what it then saves loads back.
    std::string sweepOtherSizes(const std::string& base, const std::string& state) {
        const NodeTypeCase& c = GetParam();
        child.at("re-init on other sizes");
        std::unique_ptr<hvxrt::Node> loaded = loadedOn(base);
        const std::string before = loaded->saveState();
        loaded->setState(state);
        size_t reports = rt.reports().size();
        loaded->init(node_test::otherSizes(c.config));
        if (failedInitChanged(*loaded, reports, before, node_test::otherSizes(c.config)))
            return "re-init on other sizes: a failed init changed the node";
        child.at("re-init on other sizes: compute");
        node_test::computeSteps(*loaded, 0, 2);
        child.at("re-init on the first sizes");
        loaded->setState(base);
        loaded->init(c.config);
        child.at("re-init on the first sizes: compute");
        reports = rt.reports().size();
        node_test::computeSteps(*loaded, 2, 2);
        if (rt.reports().size() > reports) return "";
        child.at("re-init on the first sizes: save");
        const std::string f = node_test::reloadFinding(rt, c.type, *loaded);
        return f.empty() ? f : "re-inited on other sizes, then on the first: " + f;
    }
    std::string sweepNew(const std::string& state) {
        const NodeTypeCase& c = GetParam();
        child.at("first init");
        std::unique_ptr<hvxrt::Node> fresh = rt.newNode(c.type, c.config);
        fresh->create();
        fresh->setState(state);
        fresh->init();
        return exercise(*fresh, "new node");
    }
    std::string sweepReinit(const std::string& base, const std::string& state) {
        child.at("re-init");
        std::unique_ptr<hvxrt::Node> loaded = loadedOn(base);
        const std::string before = loaded->saveState();
        const size_t reports = rt.reports().size();
        loaded->setState(state);
        loaded->init();
        if (failedInitChanged(*loaded, reports, before, GetParam().config))
            return "re-init: a failed init changed the node";
        return exercise(*loaded, "re-inited node");
    }

    hvxrt::Runtime rt;
    node_test::ChildRun child;
    std::vector<std::string> getters, setters;
    std::map<std::string, std::string> setValues; // what the learned node answers
};

TEST_P(NodeStateSweep, DamagedStatesNeverCrashNorSaveWhatCannotLoad) {
    const NodeTypeCase& c = GetParam();
    std::unique_ptr<hvxrt::Node> node = rt.makeNode(c.type, c.config);
    node_test::computeSteps(*node, 0, c.learnSteps);
    const std::string learned = node->saveState();
    for (const std::string& s : setters)
        setValues[s] = node->getParameter(s);
    node->setParameter("inferenceMode", "1");
    node_test::computeSteps(*node, c.learnSteps, 3);
    const std::string inferred = node->saveState();
    ASSERT_TRUE(rt.reports().empty()) << node_test::reportSince(rt, 0);
    node.reset();

    std::vector<Variant> variants = variantsOf("learned", learned);
    for (Variant& v : variantsOf("inferred", inferred))
        variants.push_back(v);
    node_test::Tally findings;
    child.runAll(
        variants.size(),
        [&](size_t i) {
            rt.clearLogs();
            return sweep(*variants[i].base, variants[i].state);
        },
        [&](size_t i, const std::string& f) { findings.add(variants[i].what, f); });
    node_test::judge(c.label, findings.lines(variants.size(), "states"), kOpenFaults);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, NodeStateSweep, ::testing::ValuesIn(node_test::nodeTypeCases()),
                         node_test::caseName);

} // namespace
