// waitqueue's waits that say why they ended: every status of every form, what
// a stop does to a thread asleep on either side (it wakes at once, and used
// no processor time while it slept), and stops, time-outs and close in random
// order among many threads, with every value delivered once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "queue/waitqueue.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/countinglock.h"
#include "support/cputime.h"
#include "support/delivery.h"
#include "support/loops.h"
#include "support/renewablestop.h"
#include "support/statusname.h"

namespace {

using testing_support::countingLock;
using testing_support::renewableStop;
using testing_support::statusName;

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

// One new form, called once on a queue of capacity 1 holding one value or
// none: what it returned, and whether its value or output was left alone.
enum class form { take, bulkTake, putCopy, putMove, drain };
// The closed states are reached by closing after the queue was filled or left empty, so closedFull
// still holds a value that a take may have but refuses every put.
enum class filled { empty, full, closedEmpty, closedFull };
// passed leaves a call no time to wait, soon gives it 50 ms, and none is time_point::max(), where
// a deadline cannot be what ends the wait.
enum class deadlineIs { passed, soon, none };
// before means the token is already stopped when the call gets it; during means another thread
// makes the request about 50 ms later.
enum class stopIs { never, before, during };

// One row of the table below. The name also becomes part of the test's name, so it must be unique
// within the suite and made of letters, digits and underscores.
struct statusCase {
    const char* name;
    form f;
    filled queue;
    deadlineIs deadline;
    stopIs stop;
    // empty and full stand for a deadline already past at the call, timedout for one that passed
    // during the wait. A drain has no such pair and gives timedout for both.
    queuestatus expected;
};

// googletest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const statusCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueStatus : public ::testing::TestWithParam<statusCase> {};

// Brings the queue into the row's state, makes one call, then checks three things against each
// other: the status, the caller's own variables, and the number of values left in the queue.
TEST_P(WaitQueueStatus, each_form_says_why_it_ended_and_leaves_its_value_alone_unless_done) {
    const statusCase c = GetParam();
    auto q = std::make_shared<waitqueue<std::string>>(1);
    // The value must go in before the close below, because enQ on a closed queue raises
    // queueclosed.
    if (c.queue == filled::full || c.queue == filled::closedFull)
        q->enQ("queued");
    if (c.queue == filled::closedEmpty || c.queue == filled::closedFull)
        q->close();
    stopsource source;
    if (c.stop == stopIs::before)
        source.request_stop();
    std::thread stopper;
    // The rows that stop during the call have no deadline, so the request alone can end their
    // wait. Should it come before the call has fallen asleep, the expected status is still
    // stopped, so the 50 ms need not be exact.
    if (c.stop == stopIs::during)
        stopper = std::thread([&source] {
            std::this_thread::sleep_for(50ms);
            source.request_stop();
        });
    // Worked out last, right before the call, so that the set-up above does not eat into the 50 ms
    // of soon.
    const clk::time_point deadline = c.deadline == deadlineIs::passed ? clk::now() - 1ms
                                     : c.deadline == deadlineIs::soon ? clk::now() + 50ms
                                                                      : clk::time_point::max();
    // These starting texts differ from "queued", the text in the queue, so a write to any of them
    // by a call that took nothing would show.
    std::string v = "mine";
    std::string out = "untouched";
    std::string batch[2] = {"untouched", "untouched"};
    // Starts at -1, not 0, so that the check for 0 below proves the bulk take sets the count even
    // when it takes nothing.
    int taken = -1;
    queuestatus got = queuestatus::done;
    switch (c.f) {
        case form::take: got = q->waitDeQ(out, deadline, source.get_token()); break;
        case form::bulkTake: got = q->waitDeQ(batch, 2, taken, deadline, source.get_token()); break;
        case form::putCopy:
            // The cast makes the argument a const lvalue, which picks the copying put; std::move
            // in the next case picks the moving one.
            got = q->waitEnQ(static_cast<const std::string&>(v), deadline, source.get_token());
            break;
        case form::putMove: got = q->waitEnQ(std::move(v), deadline, source.get_token()); break;
        // An empty open queue gives done and an empty closed one gives closed, while a queue that
        // still holds a value makes the call wait even after a close.
        case form::drain: got = q->waitDrained(deadline, source.get_token()); break;
    }
    // The stopper uses source by reference, and destroying a thread that is still joinable ends
    // the program, so it is joined before anything is checked.
    if (stopper.joinable())
        stopper.join();
    // Compared as text, so that a failure shows the statuses by name.
    EXPECT_STREQ(statusName(got), statusName(c.expected));
    // The checks below go by the status that came back, not the expected one: even a wrong status
    // must agree with what the call did to the values.
    const bool took = got == queuestatus::done;
    switch (c.f) {
        case form::take: EXPECT_EQ(out, took ? "queued" : "untouched"); break;
        case form::bulkTake:
            EXPECT_EQ(taken, took ? 1 : 0);
            EXPECT_EQ(batch[0], took ? "queued" : "untouched");
            // The bulk take asks for up to 2 but the queue holds 1 at most, so the second slot
            // must stay as it was even when the status is done.
            EXPECT_EQ(batch[1], "untouched");
            break;
        case form::putCopy:
        case form::putMove:
            // After a put that is done, v may have been moved from and its text is unspecified, so
            // it is compared just for the other statuses.
            if (!took) {
                EXPECT_EQ(v, "mine") << "a put that did not queue touched its value";
            }
            break;
        case form::drain: break;
    }
    const bool puts = c.f == form::putCopy || c.f == form::putMove;
    const int before = c.queue == filled::full || c.queue == filled::closedFull ? 1 : 0;
    // A call that is not done, or a drain, changes nothing; a put adds one and a take removes one.
    // take_done goes from 1 to 1 - 1 = 0, put_done from 0 to 0 + 1 = 1, and put_full stays at 1 +
    // 0 = 1.
    const int change = !took || c.f == form::drain ? 0 : puts ? 1 : -1;
    EXPECT_EQ(q->size(), before + change);
}

// For each form: every status, and a stop before the call that gives way to a
// value or room that is there.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WaitQueueStatus,
    ::testing::Values(statusCase{"take_done", form::take, filled::full, deadlineIs::none, stopIs::never,
                                 queuestatus::done},
                      statusCase{"take_done_though_stopped", form::take, filled::full, deadlineIs::none,
                                 stopIs::before, queuestatus::done},
                      statusCase{"take_empty", form::take, filled::empty, deadlineIs::passed, stopIs::never,
                                 queuestatus::empty},
                      statusCase{"take_closed", form::take, filled::closedEmpty, deadlineIs::none,
                                 stopIs::never, queuestatus::closed},
                      statusCase{"take_done_from_a_closed_queue", form::take, filled::closedFull,
                                 deadlineIs::none, stopIs::never, queuestatus::done},
                      statusCase{"take_timedout", form::take, filled::empty, deadlineIs::soon, stopIs::never,
                                 queuestatus::timedout},
                      statusCase{"take_stopped_before", form::take, filled::empty, deadlineIs::none,
                                 stopIs::before, queuestatus::stopped},
                      statusCase{"take_stopped_while_waiting", form::take, filled::empty, deadlineIs::none,
                                 stopIs::during, queuestatus::stopped},
                      statusCase{"bulk_done", form::bulkTake, filled::full, deadlineIs::none, stopIs::never,
                                 queuestatus::done},
                      statusCase{"bulk_done_though_stopped", form::bulkTake, filled::full, deadlineIs::passed,
                                 stopIs::before, queuestatus::done},
                      statusCase{"bulk_empty", form::bulkTake, filled::empty, deadlineIs::passed,
                                 stopIs::never, queuestatus::empty},
                      statusCase{"bulk_closed", form::bulkTake, filled::closedEmpty, deadlineIs::soon,
                                 stopIs::never, queuestatus::closed},
                      statusCase{"bulk_timedout", form::bulkTake, filled::empty, deadlineIs::soon,
                                 stopIs::never, queuestatus::timedout},
                      statusCase{"bulk_stopped_before", form::bulkTake, filled::empty, deadlineIs::soon,
                                 stopIs::before, queuestatus::stopped},
                      statusCase{"bulk_stopped_while_waiting", form::bulkTake, filled::empty,
                                 deadlineIs::none, stopIs::during, queuestatus::stopped},
                      statusCase{"put_done", form::putCopy, filled::empty, deadlineIs::none, stopIs::never,
                                 queuestatus::done},
                      statusCase{"put_done_though_stopped", form::putMove, filled::empty, deadlineIs::none,
                                 stopIs::before, queuestatus::done},
                      statusCase{"put_full", form::putCopy, filled::full, deadlineIs::passed, stopIs::never,
                                 queuestatus::full},
                      statusCase{"put_closed", form::putMove, filled::closedEmpty, deadlineIs::none,
                                 stopIs::never, queuestatus::closed},
                      statusCase{"put_closed_while_full", form::putCopy, filled::closedFull, deadlineIs::soon,
                                 stopIs::never, queuestatus::closed},
                      statusCase{"put_timedout", form::putMove, filled::full, deadlineIs::soon, stopIs::never,
                                 queuestatus::timedout},
                      statusCase{"put_stopped_before", form::putCopy, filled::full, deadlineIs::none,
                                 stopIs::before, queuestatus::stopped},
                      statusCase{"put_stopped_while_waiting", form::putMove, filled::full, deadlineIs::none,
                                 stopIs::during, queuestatus::stopped},
                      statusCase{"drain_done", form::drain, filled::empty, deadlineIs::none, stopIs::never,
                                 queuestatus::done},
                      statusCase{"drain_done_though_stopped_and_passed", form::drain, filled::empty,
                                 deadlineIs::passed, stopIs::before, queuestatus::done},
                      statusCase{"drain_closed", form::drain, filled::closedEmpty, deadlineIs::passed,
                                 stopIs::never, queuestatus::closed},
                      statusCase{"drain_timedout_at_the_call", form::drain, filled::full, deadlineIs::passed,
                                 stopIs::never, queuestatus::timedout},
                      statusCase{"drain_timedout", form::drain, filled::full, deadlineIs::soon, stopIs::never,
                                 queuestatus::timedout},
                      statusCase{"drain_timedout_though_closed", form::drain, filled::closedFull,
                                 deadlineIs::soon, stopIs::never, queuestatus::timedout},
                      statusCase{"drain_stopped_before", form::drain, filled::full, deadlineIs::soon,
                                 stopIs::before, queuestatus::stopped},
                      statusCase{"drain_stopped_while_waiting", form::drain, filled::closedFull,
                                 deadlineIs::none, stopIs::during, queuestatus::stopped}),
    testing_support::caseName());

// A token written {} is a stoptoken that is never stopped, in C++17 and
// C++20 alike (where the forms also take std::stop_token).
TEST(WaitQueueStop, a_token_written_braces_is_one_that_is_never_stopped) {
    waitqueue<int> q(1);
    int out = 0;
    int batch[2];
    int taken = -1;
    EXPECT_EQ(q.waitEnQ(1, clk::time_point::max(), {}), queuestatus::done);
    // The 1 put above fills the queue. The deadline is already past, so the status is full,
    // whereas the bulk take below, with 10 ms still to go, ends as timedout.
    EXPECT_EQ(q.waitEnQ(2, clk::now() - 1ms, {}), queuestatus::full);
    EXPECT_EQ(q.waitDeQ(out, clk::time_point::max(), {}), queuestatus::done);
    EXPECT_EQ(q.waitDeQ(batch, 2, taken, clk::now() + 10ms, {}), queuestatus::timedout);
    EXPECT_EQ(taken, 0);
}

// A stop requested before the call, with nothing to take, ends it without a
// sleep: one hold of the lock.
TEST(WaitQueueStop, a_stop_before_the_call_ends_it_in_one_hold_without_a_sleep) {
    // countingLock takes the place of the queue's own lock and counts how often it is held. The
    // test compares differences of that count, so holds from earlier do not matter.
    waitqueue<int, countingLock> q(1);
    stopsource source;
    source.request_stop();
    int out = 0;
    int batch[2];
    int taken = 0;
    int before = countingLock::holds;
    EXPECT_EQ(q.waitDeQ(out, clk::time_point::max(), source.get_token()), queuestatus::stopped);
    EXPECT_EQ(q.waitDeQ(batch, 2, taken, clk::time_point::max(), source.get_token()), queuestatus::stopped);
    // Two calls, one hold each. A wait that slept would have to let go of the lock and take it
    // again, which would add a hold.
    EXPECT_EQ(countingLock::holds - before, 2);
    q.enQ(1);
    // Read again after enQ, so that the holds enQ needs to fill the queue are not charged to the
    // put being measured.
    before = countingLock::holds;
    EXPECT_EQ(q.waitEnQ(2, clk::time_point::max(), source.get_token()), queuestatus::stopped);
    EXPECT_EQ(countingLock::holds - before, 1);
}

// A thread asleep in each new form, stopped after 300 ms: it must return
// stopped soon after the request, having used next to no processor time.
struct sleeperCase {
    const char* name;
    // True for a producer, which must find no room, and false for the consumers, which must find
    // nothing to take; either way the wait has to sleep.
    bool full;  // the queue, of capacity 1
    // Makes the call with a deadline that cannot come during the test, so that a stop is what ends
    // it.
    std::function<queuestatus(waitqueue<int>&, const stoptoken&)> wait;
};

void PrintTo(const sleeperCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueStoppedSleeper : public ::testing::TestWithParam<sleeperCase> {};

// The sleeper records its own status, processor time and moment of return, while the test's thread
// makes the request and times the wake-up from it.
TEST_P(WaitQueueStoppedSleeper, wakes_at_the_request_and_used_no_processor_time_asleep) {
    const sleeperCase c = GetParam();
    // Everything the sleeper touches is held by shared_ptr and captured by copy, because a sleeper
    // that does not wake is detached and may outlive this function.
    auto q = std::make_shared<waitqueue<int>>(1);
    if (c.full)
        q->enQ(1);
    auto source = std::make_shared<stopsource>();
    // An int, so that -1 can stand for a wait that has not returned yet.
    auto status = std::make_shared<std::atomic<int>>(-1);
    // Needs no atomic: the sleeper writes it and the test reads it after the join.
    auto used = std::make_shared<std::chrono::nanoseconds>(0);
    // 0 means not returned. The sleeper stores it last, so once it is non-zero the status and the
    // time used are already written. It holds the clock's bare count, which is turned back into a
    // time_point for the check below.
    auto returnedAt = std::make_shared<std::atomic<clk::rep>>(0);
    std::thread sleeper([=] {
        // Read on the sleeper's own thread before and after the wait, so that the work of other
        // threads stays out of the difference.
        const auto before = testing_support::threadCpuTime();
        *status = static_cast<int>(c.wait(*q, source->get_token()));
        *used = testing_support::threadCpuTime() - before;
        *returnedAt = clk::now().time_since_epoch().count();
    });
    // Long enough for the sleeper to fall asleep, and for a wait that polled to use far more than
    // the 60 ms allowed below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*status, -1) << "it returned before the stop";
    // Taken before the request, so the measured delay includes the request itself and cannot come
    // out negative on the steady clock.
    const clk::time_point requested = clk::now();
    source->request_stop();
    const bool returned = testing_support::finishesWithin(10s, [=] {
        while (*returnedAt == 0) std::this_thread::sleep_for(1ms);
    });
    // A join here could block for good, so the queue is closed as a second way to end the wait and
    // the thread is let go. FAIL then returns from the test.
    if (!returned) {
        q->close();
        sleeper.detach();
        FAIL() << "the stop did not wake it";
    }
    sleeper.join();
    EXPECT_EQ(*status, static_cast<int>(queuestatus::stopped));
    // With a request at 300 ms and a return at 301 ms the difference is 1 ms. The limit of 50 ms
    // leaves room for a busy machine but not for a wait that looks at its token just now and then.
    EXPECT_LT(clk::time_point(clk::duration(*returnedAt)) - requested, 50ms) << "slow to wake on the stop";
    EXPECT_LT(*used, 60ms) << "it used processor time while it waited";
}

INSTANTIATE_TEST_SUITE_P(Forms, WaitQueueStoppedSleeper,
                         ::testing::Values(sleeperCase{"consumer", false,
                                                       [](waitqueue<int>& q, const stoptoken& t) {
                                                           // Left without a value: the wait should end as
                                                           // stopped, and nothing reads it.
                                                           int out;
                                                           return q.waitDeQ(out, clk::time_point::max(), t);
                                                       }},
                                           sleeperCase{"bulk_consumer_with_a_deadline", false,
                                                       [](waitqueue<int>& q, const stoptoken& t) {
                                                           int out[4];
                                                           int taken;
                                                           // An hour is far beyond the 10 s the test allows, so
                                                           // this covers a sleep that has a deadline but is
                                                           // ended by the stop.
                                                           return q.waitDeQ(out, 4, taken, clk::now() + 1h,
                                                                            t);
                                                       }},
                                           sleeperCase{"producer", true,
                                                       [](waitqueue<int>& q, const stoptoken& t) {
                                                           return q.waitEnQ(2, clk::time_point::max(), t);
                                                       }}),
                         [](const ::testing::TestParamInfo<sleeperCase>& info) {
                             return std::string(info.param.name);
                         });

// One request wakes every wait of every token of the source, on both sides.
TEST(WaitQueueStop, one_request_wakes_every_wait_that_holds_a_token_of_it) {
    // Two queues, since one cannot be empty for the consumers and full for the producers at the
    // same time.
    auto empty = std::make_shared<waitqueue<int>>(1);
    auto full = std::make_shared<waitqueue<int>>(1);
    full->enQ(0);
    auto source = std::make_shared<stopsource>();
    // Counts just the waits that ended as stopped; one that ended any other way leaves the count
    // below 6 and the bounded wait runs out.
    auto stopped = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([=] {
            int out;
            if (empty->waitDeQ(out, clk::time_point::max(), source->get_token()) == queuestatus::stopped)
                ++*stopped;
        });
        waiters.emplace_back([=] {
            if (full->waitEnQ(i, clk::time_point::max(), source->get_token()) == queuestatus::stopped)
                ++*stopped;
        });
    }
    // Gives the six threads time to fall asleep. One that is late finds its token already stopped
    // and still counts, so a slow start cannot fail the test.
    std::this_thread::sleep_for(100ms);
    source->request_stop();
    const bool ended = testing_support::finishesWithin(10s, [=] {
        while (*stopped < 6) std::this_thread::sleep_for(1ms);
    });
    // Closing before the joins ends a wait that the stop failed to wake, so the joins return and
    // the test can report how many were missed.
    empty->close();
    full->close();
    for (std::thread& t : waiters) t.join();
    EXPECT_TRUE(ended) << *stopped << " of 6 waits ended on the stop";
    // The value put in at the start is still the one value there: none of the three stopped puts
    // got in.
    EXPECT_EQ(full->size(), 1);
}

// Producers and consumers with tokens of their own, some stopped at random
// and given new ones, waits with random deadlines, bulk takes, then a close:
// every value arrives once, each producer's in order, the queue never holds
// more than its capacity, and every thread ends.
TEST(WaitQueueStop, stops_time_outs_and_close_in_random_order_lose_and_repeat_nothing) {
    // The capacity is below the number of producers, so puts often find no room and have to wait.
    constexpr int capacity = 3, producers = 4, consumers = 4;
    const int perProducer = testing_support::loopItems(3000);
    for (int round = 0; round < 3; ++round) {
        auto q = std::make_shared<waitqueue<int>>(capacity);
        // Entries 0 to 3 belong to the producers and 4 to 7 to the consumers, so the stopper can
        // pick any thread by one index.
        auto sides = std::make_shared<std::vector<renewableStop>>(producers + consumers);
        // Each consumer appends to its own vector, so no lock is needed; the test reads them once
        // all the threads have been joined.
        auto received = std::make_shared<std::vector<std::vector<int>>>(consumers);
        auto overCapacity = std::make_shared<std::atomic<bool>>(false);
        auto producing = std::make_shared<std::atomic<int>>(producers);
        // The run captures its shared state by shared_ptr copies, which keep that state alive if
        // the time limit passes while threads are still running.
        const bool finished = testing_support::finishesWithin(60s, [=] {
            std::vector<std::thread> threads;
            for (int p = 0; p < producers; ++p)
                threads.emplace_back([=] {
                    // Fixed seeds make each thread's draws the same from run to run, though the
                    // timing between threads still varies. In round 1, producer 2 uses 102 and
                    // consumer 2 uses 152.
                    std::mt19937 random(static_cast<unsigned>(round * 100 + p));
                    renewableStop& me = (*sides)[p];
                    // i moves on only when a put is done, so any other status tries the same value
                    // again. A put that queued its value but reported otherwise would therefore
                    // show up as a repeat.
                    for (int i = 0; i < perProducer;) {
                        // About one wait in four has no deadline and needs room, a stop or a close
                        // to end it; the others get 0 to 299 microseconds.
                        const auto deadline = random() % 4 == 0
                                                  ? clk::time_point::max()
                                                  : clk::now() + std::chrono::microseconds(random() % 300);
                        // Each producer has a range of its own: with perProducer at 3000, producer
                        // 2 sends 6000 to 8999, so dividing a value by perProducer gives its
                        // sender.
                        switch (q->waitEnQ(p * perProducer + i, deadline, me.token())) {
                            case queuestatus::done: ++i; break;
                            // A stop that was requested stays requested. Without a new one, each
                            // later wait that found no room would end at once as stopped.
                            case queuestatus::stopped: me.renew(); break;
                            case queuestatus::closed:
                                ADD_FAILURE() << "closed before the producers ended";
                                return;
                            default: break;  // timed out or full: the same value again
                        }
                        if (q->size() > capacity)
                            *overCapacity = true;
                    }
                    // Lowered after the producer's last put is done, so the stopper, which closes
                    // at zero, cannot close ahead of a value still to be put.
                    --*producing;
                });
            for (int c = 0; c < consumers; ++c)
                threads.emplace_back([=] {
                    std::mt19937 random(static_cast<unsigned>(round * 100 + 50 + c));
                    renewableStop& me = (*sides)[producers + c];
                    for (;;) {
                        const auto deadline = random() % 4 == 0
                                                  ? clk::time_point::max()
                                                  : clk::now() + std::chrono::microseconds(random() % 300);
                        int batch[2];
                        int taken = 0;
                        // Even consumers take one value at a time and odd ones up to two, so both
                        // forms compete for the same values.
                        const queuestatus s = c % 2 == 0 ? q->waitDeQ(batch[0], deadline, me.token())
                                                         : q->waitDeQ(batch, 2, taken, deadline, me.token());
                        // A closed queue still hands out what it holds, so this status means that
                        // nothing is left and the consumer may end.
                        if (s == queuestatus::closed)
                            return;
                        if (s == queuestatus::stopped)
                            me.renew();
                        if (s == queuestatus::done)
                            for (int k = 0; k < (c % 2 == 0 ? 1 : taken); ++k)
                                (*received)[c].push_back(batch[k]);
                    }
                });
            std::thread stopper([=] {
                std::mt19937 random(static_cast<unsigned>(round));
                // Stops random threads, producers and consumers alike, with pauses of 0 to 499
                // microseconds, for as long as a producer is still at work.
                while (*producing > 0) {
                    (*sides)[random() % sides->size()].stop();
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                }
                // The consumers depend on this close to leave their loops, since time-outs and
                // stops just send them round again.
                q->close();
            });
            for (std::thread& t : threads) t.join();
            stopper.join();
        });
        // Must end the test on failure: threads that are still running could be writing to the
        // vectors read below.
        ASSERT_TRUE(finished) << "a thread did not end";
        EXPECT_FALSE(*overCapacity);
        // Every value from 0 up to the total: with perProducer at 3000 that is 0 to 11999.
        std::vector<int> expected(static_cast<std::size_t>(producers * perProducer));
        for (int i = 0; i < producers * perProducer; ++i) expected[static_cast<std::size_t>(i)] = i;
        EXPECT_TRUE(testing_support::eachOnceInOrder(*received, perProducer, expected));
    }
}

#if defined(MTQUEUE_STD_STOP_TOKEN)
// C++20's own token serves every form, and its request wakes a sleeper.
TEST(WaitQueueStop, std_stop_token_serves_every_form) {
    auto q = std::make_shared<waitqueue<int>>(1);
    std::stop_source source;
    int out = 0;
    int batch[2];
    int taken = 0;
    EXPECT_EQ(q->waitEnQ(1, clk::time_point::max(), source.get_token()), queuestatus::done);
    // A named const value calls the copying put, where the literal 1 above calls the moving one,
    // so both forms meet the standard token.
    const int two = 2;
    EXPECT_EQ(q->waitEnQ(two, clk::now() - 1ms, source.get_token()), queuestatus::full);
    EXPECT_EQ(q->waitDeQ(out, clk::time_point::max(), source.get_token()), queuestatus::done);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(q->waitDeQ(batch, 2, taken, clk::now() - 1ms, source.get_token()), queuestatus::empty);
    std::thread stopper([&source] {
        std::this_thread::sleep_for(50ms);
        source.request_stop();
    });
    // The queue was emptied above and there is no deadline, so the request from the other thread
    // is what ends this wait.
    EXPECT_EQ(q->waitDeQ(out, clk::time_point::max(), source.get_token()), queuestatus::stopped);
    stopper.join();
}
#endif

}  // namespace
