// waitqueue with a capacity: producers that sleep while it is full, time-outs
// and deadlines on both sides, batches that fit whole or wait, and memory that
// is reserved once and given back. Every wait is bounded: a lost wake-up fails
// a test instead of hanging it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "queue/waitqueue.h"
#include "support/allocation_hooks.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/countinglock.h"
#include "support/cputime.h"
#include "support/loops.h"
#include "support/tracked.h"

namespace {

using testing_support::countingLock;

using namespace std::chrono_literals;
using testing_support::finishesWithin;
using testing_support::tracked;
using clk = std::chrono::steady_clock;

// Upper bound for a wait that is expected to end, passed to finishesWithin or polled against. It
// is far above what a passing run needs, so that a slow machine does not fail a test while a lost
// wake-up still does.
constexpr auto runLimit = 60s;

// The bulk takes must never take a T for their output iterator.
template <typename Q, typename... Args>
using waitDeQCall = decltype(std::declval<Q&>().waitDeQ(std::declval<Args>()...));
// Fallback for argument lists that do not compile. Void is a slot for the specialisation to match
// on, so each use must pass void there explicitly.
template <typename Q, typename Void, typename... Args>
constexpr bool callable = false;
// std::void_t turns into void when the call is well-formed, which makes this the more specialised
// match. When the call is ill-formed, substitution fails quietly and the fallback's false is what
// remains.
template <typename Q, typename... Args>
constexpr bool callable<Q, std::void_t<waitDeQCall<Q, Args...>>, Args...> = true;
static_assert(!callable<waitqueue<int>, void, int&, int>,
              "waitDeQ(v, 5) with an int v compiled as a bulk take");
// The counterpart that must compile: a pointer is an iterator. Without it, the refusal above would
// also hold if callable were false for whatever it is given.
static_assert(callable<waitqueue<int>, void, int*, int>);
// A deadline with a floating-point count is refused rather than rounded one
// way or the other: the caller converts it (std::chrono::ceil).
static_assert(
    !callable<waitqueue<int>, void, int&, std::chrono::time_point<clk, std::chrono::duration<double>>>,
    "a floating-point deadline compiled");
// Whole seconds are coarser than the clock's own tick but have an integer count, so the deadline
// keeps its exact meaning and is accepted.
static_assert(callable<waitqueue<int>, void, int&, std::chrono::time_point<clk, std::chrono::seconds>>);
// A back_insert_iterator can be written to but has no usable value type, so the bulk form may not
// depend on one. This also pins the form with a relative time-out.
static_assert(
    callable<waitqueue<int>, void, std::back_insert_iterator<std::vector<int>>, int, std::chrono::seconds>);

// A queue made without a capacity reports the largest int. Zero and negative capacities are
// refused in the constructor, since a queue with no room could never accept a value.
TEST(WaitQueueBounded, capacity_is_what_it_was_made_with_and_must_be_positive) {
    EXPECT_EQ(waitqueue<int>().capacity(), std::numeric_limits<int>::max());
    EXPECT_EQ(waitqueue<int>(1).capacity(), 1);
    EXPECT_EQ(waitqueue<int>(1024).capacity(), 1024);
    EXPECT_THROW(waitqueue<int>(0), std::invalid_argument);
    EXPECT_THROW(waitqueue<int>(-5), std::invalid_argument);
}

// A move-only type makes a wrongly consumed argument visible: a unique_ptr that has been moved
// from is null.
TEST(WaitQueueBounded, tryEnQ_fills_to_the_capacity_and_then_refuses_leaving_v_untouched) {
    waitqueue<std::unique_ptr<int>> q(2);
    EXPECT_TRUE(q.tryEnQ(std::make_unique<int>(1)));
    EXPECT_TRUE(q.tryEnQ(std::make_unique<int>(2)));
    auto third = std::make_unique<int>(3);
    // std::move is just a cast; third becomes null only if the queue really moves from it. That is
    // why the same pointer can be offered again in the calls below.
    EXPECT_FALSE(q.tryEnQ(std::move(third)));
    ASSERT_NE(third, nullptr) << "a refused value was moved from";
    // A zero time-out, a negative one and a deadline in the past each come down to a single
    // attempt, and none of them may consume the value when it fails.
    EXPECT_FALSE(q.waitEnQ(std::move(third), 0ms));
    EXPECT_FALSE(q.waitEnQ(std::move(third), -1s));
    EXPECT_FALSE(q.waitEnQ(std::move(third), clk::now() - 1s));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(q.size(), 2);
    std::unique_ptr<int> out;
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(*out, 1);
    EXPECT_TRUE(q.tryEnQ(std::move(third)));
    // The queue holds 2 and 3 here, so it is full as well as closed. The closed state must win:
    // tryEnQ raises instead of returning false.
    q.close();
    EXPECT_THROW(q.tryEnQ(std::make_unique<int>(4)), queueclosed);
}

// A producer blocked on a full queue, and what ends its wait.
struct unblockCase {
    const char* name;
    bool byClose;  // else by a take
};

// GoogleTest finds this overload through the argument's namespace and prints the case by name in
// its messages, instead of dumping the bytes of the struct.
void PrintTo(const unblockCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueFullProducer : public ::testing::TestWithParam<unblockCase> {};

// The producer blocks in enQ on a full queue of one, then a take or a close must end its wait.
// What the thread touches is held by shared_ptr and captured by value, so it stays alive even if
// the thread has to be detached.
TEST_P(WaitQueueFullProducer, sleeps_without_processor_time_until_woken) {
    auto q = std::make_shared<waitqueue<int>>(1);
    q->enQ(1);
    // Zero means still waiting, which is what the polling loop below looks for.
    auto outcome = std::make_shared<std::atomic<int>>(0);  // 1 queued, 2 raised queueclosed
    // Not atomic, and written after outcome is set. It may be read only after join, which orders
    // the write before the read.
    auto used = std::make_shared<std::chrono::nanoseconds>(0);
    std::thread producer([=] {
        // Processor time has to be read on the producer's own thread, before and after the wait;
        // the main thread's clock would say nothing about it.
        const auto before = testing_support::threadCpuTime();
        try {
            q->enQ(2);
            *outcome = 1;
        } catch (const queueclosed&) {
            *outcome = 2;
        }
        *used = testing_support::threadCpuTime() - before;
    });
    // Long enough for the producer to fall asleep, and for one that spins to use up about 300 ms
    // of processor time, well over the 60 ms allowed below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*outcome, 0) << "enQ returned on a full queue";
    int out = 0;
    if (GetParam().byClose)
        q->close();
    else
        ASSERT_TRUE(q->tryDeQ(out));
    // Polled against a limit instead of joined at once, because join would hang for ever if the
    // wake-up were lost.
    const clk::time_point deadline = clk::now() + runLimit;
    while (*outcome == 0 && clk::now() < deadline) std::this_thread::sleep_for(1ms);
    if (*outcome == 0) {
        // Destroying a std::thread that is still joinable ends the whole program, so the stuck
        // thread is let go before the test returns.
        producer.detach();
        FAIL() << "the sleeping producer was not woken";
    }
    producer.join();
    EXPECT_LT(*used, 60ms) << "the producer used processor time while it waited";
    if (GetParam().byClose) {
        EXPECT_EQ(*outcome, 2);
        // The one value left is the 1 queued at the start; the producer's 2 must not slip in on
        // its way out.
        EXPECT_EQ(q->size(), 1) << "close let a waiting producer queue";
    } else {
        EXPECT_EQ(*outcome, 1);
        // The first take removed the 1, so the value found now must be the producer's.
        ASSERT_TRUE(q->tryDeQ(out));
        EXPECT_EQ(out, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Wakes, WaitQueueFullProducer,
                         ::testing::Values(unblockCase{"on_a_take", false}, unblockCase{"on_close", true}),
                         testing_support::caseName());

// A deadline that has already passed only tries: one hold of the lock, and
// neither a place among the sleepers nor a sleep (which is a system call).
struct passedCase {
    const char* name;
    // Chosen so that the call cannot succeed: a put needs a full queue to be refused, a take an
    // empty one.
    bool full;                                                                // else empty
    // The bool forms are mapped to 1 or 0 so that one expectation, a result of 0, serves the
    // single and the bulk forms alike.
    std::function<int(waitqueue<int, countingLock>&, clk::time_point)> call;  // what it got or queued
};

void PrintTo(const passedCase& c, std::ostream* os) { *os << c.name; }

class WaitQueuePassedDeadline : public ::testing::TestWithParam<passedCase> {};

TEST_P(WaitQueuePassedDeadline, only_tries_in_one_hold_of_the_lock) {
    // Three ages of deadline. Zero gives the time read just before the call, so a deadline equal
    // to now counts as passed. An hour is the plain case. The last lands close to the lowest time
    // the clock can represent, where careless arithmetic would overflow.
    for (const clk::duration ago :
         {clk::duration::zero(), clk::duration(std::chrono::hours(1)), clk::time_point::max() - clk::now()}) {
        waitqueue<int, countingLock> q(1);
        if (GetParam().full)
            q.enQ(1);
        const clk::time_point deadline = clk::now() - ago;
        // Read after the enQ that fills the queue, and compared before q.size() is called, so that
        // the difference covers the tested call alone.
        const int before = countingLock::holds;
        EXPECT_EQ(GetParam().call(q, deadline), 0);
        EXPECT_EQ(countingLock::holds - before, 1) << "deadline " << ago.count() << " ticks ago";
        EXPECT_EQ(q.size(), GetParam().full ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, WaitQueuePassedDeadline,
                         ::testing::Values(passedCase{"waitEnQ_copy", true,
                                                      [](waitqueue<int, countingLock>& q, clk::time_point d) {
                                                          // A const lvalue cannot be moved from, so this
                                                          // reaches the copying form; the literal in the next
                                                          // case reaches the moving one.
                                                          const int v = 2;
                                                          return q.waitEnQ(v, d) ? 1 : 0;
                                                      }},
                                           passedCase{"waitEnQ_move", true,
                                                      [](waitqueue<int, countingLock>& q, clk::time_point d) {
                                                          return q.waitEnQ(2, d) ? 1 : 0;
                                                      }},
                                           passedCase{"waitDeQ", false,
                                                      [](waitqueue<int, countingLock>& q, clk::time_point d) {
                                                          int out = 0;
                                                          return q.waitDeQ(out, d) ? 1 : 0;
                                                      }},
                                           passedCase{"bulk_waitDeQ", false,
                                                      [](waitqueue<int, countingLock>& q, clk::time_point d) {
                                                          int out[4];
                                                          // The bulk form already returns a count, so it needs
                                                          // no mapping.
                                                          return q.waitDeQ(out, 4, d);
                                                      }}),
                         [](const ::testing::TestParamInfo<passedCase>& info) {
                             return std::string(info.param.name);
                         });

// Each way of waiting for room with a limit, on a queue that stays full.
struct limitCase {
    const char* name;
    // Either the time-out itself or, with asDeadline, an offset from the start of the test. It may
    // be negative, which for a deadline means already passed.
    std::chrono::milliseconds wait;
    bool asDeadline;
};

void PrintTo(const limitCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueFullTimeout : public ::testing::TestWithParam<limitCase> {};

// The queue of one is full and nobody takes from it, so each call can end only through its limit.
TEST_P(WaitQueueFullTimeout, gives_up_on_time_with_v_untouched) {
    const limitCase c = GetParam();
    waitqueue<std::string> q(1);
    q.enQ("first");
    std::string v = "second";
    // Taken before the call and also used to build the deadline, so the time measured can be
    // compared with c.wait in both forms.
    const clk::time_point start = clk::now();
    const bool queued =
        c.asDeadline ? q.waitEnQ(std::move(v), start + c.wait) : q.waitEnQ(std::move(v), c.wait);
    const auto elapsed = clk::now() - start;
    EXPECT_FALSE(queued);
    EXPECT_EQ(v, "second");
    // A negative wait is treated as zero. With -20 ms the call must take from 0 ms to under 1 s;
    // with 50 ms, from 50 ms to under 1050 ms.
    EXPECT_GE(elapsed, std::max(c.wait, 0ms));
    EXPECT_LT(elapsed, std::max(c.wait, 0ms) + 1s) << "the wait overran its time-out";
    EXPECT_EQ(q.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, WaitQueueFullTimeout,
                         ::testing::Values(limitCase{"zero", 0ms, false}, limitCase{"negative", -20ms, false},
                                           limitCase{"one_ms", 1ms, false},
                                           limitCase{"fifty_ms", 50ms, false},
                                           limitCase{"deadline_passed", -20ms, true},
                                           limitCase{"deadline_now", 0ms, true},
                                           limitCase{"deadline_in_fifty_ms", 50ms, true}),
                         testing_support::caseName());

// A time-out that is not a number only tries, in each form that takes one,
// under C++17's and C++20's comparisons of durations alike: it never waits
// for ever on a garbage value.
TEST(WaitQueueBounded, a_not_a_number_time_out_only_tries_in_every_form) {
    // A NaN compares false with everything, so a test such as "time-out <= 0" does not catch it
    // and the wait would go on as if time were left.
    const std::chrono::duration<double> nan(std::numeric_limits<double>::quiet_NaN());
    // The starting values are the opposite of what is expected, so a result that was never written
    // cannot pass for a right one.
    struct results {
        waitqueue<std::string> q{1};
        bool took = true, put = true;
        int bulk = -1;
    };
    // Shared with the callable, so the queue and the results outlive this test if a call is still
    // waiting when the limit runs out.
    auto r = std::make_shared<results>();
    const bool finished = finishesWithin(runLimit, [r, nan] {
        std::string out, batch[2];
        // The order matters. Both takes run on the empty queue and the put runs once "first" has
        // filled it, so each call would have to wait if its time-out allowed it.
        r->took = r->q.waitDeQ(out, nan);
        r->bulk = r->q.waitDeQ(batch, 2, nan);
        r->q.enQ("first");
        r->put = r->q.waitEnQ(std::string("second"), nan);
    });
    ASSERT_TRUE(finished) << "a not-a-number time-out waited";
    EXPECT_FALSE(r->took);
    EXPECT_EQ(r->bulk, 0);
    EXPECT_FALSE(r->put);
    EXPECT_EQ(r->q.size(), 1);
}

// The bulk take's and waitEnQ's time-outs (waitDeQ's are in the time-out
// table): unsigned counts above the largest signed one are long time-outs, not
// negative ones, an exasecond is beyond the clock's range, and a count wider
// than uintmax_t is not cut to it; each wait must still be waiting when it is
// ended by close.
struct longWaitCase {
    const char* name;
    // The result is ignored by the test; what counts is that the call has not returned before the
    // close.
    std::function<bool(waitqueue<int>&)> wait;  // on a full queue of capacity 1 for waitEnQ, else empty
    bool full;
};

void PrintTo(const longWaitCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueLongCountTimeout : public ::testing::TestWithParam<longWaitCase> {};

TEST_P(WaitQueueLongCountTimeout, waits_until_closed) {
    const longWaitCase c = GetParam();
    // Leaked: a wait that does not end on close leaves its thread using it.
    auto* q = new waitqueue<int>(1);
    if (c.full)
        q->enQ(0);
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // A waiting take ends on close by returning, a waiting put by raising queueclosed. Both paths
    // must set the flag, and an exception that left the thread would end the program.
    std::thread waiter([q, c, returned] {
        try {
            c.wait(*q);
        } catch (const queueclosed&) {
        }
        returned->store(true);
    });
    // A count misread as negative or cut to zero makes the call return at once, so 50 ms is enough
    // to expose it. The shortest time-out in the table is 18 s, so a correct wait cannot end by
    // itself here.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned->load()) << "a long unsigned time-out ended at once";
    q->close();
    const clk::time_point limit = clk::now() + 5s;
    while (!returned->load() && clk::now() < limit) std::this_thread::sleep_for(1ms);
    if (!returned->load()) {
        waiter.detach();
        FAIL() << "the wait did not end on close";
    }
    waiter.join();
    // Reached only after join, when the waiter can no longer touch the queue.
    delete q;
}

// 2^64 - 1 attoseconds is 18 s, inside the clock's range.
using ullAtto = std::chrono::duration<unsigned long long, std::atto>;
using exaseconds = std::chrono::duration<long long, std::exa>;
#ifdef __SIZEOF_INT128__
// 2^64 picoseconds is 213 days; cut to 64 bits, it is none.
__extension__ using int128Pico = std::chrono::duration<__int128, std::pico>;
// The shift is done in 128 bits, since shifting a plain int by 64 is undefined. __extension__
// keeps pedantic builds from warning about the non-standard type.
__extension__ constexpr __int128 twoTo64 = static_cast<__int128>(1) << 64;
#endif
// Converted to a signed 64-bit count this would be -1, a time-out that looks already over.
constexpr unsigned long long ullMax = std::numeric_limits<unsigned long long>::max();

// Cases come in pairs with the same time-out: a bulk take on an empty queue and a waitEnQ on a
// full one, so that both kinds of wait are held to the same conversion of the count.
const std::vector<longWaitCase> longWaits = {
    longWaitCase{"bulk_waitDeQ_atto_max",
                 [](waitqueue<int>& q) {
                     int v[2];
                     return q.waitDeQ(v, 2, ullAtto(ullMax)) > 0;
                 },
                 false},
    longWaitCase{"waitEnQ_atto_max", [](waitqueue<int>& q) { return q.waitEnQ(1, ullAtto(ullMax)); }, true},
    longWaitCase{"bulk_waitDeQ_an_exasecond",
                 [](waitqueue<int>& q) {
                     int v[2];
                     return q.waitDeQ(v, 2, exaseconds(1)) > 0;
                 },
                 false},
    longWaitCase{"waitEnQ_an_exasecond", [](waitqueue<int>& q) { return q.waitEnQ(1, exaseconds(1)); }, true},
#ifdef __SIZEOF_INT128__
    longWaitCase{"bulk_waitDeQ_int128_pico_2_to_64",
                 [](waitqueue<int>& q) {
                     int v[2];
                     return q.waitDeQ(v, 2, int128Pico(twoTo64)) > 0;
                 },
                 false},
    longWaitCase{"waitEnQ_int128_pico_2_to_64",
                 [](waitqueue<int>& q) { return q.waitEnQ(1, int128Pico(twoTo64)); }, true},
#endif
};

INSTANTIATE_TEST_SUITE_P(Counts, WaitQueueLongCountTimeout, ::testing::ValuesIn(longWaits),
                         testing_support::caseName());

TEST(WaitQueueBounded, a_deadline_consumer_gets_a_value_that_arrives_before_it) {
    waitqueue<int> q(4);
    std::thread producer([&q] {
        std::this_thread::sleep_for(30ms);
        q.enQ(7);
    });
    int out = 0;
    // The value comes after about 30 ms against a limit of 30 s, so a true result shows that the
    // arrival ended the wait and not the deadline.
    const bool got = q.waitDeQ(out, clk::now() + 30s);
    // Joined before the ASSERT, which returns from the test on failure and would otherwise destroy
    // a joinable thread.
    producer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(out, 7);
    EXPECT_FALSE(q.waitDeQ(out, clk::now() + 20ms));
}

TEST(WaitQueueBounded, a_range_fits_whole_or_waits_and_a_longer_one_is_refused) {
    waitqueue<int> q(4);
    const std::vector<int> five{1, 2, 3, 4, 5}, three{1, 2, 3};
    // Five values can never fit into four places, so waiting would never end; the call raises
    // instead and must leave nothing behind.
    EXPECT_THROW(q.enQ(five.begin(), five.end()), std::length_error);
    EXPECT_EQ(q.size(), 0);
    q.enQ(three.begin(), three.end());
    std::atomic<bool> done{false};
    std::thread producer([&] {
        q.enQ(three.begin(), three.end());  // room for one: waits for three
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done) << "a range was queued in part or beyond the capacity";
    EXPECT_EQ(q.size(), 3);
    int out[2];
    // Room goes from one to three, exactly what the waiting range needs. The queue then holds the
    // one value left plus three, which is the size of 4 checked below.
    EXPECT_EQ(q.deQ(out, 2), 2);
    const bool finished = finishesWithin(runLimit, [&] {
        while (!done) std::this_thread::yield();
    });
    if (!finished) {
        producer.detach();
        FAIL() << "a range producer was not woken when its room came";
    }
    producer.join();
    EXPECT_EQ(q.size(), 4);
    q.close();
    // The empty range needs no room, yet a closed queue still refuses it: the closed state is
    // looked at even when there is nothing to queue.
    EXPECT_THROW(q.enQ(three.begin(), three.begin()), queueclosed);
}

// An empty range needs no room: it returns at once on a full queue, also when
// a producer waits in line for room there, and queues nothing.
TEST(WaitQueueBounded, an_empty_range_on_a_full_queue_returns_at_once) {
    auto q = std::make_shared<waitqueue<int>>(1);
    q->enQ(1);
    const std::vector<int> none;
    EXPECT_TRUE(finishesWithin(runLimit, [q, none] { q->enQ(none.begin(), none.end()); }))
        << "an empty range waited for room on a full queue";
    std::thread waiting([q] { q->enQ(2); });
    std::this_thread::sleep_for(50ms);  // long enough for the producer to join the line
    EXPECT_TRUE(finishesWithin(runLimit, [q, none] { q->enQ(none.begin(), none.end()); }))
        << "an empty range waited behind a producer in line";
    // Still the first value alone: the empty ranges added nothing, and the producer of 2 is
    // waiting.
    EXPECT_EQ(q->size(), 1);
    int out = 0;
    // Frees the single place, which the waiting producer then fills.
    EXPECT_TRUE(q->waitDeQ(out, runLimit));
    EXPECT_EQ(out, 1);
    // The join makes sure that enQ(2) has finished; the tryDeQ that follows does not wait and
    // could otherwise find the queue empty.
    waiting.join();
    EXPECT_TRUE(q->tryDeQ(out));
    EXPECT_EQ(out, 2);
}

// Taking k values wakes up to k producers: one bulk take frees four waiting ones.
TEST(WaitQueueBounded, a_bulk_take_wakes_as_many_producers_as_it_took) {
    auto q = std::make_shared<waitqueue<int>>(4);
    // Fills the queue, so that each of the four producers below has to sleep.
    for (int i = 0; i < 4; ++i) q->enQ(i);
    auto queued = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([=] {
            q->enQ(10 + p);
            ++*queued;
        });
    std::this_thread::sleep_for(100ms);  // long enough for all four to be asleep
    EXPECT_EQ(*queued, 0);
    std::vector<int> out;
    // This is the one take in the test. If it woke a single producer, the other three would sleep
    // on beside free places, as no later take would come to wake them.
    EXPECT_EQ(q->deQ(std::back_inserter(out), 4), 4);
    const bool finished = finishesWithin(runLimit, [=] {
        while (*queued < 4) std::this_thread::sleep_for(1ms);
    });
    if (!finished) {
        for (std::thread& t : producers) t.detach();
        FAIL() << "only " << *queued << " of 4 waiting producers were woken by a take of 4";
    }
    for (std::thread& t : producers) t.join();
    // The take must return the oldest values in order. The producers' own values, 10 to 13, may go
    // in in any order, so just their number is checked.
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(q->size(), 4);
}

TEST(WaitQueueBounded, bulk_takes_wait_for_a_value_and_end_on_close) {
    waitqueue<int> q(8);
    int out[8];
    // Asking for no values is satisfied at once, even on an empty queue and without a time limit.
    EXPECT_EQ(q.waitDeQ(out, 0), 0);
    EXPECT_EQ(q.waitDeQ(out, 8, 10ms), 0);
    EXPECT_EQ(q.waitDeQ(out, 8, clk::now() + 10ms), 0);
    std::thread producer([&q] {
        // Gives the untimed take below time to fall asleep before the range arrives; the second
        // pause does the same for the take that the close must end.
        std::this_thread::sleep_for(30ms);
        const int two[] = {5, 6};
        q.enQ(two, two + 2);
        std::this_thread::sleep_for(30ms);
        q.close();
    });
    // Eight were asked for and two came: a bulk take returns what is there instead of waiting to
    // fill its count, but must not wake between the two values of one range.
    EXPECT_EQ(q.waitDeQ(out, 8), 2) << "a range was seen in part";
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 6);
    EXPECT_EQ(q.waitDeQ(out, 8), 0) << "a bulk take returned before the close, or took something";
    producer.join();
}

// A T whose copy raises on a full-to-the-brim queue: the room it did not take
// is still there, and the value a consumer could not take is still there.
TEST(WaitQueueBounded, a_raising_copy_leaves_both_counts_exact) {
    waitqueue<tracked> q(2);
    // Counted while the queue is empty, as the base for the leak check at the end.
    const int liveBefore = tracked::live();
    q.enQ(tracked(1));
    {
        // Copies raise while this object is in scope. The block ends before the calls that must
        // succeed.
        tracked::failingCopies failing;
        EXPECT_THROW(q.enQ(tracked(2)), testing_support::copyFailure);
        // The elements are built in place from the temporaries, without a copy, so the array
        // itself can be made while copies raise.
        const tracked range[] = {tracked(3), tracked(4)};
        // Just the first element is offered. One place is free beside the stored 1, so the call
        // gets as far as the copy; had the failed enQ above kept that place, this one would find
        // no room and wait.
        EXPECT_THROW(q.enQ(range, range + 1), testing_support::copyFailure);
        tracked out;
        EXPECT_THROW(q.tryDeQ(out), testing_support::copyFailure);
    }
    EXPECT_EQ(q.size(), 1);
    EXPECT_TRUE(q.tryEnQ(tracked(5))) << "a raising enQ kept the room it did not use";
    EXPECT_FALSE(q.tryEnQ(tracked(6))) << "a raising enQ left more room than there is";
    tracked out;
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out.value(), 1);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out.value(), 5);
    EXPECT_FALSE(q.tryDeQ(out));
    q.trimPool(0);
    // The extra one is the local out, which is still alive. trimPool(0) comes first, so the count
    // is taken with the spare storage given back as well.
    EXPECT_EQ(tracked::live(), liveBefore + 1) << "a value outlived the queue's hold of it";
}

TEST(WaitQueueBounded, after_reserving_its_capacity_it_never_calls_the_allocator) {
    constexpr int capacity = 1024;
    waitqueue<int> q(capacity);
    q.reserve(capacity);
    // Being constexpr, it can be read inside the consumer's lambda without being captured.
    constexpr int items = testing_support::loopItems(100000);
    std::atomic<bool> go{false};
    std::thread consumer([&q, &go] {
        while (!go) std::this_thread::yield();
        int v;
        for (int i = 0; i < items; ++i) q.waitDeQ(v);
    });
    // Counted from here: the thread's own start has allocated by now.
    const long before = testing_support::allocationCount();
    go = true;
    // Many more values than places: the producer sleeps whenever 1024 are waiting, so the reserved
    // storage has to be reused over and over.
    for (int i = 0; i < items; ++i) q.enQ(i);
    consumer.join();
    // Read after the join, so the consumer's takes are covered as well as the producer's puts.
    EXPECT_EQ(testing_support::allocationCount() - before, 0)
        << "the queue called the allocator after reserve";
    EXPECT_EQ(q.size(), 0);
}

TEST(WaitQueueBounded, trimPool_gives_back_what_a_burst_left) {
    // Made without a capacity, so the burst below can be queued by a single thread without waiting
    // for room.
    waitqueue<int> q;
    EXPECT_THROW(q.trimPool(-1), std::invalid_argument);
    const long releasedBefore = testing_support::releaseCount();
    for (int i = 0; i < 100000; ++i) q.enQ(i);
    int v;
    while (q.tryDeQ(v)) {
    }
    // Keeps nothing spare. The result is counted in values, not blocks, and may exceed the burst
    // because storage comes in whole blocks.
    const int given = q.trimPool(0);
    EXPECT_GE(given, 100000);
    // "Greater than n - 1" means at least n releases, n being the number of full blocks in the
    // burst. If a block held 64 values, n would be 100000 / 64 = 1562.
    EXPECT_GT(testing_support::releaseCount() - releasedBefore, 100000 / blockstore<int>::blockValues - 1);
    EXPECT_EQ(q.trimPool(0), 0);
    q.enQ(1);  // still works with no storage left
    EXPECT_TRUE(q.tryDeQ(v));
    EXPECT_EQ(v, 1);
}

// Two range producers that together want more room than there is: neither may
// hold part of it and wait for the rest.
TEST(WaitQueueBounded, range_producers_that_together_want_more_than_the_room_both_finish) {
    // Two ranges of three need six places and there are five, so the producers keep running into
    // each other's demand.
    constexpr int capacity = 5;
    const int rounds = testing_support::loopItems(20000);
    auto q = std::make_shared<waitqueue<int>>(capacity);
    auto sum = std::make_shared<std::atomic<long long>>(0);
    const bool finished = finishesWithin(runLimit, [=] {
        std::vector<std::thread> producers;
        for (int p = 0; p < 2; ++p)
            producers.emplace_back([=] {
                const int range[3] = {1, 2, 3};
                for (int r = 0; r < rounds; ++r) q->enQ(range, range + 3);
            });
        std::thread consumer([=] {
            int out[2];
            // The loop ends when an untimed take returns 0, which happens once the queue is closed
            // and drained. Takes of two against ranges of three give the room back in portions
            // that do not match what a range needs.
            for (int n; (n = q->waitDeQ(out, 2)) > 0;)
                for (int i = 0; i < n; ++i) *sum += out[i];
        });
        // The order matters: closing before the producers are done would raise queueclosed in
        // their threads, where nothing catches it. The consumer is joined last, after it has taken
        // what was left.
        for (std::thread& t : producers) t.join();
        q->close();
        consumer.join();
    });
    ASSERT_TRUE(finished) << "range producers waited for each other's room";
    // Each range adds up to 6. With 20000 rounds, two producers make 240000; a lost or repeated
    // value changes the sum.
    EXPECT_EQ(*sum, 2LL * rounds * 6);
}

// A range producer must get in while single producers keep the queue full:
// room comes back one value at a time, and a single producer would take each
// slot before the range fits, unless the room is kept for the range.
struct fairnessCase {
    int capacity;
    int singleProducers;
};

// Gives names such as capacity_2_1_single. GoogleTest uses them in test names, so they are kept to
// letters, digits and underscores.
std::string fairnessName(const fairnessCase& c) {
    return "capacity_" + std::to_string(c.capacity) + "_" + std::to_string(c.singleProducers) + "_single";
}

void PrintTo(const fairnessCase& c, std::ostream* os) { *os << fairnessName(c); }

class WaitQueueRangeFairness : public ::testing::TestWithParam<fairnessCase> {};

// Single producers refill the queue as fast as the slow consumer empties it, while one more thread
// tries to queue 20 ranges.
TEST_P(WaitQueueRangeFairness, a_waiting_range_gets_in_while_single_producers_keep_the_queue_full) {
    const fairnessCase c = GetParam();
    constexpr int ranges = 20;
    auto q = std::make_shared<waitqueue<int>>(c.capacity);
    auto rangesIn = std::make_shared<std::atomic<int>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::thread> threads;
    for (int p = 0; p < c.singleProducers; ++p)
        threads.emplace_back([=] {
            try {
                while (!stop->load()) q->enQ(1);
            } catch (const queueclosed&) {
            }
        });
    threads.emplace_back([=] {
        // A consumer that pauses between takes, as real work would.
        int out;
        while (q->waitDeQ(out)) std::this_thread::sleep_for(50us);
    });
    // As long as the capacity, so a range fits only when the whole queue is free at one moment,
    // the hardest case. The parentheses make it count and value: a capacity of 3 gives {2, 2, 2}.
    auto range = std::make_shared<const std::vector<int>>(static_cast<std::size_t>(c.capacity), 2);
    const bool finished = finishesWithin(20s, [=] {
        try {
            for (int r = 0; r < ranges; ++r) {
                q->enQ(range->begin(), range->end());
                ++*rangesIn;
            }
        } catch (const queueclosed&) {
        }
    });
    // The flag stops producers that are between two calls; close ends those asleep in enQ, the
    // consumer once it has drained the queue, and a range producer that is still stuck. After
    // both, the joins can finish.
    stop->store(true);
    q->close();
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(finished) << "only " << *rangesIn << " of " << ranges << " ranges got in";
}

INSTANTIATE_TEST_SUITE_P(Shapes, WaitQueueRangeFairness,
                         ::testing::Values(fairnessCase{2, 1}, fairnessCase{2, 4}, fairnessCase{3, 1},
                                           fairnessCase{3, 4}),
                         [](const ::testing::TestParamInfo<fairnessCase>& info) {
                             return fairnessName(info.param);
                         });

// Producers and consumers of every kind on a small queue: single values and
// ranges, untimed and with time-outs and deadlines. Every value arrives once,
// each producer's in order, and the queue never holds more than its capacity.
struct boundedShape {
    int capacity;
    int producers;
    int consumers;
};

std::string shapeName(const boundedShape& s) {
    return "capacity_" + std::to_string(s.capacity) + "_" + std::to_string(s.producers) + "x" +
           std::to_string(s.consumers);
}

void PrintTo(const boundedShape& s, std::ostream* os) { *os << shapeName(s); }

class WaitQueueBoundedStress : public ::testing::TestWithParam<boundedShape> {};

TEST_P(WaitQueueBoundedStress, every_value_arrives_once_in_order_within_the_capacity) {
    const boundedShape shape = GetParam();
    // Rounded down, so the total is computed later from this and not from the loop count: 40000
    // values over 3 producers are 13333 each, 39999 in all.
    const int perProducer = testing_support::loopItems(40000) / shape.producers;
    auto q = std::make_shared<waitqueue<int>>(shape.capacity);
    // One list per consumer, so each thread writes its own without a lock. They are read after the
    // run has finished.
    auto received = std::make_shared<std::vector<std::vector<int>>>(shape.consumers);
    auto overfull = std::make_shared<std::atomic<int>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const bool finished = finishesWithin(runLimit, [=] {
        // Samples the size for the whole run; each sample above the capacity adds one.
        std::thread watcher([=] {
            while (!*stop) *overfull += q->size() > shape.capacity;
        });
        std::vector<std::thread> consumers;
        for (int c = 0; c < shape.consumers; ++c)
            consumers.emplace_back([=] {
                std::vector<int>& mine = (*received)[c];
                int buffer[3];
                for (int round = 0;; ++round) {
                    int got = 0;
                    // Rotates through the four forms of take, starting at a different one for
                    // neighbouring consumers, so that different kinds of wait meet on the same
                    // queue.
                    switch ((c + round) % 4) {
                        case 0: got = q->waitDeQ(buffer[0]) ? 1 : 0; break;
                        case 1: got = q->waitDeQ(buffer[0], 200us) ? 1 : 0; break;
                        case 2: got = q->waitDeQ(buffer, 3); break;
                        default: got = q->waitDeQ(buffer, 3, clk::now() + 300us); break;
                    }
                    mine.insert(mine.end(), buffer, buffer + got);
                    // A result of 0 may be a mere time-out, so it does not end the loop by itself.
                    // Once the queue is closed nothing more can be queued, and closed and empty
                    // together mean that no value is left for this consumer.
                    if (got == 0 && q->closed() && q->size() == 0)
                        return;
                }
            });
        std::vector<std::thread> producers;
        for (int p = 0; p < shape.producers; ++p)
            producers.emplace_back([=] {
                // Producer p owns the numbers from p * perProducer up to the next producer's
                // first, so a value tells who sent it.
                int next = p * perProducer;
                const int end = next + perProducer;
                for (int round = 0; next < end; ++round) {
                    switch ((p + round) % 4) {
                        case 0: q->enQ(next++); break;
                        // After a time-out next stays as it is and the same value is offered again
                        // by the following form; it advances only when the value was queued.
                        case 1: next += q->waitEnQ(next, 150us) ? 1 : 0; break;
                        case 2: next += q->waitEnQ(next, clk::now() + 150us) ? 1 : 0; break;
                        default: {
                            const int range[2] = {next, next + 1};
                            // Never longer than the capacity, which would raise length_error, nor
                            // than what this producer still has to send. With a capacity of 1 or a
                            // single value left, the length is 1 and the second element is not
                            // used.
                            const int length = std::min({2, end - next, shape.capacity});
                            q->enQ(range, range + length);
                            next += length;
                        }
                    }
                }
            });
        // Producers finish before the close, or their puts would raise. Consumers drain the queue
        // after it, and the watcher stops last so that it sees the whole run.
        for (std::thread& t : producers) t.join();
        q->close();
        for (std::thread& t : consumers) t.join();
        *stop = true;
        watcher.join();
    });
    ASSERT_TRUE(finished) << "a producer or consumer never returned: a wake-up was lost";

    const int total = perProducer * shape.producers;
    std::vector<int> seen(total, 0);
    int outOfOrder = 0, outOfRange = 0;
    for (const std::vector<int>& mine : *received) {
        // Order is checked within one consumer's list, since lists of different consumers have no
        // common order. It starts at -1, below every valid value.
        std::vector<int> lastFrom(shape.producers, -1);
        for (int v : mine) {
            // Checked first, because a stray value would index outside seen and lastFrom.
            if (v < 0 || v >= total) {
                ++outOfRange;
                continue;
            }
            ++seen[v];
            // With 20000 values per producer, 20005 belongs to producer 1 and must be larger than
            // the last value seen from it. An equal value counts as out of order too.
            outOfOrder += v <= lastFrom[v / perProducer];
            lastFrom[v / perProducer] = v;
        }
    }
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0) << "values lost";
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](int s) { return s > 1; }), 0) << "values duplicated";
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(*overfull, 0) << "the queue held more than its capacity";
}

// Capacity 1 cuts ranges down to single values and makes nearly every call wait; capacity 2 lets a
// range fill the queue; 1024 lets many values pile up between four threads on each side.
INSTANTIATE_TEST_SUITE_P(Shapes, WaitQueueBoundedStress,
                         ::testing::Values(boundedShape{1, 2, 2}, boundedShape{1, 1, 3},
                                           boundedShape{2, 3, 1}, boundedShape{2, 2, 2},
                                           boundedShape{1024, 4, 4}),
                         [](const ::testing::TestParamInfo<boundedShape>& info) {
                             return shapeName(info.param);
                         });

}  // namespace
