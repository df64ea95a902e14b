// Waits on a waitqueue that hold no thread: the record of a wait that is
// resumed instead of woken, the awaitables of waitqueue's asyncDeQ and
// asyncEnQ (C++20 coroutines), and the record of the callback form whenDeQ.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>  // a raise in a completion goes to the coroutine
#include <optional>   // the stop's registration, made only once the wait is in line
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
#endif

// The record of a whenDeQ: the wait, the value it takes and the function it
// calls once with them.
template <typename T, typename Lock, typename Token, typename Fn>
class pendingtake {
    struct callit {
        Fn fn;
        std::optional<T>* value;
        template <typename Wait>
        void operator()(Wait& w) noexcept {
            w.release();
            fn(w.status(), std::move(*value));
        }
    };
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

}  // namespace mtqueue_detail
