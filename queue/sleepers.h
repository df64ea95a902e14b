// The records of waitqueue's waiters: each thread that must wait, for a value
// or for room, is a sleeper with a semaphore of its own, and has a place in
// the first-in, first-out line of every queue it waits on; it is woken by a
// post that only it can take. A wait without a thread (queue/asyncwait.h) is
// a waitrecord of the same line whose post is a completion instead.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>  // a stop's callback, registered only while the thread sleeps

#include "queue/lookers.h"
#include "queue/osapi.h"  // cpurelax
#include "queue/ossemaphore.h"
#include "queue/stoptoken.h"

namespace mtqueue_detail {

// A thread waiting for a value, or for room, on its stack. Its state is
// chosen once per sleep, by one compare-and-swap, by whoever gets there
// first: a queue that claims it for a value, room or close (which records
// the thread's place in the list of queues it waits on); a stop that was
// requested; or the thread itself when its time runs out. A thread that waits
// on several queues is in each one's line, and any of them may claim it: the
// one choice is what makes it claimed once, so that a second queue's claim
// passes on to the next thread in that queue's line instead of waking a
// thread that will take only one value. Only the one that chose posts (the
// thread itself does not), so the thread sleeps for at most one post, and a
// post never comes for a record that is gone.
//
// Memory order: choose's compare-and-swap is acq_rel, and chosen() acquire,
// so whoever reads the state sees what the chooser wrote before it chose (the
// claim's queue and kept room, under its lock). The post (ossemaphore's own
// mutex or kernel object) orders everything the chooser wrote before the
// post before the woken thread's return from its wait. reset is relaxed: it
// is made while no line holds the sleeper and no post is on its way, so
// nobody else reads the state until the thread joins a line again, and that
// join is published by the release of the queue's lock. Every field of
// waiter and waitline is read and written under its queue's lock only.
//
// waitrecord is the one choice and its state; sleeper adds the thread's
// semaphore. A record whose resume is set is not a thread: its post is
// resume(record), run by whoever chose it, after the hold, as a post is.
struct waitrecord {
    // claimed + index: claimed by the queue at place index of the thread's
    // list of queues (0 for a thread that waits on one).
    enum : int { waiting, stopped, timedout, claimed };

    waitrecord() = default;
    // Its lines and its claimer's posts hold its address.
    waitrecord(const waitrecord&) = delete;
    waitrecord& operator=(const waitrecord&) = delete;

    // The state of a claim by the queue at place index of the thread's list.
    static constexpr int claimedBy(int index) noexcept { return claimed + index; }

    // True for the one that moved the state from waiting to to.
    bool choose(int to) noexcept {
        int expected = waiting;
        return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
    }
    int chosen() const noexcept { return state.load(std::memory_order_acquire); }

    // Ready to be chosen again. Only while no line holds the thread and no
    // post is on its way to it.
    void reset() noexcept { state.store(waiting, std::memory_order_relaxed); }

    std::atomic<int> state{waiting};
    // Null for a sleeping thread, whose post is its semaphore's.
    void (*resume)(waitrecord&) noexcept = nullptr;

protected:
    ~waitrecord() = default;
};

struct sleeper final : waitrecord {
    sleeper() = default;

    // Sleeps until the thread is chosen: claimed (true), stopped or timed out.
    // A time-out that comes too late to choose waits for the post of whoever
    // chose, which is on its way and can go to nobody else. The stop's
    // callback is registered only for the sleep. It first looks for a post,
    // a pause between looks, looks times, when it gets a turn (lookturn): a
    // post that comes then is a claim's (neither a stop's callback nor its
    // time-out can have chosen it yet), taken without sleeping.
    template <typename Token>
    bool sleepUntilChosen(const std::chrono::steady_clock::time_point* deadline, const Token& stop, int looks) {
        if (looks > 0) {
            const lookturn turn;
            for (int look = 0; turn && look < looks; ++look) {
                if (wakeup.tryWait())
                    return true;
                cpurelax();
            }
        }
        std::optional<stopregistration<Token>> watch;
        if (stop.stop_possible())
            watch.emplace(stop, &sleeper::onStop, this);
        if (deadline == nullptr)
            wakeup.wait();
        else if (!wakeup.waitUntil(*deadline) && !choose(timedout))
            wakeup.wait();
        return chosen() >= claimed;
    }

    ossemaphore wakeup;

private:
    // A stop's callback: wakes the thread unless something else did first.
    static void onStop(void* self) noexcept {
        sleeper& s = *static_cast<sleeper*>(self);
        if (s.choose(stopped))
            s.wakeup.post(1);
    }
};

// A sleeper's place in one queue's line: for a value, or for room for need
// values. A thread that waits on one queue has one; one that waits on several
// has one a queue, index being the queue's place in its list.
struct waiter {
    waiter() = default;
    waiter(waitrecord& s, int n) noexcept : owner(&s), need(n) {}
    // Its line holds its address.
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;

    // True when this claim chose the sleeper; false when something chose it
    // first (another queue, a stop, its time-out).
    bool claim() noexcept { return owner->choose(waitrecord::claimedBy(index)); }

    // Whether it was this place's queue that claimed the sleeper.
    bool claimedHere() const noexcept { return owner->chosen() == waitrecord::claimedBy(index); }

    waitrecord* owner = nullptr;
    int need = 1;
    int index = 0;
    int kept = 0;            // room kept for a producer since its claim, under the lock
    // On a rendezvous: a producer's offered value, or where a consumer's
    // value is written (null for a consumer that comes for it instead);
    // given: its claim handed the value over, set by the claimer in its hold.
    void* item = nullptr;
    bool given = false;
    bool linked = false;     // in the line, under its queue's lock
    waiter* next = nullptr;  // in the line, then in the claimer's posts
    waiter* prev = nullptr;  // in the line
};

// A thread that waits on one queue: a sleeper with its one place. Raises
// std::system_error when the sleeper's semaphore cannot be made.
struct solewaiter {
    explicit solewaiter(int need) : place(thread, need) {}

    sleeper thread;
    waiter place;
};

// The threads that wait for one thing on one queue, in the order they began
// to wait. Everything but post runs under the queue's lock (not checked).
//
// For producers the line also keeps room: a claim keeps the room of the
// first producer in line for it (its kept room) until it comes back for it, and
// producers that come later take only room beyond what is kept and what the
// first in line waits for. So room goes to producers in the order they began
// to wait, and the first in line gets in after at most `need` takes.
class waitline {
public:
    bool empty() const noexcept { return first == nullptr; }

    // The room kept for claimed producers that have not come back yet.
    int keptRoom() const noexcept { return keptTotal; }

    // The room the first waiter in line waits for, 0 when none waits.
    int firstNeed() const noexcept { return first != nullptr ? first->need : 0; }

    // Puts w at the end of the line. w lives on its thread's
    // stack, and that thread takes it out of the line (or a claim does)
    // before its frame ends: g++ cannot see that, and warns.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    void join(waiter& w) noexcept {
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
        while (k < n && claimNext(posts) != nullptr) ++k;
        return k;
    }

    // Claims the first waiter in line that this claim chooses, chaining it
    // into posts, and returns it; null when none is left. Those a stop or a
    // time-out chose first only leave.
    waiter* claimNext(waiter*& posts) noexcept {
        while (first != nullptr) {
            waiter* const w = takeFirst();
            if (chain(w, posts))
                return w;
        }
        return nullptr;
    }

    // The first waiter in line whose sleeper nobody had chosen as it looked,
    // and, if withItem, that has an item; or null.
    waiter* firstWaiting(bool withItem = false) const noexcept {
        waiter* w = first;
        while (w != nullptr && (w->owner->chosen() != sleeper::waiting || (withItem && w->item == nullptr)))
            w = w->next;
        return w;
    }

    // Takes w, which is in line, out of it and claims it, chaining it into
    // posts: false when a stop or a time-out chose it first.
    bool claimAt(waiter& w, waiter*& posts) noexcept {
        leave(w);
        return chain(&w, posts);
    }

    // Claims producers from the front while the first one's need fits in the
    // room beyond what is kept, keeping that room for it.
    void claimFitting(int freeRoom, waiter*& posts) noexcept {
        while (first != nullptr && first->need <= freeRoom - keptTotal) {
            waiter* const w = takeFirst();
            if (chain(w, posts)) {
                w->kept = w->need;
                keptTotal += w->need;
            }
        }
    }

    // Claims every waiter, keeping no room (the queue was closed).
    void claimAll(waiter*& posts) noexcept {
        while (first != nullptr) chain(takeFirst(), posts);
    }

    // A claimed producer back under the lock: its kept room is kept no
    // longer, and is its own to take.
    void returnKept(waiter& w) noexcept {
        keptTotal -= w.kept;
        w.kept = 0;
    }

    // Outside the lock: posts to every waiter chained by a claim, or runs
    // its completion. A waiter may return, and its record end, as soon as
    // its post is made, so the next one is read first.
    static void post(waiter* posts) {
        while (posts != nullptr) {
            waiter* const following = posts->next;
            waitrecord& r = *posts->owner;
            if (r.resume != nullptr)
                r.resume(r);
            else
                static_cast<sleeper&>(r).wakeup.post(1);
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
        if (!w->claim())
            return false;
        w->next = posts;
        posts = w;
        return true;
    }

    waiter* first = nullptr;
    waiter* last = nullptr;
    int keptTotal = 0;  // the sum of the claimed producers' kept room
};

}  // namespace mtqueue_detail
