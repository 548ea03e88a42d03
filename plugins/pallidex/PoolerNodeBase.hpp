// PoolerNodeBase<Node, Pooler>: what SpatialPoolerNode and TemporalPoolerNode share. Both stand
// for several runtime nodes with one pooler per node, or one pooler shared by clones.
//
// init is written once here: it reads, builds and checks everything into locals and commits only
// when all of it stands, so a failed init leaves the node's state as it was. The records of the
// earlier init are gone then: a failed init takes the new node info's ports when they serve the
// poolers it keeps (the same node count, and the sizes an init of that state would accept), and
// holds none otherwise, so compute refuses until an init stands. The node type gives the steps
// that are its own:
//   struct Loaded;                                     // its own fields as init reads them
//   void readHeader(std::istream&, hzm::INodeInfo&, Built&, Loaded&);  // the state's fields, checked
//   std::unique_ptr<Pooler> makePooler(std::istream&, Built&, Loaded&);  // the next pooler, read
//   void checkBuilt(const Built&, Loaded&);            // checks over the built poolers
//   void commit(Loaded&) noexcept;                     // takes its fields over; must not throw
//   bool wireKept(hzm::INodeInfo&, const Built&) noexcept;  // after a failed init: takes what of
//                                                      // b's ports the kept poolers need, or false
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

template <class Node, class Pooler>
class PoolerNodeBase : public hzm::NodeBaseTemplate<Node> {
public:
    UInt getNodeCount() const { return nodeCount_; }
    UInt poolerCount() const { return UInt(poolers_.size()); }
    const Pooler& pooler(UInt i) const { return *poolers_[i]; }

    void init(hzm::INodeInfo& info) override;

protected:
    // No interface of an earlier node info is kept: compute refuses until an init stands.
    void dropRecords() noexcept override {
        bottomUpIn_ = nullptr;
        topDownIn_ = nullptr;
        bottomUpOut_ = nullptr;
        topDownOut_ = nullptr;
    }

    // What init builds aside before it commits.
    struct Built {
        hzm::IInput* bottomUpIn;
        hzm::IInput* topDownIn;
        hzm::IOutput* bottomUpOut;
        hzm::IOutput* topDownOut;
        UInt nodeCount;
        UInt initialState;
        bool cloned;
        std::vector<std::unique_ptr<Pooler>> poolers;

        // Node n's pooler among those built.
        const Pooler& poolerOf(UInt n) const { return *poolers[cloned ? 0 : n]; }
    };

    PoolerNodeBase()
        : initialState_(1), phaseIndex_(0), clonedNodes_(true), nodeCount_(1), bottomUpIn_(nullptr),
          topDownIn_(nullptr), bottomUpOut_(nullptr), topDownOut_(nullptr) {}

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

    // After a failed init: the kept poolers on b's ports when they serve them, else no ports.
    void rewireKept(hzm::INodeInfo& info, const Built& b) noexcept {
        Node& self = static_cast<Node&>(*this);
        if (!poolers_.empty() && b.nodeCount == nodeCount_ && b.bottomUpIn != nullptr && b.bottomUpOut != nullptr &&
            self.wireKept(info, b)) {
            bottomUpIn_ = b.bottomUpIn;
            topDownIn_ = b.topDownIn;
            bottomUpOut_ = b.bottomUpOut;
            topDownOut_ = b.topDownOut;
        } else {
            this->dropRecords();
        }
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
void PoolerNodeBase<Node, Pooler>::init(hzm::INodeInfo& info) {
    Node& self = static_cast<Node&>(*this);
    const PoolerNodeSite& site = Node::site();
    Built b;
    b.bottomUpIn = info.getInput("bottomUpIn");
    b.bottomUpOut = info.getOutput("bottomUpOut");
    b.topDownIn = info.getInput("topDownIn");
    b.topDownOut = info.getOutput("topDownOut");
    b.nodeCount = info.getMNNodeCount();
    b.initialState = 0;
    b.cloned = true;
    typename Node::Loaded loaded;
    std::vector<HZM_NodeSetRange> enabled;
    try {
        HZM_CHECK(b.nodeCount >= 1, site.file, site.nodeCountLine)
            << site.init << "Invalid node count: 0 - Should be >= 1";

        hzm::IReadBuffer* stateBuf = info.getState();
        HZM_CHECK(stateBuf != NULL, site.file, site.noStateLine) << site.init << "No state to initialize from";
        const hzm::Byte* data = stateBuf->getData();
        hzm::BasicIMemStream<char> in(data ? data : "", data ? stateBuf->getSize() : 0);

        self.readHeader(in, info, b, loaded);

        // One pooler per node, or one shared; a state made at creation holds one, copied to every node.
        const UInt m = b.cloned ? 1 : b.nodeCount;
        b.poolers.reserve(m);
        b.poolers.push_back(self.makePooler(in, b, loaded));
        if (b.initialState != 0) {
            std::ostringstream first;
            b.poolers[0]->saveState(first);
            const std::string text = first.str();
            for (UInt i = 1; i < m; ++i) {
                std::istringstream copy(text);
                b.poolers.push_back(self.makePooler(copy, b, loaded));
            }
        } else {
            for (UInt i = 1; i < m; ++i)
                b.poolers.push_back(self.makePooler(in, b, loaded));
        }
        self.checkBuilt(b, loaded);
        enabled.assign(1, HZM_NodeSetRange{0, b.nodeCount});
    } catch (...) {
        rewireKept(info, b);
        throw;
    }

    // Everything stands: commit. Nothing below throws.
    bottomUpIn_ = b.bottomUpIn;
    topDownIn_ = b.topDownIn;
    bottomUpOut_ = b.bottomUpOut;
    topDownOut_ = b.topDownOut;
    nodeCount_ = b.nodeCount;
    clonedNodes_ = b.cloned;
    initialState_ = 0;
    enabledNodes_.swap(enabled);
    poolers_.swap(b.poolers);
    self.commit(loaded);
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
