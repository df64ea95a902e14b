/*
 * Keeps raw msclock readings and leaves the subtraction to elapsed.
 */
#include "timing/stopwatch.h"

#include "timing/msclock.h"

using mtqueue_detail::msclock;

stopwatch::stopwatch() : running(true), startTicks(msclock()), stopTicks(0) {}

clock_t stopwatch::start() {
    running = true;
    startTicks = msclock();
    return startTicks;
}

clock_t stopwatch::stop() {
    running = false;
    stopTicks = msclock();
    return stopTicks;
}

// The initial zero in stopTicks is never used; started at 100, stopped at 350 gives 250.
clock_t stopwatch::elapsed() const { return (running ? msclock() : stopTicks) - startTicks; }
