// The "sm_csr_1.5" / "csr" texts and the dense print of SparseMatrix.

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <memory>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/TextTokens.hpp"

// The checks keep their conditions as written, tautological parts included.
#pragma GCC diagnostic ignored "-Wtype-limits"

namespace hzm {

namespace {

// Writes tokens through a small block straight into the stream, so a large text is never
// held twice in memory.
class BlockWriter {
public:
    explicit BlockWriter(std::ostream& out) : out_(out), n_(0) {}
    ~BlockWriter() { flush(); }
    void flush() {
        out_.write(buf_, std::streamsize(n_));
        n_ = 0;
    }
    void putUInt(uint64_t v) {
        char* p = room();
        char* e = std::to_chars(p, p + 24, v).ptr;
        *e++ = ' ';
        n_ += std::size_t(e - p);
    }
    // As %.15g prints it.
    void putValue(Real v) {
        char* p = room();
        char* e = text::putReal15(p, v);
        *e++ = ' ';
        n_ += std::size_t(e - p);
    }
    void putValue(UInt v) { putUInt(v); }

private:
    char* room() {
        if (n_ + 64 > sizeof buf_) flush();
        return buf_ + n_;
    }
    std::ostream& out_;
    std::size_t n_;
    char buf_[1 << 15];
};

// Bytes of a token and its blank.
inline std::size_t tokenBytes(uint64_t v) {
    std::size_t n = 2;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

inline std::size_t valueBytes(UInt v) {
    return tokenBytes(v);
}

inline std::size_t valueBytes(Real v) {
    return text::real15Bytes(v) + 1;
}

inline bool finite(UInt) {
    return true;
}

inline bool finite(Real v) {
    return std::isfinite(v);
}

// Largest magnitude that still rounds to a finite float: FLT_MAX plus half an ulp.
const double kRealRoundLimit = 3.4028235677973366e+38;

inline bool convertValue(double d, Real& out) {
    if (!(std::fabs(d) < kRealRoundLimit)) return false;
    out = std::fabs(d) > double(FLT_MAX) ? (d < 0 ? -FLT_MAX : FLT_MAX) : static_cast<Real>(d);
    return true;
}

// Truncation toward zero to 64 bits, low 32 bits kept; saturated outside the 64-bit range.
inline bool convertValue(double d, UInt& out) {
    if (!std::isfinite(d)) return false;
    const double t = std::trunc(d);
    int64_t w;
    if (t >= 9223372036854775808.0)
        w = INT64_MAX;
    else if (t < -9223372036854775808.0)
        w = INT64_MIN;
    else
        w = static_cast<int64_t>(t);
    out = static_cast<UInt>(static_cast<uint64_t>(w));
    return true;
}

inline bool keepZeroFlag(bool keep, UInt*) {
    (void)keep;
    return false;
}

inline bool keepZeroFlag(bool keep, Real*) {
    return keep;
}

} // namespace

template <typename V>
std::ostream& SparseMatrix<V>::toCSR(std::ostream& out) const {
    HZM_CHECK(out.good(), "SparseMatrix", 410) << "SparseMatrix::toCSR(): Bad stream";

    // The byte count comes first: measure the payload, then write it.
    const UInt nnz = nNonZeros();
    std::size_t bytes = tokenBytes(nrows) + tokenBytes(ncols) + tokenBytes(nnz);
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        const UInt* c = rowCols[i];
        const V* v = rowValues[i];
        bytes += tokenBytes(n);
        for (UInt k = 0; k < n; ++k) {
            // The reader cannot take "inf" or "nan" back.
            HZM_CHECK(finite(v[k]), "SparseMatrix", 426)
                << "SparseMatrix::toCSR(): "
                << "Non-finite value at row " << i << ", column " << c[k];
            bytes += tokenBytes(c[k]) + valueBytes(v[k]);
        }
    }

    // A memory stream takes the whole text in one allocation instead of growing by eighths.
    if (OMemStreamBuf* mem = dynamic_cast<OMemStreamBuf*>(out.rdbuf())) mem->reserve(11 + tokenBytes(bytes) + bytes);
    BlockWriter w(out);
    char head[] = "sm_csr_1.5 ";
    out.write(head, 11);
    w.putUInt(bytes);
    w.putUInt(nrows);
    w.putUInt(ncols);
    w.putUInt(nnz);
    for (UInt i = 0; i < nrows; ++i) {
        const UInt n = nnzr[i];
        const UInt* c = rowCols[i];
        const V* v = rowValues[i];
        w.putUInt(n);
        for (UInt k = 0; k < n; ++k) {
            w.putUInt(c[k]);
            w.putValue(v[k]);
        }
    }
    return out;
}

template <typename V>
std::istream& SparseMatrix<V>::fromCSR(std::istream& in, bool keepZeros) {
    HZM_CHECK(in.good(), "SparseMatrix", 450)
        << "SparseMatrix::fromCSR(): "
        << "Bad stream";

    text::TokenReader tokens(in);
    std::string tag;
    tokens.nextWord(tag);
    HZM_CHECK(tag == "csr" || tag == "sm_csr_1.5", "SparseMatrix", 455)
        << "SparseMatrix::fromCSR(): "
        << "Stream is not in csr format"
        << " - Should start with 'csr' or 'sm_csr_1.5' tag";

    int64_t byteCount = 0;
    HZM_CHECK(tokens.nextInt64(byteCount), "SparseMatrix", 460)
        << "SparseMatrix::fromCSR(): "
        << "Could not read the byte count";
    (void)byteCount; // the tokens are parsed from the stream directly

    UInt nrows = 0, ncols = 0, nnz = 0;
    const bool shapeRead = tokens.nextUInt(nrows) && tokens.nextUInt(ncols) && tokens.nextUInt(nnz);
    HZM_CHECK(shapeRead, "SparseMatrix", 466)
        << "SparseMatrix::fromCSR(): "
        << "Could not read the number of rows, columns and non-zeros";
    // clang-format off
    HZM_CHECK(nnz >= 0 && (double) nnz <= (double) nrows * ncols, "SparseMatrix", 469)
                                           << "SparseMatrix::fromCSR(): "
                                           << "Invalid number of non-zeros: " << nnz
                                           << " - Should be >= 0 && nrows * ncols = " << (double)nrows * ncols;
    // clang-format on

    const bool keep = keepZeroFlag(keepZeros, static_cast<V*>(nullptr));
    deallocate_();
    // Rows arrive one by one; the tables grow as they do, not from the announced count.
    allocate_(std::min(nrows, UInt(4096)));
    this->ncols = ncols;
    this->nrows = 0;

    // Each row gathers in the work rows, which grow with the entries actually read.
    for (UInt i = 0; i < nrows; ++i) {
        UInt nnzr = 0;
        HZM_CHECK(tokens.nextUInt(nnzr), "SparseMatrix", 484)
            << "SparseMatrix::fromCSR(): "
            << "Could not read the number of non-zeros of row " << i;
        HZM_CHECK(nnzr >= 0 && nnzr <= ncols, "SparseMatrix", 486)
            << "SparseMatrix::fromCSR(): "
            << "Invalid number of non-zeros: " << nnzr << " - Should be >= 0 && < ncols = " << ncols;
        UInt n = 0;
        UInt prevCol = 0;
        for (UInt k = 0; k < nnzr; ++k) {
            UInt j = 0;
            double d = 0;
            const bool entryRead = tokens.nextUInt(j) && tokens.nextDouble(d);
            HZM_CHECK(entryRead, "SparseMatrix", 495)
                << "SparseMatrix::fromCSR(): "
                << "Could not read entry " << k << " of row " << i;
            HZM_CHECK(j >= 0 && j < ncols, "SparseMatrix", 497)
                << "SparseMatrix::fromCSR(): "
                << "Invalid index: " << j << " - Should be >= 0 and < ncols = " << ncols;
            V v = V(0);
            HZM_CHECK(convertValue(d, v), "SparseMatrix", 501)
                << "SparseMatrix::fromCSR(): "
                << "Value out of range: " << d << " at row " << i;
            HZM_CHECK(k == 0 || j > prevCol, "SparseMatrix", 505)
                << "SparseMatrix::fromCSR(): "
                << "Column indices of row " << i << " must ascend strictly, but " << j << " follows " << prevCol;
            prevCol = j;
            if (nearlyZero(v) && !keep) continue;
            if (n == scratchSize_) ensureScratch_(n + 1);
            colScratch[n] = j;
            valueScratch[n] = v;
            ++n;
        }
        // The row takes the gathered entries as one block each.
        if (this->nrows >= nrows_max) reserveRows(this->nrows);
        setRowFromScratch_(this->nrows, n);
        ++this->nrows;
    }
    tokens.release();
    return in;
}

template <typename V>
void SparseMatrix<V>::printDense(std::ostream& out, int width) const {
    for (UInt i = 0; i < nrows; ++i) {
        for (UInt j = 0; j < ncols; ++j) {
            out.width(width);
            out.precision(2);
            out << get(i, j) << " ";
        }
        if (i + 1 < nrows) out << std::endl;
    }
}

template std::ostream& SparseMatrix<UInt>::toCSR(std::ostream&) const;
template std::ostream& SparseMatrix<Real>::toCSR(std::ostream&) const;
template std::istream& SparseMatrix<UInt>::fromCSR(std::istream&, bool);
template std::istream& SparseMatrix<Real>::fromCSR(std::istream&, bool);
template void SparseMatrix<UInt>::printDense(std::ostream&, int) const;
template void SparseMatrix<Real>::printDense(std::ostream&, int) const;

} // namespace hzm
