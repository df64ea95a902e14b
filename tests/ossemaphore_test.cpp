// ossemaphore: permits taken by wait, tryWait and waitUntil, and deadlines
// that have passed, however far back, that end a wait at once; a wait that
// runs out of time, and many sleepers and posters, every permit taken once.
#include "queue/ossemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/casename.h"

namespace {

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// The deadline is a function so that it is worked out when the test asks; a time stored at
// registration would be older by then.
struct pastDeadline {
    const char* name;
    clk::time_point (*when)();
};

void PrintTo(const pastDeadline& c, std::ostream* os) { *os << c.name; }

class OsSemaphorePastDeadline : public ::testing::TestWithParam<pastDeadline> {};

TEST_P(OsSemaphorePastDeadline, ends_the_wait_at_once_and_still_takes_a_permit_that_is_there) {
    ossemaphore s;
    const clk::time_point start = clk::now();
    // No permit exists yet, so only the deadline can end this wait.
    EXPECT_FALSE(s.waitUntil(GetParam().when()));
    EXPECT_LT(clk::now() - start, 1s) << "a passed deadline made the wait block";
    s.post(1);
    // An available permit wins over a passed deadline, and the tryWait after it shows that the
    // permit was really used up.
    EXPECT_TRUE(s.waitUntil(GetParam().when()));
    EXPECT_FALSE(s.tryWait());
}

// The clock's minimum is the hard case: subtracting it from a positive now overflows the signed
// tick count.
INSTANTIATE_TEST_SUITE_P(Deadlines, OsSemaphorePastDeadline,
                         ::testing::Values(pastDeadline{"the_clock_s_earliest",
                                                        [] { return clk::time_point::min(); }},
                                           pastDeadline{"a_second_ago", [] { return clk::now() - 1s; }},
                                           pastDeadline{"now", [] { return clk::now(); }}),
                         testing_support::caseName());

TEST(OsSemaphore, counts_its_permits_and_wakes_a_sleeper_on_post) {
    ossemaphore s;
    EXPECT_FALSE(s.tryWait());
    s.post(2);
    EXPECT_TRUE(s.tryWait());
    EXPECT_TRUE(s.waitUntil(clk::now() + 1s));
    EXPECT_FALSE(s.tryWait());
    // The delay lets the main thread fall asleep first; if the post comes early, the wait still
    // succeeds.
    std::thread poster([&s] {
        std::this_thread::sleep_for(20ms);
        s.post(1);
    });
    EXPECT_TRUE(s.waitUntil(clk::now() + 60s)) << "a post did not wake the sleeper";
    poster.join();
}

// A wait with no post runs out no earlier than its deadline, and a permit
// posted after it is kept for the next take.
TEST(OsSemaphore, a_wait_without_a_post_ends_at_its_deadline_and_a_later_post_is_kept) {
    ossemaphore s;
    const clk::time_point deadline = clk::now() + 30ms;
    EXPECT_FALSE(s.waitUntil(deadline));
    EXPECT_GE(clk::now(), deadline);
    s.post(1);
    EXPECT_TRUE(s.tryWait());
    EXPECT_FALSE(s.tryWait());
}

// Sleepers on one semaphore, woken by posts of one and of several permits
// from two threads: every sleeper gets the permits it waits for, and none is
// left over or made twice.
TEST(OsSemaphore, many_sleepers_and_posters_take_every_permit_once) {
    constexpr int sleepers = 4, perSleeper = 2000;
    ossemaphore s;
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < sleepers; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < perSleeper; ++k) {
                // Bounded, so that a lost wake-up fails the test instead of hanging it.
                ASSERT_TRUE(s.waitUntil(clk::now() + 60s)) << "a permit posted was never taken";
                ++taken;
            }
        });
    constexpr int total = sleepers * perSleeper;  // posted as 1s and 3s
    // The posters yield between posts, so that the sleepers run out of
    // permits and sleep, again and again, while posts arrive.
    threads.emplace_back([&] {
        for (int k = 0; k < total / 2; ++k) {
            s.post(1);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        for (int k = 0; k < total / 2; k += 3) {
            s.post(k + 3 <= total / 2 ? 3 : total / 2 - k);
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(taken, total);
    EXPECT_FALSE(s.tryWait()) << "a permit was made twice";
}


// Two threads that hand a permit back and forth: each post comes while its
// taker is just going to sleep, or asleep, or still looking, so a post that
// decides wrongly whether anyone sleeps leaves a sleeper without its permit.
TEST(OsSemaphore, a_permit_handed_back_and_forth_always_wakes_its_taker) {
    constexpr int rounds = 20000;
    ossemaphore there, back;
    std::thread echo([&] {
        for (int k = 0; k < rounds; ++k) {
            ASSERT_TRUE(there.waitUntil(clk::now() + 60s)) << "a post did not wake its sleeper";
            back.post(1);
        }
    });
    for (int k = 0; k < rounds; ++k) {
        there.post(1);
        ASSERT_TRUE(back.waitUntil(clk::now() + 60s)) << "a post did not wake its sleeper";
    }
    echo.join();
    EXPECT_FALSE(there.tryWait());
    EXPECT_FALSE(back.tryWait());
}

}  // namespace
