/*
 * Runs several Lyra1Node babies behind one runtime node that shares one input buffer and one
 * output buffer. Init reads a text state of the form "cloned count" followed by " length bytes"
 * per baby state. It builds every baby aside into a Loaded set, and commit takes them on only when
 * all of them stand. compute refreshes the shared input from the ports, runs the enabled babies
 * with undo on failure, and copies the shared output out. Parameters of its own go through
 * table(), and all other parameters and commands go to each baby in the node set. saveState writes
 * the format init reads, and every call other than init needs an initialized node.
 */
#include "plugins/pallidex/Lyra1MultiNode.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/helpers.hpp"

namespace {

const char* const kFile = "Lyra1MultiNode";
const hzm::NodeContext kCtx(kFile);
const char* const kInvalidState = "invalid state";

// Room for Lyra1Node's parameters (fewer than this) and the two of our own.
const UInt32 kNumParameters = 30;
HZM_NodeSpec gSpec;
HZM_ParameterSpec gParameters[kNumParameters + 1];

// Digits only, up to end: false when there are none or the value passes 64 bits.
bool parseDecimal(const Byte*& p, const Byte* end, UInt64& value) {
    const Byte* q = p;
    UInt64 v = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        const UInt64 digit = UInt64(*q - '0');
        // The check runs before the multiply, so v * 10 + digit never wraps. For example, the
        // digits 18446744073709551616 fail at the last digit.
        if (v > (~UInt64(0) - digit) / 10) return false;
        v = v * 10 + digit;
        ++q;
    }
    // On failure p and value stay unchanged.
    if (q == p) return false;
    p = q;
    value = v;
    return true;
}

// Gives the text for a fault found on the multi-node's own input; kInputChecks hands it to the
// child checks.
std::string ownChildMessage(lyra1::ChildFault fault, const lyra1::ChildSizes& s) {
    std::ostringstream m;
    switch (fault) {
    case lyra1::ChildFault::elementSize:
        m << kCtx.init << "input elements must be " << sizeof(Real) << " bytes, not " << s.count;
        break;
    case lyra1::ChildFault::tooLarge:
        m << kCtx.init << "input bottomUpIn is too large";
        break;
    case lyra1::ChildFault::extraChild:
    case lyra1::ChildFault::grown:
        m << kCtx.compute << "input bottomUpIn holds more than the " << s.total << " elements it had in init";
        break;
    case lyra1::ChildFault::shrunk:
        m << kCtx.compute << "child " << s.child << " of input bottomUpIn holds " << s.count << " elements, " << s.width
          << " in init";
        break;
    case lyra1::ChildFault::missingChild:
        m << kCtx.compute << "input bottomUpIn has fewer children than in init";
        break;
    }
    return m.str();
}
// The first baby whose children differ from baby 0's, or the number of babies. A cloned state
// holds baby 0's pooler for all of them: only babies with baby 0's children can load it.
UInt firstUnlikeBaby(const std::vector<std::unique_ptr<Lyra1Node>>& babies) {
    // Example: with three babies where only baby 2 has other children, the answer is 2. With zero
    // or one baby, the answer is the size, so every test passes.
    for (UInt i = 1; i < babies.size(); ++i)
        if (babies[i]->getPooler()->getBoundaries() != babies[0]->getPooler()->getBoundaries()) return i;
    return UInt(babies.size());
}

// The multi-node's own input, gathered once per compute for every baby.
const lyra1::ChildChecks kInputChecks = {kFile, &kCtx, 96, 98, 231, 231, 232, 232, &ownChildMessage};
// A baby's children, whose boundaries its pooler must have.
const lyra1::ChildChecks kBabyChecks = {kFile, &kCtx, 206, 207, 0, 0, 0, 0, nullptr};

} // namespace

// ---- node spec -------------------------------------------------------------------------------

const hzm::NodeTable<Lyra1MultiNode>& Lyra1MultiNode::table() {
    using hzm::IWriteBuffer;
    using hzm::ParameterValue;
    namespace access = hzm::access;
    // Static, so the declarations are built once and shared by every multi-node.
    static const hzm::ParameterDecl<Lyra1MultiNode> parameters[] = {
        hzm::param<Lyra1MultiNode>("hzm_enabledNodeSet")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(HZM_ACCESS_SET)
            .description("called by the runtime when our set of enabled baby nodes changes")
            .setter([](Lyra1MultiNode& n, const ParameterValue& v) {
                // The node set is checked against the baby count before the old list is dropped,
                // so a refused set keeps the enabled nodes. A null set leaves the list empty, and
                // compute then runs no baby.
                n.checkNodeSet(v.nodeSet, kCtx.set);
                n.enabledNodes_.clear();
                for (UInt32 r = 0; v.nodeSet && r < v.nodeSet->count; ++r)
                    n.enabledNodes_.push_back(v.nodeSet->ranges[r]);
            }),
        hzm::param<Lyra1MultiNode>("clonedNodes")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .description(
                "when set, multi-node will save space in the network file by storing the state for just one baby node.")
            .getter([](Lyra1MultiNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.clonedNodes_ ? 1 : 0));
            })
            .readFailure({314, "Unable to read clonedNodes", " - should be int"})
            .setter([](Lyra1MultiNode& n, const ParameterValue& v) {
                // Setting 0 is always accepted. Any other value needs every baby to have baby 0's
                // children, because a cloned state stores baby 0's pooler alone.
                const UInt unlike = v.uint != 0 ? firstUnlikeBaby(n.babies_) : UInt(n.babies_.size());
                HZM_CHECK(unlike == n.babies_.size(), kFile, 316)
                    << kCtx.set << "clonedNodes 1 needs nodes with the same children, but the children of node "
                    << unlike << " differ from those of node 0";
                n.clonedNodes_ = v.uint != 0;
            }),
    };
    static const hzm::NodeTable<Lyra1MultiNode> t(kCtx, parameters);
    return t;
}

// Every call clears and rewrites the same static spec and returns it. The child's parameters come
// first, and this node's own parameters are appended after them.
HZM_NodeSpec* Lyra1MultiNode::getNodeSpec() {
    std::memset(&gSpec, 0, sizeof(gSpec));
    std::memset(gParameters, 0, sizeof(gParameters));
    const HZM_NodeSpec* childSpecP = Lyra1Node::getNodeSpec();
    gSpec = *childSpecP;
    gSpec.multiNode = 1;
    // The check runs before the copy, so the copy cannot write past gParameters.
    HZM_CHECK(childSpecP->parameterCount < kNumParameters, kFile, 82)
        << "Lyra1MultiNode:getNodeSpec()"
        << " expected Lyra1Node to have no more than " << kNumParameters - 1 << " parameters.";
    std::copy(childSpecP->parameters, childSpecP->parameters + childSpecP->parameterCount, gParameters);
    table().fill(nullptr, gParameters + childSpecP->parameterCount);
    gSpec.parameters = gParameters;
    gSpec.parameterCount = childSpecP->parameterCount + UInt32(table().parameterCount());
    return &gSpec;
}

// ---- life cycle ------------------------------------------------------------------------------

Int32 Lyra1MultiNode::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    // The baby's state is written to memory first, so its length can be written ahead of it.
    // Example: a baby state "abc" gives "0 1 3 abc" when each typed write leads with a blank,
    // which is what loadState reads. The baby's own result is returned only when every header
    // write succeeded.
    hzm::OMemStream baby;
    HZM_WriteBuffer babyBuffer = memStreamWriteBuffer(baby);
    const Int32 result = Lyra1Node::createInitialState(info, &babyBuffer);
    // A header cut short would read back as another state: every write must succeed.
    const bool written =
        state->writeUInt32(state->handle, 0) == 0 && state->writeUInt32(state->handle, 1) == 0 &&
        state->writeUInt64(state->handle, UInt64(baby.size())) == 0 && state->writeBytes(state->handle, " ", 1) == 0 &&
        state->writeBytes(state->handle, baby.data(), hzm::Size(baby.size())) == 0;
    return written ? result : -1;
}

// Every baby is built aside and taken on by commit only when all of them stand, so a refused init
// leaves the babies it had; it keeps them on the new ports when those lay out the same input and
// output for every baby.
void Lyra1MultiNode::lookUpPorts(hzm::INodeInfo& nodeInfo, Ports& ports) {
    // A missing range map and a missing entry both fail the same check. measureChildren gives the
    // cumulative child boundaries, and their last entry is the input's element count.
    ports.info = &nodeInfo;
    hzm::IInputRangeMap* inputMap = nodeInfo.getInputRangeMap();
    ports.inputRanges = inputMap ? inputMap->getEntry("bottomUpIn") : nullptr;
    {
        hzm::IInputRangeMapEntry* const inputRangesP_ = ports.inputRanges;
        HZM_CHECK(inputRangesP_ != NULL, kFile, 94) << kCtx.init << "could not find input bottomUpIn";
    }
    ports.inputBoundaries = lyra1::measureChildren(*ports.inputRanges, kInputChecks);

    hzm::IOutputRangeMap* outputMap = nodeInfo.getOutputRangeMap();
    ports.outputRange = outputMap ? outputMap->getRange("bottomUpOut") : nullptr;
    {
        hzm::IOutputRange* const outputRangeP_ = ports.outputRange;
        HZM_CHECK(outputRangeP_ != NULL, kFile, 110) << kCtx.init << "could not find output bottomUpOut";
    }
}

// The node can keep what it has only when it is initialized and the node count, the input
// boundaries and the output size match. Each baby's info must also find its slices in the new node
// info over the existing buffers.
bool Lyra1MultiNode::keptStateServedBy(Ports& ports) const {
    if (!initialized_ || ports.info->getMNNodeCount() != babies_.size() || ports.inputBoundaries != inputBoundaries_ ||
        ports.outputRange->getElementCount() != outputBuffer_.size())
        return false;
    Real* const input = const_cast<Real*>(inputBuffer_.data());
    Real* const output = const_cast<Real*>(outputBuffer_.data());
    for (UInt i = 0; i < babyInfos_.size(); ++i)
        if (!babyInfos_[i]->hasSlicesOf(
                *ports.info, i, input, output, UInt(inputBuffer_.size()), UInt(outputBuffer_.size())))
            return false;
    return true;
}

// Only the port pointers are taken; the buffers and the babies stay as they are.
void Lyra1MultiNode::takePorts(Ports& ports) noexcept {
    inputRangesP_ = ports.inputRanges;
    outputRangeP_ = ports.outputRange;
}

// This is all swaps and can't throw, so the node never holds half a new set. The old babies and
// buffers move into loaded and are freed with it.
void Lyra1MultiNode::commit(Ports& ports, Loaded& loaded) noexcept {
    takePorts(ports);
    babies_.swap(loaded.babies);
    babyInfos_.swap(loaded.infos);
    inputBuffer_.swap(loaded.inputBuffer);
    inputBoundaries_.swap(ports.inputBoundaries);
    outputBuffer_.swap(loaded.outputBuffer);
    enabledNodes_.swap(loaded.enabled);
    clonedNodes_ = loaded.cloned;
    initialized_ = true;
}

// The buffers are sized and zeroed before any baby exists, because each BabyNodeInfo points into
// them.
void Lyra1MultiNode::loadState(hzm::INodeInfo& nodeInfo, Ports& ports, Loaded& loaded) {
    const std::vector<UInt>& inputBoundaries = ports.inputBoundaries;
    const UInt inputCount = inputBoundaries.empty() ? 0 : inputBoundaries.back();
    std::vector<Real>& inputBuffer = loaded.inputBuffer;
    std::vector<Real>& outputBuffer = loaded.outputBuffer;
    inputBuffer.assign(inputCount, Real(0));
    outputBuffer.assign(ports.outputRange->getElementCount(), Real(0));

    // The babies number the node info's node count, not the count of states. With one state, every
    // baby reads it.
    const UInt nodeCount = nodeInfo.getMNNodeCount();

    // The state's bytes are not NUL-terminated: every read stops at endP.
    hzm::IReadBuffer* state = nodeInfo.getState();
    HZM_CHECK(state != NULL, kFile, 120) << kCtx.init << "no state buffer";
    const Byte* startP = state->getData();
    const Byte* const endP = startP + state->getSize();

    UInt64 value = 0;
    HZM_CHECK(parseDecimal(startP, endP, value), kFile, 140) << kCtx.init << kInvalidState;
    const bool clonedNodes = value != 0;
    HZM_CHECK(startP < endP, kFile, 141) << kCtx.init << kInvalidState;
    HZM_CHECK(*startP++ == ' ', kFile, 142) << kCtx.init << kInvalidState;
    UInt64 babyNodeStateCount = 0;
    HZM_CHECK(parseDecimal(startP, endP, babyNodeStateCount), kFile, 144) << kCtx.init << kInvalidState;
    // Only one state for all babies, or one per node, is accepted.
    HZM_CHECK(babyNodeStateCount == 1 || babyNodeStateCount == nodeInfo.getMNNodeCount(), kFile, 146)
        << kCtx.init << kInvalidState;

    std::vector<std::unique_ptr<Lyra1Node>>& babies = loaded.babies;
    std::vector<std::unique_ptr<BabyNodeInfo>>& infos = loaded.infos;
    for (UInt i = 0; i < nodeCount; ++i) {
        // Owned before the vector grows: a growth that fails frees it.
        std::unique_ptr<Lyra1Node> baby(new Lyra1Node);
        // The baby is owned by babies before any check below can fail, so Loaded frees it on any
        // failure.
        babies.push_back(std::move(baby));
        const Byte* const babyStartP = startP;
        HZM_CHECK(startP < endP, kFile, 158) << kCtx.init << kInvalidState;
        HZM_CHECK(*startP++ == ' ', kFile, 159) << kCtx.init << kInvalidState;
        UInt64 length = 0;
        HZM_CHECK(parseDecimal(startP, endP, length), kFile, 160) << kCtx.init << kInvalidState;
        HZM_CHECK(startP < endP, kFile, 161) << kCtx.init << kInvalidState;
        HZM_CHECK(*startP++ == ' ', kFile, 162) << kCtx.init << kInvalidState;
        // The comparison is made in 64 bits, so a huge length fails here instead of overrunning
        // endP.
        HZM_CHECK(length <= UInt64(endP - startP), kFile, 163)
            << kCtx.init << kInvalidState << ": state " << i << " is " << length << " bytes long, "
            << UInt64(endP - startP) << " are left";
        std::unique_ptr<BabyNodeInfo> info(
            new BabyNodeInfo(nodeInfo, i, startP, hzm::Size(length), inputBuffer.data(), outputBuffer.data(),
                             inputCount, UInt(outputBuffer.size())));
        infos.push_back(std::move(info));
        // The baby's init reads its state through its own info, whose slices lie over the shared
        // buffers.
        babies.back()->init(*infos.back());
        // The info stops holding the state bytes once the baby has read them.
        infos.back()->dropState();
        // A single state is read again by every baby: the reader goes back to the blank before its
        // length.
        startP = babyNodeStateCount == 1 ? babyStartP : startP + length;
    }

    // A baby whose own children differ from its state's gets a new, empty pooler over them.
    for (UInt i = 0; i < babies.size(); ++i) {
        // The babies' children are measured through their own infos, which is each baby's share of
        // the input.
        hzm::IInputRangeMapEntry* rangesP = infos[i]->getInputRangeMap()->getEntry("bottomUpIn");
        HZM_CHECK(rangesP != NULL, kFile, 205);
        const std::vector<UInt> boundaries = lyra1::measureChildren(*rangesP, kBabyChecks);
        Lyra1Node& baby = *babies[i];
        const hzm::SpatialPooler& old = *baby.getPooler();
        if (boundaries == old.getBoundaries()) continue;
        // What the grouper and its TAM learned names the old pooler's coincidences.
        HZM_CHECK(old.getNCoincidences() == 0 && baby.getGrouper()->getTam().nCoincidences() == 0, kFile, 210)
            << kCtx.init << "the children of node " << i << " differ from those of its state, "
            << "which has learned coincidences over them";
        // The new pooler keeps the old pooler's settings over the new boundaries.
        baby.replacePooler(std::unique_ptr<hzm::SpatialPooler>(new hzm::SpatialPooler(
            boundaries, old.getMode(), old.getVariance(), old.getMaxDistance(), old.getProdModeScaling())));
    }

    const UInt unlike = clonedNodes ? firstUnlikeBaby(babies) : UInt(babies.size());
    HZM_CHECK(unlike == babies.size(), kFile, 212)
        << kCtx.init << "a cloned state needs nodes with the same children, but the children of node " << unlike
        << " differ from those of node 0";

    // After a load, every baby from 0 to nodeCount is enabled.
    loaded.enabled.assign(1, HZM_NodeSetRange{0, nodeCount});
    loaded.cloned = clonedNodes;
}

void Lyra1MultiNode::checkInitialized(int line, const std::string& context, const char* operation) const {
    HZM_CHECK(initialized_, kFile, line)
        << context << "Cannot call " << operation << " before Lyra1MultiNode has been initialized.";
}

// A null set passes. A range of count 0 passes whatever its first node. The sum is made in 64 bits
// so it cannot wrap: with 3 babies, {2, 2} reaches 4 and fails.
void Lyra1MultiNode::checkNodeSet(HZM_NodeSet* nodeSet, const std::string& context) const {
    for (UInt32 r = 0; nodeSet && r < nodeSet->count; ++r) {
        const HZM_NodeSetRange& range = nodeSet->ranges[r];
        HZM_CHECK(range.count == 0 || UInt64(range.first) + range.count <= babies_.size(), kFile, 290)
            << context << "the node set names nodes " << range.first << " to " << UInt64(range.first) + range.count - 1
            << " of " << babies_.size();
    }
}

// ---- compute ---------------------------------------------------------------------------------

void Lyra1MultiNode::compute() {
    checkInitialized(225, kCtx.compute, "compute()");
    HZM_CHECK(inputRangesP_ != NULL && outputRangeP_ != NULL, kFile, 226)
        << kCtx.compute << "Cannot call compute() before Lyra1MultiNode has been initialized.";

    // The ranges may have changed since init; the buffer has not.
    lyra1::copyChildren(*inputRangesP_, inputBoundaries_, inputBuffer_, kInputChecks);

    // The output range is read anew at each call, because ports may answer other spans between
    // calls.
    Real* out = outputRangeP_->begin();
    Real* outEnd = outputRangeP_->end();
    // A null or reversed range counts as room for 0 elements.
    const size_t room = out && outEnd > out ? size_t(outEnd - out) : 0;
    HZM_CHECK(room >= outputBuffer_.size(), kFile, 241)
        << kCtx.compute << "output bottomUpOut holds " << room << " elements, fewer than the " << outputBuffer_.size()
        << " it had in init";

    // A baby that cannot compute takes back what the babies before it learned in this call.
    HZM_NodeSet enabled = {UInt32(enabledNodes_.size()), enabledNodes_.data()};
    // Each baby appends a record of what it changed, so a failure can take back all of it.
    computed_.clear();
    try {
        for (hzm::NodeSetIterator it(&enabled); !it.atEnd(); it.advance())
            babies_[it.current()]->compute(computed_);
    } catch (...) {
        // Changes are undone newest first, then the error goes on to the caller.
        for (size_t q = computed_.size(); q-- > 0;)
            Lyra1Node::undoCompute(computed_[q]);
        computed_.clear();
        throw;
    }
    // Changes are finished only when every enabled baby has computed.
    for (const Lyra1Node::ComputeUndo& c : computed_)
        Lyra1Node::finishCompute(c);
    computed_.clear();
    // The output range is written only after every baby succeeded, so a failed compute leaves it
    // as it was.
    std::copy(outputBuffer_.begin(), outputBuffer_.end(), out);
}

// ---- state -----------------------------------------------------------------------------------

void Lyra1MultiNode::saveState(hzm::IWriteBuffer& out) {
    checkInitialized(262, kCtx.save, "saveState()");
    const UInt32 nodeCount = UInt32(babies_.size());
    // A cloned node saves only baby 0's state, and zero babies save none. The count written then
    // is 1 or 0.
    const UInt32 count = clonedNodes_ ? std::min<UInt32>(1, nodeCount) : nodeCount;
    Int32 res = out.write(UInt32(clonedNodes_ ? 1 : 0));
    HZM_CHECK(res == 0, kFile, 266) << kCtx.save << "could not write the cloned flag";
    res = out.write(count);
    HZM_CHECK(res == 0, kFile, 268) << kCtx.save << "could not write the number of states";
    for (UInt32 i = 0; i < count; ++i) {
        MyWriteBuffer babyState;
        babies_[i]->saveState(babyState);
        res = out.write(UInt64(babyState.getSize()));
        HZM_CHECK(res == 0, kFile, 273) << kCtx.save << "could not write the length of state " << i;
        // The blank is written raw between the length and the bytes, as loadState expects.
        res = out.write(" ", 1);
        HZM_CHECK(res == 0, kFile, 275) << kCtx.save << "could not write state " << i;
        res = out.write(babyState.getData(), babyState.getSize());
        HZM_CHECK(res == 0, kFile, 277) << kCtx.save << "could not write state " << i;
    }
}

// ---- parameters and commands -----------------------------------------------------------------

void Lyra1MultiNode::setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) {
    HZM_CHECK(name != NULL, kFile, 300) << kCtx.set << "Invalid parameter name (NULL)";
    checkInitialized(302, kCtx.set, "setParameter()");
    // Own parameters get the node set through the table; any other name goes to each baby in the
    // set.
    if (table().parameter(name) != nullptr) {
        table().set(*this, name, in, nodeSet);
        return;
    }
    checkNodeSet(nodeSet, kCtx.set);
    for (hzm::NodeSetIterator it(nodeSet); !it.atEnd(); it.advance()) {
        babies_[it.current()]->setParameter(name, in, nullptr);
        // Without this reset, the second baby would find the value already read.
        in.reset(); // the next baby reads the value from its start
    }
}

void Lyra1MultiNode::getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    HZM_CHECK(name != NULL, kFile, 330) << kCtx.get << "Invalid parameter name (NULL)";
    checkInitialized(332, kCtx.get, "getParameter()");
    const hzm::ParameterDecl<Lyra1MultiNode>* own = table().parameter(name);
    // An own parameter without a getter is passed on to the babies like any other name.
    if (own != nullptr && own->get != nullptr) {
        const Int32 res = table().get(*this, name, out, nodeSet);
        HZM_CHECK(res >= 0, kFile, 345) << kCtx.get << "Could not retrieve '" << name << "'";
        return;
    }
    checkNodeSet(nodeSet, kCtx.get);
    for (hzm::NodeSetIterator it(nodeSet); !it.atEnd(); it.advance()) {
        MyWriteBuffer value;
        babies_[it.current()]->getParameter(name, value, nullptr);
        // Each baby's value is written tagged with its node index.
        hzm::MultipleValueWrite(value.getSize(), out, it.current(), value.getData());
    }
}

void Lyra1MultiNode::execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    checkInitialized(362, kCtx.exec, "execute()");
    checkNodeSet(nodeSet, kCtx.exec);
    for (hzm::NodeSetIterator it(nodeSet); !it.atEnd(); it.advance()) {
        // Every baby reads the same arguments from their start.
        args.reset();
        while (hzm::IReadBuffer* arg = args.next())
            arg->reset();
        args.reset();
        MyWriteBuffer result;
        babies_[it.current()]->execute(args, result, nullptr);
        // Each baby's result is written tagged with its node index, like getParameter's values.
        hzm::MultipleValueWrite(result.getSize(), out, it.current(), result.getData());
    }
}
