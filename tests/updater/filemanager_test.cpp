/*
 * Exercises FileManager over a scratch folder that each fixture test empties first. The tests
 * cover copying trees with links kept as links, modification times carried over and permission
 * bits narrowed; syncing, listing and reading links without following them; refusing to replace a
 * destination on copy or move; removing trees without following links out of them; and creating
 * folders and testing whether paths exist. Two stand-alone tests cover joinPath and the unique
 * strings from ProcessInfo.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "platform/macos/FileManager.hpp"
#include "platform/macos/ProcessInfo.hpp"
#include "tests/updater/support.hpp"

namespace fs = std::filesystem;
using namespace updater_test;

namespace {

const std::string kScratch = std::string(HVX_TEST_SCRATCH) + "/files";

class Files : public ::testing::Test {
protected:
    // Earlier tests can leave folders without write or search permission, so every real folder is
    // reopened to 0755 first. Links are skipped so chmod does not reach their targets. The plain
    // remove_all throws on failure, which fails the test's setup.
    void SetUp() override {
        std::error_code ignored;
        if (fs::exists(kScratch))
            for (const auto& e : fs::recursive_directory_iterator(kScratch, ignored))
                if (e.is_directory(ignored) && !e.is_symlink(ignored)) chmod(e.path().c_str(), 0755);
        fs::remove_all(kScratch);
        fs::create_directories(kScratch);
    }
    macos::FileManager& files = macos::FileManager::defaultManager();
    macos::Error error;
};

TEST_F(Files, CopyKeepsTheTreeWithLinksAsLinksAndPermissions) {
    makeBundle(kScratch + "/A.app", 1);
    // A time far from now is set on the original, so the later comparison shows whether the copy
    // carries the modification time over or takes the time of copying.
    fs::last_write_time(kScratch + "/A.app/Contents/Info.plist", fs::file_time_type(std::chrono::hours(24 * 365 * 20)));
    ASSERT_TRUE(files.copyItemAtPath(kScratch + "/A.app", kScratch + "/B.app", &error)) << error.localizedDescription;
    EXPECT_EQ(snapshot(kScratch + "/B.app"), snapshot(kScratch + "/A.app"));
    EXPECT_TRUE(fs::is_symlink(kScratch + "/B.app/Contents/Frameworks/Codec.framework/Versions/Current"));
    EXPECT_EQ(fs::last_write_time(kScratch + "/B.app/Contents/Info.plist"),
              fs::last_write_time(kScratch + "/A.app/Contents/Info.plist"));
}

// From the table: group write, world write, setuid, setgid and sticky bits are cleared and nothing
// is added. So 04755 becomes 0755 and 03775 becomes 0755, while 0444 and 0500 stay as they are.
TEST_F(Files, CopyGivesWriteToTheOwnerOnlyAndNoSetIdBits) {
    struct Case {
        const char* name;
        bool folder;
        mode_t from, to;
    } cases[] = {
        {"setuid", false, 04755, 0755},
        {"setgid", false, 02711, 0711},
        {"group and world write", false, 0666, 0644},
        {"read only", false, 0444, 0444},
        {"world folder", true, 0777, 0755},
        {"sticky setgid folder", true, 03775, 0755},
        {"closed folder", true, 0500, 0500},
    };
    fs::create_directories(kScratch + "/from");
    for (const auto& c : cases) {
        const std::string from = kScratch + "/from/" + c.name;
        if (c.folder) {
            fs::create_directories(from);
        } else {
            writeFile(from, c.name);
        }
        // Modes are set after creation, because creating a file or folder applies the umask and
        // never sets the special bits.
        ASSERT_EQ(chmod(from.c_str(), c.from), 0);
    }
    ASSERT_TRUE(files.copyItemAtPath(kScratch + "/from", kScratch + "/to", &error)) << error.localizedDescription;
    for (const auto& c : cases) {
        struct stat st;
        // lstat reads the copied entry itself; the 07777 mask drops the file type bits.
        ASSERT_EQ(lstat((kScratch + "/to/" + c.name).c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.to) << c.name;
    }
}

TEST_F(Files, SyncListAndReadLinksWithoutFollowingThem) {
    makeBundle(kScratch + "/A.app", 1);
    EXPECT_TRUE(files.synchronizeItemAtPath(kScratch + "/A.app", true, &error)) << error.localizedDescription;
    EXPECT_TRUE(files.synchronizeItemAtPath(kScratch, false, &error)) << error.localizedDescription;
    // Syncing a dangling link succeeds, so the link is not followed; a missing path fails with
    // ENOENT.
    EXPECT_TRUE(files.synchronizeItemAtPath(kScratch + "/A.app/Contents/Resources/dangling", false, &error));
    EXPECT_FALSE(files.synchronizeItemAtPath(kScratch + "/missing", true, &error));
    EXPECT_EQ(error.code, ENOENT);

    const std::string codec = kScratch + "/A.app/Contents/Frameworks/Codec.framework";
    std::vector<std::string> names;
    // Names come back bare, without . or .., and the next line shows that listing a link fails.
    ASSERT_TRUE(files.contentsOfDirectoryAtPath(codec, names, &error));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"Codec", "Versions"}));
    EXPECT_FALSE(files.contentsOfDirectoryAtPath(codec + "/Codec", names, &error));
    std::string target;
    ASSERT_TRUE(files.destinationOfSymbolicLinkAtPath(codec + "/Codec", target, &error));
    EXPECT_EQ(target, "Versions/Current/Codec");
    // A 1000-character target checks that the whole target is read back, and reading a folder as a
    // link fails.
    const std::string longTarget(1000, 'x');
    fs::create_symlink(longTarget, kScratch + "/long");
    ASSERT_TRUE(files.destinationOfSymbolicLinkAtPath(kScratch + "/long", target, &error));
    EXPECT_EQ(target, longTarget);
    EXPECT_FALSE(files.destinationOfSymbolicLinkAtPath(codec, target, &error));

    // Links are reported as links, whatever they lead to.
    EXPECT_EQ(files.typeOfItemAtPath(codec + "/Versions/Current"), macos::FileType::SymbolicLink);
    EXPECT_EQ(files.typeOfItemAtPath(codec + "/Versions/A"), macos::FileType::Directory);
    EXPECT_EQ(files.typeOfItemAtPath(codec + "/Codec"), macos::FileType::SymbolicLink);
    EXPECT_EQ(files.typeOfItemAtPath(codec + "/Versions/A/Codec"), macos::FileType::Regular);
    EXPECT_EQ(files.typeOfItemAtPath(kScratch + "/missing"), macos::FileType::Absent);

    // A folder with contents is refused and left whole; an empty folder is removed.
    EXPECT_FALSE(files.removeEmptyFolderAtPath(kScratch + "/A.app", &error));
    EXPECT_TRUE(fs::exists(kScratch + "/A.app/Contents/Info.plist"));
    fs::create_directories(kScratch + "/empty");
    EXPECT_TRUE(files.removeEmptyFolderAtPath(kScratch + "/empty", &error));
    EXPECT_FALSE(fs::exists(kScratch + "/empty"));
}

// An existing empty folder or an existing file blocks both copy and move with EEXIST. The message
// names the blocked path, and neither the destination nor the source changes.
TEST_F(Files, CopyAndMoveNeverReplaceTheDestination) {
    makeBundle(kScratch + "/A.app", 1);
    fs::create_directories(kScratch + "/Empty");
    writeFile(kScratch + "/File", "keep");
    for (const char* destination : {"/Empty", "/File"}) {
        SCOPED_TRACE(destination);
        EXPECT_FALSE(files.copyItemAtPath(kScratch + "/A.app", kScratch + destination, &error));
        EXPECT_EQ(error.code, EEXIST);
        EXPECT_FALSE(files.moveItemAtPath(kScratch + "/A.app", kScratch + destination, &error));
        EXPECT_EQ(error.code, EEXIST);
        EXPECT_NE(error.localizedDescription.find(kScratch + destination), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(kScratch + "/Empty"));
    EXPECT_EQ(readFile(kScratch + "/File"), "keep");
    EXPECT_TRUE(fs::exists(kScratch + "/A.app/Contents/Info.plist"));

    EXPECT_TRUE(files.moveItemAtPath(kScratch + "/A.app", kScratch + "/C.app", &error));
    EXPECT_FALSE(fs::exists(kScratch + "/A.app"));
    // After the real move the source is gone, so a second move fails with ENOENT.
    EXPECT_FALSE(files.moveItemAtPath(kScratch + "/A.app", kScratch + "/D.app", &error));
    EXPECT_EQ(error.code, ENOENT);
}

TEST_F(Files, RemoveTakesReadOnlyFoldersButNeverFollowsLinks) {
    writeFile(kScratch + "/Outside/precious", "keep");
    makeBundle(kScratch + "/A.app", 1);
    // The bundle holds a link to a folder outside it; removing the bundle must delete the link and
    // leave the file behind it.
    fs::create_directory_symlink(kScratch + "/Outside", kScratch + "/A.app/Contents/outside");
    ASSERT_TRUE(files.removeItemAtPath(kScratch + "/A.app", &error)) << error.localizedDescription;
    // symlink_status checks the path itself, so even a leftover dangling link would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(kScratch + "/A.app")));
    EXPECT_EQ(readFile(kScratch + "/Outside/precious"), "keep");

    fs::create_symlink(kScratch + "/Outside", kScratch + "/link");
    // Removing a link to a folder deletes only the link; removing it again fails.
    ASSERT_TRUE(files.removeItemAtPath(kScratch + "/link", &error));
    EXPECT_TRUE(fs::exists(kScratch + "/Outside/precious"));
    EXPECT_FALSE(files.removeItemAtPath(kScratch + "/link", &error));
}

TEST_F(Files, ExistsAndCreateFolders) {
    bool isDirectory = false;
    EXPECT_TRUE(files.createDirectoryAtPath(kScratch + "/a/b/c", true, &error)) << error.localizedDescription;
    EXPECT_TRUE(files.fileExistsAtPath(kScratch + "/a/b/c", &isDirectory));
    EXPECT_TRUE(isDirectory);
    // With intermediates, an existing folder is accepted. Without intermediates the same path
    // fails, and a missing parent gives ENOENT.
    EXPECT_TRUE(files.createDirectoryAtPath(kScratch + "/a/b/c", true, &error));
    EXPECT_FALSE(files.createDirectoryAtPath(kScratch + "/a/b/c", false, &error));
    EXPECT_FALSE(files.createDirectoryAtPath(kScratch + "/x/y", false, &error));
    EXPECT_EQ(error.code, ENOENT);
    writeFile(kScratch + "/file", "");
    // A file in the way fails both for a path below it and for its own path, even with
    // intermediates.
    EXPECT_FALSE(files.createDirectoryAtPath(kScratch + "/file/sub", true, &error));
    EXPECT_FALSE(files.createDirectoryAtPath(kScratch + "/file", true, &error));

    fs::create_directory_symlink(kScratch + "/a", kScratch + "/to-a");
    fs::create_symlink(kScratch + "/missing", kScratch + "/dangling");
    // isDirectory follows a link to its target, yet a dangling link still counts as existing, as a
    // non-folder.
    EXPECT_TRUE(files.fileExistsAtPath(kScratch + "/to-a", &isDirectory));
    EXPECT_TRUE(isDirectory);
    EXPECT_TRUE(files.fileExistsAtPath(kScratch + "/dangling", &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_TRUE(files.fileExistsAtPath(kScratch + "/file", &isDirectory));
    EXPECT_FALSE(isDirectory);
    EXPECT_FALSE(files.fileExistsAtPath(kScratch + "/missing"));
}

// Exactly one slash joins the parts: extra slashes at the folder's end or the component's start
// collapse, so /Applications// and /x give /Applications/x. An empty folder yields the bare
// component, and an empty component yields the folder unchanged.
TEST(JoinPath, JoinsAsAPathComponent) {
    struct Case {
        const char *folder, *component, *joined;
    } cases[] = {
        {"/Applications/", "Halvex Video.app", "/Applications/Halvex Video.app"},
        {"/Applications", "Halvex Video.app", "/Applications/Halvex Video.app"},
        {"/Applications//", "/x", "/Applications/x"},
        {"/Volumes", "ABC", "/Volumes/ABC"},
        {"/", "x", "/x"},
        {"", "x", "x"},
        {"/a", "", "/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(macos::joinPath(c.folder, c.component), c.joined) << c.folder << " + " << c.component;
}

// A hundred calls must each pass isUuid and must all differ.
TEST(ProcessInfo, GivesAFreshUniqueStringEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string s = macos::ProcessInfo::processInfo().globallyUniqueString();
        EXPECT_TRUE(isUuid(s)) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
