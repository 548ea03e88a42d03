// Lyra1MultiNode: one node object for many runtime nodes of the same kind (a layer, say). It runs
// one Lyra1Node, a baby, per runtime node and plays the runtime to it through the in-memory
// adapters: each baby sees its own slices of bottomUpIn, bottomUpOut and the saved state, and a
// node count of 1.
//
// Parameters and commands other than its own two (hzm_enabledNodeSet, clonedNodes) go to the
// babies named by the call's node set; per-node answers come back in the "<multiple>" form.
// compute runs the babies of the enabled set. State text (untagged): the cloned flag, the number
// of baby states (1 or the node count), then per state its byte length, a blank and its text.
#ifndef PLUGINS_PALLIDEX_LYRA1_MULTI_NODE_HPP
#define PLUGINS_PALLIDEX_LYRA1_MULTI_NODE_HPP

#include <memory>
#include <vector>

#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"
#include "plugins/pallidex/Lyra1MultiNodeHelpers.hpp"
#include "plugins/pallidex/Lyra1NodeBase.hpp"
#include "plugins/pallidex/Lyra1Node.hpp"

class Lyra1MultiNode : public hzm::NodeBaseTemplate<Lyra1MultiNode> {
public:
    Lyra1MultiNode() = default;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);

    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

private:
    friend class hzm::NodeBaseTemplate<Lyra1MultiNode>;
    // What init takes of its node info before it reads the state.
    struct Ports {
        hzm::INodeInfo* info = nullptr; // this init's, for the babies' layouts
        hzm::IInputRangeMapEntry* inputRanges = nullptr;
        hzm::IOutputRange* outputRange = nullptr;
        std::vector<UInt> inputBoundaries;
    };
    // The babies and their buffers, built aside.
    struct Loaded {
        std::vector<std::unique_ptr<Lyra1Node>> babies;
        std::vector<std::unique_ptr<BabyNodeInfo>> infos;
        std::vector<Real> inputBuffer;
        std::vector<Real> outputBuffer;
        std::vector<HZM_NodeSetRange> enabled;
        bool cloned = true;
    };

    static const hzm::NodeTable<Lyra1MultiNode>& table();
    void lookUpPorts(hzm::INodeInfo& nodeInfo, Ports& ports);
    void loadState(hzm::INodeInfo& nodeInfo, Ports& ports, Loaded& loaded);
    // The new ports serve the kept babies when they lay out what every baby reads and writes.
    bool keptStateServedBy(Ports& ports) const;
    void takePorts(Ports& ports) noexcept;
    void commit(Ports& ports, Loaded& loaded) noexcept;

    // Fails unless every node the set names is one of ours.
    void checkNodeSet(HZM_NodeSet* nodeSet, const std::string& context) const;
    void checkInitialized(int line, const std::string& context, const char* operation) const;

    std::vector<std::unique_ptr<Lyra1Node>> babies_;
    std::vector<std::unique_ptr<BabyNodeInfo>> babyInfos_;
    std::vector<Real> inputBuffer_;     // all of bottomUpIn, in range order
    std::vector<UInt> inputBoundaries_; // cumulative widths of bottomUpIn's ranges at init
    std::vector<Real> outputBuffer_;    // all of bottomUpOut; the babies' shares back to back
    std::vector<HZM_NodeSetRange> enabledNodes_;
    // What the babies of a compute changed, until every baby has computed.
    std::vector<Lyra1Node::ComputeUndo> computed_;
    bool clonedNodes_ = true;
    hzm::IInputRangeMapEntry* inputRangesP_ = nullptr; // borrowed from the node info of init
    hzm::IOutputRange* outputRangeP_ = nullptr;        // borrowed from the node info of init
    bool initialized_ = false;                         // set once an init has built every baby
};

#endif
