/*
 * Builds one reproducible set of random sparse entries and turns it into both an hzm::SparseMatrix
 * and a row-major Eigen sparse matrix, so each benchmark compares the two libraries on identical
 * contents. randomEntries returns the entries grouped by ascending row, with ascending columns
 * inside each row. ours depends on that order to build its matrix in a single pass, one addRow per
 * row. eigen copies the entries into triplets and does not depend on their order.
 */
#pragma once
// The same random sparse matrices for our classes and for Eigen.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Sparse>

#include "hzm/math/SparseMatrix.hpp"

namespace benchdata {

// One stored nonzero, with its row, its column and its value.
struct Entry {
    UInt row, col;
    float value;
};

// Each row gets round(density * ncols) distinct random columns.
inline std::vector<Entry> randomEntries(UInt nrows, UInt ncols, double density, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> val(0.01f, 10.0f);
    // Rounds to the nearest count: at density 0.05 and 5000 columns, 250.5 becomes 250 per row.
    // perRow must not exceed ncols, or the draw loop below cannot finish.
    const UInt perRow = UInt(density * ncols + 0.5);
    std::vector<Entry> e;
    e.reserve(std::size_t(nrows) * perRow);
    // Marks the columns already drawn for the current row so that a repeated draw is rejected. The
    // loop at 41 clears only the marks it set, so the vector is all zero again before the next row
    // without a full reset.
    std::vector<char> used(ncols, 0);
    std::vector<UInt> cols;
    for (UInt i = 0; i < nrows; ++i) {
        cols.clear();
        while (cols.size() < perRow) {
            const UInt c = UInt(rng() % ncols);
            if (!used[c]) {
                used[c] = 1;
                cols.push_back(c);
            }
        }
        // Sorting gives each row ascending columns, the order in which addRow and the Eigen
        // builder receive them.
        std::sort(cols.begin(), cols.end());
        for (UInt c : cols) {
            used[c] = 0;
            e.push_back({i, c, val(rng)});
        }
    }
    return e;
}

template <typename V>
hzm::SparseMatrix<V> ours(const std::vector<Entry>& e, UInt nrows, UInt ncols) {
    // Starts with zero rows and ncols columns; each addRow appends one row.
    hzm::SparseMatrix<V> m(0, ncols);
    std::vector<UInt> c;
    std::vector<V> v;
    std::size_t k = 0;
    for (UInt i = 0; i < nrows; ++i) {
        c.clear();
        v.clear();
        // k carries over from one row to the next, so e must be sorted by row. addRow is still
        // called when a row has no entries, so the matrix ends with nrows rows.
        for (; k < e.size() && e[k].row == i; ++k) {
            c.push_back(e[k].col);
            v.push_back(V(e[k].value));
        }
        m.addRow(c.begin(), c.end(), v.begin());
    }
    return m;
}

template <typename V>
Eigen::SparseMatrix<V, Eigen::RowMajor> eigen(const std::vector<Entry>& e, UInt nrows, UInt ncols) {
    // Indices are cast to int, so nrows and ncols must fit in an int.
    std::vector<Eigen::Triplet<V>> t;
    t.reserve(e.size());
    for (const Entry& x : e)
        t.emplace_back(int(x.row), int(x.col), V(x.value));
    Eigen::SparseMatrix<V, Eigen::RowMajor> m(static_cast<int>(nrows), static_cast<int>(ncols));
    m.setFromTriplets(t.begin(), t.end());
    m.makeCompressed();
    return m;
}

} // namespace benchdata
