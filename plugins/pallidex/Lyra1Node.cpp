/*
 * Defines a learning node that feeds its children's concatenated outputs to a spatial pooler and
 * the pooler's coincidences to a temporal grouper. Each compute copies the children into input_,
 * writes a blank score to output element 0, and then either learns a coincidence and its
 * transition or writes a distribution over groups to the remaining elements. Loading and port
 * wiring are split into steps: readState builds a pooler and grouper into a Loaded value, and
 * commit or takePorts installs them with noexcept moves. Parameters and commands are served from
 * one static table that also fills the node spec. A journal of ComputeUndo entries lets a caller
 * roll learning back or confirm it.
 */
#include "plugins/pallidex/Lyra1Node.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <sstream>
#include <string>

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/helpers.hpp"

using hzm::Lyra1Grouper;
using hzm::SpatialPooler;
using hzm::TemporalGroups;

namespace {

const char* const kFile = "Lyra1Node";
const hzm::NodeContext kCtx(kFile);
// Shared by lookUpPorts and compute, so child size checks report under the same file context in
// both places.
const lyra1::ChildChecks kChildChecks = {kFile, &kCtx, 212, 214, 311, 314, 314, 316, nullptr};

} // namespace

// ---- node spec -------------------------------------------------------------------------------

namespace {

// Static storage for the spec returned by getNodeSpec: the pointer stays valid after the call, and
// each call rebuilds the contents.
HZM_NodeSpec gSpec;
HZM_InputSpec gInputs[1];
HZM_OutputSpec gOutputs[1];
std::vector<HZM_CommandSpec> gCommands;
std::vector<HZM_ParameterSpec> gParameters;

const char* const kDescription =
    "Represents the main learning node.\n"
    "\n"
    "Components:\n"
    "A spatial pooler finds and keeps track of the spatial coincidences in the input vectors "
    "(the concatenated outputs of the node's children). A temporal pooler keeps track of the "
    "time structure of those coincidences and computes groups of coincidences that follow each "
    "other in time.\n"
    "\n"
    "Operation:\n"
    "In learning mode the node learns coincidences and their transitions; its output holds only "
    "the blank score. Switching to inference computes the groups once. In inference the output "
    "is the blank score followed by a probability distribution over the node's groups.\n";

} // namespace

// Builds the spec from fixed port descriptions plus the commands and parameters declared in
// table(), so the spec and the runtime dispatch share one list.
HZM_NodeSpec* Lyra1Node::getNodeSpec() {
    const hzm::NodeTable<Lyra1Node>& t = table();
    gCommands.resize(t.commandCount());
    gParameters.resize(t.parameterCount());
    // Zeroing first leaves every field not set below at 0 or null, whatever an earlier call left
    // there.
    std::memset(&gSpec, 0, sizeof(gSpec));
    std::memset(gInputs, 0, sizeof(gInputs));
    std::memset(gOutputs, 0, sizeof(gOutputs));

    gSpec.description = kDescription;
    gSpec.multiNode = 0;

    gInputs[0].name = "bottomUpIn";
    gInputs[0].dataType = HZM_TYPE_REAL32;
    gInputs[0].description =
        "Inputs from children nodes. There are as many input vectors as\n"
        "there are children to this node. Each input from a child is a \n"
        "vector of reals. It represents, for each child, the \n"
        "probability distribution over its groups that the child's input \n"
        "belongs to those groups.\n";
    gInputs[0].runtimeOption = 0;
    gInputs[0].runtimeFlag = 1;

    gOutputs[0].name = "bottomUpOut";
    gOutputs[0].dataType = HZM_TYPE_REAL32;
    gOutputs[0].description =
        "The single output from this node type is a vector\n"
        "of reals. It represents the probability distribution that the input to\n"
        "this node belongs to each group.\n";

    // Runs after the resizes above, so the table writes into vectors that already have one slot
    // per declared command and parameter.
    t.fill(gCommands.data(), gParameters.data());

    gSpec.inputCount = 1;
    gSpec.inputs = gInputs;
    gSpec.outputCount = 1;
    gSpec.outputs = gOutputs;
    gSpec.commandCount = UInt32(gCommands.size());
    gSpec.commands = gCommands.data();
    gSpec.parameterCount = UInt32(gParameters.size());
    gSpec.parameters = gParameters.data();
    return &gSpec;
}

// ---- life cycle ------------------------------------------------------------------------------

void Lyra1Node::writeInitialState(std::ostream& out, const SpatialPooler& pooler, const Lyra1Grouper& grouper,
                                  bool detectBlanks) {
    // Same text layout that saveState writes and readState parses: tag, mode, detectBlanks flag,
    // then pooler and grouper state. A new node always starts in the mode written as 0.
    out << "Lyra1Node "
        << "0"
        << " " << (detectBlanks ? 1 : 0) << " ";
    pooler.saveState(out);
    grouper.saveState(out);
}

// Reads every creation parameter and port size, builds a fresh pooler and grouper, and writes them
// as the node's first state. A missing map or port entry makes the callback return false. A
// missing algorithm choice or a bad value fails through HZM_CHECK instead.
Int32 Lyra1Node::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    return hzm::writeInitialStateText(state, [info](std::ostream& stream) {
        HZM_ParameterMap* params = info->getParameters(info->handle);
        if (params == nullptr) return false;

        HZM_ReadBuffer* sAlgoBuf = params->get(params->handle, "spatialPoolerAlgorithm");
        HZM_CHECK(sAlgoBuf != NULL, kFile, 59) << "Parameter 'spatialPoolerAlgorithm' was not set.";
        // Both algorithm choices are parsed from their full text, so names and digits are read the
        // same way here as by the parameter setters.
        const UInt poolerMode = SpatialPooler::parseMode(hzm::wholeText(sAlgoBuf));

        const Real sigma = hzm::readRealParameter(params, "sigma", hzm::ParameterLines::lyra1);
        const Real maxDistance = hzm::readRealParameter(params, "maxDistance", hzm::ParameterLines::lyra1);
        lyra1::checkMaxDistance(kFile, 63, "", maxDistance);
        const bool detectBlanks = hzm::readUIntParameter(params, "detectBlanks", hzm::ParameterLines::lyra1) == 1;
        const bool prodModeScaling = hzm::readUIntParameter(params, "prodModeScaling", hzm::ParameterLines::lyra1) == 1;

        HZM_InputSizeMap* inputSizes = info->getInputSizes(info->handle);
        if (inputSizes == nullptr) return false;
        HZM_InputSize* in = inputSizes->get(inputSizes->handle, "bottomUpIn");
        if (in == nullptr) return false;
        std::vector<UInt> boundaries;
        // The boundaries are running totals of the children's widths. With widths 4 and 6 they end
        // at 10, the total later copied into input_.
        if (!lyra1::runningTotals(in->sizes, in->count, boundaries)) return false;

        const UInt transitionMemory = hzm::readUIntParameter(params, "transitionMemory", hzm::ParameterLines::lyra1);
        const UInt topNeighbors = hzm::readUIntParameter(params, "topNeighbors", hzm::ParameterLines::lyra1);

        HZM_OutputSizeMap* outputSizes = info->getOutputSizes(info->handle);
        if (outputSizes == nullptr) return false;
        const UInt outputCount = outputSizes->get(outputSizes->handle, "bottomUpOut");
        // Without any element the group count would wrap to 4294967295: a state no reader accepts. One
        // element (no group) is refused by the grouper itself.
        HZM_CHECK(outputCount > 0, kFile, 104)
            << "Output bottomUpOut has " << outputCount << " elements - Should have at least 1";
        // Example: a bottomUpOut of 11 elements gives at most 10 groups, because element 0 holds
        // the blank score.
        const UInt maxNGroups = outputCount - 1;

        const UInt maxGroupSize = hzm::readUIntParameter(params, "maxGroupSize", hzm::ParameterLines::lyra1);
        const bool overlappingGroups =
            hzm::readUIntParameter(params, "overlappingGroups", hzm::ParameterLines::lyra1) == 1;
        const bool symmetricTime = hzm::readUIntParameter(params, "symmetricTime", hzm::ParameterLines::lyra1) == 1;

        HZM_ReadBuffer* tAlgoBuf = params->get(params->handle, "temporalPoolerAlgorithm");
        HZM_CHECK(tAlgoBuf != NULL, kFile, 120) << "Parameter 'temporalPoolerAlgorithm' was not set.";
        const UInt grouperMode = Lyra1Grouper::parseMode(hzm::wholeText(tAlgoBuf));

        // Both objects are built only after every check has passed, so a refused parameter never
        // produces a partial state.
        const SpatialPooler pooler(boundaries, poolerMode, sigma, maxDistance, prodModeScaling);
        const Lyra1Grouper grouper(symmetricTime, transitionMemory, topNeighbors, maxNGroups, maxGroupSize,
                                   overlappingGroups, Real(0.0), grouperMode, 0.0);
        writeInitialState(stream, pooler, grouper, detectBlanks);
        return true;
    });
}

// The most groups an output shows: element 0 holds the blank score.
UInt Lyra1Node::groupLimitOf(hzm::IOutputRange& output) {
    // Example: 5 elements give 4 groups. The caller must make sure the count is at least 1, or the
    // unsigned subtraction wraps.
    return output.getElementCount() - 1;
}

void Lyra1Node::lookUpPorts(hzm::INodeInfo& info, Ports& p) {
    wire(info, kCtx, 208, 239, kChildChecks, p);

    // Needing more than one element keeps groupLimitOf at 1 or more for every wired output.
    const UInt maxNGroups = p.output->getElementCount();
    HZM_CHECK(maxNGroups > 1, kFile, 244);
}

// Fills only p and loaded. The node's members stay untouched until commit.
void Lyra1Node::loadState(hzm::INodeInfo& info, Ports& p, Loaded& loaded) {
    hzm::IReadBuffer* state = info.getState();
    HZM_CHECK(state != NULL, kFile, 247) << kCtx.init << "No state buffer.";
    readState(*state, p, loaded);
}

// An init takes the group limit from the output, refused where the groups formed do not fit it:
// the kept state is served on the same terms, and takes the limit with the ports.
bool Lyra1Node::keptPoolerServedBy(Ports& p) const {
    // Without a grouper there is no kept state to serve, and the caller has to load one instead.
    if (!grouper_) return false;
    grouper_->checkMaxNGroups(groupLimitOf(*p.output), hzm::Serving::keep);
    // Sizes the new port's input copy with the same rule sizeBuffers uses, so compute never copies
    // past its end.
    p.input.resize(inputWidth(*pooler_, p.childTotal()), Real(0));
    return true;
}

// Must not throw, so any check that can fail runs earlier in keptPoolerServedBy, while the old
// ports are still in place.
void Lyra1Node::takePorts(Ports& p) noexcept {
    takeWiring(p);
    if (output_ == nullptr) return;
    try {
        // Applies the limit checked with Serving::keep, now that this output has been taken over.
        grouper_->setMaxNGroups(groupLimitOf(*output_));
    } catch (...) {
        // Not reached: keptPoolerServedBy asked the same check.
    }
}

// Only moves and swaps, so once readState has succeeded, installing its result cannot fail
// halfway.
void Lyra1Node::commit(Ports& p, Loaded& loaded) noexcept {
    takeWiring(p);
    mode_ = loaded.mode;
    detectBlanks_ = loaded.detectBlanks;
    pooler_ = std::move(loaded.pooler);
    grouper_ = std::move(loaded.grouper);
    // Swapping hands the sized buffer to the node and leaves the old buffer in loaded, to be
    // released with it.
    poolerOutput_.swap(loaded.poolerOutput);
}

// Everything is read aside and taken on by commit: a state refused anywhere changes nothing.
void Lyra1Node::readState(hzm::IReadBuffer& state, Ports& p, Loaded& loaded) {
    // Runs only on a node that has no pooler or grouper yet, so loading never replaces live
    // learning state.
    HZM_CHECK(!pooler_ && !grouper_, kFile, 385) << kCtx.load << "Pooler and Grouper should not be instantiated yet";

    hzm::IMemStream in(state.getData(), state.getSize());
    std::string flag;
    in >> flag;
    HZM_CHECK(flag == "Lyra1Node", kFile, 393)
        << kCtx.load << "Wrong format for state data - Should start with 'Lyra1Node'"
        << " - Got: " << flag;

    // Starts at -1 so that a failed read falls outside the accepted values and is refused.
    int val = -1;
    in >> val;
    HZM_CHECK(val == Learning || val == FlashInference, kFile, 400)
        << kCtx.load << "Wrong value (" << val << ") for Lyra1Node mode - Should be 0 or 1";
    const Mode mode = Mode(val);

    int detectBlanks = -1;
    in >> detectBlanks;
    HZM_CHECK(detectBlanks == 0 || detectBlanks == 1, kFile, 408)
        << kCtx.load << "Wrong value for Lyra1Node detectBlanks parameter "
        << " - Should be 0 or 1";

    // An allocation failure is reported with load context. Parse errors from the pooler's own
    // reader pass through unchanged.
    std::unique_ptr<SpatialPooler> pooler;
    try {
        pooler.reset(new SpatialPooler(in));
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 417) << kCtx.load << "Not enough memory to allocate SpatialPooler";
    }
    std::unique_ptr<Lyra1Grouper> grouper;
    try {
        grouper.reset(new Lyra1Grouper(in));
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 423) << kCtx.load << "Not enough memory to allocate Grouper";
    }

    // Groups are formed from the pooler's coincidences, so a state whose groups name more is corrupt.
    const UInt span = grouper->inputSpan();
    // Example: groups naming coincidence 7 need a span of 8, so a pooler with 5 coincidences is
    // refused.
    HZM_CHECK(span <= pooler->getNCoincidences(), kFile, 427)
        << kCtx.load << "Groups need " << span << " coincidences - The pooler has " << pooler->getNCoincidences();
    // Every group of the state must have its output element.
    if (p.output) grouper->setMaxNGroups(groupLimitOf(*p.output));

    // Sizes the port's input and the future pooler output before anything is committed.
    sizeBuffers(*pooler, *grouper, mode, p.childTotal(), p.input, loaded.poolerOutput);

    // Stored only after every check above has passed, so loaded is filled completely or not at
    // all.
    loaded.mode = mode;
    loaded.detectBlanks = detectBlanks == 1;
    loaded.pooler = std::move(pooler);
    loaded.grouper = std::move(grouper);
}

// The pooler reads its own input width; the children are copied by the runtime's widths.
UInt Lyra1Node::inputWidth(const SpatialPooler& pooler, UInt childTotal) {
    // Example: children totalling 20 values and a pooler reading 24 give 24. Values 20 to 23 are
    // never written by the copy and keep the zeros set by resize.
    return std::max(childTotal, pooler.getInputWidth());
}

void Lyra1Node::sizeBuffers(const SpatialPooler& pooler, const Lyra1Grouper& grouper, Mode mode, UInt childTotal,
                            std::vector<Real>& input, std::vector<Real>& poolerOutput) {
    // resize zeroes only newly added elements. Elements that already exist keep their values.
    input.resize(inputWidth(pooler, childTotal), Real(0));
    // Inference reads the pooler's output at every coincidence a group names.
    UInt n = pooler.getNCoincidences();
    // Example: 5 coincidences and groups spanning 8 give a buffer of 8. Positions 5 to 7 are never
    // written by the pooler and stay 0.
    if (mode == FlashInference) n = std::max(n, grouper.inputSpan());
    poolerOutput.resize(n, Real(0));
}

void Lyra1Node::sizeBuffers() {
    // The last running total is the combined child width. With no children it is 0, so inputWidth
    // falls back to the pooler's width.
    sizeBuffers(*pooler_, *grouper_, mode_, childBoundaries_.empty() ? 0 : childBoundaries_.back(), input_,
                poolerOutput_);
}

// Swaps in an externally built pooler and resizes the buffers it drives.
void Lyra1Node::replacePooler(std::unique_ptr<SpatialPooler> pooler) {
    HZM_CHECK(pooler != NULL, kFile, 430)
        << "Lyra1Node::replacePooler: "
        << "Null pooler";
    pooler_ = std::move(pooler);
    // sizeBuffers dereferences grouper_, so resizing waits until a grouper exists.
    if (grouper_) sizeBuffers();
}

// ---- compute ---------------------------------------------------------------------------------

void Lyra1Node::compute() {
    // Without a journal, learning is confirmed straight away and cannot be undone.
    compute(nullptr);
}

// Returns a reference into journal that stays valid only until the next entry is appended.
Lyra1Node::ComputeUndo& Lyra1Node::record(std::vector<ComputeUndo>& journal) {
    journal.emplace_back();
    journal.back().node = this;
    return journal.back();
}

// Rolls back one journaled step, first the transition and then the coincidence. Without a node,
// pooler or grouper it does nothing.
void Lyra1Node::undoCompute(ComputeUndo& undo) noexcept {
    Lyra1Node* n = undo.node;
    if (!n || !n->pooler_ || !n->grouper_) return;
    hzm::TAM& tam = n->grouper_->getTam();
    // The TAM is restored before the pooler, the reverse of the order in which compute learned
    // them.
    tam.undoLearn(undo.tam);
    n->pooler_->undoLearn(undo.pooler);
    // Swaps back the histories a blank step moved aside. The loop is bounded by both counts, so a
    // TAM with fewer histories than were saved is never overrun.
    for (UInt h = 0; h < undo.cleared.size() && h < tam.nHistories(); ++h)
        tam.getHistory(h).swap(undo.cleared[h]);
    undo.cleared.clear();
}

// Confirms a learned transition. Entries from a blank step have pushed false and need no
// finishing.
void Lyra1Node::finishCompute(const ComputeUndo& undo) noexcept {
    if (undo.tam.pushed && undo.node && undo.node->grouper_) undo.node->grouper_->getTam().finishLearn(undo.tam);
}

// With a journal, every learning or blank step leaves an entry, and the caller later passes it to
// finishCompute or undoCompute. Without one, each step is final.
void Lyra1Node::compute(std::vector<ComputeUndo>* journal) {
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL && output_ != NULL && inputRanges_ != NULL, kFile, 301)
        << kCtx.compute << "Cannot call compute() before Lyra1Node has been initialized.";

    Real* out = output_->begin();
    const UInt nOut = outputCount();
    // Example: 3 groups need at least 4 output elements, element 0 plus one per group.
    HZM_CHECK(nOut > grouper_->getNGroups(), kFile, 305)
        << kCtx.compute << "Output bottomUpOut has " << nOut << " elements - Should have at least "
        << grouper_->getNGroups() + 1;

    // Copies each child's values into input_ at the offsets given by childBoundaries_, checking
    // sizes against kChildChecks.
    lyra1::copyChildren(*inputRanges_, childBoundaries_, input_, kChildChecks);
    // Element 0 of a child's output is its own blank score, except in gaussian mode. A child
    // narrower than that start is not blank.
    const UInt start = pooler_->getMode() == SpatialPooler::gaussian ? 0 : 1;
    // When detectBlanks_ is off, allBlank stays false and the learning or inference path below
    // runs for every input.
    const bool allBlank = detectBlanks_ && lyra1::allChildrenBlank(input_, childBoundaries_, start, false);

    // Written before the branch, so the score is in place on both the blank and the non-blank
    // paths. Inference may write out[0] again through the pooler.
    out[0] = detectBlanks_ ? pooler_->blankScore(input_.data()) : Real(0);

    // A fully blank input learns nothing and shows no group. It also breaks the temporal history,
    // so a later transition does not link across the blank.
    if (allBlank) {
        hzm::TAM& tam = grouper_->getTam();
        if (journal) {
            // Taken aside, for undoCompute.
            ComputeUndo& undo = record(*journal);
            // Swapping histories out, rather than resetting them, keeps them whole for undoCompute
            // to restore.
            undo.cleared.resize(tam.nHistories());
            for (UInt h = 0; h < tam.nHistories(); ++h)
                tam.getHistory(h).swap(undo.cleared[h]);
        } else {
            tam.resetHistory();
        }
        // Zeroes the group elements out to nOut, including any past the current group count.
        std::fill(out + 1, out + nOut, Real(0));
        // Keeps spatialPoolerOutput from reporting the last non-blank inference.
        if (mode_ == FlashInference) std::fill(poolerOutput_.begin(), poolerOutput_.end(), Real(0));
        return;
    }

    if (mode_ == Learning) {
        ComputeUndo alone;
        alone.node = this;
        // A journal entry when journaled, otherwise a local entry that is finished below.
        ComputeUndo& undo = journal ? record(*journal) : alone;
        // The pooler returns the winning coincidence index, which becomes the TAM's next state.
        // The undo record captures what is needed to take the learning back.
        const UInt winner = pooler_->learn(input_.data(), undo.pooler);
        try {
            grouper_->getTam().learn(winner, 0, undo.tam);
        } catch (...) {
            // No coincidence is learned without its transition.
            undoCompute(undo);
            throw;
        }
        // Without a journal nobody else will confirm the step, so it is finished here.
        if (!journal) finishCompute(alone);
    } else if (mode_ == FlashInference) {
        // Writes a value per coincidence into poolerOutput_ and passes out[0], so this step can
        // update the element 0 score.
        pooler_->infer(input_.data(), poolerOutput_.data(), &out[0]);
        // Reads the whole pooler output, including the zero tail sized for the groups' span, and
        // writes one value per group from out[1].
        grouper_->infer(poolerOutput_.data(), poolerOutput_.data() + poolerOutput_.size(), out + 1);
    } else {
        HZM_THROW(kFile, 369) << kCtx.compute << "Unknown mode";
    }
}

// Forms groups from the coincidence counts and then fixes the node in inference. Nothing leads
// back to learning.
void Lyra1Node::switchToFlashInference() {
    if (mode_ == FlashInference) {
        HZM_WARN(kFile, 842) << kCtx.switchMode << "Already in Inference mode.";
        return;
    }
    const UInt n = pooler_->getNCoincidences();
    // Grouping needs at least one coincidence, so an empty pooler is refused before anything
    // changes.
    if (n == 0)
        HZM_THROW(kFile, 834) << kCtx.switchMode << "Can't switch to inference: "
                              << "didn't learn any coincidence yet.";
    poolerOutput_.resize(n, Real(0));
    // Runs before the mode change, so if grouping throws, the node stays in learning mode.
    grouper_->group(pooler_->getCoincidenceCounts());
    mode_ = FlashInference;
    // Called after the mode change, so the buffer is also extended to the new groups' input span.
    sizeBuffers();
}

void Lyra1Node::saveState(hzm::IWriteBuffer& out) {
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL, kFile, 436)
        << kCtx.save << "Cannot call saveState() before Lyra1Node has been initialized.";
    hzm::OMemStream s;
    // The mode is written as its integer value, which readState accepts only as Learning or
    // FlashInference.
    s << "Lyra1Node " << int(mode_) << " " << (detectBlanks_ ? 1 : 0) << " ";
    pooler_->saveState(s);
    grouper_->saveState(s);
    // The text is built completely in memory first, so a failed stream never sends half a state. A
    // nonzero write result is refused.
    const Int32 res = out.write(s.data(), hzm::Size(s.size()));
    HZM_CHECK(res == 0, kFile, 451);
}

// ---- parameters ------------------------------------------------------------------------------

void Lyra1Node::setTBICellOutputs(hzm::IReadBuffer& in) {
    // Expected layout: a group count, then for each group its vector size followed by that many
    // reals.
    std::istringstream s(hzm::wholeText(in));
    // Makes any malformed or truncated number throw. The catch blocks below turn it into an error
    // with set context.
    s.exceptions(std::ios::failbit | std::ios::badbit);
    try {
        UInt numVectors = 0;
        s >> numVectors;
        // The count must match the current groups exactly. For 2 groups the text starts with 2.
        HZM_CHECK(numVectors == grouper_->getNGroups(), kFile, 582) << "invalid number of groups";
        // Every group's values are read aside; the cells change only once all of them are read.
        std::vector<std::vector<Real>*> targets;
        std::vector<std::vector<Real>> values;
        for (UInt i = 0; i < numVectors; ++i) {
            std::vector<Real>& outputs = grouper_->getTBICellOutputs(i);
            UInt int_param = 0;
            s >> int_param;
            HZM_CHECK(int_param == outputs.size(), kFile, 586)
                << "invalid output vector size "
                << "for group " << i << ". Should be " << outputs.size() << " but got " << int_param << ".";
            targets.push_back(&outputs);
            values.push_back(std::vector<Real>(outputs.size()));
            for (size_t k = 0; k < outputs.size(); ++k)
                s >> values.back()[k];
        }
        // Reached only when every vector has been read, so a failure anywhere leaves all cells as
        // they were.
        for (size_t i = 0; i < targets.size(); ++i)
            targets[i]->swap(values[i]);
    } catch (const hzm::Exception& e) {
        // Checks inside the try that fail land here and are reported again with set context.
        HZM_THROW(kFile, 593) << kCtx.set << "Error while parsing data for tbiCellOutputs: " << e.messageText();
    } catch (const std::exception& e) {
        HZM_THROW(kFile, 593) << kCtx.set << "Error while parsing data for tbiCellOutputs: " << e.what();
    }
}

// While learning, only tbi may be chosen once coincidences exist. In inference mode any choice is
// applied.
void Lyra1Node::setTemporalPoolerAlgorithm(hzm::IReadBuffer& buf) {
    const UInt mode = Lyra1Grouper::parseMode(hzm::wholeText(buf));
    if (mode_ == Learning && mode != TemporalGroups::tbi) {
        HZM_CHECK(pooler_->getNCoincidences() == 0, kFile, 485)
            << "Lyra1Node: Can't change temporal pooler algorithm "
            << "after learning has started";
    }
    grouper_->setMode(mode);
}

namespace {

// Writes the layout setTBICellOutputs reads. Example: 2 groups of sizes 2 and 1 give "2", then
// "\n2 a b ", then "\n1 c ".
Int32 writeTBICellOutputs(Lyra1Grouper& grouper, hzm::IWriteBuffer& out) {
    return hzm::writeText(out, [&grouper](std::ostream& text) {
        const UInt nGroups = grouper.getNGroups();
        text << nGroups;
        for (UInt g = 0; g < nGroups; ++g) {
            const std::vector<Real>& cells = grouper.getTBICellOutputs(g);
            text << "\n" << cells.size() << " ";
            for (size_t k = 0; k < cells.size(); ++k)
                text << cells[k] << " ";
        }
    });
}

// Unsigned set values that fail to read report "<text>: <value> - Should be integer".
hzm::ReadFailure integer(Int32 line, const char* text) {
    // Example: integer(555, "Unable to read …: ") holds the line, the message text and the suffix
    // " - Should be integer".
    return {line, text, " - Should be integer"};
}

} // namespace

// Function-local statics: both declaration arrays and the table are built on the first call and
// shared by the spec, set, get and execute.
const hzm::NodeTable<Lyra1Node>& Lyra1Node::table() {
    using hzm::IWriteBuffer;
    using hzm::ParameterValue;
    namespace access = hzm::access;
    static const hzm::ParameterDecl<Lyra1Node> parameters[] = {
        hzm::param<Lyra1Node>("learningMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .description("Whether or not this node is in learning mode. Default is on. In Lyra1Node\n"
                         "turning off learning has the side effect of turning on inference.\n")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.mode_ == Learning ? 1 : 0));
            })
            .readFailure({493, "Unable to read learningMode", " - should be int"})
            .setter([](Lyra1Node& n, const ParameterValue& v) {
                // Value 0 switches to inference. A nonzero value is accepted only while already
                // learning, and then only warns. From inference it throws.
                if (v.uint == 0)
                    n.switchToFlashInference();
                else if (n.mode_ == Learning)
                    HZM_WARN(kFile, 497) << kCtx.set << "Already in learning mode";
                else
                    HZM_THROW(kFile, 499) << kCtx.set << "Doesn't support going back to learning after inference.";
            }),
        hzm::param<Lyra1Node>("inferenceMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .description("Whether or not this node is inferring. Default is off. In Lyra1Node\n"
                         "turning on inference has the side effect of computing groups and \n"
                         "turning off learning.\n")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.mode_ == FlashInference ? 1 : 0));
            })
            .readFailure({506, "", " - should be int"})
            .setter([](Lyra1Node& n, const ParameterValue& v) {
                // Any nonzero value switches to inference, with only a warning when already there.
                // Value 0 is always refused, whatever the current mode.
                if (v.uint != 0)
                    n.switchToFlashInference();
                else
                    HZM_THROW(kFile, 511) << kCtx.set << "Doesn't support turning off inference.";
            }),
        hzm::param<Lyra1Node>("activeOutputCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("The number of active elements in the 'BottomUpOut' output.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // Counts element 0 as well as one element per group, so 3 groups report 4.
                return out.write(UInt32(n.grouper_->getNGroups() + 1));
            }),
        hzm::param<Lyra1Node>("spatialPoolerAlgorithm")
            .type(HZM_TYPE_CHOICE)
            .count(1)
            .access(access::all)
            .constraints("enum: dot, product, gaussian, dot_maxD, product_maxD, 0, 1, 2, 3, 4")
            .description("dot - 0, product - 1, gaussian - 2, dot_maxD - 3, product_maxD - 4")
            .getFailureLine(620)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.pooler_->getMode()));
            })
            .setter([](Lyra1Node& n, const ParameterValue& v) {
                // Only the mode changes. Coincidences already learned are kept.
                n.pooler_->setMode(SpatialPooler::parseMode(hzm::wholeText(v.buf)));
            }),
        hzm::param<Lyra1Node>("coincidenceCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("The number of learned coincidences.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.pooler_->getNCoincidences()));
            }),
        hzm::param<Lyra1Node>("coincidenceVectorCounts")
            .type(HZM_TYPE_UINT32)
            .count(0)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("An array of the number of vectors aggregated into each coincidence.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) { n.pooler_->getCoincidenceVectorCounts(s); });
            }),
        hzm::param<Lyra1Node>("spatialPoolerOutput")
            .type(HZM_TYPE_REAL32)
            .count(0)
            .access(access::get)
            .description("The output vector of the spatial pooler (distribution over coincidences).")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) {
                    // An empty output, as before any inference, is reported as the single value
                    // -1.
                    if (n.poolerOutput_.empty()) s << "-1";
                    for (size_t i = 0; i < n.poolerOutput_.size(); ++i)
                        s << n.poolerOutput_[i] << " ";
                });
            }),
        hzm::param<Lyra1Node>("coincidenceMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("A sparse representation of the coincidence matrix.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) { n.pooler_->getCoincidenceMatrix(s); });
            }),
        hzm::param<Lyra1Node>("sparseCoincidenceMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("A sparse representation of the coincidence matrix.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // Produces the same text as coincidenceMatrix.
                return hzm::writeText(out, [&n](std::ostream& s) { n.pooler_->getCoincidenceMatrix(s); });
            }),
        hzm::param<Lyra1Node>("temporalPoolerAlgorithm")
            .type(HZM_TYPE_CHOICE)
            .count(1)
            .access(access::all)
            .constraints("enum: maxProp, sumProp, tbi, 0, 1, 2")
            .description("maxProp - 0, sumProp - 1, tbi - 2")
            .getFailureLine(624)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.grouper_->getMode()));
            })
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.setTemporalPoolerAlgorithm(v.buf); }),
        hzm::param<Lyra1Node>("overlappingGroups")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("enum: 0, 1")
            .defaultValue("0")
            .description("Temporal pooler flag specifying whether to overlap groups or not.")
            .getFailureLine(652)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.grouper_->getOverlappingGroups() ? 1 : 0));
            })
            .readFailure(integer(555, "Unable to read temporal pooler's overlappingGroups: "))
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.grouper_->setOverlappingGroups(v.uint == 1); }),
        hzm::param<Lyra1Node>("symmetricTime")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("enum: 0, 1")
            .description("Temporal pooler flag specifying whether the time adjacency matrix should be "
                         "updated under the assumption of symmetric time.")
            .getFailureLine(656)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.grouper_->getSymmetricTime() ? 1 : 0));
            })
            .readFailure(integer(562, "Unable to read temporal pooler's symmetricTime: "))
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.grouper_->setSymmetricTime(v.uint == 1); }),
        hzm::param<Lyra1Node>("groupCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("interval: [1, ...]")
            .description("The number of groups in the node.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.grouper_->getNGroups()));
            }),
        hzm::param<Lyra1Node>("groups")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("The set of coincidences that belong to each group.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) { n.grouper_->writeGroups(s); });
            }),
        hzm::param<Lyra1Node>("TAM")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("The time adjacency matrix, returned as a sparse matrix.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) { n.grouper_->getTam().toCSR(s); });
            }),
        hzm::param<Lyra1Node>("hasTemporalState")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("enum: 0, 1")
            .description("Flag indicating whether or not this node has temporal state.")
            .getFailureLine(778)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // Reports 1 only in tbi mode, the mode whose cell outputs temporalState saves and
                // restores.
                return out.write(UInt32(n.grouper_->getMode() == TemporalGroups::tbi ? 1 : 0));
            }),
        hzm::param<Lyra1Node>("temporalState")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::getSet)
            .description("The temporal state of the node. Can be saved and restored through reading/writing parameter")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) { return writeTBICellOutputs(*n.grouper_, out); })
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.setTBICellOutputs(v.buf); }),
        hzm::param<Lyra1Node>("sigma")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::all)
            .constraints("interval: (0, ...)")
            .defaultValue("0.40824829047")
            .description("Spatial pooler parameter, the standard deviation of normal distributions in gaussian mode.")
            .getFailureLine(628)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(Real32(n.pooler_->getVariance()));
            })
            .readFailure({515, "Unable to read sigma", " - Should be real"})
            .setter([](Lyra1Node& n, const ParameterValue& v) {
                // Converted from the read value. The check below runs on the converted number.
                const Real32 float_param = v.real;
                // A standard deviation at or below 0 (or not a number) gives no usable gaussian.
                HZM_CHECK(float_param > 0, kFile, 517)
                    << kCtx.set << "Invalid value for sigma: " << float_param << " - Should be > 0";
                n.pooler_->setVariance(float_param);
            }),
        hzm::param<Lyra1Node>("maxDistance")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::all)
            .constraints("interval: [0, ...)")
            .defaultValue("0")
            .description("Spatial pooler parameter controlling the creation of new coincidences.")
            .getFailureLine(632)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(Real32(n.pooler_->getMaxDistance()));
            })
            .readFailure({521, "Unable to read maxDistance", " - Should be real"})
            .setter([](Lyra1Node& n, const ParameterValue& v) {
                // Same check that createInitialState applies to the creation parameter.
                lyra1::checkMaxDistance(kFile, 523, kCtx.set, v.real);
                n.pooler_->setMaxD(v.real);
            }),
        hzm::param<Lyra1Node>("prodModeScaling")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("enum: 0, 1")
            .defaultValue("1")
            .description("Spatial pooler parameter controlling whether scaling is performed in product mode.")
            .getFailureLine(636)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.pooler_->getProdModeScaling() ? 1 : 0));
            })
            .readFailure(integer(527, "Unable to read prodModeScaling: "))
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.pooler_->setProdModeScaling(v.uint == 1); }),
        hzm::param<Lyra1Node>("detectBlanks")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("enum: 0, 1")
            .defaultValue("1")
            .description("Flag specifying whether we should detect blanks or not.")
            .getFailureLine(660)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // The flag takes effect on the next compute, both for the element 0 score and for
                // skipping blank steps.
                return out.write(UInt32(n.detectBlanks_ ? 1 : 0));
            })
            .readFailure(integer(569, "Unable to read temporal pooler's detectBlanks: "))
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.detectBlanks_ = v.uint == 1; }),
        hzm::param<Lyra1Node>("topNeighbors")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("interval: (0, ...)")
            .description(
                "Temporal pooler parameter specifying how many neighbor coincidences to consider for grouping.")
            .getFailureLine(644)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.grouper_->getTopNeighbors()));
            })
            .readFailure(integer(541, "Unable to read temporal pooler's topNeighbors: "))
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.grouper_->setTopNeighbors(v.uint); }),
        hzm::param<Lyra1Node>("transitionMemory")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("interval: (0, ...)")
            .description("Temporal pooler parameter specifying how far back in time to look for coincidences' "
                         "temporal dependencies.")
            .getFailureLine(640)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.grouper_->getTam().getTransitionMemory()));
            })
            .readFailure(integer(534, "Unable to read temporal pooler's transition memory: "))
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.grouper_->setTransitionMemory(v.uint); }),
        hzm::param<Lyra1Node>("maxGroupSize")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("interval: (0, ...)")
            .description("Temporal pooler parameter specifying how large groups can be.")
            .getFailureLine(648)
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.grouper_->getMaxGroupSize()));
            })
            .readFailure(integer(548, "Unable to read temporal pooler's max group size: "))
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.grouper_->setMaxGroupSize(v.uint); }),
        hzm::param<Lyra1Node>("temporalPoolerHistory")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("The history of the temporal pooler.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) {
                    // Copied, then written oldest first by index. An empty history is written as
                    // -1.
                    const std::deque<UInt> history = n.grouper_->getHistory();
                    if (history.empty()) s << "-1";
                    for (size_t i = 0; i < history.size(); ++i)
                        s << history[i] << " ";
                });
            }),
        hzm::param<Lyra1Node>("tbiCellOutputs")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::getSet)
            .description("The TBI cell output vectors. Returned as a count of number of groups followed by a "
                         "vector for each group.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) { return writeTBICellOutputs(*n.grouper_, out); })
            .setter([](Lyra1Node& n, const ParameterValue& v) { n.setTBICellOutputs(v.buf); }),
        hzm::param<Lyra1Node>("tbiCellWeights")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("The TBI cell weight matrices. Returned as a count of number of groups followed by a "
                         "sparse matrix for each group.")
            .getter([](Lyra1Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // A group count, then each group's weight matrix in CSR form on its own line.
                return hzm::writeText(out, [&n](std::ostream& s) {
                    const UInt nGroups = n.grouper_->getNGroups();
                    s << nGroups;
                    for (UInt g = 0; g < nGroups; ++g) {
                        s << "\n";
                        n.grouper_->getTBIWeights(g).toCSR(s);
                    }
                });
            }),
    };

    using hzm::IReadBuffer;
    using hzm::IReadBufferIterator;
    static const hzm::CommandDecl<Lyra1Node> commands[] = {
        {"pruneCoincidences",
         "Discard coincidences with vector count less than\nthreshold (learning mode only!).\n"
         "Pruning resets the history.\n",
         [](Lyra1Node& n, IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet*) {
             // Reads the threshold from the arguments, reporting problems with the line values
             // passed here.
             const UInt32 threshold = n.pruneThreshold(kCtx, {937, 945, 948, 951}, args);
             std::vector<UInt> removed;
             n.pooler_->pruneCoincidences(threshold, removed);
             hzm::TAM& tam = n.grouper_->getTam();
             // Only states the TAM holds can be removed from it.
             std::vector<UInt> states;
             // Example: removed 2 and 9 with a 5-by-5 TAM keeps only state 2 for deletion.
             for (size_t i = 0; i < removed.size(); ++i)
                 if (removed[i] < tam.nRows() && removed[i] < tam.nCols()) states.push_back(removed[i]);
             // Rows and columns are deleted with the same list, so the TAM stays square over the
             // same states.
             tam.deleteRows(states.begin(), states.end());
             tam.deleteCols(states.begin(), states.end());
             // The history can name deleted or renumbered states, so it is cleared even when
             // nothing was removed.
             tam.resetHistory();
             // Groups name coincidences by index: after renumbering they no longer hold.
             if (!removed.empty()) n.grouper_->clearGroups();
             // The pooler now has fewer coincidences, so its output buffer is resized to match.
             n.sizeBuffers();
         }},
        {"resetHistory", "Reset the history of the temporal pooler.",
         [](Lyra1Node& n, IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet*) {
             // Every argument is checked before anything is reset.
             UInt resets = 0;
             // Only -TAM is accepted, and it may be repeated. Any other argument throws before
             // anything is reset.
             while (IReadBuffer* irb = args.next()) {
                 const std::string arg = hzm::wholeText(*irb);
                 if (arg != "-TAM")
                     HZM_THROW(kFile, 904) << kCtx.exec << "resetHistory does not accept argument: " << arg;
                 ++resets;
             }
             hzm::TAM& tam = n.grouper_->getTam();
             tam.resetHistory();
             // With -TAM, learned statistics are cleared as well: coincidence counts go to zero
             // and every TAM entry is multiplied by 0.
             if (resets > 0) {
                 n.pooler_->resetCoincidenceCounts();
                 tam.multiplyByScalar(0);
             }
         }},
        {"computeGroups", "Compute groups.",
         [](Lyra1Node& n, IReadBufferIterator&, IWriteBuffer&, HZM_NodeSet*) {
             // Same precondition as switchToFlashInference, but the mode is left unchanged.
             if (n.pooler_->getNCoincidences() == 0)
                 HZM_THROW(kFile, 927) << kCtx.exec << "Can't compute groups: "
                                       << "didn't learn any coincidence yet.";
             // Groups are recomputed from the current counts, and the buffers then follow the new
             // input span.
             n.grouper_->group(n.pooler_->getCoincidenceCounts());
             n.sizeBuffers();
         }},
        {"resetTBIHistory", "Reset the TBI history of the temporal pooler.",
         [](Lyra1Node& n, IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet*) {
             // Any argument at all is refused.
             if (args.next() != nullptr)
                 HZM_THROW(kFile, 916) << kCtx.exec << "resetTBIHistory doest not take arguments.";
             n.grouper_->resetTBIHistory();
         }},
        {"setInference", "DEPRECATED: setInference <0|1>\nSet the 'inferenceMode' parameter to 0 or 1 instead.\n",
         [](Lyra1Node& n, IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet* nodeSet) {
             // Passes the arguments on to the named parameter's setter through the shared
             // forwarding helper.
             n.forwardDeprecated(kCtx, "setInference", "inferenceMode", 873, 877, args, nodeSet);
         }},
        {"setLearning", "DEPRECATED: setLearning <0|1>\nSet the 'learningMode' parameter to 0 or 1 instead.\n",
         [](Lyra1Node& n, IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet* nodeSet) {
             n.forwardDeprecated(kCtx, "setLearning", "learningMode", 884, 888, args, nodeSet);
         }},
    };
    static const hzm::NodeTable<Lyra1Node> t(kCtx, parameters, commands);
    return t;
}

void Lyra1Node::setParameter(const char* name, hzm::IReadBuffer& buf, HZM_NodeSet* nodeSet) {
    HZM_CHECK(name != NULL, kFile, 461) << kCtx.set << "Invalid parameter name (NULL)";
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL, kFile, 464)
        << kCtx.set << "Cannot call setParameter() before Lyra1Node has been initialized";
    // The table finds the parameter by name, reads the value with its declared type and calls its
    // setter.
    table().set(*this, name, buf, nodeSet);
}

void Lyra1Node::getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    HZM_CHECK(name != NULL, kFile, 608) << kCtx.get << "Invalid parameter name (NULL)";
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL, kFile, 611)
        << kCtx.get << "Cannot call getParameter() before Lyra1Node has been initialized";
    const std::string n(name);
    // A negative result means the value could not be produced and is turned into an error naming
    // the parameter.
    const Int32 res = table().get(*this, n, out, nodeSet);
    HZM_CHECK(res >= 0, kFile, 823) << kCtx.get << "couldn't retrieve '" << n << "'";
}

// ---- commands --------------------------------------------------------------------------------

void Lyra1Node::execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL, kFile, 861)
        << kCtx.exec << "Cannot call execute() before Lyra1Node has been initialized.";

    // The first argument names the command. The remaining arguments stay in args for the command
    // itself.
    hzm::IReadBuffer* first = args.next();
    if (first == nullptr) HZM_THROW(kFile, 866) << kCtx.exec << "Missing command name.";
    // Only the first word is used, so a name buffer with trailing text still selects the command.
    const std::string command = hzm::firstWord(*first);
    // A false result means no command by that name, which is reported with the name that was read.
    if (!table().execute(*this, command, args, out, nodeSet))
        HZM_THROW(kFile, 961) << kCtx.exec << "Unknown command: " << command;
}
