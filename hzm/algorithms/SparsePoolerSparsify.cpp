// The three ways a segment is made sparse before it becomes a prototype.

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "hzm/algorithms/SparsePooler.hpp"

namespace hzm {

// Values within Epsilon on either side count as zero. The negated test makes NaN count as
// non-zero. An empty range is zero.
bool SparsePooler::isZero(const Real* begin, const Real* end) {
    for (; begin != end; ++begin)
        if (!(*begin >= -Epsilon && *begin <= Epsilon)) return false;
    return true;
}

// Keeps each value whose magnitude exceeds Epsilon, and appends without clearing.
void SparsePooler::toSparse(const Real* begin, const Real* end, std::vector<UInt>& positions,
                            std::vector<Real>& values) {
    for (const Real* p = begin; p != end; ++p)
        if (std::fabs(*p) > Epsilon) {
            positions.push_back(UInt(p - begin));
            values.push_back(*p);
        }
}

// The comparison is signed: a threshold of 1 drops -5. Returns how many values this call appended.
UInt SparsePooler::thresholdSparsify(const Real* begin, const Real* end, std::vector<UInt>& positions,
                                     std::vector<Real>& values, Real threshold) {
    UInt kept = 0;
    for (const Real* p = begin; p != end; ++p)
        if (*p >= threshold) {
            positions.push_back(UInt(p - begin));
            values.push_back(*p);
            ++kept;
        }
    return kept;
}

// Positions are offsets from begin and come out ascending, block by block.
void SparsePooler::kWinnersPerBlock(UInt k, UInt blockSize, const Real* begin, const Real* end,
                                    std::vector<UInt>& positions, std::vector<Real>& values, Random& random) {
    if (blockSize == 0 || k == 0) return;
    const UInt length = UInt(end - begin);
    std::vector<UInt> shuffled;
    std::vector<std::pair<UInt, Real>> pairs;
    for (UInt b = 0; b < length;) {
        // A last block shorter than blockSize is a block of its own length.
        const UInt s = std::min(blockSize, length - b);
        const UInt keep = std::min(k, s);
        // An all-zero block still yields keep entries. Their positions are drawn by a Fisher–Yates
        // shuffle using random, and each is stored with value 0, so such blocks consume random
        // numbers.
        if (isZero(begin + b, begin + b + s)) {
            shuffled.resize(s);
            for (UInt i = 0; i < s; ++i)
                shuffled[i] = b + i;
            for (UInt i = 1; i < s; ++i)
                std::swap(shuffled[i], shuffled[random.drawUInt32(i + 1) % (i + 1)]);
            std::sort(shuffled.begin(), shuffled.begin() + keep);
            for (UInt i = 0; i < keep; ++i) {
                positions.push_back(shuffled[i]);
                values.push_back(Real(0));
            }
        } else {
            pairs.clear();
            for (UInt i = 0; i < s; ++i)
                pairs.push_back(std::make_pair(b + i, begin[b + i]));
            // Heap over the first pairs; a later pair enters only when strictly larger.
            std::partial_sort(
                pairs.begin(), pairs.begin() + keep, pairs.end(),
                [](const std::pair<UInt, Real>& x, const std::pair<UInt, Real>& y) { return x.second > y.second; });
            // The winners are put back in position order. Example: block [0.2, 0.9, 0.5] with k 2
            // keeps offsets b+1 and b+2, with values 0.9 and 0.5.
            std::sort(pairs.begin(), pairs.begin() + keep);
            for (UInt i = 0; i < keep; ++i) {
                positions.push_back(pairs[i].first);
                values.push_back(pairs[i].second);
            }
        }
        b += s;
    }
}

} // namespace hzm
