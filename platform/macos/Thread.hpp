// Stand-in for detached threads. The application waits for them after its loop
// ends, so a thread that ends the process may finish its last step cleanly.
#pragma once

#include <functional>

namespace macos {

// Returns whether the thread started.
bool detachNewThread(std::function<void()> body);

// Blocks until every thread started by detachNewThread has returned.
void waitForDetachedThreads();

} // namespace macos
