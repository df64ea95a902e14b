// waitDeQAny: one take from whichever of several waitqueues has a value
// first, the earlier listed first, with a deadline or a time-out, a stop
// token and close, and asyncDeQAny, the same for a coroutine. The operations
// and their contracts; the take's loop is takeAny in queue/waitprotocol.h, on
// the steps a single queue's wait uses, and its resumed form anywaiter in
// queue/asyncwait.h.
#pragma once

#include <chrono>
#include <tuple>  // asyncDeQAny's arguments, its resumer last
#include <type_traits>
#include <utility>  // std::make_index_sequence

#include "queue/deadline.h"
#include "queue/stoptoken.h"
#include "queue/waitprotocol.h"
#include "queue/waitqueue.h"

namespace mtqueue_detail {

template <typename... Sources>
constexpr bool allTakeSources = (std::is_base_of<anysource, Sources>::value && ...);

template <typename Token, typename First, typename... Rest>
anyresult waitAny(const std::chrono::steady_clock::time_point* deadline, const Token& stop, First& first,
                  Rest&... rest) {
    if constexpr (sizeof...(Rest) == 0) {
        return first.takeAlone(deadline, stop);
    } else {
        anysource* const from[] = {&first, &rest...};
        return takeAny(from, deadline, stop);
    }
}

// A time-out's deadline for the takes from several: time_point::min(), a
// deadline passed, when it only tries.
template <typename Rep, typename Period>
std::chrono::steady_clock::time_point timeoutDeadline(const std::chrono::duration<Rep, Period>& timeout) {
    return onlyTries(timeout) ? std::chrono::steady_clock::time_point::min() : deadlineAfter(timeout);
}

}  // namespace mtqueue_detail

// A source of a take from several queues: the queue q, and out, where a
// value it gives is moved (as q.waitDeQ(out) moves it). Both must outlive the
// take. Thread-safe.
template <typename T, typename Lock>
mtqueue_detail::takesource<T, Lock> takefrom(waitqueue<T, Lock>& q, T& out) noexcept {
    return {q.protocol(), out};
}

// The same for the queue of a consumer end (or any end), which must outlive
// the take. Thread-safe.
template <typename T, typename Lock, mtqueue_detail::side Side>
mtqueue_detail::takesource<T, Lock> takefrom(const mtqueue_detail::queueend<T, Lock, Side>& end,
                                             T& out) noexcept {
    return takefrom(*end, out);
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
// deadline. The token is a stoptoken, or, built as C++20, a std::stop_token. Raises what T raised on a take,
// or std::system_error as waitDeQ; no value is lost, and none is taken. Allocates nothing. Thread-safe.
template <typename Token = stoptoken, typename... Sources,
          std::enable_if_t<mtqueue_detail::acceptedToken<Token>::value, int> = 0>
anyresult waitDeQAny(std::chrono::steady_clock::time_point deadline, const Token& stop, Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "waitDeQAny: give at least one takefrom(queue, out)");
    static_assert(mtqueue_detail::allTakeSources<Sources...>,
                  "waitDeQAny: every source is a takefrom(queue, out)");
    return mtqueue_detail::waitAny(&deadline, stop, sources...);
}

// The same without a deadline or a stop: done, or closed once every queue is
// closed and empty. Thread-safe.
template <typename... Sources, std::enable_if_t<mtqueue_detail::allTakeSources<Sources...>, int> = 0>
anyresult waitDeQAny(Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "waitDeQAny: give at least one takefrom(queue, out)");
    return mtqueue_detail::waitAny(nullptr, mtqueue_detail::nostop{}, sources...);
}

// The same with a time-out on the monotonic clock instead of a deadline, and
// no stop: timedout once it has passed with nothing taken. A zero, negative
// or not-a-number time-out only tries (empty when nothing could be taken);
// one beyond the clock's range waits without limit. Thread-safe.
template <typename Rep, typename Period, typename... Sources>
anyresult waitDeQAny(const std::chrono::duration<Rep, Period>& timeout, Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "waitDeQAny: give at least one takefrom(queue, out)");
    static_assert(mtqueue_detail::allTakeSources<Sources...>,
                  "waitDeQAny: every source is a takefrom(queue, out)");
    const std::chrono::steady_clock::time_point deadline = mtqueue_detail::timeoutDeadline(timeout);
    return mtqueue_detail::waitAny(&deadline, mtqueue_detail::nostop{}, sources...);
}

#if defined(MTQUEUE_COROUTINES)
namespace mtqueue_detail {

// Whether the last of Args is not a source: a resumer.
template <typename... Args>
constexpr bool endsWithResumer =
    !std::is_base_of<anysource, std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>>::value;

// asyncDeQAny's awaitable for sources, with a resumer last or none (inline).
template <typename Token, typename... Args>
auto anyAwaitable(std::chrono::steady_clock::time_point deadline, const Token& stop, Args... args) {
    static_assert(sizeof...(Args) > 0, "asyncDeQAny: give at least one takefrom(queue, out)");
    if constexpr (allTakeSources<Args...>) {
        return asyncanyop<Token, inlineresumer, Args...>(&deadline, stop, inlineresumer{}, args...);
    } else {
        static_assert(sizeof...(Args) > 1 && endsWithResumer<Args...>,
                      "asyncDeQAny: give takefrom(queue, out) sources, and a resumer only last");
        return makeanyop(&deadline, stop, std::tuple<Args...>(args...), std::make_index_sequence<sizeof...(Args) - 1>());
    }
}

}  // namespace mtqueue_detail

// co_await asyncDeQAny(deadline, stop, takefrom(a, x), takefrom(b, y), ...):
// waitDeQAny's take for a coroutine, holding no thread while it waits: the
// same anyresult (done with the index of the source that gave and only its
// out written; closed once every queue is closed and empty; timedout;
// stopped; empty when the deadline had passed at the call and nothing could
// be taken), the same list order, and every value given once, to this take
// or to another consumer. A take that can end at once (a value there, every
// queue closed and empty, its stop requested, its deadline passed) does not
// suspend. Waiting, it is a record with a place in each open queue's line of
// consumers, in line with the threads and coroutines that wait there, first
// in, first out, and uses no thread and no processor time; on a rendezvous it
// is passed by a put that hands over, and claimed to come for a producer's
// offer when one joins. It ends on the thread that ends its wait, after the
// queue's lock is released: the one whose put or close claimed it (which
// then leaves every line and takes, one hold a queue, and, robbed by a
// newcomer, joins them again), the one that requested its stop, or the
// process's timer thread (queue/timerthread.h, started by the first timed
// wait) for its deadline. That thread resumes the coroutine through the last
// argument, a resumer (any callable taking a std::coroutine_handle<>, which
// must not raise), or, without one, inline, running it until it next
// suspends before it goes on: a producer that claimed it pays the holds of
// its leaves and that run. The stop is a stoptoken or a std::stop_token;
// time_point::max() is no deadline. Raises what T raised on a take, or
// std::system_error, from the co_await, having handed on what it was claimed
// for: no value is lost, and none is taken. The sources and their queues
// must outlive the co_await; a coroutine destroyed while suspended in it is
// not supported (not checked). Allocates nothing: the record lives in the
// awaitable, in the coroutine's frame. The awaitable is for one co_await.
// Thread-safe.
template <typename Token = stoptoken, typename... Args,
          std::enable_if_t<mtqueue_detail::acceptedToken<Token>::value, int> = 0>
auto asyncDeQAny(std::chrono::steady_clock::time_point deadline, const Token& stop, Args... args) {
    return mtqueue_detail::anyAwaitable(deadline, stop, args...);
}

// The same with a time-out on the monotonic clock instead of a deadline, and
// no stop, as waitDeQAny(timeout, sources...): timedout once it has passed
// with nothing taken; a zero, negative or not-a-number time-out only tries
// (empty when nothing could be taken), without suspending; one beyond the
// clock's range waits without limit. A resumer may come last. Thread-safe.
template <typename Rep, typename Period, typename... Args>
auto asyncDeQAny(const std::chrono::duration<Rep, Period>& timeout, Args... args) {
    return mtqueue_detail::anyAwaitable(mtqueue_detail::timeoutDeadline(timeout), mtqueue_detail::nostop{}, args...);
}

// The same without a deadline or a stop: done, or closed once every queue is
// closed and empty; resumed inline. Thread-safe.
template <typename... Sources, std::enable_if_t<mtqueue_detail::allTakeSources<Sources...>, int> = 0>
auto asyncDeQAny(Sources... sources) {
    static_assert(sizeof...(Sources) > 0, "asyncDeQAny: give at least one takefrom(queue, out)");
    return mtqueue_detail::asyncanyop<mtqueue_detail::nostop, mtqueue_detail::inlineresumer, Sources...>(
        nullptr, mtqueue_detail::nostop{}, mtqueue_detail::inlineresumer{}, sources...);
}
#endif
