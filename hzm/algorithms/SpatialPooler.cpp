/*
 * Learns coincidences from an input made of child outputs, whose ends are given by strictly
 * increasing boundaries, and scores inputs against them. Gaussian mode keeps whole dense rows in a
 * real SparseMatrix (W_) with a count per row in counts_. The other modes keep one winning index
 * per child in a SparseMatrix01 (W01_), which holds its own counts. buildStore leaves exactly one
 * of the two stores set, so mode changes across the two families and boundary changes are allowed
 * only while nothing is learned. learn either raises the count of a near coincidence or adds a
 * row; LearnUndo records enough to take back the most recent learn. maxDistance_ decides whether
 * an input merges into an existing coincidence.
 */
#include "hzm/algorithms/SpatialPooler.hpp"
#include "hzm/algorithms/SpatialPoolerKernels.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"

namespace hzm {

using hzm::SparseMatrix;
using hzm::SparseMatrix01;

namespace {

const char* const kFile = "SpatialPooler";

// The checks name the vector as the constructor sees it: its argument, then the stored copy.
void checkBoundaries(const std::vector<UInt>& boundaries) {
    const std::vector<UInt>& boundaries_ = boundaries;
    // Example: boundaries [3, 7, 10] describe three children of widths 3, 4 and 3; [3, 3] fails,
    // because a child would have width 0.
    HZM_CHECK(boundaries.size() >= 1, kFile, 39)
        << "SpatialPooler::SpatialPooler(boundaries): "
        << "Need at least one child";
    HZM_CHECK(boundaries_[0] > 0, kFile, 42)
        << "SpatialPooler::SpatialPooler(boundaries): "
        << "Zero width child output is not allowed";
    for (size_t i = 1; i < boundaries_.size(); ++i) {
        // clang-format off
        HZM_CHECK(boundaries_[i] > boundaries_[i-1], kFile, 46)
                                               << "SpatialPooler::SpatialPooler(boundaries): "
                                               << "Passed invalid boundaries: " << boundaries_[i - 1] << " and "
                                               << boundaries_[i]
                                               << " - Boundaries need to be passed in strictly increasing order"
                                               << " and no child output element count can be zero";
        // clang-format on
    }
}

} // namespace

SpatialPooler::SpatialPooler(const std::vector<UInt>& boundaries, UInt mode, Real sigma, Real maxDistance,
                             bool prodModeScaling)
    : mode_(mode), maxDistance_(maxDistance), gaussianFactor_(Real(-0.5) / (sigma * sigma)), boundaries_(boundaries),
      W_(nullptr), W01_(nullptr), prodModeScaling_(prodModeScaling) {
    // gaussianFactor_ is computed in the initialiser before sigma is checked. A failed check
    // throws before the object exists, so the computed value is never used.
    const Real maxD = maxDistance, var = sigma;
    HZM_CHECK(maxD >= 0, kFile, 33)
        << "SpatialPooler::SpatialPooler(boundaries): "
        << "Invalid value for maxDistance, should be >= 0";
    HZM_CHECK(var > 0, kFile, 36)
        << "SpatialPooler::SpatialPooler(boundaries): "
        << "Invalid value for variance, should be > 0";
    // A sigma so small that the factor overflows would save a state that cannot be read back.
    HZM_CHECK(std::isfinite(gaussianFactor_), kFile, 37)
        << "SpatialPooler::SpatialPooler(boundaries): "
        << "Invalid value for variance: " << sigma << " - too small";
    // An unknown mode would leave the pooler without a store.
    HZM_CHECK(mode < nModes, kFile, 31)
        << "SpatialPooler::SpatialPooler(boundaries): "
        << "Invalid mode: " << mode << " - Should be 0 to 4";
    checkBoundaries(boundaries_);
    // Only bad_alloc is turned into the logged message; any other exception from buildStore passes
    // through unchanged.
    try {
        buildStore();
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 72) << "SpatialPooler::SpatialPooler(boundaries): "
                             << "Not enough memory to allocate coincidence matrix";
    }
}

// Both stores start null, so freeStore is harmless if readState throws. The destructor does not
// run for a constructor that throws, hence the explicit free before rethrowing.
SpatialPooler::SpatialPooler(std::istream& state)
    : mode_(0), maxDistance_(1.0f), gaussianFactor_(1.0f), W_(nullptr), W01_(nullptr), prodModeScaling_(true) {
    try {
        readState(state);
    } catch (...) {
        freeStore();
        throw;
    }
}

SpatialPooler::~SpatialPooler() {
    freeStore();
}

void SpatialPooler::freeStore() {
    delete W_;
    W_ = nullptr;
    delete W01_;
    W01_ = nullptr;
}

// An empty store of the family the mode uses, sized for the boundaries.
void SpatialPooler::buildStore() {
    // The new store is allocated before the old one is deleted, so a failed allocation leaves the
    // previous store in place. The width is the last boundary. counts_ is cleared because only
    // gaussian rows use it.
    const UInt width = boundaries_.back();
    if (mode_ == gaussian) {
        SparseMatrix<Real>* w = new SparseMatrix<Real>(0, width);
        delete W01_;
        W01_ = nullptr;
        delete W_;
        W_ = w;
    } else {
        SparseMatrix01* w = new SparseMatrix01(width, 16, UInt(boundaries_.size()));
        delete W_;
        W_ = nullptr;
        delete W01_;
        W01_ = w;
    }
    counts_.clear();
}

// Accepts either the digit or the name, the digit being the mode's place in this list. Anything
// else throws invalid_argument.
UInt SpatialPooler::parseMode(const std::string& text) {
    if (text == "0" || text == "dot") return dot;
    if (text == "1" || text == "product") return product;
    if (text == "2" || text == "gaussian") return gaussian;
    if (text == "3" || text == "dot_maxD") return dot_maxD;
    if (text == "4" || text == "product_maxD") return product_maxD;
    throw std::invalid_argument("'" + text + "' is not a valid SpatialPooler mode.");
}

void SpatialPooler::setMode(UInt mode) {
    HZM_CHECK(mode < nModes, kFile, 260)
        << "SpatialPooler::setMode(): "
        << "Invalid mode: " << mode << " - Should be 0 to 4";
    // When both modes give the same isTupleMode answer, the store stays and learned rows are kept.
    if (isTupleMode(mode) == isTupleMode(mode_)) {
        mode_ = mode;
        return;
    }
    const UInt n = (W_ ? W_->nRows() : 0) + (W01_ ? W01_->nRows() : 0);
    HZM_CHECK(n == 0, kFile, 264)
        << "SpatialPooler::setMode(): "
        << "Cannot switch between gaussian and tuple modes after " << n << " coincidences were learned";
    const UInt old = mode_;
    mode_ = mode;
    // If building the new store fails, the old mode is restored along with the store buildStore
    // left untouched.
    try {
        buildStore();
    } catch (...) {
        mode_ = old;
        throw;
    }
}

void SpatialPooler::setBoundaries(const std::vector<UInt>& boundaries) {
    HZM_CHECK(getNCoincidences() == 0, kFile, 270)
        << "SpatialPooler::setBoundaries(): "
        << "Cannot change the boundaries after learning";
    checkBoundaries(boundaries);
    // The new boundaries are swapped in through a copy, so the old ones can be swapped back if
    // buildStore throws.
    std::vector<UInt> old(boundaries);
    boundaries_.swap(old);
    try {
        buildStore();
    } catch (...) {
        boundaries_.swap(old);
        throw;
    }
}

void SpatialPooler::checkWidth(size_t n, const char* where) const {
    HZM_CHECK(n == getInputWidth(), kFile, 280)
        << "SpatialPooler::" << where << "(): "
        << "Input has " << n << " elements, expected " << getInputWidth();
}

// One winner per child: the first largest value of its slice when that value exceeds 0, else
// the slice's first index.
void SpatialPooler::buildWinnerTuple(const Real* x, UInt* tuple) const {
    UInt begin = 0;
    for (size_t c = 0; c < boundaries_.size(); ++c) {
        const UInt end = boundaries_[c];
        UInt best = begin;
        Real bestValue = 0;
        for (UInt j = begin; j < end; ++j) {
            if (x[j] > bestValue) {
                bestValue = x[j];
                best = j;
            }
        }
        tuple[c] = best;
        begin = end;
    }
}

// For the maxD modes, the input's winner tuple is compared with every stored tuple by the number
// of children whose winners differ. Example: 3 children, a best distance of 1 and maxDistance_ 2:
// since 2×1 ≤ 2, the stored tuple is added again instead of the new one. Ties keep the earlier row
// in map order.
UInt SpatialPooler::learnTuple(const Real* x) {
    HZM_CHECK(W01_ != NULL, kFile, 110)
        << "SpatialPooler::learn(): "
        << "Null coincidence matrix";
    UInt* tuple = W01_->getColScratch();
    buildWinnerTuple(x, tuple);
    const UInt nChildren = UInt(boundaries_.size());
    // dot, product, and an empty store add the input's tuple as it is; maxDistance_ is not
    // consulted.
    if (mode_ == dot || mode_ == product || W01_->nRows() == 0) return W01_->addRow(nChildren, tuple);

    // Nearest stored tuple in row-map order; a count stops once it cannot beat the best.
    const SparseMatrix01::RowMap& map = W01_->getRowMap();
    SparseMatrix01::RowMap::const_iterator best = map.begin();
    // Starting at nChildren, a row differing in every child never becomes best. If none does
    // better, best stays the first row of the map and 2×nChildren is what gets compared.
    UInt bestDistance = nChildren;
    for (SparseMatrix01::RowMap::const_iterator it = map.begin(); it != map.end(); ++it) {
        const UInt* row = it->first;
        UInt d = 0;
        for (UInt c = 0; c < nChildren && d < bestDistance; ++c)
            if (row[c] != tuple[c]) ++d;
        if (d < bestDistance) {
            bestDistance = d;
            best = it;
            if (d == 0) break;
        }
    }
    // Adding the stored tuple itself raises its count and returns its index.
    if (Real(2 * bestDistance) <= maxDistance_) return W01_->addRow(nChildren, best->first);
    return W01_->addRow(nChildren, tuple);
}

Real SpatialPooler::sumOfSquares(const Real* x) const {
    const UInt n = getInputWidth();
    Real t = 0;
    for (UInt j = 0; j < n; ++j)
        t += x[j] * x[j];
    return t;
}

Real SpatialPooler::squaredDistance(UInt row, const Real* x, Real xx) const {
    return spatial_pooler_kernels::squaredDistance(*W_, row, x, xx);
}

void SpatialPooler::squaredDistances(const Real* x, Real* d) const {
    spatial_pooler_kernels::squaredDistances(*W_, x, sumOfSquares(x), d);
}

// Finds the first row with the smallest squared distance. Here maxDistance_ bounds a squared
// distance. Example: maxDistance_ 0.25 and a best squared distance of 0.2 raise that row's count,
// and nothing is added.
UInt SpatialPooler::learnGaussian(const Real* x) {
    HZM_CHECK(W_ != NULL, kFile, 120)
        << "SpatialPooler::learn(): "
        << "Null coincidence matrix";
    const UInt nRows = W_->nRows();
    if (nRows > 0) {
        const Real xx = sumOfSquares(x);
        UInt nearest = 0;
        Real best = squaredDistance(0, x, xx);
        for (UInt i = 1; i < nRows; ++i) {
            const Real d = squaredDistance(i, x, xx);
            if (d < best) {
                best = d;
                nearest = i;
            }
        }
        if (best <= maxDistance_) {
            ++counts_[nearest];
            return nearest;
        }
    }
    // Room for the count first, so that a stored row always gets its count.
    if (counts_.size() == counts_.capacity()) counts_.reserve(counts_.size() < 8 ? 16 : counts_.size() * 2);
    const UInt row = W_->addDenseRow(x);
    counts_.push_back(1);
    return row;
}

UInt SpatialPooler::learn(const Real* x) {
    return mode_ == gaussian ? learnGaussian(x) : learnTuple(x);
}

// added is judged by whether the coincidence count grew, so undoLearn knows whether to remove a
// row or only take back a count.
UInt SpatialPooler::learn(const Real* x, LearnUndo& undo) {
    const UInt before = getNCoincidences();
    undo.winner = learn(x);
    undo.added = getNCoincidences() > before;
    undo.learned = true;
    return undo.winner;
}

// Valid only for the most recent learn: an added gaussian row is removed as the last row. learned
// is cleared first, so a second call does nothing.
void SpatialPooler::undoLearn(LearnUndo& undo) noexcept {
    if (!undo.learned) return;
    undo.learned = false;
    if (mode_ != gaussian) {
        W01_->takeBackAdd(undo.winner);
    } else if (undo.added) {
        counts_.pop_back();
        W_->removeLastRow();
    } else {
        --counts_[undo.winner];
    }
}

UInt SpatialPooler::learn(const std::vector<Real>& x) {
    checkWidth(x.size(), "learn");
    return learn(x.data());
}

// y needs room for every coincidence. In the product modes with scaling, the largest of y and
// *blank becomes 1. Example: y [0.2, 0.5] with blank 0.1 gives m 0.5 and f 2, so y becomes [0.4,
// 1] and the blank 0.2. If nothing is above 0, no scaling happens. A subnormal maximum whose
// reciprocal overflows is scaled by FLT_MAX instead.
void SpatialPooler::infer(const Real* x, Real* y, Real* blank) {
    switch (mode_) {
    case dot:
    case dot_maxD:
        HZM_CHECK(W01_ != NULL, kFile, 130)
            << "SpatialPooler::infer(): "
            << "Null coincidence matrix";
        spatial_pooler_kernels::tupleSums(*W01_, getNChildren(), x, y);
        return;
    case product:
    case product_maxD: {
        HZM_CHECK(W01_ != NULL, kFile, 130)
            << "SpatialPooler::infer(): "
            << "Null coincidence matrix";
        spatial_pooler_kernels::tupleProducts(*W01_, getNChildren(), x, y);
        if (!prodModeScaling_) return;
        const UInt n = W01_->nRows();
        Real m = blank ? *blank : Real(0);
        for (UInt i = 0; i < n; ++i)
            if (y[i] > m) m = y[i];
        if (m == 0) return;
        Real f = Real(1) / m;
        if (std::isinf(f)) f = FLT_MAX;
        for (UInt i = 0; i < n; ++i)
            y[i] *= f;
        if (blank) *blank *= f;
        return;
    }
    case gaussian: {
        HZM_CHECK(W_ != NULL, kFile, 130)
            << "SpatialPooler::infer(): "
            << "Null coincidence matrix";
        // Gaussian scores are exp(factor × squared distance). Example: sigma 1 gives factor -0.5,
        // so a squared distance of 2 scores exp(-1).
        squaredDistances(x, y);
        const UInt n = W_->nRows();
        for (UInt i = 0; i < n; ++i) {
            const Real e = gaussianFactor_ * y[i];
            y[i] = std::exp(e);
        }
        return;
    }
    default:
        HZM_THROW(kFile, 140) << "SpatialPooler::infer(): "
                              << "Unknown mode: " << mode_;
    }
}

void SpatialPooler::infer(const std::vector<Real>& x, std::vector<Real>& y, Real* blank) {
    checkWidth(x.size(), "infer");
    const UInt n = getNCoincidences();
    // y is grown to the coincidence count but never shrunk.
    if (y.size() < n) y.resize(n);
    infer(x.data(), y.data(), blank);
}

Real SpatialPooler::blankScore(const Real* x) const {
    const size_t nChildren = boundaries_.size();
    switch (mode_) {
    case dot:
    case dot_maxD: {
        // Uses the first element of each child's slice. Example: boundaries [3, 7, 10] give x[0] +
        // x[3] + x[7].
        Real s = x[0];
        for (size_t c = 0; c + 1 < nChildren; ++c)
            s += x[boundaries_[c]];
        return s;
    }
    case product:
    case product_maxD: {
        Real p = x[0];
        for (size_t c = 0; c + 1 < nChildren; ++c)
            p *= x[boundaries_[c]];
        return p;
    }
    case gaussian: {
        const UInt n = getInputWidth();
        // The product over every input of exp(factor × x²), rounded step by step. In exact
        // arithmetic this is the gaussian score of an all-zero row.
        Real p = 1;
        for (UInt j = 0; j < n; ++j) {
            const Real e = gaussianFactor_ * (x[j] * x[j]);
            const Real f = std::exp(e);
            p *= f;
        }
        return p;
    }
    default:
        HZM_THROW(kFile, 145) << "SpatialPooler::blankScore(): "
                              << "Unknown mode: " << mode_;
    }
}

Real SpatialPooler::blankScore(const std::vector<Real>& x) const {
    checkWidth(x.size(), "blankScore");
    return blankScore(x.data());
}

UInt SpatialPooler::getNCoincidences() const {
    if (W_) return W_->nRows();
    if (W01_) return W01_->nRows();
    // With neither store set, the count is 0 and only a warning is logged.
    HZM_WARN(kFile, 177) << "SpatialPooler::getNCoincidences(): "
                         << "No coincidence yet";
    return 0;
}

void SpatialPooler::getCoincidenceMatrix(std::ostream& out) const {
    if (W_)
        W_->toCSR(out);
    else if (W01_)
        W01_->toValuedCSR(out);
    else
        HZM_WARN(kFile, 208) << "SpatialPooler::getCoincidenceMatrix(): "
                             << "No coincidence yet";
}

// Gaussian mode pairs each row index with counts_; tuple modes return the matrix's own pairs.
// Empty when there is no store.
SpatialPooler::CountPairs SpatialPooler::getCoincidenceCounts() const {
    CountPairs pairs;
    if (mode_ == gaussian) {
        if (W_) {
            pairs.reserve(counts_.size());
            for (size_t i = 0; i < counts_.size(); ++i)
                pairs.push_back(std::make_pair(UInt(i), counts_[i]));
        }
    } else if (W01_) {
        pairs = W01_->getRowCountPairs();
    }
    return pairs;
}

// Written as the pair count, then each index and count, every number followed by one blank.
void SpatialPooler::getCoincidenceVectorCounts(std::ostream& out) const {
    const CountPairs pairs = getCoincidenceCounts();
    out << pairs.size() << " ";
    for (size_t i = 0; i < pairs.size(); ++i)
        out << pairs[i].first << " " << pairs[i].second << " ";
}

// Only counts_ is reset, so the counts W01_ keeps in tuple modes are unchanged.
void SpatialPooler::resetCoincidenceCounts() {
    for (size_t i = 0; i < counts_.size(); ++i)
        counts_[i] = 1;
}

void SpatialPooler::pruneCoincidences(UInt threshold, std::vector<UInt>& removed) {
    removed.clear();
    if (W01_) {
        std::vector<std::pair<UInt, UInt>> deleted;
        // Room for every row first: once the rows are gone, nothing may fail.
        removed.reserve(W01_->nRows());
        W01_->deleteRowsBelowCount(threshold, deleted);
        for (size_t i = 0; i < deleted.size(); ++i)
            removed.push_back(deleted[i].first);
    } else if (W_) {
        // Example: counts [3, 1, 2] with threshold 2 remove row 1, so removed is [1] and counts_
        // becomes [3, 2]. Removed indices are gathered in ascending order.
        std::vector<UInt> kept;
        for (size_t i = 0; i < counts_.size(); ++i) {
            if (counts_[i] < threshold)
                removed.push_back(UInt(i));
            else
                kept.push_back(counts_[i]);
        }
        W_->deleteRows(removed.begin(), removed.end());
        counts_.swap(kept);
    }
}

Real SpatialPooler::getVariance() const {
    if (mode_ != gaussian)
        HZM_WARN(kFile, 234) << "Getting pooler's variance "
                             << "but pooler is not in gaussian mode";
    // Inverts the factor. Example: a factor of -0.125 gives sqrt(4) = 2. Outside gaussian mode it
    // warns but still returns the value.
    return Real(std::sqrt(Real(-0.5) / gaussianFactor_));
}

void SpatialPooler::setVariance(Real sigma) {
    // sigma <= 0 (or NaN) would make the factor -inf or NaN.
    HZM_CHECK(sigma > 0, kFile, 217)
        << "SpatialPooler::setVariance(): "
        << "Invalid value for variance, should be > 0";
    const Real factor = Real(-0.5) / (sigma * sigma);
    HZM_CHECK(std::isfinite(factor), kFile, 218)
        << "SpatialPooler::setVariance(): "
        << "Invalid value for variance: " << sigma << " - too small";
    if (mode_ != gaussian)
        HZM_WARN(kFile, 219) << "Seting pooler's variance "
                             << "but pooler is not in gaussian mode";
    gaussianFactor_ = factor;
}

void SpatialPooler::setMaxD(Real maxDistance) {
    const Real maxD = maxDistance;
    // NaN fails this check too. The value bounds a squared distance in gaussian mode and twice the
    // number of differing children in the maxD tuple modes. dot and product learning never read
    // it.
    HZM_CHECK(maxD >= 0, kFile, 252)
        << "SparseMatrix01::setMaxD(): "
        << "Max distance needs to be >= 0, "
        << "but passed: " << maxD;
    maxDistance_ = maxDistance;
}

} // namespace hzm
