/*
 * Tests hzm::OMemStream, an output stream over a buffer that grows as it is written, and
 * hzm::IMemStream, an input stream over bytes the caller owns. The output side must start with 512
 * bytes of capacity, keep every byte across regrowth and format exactly like std::ostringstream.
 * The input side must read from the caller's bytes in place and support tellg and seekg.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "hzm/common/MemStream.hpp"

namespace {

TEST(MemStream, GrowsBy512ThenByAnEighthAndKeepsEveryByte) {
    hzm::OMemStream out;
    EXPECT_EQ(out.rdbuf()->capacity(), 512u);
    std::string expected;
    size_t capacity = out.rdbuf()->capacity();
    for (int i = 0; i < 5000; ++i) {
        char c = static_cast<char>('a' + (i * 7) % 26);
        size_t written = out.size();
        out << c;
        expected += c;
        if (out.rdbuf()->capacity() != capacity) {
            size_t grown = out.rdbuf()->capacity() - capacity;
            // Growth is measured at the byte that triggered it: below 4096 written bytes it must
            // be at least 512. Beyond that it must be at least an eighth, e.g. at 8000 bytes at
            // least 1000.
            if (written < 4096)
                EXPECT_GE(grown, 512u) << "at " << written;
            else
                EXPECT_GE(grown, written / 8) << "at " << written;
            capacity = out.rdbuf()->capacity();
        }
    }
    ASSERT_EQ(out.size(), 5000u);
    EXPECT_EQ(std::string(out.data(), out.size()), expected);
    EXPECT_TRUE(out.good());
}

TEST(MemStream, BulkWritesAndFormattingMatchAStringStream) {
    hzm::OMemStream out;
    std::ostringstream ref;
    std::string chunk(3000, 'x');
    for (int i = 0; i < 300; ++i) {
        out << i << ' ' << 0.1f * static_cast<float>(i) << ' ' << chunk;
        ref << i << ' ' << 0.1f * static_cast<float>(i) << ' ' << chunk;
    }
    EXPECT_EQ(out.str(), ref.str());
}

TEST(MemStream, InputStreamReadsInPlaceAndSeeks) {
    const char text[] = "12 abc 3.5";
    // sizeof text counts the terminating null, hence the minus one.
    hzm::IMemStream in(text, sizeof text - 1);
    EXPECT_EQ(in.data(), text);
    int a = 0;
    std::string b;
    float c = 0;
    in >> a >> b;
    std::streampos mark = in.tellg();
    // After reading "12" and "abc" the get position sits just past "abc", at offset 6.
    EXPECT_EQ(mark, std::streampos(6));
    in >> c;
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, "abc");
    EXPECT_EQ(c, 3.5f);
    EXPECT_TRUE(in.eof());
    // Reading to the end set eofbit, which must be cleared before seekg will move the position.
    in.clear();
    in.seekg(mark);
    c = 0;
    in >> c;
    EXPECT_EQ(c, 3.5f);
    in.clear();
    // Seeking past the end of the 10-byte buffer sets failbit.
    in.seekg(100);
    EXPECT_TRUE(in.fail());
}

} // namespace
