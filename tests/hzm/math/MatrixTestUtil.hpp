#pragma once
// Small helpers shared by the matrix tests.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hzm/common/LoggingException.hpp"
#include "hzm/math/SparseMatrix.hpp"

namespace testutil {

template <typename V>
using Dense = std::vector<std::vector<V>>;

// Builds a matrix from a dense table; zeros are not stored.
template <typename V>
hzm::SparseMatrix<V> fromDense(const Dense<V>& d, UInt ncols) {
    hzm::SparseMatrix<V> m(0, ncols);
    for (const auto& row : d) {
        std::vector<UInt> c;
        std::vector<V> v;
        for (UInt j = 0; j < row.size(); ++j)
            if (row[j] != V(0)) {
                c.push_back(j);
                v.push_back(row[j]);
            }
        m.addRow(c.begin(), c.end(), v.begin());
    }
    return m;
}

template <typename V>
Dense<V> toDense(const hzm::SparseMatrix<V>& m) {
    Dense<V> d(m.nRows(), std::vector<V>(m.nCols(), V(0)));
    for (UInt i = 0; i < m.nRows(); ++i)
        for (UInt k = 0; k < m.nNonZerosOnRow(i); ++k)
            d[i][m.colsOfRow(i)[k]] = m.valuesOfRow(i)[k];
    return d;
}

template <typename V>
std::vector<UInt> rowCols(const hzm::SparseMatrix<V>& m, UInt i) {
    return std::vector<UInt>(m.colsOfRow(i), m.colsOfRow(i) + m.nNonZerosOnRow(i));
}

// Runs f and returns the message of the LoggingException it throws ("" if none).
template <typename F>
std::string failureOf(F f) {
    try {
        f();
    } catch (const hzm::LoggingException& e) {
        return e.messageText();
    }
    return "";
}

} // namespace testutil
