// whenDeQ, the callback form of a take (C++17 too): every status, the thread
// that calls the function, and a value that its stop or its deadline lets go
// to the next in line.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "queue/waitqueue.h"
#include "support/statusname.h"

namespace {

using namespace std::chrono_literals;
using testing_support::statusName;
using clk = std::chrono::steady_clock;

// Caps each wait for a callback. A passing run goes on as soon as the call arrives, so only a
// failing one spends the ten seconds.
constexpr std::chrono::milliseconds bound{10000};

// What the function was called with, and where; waited for with a bound.
struct call {
    std::mutex m;
    std::condition_variable made;
    int calls = 0;
    // Also a status that a real call can deliver, so calls, not status, tells whether the function
    // ran.
    queuestatus status = queuestatus::empty;
    std::optional<int> value;
    std::thread::id on;

    // The returned lambda holds a pointer to this object, which must therefore outlive any call to
    // it.
    auto fn() {
        return [this](queuestatus s, std::optional<int>&& v) {
            std::lock_guard<std::mutex> hold(m);
            ++calls;
            status = s;
            value = std::move(v);
            on = std::this_thread::get_id();
            // Notified with m still held, so a waiter cannot return and destroy the condition
            // variable while notify_all is using it.
            made.notify_all();
        };
    }
    // Returns false if the limit passes without a call. A call made before the wait is not missed,
    // because the predicate is tested first.
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(m);
        return made.wait_for(hold, limit, [this] { return calls > 0; });
    }
    int count() {
        std::lock_guard<std::mutex> hold(m);
        return calls;
    }
};

// The first two values mean the same thread id; what separates them is whether the call had
// happened by the time whenDeQ returned.
enum class calledOn { callingThreadAtCall, testThreadLater, timerThread };

struct whenCase {
    const char* name;
    std::function<void(waitqueue<int>&, stopsource&)> before;
    // Relative to the moment of the call: max means no deadline, and a negative value gives one
    // that has already passed.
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
        // max is passed on as it is, since adding it to now() would overflow. With -1s the
        // deadline lies one second in the past, which is the row expecting empty.
        const clk::time_point deadline =
            c.deadlineIn == clk::duration::max() ? clk::time_point::max() : clk::now() + c.deadlineIn;
        auto w = q.whenDeQ(deadline, src.get_token(), made.fn());
        // Counted before c.after runs, so a 1 here can only come from a call that did not need it.
        EXPECT_EQ(made.count(), c.where == calledOn::callingThreadAtCall ? 1 : 0);
        c.after(q, src);
        ASSERT_TRUE(made.waitFor(bound));
        // Compared as names so that a failure prints readable statuses.
        EXPECT_STREQ(statusName(made.status), statusName(c.expected));
        EXPECT_EQ(made.value.has_value(), c.expected == queuestatus::done);
        if (c.where == calledOn::timerThread)
            EXPECT_NE(made.on, std::this_thread::get_id());
        else
            EXPECT_EQ(made.on, std::this_thread::get_id());
        // Once more things happen, the function is not called again.
        if (!q.closed())
            q.enQ(1);
        // The wait has already ended, so neither a further value nor this stop may raise the count
        // above 1.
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
    // Stopped before any value arrives, so the line is a, c when 1 and 2 are put. If b kept its
    // turn, it would take 2 and c would wait in vain.
    stopB.request_stop();
    q.enQ(1);
    q.enQ(2);
    ASSERT_TRUE(a.waitFor(bound) && b.waitFor(bound) && c.waitFor(bound));
    EXPECT_EQ(a.value, 1);
    EXPECT_STREQ(statusName(b.status), "stopped");
    EXPECT_EQ(c.value, 2);
    // Both values went to callbacks, so the stopped record neither used one up nor left one
    // behind.
    EXPECT_EQ(q.size(), 0);
}

}  // namespace
