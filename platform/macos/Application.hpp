// Stand-in for the macOS application object, its main-thread event loop and the
// interface objects (window, progress indicator) loaded from the interface file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace macos {

// Base of every object an interface file can connect to an outlet.
class Object {
public:
    virtual ~Object() = default;
};

class Window : public Object {
public:
    virtual std::string title() const = 0;
};

// Indeterminate-capable progress indicator. Every call belongs on the main thread.
class ProgressIndicator : public Object {
public:
    void setIndeterminate(bool indeterminate);
    bool isIndeterminate() const { return indeterminate_; }
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }

protected:
    virtual void indeterminateChanged() {}
    virtual void animationChanged() {}

private:
    bool indeterminate_ = false;
    bool animating_ = false;
};

// The main thread's loop: runs posted work in the order it was posted.
class RunLoop {
public:
    virtual ~RunLoop() = default;
    // Any thread; queues the work and returns at once.
    virtual void post(std::function<void()> work) = 0;
    // Main thread; returns after quit().
    virtual void run() = 0;
    // Main thread, from posted work.
    virtual void quit() = 0;
};

// A loop without any window system: a plain queue on the main thread.
std::unique_ptr<RunLoop> makeTerminalRunLoop();

class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() {}
    // Called once for each object of the interface file, by its id; returns
    // whether the delegate has an outlet of that name and type.
    virtual bool connectOutlet(const std::string& name, Object* object) {
        (void)name;
        (void)object;
        return false;
    }
};

class Application {
public:
    explicit Application(RunLoop& loop);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The application being run; only valid inside run().
    static Application& shared();

    // Tells the delegate that launching finished, runs the loop until terminate(),
    // waits for the detached threads to end and returns the exit status.
    int run(ApplicationDelegate& delegate);

    // Any thread; never waits.
    void performOnMainThread(std::function<void()> work);
    // Any thread: after the work posted so far, ends the loop; run() returns status.
    void terminate(int status);
    bool isMainThread() const;

private:
    RunLoop& loop_;
    std::thread::id mainThread_;
    int status_ = 0;
};

// The program's entry: records the arguments, loads the interface file that ships
// next to the program (a GTK window when a display is available, a one-line
// terminal indicator otherwise), connects its objects to the delegate's outlets
// and runs the application. Returns the exit status.
int applicationMain(int argc, char** argv, ApplicationDelegate& delegate,
                    const std::string& interfaceFileName = "MainMenu.ui");

} // namespace macos
