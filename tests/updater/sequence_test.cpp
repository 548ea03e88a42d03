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
#include "tests/updater/support.hpp"
#include "updater/UpdaterAppDelegate.hpp"

namespace fs = std::filesystem;
using namespace updater_test;

namespace {

const std::string kSandbox = HVX_TEST_SANDBOX;
const std::string kBin = kSandbox + "/bin";
const std::string kState = kSandbox + "/state";
const std::string kVolumes = kSandbox + "/Volumes";
const std::string kInstall = kSandbox + "/My Apps";
const std::string kImages = kSandbox + "/images";
const std::string kAppPath = kInstall + "/Halvex Video.app";
const std::string kBackupPath = kInstall + "/Backup of Halvex Video.app";

constexpr int kOldBackup = 1, kInstalled = 2, kNew = 3;

void removeAll(const fs::path& path) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(path, ignored)))
        for (const auto& entry : fs::recursive_directory_iterator(path, ignored))
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) chmod(entry.path().c_str(), 0755);
    chmod(path.c_str(), 0755);
    fs::remove_all(path, ignored);
}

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

// Which version is complete at path: 0 for nothing or a partial bundle.
int completeVersion(const std::string& path) {
    Tree tree = snapshot(path);
    for (int version : {kOldBackup, kInstalled, kNew})
        if (tree == bundleTree(version)) return version;
    return 0;
}

enum class Image { Good, Unsigned, Garbage, WithoutApp };

std::string makeImage(Image kind) {
    const std::string image = kImages + "/Halvex Video 3.0.dmg";
    if (kind == Image::Garbage) {
        writeFile(image, "this is not a disk image\n");
        return image;
    }
    const std::string content = kSandbox + "/image-content";
    removeAll(content);
    fs::create_directories(content);
    if (kind == Image::WithoutApp) {
        writeFile(content + "/Read Me.txt", "nothing here\n");
    } else {
        makeBundle(content + "/Halvex Video.app", kNew, kind == Image::Good);
    }
    fs::create_directories(kImages);
    EXPECT_TRUE(macos::runCommand("/usr/bin/tar", {"-cf", image, "-C", content, "."}, "/", "").has_value());
    return image;
}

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

    std::set<int> failMoves;
    int failCopy = 0;
    bool copyStopsHalfway = false;
    bool mountPointTaken = false;
    bool guardInvariant = false;
    std::vector<std::string> violations;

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
        if (failMoves.count(++moves_)) {
            ok = injected(error, "injected move failure");
        } else {
            ok = FileManager::moveItemAtPath(from, to, error);
        }
        changed("move " + from + " -> " + to, ok);
        return ok;
    }
    bool copyItemAtPath(const std::string& from, const std::string& to, macos::Error* error) override {
        bool ok;
        if (++copies_ != failCopy) {
            ok = FileManager::copyItemAtPath(from, to, error);
        } else if (copyStopsHalfway) {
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
        if (error) *error = {EIO, text};
        return false;
    }
    void changed(const std::string& what, bool ok) {
        events_.add(what + (ok ? "" : " (failed)"));
        if (guardInvariant && completeVersion(kAppPath) == 0 && completeVersion(kBackupPath) == 0)
            violations.push_back("no complete application after: " + what);
    }

    Events& events_;
    int moves_ = 0;
    int copies_ = 0;
};

class UpdaterSequence : public ::testing::Test {
protected:
    void SetUp() override {
        // Tools the program under test starts and leaves running become our children,
        // so every test can wait for all of them before the next one begins.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        for (const char* folder : {"state", "Volumes", "My Apps", "images", "image-content"})
            removeAll(kSandbox + "/" + folder);
        fs::create_directories(kState);
        fs::create_directories(kInstall);
    }

    int run(const std::vector<std::string>& arguments) {
        macos::ProcessInfo::processInfo().setArguments(arguments);
        UpdaterAppDelegate delegate(files);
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

std::string mountPointOf(const std::vector<Call>& calls) {
    for (const auto& c : calls)
        if (c.tool == "hdiutil" && c.args.size() >= 4) return c.args[3];
    return "";
}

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
    std::vector<const char*> waited; // "attach", "codesign" in order
    bool detach;
    const char* logged;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class UpdaterScenario : public UpdaterSequence, public ::testing::WithParamInterface<Row> {};

TEST_P(UpdaterScenario, LeavesOneCompleteApplicationAndRunsExactlyTheExpectedTools) {
    const Row& row = GetParam();
    const std::string image = makeImage(row.image);
    if (row.installed) makeBundle(kAppPath, row.installed);
    if (row.oldBackup) makeBundle(kBackupPath, row.oldBackup);
    if (row.volumesUnusable) writeFile(kVolumes, "a file where the volumes folder should be\n");
    files.failMoves = row.failMoves;
    files.failCopy = row.failCopy;
    files.copyStopsHalfway = row.copyStopsHalfway;
    files.mountPointTaken = row.mountPointTaken;
    files.guardInvariant = row.installed || row.oldBackup;

    const int status = run({"/Applications/Updater.app/Contents/MacOS/updater", image, kInstall});

    EXPECT_EQ(status, row.status);
    EXPECT_EQ(completeVersion(kAppPath), row.appAfter);
    EXPECT_EQ(completeVersion(kBackupPath), row.backupAfter);
    EXPECT_EQ(fs::exists(fs::symlink_status(kAppPath)), row.appAfter != 0) << "only complete bundles remain";
    EXPECT_EQ(fs::exists(fs::symlink_status(kBackupPath)), row.backupAfter != 0);
    for (const auto& entry : fs::directory_iterator(kInstall))
        EXPECT_TRUE(entry.path() == kAppPath || entry.path() == kBackupPath) << "left behind: " << entry.path();
    EXPECT_EQ(files.violations, std::vector<std::string>());

    // Commands: the waited ones in order, then open and (after an attach) detach.
    const std::vector<Call> calls = recordedCalls();
    const std::string mountPoint = mountPointOf(calls);
    if (!row.waited.empty()) {
        EXPECT_EQ(mountPoint.substr(0, kVolumes.size() + 1), kVolumes + "/");
        EXPECT_TRUE(isUuid(mountPoint.substr(std::min(mountPoint.size(), kVolumes.size() + 1)))) << mountPoint;
    }
    std::vector<Call> expected;
    for (const char* step : row.waited) {
        if (std::string(step) == "attach") {
            expected.push_back(
                {"hdiutil", "/", "7965730a", {"attach", image, "-mountpoint", mountPoint, "-nobrowse", "-noautoopen"}});
        } else {
            expected.push_back(
                {"codesign", "/", "", {"--verify", "--deep", "--strict", mountPoint + "/Halvex Video.app"}});
        }
    }
    std::vector<Call> launched{{"open", fs::current_path().string(), "", {kAppPath}}};
    if (row.detach) launched.push_back({"hdiutil", fs::current_path().string(), "", {"detach", mountPoint, "-force"}});
    std::sort(launched.begin(), launched.end());
    ASSERT_EQ(calls.size(), expected.size() + launched.size()) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::vector<Call>(calls.begin(), calls.begin() + expected.size()), expected);
    std::vector<Call> launchedCalls(calls.begin() + expected.size(), calls.end());
    std::sort(launchedCalls.begin(), launchedCalls.end());
    EXPECT_EQ(launchedCalls, launched);

    // Progress: started once and stopped once on the main thread, the stop after all file work.
    const std::vector<std::string> all = events.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(std::count(all.begin(), all.end(), "progress start on main, indeterminate"), 1)
        << ::testing::PrintToString(all);
    EXPECT_EQ(all.back(), "progress stop on main, indeterminate") << ::testing::PrintToString(all);

    // One outcome line, and the details the row names.
    const bool succeeded = row.status == 0;
    EXPECT_NE(log.find(succeeded ? "Update succeeded: " : "Update failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find(succeeded ? "Update failed: " : "Update succeeded: "), std::string::npos) << log;
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
}

const std::vector<const char*> kNone{};
const std::vector<const char*> kAttach{"attach"};
const std::vector<const char*> kVerified{"attach", "codesign"};

INSTANTIATE_TEST_SUITE_P(Table, UpdaterScenario,
                         ::testing::Values(Row{"AttachFails",
                                               Image::Garbage,
                                               kInstalled,
                                               0,
                                               false,
                                               false,
                                               {},
                                               0,
                                               false,
                                               1,
                                               kInstalled,
                                               0,
                                               kAttach,
                                               false,
                                               "could not attach the disk image"},
                                           Row{"SignatureCheckFails",
                                               Image::Unsigned,
                                               kInstalled,
                                               kOldBackup,
                                               false,
                                               false,
                                               {},
                                               0,
                                               false,
                                               1,
                                               kInstalled,
                                               kOldBackup,
                                               kVerified,
                                               true,
                                               "code signature"},
                                           Row{"ImageWithoutApplication",
                                               Image::WithoutApp,
                                               kInstalled,
                                               0,
                                               false,
                                               false,
                                               {},
                                               0,
                                               false,
                                               1,
                                               kInstalled,
                                               0,
                                               kAttach,
                                               true,
                                               "holds no \"Halvex Video.app\""},
                                           Row{"MountPointExists",
                                               Image::Good,
                                               kInstalled,
                                               0,
                                               true,
                                               false,
                                               {},
                                               0,
                                               false,
                                               1,
                                               kInstalled,
                                               0,
                                               kNone,
                                               false,
                                               "exists already"},
                                           Row{"MountPointCannotBeCreated",
                                               Image::Good,
                                               kInstalled,
                                               0,
                                               false,
                                               true,
                                               {},
                                               0,
                                               false,
                                               1,
                                               kInstalled,
                                               0,
                                               kNone,
                                               false,
                                               "could not create the mount point"},
                                           Row{"NoInstalledApplication",
                                               Image::Good,
                                               0,
                                               0,
                                               false,
                                               false,
                                               {},
                                               0,
                                               false,
                                               0,
                                               kNew,
                                               0,
                                               kVerified,
                                               true,
                                               "Update succeeded"},
                                           Row{"OldBackupIsReplacedThenRemoved",
                                               Image::Good,
                                               kInstalled,
                                               kOldBackup,
                                               false,
                                               false,
                                               {},
                                               0,
                                               false,
                                               0,
                                               kNew,
                                               0,
                                               kVerified,
                                               true,
                                               "Update succeeded"},
                                           Row{"OnlyTheBackupSurvivesAFailedCopy",
                                               Image::Good,
                                               0,
                                               kOldBackup,
                                               false,
                                               false,
                                               {},
                                               1,
                                               false,
                                               1,
                                               0,
                                               kOldBackup,
                                               kVerified,
                                               true,
                                               "injected copy failure"},
                                           Row{"OnlyTheBackupIsRemovedOnceTheNewOneIsIn",
                                               Image::Good,
                                               0,
                                               kOldBackup,
                                               false,
                                               false,
                                               {},
                                               0,
                                               false,
                                               0,
                                               kNew,
                                               0,
                                               kVerified,
                                               true,
                                               "Update succeeded"},
                                           Row{"MoveAsideFails",
                                               Image::Good,
                                               kInstalled,
                                               0,
                                               false,
                                               false,
                                               {1},
                                               0,
                                               false,
                                               1,
                                               kInstalled,
                                               0,
                                               kVerified,
                                               true,
                                               "injected move failure"},
                                           Row{"CopyFails",
                                               Image::Good,
                                               kInstalled,
                                               kOldBackup,
                                               false,
                                               false,
                                               {},
                                               1,
                                               false,
                                               1,
                                               kInstalled,
                                               kOldBackup,
                                               kVerified,
                                               true,
                                               "injected copy failure"},
                                           Row{"CopyStopsHalfWay",
                                               Image::Good,
                                               kInstalled,
                                               0,
                                               false,
                                               false,
                                               {},
                                               1,
                                               true,
                                               1,
                                               kInstalled,
                                               0,
                                               kVerified,
                                               true,
                                               "no space left"},
                                           Row{"MoveIntoPlaceFailsAndTheBackupIsRestored",
                                               Image::Good,
                                               kInstalled,
                                               0,
                                               false,
                                               false,
                                               {2},
                                               0,
                                               false,
                                               1,
                                               kInstalled,
                                               0,
                                               kVerified,
                                               true,
                                               "the previous application was restored"},
                                           Row{"RestoreFailsAndTheBackupStays",
                                               Image::Good,
                                               kInstalled,
                                               0,
                                               false,
                                               false,
                                               {2, 3},
                                               0,
                                               false,
                                               1,
                                               0,
                                               kInstalled,
                                               kVerified,
                                               true,
                                               "Could not restore the previous application"},
                                           Row{"Success",
                                               Image::Good,
                                               kInstalled,
                                               0,
                                               false,
                                               false,
                                               {},
                                               0,
                                               false,
                                               0,
                                               kNew,
                                               0,
                                               kVerified,
                                               true,
                                               "Update succeeded"}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Command lines the updater must refuse before it touches anything.
TEST_F(UpdaterSequence, RefusesBadCommandLines) {
    const std::string image = makeImage(Image::Good);
    fs::create_directories(kSandbox + "/images/folder.dmg");
    writeFile(kSandbox + "/not a folder", "x");
    makeBundle(kAppPath, kInstalled);
    struct Case {
        std::vector<std::string> arguments;
        int status;
        bool opensTheApplication;
        const char* logged;
    } cases[] = {
        {{"updater"}, 2, false, "usage: updater"},
        {{"updater", image}, 2, false, "usage: updater"},
        {{"updater", "images/x.dmg", kInstall}, 1, true, "is not an absolute path to an existing file"},
        {{"updater", "-mountpoint", kInstall}, 1, true, "is not an absolute path to an existing file"},
        {{"updater", kSandbox + "/images/missing.dmg", kInstall},
         1,
         true,
         "is not an absolute path to an existing file"},
        {{"updater", kSandbox + "/images/folder.dmg", kInstall},
         1,
         true,
         "is not an absolute path to an existing file"},
        {{"updater", image, "My Apps"}, 1, false, "is not an absolute path to an existing folder"},
        {{"updater", image, kSandbox + "/missing"}, 1, false, "is not an absolute path to an existing folder"},
        {{"updater", image, kSandbox + "/not a folder"}, 1, false, "is not an absolute path to an existing folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        removeAll(kState);
        fs::create_directories(kState);
        EXPECT_EQ(run(c.arguments), c.status);
        EXPECT_EQ(completeVersion(kAppPath), kInstalled);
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
    EXPECT_EQ(waitChild(startChild(HVX_TEST_UPDATER, {image, kInstall}, {"PATH=/usr/bin:/bin"}, errors)), 0);
    reapChildren();
    EXPECT_EQ(completeVersion(kAppPath), kNew);
    EXPECT_FALSE(fs::exists(fs::symlink_status(kBackupPath)));
    const std::string text = readFile(errors);
    EXPECT_NE(text.find("Halvex Video Updater ..."), std::string::npos) << text;
    EXPECT_NE(text.find("Update succeeded: "), std::string::npos) << text;

    EXPECT_EQ(waitChild(startChild(HVX_TEST_UPDATER, {image}, {"PATH=/usr/bin:/bin"}, errors)), 2);
    reapChildren();
    EXPECT_EQ(recordedCalls().size(), 4u) << "attach, codesign, open and detach of the first run; none of the second";
    EXPECT_EQ(completeVersion(kAppPath), kNew);
}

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
    if (access(HVX_TEST_XVFB, X_OK) != 0) GTEST_SKIP() << HVX_TEST_XVFB << " is not installed";
    const std::string image = makeImage(Image::Good);
    makeBundle(kAppPath, kInstalled);

    // Xvfb picks a free display and writes its number to the descriptor we give it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string serverLog = kState + "/xvfb.log";
    pid_t server = -1;
    {
        std::vector<std::string> args{"-displayfd", std::to_string(ready[1]), "-nolisten", "tcp", "-screen", "0",
                                      "800x600x24"};
        std::vector<char*> argv{const_cast<char*>(HVX_TEST_XVFB)};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        ASSERT_EQ(posix_spawn(&server, HVX_TEST_XVFB, &actions, nullptr, argv.data(), envp), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    close(ready[1]);
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    ASSERT_FALSE(number.empty()) << readFile(serverLog);
    const std::string displayName = ":" + number;

    writeFile(kState + "/hold-attach", "");
    const std::string errors = kState + "/program.log";
    pid_t program = startChild(HVX_TEST_UPDATER, {image, kInstall},
                               {"PATH=/usr/bin:/bin", "DISPLAY=" + displayName, "ASAN_OPTIONS=detect_leaks=0",
                                "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"},
                               errors);

    Display* display = XOpenDisplay(displayName.c_str());
    bool shown = false;
    if (display) {
        for (int i = 0; i < 400 && !shown; ++i) {
            shown = windowShown(display, "Halvex Video Updater");
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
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
