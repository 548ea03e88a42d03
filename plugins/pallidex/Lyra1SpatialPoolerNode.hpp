// Lyra1SpatialPoolerNode: a node with one SpatialPooler and nothing else. In Learning every
// compute lets the pooler learn the concatenated child outputs; after the one-way switch to
// FlashInference every compute writes one match value per coincidence to bottomUpOut[1..].
// bottomUpOut[0] always holds the input's blank score (0 with blank detection off).
//
// State text: "Lyra1SpatialPoolerNode <mode> <detectBlanks> <pooler state><maxOutputs>", the
// last token followed by nothing.
#ifndef PALLIDEX_LYRA1_SPATIAL_POOLER_NODE_HPP
#define PALLIDEX_LYRA1_SPATIAL_POOLER_NODE_HPP

#include <iosfwd>
#include <vector>

#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"

class Lyra1SpatialPoolerNode : public hzm::NodeBaseTemplate<Lyra1SpatialPoolerNode> {
public:
    enum Mode { Learning = 0, FlashInference = 1 };

    Lyra1SpatialPoolerNode();
    ~Lyra1SpatialPoolerNode() override;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
    static void writeInitialState(std::ostream& out, const hzm::SpatialPooler& pooler, UInt maxOutputs,
                                  bool detectBlanks);

    void init(hzm::INodeInfo& info) override;
    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& result, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void loadState(hzm::IReadBuffer& state);
    void switchToFlashInference();

    // For owners that drive the node's pooler themselves.
    Mode getMode() const { return mode_; }
    bool getDetectBlanks() const { return detectBlanks_; }
    UInt getMaxOutputs() const { return maxOutputs_; }
    const std::vector<UInt>& getChildBoundaries() const { return childBoundaries_; }
    hzm::SpatialPooler* getPooler() { return pooler_; }
    const hzm::SpatialPooler* getPooler() const { return pooler_; }
    // Takes ownership and deletes the old pooler. Refused (and the new pooler deleted) when it does
    // not read the node's input width, or when in FlashInference it holds no coincidence or more
    // than the output can show.
    void replacePooler(hzm::SpatialPooler* pooler);

private:
    UInt outputCount() const;

    UInt maxOutputs_;
    Mode mode_;
    bool detectBlanks_;
    hzm::IInputRangeMapEntry* inputRanges_;
    std::vector<Real> input_;
    hzm::IOutputRange* output_;
    hzm::SpatialPooler* pooler_;
    std::vector<UInt> childBoundaries_;
};

#endif
