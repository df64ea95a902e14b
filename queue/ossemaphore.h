// ossemaphore: the operating-system counting semaphore that waitqueue's
// consumers sleep on. A POSIX mutex and condition variable on the monotonic
// clock on Linux and other Unix systems, a kernel semaphore object on Windows.
#pragma once

#include <cerrno>        // ETIMEDOUT
#include <chrono>        // std::chrono::steady_clock deadlines
#include <climits>       // LONG_MAX, the Windows semaphore's ceiling
#include <system_error>  // std::system_error from the constructor

#include "queue/osapi.h"

// A counting semaphore, unnamed and private to its owner: post adds permits,
// wait takes one, sleeping until there is one. Every call may enter the
// kernel; waitqueue counts its sleepers itself and calls here only when a
// thread must sleep or be woken.
//
// Deadlines are on std::chrono::steady_clock, so setting the system time
// neither shortens nor stretches a wait.
//
// Failure policy, as for oslock: a semaphore that cannot be created makes the
// constructor raise std::system_error; a failed post or wait has no caller to
// report to and going on could lose a wake-up, so it aborts the process with a
// message on standard error.
class ossemaphore {
public:
    // A semaphore with no permits. Raises std::system_error when the operating
    // system refuses one. Not thread-safe (construction).
    ossemaphore() {
#if defined(_WIN32)
        handle = CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
        if (handle == nullptr)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "ossemaphore: CreateSemaphoreA");
#else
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
#endif
    }

    // A semaphore is identified by where it lives; a copy would not be the same one.
    ossemaphore(const ossemaphore&) = delete;
    ossemaphore& operator=(const ossemaphore&) = delete;

    // Closes the semaphore. No thread may be waiting on it. Not thread-safe.
    ~ossemaphore() {
#if defined(_WIN32)
        CloseHandle(handle);
#else
        pthread_cond_destroy(&wakeup);
        pthread_mutex_destroy(&mutex);
#endif
    }

    // Adds n (> 0) permits, waking up to n sleepers. Aborts if the operating
    // system refuses. Thread-safe.
    void post(int n) {
#if defined(_WIN32)
        if (!ReleaseSemaphore(handle, n, nullptr))
            fail("ReleaseSemaphore failed");
#else
        lock();
        permits += n;
        for (int i = 0; i < n; ++i) check(pthread_cond_signal(&wakeup), "pthread_cond_signal failed");
        unlock();
#endif
    }

    // Takes a permit, sleeping without time-out until there is one. Aborts if
    // the wait fails. Thread-safe.
    void wait() {
#if defined(_WIN32)
        if (WaitForSingleObject(handle, INFINITE) != WAIT_OBJECT_0)
            fail("WaitForSingleObject failed");
#else
        lock();
        while (permits == 0) check(pthread_cond_wait(&wakeup, &mutex), "pthread_cond_wait failed");
        --permits;
        unlock();
#endif
    }

    // Takes a permit if there is one: true if it did, false at once
    // otherwise. Aborts if the operating system refuses. Thread-safe.
    bool tryWait() {
#if defined(_WIN32)
        return waitSlice(0);
#else
        lock();
        const bool took = takeIfAny();
        unlock();
        return took;
#endif
    }

    // Takes a permit if one comes by deadline: true if it did, false once the
    // deadline has passed. Aborts if the wait fails. Thread-safe.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
#if defined(_WIN32)
        for (;;) {
            const auto left = timeLeft(deadline);
            // Whole milliseconds, rounded up so as not to wake early, and
            // below INFINITE; a longer wait is made of several.
            const long long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            const DWORD slice =
                ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
            if (waitSlice(slice))
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
        }
#else
        const timespec until = monotonicTime(deadline);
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
#endif
    }

private:
    [[noreturn]] static void fail(const char* what) noexcept {
        mtqueue_detail::osfailure("ossemaphore", what, "losing a wake-up");
    }

    // The time until deadline, zero once it has passed; compared before it is
    // subtracted, so that a deadline as early as time_point::min() cannot
    // overflow the difference.
    static std::chrono::steady_clock::duration timeLeft(
        std::chrono::steady_clock::time_point deadline) noexcept {
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        return deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
    }

#if defined(_WIN32)
    // One wait of at most ms milliseconds: true if it took a permit.
    bool waitSlice(DWORD ms) {
        const DWORD result = WaitForSingleObject(handle, ms);
        if (result == WAIT_OBJECT_0)
            return true;
        if (result != WAIT_TIMEOUT)
            fail("WaitForSingleObject failed");
        return false;
    }

    HANDLE handle;
#else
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

    // The deadline on CLOCK_MONOTONIC, found from the time left, so that it
    // does not rest on how steady_clock counts.
    static timespec monotonicTime(std::chrono::steady_clock::time_point deadline) noexcept {
        const long long leftNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(timeLeft(deadline)).count();
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long ns = now.tv_nsec + leftNs % 1000000000LL;
        timespec until;
        until.tv_sec = now.tv_sec + static_cast<time_t>(leftNs / 1000000000LL + ns / 1000000000LL);
        until.tv_nsec = static_cast<long>(ns % 1000000000LL);
        return until;
    }

    pthread_mutex_t mutex;
    pthread_cond_t wakeup;
    int permits = 0;
#endif
};
