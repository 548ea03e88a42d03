#pragma once
// Matrix of 0/1 rows: each row is the ascending list of its column indices.
// With a non-zero rowLength, identical rows are merged through a map from row
// content to (row index, count).

#include <iosfwd>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "hzm/common/Types.hpp"
#include "hzm/math/RowStorage.hpp"

namespace hzm {

class SparseMatrix01 : private RowStorage<void> {
public:
    // Orders rows lexicographically over their first rowLength indices.
    struct RowLess {
        explicit RowLess(UInt len = 0) : rowLength(len) {}
        bool operator()(const UInt* a, const UInt* b) const {
            for (UInt k = 0; k < rowLength; ++k) {
                if (a[k] != b[k]) return a[k] < b[k];
            }
            return false;
        }
        UInt rowLength;
    };
    typedef std::map<const UInt*, std::pair<UInt, UInt>, RowLess> RowMap;

    SparseMatrix01(UInt ncols, UInt hint, UInt rowLength);
    ~SparseMatrix01();
    SparseMatrix01(const SparseMatrix01&) = delete;
    SparseMatrix01& operator=(const SparseMatrix01&) = delete;

    UInt nRows() const { return nrows; }
    UInt nCols() const { return ncols; }
    UInt nRowsMax() const { return nrows_max; }
    UInt getRowLength() const { return rowLength; }
    UInt nNonZeros() const;
    UInt nNonZerosOnRow(UInt i) const { return nzr_[i]; }
    const UInt* colsOfRow(UInt i) const { return rowCols[i]; }
    bool isCompactStorage() const { return isCompact; }
    const RowMap& getRowMap() const { return rowMap; }

    // Work row of ncols indices where callers assemble a row before adding it.
    UInt* getColScratch();

    UInt appendRow(UInt count, const UInt* indices);
    // With rowLength non-zero, count must equal rowLength.
    UInt addRow(UInt count, const UInt* indices);
    // Takes back the addRow (or appendRow) that gave row i, while nothing else has changed the
    // matrix since: the row's count goes down, and the row goes where the add appended it.
    void takeBackAdd(UInt i) noexcept;
    void compact();
    // Gives every row its own array; running out of memory leaves the matrix as it was.
    void splitCompactRows();
    template <typename It>
    void deleteRows(It begin, It end) {
        std::vector<UInt> del(begin, end);
        deleteRowsList_(del);
    }
    // Deletes the rows counted fewer than threshold times; running out of memory deletes none.
    void deleteRowsBelowCount(UInt threshold, std::vector<std::pair<UInt, UInt>>& deleted);
    std::vector<UInt> getRowCounts() const;
    std::vector<std::pair<UInt, UInt>> getRowCountPairs() const;

    void rowSumsOf(const Real* x, Real* y) const;
    void rowProductsOf(const Real* x, Real* y) const;
    void maxOfVectorOverRow(const Real* x, Real* y) const;

    std::ostream& toCSR(std::ostream& out) const;
    std::ostream& toValuedCSR(std::ostream& out) const;
    std::istream& fromCSR(std::istream& inStreamParam);

private:
    void allocate_(UInt hint, UInt ncols_);
    void deallocate_();
    void deleteRowsList_(const std::vector<UInt>& del);
    // An appended row in two steps: what may fail (room in the tables, the row's array), then
    // taking the row, which cannot.
    std::unique_ptr<UInt[]> prepareAppend_(UInt count, const UInt* indices);
    UInt takeRow_(std::unique_ptr<UInt[]> row, UInt count) noexcept;
    // Map entries of the rows in row-index order.
    std::vector<std::pair<UInt, UInt>> entriesByRow_() const;

    UInt ncols;
    UInt*& nzr_ = nnzr; // the row counts under this class's own name
    UInt* colScratch;   // allocated on first use
    bool isCompact;
    UInt rowLength;
    RowMap rowMap;
};

} // namespace hzm
