// The wrappers over the runtime's records, driven by small hand-made records.
#include <cstring>

#include <gtest/gtest.h>

#include "hzm/common/Wrappers.hpp"
#include "platform/runtime/Runtime.hpp"

namespace {

// Fake range record whose handle points back at this object. Its callbacks report the float span,
// the element count and an element size of 4.
struct FakeRange {
    HZM_Range rec;
    float* first;
    uint32_t count;
    static void* begin(void* h) { return static_cast<FakeRange*>(h)->first; }
    static void* end(void* h) { return static_cast<FakeRange*>(h)->first + static_cast<FakeRange*>(h)->count; }
    static uint32_t n(void* h) { return static_cast<FakeRange*>(h)->count; }
    static uint32_t size(void*) { return 4; }
    // rec holds this as its handle, so a FakeRange must stay where it was built; a copy's record
    // would still point at the original.
    FakeRange(float* f, uint32_t c) : rec{&begin, &end, &n, &size, this}, first(f), count(c) {}
};

// Fake input map entry: next hands out its ranges in order and null after the last, and reset
// rewinds.
struct FakeEntry {
    HZM_InputRangeMapEntry rec;
    std::vector<FakeRange*> ranges;
    size_t cursor = 0;
    static void reset(void* h) { static_cast<FakeEntry*>(h)->cursor = 0; }
    static HZM_Range* next(void* h) {
        FakeEntry* e = static_cast<FakeEntry*>(h);
        return e->cursor < e->ranges.size() ? &e->ranges[e->cursor++]->rec : nullptr;
    }
    FakeEntry(const char* name, std::vector<FakeRange*> r) : rec{&reset, &next, name, this}, ranges(std::move(r)) {}
};

// Fake node info: getInput knows only bottomUpIn and counts every call. The range maps walk
// inEntries and outEntries, nullMaps makes both map getters return null, and state is always null.
struct FakeInfo {
    HZM_NodeInfo rec{};
    HZM_InputRangeMap inMap{};
    HZM_OutputRangeMap outMap{};
    std::vector<FakeEntry*> inEntries;
    std::vector<HZM_OutputRangeMapEntry> outEntries;
    size_t inCursor = 0, outCursor = 0;
    int getInputCalls = 0;
    HZM_Input input{};
    bool nullMaps = false;

    static FakeInfo* self(void* h) { return static_cast<FakeInfo*>(h); }
    static HZM_Input* getInput(void* h, const char* name) {
        ++self(h)->getInputCalls;
        return std::strcmp(name, "bottomUpIn") == 0 ? &self(h)->input : nullptr;
    }
    static HZM_InputRangeMap* inputMap(void* h) { return self(h)->nullMaps ? nullptr : &self(h)->inMap; }
    static HZM_OutputRangeMap* outputMap(void* h) { return self(h)->nullMaps ? nullptr : &self(h)->outMap; }
    static HZM_ReadBuffer* state(void*) { return nullptr; }
    static void inReset(void* h) { self(h)->inCursor = 0; }
    static HZM_InputRangeMapEntry* inNext(void* h) {
        FakeInfo* f = self(h);
        return f->inCursor < f->inEntries.size() ? &f->inEntries[f->inCursor++]->rec : nullptr;
    }
    static void outReset(void* h) { self(h)->outCursor = 0; }
    static HZM_OutputRangeMapEntry* outNext(void* h) {
        FakeInfo* f = self(h);
        return f->outCursor < f->outEntries.size() ? &f->outEntries[f->outCursor++] : nullptr;
    }
    // Every record's handle is this, so a FakeInfo is used only where it was built.
    FakeInfo() {
        rec.getInput = &getInput;
        rec.getInputRangeMap = &inputMap;
        rec.getOutputRangeMap = &outputMap;
        rec.getState = &state;
        rec.handle = this;
        inMap = HZM_InputRangeMap{&inReset, &inNext, 0, this};
        outMap = HZM_OutputRangeMap{&outReset, &outNext, 0, this};
    }
};

// The wrapper sorts input entries by name and drops later ones with an equal name. So three
// entries yield two, with bottomUpIn first holding ranges b and c.
TEST(Wrappers, InputRangeMapIsOrderedByNameAndKeepsTheFirstOfEqualNames) {
    float data[10] = {0};
    FakeRange a(data, 2), b(data + 2, 3), c(data + 5, 5);
    FakeEntry category("categoryIn", {&a}), bottom("bottomUpIn", {&b, &c}), dup("bottomUpIn", {&a});
    FakeInfo f;
    f.inEntries = {&category, &bottom, &dup};
    hzm::NodeInfoWrapper info(&f.rec);
    hzm::IInputRangeMap* map = info.getInputRangeMap();
    hzm::IInputRangeMapEntry* first = map->next();
    hzm::IInputRangeMapEntry* second = map->next();
    EXPECT_EQ(map->next(), nullptr);
    EXPECT_EQ(static_cast<hzm::InputRangeMapEntryWrapper*>(first)->name(), std::string("bottomUpIn"));
    EXPECT_EQ(static_cast<hzm::InputRangeMapEntryWrapper*>(second)->name(), std::string("categoryIn"));

    // getEntry returns the same wrapper object that next returned.
    hzm::IInputRangeMapEntry* e = map->getEntry("bottomUpIn");
    ASSERT_EQ(e, first);
    hzm::IInputRange* r0 = e->next();
    ASSERT_NE(r0, nullptr);
    EXPECT_EQ(r0->begin(), data + 2);
    EXPECT_EQ(r0->getElementCount(), 3u);
    // getEntry restarts a partial walk.
    EXPECT_EQ(map->getEntry("bottomUpIn")->next()->begin(), data + 2);
    // After the restart the next range is c, which ends at data + 10 (offset 5 plus 5 elements).
    EXPECT_EQ(e->next()->end(), data + 10);
    EXPECT_EQ(e->next(), nullptr);
    EXPECT_EQ(map->getEntry("missing"), nullptr);
    map->reset();
    // reset rewinds the map to the first entry in sorted order.
    EXPECT_EQ(map->next(), first);
}

// Output entries come back sorted by name. A repeated name keeps its first range, z with 8
// elements, and each entry's range points at a wrapper the entry owns.
TEST(Wrappers, OutputRangeMapEntriesPointAtTheirOwnRange) {
    float data[8];
    FakeRange z(data, 8), y(data, 4), again(data, 1);
    FakeInfo f;
    f.outEntries = {{"zOut", &z.rec}, {"yOut", &y.rec}, {"zOut", &again.rec}};
    hzm::NodeInfoWrapper info(&f.rec);
    hzm::IOutputRangeMap* map = info.getOutputRangeMap();
    const hzm::OutputRangeMapEntry* e1 = map->next();
    const hzm::OutputRangeMapEntry* e2 = map->next();
    EXPECT_EQ(map->next(), nullptr);
    EXPECT_STREQ(e1->name, "yOut");
    EXPECT_STREQ(e2->name, "zOut");
    EXPECT_EQ(e1->range, map->getRange("yOut"));
    EXPECT_EQ(e2->range->getElementCount(), 8u);
    EXPECT_EQ(map->getRange("nope"), nullptr);

    // Copying an entry repoints its range at the copy's own wrapper, not at the source's.
    hzm::OutputRangeMapWrapper::Entry copy(*static_cast<const hzm::OutputRangeMapWrapper::Entry*>(e2));
    EXPECT_EQ(copy.range, &copy.wrapper);
}

// A null map from the node info behaves as an empty map rather than a null pointer.
TEST(Wrappers, NullRangeMapsAreEmpty) {
    FakeInfo f;
    f.nullMaps = true;
    hzm::NodeInfoWrapper info(&f.rec);
    EXPECT_EQ(info.getInputRangeMap()->next(), nullptr);
    EXPECT_EQ(info.getInputRangeMap()->getEntry("bottomUpIn"), nullptr);
    EXPECT_EQ(info.getOutputRangeMap()->next(), nullptr);
    EXPECT_EQ(info.getOutputRangeMap()->getRange("bottomUpOut"), nullptr);
}

// A found input is cached after its first lookup, while a missing one is asked for again each
// time: two misses plus one hit make three calls.
TEST(Wrappers, GetInputAsksOnceWhenPresentAndEveryTimeWhenMissing) {
    FakeInfo f;
    hzm::NodeInfoWrapper info(&f.rec);
    EXPECT_EQ(info.getInput("nope"), nullptr);
    EXPECT_EQ(info.getInput("nope"), nullptr);
    EXPECT_EQ(f.getInputCalls, 2);
    hzm::IInput* in = info.getInput("bottomUpIn");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(info.getInput("bottomUpIn"), in);
    EXPECT_EQ(f.getInputCalls, 3);
}

// Buffers come out in the runtime iterator's order and null ends the walk. After reset the same
// wrapper objects are returned again.
TEST(Wrappers, IteratorDrainsTheRuntimeIteratorInOrder) {
    hvxrt::ReadBufferIterator none({});
    hzm::ReadBufferIteratorWrapper empty(none.record());
    EXPECT_EQ(empty.next(), nullptr);

    hvxrt::ReadBufferIterator args({"one", "two"});
    hzm::ReadBufferIteratorWrapper it(args.record());
    hzm::IReadBuffer* a = it.next();
    hzm::IReadBuffer* b = it.next();
    EXPECT_EQ(it.next(), nullptr);
    EXPECT_EQ(std::string(a->getData(), a->getSize()), "one");
    EXPECT_EQ(std::string(b->getData(), b->getSize()), "two");
    it.reset();
    EXPECT_EQ(it.next(), a);
}

TEST(Wrappers, NullBuffers) {
    // A wrapper over a null buffer reads nothing. Scalar reads return 0 and leave their target
    // untouched; array, byte and string reads return -1, zero the count, and for readString null
    // the pointer. Every write returns -1.
    hzm::ReadBufferWrapper r(nullptr);
    r.reset();
    EXPECT_EQ(r.getSize(), 0u);
    EXPECT_EQ(r.getData(), nullptr);
    UInt32 u = 7;
    Real32 x = 2.5f;
    Byte c = 'q';
    EXPECT_EQ(r.read(u), 0);
    EXPECT_EQ(r.read(x), 0);
    EXPECT_EQ(r.read(c), 0);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(x, 2.5f);
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(r.read(&u, 1), -1);
    char bytes[4];
    hzm::Size n = 4;
    EXPECT_EQ(r.read(bytes, n), -1);
    EXPECT_EQ(n, 0u);
    Byte* s = bytes;
    n = 3;
    EXPECT_EQ(r.readString(s, n, nullptr, nullptr), -1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(n, 0u);

    hzm::WriteBufferWrapper w(nullptr);
    EXPECT_EQ(w.write(UInt32(1)), -1);
    EXPECT_EQ(w.write(Real64(1)), -1);
    EXPECT_EQ(w.write("ab", 2), -1);
    EXPECT_EQ(w.write('a'), -1);
    EXPECT_EQ(w.getSize(), 0u);
}

TEST(Wrappers, TypedBufferTextOfTheRuntime) {
    hvxrt::WriteBuffer wb;
    // The runtime buffer stores text. A number written after earlier output is preceded by a
    // space, while raw bytes follow directly, so "xy" sits right after 0.5.
    hzm::WriteBufferWrapper w(wb.record());
    const UInt32 arr[] = {4, 5};
    EXPECT_EQ(w.write(UInt32(3)), 0);
    EXPECT_EQ(w.write(Real32(0.5f)), 0);
    EXPECT_EQ(w.write("xy", 2), 0);
    EXPECT_EQ(w.write(arr, 2), 0);
    EXPECT_EQ(w.write(Int64(-9)), 0);
    EXPECT_EQ(wb.str(), "3 0.5xy 4 5 -9");

    hvxrt::ReadBuffer rb("3 0.5 xy 4 5 -9 2.25 ");
    hzm::ReadBufferWrapper r(rb.record());
    UInt32 a = 0;
    Real32 b = 0;
    EXPECT_EQ(r.read(a), 0);
    EXPECT_EQ(r.read(b), 0);
    EXPECT_EQ(a, 3u);
    EXPECT_EQ(b, 0.5f);
    EXPECT_EQ(r.read(a), -1); // "xy" is not a number, and stays unread
    Byte ch = 0;
    // A Byte read takes the single character 'x', and the one-byte read after it reports a full
    // count of 1.
    EXPECT_EQ(r.read(ch), 0);
    EXPECT_EQ(ch, 'x');
    char one[1];
    hzm::Size n = 1;
    EXPECT_EQ(r.read(one, n), 0);
    EXPECT_EQ(n, 1u);
    UInt32 pair[2];
    EXPECT_EQ(r.read(pair, 2), 0);
    EXPECT_EQ(pair[1], 5u);
    Int64 neg = 0;
    Real64 d = 0;
    EXPECT_EQ(r.read(neg), 0);
    EXPECT_EQ(r.read(d), 0);
    EXPECT_EQ(neg, -9);
    EXPECT_EQ(d, 2.25);
    // At the end of the text a read fails with -1, and reset starts reading again from the
    // beginning.
    EXPECT_EQ(r.read(d), -1);
    r.reset();
    EXPECT_EQ(r.read(a), 0);
    EXPECT_EQ(a, 3u);
}

} // namespace
