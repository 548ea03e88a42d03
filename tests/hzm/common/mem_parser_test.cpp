/*
 * Exercises hzm::MemParser, which reads a stream, either whole or up to a given byte count, and
 * hands out unsigned integers one at a time. Bad tokens, values too large for 32 bits and reads
 * past the end come out as hzm::Exception, whose file, line and text are compared whole. The
 * constructor's stream check is tested as well, both when the stream just runs short and when the
 * stream itself throws.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/MemParser.hpp"

namespace {

// Reads up to 100 values and returns the first failure as "file:line text", or an empty string if
// none occurs. Every input used below ends in a failing token well before the loop limit.
std::string failureOf(const std::string& text) {
    std::istringstream in(text);
    hzm::MemParser p(in);
    try {
        for (int i = 0; i < 100; ++i) {
            UInt v;
            p.get(v);
        }
    } catch (const hzm::Exception& e) {
        return e.getFilename() + ":" + std::to_string(e.getLineNumber()) + " " + e.messageText();
    }
    return "";
}

TEST(MemParser, ParsesDecimalHexAndOctal) {
    // Leading spaces, a 0x prefix for hex and a leading 0 for octal are accepted, and a newline
    // separates like a space. 4294967295 is the largest 32-bit value and still parses.
    std::istringstream in("  17 0x1f 010 4294967295\n0");
    hzm::MemParser p(in);
    std::vector<unsigned long> got;
    for (int i = 0; i < 5; ++i) {
        unsigned long v = 99;
        p.get(v);
        got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<unsigned long>{17, 31, 8, 4294967295ul, 0}));
    const std::string eof = "MemParser:90 CHECK FAILED: \"startP_ < endP_\" MemParser::get(unsigned long&) - EOF";
    unsigned long v;
    try {
        p.get(v);
        FAIL();
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.getFilename() + ":" + std::to_string(e.getLineNumber()) + " " + e.messageText(), eof);
    }
}

TEST(MemParser, RejectsWhatDoesNotFitAnUnsignedWord) {
    const std::string parse = "MemParser:94 CHECK FAILED: \"endP != startP_ && endP <= endP_\" "
                              "MemParser::get(unsigned long&) - parse error, not a valid integer";
    // Signed tokens are refused, and so is any value above 32 bits, decimal or hex, including ones
    // past 64 bits. "1 2 x" fails only at its third token.
    for (const char* text : {"abc", "-1", "+5", "4294967296", "0x100000000", "99999999999999999999999", "1 2 x",
                             "18446744073709551617", "0x10000000000000001"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(failureOf(text), parse);
    }
}

TEST(MemParser, ReadsTheGivenByteCountOnly) {
    std::istringstream in("5 6 7 8");
    // A byte count of 3 covers exactly "5 6". The third get fails, and the stream is left just
    // before " 7 8".
    hzm::MemParser p(in, 3);
    UInt a = 0, b = 0;
    p.get(a);
    p.get(b);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 6u);
    EXPECT_THROW(p.get(a), hzm::Exception);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "7");
}

TEST(MemParser, ByteCountBeyondTheStreamFailsWithoutAllocatingIt) {
    std::istringstream in("1 2 3");
    try {
        // Asking for almost 4 GiB from a 5-byte stream makes the read come up short. The
        // constructor reports this as a failed in.good() check.
        hzm::MemParser p(in, 0xFFFFFFFFu);
        FAIL();
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.getFilename(), "MemParser");
        EXPECT_EQ(e.getLineNumber(), 66);
        EXPECT_EQ(e.messageText(),
                  "CHECK FAILED: \"in.good()\" MemParser::MemParser() - error reading data from stream");
    }
}

// The numbers 0 to 29999 with spaces make 168890 bytes of text, which must come back complete and
// in order.
TEST(MemParser, WholeStreamLargerThanOneBlock) {
    std::ostringstream text;
    for (UInt i = 0; i < 30000; ++i)
        text << i << ' ';
    std::istringstream in(text.str());
    hzm::MemParser p(in);
    for (UInt i = 0; i < 30000; ++i) {
        UInt v = 0;
        p.get(v);
        ASSERT_EQ(v, i);
    }
}

} // namespace

TEST(MemParser, StreamThatRaisesOnAShortReadLeavesNothingAllocated) {
    // Under the leak checker a buffer left behind by the failed constructor is an error.
    for (UInt bytes : {0u, 64u}) {
        std::istringstream in("12 34");
        in.exceptions(std::ios::failbit | std::ios::badbit);
        // With failbit set to raise, the short read escapes the constructor as the stream's own
        // std::ios::failure, not as hzm::Exception, for both byte counts.
        EXPECT_THROW(hzm::MemParser p(in, bytes), std::ios::failure) << bytes;
    }
}
