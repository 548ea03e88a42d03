#include "hzm/math/SparseMatrix.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

// ---------------------------------------------------------------- life cycle

template <typename V>
SparseMatrix<V>::SparseMatrix(UInt nrows_, UInt ncols_)
    : ncols(0), colScratch(nullptr), valueScratch(nullptr), scratchSize_(0) {
    allocate_(nrows_);
    nrows = nrows_;
    ncols = ncols_;
}

template <typename V>
SparseMatrix<V>::SparseMatrix(const SparseMatrix& other) : SparseMatrix(0, 0) {
    copy(other);
}

template <typename V>
SparseMatrix<V>::SparseMatrix(SparseMatrix&& other) noexcept
    : ncols(0), colScratch(nullptr), valueScratch(nullptr), scratchSize_(0) {
    swap_(other);
}

template <typename V>
SparseMatrix<V>& SparseMatrix<V>::operator=(const SparseMatrix& other) {
    copy(other);
    return *this;
}

// A moved-from matrix is the empty matrix, without tables until it takes rows again.
template <typename V>
SparseMatrix<V>& SparseMatrix<V>::operator=(SparseMatrix&& other) noexcept {
    if (this != &other) {
        swap_(other);
        other.deallocate_();
    }
    return *this;
}

template <typename V>
SparseMatrix<V>::~SparseMatrix() {
    deallocate_();
}

template <typename V>
void SparseMatrix<V>::swap_(SparseMatrix& o) noexcept {
    Rows::swapRows_(o);
    std::swap(ncols, o.ncols);
    std::swap(colScratch, o.colScratch);
    std::swap(valueScratch, o.valueScratch);
    std::swap(scratchSize_, o.scratchSize_);
}

template <typename V>
void SparseMatrix<V>::allocate_(UInt hint) {
    Rows::allocateRows_(hint);
    colScratch = nullptr;
    valueScratch = nullptr;
    scratchSize_ = 0;
}

template <typename V>
void SparseMatrix<V>::deallocate_() {
    Rows::releaseRows_();
    dropScratch_();
    ncols = 0;
}

template <typename V>
void SparseMatrix<V>::ensureScratch_(UInt n) {
    if (scratchSize_ >= n && colScratch) return;
    // Merges and insertions need only their row's length; dense rows need ncols. Grow
    // geometrically up to ncols so that a wide matrix pays only for what it uses.
    UInt size = std::max(n, UInt(1));
    const UInt grown = scratchSize_ > 0x7FFFFFFFu ? 0xFFFFFFFFu : std::max(UInt(64), 2 * scratchSize_);
    size = std::max(size, std::min(ncols, grown));
    UInt* c = detail::allocArray<UInt>(size);
    V* v;
    try {
        v = detail::allocArray<V>(size);
    } catch (...) {
        delete[] c;
        throw;
    }
    // Keep what the work rows hold: a dense row may be gathered from valueScratch itself.
    std::copy(colScratch, colScratch + scratchSize_, c);
    std::copy(valueScratch, valueScratch + scratchSize_, v);
    delete[] colScratch;
    delete[] valueScratch;
    colScratch = c;
    valueScratch = v;
    scratchSize_ = size;
}

template <typename V>
UInt SparseMatrix<V>::nNonZeroRows() const {
    UInt n = 0;
    for (UInt i = 0; i < nrows; ++i)
        if (nnzr[i] > 0) ++n;
    return n;
}

template <typename V>
UInt SparseMatrix<V>::nNonZeros() const {
    UInt n = 0;
    for (UInt i = 0; i < nrows; ++i)
        n += nnzr[i];
    return n;
}

template <typename V>
void SparseMatrix<V>::reserveRows(UInt n) {
    if (n < nrows_max) return;
    UInt cap = nrows_max > 0x7FFFFFFFu ? 0xFFFFFFFFu : 2 * nrows_max;
    // A matrix without tables (moved from, or whose read could not make new ones) gets the 8
    // slots every matrix starts with, not tables of no slot.
    Rows::growRowTables_(std::max(std::max(cap, n), UInt(8)));
}

template <typename V>
void SparseMatrix<V>::reserveShape(UInt rows, UInt cols) {
    // resize grows the tables once the row count reaches their slots.
    if (rows >= nrows_max) reserveRows(rows == 0xFFFFFFFFu ? rows : rows + 1);
    splitCompactRows();
    ensureScratch_(std::max(cols, ncols));
}

template <typename V>
void SparseMatrix<V>::SpareRow::reserve(UInt n) {
    if (size >= n) return;
    std::unique_ptr<UInt[]> c(detail::allocArray<UInt>(n));
    std::unique_ptr<V[]> v(detail::allocArray<V>(n));
    cols = std::move(c);
    values = std::move(v);
    size = n;
}

template <typename V>
void SparseMatrix<V>::splitCompactRows() {
    Rows::splitBlocks_(false);
}

template <typename V>
void SparseMatrix<V>::setToZero() {
    splitCompactRows();
    for (UInt i = 0; i < nrows; ++i)
        freeRow_(i);
}

template <typename V>
void SparseMatrix<V>::dropScratch_() noexcept {
    delete[] colScratch;
    delete[] valueScratch;
    colScratch = nullptr;
    valueScratch = nullptr;
    scratchSize_ = 0;
}

template <typename V>
void SparseMatrix<V>::resize(UInt newRows, UInt newCols, bool clear) {
    if (newRows >= nrows_max) reserveRows(newRows);
    if (newRows < nrows) {
        splitCompactRows();
        for (UInt i = newRows; i < nrows; ++i)
            freeRow_(i);
    }
    if (newCols < ncols) {
        for (UInt i = 0; i < std::min(nrows, newRows); ++i)
            nnzr[i] = lowerBoundInRow(i, newCols);
    }
    // Work rows as wide as the new columns stay.
    if ((newCols > ncols && scratchSize_ < newCols) || newCols < ncols / 2) dropScratch_();
    nrows = newRows;
    ncols = newCols;
    if (clear) setToZero();
}

// ------------------------------------------------------------------ elements

template <typename V>
UInt SparseMatrix<V>::lowerBoundInRow(UInt i, UInt j) const {
    const UInt n = nnzr[i];
    if (n == 0) return 0;
    const UInt* c = rowCols[i];
    return UInt(std::lower_bound(c, c + n, j) - c);
}

template <typename V>
std::ptrdiff_t SparseMatrix<V>::positionInRow(UInt i, UInt j) const {
    const UInt p = lowerBoundInRow(i, j);
    if (p < nnzr[i] && rowCols[i][p] == j) return std::ptrdiff_t(p);
    return -1;
}

template <typename V>
V SparseMatrix<V>::get(UInt i, UInt j) const {
    const std::ptrdiff_t p = positionInRow(i, j);
    return p < 0 ? V(0) : rowValues[i][p];
}

template <typename V>
void SparseMatrix<V>::setRowFromScratch_(UInt i, UInt count) {
    SpareRow exact;
    setRowFromScratch_(i, count, exact);
}

template <typename V>
void SparseMatrix<V>::setRowFromScratch_(UInt i, UInt count, SpareRow& spare) {
    splitCompactRows();
    spare.reserve(count);
    std::copy(colScratch, colScratch + count, spare.cols.get());
    std::copy(valueScratch, valueScratch + count, spare.values.get());
    UInt* c = spare.cols.release();
    V* v = spare.values.release();
    spare.cols.reset(rowCols[i]);
    spare.values.reset(rowValues[i]);
    spare.size = nnzr[i];
    rowCols[i] = c;
    rowValues[i] = v;
    nnzr[i] = count;
}

template <typename V>
void SparseMatrix<V>::storeRowFromScratch_(UInt i, UInt count) {
    SpareRow exact;
    storeRowFromScratch_(i, count, exact);
}

template <typename V>
void SparseMatrix<V>::storeRowFromScratch_(UInt i, UInt count, SpareRow& spare) {
    if (count > nnzr[i]) {
        setRowFromScratch_(i, count, spare);
    } else {
        std::copy(colScratch, colScratch + count, rowCols[i]);
        std::copy(valueScratch, valueScratch + count, rowValues[i]);
        nnzr[i] = count;
    }
}

template <typename V>
UInt SparseMatrix<V>::gatherIntoScratch_(const V* begin, std::size_t len) {
    // Gathering never writes ahead of reading.
    UInt n = 0;
    for (std::size_t k = 0; k < len; ++k) {
        const V x = begin[k];
        if (!nearlyZero(x)) {
            colScratch[n] = UInt(k);
            valueScratch[n] = x;
            ++n;
        }
    }
    return n;
}

template <typename V>
void SparseMatrix<V>::insertNonZero_(UInt i, UInt j, UInt position, V v) {
    const UInt n = nnzr[i];
    ensureScratch_(n + 1);
    const UInt* c = rowCols[i];
    const V* vals = rowValues[i];
    for (UInt k = 0; k < position; ++k) {
        colScratch[k] = c[k];
        valueScratch[k] = vals[k];
    }
    colScratch[position] = j;
    valueScratch[position] = v;
    for (UInt k = position; k < n; ++k) {
        colScratch[k + 1] = c[k];
        valueScratch[k + 1] = vals[k];
    }
    setRowFromScratch_(i, n + 1);
}

template <typename V>
void SparseMatrix<V>::eraseNonZero(UInt i, UInt position) {
    const UInt n = nnzr[i];
    UInt* c = rowCols[i];
    V* v = rowValues[i];
    for (UInt k = position + 1; k < n; ++k) {
        c[k - 1] = c[k];
        v[k - 1] = v[k];
    }
    nnzr[i] = n - 1;
}

template <typename V>
void SparseMatrix<V>::setNonZero(UInt i, UInt j, V v) {
    const UInt p = lowerBoundInRow(i, j);
    if (p < nnzr[i] && rowCols[i][p] == j)
        rowValues[i][p] = v;
    else
        insertNonZero_(i, j, p, v);
}

template <typename V>
void SparseMatrix<V>::set(UInt i, UInt j, V v) {
    if (nearlyZero(v)) {
        const std::ptrdiff_t p = positionInRow(i, j);
        if (p >= 0) eraseNonZero(i, UInt(p));
    } else {
        setNonZero(i, j, v);
    }
}

template <typename V>
void SparseMatrix<V>::increment(UInt i, UInt j) {
    const UInt p = lowerBoundInRow(i, j);
    if (p < nnzr[i] && rowCols[i][p] == j) {
        // A count at its type's largest value stays there instead of wrapping to 0.
        if (rowValues[i][p] < std::numeric_limits<V>::max()) rowValues[i][p] += V(1);
    } else
        insertNonZero_(i, j, p, V(1));
}

// ---------------------------------------------------------------------- rows

template <typename V>
UInt SparseMatrix<V>::addDenseRow(const V* x) {
    ensureScratch_(ncols);
    UInt n = 0;
    for (UInt j = 0; j < ncols; ++j) {
        if (!nearlyZero(x[j])) {
            colScratch[n] = j;
            valueScratch[n] = x[j];
            ++n;
        }
    }
    return addRow(colScratch, colScratch + n, valueScratch);
}

template <typename V>
void SparseMatrix<V>::removeLastRow() noexcept {
    if (nrows == 0 || colBlock) return;
    freeRow_(nrows - 1);
    --nrows;
}

template <typename V>
void SparseMatrix<V>::assignRowFromDense(UInt i, const V* begin, const V* end) {
    const std::size_t len = std::size_t(end - begin);
    // The range may be valueScratch itself.
    if (!(begin == valueScratch && valueScratch)) ensureScratch_(UInt(std::min<std::size_t>(len, 0xFFFFFFFFu)));
    storeRowFromScratch_(i, gatherIntoScratch_(begin, len));
}

template <typename V>
void SparseMatrix<V>::rowToDense(UInt i) {
    ensureScratch_(ncols);
    std::fill(valueScratch, valueScratch + ncols, V(0));
    const UInt n = nnzr[i];
    for (UInt k = 0; k < n; ++k)
        valueScratch[rowCols[i][k]] = rowValues[i][k];
}

template <typename V>
void SparseMatrix<V>::rowToDense(UInt i, V* out) const {
    std::fill(out, out + ncols, V(0));
    const UInt n = nnzr[i];
    for (UInt k = 0; k < n; ++k)
        out[rowCols[i][k]] = rowValues[i][k];
}

template <typename V>
void SparseMatrix<V>::deleteRowsList_(const std::vector<UInt>& del) {
    if (del.empty() || nrows == 0) return;
    const std::ptrdiff_t n_del = std::ptrdiff_t(del.size());
    HZM_CHECK(n_del <= (ptrdiff_t)nRows(), "SparseMatrix", 310)
        << "SparseMatrix::deleteRows(): "
        << " Passed more indices of rows to delete"
        << " than there are rows";
    splitCompactRows();
    Rows::removeRows_(del, [](UInt) {});
}

template <typename V>
void SparseMatrix<V>::deleteColsList_(const std::vector<UInt>& del) {
    if (del.empty() || ncols == 0) return;
    // Only columns that exist count (the list is ascending without repeats).
    const std::size_t nd = std::size_t(std::lower_bound(del.begin(), del.end(), ncols) - del.begin());
    for (UInt i = 0; i < nrows; ++i) {
        UInt* c = rowCols[i];
        V* v = rowValues[i];
        const UInt n = nnzr[i];
        UInt r = 0, w = 0;
        std::size_t l = 0;
        UInt d = 0;
        while (r < n && l < nd) {
            if (del[l] < c[r]) {
                ++l;
                ++d;
            } else if (del[l] == c[r]) {
                ++l;
                ++d;
                ++r;
            } else {
                c[w] = c[r] - d;
                v[w] = v[r];
                ++w;
                ++r;
            }
        }
        for (; r < n; ++r, ++w) {
            c[w] = c[r] - d;
            v[w] = v[r];
        }
        nnzr[i] = w;
    }
    ncols -= UInt(nd);
    dropScratch_();
}

template <typename V>
void SparseMatrix<V>::zeroDiagonal() {
    const UInt m = std::min(nrows, ncols);
    for (UInt i = 0; i < m; ++i) {
        const std::ptrdiff_t p = positionInRow(i, i);
        if (p >= 0) eraseNonZero(i, UInt(p));
    }
}

template <typename V>
void SparseMatrix<V>::zeroColumn(UInt j) {
    for (UInt i = 0; i < nrows; ++i) {
        const std::ptrdiff_t p = positionInRow(i, j);
        if (p >= 0) eraseNonZero(i, UInt(p));
    }
}

template <typename V>
bool SparseMatrix<V>::operator==(const SparseMatrix& o) const {
    if (nrows != o.nrows || ncols != o.ncols) return false;
    for (UInt i = 0; i < nrows; ++i) {
        if (nnzr[i] != o.nnzr[i]) return false;
        for (UInt k = 0; k < nnzr[i]; ++k)
            if (rowCols[i][k] != o.rowCols[i][k] || !(rowValues[i][k] == o.rowValues[i][k])) return false;
    }
    return true;
}

// ------------------------------------------------------ products, reductions

template <typename V>
Real SparseMatrix<V>::rowDotVector(UInt i, const Real* x) const {
    const UInt n = nnzr[i];
    const UInt* c = rowCols[i];
    const V* v = rowValues[i];
    Real s = 0;
    for (UInt k = 0; k < n; ++k) {
        const Real p = Real(v[k]) * x[c[k]];
        s += p;
    }
    return s;
}

template <typename V>
void SparseMatrix<V>::multiplyVector(const Real* x, Real* y) const {
    // Each row's sum is one chain of additions in column order. Four rows run side by side
    // so that their chains overlap; every row keeps its own order, so the sums are the same.
    UInt i = 0;
    for (; i + 4 <= nrows; i += 4) {
        const UInt n0 = nnzr[i], n1 = nnzr[i + 1], n2 = nnzr[i + 2], n3 = nnzr[i + 3];
        const UInt *c0 = rowCols[i], *c1 = rowCols[i + 1], *c2 = rowCols[i + 2], *c3 = rowCols[i + 3];
        const V *v0 = rowValues[i], *v1 = rowValues[i + 1], *v2 = rowValues[i + 2], *v3 = rowValues[i + 3];
        const UInt m = std::min(std::min(n0, n1), std::min(n2, n3));
        Real s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (UInt k = 0; k < m; ++k) {
            const Real p0 = Real(v0[k]) * x[c0[k]];
            const Real p1 = Real(v1[k]) * x[c1[k]];
            const Real p2 = Real(v2[k]) * x[c2[k]];
            const Real p3 = Real(v3[k]) * x[c3[k]];
            s0 += p0;
            s1 += p1;
            s2 += p2;
            s3 += p3;
        }
        for (UInt k = m; k < n0; ++k)
            s0 += Real(v0[k]) * x[c0[k]];
        for (UInt k = m; k < n1; ++k)
            s1 += Real(v1[k]) * x[c1[k]];
        for (UInt k = m; k < n2; ++k)
            s2 += Real(v2[k]) * x[c2[k]];
        for (UInt k = m; k < n3; ++k)
            s3 += Real(v3[k]) * x[c3[k]];
        y[i] = s0;
        y[i + 1] = s1;
        y[i + 2] = s2;
        y[i + 3] = s3;
    }
    for (; i < nrows; ++i)
        y[i] = rowDotVector(i, x);
}

template <typename V>
void SparseMatrix<V>::maxOfVectorOverRow(const Real* x, Real* y) const {
    for (UInt i = 0; i < nrows; ++i) {
        Real m = 0;
        const UInt n = nnzr[i];
        const UInt* c = rowCols[i];
        for (UInt k = 0; k < n; ++k)
            if (x[c[k]] > m) m = x[c[k]];
        y[i] = m;
    }
}

template <typename V>
V SparseMatrix<V>::rowSum(UInt i, V initial) const {
    V s = initial;
    const UInt n = nnzr[i];
    const V* v = rowValues[i];
    for (UInt k = 0; k < n; ++k)
        s += v[k];
    return s;
}

template <typename V>
void SparseMatrix<V>::colSums(V* y, V initial) const {
    std::fill(y, y + ncols, initial);
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        for (UInt k = 0; k < n; ++k)
            y[rowCols[i][k]] += rowValues[i][k];
    }
}

template <typename V>
void SparseMatrix<V>::rowMaxProducts(const Real* x, Real* y) const {
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        if (n == 0) {
            y[i] = 0;
            continue;
        }
        Real m = -FLT_MAX;
        for (UInt k = 0; k < n; ++k) {
            const Real p = Real(rowValues[i][k]) * x[rowCols[i][k]];
            if (p > m) m = p;
        }
        y[i] = m;
    }
}

template <typename V>
void SparseMatrix<V>::colArgMax(std::vector<std::pair<UInt, V>>& best) const {
    std::vector<char> seen;
    colArgMax(best, seen);
}

template <typename V>
void SparseMatrix<V>::colArgMax(std::vector<std::pair<UInt, V>>& best, std::vector<char>& seen) const {
    best.assign(ncols, std::make_pair(UInt(0), std::numeric_limits<V>::lowest()));
    seen.assign(ncols, 0);
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        for (UInt k = 0; k < n; ++k) {
            const UInt c = rowCols[i][k];
            seen[c] = 1;
            if (rowValues[i][k] > best[c].second) best[c] = std::make_pair(i, rowValues[i][k]);
        }
    }
    for (UInt c = 0; c < ncols; ++c)
        if (!seen[c]) best[c] = std::make_pair(UInt(0), V(0));
}

// ---------------------------------------------------- scaling, normalisation

template <typename V>
void SparseMatrix<V>::scaleRow(UInt i, V factor) {
    const UInt n = nnzr[i];
    UInt* c = rowCols[i];
    V* v = rowValues[i];
    UInt w = 0;
    for (UInt k = 0; k < n; ++k) {
        const V p = v[k] * factor;
        if (!nearlyZero(p)) {
            c[w] = c[k];
            v[w] = p;
            ++w;
        }
    }
    nnzr[i] = w;
}

template <typename V>
void SparseMatrix<V>::multiplyByScalar(V k) {
    if (nearlyZero(k)) {
        setToZero();
        return;
    }
    for (UInt i = 0; i < nrows; ++i)
        scaleRow(i, k);
}

template <typename V>
V SparseMatrix<V>::normalizeRow(UInt i, V target) {
    const V s = rowSum(i, V(0));
    if (nearlyZero(s)) return s;
    scaleRow(i, target / s);
    return s;
}

template <typename V>
void SparseMatrix<V>::pruneRowBelow(UInt i, V threshold) {
    const UInt n = nnzr[i];
    UInt* c = rowCols[i];
    V* v = rowValues[i];
    UInt w = 0;
    for (UInt k = 0; k < n; ++k) {
        if (v[k] >= threshold) {
            c[w] = c[k];
            v[w] = v[k];
            ++w;
        }
    }
    nnzr[i] = w;
}

template <typename V>
void SparseMatrix<V>::normalizeColumns(V target) {
    ensureScratch_(ncols);
    colSums(valueScratch, V(0));
    for (UInt j = 0; j < ncols; ++j) {
        const V s = valueScratch[j];
        valueScratch[j] = nearlyZero(s) ? V(1) : V(target / s);
    }
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        for (UInt k = 0; k < n; ++k)
            rowValues[i][k] *= valueScratch[rowCols[i][k]];
    }
    for (UInt i = 0; i < nrows; ++i)
        pruneRowBelow(i, V(Epsilon));
}

// --------------------------------------------------------- rows and columns

namespace {

// Merges two ascending rows, summing shared columns and dropping sums near zero.
template <typename V>
UInt mergeRows(const UInt* ca, const V* va, UInt na, const UInt* cb, const V* vb, UInt nb, UInt* c, V* v) {
    UInt ia = 0, ib = 0, m = 0;
    while (ia < na && ib < nb) {
        if (ca[ia] < cb[ib]) {
            c[m] = ca[ia];
            v[m] = va[ia];
            ++m;
            ++ia;
        } else if (cb[ib] < ca[ia]) {
            c[m] = cb[ib];
            v[m] = vb[ib];
            ++m;
            ++ib;
        } else {
            const V sum = va[ia] + vb[ib];
            if (!isNearlyZero(sum)) {
                c[m] = ca[ia];
                v[m] = sum;
                ++m;
            }
            ++ia;
            ++ib;
        }
    }
    for (; ia < na; ++ia, ++m) {
        c[m] = ca[ia];
        v[m] = va[ia];
    }
    for (; ib < nb; ++ib, ++m) {
        c[m] = cb[ib];
        v[m] = vb[ib];
    }
    return m;
}

} // namespace

template <typename V>
void SparseMatrix<V>::addRowToRow(UInt a, UInt b) {
    const UInt na = nnzr[a];
    if (na == 0) return;
    const UInt nb = nnzr[b];
    ensureScratch_(na + nb);
    const UInt* ca = rowCols[a];
    const V* va = rowValues[a];
    const UInt* cb = rowCols[b];
    const V* vb = rowValues[b];
    const UInt n = mergeRows<V>(ca, va, na, cb, vb, nb, colScratch, valueScratch);
    setRowFromScratch_(b, n);
}

template <typename V>
void SparseMatrix<V>::addColToCol(UInt a, UInt b) {
    for (UInt i = 0; i < nrows; ++i) {
        const std::ptrdiff_t pa = positionInRow(i, a);
        if (pa < 0) continue;
        const V va = rowValues[i][pa];
        if (a == b) {
            // Adding a column to itself doubles it.
            rowValues[i][pa] = va + va;
            continue;
        }
        const UInt n = nnzr[i];
        const UInt* c = rowCols[i];
        UInt pb;
        if (a < b)
            pb = UInt(std::lower_bound(c + pa + 1, c + n, b) - c);
        else
            pb = UInt(std::lower_bound(c, c + pa, b) - c);
        if (pb < n && c[pb] == b)
            rowValues[i][pb] += va;
        else
            insertNonZero_(i, b, pb, va);
    }
}

template <typename V>
void SparseMatrix<V>::add(const SparseMatrix& other) {
    const UInt m = std::min(nrows, other.nrows);
    for (UInt i = 0; i < m; ++i) {
        const UInt na = nnzr[i];
        const UInt nb = other.nnzr[i];
        if (nb == 0) continue;
        ensureScratch_(na + nb);
        const UInt* ca = rowCols[i];
        const V* va = rowValues[i];
        const UInt* cb = other.rowCols[i];
        const V* vb = other.rowValues[i];
        const UInt n = mergeRows<V>(ca, va, na, cb, vb, nb, colScratch, valueScratch);
        storeRowFromScratch_(i, n);
    }
}

template <typename V>
void SparseMatrix<V>::addDenseToRow(UInt i, const V* x) {
    SpareRow exact;
    takeBuiltRow(i, buildDenseSum(i, x, ncols), exact);
}

template <typename V>
UInt SparseMatrix<V>::buildDenseSum(UInt i, const V* x, UInt width) {
    ensureScratch_(width);
    std::fill(valueScratch, valueScratch + width, V(0));
    if (i < nrows)
        for (UInt k = 0; k < nnzr[i]; ++k)
            valueScratch[rowCols[i][k]] = rowValues[i][k];
    for (UInt j = 0; j < width; ++j)
        valueScratch[j] += x[j];
    return gatherIntoScratch_(valueScratch, width);
}

template <typename V>
void SparseMatrix<V>::takeBuiltRow(UInt i, UInt count, SpareRow& spare) {
    storeRowFromScratch_(i, count, spare);
}

// ------------------------------------------------------- whole-matrix forms

namespace {

// The scatter of a counting-sort transpose: entry (i, c) of every row goes to the next free
// position of target row c, so each target row lists its former rows ascending.
template <typename V>
void scatterTransposed(UInt nrows, const UInt* __restrict nnzr, UInt* const* rowCols, V* const* rowValues,
                       UInt* __restrict next, UInt* __restrict outCols, V* __restrict outVals) {
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        const UInt* __restrict c = rowCols[i];
        const V* __restrict v = rowValues[i];
        // Rows of their own are separate streams: start fetching the next one early.
        if (i + 1 < nrows && nnzr[i + 1]) {
            for (UInt q = 0; q < 4; ++q) {
                __builtin_prefetch(rowCols[i + 1] + 16 * q);
                __builtin_prefetch(rowValues[i + 1] + 16 * q);
            }
        }
        for (UInt k = 0; k < n; ++k) {
            const UInt p = next[c[k]]++;
            outCols[p] = i;
            outVals[p] = v[k];
        }
    }
}

} // namespace

template <typename V>
void SparseMatrix<V>::transpose(SparseMatrix& target) const {
    if (&target == this) {
        SparseMatrix tmp(0, 0);
        transpose(tmp);
        target.swap_(tmp);
        return;
    }
    const UInt nnz = nNonZeros();
    std::unique_ptr<UInt[]> cols(new UInt[nnz]);
    std::unique_ptr<V[]> vals(new V[nnz]);
    // Counting sort by column: each target row lists former rows ascending. One table apart
    // from the rows read takes the counts, then the next free position of every target row, so
    // that the compiler may keep the row pointers in registers; the target's own tables are
    // written once, from the counts.
    std::unique_ptr<UInt[]> pos(new UInt[std::max(ncols, UInt(1))]());
    {
        UInt* __restrict counts = pos.get();
        for (UInt i = 0; i < nrows; ++i) {
            const UInt n = nnzr[i];
            const UInt* __restrict c = rowCols[i];
            if (i + 1 < nrows && nnzr[i + 1])
                for (UInt q = 0; q < 4; ++q)
                    __builtin_prefetch(rowCols[i + 1] + 16 * q);
            for (UInt k = 0; k < n; ++k)
                ++counts[c[k]];
        }
    }
    SparseMatrix t(0, 0);
    t.deallocate_();
    // nnz fits in 32 bits, so do the positions.
    t.adoptCompact_(ncols, ncols, pos.get(), cols.get(), vals.get());
    cols.release();
    vals.release();
    scatterTransposed(nrows, nnzr, rowCols, rowValues, pos.get(), t.colBlock, t.valueBlock);
    t.nrows = ncols;
    t.ncols = nrows;
    target.swap_(t);
}

template <typename V>
void SparseMatrix<V>::plusTransposeCopy(SparseMatrix& target) const {
    // A + transpose(A), merged row by row straight into the target's compact blocks, sized
    // exactly: the same entries as copying A and adding the transpose, without re-allocating
    // every row. Meant for square matrices; otherwise A's rows are kept and the columns widen so that
    // every entry of the transpose stays in bounds.
    if (&target == this) {
        SparseMatrix tmp(0, 0);
        plusTransposeCopy(tmp);
        target.swap_(tmp);
        return;
    }
    const UInt n = nrows;
    const UInt nnz = nNonZeros();
    const UInt width = std::max(std::max(ncols, nrows), UInt(1));
    // All the work of a call lies in one block: the transpose (each row's end, its former rows
    // and values), the merged rows' lengths and the marks below. The target keeps its tables
    // and blocks when they fit exactly, so a repeated call allocates and frees this one block
    // of the same size and nothing else, which the allocator hands back where the last call
    // left it; several large blocks freed together would go back to the system and every call
    // would fault fresh pages in again.
    const uint64_t words = uint64_t(ncols) + 1 + nnz + n + width;
    const uint64_t bytes = 4 * words + sizeof(V) * (uint64_t(nnz) + width);
    if (bytes > 0xFFFFFFFFu) throw std::bad_alloc();
    std::unique_ptr<unsigned char[]> work(new unsigned char[std::size_t(bytes)]);
    UInt* __restrict at = reinterpret_cast<UInt*>(work.get());
    UInt* __restrict tc = at + ncols + 1;
    UInt* __restrict len = tc + nnz;
    UInt* __restrict tag = len + n;
    V* __restrict tv = reinterpret_cast<V*>(tag + width);
    V* __restrict mark = tv + nnz;

    // Counting sort by column: the transpose's row c lies in [c ? at[c - 1] : 0, at[c]), its
    // former rows ascending.
    std::fill(at, at + ncols + 1, UInt(0));
    for (UInt i = 0; i < n; ++i) {
        const UInt na = nnzr[i];
        const UInt* __restrict c = rowCols[i];
        for (UInt k = 0; k < na; ++k)
            ++at[c[k] + 1];
    }
    for (UInt j = 0; j < ncols; ++j)
        at[j + 1] += at[j];
    scatterTransposed(n, nnzr, rowCols, rowValues, at, tc, tv);

    // Each merged row's length, without walking the two rows in step: row i of A marks its
    // columns (tagged i + 1, so the marks are never cleared) with their values, and every entry
    // of the transpose's row that meets a mark is a shared column, counted once, and not at all
    // when its sum is near zero. The steps do not wait on one another as a merge's do.
    std::fill(tag, tag + width, UInt(0));
    std::size_t total = 0;
    for (UInt i = 0; i < n; ++i) {
        const UInt na = nnzr[i];
        const UInt* __restrict ca = rowCols[i];
        const V* __restrict va = rowValues[i];
        for (UInt k = 0; k < na; ++k) {
            tag[ca[k]] = i + 1;
            mark[ca[k]] = va[k];
        }
        UInt gone = 0;
        const UInt b = i < ncols && i > 0 ? at[i - 1] : 0;
        const UInt e = i < ncols ? at[i] : 0;
        for (UInt k = b; k < e; ++k) {
            const bool same = tag[tc[k]] == i + 1;
            gone += UInt(same) + UInt(same & isNearlyZero(V(mark[tc[k]] + tv[k])));
        }
        len[i] = na + (e - b) - gone;
        total += len[i];
    }

    const UInt outCols = std::max(ncols, nrows);
    target.reuseCompact_(std::max(n > 0x7FFFFFFFu ? n : 2 * n, UInt(8)), n, total);
    // Work rows sized for the old columns go; the target's own are kept.
    if (target.ncols != outCols) {
        delete[] target.colScratch;
        delete[] target.valueScratch;
        target.colScratch = nullptr;
        target.valueScratch = nullptr;
        target.scratchSize_ = 0;
    }
    std::size_t off = 0;
    for (UInt i = 0; i < n; ++i) {
        const UInt b = i < ncols && i > 0 ? at[i - 1] : 0;
        const UInt e = i < ncols ? at[i] : 0;
        UInt* c = target.colBlock + off;
        V* v = target.valueBlock + off;
        mergeRows<V>(rowCols[i], rowValues[i], nnzr[i], tc + b, tv + b, e - b, c, v);
        const UInt m = len[i];
        target.nnzr[i] = m;
        target.rowCols[i] = m ? c : nullptr;
        target.rowValues[i] = m ? v : nullptr;
        off += m;
    }
    target.nrows = n;
    target.ncols = outCols;
}

template <typename V>
void SparseMatrix<V>::extractSubMatrix(const std::set<UInt>& rowSet, const std::set<UInt>& colSet,
                                       SparseMatrix<Real>& target) const {
    target.resize(UInt(rowSet.size()), UInt(colSet.size()), false);
    UInt k = 0;
    for (std::set<UInt>::const_iterator r = rowSet.begin(); r != rowSet.end(); ++r, ++k) {
        UInt l = 0;
        for (std::set<UInt>::const_iterator c = colSet.begin(); c != colSet.end(); ++c, ++l) {
            const Real v = (*r < nrows && *c < ncols) ? Real(get(*r, *c)) : Real(0);
            if (SparseMatrix<Real>::nearlyZero(v)) {
                const std::ptrdiff_t p = target.positionInRow(k, l);
                if (p >= 0) target.eraseNonZero(k, UInt(p));
            } else {
                target.setNonZero(k, l, v);
            }
        }
    }
}

template class SparseMatrix<UInt>;
template class SparseMatrix<Real>;

} // namespace hzm
