// SparsePooler learning, inference and the top-down pass. Every sum, product and ratio is
// rounded to single precision step by step; exponentials are taken in double and rounded once.

#include <algorithm>
#include <cmath>
#include <limits>

#include "hzm/algorithms/SparsePooler.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/math/Norms.hpp"

namespace hzm {

namespace {
const char* const kFile = "SparsePooler";
}

// Grows segmentInput_ to the longest mask and never shrinks it, so gather and the norm functions
// can always write a whole segment into it.
void SparsePooler::sizeBuffers() {
    if (segmentInput_.size() < inputMasks_.getMaxMaskLength()) segmentInput_.resize(inputMasks_.getMaxMaskLength());
}

// Both sides are compared in 64 bits, so a piece whose start plus length passes 32 bits counts as
// larger than the input instead of wrapping. Example: masks reaching position 12 against a
// 10-element input throw.
void SparsePooler::checkInputCovers(size_t inputLength, const char* where) const {
    const UInt64 extent = inputMasks_.inputExtent();
    const bool masksWithinInput = extent <= UInt64(inputLength);
    HZM_CHECK(masksWithinInput, kFile, 420)
        << "SparsePooler::" << where << ": The masks reach input position " << extent
        << " - Should be within the input of " << inputLength << " elements";
}

// Works on one segment per call. The order is: gather and norm test, the overflow checks,
// sparsification, then the distance test. A refusal at the distance test comes after sparsifying,
// so a refused input has still drawn the random numbers kWinnersPerBlock uses for all-zero blocks.
// Only a stored prototype moves nextSegment_ on; any refusal keeps the same segment for the next
// call.
bool SparsePooler::learn(const Real* x) {
    sizeBuffers();
    // Brings any stored turn into range. Example: with 3 masks, the 3 left by storing a prototype
    // in segment 2 becomes 0.
    const UInt s = nextSegment_ % inputMasks_.getNMasks();
    nextSegment_ = s;
    const UInt length = inputMasks_.getMaskLength(s);
    SparseMatrix<Real>& P = prototypes_[s];
    Real* segment = segmentInput_.data();
    if (!takeSegment(x, s)) return false;

    // The sparsifiers and learnKthRoot only append, so the candidate is emptied here first.
    candidateCols_.clear();
    candidateValues_.clear();
    if (inferenceMode_ == inferKthRootProduct) return learnKthRoot(segment, length, P);

    // Taken before anything is added. With no rows the distance is the 0 of an empty P, which
    // would fail any minAcceptDistance_ of 0 or more, so hasRows is what lets a segment's first
    // prototype through.
    const bool hasRows = P.nRows() > 0;
    const Real distance = checkedDistance(segment, P);
    // The first prototype of a segment is measured against nothing.
    checkLearnable(segment, length, s);
    if (sparsificationMode_ == sparsifyNone)
        toSparse(segment, segment + length, candidateCols_, candidateValues_);
    else if (sparsificationMode_ == sparsifyKWinners)
        kWinnersPerBlock(kWinners_, getSegmentSize(), segment, segment + length, candidateCols_, candidateValues_,
                         random_);
    else
        thresholdSparsify(segment, segment + length, candidateCols_, candidateValues_, threshold_);
    // Example: with minAcceptDistance_ 0.1, a nearest distance of exactly 0.1 refuses the input,
    // and 0.11 stores it as a new row.
    if (hasRows && distance <= minAcceptDistance_) return false;

    P.addRow(candidateCols_.begin(), candidateCols_.end(), candidateValues_.begin());
    ++nextSegment_;
    return true;
}

// The norm test reads the raw gathered values, before normalisation. Its threshold grows with this
// mask's length relative to the shortest mask. Example: shortest mask 10, this mask 20,
// minAcceptNorm_ 0.5, so the segment needs a norm of at least 1. A minAcceptNorm_ of 0 or less
// skips the test.
bool SparsePooler::takeSegment(const Real* x, UInt s) {
    const UInt length = inputMasks_.getMaskLength(s);
    Real* segment = segmentInput_.data();
    inputMasks_.gather(x, s, segment);
    if (minAcceptNorm_ > 0) {
        const Real n = lpNorm(segment, segment + length, norm_);
        const Real r = Real(length) / Real(inputMasks_.getMinMaskLength());
        if (n < r * minAcceptNorm_) return false;
    }
    if (doNormalization_) normalize(segment, segment + length, norm_, Real(1));
    return true;
}

// The distance from the dense segment to the nearest prototype of P (0 when it has none), over
// all columns or, when the candidate is sparsified, over each prototype's stored columns.
Real SparsePooler::checkedDistance(const Real* segment, const SparseMatrix<Real>& P) {
    // Starts at distance 0, so an empty P yields 0 and no kernel runs.
    std::pair<UInt, Real> nearest(0, Real(0));
    if (P.nRows() > 0) {
        if (sparsificationMode_ == sparsifyNone)
            kNearestRows(P, segment, norm_, nearest, kernelWork_);
        else
            kNearestRowsAtNZ(P, segment, norm_, nearest, kernelWork_);
    }
    const Real distance = nearest.second;
    // Both comparisons fail for NaN, so a NaN distance is refused along with a negative or
    // infinite one.
    HZM_CHECK(distance >= 0 && distance <= std::numeric_limits<value_type>::max(), "SparsePooler_t", 466)
        << "\nSparsePooler encountered an overflow error in calculating the distance "
        << "of the input from the existing prototypes. The most likely cause is that "
        << "the inputs to the SpatialPooler node are too large. ";
    return distance;
}

// Runs learn's checks in learn's order, on the segment learn would take next, but leaves
// nextSegment_ as it is. It returns quietly wherever learn would return false without throwing. It
// still overwrites the work buffers segmentInput_ and, when prototypes exist, kernelWork_.
void SparsePooler::checkLearnable(const Real* x) {
    // That mode stores 0/1 patterns of block winners, whatever the input.
    if (inferenceMode_ == inferKthRootProduct) return;
    sizeBuffers();
    const UInt s = nextSegment_ % inputMasks_.getNMasks();
    if (!takeSegment(x, s)) return;
    const Real* segment = segmentInput_.data();
    const UInt length = inputMasks_.getMaskLength(s);
    Real norm;
    if (measurable(segment, length, norm)) return;
    // Refused as learn refuses it: where a prototype is stored, by the overflow of the distance
    // first. Ordinary inputs pass without measuring it twice.
    checkedDistance(segment, prototypes_[s]);
    checkLearnable(segment, length, s);
}

// The scan stops at the first value that is not finite. The norm is computed anyway, so the error
// message can show it. A NaN norm fails the comparison and counts as not measurable.
bool SparsePooler::measurable(const Real* segment, UInt length, Real& norm) const {
    bool finite = true;
    for (UInt i = 0; i < length && finite; ++i)
        finite = std::isfinite(segment[i]);
    // The distance from an empty input to the prototype, which must stay finite.
    norm = lpNorm(segment, segment + length, norm_);
    return finite && norm <= std::numeric_limits<value_type>::max();
}

void SparsePooler::checkLearnable(const Real* segment, UInt length, UInt s) const {
    Real norm;
    const bool learnable = measurable(segment, length, norm);
    HZM_CHECK(learnable, "SparsePooler_t", 470)
        << "\nSparsePooler refuses to learn an input whose segment " << s << " holds a value that is not finite "
        << "or whose norm is too large to measure distances from (" << norm << "). "
        << "The most likely cause is that the inputs to the SpatialPooler node are too large. ";
}

// A 0/1 pattern of block winners: the first largest value of each block, when it exceeds
// Epsilon. A pattern already stored is not learned again.
bool SparsePooler::learnKthRoot(const Real* segment, UInt length, SparseMatrix<Real>& P) {
    const UInt step = getSegmentSize();
    const UInt blocks = length / step;
    UInt count = 0;
    Real largest = 0;
    for (UInt b = 0; b < blocks; ++b) {
        Real best = 0;
        UInt winner = 0;
        for (UInt j = b * step; j < (b + 1) * step; ++j)
            if (segment[j] > best) {
                best = segment[j];
                winner = j;
            }
        if (best > Epsilon) {
            candidateCols_.push_back(winner);
            candidateValues_.push_back(Real(1));
            ++count;
        }
        if (best > largest) largest = best;
    }
    // Refused when fewer blocks won than minProtoSum_ asks, or when no block held a value of at
    // least Epsilon. Example: minProtoSum_ 3 with 2 winning blocks refuses.
    if (minProtoSum_ > Real(count) || largest < Epsilon) return false;

    // With rows stored, the candidate is spread into dense_ and compared to the rows under norm 1.
    // A nearest distance below Epsilon counts as a match, and nothing is added.
    if (P.nRows() > 0) {
        dense_.resize(length);
        scatterToDense(P, candidateCols_.data(), candidateCols_.data() + candidateCols_.size(), candidateValues_.data(),
                       dense_.data());
        std::pair<UInt, Real> nearest;
        kNearestRows(P, dense_.data(), 1, nearest, kernelWork_);
        if (nearest.second < Epsilon) return false;
    }
    P.addRow(candidateCols_.begin(), candidateCols_.end(), candidateValues_.begin());
    ++nextSegment_;
    return true;
}

// Reads the segment already gathered (and normalised when doNormalization_ is set) in
// segmentInput_. Writes one value per row of prototype s into out, which needs room for all of
// them.
void SparsePooler::inferSegment(UInt s, Real* out) {
    const SparseMatrix<Real>& P = prototypes_[s];
    const Real* segment = segmentInput_.data();
    const UInt rows = P.nRows();
    switch (inferenceMode_) {
    case inferGaussian: {
        // The variance grows with the segment's length relative to the shortest mask. Example:
        // sigma 2, this mask 20 long, shortest 10 give D 2, spread 8 and k -1/16, so a distance of
        // 16 scores exp(-1) ≈ 0.368.
        const Real D = Real(inputMasks_.getMaskLength(s)) / Real(inputMasks_.getMinMaskLength());
        const Real sigma2 = sigma_ * sigma_;
        const Real spread = sigma2 * D;
        const Real k = Real(-0.5) / spread;
        if (sparsificationMode_ == sparsifyNone)
            rowDistances(P, segment, norm_, out, kernelWork_);
        else
            rowDistancesAtNZPowered(P, segment, norm_, out);
        for (UInt i = 0; i < rows; ++i) {
            // An exact match scores 1 even when a tiny sigma makes k infinite.
            const Real e = out[i] == 0 ? Real(0) : k * out[i];
            out[i] = Real(std::exp(double(e)));
        }
        break;
    }
    case inferDot:
        for (UInt i = 0; i < rows; ++i)
            out[i] = P.rowDotVector(i, segment);
        break;
    case inferProduct:
        rowProductsOf(P, segment, out);
        break;
    // Also reached by any inferenceMode_ outside the three cases above. Example: a segment size of
    // 4 gives q 0.0025.
    default: {
        const Real q = Real(0.01 / double(getSegmentSize()));
        kthRootProducts(P, getSegmentSize(), segment, out, q);
        break;
    }
    }
}

// Writes the prototypes' values in global order, segment 0's first, and stops at yEnd. Places past
// the total prototype count are left as they were. Only normalisation runs here; there is no norm
// acceptance test.
void SparsePooler::infer(const Real* xBegin, const Real* xEnd, Real* yBegin, Real* yEnd) {
    checkInputCovers(size_t(xEnd - xBegin), "infer");
    // isZero looks at the whole input, not just the masked parts, and treats any value within
    // Epsilon of 0 as zero.
    if (inferenceMode_ == inferKthRootProduct && isZero(xBegin, xEnd)) {
        std::fill(yBegin, yEnd, Real(0));
        return;
    }
    // Sized only after the extent check, so masks reaching past the input throw before any buffer
    // is grown for them.
    sizeBuffers();
    Real* y = yBegin;
    for (UInt s = 0; s < inputMasks_.getNMasks() && y < yEnd; ++s) {
        const UInt length = inputMasks_.getMaskLength(s);
        inputMasks_.gather(xBegin, s, segmentInput_.data());
        if (doNormalization_) normalize(segmentInput_.data(), segmentInput_.data() + length, norm_, Real(1));
        const size_t rows = prototypes_[s].nRows(), room = size_t(yEnd - y);
        // Never past the end the caller gives: a segment that does not fit goes through a buffer.
        if (rows <= room) {
            inferSegment(s, y);
            y += rows;
        } else {
            // Example: 5 rows with 2 places left. All 5 values are computed into rowValues_, the
            // first 2 are copied, and the loop ends because y has reached yEnd.
            rowValues_.resize(rows);
            inferSegment(s, rowValues_.data());
            std::copy(rowValues_.begin(), rowValues_.begin() + room, y);
            y = yEnd;
        }
    }
}

void SparsePooler::topDown(const Real* xBegin, const Real* xEnd, const Real* tBegin, const Real* tEnd, Real* z) {
    const size_t inputLength = size_t(xEnd - xBegin);
    checkInputCovers(inputLength, "topDown");
    // The reconstruction starts from zeros; without prototypes (or without values from above)
    // there is nothing to spread and it stays zero.
    std::fill(z, z + inputLength, Real(0));
    const UInt n = getNPrototypes();
    // t is read as C whole blocks of n values, and a partial last block is ignored. Example: n 3
    // with 7 values gives C 2, and the seventh value is unused.
    const size_t C = n == 0 ? 0 : size_t(tEnd - tBegin) / n;
    if (C == 0 || inputLength == 0) return;

    average_.resize(n);
    // average_[g] is prototype g's mean over the blocks: the mean of t[g], t[g+n], t[g+2n] and so
    // on.
    for (UInt g = 0; g < n; ++g) {
        Real sum = tBegin[g];
        for (size_t c = 1; c < C; ++c)
            sum += tBegin[g + c * n];
        average_[g] = sum / Real(C);
    }

    // first is the global number of segment s's first prototype, so a points to that segment's
    // averages.
    UInt first = 0;
    for (UInt s = 0; s < inputMasks_.getNMasks(); ++s) {
        const SparseMatrix<Real>& P = prototypes_[s];
        const SparsePoolerInputMasks::Mask& mask = inputMasks_.getMask(s);
        const Real* a = average_.data() + first;
        const UInt rows = P.nRows();
        // In gaussian mode each stored value, weighted by its prototype's average, goes back to
        // the input position its column came from. Segment column c in the piece covering [c0, c1)
        // maps to piece.first + (c - c0). lower_bound relies on each row's columns being
        // ascending. Where masks share input positions, the contributions add up. Modes other than
        // gaussian and kthroot_product add nothing.
        if (inferenceMode_ == inferGaussian) {
            UInt c0 = 0;
            for (const SparsePoolerInputMasks::Piece& piece : mask) {
                const UInt c1 = c0 + piece.second;
                for (UInt j = 0; j < rows; ++j) {
                    const UInt* cols = P.colsOfRow(j);
                    const Real* vals = P.valuesOfRow(j);
                    const UInt nnz = P.nNonZerosOnRow(j);
                    for (UInt k = UInt(std::lower_bound(cols, cols + nnz, c0) - cols); k < nnz && cols[k] < c1; ++k)
                        z[piece.first + (cols[k] - c0)] += a[j] * vals[k];
                }
                c0 = c1;
            }
        } else if (inferenceMode_ == inferKthRootProduct && rows > 0) {
            const UInt length = P.nCols();
            winners_.resize(rows);
            for (UInt j = 0; j < rows; ++j)
                winners_[j] = a[j] > 0 ? Real(1) : Real(0);
            sums_.resize(length);
            supports_.resize(length);
            transposeSupportProduct(P, a, sums_.data());
            transposeSupportProduct(P, winners_.data(), supports_.data());
            for (UInt c = 0; c < length; ++c) {
                if (supports_[c] < 1) supports_[c] = 1;
                sums_[c] = sums_[c] / supports_[c];
            }
            const Real R = Real(rows);
            UInt c0 = 0;
            for (const SparsePoolerInputMasks::Piece& piece : mask) {
                for (UInt k = 0; k < piece.second; ++k)
                    z[piece.first + k] += sums_[c0 + k] * R;
                c0 += piece.second;
            }
        }
        first += rows;
    }

    // Every position is divided by the total prototype count, then raised by a tenth of the mean.
    // Example: 4 inputs with z [0.4, 0, 0, 0] after division give a total of 0.4 and m 0.01, so z
    // becomes [0.41, 0.01, 0.01, 0.01].
    Real total = 0;
    for (size_t i = 0; i < inputLength; ++i) {
        z[i] = z[i] / Real(n);
        total += z[i];
    }
    const Real m = Real(0.1) * total / Real(inputLength);
    for (size_t i = 0; i < inputLength; ++i)
        z[i] += m;
}

} // namespace hzm
