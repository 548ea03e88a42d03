/*
 * Implements the child-gathering helpers the header declares. runningTotals and measureChildren
 * turn child sizes into cumulative boundaries. copyChildren uses those boundaries on every compute
 * to place each child's output in the concatenated input. allChildrenBlank then tests that input.
 * Each failed check takes its text from the node's own message function or, when that is null,
 * from plainMessage.
 */
#include "plugins/pallidex/Lyra1NodeBase.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace lyra1 {

namespace {

// The text starts with the context's init or compute prefix, matching when each fault is checked;
// grown and shrunk share one text, and elementSize reports the element size in count.
std::string plainMessage(const hzm::NodeContext& ctx, ChildFault fault, const ChildSizes& s) {
    std::ostringstream m;
    switch (fault) {
    case ChildFault::elementSize:
        m << ctx.init << "Input elements must be " << sizeof(Real) << " bytes, not " << s.count;
        break;
    case ChildFault::tooLarge:
        m << ctx.init << "Input bottomUpIn is too large";
        break;
    case ChildFault::extraChild:
        m << ctx.compute << "Input bottomUpIn has more children than at init";
        break;
    case ChildFault::grown:
    case ChildFault::shrunk:
        m << ctx.compute << "Child " << s.child << " of bottomUpIn has " << s.count << " elements, expected "
          << s.width;
        break;
    case ChildFault::missingChild:
        m << ctx.compute << "Input bottomUpIn has fewer children than at init";
        break;
    }
    return m.str();
}

std::string messageOf(const ChildChecks& c, ChildFault fault, const ChildSizes& s) {
    return c.message ? c.message(fault, s) : plainMessage(*c.ctx, fault, s);
}

} // namespace

// Totals are summed in 64 bits so passing 32 bits is caught: sizes {3, 5} give {3, 8}. Missing
// sizes return before clearing, while an overflow leaves the totals so far.
bool runningTotals(const UInt32* sizes, UInt32 count, std::vector<UInt>& boundaries) {
    if (count > 0 && sizes == nullptr) return false;
    boundaries.clear();
    UInt64 total = 0;
    for (UInt32 i = 0; i < count; ++i) {
        total += sizes[i];
        if (total > UINT32_MAX) return false;
        boundaries.push_back(UInt(total));
    }
    return true;
}

std::vector<UInt> measureChildren(hzm::IInputRangeMapEntry& ranges, const ChildChecks& c) {
    std::vector<UInt> boundaries;
    UInt64 total = 0;
    ranges.reset();
    while (hzm::IInputRange* ir = ranges.next()) {
        // Built before this child's count is added, so total here is the elements of the children
        // before it.
        const ChildSizes seen{boundaries.size(), ir->getElementSize(), sizeof(Real), total};
        HZM_CHECK(ir->getElementSize() == sizeof(Real), c.file, c.elementSize)
            << messageOf(c, ChildFault::elementSize, seen);
        total += ir->getElementCount();
        HZM_CHECK(total <= UINT32_MAX, c.file, c.tooLarge) << messageOf(c, ChildFault::tooLarge, seen);
        boundaries.push_back(UInt(total));
    }
    ranges.reset();
    return boundaries;
}

std::size_t copyChildren(hzm::IInputRangeMapEntry& ranges, const std::vector<UInt>& boundaries,
                         std::vector<Real>& input, const ChildChecks& c) {
    const UInt64 total = boundaries.empty() ? 0 : boundaries.back();
    // Without a line for a shrunk child the children are copied one after the other, and the
    // caller judges the total.
    const bool inTurn = c.shrunk == 0;
    ranges.reset();
    std::size_t child = 0;
    UInt offset = 0;
    while (hzm::IInputRange* ir = ranges.next()) {
        const Real* b = ir->begin();
        const Real* e = ir->end();
        // A null or reversed range counts as 0 elements.
        const UInt64 count = b && e > b ? UInt64(e - b) : 0;
        if (!inTurn)
            HZM_CHECK(child < boundaries.size(), c.file, c.extraChild)
                << messageOf(c, ChildFault::extraChild, {child, count, 0, total});
        // Copying in turn, a child may take all the room left: with total 8 and a first child of
        // 3, the second has width 5.
        const UInt width = inTurn ? UInt(total - offset) : boundaries[child] - offset;
        const ChildSizes seen{child, count, width, total};
        // A child that grew would write past its place, one that shrank leave part of it from the
        // last compute: both are refused before the copy.
        HZM_CHECK(count <= width, c.file, c.grown) << messageOf(c, ChildFault::grown, seen);
        if (!inTurn) HZM_CHECK(count == width, c.file, c.shrunk) << messageOf(c, ChildFault::shrunk, seen);
        if (count > 0) std::copy(b, b + count, input.begin() + offset);
        // Copying in turn, offset advances by what was copied; otherwise it moves to the child's
        // boundary.
        offset = inTurn ? UInt(offset + count) : boundaries[child];
        ++child;
    }
    ranges.reset();
    if (!inTurn)
        HZM_CHECK(child == boundaries.size(), c.file, c.missingChild)
            << messageOf(c, ChildFault::missingChild, {child, 0, 0, total});
    // The elements copied in turn, or the last boundary otherwise.
    return offset;
}

bool allChildrenBlank(const std::vector<Real>& input, const std::vector<UInt>& boundaries, UInt start,
                      bool narrowIsBlank) {
    UInt offset = 0;
    for (std::size_t child = 0; child < boundaries.size(); ++child) {
        const UInt width = boundaries[child] - offset;
        // A child of width below start has no elements to test, so narrowIsBlank alone decides it.
        if (width < start && !narrowIsBlank) return false;
        for (UInt k = start; k < width; ++k) {
            const Real v = input[offset + k];
            // Written as a negated range test so that a NaN counts as not blank.
            if (!(v > -hzm::Epsilon && v < hzm::Epsilon)) return false;
        }
        offset = boundaries[child];
    }
    return true;
}

void checkMaxDistance(const char* file, Int32 line, const std::string& context, Real maxDistance) {
    HZM_CHECK(std::isfinite(maxDistance), file, line)
        << context << "Invalid value for maxDistance: " << maxDistance << " - Should be finite";
}

} // namespace lyra1
