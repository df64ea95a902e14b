// The candidate inner workings of the queue's lock on Linux, each a
// BasicLockable type that mtqueue takes as its Lock, so that all of them are
// measured side by side in one run. oslock is whichever of them the
// measurements chose (docs/tuning.md).
#pragma once

#include <pthread.h>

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

// The default mutex behind a bounded spin of trylock with a pause.
template <int Tries>
class spinThenBlock : public defaultMutex {
public:
    void lock() noexcept {
        for (int i = 0; i < Tries; ++i) {
            if (pthread_mutex_trylock(&handle) == 0)
                return;
            cpurelax();
        }
        pthread_mutex_lock(&handle);
    }
};
