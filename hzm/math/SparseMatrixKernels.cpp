// Distance and product kernels over a SparseMatrix. Every term, sum and root is rounded to
// single precision step by step; transcendental functions are evaluated in double and
// rounded once, so results do not depend on the platform's float library.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#ifdef __SSE2__
#include <xmmintrin.h>
#endif

#include "hzm/math/SparseMatrixKernels.hpp"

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
UInt fullRowsAt(const SparseMatrix<Real>& m, UInt i) {
    const UInt nrows = m.nRows(), ncols = m.nCols();
    UInt full = 0;
    while (full < 16 && i + full < nrows && m.nNonZerosOnRow(i + full) == ncols)
        ++full;
    return full;
}

bool fullRowsSquaredAt(const SparseMatrix<Real>& m, UInt i, UInt full, const Real* x, const Real* c, Real start,
                       Real* out, UInt& done) {
    const UInt ncols = m.nCols();
    if (full < 4 || ncols == 0) return false;
    const Real* v[16];
    done = full == 16 ? 16 : 4;
    for (UInt r = 0; r < done; ++r)
        v[r] = m.valuesOfRow(i + r);
    if (full == 16) {
        if (c)
            fullRowsSquared<4, true>(v, ncols, x, c, start, out + i);
        else
            fullRowsSquared<4, false>(v, ncols, x, c, start, out + i);
    } else {
        if (c)
            fullRowsSquared<1, true>(v, ncols, x, c, start, out + i);
        else
            fullRowsSquared<1, false>(v, ncols, x, c, start, out + i);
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

// A work row of the workspace with room for n values.
template <typename T>
T* workRow(std::vector<T>& row, UInt n) {
    if (row.size() < n) row.resize(n);
    return row.data();
}

// Squared distances of four rows at a time: each row keeps its own chain of additions in
// column order, so every result is the one the row-by-row loop gives; the four chains only
// overlap in time. With c null the distances are over the stored columns (start 0, no
// column terms). Returns the number of rows done (a multiple of four); out gets the
// distances clamped at 0 when c is given.
UInt squaredRows4(const SparseMatrix<Real>& m, const Real* x, const Real* c, Real start, Real* out) {
    const UInt nrows = m.nRows();
    UInt i = 0;
    while (i + 4 <= nrows) {
#ifdef __SSE2__
        UInt done = 0;
        if (fullRowsSquaredAt(m, i, fullRowsAt(m, i), x, c, start, out, done)) {
            i += done;
            continue;
        }
#endif
        const UInt* c0 = m.colsOfRow(i);
        const UInt* c1 = m.colsOfRow(i + 1);
        const UInt* c2 = m.colsOfRow(i + 2);
        const UInt* c3 = m.colsOfRow(i + 3);
        const Real* v0 = m.valuesOfRow(i);
        const Real* v1 = m.valuesOfRow(i + 1);
        const Real* v2 = m.valuesOfRow(i + 2);
        const Real* v3 = m.valuesOfRow(i + 3);
        const UInt n0 = m.nNonZerosOnRow(i), n1 = m.nNonZerosOnRow(i + 1);
        const UInt n2 = m.nNonZerosOnRow(i + 2), n3 = m.nNonZerosOnRow(i + 3);
        const UInt k0 = std::min(std::min(n0, n1), std::min(n2, n3));
        Real d0 = start, d1 = start, d2 = start, d3 = start;
        UInt k = 0;
        if (c) {
            for (; k < k0; ++k) {
                const UInt j0 = c0[k], j1 = c1[k], j2 = c2[k], j3 = c3[k];
                const Real u0 = v0[k] - x[j0], u1 = v1[k] - x[j1];
                const Real u2 = v2[k] - x[j2], u3 = v3[k] - x[j3];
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
            for (; k < k0; ++k) {
                const Real u0 = v0[k] - x[c0[k]], u1 = v1[k] - x[c1[k]];
                const Real u2 = v2[k] - x[c2[k]], u3 = v3[k] - x[c3[k]];
                d0 += u0 * u0;
                d1 += u1 * u1;
                d2 += u2 * u2;
                d3 += u3 * u3;
            }
        }
        Real d[4] = {d0, d1, d2, d3};
        const UInt* cs[4] = {c0, c1, c2, c3};
        const Real* vs[4] = {v0, v1, v2, v3};
        const UInt ns[4] = {n0, n1, n2, n3};
        for (int r = 0; r < 4; ++r) {
            for (UInt q = k; q < ns[r]; ++q) {
                const Real u = vs[r][q] - x[cs[r][q]];
                d[r] += u * u;
                if (c) d[r] -= c[cs[r][q]];
            }
            out[i + r] = (c && d[r] <= 0) ? Real(0) : d[r];
        }
        i += 4;
    }
    return i;
}

} // namespace

// Maximum-norm distances over all columns: the largest |v - x| over a row's stored columns and
// the largest |x| over the others. The columns are ranked once by |x| (in the workspace), so
// a row looks only at its own entries and at the first ranked columns it stores.
void rowDistancesLmax(const SparseMatrix<Real>& m, const Real* x, Real* out, KernelWorkspace& w) {
    const UInt nrows = m.nRows(), ncols = m.nCols();
    Real* mags = workRow(w.terms, ncols);
    UInt* order = workRow(w.order, ncols);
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
        const UInt n = m.nNonZerosOnRow(i);
        const UInt* cols = m.colsOfRow(i);
        const Real* vals = m.valuesOfRow(i);
        Real d = 0;
        for (UInt k = 0; k < n; ++k)
            d = maxKeepingNaN(d, std::fabs(vals[k] - x[cols[k]]));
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

void rowDistancesAtNZLmax(const SparseMatrix<Real>& m, const Real* x, Real* out) {
    const UInt nrows = m.nRows();
    for (UInt i = 0; i < nrows; ++i) {
        Real d = 0;
        const UInt n = m.nNonZerosOnRow(i);
        const UInt* cols = m.colsOfRow(i);
        const Real* vals = m.valuesOfRow(i);
        for (UInt k = 0; k < n; ++k)
            d = maxKeepingNaN(d, std::fabs(vals[k] - x[cols[k]]));
        out[i] = d;
    }
}

void rowDistancesLp(const SparseMatrix<Real>& m, const Real* x, Real p, Real* out, bool takeRoot, KernelWorkspace& w) {
    if (p == FLT_MAX) {
        rowDistancesLmax(m, x, out, w);
        return;
    }
    const UInt nrows = m.nRows(), ncols = m.nCols();
    Real* c = workRow(w.terms, ncols);
    Real total = 0;
    for (UInt j = 0; j < ncols; ++j) {
        c[j] = term(x[j], p);
        total += c[j];
    }
    UInt i = 0;
    if (p == 2) {
        i = squaredRows4(m, x, c, total, out);
        if (takeRoot)
            for (UInt r = 0; r < i; ++r)
                out[r] = root(out[r], p);
    }
    for (; i < nrows; ++i) {
        Real d = total;
        const UInt n = m.nNonZerosOnRow(i);
        const UInt* cols = m.colsOfRow(i);
        const Real* vals = m.valuesOfRow(i);
        for (UInt k = 0; k < n; ++k) {
            const UInt j = cols[k];
            d += term(vals[k] - x[j], p);
            d -= c[j];
        }
        if (d <= 0) d = 0;
        out[i] = takeRoot ? root(d, p) : d;
    }
}

void rowDistancesL0(const SparseMatrix<Real>& m, const Real* x, Real* out, KernelWorkspace& w) {
    rowDistancesLp(m, x, 0, out, false, w);
}

void rowDistancesL1(const SparseMatrix<Real>& m, const Real* x, Real* out, KernelWorkspace& w) {
    rowDistancesLp(m, x, 1, out, false, w);
}

void rowDistancesL2(const SparseMatrix<Real>& m, const Real* x, Real* out, bool takeRoot, KernelWorkspace& w) {
    rowDistancesLp(m, x, 2, out, takeRoot, w);
}

UInt rowL0Distance(const SparseMatrix<Real>& m, UInt i, const Real* x) {
    const UInt ncols = m.nCols();
    const UInt n = m.nNonZerosOnRow(i);
    const UInt* cols = m.colsOfRow(i);
    const Real* vals = m.valuesOfRow(i);
    UInt count = 0, k = 0;
    for (UInt j = 0; j < ncols; ++j) {
        Real v = 0;
        if (k < n && cols[k] == j) v = vals[k++];
        if (std::fabs(x[j] - v) > Epsilon) ++count;
    }
    return count;
}

// Powered distances. For p = 0 the column terms give the same count as rowL0Distance, in
// O(ncols) once plus the stored entries instead of O(ncols) per row.
void rowDistances(const SparseMatrix<Real>& m, const Real* x, Real p, Real* out, KernelWorkspace& w) {
    rowDistancesLp(m, x, p, out, false, w);
}

void rowDistancesAtNZPowered(const SparseMatrix<Real>& m, const Real* x, Real p, Real* out) {
    if (p == FLT_MAX) {
        rowDistancesAtNZLmax(m, x, out);
        return;
    }
    const UInt nrows = m.nRows();
    UInt i = p == 2 ? squaredRows4(m, x, nullptr, 0, out) : 0;
    for (; i < nrows; ++i) {
        Real d = 0;
        const UInt n = m.nNonZerosOnRow(i);
        const UInt* cols = m.colsOfRow(i);
        const Real* vals = m.valuesOfRow(i);
        for (UInt k = 0; k < n; ++k)
            d += term(vals[k] - x[cols[k]], p);
        out[i] = d;
    }
}

void rowDistancesAtNZ(const SparseMatrix<Real>& m, const Real* x, Real p, Real* out) {
    rowDistancesAtNZPowered(m, x, p, out);
    if (p == FLT_MAX) return;
    const UInt nrows = m.nRows();
    for (UInt i = 0; i < nrows; ++i)
        out[i] = root(out[i], p);
}

void kNearestRows(const SparseMatrix<Real>& m, const Real* x, Real p, std::pair<UInt, Real>& result,
                  KernelWorkspace& w) {
    const UInt nrows = m.nRows();
    Real* d = workRow(w.distances, nrows);
    rowDistancesLp(m, x, p, d, true, w);
    selectKSmallest(d, d + nrows, result);
}

void kNearestRowsAtNZ(const SparseMatrix<Real>& m, const Real* x, Real p, std::pair<UInt, Real>& result,
                      KernelWorkspace& w) {
    const UInt nrows = m.nRows();
    Real* d = workRow(w.distances, nrows);
    rowDistancesAtNZ(m, x, p, d);
    selectKSmallest(d, d + nrows, result);
}

void rowProductsOf(const SparseMatrix<Real>& m, const Real* x, Real* out) {
    const UInt nrows = m.nRows();
    for (UInt i = 0; i < nrows; ++i) {
        double r = 1;
        const UInt n = m.nNonZerosOnRow(i);
        const UInt* cols = m.colsOfRow(i);
        const Real* vals = m.valuesOfRow(i);
        for (UInt k = 0; k < n; ++k)
            r = r * (double(x[cols[k]]) * double(vals[k]));
        out[i] = Real(r);
    }
}

void kthRootProducts(const SparseMatrix<Real>& m, UInt step, const Real* x, Real* out, Real q) {
    const UInt nrows = m.nRows(), ncols = m.nCols();
    if (step == 0 || ncols < step) {
        // No whole block: the mean over blocks would divide by zero.
        std::fill(out, out + nrows, Real(0));
        return;
    }
    const Real blocks = Real(ncols / step);
    const Real lambda = ln(q);
    bool anyAbove = false;
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = m.nNonZerosOnRow(i);
        const UInt* cols = m.colsOfRow(i);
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
                Real mx = -FLT_MAX;
                for (UInt j = b; j < e; ++j)
                    if (x[j] > mx) mx = x[j];
                const Real oneMinus = Real(1) - mx;
                s += ln(std::max(q, oneMinus));
            }
        }
        const Real mean = s / blocks;
        out[i] = Real(std::exp(double(mean)));
        if (out[i] > q) anyAbove = true;
    }
    if (!anyAbove) std::fill(out, out + nrows, Real(0));
}

void transposeSupportProduct(const SparseMatrix<Real>& m, const Real* w, Real* out) {
    const UInt nrows = m.nRows();
    std::fill(out, out + m.nCols(), Real(0));
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = m.nNonZerosOnRow(i);
        const UInt* cols = m.colsOfRow(i);
        for (UInt k = 0; k < n; ++k)
            out[cols[k]] += w[i];
    }
}

void scatterToDense(const SparseMatrix<Real>& m, const UInt* colsBegin, const UInt* colsEnd, const Real* values,
                    Real* dense) {
    std::fill(dense, dense + m.nCols(), Real(0));
    for (; colsBegin != colsEnd; ++colsBegin, ++values)
        dense[*colsBegin] = *values;
}

} // namespace hzm
