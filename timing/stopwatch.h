// stopwatch: measures a stretch of work in msclock ticks (wall-clock milliseconds).
#pragma once

#include <ctime>  // clock_t

// A plain value with two states, running and stopped. A new stopwatch is
// running. Not thread-safe: one thread uses it. Nothing here raises.
// On Windows clock_t is 32 bits, so clock() stops counting about 24.8 days
// (2^31 - 1 ms) after the process started; readings after that are meaningless.
class stopwatch {
public:
    // Starts running from now.
    stopwatch();

    // Starts (or restarts) the measurement from now; the last stop reading is
    // kept but plays no part until the next stop. Returns the start reading.
    clock_t start();

    // Ends the measurement now (again, if already stopped). Returns the stop reading.
    clock_t stop();

    // Ticks from the start to now while running, or to the stop reading once
    // stopped. Changes nothing.
    clock_t elapsed() const;

private:
    bool running;
    clock_t startTicks;
    clock_t stopTicks;  // 0 until the first stop
};
