#include "hzm/algorithms/SparsePoolerInputMasks.hpp"

#include <istream>
#include <limits>
#include <ostream>
#include <utility>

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

namespace {

// The values the list readers deliver: each list sized to the count read, its elements
// overwritten as far as the text goes and zero past that (a count that cannot be read is 0).
// Past the first failed read every further element is a zero pair or an empty mask, and the
// checks judge only the first of them, so one stands for all: a huge announced count costs
// only what the text holds.
void readMaskList(std::istream& in, SparsePoolerInputMasks::Masks& masks) {
    typedef SparsePoolerInputMasks::Piece Piece;
    UInt nMasks = 0;
    in >> nMasks;
    for (UInt i = 0; i < nMasks; ++i) {
        UInt nPieces = 0;
        in >> nPieces;
        SparsePoolerInputMasks::Mask mask;
        for (UInt j = 0; j < nPieces; ++j) {
            Piece piece(0, 0);
            in >> piece.first >> piece.second;
            mask.push_back(piece);
            if (in.fail()) {
                if (j + 1 < nPieces) mask.push_back(Piece(0, 0));
                break;
            }
        }
        masks.push_back(std::move(mask));
        if (in.fail()) {
            if (i + 1 < nMasks) masks.push_back(SparsePoolerInputMasks::Mask());
            break;
        }
    }
}

} // namespace

// A text that cannot be read as numbers is judged by the checks on the values read; one
// they pass (a length beyond 32 bits read as the largest) is refused as unread.
void SparsePoolerInputMasks::readState(std::istream& in) {
    segment_size_ = 0;
    masks_.clear();
    maskLengths_.clear();
    minMaskLength_ = maxMaskLength_ = 0;
    in >> segment_size_;
    readMaskList(in, masks_);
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
        HZM_CHECK(fitsIn32Bits, kFile, 104)
            << "SparsePoolerInputMasks: Mask " << i << " too long: " << length << " elements - Should fit in 32 bits";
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
