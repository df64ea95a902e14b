// ossemaphore on the Unix systems other than Linux (and on Linux built with
// MTQUEUE_FORCE_POSIX): a count under a POSIX mutex, with a condition
// variable on the monotonic clock to sleep on. Included by
// queue/ossemaphore.h, which states what every platform's semaphore promises.
#pragma once

#include <pthread.h>

#include <cerrno>        // ETIMEDOUT
#include <chrono>        // std::chrono::steady_clock deadlines
#include <system_error>  // std::system_error from the constructor

#include "queue/os/monotonictime.h"
#include "queue/osapi.h"

// Permits are a plain count under the mutex; each post signals once per permit.
class ossemaphore {
public:
    // A semaphore with no permits. Raises std::system_error when the operating
    // system refuses one. Not thread-safe (construction).
    ossemaphore() {
        if (int err = pthread_mutex_init(&mutex, nullptr))
            throw std::system_error(err, std::system_category(), "ossemaphore: pthread_mutex_init");
        pthread_condattr_t attributes;
        int err = pthread_condattr_init(&attributes);
        if (err == 0) {
            // Time-outs run on the monotonic clock, not the settable system clock.
            err = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
            if (err == 0)
                err = pthread_cond_init(&wakeup, &attributes);
            pthread_condattr_destroy(&attributes);
        }
        if (err != 0) {
            pthread_mutex_destroy(&mutex);
            throw std::system_error(err, std::system_category(), "ossemaphore: pthread_cond_init");
        }
    }

    // A semaphore is identified by where it lives; a copy would not be the same one.
    ossemaphore(const ossemaphore&) = delete;
    ossemaphore& operator=(const ossemaphore&) = delete;

    // Closes the semaphore. No thread may be waiting on it. Not thread-safe.
    ~ossemaphore() {
        pthread_cond_destroy(&wakeup);
        pthread_mutex_destroy(&mutex);
    }

    // Adds n (> 0) permits, waking up to n sleepers. Aborts if the operating
    // system refuses. Thread-safe.
    void post(int n) {
        lock();
        permits += n;
        for (int i = 0; i < n; ++i) check(pthread_cond_signal(&wakeup), "pthread_cond_signal failed");
        unlock();
    }

    // Takes a permit, sleeping without time-out until there is one. Aborts if
    // the wait fails. Thread-safe.
    void wait() {
        lock();
        while (permits == 0) check(pthread_cond_wait(&wakeup, &mutex), "pthread_cond_wait failed");
        --permits;
        unlock();
    }

    // Takes a permit if there is one: true if it did, false at once
    // otherwise. Aborts if the operating system refuses. Thread-safe.
    bool tryWait() {
        lock();
        const bool took = takeIfAny();
        unlock();
        return took;
    }

    // Takes a permit if one comes by deadline: true if it did, false once the
    // deadline has passed. Aborts if the wait fails. Thread-safe.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        const timespec until = mtqueue_detail::monotonicTime(deadline);
        lock();
        while (permits == 0) {
            const int err = pthread_cond_timedwait(&wakeup, &mutex, &until);
            if (err == ETIMEDOUT)
                break;
            check(err, "pthread_cond_timedwait failed");
        }
        const bool took = takeIfAny();
        unlock();
        return took;
    }

private:
    [[noreturn]] static void fail(const char* what) noexcept {
        mtqueue_detail::osfailure("ossemaphore", what, "losing a wake-up");
    }

    // Under the mutex.
    bool takeIfAny() noexcept {
        const bool took = permits > 0;
        if (took)
            --permits;
        return took;
    }

    static void check(int err, const char* what) noexcept {
        if (err != 0)
            fail(what);
    }
    void lock() noexcept { check(pthread_mutex_lock(&mutex), "pthread_mutex_lock failed"); }
    void unlock() noexcept { check(pthread_mutex_unlock(&mutex), "pthread_mutex_unlock failed"); }

    pthread_mutex_t mutex;
    pthread_cond_t wakeup;
    int permits = 0;
};
