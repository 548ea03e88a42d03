#pragma once
// Norms of Real ranges, accumulated in single precision in element order.

#include <cfloat>
#include <cmath>

#include "hzm/common/Types.hpp"

namespace hzm {

template <typename It>
inline Real l0Norm(It begin, It end) {
    Real n = 0;
    for (; begin != end; ++begin) {
        const Real v = *begin;
        if (v > Epsilon || v < -Epsilon) n += 1;
    }
    return n;
}

template <typename It>
inline Real l1Norm(It begin, It end) {
    Real s = 0;
    for (; begin != end; ++begin)
        s += std::fabs(Real(*begin));
    return s;
}

template <typename It>
inline Real l2Norm(It begin, It end) {
    Real s = 0;
    for (; begin != end; ++begin) {
        const Real v = *begin;
        const Real sq = v * v;
        s += sq;
    }
    return Real(std::sqrt(s));
}

template <typename It>
inline Real lmaxNorm(It begin, It end) {
    Real m = 0;
    for (; begin != end; ++begin) {
        const Real a = std::fabs(Real(*begin));
        if (a > m) m = a;
    }
    return m;
}

// (sum |x|^p)^(1/p), every power taken in double and rounded to single precision. The
// selectors 0 and FLT_MAX stand for the counting and the maximum norms, which the power form
// cannot give (it would yield infinity, 1 or 0).
template <typename It>
inline Real lpNorm(It begin, It end, Real p) {
    if (p == 0) return l0Norm(begin, end);
    if (p == FLT_MAX) return lmaxNorm(begin, end);
    Real s = 0;
    for (; begin != end; ++begin) {
        const Real t = Real(std::pow(double(std::fabs(Real(*begin))), double(p)));
        s += t;
    }
    const Real inv = Real(1) / p;
    return Real(std::pow(double(s), double(inv)));
}

// Scales the range so that its p-norm becomes target; p selects l0, l1, l2 or lmax
// (FLT_MAX); any other p, or a zero norm, leaves the range unchanged.
template <typename It>
inline void normalize(It begin, It end, Real p, Real target = 1) {
    Real norm;
    if (p == 0)
        norm = l0Norm(begin, end);
    else if (p == 1)
        norm = l1Norm(begin, end);
    else if (p == 2)
        norm = l2Norm(begin, end);
    else if (p == FLT_MAX)
        norm = lmaxNorm(begin, end);
    else
        return;
    if (norm == 0) return;
    const Real k = target / norm;
    for (; begin != end; ++begin)
        *begin = Real(*begin) * k;
}

} // namespace hzm
