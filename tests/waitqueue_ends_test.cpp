// waitqueue's ends: a pipeline that closes itself when its last producer end
// goes; ends destroyed in every order, and at once from many threads, closing
// or abandoning the queue exactly at the last of a side; every put form on an
// abandoned queue queueing nothing; an end as a source of waitDeQAny. The
// orders a race meets rarely are in waitqueue_interleaving_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queue/ends.h"
#include "queue/waitany.h"
#include "queue/waitqueue.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/loops.h"
#include "support/statusname.h"
#include "support/tracked.h"

namespace {

using namespace std::chrono_literals;
using testing_support::finishesWithin;
using testing_support::statusName;
using clk = std::chrono::steady_clock;

constexpr auto runLimit = 60s;

// A put that only tries: done, closed, abandoned, or full.
queuestatus tryPut(waitqueue<int>& q, int v) { return q.waitEnQ(v, clk::time_point::min(), stoptoken{}); }

// The pipeline of the README: a source, three transformers and a sink, on two
// bounded queues; nobody joins a thread to close a queue.
TEST(WaitQueueEnds, a_pipeline_closes_each_queue_when_its_last_producer_end_goes) {
    constexpr int values = testing_support::loopItems(20000);
    auto got = std::make_shared<std::vector<int>>();  // outlives a run left running
    const bool finished = finishesWithin(runLimit, [got] {
        waitqueue<int> raw(64), cooked(64);
        std::thread sink;
        std::vector<std::thread> transformers;
        {
            auto in = raw.producer();
            auto out = cooked.producer();
            for (int t = 0; t < 3; ++t)
                transformers.emplace_back([from = raw.consumer(), to = out] {
                    int v;
                    while (from->waitDeQ(v)) to->enQ(v * 2);
                });
            sink = std::thread([from = cooked.consumer(), got] {
                int v;
                while (from->waitDeQ(v)) got->push_back(v);
            });
            for (int i = 0; i < values; ++i) in->enQ(i);
        }  // the source's end and the main thread's copy of out go here
        sink.join();
        for (std::thread& t : transformers) t.join();
    });
    ASSERT_TRUE(finished) << "a queue of the pipeline was never closed";
    std::sort(got->begin(), got->end());
    std::vector<int> expected(values);
    for (int i = 0; i < values; ++i) expected[i] = 2 * i;
    EXPECT_EQ(*got, expected);
}

// Two producer ends (0, 1) and two consumer ends (2, 3), destroyed in each of
// the 24 orders: after each destruction the queue is closed exactly when no
// producer end is left, and, while open, refuses a put as abandoned exactly
// when no consumer end is left; the values put before stay, and are taken.
TEST(WaitQueueEnds, destroyed_in_every_order_close_and_abandon_at_the_last_of_each_side) {
    std::array<int, 4> order = {0, 1, 2, 3};
    do {
        waitqueue<int> q;
        std::optional<producerend<int>> producers[2] = {q.producer(), q.producer()};
        std::optional<consumerend<int>> consumers[2] = {q.consumer(), q.consumer()};
        int producersLeft = 2, consumersLeft = 2, queued = 0;
        std::string trace;
        for (int e : order) {
            trace += std::to_string(e);
            if (e < 2) {
                producers[e].reset();
                --producersLeft;
            } else {
                consumers[e - 2].reset();
                --consumersLeft;
            }
            const queuestatus expected = producersLeft == 0   ? queuestatus::closed
                                         : consumersLeft == 0 ? queuestatus::abandoned
                                                              : queuestatus::done;
            EXPECT_EQ(q.closed(), producersLeft == 0) << "after destroying " << trace;
            const queuestatus got = tryPut(q, queued);
            EXPECT_STREQ(statusName(got), statusName(expected)) << "after destroying " << trace;
            queued += got == queuestatus::done;
            EXPECT_EQ(q.size(), queued) << "after destroying " << trace;
        }
        int v = -1;
        for (int i = 0; i < queued; ++i) {
            ASSERT_TRUE(q.tryDeQ(v));
            EXPECT_EQ(v, i);
        }
        EXPECT_STREQ(statusName(q.waitDeQ(v, clk::time_point::min(), stoptoken{})), "closed")
            << "the queue was left open by the order " << trace;
    } while (std::next_permutation(order.begin(), order.end()));
}

// Copies count, moves pass the count on, assignment destroys the end it
// replaces, and reset destroys the end at once: the queue closes only when
// the last counted producer end goes.
TEST(WaitQueueEnds, copies_count_and_moves_assignments_and_resets_pass_the_count_on) {
    waitqueue<int> q;
    producerend<int> a = q.producer();
    producerend<int> b = a;             // two
    producerend<int> c = std::move(b);  // still two: b is of no queue
    EXPECT_FALSE(b);
    b = c;  // three
    producerend<int>& same = c;
    c = same;   // self-assignment: still three
    a.reset();  // two
    b.reset();  // one
    EXPECT_FALSE(q.closed());
    producerend<int> d = std::move(c);  // one
    EXPECT_FALSE(q.closed());
    waitqueue<int> other;
    d = other.producer();  // q's last end replaced: q closes
    EXPECT_TRUE(q.closed());
    EXPECT_FALSE(other.closed());
    d.reset();
    EXPECT_TRUE(other.closed());
    d.reset();  // of no queue: nothing more
}

// Many threads, each holding copies of one side's ends, destroy them at once:
// the count stays exact, so the side leaves exactly once, at the last, and
// the thread waiting on the other side is woken by it, every round.
struct atOnceCase {
    const char* name;
    bool producers;  // producer ends go (a consumer waits), else consumer ends (a producer waits)
};

void PrintTo(const atOnceCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueEndsAtOnce : public ::testing::TestWithParam<atOnceCase> {};

TEST_P(WaitQueueEndsAtOnce, the_last_of_many_ends_destroyed_at_once_wakes_the_other_side) {
    const atOnceCase c = GetParam();
    constexpr int rounds = testing_support::loopItems(300);
    constexpr int threads = 8;
    auto wrong = std::make_shared<std::atomic<int>>(0);
    const bool finished = finishesWithin(runLimit, [c, wrong] {
        for (int round = 0; round < rounds; ++round) {
            waitqueue<int> q(1);
            q.enQ(0);  // full: a producer waits for room
            int v = -1;
            q.tryDeQ(v);
            std::optional<producerend<int>> p{q.producer()};
            std::optional<consumerend<int>> k{q.consumer()};
            std::atomic<int> ready{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> droppers;
            for (int t = 0; t < threads; ++t) {
                std::function<void()> drop;
                if (c.producers)
                    drop = [end = std::make_shared<producerend<int>>(*p)]() mutable { end.reset(); };
                else
                    drop = [end = std::make_shared<consumerend<int>>(*k)]() mutable { end.reset(); };
                droppers.emplace_back([&ready, &go, drop = std::move(drop)]() mutable {
                    ++ready;
                    while (!go) std::this_thread::yield();
                    drop();
                });
            }
            queuestatus woken = queuestatus::done;
            std::thread other;
            if (c.producers) {
                other = std::thread([&q, &woken] {
                    int out;
                    woken = q.waitDeQ(out, clk::time_point::max(), stoptoken{});
                });
                p.reset();
            } else {
                q.enQ(1);
                other =
                    std::thread([&q, &woken] { woken = q.waitEnQ(2, clk::time_point::max(), stoptoken{}); });
                k.reset();
            }
            while (ready < threads) std::this_thread::yield();
            go = true;
            for (std::thread& t : droppers) t.join();
            other.join();
            const queuestatus expected = c.producers ? queuestatus::closed : queuestatus::abandoned;
            *wrong += woken != expected;
            *wrong += q.closed() != c.producers;
        }
    });
    ASSERT_TRUE(finished) << "the last end destroyed left the other side asleep";
    EXPECT_EQ(*wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Sides, WaitQueueEndsAtOnce,
                         ::testing::Values(atOnceCase{"producer_ends", true},
                                           atOnceCase{"consumer_ends", false}),
                         testing_support::caseName());

// Every put form on an abandoned queue: raises queueabandoned (a queueclosed)
// or returns abandoned, queues nothing, and leaves a moved value whole.
struct abandonedCase {
    const char* name;
    std::function<void(waitqueue<std::string>&, std::string&)> put;
};

void PrintTo(const abandonedCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueAbandoned : public ::testing::TestWithParam<abandonedCase> {};

TEST_P(WaitQueueAbandoned, every_put_form_raises_or_says_abandoned_and_queues_nothing) {
    waitqueue<std::string> q(4);  // room for every form: none would wait, abandoned or not
    q.enQ("kept");
    q.consumer().reset();
    std::string v = "mine";
    bool raised = false;
    try {
        GetParam().put(q, v);
    } catch (const queueabandoned& e) {
        raised = true;
        EXPECT_STREQ(e.what(), "waitqueue: enQ with no consumer left");
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(v, "mine");
    EXPECT_EQ(q.size(), 1) << "the value queued before the last consumer end went stays";
}

// The status forms return, the others raise: a raise stands for the status.
void expectAbandoned(queuestatus s) {
    if (s == queuestatus::abandoned)
        throw queueabandoned();
    ADD_FAILURE() << "returned " << statusName(s);
}

INSTANTIATE_TEST_SUITE_P(Forms, WaitQueueAbandoned,
                         ::testing::Values(abandonedCase{"enQ_copy", [](waitqueue<std::string>& q,
                                                                        std::string& v) { q.enQ(v); }},
                                           abandonedCase{"enQ_move",
                                                         [](waitqueue<std::string>& q, std::string& v) {
                                                             q.enQ(std::move(v));
                                                         }},
                                           abandonedCase{"tryEnQ_move",
                                                         [](waitqueue<std::string>& q, std::string& v) {
                                                             q.tryEnQ(std::move(v));
                                                         }},
                                           abandonedCase{"waitEnQ_timeout",
                                                         [](waitqueue<std::string>& q, std::string& v) {
                                                             q.waitEnQ(std::move(v), 1s);
                                                         }},
                                           abandonedCase{"waitEnQ_status",
                                                         [](waitqueue<std::string>& q, std::string& v) {
                                                             expectAbandoned(q.waitEnQ(
                                                                 std::move(v), clk::now() + 1s, stoptoken{}));
                                                         }},
                                           abandonedCase{"enQ_in_place",
                                                         [](waitqueue<std::string>& q, std::string&) {
                                                             q.enQ(std::in_place, "made");
                                                         }},
                                           abandonedCase{"waitEnQ_in_place_status",
                                                         [](waitqueue<std::string>& q, std::string&) {
                                                             expectAbandoned(q.waitEnQ(
                                                                 clk::time_point::max(), stoptoken{},
                                                                 std::in_place, "made"));
                                                         }},
                                           abandonedCase{"enQ_range",
                                                         [](waitqueue<std::string>& q, std::string& v) {
                                                             std::string two[2] = {v, v};
                                                             q.enQ(std::make_move_iterator(two),
                                                                   std::make_move_iterator(two + 2));
                                                         }}),
                         testing_support::caseName());

TEST(WaitQueueAbandoned, a_closed_queue_refuses_as_closed_and_a_close_after_abandoning_still_closes) {
    waitqueue<int> q;
    q.consumer().reset();
    EXPECT_STREQ(statusName(tryPut(q, 1)), "abandoned");
    EXPECT_FALSE(q.closed());
    q.close();
    EXPECT_STREQ(statusName(tryPut(q, 1)), "closed");
}

// A consumer end is a source of waitDeQAny: the take ends closed once every
// queue's last producer end has gone and every queue is drained.
TEST(WaitQueueEnds, a_consumer_end_is_a_source_of_a_take_from_several) {
    waitqueue<int> a;
    waitqueue<std::string> b;
    auto ra = a.consumer();
    auto rb = b.consumer();
    std::optional<producerend<int>> ta{a.producer()};
    std::optional<producerend<std::string>> tb{b.producer()};
    (*tb)->enQ("one");
    int x = 0;
    std::string y;
    anyresult got = waitDeQAny(takefrom(ra, x), takefrom(rb, y));
    EXPECT_EQ(got.index, 1);
    EXPECT_EQ(y, "one");
    std::thread leaver([&] {
        std::this_thread::sleep_for(20ms);
        ta.reset();
        tb.reset();
    });
    got = waitDeQAny(5s, takefrom(ra, x), takefrom(rb, y));
    leaver.join();
    EXPECT_STREQ(statusName(got.status), "closed");
    EXPECT_EQ(got.index, -1);
}

// Ends of a queue of a move-only, over-aligned type, destroyed with values
// still queued: the values are destroyed with the queue, once each.
struct alignas(64) heavy {
    std::unique_ptr<testing_support::tracked> v;
};

TEST(WaitQueueEnds, values_left_when_the_consumers_go_are_destroyed_once_with_the_queue) {
    {
        waitqueue<heavy> q(4);
        auto tx = q.producer();
        {
            auto rx = q.consumer();
            for (int i = 0; i < 3; ++i) tx->enQ(heavy{std::make_unique<testing_support::tracked>(i)});
        }
        EXPECT_THROW(tx->enQ(heavy{std::make_unique<testing_support::tracked>(9)}), queueabandoned);
        EXPECT_EQ(q.size(), 3);
        heavy out;
        ASSERT_TRUE(q.tryDeQ(out));
        EXPECT_EQ(out.v->value(), 0);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&out) % 64, 0u);
    }
    EXPECT_EQ(testing_support::tracked::live(), 0);
}

}  // namespace
