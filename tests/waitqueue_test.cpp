// waitqueue: consumers that sleep until a value or a close wakes them, time-outs
// on the monotonic clock, and a close that loses no value and no sleeper.
// Every wait is bounded: a lost wake-up fails a test instead of hanging it.
#include "queue/waitqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/allocation_hooks.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/cputime.h"
#include "support/loops.h"
#include "support/slow.h"
#include "support/tracked.h"

namespace {

using namespace std::chrono_literals;
using testing_support::finishesWithin;
using testing_support::slow;
using testing_support::tracked;
using clk = std::chrono::steady_clock;

constexpr auto runLimit = 60s;

static_assert(!std::is_copy_constructible_v<waitqueue<int>> && !std::is_copy_assignable_v<waitqueue<int>>);

TEST(WaitQueue, a_sleeping_consumer_wakes_on_enQ_and_sleeps_without_processor_time) {
    auto q = std::make_unique<waitqueue<int>>();
    std::atomic<bool> got{false};
    int value = -1;
    std::chrono::nanoseconds used{0};
    std::thread consumer([&] {
        const auto before = testing_support::threadCpuTime();
        got = q->waitDeQ(value);
        used = testing_support::threadCpuTime() - before;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(got) << "waitDeQ returned on an empty queue";
    q->enQ(0);  // a stored 0 is a value
    const auto deadline = clk::now() + runLimit;
    while (!got && clk::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!got) {
        consumer.detach();
        (void)q.release();
        FAIL() << "the sleeping consumer was not woken";
    }
    consumer.join();
    EXPECT_EQ(value, 0);
    // A polling consumer would have used most of the 300 ms.
    EXPECT_LT(used, 60ms) << "the consumer used processor time while it waited";
}

// A time-out in any representation and period: either the wait gives up once
// it has passed, or, where it is longer than a test can wait, the wait is still
// asleep well after it began and a value ends it.
struct timeoutCase {
    const char* name;
    std::function<bool(waitqueue<int>&, int&)> wait;  // waitDeQ with the time-out
    std::chrono::duration<double> timeout;
};

template <typename Rep, typename Period>
timeoutCase timeoutOf(const char* name, std::chrono::duration<Rep, Period> timeout) {
    return {name, [timeout](waitqueue<int>& q, int& out) { return q.waitDeQ(out, timeout); },
            std::chrono::duration<double>(timeout)};
}

// The same wait taking into a std::optional<int>, whose value reaches out.
template <typename Rep, typename Period>
timeoutCase intoOptional(const char* name, std::chrono::duration<Rep, Period> timeout) {
    return {name,
            [timeout](waitqueue<int>& q, int& out) {
                std::optional<int> got;
                const bool taken = q.waitDeQ(got, timeout);
                if (got)
                    out = *got;
                return taken;
            },
            std::chrono::duration<double>(timeout)};
}

void PrintTo(const timeoutCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueTimeout : public ::testing::TestWithParam<timeoutCase> {};

TEST_P(WaitQueueTimeout, on_an_empty_queue_waits_out_the_time_out_and_not_much_longer) {
    const std::chrono::duration<double> timeout = GetParam().timeout;
    const bool outlastsTheTest = timeout > 10s;
    // Shared with the waiting thread, which a failed wait leaves running.
    struct waiting {
        waitqueue<int> q;
        int out = 42;
        std::atomic<bool> returned{false};
        bool got = false;
        clk::duration elapsed{};
    };
    auto w = std::make_shared<waiting>();
    std::thread consumer([w, wait = GetParam().wait] {
        const clk::time_point start = clk::now();
        w->got = wait(w->q, w->out);
        w->elapsed = clk::now() - start;
        w->returned = true;
    });
    if (outlastsTheTest) {
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(w->returned) << "a time-out of " << timeout.count() << " s ended the wait at once";
        w->q.enQ(7);
    }
    const clk::time_point deadline = clk::now() + runLimit + (outlastsTheTest ? 0s : 2s);
    while (!w->returned && clk::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!w->returned) {
        consumer.detach();
        FAIL() << "the wait did not end";
    }
    consumer.join();
    if (outlastsTheTest) {
        EXPECT_TRUE(w->got);
        EXPECT_EQ(w->out, 7);
        return;
    }
    EXPECT_FALSE(w->got);
    EXPECT_EQ(w->out, 42);
    // What it waits: zero for a time-out that only tries (one that is not a
    // number among them).
    const std::chrono::duration<double> waits = timeout > 0s ? timeout : 0s;
    EXPECT_GE(w->elapsed, waits);
    EXPECT_LT(w->elapsed, waits + 1s) << "the wait overran its time-out";
}

using days = std::chrono::duration<long long, std::ratio<86400>>;
template <long long Hz>
using ticks = std::chrono::duration<long long, std::ratio<1, Hz>>;

// Periods that are not whole nanoseconds overflow a conversion to the clock's
// nanoseconds long before the time-out leaves the clock's range (about 292
// years): a third of a second, a minute's sixtieths, audio samples at 44.1 kHz.
// Unsigned counts above the largest signed one, if read as signed, end a wait
// at once.
INSTANTIATE_TEST_SUITE_P(
    Timeouts, WaitQueueTimeout,
    ::testing::Values(timeoutOf("negative_only_tries", -5ms), timeoutOf("zero_only_tries", 0ms),
                      timeoutOf("not_a_number_only_tries",
                                std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN())),
                      timeoutOf("short", 20ms), timeoutOf("long", 250ms),
                      timeoutOf("a_third_of_a_second", ticks<3>(1)),
                      timeoutOf("seconds_as_double", std::chrono::duration<double>(0.03)),
                      timeoutOf("a_hundred_years_in_thirds", ticks<3>(days(36500))),
                      timeoutOf("a_hundred_and_fifty_years_in_sixtieths", ticks<60>(days(150 * 365))),
                      timeoutOf("a_year_of_44100Hz_samples", ticks<44100>(days(365))),
                      timeoutOf("250_days_of_44100Hz_samples", ticks<44100>(days(250))),
                      timeoutOf("a_hundred_years_in_nanoseconds", std::chrono::nanoseconds(days(36500))),
                      // Unsigned counts beyond the signed range, and a period whose
                      // ticks per unit do not fit a std::ratio.
                      timeoutOf("the_most_unsigned_attoseconds",
                                std::chrono::duration<unsigned long long, std::atto>(~0ull)),
                      timeoutOf("two_to_the_63_unsigned_picoseconds",
                                std::chrono::duration<unsigned long long, std::pico>(1ull << 63)),
                      timeoutOf("an_exasecond", std::chrono::duration<long long, std::exa>(1)),
                      // The take into a std::optional reads its time-out as the others.
                      intoOptional("negative_into_an_optional_only_tries", -5ms),
                      intoOptional("not_a_number_into_an_optional_only_tries",
                                   std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN())),
                      intoOptional("short_into_an_optional", 20ms)),
    testing_support::caseName());

TEST(WaitQueueTimeout, a_value_that_arrives_half_way_returns_early) {
    waitqueue<int> q;
    std::thread producer([&q] {
        std::this_thread::sleep_for(100ms);
        q.enQ(0);
    });
    int out = 42;
    const clk::time_point start = clk::now();
    const bool got = q.waitDeQ(out, 20s);
    const auto elapsed = clk::now() - start;
    producer.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(out, 0);
    EXPECT_LT(elapsed, 10s);
}

// Time-outs beyond the clock's range wait as long as it takes, with no overflow.
TEST(WaitQueueTimeout, a_time_out_past_the_clock_range_waits_without_limit) {
    waitqueue<int> q;
    q.enQ(3);
    std::thread producer([&q] {
        std::this_thread::sleep_for(50ms);
        q.enQ(4);
    });
    int out = 0;
    EXPECT_TRUE(q.waitDeQ(out, std::chrono::hours::max()));
    EXPECT_EQ(out, 3);
    EXPECT_TRUE(q.waitDeQ(out, std::chrono::duration<double>(1e300)));
    EXPECT_EQ(out, 4);
    producer.join();
}

TEST(WaitQueueClose, delivers_what_was_queued_then_refuses_and_ends_every_wait) {
    waitqueue<int> q;
    for (int v : {1, 2, 3}) q.enQ(v);
    EXPECT_FALSE(q.closed());
    q.close();
    q.close();  // harmless
    EXPECT_TRUE(q.closed());

    try {
        q.enQ(4);
        ADD_FAILURE() << "enQ on a closed queue did not raise";
    } catch (const queueclosed& e) {
        EXPECT_STREQ(e.what(), "waitqueue: enQ on a closed queue");
    }
    EXPECT_EQ(q.size(), 3);

    std::vector<int> got;
    int out = 0;
    while (q.waitDeQ(out)) got.push_back(out);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    out = 42;
    EXPECT_FALSE(q.waitDeQ(out));
    EXPECT_FALSE(q.waitDeQ(out, 1s));
    EXPECT_FALSE(q.tryDeQ(out));
    EXPECT_EQ(out, 42);
}

TEST(WaitQueueClose, wakes_every_sleeping_consumer) {
    auto q = std::make_unique<waitqueue<int>>();
    constexpr int consumers = 4;
    std::atomic<int> returnedFalse{0};
    std::atomic<int> returned{0};
    std::vector<std::thread> pool;
    for (int c = 0; c < consumers; ++c)
        pool.emplace_back([&, c] {
            int out;
            const bool got = c % 2 == 0 ? q->waitDeQ(out) : q->waitDeQ(out, 1h);
            returnedFalse += !got;
            ++returned;
        });
    std::this_thread::sleep_for(100ms);  // let them fall asleep
    EXPECT_EQ(returned, 0);
    q->close();
    const auto deadline = clk::now() + runLimit;
    while (returned < consumers && clk::now() < deadline) std::this_thread::sleep_for(1ms);
    if (returned < consumers) {
        for (std::thread& t : pool) t.detach();
        (void)q.release();
        FAIL() << consumers - returned << " consumers slept through close";
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(returnedFalse, consumers);
}

TEST(WaitQueue, failed_allocation_queues_nothing_and_leaves_no_value_to_wait_for) {
    waitqueue<int> q;
    const char* raised = nullptr;
    {
        testing_support::nothrowAllocationFailure noMemory;
        try {
            q.enQ(1);
        } catch (char* text) {
            raised = text;
        }
    }
    ASSERT_NE(raised, nullptr);
    EXPECT_STREQ(raised, "\n  memory alloc failure in mtqueue<T>::enQ\n\n");
    int out = 42;
    EXPECT_FALSE(q.waitDeQ(out, 10ms));
    EXPECT_EQ(q.size(), 0);
    q.enQ(2);
    EXPECT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out, 2);
}

// A take whose assignment raises leaves the value queued, and the count
// that takes and sleepers go by with it, so the next take finds it and
// nothing more.
TEST(WaitQueue, a_raising_take_keeps_the_value_queued_and_counted) {
    waitqueue<tracked> q;
    q.enQ(tracked(1));
    tracked out;
    {
        tracked::failingCopies failing;
        EXPECT_THROW(q.waitDeQ(out), testing_support::copyFailure);
        EXPECT_THROW(q.tryDeQ(out), testing_support::copyFailure);
        EXPECT_THROW(q.waitDeQ(out, 1s), testing_support::copyFailure);
    }
    EXPECT_EQ(q.size(), 1);
    ASSERT_TRUE(q.waitDeQ(out, 1s));
    EXPECT_EQ(out.value(), 1);
    EXPECT_FALSE(q.tryDeQ(out)) << "a take found a value that was not there";
}

TEST(WaitQueue, moves_a_move_only_type) {
    waitqueue<std::unique_ptr<int>> q;
    q.enQ(std::make_unique<int>(7));
    q.enQ(std::make_unique<int>(8));
    std::unique_ptr<int> out;
    ASSERT_TRUE(q.waitDeQ(out));
    EXPECT_EQ(*out, 7);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(*out, 8);
    q.close();
    EXPECT_FALSE(q.waitDeQ(out, 1ms));
}

// Producers, then a close; consumers that wait with and without time-outs.
// pause: time between one producer's values, so that consumers often sleep
// and their time-outs meet arriving values; 0 for as fast as it goes.
struct stressShape {
    int producers;
    int consumers;
    std::chrono::microseconds pause;
};

std::string stressName(const stressShape& s) {
    return std::to_string(s.producers) + "x" + std::to_string(s.consumers) +
           (s.pause.count() > 0 ? "_paced" : "_flat_out");
}

void PrintTo(const stressShape& s, std::ostream* os) { *os << stressName(s); }

class WaitQueueStress : public ::testing::TestWithParam<stressShape> {};

TEST_P(WaitQueueStress, every_value_arrives_once_in_order_and_every_consumer_exits) {
    const int producers = GetParam().producers;
    const int consumers = GetParam().consumers;
    const std::chrono::microseconds pause = GetParam().pause;
    const int perProducer = testing_support::loopItems(pause.count() > 0 ? 2000 : 100000) / producers;
    auto q = std::make_shared<waitqueue<int>>();
    auto received = std::make_shared<std::vector<std::vector<int>>>(consumers);
    // A wait that gives up while the queue is open and before its time-out.
    auto earlyFalse = std::make_shared<std::atomic<int>>(0);
    const bool finished = finishesWithin(runLimit, [=] {
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c)
            threads.emplace_back([=] {
                std::vector<int>& mine = (*received)[c];
                int v;
                if (c % 2 == 0) {
                    while (q->waitDeQ(v)) mine.push_back(v);
                    *earlyFalse += !q->closed();
                    return;
                }
                // Odd consumers wait in short slices, timing out over and over.
                for (;;) {
                    const clk::time_point start = clk::now();
                    if (q->waitDeQ(v, 1ms)) {
                        mine.push_back(v);
                    } else if (q->closed()) {
                        if (q->size() == 0)
                            return;
                    } else {
                        *earlyFalse += clk::now() - start < 1ms;
                    }
                }
            });
        std::vector<std::thread> feeding;
        for (int p = 0; p < producers; ++p)
            feeding.emplace_back([=] {
                for (int k = 0; k < perProducer; ++k) {
                    q->enQ(p * perProducer + k);
                    // Busy, not asleep: a sleep would round up to the timer's slack.
                    for (const clk::time_point until = clk::now() + pause; clk::now() < until;) {
                    }
                }
            });
        for (std::thread& t : feeding) t.join();
        q->close();
        for (std::thread& t : threads) t.join();
    });
    ASSERT_TRUE(finished) << "a consumer never returned: a wake-up or the close was lost";

    const int total = perProducer * producers;
    std::vector<std::uint8_t> seen(total, 0);
    int duplicates = 0, outOfOrder = 0, outOfRange = 0;
    for (const std::vector<int>& mine : *received) {
        std::vector<int> lastFrom(producers, -1);
        for (int v : mine) {
            if (v < 0 || v >= total) {
                ++outOfRange;
                continue;
            }
            duplicates += seen[v]++ != 0;
            outOfOrder += v <= lastFrom[v / perProducer];
            lastFrom[v / perProducer] = v;
        }
    }
    int missing = 0;
    for (std::uint8_t s : seen) missing += s == 0;
    EXPECT_EQ(*earlyFalse, 0) << "waitDeQ returned false on an open queue before its time-out";
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(outOfOrder, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WaitQueueStress,
                         ::testing::Values(stressShape{1, 1, 0us}, stressShape{3, 4, 0us},
                                           stressShape{4, 2, 0us}, stressShape{1, 2, 1000us},
                                           stressShape{2, 4, 700us}),
                         [](const ::testing::TestParamInfo<stressShape>& info) {
                             return stressName(info.param);
                         });

// close and enQ racing consumers that are about to sleep, over many rounds:
// every consumer must return, and every value whose enQ did not raise must be
// delivered.
TEST(WaitQueueCloseRace, loses_no_sleeper_and_no_value) {
    constexpr int rounds = testing_support::loopItems(2000);
    auto lost = std::make_shared<std::atomic<int>>(0);
    const bool finished = finishesWithin(runLimit, [lost] {
        for (int round = 0; round < rounds; ++round) {
            waitqueue<int> q;
            std::atomic<int> delivered{0};
            std::thread consumers[2];
            for (std::thread& t : consumers)
                t = std::thread([&q, &delivered] {
                    int v;
                    while (q.waitDeQ(v)) ++delivered;
                });
            int accepted = 0;
            std::thread producer([&q, &accepted] {
                for (int i = 0; i < 3; ++i) {
                    try {
                        q.enQ(i);
                        ++accepted;
                    } catch (const queueclosed&) {
                    }
                }
            });
            // Vary the moment of the close, from at once to a little later.
            for (int spin = 0; spin < round % 64 * 20; ++spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            q.close();
            producer.join();
            for (std::thread& t : consumers) t.join();
            *lost += accepted - delivered;
        }
    });
    ASSERT_TRUE(finished) << "a consumer slept through a close";
    EXPECT_EQ(*lost, 0);
}

// Drainers wait while producers and a consumer race: each wait ends done,
// none sleeping through the take that drained the queue (its bounded wait
// would time out); every value is taken; a wait after close gives closed.
TEST(WaitQueueDrain, drainers_racing_producers_and_a_consumer_wake_at_each_drain) {
    constexpr int rounds = testing_support::loopItems(200);
    const bool finished = finishesWithin(runLimit, [] {
        for (int round = 0; round < rounds; ++round) {
            waitqueue<int> q(4);
            std::atomic<int> put{0}, taken{0}, timedOut{0};
            std::atomic<bool> producing{true};
            std::thread consumer([&] {
                int v;
                while (q.waitDeQ(v)) ++taken;
            });
            std::thread drainers[2];
            for (std::thread& t : drainers)
                t = std::thread([&] {
                    while (producing) {
                        const queuestatus status = q.waitDrained(clk::now() + 10s, stoptoken{});
                        if (status != queuestatus::done)
                            ++timedOut;
                    }
                });
            std::thread producers[2];
            for (std::thread& t : producers)
                t = std::thread([&] {
                    for (int i = 0; i < 50; ++i) {
                        q.enQ(i);
                        ++put;
                    }
                });
            for (std::thread& t : producers) t.join();
            producing = false;
            EXPECT_EQ(q.waitDrained(10s), queuestatus::done);
            for (std::thread& t : drainers) t.join();
            q.close();
            consumer.join();
            EXPECT_EQ(q.waitDrained(), queuestatus::closed);
            EXPECT_EQ(taken.load(), put.load());
            EXPECT_EQ(timedOut.load(), 0) << "a drainer slept through the take that drained the queue";
        }
    });
    ASSERT_TRUE(finished) << "a drainer slept through a drain";
}

// A lock that makes the threads that ask for it wait a while before they take
// it, so that an enQ is under way, not yet holding the queue's lock, while
// close runs.
struct hesitantLock {
    void lock() {
        if (hesitates) {
            hesitating = true;
            std::this_thread::sleep_for(50ms);
        }
        m.lock();
    }
    void unlock() { m.unlock(); }
    static inline thread_local bool hesitates = false;
    static inline std::atomic<bool> hesitating{false};  // a hesitant thread is on its way to the lock
    std::mutex m;
};

TEST(WaitQueueCloseRace, close_waits_out_an_enQ_under_way) {
    auto q = std::make_shared<waitqueue<int, hesitantLock>>();
    auto delivered = std::make_shared<std::atomic<int>>(0);
    auto accepted = std::make_shared<std::atomic<int>>(0);
    const bool finished = finishesWithin(runLimit, [=] {
        std::thread consumer([=] {
            int v;
            while (q->waitDeQ(v)) ++*delivered;
        });
        std::thread producer([=] {
            hesitantLock::hesitates = true;
            try {
                q->enQ(1);
                ++*accepted;
            } catch (const queueclosed&) {
            }
        });
        while (!hesitantLock::hesitating) std::this_thread::yield();
        q->close();  // the producer is on its way to the lock
        producer.join();
        consumer.join();
    });
    ASSERT_TRUE(finished) << "a consumer slept through a close";
    EXPECT_EQ(*delivered, *accepted) << "close let a consumer give up before an accepted value arrived";
}

// A queue of slow elements and an enQ kept inside it for a known time. The
// threads share it by shared_ptr, so that a failed bounded run leaves it alive
// under the threads still running.
struct overlap {
    waitqueue<slow> q;
    std::atomic<int> enQsReturned{0};
    std::atomic<int> enQsRefused{0};
    std::chrono::nanoseconds closeWall{0};
    std::chrono::nanoseconds closeCpu{0};
};

constexpr auto slowCopy = 500ms;

// Starts an enQ of v whose copy takes `copying`, on a thread of its own.
std::thread enQOnItsOwnThread(std::shared_ptr<overlap> o, int v, std::chrono::milliseconds copying) {
    return std::thread([o, v, copying] {
        slow::delay = copying;
        try {
            o->q.enQ(slow(v));
            ++o->enQsReturned;
        } catch (const queueclosed&) {
            ++o->enQsRefused;
        }
    });
}

void untilACopyIsUnderWay() {
    while (slow::dawdling() == 0) std::this_thread::sleep_for(1ms);
}

// Closes o's queue on this thread, measuring how long that took and how much
// processor time it used.
void measuredClose(overlap& o) {
    const clk::time_point start = clk::now();
    const std::chrono::nanoseconds cpuBefore = testing_support::threadCpuTime();
    o.q.close();
    o.closeCpu = testing_support::threadCpuTime() - cpuBefore;
    o.closeWall = clk::now() - start;
}

std::string inMs(std::chrono::nanoseconds t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()) + " ms";
}

// Every close, not just the first, returns only once the queue is closed and
// every enQ that overlapped it has finished: a program that closes and then
// drains must find the value of an enQ that did not raise.
TEST(WaitQueueCloseOverlap, a_second_close_returns_only_once_the_overlapping_enQ_has_finished) {
    auto o = std::make_shared<overlap>();
    auto stillCopying = std::make_shared<std::atomic<bool>>(true);
    auto found = std::make_shared<std::atomic<bool>>(false);
    const bool finished = finishesWithin(runLimit, [=] {
        std::thread producer = enQOnItsOwnThread(o, 1, slowCopy);
        untilACopyIsUnderWay();
        std::thread firstCloser([o] { o->q.close(); });
        std::this_thread::sleep_for(50ms);
        measuredClose(*o);
        *stillCopying = slow::dawdling() != 0;
        slow out;
        *found = o->q.tryDeQ(out) && out.value() == 1;
        firstCloser.join();
        producer.join();
    });
    ASSERT_TRUE(finished) << "a close or the enQ never returned";
    EXPECT_FALSE(*stillCopying) << "the second close returned after " << inMs(o->closeWall)
                                << " while the overlapping enQ was still copying its value";
    EXPECT_TRUE(*found) << "the value of the overlapping enQ was not there to take once close returned";
    EXPECT_EQ(o->enQsReturned, 1) << "the enQ was past its check, yet it did not queue its value";
}

// close waits out an overlapping enQ asleep, as every other wait here does.
struct closeOverlapCase {
    const char* name;
    // Starts the threads that keep an enQ under way, returning once it is.
    std::function<std::vector<std::thread>(const std::shared_ptr<overlap>&)> start;
};

void PrintTo(const closeOverlapCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueCloseWhileEnQ : public ::testing::TestWithParam<closeOverlapCase> {};

TEST_P(WaitQueueCloseWhileEnQ, sleeps_until_the_enQ_has_finished) {
    auto o = std::make_shared<overlap>();
    const bool finished = finishesWithin(runLimit, [o, start = GetParam().start] {
        std::vector<std::thread> threads = start(o);
        measuredClose(*o);
        for (std::thread& t : threads) t.join();
    });
    ASSERT_TRUE(finished) << "close or the enQ never returned";
    EXPECT_EQ(o->enQsReturned + o->enQsRefused, 1);
    // Spinning would use about all of the 500 ms; Windows counts in 15.6 ms ticks.
    EXPECT_TRUE(o->closeCpu < 60ms) << "close used " << inMs(o->closeCpu) << " of processor time in "
                                    << inMs(o->closeWall);
}

INSTANTIATE_TEST_SUITE_P(
    Overlaps, WaitQueueCloseWhileEnQ,
    ::testing::Values(closeOverlapCase{"an_enQ_copying_its_value",
                                       [](const std::shared_ptr<overlap>& o) {
                                           std::vector<std::thread> threads;
                                           threads.push_back(enQOnItsOwnThread(o, 1, slowCopy));
                                           untilACopyIsUnderWay();
                                           return threads;
                                       }},
                      // A take holds the queue's lock while its assignment dawdles,
                      // and the enQ waits for the lock.
                      closeOverlapCase{"an_enQ_waiting_for_the_lock_behind_a_slow_take",
                                       [](const std::shared_ptr<overlap>& o) {
                                           o->q.enQ(slow(1));
                                           std::vector<std::thread> threads;
                                           threads.emplace_back([o] {
                                               slow::delay = slowCopy;
                                               slow out;
                                               EXPECT_TRUE(o->q.tryDeQ(out));
                                           });
                                           untilACopyIsUnderWay();
                                           threads.push_back(enQOnItsOwnThread(o, 2, 0ms));
                                           std::this_thread::sleep_for(50ms);  // into its wait for the lock
                                           return threads;
                                       }}),
    testing_support::caseName());

}  // namespace
