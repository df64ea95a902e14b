// waitqueue<T>: an mtqueue whose consumers can sleep until a value arrives or
// the queue is closed, with time-outs on the monotonic clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>  // std::int64_t, the permit count
#include <limits>
#include <stdexcept>  // std::runtime_error, base of queueclosed
#include <thread>     // std::this_thread::yield while close waits out enQs
#include <utility>    // std::forward

#include "queue/mtqueue.h"
#include "queue/ossemaphore.h"

// What enQ raises on a closed waitqueue. what(): "waitqueue: enQ on a closed queue".
class queueclosed : public std::runtime_error {
public:
    queueclosed() : std::runtime_error("waitqueue: enQ on a closed queue") {}
};

// Guarantees:
// - Order and memory as mtqueue<T>, which holds the values; every operation is
//   thread-safe with every other, but for the destructor.
// - Waiting: a consumer in waitDeQ sleeps in the operating system (after a
//   short bounded spin) and uses no processor time until a value or close
//   wakes it. Each enQ wakes at most one sleeper; close wakes them all.
// - Cost: the count of values that consumers may take lives in user space, so
//   enQ and the taking operations make no system call unless a consumer has
//   to sleep or be woken.
// - Close: once close has begun, enQ raises queueclosed and queues nothing;
//   an enQ that overlapped it either raised or was counted before it. Values
//   queued before the close are still delivered, and waitDeQ returns false
//   only when the queue is closed and they are gone.
// - Destroying a waitqueue while a thread still waits on it, or still calls
//   it, is not supported (not checked), as for std::condition_variable: close
//   it, and let every consumer return, first.
//
// Lock is the lock of the mtqueue that holds the values, as for mtqueue.
template <typename T, typename Lock = oslock>
class waitqueue {
public:
    // An empty, open queue. Raises std::system_error if an operating-system
    // object (the queue's lock, the sleepers' semaphore) cannot be created.
    waitqueue() = default;

    // The queue owns its values and its operating-system objects alone.
    waitqueue(const waitqueue&) = delete;
    waitqueue& operator=(const waitqueue&) = delete;

    // Appends a copy of v and wakes one sleeping consumer, if any. Raises
    // queueclosed on a closed queue, or as mtqueue<T>::enQ (the char* text of
    // an allocation failure, or what T raised); either way nothing is queued.
    // Thread-safe.
    void enQ(const T& v) { append(v); }
    // The same, moving v into the queue. Thread-safe.
    void enQ(T&& v) { append(std::move(v)); }

    // If a value can be taken, moves the oldest into out and returns true;
    // otherwise returns false at once, out untouched. Never waits. If the
    // assignment raises, the value stays queued. Thread-safe.
    bool tryDeQ(T& out) { return tryTakePermit() && takeWithPermit(out); }

    // Waits, without time-out, until a value can be taken (moves it into out,
    // returns true) or the queue is closed and empty (returns false, out
    // untouched). If the assignment raises, the value stays queued. Thread-safe.
    bool waitDeQ(T& out) {
        takePermit();
        return takeWithPermit(out);
    }

    // As waitDeQ, but gives up with false once timeout has passed, measured on
    // the monotonic clock. A zero or negative time-out only tries, as tryDeQ.
    // Thread-safe.
    template <typename Rep, typename Period>
    bool waitDeQ(T& out, const std::chrono::duration<Rep, Period>& timeout) {
        using clock = std::chrono::steady_clock;
        if (timeout <= timeout.zero())
            return tryDeQ(out);
        const clock::time_point now = clock::now();
        // A time-out past the clock's range is no time-out.
        if (std::chrono::duration<double>(timeout) >=
            std::chrono::duration<double>(clock::time_point::max() - now))
            return waitDeQ(out);
        return takePermitUntil(now + std::chrono::ceil<clock::duration>(timeout)) && takeWithPermit(out);
    }

    // Closes the queue: enQ is refused from now on, every sleeping consumer
    // wakes, and no consumer sleeps again. Returns once every enQ that
    // overlapped it has finished. Calling it again does nothing. Thread-safe.
    void close() {
        if (closedFlag.exchange(true))
            return;
        // An enQ that saw the queue open must be counted before the consumers
        // are told, or one of them could find it empty and give up too early.
        while (enqueuing.load() != 0) std::this_thread::yield();
        // Permits beyond any count of values: sleepers wake and later waits
        // pass at once, to find the values left or nothing.
        givePermits(closePermits);
    }

    // Whether close has been called. Thread-safe.
    bool closed() const noexcept { return closedFlag.load(); }

    // The number of queued values; out of date as soon as it returns. Takes
    // the lock. Thread-safe.
    int size() { return items.size(); }

private:
    // A permit is the right to take one value; a value's permit is given after
    // it is queued, so a consumer that holds a permit always finds a value,
    // unless close made the permit.
    static constexpr std::int64_t closePermits = std::numeric_limits<std::int64_t>::max() / 2;
    // How often a consumer looks for a permit before it sleeps: long enough to
    // catch a value that is on its way, short enough not to matter when none is.
    static constexpr int spinTries = 100;

    template <typename V>
    void append(V&& v) {
        enQCall counted(*this);
        items.enQ(std::forward<V>(v));
        givePermits(1);
    }

    // Counts one enQ in flight, so that close can wait it out, and refuses it
    // when the queue is closed. Both sides write first and read second, in
    // sequentially consistent order: either enQ sees the close or close sees
    // the enQ.
    class enQCall {
    public:
        explicit enQCall(waitqueue& q) : queue(q) {
            queue.enqueuing.fetch_add(1);
            if (queue.closedFlag.load()) {
                queue.enqueuing.fetch_sub(1);
                throw queueclosed();
            }
        }
        enQCall(const enQCall&) = delete;
        enQCall& operator=(const enQCall&) = delete;
        ~enQCall() { queue.enqueuing.fetch_sub(1); }

    private:
        waitqueue& queue;
    };

    // Takes one value with a permit in hand. Gives the permit back when no
    // value is taken (closed and empty, or the assignment raised).
    bool takeWithPermit(T& out) {
        permitReturn unused(*this);
        if (!items.tryDeQ(out))
            return false;
        unused.keep();
        return true;
    }

    class permitReturn {
    public:
        explicit permitReturn(waitqueue& q) noexcept : queue(q) {}
        permitReturn(const permitReturn&) = delete;
        permitReturn& operator=(const permitReturn&) = delete;
        ~permitReturn() {
            if (!kept)
                queue.givePermits(1);
        }
        void keep() noexcept { kept = true; }

    private:
        waitqueue& queue;
        bool kept = false;
    };

    // permits > 0: that many may be taken at once. permits < 0: that many
    // consumers sleep, or are about to, on sleepers.
    void givePermits(std::int64_t n) {
        const std::int64_t before = permits.fetch_add(n);
        if (before < 0)
            sleepers.post(static_cast<int>(-before < n ? -before : n));
    }

    bool tryTakePermit() noexcept {
        std::int64_t available = permits.load();
        while (available > 0)
            if (permits.compare_exchange_weak(available, available - 1))
                return true;
        return false;
    }

    // Takes a permit, spinning briefly for one, and true if that worked; else
    // false, the caller now counted among the sleepers and owed a post.
    bool takePermitOrJoinSleepers() noexcept {
        for (int i = 0; i < spinTries; ++i) {
            if (tryTakePermit())
                return true;
            mtqueue_detail::cpurelax();
        }
        return permits.fetch_sub(1) > 0;
    }

    void takePermit() {
        if (!takePermitOrJoinSleepers())
            sleepers.wait();
    }

    bool takePermitUntil(std::chrono::steady_clock::time_point deadline) {
        if (takePermitOrJoinSleepers() || sleepers.waitUntil(deadline))
            return true;
        // Timed out: withdraw from the sleepers unless a post is already on
        // its way to this one, which must then be taken so it is not lost.
        std::int64_t count = permits.load();
        while (count < 0)
            if (permits.compare_exchange_weak(count, count + 1))
                return false;
        sleepers.wait();
        return true;
    }

    mtqueue<T, Lock> items;
    ossemaphore sleepers;
    std::atomic<std::int64_t> permits{0};
    std::atomic<int> enqueuing{0};  // enQ calls between their closed check and their permit
    std::atomic<bool> closedFlag{false};
};
