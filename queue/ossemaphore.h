// ossemaphore: the operating-system counting semaphore that waitqueue's
// consumers and producers sleep on. A futex word on Linux, a POSIX mutex and
// condition variable on the monotonic clock on other Unix systems, a kernel
// semaphore object on Windows. Each is one whole class in its own file under queue/os/,
// included here for the platform that queue/osapi.h chose.
#pragma once

#include <chrono>  // std::chrono::steady_clock deadlines

#include "queue/deadline.h"
#include "queue/osapi.h"

// What every platform's ossemaphore promises:
//
// A counting semaphore, unnamed and private to its owner: post adds permits,
// wait takes one, sleeping until there is one. Every call may enter the
// kernel; waitqueue keeps the record of its sleepers itself and calls here
// only when a thread must sleep or be woken.
//
// Deadlines are on std::chrono::steady_clock, so setting the system time
// neither shortens nor stretches a wait.
//
// Failure policy, as for oslock: a semaphore that cannot be created makes the
// constructor raise std::system_error (the futex word on Linux cannot fail); a failed post or wait has no caller to
// report to and going on could lose a wake-up, so it aborts the process with a
// message on standard error.

#if defined(MTQUEUE_OS_FUTEX)
#include "queue/os/futexsemaphore.h"
#elif defined(MTQUEUE_OS_POSIX)
#include "queue/os/posixsemaphore.h"
#elif defined(MTQUEUE_OS_WIN32)
#include "queue/os/win32semaphore.h"
#endif
