// The stand-in's ports: one float buffer per input or output, the range records over it, and
// the per-node layouts the runtime hands out. Internal to the stand-in.
#ifndef HVX_PLATFORM_RUNTIME_PORTS_HPP
#define HVX_PLATFORM_RUNTIME_PORTS_HPP

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.hpp"

namespace hvxrt {
namespace detail {

struct RangeObj {
    RangeObj(std::vector<float>* data, uint32_t first, uint32_t count);
    RangeObj(const RangeObj&) = delete;
    RangeObj& operator=(const RangeObj&) = delete;
    HZM_Range rec;
    std::vector<float>* data;
    uint32_t first;
    uint32_t count;
};

// An input lists its child ranges, laid end to end in one buffer, and per node the (first,
// count) pairs of that node's children over them. An output gives each node's element count;
// the nodes' shares lie back to back. Layouts are taken as configured, unchecked, so that tests
// can hand the plug-in layouts that do not fit the buffer.
struct Port {
    Port(const NodeConfig::Port& cfg, bool isInput);
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // A node's first element (first) or one past its last; the whole port for node -1.
    float* at(int32_t node, bool first);

    std::string name;
    std::vector<float> data;
    std::vector<uint32_t> nodeFirst, nodeEnd; // per node, clamped to the buffer
    std::vector<uint32_t> nodeCounts;         // per node element count: the output layout
    std::vector<uint32_t> childSizes;         // inputs: element count of each child range
    std::vector<std::unique_ptr<RangeObj>> ranges;
    std::vector<std::vector<uint32_t>> pairs; // per node, flattened (first, count) pairs
    std::vector<HZM_NodeLayout> layouts;      // per node, over pairs
    HZM_InputSize size{};
    HZM_Input inRec{};
    HZM_Output outRec{};
    HZM_InputRangeMapEntry entry{};
    HZM_OutputRangeMapEntry outEntry{};
    std::unique_ptr<RangeObj> whole;
    std::size_t cursor = 0;
};

} // namespace detail
} // namespace hvxrt

#endif
