#include "plugins/pallidex/SpatialPoolerNode.hpp"
#include "plugins/pallidex/ClonedLearning.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/NodeSpecBuilder.hpp"
#include "hzm/common/helpers.hpp"

using hzm::IWriteBuffer;
using hzm::ParameterValue;
using hzm::SparsePooler;
using hzm::SparsePoolerInputMasks;

const std::string current_spatial_pooler_node_version_ = "SpatialPoolerNode_1.8";

namespace {

const char* const kFile = "SpatialPoolerNode";
const char* const kInit = "SpatialPoolerNode, in init: ";
const char* const kSet = "SpatialPoolerNode, while setting parameter: ";
const char* const kGet = "SpatialPoolerNode, while getting parameter: ";
const hzm::NodeContext kCtx("SpatialPoolerNode");

const Int32 kGetWriteLine = 690;

} // namespace

SpatialPoolerNode::SpatialPoolerNode()
    : nodeMode(Learning), initialState_(1), phaseIndex_(0), clonedNodes_(true), nodeCount_(1), bottomUpIn_(nullptr),
      topDownIn_(nullptr), bottomUpOut_(nullptr), topDownOut_(nullptr), maxNAttempts_(0), maxCoincidenceCount_(0),
      acceptanceProbability_(1.0), random_(UInt64(std::rand())) {}

SpatialPoolerNode::~SpatialPoolerNode() {}

UInt SpatialPoolerNode::defaultMaxNAttempts(UInt nodeCount) {
    const Real s = std::sqrt(Real(nodeCount));
    return UInt(std::min(std::max(s, Real(32)), Real(nodeCount)));
}

// ---- creation --------------------------------------------------------------------------------

Int32 SpatialPoolerNode::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    try {
        HZM_ParameterMap* params = info->getParameters(info->handle);
        HZM_CHECK(params != NULL, kFile, 62) << "SpatialPoolerNode::createInitialState: no creation parameters";
        HZM_LayoutMap* layouts = info->getInputLayouts ? info->getInputLayouts(info->handle) : nullptr;
        UInt N = layouts != nullptr ? layouts->getNodeCount(layouts->handle) : 1;
        // A layout that gives no node has no share of the output to divide.
        HZM_CHECK(N > 0, kFile, 66) << "SpatialPoolerNode::createInitialState: the layout gives 0 nodes";
        const HZM_NodeLayout* l = layouts != nullptr ? layouts->get(layouts->handle, "bottomUpIn") : nullptr;
        UInt64 W = 0;
        if (N == 1 && layouts == nullptr) {
            W = hzm::getInputWidth(info);
        } else if (l != nullptr) {
            for (UInt k = 0; k < l[0].count; ++k)
                W += l[0].ranges[2 * k + 1];
        }
        const UInt maxCoincidenceCount = hzm::getOutputWidth(info) / N;

        hzm::OMemStream masksText;
        UInt segmentSize = hzm::readUIntParameter(params, "hzm_segmentSize");
        if (segmentSize == 0) {
            segmentSize = 1;
            if (layouts != nullptr) {
                if (l != nullptr && l[0].count > 0 && l[0].ranges != nullptr) segmentSize = l[0].ranges[1];
            } else {
                HZM_InputSizeMap* sizes = info->getInputSizes(info->handle);
                const HZM_InputSize* in = sizes ? sizes->get(sizes->handle, "bottomUpIn") : nullptr;
                if (in != nullptr && in->count > 0 && in->sizes != nullptr) segmentSize = in->sizes[0];
            }
        }
        masksText << segmentSize << " ";
        const std::string masks = hzm::readStringParameter(params, "hzm_patchMasks");
        if (masks.empty())
            masksText << " 1 1 0 " << std::max<UInt64>(W, 1) << " ";
        else
            masksText << masks;
        SparsePoolerInputMasks inputMasks;
        hzm::IMemStream masksIn(masksText.data(), masksText.size());
        inputMasks.readState(masksIn);
        // The pieces must lie within the input they cut.
        const bool masksWithinInput = inputMasks.inputExtent() <= std::max<UInt64>(W, 1);
        HZM_CHECK(masksWithinInput, kFile, 92) << "SpatialPoolerNode::createInitialState: the masks reach input "
                                               << "position " << inputMasks.inputExtent() << " - Should be within the "
                                               << std::max<UInt64>(W, 1) << " inputs of a node";

        const std::string sparsify = hzm::readStringParameter(params, "sparsify");
        const std::string algorithm = hzm::readStringParameter(params, "spatialPoolerAlgorithm");
        const Real maxDistance = hzm::readRealParameter(params, "maxDistance");
        const Real sigma = hzm::readRealParameter(params, "sigma");
        const Real minProtoSum = hzm::readRealParameter(params, "hzm_minProtoSum");
        const Real minAcceptNorm = hzm::readRealParameter(params, "hzm_minAcceptNorm");
        const UInt kWinners = hzm::readUIntParameter(params, "hzm_kWinners");
        const UInt inferenceMode = SparsePooler::parseInferenceMode(algorithm);
        const UInt sparsificationMode = SparsePooler::parseSparsificationMode(sparsify);
        const Real norm = hzm::readRealParameter(params, "hzm_norm");
        const UInt normalize = hzm::readUIntParameter(params, "hzm_normalize");
        SparsePooler pooler(inputMasks, normalize, norm, sparsificationMode, inferenceMode, kWinners, 1.0f,
                            std::max(maxDistance, hzm::Epsilon), minAcceptNorm, minProtoSum, sigma);

        UInt maxNAttempts = hzm::readUIntParameter(params, "hzm_maxNAttempts");
        if (maxNAttempts == 0) maxNAttempts = defaultMaxNAttempts(N);
        const UInt seed = hzm::readUIntParameter(params, "hzm_seed");
        const UInt cloned = hzm::readUIntParameter(params, "clonedNodes");

        hzm::OMemStream out;
        out << current_spatial_pooler_node_version_ << " "
            << "1 " << cloned << " "
            << "1 "
            << "0 " << maxCoincidenceCount << " " << maxNAttempts << " " << seed << " ";
        pooler.saveState(out);
        state->writeBytes(state->handle, out.data(), hzm::Size(out.size()));
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "SpatialPoolerNode() - createInitialState(): " << e.what();
        return -1;
    }
}

// ---- init, compute, save ---------------------------------------------------------------------

void SpatialPoolerNode::init(hzm::INodeInfo& info) {
    bottomUpIn_ = info.getInput("bottomUpIn");
    bottomUpOut_ = info.getOutput("bottomUpOut");
    topDownIn_ = info.getInput("topDownIn");
    topDownOut_ = info.getOutput("topDownOut");
    const UInt nodeCount = info.getMNNodeCount();
    HZM_CHECK(nodeCount >= 1, kFile, 140) << kInit << "Invalid node count: 0 - Should be >= 1";
    nodeCount_ = nodeCount;
    enabledNodes_.assign(1, HZM_NodeSetRange{0, nodeCount_});

    hzm::IReadBuffer* stateBuf = info.getState();
    HZM_CHECK(stateBuf != NULL, kFile, 145) << kInit << "No state to initialize from";
    const hzm::Byte* data = stateBuf->getData();
    hzm::BasicIMemStream<char> in(data ? data : "", data ? stateBuf->getSize() : 0);

    std::string tag;
    UInt clonedNodes = 2, poolerCount = 0;
    UInt mode = 2, maxCoincidenceCount = 0, maxNAttempts = 0;
    in >> tag;
    if (tag != "SpatialPoolerNode_1.6" && tag != "SpatialPoolerNode_1.7" && tag != "SpatialPoolerNode_1.8")
        HZM_CHECK(0 == 1, kFile, 154) << "SpatialPoolerNode: Wrong file format: " << tag;
    in >> initialState_ >> clonedNodes >> poolerCount >> mode >> maxCoincidenceCount >> maxNAttempts;
    UInt64 seed = 0;
    if (tag != "SpatialPoolerNode_1.6") in >> seed;
    HZM_CHECK(!in.fail(), kFile, 158) << kInit << "Unreadable state header";
    (void)poolerCount;
    const UInt nodeMode_ = mode;
    {
        const UInt nodeMode = nodeMode_;
        HZM_CHECK(nodeMode == Learning || nodeMode == Inference, kFile, 163)
                  << "SpatialPoolerNode, in init: "
                  << "Expected 0 (Learning) or 1 (Inference) for nodeMode, got: " << nodeMode;
    }
    {
        const UInt maxNAttempts_ = maxNAttempts;
        HZM_CHECK(maxNAttempts_ > 0, kFile, 168) << "SpatialPoolerNode, in init: "
                                                 << "Expected value > 0 for max n attempts";
    }
    HZM_CHECK(clonedNodes == 0 || clonedNodes == 1, kFile, 171)
              << kInit << "Expected boolean (0 or 1) for clonedNodes, got: " << clonedNodes;

    clonedNodes_ = clonedNodes == 1;
    const UInt m = clonedNodes_ ? 1 : nodeCount_;
    random_ = Random(seed);
    std::vector<std::unique_ptr<SparsePooler>> poolers;
    poolers.push_back(std::unique_ptr<SparsePooler>(new SparsePooler(in, random_.drawUInt32(4294967295u))));
    std::string first;
    if (initialState_ != 0) {
        std::ostringstream s;
        poolers[0]->saveState(s);
        first = s.str();
    }
    for (UInt i = 1; i < m; ++i) {
        const UInt32 poolerSeed = random_.drawUInt32(4294967295u);
        if (initialState_ != 0) {
            std::istringstream copy(first);
            poolers.push_back(std::unique_ptr<SparsePooler>(new SparsePooler(copy, poolerSeed)));
        } else {
            poolers.push_back(std::unique_ptr<SparsePooler>(new SparsePooler(in, poolerSeed)));
        }
    }
    initialState_ = 0;
    HZM_CHECK(bottomUpIn_ != NULL, kFile, 193) << "SpatialPoolerNode::init: bottomUpIn_ not linked.";
    HZM_CHECK(bottomUpOut_ != NULL, kFile, 194) << "SpatialPoolerNode::init: bottomUpOut_ not linked.";

    poolers_.swap(poolers);
    nodeMode = mode;
    maxCoincidenceCount_ = maxCoincidenceCount;
    maxNAttempts_ = maxNAttempts;
    for (UInt n = 0; n < nodeCount_; ++n) {
        checkInput(n, kInit);
        const UInt prototypes = poolerOf(n).getNPrototypes();
        const UInt room = UInt(bottomUpOut_->end(Int32(n)) - bottomUpOut_->begin(Int32(n)));
        HZM_CHECK(prototypes <= room, kFile, 204) << kInit << "Node " << n << " holds " << prototypes
                                                  << " prototypes - Should be at most its " << room << " outputs";
    }
    // A state saved in inference must still have something to infer with.
    if (nodeMode == Inference) switchToInference();
}

void SpatialPoolerNode::checkInput(UInt n, const char* context) const {
    const SparsePooler& p = *poolers_[clonedNodes_ ? 0 : n];
    const UInt64 width = UInt64(bottomUpIn_->end(Int32(n)) - bottomUpIn_->begin(Int32(n), 0));
    const bool masksWithinInput = p.getInputMasks().inputExtent() <= width;
    HZM_CHECK(masksWithinInput, kFile, 214)
              << context << "The masks of node " << n << " reach input position " << p.getInputMasks().inputExtent()
              << " - Should be within its " << width << " inputs";
}

std::vector<UInt> SpatialPoolerNode::nodesOf(const HZM_NodeSet* nodeSet, const char* context) const {
    std::vector<UInt> nodes;
    nodesInto(nodeSet, context, nodes);
    return nodes;
}

void SpatialPoolerNode::nodesInto(const HZM_NodeSet* nodeSet, const char* context, std::vector<UInt>& nodes) const {
    nodes.clear();
    for (hzm::NodeSetIterator it(nodeSet); !it.atEnd(); it.advance()) {
        const UInt n = it.current();
        HZM_CHECK(n < nodeCount_, kFile, 223)
                  << context << "Invalid node index: " << n << " - Should be < " << nodeCount_;
        nodes.push_back(n);
    }
}

std::vector<UInt> SpatialPoolerNode::answeredNodesOf(const HZM_NodeSet* nodeSet) const {
    std::vector<UInt> nodes = nodesOf(nodeSet, kGet);
    if (clonedNodes_ && nodes.size() > 1) nodes.resize(1);
    return nodes;
}

void SpatialPoolerNode::compute() {
    HZM_CHECK(!poolers_.empty(), kFile, 237)
                              << kCtx.compute << "Cannot call compute() before SpatialPoolerNode has been initialized.";
    HZM_NodeSet enabled = {UInt32(enabledNodes_.size()), enabledNodes_.empty() ? nullptr : enabledNodes_.data()};
    if (nodeMode == Learning && clonedNodes_) {
        SparsePooler& p = *poolers_[0];
        if (p.getNPrototypes() >= maxCoincidenceCount_) return;
        nodesInto(&enabled, kCtx.compute.c_str(), candidates_);
        if (acceptanceProbability_ < 1.0 && random_.drawReal64() > acceptanceProbability_) return;
        offerDrawnNodes(candidates_, maxNAttempts_, random_, [&](UInt node) {
            checkInput(node, kCtx.compute.c_str());
            return p.learn(bottomUpIn_->begin(Int32(node), 0));
        });
        return;
    }
    // The node list is kept from call to call: no allocation per compute.
    nodesInto(&enabled, kCtx.compute.c_str(), candidates_);
    for (UInt n : candidates_) {
        SparsePooler& p = poolerOf(n);
        checkInput(n, kCtx.compute.c_str());
        if (nodeMode == Learning) {
            if (p.getNPrototypes() >= maxCoincidenceCount_) continue;
            if (acceptanceProbability_ < 1.0 && random_.drawReal64() > acceptanceProbability_) continue;
            p.learn(bottomUpIn_->begin(Int32(n), 0));
        } else if (phaseIndex_ == 0) {
            p.infer(bottomUpIn_->begin(Int32(n), 0), bottomUpIn_->end(Int32(n)), bottomUpOut_->begin(Int32(n)),
                    bottomUpOut_->end(Int32(n)));
        } else {
            HZM_CHECK(topDownIn_ != NULL && topDownOut_ != NULL, kFile, 265)
                      << kCtx.compute << "Top-down inference needs topDownIn and topDownOut linked";
            const Real* x = bottomUpIn_->begin(Int32(n), 0);
            const Real* xEnd = bottomUpIn_->end(Int32(n));
            Real* z = topDownOut_->begin(Int32(n));
            const bool outputRoom = topDownOut_->end(Int32(n)) - z >= xEnd - x;
            HZM_CHECK(outputRoom, kFile, 271)
                      << kCtx.compute << "topDownOut of node " << n << " is shorter than its bottomUpIn";
            p.topDown(x, xEnd, topDownIn_->begin(Int32(n), 0), topDownIn_->end(Int32(n)), z);
        }
    }
}

void SpatialPoolerNode::switchToInference() {
    for (size_t i = 0; i < poolers_.size(); ++i)
        if (poolers_[i]->getNPrototypes() == 0)
            HZM_THROW(kFile, 280) << "SpatialPoolerNode::switchToInference: "
                                  << "Can't switch to inference, didn't learn anything.";
}

void SpatialPoolerNode::setMode(UInt mode) {
    if (mode == Inference) switchToInference();
    nodeMode = mode;
}

void SpatialPoolerNode::saveState(IWriteBuffer& outBuf) {
    HZM_CHECK(!poolers_.empty(), kFile, 290)
                              << kCtx.save << "Cannot call saveState() before SpatialPoolerNode has been initialized.";
    hzm::OMemStream out;
    out << current_spatial_pooler_node_version_ << " " << initialState_ << " " << (clonedNodes_ ? 1 : 0) << " "
        << (clonedNodes_ ? 1 : nodeCount_) << " " << nodeMode << " " << maxCoincidenceCount_ << " " << maxNAttempts_
        << " " << UInt32(random_.getSeed()) << " ";
    for (size_t i = 0; i < poolers_.size(); ++i) {
        poolers_[i]->saveState(out);
        out << " ";
    }
    outBuf.write(out.data(), hzm::Size(out.size()));
}

// ---- parameters ------------------------------------------------------------------------------

namespace {

template <class F>
Int32 textPerNode(const std::vector<UInt>& nodes, IWriteBuffer& out, F fill) {
    for (UInt node : nodes) {
        hzm::OMemStream s;
        fill(static_cast<std::ostream&>(s), node);
        hzm::MultipleValueWrite(UInt32(s.size()), out, node, s.data());
    }
    return 0;
}

} // namespace

const hzm::NodeTable<SpatialPoolerNode>& SpatialPoolerNode::table() {
    typedef SpatialPoolerNode N;
    namespace access = hzm::access;
    const hzm::ReadFailure itself{0, nullptr, nullptr};
#define SPN_GET(...) [](N & n, IWriteBuffer & out, HZM_NodeSet * ns) -> Int32 __VA_ARGS__
#define SPN_SET(...) [](N & n, const ParameterValue& v) __VA_ARGS__
#define SPN_TEXT(...)                                                                                                  \
    SPN_GET({                                                                                                          \
        return textPerNode(n.answeredNodesOf(ns), out, [&n](std::ostream& s, UInt node) {                              \
            const SparsePooler& p = n.poolerOf(node);                                                                  \
            (void)p;                                                                                                   \
            __VA_ARGS__                                                                                                \
        });                                                                                                            \
    })
#define SPN_UINT(expr)                                                                                                 \
    SPN_GET({                                                                                                          \
        (void)ns;                                                                                                      \
        return out.write(UInt32(expr));                                                                                \
    })
    // A value that cannot be read is refused ("Couldn't set"), never taken as 0.
    const hzm::ReadFailure uintRead{320, "Unable to read an unsigned value: ", ""};
    static const hzm::ParameterDecl<N> parameters[] = {
        {"clonedNodes", HZM_TYPE_UINT32, 1, access::getCreate, "enum: 0, 1", "0",
         "Applicable only when the node is used within a Region. If\ntrue, this specifies that all the nodes in the "
         "region will\nbe clones and will share state.",
         kGetWriteLine, SPN_UINT(n.clonedNodes_ ? 1 : 0), itself, nullptr},
        {"hzm_phaseIndex", HZM_TYPE_UINT32, 1, access::getSet, "", nullptr, "The scheduler phase.", kGetWriteLine,
         SPN_UINT(n.phaseIndex_), uintRead, SPN_SET({ n.phaseIndex_ = v.uint; })},
        {"learningMode", HZM_TYPE_UINT32, 1, access::getSet, "enum: 0, 1", "1",
         "Whether or not this node is in learning mode.\nTurning off learning has the side effect of turning on "
         "inference.",
         kGetWriteLine, SPN_UINT(n.nodeMode == Learning ? 1 : 0), uintRead,
         SPN_SET({ n.setMode(v.uint == 1 ? Learning : Inference); })},
        {"inferenceMode", HZM_TYPE_UINT32, 1, access::getSet, "enum: 0, 1", "0",
         "Whether or not this node is inferring.\nTurning on inference has the side effect of turning off learning.",
         kGetWriteLine, SPN_UINT(n.nodeMode == Inference ? 1 : 0), uintRead,
         SPN_SET({ n.setMode(v.uint == 1 ? Inference : Learning); })},
        {"sparsify", HZM_TYPE_UINT32, 1, access::all, "enum: 0, 1", "0",
         "Whether to sparsify the input vectors or not.", kGetWriteLine, SPN_TEXT({ s << p.getSparsificationMode(); }),
         itself, SPN_SET({
             const UInt mode = SparsePooler::parseSparsificationMode(hzm::firstWord(v.buf));
             for (auto& p : n.poolers_)
                 p->setSparsificationMode(mode);
         })},
        {"spatialPoolerAlgorithm", HZM_TYPE_CHOICE, 1, access::getCreate, "enum: gaussian,kthroot_product", "gaussian",
         "The algorithm to use during inference.", kGetWriteLine, SPN_TEXT({ s << p.getInferenceModeName(); }), itself,
         nullptr},
        {"maxDistance", HZM_TYPE_REAL32, 1, access::getCreate, "interval: [0, ...)", "0",
         "The max distance between a candidate coincidence and a\ncoincidence, within which the candidate will be "
         "considered\nthe same as the coincidence.",
         kGetWriteLine, SPN_TEXT({
             const Real d = p.getMinAcceptDistance();
             s << (d <= hzm::Epsilon ? Real(0) : d);
         }),
         itself, nullptr},
        {"sigma", HZM_TYPE_REAL32, 1, access::getCreate, "interval: (0, ...)", "1.0",
         "Sigma to be used in the radial-basis function in gaussian\ninference mode.", kGetWriteLine,
         SPN_TEXT({ s << p.getSigma(); }), itself, nullptr},
        {"maxCoincidenceCount", HZM_TYPE_UINT32, 1, access::get, "", nullptr,
         "The maximum number of coincidences that can be learnt\nby each node in this node.", kGetWriteLine,
         SPN_UINT(n.maxCoincidenceCount_), itself, nullptr},
        {"coincidenceCount", HZM_TYPE_UINT32, 1, access::get, "", nullptr, "The number of coincidences learned.",
         kGetWriteLine, SPN_TEXT({ s << p.getNPrototypes(); }), itself, nullptr},
        {"coincidenceMatrix", HZM_TYPE_BYTE, 0, access::get, "", nullptr, "The coincidence matrix, as a sparse matrix.",
         kGetWriteLine, SPN_TEXT({ p.getCoincidenceMatrix(s); }), itself, nullptr},
        {"activeOutputCount", HZM_TYPE_UINT32, 1, access::get, "", nullptr,
         "The number of active elements in bottomUpOut.", kGetWriteLine, SPN_TEXT({ s << p.getNPrototypes(); }), itself,
         nullptr},
        {"hzm_enabledNodeSet", HZM_TYPE_BYTE, 0, access::getSet, "", nullptr, "Sets the nodes that are enabled.",
         kGetWriteLine, SPN_GET({
             (void)ns;
             HZM_NodeSet enabled = {UInt32(n.enabledNodes_.size()), n.enabledNodes_.data()};
             for (hzm::NodeSetIterator it(&enabled); !it.atEnd(); it.advance()) {
                 const Int32 res = out.write(UInt32(it.current()));
                 if (res != 0) return res;
             }
             return 0;
         }),
         itself, SPN_SET({
             // A deep copy of the ranges, each checked against the node count.
             n.nodesOf(v.nodeSet, kSet);
             n.enabledNodes_.clear();
             if (v.nodeSet != nullptr && v.nodeSet->ranges != nullptr)
                 n.enabledNodes_.assign(v.nodeSet->ranges, v.nodeSet->ranges + v.nodeSet->count);
         })},
        {"hzm_patchMasks", HZM_TYPE_BYTE, 0, access::getCreate, "", "",
         "The masks that will be used to extract prototypes.", kGetWriteLine,
         SPN_TEXT({ p.getInputMasks().saveState(s); }), itself, nullptr},
        {"hzm_segmentSize", HZM_TYPE_UINT32, 1, access::getCreate, "", "0",
         "The size of the segments for sparsification.", kGetWriteLine, SPN_GET({
             for (UInt node : n.answeredNodesOf(ns)) {
                 const Int32 res = out.write(UInt32(n.poolerOf(node).getSegmentSize()));
                 if (res != 0) return res;
             }
             return 0;
         }),
         itself, nullptr},
        {"hzm_normalize", HZM_TYPE_UINT32, 1, access::all, "enum: 0, 1", "0", "Whether to normalize the inputs or not.",
         kGetWriteLine, SPN_TEXT({ s << (p.getDoNormalization() ? 1 : 0); }), itself, nullptr},
        {"hzm_norm", HZM_TYPE_REAL32, 1, access::getCreate, "interval: [0, ...)", "2",
         "The value to use for normalization.", kGetWriteLine, SPN_TEXT({ s << p.getNorm(); }), itself, nullptr},
        {"hzm_kWinners", HZM_TYPE_UINT32, 1, access::getCreate, "interval: [1, ...)", "1",
         "The number of winners to keep per segment, when using k-winners sparsification mode.", kGetWriteLine,
         SPN_TEXT({ s << p.getKWinners(); }), itself, nullptr},
        {"hzm_minAcceptNorm", HZM_TYPE_REAL32, 1, access::getCreate, "interval: [0, ...)", "0",
         "The min norm that a candidate prototype should have.", kGetWriteLine,
         SPN_TEXT({ s << p.getMinAcceptNorm(); }), itself, nullptr},
        {"hzm_minProtoSum", HZM_TYPE_REAL32, 1, access::getCreate, "interval: [0, ...)", "8",
         "The min sum of the components of a prototype.", kGetWriteLine, SPN_TEXT({ s << p.getMinProtoSum(); }), itself,
         nullptr},
        {"hzm_maxNAttempts", HZM_TYPE_UINT32, 1, access::getCreate, "interval: [0, ...)", "0",
         "The max number of attempts.", kGetWriteLine, SPN_UINT(n.maxNAttempts_), itself, nullptr},
        {"hzm_seed", HZM_TYPE_UINT32, 1, access::getCreate, "interval: [0, ...)", "0",
         "Seed the random number generator used for random coincidence selection. If equal to 0, will be seeded "
         "automatically. Not stored when the node is saved.",
         kGetWriteLine, SPN_GET({
             (void)ns;
             return out.write(Int32(UInt32(n.random_.getSeed())));
         }),
         itself, nullptr},
        {"hzm_acceptanceProbability", HZM_TYPE_REAL64, 1, access::getSet, "interval: (0.0, 1.0]", "1.0",
         "The probability that each node will attempt to learn on each compute iteration. Only applied if cloning is "
         "off. Setting this to something less than 1.0 allows presenting many vectors but only considering a tiny "
         "fraction of them for learning. For example, if the total training input is 100,000 vectors, and the number "
         "of coincidences to be stored must be no more than 100, then this parameter should be set to approximately "
         "100/100,000 = 0.001. This probability is considered before testing for minimum norm, sparsificiation, max "
         "distance and other checks. Applied by drawing a pseudorandom 48-bit fraction between 0 and 1, and "
         "attempting to learn only if the value is less than the parameter value. When set to 1.0 (the default), no "
         "pseudorandom draws occur. Not stored when the node is saved.",
         kGetWriteLine, SPN_GET({
             (void)ns;
             return out.write(Real64(n.acceptanceProbability_));
         }),
         itself, SPN_SET({
             Real64 x = 1.0;
             // Nothing read is refused rather than taken as 1.0.
             const bool valueRead = v.buf.read(x) == 0;
             HZM_CHECK(valueRead, kFile, 419) << "Unable to read the acceptance probability";
             HZM_CHECK(x > (1.0 / double(0x1LL << 48)), kFile, 420)
                            << "Acceptance probability is too small. Fewer samples would be learned than expected.";
             n.acceptanceProbability_ = x;
         })},
    };
#undef SPN_GET
#undef SPN_SET
#undef SPN_TEXT
#undef SPN_UINT
    static const hzm::NodeTable<N> t(kCtx, parameters);
    return t;
}

void SpatialPoolerNode::setParameter(const char* name, hzm::IReadBuffer& buf, HZM_NodeSet* nodeSet) {
    HZM_CHECK(name != NULL, kFile, 433) << kSet << "Invalid parameter name (NULL)";
    try {
        HZM_CHECK(!poolers_.empty(), kFile, 435)
                                  << kSet << "Cannot call setParameter() before SpatialPoolerNode has been initialized";
        const hzm::ParameterDecl<SpatialPoolerNode>* p = table().parameter(name);
        if (p == nullptr || p->set == nullptr) HZM_THROW(kFile, 438) << "Unknown parameter: " << name;
        table().set(*this, name, buf, nodeSet);
    } catch (const std::exception& e) {
        HZM_THROW(kFile, 441) << kSet << "Couldn't set " << name << ": " << e.what();
    }
}

void SpatialPoolerNode::getParameter(const char* name, IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    HZM_CHECK(name != NULL, kFile, 446) << kGet << "Invalid parameter name (NULL)";
    try {
        HZM_CHECK(!poolers_.empty(), kFile, 448)
                                  << kGet << "Cannot call getParameter() before SpatialPoolerNode has been initialized";
        const hzm::ParameterDecl<SpatialPoolerNode>* p = table().parameter(name);
        if (p == nullptr || p->get == nullptr) HZM_THROW(kFile, 451) << "Unknown parameter: " << name;
        table().get(*this, name, out, nodeSet);
    } catch (const std::exception& e) {
        HZM_THROW(kFile, 454) << kGet << "Couldn't retrieve " << name << ": " << e.what();
    }
}

void SpatialPoolerNode::execute(hzm::IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet*) {
    hzm::IReadBuffer* first = args.next();
    const std::string command = first != nullptr ? hzm::firstWord(*first) : std::string();
    HZM_THROW(kFile, 461) << "SpatialPoolerNode::execute: "
                          << "Unknown command: " << command;
}

// ---- spec ------------------------------------------------------------------------------------

HZM_NodeSpec* SpatialPoolerNode::getNodeSpec() {
    hzm::NodeSpecBuilder b(
        "SpatialPoolerNode",
        "The spatial pooler finds spatial coincidences patterns between the outputs from its\nchildren. It stores an "
        "optionally sparse representation of those spatial coincidences.\nThe spatial pooler has two modes of "
        "operation: \"learning\" and \"inference\".\nIn \"learning\" mode, it learns relevant coincidence patterns, "
        "and in\n\"inference\" mode, it produces an output by comparing the input\npattern against all the stored "
        "patterns. The output is a vector that represents\nthe degree of match of the input pattern to all the "
        "stored patterns.\nThe spatial pooler is controlled by the parameters below.\nAdditional documentation is "
        "available in PoolerReference.pdf, located in $HZM/share/docs.",
        1);
    b.addInput("bottomUpIn", "The input to this node from children nodes.\nThis input is a vector of reals.");
    b.addInput("topDownIn", "The input to this node from nodes above. It is a vector of reals.");
    b.addOutput("bottomUpOut",
                "The bottom-up output of this node. It is a vector of reals.\nIn learning mode, it is zero (there is "
                "no output).\nIn inference mode, it returns an approximation of the input\nvector using radial basis "
                "functions centered on each learned\ncoincidence. There are therefore as many elements\nin "
                "bottomUpOut as there are coincidences stored in the\nSpatialPooler.");
    b.addOutput("topDownOut", "The top-down output of this node is a vector or reals.\n");
    table().addTo(b);
    return b.getSpec();
}
