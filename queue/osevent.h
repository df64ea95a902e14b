// osevent: the operating-system object behind a queue's notifier
// (queue/notifier.h), which an event loop waits on beside its other sources.
// An eventfd on Linux, a pipe on other Unix systems (and on Linux built with
// MTQUEUE_FORCE_POSIX), a manual-reset event object on Windows. Each is one
// whole class in its own file under queue/os/, included here for the
// platform that queue/osapi.h chose.
#pragma once

#include "queue/osapi.h"

// What every platform's osevent promises:
//
// A flag the kernel keeps, set or clear, that a loop waits on with the
// platform's own wait: readable (poll, epoll, select) on Unix systems, while
// it is set, through fd(); signalled (WaitForSingleObject,
// WaitForMultipleObjects) on Windows, through handle(). set and clear may be
// called from any threads at once; setting a set event, or clearing a clear
// one, changes nothing. Every call enters the kernel, so the kernel's own
// lock on the object orders them: a set that the kernel sees before a clear
// is undone by it, and a thread that clears and then reads memory sees what a
// setter wrote before a set that the clear undid.
//
// The descriptors are made close-on-exec and non-blocking, so that a child
// the program starts inherits none, and so that a set or a clear never waits.
//
// Failure policy, as for ossemaphore: an event that cannot be made (no
// descriptor left: EMFILE, ENFILE) makes the constructor raise
// std::system_error; a set or a clear that fails has no caller to report to
// and going on could lose a notice, so it aborts the process with a message
// on standard error.

#if defined(MTQUEUE_OS_FUTEX)
#include "queue/os/eventfdevent.h"
#elif defined(MTQUEUE_OS_POSIX)
#include "queue/os/pipeevent.h"
#elif defined(MTQUEUE_OS_WIN32)
#include "queue/os/win32event.h"
#endif
