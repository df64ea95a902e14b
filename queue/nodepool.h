// qnode<T>, the doubly linked node of mtqueue, and nodepool<T>, the free list
// that keeps nodes which left the queue so that later appends reuse them, with
// the chain work that batches and capacity need.
#pragma once

#include <new>  // placement new
#include <type_traits>
#include <utility>  // std::forward, std::exchange

#include "queue/storage.h"

// One queued value with links to its neighbours. A node never follows or frees
// its links: whoever owns the node (a queue or a pool) manages the chain.
//
// Nodes are made by create and ended by destroy, which ask the allocator for
// the alignment the node needs: a plain new-expression trusts the compiler's
// idea of what operator new aligns to, and some runtimes give less (32-bit
// mingw: the compiler assumes 16 bytes, its malloc gives 8).
template <typename T>
class qnode {
public:
    // A node that holds a copy of v behind p (the node enqueued before it), with
    // no successor yet. Raises whatever copying T raises.
    qnode(const T& v, qnode* p) : next(nullptr), prev(p), value(v) {}
    // The same, moving v into the node.
    qnode(T&& v, qnode* p) : next(nullptr), prev(p), value(std::move(v)) {}
    // A node holding a value-initialised T behind p, for a pool that grows ahead of use.
    explicit qnode(qnode* p) : next(nullptr), prev(p), value() {}
    // A node holding a T constructed from args behind p: in place, no temporary.
    template <typename... Args>
    qnode(std::in_place_t, qnode* p, Args&&... args)
        : next(nullptr), prev(p), value(std::forward<Args>(args)...) {}

    // A node belongs to one chain at a time; copying it would duplicate links.
    qnode(const qnode&) = delete;
    qnode& operator=(const qnode&) = delete;

    // A new node made from the arguments of one of the constructors above,
    // from one non-throwing allocation; null, with nothing allocated, when the
    // allocator has no memory. If the constructor raises, the memory is
    // released before the exception goes on.
    template <typename... Args>
    static qnode* create(Args&&... args) {
        void* memory = allocate();
        if (memory == nullptr)
            return nullptr;
        try {
            return ::new (memory) qnode(std::forward<Args>(args)...);
        } catch (...) {
            deallocate(memory);
            throw;
        }
    }

    // Destroys the value and releases the node's memory. Never follows a link.
    static void destroy(qnode* n) noexcept {
        n->~qnode();
        deallocate(n);
    }

    // Releases the memory of a node whose value has been destroyed already
    // (a construction in its place raised). Never follows a link.
    static void releaseEmptied(qnode* n) noexcept { deallocate(n); }

    // The neighbour enqueued after this node (toward the tail).
    qnode*& nextRef() noexcept { return next; }
    // The neighbour enqueued before this node (toward the head); while the node
    // lies in a pool, the next free node.
    qnode*& prevRef() noexcept { return prev; }
    // The stored element.
    T& valueRef() noexcept { return value; }

private:
    static void* allocate() noexcept { return mtqueue_detail::allocateRaw<qnode>(); }
    static void deallocate(void* memory) noexcept { mtqueue_detail::releaseRaw<qnode>(memory); }

    qnode* next;
    qnode* prev;
    T value;
};

// An unbounded stack of free nodes. Nodes enter it through store and leave it
// through retrieve; it gives memory back to the allocator only when asked
// (trim) or when destroyed, so a user that once held N nodes never allocates
// again below N.
//
// Not thread-safe: it has no lock of its own, and its user serialises every
// call (mtqueue calls each of them only under the queue's lock).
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
        release(freeList);
        freeList = nullptr;
        freeCount = 0;
    }

    // A node holding v (copied, or moved when v is an rvalue) whose prev is p;
    // the caller owns it from then on. Reuses the newest free node (the one most
    // likely still in cache), by assignment, and allocates only when the pool is
    // empty. Returns null, pool unchanged, when the allocator has no memory. If
    // storing v raises, the pool is unchanged and a fresh node's memory is
    // released. O(1). Not thread-safe.
    template <typename V>
    qnode<T>* retrieve(V&& v, qnode<T>* p) {
        if (freeList == nullptr)
            return qnode<T>::create(std::forward<V>(v), p);

        qnode<T>* n = freeList;
        // Assign before unlinking: if the assignment raises, the node is still
        // on the free list and the pool is exactly as it was.
        n->valueRef() = std::forward<V>(v);
        freeList = n->prevRef();
        --freeCount;
        // The node's next is stale; its new owner rewrites it before reading it.
        n->prevRef() = p;
        return n;
    }

    // A node holding a T constructed from args, in place, whose prev is p:
    // in the newest free node, whose old value is destroyed first, or in a
    // fresh node when the pool is empty. Returns null, pool unchanged, when
    // the allocator has no memory. If the construction raises, the error goes
    // on and a fresh node's memory is released; a pooled node gets a
    // value-initialised T back and stays pooled when T() cannot raise, and is
    // otherwise released (the pool is one node smaller). O(1). Not thread-safe.
    template <typename... Args>
    qnode<T>* retrieveInPlace(qnode<T>* p, Args&&... args) {
        if (freeList == nullptr)
            return qnode<T>::create(std::in_place, p, std::forward<Args>(args)...);

        qnode<T>* n = freeList;
        T* value = &n->valueRef();
        value->~T();
        try {
            ::new (static_cast<void*>(value)) T(std::forward<Args>(args)...);
        } catch (...) {
            if constexpr (std::is_nothrow_default_constructible<T>::value) {
                ::new (static_cast<void*>(value)) T();
            } else {
                freeList = n->prevRef();
                --freeCount;
                qnode<T>::releaseEmptied(n);
            }
            throw;
        }
        freeList = n->prevRef();
        --freeCount;
        n->prevRef() = p;
        return n;
    }

    // Takes ownership of n (never null). Leaves n's value in place (whatever its
    // last owner left there) until the node is reused, trimmed or the pool is
    // destroyed. Never allocates, never raises. O(1). Not thread-safe.
    void store(qnode<T>* n) noexcept {
        n->prevRef() = freeList;
        freeList = n;
        ++freeCount;
    }

    // The number of free nodes. O(1). Not thread-safe.
    int size() const noexcept { return freeCount; }

    // Adds extra fresh nodes, each holding a value-initialised T. All or
    // nothing: returns false, with every node it made released, when the
    // allocator runs out; if T() raises, releases them and lets it go on.
    // O(extra). Not thread-safe.
    bool grow(int extra) {
        ownedChain made;
        qnode<T>* oldest = nullptr;
        for (int i = 0; i < extra; ++i) {
            qnode<T>* n = qnode<T>::create(made.newest);
            if (n == nullptr)
                return false;
            if (oldest == nullptr)
                oldest = n;
            made.newest = n;
        }
        if (oldest != nullptr) {
            oldest->prevRef() = freeList;
            freeList = std::exchange(made.newest, nullptr);
            freeCount += extra;
        }
        return true;
    }

    // Unlinks free nodes, the newest first, until at most keep (>= 0) remain,
    // and returns them chained through prev, for release; null when none go.
    // Allocates and releases nothing. O(nodes unlinked). Not thread-safe.
    qnode<T>* detach(int keep) noexcept {
        qnode<T>* first = nullptr;
        qnode<T>** end = &first;
        while (freeCount > keep) {
            *end = freeList;
            end = &freeList->prevRef();
            freeList = freeList->prevRef();
            --freeCount;
        }
        *end = nullptr;
        return first;
    }

    // Destroys every node of a chain linked through prev. Never raises.
    static void release(qnode<T>* n) noexcept {
        while (n != nullptr) {
            qnode<T>* below = n->prevRef();
            qnode<T>::destroy(n);
            n = below;
        }
    }

    // Nodes that a batch has taken from this pool and not yet handed on, linked
    // oldest to newest through next and back through prev, the oldest's prev
    // being the node the batch goes behind. Unless handed on, its destructor
    // gives them back so that the pool is as it was: the pooled nodes in their
    // old order, the fresh ones to the allocator. Not thread-safe.
    class batch {
    public:
        batch(nodepool& p, qnode<T>* behind) noexcept : pool(p), anchor(behind), pooledAtStart(p.size()) {}
        batch(const batch&) = delete;
        batch& operator=(const batch&) = delete;

        ~batch() {
            // Newest first: the pool hands out all its nodes before it allocates,
            // so the newest ones are the fresh ones, and storing the pooled ones
            // newest first rebuilds the stack in its old order.
            while (taken > 0) {
                qnode<T>* n = newestNode;
                newestNode = n->prevRef();
                if (taken-- > pooledAtStart) {
                    qnode<T>::destroy(n);
                } else {
                    // The value never entered the queue: drop what it owns now
                    // rather than whenever the node is reused.
                    if constexpr (std::is_nothrow_default_constructible_v<T> &&
                                  std::is_nothrow_move_assignable_v<T>)
                        n->valueRef() = T();
                    pool.store(n);
                }
            }
        }

        // Appends a node holding v (forwarded). False, batch unchanged, when no
        // node could be had; if storing v raises, the batch is unchanged.
        template <typename V>
        bool add(V&& v) {
            qnode<T>* n = pool.retrieve(std::forward<V>(v), taken > 0 ? newestNode : anchor);
            if (n == nullptr)
                return false;
            if (taken > 0)
                newestNode->nextRef() = n;
            else
                oldestNode = n;
            newestNode = n;
            ++taken;
            return true;
        }

        // The nodes added so far (oldest and newest are null while there are none).
        int size() const noexcept { return taken; }
        qnode<T>* oldest() const noexcept { return oldestNode; }
        qnode<T>* newest() const noexcept { return newestNode; }

        // The caller has taken the nodes over; the batch forgets them.
        void handedOn() noexcept { taken = 0; }

    private:
        nodepool& pool;
        qnode<T>* anchor;
        int pooledAtStart;
        int taken = 0;
        qnode<T>* oldestNode = nullptr;
        qnode<T>* newestNode = nullptr;
    };

private:
    // A chain of fresh nodes linked through prev, destroyed unless handed on.
    struct ownedChain {
        qnode<T>* newest = nullptr;
        ~ownedChain() { release(newest); }
    };

    qnode<T>* freeList;  // the node stored most recently; chained through prev
    int freeCount;
};
