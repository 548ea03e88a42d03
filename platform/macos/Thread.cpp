/*
 * Keeps one counter of running detached threads, guarded by a mutex and paired with a condition
 * variable, so waitForDetachedThreads can block until it reaches zero. A thread lowers the counter
 * and wakes waiters only after its body has returned. A start that throws takes its count back.
 */
#include "platform/macos/Thread.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace macos {

namespace {
std::mutex liveMutex;
std::condition_variable liveChanged;
int liveThreads = 0;
} // namespace

bool detachNewThread(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> lock(liveMutex);
        // Counted before the thread exists, so a wait that begins before the new thread runs still
        // waits for it.
        ++liveThreads;
    }
    try {
        std::thread([body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> lock(liveMutex);
            --liveThreads;
            liveChanged.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(liveMutex);
        --liveThreads;
        return false;
    }
    return true;
}

void waitForDetachedThreads() {
    std::unique_lock<std::mutex> lock(liveMutex);
    liveChanged.wait(lock, [] { return liveThreads == 0; });
}

} // namespace macos
