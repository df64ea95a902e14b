/*
 * Runs the work on a detached thread and waits on a promise that the thread co-owns, so that work
 * ending after the caller timed out can still set it.
 */
#include "support/bounded.h"

#include <future>
#include <memory>
#include <thread>

namespace testing_support {

bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work = std::move(work)] {
        try {
            work();
        } catch (...) {
        }
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace testing_support
