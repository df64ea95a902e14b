// testing_support::finishesWithin (support/bounded.h), which every test that
// waits for another thread relies on to fail instead of hanging: a work that
// ends is reported as ended, also when the threads of earlier works ended
// just before its own was made.
#include "support/bounded.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Round after round, the threads of a test that waits for two things in
// turn: a thread of the test's own, a bounded wait for a work that ends at
// once, then one whose work joins the test's thread. Each work ends, so each
// wait must say so. When finishesWithin detached every work's thread, the
// Windows builds, 32- and 64-bit, under Wine on one core got stuck in the
// second wait of an early round (its thread spun for ever in winpthreads,
// its record read as all zero) in nearly every run.
TEST(FinishesWithin, reports_each_work_that_ended_round_after_round) {
    constexpr int rounds = 100;
    for (int r = 0; r < rounds; ++r) {
        auto go = std::make_shared<std::atomic<bool>>(false);
        auto* own = new std::thread([go] {
            while (!go->load()) std::this_thread::yield();
        });
        const bool first = testing_support::finishesWithin(10s, [] {});
        go->store(true);
        ASSERT_TRUE(first) << "round " << r << ": a work that did nothing was not seen to end";
        // On a failure the test's thread is left, joinable and leaked, to
        // whichever work still joins it.
        ASSERT_TRUE(testing_support::finishesWithin(10s, [own] { own->join(); }))
            << "round " << r << ": a work that joined an ended thread was not seen to end";
        delete own;
    }
}

}  // namespace
