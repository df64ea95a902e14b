// mtqueue<T>: a first-in, first-out queue that many threads may share, guarded
// by one operating-system lock and recycling its nodes through a free-node pool.
#pragma once

#include <exception>  // std::uncaught_exceptions
#include <mutex>      // std::lock_guard
#include <stdexcept>  // std::invalid_argument from trimPool
#include <type_traits>
#include <utility>  // std::forward

#include "queue/nodepool.h"
#include "queue/oslock.h"

// Guarantees:
// - Order: values leave in the order they entered, as serialised by the lock.
// - Threads: every operation but poolSize and the destructor may be called from
//   any number of threads at once; each holds the queue's one lock for its whole
//   body. poolSize and the destructor take no lock and must not overlap any
//   other call (not checked).
// - Re-entry: T's copy, move, assignment and destructor run under the queue's
//   lock, and so do the iterator operations of the range enQ and the writes of
//   the bulk deQ: none of them may call the same queue (not checked; on
//   Windows, and on Linux while the process has one thread, the lock stops
//   the process). A recursive user Lock does not make that safe: the inner
//   call would meet a half-linked queue.
// - Memory: a node is allocated only when the pool is empty (or by reserve), and
//   nodes go back to the allocator only through trimPool or when the queue is
//   destroyed. A queue that once held N values owns N nodes (queued plus
//   pooled) until then, so it never calls the allocator for a node again below
//   N; storing a T may still allocate whatever T itself owns.
// - Values that leave: deQ, tryDeQ and the bulk deQ move a value out of its node
//   when T's move construction and move assignment cannot raise (or T cannot be
//   copied), so a pooled node holds a moved-from T and keeps nothing alive. A T
//   whose move may raise is copied out instead (strong guarantee), and then a
//   copy of its last value stays in the pooled node until the node is reused,
//   trimmed or destroyed.
// - Exceptions: each operation either completes or, when it raises (no memory,
//   or T raised), leaves the values, their order, the count and the pool as they
//   were and the lock free; the bulk deQ keeps what it had already handed out.
//   Two limits: a T that cannot be copied leaves by move, so if its move raises
//   part-way, deQ, tryDeQ and the bulk deQ keep that value queued as the move
//   left it (basic guarantee; no queue can do better for such a T); and the
//   bulk deQ's writes get an rvalue (see there).
// - Limits: count and the pool's size are int, so at most 2^31 - 1 values
//   (not checked).
// - deQ() never waits: on an empty queue it returns a value-initialised T, which
//   cannot be told from a stored one; a consumer among several uses tryDeQ.
//
// Lock is the type of the queue's one lock: oslock, the operating-system lock, unless
// the user names another default-constructible BasicLockable type.
template <typename T, typename Lock = oslock>
class mtqueue {
    static_assert(std::is_move_constructible<T>::value && std::is_move_assignable<T>::value,
                  "mtqueue<T>: T must be move- or copy-constructible and -assignable (nodes are filled by "
                  "construction and reused by assignment)");

public:
    // An empty queue with an empty pool and a lock of its own. Allocates no
    // node. Raises std::system_error if the lock cannot be created.
    mtqueue() : tail(nullptr), head(nullptr), count(0) {}

    // The queue owns its nodes and its lock alone.
    mtqueue(const mtqueue&) = delete;
    mtqueue& operator=(const mtqueue&) = delete;

    // Releases every queued node, then the pooled nodes and the lock. O(n).
    // Not thread-safe: no other thread may use the queue any more.
    ~mtqueue() {
        // Walk from the tail along prev: the tail's next may be a stale link
        // kept from the node's previous life in the pool.
        nodepool<T>::release(tail);
        tail = nullptr;
        head = nullptr;
        count = 0;
    }

    // Appends a copy of v. Allocates only when the pool is empty. Raises a
    // char* to the text "\n  memory alloc failure in mtqueue<T>::enQ\n\n"
    // (static and shared by every failure: never free it or write to it) when
    // no node can be had, or whatever copying T raises; either way the queue is
    // unchanged. O(1). Takes the lock. Thread-safe.
    void enQ(const T& v) {
        static_assert(std::is_copy_constructible<T>::value && std::is_copy_assignable<T>::value,
                      "mtqueue<T>::enQ(const T&) copies v into a node: T must be copy-constructible and "
                      "copy-assignable; move a value in with enQ(std::move(v))");
        append(v);
    }

    // Removes the oldest value and returns it (moved or copied out, see the
    // class comment), handing its node to the pool; on an empty queue returns a
    // value-initialised T and changes nothing. Never allocates a node. If
    // making the result raises, the queue is unchanged: the head leaves only
    // once nothing more can raise. The guarantee covers `T v = q.deQ();`: in
    // `x = q.deQ();` an assignment that raises loses the value, as with any pop
    // that returns by value (tryDeQ does not). O(1). Takes the lock. Thread-safe.
    T deQ() {
        static_assert(std::is_default_constructible<T>::value,
                      "mtqueue<T>::deQ() returns a value-initialised T() on an empty queue: T must be "
                      "default-constructible; use tryDeQ(T&) otherwise");
        std::lock_guard<Lock> hold(mutex);
        if (head == nullptr)
            return T();
        // Without the guard, the result is made in a local and moved out after
        // the head is gone (the return of T() above rules out eliding that
        // move), so both must be unable to raise.
        if constexpr (std::is_nothrow_constructible<T, handedOut>::value &&
                      std::is_nothrow_move_constructible<T>::value) {
            T result(handOut(head->valueRef()));
            removeHead();
            return result;
        } else {
            headRemoval removal(*this);
            // The result is made straight in the caller's object; the head is
            // removed only after it exists.
            return handOut(head->valueRef());
        }
    }

    // The number of queued values; out of date as soon as the lock is
    // released. O(1). Takes the lock. Thread-safe.
    int size() {
        std::lock_guard<Lock> hold(mutex);
        return count;
    }

    // The number of free nodes in the pool. O(1). Takes no lock. Not
    // thread-safe: call it only while no other thread uses the queue.
    int poolSize() const noexcept { return pool.size(); }

    // Taking without guessing.

    // If a value is queued, moves the oldest into out (by assignment; copied
    // when T's move may raise), hands its node to the pool and returns true; on
    // an empty queue returns false and leaves out untouched. out's old value is
    // released under the lock. If the assignment raises, the value stays queued.
    // Never allocates a node. O(1). Takes the lock. Thread-safe.
    bool tryDeQ(T& out) {
        return tryDeQIf(out, [](const T&) noexcept { return true; });
    }

    // As tryDeQ, but takes the oldest value only if pred(oldest), called with
    // a const T&, returns true; otherwise returns false and changes nothing.
    // pred runs under the lock (the re-entry rule covers it); if it raises,
    // nothing changes and the error goes on. O(1) plus pred. Takes the lock.
    // Thread-safe.
    template <typename Pred>
    bool tryDeQIf(T& out, Pred pred) {
        std::lock_guard<Lock> hold(mutex);
        if (head == nullptr || !pred(static_cast<const T&>(head->valueRef())))
            return false;
        out = handOut(head->valueRef());
        removeHead();
        return true;
    }

    // Moving.

    // Appends v, moved into the node (move construction into a fresh node, move
    // assignment into a pooled one); nothing is copied. Raises as enQ(const T&)
    // does, with the queue unchanged; v is then moved from only if T's move
    // itself raised. O(1). Takes the lock. Thread-safe.
    void enQ(T&& v) { append(std::move(v)); }

    // In-place construction.

    // Appends a T constructed in its node from args, which follow
    // std::in_place: no temporary is made and the value is not moved. A
    // pooled node's old value is destroyed and the new one made in its place.
    // Raises the char* text of enQ(const T&) when no node can be had, or what
    // T's constructor raises; either way the values and their order are as
    // before, and a pooled node that the construction failed in stays pooled,
    // holding T(), when T() cannot raise, and is released otherwise. O(1).
    // Takes the lock. Thread-safe.
    template <typename... Args>
    void enQ(std::in_place_t, Args&&... args) {
        static_assert(std::is_constructible<T, Args&&...>::value,
                      "mtqueue<T>::enQ(std::in_place, args...) constructs a T from args: T must have a "
                      "constructor that takes them");
        std::lock_guard<Lock> hold(mutex);
        qnode<T>* n = pool.retrieveInPlace(tail, std::forward<Args>(args)...);
        if (n == nullptr)
            throw allocFailureText();
        linkBehindTail(n, n, 1);
    }

    // Batches.

    // Appends the values of [first, last) in order under one hold of the lock;
    // each *first is copied in (moved, through std::move_iterator). All or
    // nothing: if a node cannot be had (the char* text of enQ) or storing a value
    // raises, the error goes on and the queue, its values and its pool are as
    // before (pooled nodes go back, fresh ones are released); values already
    // moved out of a moving range are lost with the error. O(length). Takes the
    // lock once. Thread-safe.
    template <typename It>
    void enQ(It first, It last) {
        static_assert(std::is_constructible<T, decltype(*first)>::value &&
                          std::is_assignable<T&, decltype(*first)>::value,
                      "mtqueue<T>::enQ(first, last) stores each *first by construction or assignment: "
                      "over lvalues of a move-only T, pass std::make_move_iterator(first), "
                      "std::make_move_iterator(last)");
        std::lock_guard<Lock> hold(mutex);
        typename nodepool<T>::batch added(pool, tail);
        for (; first != last; ++first)
            if (!added.add(*first))
                throw allocFailureText();
        if (added.size() > 0) {
            linkBehindTail(added.oldest(), added.newest(), added.size());
            added.handedOn();
        }
    }

    // Moves up to maxCount of the oldest values, in order, through the output
    // iterator out (*out++ = value; copied when T's move may raise), hands their
    // nodes to the pool and returns how many it took: 0 on an empty queue or
    // when maxCount <= 0. If a write raises, the values already written are
    // taken, the rest stay queued in order, and the error goes on. A value that
    // leaves by move is written as an rvalue, so a write that takes it and then
    // raises leaves it queued moved-from, for the next taker (copying every
    // value to rule that out would tax every batch). Never allocates a node.
    // O(taken). Takes the lock once. Thread-safe.
    template <typename Out>
    int deQ(Out out, int maxCount) {
        std::lock_guard<Lock> hold(mutex);
        int taken = 0;
        while (taken < maxCount && head != nullptr) {
            *out++ = handOut(head->valueRef());
            removeHead();
            ++taken;
        }
        return taken;
    }

    // Capacity.

    // Makes sure that the queue can hold n values with no allocator call for a
    // node: allocates n - size() - poolSize() nodes, each holding a
    // value-initialised T, into the pool when that is positive; else does
    // nothing. All or nothing: when an allocation fails it raises the char* text
    // of enQ (and if T() raises, that), keeping none of the nodes it made.
    // O(nodes made). Takes the lock once. Thread-safe.
    void reserve(int n) {
        static_assert(std::is_default_constructible<T>::value,
                      "mtqueue<T>::reserve fills each new node with a value-initialised T(): T must be "
                      "default-constructible");
        std::lock_guard<Lock> hold(mutex);
        const long long missing = static_cast<long long>(n) - count - pool.size();
        if (missing > 0 && !pool.grow(static_cast<int>(missing)))
            throw allocFailureText();
    }

    // Releases free nodes, the most recently pooled first, until at most keep
    // remain, and returns how many it released. Raises std::invalid_argument,
    // changing nothing, if keep is negative. The nodes are unlinked under the
    // lock and released after it, so their values' destructors and the
    // allocator hold up no other thread. O(nodes released). Takes the lock
    // once. Thread-safe.
    int trimPool(int keep) {
        if (keep < 0)
            throw std::invalid_argument("mtqueue<T>::trimPool: keep must not be negative");
        qnode<T>* released;
        int releasedCount;
        {
            std::lock_guard<Lock> hold(mutex);
            releasedCount = pool.size() > keep ? pool.size() - keep : 0;
            released = pool.detach(keep);
        }
        nodepool<T>::release(released);
        return releasedCount;
    }

private:
    // Unlinks the head when the enclosing deQ returns normally. Its destructor
    // runs after the return value has been made from the head node and before
    // the lock is released; if making it raised, it leaves the queue alone.
    class headRemoval {
    public:
        explicit headRemoval(mtqueue& q) noexcept : queue(q), exceptionsBefore(std::uncaught_exceptions()) {}
        headRemoval(const headRemoval&) = delete;
        headRemoval& operator=(const headRemoval&) = delete;
        ~headRemoval() {
            if (std::uncaught_exceptions() == exceptionsBefore)
                queue.removeHead();
        }

    private:
        mtqueue& queue;
        int exceptionsBefore;
    };

    // The single enQ for copies and moves alike.
    template <typename V>
    void append(V&& v) {
        std::lock_guard<Lock> hold(mutex);
        qnode<T>* n = pool.retrieve(std::forward<V>(v), tail);
        if (n == nullptr)
            throw allocFailureText();
        linkBehindTail(n, n, 1);
    }

    // Links the chain oldest..newest of n nodes, whose oldest's prev is already
    // the tail, behind the tail.
    void linkBehindTail(qnode<T>* oldest, qnode<T>* newest, int n) noexcept {
        if (head != nullptr)
            tail->nextRef() = oldest;
        else
            head = oldest;
        tail = newest;
        count += n;
    }

    // Moves the head node (the queue must not be empty) into the pool.
    void removeHead() noexcept {
        qnode<T>* old = head;
        if (head == tail) {
            head = nullptr;
            tail = nullptr;
        } else {
            head = old->nextRef();
            head->prevRef() = nullptr;
        }
        pool.store(old);
        --count;
    }

    // How a value leaves its node, and what is raised without memory: the
    // rules both storages share.
    using handedOut = mtqueue_detail::handedOut<T>;
    static handedOut handOut(T& v) noexcept { return mtqueue_detail::handOut(v); }
    static char* allocFailureText() noexcept { return mtqueue_detail::allocFailureText(); }

    qnode<T>* tail;  // newest node; enQ appends here
    qnode<T>* head;  // oldest node; deQ takes from here
    int count;
    Lock mutex;
    nodepool<T> pool;
};
