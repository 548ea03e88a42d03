// Every node type through the loaded plug-in when memory runs out: for each entry point (a first
// init, a re-init on the same sizes, on other sizes and on a node info without bottomUpOut, a
// learning compute on a learned input and on a new one (traced too, and over several nodes with a
// blank at node 0), an inference compute, saveState, every command, setting and getter of its
// spec) the K-th allocation inside the plug-in's call fails, for K = 1, 2, ... until the call
// meets no failed allocation. After each failed K the call has reported (or met the failure in a
// call that succeeds as it would have), a refused call leaves what the node saves as it was, and
// the node computes and saves on without reading a freed record (the sanitizer builds see any
// such read).
//
// operator new is replaced in this program only; the plug-in's allocations come here through the
// dynamic linker, and only while the runtime stand-in is inside a call of the node's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "tests/AllocationFailure.hpp"
#include "tests/TimeScale.hpp"
#include "tests/plugins/pallidex/NodeTypeCases.hpp"

namespace {

// Allocations count only while the runtime stand-in is inside a call of the node's record.
void onCall(bool entering) {
    allocfail::countOnlyWhile(entering);
}

using node_test::NodeTypeCase;

// One case a type, and the one where clones share a pooler for the two pooler node types.
std::vector<NodeTypeCase> sweptCases() {
    std::vector<NodeTypeCase> out;
    for (const NodeTypeCase& c : node_test::nodeTypeCases())
        if (c.label == c.type || c.label == "TemporalPoolerNode cloned" || c.label == "SpatialPoolerNode cloned")
            out.push_back(c);
    return out;
}

// An entry point: how to make the node it starts from, and the call.
struct EntryPoint {
    std::string what;
    std::function<std::unique_ptr<hvxrt::Node>()> make;
    std::function<std::string(hvxrt::Node&)> call; // its answer, if any
    // What the node may save after the call refused, given what it saved before.
    std::function<bool(const std::string& before, const std::string& after)> keptAfterRefusal;
};

// What the sweep finds that the notes for the runtime document: a call over several babies keeps
// its effect on the babies handled before the one that could not allocate.
const char* const kEarlierBabies =
    "a setting over several nodes keeps its effect on the nodes before the one "
    "that refused it, as the notes for the runtime say";
const std::vector<node_test::OpenFault> kOpenFaults = {
    {"Lyra1MultiNode", "execute computeGroups", kEarlierBabies, true},
    {"Lyra1MultiNode", "setParameter inferenceMode", kEarlierBabies, true},
    {"Lyra1MultiNode", "setParameter spatialPoolerAlgorithm '1'", kEarlierBabies, true},
    {"Lyra1MultiNode", "setParameter overlappingGroups '1'", kEarlierBabies, true},
};

class NodeAllocationSweep : public ::testing::TestWithParam<NodeTypeCase> {
protected:
    void SetUp() override {
        rt.load(PALLIDEX_PATH);
        ASSERT_NE(nullptr, rt.initPlugin());
        allocfail::countOnlyWhile(false);
        hvxrt::Runtime::setCallHook(&onCall);
        const NodeTypeCase& c = GetParam();
        std::unique_ptr<hvxrt::Node> node = rt.makeNode(c.type, c.config);
        created = node->state();
        node_test::computeSteps(*node, 0, c.learnSteps);
        learned = node->saveState();
        node->setParameter("inferenceMode", "1");
        node_test::computeSteps(*node, c.learnSteps, 2);
        inferred = node->saveState();
        ASSERT_TRUE(rt.reports().empty()) << node_test::reportSince(rt, 0);
    }
    void TearDown() override {
        hvxrt::Runtime::setCallHook(nullptr);
        allocfail::countOnlyWhile(true);
    }

    std::unique_ptr<hvxrt::Node> fromState(const std::string& state) const {
        return const_cast<hvxrt::Runtime&>(rt).makeNodeFromState(GetParam().type, GetParam().config, state);
    }

    std::vector<EntryPoint> entryPoints() {
        const NodeTypeCase& c = GetParam();
        std::vector<EntryPoint> points;
        auto asBefore = [](const std::string& before, const std::string& after) { return after == before; };
        // A node whose first init was refused never stood: it saves nothing.
        auto nothing = [](const std::string&, const std::string& after) { return after.empty(); };
        auto onLearned = [this] { return fromState(learned); };
        points.push_back({"first init",
                          [this, &c] {
                              std::unique_ptr<hvxrt::Node> n = rt.newNode(c.type, c.config);
                              n->create();
                              n->setState(learned);
                              return n;
                          },
                          [](hvxrt::Node& n) {
                              n.init();
                              return std::string();
                          },
                          nothing});
        hvxrt::NodeConfig noOutput = c.config;
        noOutput.outputs.erase(noOutput.outputs.begin());
        const struct {
            const char* what;
            hvxrt::NodeConfig cfg;
        } reinits[] = {{"re-init on the same sizes", c.config},
                       {"re-init on other sizes", node_test::otherSizes(c.config)},
                       {"re-init without its first output", noOutput}};
        for (const auto& r : reinits) {
            const hvxrt::NodeConfig cfg = r.cfg;
            points.push_back({r.what, onLearned,
                              [this, cfg](hvxrt::Node& n) {
                                  n.setState(learned);
                                  n.init(cfg);
                                  return std::string();
                              },
                              // The state as before (on no ports), or as it is kept on these.
                              [this, cfg, &c](const std::string& before, const std::string& after) {
                                  return after == before || after == node_test::keptStateOn(rt, c.type, cfg, before);
                              }});
        }
        points.push_back({"a learning compute", onLearned,
                          [&c](hvxrt::Node& n) {
                              node_test::computeSteps(n, c.learnSteps, 1);
                              return outputsOf(n);
                          },
                          asBefore});
        // A coincidence and a category the node has not learned: what it learns grows. Over several
        // nodes, also where node 0 meets a blank, which clears the history a step left it.
        auto afterAStep = [this, &c] {
            std::unique_ptr<hvxrt::Node> n = fromState(learned);
            node_test::computeSteps(*n, c.learnSteps + 1, 1);
            return n;
        };
        // And with every trace line on, whose texts must not need memory the compute has not made
        // (the top node learns and infers in that one compute).
        auto traced = [this, &c] {
            hvxrt::NodeConfig cfg = c.config;
            cfg.logLevel = 3;
            std::unique_ptr<hvxrt::Node> n = rt.makeNodeFromState(c.type, cfg, learned);
            if (c.type == "Lyra1TopNode") n->setParameter("inferenceMode", "1");
            return n;
        };
        const struct {
            const char* what;
            std::function<std::unique_ptr<hvxrt::Node>()> make;
            bool blankFirst;
        } fresh[] = {{"a learning compute on a new input", onLearned, false},
                     {"a traced learning compute on a new input", traced, false},
                     {"a learning compute on a blank and a new input", afterAStep, true}};
        for (const auto& f : fresh) {
            if (f.blankFirst && c.config.nodeCount < 2) continue;
            const bool blankFirst = f.blankFirst;
            points.push_back({f.what, f.make,
                              [blankFirst](hvxrt::Node& n) {
                                  node_test::setNewInputs(n, blankFirst);
                                  n.compute();
                                  return outputsOf(n);
                              },
                              asBefore});
        }
        points.push_back({"an inference compute", [this] { return fromState(inferred); },
                          [&c](hvxrt::Node& n) {
                              node_test::computeSteps(n, c.learnSteps + 2, 1);
                              return outputsOf(n);
                          },
                          asBefore});
        points.push_back({"saveState", onLearned, [](hvxrt::Node& n) { return n.saveState(); }, asBefore});
        for (const std::vector<std::string>& cmd : c.commands)
            points.push_back(
                {"execute " + cmd[0], onLearned, [cmd](hvxrt::Node& n) { return n.execute(cmd); }, asBefore});
        std::unique_ptr<hvxrt::Node> reader = fromState(learned);
        for (const std::string& g : node_test::specParameters(rt, c.type, HZM_ACCESS_GET)) {
            points.push_back(
                {"getParameter " + g, onLearned, [g](hvxrt::Node& n) { return n.getParameter(g); }, asBefore});
        }
        for (const std::string& s : node_test::specParameters(rt, c.type, HZM_ACCESS_SET)) {
            const std::string value = reader->getParameter(s);
            for (const std::string& v : {value, std::string("1")})
                points.push_back({"setParameter " + s + " '" + v.substr(0, 20) + "'", onLearned,
                                  [s, v](hvxrt::Node& n) {
                                      n.setParameter(s, v);
                                      return std::string();
                                  },
                                  asBefore});
        }
        rt.clearLogs();
        return points;
    }

    // Every output element, as text.
    static std::string outputsOf(hvxrt::Node& n) {
        std::string text;
        for (const hvxrt::NodeConfig::Port& p : n.config().outputs)
            for (float v : n.output(p.name))
                text += std::to_string(v) + " ";
        return text;
    }

    // The first finding of one entry point over every K, or "".
    std::string sweep(const EntryPoint& e, long& calls) {
        // The call as it goes when nothing fails.
        std::unique_ptr<hvxrt::Node> clean = e.make();
        const std::string cleanAnswer = e.call(*clean);
        const std::string cleanAfter = clean->saveState();
        clean.reset();
        for (long k = 1;; ++k) {
            std::unique_ptr<hvxrt::Node> node = e.make();
            rt.clearLogs();
            const std::string before = node->saveState();
            allocfail::failNthAllocation(k);
            std::string answer;
            bool escaped = false;
            try {
                answer = e.call(*node);
            } catch (...) {
                escaped = true;
            }
            const bool failed = allocfail::reached();
            allocfail::failNthAllocation(0);
            ++calls;
            const std::string at = e.what + ", allocation " + std::to_string(k) + " failed: ";
            if (escaped) return at + "an exception left the call";
            if (!failed) return "";
            const bool reported = !rt.reports().empty() || rt.lostReports() > 0;
            const std::string report = node_test::reportSince(rt, 0);
            const std::string after = node->saveState();
            if (!reported && (answer != cleanAnswer || after != cleanAfter))
                return at + "the call reported nothing, yet it did not do what it does";
            if (reported && !e.keptAfterRefusal(before, after))
                return at + "a refused call changed the state | " + report;
            // What is left must compute and save, reading only live records.
            node_test::computeSteps(*node, 0, 1);
            node->saveState();
        }
    }

    hvxrt::Runtime rt;
    std::string created, learned, inferred;
};

TEST_P(NodeAllocationSweep, EveryCallThatCannotAllocateReportsAndChangesNothing) {
    const NodeTypeCase& c = GetParam();
    std::vector<EntryPoint> points = entryPoints();
    // Under emulation every call takes many times as long: the inits and computes only.
    if (hvx_test::kEmulated)
        points.erase(
            std::find_if(points.begin(), points.end(), [](const EntryPoint& e) { return e.what == "saveState"; }),
            points.end());
    std::vector<std::string> findings;
    long calls = 0;
    for (const EntryPoint& e : points) {
        const std::string f = sweep(e, calls);
        if (!f.empty()) findings.push_back(f);
    }
    std::printf("%s: %zu entry points, %ld calls\n", c.label.c_str(), points.size(), calls);
    node_test::judge(c.label, findings, kOpenFaults);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, NodeAllocationSweep, ::testing::ValuesIn(sweptCases()), node_test::caseName);

} // namespace
