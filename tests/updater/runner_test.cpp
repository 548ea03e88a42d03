/*
 * Checks runCommand and launchCommand against small tools from HVX_TEST_TOOLS and standard system
 * programs. runCommand passes each argument unchanged, with no shell, sets the working folder,
 * feeds the given text to standard input and returns the output only when the child exits with
 * status 0. launchCommand starts a child and returns without waiting for it. Each test starts from
 * an empty scratch folder holding a work folder whose name contains a space.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/macos/Command.hpp"
#include "tests/updater/support.hpp"

namespace fs = std::filesystem;
using macos::launchCommand;
using macos::runCommand;
using namespace updater_test;

namespace {

const std::string kTools = HVX_TEST_TOOLS;
const std::string kScratch = std::string(HVX_TEST_SCRATCH) + "/runner";

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(kScratch);
        fs::create_directories(kScratch + "/work dir");
    }
};

TEST_F(Runner, PassesArgumentsLiterallyWithWorkingFolderAndStandardInput) {
    // A shell would expand or split each of these. Had any reached a shell, the substitutions
    // would create pwned and the redirection would create x, and the last checks forbid both.
    const std::vector<std::string> arguments{
        "with spaces",
        "$(touch " + kScratch + "/pwned)",
        "`touch " + kScratch + "/pwned`",
        "*",
        "",
        "-n",
        "a;b|c&&d > x",
        "'\"\\",
        "$HOME"};
    std::optional<std::string> output =
        runCommand(kTools + "/echo-tool", arguments, kScratch + "/work dir", "line one\nline two");
    ASSERT_TRUE(output.has_value());
    // echo-tool prints its folder, its argument count without the program name, each argument on
    // its own line, and then its input.
    std::string expected = "cwd=" + kScratch + "/work dir\nargc=9\n";
    for (const auto& a : arguments)
        expected += "arg=" + a + "\n";
    expected += "stdin=line one\nline two";
    EXPECT_EQ(*output, expected);
    EXPECT_FALSE(fs::exists(kScratch + "/pwned"));
    EXPECT_FALSE(fs::exists(kScratch + "/work dir/x"));
}

TEST_F(Runner, MovesLargeInputAndOutputWithoutDeadlock) {
    std::string input;
    // Just over 3 MiB, far beyond a pipe's buffer, so writing all the input before reading any
    // output would block both processes.
    for (int i = 0; input.size() < (3u << 20); ++i)
        input += "block " + std::to_string(i) + "\n";
    std::optional<std::string> output = runCommand("/bin/cat", {}, "/", input);
    ASSERT_TRUE(output.has_value());
    EXPECT_TRUE(*output == input) << output->size() << " bytes instead of " << input.size();
}

TEST_F(Runner, ReturnsOutputOnlyWhenTheStatusIsZero) {
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::string folder, input;
        std::optional<std::string> expected;
    } cases[] = {
        {kTools + "/exit-tool", {"0"}, "/", "", std::string("some output\n")},
        {kTools + "/exit-tool", {"1"}, "/", "", std::nullopt},
        {kTools + "/exit-tool", {"7"}, "/", "", std::nullopt},
        {kTools + "/exit-tool", {"signal"}, "/", "", std::nullopt},
        {"/bin/true", {}, "/", "", std::string()},
        // The child never reads its input: no SIGPIPE may end this process.
        {"/bin/true", {}, "/", std::string(4u << 20, 'x'), std::string()},
        {kScratch + "/no such program", {}, "/", "", std::nullopt},
        {kTools + "/exit-tool", {"0"}, kScratch + "/no such folder", "", std::nullopt},
    };
    // A missing program or a missing working folder fails like a nonzero status, with no value. A
    // zero status with no output still gives an empty string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + (c.arguments.empty() ? "" : c.arguments[0]) + " in " + c.folder);
        EXPECT_EQ(runCommand(c.program, c.arguments, c.folder, c.input), c.expected);
    }
}

TEST_F(Runner, LaunchReturnsAtOnceWithLiteralArgumentsAndNoInput) {
    const std::string out = kScratch + "/launched";
    ASSERT_TRUE(launchCommand(kTools + "/launch-tool", {out, "two words", "$(id)"}));
    // The tool is still waiting for us; only now may it finish.
    writeFile(out + ".go", "");
    // Waits for the launched tool so its file is complete; stdin= stays empty because a launched
    // child gets no input.
    reapChildren();
    EXPECT_EQ(readFile(out), "released\nargc=2\narg=two words\narg=$(id)\nstdin=");

    EXPECT_FALSE(launchCommand(kScratch + "/no such program", {}));
}

} // namespace
