// Distance and product kernels of SparseMatrix. Every term, sum and root is rounded to
// single precision step by step; transcendental functions are evaluated in double and
// rounded once, so results do not depend on the platform's float library.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <xmmintrin.h>
#endif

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

#ifdef __SSE2__
// Squared distances of 4 x G rows that store every column. Lane r of vector g holds row
// 4g + r's running sum, which takes the columns in order, so each lane ends with the value
// the scalar loop gives; with Terms the column terms c are subtracted step by step and the
// result clamped at 0.
template <int G, bool Terms>
void fullRowsSquared(const Real* const* v, UInt ncols, const Real* x, const Real* c, Real start, Real* out) {
    __m128 d[G];
    for (int g = 0; g < G; ++g)
        d[g] = _mm_set1_ps(start);
    UInt k = 0;
    for (; k + 4 <= ncols; k += 4) {
        const __m128 x0 = _mm_set1_ps(x[k]), x1 = _mm_set1_ps(x[k + 1]);
        const __m128 x2 = _mm_set1_ps(x[k + 2]), x3 = _mm_set1_ps(x[k + 3]);
        __m128 c0 = x0, c1 = x1, c2 = x2, c3 = x3;
        if (Terms) {
            c0 = _mm_set1_ps(c[k]);
            c1 = _mm_set1_ps(c[k + 1]);
            c2 = _mm_set1_ps(c[k + 2]);
            c3 = _mm_set1_ps(c[k + 3]);
        }
        for (int g = 0; g < G; ++g) {
            __m128 a = _mm_loadu_ps(v[4 * g] + k), b = _mm_loadu_ps(v[4 * g + 1] + k);
            __m128 e = _mm_loadu_ps(v[4 * g + 2] + k), f = _mm_loadu_ps(v[4 * g + 3] + k);
            _MM_TRANSPOSE4_PS(a, b, e, f);
            __m128 u = _mm_sub_ps(a, x0);
            d[g] = _mm_add_ps(d[g], _mm_mul_ps(u, u));
            if (Terms) d[g] = _mm_sub_ps(d[g], c0);
            u = _mm_sub_ps(b, x1);
            d[g] = _mm_add_ps(d[g], _mm_mul_ps(u, u));
            if (Terms) d[g] = _mm_sub_ps(d[g], c1);
            u = _mm_sub_ps(e, x2);
            d[g] = _mm_add_ps(d[g], _mm_mul_ps(u, u));
            if (Terms) d[g] = _mm_sub_ps(d[g], c2);
            u = _mm_sub_ps(f, x3);
            d[g] = _mm_add_ps(d[g], _mm_mul_ps(u, u));
            if (Terms) d[g] = _mm_sub_ps(d[g], c3);
        }
    }
    for (int g = 0; g < G; ++g) {
        alignas(16) Real lanes[4];
        _mm_store_ps(lanes, d[g]);
        for (int r = 0; r < 4; ++r) {
            Real sum = lanes[r];
            const Real* row = v[4 * g + r];
            for (UInt q = k; q < ncols; ++q) {
                const Real u = row[q] - x[q];
                sum += u * u;
                if (Terms) sum -= c[q];
            }
            out[4 * g + r] = (Terms && sum <= 0) ? Real(0) : sum;
        }
    }
}

// Rows from i on that store every column, up to 16: full rows go four or sixteen at a time.
template <typename V>
UInt fullRowsAt(const UInt* nnzr, UInt i, UInt nrows, UInt ncols) {
    UInt full = 0;
    while (full < 16 && i + full < nrows && nnzr[i + full] == ncols)
        ++full;
    return full;
}

template <typename V>
bool fullRowsSquaredAt(V* const*, UInt, UInt, UInt, const Real*, const Real*, Real, Real*, UInt&) {
    return false;
}

inline bool fullRowsSquaredAt(Real* const* rows, UInt i, UInt full, UInt ncols, const Real* x, const Real* c,
                              Real start, Real* out, UInt& done) {
    if (full < 4 || ncols == 0) return false;
    const Real* const* v = rows + i;
    if (full == 16) {
        if (c)
            fullRowsSquared<4, true>(v, ncols, x, c, start, out + i);
        else
            fullRowsSquared<4, false>(v, ncols, x, c, start, out + i);
        done = 16;
    } else {
        if (c)
            fullRowsSquared<1, true>(v, ncols, x, c, start, out + i);
        else
            fullRowsSquared<1, false>(v, ncols, x, c, start, out + i);
        done = 4;
    }
    return true;
}
#endif

} // namespace

// The first number is the first candidate, so a not-a-number in front cannot hold on to the
// result; only an all-not-a-number range gives one back.
void selectKSmallest(const Real* begin, const Real* end, std::pair<UInt, Real>& result) {
    const Real* first = begin;
    while (first != end && std::isnan(*first))
        ++first;
    if (first == end) {
        result = std::make_pair(UInt(0), begin != end ? *begin : Real(0));
        return;
    }
    result = std::make_pair(UInt(first - begin), *first);
    for (const Real* p = first + 1; p != end; ++p)
        if (*p < result.second) result = std::make_pair(UInt(p - begin), *p);
}

namespace {

// The larger of two magnitudes; a not-a-number wins so that it reaches the caller.
inline Real maxKeepingNaN(Real a, Real b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<Real>::quiet_NaN();
    return b > a ? b : a;
}

} // namespace

// Maximum-norm distances over all columns: the largest |v - x| over a row's stored columns and
// the largest |x| over the others. The columns are ranked once by |x| (in the work rows), so
// a row looks only at its own entries and at the first ranked columns it stores.
template <typename V>
void SparseMatrix<V>::rowDistancesLmax(const Real* x, Real* out) {
    ensureScratch_(ncols);
    std::vector<Real> magsVec;
    Real* mags = nullptr;
    if (std::is_same<V, Real>::value) {
        mags = reinterpret_cast<Real*>(valueScratch);
    } else {
        magsVec.resize(ncols);
        mags = magsVec.data();
    }
    UInt* order = colScratch;
    for (UInt j = 0; j < ncols; ++j) {
        mags[j] = std::fabs(x[j]);
        order[j] = j;
    }
    // Not-a-number ranks first, as the largest magnitude.
    std::sort(order, order + ncols, [mags](UInt a, UInt b) {
        const bool na = std::isnan(mags[a]), nb = std::isnan(mags[b]);
        if (na != nb) return na;
        if (na) return a < b;
        return mags[a] > mags[b] || (mags[a] == mags[b] && a < b);
    });
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        const UInt* cols = rowCols[i];
        const V* vals = rowValues[i];
        Real d = 0;
        for (UInt k = 0; k < n; ++k)
            d = maxKeepingNaN(d, std::fabs(Real(vals[k]) - x[cols[k]]));
        for (UInt r = 0; r < ncols && !std::isnan(d); ++r) {
            const UInt j = order[r];
            if (mags[j] <= d) break;
            if (!std::binary_search(cols, cols + n, j)) {
                d = maxKeepingNaN(d, mags[j]);
                break;
            }
        }
        out[i] = d;
    }
}

template <typename V>
void SparseMatrix<V>::rowDistancesAtNZLmax(const Real* x, Real* out) const {
    for (UInt i = 0; i < nrows; ++i) {
        Real d = 0;
        const UInt n = nnzr[i];
        for (UInt k = 0; k < n; ++k)
            d = maxKeepingNaN(d, std::fabs(Real(rowValues[i][k]) - x[rowCols[i][k]]));
        out[i] = d;
    }
}

template <typename V>
void SparseMatrix<V>::rowDistancesLp(const Real* x, Real p, Real* out, bool takeRoot) {
    if (p == FLT_MAX) {
        rowDistancesLmax(x, out);
        return;
    }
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
    UInt i = 0;
    if (p == 2) {
        i = squaredRows4_(x, c, total, out);
        if (takeRoot)
            for (UInt r = 0; r < i; ++r)
                out[r] = root(out[r], p);
    }
    for (; i < nrows; ++i) {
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

// Squared distances of four rows at a time: each row keeps its own chain of additions in
// column order, so every result is the one the row-by-row loop gives; the four chains only
// overlap in time. With c null the distances are over the stored columns (start 0, no
// column terms). Returns the number of rows done (a multiple of four); out gets the
// distances clamped at 0 when c is given.
template <typename V>
UInt SparseMatrix<V>::squaredRows4_(const Real* x, const Real* c, Real start, Real* out) const {
    UInt i = 0;
    while (i + 4 <= nrows) {
#ifdef __SSE2__
        UInt done = 0;
        if (fullRowsSquaredAt(rowValues, i, fullRowsAt<V>(nnzr, i, nrows, ncols), ncols, x, c, start, out, done)) {
            i += done;
            continue;
        }
#endif
        const UInt* c0 = rowCols[i];
        const UInt* c1 = rowCols[i + 1];
        const UInt* c2 = rowCols[i + 2];
        const UInt* c3 = rowCols[i + 3];
        const V* v0 = rowValues[i];
        const V* v1 = rowValues[i + 1];
        const V* v2 = rowValues[i + 2];
        const V* v3 = rowValues[i + 3];
        const UInt n0 = nnzr[i], n1 = nnzr[i + 1], n2 = nnzr[i + 2], n3 = nnzr[i + 3];
        const UInt m = std::min(std::min(n0, n1), std::min(n2, n3));
        Real d0 = start, d1 = start, d2 = start, d3 = start;
        UInt k = 0;
        if (c) {
            for (; k < m; ++k) {
                const UInt j0 = c0[k], j1 = c1[k], j2 = c2[k], j3 = c3[k];
                const Real u0 = Real(v0[k]) - x[j0], u1 = Real(v1[k]) - x[j1];
                const Real u2 = Real(v2[k]) - x[j2], u3 = Real(v3[k]) - x[j3];
                d0 += u0 * u0;
                d1 += u1 * u1;
                d2 += u2 * u2;
                d3 += u3 * u3;
                d0 -= c[j0];
                d1 -= c[j1];
                d2 -= c[j2];
                d3 -= c[j3];
            }
        } else {
            for (; k < m; ++k) {
                const Real u0 = Real(v0[k]) - x[c0[k]], u1 = Real(v1[k]) - x[c1[k]];
                const Real u2 = Real(v2[k]) - x[c2[k]], u3 = Real(v3[k]) - x[c3[k]];
                d0 += u0 * u0;
                d1 += u1 * u1;
                d2 += u2 * u2;
                d3 += u3 * u3;
            }
        }
        Real d[4] = {d0, d1, d2, d3};
        const UInt* cs[4] = {c0, c1, c2, c3};
        const V* vs[4] = {v0, v1, v2, v3};
        const UInt ns[4] = {n0, n1, n2, n3};
        for (int r = 0; r < 4; ++r) {
            for (UInt q = k; q < ns[r]; ++q) {
                const Real u = Real(vs[r][q]) - x[cs[r][q]];
                d[r] += u * u;
                if (c) d[r] -= c[cs[r][q]];
            }
            out[i + r] = (c && d[r] <= 0) ? Real(0) : d[r];
        }
        i += 4;
    }
    return i;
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

// Powered distances. For p = 0 the column terms give the same count as rowL0Distance, in
// O(ncols) once plus the stored entries instead of O(ncols) per row.
template <typename V>
void SparseMatrix<V>::rowDistances(const Real* x, Real p, Real* out) {
    rowDistancesLp(x, p, out, false);
}

template <typename V>
void SparseMatrix<V>::rowDistancesAtNZPowered(const Real* x, Real p, Real* out) const {
    if (p == FLT_MAX) {
        rowDistancesAtNZLmax(x, out);
        return;
    }
    UInt i = p == 2 ? squaredRows4_(x, nullptr, 0, out) : 0;
    for (; i < nrows; ++i) {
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
    if (p == FLT_MAX) return;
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
    if (step == 0 || ncols < step) {
        // No whole block: the mean over blocks would divide by zero.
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
    template void SparseMatrix<V>::rowDistancesLmax(const Real*, Real*);                                               \
    template UInt SparseMatrix<V>::squaredRows4_(const Real*, const Real*, Real, Real*) const;                         \
    template void SparseMatrix<V>::rowDistancesAtNZLmax(const Real*, Real*) const;                                     \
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
