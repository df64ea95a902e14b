// The records of waitqueue's sleeping threads: consumers as a count, since any
// value suits any of them, and producers in a line, each with a record of its
// own, since room that suits one may not suit another.
#pragma once

#include <chrono>   // std::chrono::steady_clock deadlines
#include <utility>  // std::exchange

#include "queue/ossemaphore.h"

namespace mtqueue_detail {

// Threads waiting for a value, counted under their queue's lock and asleep on
// one semaphore outside it. A sleeper joins under the lock in the same hold in
// which it found it must wait, so no value can slip in between; a thread that
// puts values claims sleepers under the lock and posts to them after it. A
// post wakes any one of the sleepers: they are alike, and each one woken tries
// again.
class sleepers {
public:
    // Under the lock.
    void join() noexcept { ++registered; }
    // Both write the count only when they claim someone: the common case,
    // nobody asleep, leaves the count's cache line shared by every core.
    int claim(int n) noexcept {
        const int k = n < registered ? n : registered;
        if (k > 0)
            registered -= k;
        return k;
    }
    int claimAll() noexcept { return registered == 0 ? 0 : std::exchange(registered, 0); }
    // A sleeper whose wait timed out leaves, unless every sleeper has been
    // claimed: then a post is on its way that must not be lost.
    bool withdraw() noexcept {
        if (registered == 0)
            return false;
        --registered;
        return true;
    }

    // Outside the lock.
    void post(int n) {
        if (n > 0)
            semaphore.post(n);
    }
    void sleep() { semaphore.wait(); }
    bool sleepUntil(std::chrono::steady_clock::time_point deadline) { return semaphore.waitUntil(deadline); }
    bool takePost() { return semaphore.tryWait(); }

private:
    int registered = 0;  // joined and not yet claimed
    ossemaphore semaphore;
};

// Producers waiting for room, in the order they began to wait, each for room
// for `need` values (1, or a range's length). Each has a record of its own, on
// its stack, and a semaphore that only its claimer posts to, so that a
// wake-up meant for one cannot be taken by another whose need does not fit.
// A claim takes the first waiter out of the line and keeps its room for it
// (its promise) until it comes back for it; producers that come later take
// only room beyond what is kept and what the first in line waits for. So room
// goes to producers in the order they began to wait, and the first in line
// gets in after at most `need` takes.
//
// Everything but post runs under the queue's lock (not checked).
class roomline {
public:
    struct waiter {
        explicit waiter(int n) : need(n) {}
        // Its place in the line and its claimer's posts is its address.
        waiter(const waiter&) = delete;
        waiter& operator=(const waiter&) = delete;

        const int need;
        int promise = 0;         // room kept for it since its claim
        bool claimed = false;    // out of the line, its post on its way
        waiter* next = nullptr;  // in the line, then in the claimer's posts
        waiter* prev = nullptr;  // in the line
        ossemaphore wakeup;
    };

    // The room kept for claimed waiters that have not come back yet.
    int kept() const noexcept { return promised; }

    // The room the first waiter in line waits for, 0 when none waits.
    int firstNeed() const noexcept { return first != nullptr ? first->need : 0; }

    // Puts w at the end of the line.
    void join(waiter& w) noexcept {
        w.next = nullptr;
        w.prev = last;
        if (last != nullptr)
            last->next = &w;
        else
            first = &w;
        last = &w;
    }

    // Takes an unclaimed w out of the line (its wait timed out).
    void leave(waiter& w) noexcept {
        (w.prev != nullptr ? w.prev->next : first) = w.next;
        (w.next != nullptr ? w.next->prev : last) = w.prev;
    }

    // Claims waiters from the front while the first one's need fits in the
    // room beyond what is kept, keeping that room for it; chains them into
    // posts.
    void claimFitting(int freeRoom, waiter*& posts) noexcept {
        while (first != nullptr && first->need <= freeRoom - promised) {
            waiter* const w = takeFirst();
            w->promise = w->need;
            promised += w->need;
            chain(w, posts);
        }
    }

    // Claims every waiter, keeping no room (the queue was closed).
    void claimAll(waiter*& posts) noexcept {
        while (first != nullptr) chain(takeFirst(), posts);
    }

    // A waiter back under the lock after its wake-up: true if it had been
    // claimed. Its kept room is no longer kept; returned through given.
    bool comeBack(waiter& w, int& given) noexcept {
        given = std::exchange(w.promise, 0);
        promised -= given;
        return std::exchange(w.claimed, false);
    }

    // Outside the lock: posts to every waiter chained by claimFitting or
    // claimAll. A waiter may return, and its record end, as soon as its post
    // is made, so the next one is read first.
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
        return w;
    }

    static void chain(waiter* w, waiter*& posts) noexcept {
        w->claimed = true;
        w->next = posts;
        posts = w;
    }

    waiter* first = nullptr;
    waiter* last = nullptr;
    int promised = 0;
};

}  // namespace mtqueue_detail
