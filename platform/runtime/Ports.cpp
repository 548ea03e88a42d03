/*
 * Builds a port's float buffer and the C records a plug-in reads it through. Each RangeObj views
 * one run of the buffer, and each Port keeps per-node start and end offsets plus records whose
 * handle is the Port itself. The file-local functions are the record callbacks: each casts its
 * handle back and reads live state, so pointers are recomputed from the vector on every call. An
 * input's child ranges are walked with entryReset, then entryNext.
 */
#include "platform/runtime/Ports.hpp"

#include <algorithm>

namespace hvxrt {
namespace detail {

namespace {
RangeObj* range(void* h) {
    return static_cast<RangeObj*>(h);
}
void* rangeBegin(void* h) {
    return range(h)->data->data() + range(h)->first;
}
void* rangeEnd(void* h) {
    return range(h)->data->data() + range(h)->first + range(h)->count;
}
uint32_t rangeCount(void* h) {
    return range(h)->count;
}
// Every range reports the same element size, 4, whatever its count.
uint32_t rangeElementSize(void*) {
    return 4;
}

Port* port(void* h) {
    return static_cast<Port*>(h);
}
// The third argument is ignored, so inBegin and outBegin return the same pointer for a given node.
HZM_Real* inBegin(void* h, int32_t node, int32_t) {
    return port(h)->at(node, true);
}
HZM_Real* outBegin(void* h, int32_t node) {
    return port(h)->at(node, true);
}
HZM_Real* portEnd(void* h, int32_t node) {
    return port(h)->at(node, false);
}
// query0 and query1 both report the port's whole element count, whatever node is passed.
uint32_t query0(void* h) {
    return static_cast<uint32_t>(port(h)->data.size());
}
uint32_t query1(void* h, int32_t) {
    return static_cast<uint32_t>(port(h)->data.size());
}
void entryReset(void* h) {
    port(h)->cursor = 0;
}
HZM_Range* entryNext(void* h) {
    Port* p = port(h);
    // Post-increment hands out ranges in configured order, and past the last one it returns
    // nullptr until entryReset. Output ports have no ranges, so for them it returns nullptr at
    // once.
    return p->cursor < p->ranges.size() ? &p->ranges[p->cursor++]->rec : nullptr;
}
} // namespace

RangeObj::RangeObj(std::vector<float>* d, uint32_t f, uint32_t c) : rec(), data(d), first(f), count(c) {
    rec.begin = &rangeBegin;
    rec.end = &rangeEnd;
    rec.getElementCount = &rangeCount;
    rec.getElementSize = &rangeElementSize;
    rec.handle = this;
}

Port::Port(const NodeConfig::Port& cfg, bool isInput) : name(cfg.name) {
    uint32_t total = 0;
    if (isInput) {
        childSizes = cfg.ranges;
        for (uint32_t c : cfg.ranges) {
            // Child ranges lie end to end: counts {2, 3} give ranges starting at 0 and 2, and a
            // total of 5.
            ranges.emplace_back(new RangeObj(&data, total, c));
            total += c;
        }
        for (const auto& node : cfg.layout) {
            std::vector<uint32_t> flat;
            // A node spans from its first pair's start to its last pair's end. With a total of 5,
            // the pairs (2,3),(5,4) give first 2, end 9 clamped to 5, and an unclamped count of 7.
            uint32_t first = node.empty() ? 0 : node.front().first;
            uint32_t end = first, count = 0;
            for (const auto& pr : node) {
                flat.push_back(pr.first);
                flat.push_back(pr.second);
                end = pr.first + pr.second;
                count += pr.second;
            }
            nodeFirst.push_back(std::min(first, total));
            nodeEnd.push_back(std::min(end, total));
            nodeCounts.push_back(count);
            pairs.push_back(flat);
        }
        for (auto& p : pairs)
            layouts.push_back(HZM_NodeLayout{static_cast<uint32_t>(p.size() / 2), p.empty() ? nullptr : p.data()});
    } else {
        // The first configured range sets an output's buffer size. Node shares start at 0 and are
        // clamped, so a size of 6 with counts {4, 4} gives [0,4) and [4,6).
        total = cfg.ranges.empty() ? 0 : cfg.ranges.front();
        nodeCounts = cfg.nodeCounts;
        uint32_t offset = 0;
        for (uint32_t c : cfg.nodeCounts) {
            nodeFirst.push_back(std::min(offset, total));
            offset += c;
            nodeEnd.push_back(std::min(offset, total));
        }
    }
    // Ranges point into data through the vector, which is sized once here.
    data.assign(total, 0.0f);
    whole.reset(new RangeObj(&data, 0, total));
    size.count = static_cast<uint32_t>(childSizes.size());
    size.sizes = childSizes.empty() ? nullptr : childSizes.data();

    inRec.begin = &inBegin;
    inRec.end = &portEnd;
    inRec.query2 = &query1;
    inRec.query3 = &query0;
    inRec.query4 = &query1;
    inRec.query5 = &query1;
    inRec.handle = this;
    outRec.begin = &outBegin;
    outRec.end = &portEnd;
    outRec.query2 = &query1;
    outRec.query3 = &query0;
    outRec.handle = this;
    entry.reset = &entryReset;
    entry.next = &entryNext;
    entry.name = name.c_str();
    entry.handle = this;
    outEntry.name = name.c_str();
    outEntry.range = &whole->rec;
}

float* Port::at(int32_t node, bool first) {
    // Any negative node means the whole buffer. A node index past the configured nodes yields
    // nullptr.
    if (node < 0) return data.data() + (first ? 0 : data.size());
    if (static_cast<std::size_t>(node) >= nodeFirst.size()) return nullptr;
    return data.data() + (first ? nodeFirst[node] : nodeEnd[node]);
}

} // namespace detail
} // namespace hvxrt
