/*
 * Checks the pool from outside, by node addresses, by size() and by counting heap allocations and
 * releases. Nodes leave through retrieve, which reuses a free node or allocates one, and return
 * through store to a last-in, first-out list; size() counts just the free nodes, not those handed
 * out. A batch, grow and detach are then checked against that same list. The counters are shared
 * by the whole process, so tests compare them with a reading taken just before the step in
 * question.
 */
#include "queue/nodepool.h"

#include <gtest/gtest.h>

#include "support/allocation_hooks.h"
#include "support/tracked.h"

namespace {

using testing_support::allocationCount;
using testing_support::releaseCount;
using testing_support::tracked;

TEST(NodePool, first_retrieve_allocates_a_fresh_node) {
    nodepool<int> pool;
    EXPECT_EQ(pool.size(), 0);
    qnode<int> behind(0, nullptr);

    // Read after the pool and the stack node exist, so the difference of 1 belongs to retrieve
    // alone.
    long allocationsBefore = allocationCount();
    qnode<int>* n = pool.retrieve(42, &behind);
    EXPECT_EQ(allocationCount() - allocationsBefore, 1);

    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->nextRef(), nullptr);
    EXPECT_EQ(n->prevRef(), &behind);
    EXPECT_EQ(n->valueRef(), 42);
    EXPECT_EQ(pool.size(), 0);
    pool.store(n);
}

TEST(NodePool, hands_back_the_last_stored_node_first_and_rewrites_it) {
    nodepool<int> pool;
    qnode<int>* a = pool.retrieve(1, nullptr);
    qnode<int>* b = pool.retrieve(2, nullptr);
    // A node keeps whatever next it had; the pool must neither need nor clear it.
    b->nextRef() = a;
    // Storing a and then b leaves b on top, so the first retrieve must return b and the second a.
    pool.store(a);
    pool.store(b);
    EXPECT_EQ(pool.size(), 2);

    qnode<int> behind(0, nullptr);
    long allocationsBefore = allocationCount();
    qnode<int>* first = pool.retrieve(7, &behind);
    EXPECT_EQ(pool.size(), 1);
    qnode<int>* second = pool.retrieve(8, nullptr);
    EXPECT_EQ(pool.size(), 0);
    EXPECT_EQ(allocationCount(), allocationsBefore);

    EXPECT_EQ(first, b);
    EXPECT_EQ(first->prevRef(), &behind);
    EXPECT_EQ(first->valueRef(), 7);
    // A reused node keeps its stale next, here a, whereas a fresh one starts with null; code that
    // links a retrieved node must set next before anyone follows it.
    EXPECT_EQ(first->nextRef(), a);
    EXPECT_EQ(second, a);
    EXPECT_EQ(second->prevRef(), nullptr);
    EXPECT_EQ(second->valueRef(), 8);
    pool.store(first);
    pool.store(second);
}

TEST(NodePool, failed_allocation_returns_null_and_changes_nothing) {
    nodepool<int> pool;
    qnode<int>* n = pool.retrieve(1, nullptr);
    pool.store(n);
    // With a free node at hand the allocator is not asked, so the failure
    // shows only once the pool is empty again.
    testing_support::nothrowAllocationFailure noMemory;
    qnode<int>* reused = pool.retrieve(2, nullptr);
    EXPECT_EQ(reused, n);
    // The only free node is already out, so this call needs the allocator and reports its failure
    // as null, not as an exception.
    EXPECT_EQ(pool.retrieve(3, nullptr), nullptr);
    EXPECT_EQ(pool.size(), 0);
    pool.store(reused);
    EXPECT_EQ(pool.size(), 1);
}

TEST(NodePool, destruction_releases_every_free_node_once) {
    const int liveBefore = tracked::live();
    long releasesBefore = releaseCount();
    {
        nodepool<tracked> pool;
        qnode<tracked>* nodes[5];
        // All five are taken before any is stored; storing inside this loop would hand out the
        // same node each time. The temporaries end with their statements, leaving one live value
        // per node.
        for (int i = 0; i < 5; ++i) nodes[i] = pool.retrieve(tracked(i), nullptr);
        for (qnode<tracked>* n : nodes) pool.store(n);
        // Stored values stay in their nodes until reuse or destruction.
        EXPECT_EQ(tracked::live(), liveBefore + 5);
    }
    EXPECT_EQ(releaseCount() - releasesBefore, 5);
    EXPECT_EQ(tracked::live(), liveBefore);
}

// A copy that raises must leave the pool whole, whether the node is fresh
// (construction) or reused (assignment).
TEST(NodePool, retrieve_whose_copy_raises_leaves_the_pool_unchanged) {
    const int liveBefore = tracked::live();
    {
        nodepool<tracked> pool;
        const tracked v(9);

        long allocationsBefore = allocationCount();
        long releasesBefore = releaseCount();
        {
            // Copies raise only while this object lives, so its block ends before the next
            // retrieve.
            tracked::failingCopies failing;
            EXPECT_THROW(pool.retrieve(v, nullptr), testing_support::copyFailure);
        }
        // The node and the exception's own storage alike have gone back.
        EXPECT_EQ(allocationCount() - allocationsBefore, releaseCount() - releasesBefore)
            << "fresh node's memory not released";
        EXPECT_EQ(pool.size(), 0);

        // Leaves one free node behind, so the next failing retrieve goes through assignment into
        // an old value instead of construction.
        qnode<tracked>* n = pool.retrieve(tracked(1), nullptr);
        pool.store(n);
        {
            tracked::failingCopies failing;
            EXPECT_THROW(pool.retrieve(v, nullptr), testing_support::copyFailure);
        }
        EXPECT_EQ(pool.size(), 1);
        // The same call succeeds once copies work, which shows that the failed assignment left the
        // node usable.
        qnode<tracked>* again = pool.retrieve(v, nullptr);
        EXPECT_EQ(again, n);
        EXPECT_EQ(again->valueRef().value(), 9);
        pool.store(again);
    }
    EXPECT_EQ(tracked::live(), liveBefore);
}

// A batch that is not handed on leaves the pool as it found it: the same
// nodes, handed out again in the same order, and its fresh nodes released.
TEST(NodePool, an_abandoned_batch_restores_the_free_list_order) {
    nodepool<int> pool;
    qnode<int>* stored[3];
    for (qnode<int>*& n : stored) n = pool.retrieve(0, nullptr);
    for (qnode<int>* n : stored) pool.store(n);

    qnode<int> behind(0, nullptr);
    const long releasesBefore = releaseCount();
    {
        nodepool<int>::batch added(pool, &behind);
        // Five adds drain the three free nodes and allocate 5 - 3 = 2 more; those two are what the
        // batch releases when its scope ends.
        for (int v = 1; v <= 5; ++v) ASSERT_TRUE(added.add(v));
        EXPECT_EQ(pool.size(), 0);
        EXPECT_EQ(added.oldest()->prevRef(), &behind);
        EXPECT_EQ(added.oldest()->nextRef()->valueRef(), 2);
        EXPECT_EQ(added.newest()->valueRef(), 5);
    }
    EXPECT_EQ(releaseCount() - releasesBefore, 2) << "the two fresh nodes";
    ASSERT_EQ(pool.size(), 3);
    // The nodes were stored as 0, 1, 2, so an intact list yields 2, 1, 0.
    for (int i = 2; i >= 0; --i) EXPECT_EQ(pool.retrieve(0, nullptr), stored[i]);
    for (qnode<int>* n : stored) pool.store(n);
}

TEST(NodePool, grow_is_all_or_nothing_and_detach_takes_the_newest) {
    nodepool<int> pool;
    qnode<int>* first = pool.retrieve(0, nullptr);
    pool.store(first);
    {
        // Lets two allocations through and fails the third, so grow(3) has two nodes to give back
        // before it returns false.
        testing_support::nothrowAllocationFailure noMemory(2);
        const long releasesBefore = releaseCount();
        EXPECT_FALSE(pool.grow(3));
        EXPECT_EQ(releaseCount() - releasesBefore, 2);
        EXPECT_EQ(pool.size(), 1);
    }
    ASSERT_TRUE(pool.grow(3));
    EXPECT_EQ(pool.size(), 4);

    // The argument is how many free nodes to keep: of 4, one stays and 3 come off as a chain
    // linked through prev and ended by null.
    qnode<int>* detached = pool.detach(1);
    EXPECT_EQ(pool.size(), 1);
    int chained = 0;
    for (qnode<int>* n = detached; n != nullptr; n = n->prevRef()) ++chained;
    EXPECT_EQ(chained, 3);
    EXPECT_EQ(pool.retrieve(0, nullptr), first) << "the oldest free node stays";
    pool.store(first);
    const long releasesBefore = releaseCount();
    // Detached nodes no longer count in the pool, so the caller must release the chain; the call
    // needs no pool object.
    nodepool<int>::release(detached);
    EXPECT_EQ(releaseCount() - releasesBefore, 3);
}

}  // namespace
