// waitDeQAny: one take from whichever of several waitqueues can give a value,
// the earliest listed first. Every status and which out it writes; a sleeper
// that uses no processor time and wakes on a value, a close, a stop or its
// deadline; the wake-ups it must hand on to single-queue consumers, forced
// in order through the queues' holds; many sources and types; and multi-queue
// consumers among single-queue ones under stops, time-outs and closes.
#include "queue/waitany.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/bounded.h"
#include "support/casename.h"
#include "support/countinglock.h"
#include "support/cputime.h"
#include "support/delivery.h"
#include "support/holds.h"
#include "support/loops.h"
#include "support/renewablestop.h"
#include "support/statusname.h"
#include "support/tracked.h"

namespace {

using namespace std::chrono_literals;
using testing_support::countingLock;
using testing_support::holdOrder;
using testing_support::orderedLock;
using testing_support::renewableStop;
using testing_support::statusName;
using testing_support::tracked;
using clk = std::chrono::steady_clock;

// What a queue holds when a take begins.
enum class holding { nothing, value, closedEmpty, closedValue };
enum class deadlineIs { passed, soon, none };
enum class stopIs { never, before, during };

constexpr int untouched = -1;
constexpr auto runLimit = 60s;

template <typename Lock>
void prepare(waitqueue<int, Lock>& q, holding h, int value) {
    if (h == holding::value || h == holding::closedValue)
        q.enQ(value);
    if (h == holding::closedEmpty || h == holding::closedValue)
        q.close();
}

holding holdingOf(char c) {
    return c == 'v'   ? holding::value
           : c == 'c' ? holding::closedEmpty
           : c == 'C' ? holding::closedValue
                      : holding::nothing;
}

clk::time_point deadlineOf(deadlineIs d) {
    return d == deadlineIs::passed ? clk::now() - 1ms
           : d == deadlineIs::soon ? clk::now() + 150ms
                                   : clk::time_point::max();
}

// A stop as the case asks: requested before the call, or 20 ms into it (before
// a deadline that is soon), or never.
class stopAsked {
public:
    explicit stopAsked(stopIs when) {
        if (when == stopIs::before)
            source.request_stop();
        if (when == stopIs::during)
            stopper = std::thread([s = source]() mutable {
                std::this_thread::sleep_for(20ms);
                s.request_stop();
            });
    }
    ~stopAsked() {
        if (stopper.joinable())
            stopper.join();
    }
    stoptoken token() const { return source.get_token(); }

private:
    stopsource source;
    std::thread stopper;
};

// Three queues as the case fills them, queue i's value 10 * (i + 1), and one
// take from all three: its status, its index, the out it wrote and no other,
// and the queue it took from and no other.
struct threeCase {
    const char* name;
    // A character a queue: '.' nothing, 'v' a value, 'c' closed and empty, 'C' closed with a value.
    const char* fill;
    deadlineIs deadline;
    stopIs stop;
    queuestatus expected;
    int index;
};

void PrintTo(const threeCase& c, std::ostream* os) { *os << c.name; }

class WaitAnyStatus : public ::testing::TestWithParam<threeCase> {};

TEST_P(WaitAnyStatus, says_why_it_ended_and_writes_only_the_out_of_the_queue_that_gave) {
    const threeCase c = GetParam();
    std::array<waitqueue<int, countingLock>, 3> q;
    for (int i = 0; i < 3; ++i) prepare(q[i], holdingOf(c.fill[i]), 10 * (i + 1));
    int before[3];
    for (int i = 0; i < 3; ++i) before[i] = q[i].size();
    stopAsked stop(c.stop);
    const clk::time_point deadline = deadlineOf(c.deadline);
    int out[3] = {untouched, untouched, untouched};
    const int holdsBefore = countingLock::holds;
    const anyresult r = waitDeQAny(deadline, stop.token(), takefrom(q[0], out[0]), takefrom(q[1], out[1]),
                                   takefrom(q[2], out[2]));
    const int holds = countingLock::holds - holdsBefore;
    EXPECT_STREQ(statusName(r.status), statusName(c.expected));
    EXPECT_EQ(r.index, c.index);
    for (int i = 0; i < 3; ++i) {
        const bool gave = i == c.index;
        EXPECT_EQ(out[i], gave ? 10 * (i + 1) : untouched) << "out " << i;
        EXPECT_EQ(q[i].size(), before[i] - (gave ? 1 : 0)) << "queue " << i;
    }
    // A take that may not sleep only tries: it holds each queue once at most.
    if (c.deadline == deadlineIs::passed || c.stop == stopIs::before || c.expected == queuestatus::closed ||
        c.index >= 0) {
        EXPECT_LE(holds, 3) << "a take that had nothing to wait for held the queues " << holds << " times";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitAnyStatus,
    ::testing::Values(
        threeCase{"the_first_listed_of_two_gives", "v.v", deadlineIs::none, stopIs::never, queuestatus::done,
                  0},
        threeCase{"the_last_gives_alone", "..v", deadlineIs::none, stopIs::never, queuestatus::done, 2},
        threeCase{"a_value_is_taken_though_stopped", ".vv", deadlineIs::none, stopIs::before,
                  queuestatus::done, 1},
        threeCase{"a_value_is_taken_though_the_deadline_passed", "..v", deadlineIs::passed, stopIs::never,
                  queuestatus::done, 2},
        threeCase{"a_closed_queue_still_gives_its_value", "cCv", deadlineIs::none, stopIs::never,
                  queuestatus::done, 1},
        threeCase{"empty_at_a_passed_deadline", "...", deadlineIs::passed, stopIs::never, queuestatus::empty,
                  -1},
        threeCase{"empty_at_a_passed_deadline_with_two_closed", "c.c", deadlineIs::passed, stopIs::never,
                  queuestatus::empty, -1},
        threeCase{"closed_when_every_queue_is_closed_and_empty", "ccc", deadlineIs::none, stopIs::never,
                  queuestatus::closed, -1},
        threeCase{"closed_before_a_passed_deadline", "ccc", deadlineIs::passed, stopIs::never,
                  queuestatus::closed, -1},
        threeCase{"closed_before_a_stop", "ccc", deadlineIs::none, stopIs::before, queuestatus::closed, -1},
        threeCase{"timedout_with_one_closed", ".c.", deadlineIs::soon, stopIs::never, queuestatus::timedout,
                  -1},
        threeCase{"stopped_before_the_call_without_a_sleep", ".c.", deadlineIs::none, stopIs::before,
                  queuestatus::stopped, -1},
        threeCase{"stopped_before_a_passed_deadline", "...", deadlineIs::passed, stopIs::before,
                  queuestatus::stopped, -1},
        threeCase{"stopped_while_waiting", ".c.", deadlineIs::none, stopIs::during, queuestatus::stopped, -1},
        threeCase{"stopped_while_waiting_before_the_deadline", "...", deadlineIs::soon, stopIs::during,
                  queuestatus::stopped, -1}),
    testing_support::caseName());

// The forms without a stop: with no deadline, and with a time-out, which
// only tries when it is zero, negative or not a number. Two queues as the
// case fills them ('.' nothing, 'v' a value, 'c' closed and empty), queue i's
// value 10 * (i + 1); with valueLater, queue 1 gets 20 while the take waits.
enum class anyform { noDeadline, timeout };

struct formCase {
    const char* name;
    const char* fill;
    anyform form;
    std::chrono::duration<double> timeout;
    bool valueLater;
    queuestatus expected;
    int index;
};

void PrintTo(const formCase& c, std::ostream* os) { *os << c.name; }

class WaitAnyForms : public ::testing::TestWithParam<formCase> {};

TEST_P(WaitAnyForms, end_as_their_deadline_and_the_queues_say) {
    const formCase c = GetParam();
    std::array<waitqueue<int>, 2> q;
    for (int i = 0; i < 2; ++i) prepare(q[i], holdingOf(c.fill[i]), 10 * (i + 1));
    std::atomic<bool> returned{false};
    // Puts the later value; and closes both queues if the take has not
    // returned within runLimit, so that a lost wake-up fails the test.
    std::thread helper([&] {
        std::this_thread::sleep_for(30ms);
        if (c.valueLater)
            q[1].enQ(20);
        const clk::time_point limit = clk::now() + runLimit;
        while (!returned && clk::now() < limit) std::this_thread::sleep_for(1ms);
        if (!returned) {
            q[0].close();
            q[1].close();
        }
    });
    int out[2] = {untouched, untouched};
    const clk::time_point start = clk::now();
    const anyresult r = c.form == anyform::noDeadline
                            ? waitDeQAny(takefrom(q[0], out[0]), takefrom(q[1], out[1]))
                            : waitDeQAny(c.timeout, takefrom(q[0], out[0]), takefrom(q[1], out[1]));
    const auto elapsed = clk::now() - start;
    returned = true;
    helper.join();
    EXPECT_STREQ(statusName(r.status), statusName(c.expected));
    EXPECT_EQ(r.index, c.index);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(out[i], i == c.index ? 10 * (i + 1) : untouched) << "out " << i;
    if (c.expected == queuestatus::timedout) {
        EXPECT_GE(elapsed, c.timeout);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, WaitAnyForms,
    ::testing::Values(
        formCase{"no_deadline_takes_what_is_there", "v.", anyform::noDeadline, 0s, false, queuestatus::done,
                 0},
        formCase{"no_deadline_sleeps_until_a_value", "..", anyform::noDeadline, 0s, true, queuestatus::done,
                 1},
        formCase{"no_deadline_ends_closed", "cc", anyform::noDeadline, 0s, false, queuestatus::closed, -1},
        formCase{"a_time_out_takes_what_is_there", ".v", anyform::timeout, 1s, false, queuestatus::done, 1},
        formCase{"a_time_out_sleeps_until_a_value", "..", anyform::timeout, 20s, true, queuestatus::done, 1},
        formCase{"a_time_out_times_out", "..", anyform::timeout, 50ms, false, queuestatus::timedout, -1},
        formCase{"a_zero_time_out_only_tries", "..", anyform::timeout, 0s, false, queuestatus::empty, -1},
        formCase{"a_negative_time_out_only_tries", "..", anyform::timeout, -1s, false, queuestatus::empty,
                 -1},
        formCase{"a_not_a_number_time_out_only_tries", "..", anyform::timeout,
                 std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN()), false,
                 queuestatus::empty, -1},
        formCase{"a_time_out_ends_closed", "cc", anyform::timeout, 20s, false, queuestatus::closed, -1}),
    testing_support::caseName());

// With one source, a take is that queue's waitDeQ(out, deadline, stop); and a
// queue closed and empty drops out, so beside one the take is the same too.
// Each situation runs on two queues alike: one taken from by waitDeQ, one by
// waitDeQAny.
using situation = std::tuple<holding, deadlineIs, stopIs, bool>;  // the last: beside a closed, empty queue

class WaitAnyAsWaitDeQ : public ::testing::TestWithParam<situation> {};

TEST_P(WaitAnyAsWaitDeQ, one_source_or_one_beside_closed_queues_is_that_queues_waitDeQ) {
    const auto [h, d, s, besideClosed] = GetParam();
    waitqueue<int> alone, taken, closed;
    prepare(alone, h, 7);
    prepare(taken, h, 7);
    closed.close();
    int aloneOut = untouched;
    queuestatus expected;
    {
        stopAsked stop(s);
        expected = alone.waitDeQ(aloneOut, deadlineOf(d), stop.token());
    }
    int out = untouched, closedOut = untouched;
    anyresult r{};
    {
        stopAsked stop(s);
        r = besideClosed
                ? waitDeQAny(deadlineOf(d), stop.token(), takefrom(closed, closedOut), takefrom(taken, out))
                : waitDeQAny(deadlineOf(d), stop.token(), takefrom(taken, out));
    }
    EXPECT_STREQ(statusName(r.status), statusName(expected));
    EXPECT_EQ(r.index, expected != queuestatus::done ? -1 : besideClosed ? 1 : 0);
    EXPECT_EQ(out, aloneOut);
    EXPECT_EQ(closedOut, untouched);
    EXPECT_EQ(taken.size(), alone.size());
}

// Every situation but the one that waits for ever: nothing queued, no
// deadline, no stop.
std::vector<situation> everySituation() {
    std::vector<situation> all;
    for (holding h : {holding::nothing, holding::value, holding::closedEmpty, holding::closedValue})
        for (deadlineIs d : {deadlineIs::passed, deadlineIs::soon, deadlineIs::none})
            for (stopIs s : {stopIs::never, stopIs::before, stopIs::during})
                for (bool besideClosed : {false, true})
                    if (h != holding::nothing || d != deadlineIs::none || s != stopIs::never)
                        all.emplace_back(h, d, s, besideClosed);
    return all;
}

std::string nameOf(const situation& s) {
    static const char* const holds[] = {"nothing", "value", "closed_empty", "closed_value"};
    static const char* const deadlines[] = {"passed", "soon", "none"};
    static const char* const stops[] = {"never", "before", "during"};
    return std::string(holds[static_cast<int>(std::get<0>(s))]) + "_deadline_" +
           deadlines[static_cast<int>(std::get<1>(s))] + "_stop_" + stops[static_cast<int>(std::get<2>(s))] +
           (std::get<3>(s) ? "_beside_a_closed_queue" : "_alone");
}

void PrintTo(const situation& s, std::ostream* os) { *os << nameOf(s); }

INSTANTIATE_TEST_SUITE_P(Situations, WaitAnyAsWaitDeQ, ::testing::ValuesIn(everySituation()),
                         [](const ::testing::TestParamInfo<situation>& info) { return nameOf(info.param); });

// Repeated takes drain the queues in list order, each queue in its own
// order; once the queues are closed, a take without deadline still drains
// what is left without waiting, then says closed.
TEST(WaitAny, repeated_takes_drain_in_list_order_then_queue_order) {
    waitqueue<int> q[3];
    q[2].enQ(20);
    q[0].enQ(1);
    q[2].enQ(21);
    q[1].enQ(10);
    q[0].enQ(2);
    q[2].enQ(22);
    std::vector<std::pair<int, int>> got;  // index, value
    const auto takeOne = [&](clk::time_point deadline) {
        int out[3] = {untouched, untouched, untouched};
        const anyresult r =
            waitDeQAny(deadline, {}, takefrom(q[0], out[0]), takefrom(q[1], out[1]), takefrom(q[2], out[2]));
        if (r.status == queuestatus::done)
            got.emplace_back(r.index, out[r.index]);
        return r.status;
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(takeOne(clk::now() - 1ms), queuestatus::done);
    for (waitqueue<int>& one : q) one.close();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(takeOne(clk::time_point::max()), queuestatus::done);
    EXPECT_EQ(takeOne(clk::time_point::max()), queuestatus::closed);
    const std::vector<std::pair<int, int>> expected = {{0, 1}, {0, 2}, {1, 10}, {2, 20}, {2, 21}, {2, 22}};
    EXPECT_EQ(got, expected);
}

// A thread asleep on three queues for 300 ms, then woken by what the case
// does: it must end soon after, as the case says, having used next to no
// processor time while it slept.
struct wakeCase {
    const char* name;
    std::function<void(waitqueue<int>*)> before;  // to the three queues, before the call
    std::function<void(waitqueue<int>*, stopsource&)> wake;
    std::chrono::milliseconds deadline;  // 0: none
    queuestatus expected;
    int index;
};

void PrintTo(const wakeCase& c, std::ostream* os) { *os << c.name; }

class WaitAnySleeper : public ::testing::TestWithParam<wakeCase> {};

TEST_P(WaitAnySleeper, uses_no_processor_time_asleep_and_wakes_at_once) {
    const wakeCase c = GetParam();
    auto q = std::make_shared<std::array<waitqueue<int>, 3>>();
    if (c.before)
        c.before(q->data());
    auto source = std::make_shared<stopsource>();
    struct result {
        std::atomic<bool> returned{false};
        anyresult r{};
        int out[3] = {untouched, untouched, untouched};
        std::chrono::nanoseconds used{0};
        clk::time_point at;
    };
    auto res = std::make_shared<result>();
    const clk::time_point start = clk::now();
    const clk::time_point deadline = c.deadline.count() == 0 ? clk::time_point::max() : start + c.deadline;
    std::thread sleeper([=] {
        const auto before = testing_support::threadCpuTime();
        auto& [a, b, d] = *q;
        res->r = waitDeQAny(deadline, source->get_token(), takefrom(a, res->out[0]), takefrom(b, res->out[1]),
                            takefrom(d, res->out[2]));
        res->used = testing_support::threadCpuTime() - before;
        res->at = clk::now();
        res->returned = true;
    });
    clk::time_point woken = deadline;
    if (c.wake) {
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(res->returned) << "it returned before it was woken";
        c.wake(q->data(), *source);
        woken = clk::now();
    }
    const bool returned = testing_support::finishesWithin(10s, [=] {
        while (!res->returned) std::this_thread::sleep_for(1ms);
    });
    if (!returned) {
        for (waitqueue<int>& one : *q) one.close();
        sleeper.detach();
        FAIL() << "it slept on";
    }
    sleeper.join();
    EXPECT_STREQ(statusName(res->r.status), statusName(c.expected));
    EXPECT_EQ(res->r.index, c.index);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(res->out[i], i == c.index ? 5 : untouched) << "out " << i;
    EXPECT_LT(res->at - woken, 100ms) << "slow to wake";
    if (c.expected == queuestatus::timedout) {
        EXPECT_GE(res->at, deadline) << "it timed out before its deadline";
    }
    // A polling thread would have used most of the 300 ms.
    EXPECT_LT(res->used, 60ms) << "it used processor time while it waited";
}

INSTANTIATE_TEST_SUITE_P(
    Wakes, WaitAnySleeper,
    ::testing::Values(
        wakeCase{"a_value_in_the_first_queue", nullptr, [](waitqueue<int>* q, stopsource&) { q[0].enQ(5); },
                 0ms, queuestatus::done, 0},
        wakeCase{"a_value_in_the_last_queue", nullptr, [](waitqueue<int>* q, stopsource&) { q[2].enQ(5); },
                 0ms, queuestatus::done, 2},
        wakeCase{"a_value_after_two_queues_closed_and_dropped_out", nullptr,
                 [](waitqueue<int>* q, stopsource&) {
                     q[0].close();
                     std::this_thread::sleep_for(50ms);
                     q[2].close();
                     std::this_thread::sleep_for(50ms);
                     q[1].enQ(5);
                 },
                 0ms, queuestatus::done, 1},
        wakeCase{"the_close_of_the_last_open_queue",
                 [](waitqueue<int>* q) {
                     q[0].close();
                     q[1].close();
                 },
                 [](waitqueue<int>* q, stopsource&) { q[2].close(); }, 0ms, queuestatus::closed, -1},
        wakeCase{"a_stop", nullptr, [](waitqueue<int>*, stopsource& s) { s.request_stop(); }, 0ms,
                 queuestatus::stopped, -1},
        wakeCase{"a_stop_with_a_deadline", nullptr, [](waitqueue<int>*, stopsource& s) { s.request_stop(); },
                 3600s, queuestatus::stopped, -1},
        wakeCase{"the_deadline", nullptr, nullptr, 300ms, queuestatus::timedout, -1}),
    testing_support::caseName());

// A take from a full bounded queue makes room for the producer asleep on it.
TEST(WaitAny, a_take_wakes_a_producer_waiting_for_room) {
    auto full = std::make_shared<waitqueue<int>>(1);
    auto other = std::make_shared<waitqueue<int>>(1);
    full->enQ(1);
    std::thread producer([=] { full->enQ(2); });
    std::this_thread::sleep_for(50ms);
    int out[2] = {untouched, untouched};
    const anyresult r = waitDeQAny(clk::now() - 1ms, {}, takefrom(*other, out[0]), takefrom(*full, out[1]));
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(out[1], 1);
    const bool put = testing_support::finishesWithin(10s, [=] {
        while (full->size() < 1) std::this_thread::sleep_for(1ms);
    });
    if (!put) {
        full->close();
        producer.detach();
        FAIL() << "the producer slept on with room for its value";
    }
    producer.join();
    int v = 0;
    EXPECT_TRUE(full->tryDeQ(v));
    EXPECT_EQ(v, 2);
}

// Many sources, of one type: the sources of a take over queues[0..N).
class manyQueues {
public:
    virtual ~manyQueues() = default;
    virtual int count() const = 0;
    virtual waitqueue<int>& queue(int i) = 0;
    virtual int& out(int i) = 0;
    virtual anyresult take(clk::time_point deadline) = 0;
};

template <std::size_t N>
class manyQueuesOf final : public manyQueues {
public:
    manyQueuesOf() { outs.fill(untouched); }
    int count() const override { return static_cast<int>(N); }
    waitqueue<int>& queue(int i) override { return queues[i]; }
    int& out(int i) override { return outs[i]; }
    anyresult take(clk::time_point deadline) override {
        return takeAll(deadline, std::make_index_sequence<N>{});
    }

private:
    template <std::size_t... I>
    anyresult takeAll(clk::time_point deadline, std::index_sequence<I...>) {
        return waitDeQAny(deadline, {}, takefrom(queues[I], outs[I])...);
    }

    std::array<waitqueue<int>, N> queues;
    std::array<int, N> outs;
};

struct manyCase {
    const char* name;
    std::function<std::unique_ptr<manyQueues>()> make;
};

void PrintTo(const manyCase& c, std::ostream* os) { *os << c.name; }

template <std::size_t N>
manyCase sources(const char* name) {
    return {name, [] { return std::make_unique<manyQueuesOf<N>>(); }};
}

class WaitAnyManySources : public ::testing::TestWithParam<manyCase> {};

// Values put in a random order into a third of the queues, the last one
// among them: they leave by list order, then queue order, each writing only
// its own out.
TEST_P(WaitAnyManySources, drain_in_list_order_then_queue_order) {
    const std::unique_ptr<manyQueues> m = GetParam().make();
    const int n = m->count();
    std::mt19937 random(static_cast<unsigned>(n));
    std::vector<std::pair<int, int>> expected;  // index, value
    for (int i = n - 1; i >= 0; i -= 3) {
        expected.emplace_back(i, 1000 * i);
        expected.emplace_back(i, 1000 * i + 1);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<int, int>> puts = expected;
    std::shuffle(puts.begin(), puts.end(), random);
    // Each queue's values keep their order: the second put of a queue is its second value.
    std::vector<int> next(n, 0);
    for (const auto& p : puts) m->queue(p.first).enQ(1000 * p.first + next[p.first]++);
    std::vector<std::pair<int, int>> got;
    for (;;) {
        const anyresult r = m->take(clk::now() - 1ms);
        if (r.status != queuestatus::done) {
            EXPECT_STREQ(statusName(r.status), "empty");
            break;
        }
        ASSERT_GE(r.index, 0);
        ASSERT_LT(r.index, n);
        got.emplace_back(r.index, m->out(r.index));
        for (int i = 0; i < n; ++i)
            if (i != r.index) {
                ASSERT_EQ(m->out(i), untouched) << "out " << i << " written by a take from " << r.index;
            }
        m->out(r.index) = untouched;
    }
    EXPECT_EQ(got, expected);
}

// Asleep on every queue: the closes of all but the last leave it waiting, and
// a value in the last one, whose place in the list is highest, wakes it; then
// a close of the last wakes the next take with closed.
TEST_P(WaitAnyManySources, a_sleeper_on_every_queue_wakes_for_the_last) {
    const std::shared_ptr<manyQueues> m = GetParam().make();
    const int n = m->count();
    auto result = std::make_shared<std::atomic<int>>(-2);
    std::thread sleeper([=] {
        const anyresult r = m->take(clk::time_point::max());
        *result = r.status == queuestatus::done ? r.index : -1;
    });
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i + 1 < n; ++i) m->queue(i).close();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*result, -2) << "a close of some queues ended the wait";
    m->queue(n - 1).enQ(42);
    const bool woke = testing_support::finishesWithin(10s, [=] {
        while (*result == -2) std::this_thread::sleep_for(1ms);
    });
    if (!woke) {
        m->queue(n - 1).close();
        sleeper.detach();
        FAIL() << "a value in queue " << n - 1 << " did not wake it";
    }
    sleeper.join();
    EXPECT_EQ(*result, n - 1);
    EXPECT_EQ(m->out(n - 1), 42);
    std::thread closer([=] {
        std::this_thread::sleep_for(50ms);
        m->queue(n - 1).close();
    });
    const bool ended = testing_support::finishesWithin(
        10s, [=] { EXPECT_STREQ(statusName(m->take(clk::now() + 10s).status), "closed"); });
    closer.join();
    EXPECT_TRUE(ended);
}

INSTANTIATE_TEST_SUITE_P(Counts, WaitAnyManySources,
                         ::testing::Values(sources<2>("two"), sources<64>("sixty_four"),
                                           sources<65>("sixty_five"), sources<100>("a_hundred")),
                         testing_support::caseName());

struct alignas(64) aligned64 {
    int v = untouched;
};

// Queues of different types in one take, a move-only and an over-aligned one
// among them: each value lands in its own out, in list order, and a sleeper
// wakes for a value of any of them. No tracked value is leaked or destroyed
// twice.
TEST(WaitAny, queues_of_different_types_give_each_its_own_out) {
    const int liveBefore = tracked::live();
    {
        waitqueue<int> ints;
        waitqueue<std::string> strings;
        waitqueue<tracked> trackeds;
        waitqueue<std::unique_ptr<int>> owners;
        waitqueue<aligned64> aligneds;
        int i = untouched;
        std::string s = "untouched";
        tracked t(untouched);
        std::unique_ptr<int> p;
        aligned64 a;
        const auto take = [&](clk::time_point deadline) {
            return waitDeQAny(deadline, {}, takefrom(ints, i), takefrom(strings, s), takefrom(trackeds, t),
                              takefrom(owners, p), takefrom(aligneds, a));
        };
        aligneds.enQ(aligned64{5});
        owners.enQ(std::make_unique<int>(4));
        strings.enQ("a string too long for the small-string buffer");
        trackeds.enQ(tracked(3));
        anyresult r = take(clk::now() - 1ms);
        EXPECT_EQ(r.index, 1);
        EXPECT_EQ(s, "a string too long for the small-string buffer");
        EXPECT_EQ(i, untouched);
        EXPECT_EQ(t.value(), untouched);
        r = take(clk::now() - 1ms);
        EXPECT_EQ(r.index, 2);
        EXPECT_EQ(t.value(), 3);
        EXPECT_FALSE(p);
        r = take(clk::now() - 1ms);
        EXPECT_EQ(r.index, 3);
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, 4);
        EXPECT_EQ(a.v, untouched);
        r = take(clk::now() - 1ms);
        EXPECT_EQ(r.index, 4);
        EXPECT_EQ(a.v, 5);
        EXPECT_STREQ(statusName(take(clk::now() - 1ms).status), "empty");

        p.reset();
        std::thread producer([&] {
            std::this_thread::sleep_for(50ms);
            owners.enQ(std::make_unique<int>(6));
        });
        r = take(clk::now() + 10s);
        producer.join();
        EXPECT_STREQ(statusName(r.status), "done");
        EXPECT_EQ(r.index, 3);
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, 6);
        trackeds.enQ(tracked(7));  // left queued: the queue's end destroys it
    }
    EXPECT_EQ(tracked::live(), liveBefore);
}

// An element whose unary & points elsewhere, as a handle or proxy type's may:
// the value still lands in the out that was given, and nowhere else.
struct decoyed {
    int v = untouched;
    static inline decoyed* decoy = nullptr;
    decoyed* operator&() { return decoy; }
};

TEST(WaitAny, writes_the_out_itself_whatever_its_operator_and_says) {
    decoyed elsewhere;
    decoyed::decoy = &elsewhere;
    waitqueue<decoyed> a, b;
    b.enQ(decoyed{5});
    decoyed x, y;
    const anyresult r = waitDeQAny(clk::now() - 1ms, {}, takefrom(a, x), takefrom(b, y));
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(y.v, 5);
    EXPECT_EQ(x.v, untouched);
    EXPECT_EQ(elsewhere.v, untouched) << "the value went where operator& pointed";
    decoyed::decoy = nullptr;
}

#if defined(MTQUEUE_STD_STOP_TOKEN)
// C++20's own token: a value is taken whatever it says, its request wakes a
// sleeper, and with one source it is that queue's waitDeQ.
TEST(WaitAny, std_stop_token_serves_the_take) {
    waitqueue<int> a, b;
    int outA = untouched, outB = untouched;
    std::stop_source source;
    b.enQ(2);
    source.request_stop();
    anyresult r =
        waitDeQAny(clk::time_point::max(), source.get_token(), takefrom(a, outA), takefrom(b, outB));
    EXPECT_EQ(r.status, queuestatus::done);
    EXPECT_EQ(r.index, 1);
    EXPECT_EQ(outB, 2);
    r = waitDeQAny(clk::time_point::max(), source.get_token(), takefrom(a, outA), takefrom(b, outB));
    EXPECT_EQ(r.status, queuestatus::stopped);
    EXPECT_EQ(waitDeQAny(clk::time_point::max(), source.get_token(), takefrom(a, outA)).status,
              queuestatus::stopped);
    std::stop_source later;
    std::thread stopper([&later] {
        std::this_thread::sleep_for(50ms);
        later.request_stop();
    });
    r = waitDeQAny(clk::now() + 10s, later.get_token(), takefrom(a, outA), takefrom(b, outB));
    stopper.join();
    EXPECT_EQ(r.status, queuestatus::stopped);
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(outA, untouched);
}
#endif

// Ordered: the holds of a multi-queue consumer and of single-queue consumers
// on two queues a and b, in the order each test gives (support/holds.h). The
// multi-queue take finds nothing in its first look, which holds no lock; it
// joins a's line in its first hold and b's in its second, then sleeps; woken,
// it leaves a's line in its third hold, taking a's value if there is one, and
// b's in its fourth. A single-queue waitDeQ joins in its second hold.
constexpr int anyJoinsAt = 2;
constexpr int consumerJoinsAt = 2;
constexpr auto soon = 200ms;  // long enough for the joins on a loaded machine

enum class ended { running, done, timedout, stopped, closed, raised };

std::ostream& operator<<(std::ostream& os, ended e) {
    static const char* const names[] = {"running", "done", "timedout", "stopped", "closed", "raised"};
    return os << names[static_cast<int>(e)];
}

ended byStatus(queuestatus s) {
    switch (s) {
        case queuestatus::done: return ended::done;
        case queuestatus::timedout: return ended::timedout;
        case queuestatus::stopped: return ended::stopped;
        default: return ended::closed;
    }
}

using orderedQueue = waitqueue<tracked, orderedLock>;

// The two queues, the roles' calls and what each came to. Closing the queues
// at the end wakes whoever still sleeps, so that the order can join them.
struct twoQueues {
    struct outcomes {
        std::atomic<ended> of[holdOrder::roles];
        std::atomic<int> index[holdOrder::roles];
        std::atomic<int> got[holdOrder::roles];
        std::atomic<bool> strayOut[holdOrder::roles];
        outcomes() {
            for (auto& e : of) e = ended::running;
            for (auto& i : index) i = -2;
            for (auto& g : got) g = untouched;
            for (auto& w : strayOut) w = false;
        }
    };

    ~twoQueues() {
        a->close();
        b->close();
    }

    // role takes from a and b at once, until deadline or a stop of stop.
    void any(int role, clk::time_point deadline, const stoptoken& stop) {
        order.start(role, [a = a, b = b, ends = ends, role, deadline, stop] {
            tracked out[2] = {tracked(untouched), tracked(untouched)};
            try {
                const anyresult r = waitDeQAny(deadline, stop, takefrom(*a, out[0]), takefrom(*b, out[1]));
                ends->index[role] = r.index;
                if (r.index >= 0) {
                    ends->got[role] = out[r.index].value();
                    ends->strayOut[role] = out[1 - r.index].value() != untouched;
                }
                ends->of[role] = byStatus(r.status);
            } catch (const testing_support::copyFailure&) {
                ends->strayOut[role] = out[0].value() != untouched || out[1].value() != untouched;
                ends->of[role] = ended::raised;
            }
        });
    }

    // role takes from q alone, without deadline.
    void single(int role, std::shared_ptr<orderedQueue> q) {
        order.start(role, [q, ends = ends, role] {
            tracked out(untouched);
            const bool took = q->waitDeQ(out);
            ends->got[role] = out.value();
            ends->of[role] = took ? ended::done : ended::closed;
        });
    }

    ::testing::AssertionResult sleeps(int role, int holds) {
        for (int h = 1; h < holds; ++h)
            if (::testing::AssertionResult stepped = order.step(role); !stepped)
                return stepped;
        ::testing::AssertionResult held = order.hold(role);
        return held ? order.goOn(role) : held;
    }
    ::testing::AssertionResult finishes(int role) {
        order.runFree(role);
        return order.returned(role);
    }

    std::shared_ptr<orderedQueue> a = std::make_shared<orderedQueue>();
    std::shared_ptr<orderedQueue> b = std::make_shared<orderedQueue>();
    std::shared_ptr<outcomes> ends = std::make_shared<outcomes>();
    holdOrder order;  // last: destroyed first, once the queues are closed
};

// A multi-queue consumer first in b's line, a single-queue consumer of b
// behind it, and a value in a and one in b. The multi-queue take ends its
// wait claimed by b, by its time-out or by a stop; in each case it takes a's
// value (listed first), and b's must reach b's consumer: a claim that woke the
// take is handed on, and one that came after the wait ended passes it by.
enum class endedBy { claimOfB, timeout, stop };

struct handOnCase {
    const char* name;
    endedBy end;
};

void PrintTo(const handOnCase& c, std::ostream* os) { *os << c.name; }

class WaitAnyOrderedHandOn : public ::testing::TestWithParam<handOnCase> {};

TEST_P(WaitAnyOrderedHandOn, the_value_it_does_not_take_reaches_the_sleeping_consumer_of_its_queue) {
    const handOnCase c = GetParam();
    enum { multi, consumerOfB };
    twoQueues s;
    stopsource source;
    const clk::time_point deadline = c.end == endedBy::timeout ? clk::now() + soon : clk::time_point::max();
    s.any(multi, deadline, source.get_token());
    ASSERT_TRUE(s.sleeps(multi, anyJoinsAt));
    s.single(consumerOfB, s.b);
    ASSERT_TRUE(s.sleeps(consumerOfB, consumerJoinsAt));
    switch (c.end) {
        case endedBy::claimOfB: s.b->enQ(tracked(5)); break;
        case endedBy::timeout: std::this_thread::sleep_until(deadline); break;
        case endedBy::stop: source.request_stop(); break;
    }
    ASSERT_TRUE(s.order.wantsLock(multi)) << "its wait did not end";
    s.a->enQ(tracked(4));
    if (c.end != endedBy::claimOfB)
        s.b->enQ(tracked(5));
    ASSERT_TRUE(s.finishes(multi));
    EXPECT_EQ(s.ends->of[multi], ended::done);
    EXPECT_EQ(s.ends->index[multi], 0);
    EXPECT_EQ(s.ends->got[multi], 4);
    EXPECT_FALSE(s.ends->strayOut[multi]);
    ASSERT_TRUE(s.finishes(consumerOfB)) << "b's value waited while b's consumer slept";
    EXPECT_EQ(s.ends->got[consumerOfB], 5);
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitAnyOrderedHandOn,
                         ::testing::Values(handOnCase{"claimed_by_b", endedBy::claimOfB},
                                           handOnCase{"timed_out", endedBy::timeout},
                                           handOnCase{"stopped", endedBy::stop}),
                         testing_support::caseName());

// Two multi-queue takes asleep on a and b, in that order, and a value put in
// each: a claims the first, so b must pass it by and claim the second. A
// waiter claimed by two queues would leave the second asleep with b's value.
TEST(WaitAnyOrdered, a_second_queue_passes_a_claimed_take_by_to_the_next_in_line) {
    enum { first, second };
    twoQueues s;
    for (int role : {first, second}) {
        s.any(role, clk::time_point::max(), stoptoken());
        ASSERT_TRUE(s.sleeps(role, anyJoinsAt));
    }
    s.a->enQ(tracked(4));
    s.b->enQ(tracked(5));
    ASSERT_TRUE(s.finishes(first));
    ASSERT_TRUE(s.finishes(second)) << "b's value waited while the second take slept";
    EXPECT_EQ(s.ends->index[first], 0);
    EXPECT_EQ(s.ends->got[first], 4);
    EXPECT_EQ(s.ends->index[second], 1);
    EXPECT_EQ(s.ends->got[second], 5);
}

// A value that a newcomer takes first: one that a claimed the take for, while
// it slept or while it was still joining, or one it saw in b while joining
// (so it never joined b). It goes back to waiting, on both queues, and a
// value in b then wakes it.
enum class robbedOf { claimAsleep, claimJoining, valueSeenJoining };

struct robbedCase {
    const char* name;
    robbedOf what;
};

void PrintTo(const robbedCase& c, std::ostream* os) { *os << c.name; }

class WaitAnyOrderedRobbed : public ::testing::TestWithParam<robbedCase> {};

TEST_P(WaitAnyOrderedRobbed, goes_back_to_waiting_on_every_queue) {
    const robbedOf what = GetParam().what;
    enum { multi };
    twoQueues s;
    s.any(multi, clk::time_point::max(), stoptoken());
    orderedQueue& robbedQueue = what == robbedOf::valueSeenJoining ? *s.b : *s.a;
    switch (what) {
        case robbedOf::claimAsleep:
            ASSERT_TRUE(s.sleeps(multi, anyJoinsAt));
            s.a->enQ(tracked(4));  // claims it
            break;
        case robbedOf::claimJoining:
            ASSERT_TRUE(s.order.hold(multi));  // in a's line only, stopped before it goes on
            s.a->enQ(tracked(4));
            break;
        case robbedOf::valueSeenJoining:
            ASSERT_TRUE(s.order.step(multi));  // in a's line
            s.b->enQ(tracked(4));
            ASSERT_TRUE(s.order.hold(multi));  // sees b's value
            break;
    }
    tracked robbed;
    ASSERT_TRUE(robbedQueue.tryDeQ(robbed));
    if (what != robbedOf::claimAsleep) {
        ASSERT_TRUE(s.order.goOn(multi));
    }
    s.order.runFree(multi);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(s.ends->of[multi], ended::running) << "it returned with nothing taken";
    s.b->enQ(tracked(6));
    ASSERT_TRUE(s.order.returned(multi)) << "it did not wait again on b";
    EXPECT_EQ(s.ends->of[multi], ended::done);
    EXPECT_EQ(s.ends->index[multi], 1);
    EXPECT_EQ(s.ends->got[multi], 6);
}

INSTANTIATE_TEST_SUITE_P(Robbed, WaitAnyOrderedRobbed,
                         ::testing::Values(robbedCase{"of_a_claim_while_asleep", robbedOf::claimAsleep},
                                           robbedCase{"of_a_claim_while_joining", robbedOf::claimJoining},
                                           robbedCase{"of_a_value_seen_while_joining",
                                                      robbedOf::valueSeenJoining}),
                         testing_support::caseName());

// Claimed by b, a take whose copy raises, of a's value (listed first) or of
// b's: the error goes on to the caller with no out written, the value stays
// queued, and b's value still reaches b's sleeping consumer. No tracked value
// is leaked.
class WaitAnyOrderedRaise : public ::testing::TestWithParam<int> {};

TEST_P(WaitAnyOrderedRaise, hands_on_its_wake_up_and_leaves_the_value_queued) {
    const int raisingQueue = GetParam();
    const int liveBefore = tracked::live();
    {
        enum { multi, consumerOfB };
        twoQueues s;
        s.any(multi, clk::time_point::max(), stoptoken());
        ASSERT_TRUE(s.sleeps(multi, anyJoinsAt));
        s.single(consumerOfB, s.b);
        ASSERT_TRUE(s.sleeps(consumerOfB, consumerJoinsAt));
        s.b->enQ(tracked(5));
        ASSERT_TRUE(s.order.wantsLock(multi));
        if (raisingQueue == 0)
            s.a->enQ(tracked(4));
        for (int q = 0; q < 2; ++q) {  // its leave of a's line, then of b's
            if (q == raisingQueue) {
                tracked::failingCopies failing;
                ASSERT_TRUE(s.order.hold(multi));
            } else {
                ASSERT_TRUE(s.order.hold(multi));
            }
            ASSERT_TRUE(s.order.goOn(multi));
        }
        ASSERT_TRUE(s.finishes(multi));
        EXPECT_EQ(s.ends->of[multi], ended::raised);
        EXPECT_FALSE(s.ends->strayOut[multi]) << "an out was written by a take that raised";
        ASSERT_TRUE(s.finishes(consumerOfB)) << "the wake-up of the take that raised was lost";
        EXPECT_EQ(s.ends->got[consumerOfB], 5);
        // The queues keep working; a's value, whose copy raised, is still queued.
        tracked left[2] = {tracked(untouched), tracked(untouched)};
        const anyresult r =
            waitDeQAny(clk::now() - 1ms, {}, takefrom(*s.a, left[0]), takefrom(*s.b, left[1]));
        if (raisingQueue == 0) {
            EXPECT_EQ(r.index, 0) << "the value whose copy raised left the queue";
            EXPECT_EQ(left[0].value(), 4);
        } else {
            EXPECT_STREQ(statusName(r.status), "empty");
        }
    }
    EXPECT_EQ(tracked::live(), liveBefore);
}

INSTANTIATE_TEST_SUITE_P(Copies, WaitAnyOrderedRaise, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? "of_the_value_listed_first" : "of_the_claimed_value";
                         });

// Three queues, two of them bounded and small, each with two producers and a
// single-queue consumer; four consumers that take from all three at once;
// random deadlines, stops, and closes of the queues one by one amid the
// traffic. Every value put is taken once, each producer's values reach each
// consumer in order, a take from several writes only the out of the queue it
// names, no queue holds more than its capacity, and every thread ends.
TEST(WaitAny, many_consumers_of_several_queues_among_single_ones_lose_and_repeat_nothing) {
    constexpr int queues = 3, producersPerQueue = 2, multiConsumers = 4;
    constexpr int producers = queues * producersPerQueue;
    static constexpr int capacities[queues] = {2, 3, std::numeric_limits<int>::max()};
    const int perProducer = testing_support::loopItems(5000);
    for (int round = 0; round < 4; ++round) {
        struct shared {
            std::array<std::unique_ptr<waitqueue<int>>, queues> q;
            std::vector<renewableStop> sides =
                std::vector<renewableStop>(producers + queues + multiConsumers);
            std::array<std::atomic<int>, producers> put{};  // values queued by each producer
            std::vector<std::vector<int>> received = std::vector<std::vector<int>>(queues + multiConsumers);
            std::atomic<bool> overCapacity{false}, wrongOut{false};
            std::atomic<int> closedQueues{0};
        };
        auto s = std::make_shared<shared>();
        for (int i = 0; i < queues; ++i) s->q[i] = std::make_unique<waitqueue<int>>(capacities[i]);
        const auto randomDeadline = [](std::mt19937& random) {
            return random() % 4 == 0 ? clk::time_point::max()
                                     : clk::now() + std::chrono::microseconds(random() % 300);
        };
        const bool finished = testing_support::finishesWithin(60s, [=] {
            std::vector<std::thread> threads;
            for (int p = 0; p < producers; ++p)
                threads.emplace_back([=] {
                    std::mt19937 random(static_cast<unsigned>(round * 100 + p));
                    const int qi = p / producersPerQueue;
                    waitqueue<int>& q = *s->q[qi];
                    renewableStop& me = s->sides[p];
                    for (int i = 0; i < perProducer;) {
                        const queuestatus st =
                            q.waitEnQ(p * perProducer + i, randomDeadline(random), me.token());
                        if (q.size() > capacities[qi])
                            s->overCapacity = true;
                        if (st == queuestatus::closed)
                            return;
                        if (st == queuestatus::stopped)
                            me.renew();
                        if (st == queuestatus::done)
                            s->put[p] = ++i;
                    }
                });
            for (int c = 0; c < queues; ++c)
                threads.emplace_back([=] {
                    std::mt19937 random(static_cast<unsigned>(round * 100 + 40 + c));
                    renewableStop& me = s->sides[producers + c];
                    for (;;) {
                        int v = untouched;
                        const queuestatus st = s->q[c]->waitDeQ(v, randomDeadline(random), me.token());
                        if (st == queuestatus::closed)
                            return;
                        if (st == queuestatus::stopped)
                            me.renew();
                        if (st == queuestatus::done)
                            s->received[c].push_back(v);
                    }
                });
            for (int c = 0; c < multiConsumers; ++c)
                threads.emplace_back([=] {
                    std::mt19937 random(static_cast<unsigned>(round * 100 + 60 + c));
                    renewableStop& me = s->sides[producers + queues + c];
                    for (;;) {
                        int out[queues] = {untouched, untouched, untouched};
                        const anyresult r =
                            waitDeQAny(randomDeadline(random), me.token(), takefrom(*s->q[0], out[0]),
                                       takefrom(*s->q[1], out[1]), takefrom(*s->q[2], out[2]));
                        for (int i = 0; i < queues; ++i)
                            if ((i == r.index) != (out[i] != untouched))
                                s->wrongOut = true;
                        if (r.status == queuestatus::done &&
                            out[r.index] / perProducer / producersPerQueue != r.index)
                            s->wrongOut = true;
                        if (r.status == queuestatus::closed)
                            return;
                        if (r.status == queuestatus::stopped)
                            me.renew();
                        if (r.status == queuestatus::done)
                            s->received[queues + c].push_back(out[r.index]);
                    }
                });
            std::thread stopper([=] {
                std::mt19937 random(static_cast<unsigned>(round));
                while (s->closedQueues < queues) {
                    s->sides[random() % s->sides.size()].stop();
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
                }
            });
            // Each queue is closed once its producers have queued a random
            // share of their values, so that the closes come amid the traffic.
            std::thread closer([=] {
                std::mt19937 random(static_cast<unsigned>(round + 7));
                int order[queues] = {0, 1, 2};
                std::shuffle(order, order + queues, random);
                for (int qi : order) {
                    const int share =
                        perProducer * producersPerQueue * (30 + static_cast<int>(random() % 70)) / 100;
                    for (;;) {
                        int queued = 0;
                        for (int p = qi * producersPerQueue; p < (qi + 1) * producersPerQueue; ++p)
                            queued += s->put[p];
                        if (queued >= share)
                            break;
                        std::this_thread::sleep_for(100us);
                    }
                    s->q[qi]->close();
                    ++s->closedQueues;
                }
            });
            for (std::thread& t : threads) t.join();
            stopper.join();
            closer.join();
        });
        ASSERT_TRUE(finished) << "a thread did not end";
        EXPECT_FALSE(s->overCapacity) << "a queue held more than its capacity";
        EXPECT_FALSE(s->wrongOut)
            << "a take from several wrote an out other than the one of the queue it named";
        std::vector<int> expected;
        for (int p = 0; p < producers; ++p)
            for (int i = 0; i < s->put[p]; ++i) expected.push_back(p * perProducer + i);
        EXPECT_TRUE(testing_support::eachOnceInOrder(s->received, perProducer, expected));
    }
}

}  // namespace
