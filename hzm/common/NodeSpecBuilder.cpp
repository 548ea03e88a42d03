/*
 * Collects a node type's inputs, outputs, commands and parameters as entries that own their texts.
 * Each entry carries a flat runtime record whose text pointers point into that entry, and repoint
 * refreshes them after every change. getSpec copies the builder, flattens the copy's records into
 * new arrays in its header_, and stores the copy in a function-local registry keyed by node type.
 * It returns a pointer to that stored header. The builder itself is then emptied, so the returned
 * spec never depends on it.
 */
#include "hzm/common/NodeSpecBuilder.hpp"

#include <map>
#include <memory>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

namespace {
// Lives until the plug-in is unloaded; entries are never replaced.
std::map<std::string, std::unique_ptr<NodeSpecBuilder>>& registry() {
    // The map is made on first call, so it exists whenever getSpec runs, even from another file's
    // static initialisation.
    static std::map<std::string, std::unique_ptr<NodeSpecBuilder>> r;
    return r;
}

template <class T>
T* copyArray(const std::vector<T>& recs) {
    // An empty list gives a null array, which the later delete[] in freeArrays accepts.
    if (recs.empty()) return nullptr;
    T* a = new T[recs.size()];
    for (std::size_t i = 0; i < recs.size(); ++i)
        a[i] = recs[i];
    return a;
}

// Null texts become empty ones, so string construction and name comparisons never see a null
// pointer.
const char* safe(const char* s) {
    return s ? s : "";
}
} // namespace

NodeSpecBuilder::NodeSpecBuilder(const char* nodeType, const char* description, UInt32 multiNode)
    : header_(), description_(safe(description)), nodeType_(safe(nodeType)) {
    header_.multiNode = multiNode;
    header_.description = description_.c_str();
}

// The entries are copied but header_'s arrays are not, so the copy starts with null arrays.
// repoint is required because the copied records still point at other's strings.
NodeSpecBuilder::NodeSpecBuilder(const NodeSpecBuilder& other)
    : header_(), description_(other.description_), nodeType_(other.nodeType_), inputs_(other.inputs_),
      outputs_(other.outputs_), commands_(other.commands_), parameters_(other.parameters_) {
    header_.multiNode = other.header_.multiNode;
    header_.description = description_.c_str();
    repoint();
}

NodeSpecBuilder::~NodeSpecBuilder() {
    freeArrays();
}

// Points every flat record at its own entry's texts (after any copy of the lists).
void NodeSpecBuilder::repoint() {
    // push_back may reallocate a vector and move each std::string, and a short string's c_str then
    // changes. A copy likewise leaves records pointing at the source's strings. Every add
    // therefore ends with this call.
    for (auto& e : inputs_) {
        e.rec.name = e.name.c_str();
        e.rec.description = e.description.c_str();
    }
    for (auto& e : outputs_) {
        e.rec.name = e.name.c_str();
        e.rec.description = e.description.c_str();
    }
    for (auto& e : commands_) {
        e.rec.name = e.name.c_str();
        e.rec.description = e.description.c_str();
    }
    for (auto& e : parameters_) {
        e.rec.name = e.name.c_str();
        e.rec.description = e.description.c_str();
        e.rec.constraints = e.constraints.c_str();
        // hasDefault keeps a null default null here, rather than turning it into an empty text.
        e.rec.defaultValue = e.hasDefault ? e.defaultValue.c_str() : nullptr;
    }
}

void NodeSpecBuilder::addInput(const char* rawName, const char* description) {
    const char* name = safe(rawName);
    // This is a linear scan per add. Adding "bottomUpIn" twice fails the check on the second call
    // and leaves the list unchanged.
    for (auto i = inputs_.begin(); i != inputs_.end(); ++i)
        HZM_CHECK(std::string(i->name) != name, "NodeSpecBuilder", 118)
            << "The input '" << name << "' is already in the node spec";
    InputEntry e{safe(name), safe(description), HZM_InputSpec()};
    e.rec.dataType = HZM_TYPE_REAL32;
    e.rec.runtimeOption = 0;
    e.rec.runtimeFlag = 0;
    inputs_.push_back(e);
    repoint();
}

void NodeSpecBuilder::addOutput(const char* rawName, const char* description) {
    const char* name = safe(rawName);
    for (auto i = outputs_.begin(); i != outputs_.end(); ++i)
        HZM_CHECK(std::string(i->name) != name, "NodeSpecBuilder", 141)
            << "The output '" << name << "' is already in the node spec";
    OutputEntry e{safe(name), safe(description), HZM_OutputSpec()};
    e.rec.dataType = HZM_TYPE_REAL32;
    outputs_.push_back(e);
    repoint();
}

void NodeSpecBuilder::addCommand(const char* rawName, const char* description) {
    const char* name = safe(rawName);
    for (auto i = commands_.begin(); i != commands_.end(); ++i)
        HZM_CHECK(std::string(i->name) != name, "NodeSpecBuilder", 160)
            << "The command '" << name << "' is already in the node spec";
    CommandEntry e{safe(name), safe(description), HZM_CommandSpec()};
    commands_.push_back(e);
    repoint();
}

void NodeSpecBuilder::addParameter(const char* rawName, UInt32 dataType, const char* description, UInt32 elementCount,
                                   UInt32 accessMode, const char* constraints, const char* defaultValue) {
    const char* name = safe(rawName);
    for (auto i = parameters_.begin(); i != parameters_.end(); ++i)
        HZM_CHECK(std::string(i->name) != name, "NodeSpecBuilder", 178)
            << "The parameter '" << name << "' is already in the node spec";
    // hasDefault is taken from the raw pointer, before safe turns null into "".
    ParameterEntry e{safe(name),         safe(description),       safe(constraints),
                     safe(defaultValue), defaultValue != nullptr, HZM_ParameterSpec()};
    e.rec.dataType = dataType;
    e.rec.elementCount = elementCount;
    e.rec.accessMode = accessMode;
    parameters_.push_back(e);
    repoint();
}

// Setting the pointers to null after delete lets both flatten and the destructor call this without
// deleting twice.
void NodeSpecBuilder::freeArrays() {
    delete[] header_.inputs;
    delete[] header_.outputs;
    delete[] header_.commands;
    delete[] header_.parameters;
    header_.inputs = nullptr;
    header_.outputs = nullptr;
    header_.commands = nullptr;
    header_.parameters = nullptr;
}

// The records are copied by value into the new arrays, so their text pointers still point at this
// builder's strings. This builder must therefore live as long as the spec is used, as the
// registered copy does.
void NodeSpecBuilder::flatten() {
    freeArrays();
    header_.description = description_.c_str();
    std::vector<HZM_InputSpec> in;
    for (auto& e : inputs_)
        in.push_back(e.rec);
    std::vector<HZM_OutputSpec> out;
    for (auto& e : outputs_)
        out.push_back(e.rec);
    std::vector<HZM_CommandSpec> cmd;
    for (auto& e : commands_)
        cmd.push_back(e.rec);
    std::vector<HZM_ParameterSpec> par;
    for (auto& e : parameters_)
        par.push_back(e.rec);
    // Each count is set beside its array, so a zero count pairs with a null array.
    header_.inputCount = static_cast<UInt32>(in.size());
    header_.inputs = copyArray(in);
    header_.outputCount = static_cast<UInt32>(out.size());
    header_.outputs = copyArray(out);
    header_.commandCount = static_cast<UInt32>(cmd.size());
    header_.commands = copyArray(cmd);
    header_.parameterCount = static_cast<UInt32>(par.size());
    header_.parameters = copyArray(par);
}

HZM_NodeSpec* NodeSpecBuilder::getSpec() {
    auto& reg = registry();
    // The first spec per name wins: a second getSpec for a registered name registers nothing and
    // returns the earlier spec.
    if (reg.find(nodeType_) == reg.end()) {
        std::unique_ptr<NodeSpecBuilder> copy(new NodeSpecBuilder(*this));
        copy->flatten();
        reg.emplace(nodeType_, std::move(copy));
    }
    // The pointer is to the registered copy's header_, which stays at one address because the map
    // owns the copy through a unique_ptr.
    HZM_NodeSpec* result = &reg.find(nodeType_)->second->header_;

    // Empties this builder so a reused one starts fresh. The returned spec lives in the registered
    // copy and is untouched.
    freeArrays();
    header_ = HZM_NodeSpec();
    description_.clear();
    nodeType_.clear();
    inputs_.clear();
    outputs_.clear();
    commands_.clear();
    parameters_.clear();
    header_.description = description_.c_str();
    return result;
}

// This is a lookup only: it never registers anything and gives null for an unknown name.
const HZM_NodeSpec* NodeSpecBuilder::registeredSpec(const std::string& nodeType) {
    auto& reg = registry();
    auto it = reg.find(nodeType);
    return it == reg.end() ? nullptr : &it->second->header_;
}

} // namespace hzm
