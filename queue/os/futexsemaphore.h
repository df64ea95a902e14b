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
// cannot. The word holds the permits (its low 16 bits) and the threads that
// sleep on it or are about to (the bits above). A post adds its permits and
// learns from the same read-modify-write whether anybody sleeps: only then
// does it make its system call, which wakes as many sleepers as it added. A
// wait takes a permit with a compare-and-swap; with none, it counts itself
// in the word and sleeps while the word stays as it left it, so that a post
// that came in between changes the word and the kernel does not let it
// sleep, and one that comes later sees the sleeper and wakes it. So a post to
// a thread that looks for it without sleeping (a rendezvous' waiters look
// first) makes no system call, and one to a sleeper makes one, all a wake-up
// costs. The post reads and writes nothing of the semaphore after its
// read-modify-write, the one step that lets the taker go: a semaphore may
// end, with its record, as soon as its permit is taken. The system call
// names the word's address only, and the kernel wakes nobody there when
// nothing sleeps on it any more.
//
// Memory order: a post's fetch_add is release and a take's compare-and-swap
// acquire, so a thread that takes a permit sees what the poster wrote before
// it posted. At most 65535 permits are ever held at once (waitqueue holds at
// most one: only a thread's chooser posts, once a sleep).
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
        if (word.fetch_add(n, std::memory_order_release) >= sleeper)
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
        while ((seen & permitMask) > 0)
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
        const int counted = word.fetch_add(sleeper, std::memory_order_relaxed) + sleeper;
        // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC. A
        // permit that came before the count was taken is in counted: no sleep.
        const bool inTime =
            (counted & permitMask) > 0 || !futex(FUTEX_WAIT_BITSET_PRIVATE, counted, until, "futex wait failed");
        word.fetch_sub(sleeper, std::memory_order_relaxed);
        return inTime;
    }

    // True when a wait ran out of time. A wait returns EAGAIN when the word
    // was no longer as the waiter left it, and EINTR on a signal: both mean
    // look again. Anything
    // else is a failure, which aborts: going on could lose a wake-up.
    bool futex(int op, int value, const timespec* until, const char* what) noexcept {
        if (syscall(SYS_futex, reinterpret_cast<int*>(&word), op, value, until, nullptr,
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
    static constexpr int permitMask = 0xffff;
    static constexpr int sleeper = 0x10000;  // one sleeper in the word's count
    std::atomic<int> word{0};
};
