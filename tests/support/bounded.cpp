#include "support/bounded.h"

#include <future>
#include <memory>
#include <thread>

namespace testing_support {

// The work's thread stays joinable, and is joined once the work has
// reported; only a thread still running at the limit is detached. The Windows
// builds link mingw-w64's winpthreads, and under Wine a detached thread that
// ends while the next thread is being made can leave that thread a pthread
// record that reads all zero: its keys' spin lock reads as taken, and the
// thread's first pthread_getspecific (std::promise::set_value's call_once
// reaches one) spins for ever. The work had ended, yet the wait ran out, and
// a test that waited on two works in turn failed in nearly every run on one
// core, 32- and 64-bit (tests/bounded_test.cpp). A joined thread's record is
// given back by its joiner, after the thread has ended.
bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread worker([done, work = std::move(work)] {
        try {
            work();
        } catch (...) {
        }
        done->set_value();
    });
    const bool ended = finished.wait_for(limit) == std::future_status::ready;
    if (ended)
        worker.join();
    else
        worker.detach();
    return ended;
}

}  // namespace testing_support
