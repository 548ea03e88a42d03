#pragma once
// Compressed-row sparse matrix. Each row owns exact-size arrays of column
// indices and values; copies and transposes live in two shared blocks
// ("compact storage") until a row has to be re-allocated. The sparse pooler's distance and product
// kernels are functions over a const matrix of their own (SparseMatrixKernels.hpp).

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "hzm/common/Types.hpp"
#include "hzm/math/Norms.hpp"
#include "hzm/math/RowStorage.hpp"

namespace hzm {

// Near-zero test of each value type: a magnitude at most Epsilon for Real, 0 for UInt.
inline bool isNearlyZero(Real v) {
    return v <= Epsilon && v >= -Epsilon;
}

inline bool isNearlyZero(UInt v) {
    return v == 0;
}

template <typename V>
class SparseMatrix : protected RowStorage<V> {
public:
    typedef V value_type;

    explicit SparseMatrix(UInt nrows = 0, UInt ncols = 0);
    SparseMatrix(const SparseMatrix& other);
    SparseMatrix(SparseMatrix&& other) noexcept;
    template <typename W>
    explicit SparseMatrix(const SparseMatrix<W>& other);
    SparseMatrix& operator=(const SparseMatrix& other);
    SparseMatrix& operator=(SparseMatrix&& other) noexcept;
    template <typename W>
    SparseMatrix& operator=(const SparseMatrix<W>& other) {
        copy(other);
        return *this;
    }
    virtual ~SparseMatrix();

    // Takes other's shape and entries into compact storage (self-copy is a no-op).
    template <typename W>
    void copy(const SparseMatrix<W>& other);

    // Shape and storage.
    UInt nRows() const { return nrows; }
    UInt nCols() const { return ncols; }
    UInt nRowsMax() const { return nrows_max; }
    UInt nNonZeroRows() const;
    UInt nNonZeros() const;
    bool isCompact() const { return colBlock != nullptr; }
    void reserveRows(UInt n);
    void splitCompactRows();
    void setToZero();
    void resize(UInt newRows, UInt newCols, bool setToZero = false);
    // Room, made now, for a resize to at most rows x cols and for dense row work at that width: that
    // resize and buildDenseSum then allocate nothing. The entries do not change.
    void reserveShape(UInt rows, UInt cols);

    // Arrays for one row, made before a change that must not fail halfway: a row that grows takes
    // them, and the spare gets the row's old arrays.
    struct SpareRow {
        std::unique_ptr<UInt[]> cols;
        std::unique_ptr<V[]> values;
        UInt size = 0;
        // Arrays of at least n entries; allocates only when these are smaller.
        void reserve(UInt n);
    };

    // Direct read access to a row.
    UInt nNonZerosOnRow(UInt i) const { return nnzr[i]; }
    const UInt* colsOfRow(UInt i) const { return rowCols[i]; }
    const V* valuesOfRow(UInt i) const { return rowValues[i]; }

    // Elements.
    static bool nearlyZero(const V& v) { return isNearlyZero(v); }
    std::ptrdiff_t positionInRow(UInt i, UInt j) const;
    UInt lowerBoundInRow(UInt i, UInt j) const;
    V get(UInt i, UInt j) const;
    void eraseNonZero(UInt i, UInt position);
    void setNonZero(UInt i, UInt j, V v);
    void set(UInt i, UInt j, V v);
    // Adds 1 at (i, j), inserting the entry when absent; the type's largest value stays as it is.
    void increment(UInt i, UInt j);

    // Rows. Columns handed to addRow must ascend strictly and be below nCols().
    template <typename ColIt, typename ValIt>
    UInt addRow(ColIt colsBegin, ColIt colsEnd, ValIt valsBegin);
    UInt addDenseRow(const V* x);
    // Removes the last row, which must have arrays of its own, as a row addRow appended has.
    void removeLastRow() noexcept;
    void assignRowFromDense(UInt i, const V* begin, const V* end);
    void rowToDense(UInt i);
    void rowToDense(UInt i, V* out) const;
    const V* denseScratch() const { return valueScratch; }
    template <typename RowOut, typename ColOut, typename ValOut>
    void listNonZeros(RowOut rows, ColOut cols, ValOut vals) const;
    template <typename It>
    void deleteRows(It begin, It end) {
        std::vector<UInt> del(begin, end);
        deleteRowsList_(del);
    }
    template <typename It>
    void deleteCols(It begin, It end) {
        std::vector<UInt> del(begin, end);
        deleteColsList_(del);
    }
    void zeroDiagonal();
    void zeroColumn(UInt j);

    // Texts.
    std::ostream& toCSR(std::ostream& out) const;
    std::istream& fromCSR(std::istream& in, bool keepZeros = false);
    void printDense(std::ostream& out, int width) const;

    // Products and reductions; x has nCols() values, y nRows().
    Real rowDotVector(UInt i, const Real* x) const;
    void multiplyVector(const Real* x, Real* y) const;
    void maxOfVectorOverRow(const Real* x, Real* y) const;
    V rowSum(UInt i, V initial = V(0)) const;
    // Each row's sum is taken in the value type, then converted to Out.
    template <typename Out>
    void rowSums(Out* y, V initial = V(0)) const {
        for (UInt i = 0; i < nrows; ++i)
            y[i] = static_cast<Out>(rowSum(i, initial));
    }
    void colSums(V* y, V initial = V(0)) const;

    // Scaling and normalisation.
    void scaleRow(UInt i, V factor);
    void multiplyByScalar(V k);
    V normalizeRow(UInt i, V target = V(1));
    void pruneRowBelow(UInt i, V threshold);
    void normalizeColumns(V target = V(1));

    // Rows and columns.
    void addRowToRow(UInt a, UInt b);
    void addColToCol(UInt a, UInt b);
    void add(const SparseMatrix& other);
    void addDenseToRow(UInt i, const V* x);
    // The same in two steps, so that what may fail comes before anything changes: row i plus the
    // dense x[0..width), built in the work rows while the matrix stays as it is (a row at or beyond
    // nRows() is empty; width at least nCols(); no allocation after reserveShape for that width),
    // returns its length; then row i takes it, its arrays from spare when it grows (no allocation
    // while spare holds count entries, and nothing in between may use the work rows).
    UInt buildDenseSum(UInt i, const V* x, UInt width);
    void takeBuiltRow(UInt i, UInt count, SpareRow& spare);
    void rowMaxProducts(const Real* x, Real* y) const;
    void colArgMax(std::vector<std::pair<UInt, V>>& best) const;
    // The same, with seen as its work vector: no allocation while both have the capacity.
    void colArgMax(std::vector<std::pair<UInt, V>>& best, std::vector<char>& seen) const;

    // Whole-matrix transforms.
    void transpose(SparseMatrix& target) const;
    void plusTransposeCopy(SparseMatrix& target) const;
    void extractSubMatrix(const std::set<UInt>& rowSet, const std::set<UInt>& colSet, SparseMatrix<Real>& target) const;

    bool operator==(const SparseMatrix& o) const;
    bool operator!=(const SparseMatrix& o) const { return !(*this == o); }

protected:
    template <typename W>
    friend class SparseMatrix;

    using Rows = RowStorage<V>;
    using Rows::freeRow_;

    // Row tables for max(nrowsHint, 8) rows; the work rows come on first use.
    void allocate_(UInt nrowsHint);
    void deallocate_();
    void ensureScratch_(UInt n);
    // Frees the work rows; the next use makes them anew.
    void dropScratch_() noexcept;
    // Inserts (j, v) at the given position of row i; v is read before the row is re-allocated.
    void insertNonZero_(UInt i, UInt j, UInt position, V v);
    void setRowFromScratch_(UInt i, UInt count);
    // Row i takes the first count scratch entries in arrays of the spare's, which gets the row's old ones.
    void setRowFromScratch_(UInt i, UInt count, SpareRow& spare);
    // Row i takes the first count scratch entries, in its own storage when they fit.
    void storeRowFromScratch_(UInt i, UInt count);
    void storeRowFromScratch_(UInt i, UInt count, SpareRow& spare);
    // The entries of the dense values [begin, begin + len) that are not nearly zero, into the work
    // rows, which must hold len entries (begin may be valueScratch); returns their count.
    UInt gatherIntoScratch_(const V* begin, std::size_t len);
    void deleteRowsList_(const std::vector<UInt>& del);
    void deleteColsList_(const std::vector<UInt>& del);
    void swap_(SparseMatrix& o) noexcept;

    using Rows::blockEntries;
    using Rows::colBlock;
    using Rows::nnzr;
    using Rows::nrows;
    using Rows::nrows_max;
    using Rows::rowCols;
    using Rows::rowValues;
    using Rows::valueBlock;
    UInt ncols;
    // Work rows, allocated on first use with ncols elements, so that a text
    // that only declares many columns costs no memory.
    UInt* colScratch;
    V* valueScratch;
    UInt scratchSize_;
};

template <typename V>
template <typename W>
SparseMatrix<V>::SparseMatrix(const SparseMatrix<W>& other) : SparseMatrix(0, 0) {
    copy(other);
}

template <typename V>
template <typename W>
void SparseMatrix<V>::copy(const SparseMatrix<W>& other) {
    if (static_cast<const void*>(&other) == static_cast<const void*>(this)) return;
    const UInt onrows = other.nrows;
    const UInt nnz = other.nNonZeros();
    UInt hint = onrows > 0x7FFFFFFFu ? onrows : 2 * onrows;
    // Build into a fresh matrix so that a failed allocation leaves this one intact.
    SparseMatrix<V> tmp(0, 0);
    tmp.deallocate_();
    tmp.allocate_(hint);
    tmp.colBlock = new UInt[nnz];
    tmp.valueBlock = new V[nnz];
    tmp.blockEntries = nnz;
    std::size_t off = 0;
    for (UInt i = 0; i < onrows; ++i) {
        const UInt n = other.nnzr[i];
        tmp.nnzr[i] = n;
        if (n == 0) continue;
        UInt* c = tmp.colBlock + off;
        V* v = tmp.valueBlock + off;
        for (UInt k = 0; k < n; ++k) {
            c[k] = other.rowCols[i][k];
            v[k] = static_cast<V>(other.rowValues[i][k]);
        }
        tmp.rowCols[i] = c;
        tmp.rowValues[i] = v;
        off += n;
    }
    tmp.nrows = onrows;
    tmp.ncols = other.ncols;
    swap_(tmp);
}

template <typename V>
template <typename ColIt, typename ValIt>
UInt SparseMatrix<V>::addRow(ColIt colsBegin, ColIt colsEnd, ValIt valsBegin) {
    splitCompactRows();
    if (nrows >= nrows_max) reserveRows(nrows);
    const UInt idx = nrows;
    UInt n = 0;
    for (ColIt it = colsBegin; it != colsEnd; ++it)
        ++n;
    if (n > 0) {
        UInt* c = detail::allocArray<UInt>(n);
        V* v;
        try {
            v = detail::allocArray<V>(n);
        } catch (...) {
            delete[] c;
            throw;
        }
        // Two plain loops, so that rows given as arrays copy as blocks.
        UInt* cp = c;
        for (ColIt it = colsBegin; it != colsEnd; ++it)
            *cp++ = static_cast<UInt>(*it);
        V* vp = v;
        for (UInt k = 0; k < n; ++k, ++valsBegin)
            *vp++ = static_cast<V>(*valsBegin);
        rowCols[idx] = c;
        rowValues[idx] = v;
    }
    nnzr[idx] = n;
    ++nrows;
    return idx;
}

template <typename V>
template <typename RowOut, typename ColOut, typename ValOut>
void SparseMatrix<V>::listNonZeros(RowOut rows, ColOut cols, ValOut vals) const {
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        for (UInt k = 0; k < n; ++k) {
            *rows = i;
            ++rows;
            *cols = rowCols[i][k];
            ++cols;
            *vals = rowValues[i][k];
            ++vals;
        }
    }
}

extern template class SparseMatrix<UInt>;
extern template class SparseMatrix<Real>;

} // namespace hzm
