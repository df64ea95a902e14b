// whenDeQ and whenEnQ, the callback forms of a take and a put (C++17 too):
// every status, the thread that calls the function, a value or room that a
// stop or a deadline lets go to the next in line, and the value a refused or
// raising put gives back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include "queue/blockstore.h"
#include "queue/waitqueue.h"
#include "support/allocation_hooks.h"
#include "support/statusname.h"

namespace {

using namespace std::chrono_literals;
using testing_support::statusName;
using clk = std::chrono::steady_clock;

constexpr std::chrono::milliseconds bound{10000};

// What the function was called with, and where; waited for with a bound.
template <typename T>
struct callof {
    std::mutex m;
    std::condition_variable made;
    int calls = 0;
    queuestatus status = queuestatus::empty;
    std::optional<T> value;
    std::thread::id on;

    auto fn() {
        return [this](queuestatus s, std::optional<T>&& v) {
            std::lock_guard<std::mutex> hold(m);
            ++calls;
            status = s;
            value = std::move(v);
            on = std::this_thread::get_id();
            made.notify_all();
        };
    }
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(m);
        return made.wait_for(hold, limit, [this] { return calls > 0; });
    }
    int count() {
        std::lock_guard<std::mutex> hold(m);
        return calls;
    }
};
using call = callof<int>;

enum class calledOn { callingThreadAtCall, testThreadLater, timerThread };

struct whenCase {
    const char* name;
    std::function<void(waitqueue<int>&, stopsource&)> before;
    clk::duration deadlineIn;
    std::function<void(waitqueue<int>&, stopsource&)> after;
    queuestatus expected;
    calledOn where;
};

void nothing(waitqueue<int>&, stopsource&) {}

const whenCase whenCases[] = {
    {"queued: done before whenDeQ returns", [](waitqueue<int>& q, stopsource&) { q.enQ(5); }, clk::duration::max(),
     nothing, queuestatus::done, calledOn::callingThreadAtCall},
    {"put later: done on the producer's thread", nothing, clk::duration::max(),
     [](waitqueue<int>& q, stopsource&) { q.enQ(6); }, queuestatus::done, calledOn::testThreadLater},
    {"closed later", nothing, clk::duration::max(), [](waitqueue<int>& q, stopsource&) { q.close(); },
     queuestatus::closed, calledOn::testThreadLater},
    {"stop later: stopped on the requester's thread", nothing, clk::duration::max(),
     [](waitqueue<int>&, stopsource& s) { s.request_stop(); }, queuestatus::stopped, calledOn::testThreadLater},
    {"stop before: stopped at once", [](waitqueue<int>&, stopsource& s) { s.request_stop(); },
     clk::duration::max(), nothing, queuestatus::stopped, calledOn::callingThreadAtCall},
    {"deadline passes: timedout on the timer's thread", nothing, 20ms, nothing, queuestatus::timedout,
     calledOn::timerThread},
    {"deadline passed at the call: empty", nothing, -1s, nothing, queuestatus::empty,
     calledOn::callingThreadAtCall},
};

TEST(WhenDeQ, calls_its_function_once_with_every_status_on_the_thread_that_ends_the_wait) {
    for (const whenCase& c : whenCases) {
        SCOPED_TRACE(c.name);
        waitqueue<int> q;
        stopsource src;
        c.before(q, src);
        call made;
        const clk::time_point deadline =
            c.deadlineIn == clk::duration::max() ? clk::time_point::max() : clk::now() + c.deadlineIn;
        auto w = q.whenDeQ(deadline, src.get_token(), made.fn());
        EXPECT_EQ(made.count(), c.where == calledOn::callingThreadAtCall ? 1 : 0);
        c.after(q, src);
        ASSERT_TRUE(made.waitFor(bound));
        EXPECT_STREQ(statusName(made.status), statusName(c.expected));
        EXPECT_EQ(made.value.has_value(), c.expected == queuestatus::done);
        if (c.where == calledOn::timerThread)
            EXPECT_NE(made.on, std::this_thread::get_id());
        else
            EXPECT_EQ(made.on, std::this_thread::get_id());
        // Once more things happen, the function is not called again.
        if (!q.closed())
            q.enQ(1);
        src.request_stop();
        EXPECT_EQ(made.count(), 1);
    }
}

// Records in line first in, first out: three callbacks, three values, each
// to the record that waited longest; one stopped gives its turn to the next.
TEST(WhenDeQ, records_are_served_in_line_order_and_a_stopped_one_passes_its_turn_on) {
    waitqueue<int> q;
    call a, b, c;
    stopsource stopB;
    auto wa = q.whenDeQ(clk::time_point::max(), stoptoken{}, a.fn());
    auto wb = q.whenDeQ(clk::time_point::max(), stopB.get_token(), b.fn());
    auto wc = q.whenDeQ(clk::time_point::max(), stoptoken{}, c.fn());
    stopB.request_stop();
    q.enQ(1);
    q.enQ(2);
    ASSERT_TRUE(a.waitFor(bound) && b.waitFor(bound) && c.waitFor(bound));
    EXPECT_EQ(a.value, 1);
    EXPECT_STREQ(statusName(b.status), "stopped");
    EXPECT_EQ(c.value, 2);
    EXPECT_EQ(q.size(), 0);
}

// whenEnQ on a queue of capacity 1 holding one value (a rendezvous where the
// case says so), a case as whenDeQ's: the function is called once, with the
// value given back unless it was queued.
struct putCase {
    const char* name;
    int capacity;  // 0: a rendezvous
    std::function<void(waitqueue<std::string>&, stopsource&)> before;
    clk::duration deadlineIn;
    std::function<void(waitqueue<std::string>&, stopsource&)> after;
    queuestatus expected;
    calledOn where;
};

void leave(waitqueue<std::string>&, stopsource&) {}
std::string takeOne(waitqueue<std::string>& q) {
    std::string out;
    EXPECT_TRUE(q.waitDeQ(out, bound));
    return out;
}

const putCase putCases[] = {
    {"room at the call: done before whenEnQ returns", 1, [](auto& q, auto&) { takeOne(q); }, clk::duration::max(),
     leave, queuestatus::done, calledOn::callingThreadAtCall},
    {"room later: done on the taker's thread", 1, leave, clk::duration::max(), [](auto& q, auto&) { takeOne(q); },
     queuestatus::done, calledOn::testThreadLater},
    {"a rendezvous' take later: done on the taker's thread", 0, leave, clk::duration::max(),
     [](auto& q, auto&) { EXPECT_EQ(takeOne(q), "put"); }, queuestatus::done, calledOn::testThreadLater},
    {"closed at the call: closed at once", 1, [](auto& q, auto&) { q.close(); }, clk::duration::max(), leave,
     queuestatus::closed, calledOn::callingThreadAtCall},
    {"closed later", 1, leave, clk::duration::max(), [](auto& q, auto&) { q.close(); }, queuestatus::closed,
     calledOn::testThreadLater},
    {"the last consumer end gone later: abandoned", 1, leave, clk::duration::max(),
     [](auto& q, auto&) { (void)q.consumer(); }, queuestatus::abandoned, calledOn::testThreadLater},
    {"stop later: stopped on the requester's thread", 1, leave, clk::duration::max(),
     [](auto&, auto& s) { s.request_stop(); }, queuestatus::stopped, calledOn::testThreadLater},
    {"stop before: stopped at once", 1, [](auto&, auto& s) { s.request_stop(); }, clk::duration::max(), leave,
     queuestatus::stopped, calledOn::callingThreadAtCall},
    {"deadline passes: timedout on the timer's thread", 1, leave, 20ms, leave, queuestatus::timedout,
     calledOn::timerThread},
    {"deadline passed at the call: full at once", 1, leave, -1s, leave, queuestatus::full,
     calledOn::callingThreadAtCall},
};

TEST(WhenEnQ, calls_its_function_once_with_every_status_and_gives_back_what_it_did_not_queue) {
    for (const putCase& c : putCases) {
        SCOPED_TRACE(c.name);
        std::optional<waitqueue<std::string>> made;
        if (c.capacity == 0)
            made.emplace(rendezvous);
        else
            made.emplace(c.capacity);
        waitqueue<std::string>& q = *made;
        if (c.capacity > 0)
            q.enQ("first");
        stopsource src;
        c.before(q, src);
        callof<std::string> put;
        const clk::time_point deadline =
            c.deadlineIn == clk::duration::max() ? clk::time_point::max() : clk::now() + c.deadlineIn;
        std::string value = "put";
        auto w = q.whenEnQ(std::move(value), deadline, src.get_token(), put.fn());
        EXPECT_EQ(put.count(), c.where == calledOn::callingThreadAtCall ? 1 : 0);
        c.after(q, src);
        ASSERT_TRUE(put.waitFor(bound));
        EXPECT_STREQ(statusName(put.status), statusName(c.expected));
        if (c.expected == queuestatus::done) {
            EXPECT_FALSE(put.value.has_value());
            if (c.capacity > 0) {
                EXPECT_EQ(takeOne(q), "put");
            }
        } else {
            EXPECT_EQ(put.value, "put");
            EXPECT_EQ(q.size(), c.capacity > 0 ? 1 : 0);  // the value first queued stays, even abandoned
        }
        if (c.where == calledOn::timerThread)
            EXPECT_NE(put.on, std::this_thread::get_id());
        else
            EXPECT_EQ(put.on, std::this_thread::get_id());
        src.request_stop();
        if (!q.closed())
            q.close();
        EXPECT_EQ(put.count(), 1);
    }
}

// Producers in line first in, first out, callbacks and threads alike: two
// callbacks, the first of which is stopped and passes its place on, then a
// thread, which comes after them whether or not it has joined the line by
// the time room comes.
TEST(WhenEnQ, waits_in_line_with_threads_and_a_stopped_one_passes_its_place_on) {
    waitqueue<int> q(1);
    q.enQ(0);
    call b, c;
    stopsource stopB;
    auto wb = q.whenEnQ(2, clk::time_point::max(), stopB.get_token(), b.fn());
    auto wc = q.whenEnQ(3, clk::time_point::max(), stoptoken{}, c.fn());
    std::thread last([&] { q.enQ(4); });
    stopB.request_stop();
    ASSERT_TRUE(b.waitFor(bound));
    EXPECT_STREQ(statusName(b.status), "stopped");
    EXPECT_EQ(b.value, 2);
    int out = -1;
    for (int expected : {0, 3, 4}) {
        ASSERT_TRUE(q.waitDeQ(out, bound));
        EXPECT_EQ(out, expected);
    }
    last.join();
    ASSERT_TRUE(c.waitFor(bound));
    EXPECT_STREQ(statusName(c.status), "done");
    EXPECT_FALSE(c.value.has_value());
    EXPECT_EQ(q.size(), 0);
}

// When the store finds no memory: at the call, whenEnQ raises and the moved
// value is the caller's again; on the taker's thread, which makes room that
// needs a new block, the function gets full and the value back, and the
// queue is as it was.
TEST(WhenEnQ, a_put_that_finds_no_memory_gives_its_value_back) {
    using testing_support::nothrowAllocationFailure;
    constexpr int oneBlock = blockstore<std::string>::blockValues;
    {
        waitqueue<std::string> q;
        for (int i = 0; i < oneBlock; ++i) q.enQ("v");
        std::string value(64, 'x');
        callof<std::string> put;
        nothrowAllocationFailure noMemory;
        EXPECT_THROW((void)q.whenEnQ(std::move(value), clk::time_point::max(), stoptoken{}, put.fn()), char*);
        EXPECT_EQ(value, std::string(64, 'x'));
        EXPECT_EQ(put.count(), 0);
        EXPECT_EQ(q.size(), oneBlock);
    }
    {
        // Full in its one block: the room a take makes is the next block's.
        waitqueue<std::string> q(oneBlock);
        for (int i = 0; i < oneBlock; ++i) q.enQ("v");
        callof<std::string> put;
        auto w = q.whenEnQ(std::string(64, 'y'), clk::time_point::max(), stoptoken{}, put.fn());
        std::string out;
        {
            nothrowAllocationFailure noMemory;
            ASSERT_TRUE(q.tryDeQ(out));
        }
        ASSERT_TRUE(put.waitFor(bound));
        EXPECT_STREQ(statusName(put.status), "full");
        EXPECT_EQ(put.value, std::string(64, 'y'));
        EXPECT_EQ(q.size(), oneBlock - 1);
        EXPECT_TRUE(q.tryEnQ("after"));  // the room is there for the next put
    }
}

}  // namespace
