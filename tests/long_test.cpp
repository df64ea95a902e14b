// waitqueue at the edge of its counts: as many values as an int counts, in a
// queue of char. Each test needs about 2.2 GB, so these run apart from the
// default suite (CTest label `long`), under a memory limit in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "queue/waitqueue.h"
#include "support/repeat.h"

namespace {

using namespace std::chrono_literals;
using testing_support::repeatIterator;
using clk = std::chrono::steady_clock;

constexpr int intMax = std::numeric_limits<int>::max();
const char x = 'x';

TEST(WaitQueueAtIntMax, a_range_of_INT_MAX_values_fills_a_fresh_queue) {
    waitqueue<char> q;
    q.enQ(repeatIterator<char>(x, 0), repeatIterator<char>(x, intMax));
    EXPECT_EQ(q.size(), intMax);
    char out = 0;
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out, 'x');
    EXPECT_TRUE(q.tryEnQ('y'));
    EXPECT_FALSE(q.tryEnQ('z')) << "an unbounded queue took more than INT_MAX values";
}

// An unbounded queue's producers wait too: for a range that does not fit in
// what is left below INT_MAX. A take that makes room must wake it.
TEST(WaitQueueAtIntMax, a_range_producer_of_an_unbounded_queue_is_woken_by_the_take_that_makes_room) {
    constexpr int queued = 2048;
    waitqueue<char> q;
    for (int i = 0; i < queued; ++i) q.enQ('a');
    const int length = intMax - queued + 1;  // one more than the room
    std::atomic<int> outcome{0};             // 1 queued, 2 ended by close
    std::thread producer([&] {
        try {
            q.enQ(repeatIterator<char>(x, 0), repeatIterator<char>(x, length));
            outcome = 1;
        } catch (const queueclosed&) {
            outcome = 2;
        }
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(outcome, 0) << "a range longer than the room got in";
    EXPECT_EQ(q.size(), queued);
    char out = 0;
    ASSERT_TRUE(q.tryDeQ(out));
    const clk::time_point limit = clk::now() + 60s;
    while (outcome == 0 && clk::now() < limit) std::this_thread::sleep_for(1ms);
    q.close();
    producer.join();
    EXPECT_EQ(outcome, 1) << "the producer slept on with room for its range";
    EXPECT_EQ(q.size(), queued - 1 + length);
}

// The room given back can pass what an int counts: it is reported as INT_MAX.
TEST(WaitQueueAtIntMax, trimPool_after_reserving_INT_MAX_reports_INT_MAX) {
    waitqueue<char> q;
    q.reserve(intMax);
    EXPECT_EQ(q.trimPool(0), intMax);
    EXPECT_EQ(q.trimPool(0), 0);
}

}  // namespace
