/*
 * Wires one SpatialPooler into a runtime node. createInitialState builds a fresh pooler from
 * parameters and input sizes and writes it out as state text. loadState and readState parse that
 * text aside into a Loaded record, serve checks it against the ports that lookUpPorts found, and
 * commit moves the whole record into the node. compute copies the children's outputs into input_
 * and writes the blank score to element 0. It then either lets the pooler learn or writes the
 * pooler's coincidence matches from element 1 on. The static table() declares the parameters and
 * commands that getNodeSpec, setParameter, getParameter and execute all share.
 */
#include "plugins/pallidex/Lyra1SpatialPoolerNode.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/NodeSpecBuilder.hpp"
#include "hzm/common/helpers.hpp"
#include "hzm/math/TextTokens.hpp"

using hzm::SpatialPooler;

namespace {

const char* const kFile = "Lyra1SpatialPoolerNode";
const hzm::NodeContext kCtx(kFile);
// The same check set is passed to wire in lookUpPorts and to copyChildren in compute, so wiring
// and copying measure children by one set of rules.
const lyra1::ChildChecks kChildChecks = {kFile, &kCtx, 190, 193, 311, 314, 314, 316, nullptr};

const char* const kDescription =
    "Represents a learning node.\n\n"
    "  Components: Lyra1SpatialPoolerNode has a single component: a spatial pooler.\n"
    "  The spatial pooler finds and keeps track of spatial coincidences in the input\n"
    "  vectors.\n"
    "  Operation: Lyra1SpatialPoolerNode has two modes of operation: \"learning\" and \"inference\". In\n"
    "  \"learning\" mode, Lyra1SpatialPoolerNode learns coincidences and the time structure of those\n"
    "  coincidences. There is no output during learning.\n"
    "  In \"inference\" node, Lyra1SpatialPoolerNode computes the probability of the input\n"
    "  vector belonging to each learned coincidence. The output of Lyra1SpatialPoolerNode is thus\n"
    "  a probability distribution over the learned coincidences of Lyra1SpatialPoolerNode.\n\n";

} // namespace

// Builds the spec from the two port descriptions plus the parameters and commands of table(), so
// the spec names exactly what setParameter, getParameter and execute accept.
HZM_NodeSpec* Lyra1SpatialPoolerNode::getNodeSpec() {
    hzm::NodeSpecBuilder b("Lyra1SpatialPoolerNode", kDescription, 0);
    b.addOutput("bottomUpOut", "The single output from this node type is a vector\n"
                               "of reals. It represents the probability distribution that the input to\n"
                               "this node belongs to each group.\n");
    b.addInput("bottomUpIn",
               "Inputs from children nodes. There are as many input vectors as\n"
               "there are children to this node. Each input from a child is a \n"
               "vector of reals. It represents, for each child, the \n"
               "probability distribution over its groups that the child's input \n"
               "belongs to those groups.\n");
    table().addTo(b);
    return b.getSpec();
}

// Writes the layout that readState parses: the tag, mode 0, the detectBlanks flag as 0 or 1, the
// pooler's own state, then maxOutputs. A fresh node therefore starts in mode 0. saveState writes
// the same layout with the current mode.
void Lyra1SpatialPoolerNode::writeInitialState(std::ostream& out, const SpatialPooler& pooler, UInt maxOutputs,
                                               bool detectBlanks) {
    out << "Lyra1SpatialPoolerNode "
        << "0"
        << " " << (detectBlanks ? 1 : 0) << " ";
    pooler.saveState(out);
    // maxOutputs is the last token and has no trailing separator, so readState's final readUInt
    // ends the text.
    out << maxOutputs;
}

// Returning false from the lambda reports a missing parameter map, input size map, bottomUpIn size
// or output size map. A missing spatialPoolerAlgorithm or a bad maxDistance fails its check
// instead.
Int32 Lyra1SpatialPoolerNode::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    return hzm::writeInitialStateText(state, [info](std::ostream& out) {
        HZM_ParameterMap* params = info->getParameters(info->handle);
        if (!params) return false;
        HZM_ReadBuffer* sAlgoBuf = params->get(params->handle, "spatialPoolerAlgorithm");
        HZM_CHECK(sAlgoBuf != NULL, kFile, 58) << "Parameter 'spatialPoolerAlgorithm' was not set.";
        const UInt mode = SpatialPooler::parseMode(hzm::wholeText(sAlgoBuf));

        const Real sigma = hzm::readRealParameter(params, "sigma", hzm::ParameterLines::lyra1);
        const Real maxDistance = hzm::readRealParameter(params, "maxDistance", hzm::ParameterLines::lyra1);
        lyra1::checkMaxDistance(kFile, 62, "", maxDistance);
        // Any value other than 1, including 2, turns blank detection off.
        const bool detectBlanks = hzm::readUIntParameter(params, "detectBlanks", hzm::ParameterLines::lyra1) == 1;

        HZM_InputSizeMap* inSizes = info->getInputSizes(info->handle);
        if (!inSizes) return false;
        HZM_InputSize* in = inSizes->get(inSizes->handle, "bottomUpIn");
        if (!in) return false;
        std::vector<UInt> boundaries;
        // If runningTotals fails on the children's sizes, the state is abandoned in the same way
        // as for a missing map.
        if (!lyra1::runningTotals(in->sizes, in->count, boundaries)) return false;

        HZM_OutputSizeMap* outSizes = info->getOutputSizes(info->handle);
        if (!outSizes) return false;
        const UInt outCount = outSizes->get(outSizes->handle, "bottomUpOut");
        // Element 0 carries the blank score: an empty output has no room for anything.
        if (outCount == 0) return false;
        // Worked example: an output of 11 elements gives maxOutputs 10. switchToFlashInference
        // later refuses more than 10 coincidences.
        const UInt maxOutputs = outCount - 1;

        // This pooler exists only to be serialized. The node reconstructs its own pooler from the
        // text in readState.
        const SpatialPooler pooler(boundaries, mode, sigma, maxDistance, true);
        writeInitialState(out, pooler, maxOutputs, detectBlanks);
        return true;
    });
}

// Fills p rather than the node's fields. The node takes over what p holds only in takePorts.
void Lyra1SpatialPoolerNode::lookUpPorts(hzm::INodeInfo& info, Ports& p) {
    wire(info, kCtx, 181, 212, kChildChecks, p);
    // Element 0 always receives the blank score.
    HZM_CHECK(p.outputCount() >= 1, kFile, 215) << kCtx.init << "Output bottomUpOut has no element.";
}

// A missing state buffer fails before any parsing. The parse fills loaded, which commit later
// moves into the node.
void Lyra1SpatialPoolerNode::loadState(hzm::INodeInfo& info, Ports& p, Loaded& loaded) {
    hzm::IReadBuffer* state = info.getState();
    HZM_CHECK(state != NULL, kFile, 219) << kCtx.init << "No state buffer.";
    readState(*state, p, loaded);
}

// The pooler must read exactly what the children deliver, and in inference the output must show
// the blank score and every coincidence.
void Lyra1SpatialPoolerNode::serve(Ports& p, const SpatialPooler* pooler, Mode mode, hzm::Serving serving) {
    // The same checks run for a pooler just read from state (Serving::load) and for the kept
    // pooler on new ports (Serving::keep). width is the total element count across all children.
    const UInt width = p.childTotal();
    HZM_SERVES(serving, pooler->getInputWidth() == width, kFile, 383)
        << kCtx.load << "The state's pooler reads " << pooler->getInputWidth()
        << " input elements, but input bottomUpIn has " << width;
    // Only inference needs the size check, and only when an output is wired. Learning writes
    // nothing past element 0.
    if (mode == FlashInference && p.output) {
        const UInt n = pooler->getNCoincidences();
        const auto outputCount = [&p] { return p.outputCount(); };
        // The sum is taken in 64 bits so n + 1 cannot wrap when n is the largest UInt. Worked
        // example: 5 coincidences need at least 6 output elements.
        HZM_SERVES(serving, n + uint64_t(1) <= outputCount(), kFile, 387)
            << kCtx.load << "Output bottomUpOut has " << outputCount() << " elements, too few for the blank score and "
            << n << " coincidences";
    }
    // Sizes the copy buffer inside p, so the node receives it together with the ports.
    p.input.resize(width);
}

// Once serve returns, the result is true. A mismatch is handled inside serve under Serving::keep.
bool Lyra1SpatialPoolerNode::keptPoolerServedBy(Ports& p) const {
    serve(p, pooler_.get(), mode_, hzm::Serving::keep);
    return true;
}

void Lyra1SpatialPoolerNode::takePorts(Ports& p) noexcept {
    // The output size is recorded only when an output is wired. switchToFlashInference can then
    // still compare against the last real output after a wiring that lacked one.
    if (p.output != nullptr) wiredOutputs_ = p.outputCount();
    takeWiring(p);
}

// Takes the ports first, then moves in the parsed values. loaded.pooler is left empty afterwards.
// The method is declared noexcept, so nothing here may throw.
void Lyra1SpatialPoolerNode::commit(Ports& p, Loaded& loaded) noexcept {
    takePorts(p);
    mode_ = loaded.mode;
    detectBlanks_ = loaded.detectBlanks;
    maxOutputs_ = loaded.maxOutputs;
    pooler_ = std::move(loaded.pooler);
}

void Lyra1SpatialPoolerNode::readState(hzm::IReadBuffer& state, Ports& p, Loaded& loaded) {
    namespace text = hzm::text;
    // readState is meant for a node that holds no pooler yet. Loading into a node that already has
    // a pooler fails here, before any parsing.
    HZM_CHECK(!pooler_, kFile, 341) << kCtx.load << "Pooler should not be instantiated yet";

    const hzm::Byte* data = state.getData();
    const hzm::Size size = state.getSize();
    // A null data pointer becomes an empty stream. The tag check below then fails instead of
    // reading through a null pointer.
    hzm::IMemStream in(data ? data : "", data ? size : 0);

    std::string flag;
    text::readWord(in, flag);
    HZM_CHECK(flag == "Lyra1SpatialPoolerNode", kFile, 348)
        << kCtx.load << "Wrong format for state data - Should start with 'Lyra1SpatialPoolerNode'";

    UInt val = 0;
    HZM_CHECK(text::readUInt(in, val), kFile, 351) << kCtx.load << "Could not read the mode";
    // The cast to Mode below relies on this check. Any value other than the two known modes is
    // refused.
    HZM_CHECK(val == Learning || val == FlashInference, kFile, 353)
        << kCtx.load << "Wrong value (" << val << ") for Lyra1SpatialPoolerNode mode - Should be 0 or 1";
    const Mode mode = Mode(val);

    UInt detectBlanks = 0;
    HZM_CHECK(text::readUInt(in, detectBlanks), kFile, 359) << kCtx.load << "Could not read detectBlanks";
    HZM_CHECK(detectBlanks == 0 || detectBlanks == 1, kFile, 361)
        << kCtx.load << "Wrong value for Lyra1SpatialPoolerNode detectBlanks parameter "
        << " - Should be 0 or 1";

    std::unique_ptr<SpatialPooler> pooler;
    try {
        // The pooler reads its own section from the same stream, which leaves the stream at
        // maxOutputs. Only allocation failure is translated here; other exceptions from the
        // pooler's parser pass through unchanged.
        pooler.reset(new SpatialPooler(in));
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 373) << kCtx.load << "Not enough memory to allocate SpatialPooler";
    }

    UInt maxOutputs = 0;
    HZM_CHECK(text::readUInt(in, maxOutputs), kFile, 380) << kCtx.load << "Could not read maxOutputs";

    // The check runs before loaded is filled, so a state that does not fit the ports leaves loaded
    // untouched.
    serve(p, pooler.get(), mode, hzm::Serving::load);

    loaded.mode = mode;
    loaded.detectBlanks = detectBlanks == 1;
    loaded.maxOutputs = maxOutputs;
    loaded.pooler = std::move(pooler);
}

void Lyra1SpatialPoolerNode::replacePooler(std::unique_ptr<SpatialPooler> pooler) {
    HZM_CHECK(pooler != NULL, kFile, 730)
        << "Lyra1SpatialPoolerNode::replacePooler(): "
        << "Null pooler";
    // With no children wired, the width is 0, and only a pooler reading no input is accepted.
    const UInt width = childBoundaries_.empty() ? 0 : childBoundaries_.back();
    HZM_CHECK(pooler->getInputWidth() == width, kFile, 732)
        << "Lyra1SpatialPoolerNode::replacePooler(): "
        << "The pooler reads " << pooler->getInputWidth() << " input elements, but input bottomUpIn has " << width;
    if (mode_ == FlashInference) {
        const UInt n = pooler->getNCoincidences();
        // In inference, n must be between 1 and maxOutputs_. If an output is wired, n + 1 must
        // also fit it. Worked example: maxOutputs_ 10 with an 8-element output allows at most 7
        // coincidences.
        HZM_CHECK(n > 0 && n <= maxOutputs_ && (!output_ || n + uint64_t(1) <= outputCount()), kFile, 736)
            << "Lyra1SpatialPoolerNode::replacePooler(): "
            << "In inference the pooler needs between 1 and " << maxOutputs_ << " coincidences, not " << n;
    }
    pooler_ = std::move(pooler);
}

// The steps run in order: copy the children, judge blankness, write the blank score, then learn or
// infer.
void Lyra1SpatialPoolerNode::compute() {
    HZM_CHECK(pooler_ != NULL && inputRanges_ != NULL && output_ != NULL, kFile, 300)
        << kCtx.compute << "Cannot call compute() before Lyra1SpatialPoolerNode has been initialized.";
    // Element 0 of a child's output is its own blank score, except in gaussian mode.
    const UInt blankStart = pooler_->getMode() == SpatialPooler::gaussian ? 0 : 1;

    Real* out = output_->begin();
    const UInt outCount = outputCount();
    HZM_CHECK(outCount >= 1, kFile, 306) << kCtx.compute << "Output bottomUpOut has no element.";

    lyra1::copyChildren(*inputRanges_, childBoundaries_, input_, kChildChecks);
    // allBlank is false whenever blank detection is off, so a disabled detector never skips
    // learning or inference.
    const bool allBlank = detectBlanks_ && lyra1::allChildrenBlank(input_, childBoundaries_, blankStart, true);

    // Element 0 is written on every call, including an all-blank one.
    out[0] = detectBlanks_ ? pooler_->blankScore(input_.data()) : Real(0);

    // An all-blank input neither learns nor infers, and elements 1 onward are zeroed in learning
    // mode as well.
    if (allBlank) {
        for (UInt k = 1; k < outCount; ++k)
            out[k] = 0;
        return;
    }
    // Learning writes nothing past element 0, so elements 1 onward keep whatever they held before.
    if (mode_ == Learning) {
        pooler_->learn(input_.data());
    } else if (mode_ == FlashInference) {
        const UInt n = pooler_->getNCoincidences();
        // The size check is repeated on every compute, in 64 bits as in serve. An output too small
        // for n coincidences fails before any element past 0 is written.
        HZM_CHECK(n + uint64_t(1) <= outCount, kFile, 320)
            << kCtx.compute << "Output bottomUpOut has " << outCount << " elements, too few for " << n
            << " coincidences";
        // The matches start at out + 1 so that element 0 keeps the blank score.
        pooler_->inferNoBlank(input_.data(), out + 1);
    } else {
        HZM_THROW(kFile, 325) << kCtx.compute << "Unknown mode";
    }
}

// The switch is one-way, and both the learningMode and inferenceMode setters reach it. Calling it
// while already in inference only warns.
void Lyra1SpatialPoolerNode::switchToFlashInference() {
    if (mode_ == FlashInference) {
        HZM_WARN(kFile, 627) << kCtx.switchMode << "Already in Inference mode.";
        return;
    }
    const UInt n = pooler_->getNCoincidences();
    if (n == 0)
        HZM_THROW(kFile, 611) << kCtx.switchMode << "Can't switch to inference: "
                              << "didn't learn any coincidence yet.";
    // Two limits must both hold: maxOutputs_ from the state and the real output size. Worked
    // example: with maxOutputs_ 10 and a 6-element output, 7 coincidences pass the first check and
    // fail the second.
    if (n > maxOutputs_)
        HZM_THROW(kFile, 616)
            << kCtx.switchMode << "Can't switch to inference: "
            << "learned too many coincidences (" << n << "). "
            << "You need to increase the 'outputElementCount'";
    // A state may claim more outputs than the runtime's output really has; a node whose ports were
    // refused holds to those of the last ones it had.
    if (n + uint64_t(1) > (output_ ? outputCount() : wiredOutputs_))
        HZM_THROW(kFile, 619)
            << kCtx.switchMode << "Can't switch to inference: "
            << "learned too many coincidences (" << n << "). "
            << "You need to increase the 'outputElementCount'";
    // mode_ changes only after every check has passed, so a refused switch leaves the node in
    // learning mode.
    mode_ = FlashInference;
}

// The whole text is built in memory first, so a failed build reaches no write. The layout matches
// writeInitialState, with the current mode in place of 0.
void Lyra1SpatialPoolerNode::saveState(hzm::IWriteBuffer& out) {
    HZM_CHECK(pooler_ != NULL, kFile, 386)
        << kCtx.save << "Cannot call saveState() before Lyra1SpatialPoolerNode has been initialized.";
    hzm::OMemStream s;
    s << "Lyra1SpatialPoolerNode " << UInt(mode_) << " " << (detectBlanks_ ? 1 : 0) << " ";
    pooler_->saveState(s);
    s << maxOutputs_;
    HZM_CHECK(s.good(), kFile, 399) << kCtx.save << "Could not build the state text";
    const Int32 res = out.write(s.data(), hzm::Size(s.size()));
    // Any nonzero result from the write fails the save.
    HZM_CHECK(res == 0, kFile, 402);
}

// The static table is built once, on the first call. Getters and setters dereference pooler_, so
// setParameter, getParameter and execute check pooler_ before using the table.
const hzm::NodeTable<Lyra1SpatialPoolerNode>& Lyra1SpatialPoolerNode::table() {
    using hzm::IWriteBuffer;
    using hzm::ParameterValue;
    using Node = Lyra1SpatialPoolerNode;
    namespace access = hzm::access;
    static const hzm::ParameterDecl<Node> parameters[] = {
        hzm::param<Node>("sigma")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::all)
            .constraints("interval: (0, ...)")
            .defaultValue("0.40824829047")
            .description("Spatial pooler parameter, the standard deviation of normal distributions in gaussian mode.")
            .getFailureLine(506)
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // The sigma parameter is stored in the pooler through its variance accessors.
                return out.write(Real32(n.pooler_->getVariance()));
            })
            .readFailure({456, "Unable to read sigma", " - Should be real"})
            .setter([](Node& n, const ParameterValue& v) { n.pooler_->setVariance(v.real); }),
        hzm::param<Node>("maxDistance")
            .type(HZM_TYPE_REAL32)
            .count(1)
            .access(access::all)
            .constraints("interval: [0, ...)")
            .defaultValue("0")
            .description("Spatial pooler parameter controlling the creation of new coincidences.")
            .getFailureLine(511)
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(Real32(n.pooler_->getMaxDistance()));
            })
            .readFailure({464, "Unable to read maxDistance", " - Should be real"})
            .setter([](Node& n, const ParameterValue& v) {
                // This applies the same check as createInitialState, so a set cannot store a
                // maxDistance that a fresh state would refuse.
                lyra1::checkMaxDistance(kFile, 466, kCtx.set, v.real);
                n.pooler_->setMaxD(v.real);
            }),
        hzm::param<Node>("spatialPoolerAlgorithm")
            .type(HZM_TYPE_CHOICE)
            .count(1)
            .access(access::all)
            .constraints("enum: dot, product, gaussian, dot_maxD, product_maxD, 0, 1, 2, 3, 4")
            .description("dot - 0, product - 1, gaussian - 2, dot_maxD - 3, product_maxD - 4")
            .getFailureLine(501)
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) { return out.write(UInt32(n.pooler_->getMode())); })
            .setter([](Node& n, const ParameterValue& v) {
                // The whole buffer is parsed as in createInitialState, and the new mode goes
                // straight into the pooler.
                n.pooler_->setMode(SpatialPooler::parseMode(hzm::wholeText(v.buf)));
            }),
        hzm::param<Node>("detectBlanks")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::all)
            .constraints("enum: 0, 1")
            .defaultValue("1")
            .description("Flag specifying whether we should detect blanks or not.")
            .getFailureLine(516)
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) { return out.write(UInt32(n.detectBlanks_ ? 1 : 0)); })
            .readFailure({473, "Unable to read spatial pooler's detectBlanks: ", " - Should be integer"})
            .setter([](Node& n, const ParameterValue& v) { n.detectBlanks_ = v.uint == 1; }),
        hzm::param<Node>("learningMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .description("Whether or not this node is in learning mode.")
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // Reports 1 only for Learning and 0 for any other mode.
                return out.write(UInt32(n.mode_ == Learning ? 1 : 0));
            })
            .readFailure({433, "Unable to read learningMode", " - should be int"})
            .setter([](Node& n, const ParameterValue& v) {
                // A value of 0 switches to inference. A value of 1 is accepted only while still
                // learning, because the switch cannot be undone.
                if (v.uint == 0) {
                    n.switchToFlashInference();
                } else if (n.mode_ == Learning) {
                    HZM_WARN(kFile, 437) << kCtx.set << "Already in learning mode";
                } else {
                    HZM_THROW(kFile, 439) << kCtx.set << "Doesn't support going back to learning after inference.";
                }
            }),
        hzm::param<Node>("inferenceMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .description("Whether or not this node is inferring.")
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.mode_ == FlashInference ? 1 : 0));
            })
            .readFailure({446, "", " - should be int"})
            .setter([](Node& n, const ParameterValue& v) {
                // Any nonzero value switches to inference, and 0 fails.
                if (v.uint != 0)
                    n.switchToFlashInference();
                else
                    HZM_THROW(kFile, 451) << kCtx.set << "Doesn't support turning off inference.";
            }),
        hzm::param<Node>("coincidenceVectorCounts")
            .type(HZM_TYPE_UINT32)
            .count(0)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("An array of the number of vectors aggregated into each coincidence.")
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) { n.pooler_->getCoincidenceVectorCounts(s); });
            }),
        hzm::param<Node>("coincidenceCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("The number of learned coincidences.")
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.pooler_->getNCoincidences()));
            }),
        hzm::param<Node>("coincidenceMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("A sparse representation of the coincidence matrix.")
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // The coincidenceMatrix and sparseCoincidenceMatrix getters write the same text.
                return hzm::writeText(out, [&n](std::ostream& s) { n.pooler_->getCoincidenceMatrix(s); });
            }),
        hzm::param<Node>("sparseCoincidenceMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("A sparse representation of the coincidence matrix.")
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) { n.pooler_->getCoincidenceMatrix(s); });
            }),
        hzm::param<Node>("activeOutputCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("interval: [1, ...)")
            .description("The number of active elements in the 'BottomUpOut' output.")
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                // In inference the count includes element 0's blank score, so 4 coincidences
                // report 5. In learning the count is 0.
                return out.write(UInt32(n.mode_ == FlashInference ? n.pooler_->getNCoincidences() + 1 : 0));
            }),
        hzm::param<Node>("spatialPoolerOutput")
            .type(HZM_TYPE_REAL32)
            .count(0)
            .access(access::get)
            .constraints("")
            .description("The output vector of the spatial pooler (distribution over coincidences).")
            .getter([](Node& n, IWriteBuffer& out, HZM_NodeSet*) {
                return hzm::writeText(out, [&n](std::ostream& s) {
                    // A value of -1 means there is no output to show: nothing has been learned,
                    // the node is still learning, or no output is wired. Otherwise every output
                    // element is written, including element 0's blank score.
                    if (n.pooler_->getNCoincidences() > 0 && n.mode_ == FlashInference && n.output_) {
                        const Real* b = n.output_->begin();
                        const UInt count = n.outputCount();
                        for (UInt k = 0; k < count; ++k)
                            s << b[k] << " ";
                    } else {
                        s << "-1";
                    }
                });
            }),
    };

    using hzm::IReadBuffer;
    using hzm::IReadBufferIterator;
    static const hzm::CommandDecl<Node> commands[] = {
        {"setLearning", "DEPRECATED: setLearning <0|1>\nSet the 'learningMode' parameter to 0 or 1 instead.\n",
         [](Node& n, IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet* nodeSet) {
             n.forwardDeprecated(kCtx, "setLearning", "learningMode", 666, 670, args, nodeSet);
         }},
        {"setInference", "DEPRECATED: setInference <0|1>\nSet the 'inferenceMode' parameter to 0 or 1 instead.\n",
         [](Node& n, IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet* nodeSet) {
             n.forwardDeprecated(kCtx, "setInference", "inferenceMode", 655, 659, args, nodeSet);
         }},
        {"pruneCoincidences",
         "Discard coincidences with vector count less than\n"
         "threshold (learning mode only!).\nPruning resets the history.\n",
         [](Node& n, IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet*) {
             const UInt32 threshold = n.pruneThreshold(kCtx, {679, 687, 690, 693}, args);
             std::vector<UInt> removed;
             // The pooler fills the list of removed coincidences, but this command does not return
             // it to the caller.
             n.pooler_->pruneCoincidences(threshold, removed);
         }},
    };
    static const hzm::NodeTable<Node> t(kCtx, parameters, commands);
    return t;
}

// Both checks run before the table is used, because its setters go through pooler_.
void Lyra1SpatialPoolerNode::setParameter(const char* name, hzm::IReadBuffer& buf, HZM_NodeSet* nodeSet) {
    HZM_CHECK(name != NULL, kFile, 412) << kCtx.set << "Invalid parameter name (NULL)";
    HZM_CHECK(pooler_ != NULL, kFile, 415)
        << kCtx.set << "Cannot call setParameter() before Lyra1SpatialPoolerNode has been initialized";
    table().set(*this, name, buf, nodeSet);
}

void Lyra1SpatialPoolerNode::getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    HZM_CHECK(name != NULL, kFile, 488) << kCtx.get << "Invalid parameter name (NULL)";
    HZM_CHECK(pooler_ != NULL, kFile, 491)
        << kCtx.get << "Cannot call getParameter() before Lyra1SpatialPoolerNode has been initialized";
    const std::string n(name);
    // A failed text write counts as a negative result.
    const Int32 res = table().get(*this, n, out, nodeSet);
    HZM_CHECK(res >= 0, kFile, 598) << kCtx.get << "couldn't retrieve '" << n << "'";
}

void Lyra1SpatialPoolerNode::execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    HZM_CHECK(pooler_ != NULL, kFile, 645)
        << kCtx.exec << "Cannot call execute() before Lyra1SpatialPoolerNode has been initialized.";
    // Resetting makes the first buffer the command word, whatever was read from args before.
    args.reset();
    hzm::IReadBuffer* first = args.next();
    HZM_CHECK(first != NULL, kFile, 648) << kCtx.exec << "No command given.";
    // Only the first word names the command. The table's handler reads the remaining arguments
    // from args.
    const std::string command = hzm::firstWord(*first);
    if (!table().execute(*this, command, args, out, nodeSet))
        HZM_THROW(kFile, 702) << kCtx.exec << "Unknown command: " << command;
}
