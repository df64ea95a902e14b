// blockstore<T>: the storage of waitqueue<T>, a first-in, first-out store of
// values in fixed-size blocks that are recycled through a free-block list.
#pragma once

#include <cstddef>   // std::size_t
#include <iterator>  // std::distance
#include <new>       // placement new
#include <optional>  // the take that constructs into the caller's optional
#include <type_traits>
#include <utility>  // std::forward, std::exchange

#include "queue/storage.h"

// Guarantees:
// - Order: values leave in the order they were pushed.
// - Threads: none of its own. It has no lock; its user serialises every call
//   (waitqueue calls it only under the queue's lock).
// - Values that leave are destroyed in their slot at once: free storage holds
//   no T, so a popped std::shared_ptr releases its object when it leaves.
// - Memory: blocks are allocated only when the back block is full and the
//   free list is empty (or by reserve), and go back to the allocator only
//   through trim or the destructor. A store that once held N values never
//   allocates again while it holds fewer than N, to within one block (the
//   same number of values may straddle one more block boundary), and not at
//   all while it holds at most what reserve was given. A store that empties
//   keeps its one block and starts again at its first slot, so a queue that
//   often drains stays in one block.
// - Exceptions: each operation either completes or, when it raises (no
//   memory, or T raised), leaves the values, their order and the free storage
//   as they were; a bulk pop keeps what it had already handed out.
// - Cost: push and pop are O(1): a compare and a pointer step in the back or
//   front block, with a block change (a free-list operation) every
//   blockValues values; the batch forms are O(values).
// - Limits: sizes are int, so at most 2^31 - 1 values (not checked).
template <typename T>
class blockstore {
    static_assert(std::is_object<T>::value && !std::is_array<T>::value && !std::is_const<T>::value &&
                      !std::is_volatile<T>::value,
                  "blockstore<T>: T must be a non-const, non-array object type");
    static_assert(std::is_nothrow_destructible<T>::value,
                  "blockstore<T>: T's destructor must not raise (values are destroyed as they leave, "
                  "also while a failed batch is undone)");

    struct block;

public:
    // Values per block: 2 KiB of values (plus a link) in one allocation, and
    // at least 8. Large enough that the block change, the only push or pop
    // that touches the free list, comes once in hundreds of small values;
    // small enough that an idle store, and the one block of slack in the
    // memory guarantee, keep little. A T over 256 bytes gets 8 a block, so a
    // block change still comes at most every 8 values. Positions are indices
    // compared with blockValues, never divided by it, so it need not be a
    // power of two.
    static constexpr int blockValues = 2048 / sizeof(T) > 8 ? static_cast<int>(2048 / sizeof(T)) : 8;

    // An empty store. Allocates nothing.
    blockstore() noexcept = default;

    // The store owns its blocks and values alone.
    blockstore(const blockstore&) = delete;
    blockstore& operator=(const blockstore&) = delete;

    // Destroys the queued values and releases every block. O(values + blocks).
    // Not thread-safe.
    ~blockstore() {
        destroyValues(slot{front, frontSlot}, size());
        releaseChain(front, usedBlocks);
        releaseChain(freeList, freeBlocks);
    }

    // The number of queued values, worked out from the positions so that push
    // and pop keep no count. O(1). Not thread-safe.
    int size() const noexcept {
        if (usedBlocks == 0)
            return 0;
        // The front block holds frontEnd - frontSlot values, the back block
        // blockValues - (backEnd - backSlot), and each block between them is
        // full; one block that is both is counted right too.
        return (usedBlocks - 1) * blockValues + static_cast<int>(backSlot - backEnd) +
               static_cast<int>(frontEnd - frontSlot);
    }

    // Constructs a T from std::forward<V>(v) at the back. Takes a block (the
    // most recently freed, else a fresh one) only when the back block is full.
    // Raises allocFailureText() when no block can be had, or what T's
    // construction raises; either way nothing changes. O(1). Not thread-safe.
    template <typename V>
    void push(V&& v) {
        static_assert(std::is_constructible<T, V&&>::value,
                      "blockstore<T>::push(v) constructs a T from v: for a move-only T, push(std::move(v))");
        emplace(std::forward<V>(v));
    }

    // Constructs a T at the back from std::forward<Args>(args)..., in its
    // slot: no temporary is made and nothing is moved. Otherwise as push(v).
    template <typename... Args>
    void emplace(Args&&... args) {
        static_assert(std::is_constructible<T, Args&&...>::value,
                      "blockstore<T>::emplace(args...) constructs a T from args: T must have a constructor "
                      "that takes them");
        if (backSlot == backEnd) {
            pushIntoNewBlock(std::forward<Args>(args)...);
            return;
        }
        ::new (static_cast<void*>(backSlot)) T(std::forward<Args>(args)...);
        ++backSlot;
    }

    // Pushes the values of the forward range [first, last) in order. All or
    // nothing: takes every block it needs first (free ones, then fresh), then
    // constructs; if a block cannot be had (allocFailureText()) or a
    // construction raises, the values constructed are destroyed, the blocks
    // given back and the error goes on, with values and free storage as
    // before (values already moved out of a std::move_iterator range are
    // lost). O(length). Not thread-safe.
    template <typename It>
    void push(It first, It last) {
        static_assert(std::is_base_of<std::forward_iterator_tag,
                                      typename std::iterator_traits<It>::iterator_category>::value,
                      "blockstore<T>::push(first, last) counts the range before it takes blocks: It must be "
                      "a forward iterator (copy a single-pass range into a buffer first)");
        static_assert(std::is_constructible<T, decltype(*first)>::value,
                      "blockstore<T>::push(first, last) constructs each T from *first: over lvalues of a "
                      "move-only T, pass std::make_move_iterator(first), std::make_move_iterator(last)");
        const auto length = std::distance(first, last);
        if (length <= 0)
            return;
        const int n = static_cast<int>(length);
        const int room = static_cast<int>(backEnd - backSlot);
        acquisition more(*this);
        // In long long: n may be as large as INT_MAX, and n + blockValues is not an int then.
        if (n > room &&
            !more.take(static_cast<int>((static_cast<long long>(n) - room + blockValues - 1) / blockValues)))
            throw allocFailureText();

        // The back block's next is stale until the push succeeds, so linking
        // it now changes nothing that is read; the walk over the new values,
        // and its undo, follow next from the back block on.
        if (more.size() > 0 && back != nullptr)
            back->next = more.first();
        const slot start = room > 0 ? slot{back, backSlot} : slot{more.first(), slots(more.first())};
        slot at = start;
        int made = 0;
        try {
            // made counts a value as soon as it is constructed, so that an
            // iterator whose ++ raises still has it destroyed by the undo.
            for (; first != last; ++first) {
                if (at.value == slots(at.in) + blockValues)
                    at = {at.in->next, slots(at.in->next)};
                ::new (static_cast<void*>(at.value)) T(*first);
                ++at.value;
                ++made;
            }
        } catch (...) {
            destroyValues(start, made);
            throw;
        }
        linkBehindBack(more, at);
    }

    // If a value is queued, sets out = the front value (moved when that cannot
    // raise or T cannot be copied, else copied), destroys it in its slot and
    // returns true; on an empty store returns false, out untouched. If the
    // assignment raises, the value stays queued. Never allocates. O(1).
    // Not thread-safe.
    bool pop(T& out) {
        static_assert(std::is_assignable<T&, handedOut>::value,
                      "blockstore<T>::pop(T&) assigns the front value to out: T must be move- or "
                      "copy-assignable");
        if (frontSlot == backSlot)
            return false;
        out = handOut(*frontSlot);
        leaveFront();
        return true;
    }

    // If a value is queued, constructs out's value from the front value
    // (out.emplace: moved when that cannot raise or T cannot be copied, else
    // copied), destroys it in its slot and returns true; on an empty store
    // returns false, out untouched. Asks nothing of T but that construction,
    // so a T with no default constructor and no assignment leaves this way. If
    // the construction raises, out is empty and the value stays queued. Never
    // allocates. O(1). Not thread-safe.
    bool pop(std::optional<T>& out) {
        static_assert(std::is_constructible<T, handedOut>::value,
                      "blockstore<T>::pop(std::optional<T>&) constructs out's value from the front value: T "
                      "must be move- or copy-constructible");
        if (frontSlot == backSlot)
            return false;
        out.emplace(handOut(*frontSlot));
        leaveFront();
        return true;
    }

    // Returns make(the front value), the value handed to make as pop(T&)
    // hands it out (moved when that cannot raise or T cannot be copied, else
    // copied), then destroys it in its slot. The result is returned as make
    // made it, so the value is moved once, into it; if make raises, the value
    // stays queued. The store must not be empty (not checked). Never
    // allocates. O(1). Not thread-safe.
    template <typename Make>
    auto popAs(Make& make) {
        const mtqueue_detail::onNormalExit leave([this]() noexcept { leaveFront(); });
        return make(handOut(*frontSlot));
    }

    // The front value, or null on an empty store; valid until the next push or
    // pop. O(1). Not thread-safe.
    const T* oldest() const noexcept { return frontSlot == backSlot ? nullptr : frontSlot; }

    // Writes up to maxCount front values through the output iterator out
    // (*out++ = value, moved or copied as pop(T&)), each leaving once its
    // write succeeded; returns how many: 0 on empty or when maxCount <= 0. If
    // a write raises, what was written has left, the rest stay queued in
    // order, and the error goes on. Never allocates. O(taken). Not thread-safe.
    template <typename Out, typename = std::enable_if_t<!std::is_same<Out, T>::value>>
    int pop(Out out, int maxCount) {
        int taken = 0;
        for (; taken < maxCount && frontSlot != backSlot; ++taken) {
            *out++ = handOut(*frontSlot);
            leaveFront();
        }
        return taken;
    }

    // Makes sure that, while size() <= n, no push calls the allocator, at any
    // offset of the values in their blocks: n values span at most
    // (n + blockValues - 2) / blockValues + 1 blocks, and the blocks in use
    // and free are topped up to that with fresh free blocks. All or nothing:
    // raises allocFailureText(), keeping none it made. O(blocks made).
    // Not thread-safe.
    void reserve(int n) {
        if (n <= 0)
            return;
        const long long spanned = (static_cast<long long>(n) + blockValues - 2) / blockValues + 1;
        const long long missing = spanned - usedBlocks - freeBlocks;
        if (missing <= 0)
            return;
        acquisition more(*this);
        if (!more.takeFresh(static_cast<int>(missing)))
            throw allocFailureText();
        more.makeFree();
    }

    // A chain of blocks detached from a store, released (memory given back to
    // the allocator) by its destructor, so that its user can release them
    // after its lock. Holds no values. Movable, not copyable. Not thread-safe.
    class released {
    public:
        // Holds nothing.
        released() noexcept = default;
        released(released&& other) noexcept
            : chain(std::exchange(other.chain, nullptr)), blocks(std::exchange(other.blocks, 0)) {}
        released& operator=(released&& other) noexcept {
            if (this == &other)
                return *this;
            releaseChain(chain, blocks);
            chain = std::exchange(other.chain, nullptr);
            blocks = std::exchange(other.blocks, 0);
            return *this;
        }
        // Each block is given back once.
        released(const released&) = delete;
        released& operator=(const released&) = delete;
        ~released() { releaseChain(chain, blocks); }

        // How many values' room the chain holds: a long long, as a chain of
        // 2^31 / blockValues blocks or more holds more room than an int counts. O(1).
        long long room() const noexcept { return static_cast<long long>(blocks) * blockValues; }

    private:
        friend class blockstore;
        released(block* first, int count) noexcept : chain(first), blocks(count) {}

        block* chain = nullptr;
        int blocks = 0;
    };

    // Detaches the free blocks beyond room for keep (>= 0, not checked) values,
    // keeping ceil(keep / blockValues) of the most recently freed ones; on an
    // empty store with keep == 0, its empty back block too. Never raises,
    // allocates and releases nothing: the caller destroys the result.
    // O(blocks kept). Not thread-safe.
    released trim(int keep) noexcept {
        const int keepBlocks = keep / blockValues + (keep % blockValues != 0);
        int detached = 0;
        block* chain = nullptr;
        if (freeBlocks > keepBlocks) {
            // Keep the newest: they are the ones most likely still in cache.
            block** cut = &freeList;
            for (int i = 0; i < keepBlocks; ++i) cut = &(*cut)->next;
            chain = std::exchange(*cut, nullptr);
            detached = freeBlocks - keepBlocks;
            freeBlocks = keepBlocks;
        }
        if (frontSlot == backSlot && keep == 0 && back != nullptr) {
            back->next = chain;
            chain = back;
            ++detached;
            front = back = nullptr;
            frontSlot = frontEnd = backSlot = backEnd = nullptr;
            usedBlocks = 0;
        }
        return released(chain, detached);
    }

    // The values' room in free blocks (a long long, as for released::room).
    // O(1). Not thread-safe.
    long long freeRoom() const noexcept { return static_cast<long long>(freeBlocks) * blockValues; }

    // The allocation failure's text, the same object as mtqueue's, raised by
    // every push and reserve that finds no memory; never free it or write to
    // it.
    static char* allocFailureText() noexcept { return mtqueue_detail::allocFailureText(); }

private:
    // The values first, so that the block's alignment is T's and no padding
    // comes before them; next links the blocks in use from front to back (the
    // back block's next is stale), or the free blocks from the newest.
    struct block {
        alignas(T) unsigned char storage[sizeof(T) * blockValues];
        block* next;
    };

    // A value's place: its block and its slot there.
    struct slot {
        block* in;
        T* value;
    };

    // Blocks taken for one push (or reserve) and not yet handed on, chained
    // through next: the newest free blocks, in their free-list order, then
    // fresh ones. Unless handed on, its destructor puts the free blocks back
    // as they were and releases the fresh ones.
    class acquisition {
    public:
        explicit acquisition(blockstore& s) noexcept : store(s) {}
        acquisition(const acquisition&) = delete;
        acquisition& operator=(const acquisition&) = delete;

        ~acquisition() {
            if (taken == 0)
                return;
            // Read before giveFree relinks the last free block.
            block* fresh = fromFree > 0 ? lastFree->next : oldest;
            if (fromFree > 0)
                store.giveFree(oldest, lastFree, fromFree);
            releaseChain(fresh, taken - fromFree);
        }

        // Appends n blocks, free ones while there are any, then fresh ones.
        // False when the allocator had no memory; what was taken stays for
        // the destructor.
        bool take(int n) {
            for (; n > 0 && store.freeList != nullptr; --n) {
                block* b = store.freeList;
                store.freeList = b->next;
                --store.freeBlocks;
                append(b);
                lastFree = b;
                ++fromFree;
            }
            return takeFresh(n);
        }

        // Appends n fresh blocks; false when the allocator had no memory.
        bool takeFresh(int n) {
            for (; n > 0; --n) {
                block* b = allocateBlock();
                if (b == nullptr)
                    return false;
                append(b);
            }
            return true;
        }

        block* first() const noexcept { return oldest; }
        int size() const noexcept { return taken; }

        // The caller has linked the blocks into the store.
        void handedOn() noexcept { taken = 0; }

        // All the blocks, fresh ones too, go to the free list.
        void makeFree() noexcept {
            if (taken > 0)
                store.giveFree(oldest, newest, taken);
            taken = 0;
        }

    private:
        void append(block* b) noexcept {
            if (taken > 0)
                newest->next = b;
            else
                oldest = b;
            newest = b;
            ++taken;
        }

        blockstore& store;
        block* oldest = nullptr;
        block* newest = nullptr;
        block* lastFree = nullptr;
        int taken = 0;
        int fromFree = 0;
    };

    // The single push's rare path: the back block is full or there is none.
    template <typename... Args>
    void pushIntoNewBlock(Args&&... args) {
        acquisition more(*this);
        if (!more.take(1))
            throw allocFailureText();
        ::new (static_cast<void*>(slots(more.first()))) T(std::forward<Args>(args)...);
        linkBehindBack(more, slot{more.first(), slots(more.first()) + 1});
    }

    // Links the acquired blocks behind the back; end is the slot after the
    // last value pushed.
    void linkBehindBack(acquisition& more, slot end) noexcept {
        if (more.size() > 0) {
            if (back != nullptr) {
                back->next = more.first();
            } else {
                front = more.first();
                frontSlot = slots(front);
                frontEnd = frontSlot + blockValues;
            }
            usedBlocks += more.size();
            more.handedOn();
        }
        back = end.in;
        backSlot = end.value;
        backEnd = slots(back) + blockValues;
    }

    // Destroys the front value and moves the front on; a block it empties goes
    // to the free list, unless it is the only one, which stays as the back
    // block with its positions reset.
    void leaveFront() noexcept {
        frontSlot->~T();
        // Front and back meet only in one block, when the store is empty.
        if (++frontSlot == backSlot) {
            frontSlot = backSlot = slots(front);
        } else if (frontSlot == frontEnd) {
            block* emptied = front;
            front = front->next;
            frontSlot = slots(front);
            frontEnd = frontSlot + blockValues;
            --usedBlocks;
            giveFree(emptied, emptied, 1);
        }
    }

    // Puts the chain first..last of n blocks on top of the free list.
    void giveFree(block* first, block* last, int n) noexcept {
        last->next = freeList;
        freeList = first;
        freeBlocks += n;
    }

    // Destroys n values from `from` on, following next.
    static void destroyValues(slot from, int n) noexcept {
        if constexpr (std::is_trivially_destructible<T>::value)
            return;
        for (; n > 0; --n) {
            if (from.value == slots(from.in) + blockValues)
                from = {from.in->next, slots(from.in->next)};
            (from.value++)->~T();
        }
    }

    // The first of a block's blockValues slots.
    static T* slots(block* b) noexcept { return reinterpret_cast<T*>(b->storage); }

    static block* allocateBlock() noexcept {
        return static_cast<block*>(mtqueue_detail::allocateRaw<block>());
    }

    // Gives n blocks from b on, following next, back to the allocator.
    static void releaseChain(block* b, int n) noexcept {
        for (; n > 0; --n) {
            block* following = b->next;
            mtqueue_detail::releaseRaw<block>(b);
            b = following;
        }
    }

    using handedOut = mtqueue_detail::handedOut<T>;
    static handedOut handOut(T& v) noexcept { return mtqueue_detail::handOut(v); }

    // Positions are pointers, not indices with a count: a store of a T (an int,
    // say) cannot alias them, so the compiler keeps them in registers across
    // a loop of pushes or pops. With no block all four are null, so push finds
    // the back block full and pop finds the store empty.
    block* front = nullptr;  // oldest values
    block* back = nullptr;   // newest values
    T* frontSlot = nullptr;  // the oldest value
    T* frontEnd = nullptr;   // the end of front's slots
    T* backSlot = nullptr;   // where push constructs next; frontSlot when the store is empty
    T* backEnd = nullptr;    // the end of back's slots
    int usedBlocks = 0;      // front to back
    block* freeList = nullptr;
    int freeBlocks = 0;
};
