// ossemaphore: permits taken by wait, tryWait and waitUntil, and deadlines
// that have passed, however far back, that end a wait at once.
#include "queue/ossemaphore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
