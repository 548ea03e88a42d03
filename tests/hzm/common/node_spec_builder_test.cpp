/*
 * Checks hzm::NodeSpecBuilder, which collects a node type's inputs, outputs, commands and
 * parameters into an HZM_NodeSpec record. The record keeps its own copies of the texts and lists
 * each kind in the order it was added. It is registered by type name, so a later builder for the
 * same name gets back the first record unchanged. Adding a name twice within one kind fails a
 * check, logs one error and leaves the record as it was.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "hzm/common/LoggingException.hpp"
#include "hzm/common/NodeSpecBuilder.hpp"
#include "platform/runtime/Runtime.hpp"

namespace {

TEST(NodeSpecBuilder, EmptyBuilder) {
    // A null description becomes an empty string. With nothing added every count is 0 and every
    // array pointer null.
    hzm::NodeSpecBuilder b("EmptyType", nullptr, 1);
    HZM_NodeSpec* s = b.getSpec();
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->description, nullptr);
    EXPECT_STREQ(s->description, "");
    EXPECT_EQ(s->multiNode, 1u);
    EXPECT_EQ(s->inputCount + s->outputCount + s->commandCount + s->parameterCount, 0u);
    EXPECT_EQ(s->inputs, nullptr);
    EXPECT_EQ(s->outputs, nullptr);
    EXPECT_EQ(s->commands, nullptr);
    EXPECT_EQ(s->parameters, nullptr);
}

TEST(NodeSpecBuilder, RecordsInAddOrderWithOwnTextsAndFirstSpecWins) {
    HZM_NodeSpec* spec = nullptr;
    {
        // name and desc are overwritten after being added and the builder goes out of scope, so
        // the later checks show the record holds copies of the texts.
        std::string name = "bottomUpIn", desc = "input";
        hzm::NodeSpecBuilder b("FullType", "the type", 0);
        b.addInput(name.c_str(), desc.c_str());
        b.addInput("categoryIn", "categories");
        b.addOutput("bottomUpOut", "out");
        b.addCommand("run", "run usage");
        // A parameter may share its name with an input, since duplicates are refused only within
        // one kind.
        b.addParameter("bottomUpIn", HZM_TYPE_REAL32, "same name as the input", 1, 3, nullptr, nullptr);
        b.addParameter("mode", HZM_TYPE_CHOICE, "a mode", 0, 7, "enum: a, b", "");
        b.addParameter("rate", HZM_TYPE_REAL64, "a rate", 1, 5, "interval: (0.0, 1.0]", "0.5");
        name.assign(50, 'x');
        desc.assign(50, 'y');
        spec = b.getSpec();
    }
    ASSERT_EQ(spec->inputCount, 2u);
    EXPECT_STREQ(spec->inputs[0].name, "bottomUpIn");
    EXPECT_STREQ(spec->inputs[0].description, "input");
    // Inputs and outputs get data type 5 and zero runtime option and flag, none of which addInput
    // is given.
    EXPECT_EQ(spec->inputs[0].dataType, 5u);
    EXPECT_EQ(spec->inputs[0].runtimeOption, 0u);
    EXPECT_EQ(spec->inputs[0].runtimeFlag, 0u);
    EXPECT_STREQ(spec->inputs[1].name, "categoryIn");
    ASSERT_EQ(spec->outputCount, 1u);
    EXPECT_EQ(spec->outputs[0].dataType, 5u);
    ASSERT_EQ(spec->commandCount, 1u);
    EXPECT_STREQ(spec->commands[0].description, "run usage");
    ASSERT_EQ(spec->parameterCount, 3u);
    const HZM_ParameterSpec& p0 = spec->parameters[0];
    EXPECT_STREQ(p0.name, "bottomUpIn");
    ASSERT_NE(p0.constraints, nullptr);
    // A null constraints text is stored as an empty string, while a null default value stays null.
    // An empty default stays empty, as p1 shows.
    EXPECT_STREQ(p0.constraints, "");
    EXPECT_EQ(p0.defaultValue, nullptr);
    EXPECT_EQ(p0.accessMode, 3u);
    const HZM_ParameterSpec& p1 = spec->parameters[1];
    EXPECT_EQ(p1.dataType, 7u);
    EXPECT_EQ(p1.elementCount, 0u);
    ASSERT_NE(p1.defaultValue, nullptr);
    EXPECT_STREQ(p1.defaultValue, "");
    EXPECT_STREQ(p1.constraints, "enum: a, b");
    EXPECT_STREQ(spec->parameters[2].defaultValue, "0.5");
    EXPECT_EQ(spec->parameters[2].dataType, 6u);

    // A second builder for the same type name hands back the first record. Its description and
    // extra input never reach it.
    hzm::NodeSpecBuilder other("FullType", "another", 1);
    other.addInput("differentIn", "");
    EXPECT_EQ(other.getSpec(), spec);
    EXPECT_STREQ(spec->description, "the type");
    EXPECT_EQ(spec->inputCount, 2u);
    // registeredSpec finds the same record by type name.
    EXPECT_EQ(hzm::NodeSpecBuilder::registeredSpec("FullType"), spec);
}

TEST(NodeSpecBuilder, DuplicateNameWithinOneKindFails) {
    hvxrt::Runtime rt;
    // Installs this runtime's log functions so the error record of each failed check can be
    // counted.
    hzm::LogFuncs::initFromPlatformServices(rt.services());
    hzm::NodeSpecBuilder b("DupType", "", 0);
    b.addInput("x", "");
    b.addOutput("x", "");
    b.addCommand("x", "");
    b.addParameter("x", 2, "", 1, 1, nullptr, nullptr);
    // Each case pairs an add call with the line argument and full message that its duplicate check
    // reports.
    struct Case {
        std::function<void()> add;
        int line;
        std::string message;
    } cases[] = {
        {[&] { b.addInput("x", "again"); }, 118,
         "CHECK FAILED: \"std::string(i->name) != name\" The input 'x' is already in the node spec"},
        {[&] { b.addOutput("x", ""); }, 141,
         "CHECK FAILED: \"std::string(i->name) != name\" The output 'x' is already in the node spec"},
        {[&] { b.addCommand("x", ""); }, 160,
         "CHECK FAILED: \"std::string(i->name) != name\" The command 'x' is already in the node spec"},
        {[&] { b.addParameter("x", 2, "", 1, 1, nullptr, nullptr); }, 178,
         "CHECK FAILED: \"std::string(i->name) != name\" The parameter 'x' is already in the node spec"},
    };
    for (const Case& c : cases) {
        rt.clearLogs();
        try {
            c.add();
            ADD_FAILURE() << c.line;
        } catch (const hzm::Exception& e) {
            EXPECT_EQ(e.getFilename(), "NodeSpecBuilder");
            EXPECT_EQ(e.getLineNumber(), c.line);
            EXPECT_EQ(e.messageText(), c.message);
        }
        // Each refusal logs exactly once at error level, with the same text as the exception.
        ASSERT_EQ(rt.logs(hvxrt::Level::error).size(), 1u);
        EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].message, c.message);
    }
    HZM_NodeSpec* s = b.getSpec();
    // The refused adds left nothing behind: one input, one parameter, and the first input's empty
    // description rather than "again".
    EXPECT_EQ(s->inputCount, 1u);
    EXPECT_EQ(s->parameterCount, 1u);
    EXPECT_STREQ(s->inputs[0].description, "");
}

} // namespace
