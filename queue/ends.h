// producerend and consumerend: handles of a waitqueue that count themselves,
// so that a pipeline's queue closes when its last producer goes and refuses
// puts when its last consumer goes, with no join-then-close kept by hand.
#pragma once

#include <utility>  // std::exchange, std::swap

#include "queue/waitlock.h"
#include "queue/waitprotocol.h"

template <typename T, typename Lock>
class waitqueue;

namespace mtqueue_detail {

// Guarantees:
// - Counting: each end counts itself on its side while it lives; a copy
//   counts too, a move passes the count on and leaves the moved-from end
//   empty. The count changes in a hold of the queue's lock, so ends made,
//   copied and destroyed on many threads at once keep it exact.
// - The last producer end destroyed closes the queue, in the hold that
//   counted it off: the values already queued are still delivered, and takes
//   then end closed. The last consumer end destroyed leaves the queue
//   abandoned in that hold: every later put, and every producer waiting for
//   room, queues nothing and ends abandoned (the status forms) or raises
//   queueabandoned; the values already queued stay there, for a take from
//   the queue itself or to be destroyed with it. An explicit close() still
//   closes at any time. A side that leaves does so once: an end made after
//   the last of its side has gone finds the queue as that left it.
// - An end gives the whole queue through * and ->, so that every form of
//   waitqueue (single, range, in-place, bulk, status, stop and deadline) works
//   through it, and takefrom(end, out) makes it a source of waitDeQAny. Which
//   side an end counts is what it promises; it does not keep a producer end
//   from taking (not checked).
// - The queue must outlive its ends (not checked). A queue with no end made
//   never closes or is abandoned by itself.
// - Exceptions: making or copying an end takes the lock, and raises what its
//   lock() raised, counting nothing; a destructor whose lock() raises ends
//   the process.
template <typename T, typename Lock, side Side>
class queueend {
public:
    // An end of q, counted. Takes the lock. Thread-safe.
    explicit queueend(waitqueue<T, Lock>& q) : of(&q) { core().addEnd(Side); }

    // Another end of the same queue, counted; of no queue when other is of
    // none. Takes the lock. Thread-safe.
    queueend(const queueend& other) : of(other.of) {
        if (of != nullptr)
            core().addEnd(Side);
    }
    // The count passes on: other is of no queue after. Thread-safe.
    queueend(queueend&& other) noexcept : of(std::exchange(other.of, nullptr)) {}
    // This end becomes other's (counted, or passed on), and the end it was is
    // destroyed. Thread-safe for different ends; an end is one thread's at a
    // time.
    queueend& operator=(queueend other) noexcept {
        std::swap(of, other.of);
        return *this;
    }
    // Counts this end off, in a hold; the last of its side closes or abandons
    // the queue. Thread-safe.
    ~queueend() { release(); }

    // Destroys this end now, as its destructor would; it is of no queue
    // after. Thread-safe.
    void reset() noexcept { release(); }

    // The queue, for its operations; an end of no queue gives none (not
    // checked). Thread-safe.
    waitqueue<T, Lock>& operator*() const noexcept { return *of; }
    waitqueue<T, Lock>* operator->() const noexcept { return of; }

    // Whether this end is of a queue (not moved from, not reset).
    explicit operator bool() const noexcept { return of != nullptr; }

private:
    waitcore<T, Lock>& core() const noexcept { return of->protocol(); }
    void release() noexcept {
        if (of != nullptr)
            std::exchange(of, nullptr)->protocol().dropEnd(Side);
    }

    waitqueue<T, Lock>* of;
};

}  // namespace mtqueue_detail

// A producer end and a consumer end of a waitqueue<T, Lock>, made by
// q.producer() and q.consumer().
template <typename T, typename Lock = waitlock>
using producerend = mtqueue_detail::queueend<T, Lock, mtqueue_detail::side::producers>;
template <typename T, typename Lock = waitlock>
using consumerend = mtqueue_detail::queueend<T, Lock, mtqueue_detail::side::consumers>;
