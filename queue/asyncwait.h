// Waits on a waitqueue that hold no thread: the record of a wait that is
// resumed instead of woken, the awaitables of waitqueue's asyncDeQ and
// asyncEnQ (C++20 coroutines), the records of the callback forms whenDeQ
// and whenEnQ, and
// the record and awaitable of a take from several queues (asyncDeQAny).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>  // std::size_t
#include <exception>  // a raise in a completion goes to the coroutine
#include <optional>   // the stop's registration, made only once the wait is in line
#include <tuple>      // asyncDeQAny's sources, in its awaitable
#include <type_traits>
#include <utility>
#if __has_include(<version>)
#include <version>  // __cpp_lib_coroutine
#endif
#if defined(__cpp_impl_coroutine) && defined(__cpp_lib_coroutine)
#include <coroutine>
// waitqueue's asyncDeQ and asyncEnQ, the coroutine forms.
#define MTQUEUE_COROUTINES 1
#endif

#include "queue/sleepers.h"
#include "queue/stoptoken.h"
#include "queue/timerthread.h"
#include "queue/waitprotocol.h"

namespace mtqueue_detail {

// Design: a wait without a thread is a waitrecord with a place in the
// queue's line, as a sleeping thread is, chosen once by one compare-and-swap;
// every choice of it is made in a hold of the queue's lock:
// - a claim (a put for a consumer, a take for a producer, a close) chooses it
//   in its own hold, and its post, after that hold, is onClaimed, run on the
//   claimer's thread: the wait's next attempt in a hold of its own
//   (waitcore::asyncAttempt), as a woken thread makes it. It takes the value,
//   or puts into the room kept for it, and completes; robbed by a newcomer,
//   it joins the line again and stays suspended.
// - a stop's callback (on the thread that requested the stop) and the timer
//   (timerthread.h) choose it in a hold (waitcore::asyncCancel) that takes it
//   out of the line and offers the room it was first in line for; a claim
//   came first, and they do nothing: the claim's completion is on its way.
//   Since neither runs twice, the completion's hold reads the stop and the
//   clock before it joins again.
// So a value or room is never claimed for a wait that is then cancelled: the
// one choice gives it either to the claim or to the cancel, and a claim that
// finds the record chosen passes to the next in line.
//
// Completion: the chooser sets the status and calls finish(*this), once, on
// its thread, after the hold. A completion can come while the wait that
// joined is still registering its stop and its deadline: phase tells who
// came second, and the second one finishes (suspend returns false, and the
// caller goes on at once).
//
// Memory order: status and raised are written before phase's acq_rel
// exchange and read after the other side's, so whoever finishes sees them.
template <typename T, typename Lock, typename Token, typename Attempt, typename Finish>
class asyncwaiter final : waitrecord, timedentry {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // deadline: null or time_point::max() for none. attempt(owed, room) as
    // the waiting loop's. Allocates nothing.
    asyncwaiter(waitcore<T, Lock>& core, const waitfor& w, const time_point* deadline, const Token& stop,
                Attempt attempt, Finish finish)
        : queue(core), line(w), place(*this, w.need), timed(deadline != nullptr && *deadline != time_point::max()),
          stop(stop), attempt(std::move(attempt)), finish(std::move(finish)) {
        resume = &onClaimed;
        fire = &onDeadline;
        place.item = itemOf(this->attempt);
        if (timed)
            timedentry::deadline = *deadline;
    }
    // Its queue's line, its stop and its timer hold its address.
    asyncwaiter(const asyncwaiter&) = delete;
    asyncwaiter& operator=(const asyncwaiter&) = delete;

    // The first hold: true when the wait ended there (status()); false when
    // the record joined the line, and suspend must follow. Raises what the
    // timer's first start, the lock or the attempt raised, with nothing in
    // line.
    bool begin() {
        if (timed)
            timerthread::instance();
        const std::optional<queuestatus> ended =
            queue.asyncAttempt(line, place, false, due(), stop, attempt);
        if (ended)
            result = *ended;
        return ended.has_value();
    }

    // After begin gave false: the stop's callback registered (run at once
    // when the stop came first) and the deadline added to the timer. True
    // when the wait goes on, and finish will run once it ends; false when it
    // has ended already (status()), and finish will not run.
    bool suspend() noexcept {
        if (stop.stop_possible())
            watch.emplace(stop, &onStop, this);
        if (timed) {
            timerthread::instance().add(*this);
            inTimer = true;
        }
        if (phase.exchange(armed, std::memory_order_acq_rel) == completed) {
            release();
            return false;
        }
        return true;
    }

    // Once the wait has ended: its stop's callback and its timer's entry
    // released (each waiting for a run in progress on another thread).
    void release() noexcept {
        if (inTimer) {
            timerthread::instance().cancel(*this);
            inTimer = false;
        }
        watch.reset();
    }

    queuestatus status() const noexcept { return result; }
    const std::exception_ptr& error() const noexcept { return raised; }
    Finish& finisher() noexcept { return finish; }

private:
    enum : int { starting, armed, completed };

    static asyncwaiter& of(waitrecord& r) noexcept { return static_cast<asyncwaiter&>(r); }

    const time_point* due() const noexcept {
        return timed ? &static_cast<const timedentry&>(*this).deadline : nullptr;
    }

    // The claimer's completion: the next attempt, on the claimer's thread.
    // A record that joins the line again is not touched after that hold: a
    // later claim may complete it, and its frame end, at once.
    static void onClaimed(waitrecord& r) noexcept {
        asyncwaiter& self = of(r);
        std::optional<queuestatus> ended;
        try {
            ended = self.queue.asyncAttempt(self.line, self.place, true, self.due(), self.stop, self.attempt);
        } catch (...) {
            self.raised = std::current_exception();
            ended = queuestatus::done;
        }
        if (ended)
            self.complete(*ended);
    }

    static void onStop(void* p) noexcept {
        asyncwaiter& self = *static_cast<asyncwaiter*>(p);
        if (self.queue.asyncCancel(self.line, self.place, waitrecord::stopped))
            self.complete(queuestatus::stopped);
    }

    static void onDeadline(timedentry& e) noexcept {
        asyncwaiter& self = static_cast<asyncwaiter&>(e);
        if (self.queue.asyncCancel(self.line, self.place, waitrecord::timedout))
            self.complete(queuestatus::timedout);
    }

    // The end of the wait, by its chooser; the record may end in finish.
    void complete(queuestatus s) noexcept {
        result = s;
        if (phase.exchange(completed, std::memory_order_acq_rel) == armed)
            finish(*this);
    }

    waitcore<T, Lock>& queue;
    const waitfor line;
    waiter place;
    const bool timed;
    bool inTimer = false;
    const Token stop;
    std::optional<stopregistration<Token>> watch;
    Attempt attempt;
    Finish finish;
    std::atomic<int> phase{starting};
    queuestatus result = queuestatus::done;
    std::exception_ptr raised;
};

// The attempts of the waits without a thread, each one hold's step.
template <typename T, typename Lock, typename Out>
struct takeinto {
    waitcore<T, Lock>* core;
    Out* out;
    // Where a rendezvous' producer writes, made once the record is in place
    // (itemOf).
    std::optional<decltype(sinkFor<T>(std::declval<Out&>()))> sink{};
    std::optional<typename waitcore<T, Lock>::receiver> into{};
    found operator()(owedposts& owed, int) { return core->take(*out, owed); }
};

template <typename T, typename Lock, typename Out>
struct takesomeinto {
    waitcore<T, Lock>* core;
    Out out;
    int maxCount;
    int* taken;
    std::optional<rangesink<Out>> sink{};  // as takeinto's
    std::optional<typename waitcore<T, Lock>::receiver> into{};
    // maxCount < 1 takes nothing, and a passed deadline ends the wait empty.
    found operator()(owedposts& owed, int) {
        return maxCount < 1 ? found::wait : core->takeSome(out, maxCount, *taken, owed);
    }
};

// V is const T (copied) or T (moved), and only by the attempt that puts it.
template <typename T, typename Lock, typename V>
struct putfrom {
    waitcore<T, Lock>* core;
    V* value;
    // What the record offers on a rendezvous.
    typename waitcore<T, Lock>::offered offer = waitcore<T, Lock>::offered::of(*value);
    found operator()(owedposts& owed, int room) {
        if constexpr (std::is_const<V>::value)
            return core->put(*value, owed, room);
        else
            return core->put(std::move(*value), owed, room);
    }
};

// A wait's record's item on a rendezvous, made where the attempt lives for
// the whole wait: a put's offer, or where a take's value is written.
template <typename T, typename Lock, typename V>
void* itemOf(putfrom<T, Lock, V>& put) noexcept {
    return &put.offer;
}
template <typename T, typename Lock, typename Out>
void* itemOf(takeinto<T, Lock, Out>& take) noexcept {
    take.sink.emplace(sinkFor<T>(*take.out));
    take.into.emplace(*take.sink);
    return &*take.into;
}
template <typename T, typename Lock, typename Out>
void* itemOf(takesomeinto<T, Lock, Out>& take) noexcept {
    take.sink.emplace(rangesink<Out>{take.out, *take.taken});
    take.into.emplace(*take.sink);
    return &*take.into;
}

// The record of a take from several queues that waits without a thread
// (asyncDeQAny): takeAny's rounds (waitprotocol.h), with one waitrecord
// whose post is resume, and a place in each open queue's consumers' line.
//
// Design: a round is run by whichever thread holds the wait: the caller in
// suspend, then the one whose post continues it. It resets the record
// (choosable from then on), joins the lines in order as takeAny does, and
// either suspends (nothing seen, nothing chose it, no stop, the deadline not
// passed) or not. The record's one choice is made by a claim (in its hold),
// by the stop's callback or by the timer (each a compare-and-swap, as a
// sleeping thread's stop and time-out are), and the chooser's post is
// resume: phase tells whether the round has given the wait up yet (armed),
// and whichever of the post and the round comes second goes on with the
// leaves, in order, taking from the first queue with a value, and ends the
// wait or begins another round. A round that does not suspend chooses the
// record itself (parked), so that no post can come after it; when something
// chose first, its post is on its way, and the round gives up as a
// suspending one does. Between rounds the record is parked or chosen, with
// no post on its way, so the reset meets no choice.
//
// The stop's callback and the timer are registered once a call, while the
// record is parked; one that finds it parked or claimed does not come again,
// so each round reads the stop and the clock before it suspends (the timer
// runs only once steady_clock, which never goes back, has passed the
// deadline). A record chosen before its first join of a round (its stop, its
// timer) is in no line, yet not closed: that round ends stopped or timedout.
//
// Memory order: a round stores phase (relaxed) before its reset, a release
// store of the state, which a stop's or the timer's compare-and-swap
// acquires and a claim sees through the queue's lock (the join comes after
// the reset); every field the leaves and the result read is written before
// phase's acq_rel exchange and read after the other side's.
template <std::size_t N, typename Token, typename Finish>
class anywaiter final : waitrecord, timedentry {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // sources in their order; deadline: null or time_point::max() for none.
    // Allocates nothing.
    anywaiter(const std::array<anysource*, N>& sources, const time_point* deadline, const Token& stop,
              Finish finish)
        : from(sources), timed(deadline != nullptr && *deadline != time_point::max()), stop(stop),
          finish(std::move(finish)) {
        resume = &onClaimed;
        fire = &onDeadline;
        for (std::size_t i = 0; i < N; ++i) {
            places[i].owner = this;
            places[i].index = static_cast<int>(i);
        }
        if (timed)
            timedentry::deadline = *deadline;
    }
    // Its queues' lines, its stop and its timer hold its address.
    anywaiter(const anywaiter&) = delete;
    anywaiter& operator=(const anywaiter&) = delete;

    // The first attempt, in the caller's thread: one hold of each queue whose
    // mirrors show a value or a close, taking. True when the wait ended there
    // (result()), with a value, every queue closed and empty, its stop
    // requested or its deadline passed (empty); false when it must wait, and
    // suspend must follow. Raises what the timer's first start, a lock or T
    // raised, with nothing in line and nothing taken.
    bool begin() {
        if (timed)
            timerthread::instance();
        for (std::size_t i = 0; i < N; ++i) {
            if (!from[i]->looksReady())
                continue;
            const found f = from[i]->enter(nullptr, true);
            if (f == found::done)
                return ends({queuestatus::done, static_cast<int>(i)});
            if (f == found::closed)
                dropOut(i);
        }
        if (left == 0)
            return ends({queuestatus::closed, -1});
        if (const std::optional<queuestatus> ended = waitsteps::endsBeforeWaiting(stop, due(), queuestatus::empty))
            return ends({*ended, -1});
        return false;
    }

    // After begin gave false: the record parked, its deadline added to the
    // timer and its stop's callback registered (run at once, finding it
    // parked, when the stop came first), then the rounds. True when the wait
    // goes on, and finish will run once it ends, on the thread that ends it;
    // false when it ended here (result()), and finish will not run.
    bool suspend() noexcept {
        state.store(parked, std::memory_order_relaxed);  // in no line, nothing registered yet
        if (timed) {
            timerthread::instance().add(*this);
            inTimer = true;
        }
        if (stop.stop_possible())
            watch.emplace(stop, &onStop, this);
        return !rounds();
    }

    // Once the wait has ended: its stop's callback and its timer's entry
    // released (each waiting for a run in progress on another thread).
    void release() noexcept {
        if (inTimer) {
            timerthread::instance().cancel(*this);
            inTimer = false;
        }
        watch.reset();
    }

    anyresult result() const noexcept { return outcome; }
    const std::exception_ptr& error() const noexcept { return raised; }
    Finish& finisher() noexcept { return finish; }

private:
    // phase: a round's, from its reset. parked: the record chosen by its own
    // round, which no other choice then follows.
    enum : int { starting, armed, posted };
    static constexpr int parked = -1;

    const time_point* due() const noexcept {
        return timed ? &static_cast<const timedentry&>(*this).deadline : nullptr;
    }

    bool ends(anyresult r) noexcept {
        outcome = r;
        return true;
    }

    void dropOut(std::size_t i) noexcept {
        gone[i] = true;
        --left;
    }

    // Rounds until one ends the wait here (true, outcome set) or gives the
    // wait up to the post of whoever chose the record (false): the record
    // is not touched after that.
    bool rounds() noexcept {
        for (;;) {
            takenAt = -1;
            anyJoined = false;
            valueSeen = false;
            ended.reset();
            for (std::size_t i = 0; i < N; ++i) joined[i] = false;
            phase.store(starting, std::memory_order_relaxed);
            state.store(waiting, std::memory_order_release);

            // The joins, in order; the first value found before any join is
            // taken at once. Only that first take can raise: the joins after
            // it take nothing.
            for (std::size_t i = 0; i < N && !valueSeen && chosen() == waiting; ++i) {
                if (gone[i])
                    continue;
                found f;
                if (anyJoined) {
                    f = joinAnother(*from[i], places[i]);
                } else {
                    try {
                        f = from[i]->enter(&places[i], true);
                    } catch (...) {
                        raised = std::current_exception();
                        break;
                    }
                }
                if (f == found::done) {
                    takenAt = static_cast<int>(i);
                    break;
                }
                if (f == found::value)
                    valueSeen = true;
                else if (f == found::closed)
                    dropOut(i);
                else if (f == found::joined)
                    joined[i] = anyJoined = true;
            }

            bool suspends = false;
            if (takenAt < 0 && !raised && anyJoined && !valueSeen && chosen() == waiting) {
                ended = waitsteps::endsBeforeWaiting(stop, due(), queuestatus::timedout);
                suspends = !ended;
            }
            // Suspending, or chosen by someone whose post is on its way: the
            // second of that post and this exchange goes on.
            if ((suspends || !choose(parked)) && phase.exchange(armed, std::memory_order_acq_rel) != posted)
                return false;
            if (leaves())
                return true;
        }
    }

    // After the round's choice, its post come: every line left in order,
    // taking from the first queue with a value (a claim not used handed
    // on); true with outcome set when the wait ends, false for another
    // round (claimed and robbed, or a value seen was gone).
    bool leaves() noexcept {
        const int chosenNow = chosen();
        leaveEvery(from.data(), places, joined, gone, takenAt, raised, [this](std::size_t i) { dropOut(i); });
        if (raised || takenAt >= 0)
            return ends({queuestatus::done, takenAt});
        if (left == 0)
            return ends({queuestatus::closed, -1});
        if (chosenNow == stopped || ended == queuestatus::stopped)
            return ends({queuestatus::stopped, -1});
        if (chosenNow == timedout || ended == queuestatus::timedout)
            return ends({queuestatus::timedout, -1});
        return false;
    }

    // The post of whoever chose the record: the round goes on here when it
    // had given the wait up already.
    void post() noexcept {
        if (phase.exchange(posted, std::memory_order_acq_rel) == armed && (leaves() || rounds()))
            finish();
    }

    static void onClaimed(waitrecord& r) noexcept { static_cast<anywaiter&>(r).post(); }

    static void onStop(void* p) noexcept {
        anywaiter& self = *static_cast<anywaiter*>(p);
        if (self.choose(stopped))
            self.post();
    }

    static void onDeadline(timedentry& e) noexcept {
        anywaiter& self = static_cast<anywaiter&>(e);
        if (self.choose(timedout))
            self.post();
    }

    const std::array<anysource*, N> from;
    waiter places[N];
    bool gone[N] = {};  // closed and empty: out of the wait
    int left = static_cast<int>(N);
    // The round's, read by whichever thread goes on with it.
    bool joined[N] = {};
    bool anyJoined = false;
    bool valueSeen = false;
    int takenAt = -1;
    std::optional<queuestatus> ended;  // how the round ends with nothing taken, if it does
    const bool timed;
    bool inTimer = false;
    const Token stop;
    std::optional<stopregistration<Token>> watch;
    Finish finish;
    std::atomic<int> phase{starting};
    anyresult outcome{queuestatus::done, -1};
    std::exception_ptr raised;
};

// Resumes the coroutine on the thread that completes its wait.
struct inlineresumer {
    template <typename Handle>
    void operator()(Handle h) const {
        h.resume();
    }
};

// The awaitable of a coroutine form, made by waitqueue's asyncDeQ and
// asyncEnQ. Declared in every standard, so that waitqueue is the same class
// in C++17 and C++20 translation units, and defined only where coroutines
// are: in C++17 a call to those members does not compile.
template <typename T, typename Lock, typename Token, typename Attempt, typename Resumer>
auto makeasyncop(waitcore<T, Lock>& core, const waitfor& w, const std::chrono::steady_clock::time_point* deadline,
                 const Token& stop, Attempt attempt, Resumer resumer);

#if defined(MTQUEUE_COROUTINES)

// The awaitable of waitqueue's asyncDeQ and asyncEnQ: the wait's record,
// in the coroutine's frame. The first hold is await_ready's, so that a wait
// that can end at once does not suspend; once it is in line, await_suspend
// registers its stop and its deadline, and the chooser resumes the
// coroutine through the resumer.
template <typename T, typename Lock, typename Token, typename Attempt, typename Resumer>
class asyncop {
    struct resumeit {
        Resumer resumer;
        std::coroutine_handle<> handle;
        template <typename Wait>
        void operator()(Wait&) noexcept {
            resumer(handle);
        }
    };
    using wait = asyncwaiter<T, Lock, Token, Attempt, resumeit>;

public:
    asyncop(waitcore<T, Lock>& core, const waitfor& w, const std::chrono::steady_clock::time_point* deadline,
            const Token& stop, Attempt attempt, Resumer resumer)
        : record(core, w, deadline, stop, std::move(attempt), resumeit{std::move(resumer), {}}) {}
    // Its record is in the queue's line while the coroutine is suspended.
    asyncop(const asyncop&) = delete;
    asyncop& operator=(const asyncop&) = delete;

    bool await_ready() { return record.begin(); }
    bool await_suspend(std::coroutine_handle<> h) noexcept {
        record.finisher().handle = h;
        return record.suspend();
    }
    queuestatus await_resume() {
        record.release();
        if (record.error())
            std::rethrow_exception(record.error());
        return record.status();
    }

private:
    wait record;
};

template <typename T, typename Lock, typename Token, typename Attempt, typename Resumer>
auto makeasyncop(waitcore<T, Lock>& core, const waitfor& w, const std::chrono::steady_clock::time_point* deadline,
                 const Token& stop, Attempt attempt, Resumer resumer) {
    return asyncop<T, Lock, Token, Attempt, Resumer>(core, w, deadline, stop, std::move(attempt), std::move(resumer));
}

// The awaitable of asyncDeQAny: the sources and the wait's record, in the
// coroutine's frame. await_ready makes the first attempt, so that a take
// that can end at once does not suspend; await_suspend runs the rounds, and
// the coroutine goes on at once when one ends the wait there, or is resumed
// through the resumer by the thread that ends it.
template <typename Token, typename Resumer, typename... Sources>
class asyncanyop {
    struct resumeit {
        Resumer resumer;
        std::coroutine_handle<> handle;
        void operator()() noexcept { resumer(handle); }
    };
    using wait = anywaiter<sizeof...(Sources), Token, resumeit>;

public:
    asyncanyop(const std::chrono::steady_clock::time_point* deadline, const Token& stop, Resumer resumer,
               Sources... from)
        : sources(from...),
          record(std::apply([](Sources&... s) { return std::array<anysource*, sizeof...(Sources)>{&s...}; }, sources),
                 deadline, stop, resumeit{std::move(resumer), {}}) {}
    // Its record is in the queues' lines while the coroutine is suspended,
    // and points to its sources.
    asyncanyop(const asyncanyop&) = delete;
    asyncanyop& operator=(const asyncanyop&) = delete;

    bool await_ready() { return record.begin(); }
    bool await_suspend(std::coroutine_handle<> h) noexcept {
        record.finisher().handle = h;
        return record.suspend();
    }
    anyresult await_resume() {
        record.release();
        if (record.error())
            std::rethrow_exception(record.error());
        return record.result();
    }

private:
    std::tuple<Sources...> sources;
    wait record;
};

// An asyncanyop whose resumer is the last of args, the sources before it.
template <typename Token, typename Tuple, std::size_t... I>
auto makeanyop(const std::chrono::steady_clock::time_point* deadline, const Token& stop, Tuple args,
               std::index_sequence<I...>) {
    using resumer = std::tuple_element_t<sizeof...(I), Tuple>;
    return asyncanyop<Token, resumer, std::tuple_element_t<I, Tuple>...>(
        deadline, stop, std::get<sizeof...(I)>(std::move(args)), std::get<I>(args)...);
}
#endif

// The completion of a callback form: the wait's registrations released, then
// fn(status, value) once. A take's value is there with done; a put's is there
// unless it was queued. A put completed on a claimer's thread raises only
// when the store finds no memory for the room kept for it (T's move does not
// raise): there was no room, so it ends full, the value given back.
template <typename T, typename Fn, bool put>
struct callonce {
    Fn fn;
    std::optional<T>* value;
    template <typename Wait>
    void operator()(Wait& w) noexcept {
        w.release();
        queuestatus s = w.status();
        if constexpr (put) {
            if (w.error())
                s = queuestatus::full;
            else if (s == queuestatus::done)
                value->reset();
        }
        fn(s, std::move(*value));
    }
};

// The record of a whenDeQ: the wait, the value it takes and the function it
// calls once with them.
template <typename T, typename Lock, typename Token, typename Fn>
class pendingtake {
    using callit = callonce<T, Fn, false>;
    using attempt = takeinto<T, Lock, std::optional<T>>;
    using wait = asyncwaiter<T, Lock, Token, attempt, callit>;

public:
    pendingtake(waitcore<T, Lock>& core, const std::chrono::steady_clock::time_point* deadline, const Token& stop,
                Fn fn)
        : record(core, core.valueWait(), deadline, stop, attempt{&core, &value}, callit{std::move(fn), &value}) {
        if (record.begin() || !record.suspend())
            record.finisher()(record);
    }
    // Its record is in the queue's line until fn has been called.
    pendingtake(const pendingtake&) = delete;
    pendingtake& operator=(const pendingtake&) = delete;

private:
    std::optional<T> value;
    wait record;
};

// The record of a whenEnQ: the value it puts, the wait, and the function it
// calls once with how the put ended and the value when it was not queued.
// The value lives in the record from the call, so that the caller's may end
// at once; a call that raises gives a moved value back to the caller's
// object.
template <typename T, typename Lock, typename Token, typename Fn>
class pendingput {
    static_assert(std::is_nothrow_move_constructible<T>::value,
                  "whenEnQ: T's move constructor must not raise, since the put may complete where nobody could catch it");

    using callit = callonce<T, Fn, true>;
    using attempt = putfrom<T, Lock, T>;
    using wait = asyncwaiter<T, Lock, Token, attempt, callit>;

public:
    // V: const T (copied into the record) or T (moved, and moved back when
    // the call raises).
    template <typename V>
    pendingput(waitcore<T, Lock>& core, V& v, const std::chrono::steady_clock::time_point* deadline,
               const Token& stop, Fn fn)
        : value(std::move(v)),
          record(core, core.roomWait(1), deadline, stop, attempt{&core, &*value}, callit{std::move(fn), &value}) {
        try {
            if (record.begin() || !record.suspend())
                record.finisher()(record);
        } catch (...) {
            if constexpr (!std::is_const<V>::value)
                v = std::move(*value);
            throw;
        }
    }
    // Its record is in the queue's line until fn has been called, and points
    // to its value.
    pendingput(const pendingput&) = delete;
    pendingput& operator=(const pendingput&) = delete;

private:
    std::optional<T> value;
    wait record;
};

}  // namespace mtqueue_detail
