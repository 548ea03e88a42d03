// The whole update sequence over a sandbox: fake hdiutil, open and codesign
// (built into this test's copy of the updater) and a file manager that can fail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/macos/Application.hpp"
#include "platform/macos/Command.hpp"
#include "platform/macos/FileManager.hpp"
#include "platform/macos/ProcessInfo.hpp"
#include "tests/TimeScale.hpp"
#include "tests/updater/support.hpp"
#include "updater/UpdaterAppDelegate.hpp"

namespace fs = std::filesystem;
using namespace updater_test;

namespace {

const std::string kSandbox = HVX_TEST_SANDBOX;
const std::string kBin = kSandbox + "/bin";
const std::string kState = kSandbox + "/state";
const std::string kVolumes = kSandbox + "/Volumes";
// The folder name holds a space, as do the bundle names below, so every path given to the tools
// contains one.
const std::string kInstall = kSandbox + "/My Apps";
const std::string kImages = kSandbox + "/images";
const std::string kAppPath = kInstall + "/Halvex Video.app";
const std::string kBackupPath = kInstall + "/Backup of Halvex Video.app";

// Versions of the reference bundles: an old backup, the installed application and the one the
// image brings. completeVersion answers with one of them or 0.
constexpr int kOldBackup = 1, kInstalled = 2, kNew = 3;

// Every real folder inside, and the path itself, is reopened to 0755 so remove_all can enter and
// delete trees left without write permission. Links inside are skipped so their targets keep their
// modes. Errors are ignored, so a missing path is no failure.
void removeAll(const fs::path& path) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(path, ignored)))
        for (const auto& entry : fs::recursive_directory_iterator(path, ignored))
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) chmod(entry.path().c_str(), 0755);
    chmod(path.c_str(), 0755);
    fs::remove_all(path, ignored);
}

// Each version's reference bundle is built once under reference/ and its snapshot is kept for the
// whole program; later calls return a copy of the cached tree. The lock keeps concurrent callers
// from building the same version twice.
Tree bundleTree(int version) {
    static std::map<int, Tree> trees;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = trees.find(version);
    if (found != trees.end()) return found->second;
    const std::string where = kSandbox + "/reference/" + std::to_string(version);
    removeAll(where);
    makeBundle(where, version);
    return trees[version] = snapshot(where);
}

// A bundle's tree with who signed it left out.
Tree withoutSigner(Tree tree) {
    // Bundles that differ only in who signed them then compare equal; a tree without that file
    // comes back unchanged.
    auto signature = tree.find("Contents/_CodeSignature/CodeResources");
    if (signature != tree.end()) signature->second = "signature";
    return tree;
}

// Which version is complete at path (signed by anyone): 0 for nothing or a
// partial bundle.
int completeVersion(const std::string& path) {
    // The whole tree must match, so a missing file or an extra file both give 0.
    Tree tree = withoutSigner(snapshot(path));
    for (int version : {kOldBackup, kInstalled, kNew})
        if (tree == withoutSigner(bundleTree(version))) return version;
    return 0;
}

const std::string kDeveloper = "Halvex";

// The fake codesign's designated requirement of a bundle signed by developer.
std::string requirementOf(const std::string& developer) {
    // The expected verify call passes this text after = as the requirement the new bundle must
    // meet.
    return "identifier \"com.halvex.video\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
           developer + "\"";
}

enum class Image {
    Good,
    Unsigned,
    Foreign, // validly signed, by another developer
    Garbage,
    WithoutApp,
    LinkedAbsolute, // the bundle is a link to a signed bundle elsewhere
    LinkedRelative,
    LinkOutAbsolute, // a link inside the bundle leads out of it
    LinkOutRelative,
    LinkOutThroughALink,
    LooseModes, // setuid, setgid, sticky, group and world write
};

// The image is a tar archive of a freshly staged content folder, always written to the same path,
// so each call replaces the last image. Garbage writes plain text there instead.
std::string makeImage(Image kind) {
    const std::string image = kImages + "/Halvex Video 3.0.dmg";
    if (kind == Image::Garbage) {
        writeFile(image, "this is not a disk image\n");
        return image;
    }
    const std::string content = kSandbox + "/image-content";
    removeAll(content);
    fs::create_directories(content);
    const fs::path bundle = content + "/Halvex Video.app";
    const fs::path contents = bundle / "Contents";
    switch (kind) {
    case Image::WithoutApp:
        writeFile(content + "/Read Me.txt", "nothing here\n");
        break;
    case Image::LinkedAbsolute:
        makeBundle(kSandbox + "/elsewhere/Halvex Video.app", kNew, kDeveloper);
        fs::create_directory_symlink(kSandbox + "/elsewhere/Halvex Video.app", bundle);
        break;
    case Image::LinkedRelative:
        makeBundle(content + "/real/Halvex Video.app", kNew, kDeveloper);
        fs::create_directory_symlink("real/Halvex Video.app", bundle);
        break;
    // Every other kind starts from a normal version 3 bundle. Unsigned passes an empty developer
    // and Foreign passes another name; the link and mode kinds then change the bundle below.
    default:
        makeBundle(bundle.string(), kNew,
                   kind == Image::Unsigned  ? ""
                   : kind == Image::Foreign ? "Someone Else"
                                            : kDeveloper);
    }
    if (kind == Image::LinkOutAbsolute) fs::create_directory_symlink("/etc", contents / "Frameworks" / "etc");
    // From Contents/Frameworks, ../../.. climbs to Contents, then to the bundle, then to the
    // content folder that holds it.
    if (kind == Image::LinkOutRelative) fs::create_directory_symlink("../../..", contents / "Frameworks" / "up");
    if (kind == Image::LinkOutThroughALink) {
        // Each link alone stays inside; followed as the system follows them, the
        // second leads to the bundle's parent.
        fs::create_directories(contents / "Frameworks" / "deep" / "d");
        // top sits in Contents/Frameworks/deep/d, four folders below the bundle, so ../../../..
        // resolves to the bundle itself. escape resolves top first and then applies .., which
        // reaches the bundle's parent; read as plain text, Frameworks/deep/d/top/.. would stay
        // inside at deep/d.
        fs::create_directory_symlink("../../../..", contents / "Frameworks" / "deep" / "d" / "top");
        fs::create_directory_symlink("Frameworks/deep/d/top/..", contents / "escape");
    }
    if (kind == Image::LooseModes) {
        // Modes are set after the bundle is built; the row that uses this image expects a
        // successful install.
        chmod((contents / "MacOS" / "Halvex Video").c_str(), 06755);
        chmod((contents / "MacOS").c_str(), 0777);
        chmod((contents / "Frameworks").c_str(), 03777);
        chmod((contents / "Info.plist").c_str(), 0666);
    }
    fs::create_directories(kImages);
    // -C content with . archives the folder's contents rather than the folder, so the bundle sits
    // at the top of the image. A failing tar fails the current test, but the path is still
    // returned.
    EXPECT_TRUE(macos::runCommand("/usr/bin/tar", {"-cf", image, "-C", content, "."}, "/", "").has_value());
    return image;
}

// One tool start from calls.log: the tool, the working folder, standard input in hex, then the
// arguments. operator< lets calls that have no fixed order be sorted before they are compared.
struct Call {
    std::string tool, cwd, stdinHex;
    std::vector<std::string> args;
    bool operator==(const Call& o) const {
        return tool == o.tool && cwd == o.cwd && stdinHex == o.stdinHex && args == o.args;
    }
    bool operator<(const Call& o) const {
        return std::tie(tool, cwd, stdinHex, args) < std::tie(o.tool, o.cwd, o.stdinHex, o.args);
    }
};

std::ostream& operator<<(std::ostream& out, const Call& c) {
    out << c.tool << " (cwd " << c.cwd << ", stdin " << c.stdinHex << ")";
    for (const auto& a : c.args)
        out << " [" << a << "]";
    return out;
}

std::vector<Call> recordedCalls() {
    std::vector<Call> calls;
    std::istringstream lines(readFile(kState + "/calls.log"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        size_t start = 0;
        // Splitting at every tab keeps empty fields, so a line holding open, a folder, an empty
        // input and a path gives four fields with the third empty. fields.at throws on a line with
        // fewer than three fields.
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            fields.push_back(line.substr(start, tab - start));
        fields.push_back(line.substr(start));
        Call call{fields.at(0), fields.at(1), fields.at(2), {fields.begin() + 3, fields.end()}};
        calls.push_back(call);
    }
    return calls;
}

// Everything that happens, in order, from every thread.
class Events {
public:
    // The mutex lets the progress and file-manager hooks add events from any thread; all() hands
    // back a copy taken under the lock.
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class RecordingProgress : public macos::ProgressIndicator {
public:
    explicit RecordingProgress(Events& events) : events_(events) {}

protected:
    // Each start or stop is recorded with its thread and mode. The scenario test expects one start
    // on main and expects the stop to be the last event.
    void animationChanged() override {
        std::string where = macos::Application::shared().isMainThread() ? "main" : "worker";
        std::string mode = isIndeterminate() ? "indeterminate" : "determinate";
        events_.add(std::string(isAnimating() ? "progress start" : "progress stop") + " on " + where + ", " + mode);
    }

private:
    Events& events_;
};

// Injects failures by the count of moves and copies, and checks after every
// change that a complete application sits at the application or backup path.
class TestFileManager : public macos::FileManager {
public:
    explicit TestFileManager(Events& events) : events_(events) {}

    // Numbers of moveItemAtPath calls, counted from 1, that fail without touching the disk.
    std::set<int> failMoves;
    // Number of the copy that fails, counted from 1. A value of 0 fails none, because the counter
    // is already 1 at the first comparison.
    int failCopy = 0;
    // With failCopy set, the failing copy really runs and then loses Contents/Frameworks, leaving
    // a partial bundle on disk before the error is reported.
    bool copyStopsHalfway = false;
    int failSync = 0; // which sync fails, counted from 1
    // Makes any path directly inside Volumes look like an existing folder.
    bool mountPointTaken = false;
    bool guardInvariant = false;
    std::vector<std::string> violations;
    // The installation folder as it is right after change number freezeAt, as a
    // kill at that moment would leave it.
    int freezeAt = 0;
    std::string frozen;
    // Counts creations, removals, moves and copies, failed ones included. Syncs are logged but
    // never counted, so freezeAt never lands on a sync.
    int changes = 0;

    bool fileExistsAtPath(const std::string& path, bool* isDirectory) const override {
        if (mountPointTaken && fs::path(path).parent_path() == kVolumes) {
            if (isDirectory) *isDirectory = true;
            return true;
        }
        return FileManager::fileExistsAtPath(path, isDirectory);
    }
    bool createDirectoryAtPath(const std::string& path, bool intermediates, macos::Error* error) override {
        bool ok = FileManager::createDirectoryAtPath(path, intermediates, error);
        changed("create folder " + path, ok);
        return ok;
    }
    bool removeItemAtPath(const std::string& path, macos::Error* error) override {
        bool ok = FileManager::removeItemAtPath(path, error);
        changed("remove " + path, ok);
        return ok;
    }
    bool moveItemAtPath(const std::string& from, const std::string& to, macos::Error* error) override {
        bool ok;
        // The counter advances on every move, so {2, 3} fails the second and third moves whatever
        // their paths.
        if (failMoves.count(++moves_)) {
            ok = injected(error, "injected move failure");
        } else {
            ok = FileManager::moveItemAtPath(from, to, error);
        }
        changed("move " + from + " -> " + to, ok);
        return ok;
    }
    bool removeEmptyFolderAtPath(const std::string& path, macos::Error* error) override {
        bool ok = FileManager::removeEmptyFolderAtPath(path, error);
        changed("remove folder " + path, ok);
        return ok;
    }
    bool synchronizeItemAtPath(const std::string& path, bool withContents, macos::Error* error) override {
        // The first call is sync 1, so a failSync of 0 fails none.
        bool ok = ++syncs_ == failSync ? injected(error, "injected sync failure")
                                       : FileManager::synchronizeItemAtPath(path, withContents, error);
        events_.add("sync " + path + (withContents ? " with contents" : "") + (ok ? "" : " (failed)"));
        return ok;
    }
    bool copyItemAtPath(const std::string& from, const std::string& to, macos::Error* error) override {
        bool ok;
        if (++copies_ != failCopy) {
            ok = FileManager::copyItemAtPath(from, to, error);
        } else if (copyStopsHalfway) {
            // The copy's result is ignored. Deleting Contents/Frameworks afterwards leaves an
            // incomplete tree on disk, and then EIO is reported.
            FileManager::copyItemAtPath(from, to, nullptr);
            removeAll(fs::path(to) / "Contents" / "Frameworks");
            ok = injected(error, "injected copy stop: no space left");
        } else {
            ok = injected(error, "injected copy failure");
        }
        changed("copy " + from + " -> " + to, ok);
        return ok;
    }

private:
    static bool injected(macos::Error* error, const std::string& text) {
        // EIO and the text go into the error only when the caller passed one; the result is always
        // false.
        if (error) *error = {EIO, text};
        return false;
    }
    void changed(const std::string& what, bool ok) {
        events_.add(what + (ok ? "" : " (failed)"));
        // At change number freezeAt, cp -a copies the installation folder to frozen with its modes
        // and links kept; the run itself goes on unchanged.
        if (++changes == freezeAt) {
            EXPECT_TRUE(macos::runCommand("/bin/cp", {"-a", kInstall, frozen}, "/", "").has_value()) << frozen;
        }
        if (guardInvariant && completeVersion(kAppPath) == 0 && completeVersion(kBackupPath) == 0)
            violations.push_back("no complete application after: " + what);
    }

    Events& events_;
    int moves_ = 0;
    int copies_ = 0;
    int syncs_ = 0;
};

class UpdaterSequence : public ::testing::Test {
protected:
    void SetUp() override {
        // Tools the program under test starts and leaves running become our children,
        // so every test can wait for all of them before the next one begins.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // reference is not cleared, so the bundles bundleTree built stay on disk alongside its
        // cache.
        for (const char* folder : {"state", "Volumes", "My Apps", "images", "image-content", "elsewhere", "frozen"})
            removeAll(kSandbox + "/" + folder);
        fs::create_directories(kState);
        fs::create_directories(kInstall);
    }

    int run(const std::vector<std::string>& arguments) { return run(arguments, files); }
    // The delegate reads its arguments from ProcessInfo. progress goes to the progressBar outlet,
    // and the window outlet must refuse it. Standard error is captured only for the span of run(),
    // and the child tools are reaped before the log is read.
    int run(const std::vector<std::string>& arguments, macos::FileManager& manager) {
        macos::ProcessInfo::processInfo().setArguments(arguments);
        UpdaterAppDelegate delegate(manager);
        EXPECT_TRUE(delegate.connectOutlet("progressBar", &progress));
        EXPECT_FALSE(delegate.connectOutlet("window", &progress));
        std::unique_ptr<macos::RunLoop> loop = macos::makeTerminalRunLoop();
        macos::Application application(*loop);
        int status;
        {
            StderrCapture capture(kState + "/stderr.log");
            status = application.run(delegate);
        }
        reapChildren(); // the launched tools have written their records
        log = readFile(kState + "/stderr.log");
        return status;
    }

    Events events;
    TestFileManager files{events};
    RecordingProgress progress{events};
    std::string log;
};

// The first hdiutil call with four or more arguments is the attach, whose fourth argument is the
// mount point; with no such call the result is empty.
std::string mountPointOf(const std::vector<Call>& calls) {
    for (const auto& c : calls)
        if (c.tool == "hdiutil" && c.args.size() >= 4) return c.args[3];
    return "";
}

// One scenario: the starting state, the failures to inject, then the expected status, versions,
// tool calls and log text. The last three fields have defaults that most rows leave alone.
struct Row {
    const char* name;
    Image image;
    int installed; // version at the application path before the run, 0 for none
    int oldBackup; // version at the backup path before the run
    bool mountPointTaken;
    bool volumesUnusable;
    std::set<int> failMoves;
    int failCopy;
    bool copyStopsHalfway;
    // Expected:
    int status;
    int appAfter;
    int backupAfter;
    std::vector<const char*> waited; // "attach", "requirement", "verify" (plain) or "verify-R", in order
    bool detach;
    const char* logged;
    int staleCopies = 0; // partial copies an earlier run left in the installation folder
    bool installedUnsigned = false;
    int failSync = 0; // the first sync is the copy's, then the installation folder's before and after the rename
};

// Makes gtest print a row by its name in failure messages.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class UpdaterScenario : public UpdaterSequence, public ::testing::WithParamInterface<Row> {};

TEST_P(UpdaterScenario, LeavesOneCompleteApplicationAndRunsExactlyTheExpectedTools) {
    const Row& row = GetParam();
    const std::string image = makeImage(row.image);
    if (row.installed) makeBundle(kAppPath, row.installed, row.installedUnsigned ? "" : kDeveloper);
    if (row.oldBackup) makeBundle(kBackupPath, row.oldBackup);
    // Stale copies use the hidden .partial- name the updater gives its own staging copy and lack
    // Contents/MacOS, so they are incomplete; they must be gone after the run.
    for (int i = 0; i < row.staleCopies; ++i) {
        const std::string stale =
            kInstall + "/.Halvex Video.app.partial-" + macos::ProcessInfo::processInfo().globallyUniqueString();
        makeBundle(stale, kNew);
        removeAll(stale + "/Contents/MacOS");
    }
    // A file at Volumes keeps the mount point from being created.
    if (row.volumesUnusable) writeFile(kVolumes, "a file where the volumes folder should be\n");
    files.failMoves = row.failMoves;
    files.failCopy = row.failCopy;
    files.copyStopsHalfway = row.copyStopsHalfway;
    files.failSync = row.failSync;
    files.mountPointTaken = row.mountPointTaken;
    // The check runs only when the run starts with a complete bundle to keep.
    files.guardInvariant = row.installed || row.oldBackup;

    const int status = run({"/Applications/Updater.app/Contents/MacOS/updater", image, kInstall});

    EXPECT_EQ(status, row.status);
    EXPECT_EQ(completeVersion(kAppPath), row.appAfter);
    EXPECT_EQ(completeVersion(kBackupPath), row.backupAfter);
    // Without an expected version the path must be absent, not merely incomplete; symlink_status
    // also sees a dangling link.
    EXPECT_EQ(fs::exists(fs::symlink_status(kAppPath)), row.appAfter != 0) << "only complete bundles remain";
    EXPECT_EQ(fs::exists(fs::symlink_status(kBackupPath)), row.backupAfter != 0);
    // Nothing but the two bundle paths may remain: staging copies and stale copies must be gone.
    for (const auto& entry : fs::directory_iterator(kInstall))
        EXPECT_TRUE(entry.path() == kAppPath || entry.path() == kBackupPath) << "left behind: " << entry.path();
    // Volumes may not exist, or may be the file of the unusable case, so it is checked only when
    // it is a folder.
    if (fs::is_directory(kVolumes)) {
        EXPECT_TRUE(fs::is_empty(kVolumes)) << "the mount point is removed";
    }
    EXPECT_EQ(files.violations, std::vector<std::string>());

    // Commands: the waited ones in order, then open and (after an attach) detach.
    const std::vector<Call> calls = recordedCalls();
    const std::string mountPoint = mountPointOf(calls);
    if (!row.waited.empty()) {
        // The mount point is Volumes/ plus a unique string. std::min keeps substr in range when
        // the path is shorter, so a missing mount point fails isUuid instead of throwing.
        EXPECT_EQ(mountPoint.substr(0, kVolumes.size() + 1), kVolumes + "/");
        EXPECT_TRUE(isUuid(mountPoint.substr(std::min(mountPoint.size(), kVolumes.size() + 1)))) << mountPoint;
    }
    std::vector<Call> expected;
    const std::string newApp = mountPoint + "/Halvex Video.app";
    // Waited calls must head the log in exactly this order; verify-R checks the new bundle against
    // the installed bundle's requirement.
    for (const std::string step : row.waited) {
        if (step == "attach") {
            // The attach's standard input is compared as the hex the log records.
            expected.push_back(
                {"hdiutil", "/", "7965730a", {"attach", image, "-mountpoint", mountPoint, "-nobrowse", "-noautoopen"}});
        } else if (step == "requirement") {
            expected.push_back({"codesign", "/", "", {"-d", "-r-", kAppPath}});
        } else if (step == "verify") {
            expected.push_back({"codesign", "/", "", {"--verify", "--deep", "--strict", newApp}});
        } else {
            expected.push_back({"codesign",
                                "/",
                                "",
                                {"--verify", "--deep", "--strict", "-R", "=" + requirementOf(kDeveloper), newApp}});
        }
    }
    // The detach is waited for (the mount point goes after it), the open is not.
    std::vector<Call> launched{{"open", fs::current_path().string(), "", {kAppPath}}};
    // open is expected in every scenario, failed ones included; detach is expected only where the
    // row says so.
    if (row.detach) launched.push_back({"hdiutil", "/", "", {"detach", mountPoint, "-force"}});
    std::sort(launched.begin(), launched.end());
    ASSERT_EQ(calls.size(), expected.size() + launched.size()) << ::testing::PrintToString(calls);
    // Waited calls must be an exact prefix of the log. The remaining calls are launched ones with
    // no fixed order, so both sides are sorted before comparing.
    EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + expected.size()), expected);
    std::vector<Call> launchedCalls(calls.begin() + expected.size(), calls.end());
    std::sort(launchedCalls.begin(), launchedCalls.end());
    EXPECT_EQ(launchedCalls, launched);

    // Progress: started once and stopped once on the main thread, the stop after all file work.
    const std::vector<std::string> all = events.all();
    ASSERT_FALSE(all.empty());
    // Exactly one indeterminate start on main is allowed, and the stop must be the very last
    // event, so no file change or sync may follow it.
    EXPECT_EQ(std::count(all.begin(), all.end(), "progress start on main, indeterminate"), 1)
        << ::testing::PrintToString(all);
    EXPECT_EQ(all.back(), "progress stop on main, indeterminate") << ::testing::PrintToString(all);

    // One outcome line, and the details the row names.
    const bool succeeded = row.status == 0;
    // The log must hold one outcome line and not the other; logged is the row's own detail
    // fragment.
    EXPECT_NE(log.find(succeeded ? "Update succeeded: " : "Update failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find(succeeded ? "Update failed: " : "Update succeeded: "), std::string::npos) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
}

const std::vector<const char*> kNone{};
const std::vector<const char*> kAttach{"attach"};
// Through the signature check: against the installed application's designated
// requirement, or plainly for a first install.
const std::vector<const char*> kVerified{"attach", "requirement", "verify-R"};
const std::vector<const char*> kFirstVerified{"attach", "verify"};
// Ends after the requirement is read: no verify follows when the installed bundle's requirement
// cannot be read.
const std::vector<const char*> kRequirementOnly{"attach", "requirement"};

// clang-format off
// name, image, installed, old backup, mount point taken, volumes unusable, failing moves, failing copy, copy stops
// half way; expected: status, application after, backup after, waited calls, detach, logged; then stale copies,
// installed application unsigned, the sync that fails.
INSTANTIATE_TEST_SUITE_P(Table, UpdaterScenario, ::testing::Values(
    Row{"AttachFails", Image::Garbage, kInstalled, 0, false, false, {}, 0, false,
        1, kInstalled, 0, kAttach, false, "could not attach the disk image"},
    Row{"SignatureCheckFails", Image::Unsigned, kInstalled, kOldBackup, false, false, {}, 0, false,
        1, kInstalled, kOldBackup, kVerified, true, "code signature"},
    Row{"ImageWithoutApplication", Image::WithoutApp, kInstalled, 0, false, false, {}, 0, false,
        1, kInstalled, 0, kAttach, true, "holds no \"Halvex Video.app\""},
    Row{"MountPointExists", Image::Good, kInstalled, 0, true, false, {}, 0, false,
        1, kInstalled, 0, kNone, false, "exists already"},
    Row{"MountPointCannotBeCreated", Image::Good, kInstalled, 0, false, true, {}, 0, false,
        1, kInstalled, 0, kNone, false, "could not create the mount point"},
    Row{"NoInstalledApplication", Image::Good, 0, 0, false, false, {}, 0, false,
        0, kNew, 0, kFirstVerified, true, "Update succeeded"},
    Row{"OldBackupIsReplacedThenRemoved", Image::Good, kInstalled, kOldBackup, false, false, {}, 0, false,
        0, kNew, 0, kVerified, true, "Update succeeded"},
    Row{"ALoneBackupIsRestoredBeforeAFailedCopy", Image::Good, 0, kOldBackup, false, false, {}, 1, false,
        1, kOldBackup, 0, kVerified, true, "Restored the previous application"},
    Row{"ALoneBackupIsRestoredThenReplaced", Image::Good, 0, kOldBackup, false, false, {}, 0, false,
        0, kNew, 0, kVerified, true, "Restored the previous application"},
    Row{"MoveAsideFails", Image::Good, kInstalled, 0, false, false, {1}, 0, false,
        1, kInstalled, 0, kVerified, true, "injected move failure"},
    Row{"CopyFails", Image::Good, kInstalled, kOldBackup, false, false, {}, 1, false,
        1, kInstalled, kOldBackup, kVerified, true, "injected copy failure"},
    Row{"CopyStopsHalfWay", Image::Good, kInstalled, 0, false, false, {}, 1, true,
        1, kInstalled, 0, kVerified, true, "no space left"},
    Row{"MoveIntoPlaceFailsAndTheBackupIsRestored", Image::Good, kInstalled, 0, false, false, {2}, 0, false,
        1, kInstalled, 0, kVerified, true, "the previous application was restored"},
    Row{"RestoreFailsAndTheBackupStays", Image::Good, kInstalled, 0, false, false, {2, 3}, 0, false,
        1, 0, kInstalled, kVerified, true, "Could not restore the previous application"},
    Row{"Success", Image::Good, kInstalled, 0, false, false, {}, 0, false,
        0, kNew, 0, kVerified, true, "Update succeeded"},
    // Hostile images.
    Row{"BundleIsAnAbsoluteLink", Image::LinkedAbsolute, kInstalled, 0, false, false, {}, 0, false,
        1, kInstalled, 0, kAttach, true, "is a symbolic link, not a folder"},
    Row{"BundleIsARelativeLink", Image::LinkedRelative, kInstalled, 0, false, false, {}, 0, false,
        1, kInstalled, 0, kAttach, true, "is a symbolic link, not a folder"},
    Row{"LinkInsideLeadsToAnAbsolutePath", Image::LinkOutAbsolute, kInstalled, 0, false, false, {}, 0, false,
        1, kInstalled, 0, kAttach, true, "the link \"Contents/Frameworks/etc\" in"},
    Row{"LinkInsideLeadsUpAndOut", Image::LinkOutRelative, kInstalled, 0, false, false, {}, 0, false,
        1, kInstalled, 0, kAttach, true, "the link \"Contents/Frameworks/up\" in"},
    Row{"LinkInsideLeadsOutThroughAnotherLink", Image::LinkOutThroughALink, kInstalled, 0, false, false, {}, 0, false,
        1, kInstalled, 0, kAttach, true, "the link \"Contents/escape\" in"},
    Row{"SetuidAndLooseWriteBitsAreDropped", Image::LooseModes, kInstalled, 0, false, false, {}, 0, false,
        0, kNew, 0, kVerified, true, "Update succeeded"},
    Row{"ForeignSignatureIsRefused", Image::Foreign, kInstalled, kOldBackup, false, false, {}, 0, false,
        1, kInstalled, kOldBackup, kVerified, true,
        "does not satisfy the installed application's designated requirement"},
    Row{"FirstInstallTakesAnyValidSignature", Image::Foreign, 0, 0, false, false, {}, 0, false,
        0, kNew, 0, kFirstVerified, true, "Update succeeded"},
    Row{"InstalledApplicationWithoutARequirement", Image::Good, kInstalled, 0, false, false, {}, 0, false,
        1, kInstalled, 0, kRequirementOnly, true, "could not read the designated requirement", 0, true},
    Row{"StaleCopiesAreRemoved", Image::Good, kInstalled, 0, false, false, {}, 0, false,
        0, kNew, 0, kVerified, true, "left by an interrupted update", 2},
    Row{"SyncFails", Image::Good, kInstalled, kOldBackup, false, false, {}, 0, false,
        1, kInstalled, kOldBackup, kVerified, true, "could not write the new application to the disk", 0, false, 1},
    Row{"FolderSyncBeforeTheRenameFails", Image::Good, kInstalled, kOldBackup, false, false, {}, 0, false,
        1, kInstalled, kOldBackup, kVerified, true, "could not write the new application to the disk", 0, false, 2},
    Row{"SyncAfterTheRenameFailsAndTheBackupStays", Image::Good, kInstalled, 0, false, false, {}, 0, false,
        0, kNew, kInstalled, kVerified, true, "the previous application stays at", 0, false, 3}),
    // clang-format on
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Returns the index of the first match at or after from, or events.size() if there is none.
// Clamping from keeps an earlier miss at the end, so after one missing step every later search
// also returns the size.
size_t indexOf(const std::vector<std::string>& events, const std::string& event, size_t from = 0) {
    auto found =
        std::find(events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())), events.end(), event);
    return static_cast<size_t>(found - events.begin());
}

// Returns the destination of the first copy event, the text after the arrow; it is empty when no
// copy happened.
std::string stagingOf(const std::vector<std::string>& events) {
    for (const auto& e : events)
        if (e.rfind("copy ", 0) == 0) return e.substr(e.find(" -> ") + 4);
    return "";
}

// The copy and its folder reach the disk before anything is renamed into place,
// and the installation folder again before the backup goes.
TEST_F(UpdaterSequence, SyncsBeforeTheRenameAndBeforeTheBackupGoes) {
    const std::string image = makeImage(Image::Good);
    makeBundle(kAppPath, kInstalled);
    ASSERT_EQ(run({"updater", image, kInstall}), 0) << log;
    const std::vector<std::string> all = events.all();
    const std::string staging = stagingOf(all);
    // The staging copy sits in the installation folder itself, under a hidden partial- name.
    ASSERT_EQ(staging.rfind(kInstall + "/.Halvex Video.app.partial-", 0), 0u) << ::testing::PrintToString(all);

    // The staging name ends with the same 36-character unique string as the mount point under
    // Volumes, so the copy's source path is rebuilt from it.
    const size_t copied = indexOf(
        all, "copy " + kVolumes + "/" + staging.substr(staging.size() - 36) + "/Halvex Video.app -> " + staging);
    // Each search starts at the previous match, so the chain fixes the order: copy, sync of the
    // copy with contents, folder sync, move into place, folder sync again.
    const size_t copySynced = indexOf(all, "sync " + staging + " with contents", copied);
    const size_t folderSynced = indexOf(all, "sync " + kInstall, copySynced);
    const size_t intoPlace = indexOf(all, "move " + staging + " -> " + kAppPath, folderSynced);
    const size_t folderSyncedAgain = indexOf(all, "sync " + kInstall, intoPlace);
    size_t backupGone = all.size();
    // backupGone is the last move away from the backup path. If it stays at all.size(), there was
    // no such move, and the second check rejects that.
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].rfind("move " + kBackupPath + " -> ", 0) == 0) backupGone = i;
    EXPECT_LT(folderSyncedAgain, backupGone) << ::testing::PrintToString(all);
    EXPECT_LT(backupGone, all.size()) << ::testing::PrintToString(all);
}

// A kill after any change leaves what a second run recovers from: a lone backup
// is restored (even when that run's image is bad), stale copies go, and a third
// run with a good image installs.
TEST_F(UpdaterSequence, ASecondRunAfterAKillAtEachStepRecovers) {
    const std::string frozen = kSandbox + "/frozen";
    // Each run starts from version 2 installed and version 1 as the old backup, with fresh state
    // and volumes.
    auto fresh = [&] {
        for (const char* folder : {"state", "Volumes", "My Apps", "frozen"})
            removeAll(kSandbox + "/" + folder);
        fs::create_directories(kState);
        fs::create_directories(kInstall);
        makeBundle(kAppPath, kInstalled);
        makeBundle(kBackupPath, kOldBackup);
    };
    // A complete run with a counting manager gives the number of changes to kill after.
    int steps = 0;
    {
        fresh();
        Events quiet;
        TestFileManager counting(quiet);
        ASSERT_EQ(run({"updater", makeImage(Image::Good), kInstall}, counting), 0) << log;
        steps = counting.changes;
    }
    ASSERT_GE(steps, 6) << "mount point, copy, backup discarded, move aside, move into place, backup discarded";
    // For each change number, a fresh run copies the installation folder right after that change.
    for (int step = 1; step <= steps; ++step) {
        SCOPED_TRACE("killed after change " + std::to_string(step));
        fresh();
        {
            Events quiet;
            TestFileManager killed(quiet);
            killed.freezeAt = step;
            killed.frozen = frozen;
            // Its status is ignored: only the frozen copy of the folder is used.
            run({"updater", makeImage(Image::Good), kInstall}, killed);
        }
        ASSERT_TRUE(fs::is_directory(frozen));
        removeAll(kInstall);
        // The frozen copy becomes the installation folder, which is the state a kill after that
        // step would leave.
        fs::rename(frozen, kInstall);
        // With no application left at its path, the next run must report restoring the backup.
        const bool appWasThere = fs::exists(fs::symlink_status(kAppPath));

        // A bad image must fail yet leave a complete application, restoring a lone backup on the
        // way, and the good image after it must install version 3. Each run starts with an empty
        // call log and must launch open exactly once.
        for (Image image : {Image::Unsigned, Image::Good}) {
            removeAll(kState);
            fs::create_directories(kState);
            Events second;
            TestFileManager again(second);
            again.guardInvariant = true;
            const int status = run({"updater", makeImage(image), kInstall}, again);
            EXPECT_EQ(again.violations, std::vector<std::string>());
            if (image == Image::Unsigned) {
                EXPECT_EQ(status, 1) << log;
                EXPECT_NE(completeVersion(kAppPath), 0) << log;
                EXPECT_EQ(log.find("Restored the previous application") != std::string::npos, !appWasThere) << log;
            } else {
                EXPECT_EQ(status, 0) << log;
                EXPECT_EQ(completeVersion(kAppPath), kNew) << log;
            }
            for (const auto& entry : fs::directory_iterator(kInstall))
                EXPECT_TRUE(entry.path() == kAppPath || entry.path() == kBackupPath) << "left behind: " << entry.path();
            const std::vector<Call> calls = recordedCalls();
            EXPECT_EQ(std::count(calls.begin(), calls.end(), Call{"open", fs::current_path().string(), "", {kAppPath}}),
                      1);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(kBackupPath))) << "the good run leaves no backup";
    }
}

// Command lines the updater must refuse before it touches anything.
TEST_F(UpdaterSequence, RefusesBadCommandLines) {
    const std::string image = makeImage(Image::Good);
    // An image path that exists but is a folder; the next line puts a file where a folder is
    // expected.
    fs::create_directories(kSandbox + "/images/folder.dmg");
    writeFile(kSandbox + "/not a folder", "x");
    makeBundle(kAppPath, kInstalled);
    // Status 2 marks a wrong argument count or a path that is not absolute. Status 1 marks an
    // absolute path to the wrong kind of item, and among those cases open is launched only when
    // the installation folder is usable.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        bool opensTheApplication;
        const char* logged;
    } cases[] = {
        {{"updater"}, 2, false, "usage: updater"},
        {{"updater", image}, 2, false, "usage: updater"},
        {{"updater", "images/x.dmg", kInstall},
         2,
         false,
         "both absolute paths; the disk image \"images/x.dmg\" is not one"},
        {{"updater", "-mountpoint", kInstall}, 2, false, "the disk image \"-mountpoint\" is not one; nothing changed"},
        {{"updater", "", kInstall}, 2, false, "the disk image \"\" is not one"},
        {{"updater", "images/x.dmg", "My Apps"}, 2, false, "the disk image \"images/x.dmg\" is not one"},
        {{"updater", kSandbox + "/images/missing.dmg", kInstall},
         1,
         true,
         "is not an absolute path to an existing file"},
        {{"updater", kSandbox + "/images/folder.dmg", kInstall},
         1,
         true,
         "is not an absolute path to an existing file"},
        {{"updater", image, "My Apps"}, 2, false, "the installation folder \"My Apps\" is not one; nothing changed"},
        {{"updater", image, ""}, 2, false, "the installation folder \"\" is not one"},
        {{"updater", image, kSandbox + "/missing"}, 1, false, "is not an absolute path to an existing folder"},
        {{"updater", image, kSandbox + "/not a folder"}, 1, false, "is not an absolute path to an existing folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        removeAll(kState);
        fs::create_directories(kState);
        EXPECT_EQ(run(c.arguments), c.status);
        EXPECT_EQ(completeVersion(kAppPath), kInstalled);
        // No Volumes folder means no mount point was ever made.
        EXPECT_FALSE(fs::exists(kVolumes));
        std::vector<Call> calls = recordedCalls();
        if (c.opensTheApplication) {
            EXPECT_EQ(calls, (std::vector<Call>{{"open", fs::current_path().string(), "", {kAppPath}}}));
        } else {
            EXPECT_EQ(calls, std::vector<Call>());
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
}

// The program itself, as the application starts it: no display, so the
// interface file's window becomes one line on standard error.
TEST_F(UpdaterSequence, ProgramInstallsWithoutADisplay) {
    const std::string image = makeImage(Image::Good);
    makeBundle(kAppPath, kInstalled);
    const std::string errors = kState + "/program.log";
    // The built program runs with an environment list naming only PATH and no DISPLAY.
    EXPECT_EQ(waitChild(startChild(HVX_TEST_UPDATER, {image, kInstall}, {"PATH=/usr/bin:/bin"}, errors)), 0);
    reapChildren();
    EXPECT_EQ(completeVersion(kAppPath), kNew);
    EXPECT_FALSE(fs::exists(fs::symlink_status(kBackupPath)));
    const std::string text = readFile(errors);
    EXPECT_NE(text.find("Halvex Video Updater ..."), std::string::npos) << text;
    EXPECT_NE(text.find("Update succeeded: "), std::string::npos) << text;

    // Both bad command lines exit with 2 and start no tools, so the log keeps only the first run's
    // five calls.
    EXPECT_EQ(waitChild(startChild(HVX_TEST_UPDATER, {image}, {"PATH=/usr/bin:/bin"}, errors)), 2);
    EXPECT_EQ(waitChild(startChild(HVX_TEST_UPDATER, {"a.dmg", "inst"}, {"PATH=/usr/bin:/bin"}, errors)), 2);
    EXPECT_NE(readFile(errors).find("the disk image \"a.dmg\" is not one"), std::string::npos) << readFile(errors);
    reapChildren();
    EXPECT_EQ(recordedCalls().size(), 5u)
        << "attach, two codesign calls, open and detach of the first run; none of the others";
    EXPECT_EQ(completeVersion(kAppPath), kNew);
}

// Only direct children of the root window are examined. A child counts if it is viewable, has a
// nonzero size and carries exactly the title. Both the name and the child list are freed with
// XFree.
bool windowShown(Display* display, const std::string& title) {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        char* name = nullptr;
        if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
            XFetchName(display, children[i], &name) && name) {
            found = title == name && attributes.width > 0 && attributes.height > 0;
        }
        if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
}

// The real window on an X server of its own, held open while the image attaches.
TEST_F(UpdaterSequence, ProgramShowsItsWindowOnADisplay) {
    // Without the X server binary the test is skipped rather than failed.
    if (access(HVX_TEST_XVFB, X_OK) != 0) GTEST_SKIP() << HVX_TEST_XVFB << " is not installed";
    const std::string image = makeImage(Image::Good);
    makeBundle(kAppPath, kInstalled);

    // Xvfb picks a free display and writes its number to the descriptor we give it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string serverLog = kState + "/xvfb.log";
    pid_t server = -1;
    {
        std::vector<std::string> args{
            "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp", "-screen", "0", "800x600x24"};
        // argv starts with the server's own path and ends with a null; envp is empty, so the
        // server gets no environment.
        std::vector<char*> argv{const_cast<char*>(HVX_TEST_XVFB)};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The server's standard error goes to a log that is printed when no display number
        // arrives.
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(posix_spawn(&server, HVX_TEST_XVFB, &actions, nullptr, argv.data(), envp), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Our copy of the write end is closed, so read sees end of file if the server exits without
    // writing, instead of blocking.
    close(ready[1]);
    std::string number;
    char c;
    // The display number arrives as digits ending in a newline.
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    ASSERT_FALSE(number.empty()) << readFile(serverLog);
    const std::string displayName = ":" + number;

    // hold-attach keeps the attach from finishing, with a scaled count, so the window stays up
    // while the test looks for it; release-attach below lets the attach go on.
    writeFile(kState + "/hold-attach", std::to_string(hvx_test::scaledCount(600)));
    const std::string errors = kState + "/program.log";
    pid_t program = startChild(HVX_TEST_UPDATER, {image, kInstall},
                               {"PATH=/usr/bin:/bin", "DISPLAY=" + displayName, "ASAN_OPTIONS=detect_leaks=0",
                                "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"},
                               errors);

    Display* display = XOpenDisplay(displayName.c_str());
    bool shown = false;
    if (display) {
        // Polls up to a scaled 400 times, 50 ms apart, until the window appears.
        for (int i = 0; i < hvx_test::scaledCount(400) && !shown; ++i) {
            shown = windowShown(display, "Halvex Video Updater");
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The attach is released, the program awaited and the server stopped before any assertion,
    // because a failing ASSERT returns at once and would leave them running.
    writeFile(kState + "/release-attach", "");
    const int status = waitChild(program);
    if (display) XCloseDisplay(display);
    kill(server, SIGTERM);
    waitChild(server);
    reapChildren();

    ASSERT_NE(display, nullptr) << readFile(serverLog);
    EXPECT_TRUE(shown) << readFile(errors);
    EXPECT_EQ(status, 0) << readFile(errors);
    EXPECT_EQ(completeVersion(kAppPath), kNew);
}

} // namespace
