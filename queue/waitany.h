// waitDeQAny: one take from whichever of several waitqueues has a value
// first, the earlier listed first, with a deadline, a stop token and close.
#pragma once

#include <chrono>
#include <cstddef>    // std::size_t
#include <exception>  // a raising take still leaves every line
#include <memory>     // std::addressof: a source's out is where it is, whatever its operator&
#include <type_traits>

#include "queue/osapi.h"  // cpurelax
#include "queue/sleepers.h"
#include "queue/stoptoken.h"
#include "queue/waitqueue.h"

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

// One queue of a take from several, its element type hidden, so that the
// take's loop is one function whatever the queues hold. Each call holds the
// queue's lock once, and makes the posts it owes after releasing it.
class anysource {
public:
    enum class found { taken, value, closed, joined, empty };

    // Whether the queue's mirrors show a value or a close: worth a hold of
    // its lock. Takes no lock.
    virtual bool looksReady() const noexcept = 0;

    // When take, takes the oldest value if there is one (taken); otherwise
    // reports a value (value) or a close with no value (closed); or, finding
    // nothing, puts place at the end of the consumers' line (joined) unless
    // place is null or its sleeper was chosen already (empty). Raises what T raised,
    // having woken a sleeping consumer in its place.
    virtual found enter(waiter* place, bool take) = 0;

    // Takes place, which joined the line, out of it if it is still in it;
    // then, when take, takes the oldest value if there is one. When the queue
    // claimed place's sleeper and nothing was taken here, wakes a sleeping
    // consumer in its place, so that the value the claim was for waits for
    // nobody. Raises what T raised, as enter; a lock() that raises ends the
    // process, since place would be left in the line (waitqueue's relock).
    virtual found leave(waiter& place, bool take) = 0;

protected:
    ~anysource() = default;
};

template <typename T, typename Lock>
class takesource final : public anysource {
    using queue = waitqueue<T, Lock>;
    using outcome = typename queue::outcome;
    using wakeups = typename queue::wakeups;

public:
    takesource(queue& q, T& out) noexcept : from(&q), into(std::addressof(out)) {}

    // How often a take from several looks at its queues' mirrors before it
    // sleeps: as long as a single queue's consumer.
    static constexpr int spinTries = queue::spinTries;

    bool looksReady() const noexcept override {
        return from->queued.load(std::memory_order_relaxed) > 0 ||
               from->closedFlag.load(std::memory_order_relaxed);
    }

    found enter(waiter* place, bool take) override {
        found result = found::empty;
        from->attemptOnce([&](wakeups& wake) {
            if (take && from->takeInto(*into, wake) == outcome::done) {
                result = found::taken;
                return outcome::done;
            }
            if (from->values.size() > 0) {
                result = found::value;
            } else if (from->closedFlag.load(std::memory_order_relaxed)) {
                result = found::closed;
            } else if (place != nullptr && place->owner->chosen() == sleeper::waiting) {
                from->consumers.join(*place);
                result = found::joined;
            }
            return outcome::wait;
        });
        return result;
    }

    found leave(waiter& place, bool take) override {
        found result = found::empty;
        from->attemptInLine([&](wakeups& wake) {
            from->consumers.leave(place);
            if (take && from->takeInto(*into, wake) == outcome::done) {
                result = found::taken;
                return outcome::done;
            }
            if (from->values.size() == 0 && from->closedFlag.load(std::memory_order_relaxed))
                result = found::closed;
            if (place.claimedHere())
                from->passOnValue(wake);
            return outcome::wait;
        });
        return result;
    }

    // Its queue's own status form: a take from one queue is exactly that.
    template <typename Token>
    anyresult takeAlone(const std::chrono::steady_clock::time_point& deadline, const Token& stop) {
        const queuestatus status = from->waitDeQ(*into, deadline, stop);
        return {status, status == queuestatus::done ? 0 : -1};
    }

private:
    queue* from;
    T* into;
};

// Joins a further queue's line, taking nothing, while the thread is in an
// earlier queue's: a lock() that raises ends the process, since the records
// in the earlier lines would be left behind.
inline anysource::found joinAnother(anysource& source, waiter& place) noexcept {
    return source.enter(&place, false);
}

// The take from several queues, sources in their order.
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
anyresult takeAny(anysource* const (&from)[N], int spinTries,
                  std::chrono::steady_clock::time_point deadlineAt, const Token& stop) {
    using clock = std::chrono::steady_clock;
    using found = anysource::found;
    const bool timed = deadlineAt != clock::time_point::max();
    const auto passed = [&] { return timed && deadlineAt <= clock::now(); };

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
        if (f == found::taken)
            return {queuestatus::done, static_cast<int>(i)};
        if (f == found::closed)
            dropOut(i);
    }
    if (left == 0)
        return {queuestatus::closed, -1};
    if (stop.stop_requested())
        return {queuestatus::stopped, -1};
    if (passed())
        return {queuestatus::empty, -1};
    for (int spin = 0; spin < spinTries; ++spin) {
        bool ready = false;
        for (std::size_t i = 0; i < N && !ready; ++i) ready = !gone[i] && from[i]->looksReady();
        if (ready)
            break;
        cpurelax();
    }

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
                case found::taken: return {queuestatus::done, static_cast<int>(i)};
                case found::value: valueSeen = true; break;
                case found::closed: dropOut(i); break;
                case found::joined: joined[i] = anyJoined = true; break;
                case found::empty: break;
            }
        }
        if (!anyJoined) {
            // In no line, so nothing can have chosen it: every queue is out.
            return {queuestatus::closed, -1};
        }

        queuestatus ended = queuestatus::done;  // else: how the wait ends with nothing taken
        bool slept = false;
        if (!valueSeen && self.chosen() == sleeper::waiting) {
            if (stop.stop_requested()) {
                ended = queuestatus::stopped;
            } else if (passed()) {
                ended = queuestatus::timedout;
            } else {
                self.sleepUntilChosen(timed ? &deadlineAt : nullptr, stop);
                slept = true;
            }
        }

        // Leaves every line in order, taking from the first queue with a
        // value. A take that raises still leaves the rest.
        int takenAt = -1;
        std::exception_ptr raised;
        for (std::size_t i = 0; i < N; ++i) {
            const bool take = takenAt < 0 && !raised && !gone[i];
            if (!take && !joined[i])
                continue;
            try {
                const found f = joined[i] ? from[i]->leave(places[i], take) : from[i]->enter(nullptr, true);
                if (f == found::taken)
                    takenAt = static_cast<int>(i);
                else if (f == found::closed)
                    dropOut(i);
            } catch (...) {
                raised = std::current_exception();
            }
        }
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

template <typename... Sources>
constexpr bool allTakeSources = (std::is_base_of<anysource, Sources>::value && ...);

template <typename Token, typename First, typename... Rest>
anyresult waitAny(std::chrono::steady_clock::time_point deadline, const Token& stop, First& first,
                  Rest&... rest) {
    if constexpr (sizeof...(Rest) == 0) {
        return first.takeAlone(deadline, stop);
    } else {
        anysource* const from[] = {&first, &rest...};
        return takeAny(from, First::spinTries, deadline, stop);
    }
}

}  // namespace mtqueue_detail

// A source of a take from several queues: the queue q, and out, where a
// value it gives is moved (as q.waitDeQ(out) moves it). Both must outlive the
// take. Thread-safe.
template <typename T, typename Lock>
mtqueue_detail::takesource<T, Lock> takefrom(waitqueue<T, Lock>& q, T& out) noexcept {
    return {q, out};
}

// Takes exactly one value, from the first of the sources (each made by
// takefrom) that can give one, waiting until one can, the deadline passes or
// a stop is requested of stop's source: done with index, the source's place
// in the list (0 for the first), and only that source's out written; or, with
// index -1 and no out written, closed (every queue is closed and empty; a
// queue closed and empty drops out of the wait, and the others keep it
// going), timedout, stopped, or empty when the deadline had passed at the
// call and nothing could be taken (it only tries). It looks at the queues in
// list order, holding one at a time, and takes from the first that can give a
// value then: list the urgent queue first (a value that reaches an earlier
// queue only after the take has looked at it is left for a later take). A
// value that can be taken is taken, whatever the token says. While it waits
// it uses no processor time, and a value put on, or a close of, any of the
// queues wakes it. The queues may hold different types and may be shared with
// other consumers and producers, who keep every guarantee of waitqueue; a
// queue listed twice is not supported (not checked). With one source it is
// that queue's waitDeQ(out, deadline, stop). time_point::max() is no
// deadline. Raises what T raised on a take, or std::system_error as waitDeQ;
// no value is lost, and none is taken. Allocates nothing. Thread-safe.
template <typename... Sources>
anyresult waitDeQAny(std::chrono::steady_clock::time_point deadline, const stoptoken& stop,
                     Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "waitDeQAny: give at least one takefrom(queue, out)");
    static_assert(mtqueue_detail::allTakeSources<Sources...>,
                  "waitDeQAny: every source is a takefrom(queue, out)");
    return mtqueue_detail::waitAny(deadline, stop, sources...);
}

#if defined(MTQUEUE_STD_STOP_TOKEN)
// The same with C++20's token. A template taking exactly std::stop_token, so
// that a token written {} still means stoptoken().
template <typename Token, typename... Sources,
          std::enable_if_t<std::is_same<Token, std::stop_token>::value, int> = 0>
anyresult waitDeQAny(std::chrono::steady_clock::time_point deadline, const Token& stop, Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "waitDeQAny: give at least one takefrom(queue, out)");
    static_assert(mtqueue_detail::allTakeSources<Sources...>,
                  "waitDeQAny: every source is a takefrom(queue, out)");
    return mtqueue_detail::waitAny(deadline, stop, sources...);
}
#endif
