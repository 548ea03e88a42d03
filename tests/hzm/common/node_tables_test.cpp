/*
 * Checks the hzm::param builder, which declares a node's parameters as constexpr ParameterDecl
 * values, and hzm::NodeTable, which turns a list of them into HZM_ParameterSpec records. Each
 * builder call fills one field of the declaration, and fields never set stay zero or null.
 * NodeTable::fill carries texts left out into the records as null rather than as empty strings.
 */
#include <gtest/gtest.h>

#include "hzm/common/NodeTables.hpp"

namespace {

struct Probe {
    UInt32 value = 0;
};

// Getter in the shape a declaration expects: writes the probe's value and returns the write's
// status.
Int32 getValue(Probe& p, hzm::IWriteBuffer& out, HZM_NodeSet*) {
    return out.write(p.value);
}
// Setter in the matching shape: stores the unsigned member of the given value.
void setValue(Probe& p, const hzm::ParameterValue& v) {
    p.value = v.uint;
}

// Each field lands in its own slot, at compile time as at run time.
constexpr hzm::ParameterDecl<Probe> kFull =
    hzm::param<Probe>("full")
        .type(HZM_TYPE_UINT32)
        .count(2)
        .access(hzm::access::getSet)
        .constraints("enum: 0, 1")
        .defaultValue("1")
        .description("a full entry")
        .getFailureLine(628)
        .getter(&getValue)
        .readFailure({515, "before", "after"})
        .setter(&setValue);
// As a static_assert this is evaluated at compile time, so a builder step that could not run in a
// constant expression would stop the build here.
static_assert(kFull.getLine == 628 && kFull.read.line == 515, "the two lines stay apart");

TEST(NodeTables, BuilderNamesEachFieldAndLeavesTheRestNull) {
    // The bare entry sets only name, type, count and access, so everything else must read as zero
    // or null.
    static const hzm::ParameterDecl<Probe> parameters[] = {
        kFull,
        hzm::param<Probe>("bare").type(HZM_TYPE_BYTE).count(0).access(hzm::access::get),
    };
    const hzm::ParameterDecl<Probe>& full = parameters[0];
    EXPECT_STREQ(full.name, "full");
    EXPECT_EQ(full.get, &getValue);
    EXPECT_STREQ(full.read.before, "before");
    EXPECT_STREQ(full.read.after, "after");
    EXPECT_EQ(full.set, &setValue);

    const hzm::ParameterDecl<Probe>& bare = parameters[1];
    EXPECT_EQ(bare.getLine, 0);
    EXPECT_EQ(bare.get, nullptr);
    EXPECT_EQ(bare.read.line, 0);
    EXPECT_EQ(bare.read.before, nullptr);
    EXPECT_EQ(bare.read.after, nullptr);
    EXPECT_EQ(bare.set, nullptr);

    // The spec record keeps a text left out as null, apart from an empty one.
    static const hzm::NodeContext ctx("Probe");
    // fill writes one record per declaration into specs, so the array holds as many entries as the
    // table.
    const hzm::NodeTable<Probe> table(ctx, parameters);
    HZM_ParameterSpec specs[2];
    table.fill(nullptr, specs);
    EXPECT_STREQ(specs[0].name, "full");
    EXPECT_EQ(specs[0].dataType, UInt32(HZM_TYPE_UINT32));
    EXPECT_EQ(specs[0].elementCount, 2u);
    EXPECT_EQ(specs[0].accessMode, hzm::access::getSet);
    EXPECT_STREQ(specs[0].constraints, "enum: 0, 1");
    EXPECT_STREQ(specs[0].defaultValue, "1");
    EXPECT_STREQ(specs[0].description, "a full entry");
    EXPECT_STREQ(specs[1].name, "bare");
    EXPECT_EQ(specs[1].dataType, UInt32(HZM_TYPE_BYTE));
    EXPECT_EQ(specs[1].elementCount, 0u);
    EXPECT_EQ(specs[1].accessMode, hzm::access::get);
    EXPECT_EQ(specs[1].constraints, nullptr);
    EXPECT_EQ(specs[1].defaultValue, nullptr);
    EXPECT_EQ(specs[1].description, nullptr);
}

} // namespace
