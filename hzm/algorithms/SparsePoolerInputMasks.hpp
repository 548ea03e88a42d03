// SparsePoolerInputMasks: the segment size and the masks that cut a sparse pooler's input into
// segments. A mask is a list of (start, length) pieces of input positions; its segment is the
// concatenation of the pieces, in the mask's order.
//
//   SparsePoolerInputMasks m;  m.readState(in);   // reads and validates
//   m.gather(x, i, out);                         // out needs getMaxMaskLength() elements
//   m.inputExtent() <= inputWidth                 // the owner checks that the pieces fit
//
// Text: the segment size, then the masks as a nested list of pairs (the count, then each mask
// as its piece count and pieces, every number followed by one blank and each mask by one more).
#ifndef HZM_ALGORITHMS_SPARSEPOOLERINPUTMASKS_HPP
#define HZM_ALGORITHMS_SPARSEPOOLERINPUTMASKS_HPP

#include <iosfwd>
#include <utility>
#include <vector>

#include "hzm/common/Types.hpp"

namespace hzm {

class SparsePoolerInputMasks {
public:
    typedef std::pair<UInt, UInt> Piece;
    typedef std::vector<Piece> Mask;
    typedef std::vector<Mask> Masks;

    SparsePoolerInputMasks();
    // Validates.
    SparsePoolerInputMasks(UInt segmentSize, const Masks& masks);

    void readState(std::istream& in);
    void saveState(std::ostream& out) const;
    void validate();

    void gather(const Real* x, UInt i, Real* out) const;

    UInt getSegmentSize() const { return segment_size_; }
    UInt getNMasks() const { return UInt(masks_.size()); }
    UInt getMinMaskLength() const { return minMaskLength_; }
    UInt getMaxMaskLength() const { return maxMaskLength_; }
    UInt getMaskLength(UInt i) const { return maskLengths_[i]; }
    const std::vector<UInt>& getMaskLengths() const { return maskLengths_; }
    const Mask& getMask(UInt i) const { return masks_[i]; }

    // The input width the pieces need: the largest start + length, in 64 bits so that no piece
    // wraps around.
    UInt64 inputExtent() const;

    bool operator==(const SparsePoolerInputMasks& o) const {
        return segment_size_ == o.segment_size_ && masks_ == o.masks_;
    }

private:
    UInt segment_size_;
    UInt minMaskLength_;
    UInt maxMaskLength_;
    std::vector<UInt> maskLengths_;
    Masks masks_;
};

} // namespace hzm

#endif
