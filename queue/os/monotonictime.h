// A steady_clock deadline as a CLOCK_MONOTONIC timespec, for the waits of the
// Linux and other Unix semaphores. Included by their files under queue/os/.
#pragma once

#include <time.h>  // clock_gettime(CLOCK_MONOTONIC), timespec

#include <chrono>

#include "queue/deadline.h"

namespace mtqueue_detail {

// The deadline on CLOCK_MONOTONIC, found from the time left, so that it does
// not rest on how steady_clock counts; a deadline that has passed is now.
inline timespec monotonicTime(std::chrono::steady_clock::time_point deadline) noexcept {
    const long long leftNs = std::chrono::duration_cast<std::chrono::nanoseconds>(timeLeft(deadline)).count();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ns = now.tv_nsec + leftNs % 1000000000LL;
    timespec until;
    until.tv_sec = now.tv_sec + static_cast<time_t>(leftNs / 1000000000LL + ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return until;
}

}  // namespace mtqueue_detail
