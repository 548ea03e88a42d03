// Logging before HZM_initPlugin (a fresh module: this program never installs log functions).
#include <gtest/gtest.h>

#include "hzm/common/LogItem.hpp"
#include "hzm/common/LoggingException.hpp"

namespace {

// Before any log functions are installed, both a failed check and a warning print a notice with
// their file, line and message to stdout. The check still throws, so it is caught here.
TEST(LogFallback, ChecksAndLogItemsPrintBehindTheNotice) {
    EXPECT_FALSE(hzm::LogFuncs::initialized());
    testing::internal::CaptureStdout();
    try {
        HZM_CHECK(2 < 1, "Early", 12) << "value " << 7;
    } catch (const hzm::Exception&) {}
    HZM_WARN("Early", 13) << "careful";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "LogFuncs -- logging system not initialized. Received log message:\n"
              "  Filename: Early lineno: 12\n  Message: CHECK FAILED: \"2 < 1\" value 7\n"
              "LogFuncs -- logging system not initialized. Received log message:\n"
              "  Filename: Early lineno: 13\n  Message: careful\n");
}

// A LogItem with a null log function prints its record when it is destroyed, at the closing brace.
TEST(LogFallback, NullLogFunctionOfALogItemPrintsItsRecord) {
    testing::internal::CaptureStdout();
    { hzm::LogItem(5, nullptr, "Somewhere") << "trace " << 1.5f; }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "~LogItem -- null log function. Something is very wrong. \nFilename: Somewhere\nLine: 5\n"
              "Message: trace 1.5\n");
}

} // namespace
