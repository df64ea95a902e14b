// notifier: when its descriptor (its handle on Windows) is set, step by step
// through every put form, close, the last producer end and clear; a loop that
// waits on it and takes until empty, with producers and a waiting thread
// racing it, taking every value once and seeing the close; a notifier made
// and destroyed while producers put; the failures of making one.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "queue/notifier.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/delivery.h"
#include "support/loops.h"
#include "support/readiness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::setWithin;
using clk = std::chrono::steady_clock;

constexpr auto runLimit = 60s;

// A queue, its notifier once made, and the producer end a step may hold.
struct notified {
    waitqueue<int> q;
    std::optional<notifier<int>> n;
    std::optional<producerend<int, waitlock>> end;
};

struct step {
    const char* what;
    std::function<void(notified&)> act;
    bool setAfter;  // the descriptor is set once the step has returned
};

struct readinesscase {
    std::string name;
    std::vector<step> steps;
};

const step make{"make the notifier", [](notified& s) { s.n.emplace(s.q); }, false};
const step makeSet{"make the notifier", [](notified& s) { s.n.emplace(s.q); }, true};
step putInto(bool setAfter) {
    return {"enQ", [](notified& s) { s.q.enQ(1); }, setAfter};
}
step takeAll(bool setAfter) {
    return {"take until empty",
            [](notified& s) {
                int v;
                while (s.q.tryDeQ(v)) {
                }
            },
            setAfter};
}
const step clearOpen{"clear, open", [](notified& s) { EXPECT_FALSE(s.n->clear()); }, false};
const step clearClosed{"clear, closed", [](notified& s) { EXPECT_TRUE(s.n->clear()); }, true};
const step closeIt{"close", [](notified& s) { s.q.close(); }, true};

void PrintTo(const readinesscase& c, std::ostream* os) { *os << c.name; }

class NotifierReadiness : public testing::TestWithParam<readinesscase> {};

// After each step the descriptor is set exactly when the rule of
// queue/notifier.h says: by the put that finds the queue empty, by close, and
// by the making on a queue that holds a value or is closed; cleared only by
// clear, and never once closed.
TEST_P(NotifierReadiness, is_set_exactly_when_the_rule_says) {
    notified s;
    for (const step& st : GetParam().steps) {
        st.act(s);
        if (s.n) {
            EXPECT_EQ(setWithin(*s.n, 0ms), st.setAfter) << "after: " << st.what;
        }
    }
}

const int range[] = {1, 2, 3};

INSTANTIATE_TEST_SUITE_P(
    Notifier, NotifierReadiness,
    testing::Values(
        readinesscase{"made_on_an_empty_queue_is_clear", {make}},
        readinesscase{"made_on_a_queue_holding_a_value_is_set", {putInto(false), makeSet}},
        readinesscase{"made_on_a_closed_queue_is_set", {closeIt, makeSet}},
        readinesscase{"a_put_into_an_empty_queue_sets_it_and_one_into_a_non_empty_queue_does_not",
                      {make, putInto(true), clearOpen, putInto(false), takeAll(false), putInto(true)}},
        readinesscase{"tryEnQ_into_an_empty_queue_sets_it",
                      {make, {"tryEnQ", [](notified& s) { EXPECT_TRUE(s.q.tryEnQ(1)); }, true}}},
        readinesscase{"an_in_place_put_into_an_empty_queue_sets_it",
                      {make, {"enQ(in_place)", [](notified& s) { s.q.enQ(std::in_place, 1); }, true}}},
        readinesscase{"the_status_put_into_an_empty_queue_sets_it",
                      {make,
                       {"waitEnQ(v, deadline, stop)",
                        [](notified& s) {
                            EXPECT_EQ(s.q.waitEnQ(1, clk::time_point::max(), stoptoken{}), queuestatus::done);
                        },
                        true}}},
        readinesscase{"a_range_sets_it_and_an_empty_range_does_not",
                      {make,
                       {"enQ(empty range)", [](notified& s) { s.q.enQ(range, range); }, false},
                       {"enQ(range of 3)", [](notified& s) { s.q.enQ(range, range + 3); }, true}}},
        readinesscase{"close_sets_it_for_ever",
                      {make, closeIt, clearClosed, clearClosed, takeAll(true)}},
        readinesscase{"close_after_a_clear_with_values_left_sets_it",
                      {make, putInto(true), clearOpen, putInto(false), closeIt, clearClosed}},
        readinesscase{"the_last_producer_end_sets_it",
                      {make,
                       {"make a producer end", [](notified& s) { s.end.emplace(s.q.producer()); }, false},
                       {"put through it", [](notified& s) { (*s.end)->enQ(1); }, true},
                       clearOpen,
                       takeAll(false),
                       {"destroy the last producer end", [](notified& s) { s.end.reset(); }, true},
                       clearClosed}}),
    testing_support::caseName());

// On a rendezvous nothing is queued: what arrives is an offer, and the
// producer that begins to wait with one sets the descriptor; the loop's
// tryDeQ then takes its value, and the put is done.
TEST(Notifier, on_a_rendezvous_a_waiting_producer_sets_it_and_the_loop_takes_its_value) {
    waitqueue<int> q(rendezvous);
    notifier<int> n(q);
    EXPECT_FALSE(setWithin(n, 0ms));
    std::thread producer([&q] { q.enQ(5); });
    ASSERT_TRUE(setWithin(n, 10s)) << "a producer waiting with its offer set nothing";
    EXPECT_FALSE(n.clear());
    int v = -1;
    EXPECT_TRUE(q.tryDeQ(v));
    producer.join();
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(setWithin(n, 0ms));
}

// A second notifier of one queue raises std::logic_error and leaves the first
// attached; once the first has gone, another can be made.
TEST(Notifier, a_second_one_raises_logic_error_and_the_first_stays) {
    waitqueue<int> q;
    std::optional<notifier<int>> first;
    first.emplace(q);
    EXPECT_THROW(notifier<int>{q}, std::logic_error);
    q.enQ(1);
    EXPECT_TRUE(setWithin(*first, 0ms));
    first.reset();
    notifier<int> again(q);
    EXPECT_TRUE(setWithin(again, 0ms)) << "made on a queue holding a value";
}

struct loopcase {
    std::string name;
    int producers;
    int capacity;
    bool threadToo;     // a thread takes with waitDeQ beside the loop
    bool closedByEnds;  // the producers' ends close the queue, the last with its last put
    bool lockstep;      // after each burst a producer waits until every value put is taken
};

void PrintTo(const loopcase& c, std::ostream* os) { *os << c.name; }

class NotifierLoop : public testing::TestWithParam<loopcase> {};

// The loop of the class comment: wait until set, clear, take until empty,
// stop once a clear found the queue closed. Producers put as it takes, and
// the queue closes as the last value arrives (the last producer end) or once
// they are done; every value is taken once, each producer's in order, and
// the loop sees the close. A wait that runs out fails the test: the
// descriptor was clear with a value queued, or with the queue closed. In
// lockstep, no close comes while a burst waits to be taken, so every burst
// needs a notice of its own.
TEST_P(NotifierLoop, takes_every_value_once_in_order_and_sees_the_close) {
    const loopcase c = GetParam();
    const int perProducer = testing_support::loopItems(100000) / c.producers;
    struct shared {
        explicit shared(int capacity) : q(capacity) {}
        waitqueue<int> q;
        std::vector<std::vector<int>> received{2};
        std::atomic<bool> missed{false};
        std::atomic<int> put{0}, taken{0};
        // In lockstep: waits until every value put is taken; false after 10 s.
        bool allTaken() {
            for (const auto until = clk::now() + 10s; taken.load() < put.load();)
                if (clk::now() > until)
                    return false;
                else
                    std::this_thread::yield();
            return true;
        }
        void record(int consumer, int v) {
            received[static_cast<std::size_t>(consumer)].push_back(v);
            ++taken;
        }
    };
    auto s = std::make_shared<shared>(c.capacity);  // outlives a run left running
    const bool finished = testing_support::finishesWithin(runLimit, [s, c, perProducer] {
        notifier<int> n(s->q);
        std::vector<std::thread> producers;
        {
            std::optional<producerend<int, waitlock>> end;
            if (c.closedByEnds)
                end.emplace(s->q.producer());
            for (int p = 0; p < c.producers; ++p)
                producers.emplace_back([s, c, p, perProducer, mine = end] {
                    for (int i = 0; i < perProducer; ++i) {
                        ++s->put;
                        // Closed only when the loop missed a value and gave up.
                        if (s->q.waitEnQ(p * perProducer + i, clk::time_point::max(), stoptoken{}) !=
                            queuestatus::done)
                            return;
                        if (c.lockstep && i % 7 == 6 && !s->allTaken())
                            s->missed = true;
                    }
                });
        }
        std::vector<std::thread> others;
        others.reserve(2);
        others.emplace_back([s, c, &producers] {
            for (std::thread& t : producers) t.join();
            if (!c.closedByEnds)
                s->q.close();
        });
        if (c.threadToo)
            others.emplace_back([s] {
                int v;
                while (s->q.waitDeQ(v)) s->record(1, v);
            });
        for (bool closed = false; !closed;) {
            if (!setWithin(n, 10s)) {
                s->missed = true;
                s->q.close();  // lets the other threads end
                break;
            }
            closed = n.clear();
            int v;
            while (s->q.tryDeQ(v)) s->record(0, v);
        }
        for (std::thread& t : others) t.join();
    });
    ASSERT_TRUE(finished) << "a thread did not end";
    ASSERT_FALSE(s->missed) << "the descriptor stayed clear while a value was queued or the queue closed";
    std::vector<int> expected(static_cast<std::size_t>(c.producers * perProducer));
    for (int i = 0; i < c.producers * perProducer; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_TRUE(testing_support::eachOnceInOrder(s->received, perProducer, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Notifier, NotifierLoop,
    testing::Values(loopcase{"one_producer_closed_after", 1, 1 << 30, false, false, false},
                    loopcase{"four_producers_closed_by_their_last_end", 4, 1 << 30, false, true, false},
                    loopcase{"four_producers_bounded_8_closed_by_their_last_end", 4, 8, false, true, false},
                    loopcase{"four_producers_and_a_waiting_thread_closed_after", 4, 1 << 30, true, false, false},
                    loopcase{"one_producer_in_lockstep", 1, 1 << 30, false, true, true},
                    loopcase{"four_producers_in_lockstep_and_a_waiting_thread", 4, 1 << 30, true, true, true}),
    testing_support::caseName());

// Notifiers made and destroyed, one after another, while producers put into
// a queue that a thread keeps emptying: a producer that owed a notice to a
// notifier when it left its hold sets it before the notifier goes. A
// descriptor freed too soon is taken at once by a pipe's reading end here,
// and a late set, writing to it, fails and aborts the process.
TEST(Notifier, destroyed_while_producers_put_waits_for_the_sets_on_their_way) {
    constexpr int producers = 3;
    constexpr int rounds = testing_support::loopItems(20000);
    auto q = std::make_shared<waitqueue<int>>();
    const bool finished = testing_support::finishesWithin(runLimit, [q] {
        std::atomic<bool> going{true};
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p)
            threads.emplace_back([q, &going] {
                // A pause between puts lets the consumer empty the queue and
                // sleep, so that most puts owe a notice, and post a wake-up
                // before they give it.
                while (going.load(std::memory_order_relaxed)) {
                    q->enQ(1);
                    std::this_thread::yield();
                }
            });
        threads.emplace_back([q] {
            int v;
            while (q->waitDeQ(v)) {
            }
        });
        for (int r = 0; r < rounds; ++r) {
            auto n = std::make_unique<notifier<int>>(*q);
            for (const auto until = clk::now() + 20us; clk::now() < until;) {
            }
            n.reset();
#if !defined(_WIN32)
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);
            ::close(ends[0]);
            ::close(ends[1]);
#endif
        }
        going = false;
        for (int p = 0; p < producers; ++p) threads[static_cast<std::size_t>(p)].join();
        q->close();
        threads.back().join();
    });
    ASSERT_TRUE(finished) << "a thread did not end";
}

#if !defined(_WIN32)
// The descriptor is close-on-exec, so that a child that execs inherits none,
// and non-blocking, so that clear never waits.
TEST(Notifier, descriptor_is_close_on_exec_and_non_blocking) {
    waitqueue<int> q;
    notifier<int> n(q);
    EXPECT_NE(::fcntl(n.fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(n.fd(), F_GETFL) & O_NONBLOCK, 0);
}

// With no descriptor left, making a notifier raises std::system_error
// (EMFILE) and leaves the queue without one: once descriptors are free again
// a notifier can be made, and it works.
TEST(Notifier, with_no_descriptor_left_making_one_raises_system_error_and_changes_nothing) {
    waitqueue<int> q;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    try {
        notifier<int> n(q);
        ADD_FAILURE() << "made with no descriptor left";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::too_many_files_open) << e.what();
    }
    for (const int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    notifier<int> n(q);
    q.enQ(1);
    EXPECT_TRUE(setWithin(n, 0ms));
}
#endif

}  // namespace
