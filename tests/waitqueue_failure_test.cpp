// What a waiting call does when something beneath it fails: the semaphore of
// a thread that must sleep cannot be made (it raises std::system_error,
// changing nothing), the user's lock raises at a call's first lock() (it
// raises, changing nothing) or when a sleeper takes it back (the process
// ends, rather than leave the sleeper's record in the line), and a write of a
// bulk take raises (the status form still says how many it wrote).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "queue/waitany.h"
#include "queue/waitqueue.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/failingsemaphores.h"

namespace {

using namespace std::chrono_literals;
using testing_support::failingSemaphores;
using testing_support::finishesWithin;
using clk = std::chrono::steady_clock;

constexpr auto runLimit = 60s;

// A BasicLockable lock that raises from a chosen moment on, as a user's lock
// may: lock() raises std::runtime_error("lock refused") once the steady
// clock has reached refuseFrom, which every lock of the same Id shares (the
// test cannot reach a queue's own lock).
template <int Id>
struct refusingLock {
    void lock() {
        if (clk::now() >= refuseFrom.load())
            throw std::runtime_error("lock refused");
        m.lock();
    }
    void unlock() { m.unlock(); }

    static inline std::atomic<clk::time_point> refuseFrom{clk::time_point::max()};
    std::mutex m;
};
using firstLock = refusingLock<0>;
using secondLock = refusingLock<1>;

// Every call that can wait, each made where it must: a take on an empty
// queue, a put on a full queue of capacity 1, a take from two empty queues.
enum class waitform {
    take,
    takeTimeout,
    takeDeadline,
    takeStatus,
    bulkTake,
    bulkTakeTimeout,
    bulkTakeDeadline,
    bulkTakeStatus,
    anyOneSource,
    anyTwoSources,
    putCopy,
    putMove,
    putTimeout,
    putDeadline,
    putStatus,
    putRange,
};

struct waitCase {
    const char* name;
    waitform form;
    bool puts() const { return form >= waitform::putCopy; }
};

void PrintTo(const waitCase& c, std::ostream* os) { *os << c.name; }

// Two queues of capacity 1: the put forms find `q` full, the takes find both empty.
template <typename Lock, typename OtherLock = Lock>
struct queues {
    explicit queues(bool full) {
        if (full)
            q.enQ("queued");
    }
    waitqueue<std::string, Lock> q{1};
    waitqueue<std::string, OtherLock> other{1};
};

// Makes the call of form f, waiting until `deadline` where the form has one.
template <typename Queues>
void callForm(waitform f, Queues& qs, std::string& v, clk::time_point deadline) {
    auto& q = qs.q;
    std::string out, otherOut;
    std::string batch[2];
    int taken = 0;
    const auto timeout = std::chrono::duration_cast<clk::duration>(deadline - clk::now());
    const stopsource source;
    switch (f) {
        case waitform::take: q.waitDeQ(out); break;
        case waitform::takeTimeout: q.waitDeQ(out, timeout); break;
        case waitform::takeDeadline: q.waitDeQ(out, deadline); break;
        case waitform::takeStatus: q.waitDeQ(out, deadline, source.get_token()); break;
        case waitform::bulkTake: q.waitDeQ(batch, 2); break;
        case waitform::bulkTakeTimeout: q.waitDeQ(batch, 2, timeout); break;
        case waitform::bulkTakeDeadline: q.waitDeQ(batch, 2, deadline); break;
        case waitform::bulkTakeStatus: q.waitDeQ(batch, 2, taken, deadline, source.get_token()); break;
        case waitform::anyOneSource: waitDeQAny(deadline, source.get_token(), takefrom(q, out)); break;
        case waitform::anyTwoSources:
            waitDeQAny(deadline, source.get_token(), takefrom(q, out), takefrom(qs.other, otherOut));
            break;
        case waitform::putCopy: q.enQ(static_cast<const std::string&>(v)); break;
        case waitform::putMove: q.enQ(std::move(v)); break;
        case waitform::putTimeout: q.waitEnQ(std::move(v), timeout); break;
        case waitform::putDeadline: q.waitEnQ(std::move(v), deadline); break;
        case waitform::putStatus: q.waitEnQ(std::move(v), deadline, source.get_token()); break;
        case waitform::putRange: {
            std::string range[1] = {v};
            q.enQ(std::make_move_iterator(range), std::make_move_iterator(range + 1));
            break;
        }
    }
}

const waitCase everyForm[] = {
    {"waitDeQ", waitform::take},
    {"waitDeQ_timeout", waitform::takeTimeout},
    {"waitDeQ_deadline", waitform::takeDeadline},
    {"waitDeQ_status", waitform::takeStatus},
    {"bulk_waitDeQ", waitform::bulkTake},
    {"bulk_waitDeQ_timeout", waitform::bulkTakeTimeout},
    {"bulk_waitDeQ_deadline", waitform::bulkTakeDeadline},
    {"bulk_waitDeQ_status", waitform::bulkTakeStatus},
    {"waitDeQAny_one_source", waitform::anyOneSource},
    {"waitDeQAny_two_sources", waitform::anyTwoSources},
    {"enQ_copy", waitform::putCopy},
    {"enQ_move", waitform::putMove},
    {"waitEnQ_timeout", waitform::putTimeout},
    {"waitEnQ_deadline", waitform::putDeadline},
    {"waitEnQ_status", waitform::putStatus},
    {"range_enQ", waitform::putRange},
};

// After a call of c's form that raised and changed nothing, the queues hold
// what they held before and work as ever: a thread that must wait for a value
// or for room gets it.
template <typename Queues>
void expectUnchangedAndWorking(const waitCase& c, Queues& qs) {
    auto& q = qs.q;
    EXPECT_EQ(q.size(), c.puts() ? 1 : 0);
    EXPECT_EQ(qs.other.size(), 0);
    std::thread helper([&] {
        std::this_thread::sleep_for(20ms);
        if (c.puts()) {
            std::string out;
            EXPECT_TRUE(q.waitDeQ(out, runLimit));
            EXPECT_EQ(out, "queued");
        } else {
            q.enQ("later");
        }
    });
    std::string out;
    if (c.puts()) {
        EXPECT_TRUE(q.waitEnQ(std::string("later"), runLimit));
        EXPECT_TRUE(q.tryDeQ(out));
    } else {
        EXPECT_TRUE(q.waitDeQ(out, runLimit));
    }
    helper.join();
    EXPECT_EQ(out, "later");
    EXPECT_EQ(q.size(), 0);
}

class WaitQueueSemaphoreFailure : public ::testing::TestWithParam<waitCase> {};

// Raises std::system_error, queueing and taking nothing; the thread is in no
// line, so the queue serves the next waiter as ever.
TEST_P(WaitQueueSemaphoreFailure, raises_system_error_before_it_waits_and_changes_nothing) {
#if defined(MTQUEUE_OS_FUTEX)
    GTEST_SKIP() << "Linux's futex semaphore asks nothing of the system, so it cannot be refused";
#endif
    const waitCase c = GetParam();
    struct call {
        queues<waitlock> qs;
        std::string v = "mine";
        std::string raised = "nothing";
        int refused = 0;
        explicit call(bool full) : qs(full) {}
    };
    auto state = std::make_shared<call>(c.puts());
    const bool finished = finishesWithin(runLimit, [state, c] {
        const failingSemaphores failing;
        try {
            callForm(c.form, state->qs, state->v, clk::now() + runLimit);
        } catch (const std::system_error&) {
            state->raised = "std::system_error";
        } catch (...) {
            state->raised = "something else";
        }
        state->refused = failingSemaphores::refused();
    });
    if (!finished) {
        state->qs.q.close();  // frees a call that slept after all
        FAIL() << "the call waited: its semaphore was made though the system refused it";
    }
    EXPECT_GE(state->refused, 1) << "the call never asked for a semaphore";
    EXPECT_EQ(state->raised, "std::system_error");
    EXPECT_EQ(state->v, "mine") << "a put that raised touched its value";
    expectUnchangedAndWorking(c, state->qs);
}

INSTANTIATE_TEST_SUITE_P(Forms, WaitQueueSemaphoreFailure, ::testing::ValuesIn(everyForm),
                         testing_support::caseName());

class WaitQueueRefusingLock : public ::testing::TestWithParam<waitCase> {};

// A lock() that raises at the call's first take of the lock: the call raises
// that, before anything is queued, taken or joined.
TEST_P(WaitQueueRefusingLock, at_the_first_lock_raises_that_and_changes_nothing) {
    const waitCase c = GetParam();
    queues<firstLock, secondLock> qs(c.puts());
    std::string v = "mine";
    firstLock::refuseFrom = clk::time_point::min();
    secondLock::refuseFrom = clk::time_point::min();
    EXPECT_THROW(callForm(c.form, qs, v, clk::now() + runLimit), std::runtime_error);
    EXPECT_EQ(v, "mine");
    firstLock::refuseFrom = clk::time_point::max();
    secondLock::refuseFrom = clk::time_point::max();
    expectUnchangedAndWorking(c, qs);
}

INSTANTIATE_TEST_SUITE_P(Forms, WaitQueueRefusingLock, ::testing::ValuesIn(everyForm),
                         testing_support::caseName());

// A sleeper's lock() that raises when it takes the lock back after its
// time-out: the record it left in the line would be claimed by the next put
// after its frame has gone, so the process ends with std::terminate instead,
// showing what the lock raised. Each case, if the call returned instead,
// makes the put that would claim the record.
class WaitQueueRefusingLockDeathTest : public ::testing::TestWithParam<waitCase> {};

TEST_P(WaitQueueRefusingLockDeathTest, after_a_sleep_ends_the_process) {
    const waitCase c = GetParam();
    const auto callThenClaim = [&c] {
        const bool puts = c.puts();
        queues<firstLock, secondLock> qs(puts);
        std::string v = "mine";
        const clk::time_point deadline = clk::now() + 200ms;
        firstLock::refuseFrom = deadline;
        try {
            callForm(c.form, qs, v, deadline);
        } catch (const std::runtime_error&) {
        }
        firstLock::refuseFrom = clk::time_point::max();
        if (puts) {
            std::string out;
            qs.q.tryDeQ(out);
        } else {
            qs.q.enQ("claims the record");
        }
    };
    EXPECT_DEATH(callThenClaim(), "lock refused");
}

INSTANTIATE_TEST_SUITE_P(Forms, WaitQueueRefusingLockDeathTest,
                         ::testing::Values(waitCase{"waitDeQ_deadline", waitform::takeDeadline},
                                           waitCase{"bulk_waitDeQ_status", waitform::bulkTakeStatus},
                                           waitCase{"waitEnQ_deadline", waitform::putDeadline},
                                           waitCase{"waitDeQAny_two_sources", waitform::anyTwoSources}),
                         testing_support::caseName());

// A take from two queues whose second lock refuses once the first queue's
// line holds the thread's record: it cannot leave that line, so it ends the
// process.
TEST(WaitQueueRefusingLockDeathTest, a_take_from_several_that_cannot_join_the_next_line_ends_the_process) {
    const auto takeThenClaim = [] {
        waitqueue<int, firstLock> first;
        waitqueue<int, secondLock> second;
        secondLock::refuseFrom = clk::time_point::min();
        int a = 0, b = 0;
        try {
            waitDeQAny(clk::now() + 200ms, {}, takefrom(first, a), takefrom(second, b));
        } catch (const std::runtime_error&) {
        }
        first.enQ(1);
    };
    EXPECT_DEATH(takeThenClaim(), "lock refused");
}

// An output iterator whose third write raises before it writes.
struct raisingWrites {
    std::vector<int>* written;
    int& operator*() {
        if (written->size() == 2)
            throw std::runtime_error("write refused");
        return written->emplace_back();
    }
    raisingWrites& operator++() { return *this; }
    raisingWrites operator++(int) { return *this; }
};

TEST(WaitQueueBulkTake, a_raising_write_leaves_taken_at_the_number_written) {
    waitqueue<int> q;
    for (int i = 1; i <= 5; ++i) q.enQ(i);
    std::vector<int> written;
    int taken = -1;
    EXPECT_THROW(q.waitDeQ(raisingWrites{&written}, 5, taken, clk::time_point::max(), {}),
                 std::runtime_error);
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(written, (std::vector<int>{1, 2}));
    EXPECT_EQ(q.size(), 3);
    int next = 0;
    EXPECT_TRUE(q.tryDeQ(next));
    EXPECT_EQ(next, 3) << "the value whose write raised left the queue";
}

}  // namespace
