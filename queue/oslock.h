// oslock: the operating-system lock that guards one mtqueue.
// On Linux an inlined lock on one atomic word that sleeps on a futex; a POSIX
// mutex on other Unix systems; a kernel mutex object on Windows.
#pragma once

#include <system_error>  // std::system_error from the constructor

#include "queue/osapi.h"
#if defined(_WIN32) || defined(__linux__)
#include <atomic>  // Windows: the owner's thread id; Linux: the lock word
#endif
#if defined(__linux__)
#include <linux/futex.h>  // FUTEX_WAIT_PRIVATE, FUTEX_WAKE_PRIVATE
#include <sys/syscall.h>  // SYS_futex
#include <unistd.h>       // syscall

#include <cerrno>  // EAGAIN, EINTR: the futex wait's harmless returns
#if defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>  // __libc_single_threaded (glibc 2.32 and later)
#endif
#endif

// An unnamed, unowned, non-recursive lock private to its owner. It meets the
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
// owner asks for it again. On Linux the same happens while the process has
// one thread (the second take could never end); with more threads, and with a
// POSIX mutex, the owner waits for itself forever instead (not checked).
//
// On Linux, while the process has never started a second thread, the lock
// takes and gives its word with relaxed stores, no atomic instruction: no
// other thread can look at it. That rests on three facts: only a running
// thread of the process can start another (and glibc's flag is written only
// by the thread that does), so a thread that reads "single-threaded" stays
// alone until it itself starts a thread; starting a thread orders everything
// before it before everything the new thread does; and the release looks at
// the flag again, so a lock taken alone and given up after its holder started
// a thread is given up as between threads, waking any that went to sleep on it.
// The Linux lock is not fair: a thread that spins may overtake one that sleeps.
class oslock {
public:
    // Creates the lock, not owned by anyone. Raises std::system_error when the
    // operating system refuses one; a Linux futex word asks nothing of it, so
    // there it cannot fail. Not thread-safe (construction).
    oslock() {
#if defined(_WIN32)
        handle = CreateMutexA(nullptr, FALSE, nullptr);
        if (handle == nullptr)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "oslock: CreateMutexA");
#elif !defined(__linux__)
        if (int err = pthread_mutex_init(&handle, nullptr))
            throw std::system_error(err, std::system_category(), "oslock: pthread_mutex_init");
#endif
    }

    // A lock is identified by where it lives; a copy or a move would not be the same lock.
    oslock(const oslock&) = delete;
    oslock& operator=(const oslock&) = delete;

    // Closes the lock. It must not be held by anyone. Not thread-safe.
    ~oslock() {
#if defined(_WIN32)
        CloseHandle(handle);
#elif !defined(__linux__)
        pthread_mutex_destroy(&handle);
#endif
    }

    // Waits, without time-out, until the calling thread owns the lock.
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
#elif defined(__linux__)
        if (alone()) {
            if (word.load(std::memory_order_relaxed) != unowned)
                fail("taken again by the thread that holds it");
            word.store(owned, std::memory_order_relaxed);
            return;
        }
        int seen = unowned;
        // Acquire on take: the holder sees everything the previous holder wrote.
        if (!word.compare_exchange_strong(seen, owned, std::memory_order_acquire, std::memory_order_relaxed))
            contended(seen);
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
#elif defined(__linux__)
        if (alone()) {
            word.store(unowned, std::memory_order_relaxed);
            return;
        }
        // Release on give: the next holder sees everything written under the lock.
        if (word.exchange(unowned, std::memory_order_release) == contested)
            futex(FUTEX_WAKE_PRIVATE, 1, "futex wake failed");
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
#elif defined(__linux__)
    // Whether the process has only ever had this one thread.
    static bool alone() noexcept {
#if defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
        return __libc_single_threaded != 0;
#else
        return false;
#endif
    }

    // The lock was held when last seen. A queue's critical section is a few
    // nanoseconds, and sleeping and waking cost microseconds, so first spin:
    // pauses that double from 1 to 64, then 64 at a time, about 3000 in all
    // (75 us where a pause takes 25 ns), reading the word before each try so
    // that a spinning core does not take its cache line away from the holder.
    // Only then sleep, with the word marked so that the release knows to wake
    // someone. Measured with four times more threads than cores, the spin did
    // not hurt (docs/tuning.md).
    void contended(int seen) {
        for (int pauses = 1, spent = 0; spent < spinPauses;
             spent += pauses, pauses = pauses < 64 ? 2 * pauses : 64) {
            for (int i = 0; i < pauses; ++i) mtqueue_detail::cpurelax();
            seen = word.load(std::memory_order_relaxed);
            if (seen == unowned &&
                word.compare_exchange_weak(seen, owned, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        }
        // Whoever takes the word from here on marks it, since other sleepers may remain.
        if (seen != contested)
            seen = word.exchange(contested, std::memory_order_acquire);
        while (seen != unowned) {
            futex(FUTEX_WAIT_PRIVATE, contested, "futex wait failed");
            seen = word.exchange(contested, std::memory_order_acquire);
        }
    }

    // A wait returns EAGAIN when the word was no longer `value`, and EINTR on
    // a signal: both mean look again. Anything else is a failure.
    void futex(int op, int value, const char* what) noexcept {
        if (syscall(SYS_futex, reinterpret_cast<int*>(&word), op, value, nullptr, nullptr, 0) == -1 &&
            errno != EAGAIN && errno != EINTR)
            fail(what);
    }

    static constexpr int unowned = 0, owned = 1, contested = 2;
    static constexpr int spinPauses = 3000;
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                  "the futex waits on the atomic's own int");
    std::atomic<int> word{unowned};  // unowned, owned, or contested: owned with sleepers possible
#else
    pthread_mutex_t handle;
#endif
};
