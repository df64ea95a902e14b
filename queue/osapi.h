// The platform layer under oslock and ossemaphore: the operating system's
// threading headers, the pause a spinning thread makes, and the one way both
// stop the process when a call that has no caller to report to fails.
#pragma once

#include <cstdio>   // std::fprintf for the message before abort
#include <cstdlib>  // std::abort

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <time.h>  // clock_gettime(CLOCK_MONOTONIC)
#else
#error "mtqueue: no operating-system threads for this platform"
#endif

// Helpers of the library's own, kept out of the global namespace so that they
// cannot collide with a program's names.
namespace mtqueue_detail {

// Lets a spinning core breathe (and its sibling hyper-thread run) between
// two looks at a lock or a count.
inline void cpurelax() noexcept {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Writes "<object>: <what>; aborting rather than <instead>" to standard error
// and aborts the process.
[[noreturn]] inline void osfailure(const char* object, const char* what, const char* instead) noexcept {
    std::fprintf(stderr, "%s: %s; aborting rather than %s\n", object, what, instead);
    std::abort();
}

}  // namespace mtqueue_detail
