// mtqueue<T>: a first-in, first-out queue that many threads may share, guarded
// by one operating-system lock and recycling its nodes through a free-node pool.
#pragma once

#include <exception>  // std::uncaught_exceptions
#include <mutex>      // std::lock_guard
#include <type_traits>

#include "queue/nodepool.h"
#include "queue/oslock.h"

// Guarantees:
// - Order: values leave in the order they entered, as serialised by the lock.
// - Threads: enQ, deQ and size may be called from any number of threads at once;
//   each holds the queue's one lock for its whole body. poolSize and the
//   destructor take no lock and must not overlap any other call (not checked).
// - Memory: a node is allocated only when the pool is empty, and nodes go back
//   to the allocator only when the queue is destroyed. A queue that once held N
//   values owns N nodes (queued plus pooled) from then on.
// - Exceptions: enQ and deQ give the strong guarantee. When they raise (no
//   memory, or T's copy raised), the values, the count and the pool are as they
//   were and the lock is free.
// - deQ never waits: on an empty queue it returns a value-initialised T, which
//   cannot be told from a stored one without asking size first.
//
// Lock is the type of the queue's one lock: the operating-system mutex unless
// the user names another default-constructible BasicLockable type.
template <typename T, typename Lock = oslock>
class mtqueue {
    static_assert(std::is_copy_constructible<T>::value, "mtqueue<T>: T must be copy-constructible");
    static_assert(std::is_copy_assignable<T>::value,
                  "mtqueue<T>: T must be copy-assignable (pooled nodes are reused by assignment)");
    static_assert(std::is_default_constructible<T>::value,
                  "mtqueue<T>: T must be value-initialisable (deQ on an empty queue returns T{})");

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
        while (tail != nullptr) {
            qnode<T>* older = tail->prevRef();
            delete tail;
            tail = older;
        }
        head = nullptr;
        count = 0;
    }

    // Appends a copy of v. Allocates only when the pool is empty. Raises a
    // char* to the text "\n  memory alloc failure in mtqueue<T>::enQ\n\n"
    // (static; never free it) when no node can be had, or whatever copying T
    // raises; either way the queue is unchanged. O(1). Takes the lock. Thread-safe.
    void enQ(const T& v) {
        std::lock_guard<Lock> hold(mutex);
        qnode<T>* n = pool.retrieve(v, tail);
        if (n == nullptr)
            throw allocFailureText();
        if (head != nullptr)
            tail->nextRef() = n;
        else
            head = n;
        tail = n;
        ++count;
    }

    // Removes the oldest value and returns a copy of it, handing its node to
    // the pool; on an empty queue returns a copy of a value-initialised T and
    // changes nothing. Never allocates a node. If copying T raises, the queue is
    // unchanged. O(1). Takes the lock. Thread-safe.
    T deQ() {
        std::lock_guard<Lock> hold(mutex);
        if (head == nullptr)
            return emptyValue();
        headRemoval removal(*this);
        // The copy goes straight into the caller's object; the head is removed
        // only after it exists.
        return head->valueRef();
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

private:
    // Unlinks the head when the enclosing deQ returns normally. Its destructor
    // runs after the return value has been copied out of the head node and
    // before the lock is released; if that copy raised, it leaves the queue alone.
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

    // One value-initialised T shared by every queue of this element type and
    // never written. A function-local static, so it exists before first use
    // whatever the order of static initialisation.
    static const T& emptyValue() {
        static const T value{};
        return value;
    }

    // The allocation failure's text. It lives as long as the program and is
    // thrown as a (non-const) char*, so that raising it allocates nothing.
    static char* allocFailureText() noexcept {
        static char text[] = "\n  memory alloc failure in mtqueue<T>::enQ\n\n";
        return text;
    }

    qnode<T>* tail;  // newest node; enQ appends here
    qnode<T>* head;  // oldest node; deQ takes from here
    int count;
    Lock mutex;
    nodepool<T> pool;
};
