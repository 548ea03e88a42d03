#include "hzm/algorithms/CondProbTable.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <exception>
#include <istream>
#include <new>
#include <ostream>
#include <string>

#include "hzm/common/LoggingException.hpp"

namespace hzm {

namespace {

const char* const kFile = "CondProbTable";

// Makes failed reads raise while a state is read and gives the stream its own mask back on
// every path; setting a mask on a failed stream may itself raise, which must not escape here.
class ReadMaskGuard {
public:
    explicit ReadMaskGuard(std::istream& s) : s_(s), mask_(s.exceptions()), flags_(s.rdstate()) {
        s_.exceptions(std::ios::failbit | std::ios::badbit);
    }
    ~ReadMaskGuard() {
        try {
            s_.exceptions(mask_);
        } catch (...) {}
    }
    // The reader succeeded: the stream also gets its flags back.
    void restoreFlags() {
        s_.exceptions(std::ios::goodbit);
        s_.clear(flags_);
    }

private:
    std::istream& s_;
    std::ios::iostate mask_;
    std::ios::iostate flags_;
};

// n entries of a row folded into a, in their stored order; each contributes value x input.
template <class Op>
inline Real reduceEntries(UInt n, const UInt* c, const Real* v, const Real* x, Real a, Op op) {
    for (UInt k = 0; k < n; ++k)
        a = op(a, v[k] * x[c[k]]);
    return a;
}

// Four single-precision values side by side; each lane's arithmetic is that of one value alone.
typedef float Vec4 __attribute__((vector_size(16)));
typedef int32_t Mask4 __attribute__((vector_size(16)));

// The folds, on one value or on four lanes at once.
struct Sum {
    template <class T>
    T operator()(T a, T p) const {
        return a + p;
    }
};
struct Max {
    template <class T>
    T operator()(T a, T p) const {
        return p > a ? p : a;
    }
};

// Rows rows[0..N) folded side by side over the entries they all have, then each over its own;
// row r's entries begin at pos[r] and number len[r].
template <std::size_t N, class Op>
inline void foldSideBySide(const UInt* rows, const UInt* len, const UInt* pos, const UInt* c, const Real* v,
                           const Real* x, Real* y, Real init, Op op) {
    UInt common = len[rows[0]];
#pragma GCC unroll 4
    for (std::size_t j = 1; j < N; ++j)
        common = std::min(common, len[rows[j]]);
    const UInt* cs[N];
    const Real* vs[N];
    Real a[N];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < N; ++j) {
        cs[j] = c + pos[rows[j]];
        vs[j] = v + pos[rows[j]];
        a[j] = init;
    }
    for (UInt k = 0; k < common; ++k)
#pragma GCC unroll 4
        for (std::size_t j = 0; j < N; ++j)
            a[j] = op(a[j], vs[j][k] * x[cs[j][k]]);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < N; ++j)
        y[rows[j]] = reduceEntries(len[rows[j]] - common, cs[j] + common, vs[j] + common, x, a[j], op);
}

// Four quotients per instruction; each is the correctly rounded single-precision quotient, as
// one at a time would give. With zeroWhereDivisorZero a zero divisor gives 0 instead of 0/0.
void divide(const Real* a, const Real* b, Real* out, UInt n, bool zeroWhereDivisorZero) {
    UInt j = 0;
    const Vec4 zero = {0, 0, 0, 0};
    for (; j + 4 <= n; j += 4) {
        Vec4 va, vb;
        std::memcpy(&va, a + j, sizeof va);
        std::memcpy(&vb, b + j, sizeof vb);
        Vec4 q = va / vb;
        if (zeroWhereDivisorZero) {
            const Mask4 isZero = vb == zero;
            q = reinterpret_cast<Vec4>(reinterpret_cast<Mask4>(q) & ~isZero);
        }
        std::memcpy(out + j, &q, sizeof q);
    }
    for (; j < n; ++j)
        out[j] = zeroWhereDivisorZero && b[j] == Real(0) ? Real(0) : a[j] / b[j];
}

} // namespace

CondProbTable::CondProbTable(UInt hintNumCols) : hintNumCols_(hintNumCols), hintNumRows_(0), valid_(false) {}

CondProbTable::~CondProbTable() {}

void CondProbTable::grow(UInt rowsNeeded, UInt colsNeeded) {
    if (!table_) {
        // A new table has hintNumRows_ rows when that is not 0: its empty rows come with the resize.
        table_ = std::move(spareTable_);
        rowsNeeded = std::max(rowsNeeded, hintNumRows_);
        colSums_.clear();
        rowSums_.clear();
    }
    const UInt R = std::max(rowsNeeded, table_->nRows());
    const UInt C = std::max(colsNeeded, table_->nCols());
    if (R > table_->nRows() || C > table_->nCols()) {
        valid_ = false;
        flat_.valid = false;
        table_->resize(R, C, false);
        rowSums_.resize(R, Real(0));
        colSums_.resize(C, Real(0));
    }
}

SparseMatrix<Real>& CondProbTable::reserveShape(UInt row, UInt size, UInt& cols) {
    if (!table_ && !spareTable_) spareTable_.reset(new SparseMatrix<Real>(0, 0));
    SparseMatrix<Real>& t = table_ ? *table_ : *spareTable_;
    // The shape grow gives the table.
    const UInt rows = std::max(numRows(), row + 1);
    cols = std::max(std::max(size, hintNumCols_), numColumns());
    t.reserveShape(rows, cols);
    rowSums_.reserve(rows);
    colSums_.reserve(cols);
    padded_.reserve(cols);
    return t;
}

void CondProbTable::reserveUpdate(UInt row, UInt size, UInt nonZeros) {
    if (row >= maxDimension || size > maxDimension) return; // updateRow refuses these
    UInt cols = 0;
    const SparseMatrix<Real>& t = reserveShape(row, size, cols);
    const UInt64 entries = UInt64(row < t.nRows() ? t.nNonZerosOnRow(row) : 0) + nonZeros;
    spareRow_.reserve(UInt(std::min<UInt64>(entries, cols)));
}

void CondProbTable::updateRow(UInt row, const std::vector<Real>& distribution) {
    HZM_CHECK(row < maxDimension, kFile, 60)
        << "CondProbTable::updateRow() - "
        << "Row " << row << " - Should be < " << maxDimension;
    HZM_CHECK(distribution.size() <= maxDimension, kFile, 63)
        << "CondProbTable::updateRow() - "
        << "Distribution of " << distribution.size() << " values - Should have <= " << maxDimension;
    const UInt n = UInt(distribution.size());
    // Everything that may fail comes first: the new row is built, and room made for it, while the
    // table stays as it is.
    UInt ncols = 0;
    SparseMatrix<Real>& t = reserveShape(row, n, ncols);
    const Real* x = distribution.data();
    if (n < ncols) {
        padded_.resize(ncols);
        std::copy(distribution.begin(), distribution.end(), padded_.begin());
        std::fill(padded_.begin() + n, padded_.end(), Real(0));
        x = padded_.data();
    }
    const UInt count = t.buildDenseSum(row, x, ncols);
    // A row takes the spare's arrays only when it grows.
    if (count > (row < t.nRows() ? t.nNonZerosOnRow(row) : 0)) spareRow_.reserve(count);

    grow(row + 1, std::max(n, hintNumCols_));
    valid_ = false;
    table_->takeBuiltRow(row, count, spareRow_);
    refreshFlatRow(row);

    Real sum = 0;
    for (UInt j = 0; j < n; ++j) {
        colSums_[j] += distribution[j];
        sum += distribution[j];
    }
    rowSums_[row] += sum;
}

void CondProbTable::rebuildMaxTable() {
    valid_ = false;
    const UInt nrows = table_->nRows();
    const UInt ncols = table_->nCols();
    table_->colArgMax(best_, seen_);
    // Columns bucketed by their best row, each bucket ascending. Untouched columns go to row 0,
    // which a table without rows does not have.
    bucketEnd_.assign(std::size_t(nrows) + 1, 0);
    for (UInt j = 0; j < ncols; ++j)
        if (best_[j].first < nrows) ++bucketEnd_[best_[j].first + 1];
    for (UInt i = 0; i < nrows; ++i)
        bucketEnd_[i + 1] += bucketEnd_[i];
    bucketCols_.resize(ncols);
    for (UInt j = 0; j < ncols; ++j)
        if (best_[j].first < nrows) bucketCols_[bucketEnd_[best_[j].first]++] = j;
    // bucketEnd_[i] now ends bucket i.
    valid_ = true;
}

// Most rows of a category table hold two entries or fewer: those are folded from lists of their
// own, with no branch on a row's length. Longer rows of one length are folded four at a time,
// one row to a lane of one vector: a length's rows follow each other, so the loop's branch learns
// the length instead of missing at the end of nearly every row, and the four rows' entries lie
// interleaved, so each step loads four values at once.
template <class Op>
void CondProbTable::FlatRows::fold(const Real* x, Real* y, Real init, Op op) const {
    std::fill(y, y + pos.size(), Real(0));
    const UInt* c = cols.data();
    const Real* v = vals.data();
    const std::size_t n1 = oneRows.size();
    for (std::size_t k = 0; k < n1; ++k)
        y[oneRows[k]] = op(init, v[k] * x[c[k]]);
    c += n1;
    v += n1;
    const std::size_t n2 = twoRows.size();
    for (std::size_t k = 0; k < n2; ++k)
        y[twoRows[k]] = op(op(init, v[2 * k] * x[c[2 * k]]), v[2 * k + 1] * x[c[2 * k + 1]]);
    c += 2 * n2;
    v += 2 * n2;
    const std::size_t nq = quadRows.size();
    for (std::size_t q = 0; q < nq; q += 4) {
        const UInt* r = quadRows.data() + q;
        const UInt n = len[r[0]];
        Vec4 a = {init, init, init, init};
        for (UInt k = 0; k < n; ++k, c += 4, v += 4) {
            const Vec4 xs = {x[c[0]], x[c[1]], x[c[2]], x[c[3]]};
            Vec4 vs;
            std::memcpy(&vs, v, sizeof vs);
            a = op(a, vs * xs);
        }
        y[r[0]] = a[0];
        y[r[1]] = a[1];
        y[r[2]] = a[2];
        y[r[3]] = a[3];
    }
    // The rows left over have lengths of their own, close to each other's in their order: four
    // side by side where they all have enough entries to gain from it, else one by one, and the
    // last ones in a pair and alone.
    const UInt kSideBySide = 8;
    const UInt* r = longRows.data();
    const UInt* const rEnd = r + longRows.size();
    for (; rEnd - r >= 4; r += 4) {
        if (std::min(std::min(len[r[0]], len[r[1]]), std::min(len[r[2]], len[r[3]])) >= kSideBySide) {
            foldSideBySide<4>(r, len.data(), pos.data(), cols.data(), vals.data(), x, y, init, op);
        } else {
            for (std::size_t j = 0; j < 4; ++j)
                foldSideBySide<1>(r + j, len.data(), pos.data(), cols.data(), vals.data(), x, y, init, op);
        }
    }
    if (rEnd - r >= 2) {
        foldSideBySide<2>(r, len.data(), pos.data(), cols.data(), vals.data(), x, y, init, op);
        r += 2;
    }
    if (r < rEnd) foldSideBySide<1>(r, len.data(), pos.data(), cols.data(), vals.data(), x, y, init, op);
}

void CondProbTable::rebuildFlatRows() {
    flat_.valid = false;
    const SparseMatrix<Real>& m = *table_;
    const UInt nrows = m.nRows();
    std::size_t total = 0;
    flat_.oneRows.clear();
    flat_.twoRows.clear();
    flat_.quadRows.clear();
    flat_.longRows.clear();
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = m.nNonZerosOnRow(i);
        total += n;
        if (n == 1)
            flat_.oneRows.push_back(i);
        else if (n == 2)
            flat_.twoRows.push_back(i);
        else if (n > 2)
            flat_.longRows.push_back(i);
    }
    if (total > 0xFFFFFFFFu) throw std::bad_alloc(); // positions are 32-bit
    // The longer rows by length; of each length's rows, all but the last count mod 4 go four at a time.
    std::vector<UInt>& longer = flat_.longRows;
    std::sort(longer.begin(), longer.end(), [&m](UInt a, UInt b) {
        const UInt na = m.nNonZerosOnRow(a), nb = m.nNonZerosOnRow(b);
        return na != nb ? na < nb : a < b;
    });
    std::size_t left = 0;
    for (std::size_t b = 0; b < longer.size();) {
        const UInt n = m.nNonZerosOnRow(longer[b]);
        std::size_t e = b;
        while (e < longer.size() && m.nNonZerosOnRow(longer[e]) == n)
            ++e;
        const std::size_t fours = (e - b) / 4 * 4;
        flat_.quadRows.insert(flat_.quadRows.end(), longer.begin() + b, longer.begin() + b + fours);
        for (std::size_t k = b + fours; k < e; ++k)
            longer[left++] = longer[k];
        b = e;
    }
    longer.resize(left);
    flat_.cols.resize(total);
    flat_.vals.resize(total);
    flat_.pos.assign(nrows, 0);
    flat_.len.assign(nrows, 0);
    flat_.step.assign(nrows, 1);
    // Row i's entry k goes to pos[i] + k * step[i].
    UInt o = 0;
    const auto place = [&](UInt i, UInt at, UInt step) {
        const UInt n = m.nNonZerosOnRow(i);
        flat_.pos[i] = at;
        flat_.len[i] = n;
        flat_.step[i] = step;
        for (UInt k = 0; k < n; ++k) {
            flat_.cols[at + k * step] = m.colsOfRow(i)[k];
            flat_.vals[at + k * step] = m.valuesOfRow(i)[k];
        }
    };
    const auto placeEach = [&](const std::vector<UInt>& rows) {
        for (UInt i : rows) {
            place(i, o, 1);
            o += m.nNonZerosOnRow(i);
        }
    };
    placeEach(flat_.oneRows);
    placeEach(flat_.twoRows);
    for (std::size_t q = 0; q < flat_.quadRows.size(); q += 4) {
        for (UInt lane = 0; lane < 4; ++lane)
            place(flat_.quadRows[q + lane], o + lane, 4);
        o += 4 * m.nNonZerosOnRow(flat_.quadRows[q]);
    }
    placeEach(flat_.longRows);
    flat_.valid = true;
}

void CondProbTable::refreshFlatRow(UInt row) {
    if (!flat_.valid) return;
    const SparseMatrix<Real>& m = *table_;
    const UInt n = m.nNonZerosOnRow(row);
    const UInt o = flat_.pos[row], step = flat_.step[row];
    bool same = n == flat_.len[row];
    for (UInt k = 0; same && k < n; ++k)
        same = flat_.cols[o + k * step] == m.colsOfRow(row)[k];
    if (!same) {
        flat_.valid = false;
        return;
    }
    for (UInt k = 0; k < n; ++k)
        flat_.vals[o + k * step] = m.valuesOfRow(row)[k];
}

void CondProbTable::reserveInference(UInt row, UInt size, UInt nonZeros, UInt inferenceType) {
    // The shape updateRow gives the table, and at most its entries.
    const std::size_t rows = std::max(std::size_t(numRows()), std::size_t(row) + 1);
    const std::size_t cols = std::max(std::max(numColumns(), hintNumCols_), size);
    const std::size_t entries = std::size_t(table_ ? table_->nNonZeros() : 0) + nonZeros;
    if (inferenceType == maxProp) {
        best_.reserve(cols);
        seen_.reserve(cols);
        bucketEnd_.reserve(rows + 1);
        bucketCols_.reserve(cols);
        return;
    }
    if (inferenceType == sumProp) scaled_.reserve(cols);
    flat_.cols.reserve(entries);
    flat_.vals.reserve(entries);
    for (std::vector<UInt>* v :
         {&flat_.pos, &flat_.len, &flat_.step, &flat_.oneRows, &flat_.twoRows, &flat_.quadRows, &flat_.longRows})
        v->reserve(rows);
}

void CondProbTable::inferRow(const std::vector<Real>& distribution, std::vector<Real>& y, UInt inferenceType) {
    HZM_CHECK(table_ != nullptr, kFile, 101)
        << "CondProbTable::inferRow() - "
        << "No table: nothing learned or loaded yet";
    const UInt nrows = table_->nRows();
    const UInt ncols = table_->nCols();
    HZM_CHECK(distribution.size() >= ncols, kFile, 104)
        << "CondProbTable::inferRow() - "
        << "Distribution of " << distribution.size() << " values for " << ncols << " columns";
    HZM_CHECK(y.size() >= nrows, kFile, 107)
        << "CondProbTable::inferRow() - "
        << "Output of " << y.size() << " values for " << nrows << " rows";
    const Real* d = distribution.data();
    Real* out = y.data();
    switch (inferenceType) {
    case maxProp:
        if (!valid_) rebuildMaxTable();
        for (UInt i = 0, k = 0; i < nrows; ++i) {
            Real m = 0;
            for (; k < bucketEnd_[i]; ++k)
                if (d[bucketCols_[k]] > m) m = d[bucketCols_[k]];
            out[i] = m;
        }
        break;
    case sumProp:
        // d[j] / column sum; untouched columns divide by 0, but no entry multiplies them.
        scaled_.resize(ncols);
        divide(d, colSums_.data(), scaled_.data(), ncols, false);
        if (!flat_.valid) rebuildFlatRows();
        flat_.fold(scaled_.data(), out, Real(0), Sum());
        break;
    case 2:
        if (!flat_.valid) rebuildFlatRows();
        flat_.fold(d, out, -FLT_MAX, Max());
        break;
    case 3:
        if (!flat_.valid) rebuildFlatRows();
        flat_.fold(d, out, Real(0), Sum());
        // A row whose sum is 0 (an empty row) scores 0, not 0/0.
        divide(out, rowSums_.data(), out, nrows, true);
        break;
    default:
        HZM_THROW(kFile, 140) << "CondProbTable::inferRow() - "
                              << "Unknown inference type " << inferenceType;
    }
}

void CondProbTable::saveState(std::ostream& state) const {
    HZM_CHECK(state.good(), kFile, 160)
        << "CondProbTable::saveState() - "
        << "- Bad stream";
    state << "CondProbTable.V1 ";
    if (table_) {
        state << "1 " << table_->nCols() << " ";
        table_->toCSR(state);
        state << " ";
    } else {
        state << "0 " << hintNumCols_ << " " << hintNumRows_ << " ";
    }
}

void CondProbTable::readState(std::istream& state) {
    HZM_CHECK(state.good(), kFile, 180)
        << "CondProbTable::readState() - "
        << "- Bad stream";
    ReadMaskGuard guard(state);

    std::string tag;
    try {
        state >> tag;
    } catch (const std::ios::failure&) {
        tag.clear(); // an empty or unreadable text has no tag
    }
    if (tag != "CondProbTable.V1")
        HZM_THROW(kFile, 190) << "CondProbTable::readState() - "
                              << "Invalid state specified";

    table_.reset();
    valid_ = false;
    flat_.valid = false;
    // The sums belong to the deleted table; a later first row must not add to them.
    rowSums_.clear();
    colSums_.clear();

    std::unique_ptr<SparseMatrix<Real>> table;
    UInt numCols = 0, numRows = 0;
    try {
        bool hasTable = false;
        state >> hasTable;
        state >> numCols;
        HZM_CHECK(numCols <= maxDimension, kFile, 205)
            << "CondProbTable::readState() - "
            << "Invalid number of columns: " << numCols << " - Should be <= " << maxDimension;
        if (hasTable) {
            table.reset(new SparseMatrix<Real>(0, numCols));
            table->fromCSR(state, false);
            HZM_CHECK(table->nCols() <= maxDimension, kFile, 211)
                << "CondProbTable::readState() - "
                << "Invalid number of table columns: " << table->nCols() << " - Should be <= " << maxDimension;
        } else {
            state >> numRows;
            HZM_CHECK(numRows <= maxDimension, kFile, 216)
                << "CondProbTable::readState() - "
                << "Invalid number of rows: " << numRows << " - Should be <= " << maxDimension;
            // The first row learned makes a table of this shape: its cells are bounded as each side is.
            HZM_CHECK(UInt64(numRows) * numCols <= maxDimension, kFile, 218)
                << "CondProbTable::readState() - "
                << "Invalid number of cells: " << numRows << " x " << numCols << " - Should be <= " << maxDimension;
        }
    } catch (const std::exception& e) {
        HZM_THROW(kFile, 221) << "CondProbTable::readState() - "
                              << "Error reading from stream: " << e.what();
    }

    // With a table the hint is its column count, whatever the text put before it.
    hintNumCols_ = table ? table->nCols() : numCols;
    if (table) {
        rowSums_.resize(table->nRows());
        colSums_.resize(table->nCols());
        table->rowSums(rowSums_.data(), Real(0));
        table->colSums(colSums_.data(), Real(0));
        table_ = std::move(table);
    } else {
        hintNumRows_ = numRows;
    }
    guard.restoreFlags();
}

} // namespace hzm
