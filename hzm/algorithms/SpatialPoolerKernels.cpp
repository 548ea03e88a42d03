/*
 * Computes the per-coincidence scores that SpatialPooler inference needs: sums or products of the
 * input over each SparseMatrix01 tuple, and squared distances from an input to each row of a Real
 * SparseMatrix. The two tuple entry points share one anonymous template. squaredDistances walks
 * rows four at a time; under SSE2 it sends runs of rows that store every column through transposed
 * four-lane steps and finishes the leftover columns one by one. Callers pass an x that covers
 * every stored column index, and a y or d with one slot per row.
 */
#include "hzm/algorithms/SpatialPoolerKernels.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace hzm {
namespace spatial_pooler_kernels {

namespace {

// Sums (or products) of x over each tuple, every tuple holding len indices. Four tuples at a
// time keep four independent chains in flight; each tuple's own order is unchanged.
template <bool Product>
void tupleValues(const SparseMatrix01& m, UInt len, const Real* x, Real* y) {
    const UInt n = m.nRows();
    // The product starts at 1 and the sum at 0, so a tuple length of 0 gives 1 or 0.
    const Real start = Product ? Real(1) : Real(0);
    UInt i = 0;
    // With n = 10, rows 0 to 7 are handled here and rows 8 and 9 in the tail loop below.
    for (; i + 4 <= n; i += 4) {
        const UInt* c0 = m.colsOfRow(i);
        const UInt* c1 = m.colsOfRow(i + 1);
        const UInt* c2 = m.colsOfRow(i + 2);
        const UInt* c3 = m.colsOfRow(i + 3);
        Real s0 = start, s1 = start, s2 = start, s3 = start;
        // Each tuple is read as exactly len column indices, so every row must hold at least len
        // entries.
        for (UInt k = 0; k < len; ++k) {
            if (Product) {
                s0 *= x[c0[k]];
                s1 *= x[c1[k]];
                s2 *= x[c2[k]];
                s3 *= x[c3[k]];
            } else {
                s0 += x[c0[k]];
                s1 += x[c1[k]];
                s2 += x[c2[k]];
                s3 += x[c3[k]];
            }
        }
        y[i] = s0;
        y[i + 1] = s1;
        y[i + 2] = s2;
        y[i + 3] = s3;
    }
    for (; i < n; ++i) {
        const UInt* c = m.colsOfRow(i);
        Real s = start;
        for (UInt k = 0; k < len; ++k) {
            if (Product)
                s *= x[c[k]];
            else
                s += x[c[k]];
        }
        y[i] = s;
    }
}

#ifdef __SSE2__
// One step of four rows' squared distances over columns k .. k+3: lane r holds row r's sum,
// which takes the columns in order, so each result is the one the scalar loop gives.
struct Columns4 {
    // x0 to x3 copy x[k] to x[k+3] into all four lanes, and q0 to q3 hold their squares, the x^2
    // term that each row subtracts.
    __m128 x0, x1, x2, x3, q0, q1, q2, q3;
    explicit Columns4(const Real* x) {
        // This loads four floats starting at x, so it is only built where k+4 <= ncols.
        const __m128 xv = _mm_loadu_ps(x);
        x0 = _mm_shuffle_ps(xv, xv, 0x00);
        x1 = _mm_shuffle_ps(xv, xv, 0x55);
        x2 = _mm_shuffle_ps(xv, xv, 0xAA);
        x3 = _mm_shuffle_ps(xv, xv, 0xFF);
        q0 = _mm_mul_ps(x0, x0);
        q1 = _mm_mul_ps(x1, x1);
        q2 = _mm_mul_ps(x2, x2);
        q3 = _mm_mul_ps(x3, x3);
    }
};

inline __m128 step4(__m128 s, const Real* r0, const Real* r1, const Real* r2, const Real* r3, const Columns4& c) {
    __m128 a = _mm_loadu_ps(r0), b = _mm_loadu_ps(r1), d = _mm_loadu_ps(r2), e = _mm_loadu_ps(r3);
    // After the transpose, a holds column k of the four rows, b column k+1, and so on, so each
    // lane adds its own row's (w - x)^2 - x^2 in column order, with the same operation order as
    // the scalar loop.
    _MM_TRANSPOSE4_PS(a, b, d, e);
    __m128 diff = _mm_sub_ps(a, c.x0);
    s = _mm_sub_ps(_mm_add_ps(s, _mm_mul_ps(diff, diff)), c.q0);
    diff = _mm_sub_ps(b, c.x1);
    s = _mm_sub_ps(_mm_add_ps(s, _mm_mul_ps(diff, diff)), c.q1);
    diff = _mm_sub_ps(d, c.x2);
    s = _mm_sub_ps(_mm_add_ps(s, _mm_mul_ps(diff, diff)), c.q2);
    diff = _mm_sub_ps(e, c.x3);
    return _mm_sub_ps(_mm_add_ps(s, _mm_mul_ps(diff, diff)), c.q3);
}

// Finishes four rows from column k on, one by one, and clamps at 0.
void finish4(__m128 t, const Real* const* v, UInt k, UInt ncols, const Real* x, Real* d) {
    // The buffer is 16-byte aligned because _mm_store_ps is the aligned store.
    alignas(16) Real lanes[4];
    _mm_store_ps(lanes, t);
    for (int r = 0; r < 4; ++r) {
        Real s = lanes[r];
        // These are the columns the four-wide loop left, at most three; with ncols = 10, k is 8
        // and columns 8 and 9 are done here.
        for (UInt j = k; j < ncols; ++j) {
            const Real diff = v[r][j] - x[j];
            s = s + diff * diff - x[j] * x[j];
        }
        // Mathematically the sum cannot be negative, so a negative value can only come from
        // rounding when the row nearly equals x.
        d[r] = s <= 0 ? Real(0) : s;
    }
}

// Squared distances of rows that store every column: 16 rows as four independent chains.
void fullRows16(const Real* const* v, UInt ncols, const Real* x, Real xx, Real* d) {
    // Every lane starts at xx, and subtracting each column's x^2 later leaves only the distance
    // terms; every v[r] must hold ncols values, read as columns 0 onward.
    __m128 t0 = _mm_set1_ps(xx), t1 = t0, t2 = t0, t3 = t0;
    UInt k = 0;
    for (; k + 4 <= ncols; k += 4) {
        const Columns4 c(x + k);
        t0 = step4(t0, v[0] + k, v[1] + k, v[2] + k, v[3] + k, c);
        t1 = step4(t1, v[4] + k, v[5] + k, v[6] + k, v[7] + k, c);
        t2 = step4(t2, v[8] + k, v[9] + k, v[10] + k, v[11] + k, c);
        t3 = step4(t3, v[12] + k, v[13] + k, v[14] + k, v[15] + k, c);
    }
    finish4(t0, v, k, ncols, x, d);
    finish4(t1, v + 4, k, ncols, x, d + 4);
    finish4(t2, v + 8, k, ncols, x, d + 8);
    finish4(t3, v + 12, k, ncols, x, d + 12);
}

// This is the four-row form of fullRows16: one chain for rows v[0] to v[3].
void fullRows4(const Real* const* v, UInt ncols, const Real* x, Real xx, Real* d) {
    __m128 t = _mm_set1_ps(xx);
    UInt k = 0;
    for (; k + 4 <= ncols; k += 4)
        t = step4(t, v[0] + k, v[1] + k, v[2] + k, v[3] + k, Columns4(x + k));
    finish4(t, v, k, ncols, x, d);
}
#endif

} // namespace

void tupleSums(const SparseMatrix01& m, UInt len, const Real* x, Real* y) {
    tupleValues<false>(m, len, x, y);
}

void tupleProducts(const SparseMatrix01& m, UInt len, const Real* x, Real* y) {
    tupleValues<true>(m, len, x, y);
}

// Example: x = (1, 2) gives xx = 5; a row storing only column 1 with value 4 gives t = 5 + (4-2)^2
// - 2^2 = 5, which is 1^2 for the unstored column plus 2^2.
Real squaredDistance(const SparseMatrix<Real>& W, UInt row, const Real* x, Real xx) {
    const UInt n = W.nNonZerosOnRow(row);
    const UInt* c = W.colsOfRow(row);
    const Real* v = W.valuesOfRow(row);
    Real t = xx;
    for (UInt k = 0; k < n; ++k) {
        const Real xj = x[c[k]];
        const Real diff = v[k] - xj;
        t = t + diff * diff - xj * xj;
    }
    return t <= 0 ? Real(0) : t;
}

// All squared distances. Each row's sum runs in its own order; four rows at a time keeps four
// independent chains in flight, which changes no result.
void squaredDistances(const SparseMatrix<Real>& W, const Real* x, Real xx, Real* d) {
    const UInt nRows = W.nRows();
    UInt i = 0;
    for (; i + 4 <= nRows; i += 4) {
#ifdef __SSE2__
        const UInt ncols = W.nCols();
        // Rows storing every column (dense learned inputs) need no index lookups.
        UInt full = 0;
        // This counts up to 16 consecutive rows from i that store ncols entries; fullRows reads
        // each such row's value j as column j.
        while (full < 16 && i + full < nRows && W.nNonZerosOnRow(i + full) == ncols)
            ++full;
        if (full >= 4) {
            const Real* v[16];
            // Only blocks of 16 or 4 go to the vector path; with full = 9, four rows are done now
            // and the next pass counts again from i + 4.
            const UInt take = full == 16 ? 16 : 4;
            for (UInt r = 0; r < take; ++r)
                v[r] = W.valuesOfRow(i + r);
            if (take == 16)
                fullRows16(v, ncols, x, xx, d + i);
            else
                fullRows4(v, ncols, x, xx, d + i);
            // The loop itself adds 4, so i advances by take in total.
            i += take - 4;
            continue;
        }
#endif
        const UInt n0 = W.nNonZerosOnRow(i), n1 = W.nNonZerosOnRow(i + 1);
        const UInt n2 = W.nNonZerosOnRow(i + 2), n3 = W.nNonZerosOnRow(i + 3);
        const UInt* c0 = W.colsOfRow(i);
        const UInt* c1 = W.colsOfRow(i + 1);
        const UInt* c2 = W.colsOfRow(i + 2);
        const UInt* c3 = W.colsOfRow(i + 3);
        const Real* v0 = W.valuesOfRow(i);
        const Real* v1 = W.valuesOfRow(i + 1);
        const Real* v2 = W.valuesOfRow(i + 2);
        const Real* v3 = W.valuesOfRow(i + 3);
        Real t0 = xx, t1 = xx, t2 = xx, t3 = xx;
        // m is the shortest of the four rows: lengths 3, 5, 2 and 4 give m = 2, the shared loop
        // covers two entries, and each longer row then finishes on its own.
        UInt m = n0;
        if (n1 < m) m = n1;
        if (n2 < m) m = n2;
        if (n3 < m) m = n3;
        for (UInt k = 0; k < m; ++k) {
            const Real x0 = x[c0[k]], x1 = x[c1[k]], x2 = x[c2[k]], x3 = x[c3[k]];
            const Real e0 = v0[k] - x0, e1 = v1[k] - x1, e2 = v2[k] - x2, e3 = v3[k] - x3;
            t0 = t0 + e0 * e0 - x0 * x0;
            t1 = t1 + e1 * e1 - x1 * x1;
            t2 = t2 + e2 * e2 - x2 * x2;
            t3 = t3 + e3 * e3 - x3 * x3;
        }
        for (UInt k = m; k < n0; ++k) {
            const Real xj = x[c0[k]], e = v0[k] - xj;
            t0 = t0 + e * e - xj * xj;
        }
        for (UInt k = m; k < n1; ++k) {
            const Real xj = x[c1[k]], e = v1[k] - xj;
            t1 = t1 + e * e - xj * xj;
        }
        for (UInt k = m; k < n2; ++k) {
            const Real xj = x[c2[k]], e = v2[k] - xj;
            t2 = t2 + e * e - xj * xj;
        }
        for (UInt k = m; k < n3; ++k) {
            const Real xj = x[c3[k]], e = v3[k] - xj;
            t3 = t3 + e * e - xj * xj;
        }
        d[i] = t0 <= 0 ? Real(0) : t0;
        d[i + 1] = t1 <= 0 ? Real(0) : t1;
        d[i + 2] = t2 <= 0 ? Real(0) : t2;
        d[i + 3] = t3 <= 0 ? Real(0) : t3;
    }
    // The at most three rows left over use the single-row formula.
    for (; i < nRows; ++i)
        d[i] = squaredDistance(W, i, x, xx);
}

} // namespace spatial_pooler_kernels
} // namespace hzm
