// ossemaphore on Linux: the permits and the sleepers in one futex word. Included by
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
// cannot. The word holds the permits (its low bits) and the threads that
// sleep or are about to (counted in units of sleeper). A post adds its
// permits, and when the word it added to counted a sleeper wakes as many as
// it added; a wait takes a permit with a compare-and-swap, and sleeps on the
// word while it holds none, counted from before its last look at the word
// until it is awake again. The kernel compares the word with that look as it
// puts a thread to sleep, so a post that added before that is seen and the
// thread does not sleep, and one that added after it saw the sleeper and
// wakes the thread. The post reads nothing once its permit is in the word:
// the thread that takes it may end the semaphore at once (a record's own,
// on its stack), and the wake that may follow is a system call on the
// address alone, which a private futex never reads. A post to a thread
// that looks for it without sleeping (a rendezvous' waiters look first)
// makes no system call; one to a sleeper makes one, all a wake-up costs,
// where a mutex and a condition variable cost a lock, a signal and an
// unlock.
//
// Memory order: a post's fetch_add is release and a take's compare-and-swap
// acquire, so a thread that takes a permit sees what the poster wrote before
// it posted. A sleeper's count and a post's permits are read-modify-writes
// of the one word, so one comes first: either the post sees the sleeper and
// wakes it, or the sleeper's look sees the permit and it does not sleep.
class ossemaphore {
public:
    // A semaphore with no permits. Cannot fail. Not thread-safe (construction).
    ossemaphore() noexcept = default;

    // A semaphore is identified by where it lives; a copy would not be the same one.
    ossemaphore(const ossemaphore&) = delete;
    ossemaphore& operator=(const ossemaphore&) = delete;

    // No thread may be waiting on it. Not thread-safe.
    ~ossemaphore() = default;

    // Adds n (> 0) permits, waking up to n sleepers; fewer than about a
    // million permits may be waiting to be taken at once (not checked).
    // Aborts if the operating system refuses. Thread-safe.
    void post(int n) {
        if (word.fetch_add(n, std::memory_order_seq_cst) >= sleeper)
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
        int seen = word.load(std::memory_order_relaxed);
        while ((seen & permitsMask) > 0)
            if (word.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire, std::memory_order_relaxed))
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
        const int seen = word.fetch_add(sleeper, std::memory_order_seq_cst) + sleeper;
        // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC. A
        // word changed since the look (a permit, another sleeper) returns
        // at once, to look again.
        const bool inTime =
            (seen & permitsMask) > 0 || !futex(FUTEX_WAIT_BITSET_PRIVATE, seen, until, "futex wait failed");
        word.fetch_sub(sleeper, std::memory_order_relaxed);
        return inTime;
    }

    // True when a wait ran out of time. A wait returns EAGAIN when the word
    // was no longer 0, and EINTR on a signal: both mean look again. Anything
    // else is a failure, which aborts: going on could lose a wake-up.
    // value: the threads to wake (a wake), or the word the kernel must find
    // to let the thread sleep (a wait).
    bool futex(int op, int value, const timespec* until, const char* what) noexcept {
        if (syscall(SYS_futex, reinterpret_cast<int*>(&word), op, value, until, nullptr, FUTEX_BITSET_MATCH_ANY) !=
            -1)
            return false;
        if (errno == ETIMEDOUT)
            return true;
        if (errno != EAGAIN && errno != EINTR)
            mtqueue_detail::osfailure("ossemaphore", what, "losing a wake-up");
        return false;
    }

    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                  "the futex waits on the atomic's own int");
    // Permits below sleeper (up to about a million), sleepers counted above.
    static constexpr int sleeper = 1 << 20;
    static constexpr int permitsMask = sleeper - 1;
    std::atomic<int> word{0};
};
