// oslock on Unix systems other than Linux (and on Linux built with
// MTQUEUE_FORCE_POSIX): the default POSIX mutex. Included by queue/oslock.h,
// which states what every platform's lock promises.
#pragma once

#include <pthread.h>

#include <cerrno>        // EBUSY: a held mutex's try
#include <system_error>  // std::system_error from the constructor

#include "queue/osapi.h"

// The default mutex type: a second take by its holder is not detected, and
// waits for itself (not checked).
class oslock {
public:
    // Creates the lock, not owned by anyone. Raises std::system_error when the
    // operating system refuses one. Not thread-safe (construction).
    oslock() {
        if (int err = pthread_mutex_init(&handle, nullptr))
            throw std::system_error(err, std::system_category(), "oslock: pthread_mutex_init");
    }

    // A lock is identified by where it lives; a copy or a move would not be the same lock.
    oslock(const oslock&) = delete;
    oslock& operator=(const oslock&) = delete;

    // Closes the lock. It must not be held by anyone. Not thread-safe.
    ~oslock() { pthread_mutex_destroy(&handle); }

    // Waits, without time-out, until the calling thread owns the lock.
    // Aborts the process if the wait fails. Thread-safe.
    void lock() {
        if (pthread_mutex_lock(&handle) != 0)
            fail("pthread_mutex_lock failed");
    }

    // Takes the lock if it is free now and returns true; returns false at once
    // when it is held (the default mutex says EBUSY to its holder too). Aborts
    // the process if the call fails otherwise. Thread-safe.
    bool try_lock() noexcept {
        const int err = pthread_mutex_trylock(&handle);
        if (err == EBUSY)
            return false;
        if (err != 0)
            fail("pthread_mutex_trylock failed");
        return true;
    }

    // Gives up ownership. Aborts the process if the release fails. Thread-safe
    // for the owning thread.
    void unlock() {
        if (pthread_mutex_unlock(&handle) != 0)
            fail("pthread_mutex_unlock failed");
    }

private:
    [[noreturn]] static void fail(const char* what) noexcept {
        mtqueue_detail::osfailure("oslock", what, "running unguarded");
    }

    pthread_mutex_t handle;
};
