// SpatialPoolerNode: runs one SparsePooler per runtime node (or one shared by all when the nodes
// are clones) for the runtime. In learning each enabled node's input is offered to its pooler
// (cloned: randomly chosen enabled nodes' inputs to the shared pooler until one is learned),
// subject to the prototype limit and the acceptance probability; in inference bottomUpOut
// carries one value per prototype (phase 0) or topDownOut the reconstruction (other phases).
#ifndef PLUGINS_PALLIDEX_SPATIAL_POOLER_NODE_HPP
#define PLUGINS_PALLIDEX_SPATIAL_POOLER_NODE_HPP

#include <memory>
#include <string>
#include <vector>

#include "hzm/algorithms/SparsePooler.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/Random.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

// The state tag this plug-in writes.
extern const std::string current_spatial_pooler_node_version_;

class SpatialPoolerNode : public hzm::NodeBaseTemplate<SpatialPoolerNode> {
public:
    enum Mode { Learning = 0, Inference = 1 };

    SpatialPoolerNode();
    ~SpatialPoolerNode() override;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
    // When hzm_maxNAttempts is 0: min(max(sqrt(N), 32), N).
    static UInt defaultMaxNAttempts(UInt nodeCount);

    void init(hzm::INodeInfo& info) override;
    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void switchToInference();

    UInt getNodeCount() const { return nodeCount_; }
    UInt poolerCount() const { return UInt(poolers_.size()); }
    const hzm::SparsePooler& pooler(UInt i) const { return *poolers_[i]; }
    UInt getMode() const { return nodeMode; }

private:
    static const hzm::NodeTable<SpatialPoolerNode>& table();

    hzm::SparsePooler& poolerOf(UInt n) { return *poolers_[clonedNodes_ ? 0 : n]; }
    // Node indices from a node set; each must name one of this object's runtime nodes.
    std::vector<UInt> nodesOf(const HZM_NodeSet* nodeSet, const char* context) const;
    void nodesInto(const HZM_NodeSet* nodeSet, const char* context, std::vector<UInt>& nodes) const;
    std::vector<UInt> answeredNodesOf(const HZM_NodeSet* nodeSet) const;
    void checkInput(UInt n, const char* context) const;
    void setMode(UInt mode);

    UInt nodeMode;
    UInt initialState_;
    UInt phaseIndex_;
    bool clonedNodes_;
    UInt nodeCount_;
    std::vector<HZM_NodeSetRange> enabledNodes_;
    hzm::IInput* bottomUpIn_;
    hzm::IInput* topDownIn_;
    hzm::IOutput* bottomUpOut_;
    hzm::IOutput* topDownOut_;
    UInt maxNAttempts_;
    UInt maxCoincidenceCount_;
    Real64 acceptanceProbability_;
    Random random_;
    std::vector<std::unique_ptr<hzm::SparsePooler>> poolers_;
    std::vector<UInt> candidates_;
};

#endif
