// Start-up: log functions, seed function and node-type registration.
#include <gtest/gtest.h>

#include "hzm/common/Plugin.hpp"
#include "hzm/common/Random.hpp"
#include "platform/runtime/Runtime.hpp"
#include "tests/hzm/common/ProbeNode.hpp"

namespace {

// Registers ProbeNode under four names in a fixed order. The refusal test relies on Gamma being
// third.
void registerFour(hzm::NodeTypeRegistrar& types) {
    types.add<ProbeNode>("Alpha");
    types.add<ProbeNode>("Beta");
    types.add<ProbeNode>("Gamma");
    types.add<ProbeNode>("Delta");
}

TEST(Plugin, RegistersInOrderWithTheRecordWords) {
    hvxrt::Runtime rt;
    // On success initPlugin returns the deinit function, which here returns 0.
    HZM_DeinitFunction deinit = hzm::initPlugin(rt.services(), &registerFour);
    ASSERT_NE(deinit, nullptr);
    EXPECT_EQ(deinit(), 0);
    ASSERT_EQ(rt.types().size(), 4u);
    const char* names[] = {"Alpha", "Beta", "Gamma", "Delta"};
    for (size_t i = 0; i < 4; ++i) {
        const HZM_NodeTypeRecord& r = rt.types()[i].record;
        EXPECT_EQ(rt.types()[i].name, names[i]);
        // Each record carries the fixed words 1, 0 and 0 around the four function pointers of the
        // node template.
        EXPECT_EQ(r.word0, 1u);
        EXPECT_EQ(r.word1, 0u);
        EXPECT_EQ(r.createNode, &hzm::NodeBaseTemplate<ProbeNode>::createNode);
        EXPECT_EQ(r.destroyNode, &hzm::NodeBase::destroyNode);
        EXPECT_EQ(r.createInitialState, &hzm::NodeBaseTemplate<ProbeNode>::createInitialState);
        EXPECT_EQ(r.getNodeSpec, &hzm::NodeBaseTemplate<ProbeNode>::staticGetNodeSpec);
        EXPECT_EQ(r.word6, 0u);
    }
    EXPECT_TRUE(rt.logs(hvxrt::Level::error).empty());
}

TEST(Plugin, RefusedTypeStopsStartUp) {
    hvxrt::Runtime rt;
    // The runtime answers -3 when Gamma is offered.
    rt.refuse("Gamma", -3);
    // Registration stops at the first refusal: Alpha and Beta stay registered, Delta is never
    // offered, and initPlugin returns null.
    EXPECT_EQ(hzm::initPlugin(rt.services(), &registerFour), nullptr);
    ASSERT_EQ(rt.types().size(), 2u);
    EXPECT_EQ(rt.types()[0].name, "Alpha");
    EXPECT_EQ(rt.types()[1].name, "Beta");
    EXPECT_EQ(rt.offeredTypes(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    ASSERT_EQ(rt.logs(hvxrt::Level::error).size(), 1u);
    // One error record names the refused type and the runtime's code.
    const hvxrt::LogRecord& log = rt.logs(hvxrt::Level::error)[0];
    EXPECT_EQ(log.file, "Plugin");
    EXPECT_EQ(log.line, 163);
    EXPECT_EQ(log.message, "Registration of node type Gammafailed. Error code=-3");
}

TEST(Plugin, NullSeedFunctionRegistersNothing) {
    hvxrt::Runtime rt;
    // Without a seed function the random module's null check fails during start-up, before any
    // type is offered.
    rt.withoutSeedFunction();
    EXPECT_EQ(hzm::initPlugin(rt.services(), &registerFour), nullptr);
    EXPECT_TRUE(rt.offeredTypes().empty());
    ASSERT_EQ(rt.logs(hvxrt::Level::error).size(), 1u);
    EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].file, "Random");
    EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].line, 147);
    EXPECT_EQ(rt.logs(hvxrt::Level::error)[0].message, "CHECK FAILED: \"r != NULL\" ");
}

TEST(Plugin, NullServicesOrRegistrationFunction) {
    // Null services alone make initPlugin return null. With services but no registration function
    // it also returns null and logs one error.
    EXPECT_EQ(hzm::initPlugin(nullptr, &registerFour), nullptr);
    hvxrt::Runtime rt;
    rt.services()->registerNodeType = nullptr;
    EXPECT_EQ(hzm::initPlugin(rt.services(), &registerFour), nullptr);
    EXPECT_EQ(rt.logs(hvxrt::Level::error).size(), 1u);
}

TEST(Plugin, SeedZeroDrawsFromTheRuntime) {
    hvxrt::Runtime rt;
    // A seed of 0 asks the runtime's seed function, so the two zero seeds below make two calls and
    // 77 makes none. Both zero-seeded generators get the same seed and so draw the same value.
    rt.setSeed(0x1234567800000009ull);
    ASSERT_NE(hzm::initPlugin(rt.services(), nullptr), nullptr);
    Random a(0), b(0), c(77);
    EXPECT_EQ(rt.seedCalls(), 2);
    EXPECT_EQ(a.getSeed(), 0x1234567800000009ull);
    EXPECT_EQ(c.getSeed(), 77u);
    EXPECT_EQ(a.drawUInt32(1000000), b.drawUInt32(1000000));

    // A runtime seed function that itself returns 0 fails the nonzero check in the Random
    // constructor.
    rt.setSeed(0);
    try {
        Random z(0);
        FAIL() << "a runtime seed of 0 must fail";
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.getFilename(), "Random");
        EXPECT_EQ(e.getLineNumber(), 125);
        EXPECT_EQ(std::string(e.what()), "CHECK FAILED: \"seed_ != 0\" ");
    }
}

// Collect what each services table's warning function receives, to show which table a notice went
// through.
std::vector<std::string> firstWarnings, secondWarnings;
void firstWarning(const char*, int32_t, const char* m) {
    firstWarnings.push_back(m);
}
void secondWarning(const char*, int32_t, const char* m) {
    secondWarnings.push_back(m);
}
void quietLog(const char*, int32_t, const char*) {}
uint64_t someSeed() {
    return 99;
}
int32_t acceptAll(const char*, HZM_NodeTypeRecord*) {
    return 0;
}

TEST(Plugin, SecondStartUpWarnsThroughThePreviousWarningFunction) {
    // The two tables differ only in their warning function. Every other entry is a no-op or a
    // constant.
    HZM_PlatformServices first{}, second{};
    for (HZM_PlatformServices* s : {&first, &second}) {
        s->log = s->logTrace = s->logError = &quietLog;
        s->seed = &someSeed;
        s->registerNodeType = &acceptAll;
    }
    first.logWarning = &firstWarning;
    second.logWarning = &secondWarning;
    ASSERT_NE(hzm::initPlugin(&first, nullptr), nullptr);
    firstWarnings.clear();
    // The second start-up warns about reinitializing through the first table's warning function,
    // then installs the second table's functions.
    ASSERT_NE(hzm::initPlugin(&second, nullptr), nullptr);
    ASSERT_EQ(firstWarnings.size(), 1u);
    EXPECT_EQ(firstWarnings[0], "LogFuncs::initFromPlatformServices() -- reinitializing (this shouldn't happen)");
    EXPECT_TRUE(secondWarnings.empty());
    EXPECT_EQ(hzm::LogFuncs::warningLogFunction(), &secondWarning);

    // With no warning function installed the notice goes to standard output.
    second.logWarning = nullptr;
    ASSERT_NE(hzm::initPlugin(&second, nullptr), nullptr);
    testing::internal::CaptureStdout();
    // The installed table now has no warning function, so the notice is printed to standard
    // output. After that the first table's functions are installed again.
    ASSERT_NE(hzm::initPlugin(&first, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "LogFuncs::initFromPlatformServices() -- attempt to reinitialize. Original pointers invalid.\n");
    EXPECT_EQ(hzm::LogFuncs::warningLogFunction(), &firstWarning);
}

} // namespace
