// Lyra1Node: the plug-in's main learning node. A SpatialPooler learns the coincidences of the
// children's concatenated outputs; a Lyra1Grouper counts their transitions in its TAM and, once
// the node switches to flash inference (one way), pools them into temporal groups.
//
// Output bottomUpOut: element 0 the blank score, elements 1 and up one value per group.
//
// Owners that run a Lyra1Node themselves (one per runtime node) may read its pooler and replace
// it after init through getPooler / replacePooler; the node resizes its buffers to match.
#ifndef PLUGINS_PALLIDEX_LYRA1_NODE_HPP
#define PLUGINS_PALLIDEX_LYRA1_NODE_HPP

#include <iosfwd>
#include <memory>
#include <vector>

#include "hzm/algorithms/Lyra1Grouper.hpp"
#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"
#include "hzm/math/TAM.hpp"
#include "plugins/pallidex/Lyra1NodeBase.hpp"

class Lyra1Node : public Lyra1NodeBase<Lyra1Node> {
public:
    Lyra1Node() = default;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
    static void writeInitialState(std::ostream& out, const hzm::SpatialPooler& pooler, const hzm::Lyra1Grouper& grouper,
                                  bool detectBlanks);

    void compute() override;
    // What one compute changed, so that an owner running several nodes (a multi-node's babies) can
    // take it back until its call stands.
    struct ComputeUndo {
        Lyra1Node* node = nullptr;
        hzm::SpatialPooler::LearnUndo pooler;
        hzm::TAM::LearnUndo tam;
        std::vector<hzm::TAM::History> cleared; // the histories a blank input cleared
    };
    // compute, adding to journal what it changes (nothing where it changes nothing); the owner
    // then gives each entry to undoCompute, last first, or to finishCompute.
    void compute(std::vector<ComputeUndo>& journal) { compute(&journal); }
    static void undoCompute(ComputeUndo& undo) noexcept;
    static void finishCompute(const ComputeUndo& undo) noexcept;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void switchToFlashInference();

    hzm::Lyra1Grouper* getGrouper() { return grouper_.get(); }
    // Takes the new pooler (not null), drops the old one and resizes the buffers.
    void replacePooler(std::unique_ptr<hzm::SpatialPooler> pooler);

private:
    friend class hzm::NodeBaseTemplate<Lyra1Node>;
    friend class Lyra1NodeBase<Lyra1Node>;
    struct Loaded {
        Mode mode = Learning;
        bool detectBlanks = false;
        std::unique_ptr<hzm::SpatialPooler> pooler;
        std::unique_ptr<hzm::Lyra1Grouper> grouper;
        std::vector<Real> poolerOutput;
    };
    void lookUpPorts(hzm::INodeInfo& info, Ports& p);
    void loadState(hzm::INodeInfo& info, Ports& p, Loaded& loaded);
    void readState(hzm::IReadBuffer& state, Ports& p, Loaded& loaded);
    bool keptPoolerServedBy(Ports& p) const;
    void takePorts(Ports& p) noexcept;
    void commit(Ports& p, Loaded& loaded) noexcept;

    static const hzm::NodeTable<Lyra1Node>& table();

    static UInt groupLimitOf(hzm::IOutputRange& output);
    static UInt inputWidth(const hzm::SpatialPooler& pooler, UInt childTotal);
    // Sizes the input and the pooler's output for this pooler and grouper.
    static void sizeBuffers(const hzm::SpatialPooler& pooler, const hzm::Lyra1Grouper& grouper, Mode mode,
                            UInt childTotal, std::vector<Real>& input, std::vector<Real>& poolerOutput);
    void sizeBuffers();
    void setTBICellOutputs(hzm::IReadBuffer& in);
    // Alone (no journal) a compute takes back its own learn when it fails, and keeps nothing else.
    void compute(std::vector<ComputeUndo>* journal);
    ComputeUndo& record(std::vector<ComputeUndo>& journal);
    void setTemporalPoolerAlgorithm(hzm::IReadBuffer& buf);

    std::vector<Real> poolerOutput_;
    std::unique_ptr<hzm::Lyra1Grouper> grouper_;
};

#endif
