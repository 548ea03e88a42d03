// TemporalPoolerNode: runs one Grouper per runtime node (or one shared by all when the nodes are
// clones) for the runtime. In learning each enabled node's winning coincidence goes into its
// grouper's TAM, which splits coincidences into higher-order states at window ends; the switch
// to inference drops unused split states and groups each grouper agglomeratively; in inference
// bottomUpOut carries one value per group, or, for hardcoded groupers, topDownOut the top-down
// values.
#ifndef PLUGINS_PALLIDEX_TEMPORAL_POOLER_NODE_HPP
#define PLUGINS_PALLIDEX_TEMPORAL_POOLER_NODE_HPP

#include <memory>
#include <string>
#include <vector>

#include "hzm/algorithms/Grouper.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

// The state tag this plug-in writes.
extern const std::string current_temporal_pooler_node_version_;

class TemporalPoolerNode : public hzm::NodeBaseTemplate<TemporalPoolerNode> {
public:
    enum Mode { Learning = 0, Inference = 1 };

    TemporalPoolerNode();
    ~TemporalPoolerNode() override;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);

    void init(hzm::INodeInfo& info) override;
    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void computeGroups(UInt j);
    void switchToInference();

    UInt getNodeCount() const { return nodeCount_; }
    const hzm::Grouper& grouper(UInt i) const { return *poolers_[i]; }
    UInt grouperCount() const { return UInt(poolers_.size()); }

private:
    static const hzm::NodeTable<TemporalPoolerNode>& table();

    // The grouper of runtime node n and its history / TBI index there.
    hzm::Grouper& grouperOf(UInt n);
    UInt tbiIndexOf(UInt n) const { return clonedNodes_ ? n : 0; }
    UInt grouperIndexOf(UInt n) const { return clonedNodes_ ? 0 : n; }
    // Node indices from a node set; each must name one of this object's runtime nodes.
    std::vector<UInt> nodesOf(const HZM_NodeSet* nodeSet, const char* context) const;
    // The nodes a per-node getter answers: only the first one when the nodes are clones.
    std::vector<UInt> answeredNodesOf(const HZM_NodeSet* nodeSet) const;

    void setTBICellOutputs(hzm::IReadBuffer& in, HZM_NodeSet* nodeSet);
    void sampleFromGroupCommand(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet);
    void predictCommand(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet);
    void computeHOTCommand(hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet);

    UInt mode_;
    UInt initialState_;
    UInt phaseIndex_;
    bool clonedNodes_;
    UInt nodeCount_;
    UInt maxNGroups_;
    UInt outputsPerNode_;
    std::vector<HZM_NodeSetRange> enabledNodes_;
    hzm::IInput* resetIn_;
    hzm::IInput* bottomUpIn_;
    hzm::IInput* topDownIn_;
    hzm::IOutput* bottomUpOut_;
    hzm::IOutput* topDownOut_;
    std::vector<std::unique_ptr<hzm::Grouper>> poolers_;
    UInt iteration_;
    bool cacheHOT_;
    std::vector<UInt> cachedWinners_;
    std::vector<bool> cachedResets_;
};

#endif
