/*
 * Implements the spatial pooler node on top of the shared pooler-node base. createInitialState
 * turns creation parameters into a state text, and init, through the base's loadState, reads it
 * back with readHeader and makePooler. serve and checkBuilt then check the poolers against the
 * linked ports and derive each pooler's learning limit. compute learns or infers for each enabled
 * node, depending on nodeMode and phaseIndex_, and saveState writes the same header layout
 * readHeader reads. One generator seeds each pooler at load and makes the acceptance draws in
 * compute, and a static parameter table carries every getter and setter.
 */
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

// The tag of every created and saved state; readHeader also takes the two older tags, and only the
// 1.6 one has no seed field.
const std::string current_spatial_pooler_node_version_ = "SpatialPoolerNode_1.8";

namespace {

const char* const kFile = "SpatialPoolerNode";
const char* const kInit = "SpatialPoolerNode, in init: ";
const char* const kSet = "SpatialPoolerNode, while setting parameter: ";
const char* const kGet = "SpatialPoolerNode, while getting parameter: ";
const hzm::NodeContext kCtx("SpatialPoolerNode");

// Given to every parameter entry as its get failure line.
const Int32 kGetWriteLine = 690;

} // namespace

// Until init commits a state there are no poolers, and the generator is seeded from std::rand();
// an acceptance probability of 1.0 means compute makes no acceptance draws.
SpatialPoolerNode::SpatialPoolerNode()
    : nodeMode(Learning), maxNAttempts_(0), maxCoincidenceCount_(0), acceptanceProbability_(1.0),
      random_(UInt64(std::rand())) {}

SpatialPoolerNode::~SpatialPoolerNode() {}

const PoolerNodeSite& SpatialPoolerNode::site() {
    // Bundles this file's name and contexts with the report lines the base's shared checks use for
    // node count, missing state, node index and the save write.
    static const PoolerNodeSite s{kFile, kInit, kSet, kGet, 140, 145, 223, 296, kCtx.save.c_str()};
    return s;
}

// The square root of the node count, raised to at least 32 but never above the node count: 100
// nodes give 10, raised to 32; 4096 nodes give 64; for 10 nodes, 32 is cut back to 10.
UInt SpatialPoolerNode::defaultMaxNAttempts(UInt nodeCount) {
    const Real s = std::sqrt(Real(nodeCount));
    return UInt(std::min(std::max(s, Real(32)), Real(nodeCount)));
}

// ---- creation --------------------------------------------------------------------------------

Int32 SpatialPoolerNode::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    // Any std::exception thrown in here, including a failed check, ends as -1 from the catch below
    // rather than escaping.
    try {
        HZM_ParameterMap* params = info->getParameters(info->handle);
        HZM_CHECK(params != NULL, kFile, 62) << "SpatialPoolerNode::createInitialState: no creation parameters";
        HZM_LayoutMap* layouts = info->getInputLayouts ? info->getInputLayouts(info->handle) : nullptr;
        // Without a layout map the creation stands for a single node.
        UInt N = layouts != nullptr ? layouts->getNodeCount(layouts->handle) : 1;
        // A layout that gives no node has no share of the output to divide.
        HZM_CHECK(N > 0, kFile, 66) << "SpatialPoolerNode::createInitialState: the layout gives 0 nodes";
        const HZM_NodeLayout* l = layouts != nullptr ? layouts->get(layouts->handle, "bottomUpIn") : nullptr;
        // W is the input width one node reads: the whole input when there is no layout map,
        // otherwise the sum of every second value from index 1 of node 0's bottomUpIn ranges, and
        // 0 when the layout has no such entry; ranges {0, 4, 10, 6} with count 2 give 4 + 6 = 10.
        UInt64 W = 0;
        // One node with a layout reads the input its layout names: the whole input might reach past it.
        if (N == 1 && layouts == nullptr) {
            W = hzm::getInputWidth(info);
        } else if (l != nullptr) {
            for (UInt k = 0; k < l[0].count; ++k)
                W += l[0].ranges[2 * k + 1];
        }
        // Each node's share of the output, rounded down: 100 outputs over 4 nodes give 25, and 10
        // over 4 give 2.
        const UInt maxCoincidenceCount = hzm::getOutputWidth(info) / N;

        // The masks are parsed from one text, the segment size first, then either the given
        // hzm_patchMasks text or a default whose last value is the input width, with a width of 0
        // written as 1.
        hzm::OMemStream masksText;
        UInt segmentSize = hzm::readUIntParameter(params, "hzm_segmentSize");
        // 0 asks for the default taken from the input layout or the child sizes.
        if (segmentSize == 0) segmentSize = defaultSegmentSize(info);
        masksText << segmentSize << " ";
        const std::string masks = hzm::readStringParameter(params, "hzm_patchMasks");
        if (masks.empty())
            masksText << " 1 1 0 " << std::max<UInt64>(W, 1) << " ";
        else
            masksText << masks;
        SparsePoolerInputMasks inputMasks;
        hzm::IMemStream masksIn(masksText.data(), masksText.size());
        // Parsing the masks here lets the extent check below run before any pooler exists.
        inputMasks.readState(masksIn);
        // The pieces must lie within the input they cut.
        const bool masksWithinInput = inputMasks.inputExtent() <= std::max<UInt64>(W, 1);
        HZM_CHECK(masksWithinInput, kFile, 92)
            << "SpatialPoolerNode::createInitialState: the masks reach input "
            << "position " << inputMasks.inputExtent() << " - Should be within the " << std::max<UInt64>(W, 1)
            << " inputs of a node";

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
        // Beyond the 32-bit range a setting would be saved as "inf", which no state reader takes back.
        const bool settingsFinite = std::isfinite(maxDistance) && std::isfinite(sigma) && std::isfinite(minProtoSum) &&
                                    std::isfinite(minAcceptNorm) && std::isfinite(norm);
        HZM_CHECK(settingsFinite, kFile, 104)
            << "SpatialPoolerNode::createInitialState: Invalid settings: maxDistance " << maxDistance << ", sigma "
            << sigma << ", hzm_minProtoSum " << minProtoSum << ", hzm_minAcceptNorm " << minAcceptNorm << ", hzm_norm "
            << norm << " - Should be finite";
        // maxDistance is raised to at least hzm::Epsilon, so a setting of 0 is stored as Epsilon;
        // the maxDistance getter reports anything at or below Epsilon as 0 again.
        SparsePooler pooler(inputMasks, normalize, norm, sparsificationMode, inferenceMode, kWinners, 1.0f,
                            std::max(maxDistance, hzm::Epsilon), minAcceptNorm, minProtoSum, sigma);

        // 0 means the default cap derived from the node count.
        UInt maxNAttempts = hzm::readUIntParameter(params, "hzm_maxNAttempts");
        if (maxNAttempts == 0) maxNAttempts = defaultMaxNAttempts(N);
        const UInt seed = hzm::readUIntParameter(params, "hzm_seed");
        // Written exactly as given; readHeader treats only 1 as cloned.
        const UInt cloned = hzm::readUIntParameter(params, "clonedNodes");

        // The header fields in readHeader's order: tag, initial-state flag 1, cloned flag, pooler
        // count 1, mode 0 (Learning), coincidence cap, attempt cap and seed, then a single
        // pooler's state. Because the initial-state flag is set, loadState copies that one pooler
        // to every node when the nodes are not clones.
        hzm::OMemStream out;
        out << current_spatial_pooler_node_version_ << " "
            << "1 " << cloned << " "
            << "1 "
            << "0 " << maxCoincidenceCount << " " << maxNAttempts << " " << seed << " ";
        pooler.saveState(out);
        return writeCreatedState(state, out);
    } catch (const std::exception& e) {
        // The caller sees only -1; the reason goes to standard error.
        std::cerr << "SpatialPoolerNode() - createInitialState(): " << e.what();
        return -1;
    }
}

// ---- init, compute, save ---------------------------------------------------------------------

void SpatialPoolerNode::readHeader(std::istream& in, Loaded& loaded) {
    std::string tag;
    UInt clonedNodes = 0, poolerCount = 0;
    UInt mode = 2, maxCoincidenceCount = 0, maxNAttempts = 0;
    in >> tag;
    // Only the tags 1.6 to 1.8 are accepted; any other tag stops init.
    if (tag != "SpatialPoolerNode_1.6" && tag != "SpatialPoolerNode_1.7" && tag != "SpatialPoolerNode_1.8")
        HZM_CHECK(0 == 1, kFile, 154) << "SpatialPoolerNode: Wrong file format: " << tag;
    in >> loaded.initialState >> clonedNodes >> poolerCount >> mode >> maxCoincidenceCount >> maxNAttempts;
    UInt64 seed = 0;
    // A 1.6 state has no seed field, so its generator starts from seed 0.
    if (tag != "SpatialPoolerNode_1.6") in >> seed;
    // One check covers every header read, including a header that is short or not numeric.
    HZM_CHECK(!in.fail(), kFile, 158) << kInit << "Unreadable state header";
    (void)poolerCount;
    // The state carries the seed's low 32 bits: a wider one would not come back.
    HZM_CHECK(seed <= 4294967295u, kFile, 159) << kInit << "Invalid seed: " << seed << " - Should be < 4294967296";
    {
        // The checks run on copies, and the remaining loaded fields are set only after both checks
        // pass.
        const UInt nodeMode = mode;
        HZM_CHECK(nodeMode == Learning || nodeMode == Inference, kFile, 163)
            << "SpatialPoolerNode, in init: "
            << "Expected 0 (Learning) or 1 (Inference) for nodeMode, got: " << nodeMode;
    }
    {
        const UInt maxNAttempts_ = maxNAttempts;
        HZM_CHECK(maxNAttempts_ > 0, kFile, 168)
            << "SpatialPoolerNode, in init: "
            << "Expected value > 0 for max n attempts";
    }
    // Only a flag of exactly 1 makes clones; any other value gives one pooler per node.
    loaded.cloned = clonedNodes == 1;
    loaded.mode = mode;
    loaded.maxCoincidenceCount = maxCoincidenceCount;
    loaded.maxNAttempts = maxNAttempts;
    // This generator supplies makePooler's per-pooler seeds and becomes random_ when the state is
    // committed.
    loaded.random = Random(seed);
}

std::unique_ptr<SparsePooler> SpatialPoolerNode::makePooler(std::istream& in, const Ports&, Loaded& loaded) {
    // Each pooler built takes the next 32-bit draw from the loaded generator, so the build order
    // decides which pooler gets which seed; the copies made from an initial state take fresh draws
    // too.
    return std::unique_ptr<SparsePooler>(new SparsePooler(in, loaded.random.drawUInt32(4294967295u)));
}

// Checks under the given serving mode that bottomUpIn and bottomUpOut are linked, that each node's
// masks fit its input and that its pooler's prototypes fit its output, and leaves the learning
// limits in p.learnLimits. The top-down ports are not required here; compute checks them only when
// top-down inference runs.
void SpatialPoolerNode::serve(Ports& p, const Poolers& poolers, bool cloned, UInt maxCoincidenceCount,
                              hzm::Serving serving) {
    {
        const hzm::IInput* const bottomUpIn_ = p.bottomUpIn;
        const hzm::IOutput* const bottomUpOut_ = p.bottomUpOut;
        HZM_SERVES(serving, bottomUpIn_ != NULL, kFile, 193) << "SpatialPoolerNode::init: bottomUpIn_ not linked.";
        HZM_SERVES(serving, bottomUpOut_ != NULL, kFile, 194) << "SpatialPoolerNode::init: bottomUpOut_ not linked.";
    }
    // One limit per pooler, starting at the coincidence cap, so a shared pooler ends with the
    // minimum over all nodes. With a cap of 25 and node outputs of 30, 20 and 25, the shared limit
    // is 20, while separate poolers would get 25, 20 and 25.
    std::vector<UInt> limits(poolers.size(), maxCoincidenceCount);
    for (UInt n = 0; n < p.nodeCount; ++n) {
        // Without clones this indexes a pooler per node: loadState builds one per node, and
        // keptStateServedBy compares node counts before this can run.
        const SparsePooler& sp = *poolers[cloned ? 0 : n];
        checkInput(sp, *p.bottomUpIn, n, kInit, serving);
        const UInt prototypes = sp.getNPrototypes();
        const UInt room = UInt(p.bottomUpOut->end(Int32(n)) - p.bottomUpOut->begin(Int32(n)));
        HZM_SERVES(serving, prototypes <= room, kFile, 204)
            << kInit << "Node " << n << " holds " << prototypes << " prototypes - Should be at most its " << room
            << " outputs";
        // A pooler learns no more than every node it serves can show.
        UInt& limit = limits[cloned ? 0 : n];
        limit = std::min(limit, room);
    }
    // The limits travel with the ports and reach learnLimits_ only when takePorts commits them.
    p.learnLimits.swap(limits);
}

void SpatialPoolerNode::checkBuilt(Ports& p, Loaded& loaded) {
    // Runs on loaded's poolers, not poolers_, so nothing of the node itself changes here.
    serve(p, loaded.poolers, loaded.cloned, loaded.maxCoincidenceCount, hzm::Serving::load);
    // A state saved in inference must still have something to infer with.
    if (loaded.mode == Inference) checkLearned(loaded.poolers);
}

// The generator is not drawn from: the kept poolers and their seeds stay as they were.
bool SpatialPoolerNode::keptPoolersServedBy(Ports& p) const {
    // The limits derived for the kept poolers replace learnLimits_ when these ports are taken.
    serve(p, poolers_, clonedNodes_, maxCoincidenceCount_, hzm::Serving::keep);
    return true;
}

void SpatialPoolerNode::takePorts(Ports& p) noexcept {
    takeBasePorts(p);
    // A swap, not a copy: the ports end up holding the previous limits.
    learnLimits_.swap(p.learnLimits);
}

void SpatialPoolerNode::commitLoaded(Loaded& loaded) noexcept {
    nodeMode = loaded.mode;
    maxCoincidenceCount_ = loaded.maxCoincidenceCount;
    maxNAttempts_ = loaded.maxNAttempts;
    // The generator carries on from where makePooler's draws left it.
    random_ = loaded.random;
}

void SpatialPoolerNode::checkInput(const SparsePooler& p, hzm::IInput& input, UInt n, const char* context,
                                   hzm::Serving serving) {
    // The width counts from element 0 of the node's input to its end; a mask extent equal to the
    // width still fits.
    const UInt64 width = UInt64(input.end(Int32(n)) - input.begin(Int32(n), 0));
    const bool masksWithinInput = p.getInputMasks().inputExtent() <= width;
    HZM_SERVES(serving, masksWithinInput, kFile, 214)
        << context << "The masks of node " << n << " reach input position " << p.getInputMasks().inputExtent()
        << " - Should be within its " << width << " inputs";
}

void SpatialPoolerNode::compute() {
    HZM_CHECK(!poolers_.empty(), kFile, 237)
        << kCtx.compute << "Cannot call compute() before SpatialPoolerNode has been initialized.";
    // An init refused on ports that cannot serve the poolers left none.
    HZM_CHECK(bottomUpIn_ != NULL && bottomUpOut_ != NULL, kFile, 239)
        << kCtx.compute << "Cannot call compute() before SpatialPoolerNode has been initialized.";
    // The enabled set is read again on every call, so a change to hzm_enabledNodeSet applies from
    // the next compute.
    const HZM_NodeSet enabled = enabledSet();
    const char* const context = kCtx.compute.c_str();
    // Cloned learning has its own path, with one shared pooler, one limit check and at most one
    // acceptance draw per call, and nodes offered through offerDrawnNodes with maxNAttempts_ as
    // the attempt cap.
    if (nodeMode == Learning && clonedNodes_) {
        SparsePooler& p = *poolers_[0];
        // Once the shared pooler reaches its limit, compute returns before any node index is
        // checked.
        if (p.getNPrototypes() >= learnLimits_[0]) return;
        nodesInto(&enabled, context, candidates_);
        // Every candidate is checked before offerDrawnNodes can learn from any of them.
        checkLearnable(candidates_);
        // A single draw decides for the whole call; at a probability of 1.0 or above no draw is
        // made and the generator's sequence is left as it was.
        if (acceptanceProbability_ < 1.0 && random_.drawReal64() > acceptanceProbability_) return;
        // The callback checks the offered node's masks against its input, then returns the shared
        // pooler's learn result for that node's input.
        offerDrawnNodes(candidates_, maxNAttempts_, random_, [&](UInt node) {
            checkInput(p, *bottomUpIn_, node, context);
            return p.learn(bottomUpIn_->begin(Int32(node), 0));
        });
        return;
    }
    // The node list is kept from call to call: no allocation per compute.
    nodesInto(&enabled, context, candidates_);
    // In learning, every enabled node is checked before any pooler learns; inference skips these
    // checks.
    if (nodeMode == Learning) checkLearnable(candidates_);
    for (UInt n : candidates_) {
        // When the nodes are clones, poolerOf maps every node to pooler 0, so cloned inference
        // runs that one pooler once per enabled node.
        SparsePooler& p = poolerOf(n);
        checkInput(p, *bottomUpIn_, n, context);
        if (nodeMode == Learning) {
            // A pooler at its limit makes no acceptance draw, so which draws are taken depends on
            // which nodes are still learning.
            if (p.getNPrototypes() >= learnLimits_[n]) continue;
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
            // topDown is given only the start of topDownOut, so topDownOut must be at least as
            // long as this node's bottomUpIn.
            const bool outputRoom = topDownOut_->end(Int32(n)) - z >= xEnd - x;
            HZM_CHECK(outputRoom, kFile, 271)
                << kCtx.compute << "topDownOut of node " << n << " is shorter than its bottomUpIn";
            p.topDown(x, xEnd, topDownIn_->begin(Int32(n), 0), topDownIn_->end(Int32(n)), z);
        }
    }
}

// Pre-checks a learning pass. For each node whose pooler is below its limit and whose masks fit,
// the pooler's own checkLearnable examines the input. Nodes whose masks do not fit are left to the
// second loop, where checkInput reports them.
void SpatialPoolerNode::checkLearnable(const std::vector<UInt>& nodes) {
    for (UInt n : nodes) {
        SparsePooler& p = poolerOf(n);
        if (p.getNPrototypes() >= learnLimits_[clonedNodes_ ? 0 : n]) continue;
        // An input its masks do not fit is refused where it is learned.
        const UInt64 width = UInt64(bottomUpIn_->end(Int32(n)) - bottomUpIn_->begin(Int32(n), 0));
        if (p.getInputMasks().inputExtent() > width) continue;
        p.checkLearnable(bottomUpIn_->begin(Int32(n), 0));
    }
    // Every node's masks fit its input before any node learns.
    for (UInt n : nodes)
        checkInput(poolerOf(n), *bottomUpIn_, n, kCtx.compute.c_str());
}

// Any pooler without a prototype stops the switch; from init, the message still names
// switchToInference.
void SpatialPoolerNode::checkLearned(const Poolers& poolers) {
    for (size_t i = 0; i < poolers.size(); ++i)
        if (poolers[i]->getNPrototypes() == 0)
            HZM_THROW(kFile, 280) << "SpatialPoolerNode::switchToInference: "
                                  << "Can't switch to inference, didn't learn anything.";
}

void SpatialPoolerNode::switchToInference() {
    checkLearned(poolers_);
}

// The check comes before the assignment, so a refused switch leaves the mode as it was; a switch
// to Learning is never checked.
void SpatialPoolerNode::setMode(UInt mode) {
    if (mode == Inference) switchToInference();
    nodeMode = mode;
}

// Writes the header readHeader reads for the current tag: the initial-state flag (0 once a state
// has been committed), the cloned flag as 0 or 1, the pooler count, mode, both caps and the seed
// cut to 32 bits, which readHeader's range check accepts, then each pooler's state followed by a
// space.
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
    writeState(outBuf, out);
}

// ---- parameters ------------------------------------------------------------------------------

const hzm::NodeTable<SpatialPoolerNode>& SpatialPoolerNode::table() {
    typedef SpatialPoolerNode N;
    namespace access = hzm::access;
    // A value that cannot be read is refused ("Couldn't set"), never taken as 0.
    const hzm::ReadFailure uintRead{320, "Unable to read an unsigned value: ", ""};
    // Built once, on the first table() call. The learningMode and inferenceMode setters map only 1
    // to their own mode and any other value to the opposite one. The sparsify setter changes every
    // pooler, whatever node set the call names. Text getters answer only the first node of a
    // cloned set.
    static const hzm::ParameterDecl<N> parameters[] = {
        hzm::param<N>("clonedNodes")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getCreate)
            .constraints("enum: 0, 1")
            .defaultValue("0")
            .description(
                "Applicable only when the node is used within a Region. If\ntrue, this specifies that all the nodes "
                "in the region will\nbe clones and will share state.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_UINT(n.clonedNodes_ ? 1 : 0)),
        hzm::param<N>("hzm_phaseIndex")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("")
            .description("The scheduler phase.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_UINT(n.phaseIndex_))
            .readFailure(uintRead)
            .setter(POOLER_NODE_SET({ n.phaseIndex_ = v.uint; })),
        hzm::param<N>("learningMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .defaultValue("1")
            .description(
                "Whether or not this node is in learning mode.\nTurning off learning has the side effect of turning on "
                "inference.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_UINT(n.nodeMode == Learning ? 1 : 0))
            .readFailure(uintRead)
            .setter(POOLER_NODE_SET({ n.setMode(v.uint == 1 ? Learning : Inference); })),
        hzm::param<N>("inferenceMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .defaultValue("0")
            .description(
                "Whether or not this node is inferring.\nTurning on inference has the side effect of turning off "
                "learning.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_UINT(n.nodeMode == Inference ? 1 : 0))
            .readFailure(uintRead)
            .setter(POOLER_NODE_SET({ n.setMode(v.uint == 1 ? Inference : Learning); })),
        hzm::param<N>("sparsify")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("enum: 0, 1")
            .defaultValue("0")
            .description("Whether to sparsify the input vectors or not.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getSparsificationMode(); }))
            .setter(POOLER_NODE_SET({
                const UInt mode = SparsePooler::parseSparsificationMode(hzm::firstWord(v.buf));
                for (auto& p : n.poolers_)
                    p->setSparsificationMode(mode);
            })),
        hzm::param<N>("spatialPoolerAlgorithm")
            .type(HZM_TYPE_CHOICE)
            .count(1)
            .access(access::getCreate)
            .constraints("enum: gaussian,kthroot_product")
            .defaultValue("gaussian")
            .description("The algorithm to use during inference.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getInferenceModeName(); })),
        hzm::param<N>("maxDistance")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [0, ...)")
            .defaultValue("0")
            .description(
                "The max distance between a candidate coincidence and a\ncoincidence, within which the candidate will "
                "be considered\nthe same as the coincidence.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({
                const Real d = p.getMinAcceptDistance();
                s << (d <= hzm::Epsilon ? Real(0) : d);
            })),
        hzm::param<N>("sigma")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: (0, ...)")
            .defaultValue("1.0")
            .description("Sigma to be used in the radial-basis function in gaussian\ninference mode.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getSigma(); })),
        hzm::param<N>("maxCoincidenceCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("")
            .description("The maximum number of coincidences that can be learnt\nby each node in this node.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_UINT(n.maxCoincidenceCount_)),
        hzm::param<N>("coincidenceCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("")
            .description("The number of coincidences learned.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getNPrototypes(); })),
        hzm::param<N>("coincidenceMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("The coincidence matrix, as a sparse matrix.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ p.getCoincidenceMatrix(s); })),
        hzm::param<N>("activeOutputCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("")
            .description("The number of active elements in bottomUpOut.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getNPrototypes(); })),
        hzm::param<N>("hzm_enabledNodeSet")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::getSet)
            .constraints("")
            .description("Sets the nodes that are enabled.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({
                (void)ns;
                const HZM_NodeSet enabled = n.enabledSet();
                for (hzm::NodeSetIterator it(&enabled); !it.atEnd(); it.advance()) {
                    // Every enabled node index is written as one UInt32, whatever node set the
                    // call gives; the first failed write ends the list and returns its code.
                    const Int32 res = out.write(UInt32(it.current()));
                    if (res != 0) return res;
                }
                return 0;
            }))
            .setter(POOLER_NODE_SET({ n.setEnabledNodes(v.nodeSet); })),
        hzm::param<N>("hzm_patchMasks")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::getCreate)
            .constraints("")
            .defaultValue("")
            .description("The masks that will be used to extract prototypes.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ p.getInputMasks().saveState(s); })),
        hzm::param<N>("hzm_segmentSize")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getCreate)
            .constraints("")
            .defaultValue("0")
            .description("The size of the segments for sparsification.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({ return n.writeSegmentSizes(out, ns); })),
        hzm::param<N>("hzm_normalize")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("enum: 0, 1")
            .defaultValue("0")
            .description("Whether to normalize the inputs or not.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << (p.getDoNormalization() ? 1 : 0); })),
        hzm::param<N>("hzm_norm")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [0, ...)")
            .defaultValue("2")
            .description("The value to use for normalization.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getNorm(); })),
        hzm::param<N>("hzm_kWinners")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [1, ...)")
            .defaultValue("1")
            .description("The number of winners to keep per segment, when using k-winners sparsification mode.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getKWinners(); })),
        hzm::param<N>("hzm_minAcceptNorm")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [0, ...)")
            .defaultValue("0")
            .description("The min norm that a candidate prototype should have.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getMinAcceptNorm(); })),
        hzm::param<N>("hzm_minProtoSum")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [0, ...)")
            .defaultValue("8")
            .description("The min sum of the components of a prototype.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getMinProtoSum(); })),
        hzm::param<N>("hzm_maxNAttempts")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [0, ...)")
            .defaultValue("0")
            .description("The max number of attempts.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_UINT(n.maxNAttempts_)),
        hzm::param<N>("hzm_seed")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [0, ...)")
            .defaultValue("0")
            .description(
                "Seed the random number generator used for random coincidence selection. If equal to 0, will be seeded "
                "automatically. Not stored when the node is saved.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({
                (void)ns;
                return out.write(Int32(UInt32(n.random_.getSeed())));
            })),
        hzm::param<N>("hzm_acceptanceProbability")
            .type(HZM_TYPE_REAL64)
            .count(1)
            .access(access::getSet)
            .constraints("interval: (0.0, 1.0]")
            .defaultValue("1.0")
            .description(
                "The probability that each node will attempt to learn on each compute iteration. Only applied if "
                "cloning is off. Setting this to something less than 1.0 allows presenting many vectors but only "
                "considering a tiny fraction of them for learning. For example, if the total training input is "
                "100,000 vectors, and the number of coincidences to be stored must be no more than 100, then this "
                "parameter should be set to approximately 100/100,000 = 0.001. This probability is considered before "
                "testing for minimum norm, sparsificiation, max distance and other checks. Applied by drawing a "
                "pseudorandom 48-bit fraction between 0 and 1, and attempting to learn only if the value is less than "
                "the parameter value. When set to 1.0 (the default), no pseudorandom draws occur. Not stored when the "
                "node is saved.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({
                (void)ns;
                return out.write(Real64(n.acceptanceProbability_));
            }))
            .setter(POOLER_NODE_SET({
                Real64 x = 1.0;
                // Nothing read is refused rather than taken as 1.0.
                const bool valueRead = v.buf.read(x) == 0;
                HZM_CHECK(valueRead, kFile, 419) << "Unable to read the acceptance probability";
                HZM_CHECK(x > (1.0 / double(0x1LL << 48)), kFile, 420)
                    << "Acceptance probability is too small. Fewer samples would be learned than expected.";
                n.acceptanceProbability_ = x;
            })),
    };
    // The one table that setParameter, getParameter and getNodeSpec all go through.
    static const hzm::NodeTable<N> t(kCtx, parameters);
    return t;
}

void SpatialPoolerNode::setParameter(const char* name, hzm::IReadBuffer& buf, HZM_NodeSet* nodeSet) {
    // A null name is refused before the try, so its message is not wrapped in "Couldn't set".
    HZM_CHECK(name != NULL, kFile, 433) << kSet << "Invalid parameter name (NULL)";
    try {
        HZM_CHECK(!poolers_.empty(), kFile, 435)
            << kSet << "Cannot call setParameter() before SpatialPoolerNode has been initialized";
        const hzm::ParameterDecl<SpatialPoolerNode>* p = table().parameter(name);
        // A name the table lacks, or one without a setter, is reported as unknown; like any
        // failure inside the try, it is thrown again with the parameter name in front.
        if (p == nullptr || p->set == nullptr) HZM_THROW(kFile, 438) << "Unknown parameter: " << name;
        table().set(*this, name, buf, nodeSet);
    } catch (const std::exception& e) {
        HZM_THROW(kFile, 441) << kSet << "Couldn't set " << name << ": " << e.what();
    }
}

void SpatialPoolerNode::getParameter(const char* name, IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    // Mirrors setParameter: a null name is refused unwrapped, and a parameter without a getter
    // counts as unknown.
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
    // The node takes no commands: every call throws, naming the first word of the first argument,
    // or nothing when there is none.
    const std::string command = first != nullptr ? hzm::firstWord(*first) : std::string();
    HZM_THROW(kFile, 461) << "SpatialPoolerNode::execute: "
                          << "Unknown command: " << command;
}

// ---- spec ------------------------------------------------------------------------------------

HZM_NodeSpec* SpatialPoolerNode::getNodeSpec() {
    // The spec holds the node's description, its two inputs and two outputs, and every parameter
    // in the table with its access and default.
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
