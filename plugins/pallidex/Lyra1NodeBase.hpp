// Lyra1NodeBase<T>: what the Lyra1 node types with a spatial pooler share: the one-way mode, the
// blank flag, the wiring to bottomUpIn and bottomUpOut, the concatenated input and the owned
// pooler. The node type T derives from Lyra1NodeBase<T> (itself a hzm::NodeBaseTemplate<T>).
#ifndef PLUGINS_PALLIDEX_LYRA1_NODE_BASE_HPP
#define PLUGINS_PALLIDEX_LYRA1_NODE_BASE_HPP

#include <memory>
#include <vector>

#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/common/Interfaces.hpp"
#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/common/NodeBaseTemplate.hpp"
#include "hzm/common/NodeTables.hpp"
#include "hzm/common/Types.hpp"

template <class T>
class Lyra1NodeBase : public hzm::NodeBaseTemplate<T> {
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

    // The deprecated setInference and setLearning commands: a warning, then the parameter is set
    // from the next argument.
    void forwardDeprecated(const hzm::NodeContext& ctx, const char* command, const char* parameter, Int32 warnLine,
                           Int32 syntaxLine, hzm::IReadBufferIterator& args, HZM_NodeSet* nodeSet) {
        HZM_WARN(ctx.file, warnLine) << ctx.exec << "The " << command
                                     << " command has been deprecated. Instead, set the"
                                     << " '" << parameter << "' parameter to either 0 or 1.";
        hzm::IReadBuffer* next = args.next();
        if (next == nullptr) HZM_THROW(ctx.file, syntaxLine) << ctx.exec << "Syntax error.";
        static_cast<T*>(this)->setParameter(parameter, *next, nodeSet);
    }

    // The pruneCoincidences threshold: only in Learning, from the next argument, at least 1.
    UInt32 pruneThreshold(const hzm::NodeContext& ctx, const PruneLines& lines, hzm::IReadBufferIterator& args) const {
        if (mode_ != Learning)
            HZM_THROW(ctx.file, lines.notLearning) << ctx.exec << "Command pruneCoincidences is available only"
                                                   << " in learning mode";
        hzm::IReadBuffer* irb = args.next();
        if (irb == nullptr) HZM_THROW(ctx.file, lines.syntax) << ctx.exec << "Syntax error.";
        UInt32 threshold = 0;
        HZM_CHECK(irb->read(threshold) == 0, ctx.file, lines.unreadable)
                            << ctx.exec << "Invalid value for pruneCoincidences threshold: " << threshold
                            << " - Should be integer";
        HZM_CHECK(threshold > 0, ctx.file, lines.zero)
                  << ctx.exec << "Invalid value for pruneCoincidences threshold: " << threshold << " - Should be >= 1";
        return threshold;
    }

    // The element count of bottomUpOut (0 when its range is empty).
    UInt outputCount() const {
        Real* b = output_->begin();
        Real* e = output_->end();
        return (b && e > b) ? UInt(e - b) : 0;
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
