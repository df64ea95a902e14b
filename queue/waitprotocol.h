// waitqueue's waiting protocol: a queue's state, the steps taken in a hold of
// its lock, and the two waiting loops built on those steps, the one of a
// single queue and the take from several. The faces (waitqueue.h, waitany.h,
// conqueue.h) own a waitcore and call it; who waits, who is woken and for
// what is decided here and nowhere else. model/waitqueue.pml is its model,
// and model/README.md maps the model's steps to these lines.
//
// Words, each with this one meaning in the code, the tests and the docs:
// - hold: one ownership of the queue's lock, from lock() to unlock().
// - look: a read outside the lock (of a mirror, or a sleeper's of its own
//   semaphore for a post) that decides only whether to hold or to sleep.
// - mirror: an atomic copy of part of the state (the count of values, the
//   closed flag), written in a hold, looked at outside it.
// - line: the first-in, first-out list of the records of the threads that
//   wait on a queue: one for consumers (for a value), one for producers (for
//   room for need values), one for drainers (for the queue to be empty).
// - drained: no value queued, as a hold finds it. A bulk take writes all its
//   values in its hold, so no value is ever half taken when a hold looks; a
//   value taken and still in its consumer's hands is gone from the queue.
// - sleeper: a waiting thread's record of itself (sleepers.h), whose state is
//   chosen once a sleep.
// - record: what a wait keeps of itself in a line: a thread's sleeper, or a
//   record resumed instead of woken (a coroutine's awaitable, the object
//   whenDeQ or whenEnQ returns; asyncwait.h).
// - choose: the one compare-and-swap that ends a sleeper's wait, made by a
//   claim, by its stop's callback or by its own time-out.
// - claim: a queue's choice, in a hold, of a sleeper in its line for a value,
//   for room or for close; it takes the record out of the line.
// - post: the semaphore post that wakes a chosen sleeper, made after the hold
//   by whoever chose, and by nobody else.
// - room: free places: the capacity less the values queued.
// - kept room: room that a claim keeps for the producer it claimed, until that
//   producer comes back for it; nobody else may take it.
// - end: a handle of the queue that counts itself on one side, producers or
//   consumers (queue/ends.h). The last producer end to go closes the queue;
//   the last consumer end to go leaves it abandoned: puts refuse, and the
//   values already queued stay.
// - notice: what a hold that makes the queue non-empty (a put that finds it
//   empty; on a rendezvous, a producer that begins to wait with its offer) or
//   closes it owes the queue's notifier (queue/notifier.h): the
//   notifier's descriptor set, after the hold, by the thread that held.
// - hand on: a thread that may have been claimed for a value or room it will
//   not use (it raised, took from another queue, was stopped or timed out)
//   claims, in its hold, the next sleeper that can use it.
// - rendezvous: a queue of capacity 0, which queues nothing: a value goes
//   from its producer to its consumer in one hold.
// - offer: a waiting rendezvous producer's value, which its record in the
//   producers' line points to; it stays the producer's until handed over.
// - hand over: on a rendezvous, the write of a value from one side's record
//   into the other's, in a hold, after the claim that chose the waiting
//   side: a put into the first consumer in line that can receive it, a take
//   from the first offer in line. The claimed record learns it was handed
//   over (given); a claim that gave nothing (a close, a write that raised)
//   leaves its value, or its out, as it was, and the thread attempts again.
//
// Invariants, with the property of model/README.md's "What is checked" that
// checks each:
// 1. Every decision is taken in a hold; looks only decide whether to take one.
//    (The model has no mirrors: every step it checks is a hold.)
// 2. A thread joins its line in the same hold that found it must wait, so
//    every later put, take or close of the queue sees it. ("no sleeper left
//    unwoken", "progress")
// 3. A put, take or close claims, in its hold, every sleeper it serves: k
//    values claim up to k consumers, taken values claim the producers in line
//    whose need the room now fits, a take that leaves the queue drained
//    claims every drainer, close claims every consumer and producer (a
//    drainer waits for the queue to be drained, which a close does not
//    bring). ("no sleeper left unwoken", "progress"; for drainers, the
//    drained configurations and mutants 34 and 35)
// 4. A sleeper is chosen once a sleep, and only the chooser posts, after its
//    hold: a sleep takes at most one post, and no post reaches a record that
//    has gone. ("every post goes to a record that still waits for it")
// 5. Kept room is the sum of the claimed producers' kept room, at least 0
//    and never more than the room. ("the code's own counts", "a claimed
//    producer's kept room is there", "never more than capacity queued")
// 6. The first in line is never passed: a producer that was not claimed takes
//    only room beyond the kept room and the need of the first in line; a
//    claimed one, all the room beyond the kept room of the others. ("the
//    first producer in line never waits with its room free", "bounded wait")
// 7. A call returns with no record in a line and no post on its way to it.
//    ("a call ends clean")
// 8. An attempt that raises hands on what its thread may have been claimed
//    for, before the error goes on. (Mutants 9, 13 and 33 of model/README.md)
// 9. Among several queues, one claim wins the sleeper; a claim that loses
//    passes to the next record in its line, and the value of a claim won but
//    not used is handed on. ("exactly once", "the listed order", "closed only
//    when every queue is closed and empty")
// 10. An end's count is read and written in one hold, and the hold that
//    takes the last end of a side does what that side's leaving does: the
//    last producer end closes the queue as close does (claiming every
//    consumer and producer), the last consumer end marks it abandoned and
//    claims every producer in line; every later put finds it so in its own
//    hold and queues nothing. ("every producer end gone, the queue is
//    closed", "nothing queued once every consumer end has gone"; mutants
//    36 to 39)
// 11. On a rendezvous a value is handed over only to, or from, a record that
//    the same hold's claim chose, and only once that claim has chosen it: a
//    put that is done has its value in its consumer's hands, and a put that
//    is refused (closed, abandoned, stopped, timed out, or raised) still
//    owns its value. A hold never leaves both an offer and a consumer that
//    can receive it waiting: a put gives to a waiting consumer before it
//    joins, a take takes an offer before it joins. ("a rendezvous put is done
//    with its value in a consumer's hands, or refused with it still its
//    own"; mutants 40 to 42)
// 12. A hold that makes the queue non-empty (on a rendezvous, in which a
//    producer begins to wait with its offer) or closes it, while a notifier
//    is attached, owes it a notice, given with the posts after the hold; a
//    notice decides nothing (no claim, no line). ("the event loop misses
//    nothing", "a closed queue's descriptor stays set"; mutants 43 to 46)
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>    // std::size_t
#include <exception>  // a raising take from several still leaves every line
#include <memory>     // std::addressof: a source's out is where it is, whatever its operator&
#include <mutex>      // std::unique_lock
#include <optional>   // a record made only when the thread must sleep; an end that may not come
#include <stdexcept>  // std::logic_error: a second notifier
#include <type_traits>
#include <utility>  // std::forward

#include "queue/blockstore.h"
#include "queue/deadline.h"
#include "queue/notifyhook.h"
#include "queue/osapi.h"  // cpurelax
#include "queue/sleepers.h"
#include "queue/stoptoken.h"

// How a waiting call that says why it ended ended: done (a value was taken or
// queued), empty or full (the deadline had passed at the call, and there was
// nothing to take or no room: it only tried), closed (closed, and for a take
// empty too), timedout (the deadline passed while it waited), stopped (a stop
// was requested, and there was nothing it could take or put), abandoned (a
// put only: every consumer end of the queue has gone, so nobody is left to
// take; nothing was queued).
enum class queuestatus { done, empty, full, closed, timedout, stopped, abandoned };

// How a take from several queues ended: status as a single queue's status
// form gives it (done, closed when every queue is closed and empty, timedout,
// stopped, or empty when the deadline had passed at the call and nothing
// could be taken), and index, the place in the list of the queue that gave
// the value (0 for the first), or -1 when none did.
struct anyresult {
    queuestatus status;
    int index;
};

namespace mtqueue_detail {

// What one attempt found, in its hold. done: it took or put; closed: the
// queue is closed (for a take, closed and empty); wait: there was nothing it
// could do, and nothing changed; abandoned: a put found every consumer end
// gone. A take from several also learns value (a value is there, which this
// attempt was not to take) and joined (nothing there: its record joined the
// line).
enum class found { done, closed, wait, value, joined, abandoned };

// The two sides of a queue that its ends count.
enum class side { producers, consumers };

// The posts a hold owes to the sleepers it claimed, and the notice it owes a
// notifier, made after the hold.
struct owedposts {
    waiter* chain = nullptr;
    notifyhook* notice = nullptr;
    void post() {
        waitline::post(chain);
        if (notice != nullptr)
            notice->give();
    }
};

// How a thread waits: in which line, for how much, whether it looks first
// (at the mirrors, before it joins) or, on a rendezvous, after it has joined
// (at its own semaphore, for the post of the other side's hand-over), what it
// gives when the deadline had passed at the call (empty or full;
// timedout for a drained wait, which has no status of its own for it), and,
// on a rendezvous, its record's item (its offer, or where it receives).
enum class looks { first, afterJoining, never };
struct waitfor {
    waitline& line;
    int need;
    looks first;
    queuestatus passed;
    void* item;
};

// Where a take writes the value it is handed: into a T, into a
// std::optional<T> (constructed there), or through an output iterator,
// counting the values written. accepts<V>: whether a V can be written there
// as it is.
template <typename T>
struct valuesink {
    T& out;
    template <typename V>
    static constexpr bool accepts = std::is_assignable<T&, V>::value;
    template <typename V>
    void operator()(V&& v) const {
        out = std::forward<V>(v);
    }
};
template <typename T>
struct optionalsink {
    std::optional<T>& out;
    template <typename V>
    static constexpr bool accepts = std::is_constructible<T, V>::value;
    template <typename V>
    void operator()(V&& v) const {
        out.emplace(std::forward<V>(v));
    }
};
template <typename Out>
struct rangesink {
    Out& out;
    int& written;
    template <typename V>
    static constexpr bool accepts = std::is_assignable<decltype(*std::declval<Out&>()++), V>::value;
    // A waiting take's write that raises in a producer's hold is followed by
    // the write of a later value: out moves on only once a write is done, so
    // that one lands where the failed one would have. An iterator that cannot
    // be assigned moves on as it writes.
    template <typename V>
    void operator()(V&& v) const {
        if constexpr (std::is_copy_assignable<Out>::value) {
            Out next = out;
            *next++ = std::forward<V>(v);
            out = next;
        } else {
            *out++ = std::forward<V>(v);
        }
        ++written;
    }
};
// The sink of a take of T into out, a T or a std::optional<T>: named by T,
// so that a T that is itself a std::optional is taken into as a T.
template <typename T, typename Out>
auto sinkFor(Out& out) noexcept {
    if constexpr (std::is_same<Out, T>::value)
        return valuesink<T>{out};
    else
        return optionalsink<T>{out};
}

// The steps both waiting loops share.
struct waitsteps {
    // How often a consumer looks for a value before it sleeps, a pause
    // between looks: 300 pauses, about 8 us where a pause takes 26 ns, long
    // enough for a value sent back by a thread on a far core (a ping-pong's
    // echo) to arrive, so that the two do not each pay a sleep and a wake-up
    // per value (100 looks missed it on one take in four and took ten times
    // as long); short beside a sleep, and spent only while the queue is empty.
    // A producer that finds the queue full joins the line at once: room comes
    // back one value at a time, and a producer that looked for it would take
    // the lock for every single place, against the consumers that make the
    // room (in a 1-3-1 pipeline bounded at 1024 that took 1.9 times as long as
    // sleeping). A take from several looks as long.
    static constexpr int lookTries = 300;
    // How often a rendezvous' waiter looks for its post, having joined its
    // line, before it sleeps: the other side hands over in a hold of its own
    // and posts, and a waiter that takes the post without sleeping spares
    // both a futex call and a wake-up. 1200 pauses, about 30 us: in a 1-3-1
    // pipeline of rendezvous on 15 cores that took 2.0 s for 10^6 values
    // where 300 took 2.9 s and sleeping at once 12.9 s, and a ping-pong's
    // round trip 1.2 us where sleeping took 34 us. Only as many threads of
    // the process look at once as it has cores less one (lookturn): on two
    // cores the pipeline's five threads looking without that limit took 22 s,
    // against 9 s asleep.
    static constexpr int handOverLookTries = 1200;

    using time_point = std::chrono::steady_clock::time_point;

    // Whether deadline (null: none) has passed.
    static bool passed(const time_point* deadline) noexcept {
        return deadline != nullptr && *deadline <= std::chrono::steady_clock::now();
    }

    // Before a thread waits: stopped when a stop was requested, ifPassed when
    // the deadline (null: not read) has passed, else nullopt: it waits.
    template <typename Token>
    static std::optional<queuestatus> endsBeforeWaiting(const Token& stop, const time_point* deadline,
                                                        queuestatus ifPassed) noexcept {
        if (stop.stop_requested())
            return queuestatus::stopped;
        if (passed(deadline))
            return ifPassed;
        return std::nullopt;
    }

    // Looks, a pause between looks, until ready() or lookTries looks are
    // used up; returns the looks used, counting from `from`.
    template <typename Ready>
    static int lookUntil(Ready ready, int from) noexcept {
        for (; from < lookTries; ++from) {
            if (ready())
                return from;
            cpurelax();
        }
        return from;
    }
};

// The state and steps of one waitqueue. Every member but the mirrors' reads
// (size, closed, looksReady) takes the lock; the steps named "under the lock"
// run in a hold the caller has.
template <typename T, typename Lock>
class waitcore : private waitsteps {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using waitsteps::lookTries;

    // capacity 0 makes a rendezvous.
    explicit waitcore(int capacity) noexcept : limit(capacity) {}
    waitcore(const waitcore&) = delete;
    waitcore& operator=(const waitcore&) = delete;

    int capacity() const noexcept { return limit; }
    // A rendezvous queues nothing; its mirror tells the looks whether an
    // offer waits.
    int size() const noexcept { return limit == 0 ? 0 : queued.load(std::memory_order_relaxed); }

    // A rendezvous producer's value, offered in its record: moved to its
    // taker (as a queued value leaves: copied when T's move may raise and T
    // can be copied), or copied when the producer gave a const one.
    struct offered {
        T* value;
        bool movable;

        static offered of(const T& v) noexcept { return {const_cast<T*>(std::addressof(v)), false}; }
        static offered of(T& v) noexcept { return {std::addressof(v), true}; }

        template <typename Sink>
        void handTo(Sink& sink) const {
            if constexpr (std::is_copy_constructible<T>::value) {
                if (!movable) {
                    // A sink that takes no const T (a T copied only by
                    // construction, an iterator that takes moved values
                    // only) is handed a copy, moved.
                    if constexpr (Sink::template accepts<const T&>)
                        sink(static_cast<const T&>(*value));
                    else
                        sink(T(static_cast<const T&>(*value)));
                    return;
                }
            }
            sink(handOut(*value));
        }
    };

    // A waiting rendezvous consumer's sink, its type hidden, so that a
    // producer's hold can write into it.
    struct receiver {
        template <typename Sink>
        explicit receiver(Sink& s) noexcept
            : sink(std::addressof(s)),
              write([](void* to, const offered& from) { from.handTo(*static_cast<Sink*>(to)); }) {}

        void* sink;
        void (*write)(void* to, const offered& from);
    };
    bool closed() const noexcept { return closedFlag.load(std::memory_order_acquire); }

    // Puts.

    // Under the lock: v queued if room (the room this attempt may take) has a
    // place for it.
    // On a rendezvous: handed over to the first consumer in line.
    template <typename V>
    found put(V&& v, owedposts& owed, int room) {
        if (closedFlag.load(std::memory_order_relaxed))
            return found::closed;
        if (abandonedFlag)
            return found::abandoned;
        if (limit == 0)
            return handOver(offered::of(v), owed);
        if (room < 1)
            return found::wait;
        values.push(std::forward<V>(v));
        afterPut(1, owed);
        return found::done;
    }

    // Under the lock: a value made in its place from args, as put.
    template <typename... Args>
    found emplace(owedposts& owed, int room, Args&&... args) {
        if (closedFlag.load(std::memory_order_relaxed))
            return found::closed;
        if (abandonedFlag)
            return found::abandoned;
        if (room < 1)
            return found::wait;
        values.emplace(std::forward<Args>(args)...);
        afterPut(1, owed);
        return found::done;
    }

    // Under the lock: the count values of [first, last), all or none. An
    // empty range needs no room.
    template <typename It>
    found putRange(It first, It last, int count, owedposts& owed, int room) {
        if (closedFlag.load(std::memory_order_relaxed))
            return found::closed;
        if (abandonedFlag)
            return found::abandoned;
        if (count > 0 && count > room)
            return found::wait;
        values.push(first, last);
        afterPut(count, owed);
        return found::done;
    }

    // Takes.

    // Under the lock: the oldest value into out (a T or a std::optional<T>);
    // on a rendezvous, the first offer in line.
    template <typename Out>
    found take(Out& out, owedposts& owed) {
        if (limit == 0) {
            auto sink = sinkFor<T>(out);
            return takeOffers(sink, 1, owed, [](const T&) { return true; });
        }
        if (!values.pop(out))
            return nothingToTake();
        afterTake(1, owed);
        return found::done;
    }

    // Under the lock: the oldest value into out, if pred(it).
    template <typename Pred>
    found takeIf(T& out, Pred& pred, owedposts& owed) {
        if (limit == 0) {
            valuesink<T> sink{out};
            return takeOffers(sink, 1, owed, [&pred](const T& v) { return static_cast<bool>(pred(v)); });
        }
        const T* const oldest = values.oldest();
        return oldest != nullptr && pred(*oldest) ? take(out, owed) : found::wait;
    }

    // Under the lock: up to maxCount values through out; taken is how many
    // left the queue, also when a write raises.
    template <typename Out>
    found takeSome(Out& out, int maxCount, int& taken, owedposts& owed) {
        if (limit == 0) {
            taken = 0;
            rangesink<Out> sink{out, taken};
            return takeOffers(sink, maxCount, owed, [](const T&) { return true; });
        }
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
            afterTake(taken, owed);
            throw;
        }
        afterTake(taken, owed);
        return found::done;
    }

    // Holds.

    // One attempt, attempt(owed), that never waits, in one hold; the posts it
    // owes are made after the hold, also when it raised. Raises what the lock
    // or the attempt raised.
    template <typename Attempt>
    found once(Attempt attempt) {
        std::unique_lock<Lock> hold(mutex);
        return attemptThenPost(hold, attempt);
    }

    // The same for a thread whose record a line, or a claimer's posts, may
    // still hold: a lock() that raises ends the process (relock). Raises what
    // the attempt raised.
    template <typename Attempt>
    found onceInLine(Attempt attempt) {
        std::unique_lock<Lock> hold(mutex, std::defer_lock);
        relock(hold);
        return attemptThenPost(hold, attempt);
    }

    // The same, but only if the lock is free at once (Lock::try_lock):
    // nullopt, nothing tried, when it is held.
    template <typename Attempt>
    std::optional<found> onceIfFree(Attempt attempt) {
        std::unique_lock<Lock> hold(mutex, std::try_to_lock);
        if (!hold.owns_lock())
            return std::nullopt;
        return attemptThenPost(hold, attempt);
    }

    // Under the lock: the room a producer that was not claimed may take:
    // what is neither kept for claimed producers nor waited for by the first
    // in line. Negative when those are more than the room; below 1 whenever a
    // producer is in line, so nobody passes it.
    int roomForNewcomer() const noexcept {
        return limit - values.size() - producers.keptRoom() - producers.firstNeed();
    }

    // Waits.

    // Puts, waiting in line for room for need values: attempt(owed, room)
    // until it is done or finds the queue closed. As await.
    // On a rendezvous, offer is the value the record offers.
    template <typename Token, typename Attempt>
    queuestatus awaitRoom(int need, const time_point* deadline, const Token& stop, Attempt attempt,
                          offered* offer = nullptr) {
        return await(waitfor{producers, need, limit == 0 ? looks::afterJoining : looks::never, queuestatus::full, offer},
                     deadline, stop, attempt);
    }

    // Takes, waiting for a value: attempt(owed) until it is done or finds
    // the queue closed and empty. On a rendezvous, a producer may write the
    // value into sink, the attempt's out, while the thread waits. As await.
    template <typename Token, typename Sink, typename Attempt>
    queuestatus awaitValue(const time_point* deadline, const Token& stop, Sink& sink, Attempt attempt) {
        receiver into(sink);
        return await(waitfor{consumers, 1, limit == 0 ? looks::afterJoining : looks::first, queuestatus::empty,
                             limit == 0 ? &into : nullptr},
                     deadline, stop, [&](owedposts& owed, int) { return attempt(owed); });
    }

    // Waits until the queue is drained: done, or closed when it is closed and
    // drained; a drainer looks at nothing while it waits, and is claimed by
    // the take that drains the queue. As await.
    template <typename Token>
    queuestatus awaitDrained(const time_point* deadline, const Token& stop) {
        return await(waitfor{drainers, 1, looks::never, queuestatus::timedout, nullptr}, deadline, stop,
                     [this](owedposts&, int) { return drainedNow(); });
    }

    // Waits without a thread (queue/asyncwait.h): a record whose post is a
    // completion, run by whoever chose it after the hold. Such a waiter never
    // looks, and cannot re-run a loop after a wake-up: the claimer's
    // completion makes its next attempt (asyncAttempt, claimed), and its stop
    // and its deadline choose it in a hold of their own (asyncCancel).

    // How a put for need values, and a take, wait without a thread. Their
    // records' items (a rendezvous producer's offer) are the waiter's own.
    waitfor roomWait(int need) noexcept { return {producers, need, looks::never, queuestatus::full, nullptr}; }
    waitfor valueWait() noexcept { return {consumers, 1, looks::never, queuestatus::empty, nullptr}; }

    // One hold of such a wait: its first (claimed false) or the one a claim's
    // completion makes (claimed true; the kept room back first, as a thread
    // woken by a claim). attempt(owed, room) as await's; when it must wait,
    // the wait ends stopped (a stop requested) or, once the deadline has
    // passed, w.passed (first hold) or timedout (later); else place joins
    // w.line, its record reset, and the result is nullopt. A stop's callback
    // or the timer that found the record claimed does not come again, so
    // this hold must read both: the stop was requested before its callback
    // ran, and the timer runs only once steady_clock, which never goes back,
    // has passed the deadline, in a hold before this one. The posts after
    // the hold. Raises what the attempt raised,
    // having handed on; a claimed hold whose lock() raises ends the process
    // (relock), the record being in a claimer's hands.
    template <typename Token, typename Attempt>
    std::optional<queuestatus> asyncAttempt(const waitfor& w, waiter& place, bool claimed,
                                            const time_point* deadline, const Token& stop, Attempt& attempt) {
        // Handed over on a rendezvous: as keepWaiting's, no hold is needed.
        if (claimed && place.given)
            return queuestatus::done;
        owedposts owed;
        std::unique_lock<Lock> hold(mutex, std::defer_lock);
        if (claimed) {
            relock(hold);
            w.line.returnKept(place);
        } else {
            hold.lock();
        }
        const int room = claimed ? limit - values.size() - producers.keptRoom() : roomForNewcomer();
        const found result = attemptHandingOn(hold, owed, attempt, room);
        std::optional<queuestatus> ended;
        if (result != found::wait) {
            ended = ending(result);
        } else {
            const queuestatus late = claimed ? queuestatus::timedout : w.passed;
            ended = endsBeforeWaiting(stop, deadline, late);
            if (!ended) {
                place.owner->reset();
                joinLine(w, place, owed);
            }
        }
        hold.unlock();
        owed.post();
        return ended;
    }

    // One hold for such a wait's stop (why: stopped) or its timer
    // (timedout): place's record chosen when still waiting, out of
    // w.line, and the room it was first in line for offered to those behind
    // it; the posts after the hold. True when it chose, and the caller
    // completes the wait; false when a claim chose first, whose completion
    // is on its way. A lock() that raises ends the process (relock).
    bool asyncCancel(const waitfor& w, waiter& place, int why) noexcept {
        owedposts owed;
        bool chose;
        {
            std::unique_lock<Lock> hold(mutex, std::defer_lock);
            relock(hold);
            chose = place.owner->choose(why);
            if (chose && w.line.leave(place))
                claimForRoom(owed);
        }
        owed.post();
        return chose;
    }

    // Closes: the flag set and every sleeper of the consumers' and the
    // producers' lines claimed, in one hold; posted after it.
    void close() {
        owedposts owed;
        {
            std::lock_guard<Lock> hold(mutex);
            closeInHold(owed);
        }
        owed.post();
    }

    // Ends.

    // An end of side s made: counted, in a hold. Raises what the lock raised.
    void addEnd(side s) {
        std::lock_guard<Lock> hold(mutex);
        ++(s == side::producers ? producerEnds : consumerEnds);
    }

    // An end of side s gone, in one hold: counted off, and the last producer
    // end closes the queue, the last consumer end leaves it abandoned and
    // claims every producer in line; posted after the hold. An end's
    // destructor cannot report a lock() that raises, so that ends the
    // process (relock).
    void dropEnd(side s) noexcept {
        owedposts owed;
        {
            std::unique_lock<Lock> hold(mutex, std::defer_lock);
            relock(hold);
            if (s == side::producers) {
                if (--producerEnds == 0)
                    closeInHold(owed);
            } else if (--consumerEnds == 0) {
                abandonedFlag = true;
                producers.claimAll(owed.chain);
            }
        }
        owed.post();
    }

    // The notifier.

    // hook becomes the queue's notifier, in a hold, and is owed a notice at
    // once when the queue holds a value or is closed. Raises
    // std::logic_error, changing nothing, when the queue has a notifier
    // already, or what the lock raised.
    void attachNotifier(notifyhook& hook) {
        owedposts owed;
        {
            std::lock_guard<Lock> hold(mutex);
            if (attachedNotifier != nullptr)
                throw std::logic_error("waitqueue: the queue has a notifier already");
            attachedNotifier = &hook;
            if (hasValue() || closedFlag.load(std::memory_order_relaxed))
                oweNotice(owed);
        }
        owed.post();
    }

    // The notifier detached, in a hold: no later hold owes it a notice. A
    // notifier's destructor cannot report a lock() that raises, so that ends
    // the process (relock).
    void detachNotifier() noexcept {
        std::unique_lock<Lock> hold(mutex, std::defer_lock);
        relock(hold);
        attachedNotifier = nullptr;
    }

    // A sequentially consistent read-modify-write of the closed flag after
    // closing, and its sequentially consistent load: the proposed standard
    // queue's one order of close and is_closed across queues.
    void orderClose() noexcept { closedFlag.exchange(true, std::memory_order_seq_cst); }
    bool closedInOrder() const noexcept { return closedFlag.load(std::memory_order_seq_cst); }

    // Memory: storage for min(n, capacity) values; free blocks beyond room
    // for keep values unlinked in a hold and released after it.
    void reserve(int n) {
        std::lock_guard<Lock> hold(mutex);
        values.reserve(n < limit ? n : limit);
    }
    typename blockstore<T>::released trim(int keep) {
        std::lock_guard<Lock> hold(mutex);
        return values.trim(keep);
    }

    // The try_ takes of the proposed standard queue: returns make(the oldest
    // value), made while the value is still queued and the lock held (moved,
    // or copied when T's move may raise, as take hands it out), so that the
    // result is the only object it is moved into and a make that raises leaves
    // it queued; or fail(why) when nothing is taken: nullopt when the lock is
    // held, else closed or empty. Waits for nothing.
    template <typename Make, typename Fail>
    auto takeAsIfFree(Make make, Fail fail) -> decltype(fail(std::optional<queuestatus>())) {
        std::unique_lock<Lock> hold(mutex, std::try_to_lock);
        if (!hold.owns_lock())
            return fail(std::nullopt);
        if (values.size() == 0) {
            const bool isClosed = closedFlag.load(std::memory_order_relaxed);
            hold.unlock();
            return fail(isClosed ? queuestatus::closed : queuestatus::empty);
        }
        // Once the value has left: its room to the producers in line, then
        // the hold ended and the posts made. If its hand-out raised, nothing
        // left, and hold ends alone.
        const onNormalExit after([this, &hold]() noexcept {
            owedposts owed;
            afterTake(1, owed);
            hold.unlock();
            owed.post();
        });
        return values.popAs(make);
    }

    // A take from several: this queue's steps (takeAny below).

    // Whether the mirrors show a value or a close: worth a hold. Takes no lock.
    bool looksReady() const noexcept {
        return queued.load(std::memory_order_relaxed) > 0 || closedFlag.load(std::memory_order_relaxed);
    }

    // One hold: when take, the oldest value into out (done); otherwise a value
    // there (value), a close with none (closed), or, finding nothing, place at
    // the end of the consumers' line (joined) unless place is null or its
    // sleeper was chosen already (wait). Raises what the lock or T raised,
    // having handed on.
    found enter(waiter* place, bool take, T& out) {
        found result = found::wait;
        once([&](owedposts& owed) {
            if (take && this->take(out, owed) == found::done) {
                result = found::done;
                return result;
            }
            if (hasValue()) {
                result = found::value;
            } else if (closedFlag.load(std::memory_order_relaxed)) {
                result = found::closed;
            } else if (place != nullptr && place->owner->chosen() == sleeper::waiting) {
                consumers.join(*place);
                result = found::joined;
            }
            return found::wait;
        });
        return result;
    }

    // One hold for place, which joined the line: out of it if still in it;
    // then, when take, the oldest value into out (done), or closed when the
    // queue is closed and empty. When this queue claimed place's sleeper and
    // nothing was taken here, the value is handed on. Raises what T raised; a
    // lock() that raises ends the process (onceInLine).
    found leave(waiter& place, bool take, T& out) {
        found result = found::wait;
        onceInLine([&](owedposts& owed) {
            consumers.leave(place);
            if (take && this->take(out, owed) == found::done) {
                result = found::done;
                return result;
            }
            if (!hasValue() && closedFlag.load(std::memory_order_relaxed))
                result = found::closed;
            if (place.claimedHere())
                handOnValue(owed);
            return found::wait;
        });
        return result;
    }

private:
    // Under the lock: after k values were put, up to k sleeping consumers
    // claimed, and the notifier owed a notice when they made the queue
    // non-empty.
    void afterPut(int k, owedposts& owed) noexcept {
        queued.store(values.size(), std::memory_order_relaxed);
        if (!consumers.empty())
            consumers.claim(k, owed.chain);
        if (k > 0 && values.size() == k)
            oweNotice(owed);
    }

    // Under the lock: a notice owed to the notifier, if there is one.
    void oweNotice(owedposts& owed) noexcept {
        if (attachedNotifier != nullptr) {
            attachedNotifier->owe();
            owed.notice = attachedNotifier;
        }
    }

    // Under the lock: after k values were taken, their room to the producers
    // in line that it now fits, and, when they drained the queue, every
    // drainer claimed.
    void afterTake(int k, owedposts& owed) noexcept {
        queued.store(values.size(), std::memory_order_relaxed);
        if (k > 0) {
            claimForRoom(owed);
            if (values.size() == 0 && !drainers.empty())
                drainers.claimAll(owed.chain);
        }
    }

    // Under the lock, when room may have come back: the producers in line
    // claimed while the first one's need fits the room beyond the kept room.
    void claimForRoom(owedposts& owed) noexcept {
        if (!producers.empty())
            producers.claimFitting(limit - values.size(), owed.chain);
    }

    // Under the lock, when the caller may have been claimed for a value it
    // will not take: a sleeping consumer claimed in its place.
    void handOnValue(owedposts& owed) noexcept {
        if (!consumers.empty() && hasValue())
            consumers.claim(1, owed.chain);
    }

    // Under the lock, after an attempt raised: the caller may have been
    // claimed for the value or the room that is still there, and will not use
    // it, so whoever can is claimed in its place. A call that never waited
    // cannot tell, and does the same.
    void handOn(owedposts& owed) noexcept {
        handOnValue(owed);
        claimForRoom(owed);
    }

    // Under the lock: a drained wait's attempt.
    found drainedNow() const noexcept {
        if (values.size() > 0)
            return found::wait;
        return closedFlag.load(std::memory_order_relaxed) ? found::closed : found::done;
    }

    // Under the lock, on a rendezvous: v handed over to the first consumer in
    // line that this claim chooses. A write that raises leaves that consumer
    // chosen with nothing given, so it attempts again, and the value the
    // producer's. A take from several has nowhere a value can be written
    // for it (its record's item is null): it is passed by, and comes for an
    // offer instead (a waiting producer's join claims it). wait, having
    // claimed nobody, when no consumer can receive the value.
    found handOver(const offered& v, owedposts& owed) {
        for (;;) {
            waiter* const taker = consumers.firstWaiting(true);
            if (taker == nullptr)
                return found::wait;
            if (!consumers.claimAt(*taker, owed.chain))
                continue;  // a stop or its time-out chose it meanwhile
            receiver& into = *static_cast<receiver*>(taker->item);
            into.write(into.sink, v);
            taker->given = true;
            return found::done;
        }
    }

    // Under the lock, on a rendezvous: up to maxCount offers, oldest first,
    // while accept(value) holds, each handed into sink once the claim of its
    // producer has chosen it; done when one was. A write that raises leaves
    // that producer chosen with nothing given, so it attempts again with its
    // value, and the values written before it taken.
    template <typename Sink, typename Accept>
    found takeOffers(Sink& sink, int maxCount, owedposts& owed, Accept accept) {
        int taken = 0;
        while (taken < maxCount) {
            waiter* const giver = producers.firstWaiting();
            if (giver == nullptr)
                break;
            const offered& v = *static_cast<const offered*>(giver->item);
            if (!accept(static_cast<const T&>(*v.value)))
                break;
            if (!producers.claimAt(*giver, owed.chain))
                continue;  // a stop or its time-out chose it meanwhile
            v.handTo(sink);
            giver->given = true;
            ++taken;
        }
        mirrorOffers();
        return taken > 0 ? found::done : nothingToTake();
    }

    // Under the lock: place joins w.line, not yet handed anything. On a
    // rendezvous a producer's offer then waits: the looks are told, a take
    // from several (or a wait without a thread) that waits in line, which
    // cannot be handed a value, is claimed to come for it, and the notifier
    // is owed a notice.
    void joinLine(const waitfor& w, waiter& place, owedposts& owed) noexcept {
        place.given = false;
        w.line.join(place);
        if (limit == 0 && &w.line == &producers) {
            mirrorOffers();
            handOnValue(owed);
            oweNotice(owed);
        }
    }

    // Under the lock: whether a value is there to take, queued or offered.
    bool hasValue() const noexcept {
        return limit == 0 ? producers.firstWaiting() != nullptr : values.size() > 0;
    }

    // Under the lock, on a rendezvous: the looks' mirror, whether an offer
    // waits.
    void mirrorOffers() noexcept { queued.store(producers.empty() ? 0 : 1, std::memory_order_relaxed); }

    found nothingToTake() const noexcept {
        return closedFlag.load(std::memory_order_relaxed) ? found::closed : found::wait;
    }

    // In a hold: the attempt; if it raises, the hand-on, the hold ended, the
    // posts made and the error gone on. Else the hold goes on, owing owed.
    template <typename Attempt, typename... Room>
    found attemptHandingOn(std::unique_lock<Lock>& hold, owedposts& owed, Attempt& attempt, Room... room) {
        try {
            return attempt(owed, room...);
        } catch (...) {
            handOn(owed);
            hold.unlock();
            owed.post();
            throw;
        }
    }

    // In a hold: the attempt, then the hold ended and the posts made.
    template <typename Attempt>
    found attemptThenPost(std::unique_lock<Lock>& hold, Attempt& attempt) {
        owedposts owed;
        const found result = attemptHandingOn(hold, owed, attempt);
        hold.unlock();
        owed.post();
        return result;
    }

    // Takes the lock back for a thread whose record a line, or a claimer's
    // posts, may still hold. The record lives in the thread's frame, and only
    // a holder of the lock can take it out, so a Lock whose lock() raises here
    // ends the process with std::terminate, as std::condition_variable does
    // when it cannot take its mutex back: going on would leave a record for a
    // later claim to write into after the frame has gone.
    static void relock(std::unique_lock<Lock>& hold) noexcept { hold.lock(); }

    static queuestatus ending(found result) noexcept {
        return result == found::done        ? queuestatus::done
               : result == found::abandoned ? queuestatus::abandoned
                                            : queuestatus::closed;
    }

    // Under the lock: close's step, the flag set, both lines claimed and the
    // notifier owed a notice.
    void closeInHold(owedposts& owed) noexcept {
        closedFlag.store(true, std::memory_order_release);
        consumers.claimAll(owed.chain);
        producers.claimAll(owed.chain);
        oweNotice(owed);
    }

    // The waiting loop of a single queue. attempt(owed, room) runs in a hold
    // until it is done or finds the queue closed (for a take, closed and
    // empty); room is the room a put may take. The first attempt is the
    // attempt alone, so that a call that need not wait costs what a try costs.
    // Then, in the hold that found it must wait: a stop requested ends the
    // call (stopped), and so, once it would sleep, does a deadline that has
    // passed (w.passed at the first attempt, else timedout); otherwise a
    // consumer first looks (w.first), and then the thread joins w.line, with a
    // record for w.need values made there the first time (a call that never
    // waits makes none), and sleeps until it is chosen. After each wake-up it
    // attempts once more, so that a value or room that is there is taken
    // whatever woke it; claimed and robbed by a newcomer, it joins again. A
    // claimed producer takes its kept room back as that attempt starts, and
    // that room is all it needs whatever waits behind it; a stopped or
    // timed-out one leaves the line and offers the room it was first in line
    // for to those behind it.
    template <typename Token, typename Attempt>
    queuestatus await(const waitfor& w, const time_point* deadline, const Token& stop, Attempt attempt) {
        owedposts owed;
        std::unique_lock<Lock> hold(mutex);
        const found first = attemptHandingOn(hold, owed, attempt, roomForNewcomer());
        if (first != found::wait) {
            hold.unlock();
            owed.post();
            return ending(first);
        }
        // The attempt that found it must wait owes no post.
        return keepWaiting(hold, w,
                           deadline == nullptr || *deadline == time_point::max() ? nullptr : deadline, stop,
                           attempt);
    }

    template <typename Token, typename Attempt>
    queuestatus keepWaiting(std::unique_lock<Lock>& hold, const waitfor& w, const time_point* deadline,
                            const Token& stop, Attempt& attempt) {
        std::optional<solewaiter> self;
        owedposts owed;  // owed by the last attempt, posted once the hold has ended
        bool first = true;
        for (int look = w.first == looks::first ? 0 : lookTries;;) {
            // In the hold whose attempt found it must wait. While it looks,
            // the deadline is read after the hold.
            const bool sleeps = look >= lookTries;
            const std::optional<queuestatus> ended = endsBeforeWaiting(
                stop, sleeps ? deadline : nullptr, first ? w.passed : queuestatus::timedout);
            if (!ended && sleeps) {
                // The record and its semaphore are made here, the first time
                // the thread must sleep. If the semaphore cannot be made, the
                // call raises with nothing changed: the thread is in no line
                // yet, and the attempt that found it must wait owes no post.
                if (!self) {
                    self.emplace(w.need);
                    self->place.item = w.item;
                }
                self->thread.reset();
                joinLine(w, self->place, owed);
            }
            hold.unlock();
            owed.post();
            owed = owedposts{};
            if (ended)
                return *ended;
            bool claimed = false;  // this wake-up was a claim
            if (!sleeps) {
                if (passed(deadline))
                    return first ? w.passed : queuestatus::timedout;
                look = lookUntil([this] { return looksReady(); }, look + 1);
            } else {
                claimed = self->thread.sleepUntilChosen(deadline, stop,
                                                        w.first == looks::afterJoining ? handOverLookTries : 0);
            }
            first = false;

            // After looking the thread is in no line, and a lock() that raises
            // leaves nothing behind; after a sleep its record may be in one.
            // Handed over on a rendezvous: its value is in its taker's hands,
            // or its giver's value in its out. The claim took the record out
            // of the line, and the post it took orders the claimer's writes,
            // given's too, before this read: no hold is needed.
            if (claimed && self->place.given)
                return queuestatus::done;
            if (self)
                relock(hold);
            else
                hold.lock();
            if (claimed)
                w.line.returnKept(self->place);
            else if (self && w.line.leave(self->place))
                limit == 0 ? mirrorOffers() : claimForRoom(owed);
            const int room = claimed ? limit - values.size() - producers.keptRoom() : roomForNewcomer();
            const found result = attemptHandingOn(hold, owed, attempt, room);
            if (result != found::wait) {
                hold.unlock();
                owed.post();
                return ending(result);
            }
        }
    }

    // The lock, the values and the mirrors each have a cache line of their
    // own: threads that look read the lock's word and the mirrors, and the
    // holder's writes to the values' positions should not take those lines
    // away from them, nor theirs from it. In a 1-3-1 pipeline this cut the
    // time threads spent blocked on the lock by three quarters.
    static constexpr std::size_t cacheLine = 64;

    alignas(cacheLine) Lock mutex;
    alignas(cacheLine) blockstore<T> values;
    const int limit;
    waitline producers;  // waiting for room
    // Mirrors, written in a hold and looked at outside it, for looking and
    // for size() and closed(); every decision is taken in a hold. queued is
    // relaxed: a thread that sees it non-zero takes a hold to find out, and
    // the lock orders what it then reads. closedFlag's release store in close
    // pairs with the acquire load of closed(), so a caller that sees it true
    // sees what the closer wrote before close(); orderClose's exchange and
    // closedInOrder's load are sequentially consistent, for the proposed
    // standard queue's one order.
    alignas(cacheLine) std::atomic<int> queued{0};
    std::atomic<bool> closedFlag{false};
    waitline consumers;  // waiting for a value
    waitline drainers;   // waiting for the queue to be drained
    // The ends of each side, and whether the last consumer end has gone;
    // read and written under the lock only.
    int producerEnds = 0;
    int consumerEnds = 0;
    bool abandonedFlag = false;
    // The notifier attached, or null; read and written under the lock only.
    notifyhook* attachedNotifier = nullptr;
};

// One queue of a take from several, its element type and lock hidden, so that
// the take's loop is one function whatever the queues hold.
class anysource {
public:
    virtual bool looksReady() const noexcept = 0;
    virtual found enter(waiter* place, bool take) = 0;
    virtual found leave(waiter& place, bool take) = 0;

protected:
    ~anysource() = default;
};

// A queue's core and the out a value it gives is moved into.
template <typename T, typename Lock>
class takesource final : public anysource {
public:
    takesource(waitcore<T, Lock>& core, T& out) noexcept : from(&core), into(std::addressof(out)) {}

    bool looksReady() const noexcept override { return from->looksReady(); }
    found enter(waiter* place, bool take) override { return from->enter(place, take, *into); }
    found leave(waiter& place, bool take) override { return from->leave(place, take, *into); }

    // Its queue's own status form: a take from one queue is exactly that.
    template <typename Token>
    anyresult takeAlone(const std::chrono::steady_clock::time_point* deadline, const Token& stop) {
        auto sink = sinkFor<T>(*into);
        const queuestatus status = from->awaitValue(deadline, stop, sink,
                                                    [this](owedposts& owed) { return from->take(*into, owed); });
        return {status, status == queuestatus::done ? 0 : -1};
    }

private:
    waitcore<T, Lock>* from;
    T* into;
};

// Joins a further queue's line, taking nothing, while the thread is in an
// earlier queue's: a lock() that raises ends the process, since the records
// in the earlier lines would be left behind.
inline found joinAnother(anysource& source, waiter& place) noexcept { return source.enter(&place, false); }

// The leaves of a round of a take from several, the N sources in order:
// each line joined left, taking from the first queue with a value while
// nothing is taken (takenAt, -1 for none) and nothing raised, from the
// queues not joined too; a queue found closed and empty dropped (dropOut).
// A take that raises still leaves the rest, its error kept in raised.
template <std::size_t N, typename DropOut>
void leaveEvery(anysource* const* from, waiter (&places)[N], const bool (&joined)[N], const bool (&gone)[N],
                int& takenAt, std::exception_ptr& raised, DropOut dropOut) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        const bool take = takenAt < 0 && !raised && !gone[i];
        if (!take && !joined[i])
            continue;
        try {
            const found f = joined[i] ? from[i]->leave(places[i], take) : from[i]->enter(nullptr, true);
            if (f == found::done)
                takenAt = static_cast<int>(i);
            else if (f == found::closed)
                dropOut(i);
        } catch (...) {
            raised = std::current_exception();
        }
    }
}

// The take from several queues, sources in their order: the second waiting
// loop, on the same steps as the first.
//
// Design: the thread is one sleeper, with a place in the consumers' line of
// every queue it waits on, and the one choice of its state (sleepers.h) is
// the claim: a queue that puts a value claims the first in its line whose
// sleeper is still waiting, so a sleeper is claimed by one queue only and
// the others pass their values to their next consumers. Each queue is held
// on its own, one after the other; none is held while another is locked, so
// no lock order is needed and a single queue's operations keep their cost.
//
// A round: the first queue that has a value gives it at once; else the thread
// joins each open queue's line in order, and sleeps until it is chosen; then
// it leaves every line in order, and takes from the first queue that has a
// value then. So whichever queue woke it, the earliest listed gives. A claim
// for a value that it did not take (it took an earlier queue's, or a stop or
// its time-out ended the wait, or a newcomer took the value first) is handed
// on to a sleeping consumer of that queue. A queue found closed and empty
// drops out of the wait; with nothing taken and no end, another round begins.
template <std::size_t N, typename Token>
anyresult takeAny(anysource* const (&from)[N], const std::chrono::steady_clock::time_point* deadline,
                  const Token& stop) {
    using steps = waitsteps;
    if (deadline != nullptr && *deadline == std::chrono::steady_clock::time_point::max())
        deadline = nullptr;

    bool gone[N] = {};  // closed and empty: out of the wait
    int left = static_cast<int>(N);
    const auto dropOut = [&](std::size_t i) {
        gone[i] = true;
        --left;
    };

    // The first attempt holds only the queues whose mirrors show something.
    for (std::size_t i = 0; i < N; ++i) {
        if (!from[i]->looksReady())
            continue;
        const found f = from[i]->enter(nullptr, true);
        if (f == found::done)
            return {queuestatus::done, static_cast<int>(i)};
        if (f == found::closed)
            dropOut(i);
    }
    if (left == 0)
        return {queuestatus::closed, -1};
    if (const std::optional<queuestatus> ended = steps::endsBeforeWaiting(stop, deadline, queuestatus::empty))
        return {*ended, -1};
    steps::lookUntil(
        [&] {
            for (std::size_t i = 0; i < N; ++i)
                if (!gone[i] && from[i]->looksReady())
                    return true;
            return false;
        },
        0);

    // Made only now that it must wait: a take that need not wait makes no
    // semaphore.
    sleeper self;
    waiter places[N];
    for (std::size_t i = 0; i < N; ++i) {
        places[i].owner = &self;
        places[i].index = static_cast<int>(i);
    }
    for (;;) {
        self.reset();

        // Joins the open queues in order; the first value found before any
        // join is taken at once.
        bool joined[N] = {};
        bool anyJoined = false;
        bool valueSeen = false;
        for (std::size_t i = 0; i < N && !valueSeen && self.chosen() == sleeper::waiting; ++i) {
            if (gone[i])
                continue;
            switch (anyJoined ? joinAnother(*from[i], places[i]) : from[i]->enter(&places[i], true)) {
                case found::done: return {queuestatus::done, static_cast<int>(i)};
                case found::value: valueSeen = true; break;
                case found::closed: dropOut(i); break;
                case found::joined: joined[i] = anyJoined = true; break;
                case found::wait:
                case found::abandoned: break;
            }
        }
        if (!anyJoined) {
            // In no line, so nothing can have chosen it: every queue is out.
            return {queuestatus::closed, -1};
        }

        std::optional<queuestatus> ended;  // how the wait ends with nothing taken, if it does
        bool slept = false;
        if (!valueSeen && self.chosen() == sleeper::waiting) {
            ended = steps::endsBeforeWaiting(stop, deadline, queuestatus::timedout);
            if (!ended) {
                self.sleepUntilChosen(deadline, stop, 0);
                slept = true;
            }
        }

        // Leaves every line in order, taking from the first queue with a
        // value. A take that raises still leaves the rest.
        int takenAt = -1;
        std::exception_ptr raised;
        leaveEvery(from, places, joined, gone, takenAt, raised, dropOut);
        // A claim made while it was still joining has its post on the way:
        // it is taken now, so that the next sleep waits for a post of its own.
        const int chosen = self.chosen();
        if (!slept && chosen != sleeper::waiting)
            self.wakeup.wait();

        if (raised)
            std::rethrow_exception(raised);
        if (takenAt >= 0)
            return {queuestatus::done, takenAt};
        if (left == 0)
            return {queuestatus::closed, -1};
        if (chosen == sleeper::stopped || ended == queuestatus::stopped)
            return {queuestatus::stopped, -1};
        if (chosen == sleeper::timedout || ended == queuestatus::timedout)
            return {queuestatus::timedout, -1};
        // Claimed, and the value was gone (a newcomer took it), or a value
        // seen while joining was: wait again.
    }
}

}  // namespace mtqueue_detail
