#include "timing/stopwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::this_thread::sleep_for;

// Generous: the machine may be busy, but a lost or doubled unit would still show.
constexpr clock_t slack = 1000;

TEST(Stopwatch, counts_wall_clock_milliseconds) {
    stopwatch sw;
    sw.start();
    // A sleeping thread uses no processor time: a processor-time clock reads 0.
    sleep_for(milliseconds(50));
    sw.stop();
    EXPECT_GE(sw.elapsed(), 50);
    EXPECT_LT(sw.elapsed(), 50 + slack);
}

TEST(Stopwatch, elapsed_is_frozen_once_stopped) {
    stopwatch sw;
    sleep_for(milliseconds(5));
    sw.stop();
    const clock_t first = sw.elapsed();
    sleep_for(milliseconds(20));
    EXPECT_EQ(sw.elapsed(), first);
}

TEST(Stopwatch, elapsed_never_decreases_while_running) {
    stopwatch sw;
    clock_t last = sw.elapsed();
    EXPECT_GE(last, 0);
    for (int i = 0; i < 100000; ++i) {
        clock_t now = sw.elapsed();
        ASSERT_GE(now, last) << "after " << i << " readings";
        last = now;
    }
}

TEST(Stopwatch, stop_without_start_measures_from_construction) {
    stopwatch sw;
    sleep_for(milliseconds(30));
    sw.stop();
    EXPECT_GE(sw.elapsed(), 30);
    EXPECT_LT(sw.elapsed(), 30 + slack);
}

TEST(Stopwatch, start_after_stop_counts_from_the_new_start) {
    stopwatch sw;
    sleep_for(milliseconds(40));
    const clock_t oldStop = sw.stop();

    const clock_t newStart = sw.start();
    EXPECT_GE(newStart, oldStop);
    // Running again: measured from the new start, not through the old stop.
    EXPECT_LT(sw.elapsed(), 40);
    sleep_for(milliseconds(20));
    const clock_t newStop = sw.stop();
    EXPECT_EQ(sw.elapsed(), newStop - newStart);
    EXPECT_GE(sw.elapsed(), 20);
}

}  // namespace
