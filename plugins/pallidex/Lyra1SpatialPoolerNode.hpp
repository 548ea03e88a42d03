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
#include <memory>
#include <vector>

#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"
#include "plugins/pallidex/Lyra1NodeBase.hpp"

class Lyra1SpatialPoolerNode : public Lyra1NodeBase<Lyra1SpatialPoolerNode> {
public:
    Lyra1SpatialPoolerNode() = default;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
    static void writeInitialState(std::ostream& out, const hzm::SpatialPooler& pooler, UInt maxOutputs,
                                  bool detectBlanks);

    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& result, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void switchToFlashInference();

    // For owners that drive the node's pooler themselves.
    UInt getMaxOutputs() const { return maxOutputs_; }
    // Takes the new pooler and drops the old one. Refused (and the new pooler dropped) when it does
    // not read the node's input width, or when in FlashInference it holds no coincidence or more
    // than the output can show.
    void replacePooler(std::unique_ptr<hzm::SpatialPooler> pooler);

private:
    friend class hzm::NodeBaseTemplate<Lyra1SpatialPoolerNode>;
    friend class Lyra1NodeBase<Lyra1SpatialPoolerNode>;
    struct Loaded {
        Mode mode = Learning;
        bool detectBlanks = false;
        UInt maxOutputs = 0;
        std::unique_ptr<hzm::SpatialPooler> pooler;
    };
    void lookUpPorts(hzm::INodeInfo& info, Ports& p);
    void loadState(hzm::INodeInfo& info, Ports& p, Loaded& loaded);
    void readState(hzm::IReadBuffer& state, Ports& p, Loaded& loaded);
    // The ports serve a pooler that reads exactly the children's width and, in inference, whose
    // coincidences and blank score the output shows; the input buffer is sized in p.
    static void serve(Ports& p, const hzm::SpatialPooler* pooler, Mode mode, hzm::Serving serving);
    bool keptPoolerServedBy(Ports& p) const;
    void takePorts(Ports& p) noexcept;
    void commit(Ports& p, Loaded& loaded) noexcept;

    static const hzm::NodeTable<Lyra1SpatialPoolerNode>& table();

    UInt maxOutputs_ = 0;
    UInt wiredOutputs_ = 0; // the element count of bottomUpOut when the node was last wired
};

#endif
