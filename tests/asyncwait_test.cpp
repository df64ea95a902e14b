// The coroutine forms of waitqueue (asyncDeQ, asyncEnQ): every status of each,
// where the coroutine resumes, a stop and a deadline racing a claim, threads,
// coroutines and callbacks on one queue, and many coroutines on few threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "queue/ends.h"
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

// What one coroutine's wait came to: its status, as waitDeQ's status form
// gives it.
struct outcome : testing_support::awaited<queuestatus> {
    outcome() : awaited(queuestatus::empty) {}
};
using testing_support::start;

// A case: the queue made before the call, what the test does after it, and
// what the wait must come to.
enum class resumes { atCall, onTestThread, onTimer };
struct takeCase {
    const char* name;
    std::function<void(waitqueue<int>&, stopsource&)> before;
    clk::duration deadlineIn;  // from the call; max for none
    std::function<void(waitqueue<int>&, stopsource&)> after;
    queuestatus expected;
    resumes where;
    int value;  // taken, or -1 for none
};

void noAction(waitqueue<int>&, stopsource&) {}

const takeCase takeCases[] = {
    {"queued: done at once", [](waitqueue<int>& q, stopsource&) { q.enQ(5); }, clk::duration::max(), noAction,
     queuestatus::done, resumes::atCall, 5},
    {"put later: done on the producer's thread", noAction, clk::duration::max(),
     [](waitqueue<int>& q, stopsource&) { q.enQ(7); }, queuestatus::done, resumes::onTestThread, 7},
    {"closed later", noAction, clk::duration::max(), [](waitqueue<int>& q, stopsource&) { q.close(); },
     queuestatus::closed, resumes::onTestThread, -1},
    {"closed and empty: closed at once", [](waitqueue<int>& q, stopsource&) { q.close(); }, clk::duration::max(),
     noAction, queuestatus::closed, resumes::atCall, -1},
    {"closed with a value: done at once",
     [](waitqueue<int>& q, stopsource&) {
         q.enQ(3);
         q.close();
     },
     clk::duration::max(), noAction, queuestatus::done, resumes::atCall, 3},
    {"deadline passes: timedout on the timer's thread", noAction, 20ms, noAction, queuestatus::timedout,
     resumes::onTimer, -1},
    {"deadline passed at the call: empty", noAction, -1s, noAction, queuestatus::empty, resumes::atCall, -1},
    {"stop later: stopped on the requester's thread", noAction, clk::duration::max(),
     [](waitqueue<int>&, stopsource& s) { s.request_stop(); }, queuestatus::stopped, resumes::onTestThread, -1},
    {"stop before, empty: stopped at once", [](waitqueue<int>&, stopsource& s) { s.request_stop(); },
     clk::duration::max(), noAction, queuestatus::stopped, resumes::atCall, -1},
    {"stop before, queued: done at once",
     [](waitqueue<int>& q, stopsource& s) {
         q.enQ(9);
         s.request_stop();
     },
     clk::duration::max(), noAction, queuestatus::done, resumes::atCall, 9},
};

clk::time_point deadlineIn(clk::duration d) { return d == clk::duration::max() ? clk::time_point::max() : clk::now() + d; }

void checkWhere(const outcome& out, resumes where, std::thread::id test) {
    EXPECT_EQ(out.endedAtCall, where == resumes::atCall);
    if (where == resumes::onTimer)
        EXPECT_NE(out.on, test);
    else
        EXPECT_EQ(out.on, test);
}

TEST(AsyncDeQ, gives_every_status_on_the_thread_that_ends_the_wait) {
    for (const takeCase& c : takeCases) {
        SCOPED_TRACE(c.name);
        waitqueue<int> q;
        stopsource src;
        c.before(q, src);
        int v = -1;
        outcome out;
        const clk::time_point deadline = deadlineIn(c.deadlineIn);
        start(out, [&] { return q.asyncDeQ(v, deadline, src.get_token()); });
        c.after(q, src);
        ASSERT_TRUE(out.ended.waitFor(bound));
        EXPECT_STREQ(statusName(out.result), statusName(c.expected));
        EXPECT_EQ(v, c.value);
        checkWhere(out, c.where, std::this_thread::get_id());
    }
}

TEST(AsyncDeQ, takes_a_std_stop_token_and_the_untimed_form) {
    waitqueue<int> q;
    std::stop_source src;
    int v = -1;
    outcome stopped, taken;
    start(stopped, [&] { return q.asyncDeQ(v, clk::time_point::max(), src.get_token()); });
    src.request_stop();
    ASSERT_TRUE(stopped.ended.waitFor(bound));
    EXPECT_STREQ(statusName(stopped.result), "stopped");

    int w = -1;
    start(taken, [&] { return q.asyncDeQ(w); });
    EXPECT_FALSE(taken.endedAtCall);
    q.enQ(4);
    ASSERT_TRUE(taken.ended.waitFor(0ms));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(v, -1);
}

// A put's cases on a queue of capacity 1, full unless the case empties it.
struct putCase {
    const char* name;
    bool full;
    clk::duration deadlineIn;
    std::function<void(waitqueue<std::string>&, stopsource&, std::optional<consumerend<std::string>>&)> after;
    queuestatus expected;
    resumes where;
};

using endslot = std::optional<consumerend<std::string>>;
void noPutAction(waitqueue<std::string>&, stopsource&, endslot&) {}

const putCase putCases[] = {
    {"room: done at once", false, clk::duration::max(), noPutAction, queuestatus::done, resumes::atCall},
    {"full, a take later: done on the taker's thread", true, clk::duration::max(),
     [](waitqueue<std::string>& q, stopsource&, endslot&) {
         std::string s;
         q.waitDeQ(s);
     },
     queuestatus::done, resumes::onTestThread},
    {"full, deadline passed at the call: full", true, -1s, noPutAction, queuestatus::full, resumes::atCall},
    {"full, deadline passes: timedout", true, 20ms, noPutAction, queuestatus::timedout, resumes::onTimer},
    {"full, closed later", true, clk::duration::max(),
     [](waitqueue<std::string>& q, stopsource&, endslot&) { q.close(); }, queuestatus::closed,
     resumes::onTestThread},
    {"full, stop later", true, clk::duration::max(),
     [](waitqueue<std::string>&, stopsource& s, endslot&) { s.request_stop(); }, queuestatus::stopped,
     resumes::onTestThread},
    {"full, the last consumer end goes", true, clk::duration::max(),
     [](waitqueue<std::string>&, stopsource&, endslot& e) { e.reset(); }, queuestatus::abandoned,
     resumes::onTestThread},
};

TEST(AsyncEnQ, gives_every_status_and_moves_the_value_only_when_it_queues_it) {
    for (const putCase& c : putCases) {
        SCOPED_TRACE(c.name);
        waitqueue<std::string> q(1);
        endslot end;
        end.emplace(q.consumer());
        stopsource src;
        if (c.full)
            q.enQ("first");
        std::string value = "a value too long for the small-string buffer";
        const std::string copy = value;
        outcome out;
        const clk::time_point deadline = deadlineIn(c.deadlineIn);
        start(out, [&] { return q.asyncEnQ(std::move(value), deadline, src.get_token()); });
        c.after(q, src, end);
        ASSERT_TRUE(out.ended.waitFor(bound));
        EXPECT_STREQ(statusName(out.result), statusName(c.expected));
        checkWhere(out, c.where, std::this_thread::get_id());
        std::string last;
        if (c.expected == queuestatus::done) {
            EXPECT_TRUE(value.empty());
            while (q.tryDeQ(last)) {
            }
            EXPECT_EQ(last, copy);
        } else {
            EXPECT_EQ(value, copy);
        }
    }
}

// On a rendezvous a coroutine's put offers its value and is done only once a
// thread has taken it; a coroutine's take is claimed by a thread's put to
// come for the offer, and takes it; a refused put keeps its value.
TEST(AsyncRendezvous, a_coroutine_and_a_thread_hand_values_over_both_ways) {
    waitqueue<std::string> q(rendezvous);
    std::string value = "a value too long for the small-string buffer";
    const std::string copy = value;
    outcome put;
    start(put, [&] { return q.asyncEnQ(std::move(value), clk::time_point::max(), stoptoken{}); });
    EXPECT_FALSE(put.endedAtCall) << "a rendezvous put ended with no taker";
    std::string got;
    ASSERT_TRUE(q.waitDeQ(got, clk::now() + bound));
    ASSERT_TRUE(put.ended.waitFor(bound));
    EXPECT_STREQ(statusName(put.result), statusName(queuestatus::done));
    EXPECT_EQ(got, copy);

    std::string into;
    outcome take;
    start(take, [&] { return q.asyncDeQ(into, clk::time_point::max(), stoptoken{}); });
    EXPECT_FALSE(take.endedAtCall);
    std::thread producer([&] { q.enQ(copy); });
    ASSERT_TRUE(take.ended.waitFor(bound));
    producer.join();
    EXPECT_STREQ(statusName(take.result), statusName(queuestatus::done));
    EXPECT_EQ(into, copy);

    std::string kept = copy;
    outcome refused;
    start(refused, [&] { return q.asyncEnQ(std::move(kept), clk::now() + 20ms, stoptoken{}); });
    ASSERT_TRUE(refused.ended.waitFor(bound));
    EXPECT_STREQ(statusName(refused.result), statusName(queuestatus::timedout));
    EXPECT_EQ(kept, copy);
    EXPECT_FALSE(q.tryDeQ(got));
}

TEST(AsyncDeQ, bulk_takes_up_to_max_count_once_values_come) {
    waitqueue<int> q;
    std::vector<int> got;
    int taken = -1;
    outcome out;
    start(out, [&] { return q.asyncDeQ(std::back_inserter(got), 3, taken, clk::time_point::max(), stoptoken{}); });
    EXPECT_FALSE(out.endedAtCall);
    const int five[] = {1, 2, 3, 4, 5};
    q.enQ(std::begin(five), std::end(five));
    ASSERT_TRUE(out.ended.waitFor(bound));
    EXPECT_STREQ(statusName(out.result), "done");
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q.size(), 2);

    outcome none;
    start(none, [&] { return q.asyncDeQ(std::back_inserter(got), 0, taken, clk::time_point::max(), stoptoken{}); });
    EXPECT_TRUE(none.endedAtCall);
    EXPECT_STREQ(statusName(none.result), "empty");
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(q.size(), 2);

    int drained = 0;
    std::vector<int> rest;
    q.deQ(std::back_inserter(rest), 5);
    outcome closed;
    start(closed, [&] { return q.asyncDeQ(std::back_inserter(rest), 4, drained, clk::time_point::max(), stoptoken{}); });
    q.close();
    ASSERT_TRUE(closed.ended.waitFor(bound));
    EXPECT_STREQ(statusName(closed.result), "closed");
    EXPECT_EQ(drained, 0);
}

// A resumer given: the coroutine goes on on the pool, never on the thread
// that ended its wait; a wait that ends at once does not suspend, and the
// resumer is not called.
TEST(AsyncDeQ, resumes_through_the_resumer_and_not_at_all_when_it_ends_at_once) {
    pool threads(1);
    waitqueue<int> q;
    q.enQ(1);
    int v = 0;
    outcome now, later;
    start(now, [&] { return q.asyncDeQ(v, clk::time_point::max(), stoptoken{}, onpool{&threads}); });
    EXPECT_TRUE(now.endedAtCall);
    EXPECT_EQ(threads.postedCount(), 0);

    std::atomic<bool> onPool{false};
    countdown ended(1);
    [](waitqueue<int>& q, pool& p, int& v, std::atomic<bool>& onPool, countdown& ended) -> task {
        co_await q.asyncDeQ(v, clk::time_point::max(), stoptoken{}, onpool{&p});
        onPool = p.onPool();
        ended.arrive();
    }(q, threads, v, onPool, ended);
    q.enQ(2);
    ASSERT_TRUE(ended.waitFor(bound));
    EXPECT_TRUE(onPool);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(threads.postedCount(), 1);
}

// A coroutine first in line, a thread behind it; a put and the coroutine's
// stop (or its deadline) race. The value goes to exactly one of them: the
// coroutine (done), or, the coroutine cancelled, the thread.
void raceAClaim(bool byDeadline) {
    const int rounds = 300;
    for (int i = 0; i < rounds; ++i) {
        waitqueue<int> q;
        stopsource src;
        int v = -1;
        outcome coro;
        const clk::time_point deadline = byDeadline ? clk::now() + std::chrono::microseconds(i % 50) : clk::time_point::max();
        start(coro, [&] { return q.asyncDeQ(v, deadline, src.get_token()); });
        int w = -1;
        queuestatus threadStatus = queuestatus::empty;
        std::thread behind([&] { threadStatus = q.waitDeQ(w, clk::now() + bound, stoptoken{}); });
        std::atomic<bool> go{false};
        std::thread putter([&] {
            while (!go) {
            }
            q.enQ(i);
        });
        std::thread stopper([&] {
            while (!go) {
            }
            if (!byDeadline)
                src.request_stop();
        });
        go = true;
        putter.join();
        stopper.join();
        ASSERT_TRUE(coro.ended.waitFor(bound));
        if (coro.result == queuestatus::done)
            q.close();
        behind.join();
        const int got = (coro.result == queuestatus::done) + (threadStatus == queuestatus::done);
        ASSERT_EQ(got, 1) << "round " << i << ": coroutine " << statusName(coro.result) << ", thread "
                          << statusName(threadStatus);
        EXPECT_EQ(coro.result == queuestatus::done ? v : w, i);
        // A deadline may pass before the first hold: empty, ending at once.
        if (coro.result != queuestatus::done && byDeadline) {
            EXPECT_TRUE(coro.result == queuestatus::timedout || coro.result == queuestatus::empty)
                << statusName(coro.result);
        } else if (coro.result != queuestatus::done) {
            EXPECT_STREQ(statusName(coro.result), "stopped");
        }
    }
}

TEST(AsyncDeQ, a_stop_racing_a_claim_loses_no_value) { raceAClaim(false); }
TEST(AsyncDeQ, a_deadline_racing_a_claim_loses_no_value) { raceAClaim(true); }

// The same for room: a coroutine producer first in line for the one place, a
// thread producer behind it; a take and the coroutine's stop race. Exactly one
// of the two values is queued, and the other producer ended without it.
TEST(AsyncEnQ, a_stop_racing_a_claim_for_room_loses_no_room) {
    for (int i = 0; i < 300; ++i) {
        waitqueue<int> q(1);
        q.enQ(0);
        stopsource src;
        outcome coro;
        // The value lives until the wait ends, as asyncEnQ requires.
        const int one = 1;
        start(coro, [&] { return q.asyncEnQ(one, clk::time_point::max(), src.get_token()); });
        queuestatus threadStatus = queuestatus::empty;
        std::thread behind([&] { threadStatus = q.waitEnQ(2, clk::now() + bound, stoptoken{}); });
        std::atomic<bool> go{false};
        int first = -1;
        std::thread taker([&] {
            while (!go) {
            }
            q.waitDeQ(first);
        });
        std::thread stopper([&] {
            while (!go) {
            }
            src.request_stop();
        });
        go = true;
        taker.join();
        stopper.join();
        ASSERT_TRUE(coro.ended.waitFor(bound));
        int second = -1;
        if (coro.result == queuestatus::done) {
            q.waitDeQ(second);  // room for the thread behind
            EXPECT_EQ(second, 1);
        }
        behind.join();
        ASSERT_STREQ(statusName(threadStatus), "done") << "round " << i;
        int last = -1;
        ASSERT_TRUE(q.tryDeQ(last));
        EXPECT_EQ(last, 2);
        EXPECT_EQ(first, 0);
    }
}

// A coroutine whose waits a stop ends, each with a new source, and then one
// that a value ends: each ended wait left the line, so the next one, whose
// awaitable lies where the last one lay in the frame, joins it afresh.
TEST(AsyncDeQ, a_wait_its_stop_ended_leaves_the_line_for_the_next_one) {
    waitqueue<int> q;
    constexpr int stops = 3;
    std::vector<stopsource> sources(stops);
    std::vector<int> got;
    std::vector<queuestatus> statuses;
    countdown ended(1);
    [](waitqueue<int>& q, std::vector<stopsource>& sources, std::vector<queuestatus>& statuses,
       std::vector<int>& got, countdown& ended) -> task {
        int v = -1;
        for (stopsource& s : sources) statuses.push_back(co_await q.asyncDeQ(v, clk::time_point::max(), s.get_token()));
        for (int i = 0; i < 2; ++i)
            if (co_await q.asyncDeQ(v) == queuestatus::done)
                got.push_back(v);
        ended.arrive();
    }(q, sources, statuses, got, ended);
    for (stopsource& s : sources) s.request_stop();
    std::thread putter([&] {
        q.enQ(1);
        q.enQ(2);
    });
    const bool finished = ended.waitFor(bound);
    if (!finished)
        q.close();  // a hung put fails the test rather than the run
    putter.detach();
    ASSERT_TRUE(finished);
    EXPECT_EQ(statuses, std::vector<queuestatus>(stops, queuestatus::stopped));
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

// A coroutine claimed for a value that a newcomer takes first, while its
// stop or its deadline comes: its callback or its timer, finding it claimed,
// does nothing and will not come again, so the completion that finds the
// value gone must end the wait, not join the line again. Each round ends
// within the bound with no further value.
void robbedWhileCancelled(bool byDeadline) {
    for (int i = 0; i < 2000; ++i) {
        waitqueue<int> q;
        stopsource src;
        int v = -1;
        outcome coro;
        const clk::time_point deadline =
            byDeadline ? clk::now() + std::chrono::microseconds(20 + i % 40) : clk::time_point::max();
        start(coro, [&] { return q.asyncDeQ(v, deadline, src.get_token()); });
        std::atomic<bool> go{false};
        int robbed = -1;
        std::thread robber([&] {
            while (!go) {
            }
            while (!q.tryDeQ(robbed) && !coro.ended.waitFor(0ms)) {
            }
        });
        std::thread stopper([&] {
            while (!go) {
            }
            if (!byDeadline)
                src.request_stop();
        });
        go = true;
        q.enQ(i);
        stopper.join();
        const bool finished = coro.ended.waitFor(std::chrono::milliseconds(2000));
        if (!finished)
            q.close();
        robber.join();
        ASSERT_TRUE(finished) << "round " << i << ": the wait joined the line again after its "
                              << (byDeadline ? "deadline" : "stop");
        int left = -1;
        const bool stayed = q.tryDeQ(left);  // the wait ended before the put, and so did the robber
        ASSERT_EQ((coro.result == queuestatus::done) + (robbed == i) + (stayed && left == i), 1) << "round " << i;
    }
}

TEST(AsyncDeQ, robbed_after_its_claim_while_its_stop_comes_ends_stopped) { robbedWhileCancelled(false); }
TEST(AsyncDeQ, robbed_after_its_claim_while_its_deadline_comes_ends_timedout) { robbedWhileCancelled(true); }

// The same, its holds put in order: the put claims the coroutine and, before
// the put's completion makes the coroutine's next attempt, a newcomer takes
// the value and the stop is requested (its callback finds the record claimed)
// or the timer runs (likewise). That attempt finds nothing and must end the
// wait, stopped or timedout, rather than join the line again.
void cancelledBetweenClaimAndCompletion(bool byDeadline) {
    using orderedqueue = waitqueue<int, testing_support::orderedLock>;
    orderedqueue q;
    stopsource src;
    int v = -1;
    outcome coro;
    const clk::time_point deadline = byDeadline ? clk::now() + 300ms : clk::time_point::max();
    start(coro, [&] { return q.asyncDeQ(v, deadline, src.get_token()); });
    ASSERT_FALSE(coro.endedAtCall);
    {
        holdOrder order;
        enum { putter, robber };
        order.start(putter, [&] { q.enQ(1); });
        ASSERT_TRUE(order.hold(putter));  // the put, its claim of the coroutine; its completion not yet run
        int robbed = -1;
        order.start(robber, [&] { q.tryDeQ(robbed); });
        ASSERT_TRUE(order.step(robber));
        ASSERT_TRUE(order.returned(robber));
        ASSERT_EQ(robbed, 1);
        if (byDeadline)
            std::this_thread::sleep_until(deadline + 100ms);  // the timer runs, and finds the record claimed
        else
            src.request_stop();
        ASSERT_TRUE(order.goOn(putter));
        ASSERT_TRUE(order.hold(putter));  // the completion's attempt
        ASSERT_TRUE(order.goOn(putter));
        ASSERT_TRUE(order.returned(putter));
    }
    const bool ended = coro.ended.waitFor(1000ms);
    if (!ended)
        q.close();  // ends the wait that joined again, so that the test can end
    ASSERT_TRUE(ended) << "robbed after its " << (byDeadline ? "timer ran" : "stop") << ", the wait joined the line again";
    EXPECT_STREQ(statusName(coro.result), byDeadline ? "timedout" : "stopped");
}

TEST(AsyncDeQOrdered, a_stop_between_its_claim_and_its_completion_ends_a_robbed_wait) {
    cancelledBetweenClaimAndCompletion(false);
}
TEST(AsyncDeQOrdered, a_deadline_between_its_claim_and_its_completion_ends_a_robbed_wait) {
    cancelledBetweenClaimAndCompletion(true);
}

// Producers of every form and consumers of every form on one bounded queue:
// each value taken exactly once, and each consumer sees each producer's
// values in the order they were put.
TEST(AsyncWaits, threads_coroutines_and_callbacks_share_one_line_exactly_once_in_order) {
    constexpr int producers = 6, perProducer = 2000;
    waitqueue<int> q(8);
    pool threads(2);
    const auto tag = [](int p, int i) { return p * perProducer + i; };
    countdown produced(producers);
    for (int p = 0; p < 2; ++p)
        [](waitqueue<int>& q, pool& t, int p, countdown& done, auto tag) -> task {
            for (int i = 0; i < perProducer; ++i)
                if (co_await q.asyncEnQ(tag(p, i), clk::time_point::max(), stoptoken{}, onpool{&t}) != queuestatus::done)
                    std::terminate();
            done.arrive();
        }(q, threads, p, produced, tag);
    std::vector<std::thread> workers;
    for (int p = 2; p < 4; ++p)  // threads
        workers.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) q.enQ(tag(p, i));
            produced.arrive();
        });
    for (int p = 4; p < producers; ++p)  // callbacks, one record a put
        workers.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                countdown called(1);
                auto w = q.whenEnQ(tag(p, i), clk::time_point::max(), stoptoken{},
                                   [&](queuestatus s, std::optional<int>&& back) {
                                       if (s != queuestatus::done || back)
                                           std::terminate();
                                       called.arrive();
                                   });
                if (!called.waitFor(bound))
                    std::terminate();
            }
            produced.arrive();
        });

    constexpr int consumers = 6;
    std::vector<std::vector<int>> got(consumers);
    countdown consumed(consumers);
    for (int c = 0; c < 2; ++c)  // coroutines, inline and on the pool
        [](waitqueue<int>& q, pool* t, std::vector<int>& got, countdown& done) -> task {
            int v;
            if (t == nullptr) {
                while (co_await q.asyncDeQ(v) == queuestatus::done) got.push_back(v);
            } else {
                while (co_await q.asyncDeQ(v, clk::time_point::max(), stoptoken{}, onpool{t}) == queuestatus::done)
                    got.push_back(v);
            }
            done.arrive();
        }(q, c == 0 ? nullptr : &threads, got[c], consumed);
    for (int c = 2; c < 4; ++c)  // threads
        workers.emplace_back([&, c] {
            int v;
            while (q.waitDeQ(v)) got[c].push_back(v);
            consumed.arrive();
        });
    for (int c = 4; c < consumers; ++c)  // callbacks, one record a take
        workers.emplace_back([&, c] {
            for (bool more = true; more;) {
                countdown called(1);
                auto w = q.whenDeQ(clk::time_point::max(), stoptoken{}, [&](queuestatus s, std::optional<int>&& v) {
                    if (s == queuestatus::done)
                        got[c].push_back(*v);
                    else
                        more = false;
                    called.arrive();
                });
                if (!called.waitFor(bound))
                    std::terminate();
            }
            consumed.arrive();
        });
    ASSERT_TRUE(produced.waitFor(bound));
    q.close();
    ASSERT_TRUE(consumed.waitFor(bound));
    for (std::thread& t : workers) t.join();

    std::vector<int> seen(producers * perProducer, 0);
    for (const std::vector<int>& g : got) {
        std::vector<int> lastOf(producers, -1);
        for (int v : g) {
            ++seen[v];
            EXPECT_LT(lastOf[v / perProducer], v % perProducer);
            lastOf[v / perProducer] = v % perProducer;
        }
    }
    for (int v = 0; v < producers * perProducer; ++v) ASSERT_EQ(seen[v], 1) << "value " << v;
}

// Many coroutines on two threads through a small queue, with deadlines and
// stops that end some waits: every value put is taken once (run under TSan
// by the tsan preset).
TEST(AsyncWaits, many_coroutines_on_two_threads_take_every_value_once) {
    constexpr int pairs = 64, perProducer = 200;
    pool threads(2);
    waitqueue<int> q(4);
    std::atomic<long> putSum{0}, takenSum{0};
    std::atomic<int> putCount{0}, takenCount{0};
    countdown producersDone(pairs), consumersDone(pairs);
    stopsource stops;
    for (int p = 0; p < pairs; ++p) {
        [](waitqueue<int>& q, pool& t, int p, std::atomic<long>& sum, std::atomic<int>& n, countdown& done) -> task {
            for (int i = 0; i < perProducer; ++i) {
                const int v = p * perProducer + i;
                const queuestatus s = co_await q.asyncEnQ(v, clk::now() + 1ms * (i % 3), stoptoken{}, onpool{&t});
                if (s == queuestatus::done) {
                    sum += v;
                    ++n;
                }
            }
            done.arrive();
        }(q, threads, p, putSum, putCount, producersDone);
        [](waitqueue<int>& q, pool& t, stoptoken stop, std::atomic<long>& sum, std::atomic<int>& n,
           countdown& done) -> task {
            int v;
            for (;;) {
                const queuestatus s = co_await q.asyncDeQ(v, clk::now() + 2ms, stop, onpool{&t});
                if (s == queuestatus::closed || s == queuestatus::stopped)
                    break;
                if (s == queuestatus::done) {
                    sum += v;
                    ++n;
                }
            }
            done.arrive();
        }(q, threads, p % 8 == 0 ? stops.get_token() : stoptoken{}, takenSum, takenCount, consumersDone);
    }
    stops.request_stop();
    ASSERT_TRUE(producersDone.waitFor(bound * 3));
    q.close();
    ASSERT_TRUE(consumersDone.waitFor(bound * 3));
    EXPECT_GT(putCount.load(), 0);
    EXPECT_EQ(takenCount.load(), putCount.load());
    EXPECT_EQ(takenSum.load(), putSum.load());
}

}  // namespace
