/*
 * Reads the calling thread's processor time from GetThreadTimes on Windows and from its POSIX
 * thread clock elsewhere.
 */
#include "support/cputime.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <time.h>
#endif

namespace testing_support {

std::chrono::nanoseconds threadCpuTime() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    // FILETIME splits a 64-bit count of 100 ns units into two 32-bit halves: 156250 units become
    // 15625000 ns.
    auto hundredNs = [](const FILETIME& t) {
        return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return std::chrono::nanoseconds((hundredNs(kernel) + hundredNs(user)) * 100);
#else
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
#endif
}

}  // namespace testing_support
