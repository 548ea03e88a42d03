/*
 * Runs an Application on a terminal run loop with a delegate whose launch starts a worker thread.
 * The worker posts 1000 numbered closures to the main thread, asks to end with status 7 and keeps
 * running briefly after that. The test checks that run() returns that status only once the worker
 * has ended, that each closure ran on the main thread in posting order, and that shared() throws
 * once run() has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/macos/Application.hpp"
#include "platform/macos/Thread.hpp"

namespace {

// A worker posts work and then ends the application, as the updater does.
class PostingDelegate : public macos::ApplicationDelegate {
public:
    void applicationDidFinishLaunching() override {
        launchedOnMain = macos::Application::shared().isMainThread();
        macos::detachNewThread([this] {
            macos::Application& app = macos::Application::shared();
            for (int i = 0; i < 1000; ++i)
                app.performOnMainThread([this, i, &app] {
                    if (!app.isMainThread()) offMain = true;
                    order.push_back(i);
                });
            app.terminate(7);
            // Still running after asking to end: run() must wait for this thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            workerDone = true;
        });
    }

    bool launchedOnMain = false;
    bool offMain = false;
    std::vector<int> order;
    // Atomic because the worker sets it while the test thread reads it after run().
    std::atomic<bool> workerDone{false};
};

TEST(Application, RunsPostedWorkInOrderOnTheMainThreadAndEndsWithTheStatus) {
    std::unique_ptr<macos::RunLoop> loop = macos::makeTerminalRunLoop();
    macos::Application app(*loop);
    PostingDelegate delegate;
    EXPECT_EQ(app.run(delegate), 7);
    EXPECT_TRUE(delegate.launchedOnMain);
    EXPECT_FALSE(delegate.offMain);
    EXPECT_TRUE(delegate.workerDone);
    ASSERT_EQ(delegate.order.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(delegate.order[i], i);
    EXPECT_THROW(macos::Application::shared(), std::logic_error);
}

} // namespace
