// ossemaphore on Linux: the permits in one futex word. Included by
// queue/ossemaphore.h, which states what every platform's semaphore promises.
#pragma once

#include <linux/futex.h>  // FUTEX_WAIT_BITSET_PRIVATE, FUTEX_WAKE_PRIVATE, FUTEX_BITSET_MATCH_ANY
#include <sys/syscall.h>  // SYS_futex
#include <unistd.h>       // syscall

#include <atomic>
#include <cerrno>  // EAGAIN, EINTR, ETIMEDOUT: the futex wait's expected returns
#include <chrono>  // std::chrono::steady_clock deadlines

#include "queue/os/monotonictime.h"
#include "queue/osapi.h"

// A futex word asks nothing of the operating system, so making one cannot
// fail: where a POSIX condition variable can be refused, this semaphore
// cannot. A post adds to the word, then wakes as many sleepers as it added
// permits if a thread sleeps or is about to; a wait takes a permit with a
// compare-and-swap, and sleeps on the word while it holds none, counted in
// sleepers from before it looks at the word for the last time until it is
// awake again. The kernel compares the word with 0 as it puts a thread to
// sleep, so a post that added before that is seen and the thread does not
// sleep, and one that added after it wakes the thread. A post to a thread
// that looks for it without sleeping (a rendezvous' waiters look first)
// makes no system call; one to a sleeper makes one, all a wake-up costs,
// where a mutex and a condition variable cost a lock, a signal and an
// unlock.
//
// Memory order: a post's fetch_add is release and a take's compare-and-swap
// acquire, so a thread that takes a permit sees what the poster wrote before
// it posted. The count of sleepers and the word are a pair of stores each
// followed by a load of the other (the sleeper counts itself, then the
// kernel reads the word; the poster adds to the word, then reads the count),
// all sequentially consistent, so at least one of the two sees the other's
// store: either the poster sees the sleeper and wakes it, or the kernel sees
// the permit and does not let the thread sleep.
class ossemaphore {
public:
    // A semaphore with no permits. Cannot fail. Not thread-safe (construction).
    ossemaphore() noexcept = default;

    // A semaphore is identified by where it lives; a copy would not be the same one.
    ossemaphore(const ossemaphore&) = delete;
    ossemaphore& operator=(const ossemaphore&) = delete;

    // No thread may be waiting on it. Not thread-safe.
    ~ossemaphore() = default;

    // Adds n (> 0) permits, waking up to n sleepers. Aborts if the operating
    // system refuses. Thread-safe.
    void post(int n) {
        permits.fetch_add(n, std::memory_order_seq_cst);
        if (sleepers.load(std::memory_order_seq_cst) > 0)
            futex(FUTEX_WAKE_PRIVATE, n, nullptr, "futex wake failed");
    }

    // Takes a permit, sleeping without time-out until there is one. Aborts if
    // the wait fails. Thread-safe.
    void wait() {
        while (!tryWait()) sleepWhileNone(nullptr);
    }

    // Takes a permit if there is one: true if it did, false at once
    // otherwise. Thread-safe.
    bool tryWait() noexcept {
        int seen = permits.load(std::memory_order_relaxed);
        while (seen > 0)
            if (permits.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire,
                                              std::memory_order_relaxed))
                return true;
        return false;
    }

    // Takes a permit if one comes by deadline: true if it did, false once the
    // deadline has passed. Aborts if the wait fails. Thread-safe.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        const timespec until = mtqueue_detail::monotonicTime(deadline);
        while (!tryWait())
            if (!sleepWhileNone(&until))
                return tryWait();
        return true;
    }

private:
    // Sleeps while the word holds no permit, until woken, a signal, or until
    // (absolute, CLOCK_MONOTONIC; null: none): false once until has passed.
    bool sleepWhileNone(const timespec* until) {
        sleepers.fetch_add(1, std::memory_order_seq_cst);
        // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC.
        const bool inTime = !futex(FUTEX_WAIT_BITSET_PRIVATE, 0, until, "futex wait failed");
        sleepers.fetch_sub(1, std::memory_order_relaxed);
        return inTime;
    }

    // True when a wait ran out of time. A wait returns EAGAIN when the word
    // was no longer 0, and EINTR on a signal: both mean look again. Anything
    // else is a failure, which aborts: going on could lose a wake-up.
    bool futex(int op, int value, const timespec* until, const char* what) noexcept {
        if (syscall(SYS_futex, reinterpret_cast<int*>(&permits), op, value, until, nullptr,
                    FUTEX_BITSET_MATCH_ANY) != -1)
            return false;
        if (errno == ETIMEDOUT)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            mtqueue_detail::osfailure("ossemaphore", what, "losing a wake-up");
        return false;
    }

    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                  "the futex waits on the atomic's own int");
    std::atomic<int> permits{0};
    std::atomic<int> sleepers{0};  // threads between counting themselves and waking
};
