// What the pallidex node fuzzers share: one runtime stand-in for the process with the plug-in
// initialised in it, the run of computes a loaded node goes through, the loading of a node that
// the runtime keeps calling when its init fails, the reload check of what it saves, and random
// sets and failing writes drawn from the input.
#ifndef HVX_TESTS_FUZZ_PALLIDEX_FUZZ_NODE_SUPPORT_H
#define HVX_TESTS_FUZZ_PALLIDEX_FUZZ_NODE_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"

extern "C" HZM_DeinitFunction HZM_initPlugin(HZM_PlatformServices* services);

namespace fuzz_support {

inline hvxrt::Runtime& runtime() {
    static hvxrt::Runtime* rt = [] {
        hvxrt::Runtime* r = new hvxrt::Runtime();
        r->initPlugin(&HZM_initPlugin);
        return r;
    }();
    return *rt;
}

// Four computes of bottomUpIn, the third on a blank input.
inline void computeSteps(hvxrt::Node& node) {
    std::vector<float>& in = node.input("bottomUpIn");
    for (int step = 0; step < 4; ++step) {
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = step == 2 ? 0.0f : float((i + std::size_t(step)) % 3) * 0.5f;
        node.compute();
    }
}

// Choices drawn from a hash of the input, so the input stays a state text of its own.
class Choices {
public:
    explicit Choices(const std::string& input) {
        for (unsigned char c : input)
            state_ = (state_ ^ c) * 1099511628211ull;
    }
    uint32_t below(uint32_t n) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        return n ? uint32_t(state_ >> 33) % n : 0;
    }

private:
    uint64_t state_ = 14695981039346656037ull;
};

// The type's parameters whose access has any of these bits (only those whose value is text).
inline std::vector<std::string> parameters(const std::string& type, uint32_t access, bool textOnly = false) {
    std::vector<std::string> names;
    const hvxrt::RegisteredType* t = runtime().findType(type);
    const HZM_NodeSpec* spec = t ? t->record.getNodeSpec() : nullptr;
    for (uint32_t i = 0; spec && i < spec->parameterCount; ++i) {
        const HZM_ParameterSpec& p = spec->parameters[i];
        const bool text = p.dataType == HZM_TYPE_BYTE && p.elementCount == 0;
        if ((p.accessMode & access) && (text || !textOnly)) names.push_back(p.name);
    }
    return names;
}

// Ends the run on a finding, saying which, for whoever triages the crash.
[[noreturn]] inline void found(const std::string& what) {
    std::fprintf(stderr, "node fuzzer: %s\n", what.c_str());
    __builtin_trap();
}

// Makes a node of the type and initialises it from the state as a runtime does: the node is kept
// when its init fails, and the runtime goes on calling it. loaded tells whether init reported
// nothing.
inline std::unique_ptr<hvxrt::Node> loadNode(hvxrt::Runtime& rt, const std::string& type, const hvxrt::NodeConfig& cfg,
                                             const std::string& state, bool& loaded) {
    std::unique_ptr<hvxrt::Node> node = rt.newNode(type, cfg);
    node->setState(state);
    node->create();
    const std::size_t before = rt.reports().size();
    node->init();
    loaded = rt.reports().size() == before;
    return node;
}

// What the node saves without a report, a node of the same layout loads and saves unchanged.
inline void checkReload(hvxrt::Runtime& rt, const std::string& type, hvxrt::Node& node) {
    const std::size_t before = rt.reports().size();
    const std::string saved = node.saveState();
    if (rt.reports().size() > before) return;
    bool loaded = false;
    std::unique_ptr<hvxrt::Node> again = loadNode(rt, type, node.config(), saved, loaded);
    if (!loaded)
        found("a state saved without a report does not load: " + rt.reports().back().file + ":" +
              std::to_string(rt.reports().back().line) + " " + rt.reports().back().message);
    if (again->saveState() != saved) found("a reloaded state saves other bytes:\n" + saved + "\n" + again->saveState());
}

// Runs one writer of the node (saveState or a text getter) into a buffer that fails from a chosen
// write with -1 or 1: a call that was refused a write must report.
template <class Write>
void failedWriteIsReported(hvxrt::Runtime& rt, const std::string& what, Choices& choices, Write write) {
    hvxrt::WriteBuffer broken;
    const uint32_t first = choices.below(3);
    broken.failFrom(first, choices.below(2) ? -1 : 1);
    const size_t before = rt.reports().size();
    write(broken);
    if (broken.failedWrites() > 0 && rt.reports().size() == before) found(what + ": a failed write was not reported");
}

// Random values (zero, negative, huge, non-finite, empty or the node's own answer) set through the
// type's settable parameters, each followed by the reload check; then saveState and a text getter
// into buffers that fail from a chosen write. The choices come from a hash of the input, so the
// input stays a state text.
inline void setsAndFailedWrites(hvxrt::Runtime& rt, const std::string& type, hvxrt::Node& node,
                                const std::string& input) {
    static const char* const values[] = {"0", "-1", "1", "2", "4294967295", "1e39", "inf", "nan", "", "3.4028235e38"};
    const uint32_t nValues = sizeof values / sizeof values[0];
    Choices choices(input);
    const std::vector<std::string> setters = parameters(type, HZM_ACCESS_SET);
    for (int i = 0; i < 4 && !setters.empty(); ++i) {
        const std::string& name = setters[choices.below(uint32_t(setters.size()))];
        const uint32_t pick = choices.below(nValues + 1);
        node.setParameter(name, pick < nValues ? values[pick] : node.getParameter(name));
        checkReload(rt, type, node);
    }
    _HZM_Node* h = node.handle();
    failedWriteIsReported(rt, "saveState", choices, [&](hvxrt::WriteBuffer& b) { h->saveState(h, b.record()); });
    const std::vector<std::string> getters = parameters(type, HZM_ACCESS_GET, true);
    if (!getters.empty()) {
        const std::string& name = getters[choices.below(uint32_t(getters.size()))];
        hvxrt::NodeSet all = hvxrt::NodeSet::all(node.config().nodeCount);
        failedWriteIsReported(rt, name, choices, [&](hvxrt::WriteBuffer& b) {
            h->getParameter(h, name.c_str(), b.record(), all.record());
        });
    }
}

// The state into a node that never stood and into one that stands. Whatever init gives, exercise
// runs on both, then the random sets and failed writes, and what saves must load back; a failed
// init leaves the standing node as it was.
template <class Exercise>
void loadEverywhere(hvxrt::Runtime& rt, const std::string& type, const hvxrt::NodeConfig& cfg, const std::string& state,
                    Exercise exercise) {
    try {
        bool loaded = false;
        std::unique_ptr<hvxrt::Node> first = loadNode(rt, type, cfg, state, loaded);
        exercise(*first);
        setsAndFailedWrites(rt, type, *first, state);
        checkReload(rt, type, *first);

        std::unique_ptr<hvxrt::Node> standing = rt.makeNode(type, cfg);
        computeSteps(*standing);
        const std::string before = standing->saveState();
        const std::size_t reports = rt.reports().size();
        standing->setState(state);
        standing->init();
        if (rt.reports().size() > reports && standing->saveState() != before)
            found("a failed init changed the node it was given");
        exercise(*standing);
        setsAndFailedWrites(rt, type, *standing, state);
        checkReload(rt, type, *standing);
    } catch (const std::exception&) {}
}

} // namespace fuzz_support

#endif
