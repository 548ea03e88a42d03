// What the Lyra1 node types share.
//
// lyra1::measureChildren and lyra1::copyChildren are the one way the Lyra1 node types (and the
// multi-node for its own input) gather their children's outputs: init turns the child ranges
// into cumulative boundaries (4-byte elements, at most 2^32 - 1 in all); every compute copies
// each child to its offset and refuses, before anything of it is copied, a child that is not as
// it was at init. Each node type reports with its own lines and messages (lyra1::ChildChecks).
//
// Lyra1PoolerNodeBase<T>: the deprecated commands and the output count of the three node types
// with a spatial pooler. Lyra1NodeBase<T> adds what Lyra1Node and Lyra1SpatialPoolerNode share:
// the one-way mode, the blank flag, the wiring to bottomUpIn and bottomUpOut, the concatenated
// input and the owned pooler. The node type T derives from one of them.
#ifndef PLUGINS_PALLIDEX_LYRA1_NODE_BASE_HPP
#define PLUGINS_PALLIDEX_LYRA1_NODE_BASE_HPP

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/Types.hpp"

namespace lyra1 {

enum class ChildFault {
    elementSize,  // init: a child whose elements are not 4 bytes
    tooLarge,     // init: more than 2^32 - 1 elements in all
    extraChild,   // compute: a child beyond those of init
    grown,        // compute: a child with more elements than at init
    shrunk,       // compute: a child with fewer elements than at init
    missingChild, // compute: fewer children than at init
};

// What a failed check saw: the child, its element count (its element size for elementSize), its
// width at init and the elements of all children at init.
struct ChildSizes {
    std::size_t child;
    UInt64 count;
    UInt64 width;
    UInt64 total;
};

// How one node type refuses children that do not fit: its file, a line per fault and the whole
// message (context included); a null message gives the plain texts after ctx's contexts.
struct ChildChecks {
    const char* file;
    const hzm::NodeContext* ctx;
    Int32 elementSize, tooLarge, extraChild, grown, shrunk, missingChild;
    std::string (*message)(ChildFault fault, const ChildSizes& sizes);
};

// Running totals of the child sizes of a creation record; false when they pass 32 bits or the
// sizes are missing.
bool runningTotals(const UInt32* sizes, UInt32 count, std::vector<UInt>& boundaries);

// The cumulative element counts of the children, in range order; leaves the entry reset.
std::vector<UInt> measureChildren(hzm::IInputRangeMapEntry& ranges, const ChildChecks& checks);

// Copies each child to its offset in input, which holds at least the last boundary's elements;
// with a shrunk line of 0, one after the other into the room left (the caller then checks that
// the copy filled input). Returns the elements copied.
std::size_t copyChildren(hzm::IInputRangeMapEntry& ranges, const std::vector<UInt>& boundaries,
                         std::vector<Real>& input, const ChildChecks& checks);

// Whether every child is blank: each element from start to the child's width lies strictly
// between -Epsilon and Epsilon. A child narrower than start counts as blank when narrowIsBlank.
bool allChildrenBlank(const std::vector<Real>& input, const std::vector<UInt>& boundaries, UInt start,
                      bool narrowIsBlank);

// A maximum distance is saved with six digits and read back only when finite: refused where it
// enters otherwise.
void checkMaxDistance(const char* file, Int32 line, const std::string& context, Real maxDistance);

} // namespace lyra1

template <class T>
class Lyra1PoolerNodeBase : public hzm::NodeBaseTemplate<T> {
protected:
    // The deprecated setInference and setLearning commands: a warning, then the parameter is set
    // from the next argument.
    void forwardDeprecated(const hzm::NodeContext& ctx, const char* command, const char* parameter, Int32 warnLine,
                           Int32 syntaxLine, hzm::IReadBufferIterator& args, HZM_NodeSet* nodeSet,
                           const char* syntaxError = "Syntax error.") {
        HZM_WARN(ctx.file, warnLine)
            << ctx.exec << "The " << command << " command has been deprecated. Instead, set the"
            << " '" << parameter << "' parameter to either 0 or 1.";
        hzm::IReadBuffer* next = args.next();
        if (next == nullptr) HZM_THROW(ctx.file, syntaxLine) << ctx.exec << syntaxError;
        static_cast<T*>(this)->setParameter(parameter, *next, nodeSet);
    }

    // The element count of an output (0 when its range is empty).
    static UInt outputCount(hzm::IOutputRange& output) {
        Real* b = output.begin();
        Real* e = output.end();
        return (b && e > b) ? UInt(e - b) : 0;
    }
};

template <class T>
class Lyra1NodeBase : public Lyra1PoolerNodeBase<T> {
public:
    enum Mode { Learning = 0, FlashInference = 1 };

    Mode getMode() const { return mode_; }
    bool getDetectBlanks() const { return detectBlanks_; }
    const std::vector<UInt>& getChildBoundaries() const { return childBoundaries_; }
    hzm::SpatialPooler* getPooler() { return pooler_.get(); }
    const hzm::SpatialPooler* getPooler() const { return pooler_.get(); }

protected:
    // Report lines of the pruneCoincidences command: not learning, no argument, unreadable, 0.
    struct PruneLines {
        Int32 notLearning, syntax, unreadable, zero;
    };

    // The pruneCoincidences threshold: only in Learning, from the next argument, at least 1.
    UInt32 pruneThreshold(const hzm::NodeContext& ctx, const PruneLines& lines, hzm::IReadBufferIterator& args) const {
        if (mode_ != Learning)
            HZM_THROW(ctx.file, lines.notLearning)
                << ctx.exec << "Command pruneCoincidences is available only"
                << " in learning mode";
        hzm::IReadBuffer* irb = args.next();
        if (irb == nullptr) HZM_THROW(ctx.file, lines.syntax) << ctx.exec << "Syntax error.";
        UInt32 threshold = 0;
        HZM_CHECK(irb->read(threshold) == 0, ctx.file, lines.unreadable)
            << ctx.exec << "Invalid value for pruneCoincidences threshold: " << threshold << " - Should be integer";
        HZM_CHECK(threshold > 0, ctx.file, lines.zero)
            << ctx.exec << "Invalid value for pruneCoincidences threshold: " << threshold << " - Should be >= 1";
        return threshold;
    }

    // The element count of bottomUpOut (0 when its range is empty).
    UInt outputCount() const { return Lyra1PoolerNodeBase<T>::outputCount(*output_); }

    // What init takes of a node info: bottomUpIn with its children measured, bottomUpOut, and the
    // input buffer sized for the state these ports serve.
    struct Ports {
        hzm::IInputRangeMapEntry* inputRanges = nullptr;
        hzm::IOutputRange* output = nullptr;
        std::vector<UInt> childBoundaries;
        std::vector<Real> input;

        UInt childTotal() const { return childBoundaries.empty() ? 0 : childBoundaries.back(); }
        UInt outputCount() const { return Lyra1PoolerNodeBase<T>::outputCount(*output); }
    };

    // Finds bottomUpIn, measures its children, and finds bottomUpOut; the lines are the node's own.
    static void wire(hzm::INodeInfo& info, const hzm::NodeContext& ctx, Int32 inputLine, Int32 outputLine,
                     const lyra1::ChildChecks& checks, Ports& p) {
        hzm::IInputRangeMap* inputMap = info.getInputRangeMap();
        p.inputRanges = inputMap ? inputMap->getEntry("bottomUpIn") : nullptr;
        {
            hzm::IInputRangeMapEntry* const inputRanges_ = p.inputRanges;
            HZM_CHECK(inputRanges_ != NULL, ctx.file, inputLine) << ctx.init << "Couldn't find input bottomUpIn.";
        }
        p.childBoundaries = lyra1::measureChildren(*p.inputRanges, checks);

        hzm::IOutputRangeMap* outputMap = info.getOutputRangeMap();
        p.output = outputMap ? outputMap->getRange("bottomUpOut") : nullptr;
        {
            hzm::IOutputRange* const output_ = p.output;
            HZM_CHECK(output_ != NULL, ctx.file, outputLine) << ctx.init << "Couldn't find output bottomUpOut.";
        }
    }

    // A refused init keeps the loaded state on ports that T's serve conditions pass for it.
    bool keptStateServedBy(Ports& p) const { return pooler_ && static_cast<const T&>(*this).keptPoolerServedBy(p); }

    // Takes the ports; without any (a refused init that keeps none) the buffers stay.
    void takeWiring(Ports& p) noexcept {
        inputRanges_ = p.inputRanges;
        output_ = p.output;
        childBoundaries_.swap(p.childBoundaries);
        if (p.output != nullptr) input_.swap(p.input);
    }

    Mode mode_ = Learning;
    bool detectBlanks_ = false;
    hzm::IInputRangeMapEntry* inputRanges_ = nullptr; // borrowed from the node info of init
    std::vector<Real> input_;                         // the children's outputs, concatenated
    hzm::IOutputRange* output_ = nullptr;             // borrowed from the node info of init
    std::unique_ptr<hzm::SpatialPooler> pooler_;      // null until the state is loaded
    std::vector<UInt> childBoundaries_;               // cumulative child widths, in range order
};

#endif
