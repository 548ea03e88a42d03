// What the node-type tests share: reading the reports a node sent to the runtime stand-in, a
// fixture holding that runtime, and a node info of our own whose child ranges and output can
// change size after init (the stand-in's cannot).
#ifndef HVX_TESTS_PLUGINS_PALLIDEX_NODE_TEST_SUPPORT_HPP
#define HVX_TESTS_PLUGINS_PALLIDEX_NODE_TEST_SUPPORT_HPP

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "hzm/common/Interfaces.hpp"
#include "platform/runtime/Runtime.hpp"

namespace node_test {

// "file:line: message" of the last report, or "no report".
inline std::string lastReport(const hvxrt::Runtime& rt) {
    if (rt.reports().empty()) return "no report";
    const hvxrt::LogRecord& r = rt.reports().back();
    return r.file + ":" + std::to_string(r.line) + ": " + r.message;
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs f and returns the report it caused ("no report" when none).
template <class F>
std::string failureOf(hvxrt::Runtime& rt, F f) {
    rt.clearLogs();
    f();
    return lastReport(rt);
}

// Runs f and expects exactly one error report with this file and line (and the message part).
template <class F>
void expectReport(const hvxrt::Runtime& rt, F f, const char* file, int line, const std::string& part) {
    const size_t before = rt.reports().size();
    f();
    ASSERT_EQ(before + 1, rt.reports().size()) << part;
    const hvxrt::LogRecord& r = rt.reports().back();
    EXPECT_EQ(file, r.file) << part;
    EXPECT_EQ(line, r.line) << r.message;
    EXPECT_NE(std::string::npos, r.message.find(part)) << r.message;
}

// A state that init must refuse: why, the state, and a part of the report init gives.
struct RefusedState {
    const char* why;
    std::string state;
    std::string report;
};

// Makes a node of the type from the state and returns the report its init gave ("no report").
inline std::string initReport(hvxrt::Runtime& rt, const std::string& type, const hvxrt::NodeConfig& cfg,
                              const std::string& state) {
    return failureOf(rt, [&] {
        try {
            rt.makeNodeFromState(type, cfg, state);
        } catch (const std::exception&) {}
    });
}

// Each row's state must be refused with its report.
inline void expectRefused(hvxrt::Runtime& rt, const std::string& type, const hvxrt::NodeConfig& cfg,
                          const std::vector<RefusedState>& rows) {
    for (const RefusedState& r : rows) {
        const std::string got = initReport(rt, type, cfg, r.state);
        EXPECT_TRUE(contains(got, r.report)) << r.why << ": " << r.state << "\n  got: " << got;
    }
}

// A fixture with the runtime stand-in; reportFile is the file expectReport expects by default.
class NodeTest : public ::testing::Test {
protected:
    explicit NodeTest(const char* reportFile = "") : reportFile_(reportFile) {}

    std::string lastReport() const { return node_test::lastReport(rt); }
    template <class F>
    std::string failureOf(F f) {
        return node_test::failureOf(rt, f);
    }
    static bool contains(const std::string& text, const std::string& part) { return node_test::contains(text, part); }
    template <class F>
    void expectReport(F f, int line, const std::string& part, const char* file = nullptr) {
        node_test::expectReport(rt, f, file ? file : reportFile_, line, part);
    }

    hvxrt::Runtime rt;

private:
    const char* reportFile_;
};

// A node info of our own: one input of child ranges, one output, a state text.
struct FakeRange : hzm::IInputRange {
    std::vector<Real> data;
    UInt32 getElementCount() override { return UInt32(data.size()); }
    UInt32 getElementSize() override { return 4; }
    Real* begin() override { return data.data(); }
    Real* end() override { return data.data() + data.size(); }
};
struct FakeOutput : hzm::IOutputRange {
    std::vector<Real> data = std::vector<Real>(3, 0);
    UInt32 getElementCount() override { return UInt32(data.size()); }
    UInt32 getElementSize() override { return 4; }
    Real* begin() override { return data.data(); }
    Real* end() override { return data.data() + data.size(); }
};
struct FakeEntry : hzm::IInputRangeMapEntry {
    std::vector<FakeRange*> ranges;
    size_t cursor = 0;
    void reset() override { cursor = 0; }
    hzm::IInputRange* next() override { return cursor < ranges.size() ? ranges[cursor++] : nullptr; }
};
struct FakeInputs : hzm::IInputRangeMap {
    std::string name = "bottomUpIn";
    FakeEntry children;
    void reset() override {}
    hzm::IInputRangeMapEntry* next() override { return nullptr; }
    hzm::IInputRangeMapEntry* getEntry(const char* n) override {
        children.reset();
        return name == n ? &children : nullptr;
    }
};
struct FakeOutputs : hzm::IOutputRangeMap {
    std::string name;
    FakeOutput out;
    void reset() override {}
    const hzm::OutputRangeMapEntry* next() override { return nullptr; }
    hzm::IOutputRange* getRange(const char* n) override { return name == n ? &out : nullptr; }
};
struct FakeState : hzm::IReadBuffer {
    std::string text;
    void reset() override {}
    hzm::Size getSize() override { return hzm::Size(text.size()); }
    const hzm::Byte* getData() override { return text.data(); }
    Int32 read(Real64*, hzm::Size) override { return -1; }
    Int32 read(Real64&) override { return -1; }
    Int32 read(Real32*, hzm::Size) override { return -1; }
    Int32 read(Real32&) override { return -1; }
    Int32 read(UInt64*, hzm::Size) override { return -1; }
    Int32 read(UInt64&) override { return -1; }
    Int32 read(Int64*, hzm::Size) override { return -1; }
    Int32 read(Int64&) override { return -1; }
    Int32 read(UInt32*, hzm::Size) override { return -1; }
    Int32 read(UInt32&) override { return -1; }
    Int32 read(Int32*, hzm::Size) override { return -1; }
    Int32 read(Int32&) override { return -1; }
    Int32 read(hzm::Byte*, hzm::Size&) override { return -1; }
    Int32 read(hzm::Byte&) override { return -1; }
    Int32 readString(hzm::Byte*&, hzm::Size&, hzm::Byte* (*)(hzm::Size), void (*)(hzm::Byte*)) override { return -1; }
};
struct FakeInfo : hzm::INodeInfo {
    FakeInfo(const char* type, const char* output) : type_(type) { outputs.name = output; }
    FakeInputs inputs;
    FakeOutputs outputs;
    FakeState state;
    const char* getNodeType() override { return type_; }
    Int32 getLogLevel() override { return 0; }
    hzm::IInput* getInput(const char*) override { return nullptr; }
    hzm::IOutput* getOutput(const char*) override { return nullptr; }
    hzm::IInputRangeMap* getInputRangeMap() override { return &inputs; }
    hzm::IOutputRangeMap* getOutputRangeMap() override { return &outputs; }
    hzm::IReadBuffer* getState() override { return &state; }
    UInt32 getMNNodeCount() override { return 1; }
    const HZM_NodeLayout* getInputLayout(const char*) override { return nullptr; }
    const UInt32* getOutputLayout(const char*) override { return nullptr; }

private:
    const char* type_;
};

} // namespace node_test

#endif
