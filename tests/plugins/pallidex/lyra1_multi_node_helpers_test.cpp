// The in-memory runtime a multi-node plays to its babies: buffers, range maps, node infos and
// the write-buffer record over a memory stream.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "hzm/common/Wrappers.hpp"
#include "platform/runtime/Runtime.hpp"
#include "plugins/pallidex/Lyra1MultiNodeHelpers.hpp"

namespace {

// Exercises the in-memory adapters that a multi-node hands to each baby node. It covers
// MyWriteBuffer's decimal text, MyReadBuffer's parsing and its result codes, and the range maps
// with the calls they refuse. It also checks how BabyNodeInfo cuts the parent's input and output
// into per-node slices, and the memory-stream write record that only appends raw bytes. Most tests
// are tables of cases run in a loop, with SCOPED_TRACE naming the failing row. Failing calls are
// caught as hzm::Exception and checked by file name, reported line and message text.
// BabyNodeInfoTest builds a parent node in the runtime first, then builds babies over vectors
// sized to its ports, so each slice offset can be checked as a pointer difference from the
// vector's start.
struct WriteCase {
    const char* name;
    std::function<void(MyWriteBuffer&)> writes;
    std::string text;
};

// The cases fix the separator rule: a typed write puts one blank first whenever the buffer already
// holds any byte, raw or typed, while raw writes add none. In the first case "3" is followed by "
// 0.5", then "ab" is glued on, then " 7" is added, giving "3 0.5ab 7". An empty raw write adds no
// byte, so the typed write after it is still first and gets no blank.
TEST(MyWriteBuffer, TypedWritesAreDecimalTextWithOneBlankBeforeAllButTheFirst) {
    const Int32 ints[] = {-1, 2};
    const Real32 reals[] = {0.25f, 1e-7f};
    // Reals print with six significant digits and switch to exponent form for small values, so 1/3
    // prints as 0.333333 and 1e-7f as 1e-07. The 64-bit case checks that both extremes keep every
    // digit and the sign.
    const WriteCase cases[] = {
        {"uint then real, raw, uint",
         [](MyWriteBuffer& b) {
             EXPECT_EQ(b.write(UInt32(3)), 0);
             EXPECT_EQ(b.write(Real32(0.5f)), 0);
             EXPECT_EQ(b.write("ab", 2), 0);
             EXPECT_EQ(b.write(UInt32(7)), 0);
         },
         "3 0.5ab 7"},
        {"empty raw write, then the first typed one",
         [](MyWriteBuffer& b) {
             EXPECT_EQ(b.write("", 0), 0);
             b.write(Int32(7));
         },
         "7"},
        {"array into an empty buffer", [&](MyWriteBuffer& b) { EXPECT_EQ(b.write(ints, 2), 0); }, "-1 2"},
        {"array after raw bytes",
         [&](MyWriteBuffer& b) {
             b.write("x", 1);
             b.write(reals, 2);
         },
         "x 0.25 1e-07"},
        {"one byte is one character", [](MyWriteBuffer& b) { b.write(Byte('c')), b.write(Byte('d')); }, "c d"},
        {"reals with six digits", [](MyWriteBuffer& b) { b.write(Real64(1.0 / 3.0)), b.write(Real32(2.0f / 3)); },
         "0.333333 0.666667"},
        {"64-bit extremes",
         [](MyWriteBuffer& b) {
             b.write(std::numeric_limits<UInt64>::max());
             b.write(std::numeric_limits<Int64>::min());
         },
         "18446744073709551615 -9223372036854775808"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh buffer per case makes each case's first typed write start with no blank.
        MyWriteBuffer b;
        c.writes(b);
        // The text is built from data and size, so the check covers exactly the bytes written and
        // does not depend on any terminator.
        EXPECT_EQ(std::string(b.getData(), b.getSize()), c.text);
    }
}

// One read of a type, its result and the value it leaves.
enum class Kind { u32, i32, u64, i64, r32, r64, byte, raw };
// One expected read: kind selects which read overload readOne calls, result is the code that
// overload should return, and room is used only by raw reads as the capacity passed in.
struct Read {
    Kind kind;
    Int32 result;
    std::string value;  // the value after the read, as text; raw reads: the bytes read
    hzm::Size room = 0; // raw reads
};

// Each typed branch seeds its variable with a sentinel (99, or '?' for a byte), so a read that
// leaves the value alone shows up as that sentinel in the returned text. The read's result code
// goes out through the reference, separate from the text.
std::string readOne(MyReadBuffer& b, const Read& r, Int32& result) {
    std::ostringstream s;
    switch (r.kind) {
    case Kind::u32: {
        UInt32 v = 99;
        result = b.read(v);
        s << v;
        break;
    }
    case Kind::i32: {
        Int32 v = 99;
        result = b.read(v);
        s << v;
        break;
    }
    case Kind::u64: {
        UInt64 v = 99;
        result = b.read(v);
        s << v;
        break;
    }
    case Kind::i64: {
        Int64 v = 99;
        result = b.read(v);
        s << v;
        break;
    }
    case Kind::r32: {
        Real32 v = 99;
        result = b.read(v);
        s << v;
        break;
    }
    case Kind::r64: {
        Real64 v = 99;
        result = b.read(v);
        s << v;
        break;
    }
    case Kind::byte: {
        Byte v = '?';
        result = b.read(v);
        s << v;
        break;
    }
    case Kind::raw: {
        // Allocating one byte more than room keeps the vector non-empty even when room is 0, so
        // data() points at real storage.
        std::vector<Byte> bytes(r.room + 1, '?');
        // n goes in as the capacity and comes back as the count read. For example, "12 34" read
        // with room 3 leaves n at 3 and yields "12 ", and only those n bytes are printed.
        hzm::Size n = r.room;
        result = b.read(bytes.data(), n);
        s << std::string(bytes.data(), n);
        break;
    }
    }
    return s.str();
}

struct ReadCase {
    const char* bytes;
    std::vector<Read> reads;
};

// The cases show when a read consumes input. An unparsable token stays in place: after "x" fails
// as a number, a byte read still gets 'x'. An out-of-range number is consumed: after 4294967296
// fails as a UInt32, the next read gets 7. Byte reads skip leading whitespace, but raw reads do
// not, so "12 34" with room 3 yields "12 ". A raw read shorter than its room still returns 0, and
// typed reads after it return 1.
TEST(MyReadBuffer, TypedReadsAnswerZeroOneAtTheEndOrMinusOne) {
    const ReadCase cases[] = {
        {"12", {{Kind::u32, 0, "12"}, {Kind::u32, 1, "99"}}},
        {"12 ", {{Kind::u32, 0, "12"}, {Kind::u32, 1, "99"}}},
        // A failed parse keeps the value and does not fail the reads after it.
        {"x 5", {{Kind::u32, -1, "99"}, {Kind::byte, 0, "x"}, {Kind::i32, 0, "5"}, {Kind::i32, 1, "99"}}},
        {" \n\t y", {{Kind::byte, 0, "y"}, {Kind::byte, 1, "?"}}},
        {"-3 -9000000000 9000000000 2.5 0.125",
         {{Kind::i32, 0, "-3"},
          {Kind::i64, 0, "-9000000000"},
          {Kind::u64, 0, "9000000000"},
          {Kind::r32, 0, "2.5"},
          {Kind::r64, 0, "0.125"}}},
        // Too large: the digits are taken, the value kept.
        {"4294967296 7", {{Kind::u32, -1, "99"}, {Kind::u32, 0, "7"}}},
        {"", {{Kind::u32, 1, "99"}, {Kind::raw, 0, "", 4}}},
        // Raw reads take what is left; a short one only marks the end.
        {"12 34", {{Kind::raw, 0, "12 ", 3}, {Kind::u32, 0, "34"}, {Kind::raw, 0, "", 4}}},
        {"ab", {{Kind::raw, 0, "ab", 8}, {Kind::u32, 1, "99"}, {Kind::byte, 1, "?"}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string bytes = c.bytes;
        MyReadBuffer b(bytes.data(), hzm::Size(bytes.size()));
        for (size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE(i);
            // Seeding the result with 7 makes the check fail if a read never sets its result.
            Int32 result = 7;
            EXPECT_EQ(readOne(b, c.reads[i], result), c.reads[i].value);
            EXPECT_EQ(result, c.reads[i].result);
        }
        // Reads only move an internal position. getData and getSize still describe the whole
        // original span afterwards.
        EXPECT_EQ(b.getSize(), bytes.size());
        EXPECT_EQ(b.getData(), bytes.data());
    }
}

// An array read returns 0 even when an element fails to parse. Here "1" fills the first slot, "x"
// stops parsing, and the second and third slots keep their 7.
TEST(MyReadBuffer, ArrayReadsAnswerZeroAndKeepWhatFailed) {
    const std::string bytes = "1 x";
    MyReadBuffer b(bytes.data(), hzm::Size(bytes.size()));
    UInt32 v[3] = {7, 7, 7};
    EXPECT_EQ(b.read(v, 3), 0);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 7u);
    EXPECT_EQ(v[2], 7u);
}

// One call an adapter refuses, together with the line and message text it is expected to report.
struct Refusal {
    const char* name;
    std::function<void()> call;
    int32_t line;
    std::string message;
};

// Each listed call must throw an exception whose file name is the helpers source. The input map
// accepts only "bottomUpIn" and the output map only "bottomUpOut". A null name fails its own
// separate check before the name is compared.
TEST(MultiNodeAdapters, UnusedOperationsFailWithTheirLines) {
    MyWriteBuffer wb;
    MyReadBuffer rb("", 0);
    BabyInputRangeMap inputs;
    BabyOutputRangeMap outputs(nullptr, 0);
    Byte* text = nullptr;
    hzm::Size size = 0;
    const std::string notImplemented = "not implemented", notUsed = "not used";
    const Refusal refusals[] = {
        {"writeString", [&] { wb.writeString("a", 1); }, 181, notImplemented},
        {"read reset", [&] { rb.reset(); }, 44, notImplemented},
        {"readString", [&] { rb.readString(text, size, nullptr, nullptr); }, 74, notImplemented},
        {"input map reset", [&] { inputs.reset(); }, 385, notUsed},
        {"input map next", [&] { inputs.next(); }, 386, notUsed},
        {"input map entry", [&] { inputs.getEntry("bottomUpOut"); }, 388,
         "CHECK FAILED: \"std::string(name) == \"bottomUpIn\"\" "},
        {"input map null name", [&] { inputs.getEntry(nullptr); }, 387, "CHECK FAILED: \"name != NULL\" "},
        {"output map reset", [&] { outputs.reset(); }, 443, notUsed},
        {"output map next", [&] { outputs.next(); }, 444, notUsed},
        {"output map range", [&] { outputs.getRange("bottomUpIn"); }, 446,
         "CHECK FAILED: \"std::string(name) == \"bottomUpOut\"\" "},
        {"output map null name", [&] { outputs.getRange(nullptr); }, 445, "CHECK FAILED: \"name != NULL\" "},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        try {
            r.call();
            // This runs only if the call returned normally, which every case counts as a failure.
            ADD_FAILURE() << "no failure";
        } catch (const hzm::Exception& e) {
            EXPECT_EQ(e.getFilename(), "Lyra1MultiNodeHelpers");
            EXPECT_EQ(e.getLineNumber(), r.line);
            EXPECT_EQ(e.messageText(), r.message);
        }
    }
    // When the name matches, the maps return their one embedded entry or range by address, the
    // same object on every call.
    EXPECT_EQ(inputs.getEntry("bottomUpIn"), &inputs.entry_);
    EXPECT_EQ(outputs.getRange("bottomUpOut"), &outputs.range_);
}

// A baby's ranges as (offset in the buffer, count) pairs.
std::vector<std::pair<long, UInt>> inputSlices(BabyNodeInfo& info, const Real* buffer) {
    // Walks the entry by calling reset and then next until it returns null. Each range is checked
    // for 4-byte elements and for an end that lies exactly its element count past its begin.
    // Offsets are pointer differences from the buffer, so a range starting at buffer + 5 yields
    // offset 5.
    std::vector<std::pair<long, UInt>> slices;
    hzm::IInputRangeMapEntry* e = info.getInputRangeMap()->getEntry("bottomUpIn");
    e->reset();
    while (hzm::IInputRange* r = e->next()) {
        EXPECT_EQ(r->getElementSize(), 4u);
        EXPECT_EQ(r->end() - r->begin(), long(r->getElementCount()));
        slices.push_back({r->begin() - buffer, r->getElementCount()});
    }
    return slices;
}

// parent() must run before baby(). It creates the runtime node, sizes input and output to that
// node's ports, and wraps the node's info record. baby() then points every slice into those
// vectors and the shared state string, and node stays held by the fixture so the wrapped record
// keeps pointing at a live node.
class BabyNodeInfoTest : public ::testing::Test {
protected:
    // An empty type record under "any" lets newNode create parent nodes whose only role is to
    // carry the configured ports and layouts.
    void SetUp() override { rt.addType("any", HZM_NodeTypeRecord{}); }

    // The parent's node info as the multi-node sees it.
    std::unique_ptr<hzm::NodeInfoWrapper> parent(const hvxrt::NodeConfig& cfg) {
        node = rt.newNode("any", cfg);
        // The vectors match the parent's port sizes, which are the element counts BabyNodeInfo
        // checks each slice against.
        input.assign(node->input("bottomUpIn").size(), 0);
        output.assign(node->output("bottomUpOut").size(), 0);
        return std::unique_ptr<hzm::NodeInfoWrapper>(new hzm::NodeInfoWrapper(node->nodeInfoRecord()));
    }
    std::unique_ptr<BabyNodeInfo> baby(hzm::INodeInfo& p, UInt idx) {
        return std::unique_ptr<BabyNodeInfo>(
            new BabyNodeInfo(p, idx, state.data(), hzm::Size(state.size()), input.data(), output.data(),
                             UInt(input.size()), UInt(output.size())));
    }

    hvxrt::Runtime rt;
    std::unique_ptr<hvxrt::Node> node;
    std::vector<Real> input, output;
    // Every baby's state buffer points straight at this string's bytes, as the getData check below
    // confirms.
    std::string state = "Lyra1Node 0 1 ";
};

// The input is 2+3+4 = 9 elements. Node 0's ranges (5,4) then (0,2) come back in layout order, not
// sorted by offset. Output shares 4, 5 and 6 place baby 1 at element 4 and baby 2 at 4+5 = 9.
TEST_F(BabyNodeInfoTest, EachBabySeesItsOwnSlices) {
    hvxrt::NodeConfig cfg;
    cfg.inputLayout("bottomUpIn", {2, 3, 4}, {{{5, 4}, {0, 2}}, {{2, 3}}, {{0, 2}}})
        .outputPerNode("bottomUpOut", {4, 5, 6});
    cfg.logLevel = 3;
    auto p = parent(cfg);
    auto b0 = baby(*p, 0), b1 = baby(*p, 1), b2 = baby(*p, 2);
    EXPECT_EQ(inputSlices(*b0, input.data()), (std::vector<std::pair<long, UInt>>{{5, 4}, {0, 2}}));
    EXPECT_EQ(inputSlices(*b1, input.data()), (std::vector<std::pair<long, UInt>>{{2, 3}}));
    EXPECT_EQ(inputSlices(*b2, input.data()), (std::vector<std::pair<long, UInt>>{{0, 2}}));
    hzm::IOutputRange* out1 = b1->getOutputRangeMap()->getRange("bottomUpOut");
    EXPECT_EQ(out1->begin(), output.data() + 4);
    EXPECT_EQ(out1->getElementCount(), 5u);
    EXPECT_EQ(b2->getOutputRangeMap()->getRange("bottomUpOut")->begin(), output.data() + 9);

    // A baby reports a node count of one, the parent's log level, and no layouts. Plain getInput
    // and getOutput throw, so a baby reaches its data only through its range maps.
    EXPECT_STREQ(b1->getNodeType(), "Lyra1Node");
    EXPECT_EQ(b1->getMNNodeCount(), 1u);
    EXPECT_EQ(b1->getLogLevel(), 3);
    EXPECT_EQ(b1->getInputLayout("bottomUpIn"), nullptr);
    EXPECT_EQ(b1->getOutputLayout("bottomUpOut"), nullptr);
    ASSERT_NE(b1->getState(), nullptr);
    EXPECT_EQ(b1->getState()->getData(), state.data());
    EXPECT_EQ(b1->getState()->getSize(), state.size());
    // After dropState, getState returns null.
    b1->dropState();
    EXPECT_EQ(b1->getState(), nullptr);
    EXPECT_THROW(b1->getInput("bottomUpIn"), hzm::Exception);
    EXPECT_THROW(b1->getOutput("bottomUpOut"), hzm::Exception);
}

// With a single node and no layouts, the baby's one input range covers all 3+4 = 7 elements from
// offset 0, and its output range covers all 5 output elements.
TEST_F(BabyNodeInfoTest, ALoneNodeWithoutLayoutsSeesTheWholeInputAndOutput) {
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", {3, 4}).output("bottomUpOut", 5);
    cfg.withLayouts = false;
    auto p = parent(cfg);
    auto b = baby(*p, 0);
    EXPECT_EQ(inputSlices(*b, input.data()), (std::vector<std::pair<long, UInt>>{{0, 7}}));
    EXPECT_EQ(b->getOutputRangeMap()->getRange("bottomUpOut")->begin(), output.data());
    EXPECT_EQ(b->getOutputRangeMap()->getRange("bottomUpOut")->getElementCount(), 5u);
}

struct BadParent {
    const char* name;
    std::function<void(hvxrt::NodeConfig&)> configure;
    UInt baby;
    int32_t line;
    std::string message;
};

// Node index 2 is past the 2 nodes. Several nodes without layouts cannot be sliced. Range (3,2)
// ends at 5, past 4 elements. Shares 3 and 4 end at 7, past 6 elements. In the wrap case, 1 +
// 4294967295 taken modulo 2^32 would be 0 and would pass, so the expected failure shows that the
// bound check does not wrap.
TEST_F(BabyNodeInfoTest, SlicesThatDoNotFitTheBuffersFail) {
    const BadParent cases[] = {
        {"baby index past the node count",
         [](hvxrt::NodeConfig& c) {
             c.inputPerNode("bottomUpIn", {{2}, {2}}).outputPerNode("bottomUpOut", {3, 3});
         },
         2, 84, "CHECK FAILED: \"babyIdx < parent.getMNNodeCount()\" "},
        {"several nodes without layouts",
         [](hvxrt::NodeConfig& c) {
             c.inputPerNode("bottomUpIn", {{2}, {2}}).outputPerNode("bottomUpOut", {3, 3});
             c.withLayouts = false;
         },
         0, 97, "CHECK FAILED: \"parent.getMNNodeCount() == 1\" "},
        {"input range past the input",
         [](hvxrt::NodeConfig& c) {
             c.inputLayout("bottomUpIn", {2, 2}, {{{0, 2}}, {{3, 2}}}).outputPerNode("bottomUpOut", {3, 3});
         },
         1, 101,
         "CHECK FAILED: \"first + count <= inputCount\" Lyra1MultiNodeHelpers: input range 0 of node 1 (3, 2) lies "
         "past the 4 input elements"},
        {"input range whose end wraps around",
         [](hvxrt::NodeConfig& c) {
             c.inputLayout("bottomUpIn", {2, 2}, {{{1, 0xffffffffu}}}).outputPerNode("bottomUpOut", {3});
         },
         0, 101,
         "CHECK FAILED: \"first + count <= inputCount\" Lyra1MultiNodeHelpers: input range 0 of node 0 (1, "
         "4294967295) lies past the 4 input elements"},
        {"output shares past the output",
         [](hvxrt::NodeConfig& c) {
             c.inputPerNode("bottomUpIn", {{2}, {2}}).outputLayout("bottomUpOut", 6, {3, 4});
         },
         1, 102,
         "CHECK FAILED: \"end <= outputCount\" Lyra1MultiNodeHelpers: output share of node 1 ends at 7, past the 6 "
         "output elements"},
    };
    for (const BadParent& c : cases) {
        SCOPED_TRACE(c.name);
        hvxrt::NodeConfig cfg;
        c.configure(cfg);
        // Each case builds a fresh parent, so only the baby construction is expected to throw.
        auto p = parent(cfg);
        try {
            baby(*p, c.baby);
            ADD_FAILURE() << "no failure";
        } catch (const hzm::Exception& e) {
            EXPECT_EQ(e.getFilename(), "Lyra1MultiNodeHelpers");
            EXPECT_EQ(e.getLineNumber(), c.line);
            EXPECT_EQ(e.messageText(), c.message);
        }
    }
}

// The record's handle is the stream itself. writeBytes appends, including a null pointer with zero
// length, and getSize and getData read the bytes back. Each typed writer called here returns -1
// and adds nothing, which is why the size stays 12. The remaining slots are only checked to be
// set, never called.
TEST(MemStreamWriteBuffer, AppendsRawBytesAndRefusesEverythingElse) {
    hzm::OMemStream s;
    HZM_WriteBuffer w = memStreamWriteBuffer(s);
    EXPECT_EQ(w.handle, &s);
    EXPECT_EQ(w.writeBytes(w.handle, "Lyra1Node ", 10), 0);
    EXPECT_EQ(w.writeBytes(w.handle, nullptr, 0), 0);
    EXPECT_EQ(w.writeBytes(w.handle, "0 ", 2), 0);
    EXPECT_EQ(w.getSize(w.handle), 12u);
    EXPECT_EQ(std::string(w.getData(w.handle), 12), "Lyra1Node 0 ");
    const int32_t i32 = 1;
    const double r64 = 1;
    EXPECT_EQ(w.writeByte(w.handle, 'a'), -1);
    EXPECT_EQ(w.writeString(w.handle, "a", 1), -1);
    EXPECT_EQ(w.writeInt32(w.handle, 1), -1);
    EXPECT_EQ(w.writeInt32Array(w.handle, &i32, 1), -1);
    EXPECT_EQ(w.writeUInt32(w.handle, 1), -1);
    EXPECT_EQ(w.writeUInt64(w.handle, 1), -1);
    EXPECT_EQ(w.writeInt64(w.handle, 1), -1);
    EXPECT_EQ(w.writeReal32(w.handle, 1), -1);
    EXPECT_EQ(w.writeReal64Array(w.handle, &r64, 1), -1);
    EXPECT_NE(w.writeUInt32Array, nullptr);
    EXPECT_NE(w.writeUInt64Array, nullptr);
    EXPECT_NE(w.writeInt64Array, nullptr);
    EXPECT_NE(w.writeReal32Array, nullptr);
    EXPECT_NE(w.writeReal64, nullptr);
    EXPECT_EQ(s.size(), 12u);
}

} // namespace
