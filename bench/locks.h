// The candidate inner workings of the queue's lock on Linux, each a
// BasicLockable type that mtqueue takes as its Lock, so that all of them are
// measured side by side in one run. oslock, the lock on one futex word with a
// backoff spin, is the one the measurements chose (docs/notebook/tuning.md); these are
// the ones it is measured against.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "queue/osapi.h"

// A POSIX mutex of the given type.
template <int Type>
class pthreadLock {
public:
    pthreadLock() {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init(&attributes) != 0 || pthread_mutexattr_settype(&attributes, Type) != 0 ||
            pthread_mutex_init(&handle, &attributes) != 0)
            std::abort();
        pthread_mutexattr_destroy(&attributes);
    }
    pthreadLock(const pthreadLock&) = delete;
    pthreadLock& operator=(const pthreadLock&) = delete;
    ~pthreadLock() { pthread_mutex_destroy(&handle); }

    void lock() noexcept { pthread_mutex_lock(&handle); }
    void unlock() noexcept { pthread_mutex_unlock(&handle); }

protected:
    pthread_mutex_t handle;
};

using defaultMutex = pthreadLock<PTHREAD_MUTEX_DEFAULT>;
// glibc's adaptive mutex spins for a while, as long as it last took, before sleeping.
using adaptiveMutex = pthreadLock<PTHREAD_MUTEX_ADAPTIVE_NP>;

// oslock's forerunner, on one atomic word, inlined: 0 free, 1 held, 2 held
// with sleepers possible. Takes it with one compare-and-swap when free;
// otherwise spins for Tries single pauses, each followed by a look at the word
// and, if it is free, a try; then sleeps on a futex. No backoff, and no plain
// stores while the process has one thread.
template <int Tries>
class futexLock {
public:
    futexLock() = default;
    futexLock(const futexLock&) = delete;
    futexLock& operator=(const futexLock&) = delete;

    void lock() noexcept {
        int c = 0;
        if (word.compare_exchange_strong(c, 1, std::memory_order_acquire))
            return;
        for (int i = 0; i < Tries; ++i) {
            mtqueue_detail::cpurelax();
            c = word.load(std::memory_order_relaxed);
            if (c == 0 && word.compare_exchange_weak(c, 1, std::memory_order_acquire))
                return;
        }
        if (c != 2)
            c = word.exchange(2, std::memory_order_acquire);
        while (c != 0) {
            syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
            c = word.exchange(2, std::memory_order_acquire);
        }
    }
    void unlock() noexcept {
        if (word.exchange(0, std::memory_order_release) == 2)
            syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

private:
    std::atomic<int> word{0};
};
