// The record of waitqueue's sleeping threads: each thread that must wait, for
// a value or for room, has a record of its own in a first-in, first-out line,
// and is woken by a post that only it can take.
#pragma once

#include <atomic>
#include <utility>  // std::exchange

#include "queue/ossemaphore.h"

namespace mtqueue_detail {

// A thread waiting for a value, or for room for `need` values, on its stack.
// Its state is chosen once per sleep, by whoever gets there first: a queue
// that claims it for a value, room or close; a stop that was requested; or
// the thread itself when its time runs out. Only the one that chose posts
// (the thread itself does not), so the thread sleeps for at most one post,
// and a post never comes for a record that is gone.
struct waiter {
    enum : int { waiting, claimed, stopped, timedout };

    explicit waiter(int n) noexcept : need(n) {}
    // Its place in a line and in its claimer's posts is its address.
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;

    // True for the one that moved the state from waiting to to.
    bool choose(int to) noexcept {
        int expected = waiting;
        return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    }
    int chosen() const noexcept { return state.load(std::memory_order_acquire); }

    // A stop's callback: wakes the thread unless something else did first.
    static void stop(void* self) noexcept {
        waiter& w = *static_cast<waiter*>(self);
        if (w.choose(stopped))
            w.wakeup.post(1);
    }

    const int need;
    int promise = 0;  // room kept for a producer since its claim, under the lock
    std::atomic<int> state{waiting};
    bool linked = false;     // in a line, under its queue's lock
    waiter* next = nullptr;  // in the line, then in the claimer's posts
    waiter* prev = nullptr;  // in the line
    ossemaphore wakeup;
};

// The threads that wait for one thing on one queue, in the order they began
// to wait. Everything but post runs under the queue's lock (not checked).
//
// For producers the line also keeps room: a claim keeps the room of the
// first producer in line for it (its promise) until it comes back for it, and
// producers that come later take only room beyond what is kept and what the
// first in line waits for. So room goes to producers in the order they began
// to wait, and the first in line gets in after at most `need` takes.
class waitline {
public:
    bool empty() const noexcept { return first == nullptr; }

    // The room kept for claimed producers that have not come back yet.
    int kept() const noexcept { return promised; }

    // The room the first waiter in line waits for, 0 when none waits.
    int firstNeed() const noexcept { return first != nullptr ? first->need : 0; }

    // Puts w, waiting again, at the end of the line. w lives on its thread's
    // stack, and that thread takes it out of the line (or a claim does)
    // before its frame ends: g++ cannot see that, and warns.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    void join(waiter& w) noexcept {
        w.state.store(waiter::waiting, std::memory_order_relaxed);
        w.linked = true;
        w.next = nullptr;
        w.prev = last;
        (last != nullptr ? last->next : first) = &w;
        last = &w;
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

    // Takes w out of the line if it is still in it (a claim may have taken
    // it out already): true if it was.
    bool leave(waiter& w) noexcept {
        if (!w.linked)
            return false;
        w.linked = false;
        (w.prev != nullptr ? w.prev->next : first) = w.next;
        (w.next != nullptr ? w.next->prev : last) = w.prev;
        return true;
    }

    // Claims up to n consumers from the front, chaining them into posts, and
    // returns how many; those a stop or a time-out chose first only leave.
    int claim(int n, waiter*& posts) noexcept {
        int k = 0;
        while (k < n && first != nullptr)
            if (chain(takeFirst(), posts))
                ++k;
        return k;
    }

    // Claims producers from the front while the first one's need fits in the
    // room beyond what is kept, keeping that room for it.
    void claimFitting(int freeRoom, waiter*& posts) noexcept {
        while (first != nullptr && first->need <= freeRoom - promised) {
            waiter* const w = takeFirst();
            if (chain(w, posts)) {
                w->promise = w->need;
                promised += w->need;
            }
        }
    }

    // Claims every waiter, keeping no room (the queue was closed).
    void claimAll(waiter*& posts) noexcept {
        while (first != nullptr) chain(takeFirst(), posts);
    }

    // A producer back under the lock: its kept room is kept no longer, and
    // is returned.
    int giveBack(waiter& w) noexcept {
        const int given = std::exchange(w.promise, 0);
        promised -= given;
        return given;
    }

    // Outside the lock: posts to every waiter chained by a claim. A waiter
    // may return, and its record end, as soon as its post is made, so the
    // next one is read first.
    static void post(waiter* posts) {
        while (posts != nullptr) {
            waiter* const following = posts->next;
            posts->wakeup.post(1);
            posts = following;
        }
    }

private:
    waiter* takeFirst() noexcept {
        waiter* const w = first;
        first = w->next;
        (first != nullptr ? first->prev : last) = nullptr;
        w->linked = false;
        return w;
    }

    // True when w was chosen for the claim, and chained for its post.
    static bool chain(waiter* w, waiter*& posts) noexcept {
        if (!w->choose(waiter::claimed))
            return false;
        w->next = posts;
        posts = w;
        return true;
    }

    waiter* first = nullptr;
    waiter* last = nullptr;
    int promised = 0;
};

}  // namespace mtqueue_detail
