// PoolerNodeBase<Node, Pooler>: what SpatialPoolerNode and TemporalPoolerNode share. Both stand
// for several runtime nodes with one pooler per node, or one shared by clones.
//
// The base's init (hzm::NodeBaseTemplate) runs the order; here is the loader both types share and
// their keep decision: a refused init keeps the poolers on ports of the same node count that pass
// the type's serve conditions for them. The node type gives the steps that are its own:
//   struct Ports : PoolerPorts;                        // with what it derives from the ports
//   struct Loaded : Built;                             // its own fields as init reads them
//   void readHeader(std::istream&, Loaded&);           // the state's fields, checked
//   std::unique_ptr<Pooler> makePooler(std::istream&, const Ports&, Loaded&);  // the next pooler, read
//   void checkBuilt(Ports&, Loaded&);                  // its serve conditions on the poolers read, and
//                                                      // its checks over them
//   bool keptPoolersServedBy(Ports&) const;            // its serve conditions on the kept poolers
//   void takePorts(Ports&) noexcept;                   // takeBasePorts, then what it derived
//   void commitLoaded(Loaded&) noexcept;               // takes its fields over
//   static const PoolerNodeSite& site();               // file name, contexts and check lines
//
// The table macros below are the two types' one set of getter and setter shapes; inside a
// table, N names the node type.
#ifndef PLUGINS_PALLIDEX_POOLER_NODE_BASE_HPP
#define PLUGINS_PALLIDEX_POOLER_NODE_BASE_HPP

#include <istream>
#include <memory>
#include <sstream>
#include <vector>

#include "hzm/common/Interfaces.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"
#include "hzm/common/helpers.hpp"

// Where a pooler node type's shared checks report, and the texts they begin with.
struct PoolerNodeSite {
    const char* file;
    const char* init;
    const char* set;
    const char* get;
    Int32 nodeCountLine;
    Int32 noStateLine;
    Int32 nodeIndexLine;
    Int32 saveWriteLine;
    const char* saveContext;
};

// The segment size a creation gives when hzm_segmentSize is 0: with a layout map the element
// count of node 0's first range of "bottomUpIn", without one the first child size; 1 when there
// is none.
UInt defaultSegmentSize(HZM_InitialStateInfo* info);

// createInitialState's last step: the state text in one raw write. 1, or -1 when the write fails.
Int32 writeCreatedState(HZM_WriteBuffer* state, const hzm::OMemStream& text);

// The ports both pooler node types take of a node info.
struct PoolerPorts {
    hzm::IInput* bottomUpIn = nullptr;
    hzm::IInput* topDownIn = nullptr;
    hzm::IOutput* bottomUpOut = nullptr;
    hzm::IOutput* topDownOut = nullptr;
    UInt nodeCount = 0;
};

template <class Node, class Pooler>
class PoolerNodeBase : public hzm::NodeBaseTemplate<Node> {
public:
    UInt getNodeCount() const { return nodeCount_; }
    UInt poolerCount() const { return UInt(poolers_.size()); }
    const Pooler& pooler(UInt i) const { return *poolers_[i]; }

protected:
    friend class hzm::NodeBaseTemplate<Node>;

    // What init reads of the state before the type's own fields.
    struct Built {
        UInt initialState = 0;
        bool cloned = true;
        std::vector<std::unique_ptr<Pooler>> poolers;
        std::vector<HZM_NodeSetRange> enabled;

        // Node n's pooler among those built.
        const Pooler& poolerOf(UInt n) const { return *poolers[cloned ? 0 : n]; }
    };

    PoolerNodeBase()
        : initialState_(1), phaseIndex_(0), clonedNodes_(true), nodeCount_(1), bottomUpIn_(nullptr),
          topDownIn_(nullptr), bottomUpOut_(nullptr), topDownOut_(nullptr) {}

    // ---- init's steps
    void lookUpPorts(hzm::INodeInfo& info, PoolerPorts& p) {
        p.bottomUpIn = info.getInput("bottomUpIn");
        p.bottomUpOut = info.getOutput("bottomUpOut");
        p.topDownIn = info.getInput("topDownIn");
        p.topDownOut = info.getOutput("topDownOut");
        p.nodeCount = info.getMNNodeCount();
    }
    template <class Ports, class Loaded>
    void loadState(hzm::INodeInfo& info, Ports& ports, Loaded& loaded);
    // The kept poolers serve ports of their node count that pass the type's conditions.
    template <class Ports>
    bool keptStateServedBy(Ports& ports) const {
        return !poolers_.empty() && ports.nodeCount == nodeCount_ && self().keptPoolersServedBy(ports);
    }
    template <class Ports, class Loaded>
    void commit(Ports& ports, Loaded& loaded) noexcept {
        static_cast<Node&>(*this).takePorts(ports);
        nodeCount_ = ports.nodeCount;
        clonedNodes_ = loaded.cloned;
        initialState_ = 0;
        enabledNodes_.swap(loaded.enabled);
        poolers_.swap(loaded.poolers);
        static_cast<Node&>(*this).commitLoaded(loaded);
    }
    void takeBasePorts(const PoolerPorts& p) noexcept {
        bottomUpIn_ = p.bottomUpIn;
        topDownIn_ = p.topDownIn;
        bottomUpOut_ = p.bottomUpOut;
        topDownOut_ = p.topDownOut;
    }

    const Node& self() const { return static_cast<const Node&>(*this); }
    Pooler& poolerOf(UInt n) { return *poolers_[clonedNodes_ ? 0 : n]; }
    const Pooler& poolerOf(UInt n) const { return *poolers_[clonedNodes_ ? 0 : n]; }

    // Node indices from a node set; each must name one of this object's runtime nodes.
    void nodesInto(const HZM_NodeSet* nodeSet, const char* context, std::vector<UInt>& nodes) const {
        nodes.clear();
        for (hzm::NodeSetIterator it(nodeSet); !it.atEnd(); it.advance()) {
            const UInt n = it.current();
            HZM_CHECK(n < nodeCount_, Node::site().file, Node::site().nodeIndexLine)
                << context << "Invalid node index: " << n << " - Should be < " << nodeCount_;
            nodes.push_back(n);
        }
    }
    std::vector<UInt> nodesOf(const HZM_NodeSet* nodeSet, const char* context) const {
        std::vector<UInt> nodes;
        nodesInto(nodeSet, context, nodes);
        return nodes;
    }
    // The nodes a per-node getter answers: only the first one when the nodes are clones.
    std::vector<UInt> answeredNodesOf(const HZM_NodeSet* nodeSet) const {
        std::vector<UInt> nodes = nodesOf(nodeSet, Node::site().get);
        if (clonedNodes_ && nodes.size() > 1) nodes.resize(1);
        return nodes;
    }
    // hzm_enabledNodeSet: a deep copy of the call's node set, each node checked first.
    void setEnabledNodes(const HZM_NodeSet* nodeSet) {
        nodesOf(nodeSet, Node::site().set);
        std::vector<HZM_NodeSetRange> ranges;
        if (nodeSet != nullptr && nodeSet->ranges != nullptr)
            ranges.assign(nodeSet->ranges, nodeSet->ranges + nodeSet->count);
        enabledNodes_.swap(ranges);
    }
    HZM_NodeSet enabledSet() const {
        return HZM_NodeSet{UInt32(enabledNodes_.size()),
                           enabledNodes_.empty() ? nullptr : const_cast<HZM_NodeSetRange*>(enabledNodes_.data())};
    }

    // hzm_segmentSize: each answered node's segment size, one value after the other.
    Int32 writeSegmentSizes(hzm::IWriteBuffer& out, const HZM_NodeSet* nodeSet) const {
        for (UInt node : answeredNodesOf(nodeSet)) {
            const Int32 res = out.write(UInt32(poolerOf(node).getSegmentSize()));
            if (res != 0) return res;
        }
        return 0;
    }

    // One text per answered node, in the multiple-value form.
    template <class Fill>
    static Int32 textPerNode(const std::vector<UInt>& nodes, hzm::IWriteBuffer& out, Fill fill) {
        for (UInt node : nodes) {
            hzm::OMemStream s;
            fill(static_cast<std::ostream&>(s), node);
            hzm::MultipleValueWrite(UInt32(s.size()), out, node, s.data());
        }
        return 0;
    }

    // saveState's last step: the text in one write, whose result must be 0.
    void writeState(hzm::IWriteBuffer& out, const hzm::OMemStream& text) const {
        const Int32 res = out.write(text.data(), hzm::Size(text.size()));
        HZM_CHECK(res == 0, Node::site().file, Node::site().saveWriteLine)
            << Node::site().saveContext << "Couldn't write the state";
    }

    UInt initialState_;
    UInt phaseIndex_;
    bool clonedNodes_;
    UInt nodeCount_;
    std::vector<HZM_NodeSetRange> enabledNodes_;
    hzm::IInput* bottomUpIn_;
    hzm::IInput* topDownIn_;
    hzm::IOutput* bottomUpOut_;
    hzm::IOutput* topDownOut_;
    std::vector<std::unique_ptr<Pooler>> poolers_;
};

template <class Node, class Pooler>
template <class Ports, class Loaded>
void PoolerNodeBase<Node, Pooler>::loadState(hzm::INodeInfo& info, Ports& ports, Loaded& loaded) {
    Node& self = static_cast<Node&>(*this);
    const PoolerNodeSite& site = Node::site();
    HZM_CHECK(ports.nodeCount >= 1, site.file, site.nodeCountLine)
        << site.init << "Invalid node count: 0 - Should be >= 1";

    hzm::IReadBuffer* stateBuf = info.getState();
    HZM_CHECK(stateBuf != NULL, site.file, site.noStateLine) << site.init << "No state to initialize from";
    const hzm::Byte* data = stateBuf->getData();
    hzm::BasicIMemStream<char> in(data ? data : "", data ? stateBuf->getSize() : 0);

    self.readHeader(in, loaded);

    // One pooler per node, or one shared; a state made at creation holds one, copied to every node.
    const UInt m = loaded.cloned ? 1 : ports.nodeCount;
    loaded.poolers.reserve(m);
    loaded.poolers.push_back(self.makePooler(in, ports, loaded));
    if (loaded.initialState != 0) {
        std::ostringstream first;
        loaded.poolers[0]->saveState(first);
        const std::string text = first.str();
        for (UInt i = 1; i < m; ++i) {
            std::istringstream copy(text);
            loaded.poolers.push_back(self.makePooler(copy, ports, loaded));
        }
    } else {
        for (UInt i = 1; i < m; ++i)
            loaded.poolers.push_back(self.makePooler(in, ports, loaded));
    }
    self.checkBuilt(ports, loaded);
    loaded.enabled.assign(1, HZM_NodeSetRange{0, ports.nodeCount});
}

// ---- the table shapes both types use (N is the node type) --------------------------------------

// A getter of its own.
#define POOLER_NODE_GET(...) [](N & n, hzm::IWriteBuffer & out, HZM_NodeSet * ns) -> Int32 __VA_ARGS__
// A setter of its own.
#define POOLER_NODE_SET(...) [](N & n, const hzm::ParameterValue& v) __VA_ARGS__
// One UInt32 write, for the whole object.
#define POOLER_NODE_UINT(expr)                                                                                         \
    POOLER_NODE_GET({                                                                                                  \
        (void)ns;                                                                                                      \
        return out.write(UInt32(expr));                                                                                \
    })
// A text per answered node, filled into s from p, the pooler of node.
#define POOLER_NODE_TEXT(...)                                                                                          \
    POOLER_NODE_GET({                                                                                                  \
        return N::textPerNode(n.answeredNodesOf(ns), out, [&n](std::ostream& s, UInt node) {                           \
            auto& p = n.poolerOf(node);                                                                                \
            (void)p;                                                                                                   \
            __VA_ARGS__                                                                                                \
        });                                                                                                            \
    })
// A setter applied to p, the pooler of each node of the call's set.
#define POOLER_NODE_EACH(...)                                                                                          \
    POOLER_NODE_SET({                                                                                                  \
        for (UInt node : n.nodesOf(v.nodeSet, N::site().set)) {                                                        \
            auto& p = n.poolerOf(node);                                                                                \
            __VA_ARGS__                                                                                                \
        }                                                                                                              \
    })

#endif
