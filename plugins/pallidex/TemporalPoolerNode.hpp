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
#include <utility>
#include <vector>

#include "hzm/algorithms/Grouper.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"
#include "plugins/pallidex/PoolerNodeBase.hpp"

// The state tag this plug-in writes.
extern const std::string current_temporal_pooler_node_version_;

class TemporalPoolerNode : public PoolerNodeBase<TemporalPoolerNode, hzm::Grouper> {
public:
    enum Mode { Learning = 0, Inference = 1 };

    // The most values predict or sampleFromGroup answers for one node.
    static constexpr UInt64 kMaxAnswerValues = UInt64(1) << 22;
    // The most work predict or sampleFromGroup does in one call, over all its nodes: for each step
    // kStepWork, the matrix entries and vector elements it touches, and kAnswerValueWork for each
    // value it answers (the answer's text costs most). A unit takes a few nanoseconds, so a call
    // stays well under a second (the benchmark of the temporal pooler node calls at the bound).
    static constexpr UInt64 kMaxCommandWork = UInt64(1) << 25;
    static constexpr UInt64 kStepWork = 192;
    static constexpr UInt64 kAnswerValueWork = 80;

    TemporalPoolerNode();
    ~TemporalPoolerNode() override;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);

    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void computeGroups(UInt j);
    // computeGroups with another requested group count, taken only when the grouping stands.
    void computeGroups(UInt j, UInt requested);
    void switchToInference();

    const hzm::Grouper& grouper(UInt i) const { return pooler(i); }
    UInt grouperCount() const { return poolerCount(); }

private:
    friend class PoolerNodeBase<TemporalPoolerNode, hzm::Grouper>;
    friend class hzm::NodeBaseTemplate<TemporalPoolerNode>;

    struct Ports : PoolerPorts {
        hzm::IInput* resetIn = nullptr;
        UInt outputsPerNode = 1;
    };
    // What init reads of its own.
    struct Loaded : Built {
        UInt mode = Learning;
        Int32 groupCount = -1;
        UInt maxNGroups = 1;
    };
    static const PoolerNodeSite& site();
    void lookUpPorts(hzm::INodeInfo& info, Ports& ports);
    void readHeader(std::istream& in, Loaded& loaded);
    std::unique_ptr<hzm::Grouper> makePooler(std::istream& in, const Ports& ports, Loaded& loaded);
    void checkBuilt(Ports& ports, Loaded& loaded);
    bool keptPoolersServedBy(Ports& ports) const;
    void takePorts(Ports& ports) noexcept;
    void commitLoaded(Loaded& loaded) noexcept;
    // The ports serve groupers when bottomUpIn and bottomUpOut are linked; the output count per
    // node goes into p.
    static void serve(Ports& p, hzm::Serving serving);

    static const hzm::NodeTable<TemporalPoolerNode>& table();

    // The history / TBI index of runtime node n in its grouper.
    UInt tbiIndexOf(UInt n) const { return clonedNodes_ ? n : 0; }
    UInt grouperIndexOf(UInt n) const { return clonedNodes_ ? 0 : n; }
    // A reset of node n: its own learning history, or its own TBI cells (a shared grouper keeps
    // the other nodes').
    void resetLearningHistory(UInt n);
    void resetTBIHistory(UInt n);
    // A requested group count as set or commanded: 0 stands for the outputs.
    UInt requestedGroups(UInt count, const char* context) const;
    // Groups grouper j in its place; a refusal may leave it changed (onCopiesOf keeps it whole).
    void groupInPlace(UInt j);
    // The groupers of these nodes, each once, in their order.
    std::vector<UInt> groupersOf(const std::vector<UInt>& nodes) const;
    void computeGroups(const std::vector<UInt>& groupers, UInt requested);
    // Runs work(j) with a copy of each grouper j in its place in turn; the copies take the
    // groupers' places once all stand, then commit(count) runs. A refusal keeps the copies before
    // the one that refused (a call over several nodes keeps its work on the nodes before) and
    // commits them; a call that runs out of memory keeps none.
    template <class Work, class Commit>
    void onCopiesOf(const std::vector<UInt>& groupers, Work work, Commit commit);

    // The learning of a compute over these nodes, all of it or none.
    void learnFrom(const std::vector<UInt>& nodes, Real reset);

    void setTBICellOutputs(hzm::IReadBuffer& in, HZM_NodeSet* nodeSet);
    void sampleFromGroupCommand(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet);
    void predictCommand(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet);
    void computeHOTCommand(hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet);

    UInt mode_;
    UInt maxNGroups_;
    UInt outputsPerNode_;
    hzm::IInput* resetIn_;
    UInt iteration_;
    bool cacheHOT_;
    std::vector<UInt> cachedWinners_;
    std::vector<bool> cachedResets_;
    // Each TAM a learning compute learned into, and how to take it back; kept for its capacity.
    std::vector<std::pair<hzm::TAM*, hzm::TAM::LearnUndo>> learned_;
};

#endif
