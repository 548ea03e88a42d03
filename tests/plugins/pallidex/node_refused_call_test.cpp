// Every setting and command of each node type's table, with values and arguments the node refuses
// and on states where the call fails: a refused call leaves what the node saves, what each of its
// getters answers and the answer buffer as they were. A setting or command over several nodes may
// keep what it did on the nodes handled before the one that refused it: what it leaves must then
// be what the same call on each of those nodes alone, one after the other, leaves.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/Runtime.hpp"
#include "tests/plugins/pallidex/NodeTestSupport.hpp"
#include "tests/plugins/pallidex/NodeTypeCases.hpp"

extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace {

using node_test::NodeTypeCase;

// One call as the runtime makes it: {"set", name, value}, {"exec", command, arguments...},
// {"compute"} (with a step: on the inputs of that step of the cases' computes), or
// {"share", port, node, count} (the port answers count elements for that node
// from now on). A last word "@first+count,first+count" names the call's node set ("@": an empty
// one); without it the call names every node.
typedef std::vector<std::string> Call;

struct Refusal {
    std::string label; // a case of nodeTypeCases
    // "made", "learned" (the case's learning computes) or "inferred" (then inferenceMode 1 and
    // three computes)
    std::string state;
    std::vector<Call> before; // calls that stand, made before the refused one
    Call call;
};

// Calls that act once for the whole node, or that check every node of their set before any node
// answers: refused, they change nothing even over several nodes.
const std::set<std::pair<std::string, std::string>> kWholeCalls = {
    {"TemporalPoolerNode", "hzm_enabledNodeSet"},
    {"TemporalPoolerNode", "learningMode"},
    {"TemporalPoolerNode", "inferenceMode"},
    {"TemporalPoolerNode", "hzm_phaseIndex"},
    {"TemporalPoolerNode", "predict"},
    {"TemporalPoolerNode", "sampleFromGroup"},
    {"SpatialPoolerNode", "hzm_enabledNodeSet"},
    {"SpatialPoolerNode", "learningMode"},
    {"SpatialPoolerNode", "inferenceMode"},
    {"SpatialPoolerNode", "hzm_phaseIndex"},
    {"Lyra1MultiNode", "hzm_enabledNodeSet"},
};

// Lyra1Node's settings and commands: refused alike by the node and by each node of a
// Lyra1MultiNode (the label is filled in).
const Refusal kLyra1Rows[] = {
    {"", "learned", {}, {"set", "learningMode", "x"}},
    {"", "inferred", {}, {"set", "learningMode", "1"}},
    {"", "learned", {}, {"set", "inferenceMode", "0"}},
    {"", "learned", {}, {"set", "spatialPoolerAlgorithm", "x"}},
    {"", "learned", {}, {"set", "temporalPoolerAlgorithm", "sumProp"}},
    {"", "learned", {}, {"set", "overlappingGroups", "x"}},
    {"", "learned", {}, {"set", "symmetricTime", "x"}},
    {"", "learned", {}, {"set", "sigma", "x"}},
    {"", "learned", {}, {"set", "maxDistance", "x"}},
    {"", "learned", {}, {"set", "prodModeScaling", "x"}},
    {"", "learned", {}, {"set", "detectBlanks", "x"}},
    {"", "learned", {}, {"set", "topNeighbors", "x"}},
    {"", "learned", {}, {"set", "transitionMemory", "0"}},
    {"", "learned", {}, {"set", "maxGroupSize", "x"}},
    {"", "inferred", {}, {"set", "temporalState", "1\n1 5"}},
    // The second group's vector has the wrong length, the first group's is read first.
    {"", "inferred", {}, {"set", "tbiCellOutputs", "2\n1 7\n2 7 7"}},
    {"", "inferred", {}, {"set", "tbiCellOutputs", "2\n1 7\n1 x"}},
    {"", "learned", {}, {"exec", "pruneCoincidences", "x"}},
    {"", "learned", {}, {"exec", "pruneCoincidences", "0"}},
    {"", "inferred", {}, {"exec", "pruneCoincidences", "2"}},
    {"", "learned", {}, {"exec", "resetHistory", "-x"}},
    {"", "made", {}, {"exec", "computeGroups"}},
    {"", "inferred", {}, {"exec", "resetTBIHistory", "1"}},
    {"", "learned", {}, {"exec", "setInference"}},
    {"", "inferred", {}, {"exec", "setLearning", "1"}},
};

std::vector<Refusal> allRefusals() {
    std::vector<Refusal> rows = {
        // ---- Lyra1SpatialPoolerNode
        {"Lyra1SpatialPoolerNode", "made", {}, {"set", "sigma", "x"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"set", "maxDistance", "x"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"set", "spatialPoolerAlgorithm", "x"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"set", "detectBlanks", "x"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"set", "learningMode", "x"}},
        {"Lyra1SpatialPoolerNode", "inferred", {}, {"set", "learningMode", "1"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"set", "inferenceMode", "x"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"exec", "setLearning"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"exec", "setInference"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"exec", "pruneCoincidences"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"exec", "pruneCoincidences", "0"}},
        {"Lyra1SpatialPoolerNode", "inferred", {}, {"exec", "pruneCoincidences", "2"}},
        {"Lyra1SpatialPoolerNode", "learned", {}, {"exec", "nope"}},
        // ---- Lyra1TopNode
        {"Lyra1TopNode", "learned", {}, {"set", "learningMode", "x"}},
        {"Lyra1TopNode", "learned", {}, {"set", "inferenceMode", "x"}},
        {"Lyra1TopNode", "learned", {}, {"set", "spatialPoolerAlgorithm", "x"}},
        {"Lyra1TopNode", "learned", {}, {"set", "mapperAlgorithm", "x"}},
        {"Lyra1TopNode", "learned", {}, {"exec", "setInference"}},
        {"Lyra1TopNode", "learned", {}, {"exec", "setLearning"}},
        {"Lyra1TopNode", "learned", {}, {"exec", "nope"}},
        // ---- Lyra1MultiNode: its own settings and commands, and calls over several nodes
        {"Lyra1MultiNode", "learned", {}, {"set", "hzm_enabledNodeSet", "", "@0+3"}},
        {"Lyra1MultiNode", "learned", {}, {"set", "sigma", "1", "@1+2"}},
        {"Lyra1MultiNode", "learned", {}, {"exec", "computeGroups", "@0+3"}},
        // Node 0 learned, node 1 did not: node 0 keeps its groups.
        {"Lyra1MultiNode",
         "made",
         {{"set", "hzm_enabledNodeSet", "", "@0+1"}, {"compute", "0"}, {"compute", "1"}, {"compute", "2"}},
         {"exec", "computeGroups"}},
        {"Lyra1MultiNode", "learned", {}, {"set", "clonedNodes", "x"}},
        // The nodes' children differ: they cannot be clones.
        {"Lyra1MultiNode shared children", "learned", {}, {"set", "clonedNodes", "1"}},
        // ---- TemporalPoolerNode
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_phaseIndex", "x"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "learningMode", "x"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "inferenceMode", "x"}},
        // Caching turned on once inferred: the switch's replay leaves the first grouper without
        // counts, and that grouper refuses.
        {"TemporalPoolerNode", "inferred", {{"set", "hzm_cache_hot", "1"}}, {"set", "inferenceMode", "1"}},
        {"TemporalPoolerNode cloned", "inferred", {{"set", "hzm_cache_hot", "0"}}, {"set", "learningMode", "0"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "temporalPoolerAlgorithm", "x"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "transitionMemory", "0"}},
        {"TemporalPoolerNode", "inferred", {}, {"set", "temporalState", "2\n2 7 7\n2 x"}},
        {"TemporalPoolerNode", "inferred", {}, {"set", "hzm_tbiCellOutputs", "3\n2 7 7\n2 7 7\n2 7 7"}},
        {"TemporalPoolerNode cloned", "inferred", {}, {"set", "hzm_tbiCellOutputs", "2\n2 7 7\n2 x"}},
        // Learned, not grouped: the regrouping is refused.
        {"TemporalPoolerNode", "learned", {}, {"set", "equalizeGroupSize", "1"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_largeGroupPenalty", "2"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_largeGroupPenalty", "0"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "requestedGroupCount", "4294967295"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "sequencerModelComplexity", "inf"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_rescaleTBI", "2"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_cache_hot", "1", "@2+2"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_sequencer_maxPerStage", "x"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_sequencer_maxCoincidenceSplitsPerRound", "x"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_sequencer_handleSelfTransitions", "x"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_enabledNodeSet", "", "@1+3"}},
        {"TemporalPoolerNode", "learned", {}, {"set", "hzm_sequencer_maxPerStage", "7", "@1+3"}},
        // Nothing learned: the grouping is refused, and so is a node beyond the node count.
        {"TemporalPoolerNode", "made", {}, {"exec", "computeGroups", "7"}},
        {"TemporalPoolerNode", "made", {}, {"exec", "computeGroups", "7", "@0+4"}},
        {"TemporalPoolerNode", "learned", {}, {"exec", "computeGroups", "7", "@1+3"}},
        {"TemporalPoolerNode", "learned", {}, {"exec", "computeGroups", "x"}},
        // Node 0 learned, node 1 did not: node 0 keeps its grouping and the count it was made with.
        {"TemporalPoolerNode",
         "made",
         {{"set", "hzm_enabledNodeSet", "", "@0+1"}, {"compute"}, {"compute"}},
         {"exec", "computeGroups", "1"}},
        {"TemporalPoolerNode", "learned", {}, {"exec", "reset", "@2+2"}},
        {"TemporalPoolerNode", "inferred", {}, {"exec", "sampleFromGroup"}},
        {"TemporalPoolerNode", "inferred", {}, {"exec", "sampleFromGroup", "0", "2", "walk"}},
        // Node 0 holds two groups and answers; node 1 holds one, and has no group 1.
        {"TemporalPoolerNode",
         "inferred",
         {{"exec", "computeGroups", "1", "@1+1"}},
         {"exec", "sampleFromGroup", "1", "2", "single_path_max", "@0+2"}},
        {"TemporalPoolerNode", "inferred", {}, {"exec", "predict", "1", "states"}},
        // Refused by the work bound over every node, though each node alone is within it.
        {"TemporalPoolerNode", "inferred", {}, {"exec", "predict", "600000", "groups"}},
        {"TemporalPoolerNode", "inferred", {}, {"exec", "hzm_computeHOT"}},
        {"TemporalPoolerNode", "learned", {}, {"exec", "nope"}},
        // ---- SpatialPoolerNode
        {"SpatialPoolerNode", "learned", {}, {"set", "hzm_phaseIndex", "x"}},
        {"SpatialPoolerNode", "learned", {}, {"set", "learningMode", "x"}},
        {"SpatialPoolerNode", "made", {}, {"set", "inferenceMode", "1"}},
        {"SpatialPoolerNode", "learned", {}, {"set", "sparsify", "x"}},
        {"SpatialPoolerNode", "learned", {}, {"set", "hzm_enabledNodeSet", "", "@2+2"}},
        {"SpatialPoolerNode", "learned", {}, {"set", "hzm_normalize", "x"}},
        {"SpatialPoolerNode", "learned", {}, {"set", "hzm_acceptanceProbability", "0"}},
        {"SpatialPoolerNode", "learned", {}, {"exec", "nope"}},
        // Node 1's input is now one element narrower than its masks: no node learns.
        {"SpatialPoolerNode", "made", {{"share", "bottomUpIn", "1", "7"}}, {"compute"}},
        {"SpatialPoolerNode cloned", "made", {{"share", "bottomUpIn", "2", "7"}}, {"compute"}},
    };
    for (const char* label : {"Lyra1Node", "Lyra1MultiNode"})
        for (Refusal row : kLyra1Rows) {
            row.label = label;
            rows.push_back(row);
        }
    return rows;
}

const std::vector<Refusal>& refusals() {
    static const std::vector<Refusal> rows = allRefusals();
    return rows;
}

std::string shown(const Call& call) {
    std::string s;
    for (const std::string& w : call) {
        std::string v;
        for (char ch : w)
            v += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        s += (s.empty() ? "" : " ") + ("'" + v + "'");
    }
    return s;
}

class NodeRefusedCall : public ::testing::Test {
protected:
    void SetUp() override { rt.initPlugin(&HZM_initPlugin); }

    static const NodeTypeCase& caseOf(const std::string& label) {
        static const std::vector<NodeTypeCase> cases = node_test::nodeTypeCases();
        for (const NodeTypeCase& c : cases)
            if (c.label == label) return c;
        throw std::invalid_argument("no case " + label);
    }

    // The call's words without the node set.
    static Call wordsOf(const Call& call) {
        Call words = call;
        if (!words.empty() && words.back().compare(0, 1, "@") == 0) words.pop_back();
        return words;
    }
    // The call's node set as (first, count) ranges: those it names, else one range of every node.
    static std::vector<std::pair<uint32_t, uint32_t>> rangesOf(const Call& call, uint32_t nodeCount) {
        if (call.empty() || call.back().compare(0, 1, "@") != 0) return {{0, nodeCount}};
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        const std::string& set = call.back();
        for (size_t at = 1; at < set.size();) {
            const size_t plus = set.find('+', at), comma = set.find(',', at);
            ranges.push_back({uint32_t(std::stoul(set.substr(at, plus - at))),
                              uint32_t(std::stoul(set.substr(plus + 1, comma - plus - 1)))});
            at = comma == std::string::npos ? set.size() : comma + 1;
        }
        return ranges;
    }

    // Makes the call, over the given node set or the call's default; its answer ("" for all but
    // execute).
    static std::string run(hvxrt::Node& node, const Call& call, const hvxrt::NodeSet* given = nullptr) {
        const Call words = wordsOf(call);
        std::unique_ptr<hvxrt::NodeSet> named;
        if (!given && words.size() < call.size()) named.reset(new hvxrt::NodeSet(rangesOf(call, 0)));
        const hvxrt::NodeSet* nodes = given ? given : named.get();
        if (words[0] == "set") {
            if (nodes)
                node.setParameter(words[1], words[2], *nodes);
            else
                node.setParameter(words[1], words[2]);
            return "";
        }
        if (words[0] == "exec") {
            const std::vector<std::string> args(words.begin() + 1, words.end());
            return nodes ? node.execute(args, *nodes) : node.execute(args);
        }
        if (words[0] == "share") {
            node.setShare(words[1], uint32_t(std::stoul(words[2])), uint32_t(std::stoul(words[3])));
            return "";
        }
        if (words.size() > 1) node_test::setInputs(node, std::stoi(words[1]));
        node.compute();
        return "";
    }

    // A node of the row's case in the row's state, after the row's calls before the refused one.
    std::unique_ptr<hvxrt::Node> build(const Refusal& row) {
        const NodeTypeCase& c = caseOf(row.label);
        std::unique_ptr<hvxrt::Node> node = rt.makeNode(c.type, c.config);
        if (row.state != "made") node_test::computeSteps(*node, 0, c.learnSteps);
        if (row.state == "inferred") {
            node->setParameter("inferenceMode", "1");
            node_test::computeSteps(*node, c.learnSteps, 3);
        }
        for (const Call& call : row.before)
            run(*node, call);
        return node;
    }

    // What the node shows: its saved bytes and every getter's answer over every node, with any
    // report a getter gave.
    std::string shownState(hvxrt::Node& node, const std::string& type) {
        std::string s = "saveState: " + node.saveState() + "\n";
        for (const std::string& g : node_test::specParameters(rt, type, HZM_ACCESS_GET)) {
            const size_t before = rt.reports().size();
            s += g + ": " + node.getParameter(g);
            if (rt.reports().size() > before) s += " | " + node_test::reportSince(rt, before);
            s += "\n";
        }
        return s;
    }

    hvxrt::Runtime rt;
};

// The first line where two shown states differ.
std::string firstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    const size_t line = a.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    return "was: " + a.substr(from, a.find('\n', from) - from).substr(0, 200) +
           "\n  now: " + b.substr(from, b.find('\n', from) - from).substr(0, 200);
}

TEST_F(NodeRefusedCall, ARefusedCallLeavesTheNodeAndTheAnswerAsTheyWere) {
    std::set<std::pair<std::string, std::string>> covered;
    size_t kept = 0; // rows whose call kept what it did on the nodes before the refusing one
    for (const Refusal& row : refusals()) {
        const NodeTypeCase& c = caseOf(row.label);
        const std::string what = row.label + " " + row.state + ": " + shown(row.call);
        rt.clearLogs();
        std::unique_ptr<hvxrt::Node> node = build(row);
        ASSERT_TRUE(rt.reports().empty())
            << what << ": the calls before it were refused: " << node_test::lastReport(rt);
        const std::string before = shownState(*node, c.type);
        const size_t reports = rt.reports().size();
        const std::string answer = run(*node, row.call);
        if (rt.reports().size() == reports) {
            ADD_FAILURE() << what << ": not refused";
            continue;
        }
        const std::string refusal = node_test::reportSince(rt, reports);
        const std::string after = shownState(*node, c.type);
        covered.insert({c.type, row.call.size() > 1 ? row.call[1] : row.call[0]});
        if (after == before && answer.empty()) continue;

        // Over several nodes, each node alone in turn, up to the one that refuses alone.
        const Call words = wordsOf(row.call);
        std::vector<uint32_t> nodes;
        for (const auto& r : rangesOf(row.call, c.config.nodeCount))
            for (uint32_t n = r.first; n < r.first + r.second; ++n)
                nodes.push_back(n);
        std::string why = firstDifference(before, after) + "\n  answer: " + answer.substr(0, 200);
        const bool perNode = c.config.nodeCount > 1 && words[0] != "compute" && words[0] != "share" &&
                             kWholeCalls.count({c.type, words[1]}) == 0;
        bool allowed = false;
        for (size_t k = 1; perNode && k <= nodes.size() && !allowed; ++k) {
            std::unique_ptr<hvxrt::Node> twin = build(row);
            shownState(*twin, c.type);
            std::string answers;
            bool stood = true;
            for (size_t i = 0; i < k && stood; ++i) {
                const size_t r = rt.reports().size();
                const hvxrt::NodeSet alone({{nodes[i], 1}});
                std::string a = run(*twin, words, &alone);
                stood = rt.reports().size() == r;
                if (!answers.empty() && a.compare(0, 10, "<multiple>") == 0) a.erase(0, 10);
                answers += a;
            }
            if (!stood) break;
            allowed = shownState(*twin, c.type) == after && answers == answer;
        }
        kept += allowed ? 1 : 0;
        if (!allowed) ADD_FAILURE() << what << ": refused (" << refusal << "), yet it changed the node\n  " << why;
    }

    // The two rows built for it meet the exception for calls over several nodes.
    EXPECT_EQ(kept, 2u);

    // Every setting and command of every type's spec has a row.
    std::set<std::string> types;
    for (const NodeTypeCase& c : node_test::nodeTypeCases()) {
        if (!types.insert(c.type).second) continue;
        std::vector<std::string> names = node_test::specParameters(rt, c.type, HZM_ACCESS_SET);
        const HZM_NodeSpec* spec = rt.findType(c.type)->record.getNodeSpec();
        for (uint32_t i = 0; spec && i < spec->commandCount; ++i)
            names.push_back(spec->commands[i].name);
        for (const std::string& name : names)
            EXPECT_EQ(covered.count({c.type, name}), 1u) << c.type << ": no refused call of " << name;
    }
}

} // namespace
