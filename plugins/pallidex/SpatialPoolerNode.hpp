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
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/Random.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"
#include "plugins/pallidex/PoolerNodeBase.hpp"

// The state tag this plug-in writes.
extern const std::string current_spatial_pooler_node_version_;

class SpatialPoolerNode : public PoolerNodeBase<SpatialPoolerNode, hzm::SparsePooler> {
public:
    enum Mode { Learning = 0, Inference = 1 };

    SpatialPoolerNode();
    ~SpatialPoolerNode() override;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
    // When hzm_maxNAttempts is 0: min(max(sqrt(N), 32), N).
    static UInt defaultMaxNAttempts(UInt nodeCount);

    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void switchToInference();

    UInt getMode() const { return nodeMode; }

private:
    friend class PoolerNodeBase<SpatialPoolerNode, hzm::SparsePooler>;
    friend class hzm::NodeBaseTemplate<SpatialPoolerNode>;
    typedef std::vector<std::unique_ptr<hzm::SparsePooler>> Poolers;

    struct Ports : PoolerPorts {
        // Per pooler: the prototypes it may hold, maxCoincidenceCount or fewer when its outputs
        // (all its nodes' outputs, when shared) have less room.
        std::vector<UInt> learnLimits;
    };
    // What init reads of its own.
    struct Loaded : Built {
        UInt mode = Learning;
        UInt maxCoincidenceCount = 0;
        UInt maxNAttempts = 0;
        Random random{1};
    };
    static const PoolerNodeSite& site();
    void readHeader(std::istream& in, Loaded& loaded);
    std::unique_ptr<hzm::SparsePooler> makePooler(std::istream& in, const Ports& ports, Loaded& loaded);
    void checkBuilt(Ports& ports, Loaded& loaded);
    bool keptPoolersServedBy(Ports& ports) const;
    void takePorts(Ports& ports) noexcept;
    void commitLoaded(Loaded& loaded) noexcept;
    // The ports serve poolers when every node's input holds its pooler's masks and every node's
    // output its pooler's prototypes; their learning limits go into p.
    static void serve(Ports& p, const Poolers& poolers, bool cloned, UInt maxCoincidenceCount, hzm::Serving serving);

    static const hzm::NodeTable<SpatialPoolerNode>& table();

    static void checkInput(const hzm::SparsePooler& p, hzm::IInput& input, UInt n, const char* context,
                           hzm::Serving serving = hzm::Serving::load);
    // Every input this learning compute may take, checked before any is learned.
    void checkLearnable(const std::vector<UInt>& nodes);
    // The check on the way to inference: every pooler has learned.
    static void checkLearned(const Poolers& poolers);
    void setMode(UInt mode);

    UInt nodeMode;
    UInt maxNAttempts_;
    UInt maxCoincidenceCount_;
    Real64 acceptanceProbability_;
    Random random_;
    // Per pooler: the prototypes it may hold, maxCoincidenceCount_ or fewer when its outputs
    // (all its nodes' outputs, when shared) have less room.
    std::vector<UInt> learnLimits_;
    std::vector<UInt> candidates_;
};

#endif
