// The stand-in's records: what node types and multi-node adapters rely on.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/runtime/Runtime.hpp"

namespace {

// Typed writes become decimal text, and each is preceded by one blank unless the buffer is still
// empty. Raw bytes get no separator, so "ab" joins "0.5" directly, and the blank goes before "-1".
TEST(RuntimeBuffers, TypedWritesAreDecimalTextWithOneBlankBetween) {
    hvxrt::WriteBuffer wb;
    HZM_WriteBuffer* w = wb.record();
    EXPECT_EQ(w->writeUInt32(w->handle, 3), 0);
    EXPECT_EQ(w->writeReal32(w->handle, 0.5f), 0);
    EXPECT_EQ(w->writeBytes(w->handle, "ab", 2), 0);
    EXPECT_EQ(w->writeBytes(w->handle, "", 0), 0);
    const int32_t ints[] = {-1, 2};
    EXPECT_EQ(w->writeInt32Array(w->handle, ints, 2), 0);
    // One third comes out as six significant digits, so text loses double precision.
    EXPECT_EQ(w->writeReal64(w->handle, 1.0 / 3.0), 0);
    EXPECT_EQ(w->writeUInt64(w->handle, 18446744073709551615ull), 0);
    EXPECT_EQ(wb.str(), "3 0.5ab -1 2 0.333333 18446744073709551615");
    // getSize reports the length of the text, not a count of values written.
    EXPECT_EQ(w->getSize(w->handle), wb.str().size());

    hvxrt::WriteBuffer empty;
    // An empty raw write leaves the buffer empty, so the following integer gets no leading blank.
    empty.record()->writeBytes(empty.record()->handle, "", 0);
    empty.record()->writeInt32(empty.record()->handle, 7);
    EXPECT_EQ(empty.str(), "7");
}

// Blanks and newlines before a number are skipped. A refused read leaves the token in place, so a
// read of another type can still take it.
TEST(RuntimeBuffers, TypedReadsParseTextAndRefuseWhatDoesNotFit) {
    hvxrt::ReadBuffer rb(" 12\n-3 4294967296 x 2.5 ");
    HZM_ReadBuffer* r = rb.record();
    uint32_t u = 0;
    int32_t i = 0;
    float f = 0;
    EXPECT_EQ(r->readUInt32(r->handle, &u), 0);
    EXPECT_EQ(u, 12u);
    // "-3" carries a sign the unsigned reader refuses; readInt32 takes it next.
    EXPECT_EQ(r->readUInt32(r->handle, &u), -1); // a sign, left unread
    EXPECT_EQ(r->readInt32(r->handle, &i), 0);
    EXPECT_EQ(i, -3);
    // 4294967296 is 2^32, one past the largest uint32, so only readUInt64 accepts it.
    EXPECT_EQ(r->readUInt32(r->handle, &u), -1); // beyond 32 bits
    uint64_t big = 0;
    EXPECT_EQ(r->readUInt64(r->handle, &big), 0);
    EXPECT_EQ(big, 4294967296ull);
    // 'x' is not a number; readByte then yields the 'x' itself.
    EXPECT_EQ(r->readReal32(r->handle, &f), -1);
    HZM_Byte c = 0;
    EXPECT_EQ(r->readByte(r->handle, &c), 0);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(r->readReal32(r->handle, &f), 0);
    EXPECT_EQ(f, 2.5f);
    // Only the trailing blank remains, so no number can be read.
    EXPECT_EQ(r->readReal32(r->handle, &f), -1); // the end
    HZM_Size n = 10;
    char bytes[10];
    // n goes in as the capacity (10) and comes back as the count read. Only one byte was left.
    EXPECT_EQ(r->readBytes(r->handle, bytes, &n), 0);
    EXPECT_EQ(n, 1u); // the trailing blank
    // reset rewinds to the start, so the raw bytes include the leading blank.
    r->reset(r->handle);
    n = 3;
    EXPECT_EQ(r->readBytes(r->handle, bytes, &n), 0);
    EXPECT_EQ(std::string(bytes, 3), " 12");
}

TEST(RuntimeNodes, PortsSliceOneBufferPerNode) {
    hvxrt::Runtime rt;
    rt.addType("any", HZM_NodeTypeRecord{});
    hvxrt::NodeConfig cfg;
    // Node 0 has children of 2 and 3 elements, node 1 one child of 4, and node 2 none. All 9
    // floats share one buffer, and the outputs total 4+5+6=15.
    cfg.inputPerNode("bottomUpIn", {{2, 3}, {4}, {}}).outputPerNode("bottomUpOut", {4, 5, 6});
    auto node = rt.newNode("any", cfg);
    HZM_NodeInfo* info = node->nodeInfoRecord();
    EXPECT_EQ(info->getMNNodeCount(info->handle), 3u);
    EXPECT_STREQ(info->getNodeType(info->handle), "any");
    EXPECT_EQ(info->getInput(info->handle, "nope"), nullptr);

    HZM_Input* in = info->getInput(info->handle, "bottomUpIn");
    float* base = node->input("bottomUpIn").data();
    ASSERT_EQ(node->input("bottomUpIn").size(), 9u);
    // Node index -1 spans the whole buffer.
    EXPECT_EQ(in->begin(in->handle, -1, 0), base);
    EXPECT_EQ(in->end(in->handle, -1), base + 9);
    // Node 1 starts after node 0's 2+3=5 elements.
    EXPECT_EQ(in->begin(in->handle, 1, 0), base + 5);
    EXPECT_EQ(in->end(in->handle, 1), base + 9);
    // Node 2 has no children, so its range is empty.
    EXPECT_EQ(in->begin(in->handle, 2, 0), in->end(in->handle, 2));

    const HZM_NodeLayout* layout = info->getInputLayout(info->handle, "bottomUpIn");
    ASSERT_NE(layout, nullptr);
    // Ranges are (offset, count) pairs: node 0 has (0,2) and (2,3), node 1 has (5,4).
    ASSERT_EQ(layout[0].count, 2u);
    EXPECT_EQ(layout[0].ranges[0], 0u);
    EXPECT_EQ(layout[0].ranges[1], 2u);
    EXPECT_EQ(layout[0].ranges[2], 2u);
    EXPECT_EQ(layout[0].ranges[3], 3u);
    ASSERT_EQ(layout[1].count, 1u);
    EXPECT_EQ(layout[1].ranges[0], 5u);
    EXPECT_EQ(layout[2].count, 0u);
    const uint32_t* out = info->getOutputLayout(info->handle, "bottomUpOut");
    ASSERT_NE(out, nullptr);
    // The output layout is one element count per node, 4+5+6=15.
    EXPECT_EQ(out[0] + out[1] + out[2], 15u);
    EXPECT_EQ(out[1], 5u);
    HZM_Output* o = info->getOutput(info->handle, "bottomUpOut");
    // Node 1's output begins after node 0's 4 elements.
    EXPECT_EQ(o->begin(o->handle, 1), node->output("bottomUpOut").data() + 4);

    // The range map lists every child range of the input in node order.
    HZM_InputRangeMap* map = info->getInputRangeMap(info->handle);
    map->reset(map->handle);
    HZM_InputRangeMapEntry* e = map->next(map->handle);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "bottomUpIn");
    EXPECT_EQ(map->next(map->handle), nullptr);
    e->reset(e->handle);
    std::vector<uint32_t> counts;
    while (HZM_Range* r = e->next(e->handle)) {
        counts.push_back(r->getElementCount(r->handle));
        // 4 bytes, the size of one float element.
        EXPECT_EQ(r->getElementSize(r->handle), 4u);
    }
    // The ranges come from nodes 0 and 1 in order; node 2 adds none.
    EXPECT_EQ(counts, (std::vector<uint32_t>{2, 3, 4}));

    HZM_InitialStateInfo* init = node->initialStateInfoRecord();
    HZM_InputSizeMap* sizes = init->getInputSizes(init->handle);
    HZM_InputSize* s = sizes->get(sizes->handle, "bottomUpIn");
    ASSERT_NE(s, nullptr);
    // One size per child range: 2, 3 and 4.
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(s->sizes[2], 4u);
    HZM_OutputSizeMap* outSizes = init->getOutputSizes(init->handle);
    EXPECT_EQ(outSizes->get(outSizes->handle, "bottomUpOut"), 15u);
    HZM_LayoutMap* layouts = init->getInputLayouts(init->handle);
    ASSERT_NE(layouts, nullptr);
    // Both records hand out the same layout array, not separate copies.
    EXPECT_EQ(layouts->get(layouts->handle, "bottomUpIn"), layout);

    // With withLayouts false, both layout queries return null instead of an empty layout.
    cfg.withLayouts = false;
    auto bare = rt.newNode("any", cfg);
    EXPECT_EQ(bare->nodeInfoRecord()->getInputLayout(bare->nodeInfoRecord()->handle, "bottomUpIn"), nullptr);
    EXPECT_EQ(bare->initialStateInfoRecord()->getInputLayouts(bare->initialStateInfoRecord()->handle), nullptr);
}

TEST(RuntimeNodes, AnyLayoutAndTheNodeCountOfTheLayoutMap) {
    hvxrt::Runtime rt;
    rt.addType("any", HZM_NodeTypeRecord{});
    hvxrt::NodeConfig cfg;
    // Node 0 takes the third child, then the first; node 1 the second; node 2 shares the first.
    cfg.inputLayout("bottomUpIn", {2, 3, 4}, {{{5, 4}, {0, 2}}, {{2, 3}}, {{0, 2}}})
        .outputLayout("bottomUpOut", 10, {3, 3, 3});
    auto node = rt.newNode("any", cfg);
    HZM_InitialStateInfo* init = node->initialStateInfoRecord();
    HZM_LayoutMap* layouts = init->getInputLayouts(init->handle);
    ASSERT_NE(layouts, nullptr);
    // The count is 3 because three per-node lists were given.
    EXPECT_EQ(layouts->getNodeCount(layouts->handle), 3u);
    const HZM_NodeLayout* l = layouts->get(layouts->handle, "bottomUpIn");
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l[0].count, 2u);
    EXPECT_EQ(std::vector<uint32_t>(l[0].ranges, l[0].ranges + 4), (std::vector<uint32_t>{5, 4, 0, 2}));
    ASSERT_EQ(l[2].count, 1u);
    EXPECT_EQ(l[2].ranges[0], 0u);
    EXPECT_EQ(layouts->get(layouts->handle, "nope"), nullptr);
    HZM_InputSize* s = init->getInputSizes(init->handle)->get(init->getInputSizes(init->handle)->handle, "bottomUpIn");
    EXPECT_EQ(std::vector<uint32_t>(s->sizes, s->sizes + s->count), (std::vector<uint32_t>{2, 3, 4}));
    // The buffer holds only the children's 2+3+4=9 elements. Node 2 sharing the first child adds
    // nothing.
    EXPECT_EQ(node->input("bottomUpIn").size(), 9u);

    // The output's shares need not add up to its elements: the layout goes out as given.
    HZM_NodeInfo* info = node->nodeInfoRecord();
    const uint32_t* counts = info->getOutputLayout(info->handle, "bottomUpOut");
    EXPECT_EQ(std::vector<uint32_t>(counts, counts + 3), (std::vector<uint32_t>{3, 3, 3}));
    // The output has 10 elements even though the shares add up to 9.
    EXPECT_EQ(node->output("bottomUpOut").size(), 10u);
    node->output("bottomUpOut")[4] = 7;
    // Node 1's share starts at 3 and holds 3 elements, so element 4 is its second: {0,7,0}.
    EXPECT_EQ(node->outputOf("bottomUpOut", 1), (std::vector<float>{0, 7, 0}));
    // Node index 3 is past the three nodes.
    EXPECT_THROW(node->outputOf("bottomUpOut", 3), std::out_of_range);

    hvxrt::NodeConfig one;
    // Plain input and output make a single node, and the layout map reports 1.
    one.input("bottomUpIn", {4}).output("bottomUpOut", 3);
    auto single = rt.newNode("any", one);
    HZM_LayoutMap* oneMap = single->initialStateInfoRecord()->getInputLayouts(single->initialStateInfoRecord()->handle);
    EXPECT_EQ(oneMap->getNodeCount(oneMap->handle), 1u);
}

// A node type that records the node set of each call, as a multi-node would walk it.
struct SetRecorder {
    // A function-local static, so one vector outlives every call and the static methods share it;
    // tests clear it before use.
    static std::vector<std::vector<uint32_t>>& seen() {
        static std::vector<std::vector<uint32_t>> s;
        return s;
    }
    static void note(HZM_NodeSet* set) {
        std::vector<uint32_t> flat;
        // A null set is recorded as an empty vector.
        for (uint32_t i = 0; set && i < set->count; ++i) {
            flat.push_back(set->ranges[i].first);
            flat.push_back(set->ranges[i].count);
        }
        seen().push_back(flat);
    }
    static void init(_HZM_Node*, HZM_NodeInfo*) {}
    static void compute(_HZM_Node*) {}
    static void execute(_HZM_Node*, HZM_ReadBufferIterator*, HZM_WriteBuffer*, HZM_NodeSet* set) { note(set); }
    static void getParameter(_HZM_Node*, const char*, HZM_WriteBuffer*, HZM_NodeSet* set) { note(set); }
    static void setParameter(_HZM_Node*, const char*, HZM_ReadBuffer*, HZM_NodeSet* set) { note(set); }
    static void saveState(_HZM_Node*, HZM_WriteBuffer*) {}
    static _HZM_Node* create(HZM_NodeCreationInfo*) {
        // Every call to create returns this one static node.
        static _HZM_Node node{&init, &compute, &execute, &getParameter, &setParameter, &saveState, nullptr, nullptr};
        return &node;
    }
    // Nothing to free, as the node is static.
    static int32_t destroy(_HZM_Node*) { return 0; }
};

// Each init hands out a new node info; the one before is freed (here: no longer handed out, and
// its ports replaced), so a plug-in that kept its records reads freed memory in the sanitizer build.
TEST(RuntimeNodes, EachInitHandsOutANewNodeInfo) {
    hvxrt::Runtime rt;
    rt.addType("any", HZM_NodeTypeRecord{});
    hvxrt::NodeConfig cfg;
    cfg.input("bottomUpIn", {2, 3}).output("bottomUpOut", 4);
    auto node = rt.newNode("any", cfg);
    HZM_NodeInfo* const first = node->nodeInfoRecord();
    node->init(); // the first init takes the node info the node was made with
    EXPECT_EQ(node->nodeInfoRecord(), first);
    node->input("bottomUpIn")[4] = 7;
    node->init(); // the same configuration: the elements carry over
    HZM_NodeInfo* const second = node->nodeInfoRecord();
    // The new record lives at a different address.
    EXPECT_NE(second, first);
    EXPECT_EQ(node->input("bottomUpIn")[4], 7.0f);
    HZM_Input* in = second->getInput(second->handle, "bottomUpIn");
    EXPECT_EQ(in->begin(in->handle, -1, 0), node->input("bottomUpIn").data());

    hvxrt::NodeConfig other;
    other.inputPerNode("bottomUpIn", {{3}, {3}}).outputPerNode("bottomUpOut", {2, 2});
    // A different configuration resizes the input to 3+3=6 floats, zeroed, with nodeCount 2.
    node->init(other);
    HZM_NodeInfo* const third = node->nodeInfoRecord();
    EXPECT_EQ(third->getMNNodeCount(third->handle), 2u);
    EXPECT_EQ(node->input("bottomUpIn"), std::vector<float>(6, 0.0f));
    EXPECT_EQ(node->config().nodeCount, 2u);
    HZM_InitialStateInfo* init = node->initialStateInfoRecord();
    // 2+2=4, the output total of the new configuration.
    EXPECT_EQ(init->getOutputSizes(init->handle)->get(init->getOutputSizes(init->handle)->handle, "bottomUpOut"), 4u);
}

TEST(RuntimeNodes, ParameterAndCommandCallsCarryTheirNodeSet) {
    hvxrt::Runtime rt;
    HZM_NodeTypeRecord type{};
    type.createNode = &SetRecorder::create;
    type.destroyNode = &SetRecorder::destroy;
    rt.addType("recorder", type);
    hvxrt::NodeConfig cfg;
    cfg.inputPerNode("bottomUpIn", {{1}, {1}, {1}}).outputPerNode("bottomUpOut", {2, 2, 2});
    auto node = rt.newNode("recorder", cfg);
    // Without a created node the parameter calls would not reach SetRecorder.
    ASSERT_TRUE(node->create());
    // Only the calls below are recorded.
    SetRecorder::seen().clear();
    node->setParameter("x", "1", hvxrt::NodeSet({{0, 1}, {2, 1}}));
    node->getParameter("x");
    node->execute({"cmd"}, hvxrt::NodeSet());
    node->getParameter("x", hvxrt::NodeSet({{1, 2}}));
    // Explicit sets arrive as (first, count) pairs. getParameter with no set gets {0,3}, all three
    // nodes, and execute with an empty NodeSet records nothing.
    EXPECT_EQ(SetRecorder::seen(), (std::vector<std::vector<uint32_t>>{{0, 1, 2, 1}, {0, 3}, {}, {1, 2}}));
}

TEST(RuntimeNodes, UnknownTypeAndLoadFailuresThrow) {
    hvxrt::Runtime rt;
    EXPECT_THROW(rt.newNode("missing", hvxrt::NodeConfig()), std::runtime_error);
    EXPECT_THROW(rt.load("/nonexistent/libnothing.so"), std::runtime_error);
    // initPlugin throws when no library has been loaded, here after the failed load.
    EXPECT_THROW(rt.initPlugin(), std::runtime_error);
}

} // namespace
