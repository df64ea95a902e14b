#include "queue/mtqueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "support/allocation_hooks.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/loops.h"
#include "support/tracked.h"

namespace {

using testing_support::allocationCount;
using testing_support::finishesWithin;
using testing_support::releaseCount;
using testing_support::tracked;

// Each owns something that a copy would share or a move would orphan.
static_assert(!std::is_copy_constructible_v<mtqueue<int>> && !std::is_copy_assignable_v<mtqueue<int>>);
static_assert(!std::is_move_constructible_v<mtqueue<int>> && !std::is_move_assignable_v<mtqueue<int>>);
static_assert(!std::is_copy_constructible_v<nodepool<int>> && !std::is_copy_assignable_v<nodepool<int>>);
static_assert(!std::is_copy_constructible_v<qnode<int>> && !std::is_copy_assignable_v<qnode<int>>);
static_assert(!std::is_copy_constructible_v<oslock> && !std::is_copy_assignable_v<oslock>);
static_assert(!std::is_move_constructible_v<oslock> && !std::is_move_assignable_v<oslock>);

constexpr std::chrono::seconds lockWaitLimit{10};

// Drains q through size and deQ, as a careful caller would.
template <typename T>
std::vector<T> drain(mtqueue<T>& q) {
    std::vector<T> out;
    while (q.size() > 0) out.push_back(q.deQ());
    return out;
}

// A script of operations on a new queue: a value v >= 0 stands for enQ(v),
// takeOne for one deQ whose result is recorded, tryTakeOne for one tryDeQ
// whose value is recorded, or none when it found the queue empty.
constexpr int takeOne = -1;
constexpr int tryTakeOne = -2;
constexpr int none = -1;

struct scriptCase {
    const char* name;
    std::vector<int> script;
    std::vector<int> taken;  // what the deQ calls returned, in order
    int size;
    int poolSize;
    long allocations;  // over the whole script
};

void PrintTo(const scriptCase& c, std::ostream* os) { *os << c.name; }

class MtQueueScript : public ::testing::TestWithParam<scriptCase> {};

TEST_P(MtQueueScript, returns_values_in_order_and_keeps_nodes) {
    const scriptCase& c = GetParam();
    mtqueue<int> q;
    std::vector<int> taken;
    taken.reserve(c.script.size());  // so that only the queue allocates below
    long allocationsBefore = allocationCount();
    for (int step : c.script) {
        int v = none;
        if (step == takeOne)
            taken.push_back(q.deQ());
        else if (step == tryTakeOne)
            taken.push_back(q.tryDeQ(v) ? v : none);
        else
            q.enQ(step);
    }
    long allocations = allocationCount() - allocationsBefore;
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(q.size(), c.size);
    EXPECT_EQ(q.poolSize(), c.poolSize);
    EXPECT_EQ(allocations, c.allocations);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, MtQueueScript,
    ::testing::Values(
        scriptCase{"five_in_three_out", {0, 1, 2, 3, 4, takeOne, takeOne, takeOne}, {0, 1, 2}, 2, 3, 5},
        // An empty queue answers at once with a value-initialised int.
        scriptCase{"deQ_on_new_queue", {takeOne}, {0}, 0, 0, 0},
        scriptCase{"deQ_past_empty_changes_nothing", {5, takeOne, takeOne, takeOne}, {5, 0, 0}, 0, 1, 1},
        // The last node goes to the pool and the next enQ takes it back.
        scriptCase{"last_node_is_reused", {8, takeOne, 9, takeOne}, {8, 9}, 0, 1, 1},
        scriptCase{"interleaved",
                   {1, 2, takeOne, 3, takeOne, 4, 5, takeOne, takeOne, takeOne},
                   {1, 2, 3, 4, 5},
                   0,
                   3,
                   3},
        // tryDeQ tells a stored 0 from an empty queue.
        scriptCase{"tryDeQ_stored_zero_then_empty", {0, tryTakeOne, tryTakeOne}, {0, none}, 0, 1, 1},
        scriptCase{"tryDeQ_and_deQ_share_one_order",
                   {1, 2, 3, tryTakeOne, takeOne, 4, tryTakeOne, tryTakeOne, tryTakeOne},
                   {1, 2, 3, 4, none},
                   0,
                   3,
                   3},
        // The driver's queued-values check.
        scriptCase{"driver_check",
                   {0, 1, 2, 3, 4, takeOne, takeOne, takeOne, 5, 6, takeOne, takeOne, takeOne, takeOne},
                   {0, 1, 2, 3, 4, 5, 6},
                   0,
                   5,
                   5}),
    testing_support::caseName());

// Fill, drain and refill with N values, starting from a pool warmed to k nodes.
struct fillCase {
    int n;
    int k;
};

void PrintTo(const fillCase& c, std::ostream* os) { *os << "N=" << c.n << " k=" << c.k; }

class MtQueueFill : public ::testing::TestWithParam<fillCase> {};

TEST_P(MtQueueFill, allocates_only_what_the_pool_lacks) {
    const auto [n, k] = GetParam();
    mtqueue<int> q;
    for (int i = 0; i < k; ++i) q.enQ(i);
    for (int i = 0; i < k; ++i) q.deQ();
    ASSERT_EQ(q.poolSize(), k);

    long allocationsBefore = allocationCount();
    for (int i = 0; i < n; ++i) q.enQ(i);
    EXPECT_EQ(allocationCount() - allocationsBefore, n - k);
    EXPECT_EQ(q.size(), n);
    EXPECT_EQ(q.poolSize(), 0);

    // Compared after the loop: a gtest check inside it would itself allocate.
    allocationsBefore = allocationCount();
    long releasesBefore = releaseCount();
    int outOfOrder = 0;
    for (int i = 0; i < n; ++i) outOfOrder += q.deQ() != i;
    EXPECT_EQ(allocationCount(), allocationsBefore);
    EXPECT_EQ(releaseCount(), releasesBefore);
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.poolSize(), n);

    for (int i = 0; i < n; ++i) q.enQ(i);
    EXPECT_EQ(allocationCount(), allocationsBefore);
    EXPECT_EQ(q.size(), n);
    EXPECT_EQ(q.poolSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fills, MtQueueFill,
                         ::testing::Values(fillCase{1, 0}, fillCase{1, 1}, fillCase{10, 3},
                                           fillCase{testing_support::loopItems(500000), 5}));

// Destruction walks from the tail along prev: after nodes come back from the
// pool the tail's next is stale and points into the queue, so a walk along
// next would go round in a circle and free nodes twice.
TEST(MtQueue, destruction_releases_queued_and_pooled_nodes_once) {
    const int liveBefore = tracked::live();
    std::optional<mtqueue<tracked>> q(std::in_place);
    for (int i = 1; i <= 3; ++i) q->enQ(tracked(i));
    for (int i = 1; i <= 3; ++i) q->deQ();
    q->enQ(tracked(4));
    q->enQ(tracked(5));
    ASSERT_EQ(q->size(), 2);
    ASSERT_EQ(q->poolSize(), 1);

    long releasesBefore = releaseCount();
    q.reset();
    EXPECT_EQ(releaseCount() - releasesBefore, 3);
    EXPECT_EQ(tracked::live(), liveBefore);
}

TEST(MtQueue, failed_allocation_raises_the_text_and_changes_nothing) {
    auto q = std::make_unique<mtqueue<int>>();
    for (int i = 1; i <= 3; ++i) q->enQ(i);

    const char* raised = nullptr;
    {
        testing_support::nothrowAllocationFailure noMemory;
        // Caught as char*, not const char*: the raised object is a plain char*.
        try {
            q->enQ(4);
        } catch (char* text) {
            raised = text;
        }
    }
    ASSERT_NE(raised, nullptr) << "enQ did not raise a char*";
    EXPECT_STREQ(raised, "\n  memory alloc failure in mtqueue<T>::enQ\n\n");
    EXPECT_EQ(q->size(), 3);
    EXPECT_EQ(q->poolSize(), 0);

    // The lock must be free for everyone else.
    if (!finishesWithin(lockWaitLimit, [&q] { q->enQ(5); })) {
        (void)q.release();  // the blocked thread still uses it
        FAIL() << "enQ from another thread blocked: the lock was left held";
    }
    EXPECT_EQ(drain(*q), (std::vector<int>{1, 2, 3, 5}));
}

// A copy of T that raises, at each place a queue operation copies.
enum class copyPlace { enQ_fresh_node, enQ_reused_node, deQ_result };

std::string placeName(copyPlace p) {
    switch (p) {
        case copyPlace::enQ_fresh_node: return "enQ_fresh_node";
        case copyPlace::enQ_reused_node: return "enQ_reused_node";
        case copyPlace::deQ_result: return "deQ_result";
    }
    return "unknown";
}

void PrintTo(copyPlace p, std::ostream* os) { *os << placeName(p); }

class MtQueueThrowingCopy : public ::testing::TestWithParam<copyPlace> {};

TEST_P(MtQueueThrowingCopy, leaves_the_queue_unchanged_and_the_lock_free) {
    const int liveBefore = tracked::live();
    auto q = std::make_unique<mtqueue<tracked>>();
    // Three pooled nodes, so that one is still free after two values are queued.
    const int warm = GetParam() == copyPlace::enQ_reused_node ? 3 : 0;
    for (int i = 0; i < warm; ++i) q->enQ(tracked(0));
    for (int i = 0; i < warm; ++i) q->deQ();
    q->enQ(tracked(1));
    q->enQ(tracked(2));
    const int size = q->size();
    const int poolSize = q->poolSize();
    const tracked extra(9);

    long allocationsBefore = allocationCount();
    long releasesBefore = releaseCount();
    {
        tracked::failingCopies failing;
        if (GetParam() == copyPlace::deQ_result)
            EXPECT_THROW(q->deQ(), testing_support::copyFailure);
        else
            EXPECT_THROW(q->enQ(extra), testing_support::copyFailure);
    }
    // Whatever was allocated for the failed node has gone back.
    EXPECT_EQ(allocationCount() - allocationsBefore, releaseCount() - releasesBefore);
    EXPECT_EQ(q->poolSize(), poolSize);

    if (!finishesWithin(lockWaitLimit, [&q] { (void)q->size(); })) {
        (void)q.release();
        FAIL() << "the lock was left held";
    }
    EXPECT_EQ(q->size(), size);
    std::vector<tracked> rest = drain(*q);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].value(), 1);
    EXPECT_EQ(rest[1].value(), 2);
    rest.clear();
    q.reset();
    EXPECT_EQ(tracked::live(), liveBefore + 1) << "only `extra` should be alive";
}

INSTANTIATE_TEST_SUITE_P(Places, MtQueueThrowingCopy,
                         ::testing::Values(copyPlace::enQ_fresh_node, copyPlace::enQ_reused_node,
                                           copyPlace::deQ_result),
                         [](const ::testing::TestParamInfo<copyPlace>& info) {
                             return placeName(info.param);
                         });

// An element whose copy cannot raise and whose moves always do: a deQ that
// moved its result after unlinking the head would raise with the value gone.
struct moveFailure : std::runtime_error {
    moveFailure() : std::runtime_error("raisingMove: moved") {}
};

struct raisingMove {
    raisingMove() noexcept = default;
    explicit raisingMove(int v) noexcept : value(v) {}
    raisingMove(const raisingMove&) noexcept = default;
    raisingMove(raisingMove&&) { throw moveFailure(); }
    raisingMove& operator=(const raisingMove&) noexcept = default;
    raisingMove& operator=(raisingMove&&) { throw moveFailure(); }
    int value = 0;
};

TEST(MtQueueRaisingMove, deQ_loses_no_value_when_only_the_move_can_raise) {
    mtqueue<raisingMove> q;
    const raisingMove one(1), two(2);
    q.enQ(one);
    q.enQ(two);
    std::vector<int> got;
    try {
        raisingMove v = q.deQ();
        got.push_back(v.value);
    } catch (const moveFailure&) {
        // Allowed only with the queue unchanged: the drain below checks that.
    }
    raisingMove out;
    while (q.tryDeQ(out)) got.push_back(out.value);
    EXPECT_EQ(got, (std::vector<int>{1, 2})) << "deQ raised after the oldest value had left the queue";
}

#if defined(_WIN32)
// An element whose assignment enQs on its own queue: run under the queue's
// lock when a pooled node is reused, it would take the lock a second time.
struct reentrant {
    mtqueue<reentrant>* queue = nullptr;
    reentrant() = default;
    reentrant(const reentrant&) = default;
    reentrant& operator=(const reentrant& other) {
        if (other.queue != nullptr)
            other.queue->enQ(reentrant());
        queue = nullptr;
        return *this;
    }
};

TEST(MtQueueDeathTest, an_element_that_calls_its_queue_under_the_lock_stops_the_process) {
    EXPECT_DEATH(
        {
            mtqueue<reentrant> q;
            q.enQ(reentrant());
            (void)q.deQ();
            reentrant caller;
            caller.queue = &q;
            q.enQ(caller);  // reuses the pooled node by assignment
        },
        "taken again by the thread that holds it");
}
#endif

}  // namespace
