// waitqueue<T>: a first-in, first-out queue for pipelines and job pools, whose
// consumers sleep until a value arrives or the queue is closed and, when it is
// bounded, whose producers sleep until there is room; with batches, time-outs
// and deadlines on the monotonic clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>    // std::size_t
#include <iterator>   // std::distance, std::forward_iterator_tag
#include <limits>     // the unbounded queue's capacity
#include <mutex>      // std::unique_lock, std::lock_guard
#include <optional>   // a waiting producer's record, made when it must wait
#include <stdexcept>  // std::invalid_argument, std::length_error, std::runtime_error
#include <thread>     // std::this_thread::yield while a post is on its way
#include <type_traits>
#include <utility>  // std::forward, std::exchange

#include "queue/blockstore.h"
#include "queue/deadline.h"
#include "queue/ossemaphore.h"
#include "queue/sleepers.h"
#include "queue/stoptoken.h"
#include "queue/waitlock.h"

// How a waiting call that says why it ended ended: done (a value was taken or
// queued), empty or full (the deadline had passed at the call, and there was
// nothing to take or no room: it only tried), closed (closed, and for a take
// empty too), timedout (the deadline passed while it waited), stopped (a stop
// was requested, and there was nothing it could take or put).
enum class queuestatus { done, empty, full, closed, timedout, stopped };

namespace mtqueue_detail {
template <typename T, typename Lock>
class takesource;  // a queue's part in a take from several (queue/waitany.h)
}

namespace mtqueue_detail {
template <typename T, typename Lock>
class standardface;  // the proposed standard queue's members (queue/conqueue.h)
}

// What a producer raises on a closed waitqueue. what(): "waitqueue: enQ on a closed queue".
class queueclosed : public std::runtime_error {
public:
    queueclosed() : std::runtime_error("waitqueue: enQ on a closed queue") {}
};

// Guarantees:
// - Order: values leave in the order they entered, as serialised by the
//   queue's one lock; a range enters whole, its values side by side.
// - Threads: every operation but the destructor may be called from any number
//   of threads at once. One that need not wait takes the lock once; a waiting
//   one takes it again each time it wakes, and a spinning consumer each time
//   the count of values looks non-zero.
// - Bound: a queue made with a capacity never holds more values than that;
//   producers that find it full wait (enQ), give up (tryEnQ) or wait until a
//   deadline (waitEnQ). waitqueue() is bounded at INT_MAX values, so its
//   producers wait only when it holds that many, or when a range does not fit
//   in the room left.
// - Fairness: producers that wait for room, for one value or for a range of
//   k, wait in line, and get room in the order they began to wait; the room
//   the first in line waits for is kept for it, and producers that come later
//   take only room beyond it. So while consumers keep taking, the first in
//   line gets in after at most k takes, and nobody waits for ever.
// - Waiting: a consumer that must wait spins briefly, a producer not at all;
//   then it sleeps in the operating system and uses no processor time until
//   it is woken. Every sleeper is recorded under the lock, so that a value or
//   a room is never put while a sleeper that could use it goes unwoken:
//   putting k values wakes up to k sleeping consumers, taking values the
//   producers in line whose room it now is, close all of them. When nobody sleeps, no operation makes a
//   system call beyond the lock's own.
// - Close: once close has returned, every enQ that had begun queueing has
//   queued its value, and every later or still waiting one raises queueclosed
//   and queues nothing. Values queued before the close are still delivered:
//   the waiting takes return false (or 0) only when the queue is closed and
//   empty, or on a time-out.
// - Memory: values are stored in blocks of blockstore<T>::blockValues, and a
//   block that holds no value more goes to a free list. A queue that once held
//   N values never calls the allocator again while it holds fewer (to within
//   one block; reserve covers that); trimPool gives free blocks back. A value
//   that leaves is destroyed in place: free storage keeps nothing alive.
// - Exceptions: an operation that raises (no memory: the char* text of
//   blockstore<T>::allocFailureText(); queueclosed; std::length_error;
//   std::system_error when the semaphore of a thread that must wait cannot be
//   made, which it raises before it waits; what the lock's first lock() of
//   the call raised; or what T raised) changes no value; a bulk take keeps
//   what it had written before a write raised, and the rest stays queued in
//   order. A waiting call may have been woken for the value or the room it
//   then did not use, so one that raises under the lock wakes, in its place, a
//   sleeper that can use what is there: a consumer when a value is queued,
//   and the producers the room allows. A call that never waited cannot tell,
//   and does the same: so a raising tryDeQ, tryDeQIf or deQ(out, n) may wake
//   the first sleeping consumer in line while a value is queued, which then
//   takes it or sleeps again.
// - A Lock whose lock() raises when a waiting call takes it back after a
//   sleep ends the process with std::terminate, as std::condition_variable
//   does: the sleeper's record, in its frame, would stay in the line.
// - Re-entry: T's operations, the iterators of a range enQ, the writes of a
//   bulk take and tryDeQIf's predicate run under the queue's lock, so none of
//   them may call an operation of the same queue that takes the lock: that is
//   all of them but capacity(), size() and closed(), which take no lock and
//   may be called from there. With waitlock such a call aborts the process
//   while it has one thread, and never returns once it has had two (not
//   checked).
// - Destroying a waitqueue while a thread still waits on it, or still calls
//   it, is not supported (not checked), as for std::condition_variable: close
//   it, and let every thread return, first.
//
// Lock is the queue's lock: waitlock (queue/waitlock.h) unless the user names
// another default-constructible BasicLockable type.
template <typename T, typename Lock = waitlock>
class waitqueue {
    // Bulk takes write through an output iterator; constraining them keeps
    // waitDeQ(v, 5) with a T v from ever reading as one.
    template <typename Out>
    using outputIterator =
        std::enable_if_t<!std::is_same<std::decay_t<Out>, T>::value &&
                             std::is_assignable<decltype(*std::declval<std::decay_t<Out>&>()++), T&&>::value,
                         int>;
#if defined(MTQUEUE_STD_STOP_TOKEN)
    template <typename Token>
    using stdStopToken = std::enable_if_t<std::is_same<Token, std::stop_token>::value, int>;
#endif
    template <typename Tag>
    using inPlaceTag = std::enable_if_t<std::is_same<Tag, std::in_place_t>::value, int>;
    template <typename It>
    using forwardIterator =
        std::enable_if_t<std::is_base_of<std::forward_iterator_tag,
                                         typename std::iterator_traits<It>::iterator_category>::value,
                         int>;

public:
    // An empty, open, unbounded queue. Allocates nothing. Raises
    // std::system_error if an operating-system object cannot be created.
    waitqueue() : waitqueue(std::numeric_limits<int>::max()) {}

    // An empty, open queue that holds at most capacity values. Raises
    // std::invalid_argument if capacity < 1, or as waitqueue().
    explicit waitqueue(int capacity) : limit(capacity) {
        if (capacity < 1)
            throw std::invalid_argument("waitqueue: capacity must be at least 1");
    }

    // The queue owns its values and its operating-system objects alone.
    waitqueue(const waitqueue&) = delete;
    waitqueue& operator=(const waitqueue&) = delete;

    // The most values the queue holds at once: the capacity it was made with,
    // or std::numeric_limits<int>::max() when unbounded. Thread-safe.
    int capacity() const noexcept { return limit; }

    // Producers.

    // Appends a copy of v (or v moved), waiting while a bounded queue is full,
    // and wakes one sleeping consumer, if any. Raises queueclosed if the queue
    // is or becomes closed before there is room: then nothing is queued and v
    // is untouched. Raises as the class comment says otherwise. Allocates only
    // when the last block is full and no free one is left. Thread-safe.
    void enQ(const T& v) { awaitPutOrRaise(v, nullptr); }
    void enQ(T&& v) { awaitPutOrRaise(std::move(v), nullptr); }

    // Appends v if there is room now, and returns true; returns false at once,
    // v untouched, when the queue is full or producers wait in line for the
    // room that is left. Raises queueclosed on a closed queue. Never waits (but for
    // the lock). Thread-safe.
    bool tryEnQ(const T& v) { return tryPut(v); }
    bool tryEnQ(T&& v) { return tryPut(std::move(v)); }

    // As enQ, but returns false, v untouched, once timeout has passed on the
    // monotonic clock without room. A zero, negative or not-a-number time-out
    // only tries, as tryEnQ; one beyond the clock's range waits without limit.
    // Thread-safe.
    template <typename Rep, typename Period>
    bool waitEnQ(const T& v, const std::chrono::duration<Rep, Period>& timeout) {
        return mtqueue_detail::onlyTries(timeout) ? tryPut(v)
                                                  : waitEnQ(v, mtqueue_detail::deadlineAfter(timeout));
    }
    template <typename Rep, typename Period>
    bool waitEnQ(T&& v, const std::chrono::duration<Rep, Period>& timeout) {
        return mtqueue_detail::onlyTries(timeout)
                   ? tryPut(std::move(v))
                   : waitEnQ(std::move(v), mtqueue_detail::deadlineAfter(timeout));
    }

    // The same with a deadline on std::chrono::steady_clock; one that has
    // passed only tries. A time_point of another duration converts when it
    // does so exactly; one with a floating-point count does not compile:
    // convert it with std::chrono::ceil. Thread-safe.
    bool waitEnQ(const T& v, std::chrono::steady_clock::time_point deadline) {
        return awaitPutOrRaise(v, &deadline);
    }
    bool waitEnQ(T&& v, std::chrono::steady_clock::time_point deadline) {
        return awaitPutOrRaise(std::move(v), &deadline);
    }

    // As waitEnQ with a deadline, but says why it ended, and a stop requested
    // of stop's source ends its wait: done (v queued), closed (the queue is or
    // becomes closed first; never queueclosed), timedout, stopped, or full
    // when the deadline had passed at the call and there was no room (it only
    // tried); a stop requested before the call with no room gives stopped,
    // without a sleep. Whatever it returns but done, v is untouched.
    // time_point::max() is no deadline. Raises as the class comment says
    // otherwise. Thread-safe.
    queuestatus waitEnQ(const T& v, std::chrono::steady_clock::time_point deadline, const stoptoken& stop) {
        return awaitPut(v, &deadline, stop);
    }
    queuestatus waitEnQ(T&& v, std::chrono::steady_clock::time_point deadline, const stoptoken& stop) {
        return awaitPut(std::move(v), &deadline, stop);
    }
#if defined(MTQUEUE_STD_STOP_TOKEN)
    // C++20's token. A template taking exactly std::stop_token, so that a
    // token written {} still means stoptoken().
    template <typename Token, stdStopToken<Token> = 0>
    queuestatus waitEnQ(const T& v, std::chrono::steady_clock::time_point deadline, const Token& stop) {
        return awaitPut(v, &deadline, stop);
    }
    template <typename Token, stdStopToken<Token> = 0>
    queuestatus waitEnQ(T&& v, std::chrono::steady_clock::time_point deadline, const Token& stop) {
        return awaitPut(std::move(v), &deadline, stop);
    }
#endif

    // In-place construction: enQ, tryEnQ and waitEnQ again, each as above,
    // but the value is constructed in its slot from args, which follow
    // std::in_place: no temporary is made and the value is never moved. args
    // are used only by the attempt that queues it; when nothing is queued
    // (full, closed, timed out, stopped) they are untouched. If T's
    // constructor raises, nothing is queued and the error goes on. T need not
    // be movable. Thread-safe.
    template <typename... Args>
    void enQ(std::in_place_t, Args&&... args) {
        awaitEmplaceOrRaise(nullptr, std::forward<Args>(args)...);
    }
    template <typename... Args>
    bool tryEnQ(std::in_place_t, Args&&... args) {
        const outcome result = attemptOnce(
            [&](wakeups& wake) { return emplaceOne(wake, openRoom(), std::forward<Args>(args)...); });
        if (result == outcome::closed)
            throw queueclosed();
        return result == outcome::done;
    }
    template <typename Rep, typename Period, typename... Args>
    bool waitEnQ(const std::chrono::duration<Rep, Period>& timeout, std::in_place_t, Args&&... args) {
        return timeout <= timeout.zero() ? tryEnQ(std::in_place, std::forward<Args>(args)...)
                                         : waitEnQ(mtqueue_detail::deadlineAfter(timeout), std::in_place,
                                                   std::forward<Args>(args)...);
    }
    // The tag's type is deduced, so that a token written {} in the form below
    // is never read as this form's tag.
    template <typename Tag, typename... Args, inPlaceTag<Tag> = 0>
    bool waitEnQ(std::chrono::steady_clock::time_point deadline, Tag, Args&&... args) {
        return awaitEmplaceOrRaise(&deadline, std::forward<Args>(args)...);
    }
    template <typename... Args>
    queuestatus waitEnQ(std::chrono::steady_clock::time_point deadline, const stoptoken& stop,
                        std::in_place_t, Args&&... args) {
        return awaitEmplace(&deadline, stop, std::forward<Args>(args)...);
    }
#if defined(MTQUEUE_STD_STOP_TOKEN)
    template <typename Token, typename... Args, stdStopToken<Token> = 0>
    queuestatus waitEnQ(std::chrono::steady_clock::time_point deadline, const Token& stop, std::in_place_t,
                        Args&&... args) {
        return awaitEmplace(&deadline, stop, std::forward<Args>(args)...);
    }
#endif

    // Appends the values of [first, last), copied (moved through
    // std::move_iterator), all or nothing under one hold of the lock, waiting
    // until the whole range fits; wakes up to as many sleeping consumers as it
    // queued values. Raises std::length_error, queueing nothing, if the range
    // is longer than capacity(); queueclosed if the queue is or becomes closed
    // while it waits (an empty range too). It waits in line as any producer
    // (the class comment's fairness), and never holds part of the room while
    // it waits. Thread-safe.
    template <typename It, forwardIterator<It> = 0>
    void enQ(It first, It last) {
        const auto length = std::distance(first, last);
        if (length > limit)
            throw std::length_error("waitqueue::enQ(first, last): the range is longer than the capacity");
        const int count = static_cast<int>(length);
        // room: how much of the free room this attempt may take.
        const auto put = [&](wakeups& wake, int room) {
            if (closedFlag.load(std::memory_order_relaxed))
                return outcome::closed;
            if (count > 0 && count > room)
                return outcome::wait;
            values.push(first, last);
            putDone(count, wake);
            return outcome::done;
        };
        refuseIfClosed(await(producers, count, false, queuestatus::full, nullptr, nostop{}, put));
    }

    // Consumers.

    // If a value can be taken, moves the oldest into out and returns true;
    // otherwise returns false at once, out untouched. Values leave by move when
    // T's move cannot raise, else by copy, so that an assignment that raises
    // leaves the value queued (as a raising move left it, for a T that cannot
    // be copied). Never waits (but for the lock). Thread-safe.
    bool tryDeQ(T& out) {
        return attemptOnce([&](wakeups& wake) { return takeInto(out, wake); }) == outcome::done;
    }

    // As tryDeQ, but takes the oldest value only if pred(oldest), called with
    // a const T&, returns true; otherwise returns false and changes nothing. A
    // take wakes a producer waiting for room, as any take does. pred runs
    // under the lock (the re-entry rule covers it); if it raises, the call
    // raises that, no value changes, and a sleeping consumer may be woken (the
    // class comment's hand-on). Never waits (but for the lock). Thread-safe.
    template <typename Pred>
    bool tryDeQIf(T& out, Pred pred) {
        return attemptOnce([&](wakeups& wake) {
                   const T* const oldest = values.oldest();
                   return oldest != nullptr && pred(*oldest) ? takeInto(out, wake) : outcome::wait;
               }) == outcome::done;
    }

    // Waits, without time-out, until a value can be taken (moves it into out
    // and returns true) or the queue is closed and empty (returns false, out
    // untouched). Thread-safe.
    bool waitDeQ(T& out) { return awaitTake(out, nullptr, nostop{}) == queuestatus::done; }

    // As waitDeQ, but gives up with false once timeout has passed on the
    // monotonic clock. A zero, negative or not-a-number time-out only tries,
    // as tryDeQ; one beyond the clock's range waits without limit.
    // Thread-safe.
    template <typename Rep, typename Period>
    bool waitDeQ(T& out, const std::chrono::duration<Rep, Period>& timeout) {
        return mtqueue_detail::onlyTries(timeout) ? tryDeQ(out)
                                                  : waitDeQ(out, mtqueue_detail::deadlineAfter(timeout));
    }

    // The same with a deadline on std::chrono::steady_clock; one that has
    // passed only tries (a deadline's type as for waitEnQ). Thread-safe.
    bool waitDeQ(T& out, std::chrono::steady_clock::time_point deadline) {
        return awaitTake(out, &deadline, nostop{}) == queuestatus::done;
    }

    // As waitDeQ with a deadline, but says why it ended, and a stop requested
    // of stop's source ends its wait: done (a value moved into out), closed
    // (closed and empty), timedout, stopped, or empty when the deadline had
    // passed at the call and nothing was queued (it only tried). A value that
    // can be taken is taken, whatever the token says: a stop requested before
    // the call gives done when a value is queued, else stopped, without a
    // sleep. Whatever it returns but done, out is untouched.
    // time_point::max() is no deadline. Thread-safe.
    queuestatus waitDeQ(T& out, std::chrono::steady_clock::time_point deadline, const stoptoken& stop) {
        return awaitTake(out, &deadline, stop);
    }
#if defined(MTQUEUE_STD_STOP_TOKEN)
    template <typename Token, stdStopToken<Token> = 0>
    queuestatus waitDeQ(T& out, std::chrono::steady_clock::time_point deadline, const Token& stop) {
        return awaitTake(out, &deadline, stop);
    }
#endif

    // Takes into the caller's std::optional<T>: tryDeQ and waitDeQ again,
    // each as above with its results, but the value is constructed in out
    // (out.emplace), not assigned to a T, so a T with no default constructor
    // and no assignment can be taken. Whatever out held before a take is
    // destroyed; when nothing is taken out is untouched. If the construction
    // raises, out is empty and the value stays queued. Thread-safe.
    bool tryDeQ(std::optional<T>& out) {
        return attemptOnce([&](wakeups& wake) { return takeOne(out, wake); }) == outcome::done;
    }
    bool waitDeQ(std::optional<T>& out) { return awaitTakeOne(out, nullptr, nostop{}) == queuestatus::done; }
    template <typename Rep, typename Period>
    bool waitDeQ(std::optional<T>& out, const std::chrono::duration<Rep, Period>& timeout) {
        return timeout <= timeout.zero() ? tryDeQ(out) : waitDeQ(out, mtqueue_detail::deadlineAfter(timeout));
    }
    bool waitDeQ(std::optional<T>& out, std::chrono::steady_clock::time_point deadline) {
        return awaitTakeOne(out, &deadline, nostop{}) == queuestatus::done;
    }
    queuestatus waitDeQ(std::optional<T>& out, std::chrono::steady_clock::time_point deadline,
                        const stoptoken& stop) {
        return awaitTakeOne(out, &deadline, stop);
    }
#if defined(MTQUEUE_STD_STOP_TOKEN)
    template <typename Token, stdStopToken<Token> = 0>
    queuestatus waitDeQ(std::optional<T>& out, std::chrono::steady_clock::time_point deadline,
                        const Token& stop) {
        return awaitTakeOne(out, &deadline, stop);
    }
#endif

    // The same, giving the value back: an empty optional when tryDeQ() finds
    // nothing, or when waitDeQ() finds the queue closed and empty. The value
    // is constructed once, in the optional returned. Thread-safe.
    std::optional<T> tryDeQ() {
        std::optional<T> out;
        tryDeQ(out);
        return out;
    }
    std::optional<T> waitDeQ() {
        std::optional<T> out;
        waitDeQ(out);
        return out;
    }

    // Takes up to maxCount of the oldest values, in order, under one hold of
    // the lock, writing each through the output iterator out (*out++ = value),
    // and returns how many: 0 when none can be taken or maxCount < 1. Never
    // waits (but for the lock). If a write raises, what was written is taken,
    // the rest stays queued, and the error goes on; a write that took the
    // value before it raised leaves a moved-from value queued. A call that
    // raises returns no count: the status form's taken says how many values
    // were written. Thread-safe.
    template <typename Out, outputIterator<Out> = 0>
    int deQ(Out out, int maxCount) {
        int taken = 0;
        attemptOnce([&](wakeups& wake) { return takeSome(out, maxCount, taken, wake); });
        return taken;
    }

    // Waits until at least one value can be taken, then takes up to maxCount
    // as deQ(out, maxCount) does. Returns 0 only when the queue is closed and
    // empty, or at once when maxCount < 1. Thread-safe.
    template <typename Out, outputIterator<Out> = 0>
    int waitDeQ(Out out, int maxCount) {
        return awaitTakeCount(out, maxCount, nullptr);
    }

    // The same, but returns 0 once timeout has passed on the monotonic clock
    // with nothing to take; zero or negative only tries. Thread-safe.
    template <typename Out, typename Rep, typename Period, outputIterator<Out> = 0>
    int waitDeQ(Out out, int maxCount, const std::chrono::duration<Rep, Period>& timeout) {
        return mtqueue_detail::onlyTries(timeout)
                   ? deQ(out, maxCount)
                   : waitDeQ(out, maxCount, mtqueue_detail::deadlineAfter(timeout));
    }

    // The same with a deadline on std::chrono::steady_clock. Thread-safe.
    template <typename Out, outputIterator<Out> = 0>
    int waitDeQ(Out out, int maxCount, std::chrono::steady_clock::time_point deadline) {
        return awaitTakeCount(out, maxCount, &deadline);
    }

    // As the bulk take with a deadline, but says why it ended, with the
    // statuses of waitDeQ(out, deadline, stop); taken is set to the number of
    // values written: at least 1 with done, else 0 (and empty at once when
    // maxCount < 1), and, when a write raises, the number written before it.
    // Thread-safe.
    template <typename Out, outputIterator<Out> = 0>
    queuestatus waitDeQ(Out out, int maxCount, int& taken, std::chrono::steady_clock::time_point deadline,
                        const stoptoken& stop) {
        return awaitTakeSome(out, maxCount, taken, &deadline, stop);
    }
#if defined(MTQUEUE_STD_STOP_TOKEN)
    template <typename Out, typename Token, outputIterator<Out> = 0, stdStopToken<Token> = 0>
    queuestatus waitDeQ(Out out, int maxCount, int& taken, std::chrono::steady_clock::time_point deadline,
                        const Token& stop) {
        return awaitTakeSome(out, maxCount, taken, &deadline, stop);
    }
#endif

    // Closing.

    // Closes the queue: every later enQ raises queueclosed, and every sleeping
    // consumer and producer wakes (consumers to take what is left, producers to
    // raise). Takes the lock, so it returns only after every enQ that was
    // queueing has queued; every call does, the second too. Thread-safe.
    void close() {
        wakeups wake;
        {
            std::lock_guard<Lock> hold(mutex);
            closedFlag.store(true, std::memory_order_release);
            consumers.claimAll(wake.posts);
            producers.claimAll(wake.posts);
        }
        wake.post();
    }

    // Whether close has been called. A closed queue may still hold values:
    // keep taking until a waiting take returns false. Thread-safe.
    bool closed() const noexcept { return closedFlag.load(std::memory_order_acquire); }

    // The number of queued values; out of date as soon as it returns. Takes no
    // lock. Thread-safe.
    int size() const noexcept { return queued.load(std::memory_order_relaxed); }

    // Memory, counted in values' room.

    // Makes sure that min(n, capacity()) values can be queued without a call
    // to the allocator, wherever in their blocks they lie; does nothing when
    // that room is there. All or nothing: raises the char* text when the
    // allocator runs out. Takes the lock. Thread-safe.
    void reserve(int n) {
        std::lock_guard<Lock> hold(mutex);
        values.reserve(n < limit ? n : limit);
    }

    // Gives back free blocks (blocks holding no value) beyond room for keep
    // values, and returns how many values' room it gave back, or INT_MAX when
    // that was more (a queue of small values reserved near INT_MAX). Raises
    // std::invalid_argument, changing nothing, if keep < 0. The blocks are
    // unlinked under the lock and released after it. Thread-safe.
    int trimPool(int keep) {
        if (keep < 0)
            throw std::invalid_argument("waitqueue::trimPool: keep must not be negative");
        const auto released = [&] {
            std::lock_guard<Lock> hold(mutex);
            return values.trim(keep);
        }();
        const long long room = released.room();
        return room < std::numeric_limits<int>::max() ? static_cast<int>(room)
                                                      : std::numeric_limits<int>::max();
    }

private:
    template <typename, typename>
    friend class mtqueue_detail::takesource;
    template <typename, typename>
    friend class mtqueue_detail::standardface;

    using waiter = mtqueue_detail::waiter;
    using waitline = mtqueue_detail::waitline;
    using nostop = mtqueue_detail::nostop;
    using time_point = std::chrono::steady_clock::time_point;

    // The posts one operation owes to the waiters it claimed, made after it
    // has released the lock.
    struct wakeups {
        waiter* posts = nullptr;
        void post() { waitline::post(posts); }
    };

    enum class outcome { done, closed, wait };

    // How often a consumer looks for a value before it sleeps, a pause
    // between looks: 300 pauses, about 8 us where a pause takes 26 ns, long
    // enough for a value sent back by a thread on a far core (a ping-pong's
    // echo) to arrive, so that the two do not each pay a sleep and a wake-up
    // per value (100 looks missed it on one take in four and took ten times
    // as long); short beside a sleep, and spent only while the queue is empty.
    // A producer that finds the queue full joins the line at once: room comes
    // back one value at a time, and a producer that spun for it would take the
    // lock for every single slot, against the consumers that make the room (in
    // a 1-3-1 pipeline bounded at 1024 that took 1.9 times as long as sleeping).
    static constexpr int spinTries = 300;

    // Under the lock: after k values were put, claim up to k waiting consumers.
    void putDone(int k, wakeups& wake) noexcept {
        queued.store(values.size(), std::memory_order_relaxed);
        if (!consumers.empty())
            consumers.claim(k, wake.posts);
    }

    // Under the lock: after k values were taken, their room goes to the
    // producers in line that it now suits.
    void takeDone(int k, wakeups& wake) noexcept {
        queued.store(values.size(), std::memory_order_relaxed);
        if (k > 0)
            offerRoom(wake);
    }

    // Under the lock: the free room that a producer not claimed may take:
    // what is neither kept for claimed producers nor waited for by the first
    // in line. Negative when those are more than the free room; below 1
    // whenever a producer is in line, so nobody passes it.
    int openRoom() const noexcept { return limit - values.size() - producers.kept() - producers.firstNeed(); }

    // Under the lock, when room may have come back.
    void offerRoom(wakeups& wake) noexcept {
        if (!producers.empty())
            producers.claimFitting(limit - values.size(), wake.posts);
    }

    // room: how much of the free room this attempt may take.
    template <typename V>
    outcome putOne(V&& v, wakeups& wake, int room) {
        if (closedFlag.load(std::memory_order_relaxed))
            return outcome::closed;
        if (room < 1)
            return outcome::wait;
        values.push(std::forward<V>(v));
        putDone(1, wake);
        return outcome::done;
    }

    // Under the lock, when there is no value to take.
    outcome nothingToTake() const noexcept {
        return closedFlag.load(std::memory_order_relaxed) ? outcome::closed : outcome::wait;
    }

    outcome takeInto(T& out, wakeups& wake) {
        if (!values.pop(out))
            return nothingToTake();
        takeDone(1, wake);
        return outcome::done;
    }

    template <typename Out>
    outcome takeSome(Out& out, int maxCount, int& taken, wakeups& wake) {
        if (values.size() == 0)
            return nothingToTake();
        const int before = values.size();
        try {
            taken = values.pop(out, maxCount);
        } catch (...) {
            // The values written before the write that raised are gone: the
            // caller learns how many, and their room must still reach the
            // producers that wait for it.
            taken = before - values.size();
            takeDone(taken, wake);
            throw;
        }
        takeDone(taken, wake);
        return outcome::done;
    }

    // Under the lock, after an attempt raised. The caller may have been woken
    // for the value or the room that is still there; it will not use it, so
    // a waiter that can is woken in its place.
    void handOnWakeups(wakeups& wake) noexcept {
        passOnValue(wake);
        offerRoom(wake);
    }

    // Under the lock, when the caller may have been woken for a value it will
    // not take: a sleeping consumer is woken in its place.
    void passOnValue(wakeups& wake) noexcept {
        if (values.size() > 0 && !consumers.empty())
            consumers.claim(1, wake.posts);
    }

    // One attempt that never waits, under the lock; the posts it owes are
    // made after the lock is released, also when it raised. Raises what the
    // lock or the attempt raised.
    template <typename Attempt>
    outcome attemptOnce(Attempt attempt) {
        std::unique_lock<Lock> hold(mutex);
        return attemptHeld(hold, attempt);
    }

    // The same for a thread that has a place in this queue's line, or a post
    // on its way from it: it can take neither back without the lock, so a
    // lock() that raises ends the process (relock). Raises what the attempt
    // raised.
    template <typename Attempt>
    outcome attemptInLine(Attempt attempt) {
        std::unique_lock<Lock> hold(mutex, std::defer_lock);
        relock(hold);
        return attemptHeld(hold, attempt);
    }

    template <typename Attempt>
    outcome attemptHeld(std::unique_lock<Lock>& hold, Attempt& attempt) {
        wakeups wake;
        outcome result;
        try {
            result = attempt(wake);
        } catch (...) {
            handOnWakeups(wake);
            hold.unlock();
            wake.post();
            throw;
        }
        hold.unlock();
        wake.post();
        return result;
    }

    // Takes the lock back for a thread whose record a line, or a claimer's
    // posts, may still hold. The record lives in the thread's frame, and only
    // a holder of the lock can take it out, so a Lock whose lock() raises here
    // ends the process with std::terminate, as std::condition_variable does
    // when it cannot take its mutex back: going on would leave a record for a
    // later claim to write into after the frame has gone.
    static void relock(std::unique_lock<Lock>& hold) noexcept { hold.lock(); }

    // The waiting loop of every waiting operation. attempt(wake, room) runs
    // under the lock until it is done or finds the queue closed (for a take,
    // closed and empty); room is the free room a put may take. Between
    // attempts a consumer (spins) looks briefly; then the thread joins `line`
    // in the hold that found it must wait, with a record for need values made
    // there the first time (a call that never waits makes none), and sleeps
    // until it is claimed, the deadline passes or a stop is requested. After
    // each wake-up it attempts once more, so that a value or room that is
    // there is taken whatever woke it; then it ends stopped or timed out, or,
    // claimed and robbed by a newcomer, joins again. A claimed producer takes
    // its kept room back as that attempt starts, and that room is all it needs
    // whatever waits behind it; a stopped or timed-out one leaves the line and
    // offers the room it was first in line for to those behind it. A deadline
    // that has passed, or a stop requested, when the thread first finds it
    // must wait ends the call there (passedStatus: empty or full), with no
    // sleep. The stop's callback is registered only while the thread sleeps,
    // outside the lock.
    template <typename Token, typename Attempt>
    queuestatus await(waitline& line, int need, bool spins, queuestatus passedStatus,
                      const time_point* deadline, const Token& stop, Attempt attempt) {
        // The first attempt is the attempt alone, so that a call that need not
        // wait costs what a try costs; only when it must wait does the rest
        // run, still in the same hold.
        wakeups wake;
        std::unique_lock<Lock> hold(mutex);
        outcome result;
        try {
            result = attempt(wake, openRoom());
        } catch (...) {
            handOnWakeups(wake);
            hold.unlock();
            wake.post();
            throw;
        }
        if (result == outcome::wait)
            return keepWaiting(hold, line, need, spins, passedStatus, deadline, stop, attempt);
        hold.unlock();
        wake.post();
        return result == outcome::done ? queuestatus::done : queuestatus::closed;
    }

    // The rest of await, entered under the lock after an attempt that found it
    // must wait (and so owes no post).
    template <typename Token, typename Attempt>
    queuestatus keepWaiting(std::unique_lock<Lock>& hold, waitline& line, int need, bool spins,
                            queuestatus passedStatus, const time_point* deadline, const Token& stop,
                            Attempt& attempt) {
        using clock = std::chrono::steady_clock;
        if (deadline != nullptr && *deadline == time_point::max())
            deadline = nullptr;
        std::optional<mtqueue_detail::solewaiter> self;
        wakeups wake;  // owed by the last attempt, posted once the lock is free
        bool first = true;
        for (int spin = spins ? 0 : spinTries;;) {
            // Under the lock: the last attempt found it must wait.
            queuestatus ended = queuestatus::done;  // else: ends with this, nothing taken or put
            if (stop.stop_requested()) {
                ended = queuestatus::stopped;
            } else if (spin >= spinTries) {
                if (deadline != nullptr && *deadline <= clock::now()) {
                    ended = first ? passedStatus : queuestatus::timedout;
                } else {
                    // The record and its semaphore are made here, the first
                    // time the thread must sleep. If the semaphore cannot be
                    // made, the call raises with nothing changed: the thread
                    // is in no line yet, and the attempt that found it must
                    // wait owes no post.
                    if (!self)
                        self.emplace(need);
                    self->thread.reset();
                    line.join(self->place);
                }
            }
            hold.unlock();
            wake.post();
            wake = wakeups{};
            if (ended != queuestatus::done)
                return ended;
            bool claimed = false;  // this wake-up was a claim
            if (spin < spinTries) {
                if (deadline != nullptr && clock::now() >= *deadline)
                    return first ? passedStatus : queuestatus::timedout;
                spin = spinUntilWorthTrying(spin + 1);
            } else {
                claimed = self->thread.sleepUntilChosen(deadline, stop);
            }
            first = false;

            // After a spin the thread is in no line, and a lock() that raises
            // leaves nothing behind; after a sleep its record may be in one.
            if (self)
                relock(hold);
            else
                hold.lock();
            int given = 0;
            if (claimed)
                given = line.giveBack(self->place);
            else if (self && line.leave(self->place))
                offerRoom(wake);
            outcome result;
            try {
                result = attempt(wake, claimed ? limit - values.size() - producers.kept() : openRoom());
            } catch (...) {
                if (given > 0)
                    offerRoom(wake);
                handOnWakeups(wake);
                hold.unlock();
                wake.post();
                throw;
            }
            if (result != outcome::wait) {
                hold.unlock();
                wake.post();
                return result == outcome::done ? queuestatus::done : queuestatus::closed;
            }
        }
    }

    // Spins, reading the mirrors, until a take looks worthwhile or the spin is
    // used up; returns the spin count to go on from.
    int spinUntilWorthTrying(int spin) const noexcept {
        for (; spin < spinTries; ++spin) {
            if (closedFlag.load(std::memory_order_relaxed) || queued.load(std::memory_order_relaxed) > 0)
                return spin;
            mtqueue_detail::cpurelax();
        }
        return spin;
    }

    static void refuseIfClosed(queuestatus status) {
        if (status == queuestatus::closed)
            throw queueclosed();
    }

    template <typename V>
    bool tryPut(V&& v) {
        const outcome result =
            attemptOnce([&](wakeups& wake) { return putOne(std::forward<V>(v), wake, openRoom()); });
        if (result == outcome::closed)
            throw queueclosed();
        return result == outcome::done;
    }

    template <typename V, typename Token>
    queuestatus awaitPut(V&& v, const time_point* deadline, const Token& stop) {
        return await(producers, 1, false, queuestatus::full, deadline, stop,
                     [&](wakeups& wake, int room) { return putOne(std::forward<V>(v), wake, room); });
    }

    template <typename V>
    bool awaitPutOrRaise(V&& v, const time_point* deadline) {
        const queuestatus status = awaitPut(std::forward<V>(v), deadline, nostop{});
        refuseIfClosed(status);
        return status == queuestatus::done;
    }

    template <typename Token>
    queuestatus awaitTake(T& out, const time_point* deadline, const Token& stop) {
        return await(consumers, 1, true, queuestatus::empty, deadline, stop,
                     [&](wakeups& wake, int) { return takeInto(out, wake); });
    }

    template <typename Out, typename Token>
    queuestatus awaitTakeSome(Out& out, int maxCount, int& taken, const time_point* deadline,
                              const Token& stop) {
        taken = 0;
        if (maxCount < 1)
            return queuestatus::empty;
        return await(consumers, 1, true, queuestatus::empty, deadline, stop,
                     [&](wakeups& wake, int) { return takeSome(out, maxCount, taken, wake); });
    }

    template <typename Out>
    int awaitTakeCount(Out& out, int maxCount, const time_point* deadline) {
        int taken = 0;
        awaitTakeSome(out, maxCount, taken, deadline, nostop{});
        return taken;
    }

    template <typename... Args>
    outcome emplaceOne(wakeups& wake, int room, Args&&... args) {
        if (closedFlag.load(std::memory_order_relaxed))
            return outcome::closed;
        if (room < 1)
            return outcome::wait;
        values.emplace(std::forward<Args>(args)...);
        putDone(1, wake);
        return outcome::done;
    }

    template <typename Token, typename... Args>
    queuestatus awaitEmplace(const time_point* deadline, const Token& stop, Args&&... args) {
        return await(producers, 1, false, queuestatus::full, deadline, stop, [&](wakeups& wake, int room) {
            return emplaceOne(wake, room, std::forward<Args>(args)...);
        });
    }

    template <typename... Args>
    bool awaitEmplaceOrRaise(const time_point* deadline, Args&&... args) {
        const queuestatus status = awaitEmplace(deadline, nostop{}, std::forward<Args>(args)...);
        refuseIfClosed(status);
        return status == queuestatus::done;
    }

    // Under the lock: one value into the caller's optional.
    outcome takeOne(std::optional<T>& out, wakeups& wake) {
        if (!values.pop(out))
            return nothingToTake();
        takeDone(1, wake);
        return outcome::done;
    }

    template <typename Token>
    queuestatus awaitTakeOne(std::optional<T>& out, const time_point* deadline, const Token& stop) {
        return await(consumers, 1, true, queuestatus::empty, deadline, stop,
                     [&](wakeups& wake, int) { return takeOne(out, wake); });
    }

    // The proposed standard queue's try_ forms (standardface): attempts that
    // wait for nothing, the lock included. nullopt, nothing tried, when the
    // lock is held; else what the attempt found: done, closed, or full (no
    // room, or producers wait in line for it, as for tryEnQ) or empty.
    template <typename... Args>
    std::optional<queuestatus> tryEmplaceIfFree(Args&&... args) {
        const std::optional<outcome> result = attemptIfFree(
            [&](wakeups& wake) { return emplaceOne(wake, openRoom(), std::forward<Args>(args)...); });
        return result ? std::optional<queuestatus>(statusOf(*result, queuestatus::full)) : std::nullopt;
    }

    // The take of the try_ forms: returns make(the oldest value), made while
    // the value is still queued and the lock held (the value moved, or copied
    // when T's move may raise, as tryDeQ hands it out), so that the result is
    // the only object it is moved into and a make that raises leaves it
    // queued; or fail(why) when nothing is taken: nullopt when the lock is
    // held, else closed or empty. Waits for nothing.
    template <typename Make, typename Fail>
    auto tryTakeAsIfFree(Make make, Fail fail) -> decltype(fail(std::optional<queuestatus>())) {
        std::unique_lock<Lock> hold(mutex, std::try_to_lock);
        if (!hold.owns_lock())
            return fail(std::nullopt);
        if (values.size() == 0) {
            const queuestatus status = statusOf(nothingToTake(), queuestatus::empty);
            hold.unlock();
            return fail(status);
        }
        // Once the value has left: its room to the producers in line, then
        // the lock released and the posts made. If its hand-out raised,
        // nothing left, and hold releases the lock alone.
        const mtqueue_detail::onNormalExit after([this, &hold]() noexcept {
            wakeups wake;
            takeDone(1, wake);
            hold.unlock();
            wake.post();
        });
        return values.popAs(make);
    }

    static queuestatus statusOf(outcome result, queuestatus waited) noexcept {
        return result == outcome::done     ? queuestatus::done
               : result == outcome::closed ? queuestatus::closed
                                           : waited;
    }

    // attemptOnce, but only if the lock is free at once (Lock::try_lock):
    // nullopt, nothing tried, when it is held.
    template <typename Attempt>
    std::optional<outcome> attemptIfFree(Attempt attempt) {
        std::unique_lock<Lock> hold(mutex, std::try_to_lock);
        if (!hold.owns_lock())
            return std::nullopt;
        return attemptHeld(hold, attempt);
    }

    // The lock, the values and the mirrors each have a cache line of their
    // own: threads that spin read the lock's word and the mirrors, and the
    // holder's writes to the values' positions should not take those lines
    // away from them, nor theirs from it. In a 1-3-1 pipeline this cut the
    // time threads spent blocked on the lock by three quarters.
    static constexpr std::size_t cacheLine = 64;

    alignas(cacheLine) Lock mutex;
    alignas(cacheLine) blockstore<T> values;
    const int limit;
    waitline producers;  // waiting for room
    // Mirrors, written under the lock and read outside it, for spinning and for
    // size() and closed(); every decision is taken under the lock. queued is
    // relaxed: a spinner that sees it non-zero takes the lock to look, and
    // the lock orders what it then reads. closedFlag's release store in close
    // pairs with the acquire load of closed(), so a caller that sees it true
    // sees what the closer wrote before close().
    alignas(cacheLine) std::atomic<int> queued{0};
    std::atomic<bool> closedFlag{false};
    waitline consumers;  // waiting for a value
};
