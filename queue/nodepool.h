// qnode<T>, the doubly linked node of mtqueue, and nodepool<T>, the free list
// that keeps nodes which left the queue so that later appends reuse them.
#pragma once

#include <new>  // std::nothrow

// One queued value with links to its neighbours. A node never follows or frees
// its links: whoever owns the node (a queue or a pool) manages the chain.
template <typename T>
class qnode {
public:
    // A node that holds a copy of v behind p (the node enqueued before it), with
    // no successor yet. Raises whatever copying T raises.
    qnode(const T& v, qnode* p) : next(nullptr), prev(p), value(v) {}

    // A node belongs to one chain at a time; copying it would duplicate links.
    qnode(const qnode&) = delete;
    qnode& operator=(const qnode&) = delete;

    // The neighbour enqueued after this node (toward the tail).
    qnode*& nextRef() noexcept { return next; }
    // The neighbour enqueued before this node (toward the head); while the node
    // lies in a pool, the next free node.
    qnode*& prevRef() noexcept { return prev; }
    // The stored element.
    T& valueRef() noexcept { return value; }

private:
    qnode* next;
    qnode* prev;
    T value;
};

// An unbounded stack of free nodes. Nodes enter it through store and leave it
// through retrieve; it gives memory back to the allocator only when destroyed,
// so a user that once held N nodes never allocates again below N.
//
// Not thread-safe: it has no lock of its own, and its user serialises every
// call (mtqueue calls retrieve and store only under the queue's lock).
template <typename T>
class nodepool {
public:
    // An empty pool. Allocates nothing.
    nodepool() noexcept : freeList(nullptr), freeCount(0) {}

    // The pool owns its free nodes alone.
    nodepool(const nodepool&) = delete;
    nodepool& operator=(const nodepool&) = delete;

    // Releases every free node. Not thread-safe.
    ~nodepool() {
        while (freeList != nullptr) {
            qnode<T>* below = freeList->prevRef();
            delete freeList;
            freeList = below;
        }
        freeCount = 0;
    }

    // A node holding v whose prev is p; the caller owns it from then on. Reuses
    // the newest free node (the one most likely still in cache) and allocates
    // only when the pool is empty. Returns null, pool unchanged, when the
    // allocator has no memory. If copying v raises, the pool is unchanged and a
    // fresh node's memory is released. O(1). Not thread-safe.
    qnode<T>* retrieve(const T& v, qnode<T>* p) {
        if (freeList == nullptr)
            // The nothrow form reports exhaustion as null; if the constructor
            // raises, the language releases the memory before the exception goes on.
            return new (std::nothrow) qnode<T>(v, p);

        qnode<T>* n = freeList;
        // Assign before unlinking: if the assignment raises, the node is still
        // on the free list and the pool is exactly as it was.
        n->valueRef() = v;
        freeList = n->prevRef();
        --freeCount;
        // The node's next is stale; its new owner rewrites it before reading it.
        n->prevRef() = p;
        return n;
    }

    // Takes ownership of n (never null). Leaves n's value in place until the
    // node is reused or the pool is destroyed. Never allocates, never raises.
    // O(1). Not thread-safe.
    void store(qnode<T>* n) noexcept {
        n->prevRef() = freeList;
        freeList = n;
        ++freeCount;
    }

    // The number of free nodes. O(1). Not thread-safe.
    int size() const noexcept { return freeCount; }

private:
    qnode<T>* freeList;  // the node stored most recently; chained through prev
    int freeCount;
};
