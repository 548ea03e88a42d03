// Distance and product kernels of SparseMatrix. Every term, sum and root is rounded to
// single precision step by step; transcendental functions are evaluated in double and
// rounded once, so results do not depend on the platform's float library.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <type_traits>
#include <vector>

#include "hzm/math/SparseMatrix.hpp"

namespace hzm {

namespace {

inline Real term(Real u, Real p) {
    if (p == 0) return std::fabs(u) > Epsilon ? Real(1) : Real(0);
    if (p == 1) return std::fabs(u);
    if (p == 2) return u * u;
    return Real(std::pow(double(std::fabs(u)), double(p)));
}

inline Real root(Real d, Real p) {
    if (p == 2) return Real(std::sqrt(double(d)));
    if (p == 0 || p == 1) return d;
    const Real inv = Real(1) / p;
    return Real(std::pow(double(d), double(inv)));
}

inline Real ln(Real v) {
    return Real(std::log(double(v)));
}

} // namespace

void selectKSmallest(const Real* begin, const Real* end, std::pair<UInt, Real>& result) {
    result = std::make_pair(UInt(0), begin != end ? *begin : Real(0));
    for (const Real* p = begin; p != end; ++p)
        if (*p < result.second) result = std::make_pair(UInt(p - begin), *p);
}

template <typename V>
void SparseMatrix<V>::rowDistancesLp(const Real* x, Real p, Real* out, bool takeRoot) {
    ensureScratch_(ncols);
    // The per-column terms live in the work row (the UInt instance, which has no real
    // work row, uses a vector).
    Real* c = nullptr;
    std::vector<Real> terms;
    if (std::is_same<V, Real>::value) {
        c = reinterpret_cast<Real*>(valueScratch);
    } else {
        terms.resize(ncols);
        c = terms.data();
    }
    Real total = 0;
    for (UInt j = 0; j < ncols; ++j) {
        c[j] = term(x[j], p);
        total += c[j];
    }
    for (UInt i = 0; i < nrows; ++i) {
        Real d = total;
        const UInt n = nnzr[i];
        const UInt* cols = rowCols[i];
        const V* vals = rowValues[i];
        for (UInt k = 0; k < n; ++k) {
            const UInt j = cols[k];
            d += term(Real(vals[k]) - x[j], p);
            d -= c[j];
        }
        if (d <= 0) d = 0;
        out[i] = takeRoot ? root(d, p) : d;
    }
}

template <typename V>
void SparseMatrix<V>::rowDistancesL0(const Real* x, Real* out) {
    rowDistancesLp(x, 0, out, false);
}

template <typename V>
void SparseMatrix<V>::rowDistancesL1(const Real* x, Real* out) {
    rowDistancesLp(x, 1, out, false);
}

template <typename V>
void SparseMatrix<V>::rowDistancesL2(const Real* x, Real* out, bool takeRoot) {
    rowDistancesLp(x, 2, out, takeRoot);
}

template <typename V>
UInt SparseMatrix<V>::rowL0Distance(UInt i, const Real* x) const {
    const UInt n = nnzr[i];
    const UInt* cols = rowCols[i];
    const V* vals = rowValues[i];
    UInt count = 0, k = 0;
    for (UInt j = 0; j < ncols; ++j) {
        Real v = 0;
        if (k < n && cols[k] == j) v = Real(vals[k++]);
        if (std::fabs(x[j] - v) > Epsilon) ++count;
    }
    return count;
}

template <typename V>
void SparseMatrix<V>::rowDistances(const Real* x, Real p, Real* out) {
    if (p == 0) {
        for (UInt i = 0; i < nrows; ++i)
            out[i] = Real(rowL0Distance(i, x));
        return;
    }
    rowDistancesLp(x, p, out, false);
}

template <typename V>
void SparseMatrix<V>::rowDistancesAtNZPowered(const Real* x, Real p, Real* out) const {
    for (UInt i = 0; i < nrows; ++i) {
        Real d = 0;
        const UInt n = nnzr[i];
        for (UInt k = 0; k < n; ++k)
            d += term(Real(rowValues[i][k]) - x[rowCols[i][k]], p);
        out[i] = d;
    }
}

template <typename V>
void SparseMatrix<V>::rowDistancesAtNZ(const Real* x, Real p, Real* out) const {
    rowDistancesAtNZPowered(x, p, out);
    for (UInt i = 0; i < nrows; ++i)
        out[i] = root(out[i], p);
}

template <typename V>
void SparseMatrix<V>::kNearestRows(const Real* x, Real p, std::pair<UInt, Real>& result) {
    std::vector<Real> d(nrows);
    rowDistancesLp(x, p, d.data(), true);
    selectKSmallest(d.data(), d.data() + d.size(), result);
}

template <typename V>
void SparseMatrix<V>::kNearestRowsAtNZ(const Real* x, Real p, std::pair<UInt, Real>& result) const {
    std::vector<Real> d(nrows);
    rowDistancesAtNZ(x, p, d.data());
    selectKSmallest(d.data(), d.data() + d.size(), result);
}

template <typename V>
void SparseMatrix<V>::rowProductsOf(const Real* x, Real* out) const {
    for (UInt i = 0; i < nrows; ++i) {
        double r = 1;
        const UInt n = nnzr[i];
        for (UInt k = 0; k < n; ++k)
            r = r * (double(x[rowCols[i][k]]) * double(rowValues[i][k]));
        out[i] = Real(r);
    }
}

template <typename V>
void SparseMatrix<V>::kthRootProducts(UInt step, const Real* x, Real* out, Real q) const {
    if (step == 0) {
        // No blocks to walk.
        std::fill(out, out + nrows, Real(0));
        return;
    }
    const Real blocks = Real(ncols / step);
    const Real lambda = ln(q);
    bool anyAbove = false;
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        const UInt* cols = rowCols[i];
        Real s = 0;
        UInt k = 0;
        // The last block ends at ncols even when ncols is not a multiple of step.
        for (UInt b = 0; b < ncols; b = (ncols - b > step) ? b + step : ncols) {
            const UInt e = (ncols - b > step) ? b + step : ncols;
            while (k < n && cols[k] < b)
                ++k;
            if (k < n && cols[k] < e) {
                for (; k < n && cols[k] < e; ++k) {
                    const Real xc = x[cols[k]];
                    s += std::fabs(xc) > Epsilon ? ln(xc) : lambda;
                }
            } else {
                Real m = -FLT_MAX;
                for (UInt j = b; j < e; ++j)
                    if (x[j] > m) m = x[j];
                const Real oneMinus = Real(1) - m;
                s += ln(std::max(q, oneMinus));
            }
        }
        const Real mean = s / blocks;
        out[i] = Real(std::exp(double(mean)));
        if (out[i] > q) anyAbove = true;
    }
    if (!anyAbove) std::fill(out, out + nrows, Real(0));
}

template <typename V>
void SparseMatrix<V>::transposeSupportProduct(const Real* w, Real* out) const {
    std::fill(out, out + ncols, Real(0));
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        for (UInt k = 0; k < n; ++k)
            out[rowCols[i][k]] += w[i];
    }
}

template <typename V>
void SparseMatrix<V>::scatterToDense(const UInt* colsBegin, const UInt* colsEnd, const V* values, V* dense) const {
    std::fill(dense, dense + ncols, V(0));
    for (; colsBegin != colsEnd; ++colsBegin, ++values)
        dense[*colsBegin] = *values;
}

#define HZM_KERNELS(V)                                                                                                 \
    template void SparseMatrix<V>::rowDistances(const Real*, Real, Real*);                                             \
    template void SparseMatrix<V>::rowDistancesL0(const Real*, Real*);                                                 \
    template void SparseMatrix<V>::rowDistancesL1(const Real*, Real*);                                                 \
    template void SparseMatrix<V>::rowDistancesL2(const Real*, Real*, bool);                                           \
    template void SparseMatrix<V>::rowDistancesLp(const Real*, Real, Real*, bool);                                     \
    template UInt SparseMatrix<V>::rowL0Distance(UInt, const Real*) const;                                             \
    template void SparseMatrix<V>::rowDistancesAtNZ(const Real*, Real, Real*) const;                                   \
    template void SparseMatrix<V>::rowDistancesAtNZPowered(const Real*, Real, Real*) const;                            \
    template void SparseMatrix<V>::kNearestRows(const Real*, Real, std::pair<UInt, Real>&);                            \
    template void SparseMatrix<V>::kNearestRowsAtNZ(const Real*, Real, std::pair<UInt, Real>&) const;                  \
    template void SparseMatrix<V>::rowProductsOf(const Real*, Real*) const;                                            \
    template void SparseMatrix<V>::kthRootProducts(UInt, const Real*, Real*, Real) const;                              \
    template void SparseMatrix<V>::transposeSupportProduct(const Real*, Real*) const;                                  \
    template void SparseMatrix<V>::scatterToDense(const UInt*, const UInt*, const V*, V*) const;

HZM_KERNELS(UInt)
HZM_KERNELS(Real)

} // namespace hzm
