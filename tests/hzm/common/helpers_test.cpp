/*
 * Tests the free helpers against the runtime's buffers and node configs: buffer-to-stream and
 * stream-to-buffer copies, the multiple-value writer, the creation parameter readers, the port
 * widths, NodeSetIterator and the text form of vectors. The failure helper turns a thrown
 * hzm::Exception into "file:line text", so each failing case is checked by one string compare. The
 * fixture installs the runtime's log functions, so every failed check also lands in its error log.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/Wrappers.hpp"
#include "hzm/common/helpers.hpp"
#include "platform/runtime/Runtime.hpp"

namespace {

// Returns "no failure" when f returns normally. Exceptions of other types are not caught here and
// pass on to the caller.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const hzm::Exception& e) {
        return e.getFilename() + ":" + std::to_string(e.getLineNumber()) + " " + e.messageText();
    }
    return "no failure";
}

class Helpers : public ::testing::Test {
protected:
    void SetUp() override { hzm::LogFuncs::initFromPlatformServices(rt.services()); }
    hvxrt::Runtime rt; // catches the error log of every failed check
};

// The bytes come back unchanged, and the number of reads is size/128 + 1. For example, 300 needs 3
// reads, and 256 also needs 3, because the third read returns nothing.
TEST_F(Helpers, ReadBufferIntoStreamReadsIn128ByteBlocks) {
    for (size_t size : {0u, 5u, 128u, 256u, 300u}) {
        SCOPED_TRACE(size);
        std::string bytes;
        for (size_t i = 0; i < size; ++i)
            bytes += static_cast<char>(i * 13);
        hvxrt::ReadBuffer rb(bytes);
        hzm::ReadBufferWrapper w(rb.record());
        hzm::OMemStream out;
        hzm::readBufferIntoStream(out, w);
        EXPECT_EQ(out.str(), bytes);
        EXPECT_EQ(rb.readBytesCalls(), static_cast<int>(size / 128 + 1));
    }
    // A wrapper over no buffer fails the read check.
    hzm::ReadBufferWrapper none(nullptr);
    hzm::OMemStream out;
    EXPECT_EQ(failure([&] { hzm::readBufferIntoStream(out, none); }), "helpers:50 CHECK FAILED: \"res == 0\" ");
}

TEST_F(Helpers, WriteStreamToBufferRefusesFailedStreamsAndFailedWrites) {
    hvxrt::WriteBuffer wb;
    hzm::WriteBufferWrapper w(wb.record());
    hzm::OMemStream out;
    out << "state " << 12 << ' ';
    hzm::writeStreamToBuffer(w, out);
    EXPECT_EQ(wb.str(), "state 12 ");

    // A stream with badbit set is refused before any write, so the buffer still holds "state 12 ".
    out.setstate(std::ios_base::badbit);
    EXPECT_EQ(
        failure([&] { hzm::writeStreamToBuffer(w, out); }),
        "helpers:70 CHECK FAILED: \"!streamFailed\" writeStreamToBuffer(): the stream failed; its text is incomplete");
    EXPECT_EQ(wb.str(), "state 12 ");

    // A buffer that refuses writes and a wrapper over no buffer both fail the same write check.
    hvxrt::WriteBuffer broken;
    broken.failWrites(true);
    hzm::WriteBufferWrapper bw(broken.record());
    std::ostringstream s;
    s << "x";
    EXPECT_EQ(failure([&] { hzm::writeStreamToBuffer(bw, s); }),
              "helpers:73 CHECK FAILED: \"res == 0\" Couldn't write to buffer");
    hzm::WriteBufferWrapper none(nullptr);
    EXPECT_EQ(failure([&] { hzm::writeStreamToBuffer(none, s); }),
              "helpers:73 CHECK FAILED: \"res == 0\" Couldn't write to buffer");
}

TEST_F(Helpers, MultipleValueWrite) {
    hvxrt::WriteBuffer wb;
    hzm::WriteBufferWrapper w(wb.record());
    // A first argument of 0 writes nothing, as this call and the last one show.
    hzm::MultipleValueWrite(0, w, 4, "zz");
    EXPECT_EQ(wb.str(), "");
    hzm::MultipleValueWrite(3, w, 0, "abc");
    hzm::MultipleValueWrite(2, w, 2, "de");
    hzm::MultipleValueWrite(0, w, 3, "");
    EXPECT_EQ(wb.str(), "<multiple>:0:3:abc:2:2:de");

    hvxrt::WriteBuffer broken;
    broken.failWrites(true);
    hzm::WriteBufferWrapper bw(broken.record());
    EXPECT_EQ(failure([&] { hzm::MultipleValueWrite(1, bw, 0, "a"); }),
              "helpers:108 CHECK FAILED: \"0 == out.write(hdr.data(), hdr.size())\" ");
}

// Each reader type gets one good value. "bad" holds "x", which neither numeric reader can parse.
// An empty type record is enough, since only the initial-state info is used.
TEST_F(Helpers, CreationParameterReaders) {
    hvxrt::NodeConfig cfg;
    cfg.param("count", "17").param("rate", "0.25").param("offset", "-4").param("name", "dot product").param("bad", "x");
    rt.addType("probe", HZM_NodeTypeRecord{});
    auto node = rt.newNode("probe", cfg);
    HZM_InitialStateInfo* info = node->initialStateInfoRecord();
    HZM_ParameterMap* params = info->getParameters(info->handle);

    EXPECT_EQ(hzm::readUIntParameter(params, "count"), 17u);
    EXPECT_EQ(hzm::readRealParameter(params, "rate"), 0.25f);
    EXPECT_EQ(hzm::readIntParameter(params, "offset"), -4);
    EXPECT_EQ(hzm::readStringParameter(params, "name"), "dot product");

    struct Case {
        std::function<void()> read;
        // The lyra1 variants report from lines of their own. Every case must also leave exactly
        // one error log entry.
        std::string expected;
    } cases[] = {
        {[&] { hzm::readUIntParameter(params, "hzm_seed"); },
         "helpers:189 CHECK FAILED: \"rb != NULL\" Parameter hzm_seed not set."},
        {[&] { hzm::readUIntParameter(params, "hzm_seed", hzm::ParameterLines::lyra1); },
         "helpers:205 CHECK FAILED: \"rb != NULL\" Parameter hzm_seed not set."},
        {[&] { hzm::readRealParameter(params, "nope"); },
         "helpers:253 CHECK FAILED: \"rb != NULL\" Parameter nope not set."},
        {[&] { hzm::readRealParameter(params, "nope", hzm::ParameterLines::lyra1); },
         "helpers:269 CHECK FAILED: \"rb != NULL\" Parameter nope not set."},
        {[&] { hzm::readStringParameter(params, "nope"); },
         "helpers:144 CHECK FAILED: \"rb != NULL\" Parameter nope not set."},
        {[&] { hzm::readIntParameter(params, "nope"); },
         "helpers:156 CHECK FAILED: \"rb != NULL\" Parameter nope not set."},
        {[&] { hzm::readUIntParameter(params, nullptr); }, "helpers:186 CHECK FAILED: \"name != NULL\" "},
        {[&] { hzm::readRealParameter(params, nullptr, hzm::ParameterLines::lyra1); },
         "helpers:266 CHECK FAILED: \"name != NULL\" "},
        {[&] { hzm::readStringParameter(params, nullptr); }, "helpers:141 CHECK FAILED: \"name != NULL\" "},
        {[&] { hzm::readUIntParameter(params, "bad"); }, "helpers:193 Failed to read from buffer"},
        {[&] { hzm::readUIntParameter(params, "bad", hzm::ParameterLines::lyra1); },
         "helpers:209 Failed to read from buffer"},
        {[&] { hzm::readRealParameter(params, "bad"); }, "helpers:257 Failed to read from buffer"},
        {[&] { hzm::readRealParameter(params, "bad", hzm::ParameterLines::lyra1); },
         "helpers:273 Failed to read from buffer"},
        {[&] { hzm::readIntParameter(params, "bad"); }, "helpers:160 Failed to read from buffer"},
        {[&] { hzm::readUIntParameter(nullptr, "count"); },
         "helpers:186 CHECK FAILED: \"params != NULL\" no creation parameters"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the count covers this read alone.
        rt.clearLogs();
        EXPECT_EQ(failure(c.read), c.expected);
        EXPECT_EQ(rt.logs(hvxrt::Level::error).size(), 1u);
    }
}

TEST_F(Helpers, InputAndOutputWidths) {
    rt.addType("probe", HZM_NodeTypeRecord{});
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", {3, 4, 5}).output("bottomUpOut", 7);
    auto node = rt.newNode("probe", cfg);
    // The input width is the sum of the ranges, 3+4+5 = 12, and the output width is 7.
    EXPECT_EQ(hzm::getInputWidth(node->initialStateInfoRecord()), 12u);
    EXPECT_EQ(hzm::getOutputWidth(node->initialStateInfoRecord()), 7u);

    hvxrt::NodeConfig none;
    none.input("other", {1});
    auto bare = rt.newNode("probe", none);
    // A missing input fails a check, while a missing output gives width 0, and an input with no
    // ranges gives width 0 as well.
    EXPECT_EQ(failure([&] { hzm::getInputWidth(bare->initialStateInfoRecord()); }),
              "helpers:300 CHECK FAILED: \"in != NULL\" getInputWidth(): the node has no input bottomUpIn");
    EXPECT_EQ(failure([&] { hzm::getInputWidth(nullptr); }), "helpers:297 CHECK FAILED: \"info != NULL\" ");
    EXPECT_EQ(failure([&] { hzm::getOutputWidth(nullptr); }), "helpers:311 CHECK FAILED: \"info != NULL\" ");
    EXPECT_EQ(hzm::getOutputWidth(bare->initialStateInfoRecord()), 0u);

    hvxrt::NodeConfig empty;
    empty.input("bottomUpIn", {});
    EXPECT_EQ(hzm::getInputWidth(rt.newNode("probe", empty)->initialStateInfoRecord()), 0u);
}

// Each range is a start and a count: {0,2} and {5,1} yield 0, 1, 5. Ranges with count 0 yield
// nothing. {0xFFFFFFFE,2} yields just its two values and stops at the last one.
TEST(NodeSetIterator, WalksRangesInOrder) {
    struct Case {
        std::vector<HZM_NodeSetRange> ranges;
        std::vector<UInt> expected;
    } cases[] = {
        {{{0, 2}, {5, 1}}, {0, 1, 5}},
        {{}, {}},
        {{{3, 0}}, {}},
        {{{3, 0}, {1, 2}, {9, 0}, {1, 1}}, {1, 2, 1}},
        {{{0xFFFFFFFEu, 2}}, {0xFFFFFFFEu, 0xFFFFFFFFu}},
    };
    for (const Case& c : cases) {
        // An empty range list is passed as a null pointer with count 0.
        HZM_NodeSet set{static_cast<uint32_t>(c.ranges.size()), c.ranges.empty() ? nullptr : c.ranges.data()};
        std::vector<UInt> got;
        for (hzm::NodeSetIterator it(&set); !it.atEnd(); it.advance())
            got.push_back(it.current());
        EXPECT_EQ(got, c.expected);
    }
    EXPECT_TRUE(hzm::NodeSetIterator(nullptr).atEnd());
}

// A vector is written as its size, then its elements, with one blank after each. A nested vector
// already ends in its own blank, which gives the double blanks: {{1,2}},{} gives "2 1 1 2  0  ".
TEST(ListText, WritesEveryTokenWithOneBlank) {
    std::ostringstream a;
    a << std::vector<Real>{1.5f, 2.0f} << std::vector<std::pair<UInt, UInt>>{{1, 2}, {3, 4}};
    EXPECT_EQ(a.str(), "2 1.5 2 2 1 2 3 4 ");
    std::ostringstream b;
    b << std::vector<std::vector<std::pair<UInt, UInt>>>{{{1, 2}}, {}};
    EXPECT_EQ(b.str(), "2 1 1 2  0  ");
}

// Reading replaces the old contents, so the three {9,9} pairs become two. Each bad text sets fail
// on the stream and leaves at most one pair in v.
TEST(ListText, ReadsBackAndStopsOnCorruptCounts) {
    std::istringstream in("2 1 2 3 4 2 1 5 6  0  ");
    std::vector<std::pair<UInt, UInt>> pairs{{9, 9}, {9, 9}, {9, 9}};
    std::vector<std::vector<std::pair<UInt, UInt>>> nested;
    in >> pairs >> nested;
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(pairs, (std::vector<std::pair<UInt, UInt>>{{1, 2}, {3, 4}}));
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(nested[0], (std::vector<std::pair<UInt, UInt>>{{5, 6}}));
    EXPECT_TRUE(nested[1].empty());

    for (const char* text : {"4294967295 1 2", "-1 3 4", "3000000000 ", "x", "2 1"}) {
        SCOPED_TRACE(text);
        std::istringstream bad(text);
        std::vector<std::pair<UInt, UInt>> v;
        bad >> v;
        EXPECT_TRUE(bad.fail());
        EXPECT_LE(v.size(), 1u);
        std::istringstream badNested(text);
        std::vector<std::vector<std::pair<UInt, UInt>>> n;
        badNested >> n;
        EXPECT_TRUE(badNested.fail());
    }
}

} // namespace
