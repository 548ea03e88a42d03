/*
 * Stores a 0/1 matrix as one ascending list of column indices per row, kept in the row tables of
 * the RowStorage base. With a non-zero rowLength, addRow merges identical rows through rowMap,
 * which maps a pointer to a stored row's indices to that row's index and the number of times it
 * was added. Adding a row has two steps: prepareAppend_ does what may throw, then takeRow_ cannot
 * fail. compact packs all rows into one block, and splitCompactRows gives each row its own array
 * again; both rebuild rowMap's keys so they point at the current arrays. toCSR and fromCSR write
 * and read a text payload behind a "csr01" tag and its byte count, and fromCSR ends by compacting.
 */
#include "hzm/math/SparseMatrix01.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <string>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemParser.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/TextTokens.hpp"

// The checks keep their conditions as written, tautological parts included.
#pragma GCC diagnostic ignored "-Wtype-limits"

namespace hzm {

namespace {

using text::putUInt;

// Writes the tag, a space and the payload's size, then the payload itself; fromCSR reads them back
// in the same order: tag word, byte count, then a parser over that many bytes.
inline void writeWithHeader(std::ostream& out, const char* tag, const std::string& payload) {
    std::string head(tag);
    head.push_back(' ');
    putUInt(head, payload.size());
    out.write(head.data(), std::streamsize(head.size()));
    out.write(payload.data(), std::streamsize(payload.size()));
}

// The label argument is unused. v starts at 0, so a get that writes nothing yields 0.
inline UInt getUInt(MemParser& p, const char*) {
    UInt v = 0;
    p.get(v);
    return v;
}

} // namespace

// rowMap's comparator gets rowLength_, so rows are ordered and matched on their first rowLength_
// indices only.
SparseMatrix01::SparseMatrix01(UInt ncols_, UInt hint, UInt rowLength_)
    : ncols(0), colScratch(nullptr), isCompact(false), rowLength(rowLength_), rowMap(RowLess(rowLength_)) {
    UInt ncols = ncols_;
    // A zero column count is rejected before anything is allocated.
    HZM_CHECK(ncols > 0, "SparseMatrix01", 71)
        << "SparseMatrix01::SparseMatrix01(ncols, hint): "
        << "Invalid number of columns: " << ncols << " - Should be > 0";
    allocate_(hint, ncols);
}

SparseMatrix01::~SparseMatrix01() {
    deallocate_();
    rowMap.clear();
}

// Any std::exception from the base's allocation becomes a logged throw that carries the requested
// sizes. ncols is set only after allocation succeeds.
void SparseMatrix01::allocate_(UInt hint, UInt ncols_) {
    try {
        allocateRows_(hint);
    } catch (const std::exception&) {
        HZM_THROW("SparseMatrix01", 103)
            << "SparseMatrix01::allocate_(): "
            << "Could not allocate enough memory:"
            << " nrows_max = " << hint << " ncols = " << ncols_;
    }
    ncols = ncols_;
    colScratch = nullptr;
}

// A null nzr_ means no tables were allocated, so there is nothing to release.
void SparseMatrix01::deallocate_() {
    if (!nzr_) return;
    releaseRows_();
    delete[] colScratch;
    colScratch = nullptr;
    isCompact = false;
    ncols = 0;
}

// Allocated and zero-filled only on the first call; later calls return the array with whatever
// callers left in it.
UInt* SparseMatrix01::getColScratch() {
    if (!colScratch) {
        colScratch = detail::allocArray<UInt>(ncols);
        std::fill(colScratch, colScratch + ncols, UInt(0));
    }
    return colScratch;
}

UInt SparseMatrix01::nNonZeros() const {
    UInt n = 0;
    for (UInt i = 0; i < nrows; ++i)
        n += nzr_[i];
    return n;
}

// A compact matrix is split first, because the new row gets an array of its own. The tables double
// once nrows + 1 reaches nrows_max, with at least 8 slots and 0xFFFFFFFF once doubling would pass
// 32 bits. For example, nrows_max 8 and nrows 7 give new tables of 16.
std::unique_ptr<UInt[]> SparseMatrix01::prepareAppend_(UInt count, const UInt* indices) {
    if (isCompact) splitCompactRows();
    // Tables freed by a read that could not make new ones grow back to the 8 slots of a new matrix.
    if (nrows_max <= nrows + 1)
        growRowTables_(std::max(nrows_max > 0x7FFFFFFFu ? 0xFFFFFFFFu : 2 * nrows_max, UInt(8)));
    // If this allocation throws, no row has been added yet.
    std::unique_ptr<UInt[]> row(detail::allocArray<UInt>(count));
    std::copy(indices, indices + count, row.get());
    return row;
}

// rowCols takes ownership of the array. The index returned is the row's index before nrows is
// incremented. prepareAppend_ has already made room, so nothing here can fail.
UInt SparseMatrix01::takeRow_(std::unique_ptr<UInt[]> row, UInt count) noexcept {
    rowCols[nrows] = row.release();
    nzr_[nrows] = count;
    return nrows++;
}

// Adds no map entry and never merges, whatever rowLength is.
UInt SparseMatrix01::appendRow(UInt count, const UInt* indices) {
    return takeRow_(prepareAppend_(count, indices), count);
}

// With rowLength 0 the row is appended without merging.
UInt SparseMatrix01::addRow(UInt count, const UInt* indices) {
    if (rowLength == 0) return appendRow(count, indices);
    HZM_CHECK(count == rowLength, "SparseMatrix01", 160)
        << "SparseMatrix01::addRow(): "
        << "Invalid row length: " << count << " - Should be " << rowLength;
    // The lookup compares the first rowLength entries of indices with the stored rows. Adding {1,
    // 4} twice with rowLength 2 returns the same index both times, and that row's count becomes 2.
    RowMap::iterator it = rowMap.find(indices);
    if (it != rowMap.end()) {
        ++it->second.second;
        return it->second.first;
    }
    // The row's map entry is made before the row is taken: no row is stored without one.
    std::unique_ptr<UInt[]> row = prepareAppend_(count, indices);
    // The key points into the row's own array, which takeRow_ then stores in rowCols. If insert
    // throws, the unique_ptr frees the array.
    rowMap.insert(std::make_pair(static_cast<const UInt*>(row.get()), std::make_pair(nrows, UInt(1))));
    return takeRow_(std::move(row), count);
}

// An index past the last row is ignored.
void SparseMatrix01::takeBackAdd(UInt i) noexcept {
    if (i >= nrows) return;
    RowMap::iterator it = rowMap.end();
    if (rowLength != 0) {
        it = rowMap.find(rowCols[i]);
        if (it == rowMap.end()) return;
        // A merged row that was added more than once only loses one count.
        if (it->second.second > 1) {
            --it->second.second;
            return;
        }
    }
    // An appended row is the last one, with an array of its own.
    if (i + 1 != nrows || isCompact) return;
    if (it != rowMap.end()) rowMap.erase(it);
    // The array is freed after its map entry is erased, since the entry's key points into it.
    delete[] rowCols[i];
    rowCols[i] = nullptr;
    nzr_[i] = 0;
    --nrows;
}

// Rows that have no map entry get (0, 0); entries whose index is not below nrows are skipped.
std::vector<std::pair<UInt, UInt>> SparseMatrix01::entriesByRow_() const {
    std::vector<std::pair<UInt, UInt>> entries(nrows, std::make_pair(UInt(0), UInt(0)));
    for (RowMap::const_iterator it = rowMap.begin(); it != rowMap.end(); ++it)
        if (it->second.first < nrows) entries[it->second.first] = it->second;
    return entries;
}

// With no rows there is nothing to pack, so only the flag is set.
void SparseMatrix01::compact() {
    if (nrows == 0) {
        isCompact = true;
        return;
    }
    // The total is summed in size_t so that it cannot wrap the way a UInt sum could.
    std::size_t total = 0;
    for (UInt i = 0; i < nrows; ++i)
        total += nzr_[i];
    // The block and the map keyed by it are built aside: running out of memory on the way leaves
    // the rows and the map as they were.
    std::unique_ptr<UInt[]> block(detail::allocArray<UInt>(total));
    // starts holds each row's offset in the block. Rows of 2 and 3 indices give starts 0 and 2,
    // and a total of 5.
    std::vector<std::size_t> starts(nrows);
    std::size_t off = 0;
    for (UInt i = 0; i < nrows; ++i) {
        std::copy(rowCols[i], rowCols[i] + nzr_[i], block.get() + off);
        starts[i] = off;
        off += nzr_[i];
    }
    // The new map has the same entries, keyed by pointers into the new block.
    RowMap map(rowMap.key_comp());
    if (rowLength != 0) {
        const std::vector<std::pair<UInt, UInt>> entries = entriesByRow_();
        for (UInt i = 0; i < nrows; ++i)
            map.insert(std::make_pair(static_cast<const UInt*>(block.get() + starts[i]), entries[i]));
    }
    // A matrix that is already packed frees its old block; otherwise each row's own array is
    // freed.
    if (colBlock)
        delete[] colBlock;
    else
        for (UInt i = 0; i < nrows; ++i)
            delete[] rowCols[i];
    for (UInt i = 0; i < nrows; ++i)
        rowCols[i] = block.get() + starts[i];
    colBlock = block.release();
    blockEntries = total;
    // The old map is swapped away and destroyed without comparing its keys, which point at freed
    // arrays.
    if (rowLength != 0) rowMap.swap(map);
    isCompact = true;
}

void SparseMatrix01::splitCompactRows() {
    if (!isCompact) return;
    // The map is built aside on the block's rows, and its nodes move to the split rows without
    // allocating: running out of memory leaves the compact rows and their map as they were.
    RowMap map(rowMap.key_comp());
    std::vector<std::pair<RowMap::iterator, UInt>> rowOfNode; // each node of map and its row
    if (rowLength != 0) {
        const std::vector<std::pair<UInt, UInt>> entries = entriesByRow_();
        rowOfNode.reserve(nrows);
        for (UInt i = 0; i < nrows; ++i) {
            const std::pair<RowMap::iterator, bool> r =
                map.insert(std::make_pair(static_cast<const UInt*>(rowCols[i]), entries[i]));
            // Insert fails only when two rows share the same first rowLength indices. Only the
            // first of those rows gets a node to rekey.
            if (r.second) rowOfNode.push_back(std::make_pair(r.first, i));
        }
    }
    splitBlocks_(true);
    if (rowLength != 0) {
        // The block is gone: the nodes are taken out by position and keyed by the new rows,
        // whose contents, and so whose order, are the same.
        RowMap rekeyed(rowMap.key_comp());
        for (std::size_t k = 0; k < rowOfNode.size(); ++k) {
            // extract keeps the node's memory, so rekeying allocates nothing.
            RowMap::node_type node = map.extract(rowOfNode[k].first);
            node.key() = rowCols[rowOfNode[k].second];
            rekeyed.insert(std::move(node));
        }
        rowMap.swap(rekeyed);
    }
    isCompact = false;
}

// Splits first so that every row has its own array. The callback erases row j's map entry only
// when the found key is row j's own array, so an equal row stored at another index keeps its
// entry.
void SparseMatrix01::deleteRowsList_(const std::vector<UInt>& del) {
    if (del.empty() || nrows == 0) return;
    splitCompactRows();
    removeRows_(del, [this](UInt j) {
        if (rowLength == 0) return;
        RowMap::iterator it = rowMap.find(rowCols[j]);
        if (it != rowMap.end() && it->first == rowCols[j]) rowMap.erase(it);
    });
}

// Results are appended to deleted, which is not cleared first. With rowLength 0, getRowCounts is
// empty, so no row is deleted. del comes out in ascending order.
void SparseMatrix01::deleteRowsBelowCount(UInt threshold, std::vector<std::pair<UInt, UInt>>& deleted) {
    const std::vector<UInt> counts = getRowCounts();
    std::vector<UInt> del;
    for (UInt i = 0; i < UInt(counts.size()) && i < nrows; ++i) {
        if (counts[i] < threshold) {
            del.push_back(i);
            deleted.push_back(std::make_pair(i, counts[i]));
        }
    }
    if (del.empty()) return;
    // All that allocates comes first: from here on the map and the rows change without failing.
    splitCompactRows();
    // Each surviving row's stored index drops by the number of deleted rows before it. Deleting
    // rows 1 and 3 out of 5 renumbers row 2 to 1 and row 4 to 2.
    std::size_t before = 0; // rows deleted before row i
    for (UInt i = 0; i < UInt(counts.size()) && i < nrows; ++i) {
        if (before < del.size() && del[before] == i) {
            ++before;
        } else if (before > 0) {
            RowMap::iterator it = rowMap.find(rowCols[i]);
            if (it != rowMap.end()) it->second.first -= UInt(before);
        }
    }
    // The earlier split has already cleared isCompact, so the split inside deleteRowsList_ returns
    // at once.
    deleteRowsList_(del);
}

// Indexed by row index and sized by the map, so it is empty when rowLength is 0.
std::vector<UInt> SparseMatrix01::getRowCounts() const {
    std::vector<UInt> counts;
    if (rowLength == 0) return counts;
    counts.resize(rowMap.size(), 0);
    for (RowMap::const_iterator it = rowMap.begin(); it != rowMap.end(); ++it)
        if (it->second.first < counts.size()) counts[it->second.first] = it->second.second;
    return counts;
}

// Pairs come in map order, which follows row content, not row index.
std::vector<std::pair<UInt, UInt>> SparseMatrix01::getRowCountPairs() const {
    std::vector<std::pair<UInt, UInt>> pairs;
    pairs.reserve(rowMap.size());
    for (RowMap::const_iterator it = rowMap.begin(); it != rowMap.end(); ++it)
        pairs.push_back(it->second);
    return pairs;
}

// x needs ncols entries and y needs nrows; an empty row sums to 0.
void SparseMatrix01::rowSumsOf(const Real* x, Real* y) const {
    for (UInt i = 0; i < nrows; ++i) {
        Real s = 0;
        const UInt* c = rowCols[i];
        for (UInt k = 0; k < nzr_[i]; ++k)
            s += x[c[k]];
        y[i] = s;
    }
}

// An empty row gives 1.
void SparseMatrix01::rowProductsOf(const Real* x, Real* y) const {
    for (UInt i = 0; i < nrows; ++i) {
        Real p = 1;
        const UInt* c = rowCols[i];
        for (UInt k = 0; k < nzr_[i]; ++k)
            p *= x[c[k]];
        y[i] = p;
    }
}

// The maximum starts at 0, so a row whose values of x are all negative, or an empty row, gives 0.
void SparseMatrix01::maxOfVectorOverRow(const Real* x, Real* y) const {
    for (UInt i = 0; i < nrows; ++i) {
        Real m = 0;
        const UInt* c = rowCols[i];
        for (UInt k = 0; k < nzr_[i]; ++k)
            if (x[c[k]] > m) m = x[c[k]];
        y[i] = m;
    }
}

// Payload order: nrows, ncols, non-zero count, rowLength, then the row counts when rowLength is
// non-zero, then each row's index count followed by its indices.
std::ostream& SparseMatrix01::toCSR(std::ostream& out) const {
    HZM_CHECK(out.good(), "SparseMatrix01", 330)
        << "SparseMatrix01:toCSR(): "
        << "Bad stream";
    std::string payload;
    putUInt(payload, nrows);
    putUInt(payload, ncols);
    putUInt(payload, nNonZeros());
    putUInt(payload, rowLength);
    if (rowLength != 0) {
        const std::vector<UInt> counts = getRowCounts();
        for (std::size_t i = 0; i < counts.size(); ++i)
            putUInt(payload, counts[i]);
    }
    for (UInt i = 0; i < nrows; ++i) {
        putUInt(payload, nzr_[i]);
        for (UInt k = 0; k < nzr_[i]; ++k)
            putUInt(payload, rowCols[i][k]);
    }
    writeWithHeader(out, "csr01", payload);
    return out;
}

// Tagged "csr", with each index followed by the value 1 and no rowLength or counts, so fromCSR's
// tag check refuses this format.
std::ostream& SparseMatrix01::toValuedCSR(std::ostream& out) const {
    HZM_CHECK(out.good(), "SparseMatrix01", 355)
        << "SparseMatrix01:toCSR(): "
        << "Bad stream";
    std::string payload;
    putUInt(payload, nrows);
    putUInt(payload, ncols);
    putUInt(payload, nNonZeros());
    for (UInt i = 0; i < nrows; ++i) {
        putUInt(payload, nzr_[i]);
        for (UInt k = 0; k < nzr_[i]; ++k) {
            putUInt(payload, rowCols[i][k]);
            payload.append("1 ");
        }
    }
    writeWithHeader(out, "csr", payload);
    return out;
}

std::istream& SparseMatrix01::fromCSR(std::istream& inStreamParam) {
    HZM_CHECK(inStreamParam.good(), "SparseMatrix01", 380)
        << "SparseMatrix01::fromCSR(): "
        << "Bad stream";

    std::string tag;
    text::readWord(inStreamParam, tag);
    HZM_CHECK(tag == "csr01", "SparseMatrix01", 385)
        << "SparseMatrix01::fromCSR(): "
        << "Stream is not in csr format"
        << " - Should start with 'csr01' tag";

    int64_t byteCount = 0;
    HZM_CHECK(text::readInt64(inStreamParam, byteCount), "SparseMatrix01", 389)
        << "SparseMatrix01::fromCSR(): "
        << "Could not read the byte count";
    // A negative byte count is read as 0.
    if (byteCount < 0) byteCount = 0;

    // The count must fit in a UInt before it is narrowed for the parser.
    HZM_CHECK(byteCount <= 0xFFFFFFFFll, "SparseMatrix01", 395)
        << "SparseMatrix01::fromCSR(): "
        << "Invalid byte count: " << byteCount;
    // The parser's buffer grows with the bytes actually read, not with the announced count.
    MemParser parser(inStreamParam, UInt(byteCount));

    // Read as 64-bit numbers so that the product below cannot wrap.
    const uint64_t nrows = getUInt(parser, "number of rows");
    const uint64_t ncols = getUInt(parser, "number of columns");
    const uint64_t nnz = getUInt(parser, "number of non-zeros");
    const uint64_t nnzr = getUInt(parser, "row length");
    HZM_CHECK(ncols > 0, "SparseMatrix01", 420)
        << "SparseMatrix01::fromCSR(): "
        << "Invalid number of columns: " << ncols << " - Should be > 0";
    // For example, 3 rows of 4 columns allow at most 12 non-zeros.
    HZM_CHECK(nnz >= 0 && nnz <= nrows * ncols, "SparseMatrix01", 422)
        << "SparseMatrix01::fromCSR(): "
        << "Invalid number of non-zeros: " << nnz << " - Should be >= 0 && nrows * ncols = " << nrows * ncols;
    HZM_CHECK(nnzr >= 0 && nnzr <= ncols, "SparseMatrix01", 425)
        << "SparseMatrix01::fromCSR(): "
        << "Invalid number of non-zeros per row: " << nnzr << " - Should be >= 0 && ncols = " << ncols;

    // The old contents are dropped only after the header checks pass. A check that fails after
    // this point throws with the rows read so far left in place.
    deallocate_();
    // The comparator now compares the first nnzr indices of each row.
    rowMap = RowMap(RowLess(UInt(nnzr)));
    rowMap.clear();
    // The initial capacity is capped at 4096 rows whatever nrows announces; prepareAppend_ grows
    // the tables as rows arrive.
    allocate_(UInt(std::min<uint64_t>(nrows, 4096)), UInt(ncols));
    nrows_max = std::max(nrows_max, UInt(8));
    this->nrows = 0;
    rowLength = UInt(nnzr);

    std::vector<UInt> counts;
    // Counts are present in the payload only when rowLength is non-zero, one per row.
    if (rowLength != 0)
        for (uint64_t i = 0; i < nrows; ++i)
            counts.push_back(getUInt(parser, "count"));

    std::vector<UInt> row;
    for (uint64_t i = 0; i < nrows; ++i) {
        const UInt n = getUInt(parser, "number of non-zeros");
        // The row's count under the name the check message shows.
        const struct {
            UInt n;
            UInt operator[](uint64_t) const { return n; }
        } nzr_ = {n};
        // A row may name at most ncols indices.
        HZM_CHECK(nzr_[i] >= 0 && nzr_[i] <= ncols, "SparseMatrix01", 446)
            << "SparseMatrix01::fromCSR(): "
            << "Invalid number of non-zeros: " << n << " - Should be >= 0 && < ncols = " << ncols;
        row.clear();
        for (UInt k = 0; k < n; ++k) {
            const UInt j = getUInt(parser, "index");
            HZM_CHECK(j >= 0 && j < ncols, "SparseMatrix01", 453)
                << "SparseMatrix01::fromCSR(): "
                << "Invalid index: " << j << " - Should be >= 0 and < ncols = " << ncols;
            row.push_back(j);
        }
        if (rowLength == 0) {
            appendRow(n, row.data());
            continue;
        }
        HZM_CHECK(n == rowLength, "SparseMatrix01", 462)
            << "SparseMatrix01::fromCSR(): "
            << "Row " << i << " holds " << n << " indices - Should hold " << rowLength;
        // Two rows that match on their first rowLength indices are rejected as a repeat.
        HZM_CHECK(rowMap.find(row.data()) == rowMap.end(), "SparseMatrix01", 465)
            << "SparseMatrix01::fromCSR(): "
            << "Row " << i << " repeats an earlier row";
        const UInt idx = appendRow(n, row.data());
        // The key points at the stored copy in rowCols[idx], not at the reused buffer row, and the
        // count comes from the payload.
        rowMap.insert(std::make_pair(static_cast<const UInt*>(rowCols[idx]), std::make_pair(idx, counts[i])));
    }
    // All rows that were read end up packed in one block.
    compact();
    return inStreamParam;
}

} // namespace hzm
