#include "hzm/algorithms/SparsePoolerInputMasks.hpp"

#include <istream>
#include <limits>
#include <ostream>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/helpers.hpp"

namespace hzm {

namespace {
const char* const kFile = "SparsePooler";
}

SparsePoolerInputMasks::SparsePoolerInputMasks() : segment_size_(0), minMaskLength_(0), maxMaskLength_(0) {}

SparsePoolerInputMasks::SparsePoolerInputMasks(UInt segmentSize, const Masks& masks)
    : segment_size_(segmentSize), minMaskLength_(0), maxMaskLength_(0), masks_(masks) {
    validate();
}

// A text that cannot be read as numbers leaves what the list readers delivered (zeros, or
// fewer masks or pieces than announced); the checks judge that first, then the read itself.
void SparsePoolerInputMasks::readState(std::istream& in) {
    segment_size_ = 0;
    masks_.clear();
    maskLengths_.clear();
    minMaskLength_ = maxMaskLength_ = 0;
    in >> segment_size_ >> masks_;
    const bool readOk = !in.fail();
    validate();
    HZM_CHECK(readOk, kFile, 71) << "SparsePoolerInputMasks: Could not read the masks";
}

void SparsePoolerInputMasks::saveState(std::ostream& out) const {
    out << segment_size_ << ' ' << masks_;
}

void SparsePoolerInputMasks::validate() {
    HZM_CHECK(segment_size_ > 0, kFile, 88)
              << "SparsePoolerInputMasks: Invalid segment size: " << segment_size_ << " - Should be > 0";
    HZM_CHECK(masks_.size() > 0, kFile, 91) << "SparsePoolerInputMasks: No masks passed";
    for (size_t i = 0; i < masks_.size(); ++i) {
        HZM_CHECK(masks_[i].size() > 0, kFile, 94) << "SparsePoolerInputMasks: Empty mask";
        for (size_t j = 0; j < masks_[i].size(); ++j)
            HZM_CHECK(masks_[i][j].second > 0, kFile, 96) << "SparsePoolerInputMasks: Empty mask segment";
    }
    std::vector<UInt> lengths(masks_.size(), 0);
    UInt minLength = std::numeric_limits<UInt>::max(), maxLength = 0;
    for (size_t i = 0; i < masks_.size(); ++i) {
        UInt64 length = 0;
        for (size_t j = 0; j < masks_[i].size(); ++j)
            length += masks_[i][j].second;
        // Segment positions are 32-bit: a longer mask would wrap its length.
        const bool fitsIn32Bits = length <= std::numeric_limits<UInt>::max();
        HZM_CHECK(fitsIn32Bits, kFile, 104) << "SparsePoolerInputMasks: Mask " << i << " too long: " << length
                                            << " elements - Should fit in 32 bits";
        lengths[i] = UInt(length);
        if (lengths[i] < minLength) minLength = lengths[i];
        if (lengths[i] > maxLength) maxLength = lengths[i];
    }
    maskLengths_.swap(lengths);
    minMaskLength_ = minLength;
    maxMaskLength_ = maxLength;
}

void SparsePoolerInputMasks::gather(const Real* x, UInt i, Real* out) const {
    const Mask& mask = masks_[i];
    for (size_t p = 0; p < mask.size(); ++p) {
        const Real* from = x + mask[p].first;
        for (UInt k = 0; k < mask[p].second; ++k)
            out[k] = from[k];
        out += mask[p].second;
    }
}

UInt64 SparsePoolerInputMasks::inputExtent() const {
    UInt64 extent = 0;
    for (size_t i = 0; i < masks_.size(); ++i)
        for (size_t j = 0; j < masks_[i].size(); ++j) {
            const UInt64 end = UInt64(masks_[i][j].first) + masks_[i][j].second;
            if (end > extent) extent = end;
        }
    return extent;
}

} // namespace hzm
