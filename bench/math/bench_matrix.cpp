// Products, transposes and texts of SparseMatrix against Eigen and raw number conversion.
// Arguments: rows, columns, density in tenths of a percent.

#include <charconv>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchData.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/math/SparseMatrix.hpp"

using namespace benchdata;

namespace {

void shapes(benchmark::internal::Benchmark* b) {
    for (int rows : {500, 5000})
        for (int permille : {10, 50})
            b->Args({rows, 5000, permille});
}

void BM_MultiplyVector_Ours(benchmark::State& s) {
    const UInt r = UInt(s.range(0)), c = UInt(s.range(1));
    const auto e = randomEntries(r, c, s.range(2) / 1000.0, 1);
    const auto m = ours<Real>(e, r, c);
    std::vector<Real> x(c, 0.5f), y(r);
    for (auto _ : s) {
        m.multiplyVector(x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

// The same product on a copy, which lives in compact storage (as after loading a state
// and copying, or after a transpose).
void BM_MultiplyVector_OursCompact(benchmark::State& s) {
    const UInt r = UInt(s.range(0)), c = UInt(s.range(1));
    const auto e = randomEntries(r, c, s.range(2) / 1000.0, 1);
    const auto built = ours<Real>(e, r, c);
    const hzm::SparseMatrix<Real> m(built);
    std::vector<Real> x(c, 0.5f), y(r);
    for (auto _ : s) {
        m.multiplyVector(x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

void BM_MultiplyVector_Eigen(benchmark::State& s) {
    const UInt r = UInt(s.range(0)), c = UInt(s.range(1));
    const auto e = randomEntries(r, c, s.range(2) / 1000.0, 1);
    const auto m = eigen<float>(e, r, c);
    // y filled before the timed loop, as ours is.
    Eigen::VectorXf x = Eigen::VectorXf::Constant(c, 0.5f), y = Eigen::VectorXf::Zero(r);
    for (auto _ : s) {
        y.noalias() = m * x;
        benchmark::DoNotOptimize(y.data());
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

void BM_Transpose_Ours(benchmark::State& s) {
    const UInt r = UInt(s.range(0)), c = UInt(s.range(1));
    const auto e = randomEntries(r, c, s.range(2) / 1000.0, 2);
    const auto m = ours<Real>(e, r, c);
    for (auto _ : s) {
        hzm::SparseMatrix<Real> t;
        m.transpose(t);
        benchmark::DoNotOptimize(t.nNonZerosOnRow(0));
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

// The same from a copy in compact storage, the layout Eigen's matrix has.
void BM_Transpose_OursCompact(benchmark::State& s) {
    const UInt r = UInt(s.range(0)), c = UInt(s.range(1));
    const auto e = randomEntries(r, c, s.range(2) / 1000.0, 2);
    const auto built = ours<Real>(e, r, c);
    const hzm::SparseMatrix<Real> m(built);
    for (auto _ : s) {
        hzm::SparseMatrix<Real> t;
        m.transpose(t);
        benchmark::DoNotOptimize(t.nNonZerosOnRow(0));
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

void BM_Transpose_Eigen(benchmark::State& s) {
    const UInt r = UInt(s.range(0)), c = UInt(s.range(1));
    const auto e = randomEntries(r, c, s.range(2) / 1000.0, 2);
    const auto m = eigen<float>(e, r, c);
    for (auto _ : s) {
        Eigen::SparseMatrix<float, Eigen::RowMajor> t = m.transpose();
        benchmark::DoNotOptimize(t.valuePtr());
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

void square(benchmark::internal::Benchmark* b) {
    for (int n : {1000, 5000})
        for (int permille : {10, 50})
            b->Args({n, n, permille});
}

// Repeated calls into one target, as a caller that rebuilds the sum keeps it; the first call,
// before the timed loop, gives the target its storage, as the peer's first call does its own.
void BM_PlusTransposeCopy_Ours(benchmark::State& s) {
    const UInt n = UInt(s.range(0));
    const auto e = randomEntries(n, n, s.range(2) / 1000.0, 3);
    const auto m = ours<UInt>(e, n, n);
    hzm::SparseMatrix<UInt> t;
    m.plusTransposeCopy(t);
    for (auto _ : s) {
        m.plusTransposeCopy(t);
        benchmark::DoNotOptimize(t.nNonZerosOnRow(0));
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

// A fresh target every call: its storage is allocated and freed each time.
void BM_PlusTransposeCopy_OursFreshTarget(benchmark::State& s) {
    const UInt n = UInt(s.range(0));
    const auto e = randomEntries(n, n, s.range(2) / 1000.0, 3);
    const auto m = ours<UInt>(e, n, n);
    for (auto _ : s) {
        hzm::SparseMatrix<UInt> t;
        m.plusTransposeCopy(t);
        benchmark::DoNotOptimize(t.nNonZerosOnRow(0));
    }
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

// What a careful Eigen user writes: Eigen's own sum expression grows its result by re-allocation
// (about twenty allocations at 5000 x 5000, whatever the target reserved), so the rows of A and of
// its transpose are merged into a matrix reserved for both, in order, with Eigen's fill interface.
// Called repeatedly, it keeps its target: setZero keeps the memory, so the reservation is made
// once, by the first call before the timed loop; the transpose is evaluated anew each call (an
// assignment that changes the storage order builds a new matrix).
void BM_PlusTransposeCopy_Eigen(benchmark::State& s) {
    typedef Eigen::SparseMatrix<uint32_t, Eigen::RowMajor> M;
    const UInt n = UInt(s.range(0));
    const auto e = randomEntries(n, n, s.range(2) / 1000.0, 3);
    const M m = eigen<uint32_t>(e, n, n);
    M mt;
    M t(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    const auto plusTranspose = [&m, &mt, &t, n]() {
        mt = m.transpose();
        t.setZero();
        t.reserve(m.nonZeros() + mt.nonZeros());
        for (int i = 0; i < int(n); ++i) {
            t.startVec(i);
            M::InnerIterator a(m, i), b(mt, i);
            while (a && b) {
                if (a.index() < b.index()) {
                    t.insertBack(i, a.index()) = a.value();
                    ++a;
                } else if (b.index() < a.index()) {
                    t.insertBack(i, b.index()) = b.value();
                    ++b;
                } else {
                    const uint32_t v = a.value() + b.value();
                    if (v != 0) t.insertBack(i, a.index()) = v;
                    ++a;
                    ++b;
                }
            }
            for (; a; ++a)
                t.insertBack(i, a.index()) = a.value();
            for (; b; ++b)
                t.insertBack(i, b.index()) = b.value();
        }
        t.finalize();
    };
    plusTranspose();
    for (auto _ : s) {
        plusTranspose();
        benchmark::DoNotOptimize(t.valuePtr());
    }
    hzm::SparseMatrix<UInt> r;
    ours<UInt>(e, n, n).plusTransposeCopy(r);
    if (Eigen::Index(r.nNonZeros()) != t.nonZeros()) s.SkipWithError("entries differ from ours");
    s.SetItemsProcessed(int64_t(s.iterations()) * int64_t(e.size()));
}

// A 5000 x 5000 matrix at 5 %: about 27 MB of text.
const UInt kTextN = 5000;
const double kTextDensity = 0.05;

// A stream over a caller's buffer: each text is written where the last one was.
class ArrayBuf : public std::streambuf {
public:
    ArrayBuf(char* begin, std::size_t n) { setp(begin, begin + n); }
    std::size_t size() const { return std::size_t(pptr() - pbase()); }
    void rewind() { setp(pbase(), epptr()); }
};

// The peer's buffer size: room for every token of the matrix below.
std::size_t textRoom(std::size_t entries) {
    return entries * 40 + std::size_t(kTextN) * 8 + 1024;
}

// Text after text into one buffer, allocated and filled before the timed loop as the peer's is.
void BM_ToCSR_Ours(benchmark::State& s) {
    const auto e = randomEntries(kTextN, kTextN, kTextDensity, 4);
    const auto m = ours<Real>(e, kTextN, kTextN);
    std::vector<char> buf(textRoom(e.size()));
    ArrayBuf sink(buf.data(), buf.size());
    std::ostream out(&sink);
    std::size_t bytes = 0;
    for (auto _ : s) {
        sink.rewind();
        m.toCSR(out);
        bytes = sink.size();
        benchmark::DoNotOptimize(buf.data());
    }
    if (!out.good()) s.SkipWithError("the text does not fit the buffer");
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes));
}

// Into a fresh memory stream every call, which takes the whole text in one allocation.
void BM_ToCSR_OursMemStream(benchmark::State& s) {
    const auto m = ours<Real>(randomEntries(kTextN, kTextN, kTextDensity, 4), kTextN, kTextN);
    std::size_t bytes = 0;
    for (auto _ : s) {
        hzm::BasicOMemStream<char> out;
        m.toCSR(out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes));
}

// The same into a stream that only counts bytes: our formatting without any stream growth
// (the raw conversion below also writes into a buffer allocated once).
class CountingBuf : public std::streambuf {
public:
    std::size_t n = 0;

protected:
    std::streamsize xsputn(const char*, std::streamsize k) override {
        n += std::size_t(k);
        return k;
    }
    int_type overflow(int_type c) override {
        ++n;
        return c;
    }
};

void BM_ToCSR_Ours_Discard(benchmark::State& s) {
    const auto m = ours<Real>(randomEntries(kTextN, kTextN, kTextDensity, 4), kTextN, kTextN);
    std::size_t bytes = 0;
    for (auto _ : s) {
        CountingBuf buf;
        std::ostream out(&buf);
        m.toCSR(out);
        bytes = buf.n;
        benchmark::DoNotOptimize(bytes);
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes));
}

// The peer: to_chars of the same tokens (row counts, columns, values as %.15g) into a buffer
// allocated once.
void BM_ToCSR_Peer(benchmark::State& s) {
    const auto e = randomEntries(kTextN, kTextN, kTextDensity, 4);
    std::vector<char> buf(textRoom(e.size()));
    std::size_t bytes = 0;
    for (auto _ : s) {
        char* p = buf.data();
        char* end = buf.data() + buf.size();
        std::size_t k = 0;
        for (UInt i = 0; i < kTextN; ++i) {
            std::size_t n = 0;
            while (k + n < e.size() && e[k + n].row == i)
                ++n;
            p = std::to_chars(p, end, n).ptr;
            *p++ = ' ';
            for (; n > 0; --n, ++k) {
                p = std::to_chars(p, end, e[k].col).ptr;
                *p++ = ' ';
                p = std::to_chars(p, end, double(e[k].value), std::chars_format::general, 15).ptr;
                *p++ = ' ';
            }
        }
        bytes = std::size_t(p - buf.data());
        benchmark::DoNotOptimize(buf.data());
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes));
}

void BM_FromCSR_Ours(benchmark::State& s) {
    const auto m = ours<Real>(randomEntries(kTextN, kTextN, kTextDensity, 4), kTextN, kTextN);
    hzm::BasicOMemStream<char> out;
    m.toCSR(out);
    for (auto _ : s) {
        hzm::BasicIMemStream<char> in(out.data(), out.size());
        hzm::SparseMatrix<Real> r;
        r.fromCSR(in);
        benchmark::DoNotOptimize(r.nNonZerosOnRow(0));
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(out.size()));
}

// The peer: from_chars over the same tokens, each read as the type the format gives it (the
// byte count, the shape, then per row its count and that many column and value pairs), every
// result checked, into nothing but a checksum.
void BM_FromCSR_Peer(benchmark::State& s) {
    const auto m = ours<Real>(randomEntries(kTextN, kTextN, kTextDensity, 4), kTextN, kTextN);
    hzm::BasicOMemStream<char> out;
    m.toCSR(out);
    const std::string text(out.data(), out.size());
    for (auto _ : s) {
        const char* p = text.data() + 11; // after "sm_csr_1.5 "
        const char* const end = text.data() + text.size();
        bool ok = true;
        auto next = [&](auto& v) {
            while (p < end && *p == ' ')
                ++p;
            const std::from_chars_result r = std::from_chars(p, end, v);
            ok = ok && r.ec == std::errc();
            p = r.ptr;
        };
        long long byteCount = 0;
        UInt nrows = 0, ncols = 0, nnz = 0;
        next(byteCount);
        next(nrows);
        next(ncols);
        next(nnz);
        double sum = 0;
        for (UInt i = 0; i < nrows && ok; ++i) {
            UInt n = 0;
            next(n);
            for (UInt k = 0; k < n; ++k) {
                UInt j = 0;
                double d = 0;
                next(j);
                next(d);
                sum += double(j) + d;
            }
        }
        if (!ok) s.SkipWithError("the text does not parse");
        benchmark::DoNotOptimize(sum);
    }
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(text.size()));
}

} // namespace

BENCHMARK(BM_MultiplyVector_Ours)->Apply(shapes);
BENCHMARK(BM_MultiplyVector_OursCompact)->Apply(shapes);
BENCHMARK(BM_MultiplyVector_Eigen)->Apply(shapes);
BENCHMARK(BM_Transpose_Ours)->Apply(shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transpose_OursCompact)->Apply(shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transpose_Eigen)->Apply(shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlusTransposeCopy_Ours)->Apply(square)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlusTransposeCopy_OursFreshTarget)->Apply(square)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlusTransposeCopy_Eigen)->Apply(square)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCSR_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCSR_OursMemStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCSR_Ours_Discard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCSR_Peer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromCSR_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromCSR_Peer)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
