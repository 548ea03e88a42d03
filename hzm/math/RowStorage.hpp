#pragma once
// The rows of a compressed-row matrix: per row slot a count, the column indices and,
// unless V is void, the values. A row owns exact-size arrays of its own, or all rows lie
// back to back in shared blocks (compact storage). Owns the tables, the rows and the
// blocks; what a row means (and any index of rows) stays with the matrix.

#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "hzm/common/Types.hpp"

namespace hzm {

namespace detail {
// Allocates n elements; a byte size beyond 32 bits fails like an exhausted allocation.
template <typename T>
inline T* allocArray(std::size_t n) {
    if (n > std::size_t(0xFFFFFFFFu) / sizeof(T)) throw std::bad_alloc();
    return new T[n];
}
} // namespace detail

template <typename V>
class RowStorage {
public:
    static constexpr bool kHasValues = !std::is_void<V>::value;

    RowStorage() = default;
    RowStorage(const RowStorage&) = delete;
    RowStorage& operator=(const RowStorage&) = delete;
    ~RowStorage() { releaseRows_(); }

protected:
    // Tables of max(hint, 8) empty slots; nrows is left to the caller. Holds nothing
    // before (release first), and nothing is kept when an allocation fails.
    void allocateRows_(UInt hint) { replaceTables_(std::max(hint, UInt(8)), 0); }

    // Frees the rows (the blocks in compact storage) and the tables; nrows and nrows_max become 0.
    void releaseRows_() {
        if (colBlock) {
            delete[] colBlock;
            if constexpr (kHasValues) delete[] valueBlock;
            colBlock = nullptr;
            valueBlock = nullptr;
            blockEntries = 0;
        } else if (rowCols) {
            for (UInt i = 0; i < nrows_max; ++i) {
                delete[] rowCols[i];
                if constexpr (kHasValues) delete[] rowValues[i];
            }
        }
        delete[] nnzr;
        delete[] rowCols;
        if constexpr (kHasValues) delete[] rowValues;
        nnzr = nullptr;
        rowCols = nullptr;
        rowValues = nullptr;
        nrows_max = 0;
        nrows = 0;
    }

    // Compact storage over blocks whose rows lie back to back: tables of max(hint, 8) slots (hint
    // at least n), slot j < n holding counts[j] entries of the blocks (nulls when 0), the others
    // empty; every slot is written once, and counts[j] becomes row j's first position in the
    // blocks. Holds nothing before (release first); takes the blocks only once the tables stand.
    void adoptCompact_(UInt hint, UInt n, UInt* counts, UInt* cols, V* vals) {
        const UInt cap = std::max(std::max(hint, n), UInt(8));
        UInt* z;
        UInt** c;
        V** v;
        newTables_(cap, n, z, c, v);
        UInt off = 0;
        for (UInt j = 0; j < n; ++j) {
            const UInt k = counts[j];
            z[j] = k;
            c[j] = k ? cols + off : nullptr;
            if constexpr (kHasValues) v[j] = k ? vals + off : nullptr;
            counts[j] = off;
            off += k;
        }
        setTables_(cap, z, c, v);
        colBlock = cols;
        valueBlock = vals;
        blockEntries = off;
    }

    // Turns this into compact storage for the caller to write: tables of cap slots (at least
    // `from`, the rows the caller fills; the slots from there on empty) and blocks of exactly
    // `entries` entries. Tables that already have cap slots and blocks allocated with exactly
    // that many entries are kept, so a caller that rebuilds the same shape allocates nothing;
    // whatever else this held is freed. Everything new is allocated before anything changes, so
    // a failure leaves this as it was.
    void reuseCompact_(UInt cap, UInt from, std::size_t entries) {
        const bool keepTables = nrows_max == cap && nnzr;
        const bool keepBlocks = colBlock && blockEntries == entries;
        UInt* z = nullptr;
        UInt** c = nullptr;
        V** v = nullptr;
        if (!keepTables) newTables_(cap, from, z, c, v);
        UInt* cols = nullptr;
        V* vals = nullptr;
        if (!keepBlocks) {
            try {
                cols = detail::allocArray<UInt>(entries);
                if constexpr (kHasValues) vals = detail::allocArray<V>(entries);
            } catch (...) {
                delete[] cols;
                delete[] z;
                delete[] c;
                if constexpr (kHasValues) delete[] v;
                throw;
            }
        }
        if (colBlock) {
            if (!keepBlocks) {
                delete[] colBlock;
                if constexpr (kHasValues) delete[] valueBlock;
            }
        } else if (rowCols) {
            for (UInt i = 0; i < nrows_max; ++i) {
                delete[] rowCols[i];
                if constexpr (kHasValues) delete[] rowValues[i];
            }
        }
        if (keepTables) {
            // Slots past nrows are empty already.
            for (UInt i = from; i < nrows; ++i) {
                nnzr[i] = 0;
                rowCols[i] = nullptr;
                if constexpr (kHasValues) rowValues[i] = nullptr;
            }
        } else {
            setTables_(cap, z, c, v);
        }
        if (!keepBlocks) {
            colBlock = cols;
            valueBlock = vals;
            blockEntries = entries;
        }
    }

    // Re-allocates the tables with cap slots (at least nrows), the first nrows copied.
    void growRowTables_(UInt cap) { replaceTables_(cap, nrows); }

    // Per-row storage only: frees row i's arrays and empties it.
    void freeRow_(UInt i) {
        delete[] rowCols[i];
        if constexpr (kHasValues) delete[] rowValues[i];
        rowCols[i] = nullptr;
        if constexpr (kHasValues) rowValues[i] = nullptr;
        nnzr[i] = 0;
    }

    // Gives every row arrays of its own, copied from the blocks, and frees the blocks.
    // Rows without entries get zero-length arrays when emptyRowArrays is set, else nulls.
    // Everything is allocated first, so a failure leaves the compact rows intact.
    void splitBlocks_(bool emptyRowArrays) {
        if (!colBlock) return;
        std::vector<UInt*> cs(nrows, nullptr);
        std::vector<V*> vs(kHasValues ? nrows : 0, nullptr);
        try {
            for (UInt i = 0; i < nrows; ++i) {
                const UInt n = nnzr[i];
                if (n == 0 && !emptyRowArrays) continue;
                cs[i] = detail::allocArray<UInt>(n);
                std::copy(rowCols[i], rowCols[i] + n, cs[i]);
                if constexpr (kHasValues) {
                    vs[i] = detail::allocArray<V>(n);
                    std::copy(rowValues[i], rowValues[i] + n, vs[i]);
                }
            }
        } catch (...) {
            for (UInt i = 0; i < nrows; ++i) {
                delete[] cs[i];
                if constexpr (kHasValues) delete[] vs[i];
            }
            throw;
        }
        for (UInt i = 0; i < nrows; ++i) {
            rowCols[i] = cs[i];
            if constexpr (kHasValues) rowValues[i] = vs[i];
        }
        for (UInt i = nrows; i < nrows_max; ++i) {
            rowCols[i] = nullptr;
            if constexpr (kHasValues) rowValues[i] = nullptr;
        }
        delete[] colBlock;
        if constexpr (kHasValues) delete[] valueBlock;
        colBlock = nullptr;
        valueBlock = nullptr;
        blockEntries = 0;
    }

    // Per-row storage only. Removes the rows listed in del (ascending, no repeats): one pass
    // moves the kept slots down in place; each listed row is passed to beforeFree, then
    // freed. Every vacated slot is cleared; nrows becomes the number kept.
    template <typename BeforeFree>
    void removeRows_(const std::vector<UInt>& del, BeforeFree beforeFree) {
        std::size_t d = 0;
        UInt w = 0;
        for (UInt j = 0; j < nrows; ++j) {
            while (d < del.size() && del[d] < j)
                ++d;
            if (d < del.size() && del[d] == j) {
                beforeFree(j);
                freeRow_(j);
                ++d;
            } else {
                nnzr[w] = nnzr[j];
                rowCols[w] = rowCols[j];
                if constexpr (kHasValues) rowValues[w] = rowValues[j];
                ++w;
            }
        }
        for (UInt i = w; i < nrows_max; ++i) {
            nnzr[i] = 0;
            rowCols[i] = nullptr;
            if constexpr (kHasValues) rowValues[i] = nullptr;
        }
        nrows = w;
    }

    void swapRows_(RowStorage& o) noexcept {
        std::swap(nrows, o.nrows);
        std::swap(nrows_max, o.nrows_max);
        std::swap(nnzr, o.nnzr);
        std::swap(colBlock, o.colBlock);
        std::swap(valueBlock, o.valueBlock);
        std::swap(blockEntries, o.blockEntries);
        std::swap(rowCols, o.rowCols);
        std::swap(rowValues, o.rowValues);
    }

    UInt nrows = 0;
    UInt nrows_max = 0;
    UInt* nnzr = nullptr;
    UInt* colBlock = nullptr;
    V* valueBlock = nullptr;
    // Entries the blocks were allocated with (rows shrunk in place may use fewer).
    std::size_t blockEntries = 0;
    UInt** rowCols = nullptr;
    V** rowValues = nullptr;

private:
    // New tables of cap slots: the first keep slots taken from the current ones, the rest empty.
    void replaceTables_(UInt cap, UInt keep) {
        UInt* z;
        UInt** c;
        V** v;
        newTables_(cap, keep, z, c, v);
        std::copy(nnzr, nnzr + keep, z);
        std::copy(rowCols, rowCols + keep, c);
        if constexpr (kHasValues) std::copy(rowValues, rowValues + keep, v);
        setTables_(cap, z, c, v);
    }

    // Three tables of cap slots, or none when an allocation fails; the slots from `from` on are
    // empty, those before are the caller's to write.
    void newTables_(UInt cap, UInt from, UInt*& z, UInt**& c, V**& v) {
        z = detail::allocArray<UInt>(cap);
        c = nullptr;
        v = nullptr;
        try {
            c = detail::allocArray<UInt*>(cap);
            if constexpr (kHasValues) v = detail::allocArray<V*>(cap);
        } catch (...) {
            delete[] z;
            delete[] c;
            throw;
        }
        std::fill(z + from, z + cap, UInt(0));
        std::fill(c + from, c + cap, static_cast<UInt*>(nullptr));
        if constexpr (kHasValues) std::fill(v + from, v + cap, static_cast<V*>(nullptr));
    }

    // The given tables of cap slots replace the current ones.
    void setTables_(UInt cap, UInt* z, UInt** c, V** v) {
        delete[] nnzr;
        delete[] rowCols;
        if constexpr (kHasValues) delete[] rowValues;
        nnzr = z;
        rowCols = c;
        rowValues = v;
        nrows_max = cap;
    }
};

} // namespace hzm
