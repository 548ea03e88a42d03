/*
 * Installs a new application bundle from a disk image, given absolute paths to the image and to
 * the installation folder. Launch starts a worker thread running _extractDMG. It first restores
 * any interrupted earlier update and then calls install. install attaches the image at a fresh
 * mount point, checks the bundle's links and code signature, copies the bundle to a staging
 * sibling, moves the installed application aside to a backup and renames the copy into place. An
 * Attempt records the mount point, whether it was made and mounted, and the failure reason, so the
 * cleanup afterwards undoes only what was done. The application is then launched, the image is
 * detached and the process exits with status 0, 1 or 2.
 */
#include "updater/UpdaterAppDelegate.hpp"

#include "platform/macos/Command.hpp"
#include "platform/macos/ProcessInfo.hpp"
#include "platform/macos/SystemLog.hpp"
#include "platform/macos/Thread.hpp"
#include "updater/BundleCheck.hpp"
#include "updater/CodeRequirement.hpp"

#if !defined(HVX_UPDATER_HDIUTIL) || !defined(HVX_UPDATER_OPEN) || !defined(HVX_UPDATER_CODESIGN) ||                   \
    !defined(HVX_UPDATER_VOLUMES)
#error "the build sets the tool paths and the volumes folder"
#endif

using macos::Application;
using macos::Error;
using macos::joinPath;
using macos::systemLog;

namespace {

// These values are fixed at build time; the #error above stops any build that leaves one of them
// undefined.
const char* const kHdiutil = HVX_UPDATER_HDIUTIL;
const char* const kOpen = HVX_UPDATER_OPEN;
const char* const kCodesign = HVX_UPDATER_CODESIGN;
const char* const kVolumes = HVX_UPDATER_VOLUMES;

const char* const kApplicationName = "Halvex Video.app";
const char* const kBackupName = "Backup of Halvex Video.app";
// Staging copies and discarded items get this prefix followed by a process unique string; recover
// removes only names of exactly that form.
const std::string kStagingPrefix = ".Halvex Video.app.partial-";
// Appended to a failure reason only when the installed application has not been moved or replaced.
const std::string kUnchanged = "; the installed application is unchanged";

// Absolute paths only: nothing from the command line depends on the working
// folder, and no path can be taken for an option of a tool.
bool isAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

// The unique strings of the process information: 8-4-4-4-12 hexadecimal digits.
bool isUniqueString(const std::string& text) {
    // For example, 8 hex digits, a dash, 4, a dash, 4, a dash, 4, a dash and 12 digits make 36
    // characters, with the dashes at indexes 8, 13, 18 and 23. Either letter case is accepted.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

// Each call takes a new unique string, so every discarded item gets its own name.
std::string stagingPath(const std::string& installFolder) {
    return joinPath(installFolder, kStagingPrefix + macos::ProcessInfo::processInfo().globallyUniqueString());
}

} // namespace

UpdaterAppDelegate::UpdaterAppDelegate(macos::FileManager& fileManager) : fileManager_(fileManager) {}

macos::Window* UpdaterAppDelegate::window() const {
    return window_;
}

void UpdaterAppDelegate::setWindow(macos::Window* window) {
    window_ = window;
}

// Returns whether name is a known outlet and object has its type; an object of the wrong type
// leaves the current outlet as it is.
bool UpdaterAppDelegate::connectOutlet(const std::string& name, macos::Object* object) {
    if (name == "window") {
        auto* window = dynamic_cast<macos::Window*>(object);
        if (window) setWindow(window);
        return window != nullptr;
    }
    if (name == "progressBar") {
        auto* bar = dynamic_cast<macos::ProgressIndicator*>(object);
        if (bar) progressBar = bar;
        return bar != nullptr;
    }
    return false;
}

void UpdaterAppDelegate::applicationDidFinishLaunching() {
    if (progressBar) progressBar->setIndeterminate(true);
    // The install runs on its own thread so the main thread stays free for the animation blocks
    // that postProgress posts. If no thread starts, the process exits with status 1 and nothing
    // has been touched.
    if (!macos::detachNewThread([this] { _extractDMG(); })) {
        systemLog("Update failed: could not start the worker thread; nothing changed");
        Application::shared().terminate(1);
    }
}

void UpdaterAppDelegate::postProgress(bool start) {
    macos::ProgressIndicator* bar = progressBar;
    if (!bar) return;
    // bar is captured by value, so the block never reads the delegate's field later.
    Application::shared().performOnMainThread([bar, start] {
        if (start) {
            bar->startAnimation();
        } else {
            bar->stopAnimation();
        }
    });
}

void UpdaterAppDelegate::_extractDMG() {
    std::string diskImage;
    std::string installFolder = "/Applications/";

    std::vector<std::string> arguments = macos::ProcessInfo::processInfo().arguments();
    // arguments[0] is the program. Fewer than two further arguments is a usage error, which exits
    // with status 2, as a relative path does.
    if (arguments.size() < 3) {
        systemLog("usage: updater <disk image> <installation folder>; nothing changed");
        Application::shared().terminate(2);
        return;
    }
    diskImage = arguments[1];
    installFolder = arguments[2];
    // A relative path is a wrong command line, refused before anything is touched.
    const bool imageRelative = !isAbsolute(diskImage);
    if (imageRelative || !isAbsolute(installFolder)) {
        systemLog(std::string("usage: updater <disk image> <installation folder>, both absolute paths; the ") +
                  (imageRelative ? "disk image " + quoted(diskImage) : "installation folder " + quoted(installFolder)) +
                  " is not one; nothing changed");
        Application::shared().terminate(2);
        return;
    }

    const std::string appPath = joinPath(installFolder, kApplicationName);
    postProgress(true);

    bool isFolder = false;
    // An absent path, or one naming a file, stops the update here, before recover or install
    // touches anything.
    if (!isAbsolute(installFolder) || !fileManager_.fileExistsAtPath(installFolder, &isFolder) || !isFolder) {
        systemLog("Update failed: the installation folder " + quoted(installFolder) +
                  " is not an absolute path to an existing folder; nothing changed");
        postProgress(false);
        Application::shared().terminate(1);
        return;
    }

    // recover runs first, so a backup left by an interrupted update is back at appPath before
    // install reads its requirement and moves it aside.
    recover(appPath, installFolder);
    Attempt attempt;
    // install fills attempt even when it fails, so the steps below know whether there is an image
    // to detach and a folder to remove.
    const bool installed = install(diskImage, appPath, installFolder, attempt);

    // The application expects to come back, new version or not.
    macos::launchCommand(kOpen, {appPath});
    // With nothing mounted there is nothing to detach, so detached starts true. Otherwise it holds
    // whether the forced detach ran successfully.
    bool detached = !attempt.mounted;
    if (attempt.mounted) {
        detached = macos::runCommand(kHdiutil, {"detach", attempt.mountPoint, "-force"}, "/", "").has_value();
        if (!detached) systemLog("Could not detach the disk image at " + quoted(attempt.mountPoint));
    }
    // Only an empty folder goes: whatever is still mounted there stays untouched.
    if (attempt.mountPointMade && detached) fileManager_.removeEmptyFolderAtPath(attempt.mountPoint, nullptr);

    postProgress(false);
    if (installed) {
        systemLog("Update succeeded: the new version is installed at " + quoted(appPath));
    } else {
        systemLog("Update failed: " + attempt.reason);
    }
    // install also returns true when the final folder sync fails and the backup is kept, so that
    // case exits with 0 as well.
    Application::shared().terminate(installed ? 0 : 1);
}

// First removes staging leftovers, then moves the backup back, but only when nothing at all is at
// appPath and the backup is a folder rather than a link or a file.
void UpdaterAppDelegate::recover(const std::string& appPath, const std::string& installFolder) {
    macos::FileManager& files = fileManager_;
    std::vector<std::string> names;
    // If the folder can't be listed, the removal step is skipped, but the restore below still
    // runs.
    if (files.contentsOfDirectoryAtPath(installFolder, names, nullptr)) {
        for (const auto& name : names) {
            // For example, ".Halvex Video.app.partial-" followed by a 36-character unique string
            // is removed, while ".Halvex Video.app.partial-old" stays.
            if (name.compare(0, kStagingPrefix.size(), kStagingPrefix) != 0 ||
                !isUniqueString(name.substr(kStagingPrefix.size())))
                continue;
            const std::string stale = joinPath(installFolder, name);
            // A failed removal is not logged; the item keeps its name, so a later run tries again.
            if (files.removeItemAtPath(stale, nullptr))
                systemLog("Removed " + quoted(stale) + ", left by an interrupted update");
        }
    }

    // A backup is only ever made by renaming a complete application, and it leaves
    // its name only by a rename, so a folder there is complete.
    const std::string backup = joinPath(installFolder, kBackupName);
    // Any item at appPath, even a link, leaves the backup where it is.
    if (files.typeOfItemAtPath(appPath) != macos::FileType::Absent ||
        files.typeOfItemAtPath(backup) != macos::FileType::Directory)
        return;
    Error error;
    if (files.moveItemAtPath(backup, appPath, &error)) {
        systemLog("Restored the previous application from " + quoted(backup) + " to " + quoted(appPath) +
                  ": an earlier update was interrupted");
    } else {
        systemLog("Could not restore the previous application from " + quoted(backup) + ": " +
                  error.localizedDescription);
    }
}

// The rename to a fresh staging name frees path at once. A removal that is cut short then leaves a
// staging leftover, which recover deletes, rather than a partly deleted item under path. If the
// rename fails, path is removed where it is.
void UpdaterAppDelegate::discard(const std::string& path, const std::string& installFolder) {
    const std::string away = stagingPath(installFolder);
    if (fileManager_.moveItemAtPath(path, away, nullptr)) {
        fileManager_.removeItemAtPath(away, nullptr);
    } else {
        fileManager_.removeItemAtPath(path, nullptr);
    }
}

// Returns true once the new application is at appPath; on false, attempt.reason says why and
// whether the installed application changed.
bool UpdaterAppDelegate::install(const std::string& diskImage, const std::string& appPath,
                                 const std::string& installFolder, Attempt& attempt) {
    macos::FileManager& files = fileManager_;
    std::string& reason = attempt.reason;
    // The same unique string names both the mount point and the staging copy of this run.
    const std::string unique = macos::ProcessInfo::processInfo().globallyUniqueString();
    if (!attach(diskImage, unique, attempt)) return false;
    // Nothing is touched until the new application may replace the installed one.
    const std::string newApp = joinPath(attempt.mountPoint, kApplicationName);
    if (!mayInstall(newApp, appPath, reason)) return false;

    // The copy goes to a sibling first and is renamed into place, so the
    // application path never holds a partial bundle.
    const std::string staging = joinPath(installFolder, kStagingPrefix + unique);
    if (files.fileExistsAtPath(staging)) {
        reason = "the temporary copy " + quoted(staging) + " exists already" + kUnchanged;
        return false;
    }
    const std::string backup = joinPath(installFolder, kBackupName);
    bool backupMade = false;
    if (!placeCopy(newApp, staging, appPath, backup, installFolder, backupMade, reason)) {
        // Whichever step stopped, the copy goes. Only the rename into place can
        // fail once the installed application is aside, so it comes back.
        files.removeItemAtPath(staging, nullptr);
        // Without a backup the installed application was never moved, or there was none, so
        // nothing needs to come back.
        if (!backupMade) return false;
        Error error;
        if (files.moveItemAtPath(backup, appPath, &error)) {
            reason += "; the previous application was restored";
        } else {
            systemLog("Could not restore the previous application from " + quoted(backup) + ": " +
                      error.localizedDescription);
            // The reason is replaced because the restore failed. appPath stays empty, so the next
            // run's recover moves the backup back.
            reason = "could not move the new application into place, and the previous application stays at " +
                     quoted(backup);
        }
        return false;
    }

    // The backup goes only once the new application's name is on the disk.
    Error error;
    // The new application is already in place here, so a failed sync still counts as installed.
    // The backup is only kept, and the next update's placeCopy discards it.
    if (!files.synchronizeItemAtPath(installFolder, false, &error)) {
        systemLog(error.localizedDescription + "; the previous application stays at " + quoted(backup));
        return true;
    }
    // No backup exists when there was no installed application to move aside.
    if (files.fileExistsAtPath(backup)) discard(backup, installFolder);
    return true;
}

// Makes a mount point named by unique under the volumes folder and attaches the image there.
// attempt.mountPointMade and attempt.mounted are set only as each step succeeds.
bool UpdaterAppDelegate::attach(const std::string& diskImage, const std::string& unique, Attempt& attempt) {
    macos::FileManager& files = fileManager_;
    std::string& reason = attempt.reason;
    bool isFolder = false;
    // An existing path that is a folder is refused, like a missing one.
    if (!isAbsolute(diskImage) || !files.fileExistsAtPath(diskImage, &isFolder) || isFolder) {
        reason = "the disk image " + quoted(diskImage) + " is not an absolute path to an existing file" + kUnchanged;
        return false;
    }

    // mountPoint is recorded before the checks, but mountPointMade stays false unless this call
    // made the folder, so the cleanup never removes a folder that already existed.
    const std::string mountPoint = attempt.mountPoint = joinPath(kVolumes, unique);
    if (files.fileExistsAtPath(mountPoint)) {
        reason = "the mount point " + quoted(mountPoint) + " exists already" + kUnchanged;
        return false;
    }
    // Success is judged by whether the folder exists afterwards.
    files.createDirectoryAtPath(mountPoint, true, nullptr);
    if (!files.fileExistsAtPath(mountPoint)) {
        reason = "could not create the mount point " + quoted(mountPoint) + kUnchanged;
        return false;
    }
    attempt.mountPointMade = true;

    // hdiutil verifies the image's checksums while attaching.
    if (!macos::runCommand(kHdiutil, {"attach", diskImage, "-mountpoint", mountPoint, "-nobrowse", "-noautoopen"}, "/",
                           "yes\n")) {
        reason = "could not attach the disk image " + quoted(diskImage) + kUnchanged;
        return false;
    }
    // Set only after a successful attach, so the detach runs only on an image this process
    // mounted.
    attempt.mounted = true;
    return true;
}

// A link at newApp passes the first check so that bundleProblem reports it as a link. Next, every
// link inside the bundle must stay inside it, and the signature must verify.
bool UpdaterAppDelegate::mayInstall(const std::string& newApp, const std::string& appPath, std::string& reason) {
    macos::FileManager& files = fileManager_;
    const macos::FileType type = files.typeOfItemAtPath(newApp);
    if (type != macos::FileType::Directory && type != macos::FileType::SymbolicLink) {
        reason = "the disk image holds no " + quoted(kApplicationName) + kUnchanged;
        return false;
    }
    const std::string problem = bundleProblem(files, newApp);
    if (!problem.empty()) {
        reason = problem + kUnchanged;
        return false;
    }
    std::string requirement;
    bool isFolder = false;
    // With no installed application folder there is no requirement, and the new bundle only needs
    // a valid signature. An installed folder whose requirement can't be read stops the update.
    if (files.fileExistsAtPath(appPath, &isFolder) && isFolder) {
        const auto shown = macos::runCommand(kCodesign, {"-d", "-r-", appPath}, "/", "");
        if (shown) requirement = designatedRequirement(*shown);
        if (requirement.empty()) {
            reason = "could not read the designated requirement of the installed application " + quoted(appPath) +
                     kUnchanged;
            return false;
        }
    }
    std::vector<std::string> verify{"--verify", "--deep", "--strict"};
    // The leading "=" makes codesign take the text as the requirement itself rather than as a file
    // path.
    if (!requirement.empty()) verify.insert(verify.end(), {"-R", "=" + requirement});
    verify.push_back(newApp);
    // An empty result from runCommand is treated as a failed verification.
    if (!macos::runCommand(kCodesign, verify, "/", "")) {
        reason =
            "the code signature of " + quoted(newApp) + " is not valid" +
            (requirement.empty()
                 ? ""
                 : " or does not satisfy the installed application's designated requirement " + quoted(requirement)) +
            kUnchanged;
        return false;
    }
    return true;
}

// Copies to staging, syncs it, moves any installed application to backup and renames staging to
// appPath. backupMade tells install whether the last step has something to undo.
bool UpdaterAppDelegate::placeCopy(const std::string& newApp, const std::string& staging, const std::string& appPath,
                                   const std::string& backup, const std::string& installFolder, bool& backupMade,
                                   std::string& reason) {
    macos::FileManager& files = fileManager_;
    Error error;
    if (!files.copyItemAtPath(newApp, staging, &error)) {
        systemLog(error.localizedDescription);
        reason = "could not copy the new application" + kUnchanged;
        return false;
    }
    // On the disk before the rename, or a power cut could leave empty files in place.
    if (!files.synchronizeItemAtPath(staging, true, &error) ||
        !files.synchronizeItemAtPath(installFolder, false, &error)) {
        systemLog(error.localizedDescription);
        reason = "could not write the new application to the disk" + kUnchanged;
        return false;
    }

    if (files.fileExistsAtPath(appPath)) {
        // The installed application is complete, so an older backup may go. Without
        // an installed application an old backup is kept until the new one is in place.
        if (files.fileExistsAtPath(backup)) discard(backup, installFolder);
        // From here on the installed application is at backup, and only the final rename can still
        // fail.
        if (!files.moveItemAtPath(appPath, backup, &error)) {
            systemLog(error.localizedDescription);
            reason = "could not move the installed application aside" + kUnchanged;
            return false;
        }
        backupMade = true;
    }

    // The reason has no unchanged suffix here because the installed application may already be
    // aside; install adds the outcome of restoring it.
    if (!files.moveItemAtPath(staging, appPath, &error)) {
        systemLog(error.localizedDescription);
        reason = "could not move the new application into place";
        return false;
    }
    return true;
}
