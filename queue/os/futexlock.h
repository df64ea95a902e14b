// oslock on Linux: an inlined lock on one atomic word that sleeps on a futex;
// and the same lock with the spin waitqueue uses (queue/waitlock.h). Included
// by queue/oslock.h, which states what every platform's lock promises.
#pragma once

#include <linux/futex.h>  // FUTEX_WAIT_PRIVATE, FUTEX_WAKE_PRIVATE
#include <sys/syscall.h>  // SYS_futex
#include <unistd.h>       // syscall

#include <atomic>  // the lock word
#include <cerrno>  // EAGAIN, EINTR: the futex wait's harmless returns

#include "queue/osapi.h"

#if defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>  // __libc_single_threaded (glibc 2.32 and later)

namespace mtqueue_detail {
// Whether the process has only ever had this one thread.
inline bool alone() noexcept { return __libc_single_threaded != 0; }
}  // namespace mtqueue_detail
#else
namespace mtqueue_detail {
// Without glibc's flag the lock cannot know, so it always works as between threads.
inline bool alone() noexcept { return false; }
}  // namespace mtqueue_detail
#endif

namespace mtqueue_detail {

// Who may spin for a held word before sleeping. everyone: every thread that
// finds it held, whether or not others sleep on it. The spin pays where the
// holder gives the word up within the spin, as one producer and one consumer
// on a queue do.
struct everyone {
    static constexpr const char* name = "oslock";
    static constexpr bool yieldsToSleepers = false;
    bool enterSpin() noexcept { return true; }
    void leaveSpin() noexcept {}
};

// oneWhileNoneSleeps: one thread at a time, and only while no thread sleeps
// on the word; the others sleep at once, as on a std::mutex. Where several
// threads take turns on one word, spinners that all win in the end only take
// longer in turn, and pass the word's and the queue's cache lines among more
// cores: in a 1-3-1 pipeline the lock's spin was two thirds of the processor
// time (docs/notebook/waiting.md). A sleeper on the word says the turns are long.
class oneWhileNoneSleeps {
public:
    static constexpr const char* name = "waitlock";
    static constexpr bool yieldsToSleepers = true;
    bool enterSpin() noexcept {
        return !spinning.load(std::memory_order_relaxed) &&
               !spinning.exchange(true, std::memory_order_acquire);
    }
    void leaveSpin() noexcept { spinning.store(false, std::memory_order_release); }

private:
    std::atomic<bool> spinning{false};
};

// While the process has never started a second thread, the lock takes and
// gives its word with relaxed stores, no atomic instruction: no other thread
// can look at it. That rests on three facts: only a running thread of the
// process can start another (and glibc's flag is written only by the thread
// that does), so a thread that reads "single-threaded" stays alone until it
// itself starts a thread; starting a thread orders everything before it before
// everything the new thread does; and the release looks at the flag again, so
// a lock taken alone and given up after its holder started a thread is given
// up as between threads, waking any that went to sleep on it.
// Memory order: every take of the word (the first compare-and-swap, the
// spin's, a sleeper's exchange) is acquire and pairs with the release
// exchange of unlock, so a holder sees everything written under the lock
// before. The spin's relaxed loads only decide when to try. Alone, the word
// is taken and given relaxed: no other thread reads it. oneWhileNoneSleeps'
// spinning flag (acquire exchange, release store) says only who spins, and
// guards no data.
// The lock is not fair: a thread that spins may overtake one that sleeps.
// Spinners says who may spin (everyone or oneWhileNoneSleeps), spinPauses
// for how many pauses at most.
template <typename Spinners, int spinPauses>
class futexlock : private Spinners {
public:
    // Creates the lock, not owned by anyone. A futex word asks nothing of the
    // operating system, so it cannot fail. Not thread-safe (construction).
    futexlock() = default;

    // A lock is identified by where it lives; a copy or a move would not be the same lock.
    futexlock(const futexlock&) = delete;
    futexlock& operator=(const futexlock&) = delete;

    // Waits, without time-out, until the calling thread owns the lock.
    // Aborts the process if the wait fails. Thread-safe.
    void lock() {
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
    }

    // Takes the lock if the word is free now, with one compare-and-swap, and
    // returns true; returns false at once when it is held, by the caller too.
    // Never waits, never sleeps, never spins. Thread-safe.
    bool try_lock() noexcept {
        if (alone()) {
            if (word.load(std::memory_order_relaxed) != unowned)
                return false;
            word.store(owned, std::memory_order_relaxed);
            return true;
        }
        int seen = unowned;
        // A word taken here is taken as lock() takes it when free; sleepers
        // that remain are woken as ever: whoever of them is woken marks the
        // word again.
        return word.compare_exchange_strong(seen, owned, std::memory_order_acquire,
                                            std::memory_order_relaxed);
    }

    // Gives up ownership. Aborts the process if the release fails. Thread-safe
    // for the owning thread.
    void unlock() {
        if (alone()) {
            word.store(unowned, std::memory_order_relaxed);
            return;
        }
        // Release on give: the next holder sees everything written under the lock.
        if (word.exchange(unowned, std::memory_order_release) == contested)
            futex(FUTEX_WAKE_PRIVATE, 1, "futex wake failed");
    }

private:
    [[noreturn]] static void fail(const char* what) noexcept {
        osfailure(Spinners::name, what, "running unguarded");
    }

    // The lock was held when last seen. A queue's critical section is a few
    // nanoseconds, and sleeping and waking cost microseconds, so first spin,
    // if Spinners lets this thread: pauses that double from 1 to 64, then 64
    // at a time, up to spinPauses, reading the word before each try so that a
    // spinning core does not take its cache line away from the holder. Only
    // then sleep, with the word marked so that the release knows to wake
    // someone.
    void contended(int seen) {
        if (!yieldsTo(seen) && this->enterSpin()) {
            const bool won = spin(seen);
            this->leaveSpin();
            if (won)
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

    // Whether a spinner stops, or does not start, because a thread sleeps on the word.
    static constexpr bool yieldsTo(int seen) noexcept {
        return Spinners::yieldsToSleepers && seen == contested;
    }

    // True once the word is taken; false, with seen its last value, when the
    // spin is used up or Spinners yields to a sleeper.
    bool spin(int& seen) noexcept {
        for (int pauses = 1, spent = 0; spent < spinPauses;
             spent += pauses, pauses = pauses < 64 ? 2 * pauses : 64) {
            for (int i = 0; i < pauses; ++i) cpurelax();
            seen = word.load(std::memory_order_relaxed);
            if (yieldsTo(seen))
                return false;
            if (seen == unowned &&
                word.compare_exchange_weak(seen, owned, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // A wait returns EAGAIN when the word was no longer `value`, and EINTR on
    // a signal: both mean look again. Anything else is a failure.
    void futex(int op, int value, const char* what) noexcept {
        if (syscall(SYS_futex, reinterpret_cast<int*>(&word), op, value, nullptr, nullptr, 0) == -1 &&
            errno != EAGAIN && errno != EINTR)
            fail(what);
    }

    static constexpr int unowned = 0, owned = 1, contested = 2;
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
                  "the futex waits on the atomic's own int");
    std::atomic<int> word{unowned};  // unowned, owned, or contested: owned with sleepers possible
};

}  // namespace mtqueue_detail

// Every thread that finds the word held spins about 3000 pauses (75 us where
// a pause takes 25 ns): measured with four times more threads than cores,
// the spin did not hurt (docs/notebook/tuning.md).
using oslock = mtqueue_detail::futexlock<mtqueue_detail::everyone, 3000>;
