// Lyra1TopNode: the supervised node at the top of a network. A SpatialPooler turns the
// concatenated outputs of the children into coincidences; a CondProbTable (the mapper) counts how
// often each coincidence came with each category, read from categoryIn while learning. Learning
// and inference are independent flags: one compute may learn, infer, both or neither. In inference
// categoriesOut[c] is the score of category c, and -1 beyond the known categories.
//
// A node whose bottomUpIn has no children has no pooler: it is a test node whose inference writes
// 42 to every output.
//
// State text: "Lyra1TopNode.V1 <learning> <inference> <mapperAlgorithm> " then "Pooler " and the
// pooler's text or "NoPooler ", then "Mapper " and the mapper's text or "NoMapper ".
#ifndef PALLIDEX_LYRA1_TOP_NODE_HPP
#define PALLIDEX_LYRA1_TOP_NODE_HPP

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "hzm/algorithms/CondProbTable.hpp"
#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/RuntimeRecords.h"
#include "hzm/common/Types.hpp"
#include "plugins/pallidex/Lyra1NodeBase.hpp"

class Lyra1TopNode : public Lyra1PoolerNodeBase<Lyra1TopNode> {
public:
    Lyra1TopNode();
    ~Lyra1TopNode() override;

    static HZM_NodeSpec* getNodeSpec();
    static Int32 createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state);
    // The state of a new node: learning on, inference off; pooler may be null (no children).
    static void writeInitialState(UInt mapperAlgorithm, const hzm::CondProbTable& mapper, std::ostream& stream,
                                  const hzm::SpatialPooler* pooler);
    // "0"/"maxProp" and "1"/"sumProp"; anything else throws std::invalid_argument.
    static UInt parseMapperAlgorithm(const std::string& text);
    static std::string readString(hzm::IReadBuffer* bufP);

    void compute() override;
    void execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& result, HZM_NodeSet* nodeSet) override;
    void getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) override;
    void setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) override;
    void saveState(hzm::IWriteBuffer& out) override;

    void writeState(std::ostream& stream) const;

    bool getLearningMode() const { return learningMode_; }
    bool getInferenceMode() const { return inferenceMode_; }
    UInt getMapperAlgorithm() const { return mapperAlgorithm_; }
    const hzm::SpatialPooler* getPooler() const { return pooler_.get(); }
    const hzm::CondProbTable* getMapper() const { return mapper_.get(); }

private:
    friend class hzm::NodeBaseTemplate<Lyra1TopNode>;
    // What init takes of a node info; inputs is sized for its children.
    struct Ports {
        hzm::INodeInfo* info = nullptr;
        hzm::IInputRangeMapEntry* inputRanges = nullptr;
        hzm::IInputRange* categoryInput = nullptr;
        hzm::IOutputRange* output = nullptr;
        std::vector<UInt> childBoundaries;
        std::vector<Real> inputs;
    };
    struct Loaded {
        bool learning = false;
        bool inference = false;
        UInt mapperAlgorithm = 0;
        std::unique_ptr<hzm::SpatialPooler> pooler;
        std::unique_ptr<hzm::CondProbTable> mapper;
        std::vector<Real> mapperInput;
    };
    static const hzm::NodeTable<Lyra1TopNode>& table();
    void lookUpPorts(hzm::INodeInfo& info, Ports& p);
    void loadState(hzm::INodeInfo& info, Ports& p, Loaded& loaded);
    void readState(std::istream& stream, const Ports& p, Loaded& loaded);
    static void serve(const hzm::SpatialPooler* pooler, const Ports& p, hzm::Serving serving);
    bool keptStateServedBy(Ports& p) const;
    void takePorts(Ports& p) noexcept;
    void commit(Ports& p, Loaded& loaded) noexcept;
    // Refuses the operation on a node whose init failed before any state was loaded.
    void checkLoaded(Int32 line, const std::string& context, const char* operation) const;
    UInt categoryCount() const;

    bool learningMode_;
    bool inferenceMode_;
    UInt mapperAlgorithm_;
    hzm::IInputRangeMapEntry* inputRanges_;      // borrowed from the node info of init
    hzm::IInputRange* categoryInputRangeP_;      // borrowed; null without a category input
    hzm::IOutputRange* outputRangeP_;            // borrowed
    std::vector<Real> inputs_;                   // the children's outputs, concatenated
    std::vector<Real> mapperInput_;              // one value per coincidence
    std::vector<Real> mapperOutput_;             // one score per category
    std::unique_ptr<hzm::SpatialPooler> pooler_; // null without children
    std::unique_ptr<hzm::CondProbTable> mapper_;
    hzm::INodeInfo* info_;              // of the last init, for the log level
    std::vector<UInt> childBoundaries_; // cumulative child widths of bottomUpIn, in range order
    bool initFailed_;                   // the last init failed
};

#endif
