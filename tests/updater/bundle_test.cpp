// What the updater reads off a bundle before it installs it: where its links
// lead, and the designated requirement codesign shows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/macos/FileManager.hpp"
#include "tests/updater/support.hpp"
#include "updater/BundleCheck.hpp"
#include "updater/CodeRequirement.hpp"

namespace fs = std::filesystem;
using namespace updater_test;

namespace {

// Sits one folder below links, so each case can delete the whole links folder and start from
// nothing.
const std::string kBundle = std::string(HVX_TEST_SANDBOX) + "/links/B.app";

using Links = std::vector<std::pair<std::string, std::string>>; // path in the bundle, target

// A chain of count links in Contents/Frameworks, each to the next, the last to a
// folder of the bundle.
Links chain(int count) {
    // For count 3, c1 leads to c2, c2 to c3 and c3 to Codec.framework, all relative to
    // Contents/Frameworks, so resolving c1 passes through three links.
    Links links;
    for (int i = 1; i <= count; ++i)
        links.emplace_back("Contents/Frameworks/c" + std::to_string(i),
                           i < count ? "c" + std::to_string(i + 1) : "Codec.framework");
    return links;
}

TEST(BundleCheck, LinksMustLeadInsideTheBundleAsTheSystemFollowsThem) {
    const std::string outside = "leads outside it";
    const std::string tooMany = "leads through more than 40 symbolic links";
    struct Case {
        const char* name;
        Links links;
        std::string problem; // a part of the message, empty when accepted
    } cases[] = {
        {"as frameworks link", {{"Contents/Frameworks/Codec.framework/Latest", "Versions/Current"}}, ""},
        {"to the bundle itself", {{"Contents/Frameworks/root", "../.."}}, ""},
        {"dangling inside", {{"Contents/Frameworks/later", "Missing/x"}}, ""},
        {"up and out", {{"Contents/Frameworks/out", "../../.."}}, outside},
        {"absolute", {{"Contents/Frameworks/abs", "/tmp"}}, outside},
        {"out past a missing folder", {{"Contents/Frameworks/m", "missing/../../../.."}}, outside},
        {"out through another link",
         {{"Contents/Frameworks/a/b/top", "../../../.."}, {"Contents/escape", "Frameworks/a/b/top/.."}},
         outside},
        {"a loop", {{"Contents/Frameworks/l1", "l2"}, {"Contents/Frameworks/l2", "l1"}}, tooMany},
        {"a chain of 40 links", chain(40), ""},
        {"a chain of 41 links", chain(41), tooMany},
    };
    // Each case rebuilds a version 1 bundle and then creates its links, making first any parent
    // folders a link needs, such as a/b for the case that escapes through another link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Errors are ignored because the folder is absent before the first case.
        fs::remove_all(fs::path(kBundle).parent_path(), ignored);
        makeBundle(kBundle, 1);
        for (const auto& [path, target] : c.links) {
            fs::create_directories((fs::path(kBundle) / path).parent_path());
            fs::create_symlink(target, fs::path(kBundle) / path);
        }
        const std::string problem = bundleProblem(macos::FileManager::defaultManager(), kBundle);
        // Only a fragment of the message is compared; an accepted bundle must give an empty
        // message.
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }

        // The limit is the system's own: it gives up on a link exactly where the check does.
        const int bundle = open(kBundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(bundle, 0);
        bool loops = false;
        for (const auto& link : c.links) {
            struct stat status;
            // fstatat with flags 0 follows links, so it fails with ELOOP where the system gives
            // up. At least one link must fail this way for the loop and for the 41-link chain, and
            // no link may fail this way in any other case.
            loops = loops || (fstatat(bundle, link.first.c_str(), &status, 0) != 0 && errno == ELOOP);
        }
        close(bundle);
        EXPECT_EQ(loops, c.problem == tooMany);
    }
}

// The requirement is whatever follows designated => on its line, even a line that starts with #,
// with trailing space and carriage return dropped. Lines of other kinds, an empty value and empty
// output all give an empty string.
TEST(CodeRequirement, ReadsTheDesignatedRequirementCodesignShows) {
    struct Case {
        const char* output;
        const char* requirement;
    } cases[] = {
        {"designated => identifier \"com.halvex.video\" and anchor apple generic\n",
         "identifier \"com.halvex.video\" and anchor apple generic"},
        {"Executable=/x\n# designated => cdhash H\"0123\"\n", "cdhash H\"0123\""},
        {"host => anchor apple\ndesignated => anchor apple \r\n", "anchor apple"},
        {"designated => \n", ""},
        {"library => anchor apple\n", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(designatedRequirement(c.output), c.requirement) << c.output;
}

} // namespace
