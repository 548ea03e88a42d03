/*
 * Runs the temporal pooling stage for a runtime node: one Grouper per node, or a single Grouper
 * shared by all nodes when they are clones, each learning transitions between the winning
 * bottom-up inputs and later grouping them. Creation writes a state header followed by a Grouper
 * state, and init reads them back through the PoolerNodeBase hooks readHeader, makePooler,
 * checkBuilt, takePorts and commitLoaded. In learning, compute records each enabled node's winner
 * in its grouper's TAM and takes the whole call back on failure; switching to inference replays
 * any cached winners, runs splitting rounds and groups. Grouper-wide changes run on clones through
 * onCopiesOf, so a grouper whose work fails is left as it was. A static table serves parameters
 * and commands, and sampleFromGroup and predict bound their answer size and total work before
 * producing anything.
 */
#include "plugins/pallidex/TemporalPoolerNode.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/NodeSpecBuilder.hpp"
#include "hzm/common/helpers.hpp"

using hzm::Grouper;
using hzm::IWriteBuffer;
using hzm::ParameterValue;

// Written at the head of every created or saved state; readHeader also takes the older tag
// TemporalPoolerNode_1.6 as this same format.
const std::string current_temporal_pooler_node_version_ = "TemporalPoolerNode_1.8";

namespace {

// kFile tags every check and throw here; the three prefixes open the messages of init,
// setParameter and getParameter, and kCtx supplies the compute, exec and save prefixes.
const char* const kFile = "TemporalPoolerNode";
const char* const kInit = "TemporalPoolerNode, in init: ";
const char* const kSet = "TemporalPoolerNode, while setting parameter: ";
const char* const kGet = "TemporalPoolerNode, while getting parameter: ";
const hzm::NodeContext kCtx("TemporalPoolerNode");

// The line of the table's check on a getter's write result.
const Int32 kGetWriteLine = 690;

// The group count, then each group's TBI cell outputs for history tbi: their count and values.
void writeTBICellOutputs(std::ostream& s, hzm::Grouper& p, UInt tbi) {
    // The group count leads so a reader knows how many per-group records follow; setTBICellOutputs
    // reads this same layout back.
    s << p.getNGroups();
    for (UInt i = 0; i < p.getNGroups(); ++i) {
        // Each group's vector is taken for the given TBI index, which in a shared grouper selects
        // the node's own TBI set.
        const std::vector<Real>& c = p.getTBICellOutputs(tbi, i);
        s << "\n" << c.size() << " ";
        for (size_t e = 0; e < c.size(); ++e)
            s << c[e] << " ";
    }
}

} // namespace

// Until init commits, the node is in learning with one group and one output per node, no reset
// input, iteration 1 and caching off; commitLoaded resets the iteration and caching again.
TemporalPoolerNode::TemporalPoolerNode()
    : mode_(Learning), maxNGroups_(1), outputsPerNode_(1), resetIn_(nullptr), iteration_(1), cacheHOT_(false) {}

TemporalPoolerNode::~TemporalPoolerNode() {}

// Bundles the file tag and message prefixes with the other values PoolerNodeBase reads from
// site(); the function-local static is built once on first call and shared by every instance.
const PoolerNodeSite& TemporalPoolerNode::site() {
    static const PoolerNodeSite s{kFile, kInit, kSet, kGet, 184, 150, 238, 382, kCtx.save.c_str()};
    return s;
}

// ---- creation --------------------------------------------------------------------------------

namespace {

// The state stores the group count as a signed number; a larger one would not come back.
const UInt kMaxGroupCount = 2147483647u;

// The largest model complexity a state reader takes back.
bool complexityFits(Real c) {
    // fabs takes both signs, so -1e39 fails just as 1e39 does; a NaN fails because every
    // comparison with it is false, and an infinity exceeds the bound.
    return std::fabs(double(c)) <= 3.4e38;
}

} // namespace

// Builds a fresh Grouper from the creation parameters and writes the state init later reads: a
// header of tag, initial-state flag 1, clonedNodes, grouper count 1, mode 0 for learning and the
// requested group count, then the Grouper's own state. Every failed check or read throws inside
// the try and ends as a message on stderr and a return of -1.
Int32 TemporalPoolerNode::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    try {
        HZM_ParameterMap* params = info->getParameters(info->handle);
        // Without a parameter map nothing can be read, so the refusal comes before any read.
        HZM_CHECK(params != NULL, kFile, 62) << "TemporalPoolerNode::createInitialState: no creation parameters";
        const std::string algorithm = hzm::readStringParameter(params, "temporalPoolerAlgorithm");
        const UInt windowCount = hzm::readUIntParameter(params, "sequencerWindowCount");
        const UInt windowLength = hzm::readUIntParameter(params, "sequencerWindowLength");
        const Real complexity = hzm::readRealParameter(params, "sequencerModelComplexity");
        HZM_CHECK(complexityFits(complexity), kFile, 64)
            << "TemporalPoolerNode::createInitialState: Invalid sequencerModelComplexity: " << complexity
            << " - Should be finite and at most 3.4e38 in size";
        // Read as a signed value so that -1, the low end the maxPerStage parameter allows, passes
        // through.
        const Int32 maxPerStage = hzm::readIntParameter(params, "hzm_sequencer_maxPerStage");
        const UInt maxSplits = hzm::readUIntParameter(params, "hzm_sequencer_maxCoincidenceSplitsPerRound");
        const UInt handleSelf = hzm::readUIntParameter(params, "hzm_sequencer_handleSelfTransitions");
        // Splitting rounds fall at multiples of the window length, so a length of 0 has none to offer.
        HZM_CHECK(windowLength > 0 || windowCount == 0, kFile, 71)
            << "TemporalPoolerNode::createInitialState: Invalid sequencerWindowLength: 0 - Should be > 0 "
            << "when sequencerWindowCount is " << windowCount;

        // The flag is kept as a UInt and checked to be 0 or 1 before it becomes the bool the
        // Grouper takes.
        const UInt iRescaleTBI = hzm::readUIntParameter(params, "hzm_rescaleTBI");
        HZM_CHECK((iRescaleTBI == 0) || (iRescaleTBI == 1), kFile, 76);

        Real penalty = hzm::readRealParameter(params, "hzm_largeGroupPenalty");
        // -1 means no explicit penalty: equalizeGroupSize then picks 10 when set and 1 when not,
        // the same mapping that parameter's setter applies and its getter reads back by testing
        // for exactly 10.
        if (penalty == Real(-1.0)) penalty = hzm::readUIntParameter(params, "equalizeGroupSize") != 0 ? 10.0f : 1.0f;
        // isfinite rejects NaN and both infinities, which the -1 test above lets through.
        HZM_CHECK(std::isfinite(penalty), kFile, 78)
            << "TemporalPoolerNode::createInitialState: Invalid hzm_largeGroupPenalty: " << penalty
            << " - Should be finite";

        UInt segment = hzm::readUIntParameter(params, "hzm_segmentSize");
        // A segment size of 0 asks for the default derived from the creation info.
        if (segment == 0) segment = defaultSegmentSize(info);

        // parseMode turns the algorithm name into the Grouper mode; the temporalPoolerAlgorithm
        // setter uses the same function, so both accept the same names.
        const UInt mode = Grouper::parseMode(algorithm);
        const UInt memory = hzm::readUIntParameter(params, "transitionMemory");
        // The argument order must match the Grouper constructor; self-transition handling and TBI
        // rescaling go in as bools made from the 0-or-1 values read above.
        Grouper grouper(handleSelf != 0, memory, penalty, mode, windowCount, windowLength, maxPerStage, maxSplits,
                        segment, iRescaleTBI != 0, complexity);

        const UInt groupCount = hzm::readUIntParameter(params, "requestedGroupCount");
        HZM_CHECK(groupCount <= kMaxGroupCount, kFile, 98)
            << "TemporalPoolerNode::createInitialState: Invalid requestedGroupCount: " << groupCount
            << " - Should be <= " << kMaxGroupCount;
        // readHeader rejects any clonedNodes other than 0 or 1 as well, so both ends agree on the
        // range.
        const UInt cloned = hzm::readUIntParameter(params, "clonedNodes");
        HZM_CHECK(cloned == 0 || cloned == 1, kFile, 99)
            << "TemporalPoolerNode::createInitialState: Expected boolean (0 or 1) for clonedNodes, got: " << cloned;
        hzm::OMemStream out;
        // Stream extraction skips whitespace, so the doubled space is harmless. readHeader reads
        // these fields in this order: the grouper count 1 is stepped over there, mode 0 is
        // learning, and the final count returns as Loaded::groupCount.
        out << current_temporal_pooler_node_version_ << " "
            << " 1 " << cloned << " 1 0 " << groupCount << " ";
        // The grouper state follows the header directly; makePooler constructs a Grouper from the
        // same stream at that point.
        grouper.saveState(out);
        return writeCreatedState(state, out);
    } catch (const std::exception& e) {
        // The exception text is reported here because the caller only sees the -1 status.
        std::cerr << "TemporalPoolerNode() - createInitialState(): " << e.what();
        return -1;
    }
}

// ---- init, compute, save ---------------------------------------------------------------------

void TemporalPoolerNode::lookUpPorts(hzm::INodeInfo& info, Ports& p) {
    // resetIn is looked up after the base ports; it may be absent, and compute treats a null reset
    // input as no reset.
    PoolerNodeBase<TemporalPoolerNode, Grouper>::lookUpPorts(info, p);
    p.resetIn = info.getInput("resetIn");
}

void TemporalPoolerNode::readHeader(std::istream& in, Loaded& loaded) {
    std::string tag;
    in >> tag;
    // The older 1.6 tag is mapped onto the current one so its states load; any other tag fails,
    // and the message shows the tag actually read.
    const std::string flag = tag == "TemporalPoolerNode_1.6" ? current_temporal_pooler_node_version_ : tag;
    HZM_CHECK(flag == current_temporal_pooler_node_version_, kFile, 171)
        << kInit << "Wrong format for state data "
        << "- Should start with " << current_temporal_pooler_node_version_ << " got " << tag;
    // The defaults of 2 lie outside the accepted ranges for clonedNodes and mode, so a value never
    // read cannot pass the checks below as a valid one.
    UInt clonedNodes = 2, grouperCount = 0, nodeMode = 2;
    in >> loaded.initialState >> clonedNodes >> grouperCount >> nodeMode;
    // Nothing read is reported as though it were a value.
    HZM_CHECK(!in.fail(), kFile, 161)
        << kInit << "Unreadable state header - Expected tag, initial state flag, "
        << "clonedNodes, grouper count and mode";
    // The group count is optional: a header without it leaves -1, which checkBuilt replaces with
    // the output count, and clear() lets the following reads of the same stream go on.
    if (!(in >> loaded.groupCount)) {
        loaded.groupCount = -1;
        in.clear();
    }
    (void)grouperCount;
    HZM_CHECK(clonedNodes == 0 || clonedNodes == 1, kFile, 174)
        << kInit << "Expected boolean (0 or 1) for clonedNodes, got: " << clonedNodes;
    HZM_CHECK(nodeMode == Learning || nodeMode == Inference, kFile, 177)
        << kInit << "Expected 0 (learning) or 1 (inference) for nodeMode, got: " << nodeMode;
    // Only the cloned flag and mode are converted here; initialState and groupCount were read into
    // Loaded directly.
    loaded.cloned = clonedNodes == 1;
    loaded.mode = nodeMode;
}

std::unique_ptr<Grouper> TemporalPoolerNode::makePooler(std::istream& in, const Ports& ports, Loaded& loaded) {
    // The Grouper reads its own state from the stream, starting where the header ended; an
    // unshared grouper then keeps a single TBI set, indexed 0.
    std::unique_ptr<Grouper> g(new Grouper(in));
    // A shared grouper keeps one history and one TBI set per node.
    g->setNTBIs(loaded.cloned ? ports.nodeCount : 1);
    return g;
}

// Checks that both bottom-up ports are linked, in the way the serving mode asks (refusing at load
// or judging kept groupers), and derives each node's output count.
void TemporalPoolerNode::serve(Ports& p, hzm::Serving serving) {
    const hzm::IInput* const bottomUpIn_ = p.bottomUpIn;
    hzm::IOutput* const bottomUpOut_ = p.bottomUpOut;
    HZM_SERVES(serving, bottomUpIn_ != NULL, kFile, 181) << "TemporalPoolerNode::init: bottomUpIn_ not linked.";
    HZM_SERVES(serving, bottomUpOut_ != NULL, kFile, 182) << "TemporalPoolerNode::init: bottomUpOut_ not linked.";
    // The value from query2(-1) is split evenly over the nodes with integer division: 40 over 4
    // nodes gives 10, and 42 over 4 also gives 10.
    p.outputsPerNode = bottomUpOut_->query2(-1) / p.nodeCount;
}

void TemporalPoolerNode::checkBuilt(Ports& p, Loaded& loaded) {
    // The output count is known only once the ports are served, so this must come before
    // maxNGroups is derived.
    serve(p, hzm::Serving::load);
    // A stored count above 0 is kept; 0, or the -1 readHeader leaves when none was stored, falls
    // back to the output count, so with 10 outputs per node a stored 0 becomes 10 and a stored 6
    // stays 6.
    loaded.maxNGroups = loaded.groupCount > 0 ? UInt(loaded.groupCount) : p.outputsPerNode;
}

// The groupers, their settings and the learning cache stay as they were; the output count
// follows the new outputs, as in an init that stands.
bool TemporalPoolerNode::keptPoolersServedBy(Ports& p) const {
    // Any port failure is raised by serve in keep mode; once serve returns, the kept groupers are
    // always accepted.
    serve(p, hzm::Serving::keep);
    return true;
}

void TemporalPoolerNode::takePorts(Ports& p) noexcept {
    // The shared ports go through the base first; resetIn is this class's own port.
    takeBasePorts(p);
    resetIn_ = p.resetIn;
    // Without ports the node keeps the output count it had.
    if (p.bottomUpOut != nullptr) outputsPerNode_ = p.outputsPerNode;
}

void TemporalPoolerNode::commitLoaded(Loaded& loaded) noexcept {
    // Init's loaded settings take effect together here; the iteration counter restarts at 1 and
    // cached HOT is turned off, so window ends count from this init.
    mode_ = loaded.mode;
    maxNGroups_ = loaded.maxNGroups;
    iteration_ = 1;
    cacheHOT_ = false;
}

void TemporalPoolerNode::resetLearningHistory(UInt n) {
    // With unshared groupers the node's whole TAM history is reset; a shared grouper keeps one
    // history per node, so only node n's is cleared, and an n without a history of its own is left
    // alone.
    hzm::TAM& tam = poolerOf(n).getTam();
    if (!clonedNodes_)
        tam.resetHistory();
    else if (n < tam.nHistories())
        tam.getHistory(n).clear();
}

void TemporalPoolerNode::resetTBIHistory(UInt n) {
    // A shared grouper resets only the TBI set belonging to this node; an unshared one resets its
    // single set.
    if (clonedNodes_)
        poolerOf(n).resetTBIHistory(tbiIndexOf(n));
    else
        poolerOf(n).resetTBIHistory();
}

UInt TemporalPoolerNode::requestedGroups(UInt count, const char* context) const {
    // The bound is kMaxGroupCount so the count can be saved signed; 0 is accepted and means the
    // output count, so with 10 outputs a request of 0 yields 10 and a request of 4 yields 4.
    HZM_CHECK(count <= kMaxGroupCount, kFile, 500)
        << context << "Invalid requested group count: " << count << " - Should be <= " << kMaxGroupCount;
    return count > 0 ? count : outputsPerNode_;
}

// Runs work on a clone of each listed grouper in turn, then swaps all clones in and tells commit
// how many were taken. On a bad_alloc nothing is taken and commit is not called; on any other
// failure of work, the failing grouper's clone is dropped, the groupers worked before it take
// their clones, commit hears their count, and the error goes on.
template <class Work, class Commit>
void TemporalPoolerNode::onCopiesOf(const std::vector<UInt>& groupers, Work work, Commit commit) {
    // Each copy takes its grouper's place for its work, then waits aside until every copy's work
    // stands.
    std::vector<std::unique_ptr<Grouper>> copies;
    copies.reserve(groupers.size());
    try {
        for (UInt j : groupers) {
            // After this swap poolers_[j] holds the clone and copies.back() the original, so work
            // reaches the clone through the usual poolers_ access.
            copies.push_back(poolers_[j]->clone());
            poolers_[j].swap(copies.back());
            try {
                work(j);
            } catch (...) {
                // Restoring the original first means the failing grouper is never left
                // half-worked.
                poolers_[j].swap(copies.back());
                throw;
            }
            // Swapping back parks the worked clone in copies and returns the original, so every
            // grouper stays original until the loop ends.
            poolers_[j].swap(copies.back());
        }
    } catch (const std::bad_alloc&) {
        // Allocation failures leave every grouper as it was: each worked clone is still parked in
        // copies and is destroyed on unwind.
        throw;
    } catch (...) {
        // The last copy belongs to the grouper whose work failed and which was already restored,
        // so it is discarded rather than swapped in.
        copies.pop_back();
        for (size_t q = 0; q < copies.size(); ++q)
            poolers_[groupers[q]].swap(copies[q]);
        commit(copies.size());
        throw;
    }
    // On success every worked clone replaces its original, and the originals are destroyed with
    // copies.
    for (size_t q = 0; q < copies.size(); ++q)
        poolers_[groupers[q]].swap(copies[q]);
    commit(copies.size());
}

std::vector<UInt> TemporalPoolerNode::groupersOf(const std::vector<UInt>& nodes) const {
    // Collects the distinct grouperIndexOf values in first-seen order, so each grouper is worked
    // once however many of its nodes are named: nodes mapping to 2, 0, 2 give {2, 0}.
    std::vector<UInt> groupers;
    for (UInt n : nodes)
        if (std::find(groupers.begin(), groupers.end(), grouperIndexOf(n)) == groupers.end())
            groupers.push_back(grouperIndexOf(n));
    return groupers;
}

void TemporalPoolerNode::computeGroups(UInt j, UInt requested) {
    // Wraps the one grouper index in a list so it gets the same copy-and-commit handling.
    computeGroups(std::vector<UInt>(1, j), requested);
}

void TemporalPoolerNode::computeGroups(const std::vector<UInt>& groupers, UInt requested) {
    // The requested count is taken with the groupings that stand.
    const UInt kept = maxNGroups_;
    maxNGroups_ = requested;
    bool taken = false;
    try {
        onCopiesOf(
            groupers, [this](UInt j) { groupInPlace(j); }, [&taken](size_t grouped) { taken = grouped > 0; });
    } catch (...) {
        // When no grouper took its new grouping the earlier count comes back; once one did, the
        // requested count stays with it.
        if (!taken) maxNGroups_ = kept;
        throw;
    }
}

// One scheduler step over the enabled nodes: learning hands off to learnFrom, inference runs
// bottom-up in phase 0 or top-down in any other phase, and phase 1 then scales the top-down
// outputs.
void TemporalPoolerNode::compute() {
    HZM_CHECK(!poolers_.empty(), kFile, 252)
        << kCtx.compute << "Cannot call compute() before TemporalPoolerNode has been initialized.";
    // An init refused on ports that cannot serve the groupers left none.
    HZM_CHECK(bottomUpIn_ != NULL && bottomUpOut_ != NULL, kFile, 254)
        << kCtx.compute << "Cannot call compute() before TemporalPoolerNode has been initialized.";
    // Only the first value of the reset input counts, and only a value above 0 resets; a missing
    // input means no reset.
    Real reset = 0;
    if (resetIn_ != nullptr) {
        const Real* r = resetIn_->begin(-1, 0);
        // An empty reset input signals nothing.
        if (r != nullptr && r < resetIn_->end(-1)) reset = *r;
    }
    const HZM_NodeSet enabled = enabledSet();
    // The enabled set becomes a node list once, and that list drives every branch below.
    const std::vector<UInt> nodes = nodesOf(&enabled, kCtx.compute.c_str());
    // The counter advances before learning so the window-end test in learnFrom sees this step's
    // iteration; learnFrom steps it back when it fails.
    ++iteration_;
    if (mode_ == Learning) {
        learnFrom(nodes, reset);
        return;
    }
    std::vector<UInt> topDownNodes;
    for (size_t q = 0; q < nodes.size(); ++q) {
        const UInt n = nodes[q];
        const Real* in = bottomUpIn_->begin(Int32(n), 0);
        const Real* inEnd = bottomUpIn_->end(Int32(n));
        Grouper& p = poolerOf(n);
        const UInt k = tbiIndexOf(n);
        // In inference a reset clears only the TBI history, before this node's input is inferred.
        if (reset > 0) resetTBIHistory(n);
        if (phaseIndex_ == 0) {
            // Each node writes only its own output slice; k picks the node's TBI set within a
            // shared grouper.
            p.infer(in, inEnd, k, bottomUpOut_->begin(Int32(n)), bottomUpOut_->end(Int32(n)));
        } else {
            // Only the first grouper's mode is tested, and the test repeats for every node.
            HZM_CHECK(poolers_[0]->getMode() == Grouper::hardcoded, kFile, 301)
                << "Top down inference works only with harcoded temporal poolers";
            HZM_CHECK(topDownIn_ != NULL && topDownOut_ != NULL, kFile, 303)
                << kCtx.compute << "Top-down inference needs topDownIn and topDownOut linked";
            p.topDown(topDownIn_->begin(Int32(n), 0), topDownIn_->end(Int32(n)), in, inEnd,
                      topDownOut_->begin(Int32(n)), topDownOut_->end(Int32(n)));
            // A node listed twice is remembered once, so its share is not divided twice in the
            // scaling below.
            if (std::find(topDownNodes.begin(), topDownNodes.end(), n) == topDownNodes.end()) topDownNodes.push_back(n);
        }
    }

    // Scaling applies only in phase 1; a top-down pass in a higher phase leaves its outputs
    // unscaled.
    if (mode_ == Inference && phaseIndex_ == 1) {
        HZM_CHECK(poolers_[0]->getMode() == Grouper::hardcoded, kFile, 314)
            << "Top down inference works only with hardcoded temporal poolers";
        // One maximum over every handled node's top-down output, each node's share divided once,
        // wherever the shares lie.
        bool any = false;
        // M takes the first value seen rather than starting from 0, so outputs whose values are
        // all negative still yield their true maximum.
        Real M = 0;
        for (size_t q = 0; q < topDownNodes.size(); ++q)
            for (Real* v = topDownOut_->begin(Int32(topDownNodes[q])); v < topDownOut_->end(Int32(topDownNodes[q]));
                 ++v)
                if (!any || *v > M) {
                    M = *v;
                    any = true;
                }
        // A maximum within 1e-6 of zero would blow the values up, so the outputs stay as they are;
        // otherwise each value is divided by M, so shares 0.5 and 2 across two nodes become 0.25
        // and 1.
        if (any && !(M >= Real(-1e-6) && M <= Real(1e-6)))
            for (size_t q = 0; q < topDownNodes.size(); ++q)
                for (Real* v = topDownOut_->begin(Int32(topDownNodes[q])); v < topDownOut_->end(Int32(topDownNodes[q]));
                     ++v)
                    *v = *v / M;
    }
}

// Learns one step for each listed node; a failure at any node takes every change of the call back.
void TemporalPoolerNode::learnFrom(const std::vector<UInt>& nodes, Real reset) {
    // What each node learns is kept aside (cleared histories, groupers that ran a splitting round,
    // the cache's entries, each TAM's undo), so that a node that cannot learn takes every node's
    // learning of this call back.
    std::vector<std::pair<hzm::TAM::History*, hzm::TAM::History>> cleared;
    // Each entry pairs a grouper index with the original that a splitting round's clone replaced.
    std::vector<std::pair<UInt, std::unique_ptr<Grouper>>> replaced;
    // How many winners this call appended to the cache, so a failure trims exactly those.
    size_t cached = 0;
    // learned_ holds, per learned node, the TAM and the undo record its learn call filled; it is a
    // member and is emptied each call.
    learned_.clear();
    try {
        // Reserving up front lets each emplace_back below proceed without reallocating, and a
        // failed reservation is caught before anything has changed.
        learned_.reserve(nodes.size());
        bool first = true;
        for (UInt n : nodes) {
            // Hardcoded groupers skip everything below: reset, splitting, caching and learning.
            if (poolerOf(n).getMode() == Grouper::hardcoded) continue;
            if (reset > 0) {
                hzm::TAM& tam = poolerOf(n).getTam();
                // An unshared grouper clears all its histories; a shared one clears only the
                // history indexed by this node.
                for (UInt h = 0; h < tam.nHistories(); ++h) {
                    // A shared grouper keeps the other nodes' histories.
                    if (clonedNodes_ && h != n) continue;
                    cleared.emplace_back(&tam.getHistory(h), hzm::TAM::History());
                    // Clearing by swapping with an empty history keeps the old contents for the
                    // rollback.
                    cleared.back().first->swap(cleared.back().second);
                }
            }
            // Splitting rounds run only when winners are not being cached; a shared grouper gets
            // at most one per call, from its first learning node, while each unshared grouper can
            // get its own.
            if (!cacheHOT_ && (first || !clonedNodes_)) {
                if (poolerOf(n).getTam().isWindowEnd(iteration_)) {
                    HZM_TRACE(kFile, 280) << "Computing higher-order state splits on iteration " << iteration_;
                    const UInt j = grouperIndexOf(n);
                    // The round runs on a clone that takes the grouper's place; the original waits
                    // in replaced and comes back on failure.
                    replaced.emplace_back(j, poolers_[j]->clone());
                    poolers_[j].swap(replaced.back().second);
                    poolers_[j]->getTam().computeHOT();
                }
            }
            first = false;
            const Real* in = bottomUpIn_->begin(Int32(n), 0);
            const Real* inEnd = bottomUpIn_->end(Int32(n));
            // The winner is the index of the first largest input: [0.1, 0.7, 0.7] gives 1, and an
            // empty input gives 0 without reading anything.
            UInt winner = 0;
            for (const Real* x = in; x < inEnd; ++x)
                if (*x > in[winner]) winner = UInt(x - in);
            // With caching on, winners and reset flags go into two parallel lists that
            // switchToInference replays.
            if (cacheHOT_) {
                cachedWinners_.push_back(winner);
                try {
                    cachedResets_.push_back(reset > 0);
                } catch (...) {
                    cachedWinners_.pop_back();
                    throw;
                }
                ++cached;
            }
            learned_.emplace_back();
            learned_.back().first = &poolerOf(n).getTam();
            // learn fills the undo record held in learned_; tbiIndexOf picks the node's slot in a
            // shared grouper.
            learned_.back().first->learn(winner, tbiIndexOf(n), learned_.back().second);
        }
    } catch (...) {
        // Learns are undone newest first, the reverse of the order they were made.
        for (size_t q = learned_.size(); q-- > 0;)
            learned_[q].first->undoLearn(learned_[q].second);
        learned_.clear();
        // Only this call's cache entries are trimmed; winners cached by earlier calls stay.
        cachedWinners_.resize(cachedWinners_.size() - cached);
        cachedResets_.resize(cachedResets_.size() - cached);
        for (size_t q = cleared.size(); q-- > 0;)
            cleared[q].first->swap(cleared[q].second);
        for (size_t q = replaced.size(); q-- > 0;)
            poolers_[replaced[q].first].swap(replaced[q].second);
        // The iteration counter returns to its value before the call, so a retry meets the same
        // window end.
        --iteration_;
        throw;
    }
    // Learning is finished only once every node has learned, so no finished learn is ever undone.
    for (auto& l : learned_)
        l.first->finishLearn(l.second);
    learned_.clear();
}

// Leaves learning: each grouper, on a clone, replays cached winners with splitting rounds, drops
// unused states and, unless hardcoded, groups. The commit sets Inference on success and also on
// the partial path of onCopiesOf after a non-allocation failure; a bad_alloc leaves the mode as it
// was.
void TemporalPoolerNode::switchToInference() {
    // The pass count comes from the first grouper's window count and is used for every grouper.
    const UInt W = poolers_[0]->getTam().getWindowCount();
    // Each grouper replays the cache, drops its unused states and groups on a copy.
    std::vector<UInt> groupers(poolers_.size());
    for (UInt i = 0; i < UInt(groupers.size()); ++i)
        groupers[i] = i;
    onCopiesOf(
        groupers,
        [&](UInt i) {
            hzm::TAM& tam = poolers_[i]->getTam();
            if (cacheHOT_) {
                // W+1 replay passes with a splitting round after each of the first W: for W = 2
                // that is replay, split, replay, split, replay.
                for (UInt pass = 0; pass <= W; ++pass) {
                    if (tam.getWindowCount() > 0) {
                        for (size_t j = 0; j < cachedWinners_.size(); ++j) {
                            // Each cached reset clears the whole history before its winner is
                            // replayed, and every replay learns into TBI slot 0.
                            if (cachedResets_[j]) tam.resetHistory();
                            tam.learn(cachedWinners_[j], 0);
                        }
                    }
                    if (pass < W) tam.computeHOT();
                }
            }
            // Unused states are removed only when the sequencer has windows.
            if (tam.getWindowCount() > 0) tam.removeUnusedStates();
            // Hardcoded groupers keep their groups; groupInPlace refuses a grouper that learned
            // nothing, which fails the whole switch.
            if (poolers_[i]->getMode() != Grouper::hardcoded) groupInPlace(i);
        },
        [&](size_t) { mode_ = Inference; });
}

void TemporalPoolerNode::computeGroups(UInt j) {
    // Regroups one grouper at the count already in force.
    computeGroups(j, maxNGroups_);
}

void TemporalPoolerNode::groupInPlace(UInt j) {
    // A grouper with no learned rows has nothing to group, so it is refused before grouping.
    HZM_CHECK(poolers_[j]->getTam().nNonZeroRows() > 0, kFile, 360)
        << "TemporalPoolerNode: Can't switch to inference, "
        << " node " << j << " didn't learn.";
    const UInt r = poolers_[j]->getTam().nNonZeroRows();
    // The count asked for is clamped to the outputs, the learned rows and at least 1: 10 outputs,
    // 25 rows and maxNGroups_ 16 give 10; maxNGroups_ 0 gives 1; only 3 rows give 3.
    const UInt n = std::min(outputsPerNode_, std::min(r, std::max(maxNGroups_, UInt(1))));
    poolers_[j]->AHCGroup(n);
    // A node without outputs has a requested count of 0: only a count above 0 bounds the groups.
    if (maxNGroups_ > 0)
        HZM_CHECK(poolers_[j]->getNGroups() <= maxNGroups_, kFile, 367)
            << "TemporalPoolerNode: Computed " << poolers_[j]->getNGroups() << " but there are only " << outputsPerNode_
            << " outputs";
    // Whatever the grouping produced must fit the node's output slice.
    HZM_CHECK(poolers_[j]->getNGroups() <= outputsPerNode_, kFile, 370)
        << "TemporalPoolerNode: Computed " << poolers_[j]->getNGroups() << " but there are only " << outputsPerNode_
        << " outputs";
}

// Writes the header readHeader expects, then each grouper's state followed by a space. The grouper
// count is 1 when shared and the node count otherwise, and readHeader steps over it; maxNGroups_
// is saved as the group count, so a saved 0 comes back as the output count.
void TemporalPoolerNode::saveState(IWriteBuffer& outBuf) {
    HZM_CHECK(!poolers_.empty(), kFile, 376)
        << kCtx.save << "Cannot call saveState() before TemporalPoolerNode has been initialized.";
    hzm::OMemStream out;
    out << current_temporal_pooler_node_version_ << " " << initialState_ << " " << (clonedNodes_ ? 1 : 0) << " "
        << (clonedNodes_ ? 1 : nodeCount_) << " " << mode_ << " " << maxNGroups_ << " ";
    for (size_t i = 0; i < poolers_.size(); ++i) {
        poolers_[i]->saveState(out);
        out << " ";
    }
    writeState(outBuf, out);
}

// ---- parameters ------------------------------------------------------------------------------

void TemporalPoolerNode::setTBICellOutputs(hzm::IReadBuffer& buf, HZM_NodeSet* nodeSet) {
    // The buffer is read once as text and parsed afresh for each node, so every named node gets
    // the same values.
    const std::string text = hzm::wholeText(buf);
    for (UInt n : nodesOf(nodeSet, kSet)) {
        Grouper& p = poolerOf(n);
        std::istringstream in(text);
        // With exceptions on, any failed or malformed read throws, and the catch below reports it
        // as this parameter's parse error.
        in.exceptions(std::ios::failbit | std::ios::badbit);
        // Every group's values are read aside; a node's cells change only once all of them are read.
        std::vector<std::vector<Real>*> targets;
        std::vector<std::vector<Real>> values;
        try {
            UInt count = 0;
            in >> count;
            for (UInt i = 0; i < count; ++i) {
                UInt length = 0;
                in >> length;
                // Each group takes as many values as its present vector holds; they go into a
                // fresh vector, and only a pointer to the target is kept for now.
                std::vector<Real>& cells = p.getTBICellOutputs(tbiIndexOf(n), i);
                targets.push_back(&cells);
                values.push_back(std::vector<Real>(cells.size()));
                for (size_t c = 0; c < cells.size(); ++c)
                    in >> values.back()[c];
            }
        } catch (const std::exception& e) {
            HZM_THROW(kFile, 431) << "TemporalPoolerNode, while setting parameter: "
                                  << "Error while parsing data for tbiCellOutputs: " << e.what();
        }
        // The swap comes only after the node's whole text parsed; a failure for a later node
        // leaves earlier nodes already changed.
        for (size_t i = 0; i < targets.size(); ++i)
            targets[i]->swap(values[i]);
    }
}

// Builds the static parameter and command table on first call; later calls return the same table.
const hzm::NodeTable<TemporalPoolerNode>& TemporalPoolerNode::table() {
    typedef TemporalPoolerNode N;
    namespace access = hzm::access;
    // Reads of set values must succeed: nothing unread is stored.
    const hzm::ReadFailure uintRead{451, "Unable to read an unsigned value: ", ""};
    const hzm::ReadFailure realRead{452, "Unable to read a real value: ", ""};
    // learningMode 1 and inferenceMode 0 return to learning without touching the groupers, while
    // any other value switches to inference through switchToInference, which groups.
    // requestedGroupCount passes requestedGroups, so 0 becomes the output count and the bound
    // applies. equalizeGroupSize and hzm_largeGroupPenalty both set the same penalty.
    // hzm_sequencer_maxPerStage reads its signed value once and then sets every named node.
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
            .getter(POOLER_NODE_GET({
                (void)ns;
                return out.write(UInt32(n.clonedNodes_ ? 1 : 0));
            })),
        hzm::param<N>("hzm_phaseIndex")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("")
            .description("The scheduler phase.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({
                (void)ns;
                return out.write(UInt32(n.phaseIndex_));
            }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_SET({ n.phaseIndex_ = v.uint; })),
        hzm::param<N>("learningMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .defaultValue("1")
            .description(
                "Whether or not this node is in learning mode.\nTurning off learning has the side effect of computing "
                "groups and turning on inference.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({
                (void)ns;
                return out.write(UInt32(n.mode_ == Learning ? 1 : 0));
            }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_SET({
                if (v.uint == 1)
                    n.mode_ = Learning;
                else
                    n.switchToInference();
            })),
        hzm::param<N>("inferenceMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .defaultValue("0")
            .description(
                "Whether or not this node is inferring.\nTurning on inference has the side effect of computing groups "
                "and turning off learning.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({
                (void)ns;
                return out.write(UInt32(n.mode_ == Inference ? 1 : 0));
            }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_SET({
                if (v.uint == 1)
                    n.switchToInference();
                else
                    n.mode_ = Learning;
            })),
        hzm::param<N>("temporalPoolerAlgorithm")
            .type(HZM_TYPE_CHOICE)
            .count(1)
            .access(access::all)
            .constraints("enum: maxProp, sumProp, tbi, hardcoded")
            .defaultValue("maxProp")
            .description("The algorithm used by the temporal pooler in inference.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getModeName(); }))
            .setter(POOLER_NODE_EACH({ p.setMode(Grouper::parseMode(hzm::wholeText(v.buf))); })),
        hzm::param<N>("TAM")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("The time adjacency matrix, returned as a sparse matrix.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ p.getCollapsedTam().toCSR(s); })),
        hzm::param<N>("transitionMemory")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("interval: (0, ...)")
            .defaultValue("1")
            .description("How far back in time to look for coincidences'\ntemporal dependencies when learning the TAM.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getTam().getTransitionMemory(); }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_EACH({ p.setTransitionMemory(v.uint); })),
        hzm::param<N>("temporalPoolerHistory")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("The history of the temporal pooler that was accumulated\nwhile learning the TAM.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({
                const std::deque<UInt> h = p.getHistory();
                for (size_t i = 0; i < h.size(); ++i)
                    s << h[i] << " ";
            })),
        hzm::param<N>("hasTemporalState")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("")
            .description("Whether or not this node has temporal state.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << (p.getMode() == Grouper::tbi ? 1 : 0); })),
        hzm::param<N>("temporalState")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::getSet)
            .constraints("")
            .description(
                "The temporal state of the node. Can be saved and restored\nthrough reading/writing this parameter.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ writeTBICellOutputs(s, p, n.tbiIndexOf(node)); }))
            .setter(POOLER_NODE_SET({ n.setTBICellOutputs(v.buf, v.nodeSet); })),
        hzm::param<N>("equalizeGroupSize")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("enum: 0, 1")
            .defaultValue("0")
            .description(
                "Whether the temporal pooler should attempt to form groups that\nare roughly equal in size or not.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << (p.getLargeGroupPenalty() == 10.0f ? 1.0f : 0.0f); }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_EACH({ p.setAHCLargeGroupPenalty(v.uint != 0 ? 10.0f : 1.0f); })),
        hzm::param<N>("requestedGroupCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("interval: [0, ...)")
            .defaultValue("0")
            .description(
                "Number of groups requested. The temporal pooler will generate\nat most that many groups. This number "
                "must be less than or equal\nto the size of the bottomUpOut output. If set to zero, then it\nit is "
                "set to the size of the bottomUpOut output.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << n.maxNGroups_; }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_EACH({
                (void)p;
                n.maxNGroups_ = n.requestedGroups(v.uint, kSet);
            })),
        hzm::param<N>("coincidenceCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("")
            .description("Number of coincidences observed.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getTam().nCoincidences(); })),
        hzm::param<N>("groupCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("")
            .description(
                "Number of groups actually generated. This might be less than\nthe requested number of groups if a "
                "small number of coincidences\nare seen during training.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getNGroups(); })),
        hzm::param<N>("groups")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("The computed groups.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ p.writeGroups(s, true); })),
        hzm::param<N>("activeOutputCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("")
            .description(
                "The number of active elements in bottomUpOut. For this node type\nthis is the same as groupCount")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getNGroups(); })),
        hzm::param<N>("coincidenceVectorCounts")
            .type(HZM_TYPE_UINT32)
            .count(0)
            .access(access::get)
            .constraints("")
            .description(
                "An array of the number of the frequency count of each\ncoincidence seen by the temporal pooler.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({
                const std::vector<UInt> sums = p.getCollapsedTam().rowSums();
                for (size_t i = 0; i < sums.size(); ++i)
                    s << sums[i] << " ";
            })),
        hzm::param<N>("sequencerWindowCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [0, ...)")
            .defaultValue("1")
            .description("The number of windows over which the sequencer will build a sequence model.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getTam().getWindowCount(); })),
        hzm::param<N>("sequencerWindowLength")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getCreate)
            .constraints("interval: [1, ...)")
            .defaultValue("1")
            .description("The number of iterations in each window where the sequencer will build a sequence model.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getTam().getWindowLength(); })),
        hzm::param<N>("sequencerModelComplexity")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::all)
            .constraints("")
            .defaultValue("0.1")
            .description("The complexity of the sequence model built by the sequencer.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getTam().getModelComplexity(); }))
            .readFailure(realRead)
            .setter(POOLER_NODE_EACH({
                HZM_CHECK(complexityFits(v.real), kFile, 545)
                    << kSet << "Invalid sequencerModelComplexity: " << v.real
                    << " - Should be finite and at most 3.4e38 in size";
                p.getTam().setModelComplexity(v.real);
            })),
        hzm::param<N>("hzm_segmentSize")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getCreate)
            .constraints("")
            .defaultValue("0")
            .description("The size of the segments.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({ return n.writeSegmentSizes(out, ns); })),
        hzm::param<N>("hzm_patchMasks")
            .type(HZM_TYPE_UINT32)
            .count(0)
            .access(access::getCreate)
            .constraints("")
            .defaultValue("")
            .description("Ignored information about the source of the segments.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_GET({
                n.answeredNodesOf(ns);
                (void)out;
                return 0;
            })),
        hzm::param<N>("hzm_expandedTAM")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("The expanded TAM.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ p.getTam().counts().toCSR(s); })),
        hzm::param<N>("hzm_expandedCoincidenceVectorCounts")
            .type(HZM_TYPE_UINT32)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("Coincidence vector counts for the expanded TAM.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({
                const std::vector<UInt> sums = p.getTam().rowSums();
                for (size_t i = 0; i < sums.size(); ++i)
                    s << sums[i] << " ";
            })),
        hzm::param<N>("hzm_expandedGroups")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("Computed groups for the expanded TAM.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ p.writeGroups(s, false); })),
        hzm::param<N>("hzm_rescaleTBI")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("interval: [0, 1]")
            .defaultValue("1")
            .description(
                "Boolean flag whether TBI inference should be rescaled to match the maximum value of the input. True "
                "by default.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << (p.getRescaleTBI() ? 1 : 0); }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_EACH({
                const UInt uint_param = v.uint;
                HZM_CHECK((uint_param == 0) || (uint_param == 1), kFile, 575) << "hzm_rescaleTBI must be 0 or 1.";
                p.setRescaleTBI(uint_param == 1);
            })),
        hzm::param<N>("hzm_cache_hot")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0,1")
            .defaultValue("0")
            .description("Whether to do cached HOT or not.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << (n.cacheHOT_ ? 1 : 0); }))
            .setter(POOLER_NODE_EACH({
                (void)p;
                n.cacheHOT_ = true;
            })),
        hzm::param<N>("hzm_sequencer_maxPerStage")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("interval: [-1, ...)")
            .defaultValue("100")
            .description("Max number of sequencer states per window.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << Int32(p.getTam().getMaxPerStage()); }))
            .setter(POOLER_NODE_SET({
                // Read once, before any node takes it.
                Int32 value = 0;
                HZM_CHECK(v.buf.read(value) == 0, kFile, 594) << kSet << "Unable to read a signed value: " << value;
                for (UInt node : n.nodesOf(v.nodeSet, N::site().set))
                    n.poolerOf(node).getTam().setMaxPerStage(value);
            })),
        hzm::param<N>("hzm_sequencer_maxCoincidenceSplitsPerRound")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("")
            .defaultValue("0")
            .description("Max number of splits per unique coincidence per HOT round.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << Int32(p.getTam().getMaxCoincidenceSplitsPerRound()); }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_EACH({ p.getTam().setMaxCoincidenceSplitsPerRound(v.uint); })),
        hzm::param<N>("hzm_sequencer_handleSelfTransitions")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("interval: [0, 1]")
            .defaultValue("0")
            .description("Whether to treat self transitions specially.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << Int32(p.getTam().getHandleSelfTransitions() ? 1 : 0); }))
            .readFailure(uintRead)
            .setter(POOLER_NODE_EACH({ p.getTam().setHandleSelfTransitions(v.uint != 0); })),
        hzm::param<N>("hzm_sequencer_nStates")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("")
            .description("Number of sequencer states.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getTam().getS2C().size(); })),
        hzm::param<N>("hzm_sequencer_s2c")
            .type(HZM_TYPE_UINT32)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("Sequencer S2C")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({
                for (const auto& e : p.getTam().getS2C())
                    s << e.first << " " << e.second << " ";
            })),
        hzm::param<N>("hzm_sequencer_c2s")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("Sequencer C2S")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ p.getTam().getC2S().toCSR(s); })),
        hzm::param<N>("hzm_largeGroupPenalty")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::all)
            .constraints("interval: [-1, ...)")
            .defaultValue("-1")
            .description(
                "Large group penalty used in grouping. The larger the value\nthe more similar the sizes of the groups.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ s << p.getLargeGroupPenalty(); }))
            .readFailure(realRead)
            .setter(POOLER_NODE_EACH({
                HZM_CHECK(std::isfinite(v.real), kFile, 606)
                    << kSet << "Invalid hzm_largeGroupPenalty: " << v.real << " - Should be finite";
                p.setAHCLargeGroupPenalty(v.real);
            })),
        hzm::param<N>("hzm_enabledNodeSet")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::getSet)
            .constraints("")
            .description("Sets the nodes that are enabled.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({
                const HZM_NodeSet enabled = n.enabledSet();
                for (hzm::NodeSetIterator it(&enabled); !it.atEnd(); it.advance())
                    s << it.current() << " ";
            }))
            .setter(POOLER_NODE_SET({ n.setEnabledNodes(v.nodeSet); })),
        hzm::param<N>("hzm_tbiCellOutputs")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::getSet)
            .constraints("")
            .description(
                "The TBI cell output vectors. Returned as a count of number\nof groups followed by a vector for each "
                "group.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({ writeTBICellOutputs(s, p, n.tbiIndexOf(node)); }))
            .setter(POOLER_NODE_SET({ n.setTBICellOutputs(v.buf, v.nodeSet); })),
        hzm::param<N>("hzm_tbiCellWeights")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description(
                "The TBI cell weight matrices. Returned as a count of\nnumber of groups followed by a sparse matrix "
                "for each group.")
            .getFailureLine(kGetWriteLine)
            .getter(POOLER_NODE_TEXT({
                s << p.getNGroups();
                for (UInt i = 0; i < p.getNGroups(); ++i) {
                    // Each group's weight matrix starts on its own line after the group count.
                    s << "\n";
                    p.getTBIWeights(i).toCSR(s);
                }
            })),
    };
    // Commands are matched by the first word of execute's first argument; each handler receives
    // the arguments after it.
    static const hzm::CommandDecl<N> commands[] = {
        {"computeGroups", "Compute the groups.",
         [](N& n, hzm::IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet* ns) {
             // Without an argument the count in force is used; a given count goes through
             // requestedGroups, so 0 means the output count.
             UInt requested = n.maxNGroups_;
             if (hzm::IReadBuffer* arg = args.next()) {
                 UInt32 count = 0;
                 HZM_CHECK(arg->read(count) == 0, kFile, 660) << kCtx.exec << "Unable to read the group count";
                 requested = n.requestedGroups(count, kCtx.exec.c_str());
             }
             // The requested count is taken with each grouping that stands, or at once when no node
             // is named.
             const std::vector<UInt> nodes = n.nodesOf(ns, kCtx.exec.c_str());
             // With no node named no grouping runs, so the count is stored directly; otherwise
             // computeGroups keeps it only if some grouper's grouping is taken.
             if (nodes.empty()) n.maxNGroups_ = requested;
             n.computeGroups(n.groupersOf(nodes), requested);
         }},
        {"reset", "Reset the history of the temporal pooler.",
         [](N& n, hzm::IReadBufferIterator&, IWriteBuffer&, HZM_NodeSet* ns) {
             // In learning the node's TAM history is reset; in inference its TBI history.
             for (UInt node : n.nodesOf(ns, kCtx.exec.c_str())) {
                 if (n.mode_ == Learning)
                     n.resetLearningHistory(node);
                 else
                     n.resetTBIHistory(node);
             }
         }},
        {"sampleFromGroup",
         "Sample sequences from a given group.\n*** THIS COMMAND WORKS ONLY WITH TBI ***\nIt takes four arguments: "
         "group index, number of steps forward,\nalgorithm (one of 'distribution', 'single_path_max' or "
         "'single_path_sample'), and an initial distribution.\nNumber of steps forward, algorithm and initial "
         "distribution\nare optional and default to 1, 'single_path_sample' and 'none'.\nIf the initial "
         "distribution is specified, it is a distribution\nover the coincidences of the specified group index, and "
         "therefore\nhas as many elements as there are coincidences in the group.\nThe returned value is either a "
         "full distribution over the coincidences\nin the group specified, for each step forward, or a single "
         "path\nexpressed as a list of coincidences.",
         [](N& n, hzm::IReadBufferIterator& args, IWriteBuffer& out, HZM_NodeSet* ns) {
             n.sampleFromGroupCommand(args, out, ns);
         }},
        {"predict",
         "Predicts the likelihood of coincidences or groups\nfor a certain number of steps in the future.\n*** THIS "
         "COMMAND WORKS ONLY WITH TBI IN INFERENCE ***\nIt takes two arguments: 'coincidences' or 'groups'\nthat "
         "indicates whether to return likelihoods for groups\nor coincidences (default is 'coincidences'), and an "
         "integer \nnumber of steps to predict (default is 1).\nIt returns a matrix that has as many rows as the "
         "number\nof steps requested, and whose number of columns is either\nthe number of coincidences or the "
         "number of groups, depending\non the mode.",
         [](N& n, hzm::IReadBufferIterator& args, IWriteBuffer& out, HZM_NodeSet* ns) {
             n.predictCommand(args, out, ns);
         }},
        {"hzm_computeHOT", "Compute higher-order states during learning.",
         [](N& n, hzm::IReadBufferIterator&, IWriteBuffer& out, HZM_NodeSet* ns) { n.computeHOTCommand(out, ns); }},
    };
    static const hzm::NodeTable<N> t(kCtx, parameters, commands);
    return t;
}

namespace {

// A command's answer for one node, steps times the values of a step, is bounded before anything
// is allocated for it.
void checkAnswerSize(UInt64 steps, UInt64 valuesPerStep, Int32 line, const char* command) {
    // A valuesPerStep of 0 still counts one value per step, so 100 steps of an empty answer count
    // as 100.
    const UInt64 answerValues = steps * std::max<UInt64>(valuesPerStep, 1);
    HZM_CHECK(answerValues <= TemporalPoolerNode::kMaxAnswerValues, kFile, line)
        << kCtx.exec << command << ": the answer would hold " << answerValues << " values - Should be at most "
        << TemporalPoolerNode::kMaxAnswerValues;
}

// Steps times a step's work and answer, added up over the nodes of a call; it stops growing once
// above the bound, so it cannot wrap.
void addWork(UInt64& work, UInt64 steps, UInt64 stepWork, UInt64 valuesPerStep) {
    // cap is one past the allowed work, so reaching it always fails checkWork.
    const UInt64 cap = TemporalPoolerNode::kMaxCommandWork + 1;
    // Computed in double so the product of steps and per-step cost cannot wrap.
    const double w = double(steps) * (double(TemporalPoolerNode::kStepWork) + double(stepWork) +
                                      double(valuesPerStep) * double(TemporalPoolerNode::kAnswerValueWork));
    // Since work never exceeds cap, cap - work cannot underflow; a w that would reach cap sets
    // work to cap, and work already at cap stays there for any w.
    work = w >= double(cap - work) ? cap : work + UInt64(w);
}

void checkWork(UInt64 work, Int32 line, const char* command) {
    HZM_CHECK(work <= TemporalPoolerNode::kMaxCommandWork, kFile, line)
        << kCtx.exec << command << ": the call would do more than " << TemporalPoolerNode::kMaxCommandWork
        << " units of work (steps times what each step touches and answers) - Should ask for fewer steps or nodes";
}

void writeSteps(IWriteBuffer& out, UInt node, const Grouper::Steps& steps) {
    // All steps are flattened, step after step, into one space-separated text, written with its
    // size under this node.
    hzm::OMemStream s;
    for (size_t t = 0; t < steps.size(); ++t)
        for (size_t i = 0; i < steps[t].size(); ++i)
            s << steps[t][i] << " ";
    hzm::MultipleValueWrite(UInt32(s.size()), out, node, s.data());
}

} // namespace

// Arguments: group index (required), then optional step count (default 1), mode word (default
// single_path_sample) and initial distribution (default empty). Every node's answer size, the
// call's total work and every node's group are checked before any node samples, so a refused call
// writes nothing.
void TemporalPoolerNode::sampleFromGroupCommand(hzm::IReadBufferIterator& args, IWriteBuffer& out,
                                                HZM_NodeSet* nodeSet) {
    hzm::IReadBuffer* irb = args.next();
    HZM_CHECK(irb != NULL, kFile, 731)
        << "TemporalPoolerNode, sampleFromGroup command: "
        << "Takes four arguments: group index, "
        << "number of steps, mode and initial distribution.";
    UInt32 groupIndex = 0, nSteps = 1;
    HZM_CHECK(irb->read(groupIndex) == 0, kFile, 735) << kCtx.exec << "Unable to read the group index";
    // Mode codes: 0 distribution, 1 single_path_max, 2 single_path_sample.
    UInt mode = 2;
    std::vector<Real> initial;
    if (hzm::IReadBuffer* b = args.next()) {
        HZM_CHECK(b->read(nSteps) == 0, kFile, 739) << kCtx.exec << "Unable to read the number of steps";
        if (hzm::IReadBuffer* a = args.next()) {
            const std::string word = hzm::firstWord(*a);
            if (word == "distribution")
                mode = 0;
            else if (word == "single_path_max")
                mode = 1;
            else if (word == "single_path_sample")
                mode = 2;
            else
                HZM_THROW(kFile, 749) << "TemporalPoolerNode sampleFromGroup: "
                                      << "Unknown mode: " << word;
            if (hzm::IReadBuffer* d = args.next()) {
                Real32 value = 0;
                // Values are read until the buffer stops yielding one; a buffer with none leaves
                // the distribution empty.
                while (d->read(value) == 0)
                    initial.push_back(value);
            }
        }
    }
    const std::vector<UInt> nodes = nodesOf(nodeSet, kCtx.exec.c_str());
    UInt64 work = 0;
    for (UInt node : nodes) {
        Grouper& p = poolerOf(node);
        // A distribution has one value per member of the group, a path one per step.
        const UInt64 groupSize = groupIndex < p.getNGroups() ? p.groupsRef()[groupIndex].size() : 1;
        checkAnswerSize(nSteps, mode == 0 ? groupSize : 1, 740, "sampleFromGroup");
        addWork(work, nSteps, p.sampleStepWork(groupIndex), mode == 0 ? groupSize : 1);
    }
    checkWork(work, 742, "sampleFromGroup");
    // Every node's group is there before any node answers.
    for (UInt node : nodes)
        poolerOf(node).checkSampleGroup(groupIndex);
    for (UInt node : nodes) {
        Grouper& p = poolerOf(node);
        // One entry per step, filled in by the grouper.
        Grouper::Steps steps(nSteps);
        p.sampleFromGroup(groupIndex, mode, initial, steps);
        writeSteps(out, node, steps);
    }
}

// Arguments: optional step count (default 1) and mode word, coincidences (0, the default) or
// groups (1). Answer size and total work are checked for all nodes before any node predicts.
void TemporalPoolerNode::predictCommand(hzm::IReadBufferIterator& args, IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    UInt32 nSteps = 1;
    UInt mode = 0;
    if (hzm::IReadBuffer* b = args.next()) {
        HZM_CHECK(b->read(nSteps) == 0, kFile, 770) << kCtx.exec << "Unable to read the number of steps";
        if (hzm::IReadBuffer* a = args.next()) {
            const std::string word = hzm::firstWord(*a);
            if (word == "coincidences")
                mode = 0;
            else if (word == "groups")
                mode = 1;
            else
                HZM_THROW(kFile, 778) << "TemporalPoolerNode predict: "
                                      << "Unknown mode: " << word;
        }
    }
    const std::vector<UInt> nodes = nodesOf(nodeSet, kCtx.exec.c_str());
    UInt64 work = 0;
    for (UInt node : nodes) {
        Grouper& p = poolerOf(node);
        // The values in one step of the chosen mode bound both the answer and its share of the
        // work.
        const UInt64 values = p.predictStepValues(mode);
        checkAnswerSize(nSteps, values, 771, "predict");
        addWork(work, nSteps, p.predictStepWork(), values);
    }
    checkWork(work, 772, "predict");
    for (UInt node : nodes) {
        Grouper& p = poolerOf(node);
        Grouper::Steps steps(nSteps);
        // A shared grouper is told which node's state to predict from; an unshared one always uses
        // 0.
        p.predict(clonedNodes_ ? node : 0, mode, steps);
        writeSteps(out, node, steps);
    }
}

// Runs one splitting round on each grouper of the named nodes, each on a clone so a failing
// grouper stays as it was. With no nodes named, the mode check is skipped and no grouper is
// touched.
void TemporalPoolerNode::computeHOTCommand(IWriteBuffer&, HZM_NodeSet* nodeSet) {
    const std::vector<UInt> nodes = nodesOf(nodeSet, kCtx.exec.c_str());
    if (!nodes.empty())
        HZM_CHECK(mode_ == Learning, kFile, 792) << "Only able to compute higher-order states while in learning mode.";
    onCopiesOf(
        groupersOf(nodes),
        [this](UInt j) {
            hzm::TAM& tam = poolers_[j]->getTam();
            // The window test divides by the length: a round may not switch the sequencer on without one.
            HZM_CHECK(tam.getWindowLength() > 0, kFile, 797)
                << kCtx.exec << "Invalid sequencerWindowLength: 0 - Should be > 0 to compute higher-order states";
            // A window count of 0 is raised to 1 so the round has a window to work in.
            if (tam.getWindowCount() == 0) tam.setWindowCount(1);
            tam.computeHOT();
        },
        [](size_t) {});
}

void TemporalPoolerNode::setParameter(const char* name, hzm::IReadBuffer& buf, HZM_NodeSet* nodeSet) {
    // The null check sits outside the try, so its message is not wrapped again.
    HZM_CHECK(name != NULL, kFile, 806) << kSet << "Invalid parameter name (NULL)";
    try {
        HZM_CHECK(!poolers_.empty(), kFile, 808)
            << kSet << "Cannot call setParameter() before TemporalPoolerNode has been initialized";
        const std::string n(name);
        // Every name but these four applies per node, so an empty node set does nothing.
        const bool wholeObject =
            n == "hzm_enabledNodeSet" || n == "learningMode" || n == "inferenceMode" || n == "hzm_phaseIndex";
        // The empty-set return comes before the name lookup, so an unknown name with no nodes
        // passes without error.
        if (!wholeObject && nodesOf(nodeSet, kSet).empty()) return;
        const hzm::ParameterDecl<TemporalPoolerNode>* p = table().parameter(name);
        // A name without a setter is refused like an unknown one.
        if (p == nullptr || p->set == nullptr) HZM_THROW(kFile, 811) << "Unkn1own parameter: " << name;
        table().set(*this, name, buf, nodeSet);
    } catch (const std::exception& e) {
        // Every failure inside, the table's own included, is rethrown with the parameter name in
        // front.
        HZM_THROW(kFile, 814) << kSet << "Couldn't set " << name << ": " << e.what();
    }
}

void TemporalPoolerNode::getParameter(const char* name, IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    // Same flow as setParameter but without the empty-set shortcut; the table's getter receives
    // the node set as given.
    HZM_CHECK(name != NULL, kFile, 819) << kGet << "Invalid parameter name (NULL)";
    try {
        HZM_CHECK(!poolers_.empty(), kFile, 821)
            << kGet << "Cannot call getParameter() before TemporalPoolerNode has been initialized";
        const hzm::ParameterDecl<TemporalPoolerNode>* p = table().parameter(name);
        if (p == nullptr || p->get == nullptr) HZM_THROW(kFile, 824) << "Unknown parameter: " << name;
        table().get(*this, name, out, nodeSet);
    } catch (const std::exception& e) {
        HZM_THROW(kFile, 827) << kGet << "Couldn't retrieve: " << name << ": " << e.what();
    }
}

void TemporalPoolerNode::execute(hzm::IReadBufferIterator& args, IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    HZM_CHECK(!poolers_.empty(), kFile, 832)
        << kCtx.exec << "Cannot call execute() before TemporalPoolerNode has been initialized.";
    hzm::IReadBuffer* first = args.next();
    // A call without any argument names no command.
    HZM_CHECK(first != NULL, kFile, 836) << kCtx.exec << "No command given";
    // Only the first word of the first argument names the command; the iterator has already moved
    // past it, so handlers see only their own arguments.
    const std::string command = hzm::firstWord(*first);
    if (table().command(command) == nullptr) {
        // Refused per node, so an empty node set does nothing.
        if (!nodesOf(nodeSet, kCtx.exec.c_str()).empty())
            HZM_THROW(kFile, 841) << "TemporalPoolerNode::execute: "
                                  << "Unknown command: " << command;
        return;
    }
    table().execute(*this, command, args, out, nodeSet);
}

// ---- spec ------------------------------------------------------------------------------------

HZM_NodeSpec* TemporalPoolerNode::getNodeSpec() {
    // Describes the node for the runtime: its inputs and outputs, plus the parameters and commands
    // added from the same table that serves getParameter, setParameter and execute, so the spec
    // and the handling list the same names.
    hzm::NodeSpecBuilder b(
        "TemporalPoolerNode",
        "The temporal pooler finds temporal transitions between the outputs\nof its children. It then uses those "
        "temporal transitions to compute temporal groups \nthat cluster the inputs together in time.\nThe temporal "
        "pooler has two modes of operation: \"learning\" and \"inference\".\nIn \"learning\" mode, it learns "
        "temporal transitions in its input space \nand in \"inference\" mode, it produces an output that reflects "
        "its current \ndegree of membership in each temporal group, based on either the current input\nor the "
        "sequence of inputs received until that point.\nThe temporal groups are computed when switching to "
        "inference.\nThe temporal pooler is controlled by the parameters below.\nAdditional documentation is "
        "available in PoolerReference.pdf, located in $HZM/share/docs.",
        1);
    b.addInput("bottomUpIn", "The input to this node from children nodes. It is a vector of reals.");
    b.addInput("topDownIn", "The input to this node from nodes above. It is a vector of reals.");
    b.addOutput("bottomUpOut", "The bottom-up output of the temporal pooler is a vector of reals.\nFor each group, "
                               "it represents the likelihood that the input \nbelongs to that group. The size of "
                               "this output must be\ngreater than or equal to the requestedGroupCount parameter.");
    b.addOutput("topDownOut", "The top-down output of the temporal pooler is a vector of reals.\n");
    // compute treats an unlinked resetIn as no reset.
    b.addInput("resetIn", "When the temporal pooler receives a reset signal on resetIn,\nit will reset its learning "
                          "history when in learning mode,\nand the TBI history when in inference mode.");
    table().addTo(b);
    return b.getSpec();
}
