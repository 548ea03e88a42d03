#include "platform/macos/Application.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/macos/Interface.hpp"
#include "platform/macos/ProcessInfo.hpp"
#include "platform/macos/SystemLog.hpp"
#include "platform/macos/Thread.hpp"

namespace macos {

void ProgressIndicator::setIndeterminate(bool indeterminate) {
    // The virtual hooks fire only on a real change, so repeated calls do not notify again.
    if (indeterminate_ == indeterminate) return;
    indeterminate_ = indeterminate;
    indeterminateChanged();
}

void ProgressIndicator::startAnimation() {
    if (animating_) return;
    animating_ = true;
    animationChanged();
}

void ProgressIndicator::stopAnimation() {
    if (!animating_) return;
    animating_ = false;
    animationChanged();
}

namespace {
Application* sharedApplication = nullptr;
}

Application::Application(RunLoop& loop) : loop_(loop), mainThread_(std::this_thread::get_id()) {}

Application::~Application() {
    // Clears the global only if it still points here, so an Application being destroyed cannot
    // clear another one.
    if (sharedApplication == this) sharedApplication = nullptr;
}

Application& Application::shared() {
    if (sharedApplication == nullptr) throw std::logic_error("no application is running");
    return *sharedApplication;
}

int Application::run(ApplicationDelegate& delegate) {
    // Records the thread that runs the loop again, since that may not be the thread that
    // constructed the object.
    mainThread_ = std::this_thread::get_id();
    sharedApplication = this;
    delegate.applicationDidFinishLaunching();
    loop_.run();
    // shared() stays valid while run() waits for the threads.
    waitForDetachedThreads();
    sharedApplication = nullptr;
    return status_;
}

void Application::performOnMainThread(std::function<void()> work) {
    loop_.post(std::move(work));
}

void Application::terminate(int status) {
    // Posting rather than quitting at once lets earlier posted work run first, and status_ is
    // written on the loop's thread.
    loop_.post([this, status] {
        status_ = status;
        loop_.quit();
    });
}

bool Application::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

namespace {

std::string programFolder(const char* argv0) {
    char buffer[PATH_MAX];
    // readlink does not add a terminating null, so only the n bytes it returns are used; if it
    // fails, argv0 is used instead.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(argv0 ? argv0 : "");
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/opt/fw/bin/app" gives "/opt/fw/bin", "/app" gives "/", and a bare "app" has already given
    // ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

int applicationMain(int argc, char** argv, ApplicationDelegate& delegate, const std::string& interfaceFileName) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.emplace_back(argv[i] ? argv[i] : "");
    ProcessInfo::processInfo().setArguments(arguments);

    std::unique_ptr<InterfaceBackend> backend = makeGtkBackend();
    if (!backend) backend = makeTerminalBackend();

    std::string interfacePath = programFolder(argc > 0 ? argv[0] : nullptr) + "/" + interfaceFileName;
    // Outlets are connected before run(), so the delegate has them by
    // applicationDidFinishLaunching.
    for (auto& [name, object] : backend->load(interfacePath))
        delegate.connectOutlet(name, object);

    Application application(backend->loop());
    return application.run(delegate);
}

} // namespace macos
