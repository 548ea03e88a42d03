#include "platform/macos/Thread.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace macos {

namespace {
std::mutex liveMutex;
std::condition_variable liveChanged;
int liveThreads = 0;
}  // namespace

void detachNewThread(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(liveMutex);
    ++liveThreads;
  }
  std::thread([body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> lock(liveMutex);
    --liveThreads;
    liveChanged.notify_all();
  }).detach();
}

void waitForDetachedThreads() {
  std::unique_lock<std::mutex> lock(liveMutex);
  liveChanged.wait(lock, [] { return liveThreads == 0; });
}

}  // namespace macos
