#pragma once
// Distance and product kernels over the rows of a Real SparseMatrix, for the sparse pooler. They
// read the matrix and nothing else of it, so any number of them may run over one matrix at once;
// what they need beyond their arguments lives in a workspace that their caller owns.
//
// x has m.nCols() values and out room for m.nRows() unless stated. p selects the norm: 0, 1, 2,
// FLT_MAX (the maximum norm, which has no powered form: both forms give the largest difference)
// or any other (general p).

#include <utility>
#include <vector>

#include "hzm/common/Types.hpp"
#include "hzm/math/SparseMatrix.hpp"

namespace hzm {

// The work rows of the all-column distances and of the nearest-row search: per-column terms,
// the columns ranked for the maximum norm, and the distances of every row. Grown on use and
// never shrunk, so a caller that keeps one allocates only while its matrices grow. One kernel
// at a time per workspace.
struct KernelWorkspace {
    std::vector<Real> terms;
    std::vector<UInt> order;
    std::vector<Real> distances;
};

// Powered distances over all columns (absent entries count as 0).
void rowDistances(const SparseMatrix<Real>& m, const Real* x, Real p, Real* out, KernelWorkspace& w);
void rowDistancesL0(const SparseMatrix<Real>& m, const Real* x, Real* out, KernelWorkspace& w);
void rowDistancesL1(const SparseMatrix<Real>& m, const Real* x, Real* out, KernelWorkspace& w);
void rowDistancesL2(const SparseMatrix<Real>& m, const Real* x, Real* out, bool takeRoot, KernelWorkspace& w);
void rowDistancesLp(const SparseMatrix<Real>& m, const Real* x, Real p, Real* out, bool takeRoot, KernelWorkspace& w);
void rowDistancesLmax(const SparseMatrix<Real>& m, const Real* x, Real* out, KernelWorkspace& w);
// The p = 0 distance of row i over all columns, by merging.
UInt rowL0Distance(const SparseMatrix<Real>& m, UInt i, const Real* x);

// Distances over each row's stored columns only: rooted, powered, and for the maximum norm.
void rowDistancesAtNZ(const SparseMatrix<Real>& m, const Real* x, Real p, Real* out);
void rowDistancesAtNZPowered(const SparseMatrix<Real>& m, const Real* x, Real p, Real* out);
void rowDistancesAtNZLmax(const SparseMatrix<Real>& m, const Real* x, Real* out);

// The nearest row, rooted, over all columns or over stored columns: result = (row, distance).
void kNearestRows(const SparseMatrix<Real>& m, const Real* x, Real p, std::pair<UInt, Real>& result,
                  KernelWorkspace& w);
void kNearestRowsAtNZ(const SparseMatrix<Real>& m, const Real* x, Real p, std::pair<UInt, Real>& result,
                      KernelWorkspace& w);

// (index, value) of the smallest element; ties go to the lowest index and a not-a-number never
// wins (it comes back only when every element is one). An empty range gives (0, 0).
void selectKSmallest(const Real* begin, const Real* end, std::pair<UInt, Real>& result);

// Per row, the product of x times the stored value over its entries (1 for an empty row).
void rowProductsOf(const SparseMatrix<Real>& m, const Real* x, Real* out);
// Per row, the k-th-root product of block matches, floored by q.
void kthRootProducts(const SparseMatrix<Real>& m, UInt step, const Real* x, Real* out, Real q);
// out has m.nCols() values: per column, the sum of w[i] over the rows i storing it.
void transposeSupportProduct(const SparseMatrix<Real>& m, const Real* w, Real* out);
// dense has m.nCols() values: zeros with the given entries written in.
void scatterToDense(const SparseMatrix<Real>& m, const UInt* colsBegin, const UInt* colsEnd, const Real* values,
                    Real* dense);

} // namespace hzm
