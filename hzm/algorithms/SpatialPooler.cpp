#include "hzm/algorithms/SpatialPooler.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <istream>
#include <new>
#include <ostream>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "hzm/math/TextTokens.hpp"

namespace hzm {

using hzm::SparseMatrix;
using hzm::SparseMatrix01;

namespace {

const char* const kFile = "SpatialPooler";

// Six significant digits cannot carry the largest finite float: it is written 3.40282e+38 and
// would read back as a smaller number. Values at or above that text mean the largest float.
const double kLargestWritten = 3.40282e38;

Real readLargeAsMax(double v) {
    if (v >= kLargestWritten) return FLT_MAX;
    return Real(v);
}

// The checks name the vector as the constructor sees it: its argument, then the stored copy.
void checkBoundaries(const std::vector<UInt>& boundaries) {
    const std::vector<UInt>& boundaries_ = boundaries;
    HZM_CHECK(boundaries.size() >= 1, kFile, 39) << "SpatialPooler::SpatialPooler(boundaries): "
                                                 << "Need at least one child";
    HZM_CHECK(boundaries_[0] > 0, kFile, 42) << "SpatialPooler::SpatialPooler(boundaries): "
                                             << "Zero width child output is not allowed";
    for (size_t i = 1; i < boundaries_.size(); ++i) {
        HZM_CHECK(boundaries_[i] > boundaries_[i-1], kFile, 46)
                                               << "SpatialPooler::SpatialPooler(boundaries): "
                                               << "Passed invalid boundaries: " << boundaries_[i - 1] << " and "
                                               << boundaries_[i]
                                               << " - Boundaries need to be passed in strictly increasing order"
                                               << " and no child output element count can be zero";
    }
}

// Sums (or products) of x over each tuple, every tuple holding len indices. Four tuples at a
// time keep four independent chains in flight; each tuple's own order is unchanged.
template <bool Product>
void tupleValues(const SparseMatrix01& m, UInt len, const Real* x, Real* y) {
    const UInt n = m.nRows();
    const Real start = Product ? Real(1) : Real(0);
    UInt i = 0;
    for (; i + 4 <= n; i += 4) {
        const UInt* c0 = m.colsOfRow(i);
        const UInt* c1 = m.colsOfRow(i + 1);
        const UInt* c2 = m.colsOfRow(i + 2);
        const UInt* c3 = m.colsOfRow(i + 3);
        Real s0 = start, s1 = start, s2 = start, s3 = start;
        for (UInt k = 0; k < len; ++k) {
            if (Product) {
                s0 *= x[c0[k]];
                s1 *= x[c1[k]];
                s2 *= x[c2[k]];
                s3 *= x[c3[k]];
            } else {
                s0 += x[c0[k]];
                s1 += x[c1[k]];
                s2 += x[c2[k]];
                s3 += x[c3[k]];
            }
        }
        y[i] = s0;
        y[i + 1] = s1;
        y[i + 2] = s2;
        y[i + 3] = s3;
    }
    for (; i < n; ++i) {
        const UInt* c = m.colsOfRow(i);
        Real s = start;
        for (UInt k = 0; k < len; ++k) {
            if (Product)
                s *= x[c[k]];
            else
                s += x[c[k]];
        }
        y[i] = s;
    }
}

#ifdef __SSE2__
// One step of four rows' squared distances over columns k .. k+3: lane r holds row r's sum,
// which takes the columns in order, so each result is the one the scalar loop gives.
struct Columns4 {
    __m128 x0, x1, x2, x3, q0, q1, q2, q3;
    explicit Columns4(const Real* x) {
        const __m128 xv = _mm_loadu_ps(x);
        x0 = _mm_shuffle_ps(xv, xv, 0x00);
        x1 = _mm_shuffle_ps(xv, xv, 0x55);
        x2 = _mm_shuffle_ps(xv, xv, 0xAA);
        x3 = _mm_shuffle_ps(xv, xv, 0xFF);
        q0 = _mm_mul_ps(x0, x0);
        q1 = _mm_mul_ps(x1, x1);
        q2 = _mm_mul_ps(x2, x2);
        q3 = _mm_mul_ps(x3, x3);
    }
};

inline __m128 step4(__m128 s, const Real* r0, const Real* r1, const Real* r2, const Real* r3, const Columns4& c) {
    __m128 a = _mm_loadu_ps(r0), b = _mm_loadu_ps(r1), d = _mm_loadu_ps(r2), e = _mm_loadu_ps(r3);
    _MM_TRANSPOSE4_PS(a, b, d, e);
    __m128 diff = _mm_sub_ps(a, c.x0);
    s = _mm_sub_ps(_mm_add_ps(s, _mm_mul_ps(diff, diff)), c.q0);
    diff = _mm_sub_ps(b, c.x1);
    s = _mm_sub_ps(_mm_add_ps(s, _mm_mul_ps(diff, diff)), c.q1);
    diff = _mm_sub_ps(d, c.x2);
    s = _mm_sub_ps(_mm_add_ps(s, _mm_mul_ps(diff, diff)), c.q2);
    diff = _mm_sub_ps(e, c.x3);
    return _mm_sub_ps(_mm_add_ps(s, _mm_mul_ps(diff, diff)), c.q3);
}

// Finishes four rows from column k on, one by one, and clamps at 0.
void finish4(__m128 t, const Real* const* v, UInt k, UInt ncols, const Real* x, Real* d) {
    alignas(16) Real lanes[4];
    _mm_store_ps(lanes, t);
    for (int r = 0; r < 4; ++r) {
        Real s = lanes[r];
        for (UInt j = k; j < ncols; ++j) {
            const Real diff = v[r][j] - x[j];
            s = s + diff * diff - x[j] * x[j];
        }
        d[r] = s <= 0 ? Real(0) : s;
    }
}

// Squared distances of rows that store every column: 16 rows as four independent chains.
void fullRows16(const Real* const* v, UInt ncols, const Real* x, Real xx, Real* d) {
    __m128 t0 = _mm_set1_ps(xx), t1 = t0, t2 = t0, t3 = t0;
    UInt k = 0;
    for (; k + 4 <= ncols; k += 4) {
        const Columns4 c(x + k);
        t0 = step4(t0, v[0] + k, v[1] + k, v[2] + k, v[3] + k, c);
        t1 = step4(t1, v[4] + k, v[5] + k, v[6] + k, v[7] + k, c);
        t2 = step4(t2, v[8] + k, v[9] + k, v[10] + k, v[11] + k, c);
        t3 = step4(t3, v[12] + k, v[13] + k, v[14] + k, v[15] + k, c);
    }
    finish4(t0, v, k, ncols, x, d);
    finish4(t1, v + 4, k, ncols, x, d + 4);
    finish4(t2, v + 8, k, ncols, x, d + 8);
    finish4(t3, v + 12, k, ncols, x, d + 12);
}

void fullRows4(const Real* const* v, UInt ncols, const Real* x, Real xx, Real* d) {
    __m128 t = _mm_set1_ps(xx);
    UInt k = 0;
    for (; k + 4 <= ncols; k += 4)
        t = step4(t, v[0] + k, v[1] + k, v[2] + k, v[3] + k, Columns4(x + k));
    finish4(t, v, k, ncols, x, d);
}
#endif

} // namespace

SpatialPooler::SpatialPooler(const std::vector<UInt>& boundaries, UInt mode, Real sigma, Real maxDistance,
                             bool prodModeScaling)
    : mode_(mode), maxDistance_(maxDistance), gaussianFactor_(Real(-0.5) / (sigma * sigma)), boundaries_(boundaries),
      W_(nullptr), W01_(nullptr), prodModeScaling_(prodModeScaling) {
    const Real maxD = maxDistance, var = sigma;
    HZM_CHECK(maxD >= 0, kFile, 33) << "SpatialPooler::SpatialPooler(boundaries): "
                                    << "Invalid value for maxDistance, should be >= 0";
    HZM_CHECK(var > 0, kFile, 36) << "SpatialPooler::SpatialPooler(boundaries): "
                                  << "Invalid value for variance, should be > 0";
    // A sigma so small that the factor overflows would save a state that cannot be read back.
    HZM_CHECK(std::isfinite(gaussianFactor_), kFile, 37) << "SpatialPooler::SpatialPooler(boundaries): "
                                                         << "Invalid value for variance: " << sigma << " - too small";
    // An unknown mode would leave the pooler without a store.
    HZM_CHECK(mode < nModes, kFile, 31) << "SpatialPooler::SpatialPooler(boundaries): "
                                        << "Invalid mode: " << mode << " - Should be 0 to 4";
    checkBoundaries(boundaries_);
    try {
        buildStore();
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 72) << "SpatialPooler::SpatialPooler(boundaries): "
                             << "Not enough memory to allocate coincidence matrix";
    }
}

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

UInt SpatialPooler::parseMode(const std::string& text) {
    if (text == "0" || text == "dot") return dot;
    if (text == "1" || text == "product") return product;
    if (text == "2" || text == "gaussian") return gaussian;
    if (text == "3" || text == "dot_maxD") return dot_maxD;
    if (text == "4" || text == "product_maxD") return product_maxD;
    throw std::invalid_argument("'" + text + "' is not a valid SpatialPooler mode.");
}

void SpatialPooler::setMode(UInt mode) {
    HZM_CHECK(mode < nModes, kFile, 260) << "SpatialPooler::setMode(): "
                                         << "Invalid mode: " << mode << " - Should be 0 to 4";
    if (isTupleMode(mode) == isTupleMode(mode_)) {
        mode_ = mode;
        return;
    }
    const UInt n = (W_ ? W_->nRows() : 0) + (W01_ ? W01_->nRows() : 0);
    HZM_CHECK(n == 0, kFile, 264) << "SpatialPooler::setMode(): "
                                  << "Cannot switch between gaussian and tuple modes after " << n
                                  << " coincidences were learned";
    const UInt old = mode_;
    mode_ = mode;
    try {
        buildStore();
    } catch (...) {
        mode_ = old;
        throw;
    }
}

void SpatialPooler::setBoundaries(const std::vector<UInt>& boundaries) {
    HZM_CHECK(getNCoincidences() == 0, kFile, 270) << "SpatialPooler::setBoundaries(): "
                                                   << "Cannot change the boundaries after learning";
    checkBoundaries(boundaries);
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
    HZM_CHECK(n == getInputWidth(), kFile, 280) << "SpatialPooler::" << where << "(): "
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

UInt SpatialPooler::learnTuple(const Real* x) {
    HZM_CHECK(W01_ != NULL, kFile, 110) << "SpatialPooler::learn(): "
                                        << "Null coincidence matrix";
    UInt* tuple = W01_->getColScratch();
    buildWinnerTuple(x, tuple);
    const UInt nChildren = UInt(boundaries_.size());
    if (mode_ == dot || mode_ == product || W01_->nRows() == 0) return W01_->addRow(nChildren, tuple);

    // Nearest stored tuple in row-map order; a count stops once it cannot beat the best.
    const SparseMatrix01::RowMap& map = W01_->getRowMap();
    SparseMatrix01::RowMap::const_iterator best = map.begin();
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
    const UInt n = W_->nNonZerosOnRow(row);
    const UInt* c = W_->colsOfRow(row);
    const Real* v = W_->valuesOfRow(row);
    Real t = xx;
    for (UInt k = 0; k < n; ++k) {
        const Real xj = x[c[k]];
        const Real diff = v[k] - xj;
        t = t + diff * diff - xj * xj;
    }
    return t <= 0 ? Real(0) : t;
}

// All squared distances. Each row's sum runs in its own order; four rows at a time keeps four
// independent chains in flight, which changes no result.
void SpatialPooler::squaredDistances(const Real* x, Real* d) const {
    const Real xx = sumOfSquares(x);
    const UInt nRows = W_->nRows();
    UInt i = 0;
    const UInt ncols = W_->nCols();
    (void)ncols;
    for (; i + 4 <= nRows; i += 4) {
#ifdef __SSE2__
        // Rows storing every column (dense learned inputs) need no index lookups.
        UInt full = 0;
        while (full < 16 && i + full < nRows && W_->nNonZerosOnRow(i + full) == ncols)
            ++full;
        if (full >= 4) {
            const Real* v[16];
            const UInt take = full == 16 ? 16 : 4;
            for (UInt r = 0; r < take; ++r)
                v[r] = W_->valuesOfRow(i + r);
            if (take == 16)
                fullRows16(v, ncols, x, xx, d + i);
            else
                fullRows4(v, ncols, x, xx, d + i);
            i += take - 4;
            continue;
        }
#endif
        const UInt n0 = W_->nNonZerosOnRow(i), n1 = W_->nNonZerosOnRow(i + 1);
        const UInt n2 = W_->nNonZerosOnRow(i + 2), n3 = W_->nNonZerosOnRow(i + 3);
        const UInt* c0 = W_->colsOfRow(i);
        const UInt* c1 = W_->colsOfRow(i + 1);
        const UInt* c2 = W_->colsOfRow(i + 2);
        const UInt* c3 = W_->colsOfRow(i + 3);
        const Real* v0 = W_->valuesOfRow(i);
        const Real* v1 = W_->valuesOfRow(i + 1);
        const Real* v2 = W_->valuesOfRow(i + 2);
        const Real* v3 = W_->valuesOfRow(i + 3);
        Real t0 = xx, t1 = xx, t2 = xx, t3 = xx;
        UInt m = n0;
        if (n1 < m) m = n1;
        if (n2 < m) m = n2;
        if (n3 < m) m = n3;
        for (UInt k = 0; k < m; ++k) {
            const Real x0 = x[c0[k]], x1 = x[c1[k]], x2 = x[c2[k]], x3 = x[c3[k]];
            const Real e0 = v0[k] - x0, e1 = v1[k] - x1, e2 = v2[k] - x2, e3 = v3[k] - x3;
            t0 = t0 + e0 * e0 - x0 * x0;
            t1 = t1 + e1 * e1 - x1 * x1;
            t2 = t2 + e2 * e2 - x2 * x2;
            t3 = t3 + e3 * e3 - x3 * x3;
        }
        for (UInt k = m; k < n0; ++k) {
            const Real xj = x[c0[k]], e = v0[k] - xj;
            t0 = t0 + e * e - xj * xj;
        }
        for (UInt k = m; k < n1; ++k) {
            const Real xj = x[c1[k]], e = v1[k] - xj;
            t1 = t1 + e * e - xj * xj;
        }
        for (UInt k = m; k < n2; ++k) {
            const Real xj = x[c2[k]], e = v2[k] - xj;
            t2 = t2 + e * e - xj * xj;
        }
        for (UInt k = m; k < n3; ++k) {
            const Real xj = x[c3[k]], e = v3[k] - xj;
            t3 = t3 + e * e - xj * xj;
        }
        d[i] = t0 <= 0 ? Real(0) : t0;
        d[i + 1] = t1 <= 0 ? Real(0) : t1;
        d[i + 2] = t2 <= 0 ? Real(0) : t2;
        d[i + 3] = t3 <= 0 ? Real(0) : t3;
    }
    for (; i < nRows; ++i)
        d[i] = squaredDistance(i, x, xx);
}

UInt SpatialPooler::learnGaussian(const Real* x) {
    HZM_CHECK(W_ != NULL, kFile, 120) << "SpatialPooler::learn(): "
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

UInt SpatialPooler::learn(const std::vector<Real>& x) {
    checkWidth(x.size(), "learn");
    return learn(x.data());
}

void SpatialPooler::infer(const Real* x, Real* y, Real* blank) {
    switch (mode_) {
    case dot:
    case dot_maxD:
        HZM_CHECK(W01_ != NULL, kFile, 130) << "SpatialPooler::infer(): "
                                            << "Null coincidence matrix";
        tupleValues<false>(*W01_, getNChildren(), x, y);
        return;
    case product:
    case product_maxD: {
        HZM_CHECK(W01_ != NULL, kFile, 130) << "SpatialPooler::infer(): "
                                            << "Null coincidence matrix";
        tupleValues<true>(*W01_, getNChildren(), x, y);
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
        HZM_CHECK(W_ != NULL, kFile, 130) << "SpatialPooler::infer(): "
                                          << "Null coincidence matrix";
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
    if (y.size() < n) y.resize(n);
    infer(x.data(), y.data(), blank);
}

Real SpatialPooler::blankScore(const Real* x) const {
    const size_t nChildren = boundaries_.size();
    switch (mode_) {
    case dot:
    case dot_maxD: {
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

void SpatialPooler::getCoincidenceVectorCounts(std::ostream& out) const {
    const CountPairs pairs = getCoincidenceCounts();
    out << pairs.size() << " ";
    for (size_t i = 0; i < pairs.size(); ++i)
        out << pairs[i].first << " " << pairs[i].second << " ";
}

void SpatialPooler::resetCoincidenceCounts() {
    for (size_t i = 0; i < counts_.size(); ++i)
        counts_[i] = 1;
}

void SpatialPooler::pruneCoincidences(UInt threshold, std::vector<UInt>& removed) {
    removed.clear();
    if (W01_) {
        std::vector<std::pair<UInt, UInt>> deleted;
        W01_->deleteRowsBelowCount(threshold, deleted);
        removed.reserve(deleted.size());
        for (size_t i = 0; i < deleted.size(); ++i)
            removed.push_back(deleted[i].first);
    } else if (W_) {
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
    return Real(std::sqrt(Real(-0.5) / gaussianFactor_));
}

void SpatialPooler::setVariance(Real sigma) {
    // sigma <= 0 (or NaN) would make the factor -inf or NaN.
    HZM_CHECK(sigma > 0, kFile, 217) << "SpatialPooler::setVariance(): "
                                     << "Invalid value for variance, should be > 0";
    const Real factor = Real(-0.5) / (sigma * sigma);
    HZM_CHECK(std::isfinite(factor), kFile, 218) << "SpatialPooler::setVariance(): "
                                                 << "Invalid value for variance: " << sigma << " - too small";
    if (mode_ != gaussian)
        HZM_WARN(kFile, 219) << "Seting pooler's variance "
                             << "but pooler is not in gaussian mode";
    gaussianFactor_ = factor;
}

void SpatialPooler::setMaxD(Real maxDistance) {
    const Real maxD = maxDistance;
    HZM_CHECK(maxD >= 0, kFile, 252) << "SparseMatrix01::setMaxD(): "
                                     << "Max distance needs to be >= 0, "
                                     << "but passed: " << maxD;
    maxDistance_ = maxDistance;
}

void SpatialPooler::saveState(std::ostream& state) const {
    HZM_CHECK(state.good(), kFile, 155) << "SpatialPooler::saveState(): "
                                        << "- Bad stream";
    HZM_CHECK(W_ != NULL || W01_ != NULL, kFile, 159) << "SpatialPooler::saveState(): "
                                                      << "- Null coincidence matrix";
    const std::streamsize precision = state.precision(6);
    const std::ios_base::fmtflags flags = state.flags(std::ios_base::dec);
    state << "SpatialPooler15 " << mode_ << " " << maxDistance_ << " " << 1 << " " << 1 << " " << gaussianFactor_ << " "
          << (prodModeScaling_ ? 1 : 0) << " " << boundaries_.size() << " ";
    for (size_t i = 0; i < boundaries_.size(); ++i)
        state << boundaries_[i] << " ";
    if (mode_ == gaussian) {
        state << counts_.size() << " ";
        for (size_t i = 0; i < counts_.size(); ++i)
            state << counts_[i] << " ";
    }
    state.precision(precision);
    state.flags(flags);
    if (W_)
        W_->toCSR(state);
    else
        W01_->toCSR(state);
}

void SpatialPooler::readState(std::istream& state) {
    namespace text = hzm::text;
    HZM_CHECK(state.good(), kFile, 203) << "SpatialPooler::readState: "
                                        << "- Bad stream";
    boundaries_.clear();

    std::string tag;
    text::readWord(state, tag);
    UInt version = 0;
    if (tag == "SpatialPooler")
        version = 10;
    else if (tag == "SpatialPooler15")
        version = 15;
    else
        HZM_THROW(kFile, 219) << "SpatialPooler::readState: "
                              << " - Wrong class data format, expected data for SpatialPooler";

    UInt mode = 0;
    double maxD = 0, ignored1 = 0, ignored2 = 0, factor = 0;
    bool ok = text::readUInt(state, mode) && text::readDouble(state, maxD) && text::readDouble(state, ignored1) &&
              text::readDouble(state, ignored2) && text::readDouble(state, factor);
    UInt scaling = 1;
    if (ok && version == 15) ok = text::readUInt(state, scaling);
    UInt nChildren = 0;
    ok = ok && text::readUInt(state, nChildren);
    HZM_CHECK(ok, kFile, 230) << "SpatialPooler::readState: "
                              << "Could not read the pooler's settings";
    HZM_CHECK(mode < nModes, kFile, 232) << "SpatialPooler::readState: "
                                         << "Invalid mode: " << mode << " - Should be 0 to 4";
    mode_ = mode;
    maxDistance_ = readLargeAsMax(maxD);
    gaussianFactor_ = Real(factor);
    HZM_CHECK(std::isfinite(gaussianFactor_), kFile, 236)
                            << "SpatialPooler::readState: "
                            << "Invalid gaussian factor: " << factor << " - Should be a finite real";
    prodModeScaling_ = version == 15 ? scaling != 0 : true;

    HZM_CHECK(maxDistance_ >= 0, kFile, 239) << "SpatialPooler::readState: "
                                             << "Invalid maxDistance: " << maxDistance_ << " - Should be >= 0";
    HZM_CHECK(nChildren > 0, kFile, 243) << "SpatialPooler::readState: "
                                         << "Invalid number of children: " << nChildren
                                         << " - Number of children should be > 0";
    // Boundaries are appended as they are read, never allocated from the announced count.
    for (UInt i = 0; i < nChildren; ++i) {
        int64_t childOutputSize = 0;
        HZM_CHECK(text::readInt64(state, childOutputSize), kFile, 249) << "SpatialPooler::readState: "
                                                                       << "Could not read the boundary of child " << i;
        HZM_CHECK(childOutputSize > 0, kFile, 252) << "SpatialPooler::readState: "
                                                   << "Invalid child node output size: " << childOutputSize
                                                   << " for child: " << i << " - Child output size should be > 0";
        HZM_CHECK(childOutputSize <= int64_t(UINT32_MAX), kFile, 255)
                                             << "SpatialPooler::readState: "
                                             << "Invalid child node output size: " << childOutputSize
                                             << " for child: " << i << " - Child output size should fit in 32 bits";
        if (i > 0) {
            HZM_CHECK(UInt(childOutputSize) > boundaries_[boundaries_.size()-1], kFile, 259)
                                                          << "SpatialPooler::readState: "
                                                          << "Invalid child node output size: " << childOutputSize
                                                          << " for child: " << i << " - the previous boundary is: "
                                                          << boundaries_[boundaries_.size() - 1]
                                                          << " - Boundaries should be in strictly increasing order";
        }
        boundaries_.push_back(UInt(childOutputSize));
    }

    freeStore();
    counts_.clear();
    try {
        if (mode_ == gaussian)
            W_ = new SparseMatrix<Real>(0, 16);
        else
            W01_ = new SparseMatrix01(1, 16, nChildren);
    } catch (const std::bad_alloc&) {
        HZM_THROW(kFile, 289) << "SpatialPooler::readState: "
                              << "Not enough memory to allocate coincidence matrix";
    }

    if (mode_ == gaussian) {
        UInt n = 0;
        HZM_CHECK(text::readUInt(state, n), kFile, 296) << "SpatialPooler::readState: "
                                                        << "Could not read the number of counts";
        for (UInt i = 0; i < n; ++i) {
            UInt c = 0;
            HZM_CHECK(text::readUInt(state, c), kFile, 300) << "SpatialPooler::readState: "
                                                            << "Could not read count " << i << " of " << n;
            counts_.push_back(c);
        }
        W_->fromCSR(state, false);
        HZM_CHECK(W_->nCols() == boundaries_[boundaries_.size()-1], kFile, 314)
                                             << "SpatialPooler::readState: "
                                             << "Invalid number of colums for coincidence matrix: " << W_->nCols()
                                             << " - doesn't match children nodes aggregated output size: "
                                             << boundaries_.back();
        // Learning raises counts_[row]: one count per row.
        HZM_CHECK(counts_.size() == W_->nRows(), kFile, 317)
                                              << "SpatialPooler::readState: "
                                              << "Invalid number of counts: " << counts_.size()
                                              << " - doesn't match the number of coincidences: " << W_->nRows();
    } else {
        W01_->fromCSR(state);
        HZM_CHECK(W01_->nCols() == boundaries_[boundaries_.size()-1], kFile, 320)
                                               << "SpatialPooler::readState: "
                                               << "Invalid number of colums for coincidence matrix: " << W01_->nCols()
                                               << " - doesn't match children nodes aggregated output size: "
                                               << boundaries_.back();
        // Tuples are compared child by child: every row holds one index per child.
        HZM_CHECK(W01_->getRowLength() == nChildren, kFile, 323)
                                     << "SpatialPooler::readState: "
                                     << "Invalid coincidence length: " << W01_->getRowLength()
                                     << " - doesn't match the number of children: " << nChildren;
    }
}

} // namespace hzm
