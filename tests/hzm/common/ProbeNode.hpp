// A small node type for driving NodeBaseTemplate and the runtime stand-in in tests.
#ifndef TESTS_HZM_COMMON_PROBE_NODE_HPP
#define TESTS_HZM_COMMON_PROBE_NODE_HPP

#include <new>
#include <stdexcept>
#include <string>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/NodeSpecBuilder.hpp"
#include "hzm/common/Wrappers.hpp"
#include "hzm/common/helpers.hpp"

// Defines a test node whose entry points each call maybeFail first, so setting the shared static
// failure makes the next call end in a failed check, an hzm::Exception, a standard exception, a
// bad_alloc or a thrown int. createInitialState writes the text "Probe1 <value> " from the value
// creation parameter. loadState parses that text into a Loaded, and commit then moves it and the
// looked-up Ports into the node. compute adds value_ to the sum of all input values, and execute,
// the parameter calls and saveState use the same value_. The statics live and lastInfo let tests
// count nodes and see the node info of the latest port lookup.
enum class ProbeFailure { none, check, exception, runtimeError, invalidArgument, badAlloc, other };

class ProbeNode : public hzm::NodeBaseTemplate<ProbeNode> {
public:
    // Shared by every ProbeNode. Each later entry point reads it, so a test must set it back to
    // none before it wants calls to succeed again.
    static ProbeFailure failure;
    // The constructor raises it and the destructor lowers it, so it counts the ProbeNode objects
    // alive.
    static int live;
    static hzm::INodeInfo* lastInfo;

    ProbeNode() { ++live; }
    ~ProbeNode() override { --live; }

    // Returns at once for none. Every other mode leaves by a failed check or a throw. The check,
    // hzm::Exception and runtime_error cases put where into their message, so a test can tell
    // which entry point failed.
    static void maybeFail(const char* where) {
        switch (failure) {
        case ProbeFailure::none:
            return;
        case ProbeFailure::check:
            HZM_CHECK(1 + 1 == 3, "ProbeNode", 17) << "ProbeNode::" << where << "(): arithmetic";
            return;
        case ProbeFailure::exception:
            throw hzm::Exception("ProbeFile", 23, std::string("plain ") + where);
        case ProbeFailure::runtimeError:
            throw std::runtime_error(std::string("runtime trouble in ") + where);
        case ProbeFailure::invalidArgument:
            // Its text names no entry point, and the tests expect the base's fixed message for
            // this case instead of it.
            throw std::invalid_argument("'x' is not a valid Grouper mode.");
        case ProbeFailure::badAlloc:
            throw std::bad_alloc();
        case ProbeFailure::other:
            // An int is no std::exception, so it needs a handler that catches any type.
            throw 42;
        }
    }

    // Returns 1 after writing the state text, so value 5 gives "Probe1 5 ". A failure in maybeFail
    // or in the parameter read leaves before the buffer is written.
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
        maybeFail("createInitialState");
        UInt32 value = hzm::readUIntParameter(info->getParameters(info->handle), "value");
        hzm::OMemStream out;
        out << "Probe1 " << value << " ";
        hzm::WriteBufferWrapper w(state);
        hzm::writeStreamToBuffer(w, out);
        return 1;
    }

    // The port, command and parameter names declared here must match the ones looked up by
    // createInitialState, lookUpPorts and the parameter calls. The parameter defaults to "0".
    static HZM_NodeSpec* getNodeSpec() {
        hzm::NodeSpecBuilder b("ProbeNode", "A node for tests", 0);
        b.addOutput("bottomUpOut", "sum of the input");
        b.addInput("bottomUpIn", "values");
        b.addCommand("echo", "echo args...");
        b.addParameter("value", HZM_TYPE_UINT32, "a value", 1, 7, "interval: [0, ...)", "0");
        return b.getSpec();
    }

    // The base's init steps: ports, then the state; a refused init keeps the value on ports that
    // have an input and an output.
    struct Ports {
        hzm::IInputRangeMapEntry* input = nullptr;
        hzm::IOutputRange* output = nullptr;
    };
    struct Loaded {
        UInt32 value = 0;
    };
    void lookUpPorts(hzm::INodeInfo& info, Ports& p) {
        lastInfo = &info;
        p.input = info.getInputRangeMap()->getEntry("bottomUpIn");
        p.output = info.getOutputRangeMap()->getRange("bottomUpOut");
    }
    // Fills loaded rather than the node, so a bad tag or a failed port check leaves value_ as it
    // was. The ports are checked only after the state has parsed.
    void loadState(hzm::INodeInfo& info, Ports& p, Loaded& loaded) {
        maybeFail("init");
        hzm::OMemStream text;
        // The state buffer is copied into a stream first, so it can be read with >>.
        hzm::readBufferIntoStream(text, *info.getState());
        hzm::IMemStream in(text.data(), text.size());
        std::string tag;
        in >> tag >> loaded.value;
        HZM_CHECK(tag == "Probe1", "ProbeNode", 60) << "ProbeNode::init(): bad tag " << tag;
        serve(p, hzm::Serving::load);
    }
    static void serve(const Ports& p, hzm::Serving serving) {
        const hzm::IInputRangeMapEntry* const input_ = p.input;
        const hzm::IOutputRange* const output_ = p.output;
        HZM_SERVES(serving, input_ != NULL, "ProbeNode", 64) << "ProbeNode::init(): no input";
        HZM_SERVES(serving, output_ != NULL, "ProbeNode", 65) << "ProbeNode::init(): no output";
    }
    bool keptStateServedBy(Ports& p) const {
        serve(p, hzm::Serving::keep);
        return true;
    }
    void takePorts(Ports& p) noexcept {
        input_ = p.input;
        output_ = p.output;
    }
    void commit(Ports& p, Loaded& loaded) noexcept {
        takePorts(p);
        value_ = loaded.value;
    }

    // Adds every element of every range the input entry yields, and writes the sum plus value_
    // into only the first output element. An empty output gets nothing. Inputs 1..5 with value_ 5
    // give 15 + 5 = 20.
    void compute() override {
        maybeFail("compute");
        HZM_CHECK(input_ != NULL && output_ != NULL, "ProbeNode", 70) << "ProbeNode::compute(): not wired";
        Real sum = 0;
        // Rewinds the entry so that each compute walks all ranges from the first.
        input_->reset();
        while (hzm::IInputRange* r = input_->next())
            for (Real* p = r->begin(); p != r->end(); ++p)
                sum += *p;
        Real* out = output_->begin();
        if (out != output_->end()) *out = sum + static_cast<Real>(value_);
    }

    // Appends ";" after each argument, so "a" and "bc" give "a;bc;". No arguments give an empty
    // result.
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& result, HZM_NodeSet*) override {
        maybeFail("execute");
        std::string all;
        while (hzm::IReadBuffer* a = args.next())
            all += std::string(a->getData(), a->getSize()) + ";";
        result.write(all.data(), static_cast<hzm::Size>(all.size()));
    }

    void getParameter(const char* name, hzm::IWriteBuffer& value, HZM_NodeSet*) override {
        maybeFail("getParameter");
        HZM_CHECK(std::string(name) == "value", "ProbeNode", 90) << "Unknown parameter: " << name;
        HZM_CHECK(value.write(value_) == 0, "ProbeNode", 91);
    }

    // The value is read into a local and stored only after the read check passes, so a failed read
    // keeps the old value_.
    void setParameter(const char* name, hzm::IReadBuffer& value, HZM_NodeSet*) override {
        maybeFail("setParameter");
        HZM_CHECK(std::string(name) == "value", "ProbeNode", 96) << "Unknown parameter: " << name;
        UInt32 v = 0;
        HZM_CHECK(value.read(v) == 0, "ProbeNode", 98);
        value_ = v;
    }

    // Writes the same text form as createInitialState, so a saved state loads back through
    // loadState.
    void saveState(hzm::IWriteBuffer& state) override {
        maybeFail("saveState");
        hzm::OMemStream out;
        out << "Probe1 " << value_ << " ";
        hzm::writeStreamToBuffer(state, out);
    }

    UInt32 value() const { return value_; }

private:
    UInt32 value_ = 0;
    hzm::IInputRangeMapEntry* input_ = nullptr;
    hzm::IOutputRange* output_ = nullptr;
};

// Inline definitions let several test files include this header without duplicate symbols.
inline ProbeFailure ProbeNode::failure = ProbeFailure::none;
inline int ProbeNode::live = 0;
inline hzm::INodeInfo* ProbeNode::lastInfo = nullptr;

#endif
