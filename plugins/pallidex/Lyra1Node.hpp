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
#include <vector>

#include "hzm/algorithms/Lyra1Grouper.hpp"
#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

class Lyra1Node : public hzm::NodeBaseTemplate<Lyra1Node, _HZM_Node> {
public:
    enum Mode { Learning = 0, FlashInference = 1 };

    Lyra1Node();
    ~Lyra1Node() override;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
    static void writeInitialState(std::ostream& out, const hzm::SpatialPooler& pooler, const hzm::Lyra1Grouper& grouper,
                                  bool detectBlanks);

    void init(hzm::INodeInfo& info) override;
    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void loadState(hzm::IReadBuffer& state);
    void switchToFlashInference();

    Mode getMode() const { return mode_; }
    bool getDetectBlanks() const { return detectBlanks_; }
    hzm::SpatialPooler* getPooler() { return pooler_; }
    hzm::Lyra1Grouper* getGrouper() { return grouper_; }
    const std::vector<UInt>& getChildBoundaries() const { return childBoundaries_; }
    // Takes ownership of a new pooler (not null), deletes the old one and resizes the buffers.
    void replacePooler(hzm::SpatialPooler* pooler);

private:
    Lyra1Node(const Lyra1Node&) = delete;
    Lyra1Node& operator=(const Lyra1Node&) = delete;

    void checkInitialized(const char* context, int line, const char* what) const;
    void sizeBuffers();
    void setTBICellOutputs(hzm::IReadBuffer& in);

    Mode mode_;
    bool detectBlanks_;
    hzm::IInputRangeMapEntry* inputRanges_;
    std::vector<Real> input_;
    hzm::IOutputRange* output_;
    std::vector<Real> poolerOutput_;
    hzm::SpatialPooler* pooler_;
    hzm::Lyra1Grouper* grouper_;
    std::vector<UInt> childBoundaries_;
};

#endif
