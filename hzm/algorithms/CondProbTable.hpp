// hzm::CondProbTable: the category mapper of the supervised top node. Learning adds a distribution
// over columns (coincidences) to the row of a category, so the table holds joint counts with the
// sum of every row and column; inference turns a distribution over columns into one score per row.
//
// Inference types: 0 maxProp (largest input among the columns whose maximum lies in the row),
// 1 sumProp (sum of entry x input / column sum), 2 (largest entry x input), 3 (sum of entry x input,
// divided by the row sum; a row whose sum is 0 scores 0).
//
// Saved as the "CondProbTable.V1" text. A loaded table may have at most maxDimension rows and
// columns: every count the reader takes from a text sizes dense vectors here or in the node.
#ifndef HZM_ALGORITHMS_CONDPROBTABLE_HPP
#define HZM_ALGORITHMS_CONDPROBTABLE_HPP

#include <iosfwd>
#include <memory>
#include <vector>

#include "hzm/common/Types.hpp"
#include "hzm/math/SparseMatrix.hpp"

namespace hzm {

class CondProbTable {
public:
    enum InferenceType { maxProp = 0, sumProp = 1 };
    // Far beyond any table a node learns (columns are coincidences, rows categories).
    static constexpr UInt maxDimension = 1u << 22;

    explicit CondProbTable(UInt hintNumCols = 0);
    virtual ~CondProbTable();
    CondProbTable(const CondProbTable&) = delete;
    CondProbTable& operator=(const CondProbTable&) = delete;

    // Adds the distribution to the row; the table grows to cover both. Columns the distribution
    // does not reach count as 0. Makes every allocation before it changes anything, so one that
    // fails leaves the table as it was; after reserveUpdate for it, it allocates nothing.
    void updateRow(UInt row, const std::vector<Real>& distribution);
    // Room for an updateRow of row with a distribution of at most size values, at most nonZeros of
    // them not nearly zero, so that a caller can make every allocation before it changes anything.
    void reserveUpdate(UInt row, UInt size, UInt nonZeros);
    // y[i] for every row; distribution must cover numColumns() values, y numRows() values.
    void inferRow(const std::vector<Real>& distribution, std::vector<Real>& y, UInt inferenceType);
    // Room for an updateRow of row with a distribution of size values, at most nonZeros of them
    // non-zero: the inferRow of inferenceType after it then allocates nothing, so that a caller
    // can make every allocation before it changes anything.
    void reserveInference(UInt row, UInt size, UInt nonZeros, UInt inferenceType);

    void saveState(std::ostream& state) const;
    void readState(std::istream& state);

    bool hasTable() const { return table_ != nullptr; }
    // Null before the first updateRow or loaded table.
    const SparseMatrix<Real>* getTable() const { return table_.get(); }
    // The table's shape, or the hints while there is no table.
    UInt numRows() const { return table_ ? table_->nRows() : hintNumRows_; }
    UInt numColumns() const { return table_ ? table_->nCols() : hintNumCols_; }
    UInt getHintNumCols() const { return hintNumCols_; }
    UInt getHintNumRows() const { return hintNumRows_; }
    const std::vector<Real>& getRowSums() const { return rowSums_; }
    const std::vector<Real>& getColSums() const { return colSums_; }

private:
    // Inference's copy of table_, built when a type that sums or maximises products first needs
    // it after the table's shape or a row's columns changed. Entries are grouped by the length of
    // their row: the rows of one entry, then those of two, each group in row order; then rows of
    // more than two four at a time, four of one length with their entries interleaved (entry k of
    // the four, then entry k + 1), by length; then the other longer rows. Row i's entry k lies at
    // pos[i] + k * step[i] (step 4 for the rows four at a time) and it has len[i] entries.
    struct FlatRows {
        std::vector<UInt> cols;
        std::vector<Real> vals;
        std::vector<UInt> pos;
        std::vector<UInt> len;
        std::vector<UInt> step;
        std::vector<UInt> oneRows;
        std::vector<UInt> twoRows;
        std::vector<UInt> quadRows;
        std::vector<UInt> longRows;
        bool valid = false;

        // y[i] = row i's products folded from init in its stored order, 0 for a row without entries.
        template <class Op>
        void fold(const Real* x, Real* y, Real init, Op op) const;
    };

    void grow(UInt rowsNeeded, UInt colsNeeded);
    // Room for the shape an update of row with size values gives the table (cols: its columns),
    // in the table or, while there is none, in the spare one; returns that matrix.
    SparseMatrix<Real>& reserveShape(UInt row, UInt size, UInt& cols);
    void rebuildMaxTable();
    void rebuildFlatRows();
    // After row has changed: its values go into the copy in place when its columns are the
    // same, else the copy is dropped until the next inference.
    void refreshFlatRow(UInt row);

    UInt hintNumCols_;
    UInt hintNumRows_;
    std::unique_ptr<SparseMatrix<Real>> table_;
    // While there is no table: the empty one the first updateRow takes, made by reserveUpdate.
    std::unique_ptr<SparseMatrix<Real>> spareTable_;
    // The arrays the updated row takes when it grows.
    SparseMatrix<Real>::SpareRow spareRow_;
    // maxProp's copy: the columns whose largest entry lies in row i are
    // bucketCols_[i == 0 ? 0 : bucketEnd_[i - 1], bucketEnd_[i]), ascending; valid_ says it is current.
    bool valid_;
    std::vector<Real> rowSums_;
    std::vector<Real> colSums_;
    FlatRows flat_;
    // Work vectors kept between calls so that learning and inference do not allocate.
    std::vector<Real> padded_;
    std::vector<Real> scaled_;
    std::vector<std::pair<UInt, Real>> best_;
    std::vector<char> seen_;
    std::vector<UInt> bucketEnd_;
    std::vector<UInt> bucketCols_;
};

} // namespace hzm

#endif
