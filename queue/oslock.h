// oslock: the operating-system mutex that guards one mtqueue.
// A POSIX mutex on Linux (glibc's adaptive one) and other Unix systems, a
// kernel mutex object on Windows.
#pragma once

#include <system_error>  // std::system_error from the constructor

#include "queue/osapi.h"
#if defined(_WIN32)
#include <atomic>  // the owner's thread id
#endif

// An unnamed, unowned, non-recursive mutex private to its owner. It meets the
// BasicLockable requirements, so std::lock_guard<oslock> takes and releases it.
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
// owner asks for it again; a POSIX mutex deadlocks instead (not checked).
class oslock {
public:
    // Creates the mutex, not owned by anyone. Raises std::system_error when the
    // operating system refuses one. Not thread-safe (construction).
    oslock() {
#if defined(_WIN32)
        handle = CreateMutexA(nullptr, FALSE, nullptr);
        if (handle == nullptr)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "oslock: CreateMutexA");
#else
        pthread_mutexattr_t attributes;
        int err = pthread_mutexattr_init(&attributes);
        if (err == 0) {
#if defined(__GLIBC__) && defined(_GNU_SOURCE)  // PTHREAD_MUTEX_ADAPTIVE_NP is an enumerator, not a macro
            // glibc's adaptive mutex spins briefly before it sleeps: a queue's
            // critical section is short, and sleeping and waking on every
            // contended call made a convoy of its threads (docs/tuning.md).
            err = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
            if (err == 0)
                err = pthread_mutex_init(&handle, &attributes);
            pthread_mutexattr_destroy(&attributes);
        }
        if (err != 0)
            throw std::system_error(err, std::system_category(), "oslock: pthread_mutex_init");
#endif
    }

    // A mutex is identified by where it lives; a copy or a move would not be the same lock.
    oslock(const oslock&) = delete;
    oslock& operator=(const oslock&) = delete;

    // Closes the mutex. It must not be held by anyone. Not thread-safe.
    ~oslock() {
#if defined(_WIN32)
        CloseHandle(handle);
#else
        pthread_mutex_destroy(&handle);
#endif
    }

    // Waits, without time-out, until the calling thread owns the mutex.
    // Aborts the process if the wait fails. Thread-safe.
    void lock() {
#if defined(_WIN32)
        // Only the holder stores its id here, so a thread finds its own id only
        // while it holds the lock.
        if (owner.load(std::memory_order_relaxed) == GetCurrentThreadId())
            fail("taken again by the thread that holds it");
        DWORD result = WaitForSingleObject(handle, INFINITE);
        // WAIT_ABANDONED also grants ownership, but of a mutex whose previous
        // owner died inside a critical section: the guarded data may be torn.
        if (result != WAIT_OBJECT_0)
            fail(result == WAIT_ABANDONED ? "WaitForSingleObject: mutex abandoned by its owner"
                                          : "WaitForSingleObject failed");
        owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
#else
        if (pthread_mutex_lock(&handle) != 0)
            fail("pthread_mutex_lock failed");
#endif
    }

    // Gives up ownership. Aborts the process if the release fails. Thread-safe
    // for the owning thread.
    void unlock() {
#if defined(_WIN32)
        // Forgotten before the release: once released, a new owner may store its id.
        owner.store(0, std::memory_order_relaxed);
        if (!ReleaseMutex(handle))
            fail("ReleaseMutex failed");
#else
        if (pthread_mutex_unlock(&handle) != 0)
            fail("pthread_mutex_unlock failed");
#endif
    }

private:
    [[noreturn]] static void fail(const char* what) noexcept {
        mtqueue_detail::osfailure("oslock", what, "running unguarded");
    }

#if defined(_WIN32)
    HANDLE handle;
    std::atomic<DWORD> owner{0};  // the holding thread's id; 0 (never a thread id) when free
#else
    pthread_mutex_t handle;
#endif
};
