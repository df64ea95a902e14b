// waitqueue<T>: a first-in, first-out queue for pipelines and job pools, whose
// consumers sleep until a value arrives or the queue is closed and, when it is
// bounded, whose producers sleep until there is room; with batches, time-outs
// and deadlines on the monotonic clock. The operations and their contracts;
// the waiting protocol they run on is queue/waitprotocol.h.
#pragma once

#include <chrono>
#include <iterator>   // std::distance, std::forward_iterator_tag
#include <limits>     // the unbounded queue's capacity
#include <optional>   // takes into, and from, a std::optional<T>
#include <stdexcept>  // std::invalid_argument, std::length_error, std::runtime_error
#include <type_traits>
#include <utility>  // std::forward, std::in_place

#include "queue/asyncwait.h"
#include "queue/deadline.h"
#include "queue/ends.h"
#include "queue/stoptoken.h"
#include "queue/waitlock.h"
#include "queue/waitprotocol.h"

// What a producer raises on a closed waitqueue. what(): "waitqueue: enQ on a closed queue".
class queueclosed : public std::runtime_error {
public:
    queueclosed() : std::runtime_error("waitqueue: enQ on a closed queue") {}

protected:
    explicit queueclosed(const char* what) : std::runtime_error(what) {}
};

// What a producer raises on a waitqueue whose every consumer end has gone: a
// queueclosed, so that a producer that stops at a close stops here too.
// what(): "waitqueue: enQ with no consumer left".
class queueabandoned : public queueclosed {
public:
    queueabandoned() : queueclosed("waitqueue: enQ with no consumer left") {}
};

// The tag that makes a waitqueue a rendezvous: waitqueue<T> q(rendezvous).
struct rendezvoustag {
    explicit rendezvoustag() = default;
};
inline constexpr rendezvoustag rendezvous{};

// Guarantees:
// - Order: values leave in the order they entered, as serialised by the
//   queue's one lock; a range enters whole, its values side by side.
// - Threads: every operation but the destructor may be called from any number
//   of threads at once. One that need not wait takes the lock once; a waiting
//   one takes it again each time it wakes, and a looking consumer each time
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
// - Waiting: a consumer that must wait looks briefly, a producer not at all
//   (on a rendezvous both join their line at once and then look briefly for
//   the other side's hand-over, while fewer threads of the process look than
//   it has cores less one);
//   then it sleeps in the operating system and uses no processor time until
//   it is woken. Every sleeper is recorded under the lock, so that a value or
//   a room is never put while a sleeper that could use it goes unwoken:
//   putting k values wakes up to k sleeping consumers, taking values the
//   producers in line whose room it now is, the take that leaves the queue
//   empty every drainer (waitDrained), close every consumer and producer.
//   When nobody sleeps, no operation makes a system call beyond the lock's
//   own.
// - Close: once close has returned, every enQ that had begun queueing has
//   queued its value, and every later or still waiting one raises queueclosed
//   and queues nothing. Values queued before the close are still delivered:
//   the waiting takes return false (or 0) only when the queue is closed and
//   empty, or on a time-out.
// - Rendezvous: a queue made with the rendezvous tag has capacity 0 and
//   holds no value: a put is done only once a take has its value, written
//   into the take's out in the hold of whichever of the two came second. A
//   put that finds a consumer waiting hands its value to the first in line
//   and returns; one that finds none waits in the producers' line with its
//   value (tryEnQ returns false), and the first take to come takes it, the
//   oldest first. A put that is refused (closed, abandoned, timed out,
//   stopped, or a copy or move of T that raised) still owns its value: it
//   was not handed over, and its producer's object is as it was. A take
//   from several queues has nowhere a value could be written for it: a put
//   that hands over passes it by for the first single take in line, and
//   one that must wait claims it to come for the oldest offer, which it
//   takes as a take does. A copy that raises as a value is handed over puts
//   the value, still its producer's, behind the offers that came after it. Every form
//   works on a rendezvous, with these differences: size() is 0;
//   waitDrained() is done at once (nothing is queued); a range of one value
//   or more is longer than the capacity (std::length_error); the in-place
//   forms make the value from args first and hand it over as a moved value,
//   so args are used even when the put is then refused; reserve does
//   nothing.
// - Ends: producer() and consumer() make counted handles of the queue
//   (queue/ends.h). Once the last producer end is destroyed the queue is
//   closed, as by close(); once the last consumer end is destroyed it is
//   abandoned: every put, and every producer waiting for room, queues nothing
//   and raises queueabandoned (a queueclosed), or returns false or abandoned
//   where the form says so, its value untouched; a closed queue refuses as
//   closed first. Values queued stay until taken or destroyed with the queue.
// - Memory: values are stored in blocks of blockstore<T>::blockValues, and a
//   block that holds no value more goes to a free list. A queue that once held
//   N values never calls the allocator again while it holds fewer (to within
//   one block; reserve covers that); trimPool gives free blocks back. A value
//   that leaves is destroyed in place: free storage keeps nothing alive.
// - Exceptions: an operation that raises (no memory: the char* text of
//   blockstore<T>::allocFailureText(); queueclosed; std::length_error;
//   std::system_error when the semaphore of a thread that must wait cannot be
//   made, which it raises before it waits (not on Linux, whose futex
//   semaphore cannot fail); what the lock's first lock() of the call raised;
//   or what T raised) changes no value; a bulk take keeps what it had written
//   before a write raised, and the rest stays queued in order. A waiting call
//   may have been woken for the value or the room it then did not use, so one
//   that raises under the lock wakes, in its place, a sleeper that can use
//   what is there: a consumer when a value is queued, and the producers the
//   room allows. A call that never waited cannot tell, and does the same: so a
//   raising tryDeQ, tryDeQIf or deQ(out, n) may wake the first sleeping
//   consumer in line while a value is queued, which then takes it or sleeps
//   again.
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
    // The status forms take stoptoken, or, built as C++20, std::stop_token:
    // one template each, whose default makes a token written {} a
    // stoptoken(), so that the class is the same in every translation unit.
    template <typename Token>
    using stopToken = std::enable_if_t<mtqueue_detail::acceptedToken<Token>::value, int>;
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
    explicit waitqueue(int capacity) : core(capacity) {
        if (capacity < 1)
            throw std::invalid_argument("waitqueue: capacity must be at least 1");
    }

    // An empty, open rendezvous (the class comment's "Rendezvous"): a queue of
    // capacity 0, whose puts wait until a take has their value. Allocates
    // nothing, and never does. Raises as waitqueue().
    explicit waitqueue(rendezvoustag) : core(0) {
        static_assert(std::is_move_constructible<T>::value,
                      "waitqueue(rendezvous): a rendezvous hands each value over, so T must be movable or copyable");
    }

    // The queue owns its values and its operating-system objects alone.
    waitqueue(const waitqueue&) = delete;
    waitqueue& operator=(const waitqueue&) = delete;

    // The most values the queue holds at once: the capacity it was made with,
    // std::numeric_limits<int>::max() when unbounded, or 0 for a rendezvous.
    // Thread-safe.
    int capacity() const noexcept { return core.capacity(); }

    // Producers.

    // Appends a copy of v (or v moved), waiting while a bounded queue is full,
    // and wakes one sleeping consumer, if any. Raises queueclosed if the queue
    // is or becomes closed before there is room: then nothing is queued and v
    // is untouched. Raises as the class comment says otherwise. Allocates only
    // when the last block is full and no free one is left. Thread-safe.
    void enQ(const T& v) { queuedOrRaise(awaitPut(v, nullptr, nostop{})); }
    void enQ(T&& v) { queuedOrRaise(awaitPut(std::move(v), nullptr, nostop{})); }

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
        return queuedOrRaise(awaitPut(v, &deadline, nostop{}));
    }
    bool waitEnQ(T&& v, std::chrono::steady_clock::time_point deadline) {
        return queuedOrRaise(awaitPut(std::move(v), &deadline, nostop{}));
    }

    // As waitEnQ with a deadline, but says why it ended, and a stop requested
    // of stop's source ends its wait: done (v queued), closed (the queue is or
    // becomes closed first; never queueclosed), abandoned (every consumer end
    // has gone; never queueabandoned), timedout, stopped, or full
    // when the deadline had passed at the call and there was no room (it only
    // tried); a stop requested before the call with no room gives stopped,
    // without a sleep. Whatever it returns but done, v is untouched.
    // time_point::max() is no deadline. Raises as the class comment says
    // otherwise. Thread-safe.
    template <typename Token = stoptoken, stopToken<Token> = 0>
    queuestatus waitEnQ(const T& v, std::chrono::steady_clock::time_point deadline, const Token& stop) {
        return awaitPut(v, &deadline, stop);
    }
    template <typename Token = stoptoken, stopToken<Token> = 0>
    queuestatus waitEnQ(T&& v, std::chrono::steady_clock::time_point deadline, const Token& stop) {
        return awaitPut(std::move(v), &deadline, stop);
    }

    // In-place construction: enQ, tryEnQ and waitEnQ again, each as above,
    // but the value is constructed in its slot from args, which follow
    // std::in_place: no temporary is made and the value is never moved. args
    // are used only by the attempt that queues it; when nothing is queued
    // (full, closed, timed out, stopped) they are untouched. If T's
    // constructor raises, nothing is queued and the error goes on. T need not
    // be movable. Thread-safe.
    template <typename... Args>
    void enQ(std::in_place_t, Args&&... args) {
        queuedOrRaise(awaitEmplace(nullptr, nostop{}, std::forward<Args>(args)...));
    }
    template <typename... Args>
    bool tryEnQ(std::in_place_t, Args&&... args) {
        if constexpr (std::is_move_constructible<T>::value) {
            if (core.capacity() == 0)
                return tryPut(T(std::forward<Args>(args)...));
        }
        return tryPutting(
            [&](owedposts& owed, int room) { return core.emplace(owed, room, std::forward<Args>(args)...); });
    }
    template <typename Rep, typename Period, typename... Args>
    bool waitEnQ(const std::chrono::duration<Rep, Period>& timeout, std::in_place_t, Args&&... args) {
        return mtqueue_detail::onlyTries(timeout) ? tryEnQ(std::in_place, std::forward<Args>(args)...)
                                                  : waitEnQ(mtqueue_detail::deadlineAfter(timeout),
                                                            std::in_place, std::forward<Args>(args)...);
    }
    // The tag's type is deduced, so that a token written {} in the form below
    // is never read as this form's tag.
    template <typename Tag, typename... Args, inPlaceTag<Tag> = 0>
    bool waitEnQ(std::chrono::steady_clock::time_point deadline, Tag, Args&&... args) {
        return queuedOrRaise(awaitEmplace(&deadline, nostop{}, std::forward<Args>(args)...));
    }
    template <typename Token = stoptoken, typename... Args, stopToken<Token> = 0>
    queuestatus waitEnQ(std::chrono::steady_clock::time_point deadline, const Token& stop, std::in_place_t,
                        Args&&... args) {
        return awaitEmplace(&deadline, stop, std::forward<Args>(args)...);
    }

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
        if (length > capacity())
            throw std::length_error("waitqueue::enQ(first, last): the range is longer than the capacity");
        const int count = static_cast<int>(length);
        queuedOrRaise(core.awaitRoom(count, nullptr, nostop{}, [&](owedposts& owed, int room) {
            return core.putRange(first, last, count, owed, room);
        }));
    }

    // Consumers.

    // If a value can be taken, moves the oldest into out and returns true;
    // otherwise returns false at once, out untouched. Values leave by move when
    // T's move cannot raise, else by copy, so that an assignment that raises
    // leaves the value queued (as a raising move left it, for a T that cannot
    // be copied). Never waits (but for the lock). Thread-safe.
    bool tryDeQ(T& out) { return tryTaking(out); }

    // As tryDeQ, but takes the oldest value only if pred(oldest), called with
    // a const T&, returns true; otherwise returns false and changes nothing. A
    // take wakes a producer waiting for room, as any take does. pred runs
    // under the lock (the re-entry rule covers it); if it raises, the call
    // raises that, no value changes, and a sleeping consumer may be woken (the
    // class comment's hand-on). Never waits (but for the lock). Thread-safe.
    template <typename Pred>
    bool tryDeQIf(T& out, Pred pred) {
        return core.once([&](owedposts& owed) { return core.takeIf(out, pred, owed); }) == found::done;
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
    template <typename Token = stoptoken, stopToken<Token> = 0>
    queuestatus waitDeQ(T& out, std::chrono::steady_clock::time_point deadline, const Token& stop) {
        return awaitTake(out, &deadline, stop);
    }

    // Takes into the caller's std::optional<T>: tryDeQ and waitDeQ again,
    // each as above with its results, but the value is constructed in out
    // (out.emplace), not assigned to a T, so a T with no default constructor
    // and no assignment can be taken. Whatever out held before a take is
    // destroyed; when nothing is taken out is untouched. If the construction
    // raises, out is empty and the value stays queued. Thread-safe.
    bool tryDeQ(std::optional<T>& out) { return tryTaking(out); }
    bool waitDeQ(std::optional<T>& out) { return awaitTake(out, nullptr, nostop{}) == queuestatus::done; }
    template <typename Rep, typename Period>
    bool waitDeQ(std::optional<T>& out, const std::chrono::duration<Rep, Period>& timeout) {
        return mtqueue_detail::onlyTries(timeout) ? tryDeQ(out)
                                                  : waitDeQ(out, mtqueue_detail::deadlineAfter(timeout));
    }
    bool waitDeQ(std::optional<T>& out, std::chrono::steady_clock::time_point deadline) {
        return awaitTake(out, &deadline, nostop{}) == queuestatus::done;
    }
    template <typename Token = stoptoken, stopToken<Token> = 0>
    queuestatus waitDeQ(std::optional<T>& out, std::chrono::steady_clock::time_point deadline,
                        const Token& stop) {
        return awaitTake(out, &deadline, stop);
    }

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
        core.once([&](owedposts& owed) { return core.takeSome(out, maxCount, taken, owed); });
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
    template <typename Out, typename Token = stoptoken, outputIterator<Out> = 0, stopToken<Token> = 0>
    queuestatus waitDeQ(Out out, int maxCount, int& taken, std::chrono::steady_clock::time_point deadline,
                        const Token& stop) {
        return awaitTakeSome(out, maxCount, taken, &deadline, stop);
    }

    // Draining.

    // Waits until the queue is drained, holding no value: returns done, or
    // closed when it is closed and drained. A bulk take writes its values
    // before the lock is released, so none is half taken then; a value that
    // has been taken and is still in its consumer's hands counts as gone. It
    // is woken by the take that drains the queue, and returns only if the
    // queue is still drained when it takes the lock again: values put in
    // between keep it waiting, so a queue that is never drained when it looks
    // keeps it waiting for ever, and so do values left when every consumer
    // end has gone (nobody takes them): give it a deadline or a stop there.
    // Waits in the operating system; looks at nothing. Thread-safe.
    queuestatus waitDrained() { return core.awaitDrained(nullptr, nostop{}); }

    // The same, but timedout once timeout has passed on the monotonic clock
    // with values still queued. A zero, negative or not-a-number time-out only
    // looks; one beyond the clock's range waits without limit. Thread-safe.
    template <typename Rep, typename Period>
    queuestatus waitDrained(const std::chrono::duration<Rep, Period>& timeout) {
        const time_point deadline =
            mtqueue_detail::onlyTries(timeout) ? time_point::min() : mtqueue_detail::deadlineAfter(timeout);
        return core.awaitDrained(&deadline, nostop{});
    }

    // The same with a deadline on std::chrono::steady_clock, and a stop
    // requested of stop's source ends its wait: done, closed, timedout (the
    // deadline passed, also one that had passed at the call, with values
    // still queued) or stopped (a stop requested, before the call too, with
    // values still queued). A drained queue gives done or closed whatever the
    // token says. time_point::max() is no deadline. Raises std::system_error
    // as waitDeQ. Thread-safe.
    template <typename Token = stoptoken, stopToken<Token> = 0>
    queuestatus waitDrained(std::chrono::steady_clock::time_point deadline, const Token& stop) {
        return core.awaitDrained(&deadline, stop);
    }

    // Waiting without a thread: a coroutine that co_awaits a take or a put,
    // and a callback. Such a wait is a record in the queue's line (in the
    // coroutine's frame, or the object whenDeQ returns: no allocation per
    // wait), in line with the threads that wait, first in, first out; it
    // never looks, and its wait holds no thread and uses no processor time.
    // It ends as the thread form with the same arguments does, with the same
    // statuses, and a wait that can end at once ends without suspending. A
    // value or room is never lost to a wait that a stop or its deadline ends:
    // each of these and a claim choose the record once, in a hold, and a
    // claim that finds it chosen passes to the next in line. When it must
    // wait, it completes on the thread that ends its wait, after the queue's
    // lock is released: the one whose put, take or close claimed it (which
    // makes its next attempt there, in one more hold: taking the value, or
    // putting into the room kept for it; robbed by a newcomer, it waits
    // again), the one that requested its stop, or the process's timer thread
    // (queue/timerthread.h, started by the first timed wait of the process)
    // for its deadline; the stop and the deadline take it out of the line in
    // a hold of their own. Destroying a suspended wait (a coroutine
    // destroyed while suspended in it, a whenDeQ or whenEnQ record before its
    // call) is not supported (not checked), as destroying a queue while
    // threads or coroutines wait on it is not.
    // The coroutine forms compile only as C++20 (where the compiler has
    // coroutines); the class is the same in every standard.
    //
    // co_await q.asyncDeQ(v): a value moved into v, done; or closed (closed
    // and empty). With a deadline and a stop: as waitDeQ(v, deadline, stop).
    // The coroutine resumes through resumer(std::coroutine_handle<>), by
    // default inline on the completing thread, which runs it until it next
    // suspends before it goes on (a producer that claimed it pays that run,
    // and the hold of its attempt); a resumer that posts to an executor moves
    // that cost there. The resumer must not raise. A T that raises while
    // completing on another thread raises from the co_await, having handed
    // on what it was claimed for. The awaitable is for one co_await, in the
    // full-expression that makes it. Thread-safe.
    auto asyncDeQ(T& out) { return asyncTake(out, nullptr, nostop{}, mtqueue_detail::inlineresumer{}); }
    template <typename Token = stoptoken, typename Resumer = mtqueue_detail::inlineresumer, stopToken<Token> = 0>
    auto asyncDeQ(T& out, std::chrono::steady_clock::time_point deadline, const Token& stop, Resumer resumer = {}) {
        return asyncTake(out, &deadline, stop, std::move(resumer));
    }

    // co_await q.asyncEnQ(value, deadline, stop): as waitEnQ(value, deadline,
    // stop), value copied (or moved) only by the attempt that queues it, so
    // that whatever it gives but done leaves it untouched; value must live
    // until the co_await ends (a temporary in its full-expression does). The
    // coroutine resumes as for asyncDeQ. Thread-safe.
    template <typename Token = stoptoken, typename Resumer = mtqueue_detail::inlineresumer, stopToken<Token> = 0>
    auto asyncEnQ(const T& value, std::chrono::steady_clock::time_point deadline, const Token& stop,
                  Resumer resumer = {}) {
        return asyncPut<const T>(value, &deadline, stop, std::move(resumer));
    }
    template <typename Token = stoptoken, typename Resumer = mtqueue_detail::inlineresumer, stopToken<Token> = 0>
    auto asyncEnQ(T&& value, std::chrono::steady_clock::time_point deadline, const Token& stop,
                  Resumer resumer = {}) {
        return asyncPut<T>(value, &deadline, stop, std::move(resumer));
    }

    // co_await q.asyncDeQ(out, maxCount, taken, deadline, stop): the bulk
    // take, as waitDeQ(out, maxCount, taken, deadline, stop); taken must live
    // until the co_await ends. Thread-safe.
    template <typename Out, typename Token = stoptoken, typename Resumer = mtqueue_detail::inlineresumer,
              outputIterator<Out> = 0, stopToken<Token> = 0>
    auto asyncDeQ(Out out, int maxCount, int& taken, std::chrono::steady_clock::time_point deadline,
                  const Token& stop, Resumer resumer = {}) {
        using attempt = mtqueue_detail::takesomeinto<T, Lock, Out>;
        taken = 0;
        // maxCount < 1 takes nothing and ends empty at once: a deadline that
        // has passed with no stop gives exactly that.
        const time_point passed = time_point::min();
        const bool none = maxCount < 1;
        return mtqueue_detail::makeasyncop<T, Lock, Token, attempt, Resumer>(
            core, core.valueWait(), none ? &passed : &deadline, none ? Token{} : stop,
            attempt{&core, out, maxCount, &taken}, std::move(resumer));
    }

    // whenDeQ(deadline, stop, fn): the callback form, in C++17 too: takes a
    // value as waitDeQ(out, deadline, stop) does, and calls fn(queuestatus,
    // std::optional<T>&&) once, the optional holding the value with done and
    // empty otherwise. fn runs on the calling thread, before whenDeQ returns,
    // when the wait ends at once; else on the thread that ends its wait, as
    // the coroutine forms resume. The wait's record is the object returned:
    // keep it (auto w = q.whenDeQ(...)) until fn has been called, and end it
    // only once fn has returned, or in fn's last act (fn is called last).
    // fn must not raise; T's move must not raise (checked). Raises, calling
    // no fn, only at the call, as waitDeQ does before it would wait.
    // Thread-safe.
    template <typename Token, typename Fn, stopToken<Token> = 0>
    [[nodiscard]] mtqueue_detail::pendingtake<T, Lock, Token, Fn> whenDeQ(
        std::chrono::steady_clock::time_point deadline, const Token& stop, Fn fn) {
        static_assert(std::is_nothrow_move_constructible<T>::value,
                      "whenDeQ: T's move constructor must not raise, since fn may run where nobody could catch it");
        return {core, &deadline, stop, std::move(fn)};
    }

    // whenEnQ(value, deadline, stop, fn): the callback form of a put, in
    // C++17 too: queues value as waitEnQ(value, deadline, stop) does, and
    // calls fn(queuestatus, std::optional<T>&&) once, the optional empty
    // with done and holding the value, given back unqueued, with any other
    // status; full also when, completing on a claimer's thread, the room
    // kept for it could not be allocated. The value is copied (or moved)
    // into the record at the call, so the caller's may end at once; fn runs
    // and the record is kept as for whenDeQ. fn must not raise; T's move
    // must not raise (checked). Raises, calling no fn, only at the call, as
    // waitEnQ does before it would wait, the caller's value then as it was.
    // Thread-safe.
    template <typename Token, typename Fn, stopToken<Token> = 0>
    [[nodiscard]] mtqueue_detail::pendingput<T, Lock, Token, Fn> whenEnQ(
        const T& value, std::chrono::steady_clock::time_point deadline, const Token& stop, Fn fn) {
        return {core, value, &deadline, stop, std::move(fn)};
    }
    template <typename Token, typename Fn, stopToken<Token> = 0>
    [[nodiscard]] mtqueue_detail::pendingput<T, Lock, Token, Fn> whenEnQ(
        T&& value, std::chrono::steady_clock::time_point deadline, const Token& stop, Fn fn) {
        static_assert(std::is_nothrow_move_assignable<T>::value,
                      "whenEnQ: T's move assignment must not raise: a call that raises moves the value back");
        return {core, value, &deadline, stop, std::move(fn)};
    }

    // Closing.

    // Closes the queue: every later enQ raises queueclosed, and every sleeping
    // consumer and producer wakes (consumers to take what is left, producers to
    // raise). Takes the lock, so it returns only after every enQ that was
    // queueing has queued; every call does, the second too. Thread-safe.
    void close() { core.close(); }

    // Whether close has been called. A closed queue may still hold values:
    // keep taking until a waiting take returns false. Thread-safe.
    bool closed() const noexcept { return core.closed(); }

    // The number of queued values; out of date as soon as it returns. Takes no
    // lock. Thread-safe.
    int size() const noexcept { return core.size(); }

    // Memory, counted in values' room.

    // Makes sure that min(n, capacity()) values can be queued without a call
    // to the allocator, wherever in their blocks they lie; does nothing when
    // that room is there. All or nothing: raises the char* text when the
    // allocator runs out. Takes the lock. Thread-safe.
    void reserve(int n) { core.reserve(n); }

    // Gives back free blocks (blocks holding no value) beyond room for keep
    // values, and returns how many values' room it gave back, or INT_MAX when
    // that was more (a queue of small values reserved near INT_MAX). Raises
    // std::invalid_argument, changing nothing, if keep < 0. The blocks are
    // unlinked under the lock and released after it. Thread-safe.
    int trimPool(int keep) {
        if (keep < 0)
            throw std::invalid_argument("waitqueue::trimPool: keep must not be negative");
        const auto released = core.trim(keep);
        const long long room = released.room();
        return room < std::numeric_limits<int>::max() ? static_cast<int>(room)
                                                      : std::numeric_limits<int>::max();
    }

    // Ends (queue/ends.h).

    // A producer end of this queue, counted: when the last producer end is
    // destroyed, the queue closes. Takes the lock. Thread-safe.
    producerend<T, Lock> producer() { return producerend<T, Lock>(*this); }

    // A consumer end of this queue, counted: when the last consumer end is
    // destroyed, puts queue nothing and end abandoned (or raise
    // queueabandoned); the values queued stay. Takes the lock. Thread-safe.
    consumerend<T, Lock> consumer() { return consumerend<T, Lock>(*this); }

    // The queue's state and waiting protocol, for the library's other faces
    // (waitDeQAny, conq's queues); not an operation of the queue.
    mtqueue_detail::waitcore<T, Lock>& protocol() noexcept { return core; }
    const mtqueue_detail::waitcore<T, Lock>& protocol() const noexcept { return core; }

private:
    using owedposts = mtqueue_detail::owedposts;

    template <typename Token, typename Resumer>
    auto asyncTake(T& out, const std::chrono::steady_clock::time_point* deadline, const Token& stop,
                   Resumer resumer) {
        using attempt = mtqueue_detail::takeinto<T, Lock, T>;
        return mtqueue_detail::makeasyncop<T, Lock, Token, attempt, Resumer>(core, core.valueWait(), deadline, stop,
                                                                          attempt{&core, &out}, std::move(resumer));
    }

    template <typename V, typename Token, typename Resumer>
    auto asyncPut(V& value, const std::chrono::steady_clock::time_point* deadline, const Token& stop,
                  Resumer resumer) {
        using attempt = mtqueue_detail::putfrom<T, Lock, V>;
        return mtqueue_detail::makeasyncop<T, Lock, Token, attempt, Resumer>(
            core, core.roomWait(1), deadline, stop, attempt{&core, &value}, std::move(resumer));
    }
    using found = mtqueue_detail::found;
    using nostop = mtqueue_detail::nostop;
    using time_point = std::chrono::steady_clock::time_point;

    static bool queuedOrRaise(queuestatus status) {
        if (status == queuestatus::closed)
            throw queueclosed();
        if (status == queuestatus::abandoned)
            throw queueabandoned();
        return status == queuestatus::done;
    }

    // put(owed, room) in one hold: true when done, false when there was no
    // room; queueclosed when closed.
    template <typename Put>
    bool tryPutting(Put put) {
        const found result = core.once([&](owedposts& owed) { return put(owed, core.roomForNewcomer()); });
        if (result == found::closed)
            throw queueclosed();
        if (result == found::abandoned)
            throw queueabandoned();
        return result == found::done;
    }

    template <typename V>
    bool tryPut(V&& v) {
        return tryPutting(
            [&](owedposts& owed, int room) { return core.put(std::forward<V>(v), owed, room); });
    }

    template <typename Out>
    bool tryTaking(Out& out) {
        return core.once([&](owedposts& owed) { return core.take(out, owed); }) == found::done;
    }

    template <typename V, typename Token>
    queuestatus awaitPut(V&& v, const time_point* deadline, const Token& stop) {
        auto offer = decltype(core)::offered::of(v);
        return core.awaitRoom(
            1, deadline, stop,
            [&](owedposts& owed, int room) { return core.put(std::forward<V>(v), owed, room); }, &offer);
    }

    // A rendezvous has no place to make a value in: it is made first, and
    // put as a value is.
    template <typename Token, typename... Args>
    queuestatus awaitEmplace(const time_point* deadline, const Token& stop, Args&&... args) {
        if constexpr (std::is_move_constructible<T>::value) {
            if (core.capacity() == 0)
                return awaitPut(T(std::forward<Args>(args)...), deadline, stop);
        }
        return core.awaitRoom(1, deadline, stop, [&](owedposts& owed, int room) {
            return core.emplace(owed, room, std::forward<Args>(args)...);
        });
    }

    template <typename Out, typename Token>
    queuestatus awaitTake(Out& out, const time_point* deadline, const Token& stop) {
        auto sink = mtqueue_detail::sinkFor<T>(out);
        return core.awaitValue(deadline, stop, sink, [&](owedposts& owed) { return core.take(out, owed); });
    }

    template <typename Out, typename Token>
    queuestatus awaitTakeSome(Out& out, int maxCount, int& taken, const time_point* deadline,
                              const Token& stop) {
        taken = 0;
        if (maxCount < 1)
            return queuestatus::empty;
        mtqueue_detail::rangesink<Out> sink{out, taken};
        return core.awaitValue(deadline, stop, sink,
                               [&](owedposts& owed) { return core.takeSome(out, maxCount, taken, owed); });
    }

    template <typename Out>
    int awaitTakeCount(Out& out, int maxCount, const time_point* deadline) {
        int taken = 0;
        awaitTakeSome(out, maxCount, taken, deadline, nostop{});
        return taken;
    }

    mtqueue_detail::waitcore<T, Lock> core;
};
