// finishesWithin: runs a piece of work on its own thread and waits for it for a
// bounded time, so that a lock left held fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <functional>

namespace testing_support {

// True if work returned (or raised) within limit; its thread has then ended
// and been joined. Otherwise the thread is left running, detached: the
// caller's test has failed, and it must keep alive whatever the work uses
// (leak it) rather than destroy it under the thread.
bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> work);

}  // namespace testing_support
