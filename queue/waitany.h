// waitDeQAny: one take from whichever of several waitqueues has a value
// first, the earlier listed first, with a deadline or a time-out, a stop
// token and close. The operations and their contracts; the take's loop is
// takeAny in queue/waitprotocol.h, on the steps a single queue's wait uses.
#pragma once

#include <chrono>
#include <type_traits>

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
    const std::chrono::steady_clock::time_point deadline = mtqueue_detail::onlyTries(timeout)
                                                               ? std::chrono::steady_clock::time_point::min()
                                                               : mtqueue_detail::deadlineAfter(timeout);
    return mtqueue_detail::waitAny(&deadline, mtqueue_detail::nostop{}, sources...);
}
