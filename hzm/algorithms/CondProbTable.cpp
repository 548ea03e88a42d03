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

struct Sum {
    Real operator()(Real a, Real p) const { return a + p; }
};
struct Max {
    Real operator()(Real a, Real p) const { return p > a ? p : a; }
};

// Four quotients per instruction; each is the correctly rounded single-precision quotient, as
// one at a time would give. With zeroWhereDivisorZero a zero divisor gives 0 instead of 0/0.
typedef float Vec4 __attribute__((vector_size(16)));
typedef int32_t Mask4 __attribute__((vector_size(16)));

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
        if (hintNumRows_ != 0)
            table_.reset(new SparseMatrix<Real>(hintNumRows_, colsNeeded));
        else
            table_.reset(new SparseMatrix<Real>(0, 0));
        colSums_.resize(table_->nCols(), Real(0));
        rowSums_.resize(table_->nRows(), Real(0));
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

void CondProbTable::updateRow(UInt row, const std::vector<Real>& distribution) {
    HZM_CHECK(row < maxDimension, kFile, 60)
        << "CondProbTable::updateRow() - "
        << "Row " << row << " - Should be < " << maxDimension;
    HZM_CHECK(distribution.size() <= maxDimension, kFile, 63)
        << "CondProbTable::updateRow() - "
        << "Distribution of " << distribution.size() << " values - Should have <= " << maxDimension;
    const UInt n = UInt(distribution.size());
    grow(row + 1, std::max(n, hintNumCols_));
    valid_ = false;

    const UInt ncols = table_->nCols();
    const Real* x = distribution.data();
    if (n < ncols) {
        padded_.resize(ncols);
        std::copy(distribution.begin(), distribution.end(), padded_.begin());
        std::fill(padded_.begin() + n, padded_.end(), Real(0));
        x = padded_.data();
    }
    // A row left half changed by a failed allocation must not be inferred from a stale copy.
    const bool flatWasValid = flat_.valid;
    flat_.valid = false;
    table_->addDenseToRow(row, x);
    flat_.valid = flatWasValid;
    refreshFlatRow(row);

    Real sum = 0;
    for (UInt j = 0; j < n; ++j) {
        colSums_[j] += distribution[j];
        sum += distribution[j];
    }
    rowSums_[row] += sum;
}

void CondProbTable::rebuildMaxTable() {
    table01_.reset();
    const UInt nrows = table_->nRows();
    const UInt ncols = table_->nCols();
    table_->colArgMax(best_);
    std::unique_ptr<SparseMatrix01> t(new SparseMatrix01(ncols, 1, 0));
    // Columns bucketed by their best row, each bucket ascending. Untouched columns go to row 0,
    // which a table without rows does not have.
    bucketStart_.assign(std::size_t(nrows) + 1, 0);
    for (UInt j = 0; j < ncols; ++j)
        if (best_[j].first < nrows) ++bucketStart_[best_[j].first + 1];
    for (UInt i = 0; i < nrows; ++i)
        bucketStart_[i + 1] += bucketStart_[i];
    bucketCols_.resize(ncols);
    for (UInt j = 0; j < ncols; ++j)
        if (best_[j].first < nrows) bucketCols_[bucketStart_[best_[j].first]++] = j;
    // bucketStart_[i] now ends bucket i.
    UInt begin = 0;
    for (UInt i = 0; i < nrows; ++i) {
        const UInt end = bucketStart_[i];
        t->appendRow(end - begin, bucketCols_.data() + begin);
        begin = end;
    }
    table01_ = std::move(t);
    valid_ = true;
}

// Most rows of a category table hold two entries or fewer: those are folded from lists
// of their own, with no branch on a row's length, and only the longer rows loop over entries,
// four side by side where they are long enough to gain from it.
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
    c = cols.data();
    v = vals.data();
    const UInt kSideBySide = 8; // shorter rows gain less than the set-up costs
    const std::size_t nl = longRows.size();
    std::size_t l = 0;
    for (; l + 4 <= nl; l += 4) {
        const UInt r0 = longRows[l], r1 = longRows[l + 1], r2 = longRows[l + 2], r3 = longRows[l + 3];
        const UInt n0 = len[r0], m1 = len[r1], m2 = len[r2], m3 = len[r3];
        const UInt *c0 = c + pos[r0], *c1 = c + pos[r1], *c2 = c + pos[r2], *c3 = c + pos[r3];
        const Real *v0 = v + pos[r0], *v1 = v + pos[r1], *v2 = v + pos[r2], *v3 = v + pos[r3];
        const UInt common = std::min(std::min(n0, m1), std::min(m2, m3));
        if (common < kSideBySide) {
            y[r0] = reduceEntries(n0, c0, v0, x, init, op);
            y[r1] = reduceEntries(m1, c1, v1, x, init, op);
            y[r2] = reduceEntries(m2, c2, v2, x, init, op);
            y[r3] = reduceEntries(m3, c3, v3, x, init, op);
            continue;
        }
        Real a0 = init, a1 = init, a2 = init, a3 = init;
        for (UInt k = 0; k < common; ++k) {
            a0 = op(a0, v0[k] * x[c0[k]]);
            a1 = op(a1, v1[k] * x[c1[k]]);
            a2 = op(a2, v2[k] * x[c2[k]]);
            a3 = op(a3, v3[k] * x[c3[k]]);
        }
        y[r0] = reduceEntries(n0 - common, c0 + common, v0 + common, x, a0, op);
        y[r1] = reduceEntries(m1 - common, c1 + common, v1 + common, x, a1, op);
        y[r2] = reduceEntries(m2 - common, c2 + common, v2 + common, x, a2, op);
        y[r3] = reduceEntries(m3 - common, c3 + common, v3 + common, x, a3, op);
    }
    for (; l < nl; ++l) {
        const UInt r = longRows[l];
        y[r] = reduceEntries(len[r], c + pos[r], v + pos[r], x, init, op);
    }
}

void CondProbTable::rebuildFlatRows() {
    flat_.valid = false;
    const SparseMatrix<Real>& m = *table_;
    const UInt nrows = m.nRows();
    std::size_t total = 0;
    flat_.oneRows.clear();
    flat_.twoRows.clear();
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
    flat_.cols.resize(total);
    flat_.vals.resize(total);
    flat_.pos.assign(nrows, 0);
    flat_.len.assign(nrows, 0);
    UInt o = 0;
    for (const std::vector<UInt>* group : {&flat_.oneRows, &flat_.twoRows, &flat_.longRows}) {
        for (UInt i : *group) {
            const UInt n = m.nNonZerosOnRow(i);
            flat_.pos[i] = o;
            flat_.len[i] = n;
            std::copy(m.colsOfRow(i), m.colsOfRow(i) + n, flat_.cols.begin() + o);
            std::copy(m.valuesOfRow(i), m.valuesOfRow(i) + n, flat_.vals.begin() + o);
            o += n;
        }
    }
    flat_.valid = true;
}

void CondProbTable::refreshFlatRow(UInt row) {
    if (!flat_.valid) return;
    const SparseMatrix<Real>& m = *table_;
    const UInt n = m.nNonZerosOnRow(row);
    const UInt o = flat_.pos[row];
    if (n != flat_.len[row] || !std::equal(m.colsOfRow(row), m.colsOfRow(row) + n, flat_.cols.begin() + o)) {
        flat_.valid = false;
        return;
    }
    std::copy(m.valuesOfRow(row), m.valuesOfRow(row) + n, flat_.vals.begin() + o);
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
        table01_->maxOfVectorOverRow(d, out);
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
