#pragma once

#include <string>

#include "platform/macos/Application.hpp"
#include "platform/macos/FileManager.hpp"

class UpdaterAppDelegate : public macos::ApplicationDelegate {
public:
    explicit UpdaterAppDelegate(macos::FileManager& fileManager = macos::FileManager::defaultManager());

    macos::Window* window() const;
    void setWindow(macos::Window* window);

    void applicationDidFinishLaunching() override;
    bool connectOutlet(const std::string& name, macos::Object* object) override;

    // The update sequence, on the worker thread. It ends the application with the
    // exit status: 0 when the new version is in place, 1 when not, 2 on a bad
    // command line.
    void _extractDMG();

    macos::ProgressIndicator* progressBar = nullptr;

private:
    struct Attempt {
        std::string mountPoint;
        bool mountPointMade = false; // by this run, so it may go afterwards
        bool mounted = false;
        std::string reason; // why the new version is not in place
    };

    // What an interrupted run left: stale copies go, a lone backup comes back.
    void recover(const std::string& appPath, const std::string& installFolder);
    // Steps up to the launch; returns whether the new version is in place.
    bool install(const std::string& diskImage, const std::string& appPath, const std::string& installFolder,
                 Attempt& attempt);
    // The disk image attached at a mount point named by unique; false with the
    // reason when not.
    bool attach(const std::string& diskImage, const std::string& unique, Attempt& attempt);
    // Whether the new application may replace the one at appPath: whole inside its
    // own folder and signed by whoever signed the installed one.
    bool mayInstall(const std::string& newApp, const std::string& appPath, std::string& reason);
    // Copies newApp to staging and renames it into place, the installed application
    // moved to backup first; false with the reason at the first step that fails,
    // with backupMade telling whether it was moved. Staging is the caller's to remove.
    bool placeCopy(const std::string& newApp, const std::string& staging, const std::string& appPath,
                   const std::string& backup, const std::string& installFolder, bool& backupMade, std::string& reason);
    // Out of the way by a rename first, so a removal cut short leaves no part of
    // it under its name.
    void discard(const std::string& path, const std::string& installFolder);
    void postProgress(bool start);

    macos::Window* window_ = nullptr;
    macos::FileManager& fileManager_;
};
