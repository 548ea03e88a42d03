/*
 * Checks that the HZM_CHECK, HZM_THROW, HZM_WARN and HZM_TRACE macros build their message by
 * streaming into it. Each sends that message once to its level's log function in the test runtime.
 * Checks and throws also raise an hzm::Exception carrying the same text, file and line. The
 * fixture installs the runtime's log functions before each test and then clears the log, so every
 * record count below starts from zero. Copying a caught exception must not add a second error
 * record.
 */
#include <gtest/gtest.h>

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"
#include "platform/runtime/Runtime.hpp"

namespace {

class Logging : public ::testing::Test {
protected:
    void SetUp() override {
        // Installing the log functions again after an earlier test writes a notice about
        // reinitializing, which is why the log is cleared right after.
        hzm::LogFuncs::initFromPlatformServices(rt.services());
        rt.clearLogs(); // the notice of a repeated installation
    }
    // Error records only; the warning and trace tests read the other levels straight from rt.
    const std::vector<hvxrt::LogRecord>& errors() { return rt.logs(hvxrt::Level::error); }
    hvxrt::Runtime rt;
};

// Returns x unchanged for 0 to 99. Above 10 only the upper bound is checked, otherwise only the
// lower one. So 500 fails the first check and -3 the second, each reporting its own line argument.
int checked(int x) {
    if (x > 10)
        HZM_CHECK(x < 100, "Checked", 31) << "checked(): " << x << " - Should be < " << 100;
    else
        HZM_CHECK(x >= 0, "Checked", 33) << "checked(): " << x << " - Should be >= 0";
    return x;
}

TEST_F(Logging, CheckLogsOnceAndThrowsTheSameMessage) {
    EXPECT_EQ(checked(50), 50);
    EXPECT_EQ(checked(5), 5);
    EXPECT_TRUE(errors().empty());
    for (int bad : {500, -3}) {
        rt.clearLogs();
        // The expected text is the fixed prefix, the quoted condition, then the streamed parts.
        // The literals hold 500 and -3 because the loop runs only those two values.
        std::string expected = bad > 10 ? "CHECK FAILED: \"x < 100\" checked(): 500 - Should be < 100"
                                        : "CHECK FAILED: \"x >= 0\" checked(): -3 - Should be >= 0";
        try {
            checked(bad);
            FAIL();
        } catch (const hzm::Exception& e) {
            // Copying the caught exception logs nothing more.
            hzm::Exception copy = e;
            // The dynamic_cast throws std::bad_cast unless the thrown object really is a
            // LoggingException, so this also checks the thrown type.
            const hzm::LoggingException& le = dynamic_cast<const hzm::LoggingException&>(e);
            hzm::LoggingException lcopy(le);
            // The copy inherits the logged flag, which is why neither copy adds a record; the size
            // check of 1 below confirms it.
            EXPECT_TRUE(lcopy.alreadyLogged());
            EXPECT_EQ(std::string(e.what()), expected);
            EXPECT_EQ(e.messageText(), expected);
            EXPECT_EQ(e.getExtraInfo(), "");
            EXPECT_EQ(e.getLineNumber(), bad > 10 ? 31 : 33);
            EXPECT_EQ(e.getFilename(), "Checked");
        }
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(errors()[0].file, "Checked");
        EXPECT_EQ(errors()[0].line, bad > 10 ? 31 : 33);
        EXPECT_EQ(errors()[0].message, expected);
    }
}

// HZM_THROW logs and throws plain text with no condition prefix. A LoggingException built directly
// updates its text after every insertion, and by the end of its scope one error record with its
// line is present.
TEST_F(Logging, PlainErrorsAndTheMessageCache) {
    try {
        HZM_THROW("Plain", 7) << "Unknown parameter: "
                              << "foo";
    } catch (const hzm::Exception& e) {
        EXPECT_EQ(e.messageText(), "Unknown parameter: foo");
    }
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message, "Unknown parameter: foo");

    rt.clearLogs();
    {
        hzm::LoggingException e(9, "Direct", hzm::LogFuncs::errorLogFunction());
        e << "one";
        EXPECT_EQ(e.messageText(), "one");
        // Floats use default stream formatting with six significant digits, so 1234567.0f prints
        // as 1.23457e+06.
        e << ' ' << 2u << ' ' << -3 << ' ' << 0.1f << ' ' << 1234567.0f << ' ' << std::string("s");
        EXPECT_EQ(e.messageText(), "one 2 -3 0.1 1.23457e+06 s");
        EXPECT_STREQ(e.what(), "one 2 -3 0.1 1.23457e+06 s");
    }
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].line, 9);
}

// A warning or trace macro as the lone statement of an unbraced if/else must bind as one
// statement. errors() is empty here, so only the warning with line argument 14 is logged and the
// trace in the else branch is not. Nothing reaches the stored or error levels.
TEST_F(Logging, WarningsAndTracesGoToTheirLogFunctions) {
    HZM_WARN("Node", 12) << "Already in learning mode";
    HZM_TRACE("Node", 13) << " computing " << 4;
    if (errors().empty())
        HZM_WARN("Node", 14) << "braceless";
    else
        HZM_TRACE("Node", 15) << "never";
    ASSERT_EQ(rt.logs(hvxrt::Level::warning).size(), 2u);
    EXPECT_EQ(rt.logs(hvxrt::Level::warning)[0].message, "Already in learning mode");
    EXPECT_EQ(rt.logs(hvxrt::Level::warning)[1].line, 14);
    ASSERT_EQ(rt.logs(hvxrt::Level::trace).size(), 1u);
    EXPECT_EQ(rt.logs(hvxrt::Level::trace)[0].message, " computing 4");
    EXPECT_TRUE(rt.logs(hvxrt::Level::stored).empty());
    EXPECT_TRUE(errors().empty());
}

} // namespace
