// Batches and capacity: the range enQ, the bulk deQ, reserve and trimPool and
// their all-or-nothing failures; and one lock acquisition per call of each
// operation added to the queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "queue/mtqueue.h"
#include "support/allocation_hooks.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/countinglock.h"
#include "support/tracked.h"

namespace {

using testing_support::countingLock;

using testing_support::allocationCount;
using testing_support::finishesWithin;
using testing_support::nothrowAllocationFailure;
using testing_support::releaseCount;
using testing_support::tracked;

// How long expectUnchanged waits for a size() call on another thread before it takes the lock to
// be held.
constexpr std::chrono::seconds lockWaitLimit{10};
// Both enQ and reserve raise this text as a char*; it is compared whole, line breaks included.
const char* const allocFailure = "\n  memory alloc failure in mtqueue<T>::enQ\n\n";

// What a queue holds, read through tryDeQ (a stored 0 is a value).
template <typename Lock>
std::vector<int> drain(mtqueue<int, Lock>& q) {
    // Empties the queue and returns its nodes to the pool, so size and poolSize have to be checked
    // before draining.
    std::vector<int> out;
    int v = 0;
    while (q.tryDeQ(v)) out.push_back(v);
    return out;
}

// The template above matches only queues of int; this overload unwraps tracked values, so both
// kinds compare with a vector<int>.
std::vector<int> drain(mtqueue<tracked>& q) {
    std::vector<int> out;
    tracked v;
    while (q.tryDeQ(v)) out.push_back(v.value());
    return out;
}

// Values 0..queued-1 queued, and pooled nodes left in the pool.
template <typename T, typename Lock>
void prepare(mtqueue<T, Lock>& q, int queued, int pooled) {
    // Expects a fresh queue. prepare(q, 3, 2) queues five values so that five nodes exist, takes
    // all five so that every node is pooled, then queues 0, 1, 2 from the pool, which leaves two
    // free.
    for (int i = 0; i < queued + pooled; ++i) q.enQ(T(0));
    for (int i = 0; i < queued + pooled; ++i) q.deQ();
    for (int i = 0; i < queued; ++i) q.enQ(T(i));
}

using countedQueue = mtqueue<int, countingLock>;

struct lockCase {
    const char* name;
    std::function<void(countedQueue&)> op;
};

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show the parameter in its
// messages.
void PrintTo(const lockCase& c, std::ostream* os) { *os << c.name; }

class LockAcquisitions : public ::testing::TestWithParam<lockCase> {};

TEST_P(LockAcquisitions, each_call_takes_the_lock_once) {
    countedQueue q;
    prepare(q, 3, 2);
    // Read only after prepare, whose own enQ and deQ calls take the lock too; the counter is
    // static, so just the difference says anything about op.
    const int before = countingLock::holds;
    GetParam().op(q);
    EXPECT_EQ(countingLock::holds - before, 1);
}

// At namespace scope, so the captureless lambdas below can use it.
const std::vector<int> hundred(100, 7);

INSTANTIATE_TEST_SUITE_P(
    Operations, LockAcquisitions,
    ::testing::Values(
        lockCase{"tryDeQ",
                 [](countedQueue& q) {
                     int v;
                     q.tryDeQ(v);
                 }},
        lockCase{"enQ_move", [](countedQueue& q) { q.enQ(int{5}); }},
        lockCase{"enQ_empty_range", [](countedQueue& q) { q.enQ(hundred.begin(), hundred.begin()); }},
        lockCase{"enQ_range_of_100", [](countedQueue& q) { q.enQ(hundred.begin(), hundred.end()); }},
        lockCase{"bulk_deQ",
                 [](countedQueue& q) {
                     // Asks for more than the three values queued, so a take that comes up short
                     // is held to one acquisition as well.
                     int out[8];
                     q.deQ(out, 8);
                 }},
        lockCase{"reserve", [](countedQueue& q) { q.reserve(50); }},
        lockCase{"trimPool", [](countedQueue& q) { q.trimPool(0); }}),
    testing_support::caseName());

TEST(LockAcquisitions, tryDeQ_on_an_empty_queue_takes_the_lock_once_and_leaves_out_alone) {
    countedQueue q;
    // A value that the queue never held, and not the 0 that deQ gives when empty, so any write to
    // v would show.
    int v = 42;
    const int before = countingLock::holds;
    EXPECT_FALSE(q.tryDeQ(v));
    EXPECT_EQ(countingLock::holds - before, 1);
    EXPECT_EQ(v, 42);
}

TEST(RangeEnQ, appends_in_order_behind_what_is_queued) {
    mtqueue<int> q;
    q.enQ(100);
    // The 0 in the middle must come back as a value like the others and must not be read as the
    // end of the queue.
    const std::vector<int> values{0, 1, 2, 0, 3};
    q.enQ(values.begin(), values.end());
    q.enQ(values.end(), values.end());
    // A single-pass range works too.
    std::istringstream more("4 5");
    // The stream can be read only once, so enQ cannot walk this range first to count it. The size
    // below is 1 + 5 + 0 + 2 = 8.
    q.enQ(std::istream_iterator<int>(more), std::istream_iterator<int>());
    EXPECT_EQ(q.size(), 8);
    EXPECT_EQ(drain(q), (std::vector<int>{100, 0, 1, 2, 0, 3, 4, 5}));
}

// The state a failed batch must leave exactly as it found it.
struct snapshot {
    // The two counters are not tied to one queue, so they are compared as differences, while size
    // and poolSize are compared directly.
    int size;
    int poolSize;
    long allocations;
    long releases;
};

template <typename Q>
snapshot take(Q& q) {
    return {q.size(), q.poolSize(), allocationCount(), releaseCount()};
}

// A failure at node `failAt` (from 0) of a six-value batch onto two queued
// values, with `pooled` free nodes, so that it strikes pooled and fresh nodes.
struct failureCase {
    int pooled;
    int failAt;
};

void PrintTo(const failureCase& c, std::ostream* os) {
    *os << "pooled " << c.pooled << ", fails at " << c.failAt;
}

std::vector<failureCase> everyFailurePoint() {
    std::vector<failureCase> cases;
    // With 0 pooled every node of the batch is fresh; with 3, nodes 0 to 2 are pooled and 3 to 5
    // fresh; with 6 all are pooled. That gives 18 cases.
    for (int pooled : {0, 3, 6})
        for (int failAt = 0; failAt < 6; ++failAt) cases.push_back({pooled, failAt});
    return cases;
}

// GoogleTest allows only letters, digits and underscores in these names, so the PrintTo text will
// not do. The case {3, 4} becomes pooled3_at4.
std::string failureName(const ::testing::TestParamInfo<failureCase>& info) {
    return "pooled" + std::to_string(info.param.pooled) + "_at" + std::to_string(info.param.failAt);
}

class RangeEnQFailure : public ::testing::TestWithParam<failureCase> {
protected:
    // Checks that q is as `before` and still usable from another thread.
    void expectUnchanged(std::unique_ptr<mtqueue<tracked>>& q, const snapshot& before) {
        EXPECT_EQ(q->size(), before.size);
        EXPECT_EQ(q->poolSize(), before.poolSize);
        // The batch may have made fresh nodes before it failed, so the test is not that none were
        // allocated but that as many were released as were made.
        EXPECT_EQ(allocationCount() - before.allocations, releaseCount() - before.releases)
            << "a fresh node was not released";
        if (!finishesWithin(lockWaitLimit, [&q] { (void)q->size(); })) {
            (void)q.release();  // the blocked thread still uses it
            // FAIL returns from this helper, so the drain below is not tried on a lock that is
            // still held. The caller's q is null by then, which is why both tests call this helper
            // last.
            FAIL() << "the lock was left held";
        }
        EXPECT_EQ(drain(*q), (std::vector<int>{0, 1}));
    }

    // Built with the fixture, before any failure is armed, so copying the values into the vector
    // cannot raise. The numbers differ from the queued 0 and 1, so a value left behind by a failed
    // batch shows in the drain.
    const std::vector<tracked> batch{tracked(10), tracked(11), tracked(12),
                                     tracked(13), tracked(14), tracked(15)};
};

TEST_P(RangeEnQFailure, allocation_failure_changes_nothing) {
    const auto [pooled, failAt] = GetParam();
    auto q = std::make_unique<mtqueue<tracked>>();
    prepare(*q, 2, pooled);
    const int liveBefore = tracked::live();
    const snapshot before = take(*q);
    // Declared outside the block so that the assertions run after noMemory has been destroyed and
    // allocation works again.
    const char* raised = nullptr;
    {
        // Pooled nodes cost no allocation: the failure strikes the first fresh
        // node at or after failAt.
        nothrowAllocationFailure noMemory(failAt > pooled ? failAt - pooled : 0);
        // With 3 pooled, failAt 5 lets two allocations pass, for nodes 3 and 4, and strikes node
        // 5; failAt 1 lets none pass and strikes node 3.
        try {
            q->enQ(batch.begin(), batch.end());
        } catch (char* text) {
            raised = text;
        }
    }
    // Here the batch goes in, so the queue has rightly changed and the checks for an unchanged one
    // do not apply.
    if (pooled >= 6) {
        EXPECT_EQ(raised, nullptr) << "six pooled nodes need no allocation";
        return;
    }
    ASSERT_NE(raised, nullptr);
    EXPECT_STREQ(raised, allocFailure);
    EXPECT_EQ(tracked::live(), liveBefore);
    expectUnchanged(q, before);
}

TEST_P(RangeEnQFailure, throwing_copy_changes_nothing) {
    const auto [pooled, failAt] = GetParam();
    auto q = std::make_unique<mtqueue<tracked>>();
    prepare(*q, 2, pooled);
    const int liveBefore = tracked::live();
    const snapshot before = take(*q);
    {
        // Values are copied into pooled nodes as well as fresh ones, so failAt needs no shift by
        // pooled and the copy must raise in every case, six pooled nodes included.
        tracked::failingCopies failing(failAt);
        EXPECT_THROW(q->enQ(batch.begin(), batch.end()), testing_support::copyFailure);
    }
    EXPECT_EQ(tracked::live(), liveBefore);
    expectUnchanged(q, before);
}

INSTANTIATE_TEST_SUITE_P(Points, RangeEnQFailure, ::testing::ValuesIn(everyFailurePoint()), failureName);

// taken is the smaller of queued and maxCount, and 0 for a negative maxCount: {5, 9} gives 5, {5,
// -2} gives 0.
struct bulkCase {
    int queued;
    int maxCount;
    int taken;
};

void PrintTo(const bulkCase& c, std::ostream* os) { *os << c.queued << " queued, at most " << c.maxCount; }

class BulkDeQ : public ::testing::TestWithParam<bulkCase> {};

TEST_P(BulkDeQ, takes_up_to_maxCount_oldest_in_order) {
    const auto [queued, maxCount, taken] = GetParam();
    mtqueue<int> q;
    prepare(q, queued, 0);
    std::vector<int> out;
    EXPECT_EQ(q.deQ(std::back_inserter(out), maxCount), taken);
    std::vector<int> expected;
    for (int i = 0; i < taken; ++i) expected.push_back(i);
    EXPECT_EQ(out, expected);
    // prepare left the pool empty, so each node in it now comes from a value just taken.
    EXPECT_EQ(q.poolSize(), taken);
    std::vector<int> rest;
    for (int i = taken; i < queued; ++i) rest.push_back(i);
    EXPECT_EQ(drain(q), rest);
}

INSTANTIATE_TEST_SUITE_P(Counts, BulkDeQ,
                         ::testing::Values(bulkCase{5, 3, 3}, bulkCase{5, 5, 5}, bulkCase{5, 9, 5},
                                           bulkCase{0, 4, 0}, bulkCase{5, 0, 0}, bulkCase{5, -2, 0}));

// An output iterator whose write number `failAt` (from 0) raises.
struct failingOutput {
    struct failure : std::runtime_error {
        failure() : std::runtime_error("failingOutput: write refused") {}
    };
    // The record lives outside the iterator because iterators are copied, by the postfix ++ among
    // others; every copy must see the same count of writes.
    std::vector<int>* written;
    int failAt;

    // Dereferencing gives the iterator itself, so that `*it = v` ends in operator=(int), where the
    // write is counted.
    failingOutput& operator*() { return *this; }
    failingOutput& operator++() { return *this; }
    failingOutput operator++(int) { return *this; }
    failingOutput& operator=(int v) {
        // The size equals the number of writes that succeeded, hence the number of this one.
        // Raising before push_back keeps the refused value out of the record.
        if (static_cast<int>(written->size()) == failAt)
            throw failure();
        written->push_back(v);
        return *this;
    }
};

TEST(BulkDeQ, a_raising_write_keeps_what_was_written_and_the_rest_queued) {
    for (int failAt = 0; failAt < 5; ++failAt) {
        SCOPED_TRACE("write " + std::to_string(failAt) + " raises");
        mtqueue<int> q;
        prepare(q, 5, 0);
        std::vector<int> written;
        EXPECT_THROW(q.deQ(failingOutput{&written, failAt}, 5), failingOutput::failure);
        // What was written, followed by what is still queued, must give the original order. With
        // failAt 2, written holds 0, 1 and the drain gives 2, 3, 4.
        std::vector<int> all = written;
        for (int v : drain(q)) all.push_back(v);
        EXPECT_EQ(static_cast<int>(written.size()), failAt);
        EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4})) << "a value was lost or duplicated";
        // After the drain all five nodes are free; a smaller count would mean that the raising
        // write cost the queue a node.
        EXPECT_EQ(q.poolSize(), 5);
    }
}

// made is n less the nodes that exist already, queued and pooled, and never below 0: {3, 2, 10}
// needs 5, {3, 2, 4} needs none.
struct reserveCase {
    int queued;
    int pooled;
    int n;
    int made;  // nodes reserve allocates
};

void PrintTo(const reserveCase& c, std::ostream* os) {
    *os << c.queued << " queued, " << c.pooled << " pooled, reserve(" << c.n << ")";
}

class Reserve : public ::testing::TestWithParam<reserveCase> {};

TEST_P(Reserve, allocates_what_n_values_lack_and_no_more) {
    const auto [queued, pooled, n, made] = GetParam();
    mtqueue<int> q;
    prepare(q, queued, pooled);
    long allocationsBefore = allocationCount();
    q.reserve(n);
    EXPECT_EQ(allocationCount() - allocationsBefore, made);
    EXPECT_EQ(q.size(), queued);
    EXPECT_EQ(q.poolSize(), pooled + made);

    // The queue now holds n values without calling the allocator.
    allocationsBefore = allocationCount();
    // For {3, 2, 10} this adds seven values, which use up the two pooled and the five reserved
    // nodes. With n no greater than queued the loop does not run.
    for (int i = queued; i < n; ++i) q.enQ(i);
    EXPECT_EQ(allocationCount(), allocationsBefore);
}

INSTANTIATE_TEST_SUITE_P(Counts, Reserve,
                         ::testing::Values(reserveCase{0, 0, 10, 10}, reserveCase{3, 2, 10, 5},
                                           reserveCase{3, 2, 5, 0}, reserveCase{3, 2, 4, 0},
                                           reserveCase{0, 0, 0, 0}, reserveCase{0, 0, -5, 0}));

TEST(Reserve, allocation_failure_at_any_node_keeps_none) {
    // Two queued and one pooled node leave six to make for reserve(9), so this range fails each of
    // the six allocations once.
    for (int succeeding = 0; succeeding < 6; ++succeeding) {
        SCOPED_TRACE("allocation " + std::to_string(succeeding) + " fails");
        mtqueue<int> q;
        prepare(q, 2, 1);
        const snapshot before = take(q);
        const char* raised = nullptr;
        {
            nothrowAllocationFailure noMemory(succeeding);
            try {
                q.reserve(9);
            } catch (char* text) {
                raised = text;
            }
        }
        ASSERT_NE(raised, nullptr);
        EXPECT_STREQ(raised, allocFailure);
        EXPECT_EQ(q.poolSize(), before.poolSize);
        // Nodes made before the failure must be released, not kept in the pool as a partial
        // reserve.
        EXPECT_EQ(allocationCount() - before.allocations, releaseCount() - before.releases);
        EXPECT_EQ(drain(q), (std::vector<int>{0, 1}));
    }
}

// released is pooled less keep, or 0 when keep is the greater. Queued nodes do not count: the test
// always has three, and they must survive.
struct trimCase {
    int pooled;
    int keep;
    int released;
};

void PrintTo(const trimCase& c, std::ostream* os) { *os << c.pooled << " pooled, keep " << c.keep; }

class TrimPool : public ::testing::TestWithParam<trimCase> {};

TEST_P(TrimPool, releases_free_nodes_down_to_keep) {
    const auto [pooled, keep, released] = GetParam();
    mtqueue<int> q;
    prepare(q, 3, pooled);
    const long releasesBefore = releaseCount();
    EXPECT_EQ(q.trimPool(keep), released);
    // Checks the returned number against the nodes really given back to the allocator.
    EXPECT_EQ(releaseCount() - releasesBefore, released);
    EXPECT_EQ(q.poolSize(), pooled - released);
    EXPECT_EQ(drain(q), (std::vector<int>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Counts, TrimPool,
                         ::testing::Values(trimCase{5, 2, 3}, trimCase{5, 5, 0}, trimCase{5, 9, 0},
                                           trimCase{5, 0, 5}, trimCase{0, 0, 0}));

TEST(TrimPool, negative_keep_raises_and_changes_nothing) {
    mtqueue<int> q;
    prepare(q, 1, 4);
    // Unlike reserve and the bulk deQ, which treat a negative count as nothing to do, trimPool
    // refuses one.
    EXPECT_THROW(q.trimPool(-1), std::invalid_argument);
    EXPECT_EQ(q.poolSize(), 4);
    EXPECT_EQ(drain(q), (std::vector<int>{0}));
}

}  // namespace
