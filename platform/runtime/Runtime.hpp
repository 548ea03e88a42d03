// hvxrt: an in-memory node runtime for tests and tools. It plays the runtime that hosts the
// plug-in: platform services (log functions recorded per level, a seed function, type
// registration that can refuse a named type), node infos with inputs and outputs over one float
// buffer per port, range maps, read/write buffers whose typed writes render decimal text (one
// blank before each unless the buffer is empty) and whose typed reads parse it, initial-state
// infos with creation parameters and layouts, node sets, and the error-report function of each
// node. Buffers.cpp holds the buffers, Ports.cpp the ports, Node.cpp the node and Services.cpp
// the platform services and the making of nodes.
//
// Usage:
//   hvxrt::Runtime rt;
//   rt.load("libpallidex.so");            // dlopen + HZM_initPlugin lookup (throws on failure)
//   rt.initPlugin();                      // or rt.initPlugin(&HZM_initPlugin) in-process
//   hvxrt::NodeConfig cfg;
//   cfg.input("bottomUpIn", {4, 4}).output("bottomUpOut", 3).param("hzm_seed", "42");
//   auto node = rt.makeNode("Lyra1Node", cfg);   // createInitialState + createNode + init
//   node->input("bottomUpIn")[0] = 1;  node->compute();  node->output("bottomUpOut");
//   node->setParameter("learningMode", "1");  std::string v = node->getParameter("learningMode");
//   std::string r = node->execute({"cmd", "arg"});
//   std::string saved = node->saveState();
//   auto again = rt.makeNodeFromState("Lyra1Node", cfg, saved);   // createNode + init from it
//   rt.reports(), rt.logs(hvxrt::Level::error) hold what the plug-in sent; node.reset() destroys.
//   node->init(otherCfg);   // init again on a new node info; the records of the last one are freed
// Step by step: rt.newNode(type, cfg) then createInitialState(), create(), init().
//
// A node object that stands for several runtime nodes (here three): the node count, each
// node's child ranges of the input and each node's share of the output.
//   hvxrt::NodeConfig multi;
//   multi.inputPerNode("bottomUpIn", {{2, 3}, {4}, {1, 1}})   // ranges laid end to end, node by node
//        .outputPerNode("bottomUpOut", {4, 5, 6});           // node 1 owns output elements 4..8
//   // or, children in any order and shared: the range map lists the child ranges {2, 3, 4}, and
//   // each node names (first element, element count) pairs over them.
//   multi.inputLayout("bottomUpIn", {2, 3, 4}, {{{5, 4}, {0, 2}}, {{2, 3}}, {{0, 2}}});
//   auto m = rt.makeNode("Lyra1MultiNode", multi);
//   m->setParameter("learningMode", "0", hvxrt::NodeSet({{0, 1}, {2, 1}}));   // nodes 0 and 2
//   std::string groups = m->getParameter("groupCount");   // no node set given: every node
//   m->setParameter("hzm_enabledNodeSet", "", hvxrt::NodeSet({{1, 2}}));
//   std::vector<float> node1 = m->outputOf("bottomUpOut", 1);
// The node info then answers getMNNodeCount, getInputLayout and getOutputLayout, and the
// initial-state info a layout map whose first word gives the node count. Layouts are taken as
// given, unchecked, so tests can offer layouts that do not fit the buffers.
//
// The platform-services functions take no handle, so one Runtime is "current" at a time (the
// most recently constructed one, or the last to call initPlugin). Destroy nodes before their
// Runtime: it unloads the plug-in.
#ifndef HVX_PLATFORM_RUNTIME_HPP
#define HVX_PLATFORM_RUNTIME_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hzm/common/RuntimeRecords.h"

namespace hvxrt {

enum class Level { stored = 0, trace = 1, warning = 2, error = 3 };

struct LogRecord {
    std::string file;
    int32_t line;
    std::string message;
};

struct RegisteredType {
    std::string name;
    HZM_NodeTypeRecord record;
};

// A runtime read buffer over bytes. Typed reads skip white space and parse decimal text:
// 0 on success, -1 on a parse error or at the end of the data.
class ReadBuffer {
public:
    explicit ReadBuffer(std::string bytes = std::string());
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    HZM_ReadBuffer* record() { return &rec_; }
    const std::string& bytes() const { return bytes_; }
    std::size_t position() const { return pos_; }
    int readBytesCalls() const { return readBytesCalls_; }

private:
    friend struct ReadBufferOps;
    HZM_ReadBuffer rec_;
    std::string bytes_;
    std::size_t pos_ = 0;
    int readBytesCalls_ = 0;
};

// A runtime write buffer: raw writes append bytes unchanged, typed writes append decimal text
// (reals with six significant digits) preceded by one blank unless the buffer is empty.
class WriteBuffer {
public:
    WriteBuffer();
    WriteBuffer(const WriteBuffer&) = delete;
    WriteBuffer& operator=(const WriteBuffer&) = delete;
    HZM_WriteBuffer* record() { return &rec_; }
    const std::string& str() const { return bytes_; }
    // Makes every write fail with -1 (for tests of callers' checks).
    void failWrites(bool fail) { failFrom(fail ? 0 : kNever, -1); }
    // Makes write number k (counted from 0) and every later one fail with this result, appending
    // nothing; an array write counts one write per element.
    void failFrom(std::size_t k, int32_t result) {
        failFrom_ = k;
        failResult_ = result;
    }
    // The writes asked for so far, failed ones included, and how many of them failed.
    std::size_t writes() const { return writes_; }
    std::size_t failedWrites() const { return writes_ > failFrom_ ? writes_ - failFrom_ : 0; }

private:
    friend struct WriteBufferOps;
    static constexpr std::size_t kNever = ~std::size_t(0);
    HZM_WriteBuffer rec_;
    std::string bytes_;
    std::size_t failFrom_ = kNever, writes_ = 0;
    int32_t failResult_ = -1;
};

class ReadBufferIterator {
public:
    explicit ReadBufferIterator(const std::vector<std::string>& items);
    ReadBufferIterator(const ReadBufferIterator&) = delete;
    ReadBufferIterator& operator=(const ReadBufferIterator&) = delete;
    HZM_ReadBufferIterator* record() { return &rec_; }

private:
    friend struct IteratorOps;
    HZM_ReadBufferIterator rec_;
    std::vector<std::unique_ptr<ReadBuffer>> items_;
    std::size_t cursor_ = 0;
};

class NodeSet {
public:
    NodeSet() { sync(); }
    NodeSet(std::initializer_list<std::pair<uint32_t, uint32_t>> ranges);
    explicit NodeSet(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
    NodeSet(const NodeSet& o) : ranges_(o.ranges_) { sync(); }
    NodeSet& operator=(const NodeSet& o) {
        ranges_ = o.ranges_;
        sync();
        return *this;
    }
    static NodeSet all(uint32_t nodeCount) { return NodeSet({{0, nodeCount}}); }
    HZM_NodeSet* record() { return &rec_; }

private:
    void sync() {
        rec_.count = static_cast<uint32_t>(ranges_.size());
        rec_.ranges = ranges_.empty() ? nullptr : ranges_.data();
    }
    std::vector<HZM_NodeSetRange> ranges_;
    HZM_NodeSet rec_;
};

// What the runtime knows of a node before it exists: ports, creation parameters, node count.
struct NodeConfig {
    struct Port {
        std::string name;
        // Inputs: element count of each child range, in range-map order, laid end to end.
        // Outputs: one entry, the element count.
        std::vector<uint32_t> ranges;
        // Inputs: per runtime node, its children as (first element, element count) pairs.
        std::vector<std::vector<std::pair<uint32_t, uint32_t>>> layout;
        // Outputs: per runtime node, its element count; the shares lie back to back.
        std::vector<uint32_t> nodeCounts;
    };
    uint32_t nodeCount = 1;
    int32_t logLevel = 0;
    bool withLayouts = true; // offer input/output layouts (per-node shares)
    std::vector<Port> inputs;
    std::vector<Port> outputs;
    std::map<std::string, std::string> params;

    // One node: the input's child ranges / the output's element count.
    NodeConfig& input(const std::string& name, const std::vector<uint32_t>& childCounts);
    NodeConfig& output(const std::string& name, uint32_t count);
    // Several nodes: per node its child ranges / its element count. Sets nodeCount.
    NodeConfig& inputPerNode(const std::string& name, const std::vector<std::vector<uint32_t>>& perNode);
    NodeConfig& outputPerNode(const std::string& name, const std::vector<uint32_t>& perNode);
    // Any layout: the input's child ranges, and per node its (first, count) pairs over them; the
    // output's element count, and per node its share. Sets nodeCount.
    NodeConfig& inputLayout(const std::string& name, const std::vector<uint32_t>& childCounts,
                            const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& perNode);
    NodeConfig& outputLayout(const std::string& name, uint32_t count, const std::vector<uint32_t>& perNode);
    NodeConfig& param(const std::string& name, const std::string& value);
    NodeConfig& nodes(uint32_t n) {
        nodeCount = n;
        return *this;
    }
};

class Runtime;
struct NodeImpl;

class Node {
public:
    Node(Runtime& rt, const RegisteredType& type, const NodeConfig& cfg);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // createInitialState into the node's state; its result (negative: failure).
    int32_t createInitialState(bool withReportFunction = true, bool nullInfo = false, bool nullState = false);
    // createNode; false when it returned null. Without a report function the creation record
    // carries none; withCreationRecord=false passes a null record.
    bool create(bool withReportFunction = true, bool withCreationRecord = true);
    // Each init hands the plug-in a new node info and frees the one of the init before (the
    // first init takes the node info the node was made with). init() keeps the configuration
    // and the elements of every port; init(other) takes another configuration, its elements 0.
    void init();
    void init(const NodeConfig& other);
    void compute();
    std::string getParameter(const std::string& name);
    std::string getParameter(const std::string& name, NodeSet nodeSet);
    void setParameter(const std::string& name, const std::string& value);
    void setParameter(const std::string& name, const std::string& value, NodeSet nodeSet);
    std::string execute(const std::vector<std::string>& args);
    std::string execute(const std::vector<std::string>& args, NodeSet nodeSet);
    std::string saveState();
    int32_t destroy();

    std::vector<float>& input(const std::string& name);
    std::vector<float>& output(const std::string& name);
    // A copy of one runtime node's share of an output.
    std::vector<float> outputOf(const std::string& name, uint32_t node);
    // From now on the port of that name answers count elements for that runtime node, from its
    // first one (clamped to the buffer): a runtime's ports may answer other shares between calls.
    void setShare(const std::string& name, uint32_t node, uint32_t count);
    const std::string& state() const;
    void setState(const std::string& state);
    _HZM_Node* handle() const;
    HZM_NodeInfo* nodeInfoRecord();
    HZM_InitialStateInfo* initialStateInfoRecord();
    const NodeConfig& config() const;

private:
    std::unique_ptr<NodeImpl> impl_;
};

class Runtime {
public:
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // ---- platform services, adjustable before initPlugin
    HZM_PlatformServices* services() { return &services_; }
    void refuse(const std::string& typeName, int32_t code) { refusals_[typeName] = code; }
    void setSeed(uint64_t seed) { seed_ = seed; }
    int seedCalls() const { return seedCalls_; }
    void withoutSeedFunction() { services_.seed = nullptr; }
    void withNullLogFunction(Level level);

    // ---- the plug-in
    void load(const std::string& path); // throws std::runtime_error
    HZM_DeinitFunction initPlugin();    // the loaded plug-in's HZM_initPlugin
    HZM_InitPluginFunction pluginEntry() const { return libraryInit_; }
    HZM_DeinitFunction initPlugin(HZM_InitPluginFunction fn);
    void addType(const std::string& name, const HZM_NodeTypeRecord& record);
    const std::vector<RegisteredType>& types() const { return types_; }
    const RegisteredType* findType(const std::string& name) const;
    const std::vector<std::string>& offeredTypes() const { return offered_; }

    // ---- nodes
    std::unique_ptr<Node> newNode(const std::string& type, const NodeConfig& cfg);
    // Creates the initial state, the node and inits it; throws std::runtime_error (with the
    // last error report) when a step fails.
    std::unique_ptr<Node> makeNode(const std::string& type, const NodeConfig& cfg);
    std::unique_ptr<Node> makeNodeFromState(const std::string& type, const NodeConfig& cfg, const std::string& state);

    // ---- what the plug-in sent
    const std::vector<LogRecord>& logs(Level level) const { return logs_[static_cast<int>(level)]; }
    const std::vector<LogRecord>& reports() const { return reports_; }
    void clearLogs();

    // Reports, and log lines, the plug-in sent that could not be recorded for want of memory.
    std::size_t lostReports() const { return lostReports_; }
    std::size_t lostLogLines() const { return lostLogLines_; }

    static Runtime* current() { return current_; }
    static void reportFunction(const char* file, int32_t line, const char* message);

    // Called with true just before each call into a node's entry record and with false just after
    // it returns (a test failing allocations inside the plug-in only); null: none.
    static void setCallHook(void (*hook)(bool entering)) { callHook_ = hook; }
    static void callHook(bool entering) {
        if (callHook_) callHook_(entering);
    }

private:
    friend struct ServicesOps;
    HZM_PlatformServices services_;
    std::map<std::string, int32_t> refusals_;
    uint64_t seed_ = 4242;
    int seedCalls_ = 0;
    void* library_ = nullptr;
    HZM_InitPluginFunction libraryInit_ = nullptr;
    std::vector<RegisteredType> types_;
    std::vector<std::string> offered_;
    std::vector<LogRecord> logs_[4];
    std::vector<LogRecord> reports_;
    std::size_t lostReports_ = 0;
    std::size_t lostLogLines_ = 0;
    Runtime* previous_ = nullptr;
    static Runtime* current_;
    static void (*callHook_)(bool entering);
};

} // namespace hvxrt

#endif
