// asyncDeQAny, the take from several queues for a coroutine: every status,
// the listed order, where the coroutine resumes, rendezvous sources, stops
// and deadlines racing claims, its steps put in order, threads and
// coroutines taking from the same queues, and many coroutines on few threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "queue/waitany.h"
#include "queue/waitqueue.h"
#include "support/coroutines.h"
#include "support/holds.h"
#include "support/statusname.h"

namespace {

using namespace std::chrono_literals;
using testing_support::countdown;
using testing_support::holdOrder;
using testing_support::onpool;
using testing_support::pool;
using testing_support::statusName;
using testing_support::task;
using clk = std::chrono::steady_clock;

constexpr std::chrono::milliseconds bound{10000};  // every wait of a test ends within it

// What one coroutine's take from several came to: -2, no queue at all,
// until it ends.
struct outcome : testing_support::awaited<anyresult> {
    outcome() : awaited(anyresult{queuestatus::empty, -2}) {}
};
using testing_support::start;

// A case on an int queue a and a string queue b, listed in that order: what
// is done before the call and after it, and what the take must come to.
enum class resumes { atCall, onTestThread, onTimer, onPool };
using action = std::function<void(waitqueue<int>&, waitqueue<std::string>&, stopsource&)>;
struct anyCase {
    const char* name;
    action before;
    clk::duration deadlineIn;  // from the call; max for none, min for passed
    action after;
    queuestatus expected;
    int index;
    resumes where;
    int x;          // a's out afterwards
    const char* y;  // b's out afterwards
};

void none(waitqueue<int>&, waitqueue<std::string>&, stopsource&) {}

const anyCase anyCases[] = {
    {"a value on the second: done at once from it", [](auto&, auto& b, auto&) { b.enQ("b1"); },
     clk::duration::max(), none, queuestatus::done, 1, resumes::atCall, -1, "b1"},
    {"values on both: the first listed gives", [](auto& a, auto& b, auto&) { a.enQ(1), b.enQ("b1"); },
     clk::duration::max(), none, queuestatus::done, 0, resumes::atCall, 1, "-"},
    {"put later on the second: done on the producer's thread", none, clk::duration::max(),
     [](auto&, auto& b, auto&) { b.enQ("b2"); }, queuestatus::done, 1, resumes::onTestThread, -1, "b2"},
    {"put later on the first", none, clk::duration::max(), [](auto& a, auto&, auto&) { a.enQ(3); },
     queuestatus::done, 0, resumes::onTestThread, 3, "-"},
    {"the first closed and empty: a put on the second later", [](auto& a, auto&, auto&) { a.close(); },
     clk::duration::max(), [](auto&, auto& b, auto&) { b.enQ("b3"); }, queuestatus::done, 1, resumes::onTestThread,
     -1, "b3"},
    {"both closed and empty at the call: closed at once", [](auto& a, auto& b, auto&) { a.close(), b.close(); },
     clk::duration::max(), none, queuestatus::closed, -1, resumes::atCall, -1, "-"},
    {"both closed later: closed at the second close", none, clk::duration::max(),
     [](auto& a, auto& b, auto&) { a.close(), b.close(); }, queuestatus::closed, -1, resumes::onTestThread, -1, "-"},
    {"closed with a value left: the value first", [](auto& a, auto& b, auto&) { a.enQ(4), a.close(), b.close(); },
     clk::duration::max(), none, queuestatus::done, 0, resumes::atCall, 4, "-"},
    {"stop requested at the call: stopped at once", [](auto&, auto&, auto& s) { s.request_stop(); },
     clk::duration::max(), none, queuestatus::stopped, -1, resumes::atCall, -1, "-"},
    {"stop requested at the call, a value there: done", [](auto& a, auto&, auto& s) { a.enQ(5), s.request_stop(); },
     clk::duration::max(), none, queuestatus::done, 0, resumes::atCall, 5, "-"},
    {"stop later: stopped on the requester's thread", none, clk::duration::max(),
     [](auto&, auto&, auto& s) { s.request_stop(); }, queuestatus::stopped, -1, resumes::onTestThread, -1, "-"},
    {"deadline passed at the call: empty at once", none, clk::duration::min(), none, queuestatus::empty, -1,
     resumes::atCall, -1, "-"},
    {"deadline passed at the call, a value there: done", [](auto&, auto& b, auto&) { b.enQ("b6"); },
     clk::duration::min(), none, queuestatus::done, 1, resumes::atCall, -1, "b6"},
    {"deadline later: timedout on the timer's thread", none, 20ms, none, queuestatus::timedout, -1,
     resumes::onTimer, -1, "-"},
};

clk::time_point deadlineIn(clk::duration d) {
    if (d == clk::duration::max())
        return clk::time_point::max();
    return d == clk::duration::min() ? clk::time_point::min() : clk::now() + d;
}

TEST(AsyncDeQAny, gives_every_status_on_the_thread_that_ends_the_wait) {
    for (const anyCase& c : anyCases) {
        SCOPED_TRACE(c.name);
        waitqueue<int> a;
        waitqueue<std::string> b;
        stopsource src;
        c.before(a, b, src);
        int x = -1;
        std::string y = "-";
        outcome out;
        const clk::time_point deadline = deadlineIn(c.deadlineIn);
        start(out, [&] { return asyncDeQAny(deadline, src.get_token(), takefrom(a, x), takefrom(b, y)); });
        c.after(a, b, src);
        ASSERT_TRUE(out.ended.waitFor(bound));
        EXPECT_STREQ(statusName(out.result.status), statusName(c.expected));
        EXPECT_EQ(out.result.index, c.index);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(out.endedAtCall, c.where == resumes::atCall);
        if (c.where == resumes::onTimer)
            EXPECT_NE(out.on, std::this_thread::get_id());
        else
            EXPECT_EQ(out.on, std::this_thread::get_id());
    }
}

TEST(AsyncDeQAny, takes_a_std_stop_token_and_the_untimed_form) {
    waitqueue<int> a, b;
    std::stop_source src;
    int x = -1, y = -1;
    outcome stopped, taken;
    start(stopped, [&] { return asyncDeQAny(clk::time_point::max(), src.get_token(), takefrom(a, x), takefrom(b, y)); });
    ASSERT_FALSE(stopped.endedAtCall);
    src.request_stop();
    ASSERT_TRUE(stopped.ended.waitFor(bound));
    EXPECT_STREQ(statusName(stopped.result.status), "stopped");

    start(taken, [&] { return asyncDeQAny(takefrom(a, x), takefrom(b, y)); });
    ASSERT_FALSE(taken.endedAtCall);
    b.enQ(8);
    ASSERT_TRUE(taken.ended.waitFor(bound));
    EXPECT_STREQ(statusName(taken.result.status), "done");
    EXPECT_EQ(taken.result.index, 1);
    EXPECT_EQ(y, 8);
    EXPECT_EQ(x, -1);
}

// The time-out form, with time-outs of every representation and period: one
// that only tries (zero, negative, not a number) ends empty at the call, or
// done when a value is there, without suspending; a short one times out on
// the timer's thread; one beyond the clock's range waits without limit, so
// only a put ends it. A resumer may come last.
struct timeoutCase {
    const char* name;
    std::function<task(waitqueue<int>&, int&, outcome&, pool&)> take;
    bool valueFirst;  // a value queued before the call
    bool putLater;    // a value put once the take is seen waiting
    queuestatus expected;
    resumes where;
};

template <typename Duration>
std::function<task(waitqueue<int>&, int&, outcome&, pool&)> takeWithin(Duration timeout, bool onThePool = false) {
    return [timeout, onThePool](waitqueue<int>& a, int& x, outcome& out, pool& p) -> task {
        waitqueue<int> never;  // a second source that gives nothing
        int unused = -1;
        if (onThePool)
            out.result = co_await asyncDeQAny(timeout, takefrom(never, unused), takefrom(a, x), onpool{&p});
        else
            out.result = co_await asyncDeQAny(timeout, takefrom(never, unused), takefrom(a, x));
        out.on = std::this_thread::get_id();
        out.ended.arrive();
    };
}

TEST(AsyncDeQAny, the_time_out_form_ends_as_its_time_out_says_whatever_its_representation) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const timeoutCase cases[] = {
        {"zero seconds: empty at once", takeWithin(0s), false, false, queuestatus::empty, resumes::atCall},
        {"zero, a value there: done at once", takeWithin(0ms), true, false, queuestatus::done, resumes::atCall},
        {"negative: empty at once", takeWithin(-1h), false, false, queuestatus::empty, resumes::atCall},
        {"not a number: empty at once", takeWithin(std::chrono::duration<double>(nan)), false, false,
         queuestatus::empty, resumes::atCall},
        {"short, in float milliseconds: timedout on the timer's thread",
         takeWithin(std::chrono::duration<float, std::milli>(20.5f)), false, false, queuestatus::timedout,
         resumes::onTimer},
        {"the largest in hours, beyond the clock's range: only a put ends it",
         takeWithin(std::chrono::hours::max()), false, true, queuestatus::done, resumes::onTestThread},
        {"the largest in nanoseconds: only a put ends it", takeWithin(std::chrono::nanoseconds::max()), false, true,
         queuestatus::done, resumes::onTestThread},
        {"a minute in 8-bit seconds, a value later", takeWithin(std::chrono::duration<signed char>(60)), false, true,
         queuestatus::done, resumes::onTestThread},
        {"with a resumer: done on the pool", takeWithin(1min, true), false, true, queuestatus::done,
         resumes::onPool},
    };
    for (const timeoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        pool threads(1);
        waitqueue<int> a;
        if (c.valueFirst)
            a.enQ(7);
        int x = -1;
        outcome out;
        const clk::time_point before = clk::now();
        c.take(a, x, out, threads);
        const bool endedAtCall = out.ended.waitFor(0ms);
        if (c.putLater) {
            ASSERT_FALSE(endedAtCall);
            a.enQ(7);
        }
        ASSERT_TRUE(out.ended.waitFor(bound));
        EXPECT_STREQ(statusName(out.result.status), statusName(c.expected));
        EXPECT_EQ(out.result.index, c.expected == queuestatus::done ? 1 : -1);
        EXPECT_EQ(x, c.expected == queuestatus::done ? 7 : -1);
        EXPECT_EQ(endedAtCall, c.where == resumes::atCall);
        EXPECT_EQ(out.on == std::this_thread::get_id(), c.where == resumes::atCall || c.where == resumes::onTestThread);
        EXPECT_EQ(threads.postedCount(), c.where == resumes::onPool ? 1 : 0);
        if (c.expected == queuestatus::timedout) {
            EXPECT_GE(clk::now() - before, 20ms);
        }
    }
}

// A resumer given last: the coroutine goes on on the pool, and a take that
// ends at once neither suspends nor calls it. One source is the queue's own
// take.
TEST(AsyncDeQAny, resumes_through_the_resumer_and_not_at_all_when_it_ends_at_once) {
    pool threads(1);
    waitqueue<int> a, b;
    b.enQ(1);
    int x = -1, y = -1;
    outcome now;
    start(now, [&] {
        return asyncDeQAny(clk::time_point::max(), stoptoken{}, takefrom(a, x), takefrom(b, y), onpool{&threads});
    });
    EXPECT_TRUE(now.endedAtCall);
    EXPECT_EQ(now.result.index, 1);
    EXPECT_EQ(threads.postedCount(), 0);

    std::atomic<bool> onPool{false};
    countdown ended(1);
    anyresult got{queuestatus::empty, -2};
    [](waitqueue<int>& a, pool& p, int& x, anyresult& got, std::atomic<bool>& onPool, countdown& ended) -> task {
        got = co_await asyncDeQAny(clk::time_point::max(), stoptoken{}, takefrom(a, x), onpool{&p});
        onPool = p.onPool();
        ended.arrive();
    }(a, threads, x, got, onPool, ended);
    a.enQ(2);
    ASSERT_TRUE(ended.waitFor(bound));
    EXPECT_TRUE(onPool);
    EXPECT_STREQ(statusName(got.status), "done");
    EXPECT_EQ(got.index, 0);
    EXPECT_EQ(x, 2);
    EXPECT_EQ(threads.postedCount(), 1);
}

// Rendezvous sources: the waiting take has no out in a rendezvous' line, so a
// put that hands over passes it by (a try finds no taker), and a producer that
// joins with its offer claims it to come for the value; a buffered queue
// beside it gives as ever.
TEST(AsyncDeQAny, comes_for_a_rendezvous_offer_and_is_passed_by_a_try) {
    waitqueue<int> r(rendezvous), a;
    int x = -1, y = -1;
    outcome out;
    start(out, [&] { return asyncDeQAny(clk::time_point::max(), stoptoken{}, takefrom(a, x), takefrom(r, y)); });
    ASSERT_FALSE(out.endedAtCall);
    EXPECT_FALSE(r.tryEnQ(6));
    queuestatus put = queuestatus::empty;
    std::thread::id producerThread;
    std::thread producer([&] {
        producerThread = std::this_thread::get_id();
        put = r.waitEnQ(7, clk::now() + bound, stoptoken{});
    });
    ASSERT_TRUE(out.ended.waitFor(bound));
    producer.join();
    EXPECT_STREQ(statusName(put), "done");
    EXPECT_STREQ(statusName(out.result.status), "done");
    EXPECT_EQ(out.result.index, 1);
    EXPECT_EQ(y, 7);
    EXPECT_EQ(x, -1);
    EXPECT_EQ(out.on, producerThread);

    // An offer put as the take begins: taken, at once or once it waits.
    outcome next;
    std::thread offerer([&] { put = r.waitEnQ(9, clk::now() + bound, stoptoken{}); });
    start(next, [&] { return asyncDeQAny(clk::time_point::max(), stoptoken{}, takefrom(a, x), takefrom(r, y)); });
    ASSERT_TRUE(next.ended.waitFor(bound));
    offerer.join();
    EXPECT_STREQ(statusName(next.result.status), "done");
    EXPECT_EQ(next.result.index, 1);
    EXPECT_EQ(y, 9);
    EXPECT_STREQ(statusName(put), "done");
}

// A put on one queue and the take's stop (or deadline) race; the value goes
// to the take (done) or stays for a later take, never both and never lost; a
// value on the other queue put at once is never taken together with it.
void raceAClaim(bool byDeadline) {
    for (int i = 0; i < 2000; ++i) {
        waitqueue<int> a, b;
        stopsource src;
        int x = -1, y = -1;
        outcome out;
        const clk::time_point deadline =
            byDeadline ? clk::now() + std::chrono::microseconds(10 + i % 40) : clk::time_point::max();
        start(out, [&] { return asyncDeQAny(deadline, src.get_token(), takefrom(a, x), takefrom(b, y)); });
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go) {
            }
            if (!byDeadline)
                src.request_stop();
        });
        std::thread second([&] {
            while (!go) {
            }
            b.enQ(100 + i);
        });
        go = true;
        a.enQ(i);
        stopper.join();
        second.join();
        ASSERT_TRUE(out.ended.waitFor(bound)) << "round " << i;
        int leftA = -1, leftB = -1;
        const bool stayedA = a.tryDeQ(leftA), stayedB = b.tryDeQ(leftB);
        const bool tookA = out.result.status == queuestatus::done && out.result.index == 0;
        const bool tookB = out.result.status == queuestatus::done && out.result.index == 1;
        ASSERT_EQ(tookA + (stayedA && leftA == i), 1) << "round " << i;
        ASSERT_EQ(tookB + (stayedB && leftB == 100 + i), 1) << "round " << i;
        ASSERT_EQ(tookA ? x : -1, tookA ? i : -1) << "round " << i;
        ASSERT_EQ(tookB ? y : -1, tookB ? 100 + i : -1) << "round " << i;
        // A deadline may have passed by the first attempt already: empty.
        if (out.result.status != queuestatus::done && !(byDeadline && out.result.status == queuestatus::empty)) {
            ASSERT_STREQ(statusName(out.result.status), byDeadline ? "timedout" : "stopped") << "round " << i;
        }
    }
}

TEST(AsyncDeQAny, a_stop_racing_a_claim_loses_no_value) { raceAClaim(false); }
TEST(AsyncDeQAny, a_deadline_racing_a_claim_loses_no_value) { raceAClaim(true); }

// A stop requested as the take begins to wait: it ends stopped or took a
// value, within the bound, every round.
TEST(AsyncDeQAny, a_stop_racing_its_registration_ends_it) {
    for (int i = 0; i < 2000; ++i) {
        waitqueue<int> a, b;
        stopsource src;
        int x = -1, y = -1;
        outcome out;
        std::atomic<bool> go{false};
        std::thread stopper([&] {
            while (!go) {
            }
            src.request_stop();
        });
        go = true;
        start(out, [&] { return asyncDeQAny(clk::time_point::max(), src.get_token(), takefrom(a, x), takefrom(b, y)); });
        stopper.join();
        ASSERT_TRUE(out.ended.waitFor(bound)) << "round " << i;
        ASSERT_STREQ(statusName(out.result.status), "stopped") << "round " << i;
    }
}

using orderedqueue = waitqueue<int, testing_support::orderedLock>;

// Its steps in order: the take joins the first queue's line; a put there
// claims it before it joins the second's (which it then does not), and the
// round, chosen while joining, gives the wait up to the put's completion,
// which takes the value and resumes the coroutine on the producer's thread.
TEST(AsyncDeQAnyOrdered, claimed_while_joining_it_goes_on_in_the_claimer) {
    orderedqueue a, b;
    int x = -1, y = -1;
    outcome out;
    holdOrder order;
    enum { taker, putter };
    std::thread::id putterThread;
    order.start(taker, [&] {
        start(out, [&] { return asyncDeQAny(clk::time_point::max(), stoptoken{}, takefrom(a, x), takefrom(b, y)); });
    });
    ASSERT_TRUE(order.step(taker));  // its join of a
    ASSERT_TRUE(order.wantsLock(taker));
    order.start(putter, [&] {
        putterThread = std::this_thread::get_id();
        a.enQ(1);
    });
    ASSERT_TRUE(order.hold(putter));  // the put's claim; its post not yet made
    ASSERT_TRUE(order.hold(taker));   // b: chosen already, it does not join
    ASSERT_TRUE(order.goOn(taker));
    ASSERT_TRUE(order.returned(taker));
    EXPECT_FALSE(out.endedAtCall);
    order.runFree(putter);  // lets it go on from its unlock too
    ASSERT_TRUE(order.returned(putter));
    ASSERT_TRUE(out.ended.waitFor(bound));
    EXPECT_STREQ(statusName(out.result.status), "done");
    EXPECT_EQ(out.result.index, 0);
    EXPECT_EQ(x, 1);
    EXPECT_EQ(out.on, putterThread);
}

// A stop whose callback chooses the record after its reset and before its
// first join: in no line, the round must end stopped, not closed.
TEST(AsyncDeQAnyOrdered, stopped_before_its_first_join_ends_stopped) {
    orderedqueue a, b;
    stopsource src;
    int x = -1, y = -1;
    outcome out;
    holdOrder order;
    enum { taker };
    order.start(taker, [&] {
        start(out, [&] { return asyncDeQAny(clk::time_point::max(), src.get_token(), takefrom(a, x), takefrom(b, y)); });
    });
    ASSERT_TRUE(order.wantsLock(taker));  // its first join of a round
    src.request_stop();
    order.runFree(taker);
    ASSERT_TRUE(out.ended.waitFor(bound));
    EXPECT_STREQ(statusName(out.result.status), "stopped");
    EXPECT_EQ(out.result.index, -1);
}

// A put claims the suspended take; before the put's completion goes on, a
// newcomer takes the value and the stop is requested (its callback finds the
// record claimed) or the timer runs (likewise). The completion's next round
// must read the stop and the clock and end the take, not suspend again.
void cancelledWhileClaimed(bool byDeadline) {
    orderedqueue a, b;
    stopsource src;
    int x = -1, y = -1;
    outcome out;
    const clk::time_point deadline = byDeadline ? clk::now() + 300ms : clk::time_point::max();
    start(out, [&] { return asyncDeQAny(deadline, src.get_token(), takefrom(a, x), takefrom(b, y)); });
    ASSERT_FALSE(out.endedAtCall);
    {
        holdOrder order;
        enum { putter, robber };
        order.start(putter, [&] { a.enQ(1); });
        ASSERT_TRUE(order.hold(putter));  // its claim of the take
        int robbed = -1;
        order.start(robber, [&] { a.tryDeQ(robbed); });
        ASSERT_TRUE(order.step(robber));
        ASSERT_TRUE(order.returned(robber));
        ASSERT_EQ(robbed, 1);
        if (byDeadline)
            std::this_thread::sleep_until(deadline + 100ms);
        else
            src.request_stop();
        order.runFree(putter);  // lets it go on from its unlock too
        ASSERT_TRUE(order.returned(putter));
    }
    const bool ended = out.ended.waitFor(1000ms);
    if (!ended) {
        a.close();  // ends a take that suspended again, so that the test can end
        b.close();
    }
    ASSERT_TRUE(ended) << "robbed after its " << (byDeadline ? "timer ran" : "stop") << ", the take suspended again";
    EXPECT_STREQ(statusName(out.result.status), byDeadline ? "timedout" : "stopped");
}

TEST(AsyncDeQAnyOrdered, a_stop_while_claimed_ends_a_robbed_take) { cancelledWhileClaimed(false); }
TEST(AsyncDeQAnyOrdered, a_deadline_while_claimed_ends_a_robbed_take) { cancelledWhileClaimed(true); }

// A put claims the suspended take and, before its completion goes on, the
// deadline passes: the timer finds the record claimed and does nothing, and
// the put's completion takes the value on the producer's thread.
TEST(AsyncDeQAnyOrdered, a_deadline_after_its_claim_leaves_the_value_to_the_claim) {
    orderedqueue a, b;
    int x = -1, y = -1;
    outcome out;
    const clk::time_point deadline = clk::now() + 300ms;
    start(out, [&] { return asyncDeQAny(deadline, stoptoken{}, takefrom(a, x), takefrom(b, y)); });
    ASSERT_FALSE(out.endedAtCall);
    std::thread::id putterThread;
    {
        holdOrder order;
        enum { putter };
        order.start(putter, [&] {
            putterThread = std::this_thread::get_id();
            a.enQ(1);
        });
        ASSERT_TRUE(order.hold(putter));
        std::this_thread::sleep_until(deadline + 100ms);
        order.runFree(putter);  // lets it go on from its unlock too
        ASSERT_TRUE(order.returned(putter));
    }
    ASSERT_TRUE(out.ended.waitFor(bound));
    EXPECT_STREQ(statusName(out.result.status), "done");
    EXPECT_EQ(x, 1);
    EXPECT_EQ(out.on, putterThread);
}

// Threads with waitDeQAny, coroutines with asyncDeQAny and threads with a
// single queue's waitDeQ take from two bounded queues, a producer on each:
// every value once, and each consumer sees each producer's values in order.
TEST(AsyncDeQAnyMixed, threads_and_coroutines_take_from_the_same_queues_exactly_once_in_order) {
    constexpr int perQueue = 20000;
    waitqueue<int> q0(4), q1(4);
    waitqueue<int>* q[2] = {&q0, &q1};
    pool threads(2);
    constexpr int coroutines = 6, anyThreads = 2, single = 2;
    std::vector<std::vector<int>> seen(coroutines + anyThreads + single);
    std::vector<std::atomic<int>> counts(2 * perQueue);
    countdown ended(coroutines);
    for (int c = 0; c < coroutines; ++c) {
        [](waitqueue<int>** q, pool& p, std::vector<int>& got, countdown& ended) -> task {
            int x = -1, y = -1;
            for (;;) {
                const anyresult r = co_await asyncDeQAny(clk::time_point::max(), stoptoken{}, takefrom(*q[0], x),
                                                         takefrom(*q[1], y), onpool{&p});
                if (r.status != queuestatus::done)
                    break;
                got.push_back(r.index == 0 ? x : y);
            }
            ended.arrive();
        }(q, threads, seen[c], ended);
    }
    std::vector<std::thread> consumers;
    for (int t = 0; t < anyThreads; ++t)
        consumers.emplace_back([&, t] {
            int x = -1, y = -1;
            for (;;) {
                const anyresult r = waitDeQAny(takefrom(*q[0], x), takefrom(*q[1], y));
                if (r.status != queuestatus::done)
                    break;
                seen[coroutines + t].push_back(r.index == 0 ? x : y);
            }
        });
    for (int t = 0; t < single; ++t)
        consumers.emplace_back([&, t] {
            int v;
            while (q[t]->waitDeQ(v, clk::time_point::max(), stoptoken{}) == queuestatus::done)
                seen[coroutines + anyThreads + t].push_back(v);
        });
    std::thread producers[2];
    for (int p = 0; p < 2; ++p)
        producers[p] = std::thread([&, p] {
            for (int i = 0; i < perQueue; ++i) q[p]->enQ(p * perQueue + i);
            q[p]->close();
        });
    for (std::thread& t : producers) t.join();
    for (std::thread& t : consumers) t.join();
    ASSERT_TRUE(ended.waitFor(bound));
    for (const std::vector<int>& got : seen) {
        int last[2] = {-1, -1};
        for (int v : got) {
            ASSERT_GE(v, 0);
            ASSERT_LT(v, 2 * perQueue);
            ++counts[v];
            const int from = v / perQueue;
            ASSERT_GT(v, last[from]) << "a producer's values out of order";
            last[from] = v;
        }
    }
    for (int v = 0; v < 2 * perQueue; ++v) ASSERT_EQ(counts[v].load(), 1) << "value " << v;
}

// Many coroutines on two threads, each taking from three queues of three
// types until all are closed: every value once.
TEST(AsyncDeQAnyMixed, many_coroutines_on_two_threads_take_every_value_once) {
    constexpr int perQueue = 5000, coroutines = 200;
    waitqueue<int> a(8), b(8), c(8);
    pool threads(2);
    std::atomic<long> sum{0};
    std::atomic<int> taken{0};
    countdown ended(coroutines);
    for (int k = 0; k < coroutines; ++k) {
        [](waitqueue<int>& a, waitqueue<int>& b, waitqueue<int>& c, pool& p, std::atomic<long>& sum,
           std::atomic<int>& taken, countdown& ended) -> task {
            int x, y, z;
            for (;;) {
                const anyresult r = co_await asyncDeQAny(clk::time_point::max(), stoptoken{}, takefrom(a, x),
                                                         takefrom(b, y), takefrom(c, z), onpool{&p});
                if (r.status != queuestatus::done)
                    break;
                sum += r.index == 0 ? x : (r.index == 1 ? y : z);
                ++taken;
            }
            ended.arrive();
        }(a, b, c, threads, sum, taken, ended);
    }
    std::thread producers[3];
    waitqueue<int>* qs[3] = {&a, &b, &c};
    for (int p = 0; p < 3; ++p)
        producers[p] = std::thread([&, p] {
            for (int i = 1; i <= perQueue; ++i) qs[p]->enQ(i);
            qs[p]->close();
        });
    for (std::thread& t : producers) t.join();
    ASSERT_TRUE(ended.waitFor(bound));
    EXPECT_EQ(taken.load(), 3 * perQueue);
    EXPECT_EQ(sum.load(), 3L * perQueue * (perQueue + 1) / 2);
}

}  // namespace
