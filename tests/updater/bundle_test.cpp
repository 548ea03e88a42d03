// What the updater reads off a bundle before it installs it: where its links
// lead, and the designated requirement codesign shows.
#include <gtest/gtest.h>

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

const std::string kBundle = std::string(HVX_TEST_SANDBOX) + "/links/B.app";

TEST(BundleCheck, LinksMustLeadInsideTheBundleAsTheSystemFollowsThem) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links; // path in the bundle, target
        bool accepted;
    } cases[] = {
        {"as frameworks link", {{"Contents/Frameworks/Codec.framework/Latest", "Versions/Current"}}, true},
        {"to the bundle itself", {{"Contents/Frameworks/root", "../.."}}, true},
        {"dangling inside", {{"Contents/Frameworks/later", "Missing/x"}}, true},
        {"up and out", {{"Contents/Frameworks/out", "../../.."}}, false},
        {"absolute", {{"Contents/Frameworks/abs", "/tmp"}}, false},
        {"out past a missing folder", {{"Contents/Frameworks/m", "missing/../../../.."}}, false},
        {"out through another link",
         {{"Contents/Frameworks/a/b/top", "../../../.."}, {"Contents/escape", "Frameworks/a/b/top/.."}},
         false},
        {"a loop", {{"Contents/Frameworks/l1", "l2"}, {"Contents/Frameworks/l2", "l1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(fs::path(kBundle).parent_path(), ignored);
        makeBundle(kBundle, 1);
        for (const auto& [path, target] : c.links) {
            fs::create_directories((fs::path(kBundle) / path).parent_path());
            fs::create_symlink(target, fs::path(kBundle) / path);
        }
        const std::string problem = bundleProblem(macos::FileManager::defaultManager(), kBundle);
        EXPECT_EQ(problem.empty(), c.accepted) << problem;
        if (!c.accepted) {
            EXPECT_NE(problem.find("leads outside it"), std::string::npos) << problem;
        }
    }
}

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
