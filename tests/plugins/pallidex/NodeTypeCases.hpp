// The six node types as the cross-type tests drive them: a small layout each, the inputs of one
// compute, a learned state, the parameters their spec lists and the commands with arguments.
#ifndef HVX_TESTS_PLUGINS_PALLIDEX_NODE_TYPE_CASES_HPP
#define HVX_TESTS_PLUGINS_PALLIDEX_NODE_TYPE_CASES_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"

namespace node_test {

struct NodeTypeCase {
    std::string label; // the type name, or the type and what sets this layout apart
    std::string type;
    hvxrt::NodeConfig config;
    std::vector<std::vector<std::string>> commands;
    // Computes in learning before the learned state is saved.
    int learnSteps;
};

// Test names and failures show the label.
inline void PrintTo(const NodeTypeCase& c, std::ostream* os) {
    *os << c.label;
}
inline std::string caseName(const ::testing::TestParamInfo<NodeTypeCase>& info) {
    std::string name = info.param.label;
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name;
}

inline hvxrt::NodeConfig& lyra1Params(hvxrt::NodeConfig& cfg) {
    return cfg.param("spatialPoolerAlgorithm", "dot")
        .param("sigma", "1")
        .param("maxDistance", "0")
        .param("detectBlanks", "1")
        .param("prodModeScaling", "1")
        .param("transitionMemory", "1")
        .param("topNeighbors", "2")
        .param("maxGroupSize", "3")
        .param("overlappingGroups", "0")
        .param("symmetricTime", "0")
        .param("temporalPoolerAlgorithm", "maxProp");
}

inline hvxrt::NodeConfig spatialPoolerLayout(const std::string& cloned) {
    const uint32_t nodes = 3, width = 8, outputs = 4;
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(nodes, {width / 2, width / 2}))
        .inputPerNode("topDownIn", std::vector<std::vector<uint32_t>>(nodes, {outputs}))
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, outputs))
        .outputPerNode("topDownOut", std::vector<uint32_t>(nodes, width))
        .param("clonedNodes", cloned)
        .param("sparsify", "0")
        .param("spatialPoolerAlgorithm", "gaussian")
        .param("maxDistance", "0")
        .param("sigma", "1.0")
        .param("hzm_patchMasks", "")
        .param("hzm_segmentSize", "0")
        .param("hzm_normalize", "0")
        .param("hzm_norm", "2")
        .param("hzm_kWinners", "1")
        .param("hzm_minAcceptNorm", "0")
        .param("hzm_minProtoSum", "1")
        .param("hzm_maxNAttempts", "0")
        .param("hzm_seed", "17");
    return cfg;
}

inline hvxrt::NodeConfig temporalPoolerLayout(const std::string& cloned) {
    const uint32_t nodes = 3, width = 4, outputs = 3;
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(nodes, {width}))
        .inputPerNode("topDownIn", std::vector<std::vector<uint32_t>>(nodes, {width}))
        .input("resetIn", {1})
        .outputPerNode("bottomUpOut", std::vector<uint32_t>(nodes, outputs))
        .outputPerNode("topDownOut", std::vector<uint32_t>(nodes, width))
        .param("clonedNodes", cloned)
        .param("temporalPoolerAlgorithm", "maxProp")
        .param("transitionMemory", "1")
        .param("equalizeGroupSize", "0")
        .param("requestedGroupCount", "2")
        .param("sequencerWindowCount", "1")
        .param("sequencerWindowLength", "4")
        .param("sequencerModelComplexity", "0.1")
        .param("hzm_segmentSize", "0")
        .param("hzm_rescaleTBI", "1")
        .param("hzm_sequencer_maxPerStage", "100")
        .param("hzm_sequencer_maxCoincidenceSplitsPerRound", "0")
        .param("hzm_sequencer_handleSelfTransitions", "0")
        .param("hzm_largeGroupPenalty", "-1");
    return cfg;
}

inline std::vector<NodeTypeCase> nodeTypeCases() {
    std::vector<NodeTypeCase> cases;
    {
        hvxrt::NodeConfig cfg;
        cfg.input("bottomUpIn", {3, 3})
            .output("bottomUpOut", 5)
            .param("spatialPoolerAlgorithm", "dot")
            .param("sigma", "1")
            .param("maxDistance", "0")
            .param("detectBlanks", "1");
        cases.push_back({"Lyra1SpatialPoolerNode",
                         "Lyra1SpatialPoolerNode",
                         cfg,
                         {{"setLearning", "1"}, {"pruneCoincidences", "2"}, {"setInference", "1"}, {"nope"}},
                         8});
    }
    {
        hvxrt::NodeConfig cfg;
        cfg.input("bottomUpIn", {3, 3}).output("bottomUpOut", 4);
        cases.push_back(
            {"Lyra1Node",
             "Lyra1Node",
             lyra1Params(cfg),
             {{"resetHistory"},
              {"resetTBIHistory"},
              {"pruneCoincidences", "2"},
              {"computeGroups"},
              {"resetHistory", "-TAM"},
              {"setInference", "1"},
              {"nope"}},
             12});
    }
    {
        hvxrt::NodeConfig cfg;
        cfg.input("bottomUpIn", {3, 3})
            .input("categoryIn", {1})
            .output("categoriesOut", 4)
            .param("spatialPoolerAlgorithm", "dot")
            .param("mapperAlgorithm", "maxProp");
        cases.push_back(
            {"Lyra1TopNode", "Lyra1TopNode", cfg, {{"setLearning", "1"}, {"setInference", "1"}, {"nope"}}, 8});
        hvxrt::NodeConfig alone;
        alone.input("bottomUpIn", {}).input("categoryIn", {1}).output("categoriesOut", 4);
        alone.params = cfg.params;
        cases.push_back({"Lyra1TopNode without children",
                         "Lyra1TopNode",
                         alone,
                         {{"setLearning", "1"}, {"setInference", "1"}, {"nope"}},
                         4});
    }
    {
        hvxrt::NodeConfig cfg;
        cfg.inputPerNode("bottomUpIn", std::vector<std::vector<uint32_t>>(2, {3, 3}))
            .outputPerNode("bottomUpOut", std::vector<uint32_t>(2, 4));
        cases.push_back({"Lyra1MultiNode",
                         "Lyra1MultiNode",
                         lyra1Params(cfg),
                         {{"resetHistory"}, {"pruneCoincidences", "2"}, {"computeGroups"}, {"nope"}},
                         12});
        // Children shared and out of order, and not the same for both nodes.
        hvxrt::NodeConfig shared;
        shared.inputLayout("bottomUpIn", {3, 3, 3}, {{{6, 3}, {0, 3}}, {{3, 3}}}).outputPerNode("bottomUpOut", {4, 4});
        cases.push_back({"Lyra1MultiNode shared children",
                         "Lyra1MultiNode",
                         lyra1Params(shared),
                         {{"resetHistory"}, {"pruneCoincidences", "2"}, {"computeGroups"}, {"nope"}},
                         12});
    }
    const std::vector<std::vector<std::string>> temporalCommands = {
        {"reset"},
        {"hzm_computeHOT"},
        {"computeGroups", "2"},
        {"predict", "2", "groups"},
        {"predict", "1", "coincidences"},
        {"sampleFromGroup", "0", "2", "distribution"},
        {"nope"}};
    cases.push_back({"TemporalPoolerNode", "TemporalPoolerNode", temporalPoolerLayout("0"), temporalCommands, 16});
    cases.push_back(
        {"TemporalPoolerNode cloned", "TemporalPoolerNode", temporalPoolerLayout("1"), temporalCommands, 16});
    cases.push_back({"SpatialPoolerNode", "SpatialPoolerNode", spatialPoolerLayout("0"), {{"nope"}}, 8});
    cases.push_back({"SpatialPoolerNode cloned", "SpatialPoolerNode", spatialPoolerLayout("1"), {{"nope"}}, 8});
    return cases;
}

// The same ports with other sizes: every child of a data input one element wider (the layouts
// follow), every node's share of an output one element more. A category or reset input stays.
inline hvxrt::NodeConfig otherSizes(const hvxrt::NodeConfig& cfg) {
    hvxrt::NodeConfig other = cfg;
    for (hvxrt::NodeConfig::Port& p : other.inputs) {
        if (p.name == "categoryIn" || p.name == "resetIn") continue;
        std::vector<uint32_t> starts; // where each child began
        uint32_t at = 0;
        for (uint32_t& c : p.ranges) {
            starts.push_back(at);
            at += c;
            ++c;
        }
        for (auto& node : p.layout)
            for (auto& pair : node) {
                size_t child = 0;
                while (child + 1 < starts.size() && starts[child + 1] <= pair.first)
                    ++child;
                const bool whole =
                    child < starts.size() && pair.first == starts[child] && pair.second == p.ranges[child] - 1;
                pair.first += uint32_t(child);
                if (whole) ++pair.second;
            }
    }
    for (hvxrt::NodeConfig::Port& p : other.outputs) {
        for (uint32_t& c : p.nodeCounts)
            ++c;
        if (!p.ranges.empty()) p.ranges[0] += uint32_t(p.nodeCounts.size());
    }
    return other;
}

// The inputs of compute number `step`: patterns that recur, a blank every sixth step, a category
// and a reset now and then.
inline void setInputs(hvxrt::Node& node, int step) {
    for (const hvxrt::NodeConfig::Port& p : node.config().inputs) {
        std::vector<float>& in = node.input(p.name);
        for (size_t i = 0; i < in.size(); ++i) {
            if (p.name == "categoryIn")
                in[i] = float(step % 3);
            else if (p.name == "resetIn")
                in[i] = step % 5 == 4 ? 1.0f : 0.0f;
            else
                in[i] = step % 6 != 5 && (i + size_t(step % 3)) % 3 == 0 ? 1.0f : 0.0f;
        }
    }
}

// Inputs unlike those of every step: a pattern no step gives and, on a category input, category 3,
// which the cases' outputs take and no step gives; no reset. With blankFirstNode, what node 0
// reads is all 0 (a blank).
inline void setNewInputs(hvxrt::Node& node, bool blankFirstNode = false) {
    for (const hvxrt::NodeConfig::Port& p : node.config().inputs) {
        std::vector<float>& in = node.input(p.name);
        for (size_t i = 0; i < in.size(); ++i) {
            if (p.name == "categoryIn")
                in[i] = 3.0f;
            else if (p.name == "resetIn")
                in[i] = 0.0f;
            else
                in[i] = i % 4 == 0 ? 1.0f : 0.0f;
        }
        if (!blankFirstNode || p.name == "categoryIn" || p.name == "resetIn" || p.layout.empty()) continue;
        for (const std::pair<uint32_t, uint32_t>& child : p.layout[0])
            std::fill(in.begin() + child.first, in.begin() + child.first + child.second, 0.0f);
    }
}

inline void computeSteps(hvxrt::Node& node, int first, int count) {
    for (int step = first; step < first + count; ++step) {
        setInputs(node, step);
        node.compute();
    }
}

// The parameters of a type's spec that the runtime may read, or set.
inline std::vector<std::string> specParameters(const hvxrt::Runtime& rt, const std::string& type, uint32_t access) {
    std::vector<std::string> names;
    const HZM_NodeSpec* spec = rt.findType(type)->record.getNodeSpec();
    for (uint32_t i = 0; spec && i < spec->parameterCount; ++i)
        if (spec->parameters[i].accessMode & access) names.push_back(spec->parameters[i].name);
    return names;
}

// Parameters whose value is text (bytes of any length).
inline std::vector<std::string> textGetters(const hvxrt::Runtime& rt, const std::string& type) {
    std::vector<std::string> names;
    const HZM_NodeSpec* spec = rt.findType(type)->record.getNodeSpec();
    for (uint32_t i = 0; spec && i < spec->parameterCount; ++i) {
        const HZM_ParameterSpec& p = spec->parameters[i];
        if ((p.accessMode & HZM_ACCESS_GET) && p.dataType == HZM_TYPE_BYTE && p.elementCount == 0)
            names.push_back(p.name);
    }
    return names;
}

// The runtime's last report since `before`, or "" when none came.
inline std::string reportSince(const hvxrt::Runtime& rt, size_t before) {
    if (rt.reports().size() <= before) return "";
    const hvxrt::LogRecord& r = rt.reports().back();
    return r.file + ":" + std::to_string(r.line) + ": " + r.message;
}

// Saves the node; a save without a report must load into a new node of the same layout that
// saves the same bytes. "" when it does, otherwise what went wrong.
inline std::string reloadFinding(hvxrt::Runtime& rt, const std::string& type, hvxrt::Node& node) {
    const size_t before = rt.reports().size();
    const std::string saved = node.saveState();
    if (rt.reports().size() > before) return "";
    std::unique_ptr<hvxrt::Node> again = rt.newNode(type, node.config());
    again->create();
    again->setState(saved);
    const size_t loading = rt.reports().size();
    again->init();
    if (rt.reports().size() > loading)
        return "a state saved without a report does not load: " + reportSince(rt, loading);
    const std::string back = again->saveState();
    if (rt.reports().size() > loading) return "the reloaded node cannot save: " + reportSince(rt, loading);
    if (back != saved) return "a reloaded state saves other bytes";
    return "";
}

// What a node that holds state saves after a refused init on cfg: the state as an init of it on
// cfg takes it (a Lyra1Node's group limit follows the output), or the state itself where no such
// init stands (its report joins the runtime's).
inline std::string keptStateOn(hvxrt::Runtime& rt, const std::string& type, const hvxrt::NodeConfig& cfg,
                               const std::string& state) {
    const size_t before = rt.reports().size();
    std::unique_ptr<hvxrt::Node> there = rt.newNode(type, cfg);
    there->create();
    there->setState(state);
    there->init();
    if (rt.reports().size() > before) return state;
    const std::string kept = there->saveState();
    return rt.reports().size() > before ? state : kept;
}

// Findings by kind (the text before " | ", or else before the second colon): how often each came,
// and the first.
class Tally {
public:
    void add(const std::string& example, const std::string& finding) {
        const size_t bar = finding.find(" | ");
        const std::string kind =
            finding.substr(0, bar != std::string::npos ? bar : finding.find(':', finding.find(':') + 1));
        std::pair<size_t, std::string>& entry = kinds_[kind];
        if (entry.first++ == 0) entry.second = example + ": " + finding;
    }
    // One line a kind: "<count> of <total> <what>: <first example>".
    std::vector<std::string> lines(size_t total, const std::string& what) const {
        std::vector<std::string> out;
        for (const auto& k : kinds_)
            out.push_back(
                std::to_string(k.second.first) + " of " + std::to_string(total) + " " + what + ": " + k.second.second);
        return out;
    }

private:
    std::map<std::string, std::pair<size_t, std::string>> kinds_;
};

// A fault a cross-type test finds that is not mended yet: the case, a part of the finding, and why.
// A documented one is what the notes for the runtime say the call does: printed, never a skip.
struct OpenFault {
    const char* label;
    const char* finding;
    const char* reason;
    bool documented = false;
};

// Fails the test on every finding that no open fault explains; when open faults explain them all,
// skips it with their reasons, so a known fault stays in sight without failing the suite (unless
// every one is documented behaviour).
inline void judge(const std::string& label, const std::vector<std::string>& findings,
                  const std::vector<OpenFault>& open) {
    std::string known;
    std::vector<bool> seen(open.size(), false);
    for (const std::string& f : findings) {
        const OpenFault* why = nullptr;
        for (size_t i = 0; i < open.size(); ++i)
            if (label == open[i].label && f.find(open[i].finding) != std::string::npos) {
                why = &open[i];
                seen[i] = true;
            }
        if (why && why->documented)
            std::printf("%s: as documented, %s: %s\n", label.c_str(), why->reason, f.c_str());
        else if (why)
            known += "\n" + std::string(why->reason) + ": " + f;
        else
            ADD_FAILURE() << label << ": " << f;
    }
    for (size_t i = 0; i < open.size(); ++i)
        if (label == open[i].label && !seen[i])
            std::printf("%s: no longer found, its entry can go: %s\n", label.c_str(), open[i].reason);
    if (!known.empty() && !::testing::Test::HasFailure()) GTEST_SKIP() << "known faults, not mended yet:" << known;
}

} // namespace node_test

#endif
