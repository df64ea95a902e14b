// msclock: the stopwatch's tick source, whole milliseconds of wall-clock time.
#pragma once

#include <ctime>  // clock_t

namespace mtqueue_detail {

// Whole milliseconds of wall-clock time since the process first read this
// clock, each reading truncated. Never goes back: it follows a monotonic clock,
// so setting the system time does not disturb it. On Windows it is the C
// library's clock(), which there already counts wall-clock milliseconds since
// the process started; elsewhere clock() counts processor time and cannot
// serve. Thread-safe.
clock_t msclock();

}  // namespace mtqueue_detail
