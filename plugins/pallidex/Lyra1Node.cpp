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

const char* const kInit = "Lyra1Node, in init: ";
const char* const kLoad = "Lyra1Node, while loading state: ";
const char* const kSave = "Lyra1Node, while saving state: ";
const char* const kCompute = "Lyra1Node, while computing: ";
const char* const kSet = "Lyra1Node, while setting parameter: ";
const char* const kGet = "Lyra1Node, while getting parameter: ";
const char* const kExec = "Lyra1Node, while executing command: ";
const char* const kSwitch = "Lyra1Node, while switching to flash inference: ";

std::string wholeText(hzm::IReadBuffer& buf) {
    const hzm::Byte* data = buf.getData();
    const hzm::Size size = buf.getSize();
    return data ? std::string(data, size) : std::string();
}

std::string wholeText(HZM_ReadBuffer* buf) {
    const HZM_Byte* data = buf->getData(buf->handle);
    const HZM_Size size = buf->getSize(buf->handle);
    return data ? std::string(data, size) : std::string();
}

} // namespace

// ---- node spec -------------------------------------------------------------------------------

namespace {

HZM_NodeSpec gSpec;
HZM_InputSpec gInputs[1];
HZM_OutputSpec gOutputs[1];
HZM_CommandSpec gCommands[6];
HZM_ParameterSpec gParameters[27];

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

void setParameterSpec(UInt i, const char* name, UInt dataType, UInt count, UInt access, const char* constraints,
                      const char* defaultValue, const char* description) {
    HZM_ParameterSpec& p = gParameters[i];
    p.name = name;
    p.dataType = dataType;
    p.elementCount = count;
    p.description = description;
    p.constraints = constraints;
    p.defaultValue = defaultValue;
    p.accessMode = access;
}

} // namespace

HZM_NodeSpec* Lyra1Node::getNodeSpec() {
    std::memset(&gSpec, 0, sizeof(gSpec));
    std::memset(gInputs, 0, sizeof(gInputs));
    std::memset(gOutputs, 0, sizeof(gOutputs));
    std::memset(gCommands, 0, sizeof(gCommands));
    std::memset(gParameters, 0, sizeof(gParameters));

    gSpec.description = kDescription;
    gSpec.multiNode = 0;

    gInputs[0].name = "bottomUpIn";
    gInputs[0].dataType = 5;
    gInputs[0].description = "Inputs from children nodes. There are as many input vectors as\n"
                             "there are children to this node. Each input from a child is a \n"
                             "vector of reals. It represents, for each child, the \n"
                             "probability distribution over its groups that the child's input \n"
                             "belongs to those groups.\n";
    gInputs[0].runtimeOption = 0;
    gInputs[0].runtimeFlag = 1;

    gOutputs[0].name = "bottomUpOut";
    gOutputs[0].dataType = 5;
    gOutputs[0].description = "The single output from this node type is a vector\n"
                              "of reals. It represents the probability distribution that the input to\n"
                              "this node belongs to each group.\n";

    gCommands[0].name = "pruneCoincidences";
    gCommands[0].description = "Discard coincidences with vector count less than\nthreshold (learning mode only!).\n"
                               "Pruning resets the history.\n";
    gCommands[1].name = "resetHistory";
    gCommands[1].description = "Reset the history of the temporal pooler.";
    gCommands[2].name = "computeGroups";
    gCommands[2].description = "Compute groups.";
    gCommands[3].name = "resetTBIHistory";
    gCommands[3].description = "Reset the TBI history of the temporal pooler.";
    gCommands[4].name = "setInference";
    gCommands[4].description = "DEPRECATED: setInference <0|1>\nSet the 'inferenceMode' parameter to 0 or 1 instead.\n";
    gCommands[5].name = "setLearning";
    gCommands[5].description = "DEPRECATED: setLearning <0|1>\nSet the 'learningMode' parameter to 0 or 1 instead.\n";

    setParameterSpec(0, "learningMode", 2, 1, 3, "enum: 0, 1", nullptr,
                     "Whether or not this node is in learning mode. Default is on. In Lyra1Node\n"
                     "turning off learning has the side effect of turning on inference.\n");
    setParameterSpec(1, "inferenceMode", 2, 1, 3, "enum: 0, 1", nullptr,
                     "Whether or not this node is inferring. Default is off. In Lyra1Node\n"
                     "turning on inference has the side effect of computing groups and \n"
                     "turning off learning.\n");
    setParameterSpec(2, "activeOutputCount", 2, 1, 1, "interval: [0, ...]", nullptr,
                     "The number of active elements in the 'BottomUpOut' output.");
    setParameterSpec(3, "spatialPoolerAlgorithm", 7, 1, 7,
                     "enum: dot, product, gaussian, dot_maxD, product_maxD, 0, 1, 2, 3, 4", nullptr,
                     "dot - 0, product - 1, gaussian - 2, dot_maxD - 3, product_maxD - 4");
    setParameterSpec(4, "coincidenceCount", 2, 1, 1, "interval: [0, ...]", nullptr,
                     "The number of learned coincidences.");
    setParameterSpec(5, "coincidenceVectorCounts", 2, 0, 1, "interval: [0, ...]", nullptr,
                     "An array of the number of vectors aggregated into each coincidence.");
    setParameterSpec(6, "spatialPoolerOutput", 5, 0, 1, nullptr, nullptr,
                     "The output vector of the spatial pooler (distribution over coincidences).");
    setParameterSpec(7, "coincidenceMatrix", 0, 0, 1, nullptr, nullptr,
                     "A sparse representation of the coincidence matrix.");
    setParameterSpec(8, "sparseCoincidenceMatrix", 0, 0, 1, nullptr, nullptr,
                     "A sparse representation of the coincidence matrix.");
    setParameterSpec(9, "temporalPoolerAlgorithm", 7, 1, 7, "enum: maxProp, sumProp, tbi, 0, 1, 2", nullptr,
                     "maxProp - 0, sumProp - 1, tbi - 2");
    setParameterSpec(10, "overlappingGroups", 2, 1, 7, "enum: 0, 1", "0",
                     "Temporal pooler flag specifying whether to overlap groups or not.");
    setParameterSpec(11, "symmetricTime", 2, 1, 7, "enum: 0, 1", nullptr,
                     "Temporal pooler flag specifying whether the time adjacency matrix should be "
                     "updated under the assumption of symmetric time.");
    setParameterSpec(12, "groupCount", 2, 1, 1, "interval: [1, ...]", nullptr, "The number of groups in the node.");
    setParameterSpec(13, "groups", 0, 0, 1, nullptr, nullptr, "The set of coincidences that belong to each group.");
    setParameterSpec(14, "TAM", 0, 0, 1, nullptr, nullptr, "The time adjacency matrix, returned as a sparse matrix.");
    setParameterSpec(15, "hasTemporalState", 2, 1, 1, "enum: 0, 1", nullptr,
                     "Flag indicating whether or not this node has temporal state.");
    setParameterSpec(16, "temporalState", 0, 0, 3, nullptr, nullptr,
                     "The temporal state of the node. Can be saved and restored through reading/writing parameter");
    setParameterSpec(17, "sigma", 5, 1, 7, "interval: (0, ...)", "0.40824829047",
                     "Spatial pooler parameter, the standard deviation of normal distributions in gaussian mode.");
    setParameterSpec(18, "maxDistance", 5, 1, 7, "interval: [0, ...)", "0",
                     "Spatial pooler parameter controlling the creation of new coincidences.");
    setParameterSpec(19, "prodModeScaling", 2, 1, 7, "enum: 0, 1", "1",
                     "Spatial pooler parameter controlling whether scaling is performed in product mode.");
    setParameterSpec(20, "detectBlanks", 2, 1, 7, "enum: 0, 1", "1",
                     "Flag specifying whether we should detect blanks or not.");
    setParameterSpec(21, "topNeighbors", 2, 1, 7, "interval: (0, ...)", nullptr,
                     "Temporal pooler parameter specifying how many neighbor coincidences to consider for grouping.");
    setParameterSpec(22, "transitionMemory", 2, 1, 7, "interval: (0, ...)", nullptr,
                     "Temporal pooler parameter specifying how far back in time to look for coincidences' "
                     "temporal dependencies.");
    setParameterSpec(23, "maxGroupSize", 2, 1, 7, "interval: (0, ...)", nullptr,
                     "Temporal pooler parameter specifying how large groups can be.");
    setParameterSpec(24, "temporalPoolerHistory", 0, 0, 1, nullptr, nullptr, "The history of the temporal pooler.");
    setParameterSpec(25, "tbiCellOutputs", 0, 0, 3, nullptr, nullptr,
                     "The TBI cell output vectors. Returned as a count of number of groups followed by a "
                     "vector for each group.");
    setParameterSpec(26, "tbiCellWeights", 0, 0, 1, nullptr, nullptr,
                     "The TBI cell weight matrices. Returned as a count of number of groups followed by a "
                     "sparse matrix for each group.");

    gSpec.inputCount = 1;
    gSpec.inputs = gInputs;
    gSpec.outputCount = 1;
    gSpec.outputs = gOutputs;
    gSpec.commandCount = 6;
    gSpec.commands = gCommands;
    gSpec.parameterCount = 27;
    gSpec.parameters = gParameters;
    return &gSpec;
}

// ---- life cycle ------------------------------------------------------------------------------

Lyra1Node::Lyra1Node()
    : mode_(Learning), detectBlanks_(false), inputRanges_(nullptr), output_(nullptr), pooler_(nullptr),
      grouper_(nullptr) {}

Lyra1Node::~Lyra1Node() {
    delete pooler_;
    delete grouper_;
}

void Lyra1Node::writeInitialState(std::ostream& out, const SpatialPooler& pooler, const Lyra1Grouper& grouper,
                                  bool detectBlanks) {
    out << "Lyra1Node "
        << "0"
        << " " << (detectBlanks ? 1 : 0) << " ";
    pooler.saveState(out);
    grouper.saveState(out);
}

Int32 Lyra1Node::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    SpatialPooler* pooler = nullptr;
    Lyra1Grouper* grouper = nullptr;
    try {
        HZM_ParameterMap* params = info->getParameters(info->handle);
        if (params == nullptr) return -1;

        HZM_ReadBuffer* sAlgoBuf = params->get(params->handle, "spatialPoolerAlgorithm");
        HZM_CHECK(sAlgoBuf != NULL, kFile, 59) << "Parameter 'spatialPoolerAlgorithm' was not set.";
        const UInt poolerMode = SpatialPooler::parseMode(wholeText(sAlgoBuf));

        const Real sigma = hzm::readRealParameter(params, "sigma", hzm::ParameterLines::lyra1);
        const Real maxDistance = hzm::readRealParameter(params, "maxDistance", hzm::ParameterLines::lyra1);
        const bool detectBlanks = hzm::readUIntParameter(params, "detectBlanks", hzm::ParameterLines::lyra1) == 1;
        const bool prodModeScaling = hzm::readUIntParameter(params, "prodModeScaling", hzm::ParameterLines::lyra1) == 1;

        HZM_InputSizeMap* inputSizes = info->getInputSizes(info->handle);
        if (inputSizes == nullptr) return -1;
        HZM_InputSize* in = inputSizes->get(inputSizes->handle, "bottomUpIn");
        if (in == nullptr) return -1;
        std::vector<UInt> boundaries;
        UInt total = 0;
        for (UInt i = 0; i < in->count && in->sizes; ++i) {
            total += in->sizes[i];
            boundaries.push_back(total);
        }

        const UInt transitionMemory = hzm::readUIntParameter(params, "transitionMemory", hzm::ParameterLines::lyra1);
        const UInt topNeighbors = hzm::readUIntParameter(params, "topNeighbors", hzm::ParameterLines::lyra1);

        HZM_OutputSizeMap* outputSizes = info->getOutputSizes(info->handle);
        if (outputSizes == nullptr) return -1;
        const UInt outputCount = outputSizes->get(outputSizes->handle, "bottomUpOut");
        // Below 2 elements the group count would wrap to 4294967295: a state no reader accepts.
        HZM_CHECK(outputCount > 1, kFile, 104)
                  << "Output bottomUpOut has " << outputCount << " elements - Should have at least 2";
        const UInt maxNGroups = outputCount - 1;

        const UInt maxGroupSize = hzm::readUIntParameter(params, "maxGroupSize", hzm::ParameterLines::lyra1);
        const bool overlappingGroups =
            hzm::readUIntParameter(params, "overlappingGroups", hzm::ParameterLines::lyra1) == 1;
        const bool symmetricTime = hzm::readUIntParameter(params, "symmetricTime", hzm::ParameterLines::lyra1) == 1;

        HZM_ReadBuffer* tAlgoBuf = params->get(params->handle, "temporalPoolerAlgorithm");
        HZM_CHECK(tAlgoBuf != NULL, kFile, 120) << "Parameter 'temporalPoolerAlgorithm' was not set.";
        const UInt grouperMode = Lyra1Grouper::parseMode(wholeText(tAlgoBuf));

        pooler = new SpatialPooler(boundaries, poolerMode, sigma, maxDistance, prodModeScaling);
        grouper = new Lyra1Grouper(symmetricTime, transitionMemory, topNeighbors, maxNGroups, maxGroupSize,
                                   overlappingGroups, Real(0.0), grouperMode, 0.0);

        hzm::OMemStream stream;
        writeInitialState(stream, *pooler, *grouper, detectBlanks);
        delete pooler;
        pooler = nullptr;
        delete grouper;
        grouper = nullptr;
        return state->writeBytes(state->handle, stream.data(), HZM_Size(stream.size()));
    } catch (...) {
        delete pooler;
        delete grouper;
        return -1;
    }
}

void Lyra1Node::init(hzm::INodeInfo& info) {
    mode_ = Learning;

    hzm::IInputRangeMap* inputMap = info.getInputRangeMap();
    inputRanges_ = inputMap ? inputMap->getEntry("bottomUpIn") : nullptr;
    HZM_CHECK(inputRanges_ != NULL, kFile, 208) << kInit << "Couldn't find input bottomUpIn.";

    inputRanges_->reset();
    childBoundaries_.clear();
    UInt total = 0;
    while (hzm::IInputRange* range = inputRanges_->next()) {
        total += range->getElementCount();
        childBoundaries_.push_back(total);
    }
    input_.assign(total, Real(0));

    hzm::IOutputRangeMap* outputMap = info.getOutputRangeMap();
    output_ = outputMap ? outputMap->getRange("bottomUpOut") : nullptr;
    HZM_CHECK(output_ != NULL, kFile, 239) << kInit << "Couldn't find output bottomUpOut.";

    const UInt maxNGroups = output_->getElementCount();
    HZM_CHECK(maxNGroups > 1, kFile, 244);

    hzm::IReadBuffer* state = info.getState();
    HZM_CHECK(state != NULL, kFile, 247) << kInit << "No state buffer.";
    loadState(*state);

    grouper_->setMaxNGroups(maxNGroups - 1);
}

void Lyra1Node::loadState(hzm::IReadBuffer& state) {
    HZM_CHECK(!pooler_ && !grouper_, kFile, 385) << kLoad << "Pooler and Grouper should not be instantiated yet";

    hzm::IMemStream in(state.getData(), state.getSize());
    std::string flag;
    in >> flag;
    HZM_CHECK(flag == "Lyra1Node", kFile, 393) << kLoad << "Wrong format for state data - Should start with 'Lyra1Node'"
                                               << " - Got: " << flag;

    int val = -1;
    in >> val;
    HZM_CHECK(val == Learning || val == FlashInference, kFile, 400)
              << kLoad << "Wrong value (" << val << ") for Lyra1Node mode - Should be 0 or 1";
    mode_ = Mode(val);

    int detectBlanks = -1;
    in >> detectBlanks;
    HZM_CHECK(detectBlanks == 0 || detectBlanks == 1, kFile, 408)
              << kLoad << "Wrong value for Lyra1Node detectBlanks parameter "
              << " - Should be 0 or 1";
    detectBlanks_ = detectBlanks == 1;

    try {
        pooler_ = new SpatialPooler(in);
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 417) << kLoad << "Not enough memory to allocate SpatialPooler";
    }
    try {
        grouper_ = new Lyra1Grouper(in);
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 423) << kLoad << "Not enough memory to allocate Grouper";
    }

    // Groups are formed from the pooler's coincidences, so a state whose groups name more is corrupt.
    const UInt span = grouper_->inputSpan();
    HZM_CHECK(span <= pooler_->getNCoincidences(), kFile, 427)
                                                << kLoad << "Groups need " << span << " coincidences - The pooler has "
                                                << pooler_->getNCoincidences();

    sizeBuffers();
}

void Lyra1Node::sizeBuffers() {
    // The pooler reads its own input width; the children are copied by the runtime's widths.
    const UInt childTotal = childBoundaries_.empty() ? 0 : childBoundaries_.back();
    input_.resize(std::max(childTotal, pooler_->getInputWidth()), Real(0));
    // Inference reads the pooler's output at every coincidence a group names.
    UInt n = pooler_->getNCoincidences();
    if (mode_ == FlashInference) n = std::max(n, grouper_->inputSpan());
    poolerOutput_.resize(n, Real(0));
}

void Lyra1Node::replacePooler(SpatialPooler* pooler) {
    HZM_CHECK(pooler != NULL, kFile, 430) << "Lyra1Node::replacePooler: "
                                          << "Null pooler";
    delete pooler_;
    pooler_ = pooler;
    if (grouper_) sizeBuffers();
}

// ---- compute ---------------------------------------------------------------------------------

void Lyra1Node::compute() {
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL && output_ != NULL && inputRanges_ != NULL, kFile, 301)
              << kCompute << "Cannot call compute() before Lyra1Node has been initialized.";

    Real* out = output_->begin();
    Real* outEnd = output_->end();
    const size_t nOut = out && outEnd > out ? size_t(outEnd - out) : 0;
    HZM_CHECK(nOut > grouper_->getNGroups(), kFile, 305)
                                          << kCompute << "Output bottomUpOut has " << nOut
                                          << " elements - Should have at least " << grouper_->getNGroups() + 1;

    // Element 0 of a child's output is its own blank score, except in gaussian mode.
    const UInt start = pooler_->getMode() == SpatialPooler::gaussian ? 0 : 1;
    bool allBlank = true;

    inputRanges_->reset();
    UInt child = 0;
    while (hzm::IInputRange* range = inputRanges_->next()) {
        if (child >= childBoundaries_.size()) break;
        const UInt offset = child == 0 ? 0 : childBoundaries_[child - 1];
        const UInt width = childBoundaries_[child] - offset;
        const Real* b = range->begin();
        const Real* e = range->end();
        size_t n = b && e > b ? size_t(e - b) : 0;
        if (n > width) n = width;
        std::copy(b, b + n, input_.begin() + offset);

        if (allBlank && detectBlanks_) {
            bool blank = width >= start;
            for (UInt k = start; blank && k < width; ++k) {
                const Real v = input_[offset + k];
                if (!(v > -hzm::Epsilon && v < hzm::Epsilon)) blank = false;
            }
            if (!blank) allBlank = false;
        }
        ++child;
    }

    out[0] = detectBlanks_ ? pooler_->blankScore(input_.data()) : Real(0);

    if (allBlank && detectBlanks_) {
        grouper_->getTam().resetHistory();
        std::fill(out + 1, out + nOut, Real(0));
        if (mode_ == FlashInference) std::fill(poolerOutput_.begin(), poolerOutput_.end(), Real(0));
        return;
    }

    if (mode_ == Learning) {
        const UInt winner = pooler_->learn(input_.data());
        grouper_->getTam().learn(winner, 0);
    } else if (mode_ == FlashInference) {
        pooler_->infer(input_.data(), poolerOutput_.data(), &out[0]);
        grouper_->infer(poolerOutput_.data(), poolerOutput_.data() + poolerOutput_.size(), out + 1);
    } else {
        HZM_THROW(kFile, 369) << kCompute << "Unknown mode";
    }
}

void Lyra1Node::switchToFlashInference() {
    if (mode_ == FlashInference) {
        HZM_WARN(kFile, 842) << kSwitch << "Already in Inference mode.";
        return;
    }
    const UInt n = pooler_->getNCoincidences();
    if (n == 0)
        HZM_THROW(kFile, 834) << kSwitch << "Can't switch to inference: "
                              << "didn't learn any coincidence yet.";
    poolerOutput_.resize(n, Real(0));
    grouper_->group(pooler_->getCoincidenceCounts());
    mode_ = FlashInference;
    sizeBuffers();
}

void Lyra1Node::saveState(hzm::IWriteBuffer& out) {
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL, kFile, 436)
              << kSave << "Cannot call saveState() before Lyra1Node has been initialized.";
    hzm::OMemStream s;
    s << "Lyra1Node " << int(mode_) << " " << (detectBlanks_ ? 1 : 0) << " ";
    pooler_->saveState(s);
    grouper_->saveState(s);
    const Int32 res = out.write(s.data(), hzm::Size(s.size()));
    HZM_CHECK(res == 0, kFile, 451);
}

// ---- parameters ------------------------------------------------------------------------------

void Lyra1Node::setTBICellOutputs(hzm::IReadBuffer& in) {
    std::istringstream s(wholeText(in));
    s.exceptions(std::ios::failbit | std::ios::badbit);
    try {
        UInt numVectors = 0;
        s >> numVectors;
        HZM_CHECK(numVectors == grouper_->getNGroups(), kFile, 582) << "invalid number of groups";
        for (UInt i = 0; i < numVectors; ++i) {
            std::vector<Real>& outputs = grouper_->getTBICellOutputs(i);
            UInt int_param = 0;
            s >> int_param;
            HZM_CHECK(int_param == outputs.size(), kFile, 586) << "invalid output vector size "
                                                               << "for group " << i << ". Should be " << outputs.size()
                                                               << " but got " << int_param << ".";
            for (size_t k = 0; k < outputs.size(); ++k)
                s >> outputs[k];
        }
    } catch (const hzm::Exception& e) {
        HZM_THROW(kFile, 593) << kSet << "Error while parsing data for tbiCellOutputs: " << e.messageText();
    } catch (const std::exception& e) {
        HZM_THROW(kFile, 593) << kSet << "Error while parsing data for tbiCellOutputs: " << e.what();
    }
}

void Lyra1Node::setParameter(const char* name, hzm::IReadBuffer& buf, HZM_NodeSet*) {
    HZM_CHECK(name != NULL, kFile, 461) << kSet << "Invalid parameter name (NULL)";
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL, kFile, 464)
              << kSet << "Cannot call setParameter() before Lyra1Node has been initialized";

    const std::string n(name);
    UInt32 int_param = 0;
    Real32 float_param = 0;

    if (n == "spatialPoolerAlgorithm") {
        pooler_->setMode(SpatialPooler::parseMode(wholeText(buf)));
    } else if (n == "temporalPoolerAlgorithm") {
        const UInt mode = Lyra1Grouper::parseMode(wholeText(buf));
        if (mode_ == Learning && mode != TemporalGroups::tbi) {
            HZM_CHECK(pooler_->getNCoincidences() == 0, kFile, 485)
                                                << "Lyra1Node: Can't change temporal pooler algorithm "
                                                << "after learning has started";
        }
        grouper_->setMode(mode);
    } else if (n == "learningMode") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 493)
                           << kSet << "Unable to read learningMode" << int_param << " - should be int";
        if (int_param == 0)
            switchToFlashInference();
        else if (mode_ == Learning)
            HZM_WARN(kFile, 497) << kSet << "Already in learning mode";
        else
            HZM_THROW(kFile, 499) << kSet << "Doesn't support going back to learning after inference.";
    } else if (n == "inferenceMode") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 506) << kSet << int_param << " - should be int";
        if (int_param != 0)
            switchToFlashInference();
        else
            HZM_THROW(kFile, 511) << kSet << "Doesn't support turning off inference.";
    } else if (n == "sigma") {
        HZM_CHECK(buf.read(float_param) == 0, kFile, 515)
                           << kSet << "Unable to read sigma" << float_param << " - Should be real";
        // A standard deviation at or below 0 (or not a number) gives no usable gaussian.
        HZM_CHECK(float_param > 0, kFile, 517)
                  << kSet << "Invalid value for sigma: " << float_param << " - Should be > 0";
        pooler_->setVariance(float_param);
    } else if (n == "maxDistance") {
        HZM_CHECK(buf.read(float_param) == 0, kFile, 521)
                           << kSet << "Unable to read maxDistance" << float_param << " - Should be real";
        pooler_->setMaxD(float_param);
    } else if (n == "prodModeScaling") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 527)
                           << kSet << "Unable to read prodModeScaling: " << int_param << " - Should be integer";
        pooler_->setProdModeScaling(int_param == 1);
    } else if (n == "transitionMemory") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 534)
                           << kSet << "Unable to read temporal pooler's transition memory: " << int_param
                           << " - Should be integer";
        grouper_->setTransitionMemory(int_param);
    } else if (n == "topNeighbors") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 541)
                           << kSet << "Unable to read temporal pooler's topNeighbors: " << int_param
                           << " - Should be integer";
        grouper_->setTopNeighbors(int_param);
    } else if (n == "maxGroupSize") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 548)
                           << kSet << "Unable to read temporal pooler's max group size: " << int_param
                           << " - Should be integer";
        grouper_->setMaxGroupSize(int_param);
    } else if (n == "overlappingGroups") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 555)
                           << kSet << "Unable to read temporal pooler's overlappingGroups: " << int_param
                           << " - Should be integer";
        grouper_->setOverlappingGroups(int_param == 1);
    } else if (n == "symmetricTime") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 562)
                           << kSet << "Unable to read temporal pooler's symmetricTime: " << int_param
                           << " - Should be integer";
        grouper_->setSymmetricTime(int_param == 1);
    } else if (n == "detectBlanks") {
        HZM_CHECK(buf.read(int_param) == 0, kFile, 569)
                           << kSet << "Unable to read temporal pooler's detectBlanks: " << int_param
                           << " - Should be integer";
        detectBlanks_ = int_param == 1;
    } else if (n == "tbiCellOutputs" || n == "temporalState") {
        setTBICellOutputs(buf);
    }
}

void Lyra1Node::getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet*) {
    HZM_CHECK(name != NULL, kFile, 608) << kGet << "Invalid parameter name (NULL)";
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL, kFile, 611)
              << kGet << "Cannot call getParameter() before Lyra1Node has been initialized";

    const std::string n(name);
    Int32 res = 0;

    struct Single {
        const char* name;
        int line;
    };
    const Single singles[] = {
        {"spatialPoolerAlgorithm", 620}, {"temporalPoolerAlgorithm", 624}, {"sigma", 628},        {"maxDistance", 632},
        {"prodModeScaling", 636},        {"transitionMemory", 640},        {"topNeighbors", 644}, {"maxGroupSize", 648},
        {"overlappingGroups", 652},      {"symmetricTime", 656},           {"detectBlanks", 660},
    };
    for (size_t i = 0; i < sizeof(singles) / sizeof(singles[0]); ++i) {
        if (n != singles[i].name) continue;
        switch (i) {
        case 0:
            res = out.write(UInt32(pooler_->getMode()));
            break;
        case 1:
            res = out.write(UInt32(grouper_->getMode()));
            break;
        case 2:
            res = out.write(Real32(pooler_->getVariance()));
            break;
        case 3:
            res = out.write(Real32(pooler_->getMaxDistance()));
            break;
        case 4:
            res = out.write(UInt32(pooler_->getProdModeScaling() ? 1 : 0));
            break;
        case 5:
            res = out.write(UInt32(grouper_->getTam().getTransitionMemory()));
            break;
        case 6:
            res = out.write(UInt32(grouper_->getTopNeighbors()));
            break;
        case 7:
            res = out.write(UInt32(grouper_->getMaxGroupSize()));
            break;
        case 8:
            res = out.write(UInt32(grouper_->getOverlappingGroups() ? 1 : 0));
            break;
        case 9:
            res = out.write(UInt32(grouper_->getSymmetricTime() ? 1 : 0));
            break;
        default:
            res = out.write(UInt32(detectBlanks_ ? 1 : 0));
            break;
        }
        HZM_CHECK(res == 0, kFile, singles[i].line) << kGet << "couldn't retrieve '" << singles[i].name << "'";
        return;
    }

    if (n == "hasTemporalState") {
        res = out.write(UInt32(grouper_->getMode() == TemporalGroups::tbi ? 1 : 0));
        HZM_CHECK(res == 0, kFile, 778) << kGet << "couldn't retrieve 'hasTemporalState'";
        return;
    }

    // The other values: counts as single values, everything else as text.
    bool known = true;
    bool single = true;
    UInt32 value = 0;
    hzm::OMemStream text;
    try {
        if (n == "learningMode") {
            value = mode_ == Learning ? 1 : 0;
        } else if (n == "inferenceMode") {
            value = mode_ == FlashInference ? 1 : 0;
        } else if (n == "coincidenceCount") {
            value = pooler_->getNCoincidences();
        } else if (n == "groupCount") {
            value = grouper_->getNGroups();
        } else if (n == "activeOutputCount") {
            value = grouper_->getNGroups() + 1;
        } else {
            single = false;
            if (n == "coincidenceVectorCounts") {
                pooler_->getCoincidenceVectorCounts(text);
            } else if (n == "groups") {
                grouper_->writeGroups(text);
            } else if (n == "coincidenceMatrix" || n == "sparseCoincidenceMatrix") {
                pooler_->getCoincidenceMatrix(text);
            } else if (n == "temporalPoolerHistory") {
                const std::deque<UInt> history = grouper_->getHistory();
                if (history.empty()) text << "-1";
                for (size_t i = 0; i < history.size(); ++i)
                    text << history[i] << " ";
            } else if (n == "TAM") {
                grouper_->getTam().toCSR(text);
            } else if (n == "spatialPoolerOutput") {
                if (poolerOutput_.empty()) text << "-1";
                for (size_t i = 0; i < poolerOutput_.size(); ++i)
                    text << poolerOutput_[i] << " ";
            } else if (n == "tbiCellOutputs" || n == "temporalState") {
                const UInt nGroups = grouper_->getNGroups();
                text << nGroups;
                for (UInt g = 0; g < nGroups; ++g) {
                    const std::vector<Real>& cells = grouper_->getTBICellOutputs(g);
                    text << "\n" << cells.size() << " ";
                    for (size_t k = 0; k < cells.size(); ++k)
                        text << cells[k] << " ";
                }
            } else if (n == "tbiCellWeights") {
                const UInt nGroups = grouper_->getNGroups();
                text << nGroups;
                for (UInt g = 0; g < nGroups; ++g) {
                    text << "\n";
                    grouper_->getTBIWeights(g).toCSR(text);
                }
            } else {
                known = false;
            }
        }
        if (!known) return;
        if (single)
            res = out.write(value);
        else
            hzm::writeStreamToBuffer(out, text);
    } catch (const std::exception&) {
        res = -1;
    }
    HZM_CHECK(res >= 0, kFile, 823) << kGet << "couldn't retrieve '" << n << "'";
}

// ---- commands --------------------------------------------------------------------------------

void Lyra1Node::execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer&, HZM_NodeSet* nodeSet) {
    HZM_CHECK(pooler_ != NULL && grouper_ != NULL, kFile, 861)
              << kExec << "Cannot call execute() before Lyra1Node has been initialized.";

    hzm::IReadBuffer* first = args.next();
    if (first == nullptr) HZM_THROW(kFile, 866) << kExec << "Missing command name.";
    std::stringstream commandText;
    hzm::readBufferIntoStream(commandText, *first);
    std::string command;
    commandText >> command;

    hzm::TAM& tam = grouper_->getTam();
    if (command == "setInference") {
        HZM_WARN(kFile, 873) << kExec << "The setInference command has been deprecated. Instead, set the"
                             << " 'inferenceMode' parameter to either 0 or 1.";
        hzm::IReadBuffer* irb = args.next();
        if (irb == nullptr) HZM_THROW(kFile, 877) << kExec << "Syntax error.";
        setParameter("inferenceMode", *irb, nodeSet);
    } else if (command == "setLearning") {
        HZM_WARN(kFile, 884) << kExec << "The setLearning command has been deprecated. Instead, set the"
                             << " 'learningMode' parameter to either 0 or 1.";
        hzm::IReadBuffer* irb = args.next();
        if (irb == nullptr) HZM_THROW(kFile, 888) << kExec << "Syntax error.";
        setParameter("learningMode", *irb, nodeSet);
    } else if (command == "resetHistory") {
        tam.resetHistory();
        while (hzm::IReadBuffer* irb = args.next()) {
            const std::string arg = wholeText(*irb);
            if (arg != "-TAM") HZM_THROW(kFile, 904) << kExec << "resetHistory does not accept argument: " << arg;
            pooler_->resetCoincidenceCounts();
            tam.multiplyByScalar(0);
        }
    } else if (command == "resetTBIHistory") {
        grouper_->resetTBIHistory();
        if (args.next() != nullptr) HZM_THROW(kFile, 916) << kExec << "resetTBIHistory doest not take arguments.";
    } else if (command == "computeGroups") {
        if (pooler_->getNCoincidences() == 0)
            HZM_THROW(kFile, 927) << kExec << "Can't compute groups: "
                                  << "didn't learn any coincidence yet.";
        grouper_->group(pooler_->getCoincidenceCounts());
        sizeBuffers();
    } else if (command == "pruneCoincidences") {
        if (mode_ != Learning)
            HZM_THROW(kFile, 937) << kExec << "Command pruneCoincidences is available only"
                                  << " in learning mode";
        hzm::IReadBuffer* irb = args.next();
        if (irb == nullptr) HZM_THROW(kFile, 945) << kExec << "Syntax error.";
        UInt32 threshold = 0;
        HZM_CHECK(irb->read(threshold) == 0, kFile, 948)
                            << kExec << "Invalid value for pruneCoincidences threshold: " << threshold
                            << " - Should be integer";
        HZM_CHECK(threshold > 0, kFile, 951)
                  << kExec << "Invalid value for pruneCoincidences threshold: " << threshold << " - Should be >= 1";
        std::vector<UInt> removed;
        pooler_->pruneCoincidences(threshold, removed);
        // Only states the TAM holds can be removed from it.
        std::vector<UInt> states;
        for (size_t i = 0; i < removed.size(); ++i)
            if (removed[i] < tam.nRows() && removed[i] < tam.nCols()) states.push_back(removed[i]);
        tam.deleteRows(states.begin(), states.end());
        tam.deleteCols(states.begin(), states.end());
        tam.resetHistory();
        // Groups name coincidences by index: after renumbering they no longer hold.
        if (!removed.empty()) grouper_->clearGroups();
        sizeBuffers();
    } else {
        HZM_THROW(kFile, 961) << kExec << "Unknown command: " << command;
    }
}
