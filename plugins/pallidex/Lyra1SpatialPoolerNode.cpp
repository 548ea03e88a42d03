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
const char* const kInit = "Lyra1SpatialPoolerNode, in init: ";
const char* const kLoad = "Lyra1SpatialPoolerNode, while loading state: ";
const char* const kSave = "Lyra1SpatialPoolerNode, while saving state: ";
const char* const kCompute = "Lyra1SpatialPoolerNode, while computing: ";
const char* const kSet = "Lyra1SpatialPoolerNode, while setting parameter: ";
const char* const kGet = "Lyra1SpatialPoolerNode, while getting parameter: ";
const char* const kExec = "Lyra1SpatialPoolerNode, while executing command: ";
const char* const kSwitch = "Lyra1SpatialPoolerNode, while switching to flash inference: ";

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

std::string bufferText(hzm::IReadBuffer& buf) {
    const hzm::Byte* data = buf.getData();
    const hzm::Size size = buf.getSize();
    return (data && size) ? std::string(data, size) : std::string();
}

} // namespace

Lyra1SpatialPoolerNode::Lyra1SpatialPoolerNode()
    : maxOutputs_(0), mode_(Learning), detectBlanks_(false), inputRanges_(nullptr), output_(nullptr), pooler_(nullptr) {
}

Lyra1SpatialPoolerNode::~Lyra1SpatialPoolerNode() {
    delete pooler_;
}

HZM_NodeSpec* Lyra1SpatialPoolerNode::getNodeSpec() {
    hzm::NodeSpecBuilder b("Lyra1SpatialPoolerNode", kDescription, 0);
    b.addOutput("bottomUpOut", "The single output from this node type is a vector\n"
                               "of reals. It represents the probability distribution that the input to\n"
                               "this node belongs to each group.\n");
    b.addInput("bottomUpIn", "Inputs from children nodes. There are as many input vectors as\n"
                             "there are children to this node. Each input from a child is a \n"
                             "vector of reals. It represents, for each child, the \n"
                             "probability distribution over its groups that the child's input \n"
                             "belongs to those groups.\n");
    b.addCommand("setLearning", "DEPRECATED: setLearning <0|1>\nSet the 'learningMode' parameter to 0 or 1 instead.\n");
    b.addCommand("setInference",
                 "DEPRECATED: setInference <0|1>\nSet the 'inferenceMode' parameter to 0 or 1 instead.\n");
    b.addCommand("pruneCoincidences", "Discard coincidences with vector count less than\n"
                                      "threshold (learning mode only!).\nPruning resets the history.\n");
    b.addParameter("sigma", HZM_TYPE_REAL32,
                   "Spatial pooler parameter, the standard deviation of normal distributions in gaussian mode.", 1, 7,
                   "interval: (0, ...)", "0.40824829047");
    b.addParameter("maxDistance", HZM_TYPE_REAL32,
                   "Spatial pooler parameter controlling the creation of new coincidences.", 1, 7, "interval: [0, ...)",
                   "0");
    b.addParameter("spatialPoolerAlgorithm", HZM_TYPE_CHOICE,
                   "dot - 0, product - 1, gaussian - 2, dot_maxD - 3, product_maxD - 4", 1, 7,
                   "enum: dot, product, gaussian, dot_maxD, product_maxD, 0, 1, 2, 3, 4", nullptr);
    b.addParameter("detectBlanks", HZM_TYPE_UINT32, "Flag specifying whether we should detect blanks or not.", 1, 7,
                   "enum: 0, 1", "1");
    b.addParameter("learningMode", HZM_TYPE_UINT32, "Whether or not this node is in learning mode.", 1, 3, "enum: 0, 1",
                   nullptr);
    b.addParameter("inferenceMode", HZM_TYPE_UINT32, "Whether or not this node is inferring.", 1, 3, "enum: 0, 1",
                   nullptr);
    b.addParameter("coincidenceVectorCounts", HZM_TYPE_UINT32,
                   "An array of the number of vectors aggregated into each coincidence.", 0, 1, "interval: [0, ...]",
                   nullptr);
    b.addParameter("coincidenceCount", HZM_TYPE_UINT32, "The number of learned coincidences.", 1, 1,
                   "interval: [0, ...]", nullptr);
    b.addParameter("coincidenceMatrix", HZM_TYPE_BYTE, "A sparse representation of the coincidence matrix.", 0, 1, "",
                   nullptr);
    b.addParameter("sparseCoincidenceMatrix", HZM_TYPE_BYTE, "A sparse representation of the coincidence matrix.", 0, 1,
                   "", nullptr);
    b.addParameter("activeOutputCount", HZM_TYPE_UINT32, "The number of active elements in the 'BottomUpOut' output.",
                   1, 1, "interval: [1, ...)", nullptr);
    b.addParameter("spatialPoolerOutput", HZM_TYPE_REAL32,
                   "The output vector of the spatial pooler (distribution over coincidences).", 0, 1, "", nullptr);
    return b.getSpec();
}

void Lyra1SpatialPoolerNode::writeInitialState(std::ostream& out, const SpatialPooler& pooler, UInt maxOutputs,
                                               bool detectBlanks) {
    out << "Lyra1SpatialPoolerNode "
        << "0"
        << " " << (detectBlanks ? 1 : 0) << " ";
    pooler.saveState(out);
    out << maxOutputs;
}

Int32 Lyra1SpatialPoolerNode::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    std::unique_ptr<SpatialPooler> pooler;
    try {
        HZM_ParameterMap* params = info->getParameters(info->handle);
        if (!params) return -1;
        HZM_ReadBuffer* sAlgoBuf = params->get(params->handle, "spatialPoolerAlgorithm");
        HZM_CHECK(sAlgoBuf != NULL, kFile, 58) << "Parameter 'spatialPoolerAlgorithm' was not set.";
        const hzm::Byte* algoData = sAlgoBuf->getData(sAlgoBuf->handle);
        const hzm::Size algoSize = sAlgoBuf->getSize(sAlgoBuf->handle);
        const UInt mode =
            SpatialPooler::parseMode(algoData && algoSize ? std::string(algoData, algoSize) : std::string());

        const Real sigma = hzm::readRealParameter(params, "sigma", hzm::ParameterLines::lyra1);
        const Real maxDistance = hzm::readRealParameter(params, "maxDistance", hzm::ParameterLines::lyra1);
        const bool detectBlanks = hzm::readUIntParameter(params, "detectBlanks", hzm::ParameterLines::lyra1) == 1;

        HZM_InputSizeMap* inSizes = info->getInputSizes(info->handle);
        if (!inSizes) return -1;
        HZM_InputSize* in = inSizes->get(inSizes->handle, "bottomUpIn");
        if (!in || (in->count > 0 && !in->sizes)) return -1;
        std::vector<UInt> boundaries;
        uint64_t total = 0;
        for (UInt i = 0; i < in->count; ++i) {
            total += in->sizes[i];
            if (total > UINT32_MAX) return -1;
            boundaries.push_back(UInt(total));
        }

        HZM_OutputSizeMap* outSizes = info->getOutputSizes(info->handle);
        if (!outSizes) return -1;
        const UInt outCount = outSizes->get(outSizes->handle, "bottomUpOut");
        // Element 0 carries the blank score: an empty output has no room for anything.
        if (outCount == 0) return -1;
        const UInt maxOutputs = outCount - 1;

        pooler.reset(new SpatialPooler(boundaries, mode, sigma, maxDistance, true));
        hzm::OMemStream out;
        writeInitialState(out, *pooler, maxOutputs, detectBlanks);
        pooler.reset();
        return state->writeBytes(state->handle, out.data(), hzm::Size(out.size()));
    } catch (...) {
        return -1;
    }
}

UInt Lyra1SpatialPoolerNode::outputCount() const {
    Real* b = output_->begin();
    Real* e = output_->end();
    return (b && e > b) ? UInt(e - b) : 0;
}

void Lyra1SpatialPoolerNode::init(hzm::INodeInfo& info) {
    mode_ = Learning;
    hzm::IInputRangeMap* inMap = info.getInputRangeMap();
    inputRanges_ = inMap ? inMap->getEntry("bottomUpIn") : nullptr;
    HZM_CHECK(inputRanges_ != NULL, kFile, 181) << kInit << "Couldn't find input bottomUpIn.";

    childBoundaries_.clear();
    inputRanges_->reset();
    uint64_t total = 0;
    while (hzm::IInputRange* r = inputRanges_->next()) {
        HZM_CHECK(r->getElementSize() == sizeof(Real), kFile, 190) << kInit << "Input elements must be " << sizeof(Real)
                                                                   << " bytes, not " << r->getElementSize();
        total += r->getElementCount();
        HZM_CHECK(total <= UINT32_MAX, kFile, 193) << kInit << "Input bottomUpIn is too large";
        childBoundaries_.push_back(UInt(total));
    }
    input_.resize(size_t(total));

    hzm::IOutputRangeMap* outMap = info.getOutputRangeMap();
    output_ = outMap ? outMap->getRange("bottomUpOut") : nullptr;
    HZM_CHECK(output_ != NULL, kFile, 212) << kInit << "Couldn't find output bottomUpOut.";
    // Element 0 always receives the blank score.
    HZM_CHECK(outputCount() >= 1, kFile, 215) << kInit << "Output bottomUpOut has no element.";

    hzm::IReadBuffer* state = info.getState();
    HZM_CHECK(state != NULL, kFile, 219) << kInit << "No state buffer.";
    loadState(*state);
}

void Lyra1SpatialPoolerNode::loadState(hzm::IReadBuffer& state) {
    namespace text = hzm::text;
    HZM_CHECK(!pooler_, kFile, 341) << kLoad << "Pooler should not be instantiated yet";

    const hzm::Byte* data = state.getData();
    const hzm::Size size = state.getSize();
    hzm::IMemStream in(data ? data : "", data ? size : 0);

    std::string flag;
    text::readWord(in, flag);
    HZM_CHECK(flag == "Lyra1SpatialPoolerNode", kFile, 348)
              << kLoad << "Wrong format for state data - Should start with 'Lyra1SpatialPoolerNode'";

    UInt val = 0;
    HZM_CHECK(text::readUInt(in, val), kFile, 351) << kLoad << "Could not read the mode";
    HZM_CHECK(val == Learning || val == FlashInference, kFile, 353)
              << kLoad << "Wrong value (" << val << ") for Lyra1SpatialPoolerNode mode - Should be 0 or 1";
    const Mode mode = Mode(val);

    UInt detectBlanks = 0;
    HZM_CHECK(text::readUInt(in, detectBlanks), kFile, 359) << kLoad << "Could not read detectBlanks";
    HZM_CHECK(detectBlanks == 0 || detectBlanks == 1, kFile, 361)
              << kLoad << "Wrong value for Lyra1SpatialPoolerNode detectBlanks parameter "
              << " - Should be 0 or 1";

    std::unique_ptr<SpatialPooler> pooler;
    try {
        pooler.reset(new SpatialPooler(in));
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 373) << kLoad << "Not enough memory to allocate SpatialPooler";
    }

    UInt maxOutputs = 0;
    HZM_CHECK(text::readUInt(in, maxOutputs), kFile, 380) << kLoad << "Could not read maxOutputs";

    // The pooler must read exactly what the children deliver.
    const UInt width = childBoundaries_.empty() ? 0 : childBoundaries_.back();
    HZM_CHECK(pooler->getInputWidth() == width, kFile, 383)
                                    << kLoad << "The state's pooler reads " << pooler->getInputWidth()
                                    << " input elements, but input bottomUpIn has " << width;
    if (mode == FlashInference && output_) {
        const UInt n = pooler->getNCoincidences();
        HZM_CHECK(n + uint64_t(1) <= outputCount(), kFile, 387) << kLoad << "Output bottomUpOut has " << outputCount()
                                                                << " elements, too few for the blank score and " << n
                                                                << " coincidences";
    }

    input_.resize(width);
    mode_ = mode;
    detectBlanks_ = detectBlanks == 1;
    maxOutputs_ = maxOutputs;
    pooler_ = pooler.release();
}

void Lyra1SpatialPoolerNode::replacePooler(SpatialPooler* pooler) {
    std::unique_ptr<SpatialPooler> p(pooler);
    HZM_CHECK(pooler != NULL, kFile, 730) << "Lyra1SpatialPoolerNode::replacePooler(): "
                                          << "Null pooler";
    const UInt width = childBoundaries_.empty() ? 0 : childBoundaries_.back();
    HZM_CHECK(pooler->getInputWidth() == width, kFile, 732) << "Lyra1SpatialPoolerNode::replacePooler(): "
                                                            << "The pooler reads " << pooler->getInputWidth()
                                                            << " input elements, but input bottomUpIn has " << width;
    if (mode_ == FlashInference) {
        const UInt n = pooler->getNCoincidences();
        HZM_CHECK(n > 0 && n <= maxOutputs_ && (!output_ || n + uint64_t(1) <= outputCount()), kFile, 736)
                                            << "Lyra1SpatialPoolerNode::replacePooler(): "
                                            << "In inference the pooler needs between 1 and " << maxOutputs_
                                            << " coincidences, not " << n;
    }
    delete pooler_;
    pooler_ = p.release();
}

void Lyra1SpatialPoolerNode::compute() {
    HZM_CHECK(pooler_ != NULL && inputRanges_ != NULL && output_ != NULL, kFile, 300)
              << kCompute << "Cannot call compute() before Lyra1SpatialPoolerNode has been initialized.";
    const UInt blankStart = pooler_->getMode() == SpatialPooler::gaussian ? 0 : 1;
    bool allBlank = true;

    Real* out = output_->begin();
    const UInt outCount = outputCount();
    HZM_CHECK(outCount >= 1, kFile, 306) << kCompute << "Output bottomUpOut has no element.";

    inputRanges_->reset();
    size_t i = 0;
    UInt offset = 0;
    while (hzm::IInputRange* r = inputRanges_->next()) {
        HZM_CHECK(i < childBoundaries_.size(), kFile, 311)
                                            << kCompute << "Input bottomUpIn has more children than at init";
        const UInt width = childBoundaries_[i] - offset;
        const Real* b = r->begin();
        const Real* e = r->end();
        HZM_CHECK(b != NULL && e - b == std::ptrdiff_t(width), kFile, 314) << kCompute << "Child " << i << " of bottomUpIn has "
                                                     << (b ? e - b : 0) << " elements, expected " << width;
        Real* dst = input_.data() + offset;
        for (UInt k = 0; k < width; ++k)
            dst[k] = b[k];
        if (allBlank && detectBlanks_) {
            for (UInt k = blankStart; k < width; ++k) {
                const Real v = dst[k];
                if (!(v > -hzm::Epsilon && v < hzm::Epsilon)) {
                    allBlank = false;
                    break;
                }
            }
        }
        offset = childBoundaries_[i];
        ++i;
    }

    out[0] = detectBlanks_ ? pooler_->blankScore(input_.data()) : Real(0);

    if (allBlank && detectBlanks_) {
        for (UInt k = 1; k < outCount; ++k)
            out[k] = 0;
        return;
    }
    if (mode_ == Learning) {
        pooler_->learn(input_.data());
    } else if (mode_ == FlashInference) {
        const UInt n = pooler_->getNCoincidences();
        HZM_CHECK(n + uint64_t(1) <= outCount, kFile, 320) << kCompute << "Output bottomUpOut has " << outCount
                                                           << " elements, too few for " << n << " coincidences";
        pooler_->inferNoBlank(input_.data(), out + 1);
    } else {
        HZM_THROW(kFile, 325) << kCompute << "Unknown mode";
    }
}

void Lyra1SpatialPoolerNode::switchToFlashInference() {
    if (mode_ == FlashInference) {
        HZM_WARN(kFile, 627) << kSwitch << "Already in Inference mode.";
        return;
    }
    const UInt n = pooler_->getNCoincidences();
    if (n == 0)
        HZM_THROW(kFile, 611) << kSwitch << "Can't switch to inference: "
                              << "didn't learn any coincidence yet.";
    if (n > maxOutputs_)
        HZM_THROW(kFile, 616) << kSwitch << "Can't switch to inference: "
                              << "learned too many coincidences (" << n << "). "
                              << "You need to increase the 'outputElementCount'";
    // A state may claim more outputs than the runtime's output really has.
    if (output_ && n + uint64_t(1) > outputCount())
        HZM_THROW(kFile, 619) << kSwitch << "Can't switch to inference: "
                              << "learned too many coincidences (" << n << "). "
                              << "You need to increase the 'outputElementCount'";
    mode_ = FlashInference;
}

void Lyra1SpatialPoolerNode::saveState(hzm::IWriteBuffer& out) {
    HZM_CHECK(pooler_ != NULL, kFile, 386)
              << kSave << "Cannot call saveState() before Lyra1SpatialPoolerNode has been initialized.";
    hzm::OMemStream s;
    s << "Lyra1SpatialPoolerNode " << UInt(mode_) << " " << (detectBlanks_ ? 1 : 0) << " ";
    pooler_->saveState(s);
    s << maxOutputs_;
    HZM_CHECK(s.good(), kFile, 399) << kSave << "Could not build the state text";
    const Int32 res = out.write(s.data(), hzm::Size(s.size()));
    HZM_CHECK(res == 0, kFile, 402);
}

void Lyra1SpatialPoolerNode::setParameter(const char* name, hzm::IReadBuffer& buf, HZM_NodeSet*) {
    HZM_CHECK(name != NULL, kFile, 412) << kSet << "Invalid parameter name (NULL)";
    HZM_CHECK(pooler_ != NULL, kFile, 415)
              << kSet << "Cannot call setParameter() before Lyra1SpatialPoolerNode has been initialized";
    const std::string n(name);
    if (n == "spatialPoolerAlgorithm") {
        pooler_->setMode(SpatialPooler::parseMode(bufferText(buf)));
    } else if (n == "learningMode") {
        UInt32 int_param = 0;
        HZM_CHECK(buf.read(int_param) == 0, kFile, 433)
                           << kSet << "Unable to read learningMode" << int_param << " - should be int";
        if (int_param == 0) {
            switchToFlashInference();
        } else if (mode_ == Learning) {
            HZM_WARN(kFile, 437) << kSet << "Already in learning mode";
        } else {
            HZM_THROW(kFile, 439) << kSet << "Doesn't support going back to learning after inference.";
        }
    } else if (n == "inferenceMode") {
        UInt32 int_param = 0;
        HZM_CHECK(buf.read(int_param) == 0, kFile, 446) << kSet << int_param << " - should be int";
        if (int_param != 0)
            switchToFlashInference();
        else
            HZM_THROW(kFile, 451) << kSet << "Doesn't support turning off inference.";
    } else if (n == "sigma") {
        Real32 float_param = 0;
        HZM_CHECK(buf.read(float_param) == 0, kFile, 456)
                           << kSet << "Unable to read sigma" << float_param << " - Should be real";
        pooler_->setVariance(float_param);
    } else if (n == "maxDistance") {
        Real32 float_param = 0;
        HZM_CHECK(buf.read(float_param) == 0, kFile, 464)
                           << kSet << "Unable to read maxDistance" << float_param << " - Should be real";
        pooler_->setMaxD(float_param);
    } else if (n == "detectBlanks") {
        UInt32 int_param = 0;
        HZM_CHECK(buf.read(int_param) == 0, kFile, 473)
                           << kSet << "Unable to read spatial pooler's detectBlanks: " << int_param
                           << " - Should be integer";
        detectBlanks_ = int_param == 1;
    }
}

void Lyra1SpatialPoolerNode::getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet*) {
    HZM_CHECK(name != NULL, kFile, 488) << kGet << "Invalid parameter name (NULL)";
    HZM_CHECK(pooler_ != NULL, kFile, 491)
              << kGet << "Cannot call getParameter() before Lyra1SpatialPoolerNode has been initialized";
    const std::string n(name);
    Int32 res = 0;
    if (n == "spatialPoolerAlgorithm") {
        res = out.write(UInt32(pooler_->getMode()));
        HZM_CHECK(res == 0, kFile, 501) << kGet << "couldn't retrieve 'spatialPoolerAlgorithm'";
        return;
    }
    if (n == "sigma") {
        res = out.write(Real32(pooler_->getVariance()));
        HZM_CHECK(res == 0, kFile, 506) << kGet << "couldn't retrieve 'sigma'";
        return;
    }
    if (n == "maxDistance") {
        res = out.write(Real32(pooler_->getMaxDistance()));
        HZM_CHECK(res == 0, kFile, 511) << kGet << "couldn't retrieve 'maxDistance'";
        return;
    }
    if (n == "detectBlanks") {
        res = out.write(UInt32(detectBlanks_ ? 1 : 0));
        HZM_CHECK(res == 0, kFile, 516) << kGet << "couldn't retrieve 'detectBlanks'";
        return;
    }

    bool failed = false;
    try {
        if (n == "learningMode") {
            res = out.write(UInt32(mode_ == Learning ? 1 : 0));
        } else if (n == "inferenceMode") {
            res = out.write(UInt32(mode_ == FlashInference ? 1 : 0));
        } else if (n == "coincidenceCount") {
            res = out.write(UInt32(pooler_->getNCoincidences()));
        } else if (n == "coincidenceVectorCounts") {
            hzm::OMemStream s;
            pooler_->getCoincidenceVectorCounts(s);
            hzm::writeStreamToBuffer(out, s);
        } else if (n == "coincidenceMatrix" || n == "sparseCoincidenceMatrix") {
            hzm::OMemStream s;
            pooler_->getCoincidenceMatrix(s);
            hzm::writeStreamToBuffer(out, s);
        } else if (n == "activeOutputCount") {
            res = out.write(UInt32(mode_ == FlashInference ? pooler_->getNCoincidences() + 1 : 0));
        } else if (n == "spatialPoolerOutput") {
            hzm::OMemStream s;
            if (pooler_->getNCoincidences() > 0 && mode_ == FlashInference && output_) {
                const Real* b = output_->begin();
                const UInt count = outputCount();
                for (UInt k = 0; k < count; ++k)
                    s << b[k] << " ";
            } else {
                s << "-1";
            }
            hzm::writeStreamToBuffer(out, s);
        } else {
            return;
        }
    } catch (const hzm::Exception&) {
        failed = true;
    } catch (const std::exception&) {
        failed = true;
    }
    HZM_CHECK(res >= 0 && !failed, kFile, 598) << kGet << "couldn't retrieve '" << n << "'";
}

void Lyra1SpatialPoolerNode::execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer&, HZM_NodeSet* nodeSet) {
    HZM_CHECK(pooler_ != NULL, kFile, 645)
              << kExec << "Cannot call execute() before Lyra1SpatialPoolerNode has been initialized.";
    args.reset();
    hzm::IReadBuffer* first = args.next();
    HZM_CHECK(first != NULL, kFile, 648) << kExec << "No command given.";
    std::stringstream cmdStream;
    hzm::readBufferIntoStream(cmdStream, *first);
    std::string command;
    cmdStream >> command;

    if (command == "setInference") {
        HZM_WARN(kFile, 655) << kExec << "The setInference command has been deprecated. Instead, set the"
                             << " 'inferenceMode' parameter to either 0 or 1.";
        hzm::IReadBuffer* next = args.next();
        if (!next) HZM_THROW(kFile, 659) << kExec << "Syntax error.";
        setParameter("inferenceMode", *next, nodeSet);
    } else if (command == "setLearning") {
        HZM_WARN(kFile, 666) << kExec << "The setLearning command has been deprecated. Instead, set the"
                             << " 'learningMode' parameter to either 0 or 1.";
        hzm::IReadBuffer* next = args.next();
        if (!next) HZM_THROW(kFile, 670) << kExec << "Syntax error.";
        setParameter("learningMode", *next, nodeSet);
    } else if (command == "pruneCoincidences") {
        if (mode_ != Learning)
            HZM_THROW(kFile, 679) << kExec << "Command pruneCoincidences is available only"
                                  << " in learning mode";
        hzm::IReadBuffer* irb = args.next();
        if (!irb) HZM_THROW(kFile, 687) << kExec << "Syntax error.";
        UInt32 threshold = 0;
        HZM_CHECK(irb->read(threshold) == 0, kFile, 690)
                            << kExec << "Invalid value for pruneCoincidences threshold: " << threshold
                            << " - Should be integer";
        HZM_CHECK(threshold > 0, kFile, 693)
                  << kExec << "Invalid value for pruneCoincidences threshold: " << threshold << " - Should be >= 1";
        std::vector<UInt> removed;
        pooler_->pruneCoincidences(threshold, removed);
    } else {
        HZM_THROW(kFile, 702) << kExec << "Unknown command: " << command;
    }
}
