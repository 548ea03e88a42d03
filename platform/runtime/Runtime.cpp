/*
 * Loads a plug-in shared library and drives its node types in process. Runtime opens the library,
 * calls its init function with a table of service callbacks, and collects the types it registers,
 * its logs and its error reports. Every record given to the plug-in is a C struct of function
 * pointers whose handle is the owning C++ object, and static Ops helpers cast that handle back.
 * ReadBuffer and WriteBuffer carry values as white-space-separated text tokens, so parameters,
 * state and execute results are plain strings. Service callbacks carry no handle and find their
 * Runtime through the static current_ pointer, and a Node is normally driven through
 * createInitialState, create, init, then compute and the other calls.
 */
#include "platform/runtime/Runtime.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace hvxrt {

// ---- read buffer ----------------------------------------------------------------------------------

namespace {
// The six characters the C locale treats as white space, tested directly rather than through a
// locale-dependent call.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next token (up to white space) from pos, or empty at the end.
std::string token(const std::string& s, std::size_t& pos) {
    // Leading white space is skipped and pos is left just past the token. For "  12 ab" from 0,
    // the result is "12" with pos 4; at the end it returns an empty string with pos at size.
    while (pos < s.size() && isSpace(s[pos]))
        ++pos;
    std::size_t start = pos;
    while (pos < s.size() && !isSpace(s[pos]))
        ++pos;
    return s.substr(start, pos - start);
}

template <class T>
bool parseToken(const std::string& t, T& out);

template <>
bool parseToken<int64_t>(const std::string& t, int64_t& out) {
    if (t.empty()) return false;
    // errno is cleared first so that only this call's ERANGE counts. A nonzero *end rejects
    // trailing characters, as in "12x".
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}
template <>
bool parseToken<uint64_t>(const std::string& t, uint64_t& out) {
    // A leading minus is refused up front because strtoull accepts "-1" and wraps it to the
    // largest value.
    if (t.empty() || t[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(t.c_str(), &end, 10);
    if (errno || *end) return false;
    out = v;
    return true;
}
template <>
bool parseToken<int32_t>(const std::string& t, int32_t& out) {
    int64_t v;
    // Narrows through the 64-bit parse with a range check, so "3000000000" fails instead of
    // wrapping.
    if (!parseToken(t, v) || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(v);
    return true;
}
template <>
bool parseToken<uint32_t>(const std::string& t, uint32_t& out) {
    uint64_t v;
    if (!parseToken(t, v) || v > std::numeric_limits<uint32_t>::max()) return false;
    out = static_cast<uint32_t>(v);
    return true;
}
// These overloads are picked by the type of the dummy third argument, which lets parseReal call
// strtof or strtod from one template.
float toReal(const char* s, char** end, float) {
    return std::strtof(s, end);
}
double toReal(const char* s, char** end, double) {
    return std::strtod(s, end);
}
// A whole token as a float or a double.
template <class T>
bool parseReal(const std::string& t, T& out) {
    if (t.empty()) return false;
    char* end = nullptr;
    T v = toReal(t.c_str(), &end, T());
    // Any character left after the number, such as the "f" in "1.5f", fails the whole token.
    if (*end) return false;
    out = v;
    return true;
}
template <>
bool parseToken<float>(const std::string& t, float& out) {
    return parseReal(t, out);
}
template <>
bool parseToken<double>(const std::string& t, double& out) {
    return parseReal(t, out);
}
} // namespace

struct ReadBufferOps {
    // Static trampolines for the C record: each one casts the handle back to the ReadBuffer that
    // owns the record.
    static ReadBuffer* self(void* h) { return static_cast<ReadBuffer*>(h); }
    static void reset(void* h) { self(h)->pos_ = 0; }
    static HZM_Size getSize(void* h) { return static_cast<HZM_Size>(self(h)->bytes_.size()); }
    static const HZM_Byte* getData(void* h) { return self(h)->bytes_.data(); }
    // White space is skipped before the byte, so readByte never yields a blank. It returns -1 at
    // the end and leaves pos there.
    static int32_t readByte(void* h, HZM_Byte* v) {
        ReadBuffer* b = self(h);
        while (b->pos_ < b->bytes_.size() && isSpace(b->bytes_[b->pos_]))
            ++b->pos_;
        if (b->pos_ >= b->bytes_.size()) return -1;
        *v = b->bytes_[b->pos_++];
        return 0;
    }
    // Raw read with no white-space skipping. It copies min(*size, bytes left) and writes the real
    // count back. With 10 bytes, pos 7 and a request for 5, it copies 3 and sets *size to 3. It
    // still returns 0, so callers check *size.
    static int32_t readBytes(void* h, HZM_Byte* v, HZM_Size* size) {
        ReadBuffer* b = self(h);
        ++b->readBytesCalls_;
        std::size_t left = b->bytes_.size() - b->pos_;
        std::size_t n = *size < left ? *size : left;
        if (n) std::memcpy(v, b->bytes_.data() + b->pos_, n);
        b->pos_ += n;
        *size = static_cast<HZM_Size>(n);
        return 0;
    }
    // Reads one token into a buffer from fAlloc, or from new[] when fAlloc is null. The buffer
    // holds exactly size bytes with no terminating zero. On an empty token, pos is restored and -1
    // returned.
    static int32_t readString(void* h, HZM_Byte** value, HZM_Size* size, HZM_Byte* (*fAlloc)(HZM_Size),
                              void (*)(HZM_Byte*)) {
        ReadBuffer* b = self(h);
        std::size_t start = b->pos_;
        std::string t = token(b->bytes_, b->pos_);
        if (t.empty()) {
            b->pos_ = start;
            return -1;
        }
        HZM_Byte* out = fAlloc ? fAlloc(static_cast<HZM_Size>(t.size())) : new HZM_Byte[t.size()];
        std::memcpy(out, t.data(), t.size());
        *value = out;
        *size = static_cast<HZM_Size>(t.size());
        return 0;
    }
    template <class T>
    static int32_t readOne(void* h, T* v) {
        ReadBuffer* b = self(h);
        std::size_t start = b->pos_;
        T parsed;
        if (!parseToken(token(b->bytes_, b->pos_), parsed)) {
            b->pos_ = start;
            return -1;
        }
        *v = parsed;
        return 0;
    }
    template <class T>
    static int32_t readMany(void* h, T* v, HZM_Size n) {
        for (HZM_Size i = 0; i < n; ++i)
            if (readOne(h, v + i) != 0) return -1;
        return 0;
    }
};

// Each record entry points at a static trampoline and handle is this, so the record is valid only
// while this ReadBuffer stays at its address.
ReadBuffer::ReadBuffer(std::string bytes) : rec_(), bytes_(std::move(bytes)) {
    rec_.reset = &ReadBufferOps::reset;
    rec_.getSize = &ReadBufferOps::getSize;
    rec_.getData = &ReadBufferOps::getData;
    rec_.readByte = &ReadBufferOps::readByte;
    rec_.readBytes = &ReadBufferOps::readBytes;
    rec_.readString = &ReadBufferOps::readString;
    rec_.readInt32 = &ReadBufferOps::readOne<int32_t>;
    rec_.readInt32Array = &ReadBufferOps::readMany<int32_t>;
    rec_.readUInt32 = &ReadBufferOps::readOne<uint32_t>;
    rec_.readUInt32Array = &ReadBufferOps::readMany<uint32_t>;
    rec_.readInt64 = &ReadBufferOps::readOne<int64_t>;
    rec_.readInt64Array = &ReadBufferOps::readMany<int64_t>;
    rec_.readUInt64 = &ReadBufferOps::readOne<uint64_t>;
    rec_.readUInt64Array = &ReadBufferOps::readMany<uint64_t>;
    rec_.readReal32 = &ReadBufferOps::readOne<float>;
    rec_.readReal32Array = &ReadBufferOps::readMany<float>;
    rec_.readReal64 = &ReadBufferOps::readOne<double>;
    rec_.readReal64Array = &ReadBufferOps::readMany<double>;
    rec_.handle = this;
}

// ---- write buffer ---------------------------------------------------------------------------------

struct WriteBufferOps {
    static WriteBuffer* self(void* h) { return static_cast<WriteBuffer*>(h); }
    static HZM_Size getSize(void* h) { return static_cast<HZM_Size>(self(h)->bytes_.size()); }
    static const HZM_Byte* getData(void* h) { return self(h)->bytes_.data(); }
    // Raw append with no separator. Once fail_ is set, this and every text write return -1.
    static int32_t writeBytes(void* h, const HZM_Byte* v, HZM_Size n) {
        WriteBuffer* b = self(h);
        if (b->fail_) return -1;
        if (n) b->bytes_.append(v, n);
        return 0;
    }
    // Values are separated by one space and none goes before the first, so writing 1 then 2 gives
    // "1 2". A later writeBytes adds no space.
    static int32_t writeText(WriteBuffer* b, const std::string& text) {
        if (b->fail_) return -1;
        if (!b->bytes_.empty()) b->bytes_ += ' ';
        b->bytes_ += text;
        return 0;
    }
    // A byte is written as one text character, with a separator, unlike writeBytes.
    static int32_t writeByte(void* h, HZM_Byte v) { return writeText(self(h), std::string(1, v)); }
    static int32_t writeString(void* h, const HZM_Byte* v, HZM_Size n) { return writeBytes(h, v, n); }
    template <class T>
    static std::string render(T v) {
        // Uses the stream's default formatting, six significant digits for reals, so 3.14159265 is
        // written as "3.14159".
        std::ostringstream s;
        s << v;
        return s.str();
    }
    template <class T>
    static int32_t writeOne(void* h, T v) {
        return writeText(self(h), render(v));
    }
    template <class T>
    static int32_t writeMany(void* h, const T* v, HZM_Size n) {
        for (HZM_Size i = 0; i < n; ++i)
            if (writeOne(h, v[i]) != 0) return -1;
        return 0;
    }
};

WriteBuffer::WriteBuffer() : rec_() {
    rec_.getSize = &WriteBufferOps::getSize;
    rec_.getData = &WriteBufferOps::getData;
    rec_.writeByte = &WriteBufferOps::writeByte;
    rec_.writeBytes = &WriteBufferOps::writeBytes;
    rec_.writeString = &WriteBufferOps::writeString;
    rec_.writeInt32 = &WriteBufferOps::writeOne<int32_t>;
    rec_.writeInt32Array = &WriteBufferOps::writeMany<int32_t>;
    rec_.writeUInt32 = &WriteBufferOps::writeOne<uint32_t>;
    rec_.writeUInt32Array = &WriteBufferOps::writeMany<uint32_t>;
    rec_.writeInt64 = &WriteBufferOps::writeOne<int64_t>;
    rec_.writeInt64Array = &WriteBufferOps::writeMany<int64_t>;
    rec_.writeUInt64 = &WriteBufferOps::writeOne<uint64_t>;
    rec_.writeUInt64Array = &WriteBufferOps::writeMany<uint64_t>;
    rec_.writeReal32 = &WriteBufferOps::writeOne<float>;
    rec_.writeReal32Array = &WriteBufferOps::writeMany<float>;
    rec_.writeReal64 = &WriteBufferOps::writeOne<double>;
    rec_.writeReal64Array = &WriteBufferOps::writeMany<double>;
    rec_.handle = this;
}

// ---- read-buffer iterator -------------------------------------------------------------------------

struct IteratorOps {
    static ReadBufferIterator* self(void* h) { return static_cast<ReadBufferIterator*>(h); }
    static void reset(void* h) { self(h)->cursor_ = 0; }
    // Hands out each item's own ReadBuffer record in order, then nullptr until reset. Every item
    // keeps its own read position.
    static HZM_ReadBuffer* next(void* h) {
        ReadBufferIterator* it = self(h);
        if (it->cursor_ >= it->items_.size()) return nullptr;
        return it->items_[it->cursor_++]->record();
    }
};

// Each argument string becomes a separate ReadBuffer owned by the iterator, so the records stay
// valid while the iterator lives.
ReadBufferIterator::ReadBufferIterator(const std::vector<std::string>& items) : rec_() {
    for (const std::string& s : items)
        items_.emplace_back(new ReadBuffer(s));
    rec_.reset = &IteratorOps::reset;
    rec_.next = &IteratorOps::next;
    rec_.handle = this;
}

NodeSet::NodeSet(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
    for (const auto& r : ranges)
        ranges_.push_back(HZM_NodeSetRange{r.first, r.second});
    sync();
}

// ---- node config ----------------------------------------------------------------------------------

NodeConfig& NodeConfig::input(const std::string& name, const std::vector<uint32_t>& childCounts) {
    // A single node whose children have the given counts; nodeCount is left unchanged.
    inputs.push_back(Port{name, {childCounts}});
    return *this;
}
NodeConfig& NodeConfig::output(const std::string& name, uint32_t count) {
    // An output with one node holding one child of count elements.
    outputs.push_back(Port{name, {{count}}});
    return *this;
}
// Each inner vector is one node's children. nodeCount becomes the number of nodes, and the last
// per-node call sets it.
NodeConfig& NodeConfig::inputPerNode(const std::string& name, const std::vector<std::vector<uint32_t>>& perNode) {
    inputs.push_back(Port{name, perNode});
    nodeCount = static_cast<uint32_t>(perNode.size());
    return *this;
}
NodeConfig& NodeConfig::outputPerNode(const std::string& name, const std::vector<uint32_t>& perNode) {
    // Each node gets a single child of its count, so the nodes' shares lie back to back in the
    // buffer.
    Port p{name, {}};
    for (uint32_t c : perNode)
        p.children.push_back({c});
    outputs.push_back(p);
    nodeCount = static_cast<uint32_t>(perNode.size());
    return *this;
}
NodeConfig& NodeConfig::param(const std::string& name, const std::string& value) {
    params[name] = value;
    return *this;
}

// ---- node -------------------------------------------------------------------------------------------

namespace {

struct RangeObj {
    HZM_Range rec;
    std::vector<float>* data;
    uint32_t first;
    uint32_t count;
    static RangeObj* self(void* h) { return static_cast<RangeObj*>(h); }
    static void* begin(void* h) { return self(h)->data->data() + self(h)->first; }
    static void* end(void* h) { return self(h)->data->data() + self(h)->first + self(h)->count; }
    static uint32_t count_(void* h) { return self(h)->count; }
    static uint32_t size_(void*) { return 4; }
    RangeObj(std::vector<float>* d, uint32_t f, uint32_t c) : rec(), data(d), first(f), count(c) {
        rec.begin = &RangeObj::begin;
        rec.end = &RangeObj::end;
        rec.getElementCount = &RangeObj::count_;
        rec.getElementSize = &RangeObj::size_;
        rec.handle = this;
    }
};

// A port's elements: per runtime node a run of children, nodes back to back.
struct Port {
    std::string name;
    std::vector<float> data;
    std::vector<uint32_t> nodeFirst, nodeEnd, nodeCounts, childSizes;
    std::vector<std::unique_ptr<RangeObj>> ranges; // every child, in node order
    std::vector<std::vector<uint32_t>> pairs;
    std::vector<HZM_NodeLayout> layouts;
    HZM_InputSize size{};
    HZM_Input inRec{};
    HZM_Output outRec{};
    HZM_InputRangeMapEntry entry{};
    HZM_OutputRangeMapEntry outEntry{};
    std::unique_ptr<RangeObj> whole;
    std::size_t cursor = 0;

    // Offsets run across nodes, so nodes lie back to back. Input children {{2,3},{4}} give
    // nodeFirst {0,5}, nodeEnd {5,9}, nodeCounts {5,4}, pairs {{0,2,2,3},{5,4}}, childSizes
    // {2,3,4} and 9 elements. Outputs keep empty pairs and no childSizes.
    Port(const NodeConfig::Port& cfg, bool isInput) : name(cfg.name) {
        uint32_t offset = 0;
        for (const auto& node : cfg.children) {
            nodeFirst.push_back(offset);
            std::vector<uint32_t> p;
            for (uint32_t c : node) {
                if (isInput) {
                    p.push_back(offset);
                    p.push_back(c);
                    childSizes.push_back(c);
                }
                offset += c;
            }
            nodeEnd.push_back(offset);
            nodeCounts.push_back(offset - nodeFirst.back());
            pairs.push_back(p);
        }
        // The buffer is sized before any range is made. Ranges keep the vector's address and
        // recompute begin on each call.
        data.assign(offset, 0.0f);
        // Only inputs get child ranges, so an output's entryNext returns nullptr at once.
        for (std::size_t n = 0; n < cfg.children.size(); ++n)
            if (isInput) {
                uint32_t o = nodeFirst[n];
                for (uint32_t c : cfg.children[n]) {
                    ranges.emplace_back(new RangeObj(&data, o, c));
                    o += c;
                }
            }
        // Each layout points into an inner vector of pairs, which is complete before this loop and
        // not changed afterwards.
        for (auto& p : pairs)
            layouts.push_back(HZM_NodeLayout{static_cast<uint32_t>(p.size() / 2), p.empty() ? nullptr : p.data()});
        // whole spans every element and is the range an output's map entry exposes.
        whole.reset(new RangeObj(&data, 0, offset));
        size.count = static_cast<uint32_t>(childSizes.size());
        size.sizes = childSizes.empty() ? nullptr : childSizes.data();

        inRec.begin = &Port::inBegin;
        inRec.end = &Port::portEnd;
        inRec.query2 = &Port::query1;
        inRec.query3 = &Port::query0;
        inRec.query4 = &Port::query1;
        inRec.query5 = &Port::query1;
        inRec.handle = this;
        outRec.begin = &Port::outBegin;
        outRec.end = &Port::portEnd;
        outRec.query2 = &Port::query1;
        outRec.query3 = &Port::query0;
        outRec.handle = this;
        entry.reset = &Port::entryReset;
        entry.next = &Port::entryNext;
        entry.name = name.c_str();
        entry.handle = this;
        outEntry.name = name.c_str();
        outEntry.range = &whole->rec;
    }

    static Port* self(void* h) { return static_cast<Port*>(h); }
    float* at(int32_t node, bool first) {
        // Any negative node means the whole buffer. A node index past the configured nodes yields
        // nullptr.
        if (node < 0) return data.data() + (first ? 0 : data.size());
        if (static_cast<std::size_t>(node) >= nodeFirst.size()) return nullptr;
        return data.data() + (first ? nodeFirst[node] : nodeEnd[node]);
    }
    // The last argument is ignored. Input and output begin give the same pointer for a node.
    static HZM_Real* inBegin(void* h, int32_t node, int32_t) { return self(h)->at(node, true); }
    static HZM_Real* outBegin(void* h, int32_t node) { return self(h)->at(node, true); }
    static HZM_Real* portEnd(void* h, int32_t node) { return self(h)->at(node, false); }
    // Both report the port's total element count, whatever node is passed.
    static uint32_t query0(void* h) { return static_cast<uint32_t>(self(h)->data.size()); }
    static uint32_t query1(void* h, int32_t) { return static_cast<uint32_t>(self(h)->data.size()); }
    static void entryReset(void* h) { self(h)->cursor = 0; }
    static HZM_Range* entryNext(void* h) {
        Port* p = self(h);
        return p->cursor < p->ranges.size() ? &p->ranges[p->cursor++]->rec : nullptr;
    }
};

} // namespace

// Holds a copy of the config, the ports, the state string, one ReadBuffer per parameter, and every
// record passed to the plug-in. Each record's handle is this, so the object must stay put, and
// Node keeps it behind a unique_ptr.
struct NodeImpl {
    RegisteredType type;
    NodeConfig cfg;
    std::vector<std::unique_ptr<Port>> inputs, outputs;
    std::string state;
    std::unique_ptr<ReadBuffer> stateBuffer;
    std::map<std::string, std::unique_ptr<ReadBuffer>> params;
    _HZM_Node* node = nullptr;

    HZM_NodeInfo info{};
    HZM_InputRangeMap inMap{};
    HZM_OutputRangeMap outMap{};
    std::size_t inCursor = 0, outCursor = 0;

    HZM_InitialStateInfo initInfo{};
    HZM_InputSizeMap inSizes{};
    HZM_OutputSizeMap outSizes{};
    HZM_ParameterMap paramMap{};
    HZM_LayoutMap layoutMap{};

    HZM_NodeContext context{};
    HZM_NodeCreationInfo creation{};

    static NodeImpl* self(void* h) { return static_cast<NodeImpl*>(h); }
    // A null name finds nothing. Otherwise the first port with that name wins.
    Port* find(std::vector<std::unique_ptr<Port>>& ports, const char* name) {
        if (!name) return nullptr;
        for (auto& p : ports)
            if (p->name == name) return p.get();
        return nullptr;
    }
    // The elements of the port of that name; kind ("input", "output") names it in the error.
    std::vector<float>& elements(std::vector<std::unique_ptr<Port>>& ports, const std::string& name, const char* kind) {
        Port* p = find(ports, name.c_str());
        if (!p) throw std::out_of_range(std::string("no ") + kind + " " + name);
        return p->data;
    }

    // node info
    static const char* nodeType(void* h) { return self(h)->type.name.c_str(); }
    static int32_t logLevel(void* h) { return self(h)->cfg.logLevel; }
    static HZM_Input* getInput(void* h, const char* name) {
        Port* p = self(h)->find(self(h)->inputs, name);
        return p ? &p->inRec : nullptr;
    }
    static HZM_Output* getOutput(void* h, const char* name) {
        Port* p = self(h)->find(self(h)->outputs, name);
        return p ? &p->outRec : nullptr;
    }
    static HZM_InputRangeMap* inputRangeMap(void* h) { return &self(h)->inMap; }
    static HZM_OutputRangeMap* outputRangeMap(void* h) { return &self(h)->outMap; }
    // Returns whichever buffer init last built from state. Before init it is the empty buffer made
    // in the constructor.
    static HZM_ReadBuffer* getState(void* h) { return self(h)->stateBuffer->record(); }
    static uint32_t nodeCount(void* h) { return self(h)->cfg.nodeCount; }
    // Returns null unless the config asks for layouts and the port has any. The array holds one
    // layout per node.
    static const HZM_NodeLayout* inputLayout(void* h, const char* name) {
        NodeImpl* n = self(h);
        Port* p = n->find(n->inputs, name);
        return (p && n->cfg.withLayouts && !p->layouts.empty()) ? p->layouts.data() : nullptr;
    }
    // Gives the per-node element counts, under the same withLayouts condition as inputLayout.
    static const uint32_t* outputLayout(void* h, const char* name) {
        NodeImpl* n = self(h);
        Port* p = n->find(n->outputs, name);
        return (p && n->cfg.withLayouts && !p->nodeCounts.empty()) ? p->nodeCounts.data() : nullptr;
    }
    static void inMapReset(void* h) { self(h)->inCursor = 0; }
    // Walks the inputs' map entries in config order. Past the last it returns nullptr until
    // inMapReset.
    static HZM_InputRangeMapEntry* inMapNext(void* h) {
        NodeImpl* n = self(h);
        return n->inCursor < n->inputs.size() ? &n->inputs[n->inCursor++]->entry : nullptr;
    }
    static void outMapReset(void* h) { self(h)->outCursor = 0; }
    static HZM_OutputRangeMapEntry* outMapNext(void* h) {
        NodeImpl* n = self(h);
        return n->outCursor < n->outputs.size() ? &n->outputs[n->outCursor++]->outEntry : nullptr;
    }

    // initial-state info
    static HZM_InputSizeMap* getInputSizes(void* h) { return &self(h)->inSizes; }
    static HZM_OutputSizeMap* getOutputSizes(void* h) { return &self(h)->outSizes; }
    static HZM_ParameterMap* getParameters(void* h) { return &self(h)->paramMap; }
    // Without withLayouts the plug-in receives a null layout map.
    static HZM_LayoutMap* getLayouts(void* h) { return self(h)->cfg.withLayouts ? &self(h)->layoutMap : nullptr; }
    static HZM_InputSize* inputSize(void* h, const char* name) {
        Port* p = self(h)->find(self(h)->inputs, name);
        return p ? &p->size : nullptr;
    }
    // An unknown name yields 0, the same as an empty output.
    static uint32_t outputSize(void* h, const char* name) {
        Port* p = self(h)->find(self(h)->outputs, name);
        return p ? static_cast<uint32_t>(p->data.size()) : 0;
    }
    // Parameter buffers are not rewound here. createInitialState resets them before each run.
    static HZM_ReadBuffer* param(void* h, const char* name) {
        NodeImpl* n = self(h);
        if (!name) return nullptr;
        auto it = n->params.find(name);
        return it == n->params.end() ? nullptr : it->second->record();
    }
    // The same lookup as inputLayout, so it is also null without withLayouts.
    static const HZM_NodeLayout* layout(void* h, const char* name) { return inputLayout(h, name); }

    // Ports are built from the copied cfg, and every parameter value becomes its own ReadBuffer.
    // The records below are filled once and stay valid for the NodeImpl's lifetime.
    NodeImpl(const RegisteredType& t, const NodeConfig& c) : type(t), cfg(c), stateBuffer(new ReadBuffer()) {
        for (const auto& p : cfg.inputs)
            inputs.emplace_back(new Port(p, true));
        for (const auto& p : cfg.outputs)
            outputs.emplace_back(new Port(p, false));
        for (const auto& kv : cfg.params)
            params[kv.first].reset(new ReadBuffer(kv.second));

        info.getNodeType = &NodeImpl::nodeType;
        info.getLogLevel = &NodeImpl::logLevel;
        info.getInput = &NodeImpl::getInput;
        info.getOutput = &NodeImpl::getOutput;
        info.getInputRangeMap = &NodeImpl::inputRangeMap;
        info.getOutputRangeMap = &NodeImpl::outputRangeMap;
        info.getState = &NodeImpl::getState;
        info.getMNNodeCount = &NodeImpl::nodeCount;
        info.getInputLayout = &NodeImpl::inputLayout;
        info.getOutputLayout = &NodeImpl::outputLayout;
        info.handle = this;
        inMap.reset = &NodeImpl::inMapReset;
        inMap.next = &NodeImpl::inMapNext;
        inMap.handle = this;
        outMap.reset = &NodeImpl::outMapReset;
        outMap.next = &NodeImpl::outMapNext;
        outMap.handle = this;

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
        layoutMap.get = &NodeImpl::layout;
        layoutMap.handle = this;

        // This is the default, and create() overwrites it according to its flag.
        context.reportError = &Runtime::reportFunction;
        creation.context = &context;
    }
};

// The Runtime argument is unused. The node is not created in the plug-in until create().
Node::Node(Runtime&, const RegisteredType& type, const NodeConfig& cfg) : impl_(new NodeImpl(type, cfg)) {}

// Destroys the plug-in node if one was created, so destroyNode runs when the Node goes away.
Node::~Node() {
    destroy();
}

// Rewinds each parameter buffer so that repeated runs read from the start. The flags let a caller
// pass null info, a null state buffer or no report function. It returns -1 if the type has no
// createInitialState. Whatever was written is kept as state, even when the call fails.
int32_t Node::createInitialState(bool withReportFunction, bool nullInfo, bool nullState) {
    WriteBuffer out;
    for (auto& kv : impl_->params)
        kv.second->record()->reset(kv.second->record()->handle);
    if (!impl_->type.record.createInitialState) return -1;
    int32_t r =
        impl_->type.record.createInitialState(nullInfo ? nullptr : &impl_->initInfo, nullState ? nullptr : out.record(),
                                              withReportFunction ? &Runtime::reportFunction : nullptr);
    impl_->state = out.str();
    return r;
}

bool Node::create(bool withReportFunction, bool withCreationRecord) {
    // If the node already exists, returns true without calling createNode again. A type without
    // createNode yields false.
    if (impl_->node || !impl_->type.record.createNode) return impl_->node != nullptr;
    impl_->context.reportError = withReportFunction ? &Runtime::reportFunction : nullptr;
    impl_->node = impl_->type.record.createNode(withCreationRecord ? &impl_->creation : nullptr);
    return impl_->node != nullptr;
}

void Node::init() {
    // Rebuilds the state buffer from the current state string, so the plug-in reads from position
    // 0. setState must come before init to take effect.
    impl_->stateBuffer.reset(new ReadBuffer(impl_->state));
    if (impl_->node) impl_->node->init(impl_->node, &impl_->info);
}

// Does nothing before create() or after destroy().
void Node::compute() {
    if (impl_->node) impl_->node->compute(impl_->node);
}

// The overloads without a node set target all cfg.nodeCount nodes.
std::string Node::getParameter(const std::string& name) {
    return getParameter(name, NodeSet::all(impl_->cfg.nodeCount));
}
std::string Node::getParameter(const std::string& name, NodeSet nodeSet) {
    WriteBuffer out;
    // The plug-in writes into a fresh buffer, so an absent node gives an empty string.
    if (impl_->node) impl_->node->getParameter(impl_->node, name.c_str(), out.record(), nodeSet.record());
    return out.str();
}

void Node::setParameter(const std::string& name, const std::string& value) {
    setParameter(name, value, NodeSet::all(impl_->cfg.nodeCount));
}
void Node::setParameter(const std::string& name, const std::string& value, NodeSet nodeSet) {
    // The value string is read by the plug-in as white-space-separated tokens.
    ReadBuffer in(value);
    if (impl_->node) impl_->node->setParameter(impl_->node, name.c_str(), in.record(), nodeSet.record());
}

std::string Node::execute(const std::vector<std::string>& args) {
    return execute(args, NodeSet::all(impl_->cfg.nodeCount));
}
std::string Node::execute(const std::vector<std::string>& args, NodeSet nodeSet) {
    // Each argument is a separate ReadBuffer, handed out in order through the iterator.
    ReadBufferIterator it(args);
    WriteBuffer out;
    if (impl_->node) impl_->node->execute(impl_->node, it.record(), out.record(), nodeSet.record());
    return out.str();
}

std::string Node::saveState() {
    WriteBuffer out;
    if (impl_->node) impl_->node->saveState(impl_->node, out.record());
    return out.str();
}

// Returns -1 when there is no node. The handle is cleared even if the type lacks destroyNode, so a
// second call returns -1.
int32_t Node::destroy() {
    if (!impl_->node) return -1;
    int32_t r = impl_->type.record.destroyNode ? impl_->type.record.destroyNode(impl_->node) : -1;
    impl_->node = nullptr;
    return r;
}

// Returns the port's buffer itself, so values written here are what the plug-in reads. Its size is
// fixed at construction.
std::vector<float>& Node::input(const std::string& name) {
    return impl_->elements(impl_->inputs, name, "input");
}

std::vector<float>& Node::output(const std::string& name) {
    return impl_->elements(impl_->outputs, name, "output");
}

const std::string& Node::state() const {
    return impl_->state;
}
// Takes effect on the next init, which reads from this string.
void Node::setState(const std::string& state) {
    impl_->state = state;
}
_HZM_Node* Node::handle() const {
    return impl_->node;
}
HZM_NodeInfo* Node::nodeInfoRecord() {
    return &impl_->info;
}
HZM_InitialStateInfo* Node::initialStateInfoRecord() {
    return &impl_->initInfo;
}
const NodeConfig& Node::config() const {
    return impl_->cfg;
}

// ---- runtime ----------------------------------------------------------------------------------------

Runtime* Runtime::current_ = nullptr;

struct ServicesOps {
    // The plug-in's log calls carry no handle, so the current runtime is looked up. With none, the
    // message goes to stderr. Null file or message pointers become empty strings.
    static void record(Level level, const char* file, int32_t line, const char* message) {
        Runtime* rt = Runtime::current();
        if (!rt) {
            std::fprintf(stderr, "[no runtime] %s:%d %s\n", file ? file : "", static_cast<int>(line),
                         message ? message : "");
            return;
        }
        // logs_ is indexed by the level's integer value.
        rt->logs_[static_cast<int>(level)].push_back(LogRecord{file ? file : "", line, message ? message : ""});
    }
    static void logStored(const char* f, int32_t l, const char* m) { record(Level::stored, f, l, m); }
    static void logTrace(const char* f, int32_t l, const char* m) { record(Level::trace, f, l, m); }
    static void logWarning(const char* f, int32_t l, const char* m) { record(Level::warning, f, l, m); }
    static void logError(const char* f, int32_t l, const char* m) { record(Level::error, f, l, m); }
    // Without a runtime this returns 1. Otherwise it counts the call and returns the configured
    // seed.
    static uint64_t seed() {
        Runtime* rt = Runtime::current();
        if (!rt) return 1;
        ++rt->seedCalls_;
        return rt->seed_;
    }
    // Every offered name is recorded before refusals are checked. A refused name returns its
    // configured code and is not added. Duplicates are appended, and findType returns the first.
    static int32_t registerNodeType(const char* name, HZM_NodeTypeRecord* record) {
        Runtime* rt = Runtime::current();
        if (!rt || !name || !record) return -1;
        rt->offered_.push_back(name);
        auto refused = rt->refusals_.find(name);
        if (refused != rt->refusals_.end()) return refused->second;
        rt->addType(name, *record);
        return 0;
    }
};

// Error reports are kept apart from logs, so makeNode can tell whether a report arrived during its
// own calls.
void Runtime::reportFunction(const char* file, int32_t line, const char* message) {
    Runtime* rt = current();
    if (!rt) {
        std::fprintf(stderr, "[no runtime] report %s:%d %s\n", file ? file : "", static_cast<int>(line),
                     message ? message : "");
        return;
    }
    rt->reports_.push_back(LogRecord{file ? file : "", line, message ? message : ""});
}

// Becomes the current runtime and remembers the previous one, so runtimes can nest.
Runtime::Runtime() : services_() {
    services_.log = &ServicesOps::logStored;
    services_.logTrace = &ServicesOps::logTrace;
    services_.logWarning = &ServicesOps::logWarning;
    services_.logError = &ServicesOps::logError;
    services_.seed = &ServicesOps::seed;
    services_.registerNodeType = &ServicesOps::registerNodeType;
    previous_ = current_;
    current_ = this;
}

Runtime::~Runtime() {
    if (library_) dlclose(library_);
    // Restores the previous runtime only if this one is still current.
    if (current_ == this) current_ = previous_;
}

// Clears one service pointer so the plug-in sees a null function for that level.
void Runtime::withNullLogFunction(Level level) {
    switch (level) {
    case Level::stored:
        services_.log = nullptr;
        break;
    case Level::trace:
        services_.logTrace = nullptr;
        break;
    case Level::warning:
        services_.logWarning = nullptr;
        break;
    case Level::error:
        services_.logError = nullptr;
        break;
    }
}

void Runtime::load(const std::string& path) {
    // A Runtime holds at most one library.
    if (library_) throw std::runtime_error("a plug-in is already loaded");
    // RTLD_NOW resolves every symbol at load time, so unresolved symbols fail here. RTLD_LOCAL
    // keeps the library's symbols out of the global namespace.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* err = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (err ? err : "unknown error"));
    }
    void* sym = dlsym(lib, "HZM_initPlugin");
    if (!sym) {
        // The handle is closed before throwing, so a library without the entry point is not kept
        // open.
        dlclose(lib);
        throw std::runtime_error(path + " has no HZM_initPlugin");
    }
    library_ = lib;
    libraryInit_ = reinterpret_cast<HZM_InitPluginFunction>(sym);
}

HZM_DeinitFunction Runtime::initPlugin() {
    if (!libraryInit_) throw std::runtime_error("no plug-in loaded");
    return initPlugin(libraryInit_);
}

HZM_DeinitFunction Runtime::initPlugin(HZM_InitPluginFunction fn) {
    // Makes this runtime current so that registerNodeType calls during fn land here. A null fn
    // returns null.
    current_ = this;
    return fn ? fn(&services_) : nullptr;
}

void Runtime::addType(const std::string& name, const HZM_NodeTypeRecord& record) {
    types_.push_back(RegisteredType{name, record});
}

const RegisteredType* Runtime::findType(const std::string& name) const {
    for (const auto& t : types_)
        if (t.name == name) return &t;
    return nullptr;
}

// Throws for an unregistered type. The Node exists only on the host side until create().
std::unique_ptr<Node> Runtime::newNode(const std::string& type, const NodeConfig& cfg) {
    const RegisteredType* t = findType(type);
    if (!t) throw std::runtime_error("node type " + type + " is not registered");
    return std::unique_ptr<Node>(new Node(*this, *t, cfg));
}

namespace {
std::string lastReport(const Runtime& rt, std::size_t before) {
    // Formats the newest report as ": file:line message", or gives an empty string when no report
    // arrived since before.
    if (rt.reports().size() <= before) return "";
    const LogRecord& r = rt.reports().back();
    return ": " + r.file + ":" + std::to_string(r.line) + " " + r.message;
}

// Creates and initialises a node whose state is set; a report since before fails the init.
void createAndInit(const Runtime& rt, Node& node, const std::string& type, std::size_t before) {
    // A report counted since before fails the init, even one made during an earlier step.
    if (!node.create()) throw std::runtime_error("createNode of " + type + " returned null");
    node.init();
    if (rt.reports().size() > before) throw std::runtime_error("init of " + type + " failed" + lastReport(rt, before));
}
} // namespace

std::unique_ptr<Node> Runtime::makeNode(const std::string& type, const NodeConfig& cfg) {
    std::unique_ptr<Node> node = newNode(type, cfg);
    // The count is taken before createInitialState, so reports from it and from init both fail the
    // node. A report with a non-negative result still fails at the init check.
    std::size_t before = reports_.size();
    int32_t r = node->createInitialState();
    if (r < 0)
        throw std::runtime_error("createInitialState of " + type + " failed with " + std::to_string(r) +
                                 lastReport(*this, before));
    createAndInit(*this, *node, type, before);
    return node;
}

std::unique_ptr<Node> Runtime::makeNodeFromState(const std::string& type, const NodeConfig& cfg,
                                                 const std::string& state) {
    std::unique_ptr<Node> node = newNode(type, cfg);
    std::size_t before = reports_.size();
    node->setState(state);
    createAndInit(*this, *node, type, before);
    return node;
}

void Runtime::clearLogs() {
    // Clears every log level and the reports, but not the offered names or the seed-call count.
    for (auto& l : logs_)
        l.clear();
    reports_.clear();
}

} // namespace hvxrt
