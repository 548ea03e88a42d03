// The "sm_csr_1.5" / "csr" texts and the dense print.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/AllocationFailure.hpp"
#include "MatrixTestUtil.hpp"
#include "hzm/common/MemStream.hpp"
#include "hzm/math/SparseMatrix.hpp"
#include "hzm/math/TextTokens.hpp"

using hzm::SparseMatrix;
using namespace testutil;

namespace {

template <typename V>
std::string csr(const SparseMatrix<V>& m) {
    std::ostringstream out;
    m.toCSR(out);
    return out.str();
}

template <typename V>
SparseMatrix<V> read(const std::string& text, bool keepZeros = false) {
    SparseMatrix<V> m(0, 0);
    hzm::BasicIMemStream<char> in(text.data(), text.size());
    m.fromCSR(in, keepZeros);
    return m;
}

// One token through the reader, in place and with room for its fast form.
bool readToken(const std::string& t, double& v) {
    const std::string text = t + std::string(64, ' ');
    hzm::IMemStream in(text.data(), text.size());
    hzm::text::TokenReader reader(in);
    return reader.nextDouble(v);
}

template <typename V>
std::string readFailure(const std::string& text) {
    return failureOf([&] { read<V>(text); });
}

} // namespace

TEST(SparseMatrixText, WriterIsByteExact) {
    EXPECT_EQ("sm_csr_1.5 6 0 5 0 ", csr(SparseMatrix<Real>(0, 5)));
    EXPECT_EQ("sm_csr_1.5 20 2 3 2 1 1 0.5 1 2 2 ", csr(fromDense<Real>({{0, 0.5f, 0}, {0, 0, 2}}, 3)));

    // 15 significant digits, %g style, glibc's two-digit exponents.
    const SparseMatrix<Real> e = fromDense<Real>({{0.1f, 1e-7f, 1e20f, -2.5e-5f, 1.5e-42f, FLT_MAX, 123456789.0f}}, 7);
    const std::string payload =
        "1 7 7 7 0 0.100000001490116 1 1.0000000116861e-07 2 1.00000002004088e+20 "
        "3 -2.49999993684469e-05 4 1.49938935682755e-42 5 3.40282346638529e+38 "
        "6 123456792 ";
    EXPECT_EQ("sm_csr_1.5 " + std::to_string(payload.size()) + " " + payload, csr(e));

    EXPECT_EQ("sm_csr_1.5 27 2 2 2 1 1 7 1 0 4294967295 ", csr(fromDense<UInt>({{0, 7}, {0xFFFFFFFFu, 0}}, 2)));
}

TEST(SparseMatrixText, WriterLeavesTheCallersStreamFormatAlone) {
    std::ostringstream out;
    out.precision(3);
    out << std::hex;
    fromDense<Real>({{0.1f}}, 1).toCSR(out);
    EXPECT_EQ("sm_csr_1.5 28 1 1 1 1 0 0.100000001490116 ", out.str());
    EXPECT_EQ(3, out.precision());
    out << 255 << " " << 0.123456;
    EXPECT_EQ("sm_csr_1.5 28 1 1 1 1 0 0.100000001490116 ff 0.123", out.str());
}

TEST(SparseMatrixText, WriterRefusesNonFiniteValues) {
    SparseMatrix<Real> m(1, 2);
    m.setNonZero(0, 1, std::numeric_limits<Real>::quiet_NaN());
    std::ostringstream out;
    EXPECT_NE(std::string::npos, failureOf([&] { m.toCSR(out); }).find("Non-finite value at row 0, column 1"));
    m.setNonZero(0, 1, -std::numeric_limits<Real>::infinity());
    EXPECT_NE("", failureOf([&] { m.toCSR(out); }));
}

TEST(SparseMatrixText, RandomRoundTripsAreExact) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_real_distribution<float> u(-1, 1);
    const float specials[] = {
        FLT_MAX, -FLT_MAX, FLT_MIN, std::numeric_limits<float>::denorm_min(), -1.5e-42f, 1e-6f, 1.0000001e-6f,
        3e38f,   0.1f,     1e-30f};
    for (int round = 0; round < 20; ++round) {
        const UInt nr = UInt(pick(rng) + 1), nc = UInt(pick(rng) + 1);
        SparseMatrix<Real> m(nr, nc);
        SparseMatrix<UInt> mu(nr, nc);
        for (UInt i = 0; i < nr; ++i) {
            if (pick(rng) < 3) continue; // empty rows
            for (UInt j = 0; j < nc; ++j) {
                const int p = pick(rng);
                if (p < 3)
                    m.setNonZero(i, j, specials[pick(rng)]);
                else if (p < 6)
                    m.setNonZero(i, j, u(rng) * std::pow(10.0f, float(pick(rng) * 7 - 30)));
                if (p < 5) mu.setNonZero(i, j, rng());
            }
        }
        const SparseMatrix<Real> kept = read<Real>(csr(m), true);
        ASSERT_EQ(toDense(m), toDense(kept)) << csr(m);
        ASSERT_EQ(csr(m), csr(kept));

        // Without the flag, exactly the near-zero values are dropped.
        SparseMatrix<Real> expected(m);
        for (UInt i = 0; i < nr; ++i)
            for (UInt j = 0; j < nc; ++j)
                expected.set(i, j, m.get(i, j));
        ASSERT_EQ(toDense(expected), toDense(read<Real>(csr(m))));

        ASSERT_EQ(toDense(mu), toDense(read<UInt>(csr(mu))));
    }
}

TEST(SparseMatrixText, ReaderAcceptsWhatTheFormatAllows) {
    const std::string payload = "2 3 2 1 1 0.5 1 2 2 ";
    const Dense<Real> expected = {{0, 0.5f, 0}, {0, 0, 2}};
    EXPECT_EQ(expected, toDense(read<Real>("sm_csr_1.5 20 " + payload)));
    EXPECT_EQ(expected, toDense(read<Real>("csr 20 " + payload)));
    EXPECT_EQ(expected, toDense(read<Real>("csr 3 " + payload)));  // wrong byte count
    EXPECT_EQ(expected, toDense(read<Real>("csr -7 " + payload))); // negative byte count
    // Any whitespace, three-digit exponents, no final blank.
    EXPECT_EQ(expected, toDense(read<Real>("csr 0\n2\t3 2 1 1 5e-001 1 2 2.000e+000")));

    EXPECT_EQ(0u, read<Real>("csr 0 1 1 1 1 0 0.0000001").nNonZeros());
    EXPECT_EQ(1u, read<Real>("csr 0 1 1 1 1 0 0.0000001", true).nNonZeros());
    EXPECT_EQ((Dense<UInt>{{3, 0}}), toDense(read<UInt>("csr 0 1 2 2 2 0 3.7 1 0.2 ")));

    // A row holding every column, and nnz equal to nrows * ncols.
    EXPECT_EQ((Dense<Real>{{1, 2}}), toDense(read<Real>("csr 0 1 2 2 2 0 1 1 2 ")));

    // UInt values beyond the 64-bit range saturate before the low 32 bits are taken.
    EXPECT_EQ((Dense<UInt>{{0xFFFFFFFFu, 5}}), toDense(read<UInt>("csr 0 1 2 2 2 0 1e30 1 4294967301 ")));

    // Declared columns cost nothing until used.
    const SparseMatrix<Real> wide = read<Real>("csr 0 1 4000000000 1 1 3999999999 1 ");
    EXPECT_EQ(4000000000u, wide.nCols());
    EXPECT_EQ(1.0f, wide.get(0, 3999999999u));
}

TEST(SparseMatrixText, ReaderRejectsBadTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"sm_csr_1.4 0 0 0 0 ", "CHECK FAILED: \"tag == \"csr\" || tag == \"sm_csr_1.5\"\" SparseMatrix::fromCSR(): "
                                "Stream is not in csr format - Should start with 'csr' or 'sm_csr_1.5' tag"},
        {"csr 0 2 3 7 ",
         "CHECK FAILED: \"nnz >= 0 && (double) nnz <= (double) nrows * ncols\" SparseMatrix::fromCSR(): "
         "Invalid number of non-zeros: 7 - Should be >= 0 && nrows * ncols = 6"},
        {"csr 0 1 2 2 3 0 1 1 1 2 1 ", "CHECK FAILED: \"nnzr >= 0 && nnzr <= ncols\" SparseMatrix::fromCSR(): "
                                       "Invalid number of non-zeros: 3 - Should be >= 0 && < ncols = 2"},
        {"csr 0 1 2 1 1 2 1 ", "CHECK FAILED: \"j >= 0 && j < ncols\" SparseMatrix::fromCSR(): "
                               "Invalid index: 2 - Should be >= 0 and < ncols = 2"},
        // Unsorted or repeated columns would break every merge.
        {"csr 0 1 3 2 2 2 1 1 1 ", "must ascend strictly, but 1 follows 2"},
        {"csr 0 1 3 2 2 1 1 1 0 ", "must ascend strictly, but 1 follows 1"},
        // A text ending early, or tokens that are not numbers, fail instead of giving empty rows.
        {"csr 0 3 3 3 1 0 1 ", "Could not read the number of non-zeros of row 1"},
        {"csr 0 1 3 1 1 0 ", "Could not read entry 0 of row 0"},
        {"csr 0 1 3 1 1 0 nan ", "Could not read entry 0 of row 0"},
        {"csr 0 1 3 1 1 0 inf ", "Could not read entry 0 of row 0"},
        {"csr 0 1 3 1 1 0 0x1p3 ", "Could not read entry 0 of row 0"},
        {"csr 0 1 3 1 1 0 1e999 ", "Could not read entry 0 of row 0"},
        {"csr 0 1 3 1 1 0 1e39 ", "Value out of range"},
        {"sm_csr_1.5 0 1 1 1 1 0 +-8 ", "Could not read entry 0 of row 0"},
        {"sm_csr_1.5 0 1 1 1 1 0 +-0 ", "Could not read entry 0 of row 0"},
        {"csr 0 1 3 1 1 -1 1 ", "Could not read entry 0 of row 0"},
        // A token too long for the reader is refused, not read from its first bytes.
        {"csr 0 1 3 1 1 0000000000000000000000000000000000000000000000000000000000000000000002 1 ",
         "Could not read entry 0 of row 0"},
        {"csr x 1 3 1 1 0 1 ", "Could not read the byte count"},
        {"csr 0 1 4294967296 0 ", "Could not read the number of rows, columns and non-zeros"},
        {"csr 0 ", "Could not read the number of rows, columns and non-zeros"},
        // Many rows announced, few present: fails at the end of the text.
        {"csr 0 4000000000 4000000000 0 0 0 ", "Could not read the number of non-zeros of row 2"},
    };
    // Each also with room after it, where the reader takes its tokens by its fast form.
    for (const Case& c : cases) {
        for (const std::string& text : {std::string(c.text), c.text + std::string(64, ' ')}) {
            const std::string msg = readFailure<Real>(text);
            EXPECT_NE(std::string::npos, msg.find(c.message)) << text << "\n -> " << msg;
        }
    }
    EXPECT_NE("", readFailure<UInt>("csr 0 1 3 1 1 0 nan "));

    SparseMatrix<Real> m;
    std::istringstream bad("csr 0 0 0 0 ");
    bad.setstate(std::ios::failbit);
    EXPECT_EQ("CHECK FAILED: \"in.good()\" SparseMatrix::fromCSR(): Bad stream", failureOf([&] { m.fromCSR(bad); }));
}

// A read that runs out of memory at any of its allocations leaves a matrix that takes rows
// again, also one whose old tables were freed before new ones could be made.
TEST(SparseMatrixText, AReadThatRunsOutOfMemoryLeavesAMatrixThatTakesRows) {
    const std::string saved = csr(fromDense<Real>({{0, 2, 0}, {0, 0, 0}, {3, 0, 1}}, 3));
    const UInt c[] = {1};
    const Real v[] = {5};
    for (long k = 1;; ++k) {
        SparseMatrix<Real> m = fromDense<Real>({{1, 0}}, 2);
        const allocfail::Outcome o = allocfail::runFailingNth(k, [&] {
            hzm::BasicIMemStream<char> in(saved.data(), saved.size());
            m.fromCSR(in);
        });
        EXPECT_EQ(o.reached, o.threw) << k;
        const UInt before = m.nRows();
        for (UInt i = 0; i < 20; ++i) {
            m.addRow(c, c + 1, v);
            ASSERT_LE(m.nRows(), m.nRowsMax()) << k;
        }
        ASSERT_EQ(before + 20, m.nRows()) << k;
        EXPECT_EQ(5.0f, m.valuesOfRow(before + 19)[0]) << k;
        if (!o.reached) {
            EXPECT_EQ(3u, before);
            EXPECT_EQ(3.0f, m.get(2, 0));
            break;
        }
    }
}

TEST(SparseMatrixText, ReaderStopsAtTheEndOfItsText) {
    const std::string text = csr(fromDense<Real>({{1, 0}, {0, 2}}, 2)) + "next 7";
    std::istringstream copied(text);
    hzm::IMemStream inPlace(text.data(), text.size());
    for (std::istream* in : {static_cast<std::istream*>(&copied), static_cast<std::istream*>(&inPlace)}) {
        SparseMatrix<Real> m;
        m.fromCSR(*in);
        EXPECT_EQ(2.0f, m.get(1, 1));
        std::string word;
        int n = 0;
        *in >> word >> n;
        EXPECT_EQ("next", word);
        EXPECT_EQ(7, n);
    }
    // A text ending right after its last token leaves the stream at its end.
    const std::string bare = "csr 0 1 1 1 1 0 2";
    hzm::IMemStream in(bare.data(), bare.size());
    SparseMatrix<Real> m;
    m.fromCSR(in);
    EXPECT_EQ(2.0f, m.get(0, 0));
    EXPECT_TRUE(in.eof());
}

// A stream buffer that hands out its text a few bytes at a time, as a file buffer does at
// its block boundaries: the reader then takes bytes both in blocks and one by one. With a pause,
// it reports its end once there, as a terminal or a pipe may, and goes on after that.
class Trickle : public std::streambuf {
public:
    Trickle(std::string text, std::size_t step, std::size_t pause = std::string::npos)
        : text_(std::move(text)), step_(step), pause_(pause) {}

protected:
    int_type underflow() override {
        if (pos_ == pause_) {
            pause_ = std::string::npos;
            return traits_type::eof();
        }
        if (pos_ >= text_.size()) return traits_type::eof();
        std::size_t n = std::min(step_, text_.size() - pos_);
        if (pos_ < pause_) n = std::min(n, pause_ - pos_);
        chunk_.assign(text_, pos_, n);
        pos_ += n;
        setg(&chunk_[0], &chunk_[0], &chunk_[0] + n);
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    std::string text_, chunk_;
    std::size_t step_, pause_, pos_ = 0;
};

TEST(SparseMatrixText, ReaderKeepsItsPlaceInAnyStreamBuffer) {
    std::mt19937 rng(5);
    SparseMatrix<Real> m(40, 30);
    for (int k = 0; k < 300; ++k)
        m.setNonZero(UInt(rng() % 40), UInt(rng() % 30), float(rng() % 1000) / 7.0f);
    const std::string text = csr(m) + "next 7";
    for (std::size_t step : {1, 2, 7, 64, 100000}) {
        Trickle buf(text, step);
        std::istream in(&buf);
        SparseMatrix<Real> r;
        r.fromCSR(in);
        EXPECT_EQ(toDense(m), toDense(r)) << step;
        std::string word;
        int n = 0;
        in >> word >> n;
        EXPECT_EQ("next", word) << step;
        EXPECT_EQ(7, n) << step;
    }
    // Bytes given back after the buffer reported its end once: the stream is good again.
    for (std::size_t step : {2, 7, 100000}) {
        Trickle buf("5 6 next 7", step, 2);
        std::istream in(&buf);
        UInt a = 0, b = 0;
        {
            hzm::text::TokenReader tokens(in);
            EXPECT_TRUE(tokens.nextUInt(a)) << step;
            EXPECT_FALSE(tokens.nextUInt(b)) << step; // the reported end
            EXPECT_TRUE(in.eof()) << step;
            EXPECT_TRUE(tokens.nextUInt(b)) << step;
        }
        EXPECT_EQ(5u, a) << step;
        EXPECT_EQ(6u, b) << step;
        EXPECT_TRUE(in.good()) << step;
        std::string word;
        int n = 0;
        in >> word >> n;
        EXPECT_EQ("next", word) << step;
        EXPECT_EQ(7, n) << step;
    }
}

TEST(SparseMatrixText, PrintDense) {
    std::ostringstream out;
    fromDense<Real>({{1, 0}, {0.125f, 12345}}, 2).printDense(out, 6);
    EXPECT_EQ("     1      0 \n  0.12 1.2e+04 ", out.str());
}

// The writer's own value formatting against the standard %.15g of the widened value: a sweep
// of bit patterns (all exponents, both signs, zeros, subnormals, infinities, not-a-number) and
// values whose exact expansion ends exactly half way at the 15th digit.
TEST(SparseMatrixText, ValuesAreWrittenAsPrintfWritesThem) {
    auto check = [](float f) {
        char ours[40], want[40];
        char* e = hzm::text::putReal15(ours, f);
        ASSERT_EQ(hzm::text::real15Bytes(f), std::size_t(e - ours));
        *e = '\0';
        std::snprintf(want, sizeof want, "%.15g", double(f));
        ASSERT_STREQ(want, ours) << std::hexfloat << f;
    };
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 65537) {
        const uint32_t bits = uint32_t(b);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        check(f);
    }
    for (float f : {0.0f, -0.0f, 1.0f, 0.1f, 1e-5f, 1e-4f, 99999.99f, 1e14f, 1e15f, FLT_MAX, FLT_MIN})
        check(f);
    for (uint32_t m = 1; m < (1u << 14); m += 2)
        for (int k = 14; k <= 30; ++k)
            check(std::ldexp(float(m), -k));
}

// The reader's short decimal form against the full conversion: the same value, bit for bit,
// for every text the writer makes of a sweep of bit patterns, and the same verdict on odd tokens.
TEST(SparseMatrixText, ShortDecimalsReadAsTheFullConversionReadsThem) {
    auto reference = [](const std::string& t, double& v) {
        const char* b = t.data();
        const char* e = b + t.size();
        if (b != e && *b == '+') ++b;
        if (b == e || (b != t.data() && *b == '-')) return false; // strtod refuses a sign after a sign
        const std::from_chars_result r = std::from_chars(b, e, v, std::chars_format::general);
        if (!(r.ptr == e && r.ec == std::errc() && v - v == 0)) return false;
        // The value from the C library's correctly rounded strtod: the 32-bit standard library's
        // from_chars rounds twice in x87 registers.
        v = std::strtod(std::string(b, e).c_str(), nullptr);
        return true;
    };
    auto check = [&](const std::string& t) {
        double got = 0, want = 0;
        const bool ok = hzm::text::parseDouble(t.data(), t.data() + t.size(), got);
        // The token reader's own fast form, which takes tokens in place, agrees bit for bit.
        double fast = 0;
        ASSERT_EQ(ok, readToken(t, fast)) << t;
        if (ok) {
            ASSERT_EQ(0, std::memcmp(&got, &fast, sizeof got)) << t;
        }
        if (!reference(t, want)) {
            // Only the full conversion's own refusals and underflow readings differ here.
            double tmp;
            const char* b = t.data() + (!t.empty() && t[0] == '+');
            if (b != t.data() && *b == '-') {
                ASSERT_FALSE(ok) << t;
                return;
            }
            ASSERT_FALSE(hzm::text::parseShortDecimal(b, t.data() + t.size(), tmp)) << t;
            return;
        }
        ASSERT_TRUE(ok) << t;
        ASSERT_EQ(0, std::memcmp(&got, &want, sizeof got)) << t;
    };
    for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 65521) {
        const uint32_t bits = uint32_t(b);
        float f;
        std::memcpy(&f, &bits, sizeof f);
        char buf[40];
        check(std::string(buf, hzm::text::putReal15(buf, f)));
    }
    for (const char* t :
         {"-",
          ".",
          "-.",
          "1.",
          ".5",
          "-0",
          "00",
          "1E+05",
          "1e-22",
          "1e23",
          "1e",
          "1e+",
          "e5",
          "1.2.3",
          "--1",
          "+1",
          "1e00022",
          "123456789012345",
          "1234567890123456",
          "9007199254740993",
          "inf",
          "nan",
          "1x",
          "0x10",
          "-.5",
          "1.e5",
          "1e-0005",
          "1e12345",
          "1.5E+3",
          "123.456e-10",
          "1e+22",
          "1e-23",
          "9007199254740992",
          "12345678901234567890",
          "18446744073709551617",
          "-18446744073709551617",
          "1844674407370955161.7",
          "1234567890123456789e-3",
          "0.0000000000000000000000001",
          "0.1234567890123456789012345678",
          "5e-324",
          "1.2345678",
          "1.23456789",
          "1.234567890",
          "9.9999999999999999",
          "9.007199254740993",
          "0.0000000000000001",
          "1.23456789012345678",
          "1\x01",
          "\x7f"
          "1",
          "1\xb0"})
        check(t);
    // Twenty digits: a mantissa kept in 64 bits would wrap to 1.
    const std::string digits20 = "18446744073709551617";
    double twenty = 0;
    ASSERT_TRUE(hzm::text::parseDouble(digits20.data(), digits20.data() + digits20.size(), twenty));
    EXPECT_EQ(1.8446744073709552e+19, twenty);
    // A sign after a sign is refused, as strtod refuses it.
    for (const char* t : {"+-8", "+-0", "+-.5", "+-1e5", "-+8", "++8", "1e+-5", "1e-+5"})
        check(t);
    // 16 and 17 digits, rounded once: above 2^53 in the d.ddd form, and below it.
    for (const char* t : {"6.0402116444471004", "9.971774816594291", "-6.0402116444471004", "9.9717748165942915",
                          "3555914548746165.e19", "3555914548746165e00019", "3.555914548746165e34",
                          "9007199254740993e-3", "900719925474099.2e1"})
        check(t);
}

// Mantissas of 16 digits up to 2^53 times 10^-22 .. 10^22, in several spellings, against strtod
// through every way the reader meets a token: the general parser, a memory stream in place with
// and without room for the fast form, a string stream, and a buffer that hands out one byte at a
// time. First come the values whose product or quotient, rounded to the 64 bits of an x87
// register, lands half way between two doubles: a conversion that rounds twice gets many of them
// wrong (the 32-bit standard library's from_chars does).
TEST(SparseMatrixText, LongMantissasReadAsStrtodReadsThemThroughEveryStream) {
    std::mt19937_64 rng(26);
    auto mantissa = [&] {
        const uint64_t lo = 1000000000000000ull, hi = (uint64_t(1) << 53) + 1; // 16 digits up to 2^53
        return lo + rng() % (hi - lo);
    };
    auto halfWay = [](uint64_t m, int k) {
        long double p10 = 1;
        for (int i = 0; i < (k < 0 ? -k : k); ++i)
            p10 *= 10; // exact up to 10^27
        const long double x = k < 0 ? (long double)m / p10 : (long double)m * p10;
        const double d = double(x);
        const long double up = ((long double)d + std::nextafter(d, HUGE_VAL)) / 2;
        const long double down = ((long double)d + std::nextafter(d, -HUGE_VAL)) / 2;
        return x == up || x == down;
    };
    std::vector<std::pair<uint64_t, int>> values;
    for (int draw = 0; draw < 400000 && values.size() < 300; ++draw) {
        const uint64_t m = mantissa();
        const int k = int(rng() % 45) - 22;
        if (halfWay(m, k)) values.emplace_back(m, k);
    }
    while (values.size() < 2300)
        values.emplace_back(mantissa(), int(rng() % 45) - 22);

    std::vector<std::string> tokens;
    for (const auto& mk : values) {
        const std::string digits = std::to_string(mk.first);
        const int len = int(digits.size()), k = mk.second;
        const unsigned pick = unsigned(rng());
        std::string t = (pick & 3) == 0 ? "-" : (pick & 3) == 1 ? "+" : "";
        const char* e = (pick & 4) ? "E" : "e";
        switch ((pick >> 3) % 4) {
        case 0:
            t += digits + e + std::to_string(k);
            break;
        case 1:
            t += digits + "." + e + ((pick & 32) && k >= 0 ? "+" : "") + std::to_string(k);
            break;
        case 2:
            t += digits.substr(0, 1) + "." + digits.substr(1) + e + std::to_string(k + len - 1);
            break;
        default:
            if (k >= 0)
                t += digits + std::string(std::size_t(k), '0');
            else if (-k < len)
                t += digits.substr(0, std::size_t(len + k)) + "." + digits.substr(std::size_t(len + k));
            else
                t += "0." + std::string(std::size_t(-k - len), '0') + digits;
        }
        tokens.push_back(t);
    }

    std::string text;
    for (const std::string& t : tokens)
        text += t + " ";
    const std::string padded = text + std::string(64, ' ');
    hzm::IMemStream whole(padded.data(), padded.size());
    std::istringstream copied(text);
    Trickle trickleBuf(text, 1);
    std::istream trickle(&trickleBuf);
    hzm::text::TokenReader inPlace(whole), fromString(copied), byByte(trickle);
    const char* const pathNames[] = {"general parser",       "token alone in place", "token in place with room",
                                     "in place in the text", "string stream",        "a byte at a time"};
    for (const std::string& t : tokens) {
        const double want = std::strtod(t.c_str(), nullptr);
        double got[6] = {0, 0, 0, 0, 0, 0};
        bool ok[6];
        ok[0] = hzm::text::parseDouble(t.data(), t.data() + t.size(), got[0]);
        {
            hzm::IMemStream alone(t.data(), t.size());
            hzm::text::TokenReader reader(alone);
            ok[1] = reader.nextDouble(got[1]);
        }
        ok[2] = readToken(t, got[2]);
        ok[3] = inPlace.nextDouble(got[3]);
        ok[4] = fromString.nextDouble(got[4]);
        ok[5] = byByte.nextDouble(got[5]);
        for (int path = 0; path < 6; ++path) {
            ASSERT_TRUE(ok[path]) << t << " (" << pathNames[path] << ")";
            ASSERT_EQ(0, std::memcmp(&got[path], &want, sizeof want))
                << t << " (" << pathNames[path] << "): " << std::hexfloat << got[path] << ", strtod " << want;
        }
    }
}

// Unsigned tokens through the reader's fast form and through the general parser.
TEST(SparseMatrixText, UnsignedTokensReadAsTheGeneralParserReadsThem) {
    for (const char* t : {"0", "7", "12345678", "123456789", "1234567890", "4294967295", "4294967296", "99999999999",
                          "0004294967295", "00000000001", "+5", "-5", "5x", "1.0", "", "1\x01",
                          "\xb0"
                          "5"}) {
        UInt want = 0, got = 0;
        const bool ok = hzm::text::parseUnsigned(t, t + std::strlen(t), want);
        const std::string text = t + std::string(64, ' ');
        hzm::IMemStream in(text.data(), text.size());
        hzm::text::TokenReader reader(in);
        ASSERT_EQ(ok, reader.nextUInt(got)) << t;
        if (ok) {
            EXPECT_EQ(want, got) << t;
        }
    }
}
