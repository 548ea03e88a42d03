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
    // Steps up to the launch; returns whether the new version is in place.
    bool install(const std::string& diskImage, const std::string& appPath, const std::string& installFolder,
                 bool& mounted, std::string& mountPoint, std::string& reason);
    void postProgress(bool start);

    macos::Window* window_ = nullptr;
    macos::FileManager& fileManager_;
};
