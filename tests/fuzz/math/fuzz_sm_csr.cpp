// Reads arbitrary bytes as "sm_csr_1.5" / "csr" text into both matrix instances. An accepted
// text must survive a write and re-read unchanged and support the ordinary operations.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/math/SparseMatrix.hpp"

namespace {

// Hands the bytes out one at a time, so that the reader takes every token by its general
// form; from a memory stream it takes most of them in place by its fast form.
class OneByOne : public std::streambuf {
public:
    OneByOne(const char* data, std::size_t size) : p_(data), e_(data + size) {}

protected:
    int_type underflow() override {
        if (p_ == e_) return traits_type::eof();
        c_ = *p_++;
        setg(&c_, &c_, &c_ + 1);
        return traits_type::to_int_type(c_);
    }

private:
    const char* p_;
    const char* e_;
    char c_ = 0;
};

// The failure text of reading the bytes into m from the given stream, or "" when they read.
template <typename V>
std::string readInto(hzm::SparseMatrix<V>& m, std::istream& in, bool keepZeros) {
    try {
        m.fromCSR(in, keepZeros);
    } catch (const std::exception& e) {
        return std::string("failed: ") + e.what();
    }
    return "";
}

template <typename V>
void exercise(const char* data, std::size_t size, bool keepZeros) {
    hzm::SparseMatrix<V> m, slow;
    hzm::BasicIMemStream<char> in(data, size);
    OneByOne bytes(data, size);
    std::istream inBytes(&bytes);
    const std::string failure = readInto(m, in, keepZeros);
    fuzzsupport::require(readInto(slow, inBytes, keepZeros) == failure, "the two token forms disagree on failing");
    if (!failure.empty()) return;
    fuzzsupport::require(slow == m, "the two token forms read different matrices");
    std::ostringstream out;
    m.toCSR(out);
    hzm::SparseMatrix<V> back;
    std::istringstream in2(out.str());
    back.fromCSR(in2, true);
    fuzzsupport::require(back == m, "round trip changes the matrix");

    if (m.nCols() > 4096 || m.nRows() > 4096) return;
    std::vector<Real> x(m.nCols(), 0.5f), y(m.nRows() + 1);
    m.multiplyVector(x.data(), y.data());
    m.maxOfVectorOverRow(x.data(), y.data());
    hzm::SparseMatrix<V> t;
    m.transpose(t);
    if (m.nRows() == m.nCols()) {
        hzm::SparseMatrix<V> s;
        m.plusTransposeCopy(s);
        // Into a target that held the transpose, then again into the same one.
        m.plusTransposeCopy(t);
        fuzzsupport::require(t == s, "the symmetric sum depends on what its target held");
        m.plusTransposeCopy(t);
        fuzzsupport::require(t == s, "a repeated symmetric sum differs");
    }
    if (m.nRows() > 1) {
        m.rowToDense(0);
        m.addColToCol(0, m.nCols() > 1 ? 1 : 0);
        const std::vector<UInt> del = {0};
        m.deleteRows(del.begin(), del.end());
        m.deleteCols(del.begin(), del.end());
    }
    // The matrix moved away leaves an empty one that takes rows again.
    const UInt rows = m.nRows();
    hzm::SparseMatrix<V> moved(std::move(m));
    fuzzsupport::require(moved.nRows() == rows && m.nRows() == 0, "a move loses or keeps rows");
    const UInt col = 0;
    const V one = V(1);
    m.resize(0, 1);
    for (int k = 0; k < 9; ++k)
        m.addRow(&col, &col + 1, &one);
    fuzzsupport::require(m.nRows() == 9 && m.nRowsMax() >= 9, "a moved-from matrix does not take rows");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::installQuietLogs();
    const char* p = reinterpret_cast<const char*>(data);
    exercise<Real>(p, size, false);
    exercise<Real>(p, size, true);
    exercise<UInt>(p, size, false);
    return 0;
}
