/*
 * Runs a supervised top node. A SpatialPooler turns the concatenated child outputs into
 * coincidence values, and a CondProbTable mapper maps those coincidences to categories.
 * createInitialState and writeState write a "Lyra1TopNode.V1" text that readState parses into a
 * Loaded record; serve checks the record against the ports from lookUpPorts, and commit moves it
 * in all at once. compute copies the children into inputs_ and reads the category. In learning, it
 * updates the category's mapper row with a one-hot of the pooler's winning coincidence. In
 * inference, it writes the mapper's row inference to categoriesOut. A node without children has no
 * pooler and fills its output with 42 in inference.
 */
#include "plugins/pallidex/Lyra1TopNode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/common/helpers.hpp"

using hzm::CondProbTable;
using hzm::SpatialPooler;

namespace {

const char* const kFile = "Lyra1TopNode";

// Gives each operation its own message prefix. kCtx is built once, during static initialization.
hzm::NodeContext makeContext() {
    hzm::NodeContext c(kFile);
    c.init = "Lyra1TopNode::init(): ";
    c.load = "Lyra1TopNode::loadState(): ";
    c.compute = "Lyra1TopNode::compute(): ";
    c.set = "Lyra1TopNode::setParameter(): ";
    c.get = "Lyra1TopNode::getParameter(): ";
    c.exec = "Lyra1TopNode::execute(): ";
    return c;
}
const hzm::NodeContext kCtx = makeContext();

// The category as read from categoryIn: a whole number when the value converts to an int32 by
// truncation, which NaN, infinities and values beyond that range do not.
struct Category {
    Real value;
    bool whole;
    Int32 index;
};

// The bounds form the open interval around int32's range, so truncation toward zero is defined for
// every value inside it. Worked examples: 2.7 gives index 2, and -0.5 gives 0. NaN fails both
// comparisons and is marked not whole.
Category categoryOf(Real v) {
    Category c{v, false, 0};
    if (v > -2147483649.0 && v < 2147483648.0) {
        c.whole = true;
        c.index = Int32(v);
    }
    return c;
}

// Prints the index for whole values and the raw value otherwise, so a refused category appears in
// messages as it was read.
std::ostream& operator<<(std::ostream& out, const Category& c) {
    if (c.whole) return out << c.index;
    return out << c.value;
}

// A text value in one raw write; the write's result is the getter's.
template <class Fill>
Int32 writeRawText(hzm::IWriteBuffer& out, Fill fill) {
    hzm::OMemStream s;
    fill(static_cast<std::ostream&>(s));
    // A stream that failed while being filled is reported before anything reaches out.
    HZM_CHECK(s.good(), kFile, 538) << kCtx.get << "Could not build the text";
    return out.write(s.data(), hzm::Size(s.size()));
}

// Translates lyra1's child fault kinds into this node's messages. Any kind other than the two
// named here gets the compute-time size message.
std::string childMessage(lyra1::ChildFault fault, const lyra1::ChildSizes&) {
    switch (fault) {
    case lyra1::ChildFault::elementSize:
        return kCtx.init + "element size of chilren input not " + std::to_string(sizeof(Real));
    case lyra1::ChildFault::tooLarge:
        return kCtx.init + "input bottomUpIn is too large";
    default:
        return kCtx.compute + "total size of child inputs not equal to internal cache size";
    }
}
// Children are copied one after the other; the total is checked at compute.
const lyra1::ChildChecks kChildChecks = {kFile, &kCtx, 239, 241, 626, 626, 0, 0, &childMessage};

} // namespace

// ---- node spec -------------------------------------------------------------------------------

namespace {

// The spec storage lives at file scope and is returned by pointer. Each getNodeSpec call
// overwrites it.
HZM_NodeSpec gSpec;
HZM_InputSpec gInputs[2];
HZM_OutputSpec gOutputs[1];
HZM_CommandSpec gCommands[2];
// t.fill writes into these arrays, so they must hold as many entries as table() declares: 13
// parameters and 2 commands.
HZM_ParameterSpec gParameters[13];

const char* const kDescription =
    "  Implementation of a top-level (supervised) node.\n"
    "\n"
    "  Components: Lyra1TopNode has two components: a spatial pooler and a mapper. The\n"
    "  spatial pooler finds and keeps track of spatial coincidences in the input\n"
    "  vectors. The mapper maps those coincidences to categories.\n"
    "\n"
    "  Operation: Lyra1TopNode has two modes of operation: \"learning\" and \"inference\". In\n"
    "  \"learning\" mode, Lyra1TopNode learns coincidences and the mapping of those to\n"
    "  categories. In \"inference\" node, Lyra1TopNode computes which category the input\n"
    "  vector belongs to. The output of Lyra1TopNode is thus a probability distribution\n"
    "  over the categories of Lyra1TopNode, representing how likely the input vector is to\n"
    "  belong to each of those categories.\n"
    "\n"
    "  The node defines two inputs and one output, as described below.\n"
    "\n";

} // namespace

// The table is fetched first so that it is built before t.fill copies its declarations into
// gCommands and gParameters.
HZM_NodeSpec* Lyra1TopNode::getNodeSpec() {
    const hzm::NodeTable<Lyra1TopNode>& t = table();
    std::memset(&gSpec, 0, sizeof(gSpec));
    std::memset(gInputs, 0, sizeof(gInputs));
    std::memset(gOutputs, 0, sizeof(gOutputs));

    gSpec.description = kDescription;
    gSpec.multiNode = 0;

    gInputs[0].name = "bottomUpIn";
    gInputs[0].dataType = HZM_TYPE_REAL32;
    gInputs[0].description =
        "Inputs from children nodes. There are as many input vectors as there are children\n"
        "to this node. Each input from a child is a vector of reals.\n"
        "For each child, it represents the probability distribution over its groups that the\n"
        "child's input belong to those groups.\n";
    gInputs[0].runtimeOption = 0;
    gInputs[0].runtimeFlag = 0;
    gInputs[1].name = "categoryIn";
    gInputs[1].dataType = HZM_TYPE_REAL32;
    gInputs[1].description = "The category input, used only during learning. This node will\n"
                             "associate the inputs from the children with this category.\n";
    gInputs[1].runtimeOption = 1;
    gInputs[1].runtimeFlag = 0;

    gOutputs[0].name = "categoriesOut";
    gOutputs[0].dataType = HZM_TYPE_REAL32;
    gOutputs[0].description = "The output is a vector of reals representing the likelihood \n"
                              "that the input to this node belongs to each category.\n";

    t.fill(gCommands, gParameters);

    gSpec.inputCount = 2;
    gSpec.inputs = gInputs;
    gSpec.outputCount = 1;
    gSpec.outputs = gOutputs;
    gSpec.commandCount = UInt32(t.commandCount());
    gSpec.commands = gCommands;
    gSpec.parameterCount = UInt32(t.parameterCount());
    gSpec.parameters = gParameters;
    return &gSpec;
}

// The static arrays are built on the first call only. The local getter is copied into both
// coincidence-matrix declarations at that point.
const hzm::NodeTable<Lyra1TopNode>& Lyra1TopNode::table() {
    using hzm::IWriteBuffer;
    using hzm::ParameterValue;
    namespace access = hzm::access;
    // Two names for the one text.
    const hzm::ParameterDecl<Lyra1TopNode>::Getter coincidenceMatrix =
        [](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
            return writeRawText(out, [&n](std::ostream& s) { n.pooler_->getCoincidenceMatrix(s); });
        };
    static const hzm::ParameterDecl<Lyra1TopNode> parameters[] = {
        hzm::param<Lyra1TopNode>("learningMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .description("Whether or not this node is in learning mode.\nBy default, when the node is initialized, "
                         "learningMode is on (1).")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                // Reports only learningMode_. inferenceMode_ has no getter of its own.
                return out.write(UInt32(n.learningMode_ ? 1 : 0));
            })
            .readFailure({400, "Unable to read learningMode", " - should be int"})
            .setter([](Lyra1TopNode& n, const ParameterValue& v) { n.learningMode_ = v.uint != 0; }),
        hzm::param<Lyra1TopNode>("inferenceMode")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::getSet)
            .constraints("enum: 0, 1")
            .description(
                "Whether or not this node is inferring.\nBy default, when the node is initialized inferenceMode is "
                "off (0).")
            // The inverse of the learning flag, as the runtime has always read it.
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.learningMode_ ? 0 : 1));
            })
            .readFailure({409, "", " - should be int"})
            .setter([](Lyra1TopNode& n, const ParameterValue& v) { n.inferenceMode_ = v.uint != 0; }),
        hzm::param<Lyra1TopNode>("activeOutputCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("The number of active outputs of the node.")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                // Returns the mapper's row count, which is 0 when there is no mapper.
                return out.write(UInt32(n.categoryCount()));
            }),
        hzm::param<Lyra1TopNode>("spatialPoolerAlgorithm")
            .type(HZM_TYPE_CHOICE)
            .count(1)
            .access(access::all)
            .constraints("enum: dot, product, 0, 1")
            .defaultValue("product")
            .description(
                "An integer that selects the method of coincidence detection.\nWhen 0 (dot), computes a single vector "
                "product of the\nconcatenated children inputs by the coincidence matrix.\nWhen 1 (product), computes "
                "by taking the product of the product of each\nof the children inputs taken separately by the "
                "coincidence matrix.")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.pooler_->getMode()));
            })
            .setter([](Lyra1TopNode& n, const ParameterValue& v) {
                // The text is parsed before the pooler check, so invalid text fails even on a node
                // without children.
                const UInt mode = SpatialPooler::parseMode(hzm::wholeText(v.buf));
                // A node without children has no pooler whose mode could change.
                if (n.pooler_) n.pooler_->setMode(mode);
            }),
        hzm::param<Lyra1TopNode>("coincidenceCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("The number of learned coincidences.")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.pooler_->getNCoincidences()));
            }),
        hzm::param<Lyra1TopNode>("coincidenceVectorCounts")
            .type(HZM_TYPE_UINT32)
            .count(0)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("An array of the number of vectors aggregated into each coincidence.")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return writeRawText(out, [&n](std::ostream& s) { n.pooler_->getCoincidenceVectorCounts(s); });
            }),
        hzm::param<Lyra1TopNode>("spatialPoolerOutput")
            .type(HZM_TYPE_REAL32)
            .count(0)
            .access(access::get)
            .description("The output vector of the spatial pooler (distribution over coincidences).")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return writeRawText(out, [&n](std::ostream& s) {
                    // Holds the vector that compute last wrote: the pooler's inference values, or
                    // the one-hot from a learn when no inference followed.
                    for (Real v : n.mapperInput_)
                        s << v << " ";
                });
            }),
        hzm::param<Lyra1TopNode>("coincidenceMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("A sparse representation of the coincidence matrix.")
            .getter(coincidenceMatrix),
        hzm::param<Lyra1TopNode>("sparseCoincidenceMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("A sparse representation of the coincidence matrix.")
            .getter(coincidenceMatrix),
        hzm::param<Lyra1TopNode>("mapperAlgorithm")
            .type(HZM_TYPE_CHOICE)
            .count(1)
            .access(access::all)
            .constraints("enum: maxProp, sumProp, 0, 1")
            .defaultValue("maxProp")
            .description(
                "An integer that selects the method of computing output probabilities.\nWhen 0 (maxProp), computes a "
                "more peaked score for the category\ngiven the input.\nWhen 1 (sumProp), computes the "
                "(empirically-learned) marginal probability\nof the category given the input.")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.mapperAlgorithm_));
            })
            .setter([](Lyra1TopNode& n, const ParameterValue& v) {
                // parseMapperAlgorithm throws on unknown text, which leaves mapperAlgorithm_
                // unchanged.
                n.mapperAlgorithm_ = parseMapperAlgorithm(hzm::wholeText(v.buf));
            }),
        hzm::param<Lyra1TopNode>("categoryCount")
            .type(HZM_TYPE_UINT32)
            .count(1)
            .access(access::get)
            .constraints("interval: [0, ...]")
            .description("The number of learned categories in the mapper.")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return out.write(UInt32(n.categoryCount()));
            }),
        hzm::param<Lyra1TopNode>("sparseMapperMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("A sparse representation of the mapper matrix.")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return writeRawText(out, [&n](std::ostream& s) {
                    // The getter writes -1 while the mapper has no table, meaning nothing has been
                    // learned or loaded.
                    if (n.mapper_->getTable())
                        n.mapper_->getTable()->toCSR(s);
                    else
                        s << "-1";
                });
            }),
        hzm::param<Lyra1TopNode>("denseMapperMatrix")
            .type(HZM_TYPE_BYTE)
            .count(0)
            .access(access::get)
            .description("A dense representation of the mapper matrix\n.Note: use for small mapper matrices only.")
            .getter([](Lyra1TopNode& n, IWriteBuffer& out, HZM_NodeSet*) {
                return writeRawText(out, [&n](std::ostream& s) {
                    if (n.mapper_->getTable())
                        n.mapper_->getTable()->printDense(s, 5);
                    else
                        s << "-1";
                });
            }),
    };
    static const hzm::CommandDecl<Lyra1TopNode> commands[] = {
        {"setInference", "DEPRECATED: setInference <0|1>\nSet the 'inferenceMode' parameter to 0 or 1 instead.\n",
         [](Lyra1TopNode& n, hzm::IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet* nodeSet) {
             n.forwardDeprecated(kCtx, "setInference", "inferenceMode", 572, 588, args, nodeSet, "Syntax error. ");
         }},
        {"setLearning", "DEPRECATED: setLearning <0|1>\nSet the 'learningMode' parameter to 0 or 1 instead.\n",
         [](Lyra1TopNode& n, hzm::IReadBufferIterator& args, IWriteBuffer&, HZM_NodeSet* nodeSet) {
             n.forwardDeprecated(kCtx, "setLearning", "learningMode", 560, 588, args, nodeSet, "Syntax error. ");
         }},
    };
    static const hzm::NodeTable<Lyra1TopNode> t(kCtx, parameters, commands);
    return t;
}

// ---- life cycle ------------------------------------------------------------------------------

Lyra1TopNode::Lyra1TopNode()
    : learningMode_(false), inferenceMode_(true), mapperAlgorithm_(0), inputRanges_(nullptr),
      categoryInputRangeP_(nullptr), outputRangeP_(nullptr), info_(nullptr), initFailed_(false) {}

Lyra1TopNode::~Lyra1TopNode() {}

// Accepts either the number or the name: "0" and "maxProp" give 0, and "1" and "sumProp" give 1.
// Any other text, compared exactly, throws std::invalid_argument.
UInt Lyra1TopNode::parseMapperAlgorithm(const std::string& text) {
    if (text == "0") return 0;
    if (text == "1") return 1;
    if (text == "maxProp") return 0;
    if (text == "sumProp") return 1;
    throw std::invalid_argument("'" + text + "' is not a valid conditional probability table inference type.");
}

// A null buffer fails the check instead of being read.
std::string Lyra1TopNode::readString(hzm::IReadBuffer* bufP) {
    HZM_CHECK(bufP != NULL, kFile, 176);
    return hzm::wholeText(*bufP);
}

// Writes learning 1 and inference 0 in the same layout as writeState, so readState can read either
// text. The mapper section is written even when there is no pooler.
void Lyra1TopNode::writeInitialState(UInt mapperAlgorithm, const CondProbTable& mapper, std::ostream& stream,
                                     const SpatialPooler* pooler) {
    stream << "Lyra1TopNode.V1 "
           << "1"
           << " "
           << "0"
           << " " << mapperAlgorithm << " ";
    if (pooler) {
        stream << "Pooler ";
        pooler->saveState(stream);
    } else {
        stream << "NoPooler ";
    }
    stream << "Mapper ";
    mapper.saveState(stream);
}

// Lambda failures and fixed parameters are handled here. Missing maps or bottomUpIn return false.
// mapperAlgorithm and spatialPoolerAlgorithm must be set, and an unknown mapper algorithm name
// throws.
Int32 Lyra1TopNode::createInitialState(HZM_InitialStateInfo* info, HZM_WriteBuffer* state) {
    return hzm::writeInitialStateText(state, [info](std::ostream& stream) {
        HZM_ParameterMap* params = info->getParameters(info->handle);
        if (params == nullptr) return false;

        HZM_ReadBuffer* mAlgoBuf = params->get(params->handle, "mapperAlgorithm");
        HZM_CHECK(mAlgoBuf != NULL, kFile, 86) << "Parameter 'mapperAlgorithm' was not set.";
        const UInt mapperAlgorithm = parseMapperAlgorithm(hzm::wholeText(mAlgoBuf));

        HZM_ReadBuffer* sAlgoBuf = params->get(params->handle, "spatialPoolerAlgorithm");
        HZM_CHECK(sAlgoBuf != NULL, kFile, 96) << "Parameter 'spatialPoolerAlgorithm' was not set.";
        const UInt poolerMode = SpatialPooler::parseMode(hzm::wholeText(sAlgoBuf));

        HZM_InputSizeMap* inSizes = info->getInputSizes(info->handle);
        if (inSizes == nullptr) return false;
        HZM_InputSize* in = inSizes->get(inSizes->handle, "bottomUpIn");
        if (in == nullptr) return false;
        std::vector<UInt> boundaries;
        if (!lyra1::runningTotals(in->sizes, in->count, boundaries)) return false;

        std::unique_ptr<SpatialPooler> pooler;
        // Without children no pooler is built and the state says NoPooler. serve accepts that only
        // for a node with zero input elements.
        if (!boundaries.empty()) pooler.reset(new SpatialPooler(boundaries, poolerMode, 1.0f, 1.0f, true));
        const CondProbTable mapper(1);
        writeInitialState(mapperAlgorithm, mapper, stream, pooler.get());
        return true;
    });
}

// The pooler and the mapper are read aside and taken on by commit. A refused init keeps the pooler
// and mapper it had on new ports whose children are what that pooler reads.
void Lyra1TopNode::loadState(hzm::INodeInfo& info, Ports& p, Loaded& loaded) {
    hzm::IReadBuffer* state = info.getState();
    const hzm::Byte* data = state ? state->getData() : nullptr;
    // A missing buffer or a null data pointer becomes an empty stream. The tag read then fails,
    // and any std::exception from readState becomes one invalid-state error.
    hzm::IMemStream stream(data ? data : "", data ? state->getSize() : 0);
    try {
        readState(stream, p, loaded);
    } catch (const std::exception&) {
        HZM_THROW(kFile, 270)
            << kCtx.init
            << "Lyra1TopNode::init() - Could not create Lyra1TopNode: saved state is "
               "invalid.";
    }
}

// Without a mapper there is no kept state to reuse, so the result is false. Otherwise the kept
// pooler is checked against the new ports.
bool Lyra1TopNode::keptStateServedBy(Ports& p) const {
    if (!mapper_) return false;
    serve(pooler_.get(), p, hzm::Serving::keep);
    return true;
}

// inputs_ is swapped in only when an output is wired. initFailed_ is set here and cleared only by
// commit, so a node that took ports without a loaded state counts as failed for checkLoaded.
void Lyra1TopNode::takePorts(Ports& p) noexcept {
    info_ = p.info;
    inputRanges_ = p.inputRanges;
    categoryInputRangeP_ = p.categoryInput;
    outputRangeP_ = p.output;
    // After the swap, p holds the node's previous boundaries.
    childBoundaries_.swap(p.childBoundaries);
    if (p.output != nullptr) inputs_.swap(p.inputs);
    initFailed_ = true;
}

void Lyra1TopNode::commit(Ports& p, Loaded& loaded) noexcept {
    takePorts(p);
    learningMode_ = loaded.learning;
    inferenceMode_ = loaded.inference;
    mapperAlgorithm_ = loaded.mapperAlgorithm;
    pooler_ = std::move(loaded.pooler);
    mapper_ = std::move(loaded.mapper);
    mapperInput_.swap(loaded.mapperInput);
    initFailed_ = false;
}

// Missing children or a missing category input only warn. A missing or malformed categoriesOut
// output fails the init.
void Lyra1TopNode::lookUpPorts(hzm::INodeInfo& info, Ports& p) {
    p.info = &info;
    hzm::IInputRangeMap* inMap = info.getInputRangeMap();
    p.inputRanges = inMap ? inMap->getEntry("bottomUpIn") : nullptr;
    if (p.inputRanges == nullptr) HZM_WARN(kFile, 212) << kCtx.init << "No input children have been wired to this node";

    // An entry without a range is no category input either.
    hzm::IInputRangeMapEntry* categoryInputMapP = inMap ? inMap->getEntry("categoryIn") : nullptr;
    // Only the entry's first range is used. A second range fails the check further down.
    hzm::IInputRange* const categoryInputRangeP_ = categoryInputMapP ? categoryInputMapP->next() : nullptr;
    p.categoryInput = categoryInputRangeP_;
    if (categoryInputRangeP_ != nullptr) {
        HZM_CHECK(categoryInputRangeP_->getElementCount() == 1, kFile, 220)
            << kCtx.init << "number of elements of category input != 1";
        HZM_CHECK(categoryInputRangeP_->getElementSize() == sizeof(Real), kFile, 222)
            << kCtx.init << "element size of category input (" << categoryInputRangeP_->getElementSize()
            << ") not sizeof(Real)";
        HZM_CHECK(categoryInputMapP->next() == 0, kFile, 224) << kCtx.init << "more than 1 category input > 1";
    } else {
        HZM_WARN(kFile, 217) << kCtx.init << "No category input has been wired to this node";
    }

    // Children are measured only when some are wired. Otherwise the boundaries stay empty and
    // inputs is sized 0, which serve accepts only with NoPooler.
    if (p.inputRanges != nullptr) p.childBoundaries = lyra1::measureChildren(*p.inputRanges, kChildChecks);
    // The last boundary is taken as the total width of all children.
    p.inputs.resize(p.childBoundaries.empty() ? 0 : p.childBoundaries.back());

    hzm::IOutputRangeMap* outMap = info.getOutputRangeMap();
    hzm::IOutputRange* const outputRangeP_ = outMap ? outMap->getRange("categoriesOut") : nullptr;
    p.output = outputRangeP_;
    HZM_CHECK(outputRangeP_ != NULL, kFile, 253) << kCtx.init << "Couldn't find output named categoriesOut";
    HZM_CHECK(outputRangeP_->getElementSize() == sizeof(Real), kFile, 255)
        << kCtx.init << "element size of output not " << sizeof(Real);
    HZM_CHECK(outputRangeP_->getElementCount() >= 1, kFile, 257) << kCtx.init << "element count of output not >= 1";
}

// The children must be what the pooler reads; without children there is no pooler.
void Lyra1TopNode::serve(const SpatialPooler* pooler, const Ports& p, hzm::Serving serving) {
    // p.inputs was sized by lookUpPorts from the children, so this check compares the state's
    // pooler with the current wiring.
    if (pooler)
        HZM_SERVES_OR_THROW(serving, pooler->getInputWidth() == p.inputs.size(), kFile, 314)
            << kCtx.load << "inputs size saved in node state doesn't match current inputs size";
    else
        // Children need a pooler; computing without one would have nothing to learn with.
        HZM_SERVES_OR_THROW(serving, p.inputs.empty(), kFile, 320)
            << kCtx.load << "state has no pooler, but the node has " << p.inputs.size() << " input elements";
}

// Read aside: a state refused anywhere leaves the pooler and the mapper.
void Lyra1TopNode::readState(std::istream& stream, const Ports& p, Loaded& loaded) {
    try {
        // With stream exceptions on, a malformed number or an early end throws. The catch below
        // turns that into one invalid-state error.
        stream.exceptions(std::ios::failbit | std::ios::badbit);
        std::string flag;
        stream >> flag;
        HZM_CHECK(flag == std::string("Lyra1TopNode.V1"), kFile, 295);
        stream >> loaded.learning >> loaded.inference >> loaded.mapperAlgorithm;

        stream >> flag;
        if (flag == "Pooler") {
            loaded.pooler.reset(new SpatialPooler(stream));
        } else {
            HZM_CHECK(flag == "NoPooler", kFile, 318)
                << kCtx.load << "Expected Pooler or NoPooler in state, but got " << flag;
        }
        // The check runs before the mapper is read, so a width mismatch stops the parse early.
        serve(loaded.pooler.get(), p, hzm::Serving::load);

        // A mapper object exists even for NoMapper, so after commit mapper_ is non-null.
        loaded.mapper.reset(new CondProbTable(0));
        stream >> flag;
        if (flag == "Mapper")
            loaded.mapper->readState(stream);
        else
            HZM_CHECK(flag == "NoMapper", kFile, 333)
                << kCtx.load << "Expected Mapper or NoMapper in state, but got " << flag;
        // mapperInput gets one slot per mapper column, all starting at zero.
        loaded.mapperInput.resize(loaded.mapper->numColumns());
    } catch (const std::exception&) {
        HZM_THROW(kFile, 337) << kCtx.load << "Invalid state data";
    }
}

// The same layout as writeInitialState, but with the current flags. NoMapper is written for a null
// mapper, and readState accepts it.
void Lyra1TopNode::writeState(std::ostream& stream) const {
    stream << "Lyra1TopNode.V1 " << (learningMode_ ? 1 : 0) << " " << (inferenceMode_ ? 1 : 0) << " "
           << mapperAlgorithm_ << " ";
    if (pooler_) {
        stream << "Pooler ";
        pooler_->saveState(stream);
    } else {
        stream << "NoPooler ";
    }
    if (mapper_) {
        stream << "Mapper ";
        mapper_->saveState(stream);
    } else {
        stream << "NoMapper ";
    }
}

// Fails only when there is no mapper and takePorts has marked the node failed. A node that was
// never wired passes.
void Lyra1TopNode::checkLoaded(Int32 line, const std::string& context, const char* operation) const {
    // Its text would name no pooler, which a node with children refuses to load.
    HZM_CHECK(mapper_ != NULL || !initFailed_, kFile, line)
        << context << "Cannot call " << operation << " before Lyra1TopNode has been initialized.";
}

void Lyra1TopNode::saveState(hzm::IWriteBuffer& out) {
    checkLoaded(383, kCtx.save, "saveState()");
    hzm::OMemStream s;
    writeState(s);
    const Int32 res = out.write(s.data(), hzm::Size(s.size()));
    // Any nonzero result from the write fails the save.
    HZM_CHECK(res == 0, kFile, 385);
}

// ---- compute ---------------------------------------------------------------------------------

UInt Lyra1TopNode::categoryCount() const {
    // With no mapper the count is 0, so the category count and the active output count report 0
    // before any state is committed.
    return mapper_ ? mapper_->numRows() : 0;
}

// Requires an output and a mapper. The pooler is required only further down, once there are
// inputs.
void Lyra1TopNode::compute() {
    HZM_CHECK(outputRangeP_ != NULL && mapper_ != NULL, kFile, 604)
        << kCtx.compute << "Cannot call compute() before Lyra1TopNode has been initialized.";
    // Without runtime info the log level is 0. Levels 3 and above trace inputs, the mapper vectors
    // and the output.
    const Int32 L = info_ ? info_->getLogLevel() : 0;
    const void* self = this;
    if (L > 0) HZM_TRACE(kFile, 608) << kCtx.compute << self << " computing";

    if (inputRanges_ != nullptr) {
        // copyChildren's result is taken as the number of elements filled, which must equal
        // inputs_.size(). For example, 10 copied elements fill a 10-element cache.
        const std::vector<Real>::const_iterator inputIter =
            inputs_.cbegin() + lyra1::copyChildren(*inputRanges_, childBoundaries_, inputs_, kChildChecks);
        HZM_CHECK(inputIter == inputs_.end(), kFile, 628)
            << kCtx.compute << "total size of child inputs not equal to internal cache size";
    }

    // Without a category input, the category is index 0 and marked whole.
    Category c{0, true, 0};
    if (categoryInputRangeP_ != nullptr) {
        const Real* b = categoryInputRangeP_->begin();
        const Real* e = categoryInputRangeP_->end();
        // Only the first element is read. An empty range keeps index 0.
        if (b && e > b) c = categoryOf(*b);
    }

    if (L >= 3) {
        HZM_TRACE(kFile, 641) << kCtx.compute << self << " input:categoryIn: " << c;
        HZM_TRACE(kFile, 642) << kCtx.compute << self << " input:bottomUpIn: " << inputs_;
    }

    Real* out = outputRangeP_->begin();
    const UInt n = outputCount(*outputRangeP_);

    // A childless node never learns. In inference it fills every output element with 42; in
    // learning it leaves the output untouched.
    if (inputs_.empty()) {
        if (L >= 3)
            HZM_TRACE(kFile, 655) << kCtx.compute << self << " node has no inputs, so "
                                  << "performing testmode compute that generates 42's";
        if (inferenceMode_) std::fill(out, out + n, Real(42.0));
        return;
    }
    HZM_CHECK(pooler_ != NULL, kFile, 660)
        << kCtx.compute << "Cannot call compute() before Lyra1TopNode has been initialized.";

    // The category index must fit the output. Worked example with n = 3: 2.7 truncates to index 2
    // and passes, while 3, -1 and NaN are refused.
    if (learningMode_) {
        // Checked before the pooler learns, so that a refused category changes nothing.
        if (!c.whole || c.index < 0 || UInt(c.index) >= n)
            HZM_THROW(kFile, 677)
                << kCtx.compute << "Input category index " << c << ", exceeds the available number of "
                << "outputs, " << n;
        // The mapper's rows are bounded too: a refused row must not leave the pooler a coincidence ahead.
        HZM_CHECK(UInt(c.index) < CondProbTable::maxDimension, kFile, 679)
            << kCtx.compute << "Input category index " << c << " - Should be < " << CondProbTable::maxDimension;
        // Every allocation the rest of this compute makes happens here, before anything learns: a
        // learn adds at most one coincidence, and the mapper's row is known.
        const std::size_t columns =
            std::max<std::size_t>(mapperInput_.size(), std::size_t(pooler_->getNCoincidences()) + 1);
        // Reserving at least the needed column count means the resize to w + 1 after learn fits
        // capacity already held here.
        mapperInput_.reserve(
            std::max<std::size_t>(columns, std::max(mapper_->numColumns(), mapper_->getHintNumCols())));
        mapper_->reserveUpdate(UInt(c.index), UInt(columns), 1);
        if (inferenceMode_) {
            mapperOutput_.reserve(std::max(categoryCount(), UInt(c.index) + 1));
            mapper_->reserveInference(UInt(c.index), UInt(columns), 1, mapperAlgorithm_);
        }
        // w is the winning coincidence. mapperInput_ becomes one-hot at w: with w = 2 and 4 slots
        // it holds {0, 0, 1, 0}.
        const UInt w = pooler_->learn(inputs_);
        if (mapperInput_.size() <= w) mapperInput_.resize(std::size_t(w) + 1, Real(0));
        std::fill(mapperInput_.begin(), mapperInput_.end(), Real(0));
        mapperInput_[w] = 1;
        if (L >= 3) {
            HZM_TRACE(kFile, 691) << kCtx.compute << self << " learn:winning coincidence: " << w;
            HZM_TRACE(kFile, 693) << kCtx.compute << self << " learn:mapper input: " << mapperInput_;
        }
        // The category's row is updated with that one-hot, so each learn counts one coincidence
        // toward one category.
        mapper_->updateRow(UInt(c.index), mapperInput_);
    }

    if (inferenceMode_) {
        // One value per coincidence from the pooler, and a value for every column of the mapper.
        const std::size_t needed = std::max<std::size_t>(pooler_->getNCoincidences(), mapper_->numColumns());
        // The vector grows but never shrinks. It is zeroed on every call so that the one-hot from
        // learning cannot leak into inference.
        if (mapperInput_.size() < needed) mapperInput_.resize(needed, Real(0));
        std::fill(mapperInput_.begin(), mapperInput_.end(), Real(0));
        pooler_->infer(inputs_.data(), mapperInput_.data(), nullptr);
        if (L >= 3) HZM_TRACE(kFile, 709) << kCtx.compute << self << " infer:mapper input: " << mapperInput_;

        const UInt k = categoryCount();
        // With more categories than outputs, only the first n are copied. Otherwise elements k to
        // n-1 get -1: for example, 3 categories in 5 outputs give p0, p1, p2, -1, -1.
        if (k > n)
            HZM_WARN(kFile, 717)
                << kCtx.compute << "Inference size (number of categories) exceeds the available number of "
                << "outputs. Truncating mapper inference output.";
        else
            std::fill(out + k, out + n, Real(-1));

        // mapperOutput_ holds one value per category, matching the rows inferRow reads.
        mapperOutput_.resize(k);
        if (mapper_->hasTable())
            mapper_->inferRow(mapperInput_, mapperOutput_, mapperAlgorithm_);
        else
            std::fill(mapperOutput_.begin(), mapperOutput_.end(), Real(0)); // nothing learned or loaded yet
        std::copy(mapperOutput_.begin(), mapperOutput_.begin() + std::min(k, n), out);
        if (L >= 3) {
            HZM_TRACE(kFile, 736) << kCtx.compute << self << " infer:mapper output: " << mapperOutput_;
            HZM_TRACE(kFile, 744) << kCtx.compute << self << " infer:node output: " << hzm::RealSpan{out, out + n};
        }
    }
}

// ---- parameters and commands -----------------------------------------------------------------

void Lyra1TopNode::setParameter(const char* name, hzm::IReadBuffer& in, HZM_NodeSet* nodeSet) {
    // The name is looked up before setting, so unknown or read-only names fail with one message. A
    // null name becomes the empty key and fails the same way.
    checkLoaded(396, kCtx.set, "setParameter()");
    const std::string key = name ? name : "";
    const hzm::ParameterDecl<Lyra1TopNode>* p = table().parameter(key);
    if (p == nullptr || p->set == nullptr) HZM_THROW(kFile, 430) << kCtx.set << "Error reading value for " << key;
    table().set(*this, key, in, nodeSet);
}

// Unlike setParameter, this runs no checkLoaded. Without both a pooler and a mapper it writes -1
// for any name, and only with both does an unknown name fail.
void Lyra1TopNode::getParameter(const char* name, hzm::IWriteBuffer& out, HZM_NodeSet* nodeSet) {
    const std::string key = name ? name : "";
    Int32 res = 0;
    if (!pooler_ || !mapper_) {
        // Whatever the name: a node without a pooler has no values to give.
        res = out.write("-1", 2);
    } else {
        if (table().parameter(key) == nullptr)
            HZM_THROW(kFile, 535) << " Lyra1TopNode::getParameter() - "
                                  << "unknown parameter: " << key;
        res = table().get(*this, key, out, nodeSet);
    }
    // Any nonzero result fails the check. This includes the result of the -1 write.
    HZM_CHECK(res == 0, kFile, 540) << kCtx.get << "failed to get " << key;
}

void Lyra1TopNode::execute(hzm::IReadBufferIterator& args, hzm::IWriteBuffer& result, HZM_NodeSet* nodeSet) {
    checkLoaded(552, kCtx.exec, "execute()");
    args.reset();
    // readString fails on an absent first argument. The whole first buffer, not just its first
    // word, names the command.
    const std::string command = readString(args.next());
    if (!table().execute(*this, command, args, result, nodeSet))
        HZM_THROW(kFile, 582) << kCtx.exec << "Unknown command: " << command;
}
