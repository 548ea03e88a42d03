// Inner loops of SpatialPooler inference: tuple sums and products over a SparseMatrix01, and
// squared distances of an input to the rows of a Real SparseMatrix. Every result is the one a
// plain loop over the row gives, in the row's own order; blocking only keeps independent chains
// in flight.
#ifndef HZM_ALGORITHMS_SPATIALPOOLERKERNELS_HPP
#define HZM_ALGORITHMS_SPATIALPOOLERKERNELS_HPP

#include "hzm/common/Types.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/SparseMatrix01.hpp"

namespace hzm {
namespace spatial_pooler_kernels {

// y[i] = sum (or product) of x over the len indices of tuple i.
void tupleSums(const SparseMatrix01& m, UInt len, const Real* x, Real* y);
void tupleProducts(const SparseMatrix01& m, UInt len, const Real* x, Real* y);

// Squared distance of x to row `row`, from xx = the sum of squares of x: xx plus, for each
// stored column, (w - x)^2 - x^2; clamped at 0.
Real squaredDistance(const SparseMatrix<Real>& W, UInt row, const Real* x, Real xx);
// The same for every row, into d.
void squaredDistances(const SparseMatrix<Real>& W, const Real* x, Real xx, Real* d);

} // namespace spatial_pooler_kernels
} // namespace hzm

#endif
