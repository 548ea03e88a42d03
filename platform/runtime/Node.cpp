// The stand-in's node: its node info, initial-state info and the entry-point calls.
#include "platform/runtime/Ports.hpp"

#include <algorithm>

namespace hvxrt {

// ---- node config ----------------------------------------------------------------------------------

namespace {
// Per node, its children's (first, count) pairs, the nodes' children laid end to end.
NodeConfig::Port backToBack(const std::string& name, const std::vector<std::vector<uint32_t>>& perNode) {
    // For perNode {{2,3},{1}}, ranges becomes [2,3,1] and layout becomes [[{0,2},{2,3}],[{5,1}]]:
    // each child gets the first index after all the children before it.
    NodeConfig::Port p{name, {}, {}, {}};
    uint32_t offset = 0;
    for (const auto& node : perNode) {
        p.layout.emplace_back();
        for (uint32_t c : node) {
            p.ranges.push_back(c);
            p.layout.back().push_back({offset, c});
            offset += c;
        }
    }
    return p;
}
} // namespace

// Wraps the counts as one node's children. nodeCount is left as it is.
NodeConfig& NodeConfig::input(const std::string& name, const std::vector<uint32_t>& childCounts) {
    inputs.push_back(backToBack(name, {childCounts}));
    return *this;
}
// The single count serves both as the port's size and as the one node's share.
NodeConfig& NodeConfig::output(const std::string& name, uint32_t count) {
    outputs.push_back(Port{name, {count}, {}, {count}});
    return *this;
}
NodeConfig& NodeConfig::inputPerNode(const std::string& name, const std::vector<std::vector<uint32_t>>& perNode) {
    inputs.push_back(backToBack(name, perNode));
    nodeCount = static_cast<uint32_t>(perNode.size());
    return *this;
}
// The port's size is the sum of the shares: {2,3} gives 5 elements and nodeCount 2. Every per-node
// setter overwrites nodeCount, so the last one called wins.
NodeConfig& NodeConfig::outputPerNode(const std::string& name, const std::vector<uint32_t>& perNode) {
    uint32_t total = 0;
    for (uint32_t c : perNode)
        total += c;
    outputs.push_back(Port{name, {total}, {}, perNode});
    nodeCount = static_cast<uint32_t>(perNode.size());
    return *this;
}
NodeConfig& NodeConfig::inputLayout(const std::string& name, const std::vector<uint32_t>& childCounts,
                                    const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& perNode) {
    // The layout is taken as given and is not checked against childCounts.
    inputs.push_back(Port{name, childCounts, perNode, {}});
    nodeCount = static_cast<uint32_t>(perNode.size());
    return *this;
}
NodeConfig& NodeConfig::outputLayout(const std::string& name, uint32_t count, const std::vector<uint32_t>& perNode) {
    // count and perNode are independent: perNode is not summed here.
    outputs.push_back(Port{name, {count}, {}, perNode});
    nodeCount = static_cast<uint32_t>(perNode.size());
    return *this;
}
NodeConfig& NodeConfig::param(const std::string& name, const std::string& value) {
    // A repeated name replaces the earlier value.
    params[name] = value;
    return *this;
}

// ---- node -------------------------------------------------------------------------------------------

// One node info: its ports, the state buffer and the records over them. Each init hands the plug-in
// a new one and frees the one before, as the records' contract allows (valid from init until the
// node is destroyed or initialised again), so a plug-in that reads them later reads freed memory.
struct NodeInfoRecords {
    const RegisteredType* type;
    NodeConfig cfg;
    std::vector<std::unique_ptr<detail::Port>> inputs, outputs;
    std::unique_ptr<ReadBuffer> stateBuffer;
    HZM_NodeInfo info{};
    HZM_InputRangeMap inMap{};
    HZM_OutputRangeMap outMap{};
    // Positions of the input and output range-map iterations, moved by next and reset to 0 by
    // reset.
    std::size_t inCursor = 0, outCursor = 0;

    static NodeInfoRecords* self(void* h) { return static_cast<NodeInfoRecords*>(h); }
    // Exact name match, first port wins. A null name finds nothing.
    static detail::Port* find(std::vector<std::unique_ptr<detail::Port>>& ports, const char* name) {
        if (!name) return nullptr;
        for (auto& p : ports)
            if (p->name == name) return p.get();
        return nullptr;
    }

    static const char* nodeType(void* h) { return self(h)->type->name.c_str(); }
    static int32_t logLevel(void* h) { return self(h)->cfg.logLevel; }
    static HZM_Input* getInput(void* h, const char* name) {
        detail::Port* p = find(self(h)->inputs, name);
        return p ? &p->inRec : nullptr;
    }
    static HZM_Output* getOutput(void* h, const char* name) {
        detail::Port* p = find(self(h)->outputs, name);
        return p ? &p->outRec : nullptr;
    }
    static HZM_InputRangeMap* inputRangeMap(void* h) { return &self(h)->inMap; }
    static HZM_OutputRangeMap* outputRangeMap(void* h) { return &self(h)->outMap; }
    // Reads the buffer that init replaces with one holding the node's state string.
    static HZM_ReadBuffer* getState(void* h) { return self(h)->stateBuffer->record(); }
    static uint32_t nodeCount(void* h) { return self(h)->cfg.nodeCount; }
    static const HZM_NodeLayout* inputLayout(void* h, const char* name) {
        NodeInfoRecords* n = self(h);
        detail::Port* p = find(n->inputs, name);
        // Null unless the configuration asks for layouts and this port has one.
        return (p && n->cfg.withLayouts && !p->layouts.empty()) ? p->layouts.data() : nullptr;
    }
    static const uint32_t* outputLayout(void* h, const char* name) {
        NodeInfoRecords* n = self(h);
        detail::Port* p = find(n->outputs, name);
        return (p && n->cfg.withLayouts && !p->nodeCounts.empty()) ? p->nodeCounts.data() : nullptr;
    }
    static void inMapReset(void* h) { self(h)->inCursor = 0; }
    // Hands out each input's entry in configuration order, then null until inMapReset.
    static HZM_InputRangeMapEntry* inMapNext(void* h) {
        NodeInfoRecords* n = self(h);
        return n->inCursor < n->inputs.size() ? &n->inputs[n->inCursor++]->entry : nullptr;
    }
    static void outMapReset(void* h) { self(h)->outCursor = 0; }
    static HZM_OutputRangeMapEntry* outMapNext(void* h) {
        NodeInfoRecords* n = self(h);
        return n->outCursor < n->outputs.size() ? &n->outputs[n->outCursor++]->outEntry : nullptr;
    }

    // Ports are built from this object's own copy of the configuration. The state buffer starts
    // empty until init replaces it.
    NodeInfoRecords(const RegisteredType& t, const NodeConfig& c) : type(&t), cfg(c), stateBuffer(new ReadBuffer()) {
        for (const auto& p : cfg.inputs)
            inputs.emplace_back(new detail::Port(p, true));
        for (const auto& p : cfg.outputs)
            outputs.emplace_back(new detail::Port(p, false));
        info.getNodeType = &NodeInfoRecords::nodeType;
        info.getLogLevel = &NodeInfoRecords::logLevel;
        info.getInput = &NodeInfoRecords::getInput;
        info.getOutput = &NodeInfoRecords::getOutput;
        info.getInputRangeMap = &NodeInfoRecords::inputRangeMap;
        info.getOutputRangeMap = &NodeInfoRecords::outputRangeMap;
        info.getState = &NodeInfoRecords::getState;
        info.getMNNodeCount = &NodeInfoRecords::nodeCount;
        info.getInputLayout = &NodeInfoRecords::inputLayout;
        info.getOutputLayout = &NodeInfoRecords::outputLayout;
        info.handle = this;
        inMap.reset = &NodeInfoRecords::inMapReset;
        inMap.next = &NodeInfoRecords::inMapNext;
        inMap.handle = this;
        outMap.reset = &NodeInfoRecords::outMapReset;
        outMap.next = &NodeInfoRecords::outMapNext;
        outMap.handle = this;
    }
    // Every record holds this as its handle, so a copy would still point at the original.
    NodeInfoRecords(const NodeInfoRecords&) = delete;
    NodeInfoRecords& operator=(const NodeInfoRecords&) = delete;
};

struct NodeImpl {
    RegisteredType type;
    NodeConfig cfg;
    std::string state;
    std::map<std::string, std::unique_ptr<ReadBuffer>> params;
    // The plug-in's node: null before create and after destroy.
    _HZM_Node* node = nullptr;

    // The node info of the last init (or the one the next init takes); null once the node is
    // destroyed. handedOut: an init has been given it.
    std::unique_ptr<NodeInfoRecords> records;
    bool handedOut = false;

    HZM_InitialStateInfo initInfo{};
    HZM_InputSizeMap inSizes{};
    HZM_OutputSizeMap outSizes{};
    HZM_ParameterMap paramMap{};
    HZM_LayoutMap layoutMap{};

    HZM_NodeContext context{};
    HZM_NodeCreationInfo creation{};

    static NodeImpl* self(void* h) { return static_cast<NodeImpl*>(h); }
    // Throws once destroy has dropped the records after an init, so port access on a destroyed
    // node fails loudly.
    NodeInfoRecords& current() {
        if (!records) throw std::logic_error("the node " + type.name + " is destroyed: its records are gone");
        return *records;
    }
    // The elements of the port of that name; kind ("input", "output") names it in the error.
    std::vector<float>& elements(bool input, const std::string& name) {
        NodeInfoRecords& r = current();
        detail::Port* p = NodeInfoRecords::find(input ? r.inputs : r.outputs, name.c_str());
        if (!p) throw std::out_of_range(std::string("no ") + (input ? "input " : "output ") + name);
        return p->data;
    }

    // initial-state info, over the ports of the node info to come
    static HZM_InputSizeMap* getInputSizes(void* h) { return &self(h)->inSizes; }
    static HZM_OutputSizeMap* getOutputSizes(void* h) { return &self(h)->outSizes; }
    static HZM_ParameterMap* getParameters(void* h) { return &self(h)->paramMap; }
    // Null unless the configuration asks for layouts, so the plug-in sees no layout map at all.
    static HZM_LayoutMap* getLayouts(void* h) { return self(h)->cfg.withLayouts ? &self(h)->layoutMap : nullptr; }
    static HZM_InputSize* inputSize(void* h, const char* name) {
        detail::Port* p = NodeInfoRecords::find(self(h)->current().inputs, name);
        return p ? &p->size : nullptr;
    }
    // The port's element count, or 0 when the name is unknown.
    static uint32_t outputSize(void* h, const char* name) {
        detail::Port* p = NodeInfoRecords::find(self(h)->current().outputs, name);
        return p ? static_cast<uint32_t>(p->data.size()) : 0;
    }
    // A null name or a name absent from the configuration gives null.
    static HZM_ReadBuffer* param(void* h, const char* name) {
        NodeImpl* n = self(h);
        if (!name) return nullptr;
        auto it = n->params.find(name);
        return it == n->params.end() ? nullptr : it->second->record();
    }
    static uint32_t layoutNodeCount(void* h) { return self(h)->cfg.nodeCount; }
    // Reuses inputLayout by passing the records as its handle, so the withLayouts check is applied
    // there too.
    static const HZM_NodeLayout* layout(void* h, const char* name) {
        return NodeInfoRecords::inputLayout(&self(h)->current(), name);
    }

    // Rebuilds each parameter buffer from the configuration's strings. Buffers from before are
    // freed, so records handed out from them are gone.
    void takeConfig(const NodeConfig& c) {
        cfg = c;
        params.clear();
        for (const auto& kv : cfg.params)
            params[kv.first].reset(new ReadBuffer(kv.second));
    }

    // records is built from the member type, which is declared and so initialised earlier.
    // NodeInfoRecords keeps a pointer to this copy, not to the caller's.
    NodeImpl(const RegisteredType& t, const NodeConfig& c) : type(t), records(new NodeInfoRecords(type, c)) {
        takeConfig(c);
        initInfo.getInputSizes = &NodeImpl::getInputSizes;
        initInfo.getOutputSizes = &NodeImpl::getOutputSizes;
        initInfo.getParameters = &NodeImpl::getParameters;
        initInfo.getInputLayouts = &NodeImpl::getLayouts;
        initInfo.handle = this;
        inSizes.get = &NodeImpl::inputSize;
        inSizes.handle = this;
        outSizes.get = &NodeImpl::outputSize;
        outSizes.handle = this;
        paramMap.get = &NodeImpl::param;
        paramMap.handle = this;
        layoutMap.getNodeCount = &NodeImpl::layoutNodeCount;
        layoutMap.get = &NodeImpl::layout;
        layoutMap.handle = this;

        // create sets reportError again before creating the node.
        context.reportError = &Runtime::reportFunction;
        creation.context = &context;
    }

    // The node info the next init hands out: the current one until an init has taken it, then a
    // new one of the configuration (the elements carried over when the ports are the same), the
    // one before freed.
    void nextRecords(const NodeConfig* other) {
        // The records are kept only while no init has taken them, no other configuration is given
        // and they still exist. In every other case new ones are built.
        if (!handedOut && !other && records) return;
        std::unique_ptr<NodeInfoRecords> fresh(new NodeInfoRecords(type, other ? *other : cfg));
        // Elements are copied index by index only when the configuration is unchanged, so both
        // sets have the same ports. A new configuration starts with fresh elements.
        if (!other && records) {
            for (std::size_t i = 0; i < fresh->inputs.size(); ++i)
                fresh->inputs[i]->data = records->inputs[i]->data;
            for (std::size_t i = 0; i < fresh->outputs.size(); ++i)
                fresh->outputs[i]->data = records->outputs[i]->data;
        }
        // fresh was already built from *other, so taking the configuration afterwards only updates
        // cfg and the parameters.
        if (other) takeConfig(*other);
        records = std::move(fresh);
    }
    void init(const NodeConfig* other) {
        nextRecords(other);
        // Each init gets a new buffer over state, so the plug-in reads the state from its start
        // every time.
        records->stateBuffer.reset(new ReadBuffer(state));
        handedOut = true;
        // Without a node the records are still prepared and marked as handed out.
        if (node) {
            Runtime::callHook(true);
            node->init(node, &records->info);
            Runtime::callHook(false);
        }
    }
};

Node::Node(Runtime&, const RegisteredType& type, const NodeConfig& cfg) : impl_(new NodeImpl(type, cfg)) {}

Node::~Node() {
    destroy();
}

// Parameter buffers are rewound first, so every call reads them from the start. The two flags pass
// null for the info or the state record.
int32_t Node::createInitialState(bool withReportFunction, bool nullInfo, bool nullState) {
    WriteBuffer out;
    for (auto& kv : impl_->params)
        kv.second->record()->reset(kv.second->record()->handle);
    // A type without this entry point gives -1 and leaves state unchanged.
    if (!impl_->type.record.createInitialState) return -1;
    int32_t r = impl_->type.record.createInitialState(
        nullInfo ? nullptr : &impl_->initInfo, nullState ? nullptr : out.record(),
        withReportFunction ? &Runtime::reportFunction : nullptr);
    // Whatever was written is kept as the state, even when r reports a failure.
    impl_->state = out.str();
    return r;
}

bool Node::create(bool withReportFunction, bool withCreationRecord) {
    // Returns true without calling the plug-in again when a node already exists, and false when
    // the type has no createNode.
    if (impl_->node || !impl_->type.record.createNode) return impl_->node != nullptr;
    // Chosen before createNode, so the creation record the plug-in receives already carries it.
    impl_->context.reportError = withReportFunction ? &Runtime::reportFunction : nullptr;
    impl_->node = impl_->type.record.createNode(withCreationRecord ? &impl_->creation : nullptr);
    return impl_->node != nullptr;
}

void Node::init() {
    impl_->init(nullptr);
}

void Node::init(const NodeConfig& other) {
    impl_->init(&other);
}

void Node::compute() {
    if (!impl_->node) return;
    Runtime::callHook(true);
    impl_->node->compute(impl_->node);
    Runtime::callHook(false);
}

std::string Node::getParameter(const std::string& name) {
    // Overloads without a node set address every node of the configuration.
    return getParameter(name, NodeSet::all(impl_->cfg.nodeCount));
}
std::string Node::getParameter(const std::string& name, NodeSet nodeSet) {
    WriteBuffer out;
    if (impl_->node) {
        Runtime::callHook(true);
        impl_->node->getParameter(impl_->node, name.c_str(), out.record(), nodeSet.record());
        Runtime::callHook(false);
    }
    return out.str();
}

void Node::setParameter(const std::string& name, const std::string& value) {
    setParameter(name, value, NodeSet::all(impl_->cfg.nodeCount));
}
void Node::setParameter(const std::string& name, const std::string& value, NodeSet nodeSet) {
    // Without a node the value is still wrapped, but nothing is called.
    ReadBuffer in(value);
    if (!impl_->node) return;
    Runtime::callHook(true);
    impl_->node->setParameter(impl_->node, name.c_str(), in.record(), nodeSet.record());
    Runtime::callHook(false);
}

std::string Node::execute(const std::vector<std::string>& args) {
    return execute(args, NodeSet::all(impl_->cfg.nodeCount));
}
std::string Node::execute(const std::vector<std::string>& args, NodeSet nodeSet) {
    // Each argument becomes its own read buffer, handed out in order through the iterator.
    ReadBufferIterator it(args);
    WriteBuffer out;
    if (impl_->node) {
        Runtime::callHook(true);
        impl_->node->execute(impl_->node, it.record(), out.record(), nodeSet.record());
        Runtime::callHook(false);
    }
    return out.str();
}

std::string Node::saveState() {
    WriteBuffer out;
    if (impl_->node) {
        Runtime::callHook(true);
        impl_->node->saveState(impl_->node, out.record());
        Runtime::callHook(false);
    }
    return out.str();
}

// Returns -1 when there is no node. Without a destroyNode entry the node is still cleared and -1
// is returned. The destructor calls this too, so a second call is harmless.
int32_t Node::destroy() {
    if (!impl_->node) return -1;
    int32_t r = impl_->type.record.destroyNode ? impl_->type.record.destroyNode(impl_->node) : -1;
    impl_->node = nullptr;
    // The records of the node's last init go with it.
    if (impl_->handedOut) impl_->records.reset();
    return r;
}

std::vector<float>& Node::input(const std::string& name) {
    return impl_->elements(true, name);
}

std::vector<float>& Node::output(const std::string& name) {
    return impl_->elements(false, name);
}

// Copies the elements in [nodeFirst, nodeEnd) of that node, so the result reflects any share set
// by setShare.
std::vector<float> Node::outputOf(const std::string& name, uint32_t node) {
    detail::Port* p = NodeInfoRecords::find(impl_->current().outputs, name.c_str());
    if (!p) throw std::out_of_range("no output " + name);
    if (node >= p->nodeFirst.size()) throw std::out_of_range("no node " + std::to_string(node) + " in " + name);
    return std::vector<float>(p->data.begin() + p->nodeFirst[node], p->data.begin() + p->nodeEnd[node]);
}

void Node::setShare(const std::string& name, uint32_t node, uint32_t count) {
    NodeInfoRecords& r = impl_->current();
    detail::Port* p = NodeInfoRecords::find(r.inputs, name.c_str());
    // Inputs are searched before outputs, so a name used by both changes the input.
    if (!p) p = NodeInfoRecords::find(r.outputs, name.c_str());
    if (!p) throw std::out_of_range("no port " + name);
    if (node >= p->nodeFirst.size()) throw std::out_of_range("no node " + std::to_string(node) + " in " + name);
    // The end is clamped to the port's elements. With first 4, count 10 and 8 elements, the end
    // becomes 8.
    p->nodeEnd[node] = uint32_t(std::min<std::size_t>(std::size_t(p->nodeFirst[node]) + count, p->data.size()));
}

const std::string& Node::state() const {
    return impl_->state;
}
void Node::setState(const std::string& state) {
    impl_->state = state;
}
_HZM_Node* Node::handle() const {
    return impl_->node;
}
// Throws once the node is destroyed after an init.
HZM_NodeInfo* Node::nodeInfoRecord() {
    return &impl_->current().info;
}
HZM_InitialStateInfo* Node::initialStateInfoRecord() {
    return &impl_->initInfo;
}
const NodeConfig& Node::config() const {
    return impl_->cfg;
}

} // namespace hvxrt
