// The platform layer under oslock and ossemaphore: the one choice of platform,
// the pause a spinning thread makes, and the one way both stop the process
// when a call that has no caller to report to fails.
#pragma once

#include <cstdio>   // std::fprintf for the message before abort
#include <cstdlib>  // std::abort

// The platform is chosen here and nowhere else; exactly one of these is defined:
//   MTQUEUE_OS_FUTEX  Linux: the lock and the semaphore are each one futex
//                     word, the notifier an eventfd.
//   MTQUEUE_OS_POSIX  other Unix systems, and Linux built with
//                     MTQUEUE_FORCE_POSIX (so that these classes are built and
//                     tested where the tests run): a POSIX mutex, a POSIX
//                     mutex and condition variable, and a pipe for the
//                     notifier.
//   MTQUEUE_OS_WIN32  Windows: kernel mutex, semaphore and event objects.
// macOS has no pthread_condattr_setclock, so a timed wait there would follow
// the settable system clock; rather than that it is not built for at all.
#if defined(__APPLE__)
#error "mtqueue: macOS is not supported (no pthread_condattr_setclock for waits on the monotonic clock)"
#elif defined(__linux__) && !defined(MTQUEUE_FORCE_POSIX)
#define MTQUEUE_OS_FUTEX 1
#elif defined(__unix__)
#define MTQUEUE_OS_POSIX 1
#elif defined(_WIN32) && !defined(MTQUEUE_FORCE_POSIX)
#define MTQUEUE_OS_WIN32 1
#else
#error "mtqueue: no supported operating-system threads for this platform"
#endif

// Helpers of the library's own, kept out of the global namespace so that they
// cannot collide with a program's names.
namespace mtqueue_detail {

// Lets a spinning core breathe (and its sibling hyper-thread run) between
// two looks at a lock or a count.
#if defined(__i386__) || defined(__x86_64__)
inline void cpurelax() noexcept { __builtin_ia32_pause(); }
#elif defined(__aarch64__)
// isb, not yield: yield does nothing on the ARM cores without SMT (most of
// them), so the spins, counted in pauses, would end many times sooner than on
// x86; isb waits for the pipeline to drain, a delay nearer x86's pause.
inline void cpurelax() noexcept { __asm__ __volatile__("isb"); }
#else
inline void cpurelax() noexcept {}
#endif

// Writes "<object>: <what>; aborting rather than <instead>" to standard error
// and aborts the process.
[[noreturn]] inline void osfailure(const char* object, const char* what, const char* instead) noexcept {
    std::fprintf(stderr, "%s: %s; aborting rather than %s\n", object, what, instead);
    std::abort();
}

}  // namespace mtqueue_detail
