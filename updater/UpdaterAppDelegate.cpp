#include "updater/UpdaterAppDelegate.hpp"

#include "platform/macos/Command.hpp"
#include "platform/macos/ProcessInfo.hpp"
#include "platform/macos/SystemLog.hpp"
#include "platform/macos/Thread.hpp"

#if !defined(HVX_UPDATER_HDIUTIL) || !defined(HVX_UPDATER_OPEN) || !defined(HVX_UPDATER_CODESIGN) ||                   \
    !defined(HVX_UPDATER_VOLUMES)
#error "the build sets the tool paths and the volumes folder"
#endif

using macos::Application;
using macos::Error;
using macos::joinPath;
using macos::systemLog;

namespace {

const char* const kHdiutil = HVX_UPDATER_HDIUTIL;
const char* const kOpen = HVX_UPDATER_OPEN;
const char* const kCodesign = HVX_UPDATER_CODESIGN;
const char* const kVolumes = HVX_UPDATER_VOLUMES;

const char* const kApplicationName = "Halvex Video.app";
const char* const kBackupName = "Backup of Halvex Video.app";
const std::string kUnchanged = "; the installed application is unchanged";

// Absolute paths only: nothing from the command line depends on the working
// folder, and no path can be taken for an option of a tool.
bool isAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::string quoted(const std::string& path) {
    return "\"" + path + "\"";
}

} // namespace

UpdaterAppDelegate::UpdaterAppDelegate(macos::FileManager& fileManager) : fileManager_(fileManager) {}

macos::Window* UpdaterAppDelegate::window() const {
    return window_;
}

void UpdaterAppDelegate::setWindow(macos::Window* window) {
    window_ = window;
}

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
    if (!macos::detachNewThread([this] { _extractDMG(); })) {
        systemLog("Update failed: could not start the worker thread; nothing changed");
        Application::shared().terminate(1);
    }
}

void UpdaterAppDelegate::postProgress(bool start) {
    macos::ProgressIndicator* bar = progressBar;
    if (!bar) return;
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
    if (arguments.size() < 3) {
        systemLog("usage: updater <disk image> <installation folder>; nothing changed");
        Application::shared().terminate(2);
        return;
    }
    diskImage = arguments[1];
    installFolder = arguments[2];

    const std::string appPath = joinPath(installFolder, kApplicationName);
    postProgress(true);

    bool isFolder = false;
    if (!isAbsolute(installFolder) || !fileManager_.fileExistsAtPath(installFolder, &isFolder) || !isFolder) {
        systemLog("Update failed: the installation folder " + quoted(installFolder) +
                  " is not an absolute path to an existing folder; nothing changed");
        postProgress(false);
        Application::shared().terminate(1);
        return;
    }

    bool mounted = false;
    std::string mountPoint;
    std::string reason;
    const bool installed = install(diskImage, appPath, installFolder, mounted, mountPoint, reason);

    // The application expects to come back, new version or not.
    macos::launchCommand(kOpen, {appPath});
    if (mounted) macos::launchCommand(kHdiutil, {"detach", mountPoint, "-force"});

    postProgress(false);
    if (installed) {
        systemLog("Update succeeded: the new version is installed at " + quoted(appPath));
    } else {
        systemLog("Update failed: " + reason);
    }
    Application::shared().terminate(installed ? 0 : 1);
}

bool UpdaterAppDelegate::install(const std::string& diskImage, const std::string& appPath,
                                 const std::string& installFolder, bool& mounted, std::string& mountPoint,
                                 std::string& reason) {
    macos::FileManager& files = fileManager_;
    bool isFolder = false;
    if (!isAbsolute(diskImage) || !files.fileExistsAtPath(diskImage, &isFolder) || isFolder) {
        reason = "the disk image " + quoted(diskImage) + " is not an absolute path to an existing file" + kUnchanged;
        return false;
    }

    const std::string unique = macos::ProcessInfo::processInfo().globallyUniqueString();
    mountPoint = joinPath(kVolumes, unique);
    if (files.fileExistsAtPath(mountPoint)) {
        reason = "the mount point " + quoted(mountPoint) + " exists already" + kUnchanged;
        return false;
    }
    files.createDirectoryAtPath(mountPoint, true, nullptr);
    if (!files.fileExistsAtPath(mountPoint)) {
        reason = "could not create the mount point " + quoted(mountPoint) + kUnchanged;
        return false;
    }

    // hdiutil verifies the image's checksums while attaching.
    if (!macos::runCommand(kHdiutil, {"attach", diskImage, "-mountpoint", mountPoint, "-nobrowse", "-noautoopen"}, "/",
                           "yes\n")) {
        reason = "could not attach the disk image " + quoted(diskImage) + kUnchanged;
        return false;
    }
    mounted = true;

    // Nothing is touched until the new application is known to be there and signed.
    const std::string newApp = joinPath(mountPoint, kApplicationName);
    if (!files.fileExistsAtPath(newApp, &isFolder) || !isFolder) {
        reason = "the disk image holds no " + quoted(kApplicationName) + kUnchanged;
        return false;
    }
    if (!macos::runCommand(kCodesign, {"--verify", "--deep", "--strict", newApp}, "/", "")) {
        reason = "the code signature of " + quoted(newApp) + " is not valid" + kUnchanged;
        return false;
    }

    // The copy goes to a sibling first and is renamed into place, so the
    // application path never holds a partial bundle.
    const std::string staging = joinPath(installFolder, ".Halvex Video.app.partial-" + unique);
    if (files.fileExistsAtPath(staging)) {
        reason = "the temporary copy " + quoted(staging) + " exists already" + kUnchanged;
        return false;
    }
    Error error;
    if (!files.copyItemAtPath(newApp, staging, &error)) {
        systemLog(error.localizedDescription);
        files.removeItemAtPath(staging, nullptr);
        reason = "could not copy the new application" + kUnchanged;
        return false;
    }

    const std::string backup = joinPath(installFolder, kBackupName);
    bool backupMade = false;
    if (files.fileExistsAtPath(appPath)) {
        // The installed application is complete, so an older backup may go. Without
        // an installed application an old backup is kept until the new one is in place.
        if (files.fileExistsAtPath(backup)) files.removeItemAtPath(backup, nullptr);
        if (!files.moveItemAtPath(appPath, backup, &error)) {
            systemLog(error.localizedDescription);
            files.removeItemAtPath(staging, nullptr);
            reason = "could not move the installed application aside" + kUnchanged;
            return false;
        }
        backupMade = true;
    }

    if (!files.moveItemAtPath(staging, appPath, &error)) {
        systemLog(error.localizedDescription);
        files.removeItemAtPath(staging, nullptr);
        reason = "could not move the new application into place";
        if (backupMade) {
            if (files.moveItemAtPath(backup, appPath, &error)) {
                reason += "; the previous application was restored";
            } else {
                systemLog("Could not restore the previous application from " + quoted(backup) + ": " +
                          error.localizedDescription);
                reason = "could not move the new application into place, and the previous application stays at " +
                         quoted(backup);
            }
        }
        return false;
    }

    if (files.fileExistsAtPath(backup)) files.removeItemAtPath(backup, nullptr);
    return true;
}
