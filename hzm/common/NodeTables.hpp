// How a node type declares its spec, parameters and commands: as tables, plus the behaviour that
// is really its own.
//
// 1. Messages. One hzm::NodeContext per node type gives the context texts its messages begin with
//    ("T, in init: ", "T, while setting parameter: ", ...) and the file name its reports carry.
//
// 2. Parameters and commands. The node type T keeps one hzm::NodeTable<T>, built once in a private
//    static member function (so the table's lambdas may use T's private members):
//
//      const hzm::NodeTable<T>& T::table() {
//          static const hzm::ParameterDecl<T> parameters[] = {
//              hzm::param<T>("sigma")
//                  .type(HZM_TYPE_REAL32)
//                  .count(1)
//                  .access(hzm::access::all)
//                  .constraints("interval: (0, ...)")
//                  .defaultValue("0.4")
//                  .description("...")
//                  .getFailureLine(628)
//                  .getter([](T& n, hzm::IWriteBuffer& out, HZM_NodeSet*) { return out.write(Real32(...)); })
//                  .readFailure({515, "Unable to read sigma", " - Should be real"})
//                  .setter([](T& n, const hzm::ParameterValue& v) { n.pooler_->setVariance(v.real); }),
//              ...
//          };
//          static const hzm::CommandDecl<T> commands[] = {
//              {"resetHistory", "Reset the history.", [](T& n, hzm::IReadBufferIterator& args,
//                                                        hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) {...}},
//          };
//          static const hzm::NodeTable<T> t(kContext, parameters, commands);
//          return t;
//      }
//
//    Every entry names its fields in that order, one per line; a field left out keeps its default
//    (texts null, get-failure and read-failure lines 0, no getter, no setter).
//
//    Both arrays are in the order the spec lists them; names are unique. A null getter or setter
//    means the parameter is not read or not written through the runtime (the name is then ignored
//    in that direction, as an unknown name is).
//
//    Getters write one value and return the write's result. A get-failure line above 0 makes the
//    table check `res == 0` at that line ("couldn't retrieve '<name>'"), letting exceptions pass;
//    without one the table catches any std::exception as -1 and hands the result back, and the
//    node then fails its own `res >= 0` check (its line literal in its own source). hzm::writeText
//    builds a text value.
//
//    Setters get the value read as the declared type when the entry has a read failure {line, text
//    before, text after}: an unsigned value for HZM_TYPE_UINT32, a real for HZM_TYPE_REAL32 (a
//    failed read is the check `buf.read(int_param) == 0` or `buf.read(float_param) == 0` with the
//    context, the text before, the value and the text after); without one the setter reads v.buf
//    itself (hzm::wholeText for texts).
//
//    Every getter, setter and command receives the call's node set: a node type that stands for
//    several runtime nodes walks it (hzm::NodeSetIterator) and answers per node, for instance with
//    hzm::MultipleValueWrite.
//
// 3. The entry points. getParameter/setParameter/execute keep their own null-name and
//    "not initialized" checks (their conditions name the node's members), then hand over to
//    table().get / set / execute; execute throws its own "Unknown command" when execute returns
//    false. getNodeSpec adds the tables to a hzm::NodeSpecBuilder (addTo) or, for a static spec
//    record, fills the record's arrays (fill).
//
// 4. createInitialState goes through hzm::writeInitialStateText: the builder writes the state text
//    or returns false to refuse; a refusal or any exception gives -1 and nothing is reported.
#ifndef HZM_COMMON_NODE_TABLES_HPP
#define HZM_COMMON_NODE_TABLES_HPP

#include <cstddef>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include "hzm/common/Interfaces.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/NodeSpecBuilder.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"
#include "hzm/common/helpers.hpp"

namespace hzm {

// Access bit sets of a parameter spec.
namespace access {
constexpr UInt32 get = HZM_ACCESS_GET;
constexpr UInt32 getSet = HZM_ACCESS_GET | HZM_ACCESS_SET;
constexpr UInt32 getCreate = HZM_ACCESS_GET | HZM_ACCESS_CREATE;
constexpr UInt32 all = HZM_ACCESS_GET | HZM_ACCESS_SET | HZM_ACCESS_CREATE;
} // namespace access

// The file name a node type's reports carry and the context texts its messages begin with.
struct NodeContext {
    explicit NodeContext(const char* nodeType);

    const char* file;
    std::string init, load, save, compute, set, get, exec, switchMode;
};

// A value handed to a setter: read as the declared type when the declaration names a read-failure
// line, otherwise only the buffer.
struct ParameterValue {
    IReadBuffer& buf;
    HZM_NodeSet* nodeSet;
    UInt32 uint;
    Real32 real;
};

// How a failed read of a set value is reported; line 0: the setter reads the buffer itself.
struct ReadFailure {
    Int32 line;
    const char* before;
    const char* after;
};

template <class T>
struct ParameterDecl {
    using Getter = Int32 (*)(T& node, IWriteBuffer& out, HZM_NodeSet* nodeSet);
    using Setter = void (*)(T& node, const ParameterValue& value);

    const char* name;
    UInt32 dataType;
    UInt32 elementCount;
    UInt32 accessMode;
    const char* constraints;
    const char* defaultValue;
    const char* description;
    Int32 getLine;
    Getter get;
    ReadFailure read;
    Setter set;
};

// Builds a ParameterDecl with each field named at its entry; see the example at the top.
template <class T>
class ParameterBuilder {
public:
    using Getter = typename ParameterDecl<T>::Getter;
    using Setter = typename ParameterDecl<T>::Setter;

    constexpr explicit ParameterBuilder(const char* name)
        : d_{name, 0, 0, 0, nullptr, nullptr, nullptr, 0, nullptr, ReadFailure{0, nullptr, nullptr}, nullptr} {}

    constexpr ParameterBuilder type(UInt32 dataType) const { return with(&ParameterDecl<T>::dataType, dataType); }
    constexpr ParameterBuilder count(UInt32 elementCount) const {
        return with(&ParameterDecl<T>::elementCount, elementCount);
    }
    constexpr ParameterBuilder access(UInt32 accessMode) const {
        return with(&ParameterDecl<T>::accessMode, accessMode);
    }
    constexpr ParameterBuilder constraints(const char* text) const {
        return with(&ParameterDecl<T>::constraints, text);
    }
    constexpr ParameterBuilder defaultValue(const char* text) const {
        return with(&ParameterDecl<T>::defaultValue, text);
    }
    constexpr ParameterBuilder description(const char* text) const {
        return with(&ParameterDecl<T>::description, text);
    }
    constexpr ParameterBuilder getFailureLine(Int32 line) const { return with(&ParameterDecl<T>::getLine, line); }
    constexpr ParameterBuilder getter(Getter get) const { return with(&ParameterDecl<T>::get, get); }
    constexpr ParameterBuilder readFailure(ReadFailure read) const { return with(&ParameterDecl<T>::read, read); }
    constexpr ParameterBuilder setter(Setter set) const { return with(&ParameterDecl<T>::set, set); }

    constexpr operator ParameterDecl<T>() const { return d_; }

private:
    template <class F>
    constexpr ParameterBuilder with(F ParameterDecl<T>::*field, F value) const {
        ParameterBuilder b = *this;
        b.d_.*field = value;
        return b;
    }

    ParameterDecl<T> d_;
};

template <class T>
constexpr ParameterBuilder<T> param(const char* name) {
    return ParameterBuilder<T>(name);
}

template <class T>
struct CommandDecl {
    using Runner = void (*)(T& node, IReadBufferIterator& args, IWriteBuffer& out, HZM_NodeSet* nodeSet);

    const char* name;
    const char* description;
    Runner run;
};

// Reads one value with the check the runtime expects for a failed read.
UInt32 readSetValue(IReadBuffer& buf, UInt32 dummy, const NodeContext& ctx, const ReadFailure& failure);
Real32 readSetValue(IReadBuffer& buf, Real32 dummy, const NodeContext& ctx, const ReadFailure& failure);

// Builds a text value in a memory stream and writes it in one raw write; returns 0 (a failed write
// throws).
template <class Fill>
Int32 writeText(IWriteBuffer& out, Fill fill) {
    OMemStream s;
    fill(static_cast<std::ostream&>(s));
    writeStreamToBuffer(out, s);
    return 0;
}

// createInitialState's one path: build writes the state text into the stream, or returns false to
// refuse. Gives 0 when the raw write succeeds, -1 for a refused write (any non-zero result), a
// refusal or any exception, never a report (a failed check has already logged its message).
template <class Build>
Int32 writeInitialStateText(HZM_WriteBuffer* state, Build build) {
    try {
        OMemStream out;
        if (!build(static_cast<std::ostream&>(out))) return -1;
        return state->writeBytes(state->handle, out.data(), Size(out.size())) == 0 ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

template <class T>
class NodeTable {
public:
    template <std::size_t NP, std::size_t NC>
    NodeTable(const NodeContext& ctx, const ParameterDecl<T> (&parameters)[NP], const CommandDecl<T> (&commands)[NC])
        : ctx_(ctx), parameters_(parameters), nParameters_(NP), commands_(commands), nCommands_(NC) {}

    // A node type without commands of its own.
    template <std::size_t NP>
    NodeTable(const NodeContext& ctx, const ParameterDecl<T> (&parameters)[NP])
        : ctx_(ctx), parameters_(parameters), nParameters_(NP), commands_(nullptr), nCommands_(0) {}

    std::size_t parameterCount() const { return nParameters_; }
    std::size_t commandCount() const { return nCommands_; }

    const ParameterDecl<T>* parameter(const std::string& name) const {
        for (std::size_t i = 0; i < nParameters_; ++i)
            if (name == parameters_[i].name) return &parameters_[i];
        return nullptr;
    }

    const CommandDecl<T>* command(const std::string& name) const {
        for (std::size_t i = 0; i < nCommands_; ++i)
            if (name == commands_[i].name) return &commands_[i];
        return nullptr;
    }

    // Writes the named parameter. Returns the result for the node's own `res >= 0` check: 0 for a
    // name without a getter (nothing written) and for a getter with its own failure line.
    Int32 get(T& node, const std::string& name, IWriteBuffer& out, HZM_NodeSet* nodeSet) const {
        const ParameterDecl<T>* p = parameter(name);
        if (p == nullptr || p->get == nullptr) return 0;
        Int32 res = 0;
        if (p->getLine > 0) {
            res = p->get(node, out, nodeSet);
            HZM_CHECK(res == 0, ctx_.file, p->getLine) << ctx_.get << "couldn't retrieve '" << p->name << "'";
            return 0;
        }
        try {
            res = p->get(node, out, nodeSet);
        } catch (const std::exception&) {
            res = -1;
        }
        return res;
    }

    // Sets the named parameter; a name without a setter is ignored.
    void set(T& node, const std::string& name, IReadBuffer& buf, HZM_NodeSet* nodeSet) const {
        const ParameterDecl<T>* p = parameter(name);
        if (p == nullptr || p->set == nullptr) return;
        ParameterValue v{buf, nodeSet, 0, 0};
        if (p->read.line > 0) {
            if (p->dataType == HZM_TYPE_REAL32)
                v.real = readSetValue(buf, Real32(0), ctx_, p->read);
            else
                v.uint = readSetValue(buf, UInt32(0), ctx_, p->read);
        }
        p->set(node, v);
    }

    // Runs the named command; false when there is none.
    bool execute(T& node, const std::string& name, IReadBufferIterator& args, IWriteBuffer& out,
                 HZM_NodeSet* nodeSet) const {
        const CommandDecl<T>* c = command(name);
        if (c == nullptr) return false;
        c->run(node, args, out, nodeSet);
        return true;
    }

    // Appends the commands and the parameters, in table order.
    void addTo(NodeSpecBuilder& b) const {
        for (std::size_t i = 0; i < nCommands_; ++i)
            b.addCommand(commands_[i].name, commands_[i].description);
        for (std::size_t i = 0; i < nParameters_; ++i) {
            const ParameterDecl<T>& p = parameters_[i];
            b.addParameter(p.name, p.dataType, p.description, p.elementCount, p.accessMode, p.constraints,
                           p.defaultValue);
        }
    }

    // Fills a static spec's arrays (room for commandCount() and parameterCount() records), texts
    // as declared (null stays null).
    void fill(HZM_CommandSpec* commands, HZM_ParameterSpec* parameters) const {
        for (std::size_t i = 0; i < nCommands_; ++i) {
            commands[i] = HZM_CommandSpec();
            commands[i].name = commands_[i].name;
            commands[i].description = commands_[i].description;
        }
        for (std::size_t i = 0; i < nParameters_; ++i) {
            const ParameterDecl<T>& d = parameters_[i];
            HZM_ParameterSpec& p = parameters[i];
            p = HZM_ParameterSpec();
            p.name = d.name;
            p.dataType = d.dataType;
            p.elementCount = d.elementCount;
            p.description = d.description;
            p.constraints = d.constraints;
            p.defaultValue = d.defaultValue;
            p.accessMode = d.accessMode;
        }
    }

private:
    const NodeContext& ctx_;
    const ParameterDecl<T>* parameters_;
    std::size_t nParameters_;
    const CommandDecl<T>* commands_;
    std::size_t nCommands_;
};

} // namespace hzm

#endif
