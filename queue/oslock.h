// oslock: the operating-system lock that guards an mtqueue and a waitqueue.
// On Linux an inlined lock on one atomic word that sleeps on a futex; a POSIX
// mutex on other Unix systems; a kernel mutex object on Windows. Each is one
// whole class in its own file under queue/os/, included here for the platform
// that queue/osapi.h chose.
#pragma once

#include "queue/osapi.h"

// What every platform's oslock promises:
//
// An unnamed, unowned, non-recursive lock private to its owner. It meets the
// Lockable requirements, so std::lock_guard<oslock> takes and releases it and
// std::unique_lock<oslock>(lock, std::try_to_lock) tries it.
//
// try_lock never waits and never stops the process for a held lock: it takes
// the lock if it is free at that moment and returns true, else returns false
// at once, also when the caller itself holds it (so a try by the holder is
// harmless, where a second lock() is not). Failures are as for lock().
//
// Failure policy: a lock that cannot be created makes the constructor raise
// std::system_error, so an object is never left unguarded. A failed wait or
// release has no caller to report to (it happens inside queue operations and
// their scope guards), and going on would mean running unguarded, so the
// process is aborted with a message on standard error instead.
//
// The caller must not lock it twice from one thread, nor unlock it without
// holding it. A Windows kernel mutex would let its owner in again, and the
// queue it guards would then be changed by two half-done operations at once,
// so there the lock remembers its owner and aborts, with a message, when the
// owner asks for it again. On Linux the same happens while the process has
// one thread (the second take could never end); with more threads, and with a
// POSIX mutex, the owner waits for itself forever instead (not checked).
#if defined(MTQUEUE_OS_FUTEX)
#include "queue/os/futexlock.h"
#elif defined(MTQUEUE_OS_POSIX)
#include "queue/os/posixlock.h"
#elif defined(MTQUEUE_OS_WIN32)
#include "queue/os/win32lock.h"
#endif
