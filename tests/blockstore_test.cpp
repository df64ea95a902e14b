// blockstore<T>: order across block boundaries against a model, all-or-nothing
// range pushes and bulk pops that raise at every point, reserve's block count,
// trim, and element types that are over-aligned, move-only or own memory.
#include "queue/blockstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "support/allocation_hooks.h"
#include "support/casename.h"
#include "support/repeat.h"
#include "support/tracked.h"

namespace {

using testing_support::allocationCount;
using testing_support::nothrowAllocationCount;
using testing_support::nothrowAllocationFailure;
using testing_support::releaseCount;
using testing_support::tracked;

// An element of 256 bytes, so that a block holds 8 and short runs cross many
// block boundaries. Copies (and raises) as E does.
template <typename E>
struct wide {
    // v and e start out zeroed, so a default-constructed wide<int> has the value 0.
    wide() = default;
    explicit wide(int v) : e(v) {}
    E e{};
    // The padding fills whatever E leaves of the 256 bytes, so E must be smaller than that: a
    // 4-byte int gets 252 bytes of pad.
    unsigned char pad[256 - sizeof(E)]{};
};

// The block counts written into storeCase and trimCase were worked out with this number. If the
// store's block size changes, those tables have to be worked out again.
static_assert(blockstore<wide<int>>::blockValues == 8, "the failure tables below count 8 values a block");

// These two overloads must stand before the template below. Its call valueOf(v.e) finds an int or
// a tracked by ordinary lookup at the point of definition, because neither type belongs to this
// namespace.
int valueOf(int v) { return v; }
int valueOf(const tracked& v) { return v.value(); }
template <typename E>
int valueOf(const wide<E>& v) {
    return valueOf(v.e);
}

// The store's values, front first, popped one at a time.
template <typename T>
std::vector<int> drain(blockstore<T>& s) {
    // Draining empties the store, so a check on its size, room or allocations has to come before
    // this call. The vector also allocates, which would disturb allocation counts read afterwards.
    std::vector<int> out;
    T v{};
    while (s.pop(v)) out.push_back(valueOf(v));
    return out;
}

// The interval is half open: upTo(13, 21) gives 13 to 20, and from >= to gives an empty vector.
std::vector<int> upTo(int from, int to) {
    std::vector<int> values;
    for (int v = from; v < to; ++v) values.push_back(v);
    return values;
}

// The bulk pop must not be a candidate for a value of T, whatever T is, so
// that a queue built on the store can offer pop(T&, n)-like forms beside it.
template <typename S, typename Out, typename = void>
struct bulkPopAccepts : std::false_type {};
// This specialization is chosen when s.pop(out, 1) compiles for the given Out. Otherwise
// substitution fails quietly and the false primary template stands, so a wrong overload shows up
// as a failed static_assert rather than as a compile error inside the store.
template <typename S, typename Out>
struct bulkPopAccepts<S, Out, std::void_t<decltype(std::declval<S&>().pop(std::declval<Out>(), 1))>>
    : std::true_type {};
static_assert(!bulkPopAccepts<blockstore<int>, int&>::value, "pop(T&, n) must not reach the bulk pop");
static_assert(bulkPopAccepts<blockstore<int>, int*>::value, "the bulk pop takes an output iterator");

template <typename T>
class BlockStoreOrder : public ::testing::Test {};
using orderTypes = ::testing::Types<int, wide<int>>;
struct orderTypeName {
    template <typename T>
    static std::string GetName(int) {
        // The two-way choice relies on orderTypes holding exactly int and wide<int>. A third type
        // would need its own branch or it would be reported as wide_int.
        return std::is_same<T, int>::value ? "int" : "wide_int";
    }
};
TYPED_TEST_SUITE(BlockStoreOrder, orderTypes, orderTypeName);

// Random single and batch pushes and pops, in phases that grow and shrink the
// store over many block boundaries, against std::deque. The blocks allocated
// are never more than the largest size reached needs at the worst offset.
TYPED_TEST(BlockStoreOrder, matches_a_deque_and_allocates_only_for_its_largest_size) {
    using T = TypeParam;
    constexpr int perBlock = blockstore<T>::blockValues;
    // The seed is fixed and mt19937's sequence is laid down by the standard, so a failing walk
    // repeats exactly on the next run.
    std::mt19937 random(20261222);
    // Returns 0 to n - 1; n must be positive.
    auto below = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };

    const long allocationsBefore = nothrowAllocationCount();
    int largest = 0;
    {
        blockstore<T> s;
        std::deque<int> model;
        int next = 0;
        for (int step = 0; step < 4000; ++step) {
            // Growth and shrinkage alternate every 400 steps. In a growing phase two steps in
            // three push, and in a shrinking phase two in three pop, so the size drifts over many
            // blocks while both kinds of operation stay mixed.
            const bool growing = (step / 400) % 2 == 0;
            const bool pushing = growing == (below(3) < 2);
            // Operations 0 and 1 are the single and the range push, 2 and 3 the single and the
            // bulk pop.
            const int op = (pushing ? 0 : 2) + below(2);
            if (op == 0) {
                s.push(T(next));
                model.push_back(next++);
            } else if (op == 1) {
                std::vector<T> range;
                // The length runs from 0 to 2 * perBlock + 1, which covers the empty range as well
                // as ranges that touch three blocks.
                for (int n = below(2 * perBlock + 2); n > 0; --n) {
                    range.emplace_back(next);
                    model.push_back(next++);
                }
                s.push(range.begin(), range.end());
            } else if (op == 2) {
                // The -1 is a value that is not pushed anywhere in the walk, so a pop on an empty
                // store that wrote to out would show.
                T out(-1);
                const bool popped = s.pop(out);
                ASSERT_EQ(popped, !model.empty());
                ASSERT_EQ(valueOf(out), popped ? model.front() : -1);
                if (popped)
                    model.pop_front();
            } else {
                // The count runs from -1 to 2 * perBlock. Zero and negative counts must take
                // nothing, which is why the expected result clamps maxCount at 0 before taking the
                // smaller of it and the model's size.
                const int maxCount = below(2 * perBlock + 2) - 1;
                std::vector<T> out;
                const int taken = s.pop(std::back_inserter(out), maxCount);
                ASSERT_EQ(taken, std::min<int>(std::max(maxCount, 0), static_cast<int>(model.size())));
                ASSERT_EQ(static_cast<int>(out.size()), taken);
                for (const T& v : out) {
                    ASSERT_EQ(valueOf(v), model.front());
                    model.pop_front();
                }
            }
            ASSERT_EQ(s.size(), static_cast<int>(model.size()));
            // A single step either adds or removes, so reading the size between steps does catch
            // the true peak.
            largest = std::max(largest, s.size());
        }
        EXPECT_EQ(drain(s), std::vector<int>(model.begin(), model.end()));
        EXPECT_GT(largest, 4 * perBlock) << "the walk should span several blocks";
    }
    const long blocks = nothrowAllocationCount() - allocationsBefore;
    // At the worst offset the first value sits in the last slot of its block and the other largest
    // - 1 values fill further blocks, rounded up. With 8 values a block, 9 values give 15 / 8 + 1
    // = 2 blocks and 10 give 16 / 8 + 1 = 3.
    EXPECT_LE(blocks, (largest + perBlock - 2) / perBlock + 1);
}

// A store of wide<tracked> (8 values a block) made by pushing `pushed` values
// 0, 1, ... and popping the first `popped`; then a range of `length` values
// pushed behind them, which takes `fresh` new blocks after the free ones; a
// single push behind them allocates a block if `singleAllocates`.
struct storeCase {
    const char* name;
    int pushed;
    int popped;
    int length;
    int fresh;
    bool singleAllocates;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const storeCase& c, std::ostream* os) { *os << c.name; }

using wideTracked = wide<tracked>;
// The store throws this as a plain char*, not as a class derived from std::exception, so the tests
// catch char* and compare the characters, newlines included.
const char* const allocFailure = "\n  memory alloc failure in mtqueue<T>::enQ\n\n";

class BlockStoreFailure : public ::testing::TestWithParam<storeCase> {
protected:
    // Pops take values from the front, so what remains is popped to pushed - 1, as queued() says.
    // The local out is gone on return, so a snapshot taken next does not count it among the live
    // values.
    void make(blockstore<wideTracked>& s) const {
        for (int v = 0; v < GetParam().pushed; ++v) s.push(wideTracked(v));
        wideTracked out;
        for (int i = 0; i < GetParam().popped; ++i) ASSERT_TRUE(s.pop(out));
    }

    std::vector<wideTracked> range() const {
        std::vector<wideTracked> values;
        // Numbering from 1000 keeps these apart from the values make() pushes, which stay below 40
        // in the cases used here, so a mix-up between old and new values is visible.
        for (int i = 0; i < GetParam().length; ++i) values.emplace_back(1000 + i);
        return values;
    }

    std::vector<int> queued() const { return upTo(GetParam().popped, GetParam().pushed); }

    // What a failed operation must leave as it was.
    struct snapshot {
        int size;
        // freeRoom() counts the slots of wholly free blocks and leaves out the unused slots of the
        // back block. A store holding one value in an 8-slot block therefore reports 0.
        long long freeRoom;
        int live;
        // allocations and releases are compared as differences, since a failed push may take
        // blocks as long as it gives the same number back.
        long allocations;
        long releases;
    };

    static snapshot take(const blockstore<wideTracked>& s) {
        // The initializers must follow the order of snapshot's fields.
        return {s.size(), s.freeRoom(), tracked::live(), allocationCount(), releaseCount()};
    }

    // The drain must come last: it empties the store and allocates a vector of its own, either of
    // which would upset the checks above it. The caller cannot go on using the store's contents
    // afterwards.
    void expectUnchanged(blockstore<wideTracked>& s, const snapshot& before) const {
        EXPECT_EQ(s.size(), before.size);
        EXPECT_EQ(s.freeRoom(), before.freeRoom);
        EXPECT_EQ(tracked::live(), before.live) << "a value was leaked or destroyed twice";
        EXPECT_EQ(allocationCount() - before.allocations, releaseCount() - before.releases)
            << "a fresh block was not released";
        EXPECT_EQ(drain(s), queued());
    }
};

// In a block with room, a fresh block or a free one.
TEST_P(BlockStoreFailure, single_push_that_raises_changes_nothing) {
    const wideTracked v(99);
    {
        blockstore<wideTracked> s;
        make(s);
        const snapshot before = take(s);
        {
            // The inner braces end the failure before expectUnchanged runs. Its drain copies
            // values out through pop and would raise too if the failure were still armed.
            tracked::failingCopies failing;
            EXPECT_THROW(s.push(v), testing_support::copyFailure);
        }
        expectUnchanged(s, before);
    }
    // A second store is needed because expectUnchanged drained the first one.
    blockstore<wideTracked> s;
    make(s);
    const snapshot before = take(s);
    const char* raised = nullptr;
    {
        nothrowAllocationFailure noMemory;
        try {
            s.push(v);
        } catch (char* text) {
            raised = text;
        }
    }
    if (GetParam().singleAllocates) {
        ASSERT_NE(raised, nullptr);
        EXPECT_STREQ(raised, allocFailure);
        expectUnchanged(s, before);
    } else {
        // Memory is still refused during this push, so success proves that it made no request for
        // a block.
        EXPECT_EQ(raised, nullptr) << "a block with room, or a free block, needs no allocation";
        std::vector<int> all = queued();
        all.push_back(99);
        EXPECT_EQ(drain(s), all);
    }
}

TEST_P(BlockStoreFailure, range_push_whose_block_allocation_fails_changes_nothing) {
    const int fresh = GetParam().fresh;
    const std::vector<wideTracked> values = range();
    // The loop includes fresh itself: each smaller allowance must fail and undo the blocks already
    // taken, while exactly fresh must be enough. With fresh == 0 just the successful pass runs.
    for (int succeeding = 0; succeeding <= fresh; ++succeeding) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(succeeding));
        blockstore<wideTracked> s;
        make(s);
        const snapshot before = take(s);
        const long blocksBefore = nothrowAllocationCount();
        const char* raised = nullptr;
        {
            nothrowAllocationFailure noMemory(succeeding);
            try {
                s.push(values.begin(), values.end());
            } catch (char* text) {
                raised = text;
            }
        }
        if (succeeding < fresh) {
            ASSERT_NE(raised, nullptr);
            EXPECT_STREQ(raised, allocFailure);
            // This compares addresses, not characters: the pointer thrown must be the very one
            // allocFailureText() returns. The text can therefore still be read here, after the
            // handler has ended.
            EXPECT_EQ(raised, blockstore<wideTracked>::allocFailureText());
            expectUnchanged(s, before);
        } else {
            EXPECT_EQ(raised, nullptr) << "free blocks must be used before fresh ones";
            EXPECT_EQ(nothrowAllocationCount() - blocksBefore, fresh);
            std::vector<int> all = queued();
            for (const wideTracked& v : values) all.push_back(valueOf(v));
            EXPECT_EQ(drain(s), all);
        }
    }
}

TEST_P(BlockStoreFailure, range_push_whose_copy_raises_changes_nothing) {
    const std::vector<wideTracked> values = range();
    // Failing at each index in turn hits the first value, values in the middle of a block and the
    // first value of a later block, so the undo is tried with zero, one and several blocks partly
    // filled.
    for (int failAt = 0; failAt < GetParam().length; ++failAt) {
        SCOPED_TRACE("copy " + std::to_string(failAt) + " raises");
        blockstore<wideTracked> s;
        make(s);
        const snapshot before = take(s);
        {
            tracked::failingCopies failing(failAt);
            EXPECT_THROW(s.push(values.begin(), values.end()), testing_support::copyFailure);
        }
        expectUnchanged(s, before);
    }
}

// A forward iterator over a vector whose ++ raises once `made` values have
// been read through it: std::distance, which reads none, counts the range
// first; then the push's step past the value it just constructed raises.
struct iteratorFailure : std::runtime_error {
    iteratorFailure() : std::runtime_error("++ failed on demand") {}
};

class raisingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = wideTracked;
    using difference_type = std::ptrdiff_t;
    using pointer = const wideTracked*;
    using reference = const wideTracked&;

    // reads points to a counter owned by the test, so copies of the iterator made inside the push
    // all count together.
    raisingIterator(std::vector<wideTracked>::const_iterator at, int* reads, int raiseAfter)
        : at(at), reads(reads), raiseAfter(raiseAfter) {}
    reference operator*() const {
        ++*reads;
        return *at;
    }
    raisingIterator& operator++() {
        // The check comes before at moves, so an iterator whose ++ raised still points to the
        // value it last read.
        if (*reads == raiseAfter)
            throw iteratorFailure();
        ++at;
        return *this;
    }
    raisingIterator operator++(int) {
        raisingIterator before = *this;
        ++*this;
        return before;
    }
    // Equality looks at the position alone; the counter and the limit play no part in finding the
    // end of the range.
    friend bool operator==(const raisingIterator& a, const raisingIterator& b) { return a.at == b.at; }
    friend bool operator!=(const raisingIterator& a, const raisingIterator& b) { return !(a == b); }

private:
    std::vector<wideTracked>::const_iterator at;
    int* reads;
    int raiseAfter;
};

TEST_P(BlockStoreFailure, range_push_whose_iterator_raises_changes_nothing) {
    const std::vector<wideTracked> values = range();
    // Starting at 0 would raise while the range is still being counted, since reads is 0 then and
    // no value would have been constructed. From 1 on, the raise comes with raiseAfter values
    // already built, which the push must destroy again.
    for (int raiseAfter = 1; raiseAfter < GetParam().length; ++raiseAfter) {
        SCOPED_TRACE("++ raises after value " + std::to_string(raiseAfter));
        blockstore<wideTracked> s;
        make(s);
        const snapshot before = take(s);
        int reads = 0;
        EXPECT_THROW(s.push(raisingIterator(values.begin(), &reads, raiseAfter),
                            raisingIterator(values.end(), &reads, raiseAfter)),
                     iteratorFailure);
        expectUnchanged(s, before);
    }
}

// Copying a value out raises at each point of the store and the range pushed
// behind: the bulk pop keeps what it wrote and leaves the store as that many
// single pops would have; pop(T&) whose assignment raises leaves the value
// queued and out as it was.
TEST_P(BlockStoreFailure, pops_whose_copy_raises_keep_the_rest_queued) {
    const std::vector<wideTracked> values = range();
    std::vector<int> all = queued();
    for (const wideTracked& v : values) all.push_back(valueOf(v));
    const int queuedCount = static_cast<int>(all.size());
    for (int failAt = 0; failAt < queuedCount; ++failAt) {
        SCOPED_TRACE("copy " + std::to_string(failAt) + " raises");
        blockstore<wideTracked> s;
        blockstore<wideTracked> twin;
        make(s);
        make(twin);
        s.push(values.begin(), values.end());
        twin.push(values.begin(), values.end());
        std::vector<wideTracked> written;
        // Without this, growth of written could copy the values already in it, using up the copies
        // allowed to the pop and moving the point of failure.
        written.reserve(static_cast<std::size_t>(queuedCount));
        const int liveBefore = tracked::live();
        {
            tracked::failingCopies failing(failAt);
            EXPECT_THROW(s.pop(std::back_inserter(written), queuedCount), testing_support::copyFailure);
        }
        // Each value taken leaves the store and appears in written, so the total stays the same. A
        // copy left behind in the store would raise it, and a value destroyed without being
        // delivered would lower it.
        EXPECT_EQ(tracked::live(), liveBefore);
        ASSERT_EQ(static_cast<int>(written.size()), failAt);
        for (int i = 0; i < failAt; ++i) EXPECT_EQ(valueOf(written[i]), all[i]);
        wideTracked out;
        // The twin reaches the same state through single pops. Equal freeRoom() then shows that
        // the bulk pop also freed the blocks it emptied before the copy raised.
        for (int i = 0; i < failAt; ++i) ASSERT_TRUE(twin.pop(out));
        EXPECT_EQ(s.size(), twin.size());
        EXPECT_EQ(s.freeRoom(), twin.freeRoom());

        // This assignment must be finished before the failure is armed below. Because failAt stays
        // under queuedCount, at least one value is left, so the pop that follows does reach a
        // copy.
        out = wideTracked(-1);
        {
            tracked::failingCopies failing;
            EXPECT_THROW(s.pop(out), testing_support::copyFailure);
        }
        EXPECT_EQ(valueOf(out), -1);
        EXPECT_EQ(drain(s), drain(twin));
    }
}

// fresh follows from 8 values a block. In the third case 21 pushes fill two blocks and 5 slots of
// a third; 13 pops free the first. The range of 20 uses 3 slots at the back and 8 in the free
// block, and the remaining 9 need 2 new blocks. In the fourth case the back block is full and none
// is free, so 9 values need 2 and a single push needs one. The last case has 4 free blocks, room
// for 32, so 12 need none.
INSTANTIATE_TEST_SUITE_P(
    Stores, BlockStoreFailure,
    ::testing::Values(storeCase{"without_blocks", 0, 0, 20, 3, true},
                      storeCase{"drained_keeping_its_block", 8, 8, 17, 2, false},
                      storeCase{"part_full_back_and_one_free_block", 21, 13, 20, 2, false},
                      storeCase{"one_value_at_the_end_of_its_block", 8, 7, 9, 2, true},
                      storeCase{"full_back_and_free_blocks_enough", 40, 32, 12, 0, false}),
    testing_support::caseName());

// A range of as many values as an int counts, on a store without a block,
// needs more blocks than an int plus a block's values can express: the count
// of blocks must still be right, so that the push asks for all of them (and,
// here, runs out of memory cleanly) instead of writing where it took nothing.
TEST(BlockStoreLimits, a_range_of_INT_MAX_values_asks_for_every_block_it_needs) {
    // With 0 the very first block is refused; with 3 some are taken and must be handed back.
    for (const long succeeding : {0L, 3L}) {
        SCOPED_TRACE("blocks allowed: " + std::to_string(succeeding));
        blockstore<char> s;
        const char x = 'x';
        const long before = nothrowAllocationCount();
        const char* raised = nullptr;
        {
            nothrowAllocationFailure noMemory(succeeding);
            try {
                // The iterators repeat one char, so the range has INT_MAX values without needing
                // memory for them.
                s.push(testing_support::repeatIterator<char>(x, 0),
                       testing_support::repeatIterator<char>(x, std::numeric_limits<int>::max()));
            } catch (char* text) {
                raised = text;
            }
        }
        ASSERT_NE(raised, nullptr) << "the push took fewer blocks than the range needs";
        EXPECT_STREQ(raised, allocFailure);
        // The count must equal the allowance although a further request was refused, so it covers
        // granted requests alone.
        EXPECT_EQ(nothrowAllocationCount() - before, succeeding);
        EXPECT_EQ(s.size(), 0);
        EXPECT_EQ(s.freeRoom(), 0) << "the blocks taken were not all released";
        // A failed push must leave the store usable, not just empty.
        s.push('a');
        char out = 0;
        ASSERT_TRUE(s.pop(out));
        EXPECT_EQ(out, 'a');
    }
}

// reserve(n) for n = perBlock * blocks + extra values.
struct reserveCase {
    const char* name;
    int blocks;
    // May be negative: block_less_one is 1 * perBlock - 1, which is 7 for wide<int>. The sum is
    // formed for each element type because perBlock differs between them.
    int extra;
};

void PrintTo(const reserveCase& c, std::ostream* os) { *os << c.name; }

class BlockStoreReserve : public ::testing::TestWithParam<reserveCase> {
protected:
    // Reserves n, before or after pushing n values, then slides a window of
    // n values through every offset in the blocks, one value and then
    // batches at a time: no block is allocated, and at the worst offset every
    // block reserve counted is in use (the count is not more than needed).
    template <typename T>
    static void slideWindow(bool fillFirst) {
        constexpr int perBlock = blockstore<T>::blockValues;
        const int n = GetParam().blocks * perBlock + GetParam().extra;
        SCOPED_TRACE("n = " + std::to_string(n) + (fillFirst ? ", values pushed first" : ""));
        blockstore<T> s;
        int next = 0;
        int front = 0;
        if (fillFirst)
            for (; next < n; ++next) s.push(T(next));
        s.reserve(n);
        // Read after reserve, so that the blocks reserve made are left out and the final
        // difference must be 0.
        const long blocksBefore = nothrowAllocationCount();
        for (; next < n; ++next) s.push(T(next));
        long long leastFreeRoom = s.freeRoom();
        T out{};
        // Popping before pushing keeps the size at n or below, which is the condition reserve's
        // promise depends on. The front moves on by more than two whole blocks, so it passes each
        // offset at least twice.
        for (int step = 0; step < 2 * perBlock + n; ++step) {
            ASSERT_TRUE(s.pop(out));
            ASSERT_EQ(valueOf(out), front++);
            s.push(T(next++));
            leastFreeRoom = std::min(leastFreeRoom, s.freeRoom());
        }
        // A third of n, but at least 1 so that n = 1 still moves. For n = 9 and 8 values a block
        // the batch is 3, and 25 / 3 + 1 = 9 rounds move the window by 27 values.
        const int batch = std::max(1, n / 3);
        std::vector<T> taken;
        std::vector<T> added;
        for (int round = 0; round < (2 * perBlock + n) / batch + 1; ++round) {
            taken.clear();
            ASSERT_EQ(s.pop(std::back_inserter(taken), batch), batch);
            for (const T& v : taken) ASSERT_EQ(valueOf(v), front++);
            added.clear();
            for (int i = 0; i < batch; ++i) added.emplace_back(next++);
            s.push(added.begin(), added.end());
        }
        EXPECT_EQ(nothrowAllocationCount() - blocksBefore, 0);
        // freeRoom() reaches 0 when no wholly free block is left, even if the back block still has
        // empty slots.
        EXPECT_EQ(leastFreeRoom, 0) << "reserve made a block that n values never need";
        EXPECT_EQ(drain(s), upTo(front, next));
    }
};

TEST_P(BlockStoreReserve, no_push_allocates_while_the_size_stays_within_n) {
    for (bool fillFirst : {false, true}) {
        slideWindow<int>(fillFirst);
        slideWindow<wide<int>>(fillFirst);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockStoreReserve,
                         ::testing::Values(reserveCase{"one", 0, 1}, reserveCase{"block_less_one", 1, -1},
                                           reserveCase{"block", 1, 0}, reserveCase{"block_and_one", 1, 1},
                                           reserveCase{"1024", 0, 1024}),
                         [](const ::testing::TestParamInfo<reserveCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(BlockStoreReserve, allocation_failure_at_any_block_keeps_none) {
    blockstore<wide<int>> measure;
    measure.push(wide<int>(0));
    measure.reserve(40);
    // The number of blocks is measured rather than written down. Dividing works because freeRoom()
    // leaves out the 7 slots still open beside the value 0 and so is a whole number of blocks.
    const auto made = measure.freeRoom() / blockstore<wide<int>>::blockValues;
    ASSERT_GT(made, 1);
    for (int succeeding = 0; succeeding < made; ++succeeding) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(succeeding));
        blockstore<wide<int>> s;
        // The store already holds a value, so the failed reserve must also leave the queued
        // contents alone.
        s.push(wide<int>(0));
        const long allocationsBefore = allocationCount();
        const long releasesBefore = releaseCount();
        const char* raised = nullptr;
        {
            nothrowAllocationFailure noMemory(succeeding);
            try {
                s.reserve(40);
            } catch (char* text) {
                raised = text;
            }
        }
        ASSERT_NE(raised, nullptr);
        EXPECT_STREQ(raised, allocFailure);
        EXPECT_EQ(s.freeRoom(), 0);
        EXPECT_EQ(allocationCount() - allocationsBefore, releaseCount() - releasesBefore);
        EXPECT_EQ(drain(s), (std::vector<int>{0}));
    }
}

// trim on a store with `freeBlocks` free blocks and a full block of values.
struct trimCase {
    int freeBlocks;
    int keep;
    // keep counts values and is rounded up to blocks, then limited by what is free: with 8 a
    // block, 9 keeps 2 blocks, and 1000 keeps the 3 there are.
    int keptBlocks;
};

void PrintTo(const trimCase& c, std::ostream* os) { *os << c.freeBlocks << " free blocks, keep " << c.keep; }

class BlockStoreTrim : public ::testing::TestWithParam<trimCase> {};

TEST_P(BlockStoreTrim, detaches_free_blocks_beyond_keep_rounded_up_to_blocks) {
    const auto [freeBlocks, keep, keptBlocks] = GetParam();
    using store = blockstore<wide<int>>;
    constexpr int perBlock = store::blockValues;
    store s;
    // With 3 free blocks wanted, 32 values are pushed and 24 popped, which leaves 24 to 31 filling
    // the fourth block.
    const int pushed = (freeBlocks + 1) * perBlock;
    for (int v = 0; v < pushed; ++v) s.push(wide<int>(v));
    wide<int> out;
    for (int i = 0; i < freeBlocks * perBlock; ++i) ASSERT_TRUE(s.pop(out));
    ASSERT_EQ(s.freeRoom(), freeBlocks * perBlock);

    const long releasesBefore = releaseCount();
    {
        // The detached blocks belong to the returned object and are released when it is destroyed,
        // so a caller can choose when that cost is paid.
        store::released detached = s.trim(keep);
        EXPECT_EQ(detached.room(), (freeBlocks - keptBlocks) * perBlock);
        EXPECT_EQ(s.freeRoom(), keptBlocks * perBlock);
        EXPECT_EQ(releaseCount(), releasesBefore) << "trim itself must release nothing";
        // Moving must empty the source. If both objects still held the blocks, they would be
        // released twice at the closing brace.
        store::released moved(std::move(detached));
        EXPECT_EQ(detached.room(), 0);
        EXPECT_EQ(moved.room(), (freeBlocks - keptBlocks) * perBlock);
    }
    EXPECT_EQ(releaseCount() - releasesBefore, freeBlocks - keptBlocks);
    EXPECT_EQ(drain(s), upTo(freeBlocks * perBlock, pushed)) << "the values' block must stay";
}

INSTANTIATE_TEST_SUITE_P(Keeps, BlockStoreTrim,
                         ::testing::Values(trimCase{3, 0, 0}, trimCase{3, 1, 1}, trimCase{3, 8, 1},
                                           trimCase{3, 9, 2}, trimCase{3, 24, 3}, trimCase{3, 1000, 3},
                                           trimCase{0, 0, 0}));

TEST(BlockStoreTrim, after_a_burst_trim_zero_gives_every_block_back_and_the_store_still_works) {
    using store = blockstore<wide<int>>;
    constexpr int perBlock = store::blockValues;
    const long blocksBefore = nothrowAllocationCount();
    store s;
    // 5 * 8 + 3 = 43 values take 6 blocks. Once drained, 5 of them are free and the sixth is the
    // empty back block.
    for (int v = 0; v < 5 * perBlock + 3; ++v) s.push(wide<int>(v));
    EXPECT_EQ(drain(s).size(), 5u * perBlock + 3);
    const long releasesBefore = releaseCount();
    const long blocks = nothrowAllocationCount() - blocksBefore;
    {
        store::released keepingOne = s.trim(1);
        // Of the 6 blocks, 2 stay and 4 are detached, a room of 32.
        EXPECT_EQ(keepingOne.room(), static_cast<int>(blocks - 2) * perBlock)
            << "keep 1 keeps a free block and the empty back block";
    }
    {
        // With no values queued, trim(0) gives up the back block too, so the room is two blocks,
        // not one. In the parameterized test above that block holds values and has to stay.
        store::released all = s.trim(0);
        EXPECT_EQ(all.room(), 2 * perBlock);
    }
    EXPECT_EQ(s.freeRoom(), 0);
    EXPECT_EQ(releaseCount() - releasesBefore, blocks) << "memory not given back";

    s.push(wide<int>(7));
    // Nothing was kept, so this push has to take one new block.
    EXPECT_EQ(nothrowAllocationCount() - blocksBefore, blocks + 1);
    EXPECT_EQ(drain(s), (std::vector<int>{7}));
}

TEST(BlockStoreMemory, an_emptied_store_starts_again_at_the_first_slot_of_its_block) {
    using store = blockstore<wide<int>>;
    constexpr int perBlock = store::blockValues;
    const long blocksBefore = nothrowAllocationCount();
    store s;
    // Each round uses 7 of 8 slots. If the store went on from slot 7 instead of going back to the
    // first, the second round would already run into another block.
    for (int round = 0; round < 3; ++round) {
        for (int v = 0; v < perBlock - 1; ++v) s.push(wide<int>(v));
        EXPECT_EQ(drain(s), upTo(0, perBlock - 1));
    }
    // A full block's worth fits in the one block just when the first value goes into slot 0.
    for (int v = 0; v < perBlock; ++v) s.push(wide<int>(v));
    EXPECT_EQ(nothrowAllocationCount() - blocksBefore, 1)
        << "a store that drains often should stay in one block";
    EXPECT_EQ(s.freeRoom(), 0);
    EXPECT_EQ(drain(s), upTo(0, perBlock));
}

struct alignas(64) aligned64 {
    aligned64() = default;
    explicit aligned64(int x) : v(x) { check(); }
    aligned64(const aligned64& other) : v(other.v) { check(); }
    aligned64& operator=(const aligned64&) = default;
    // Run by the constructors that take a value or a copy, since those are how the store builds an
    // element in a slot. Assignment needs no check because the object's address is already fixed.
    void check() const {
        if (reinterpret_cast<std::uintptr_t>(this) % 64 != 0)
            misaligned = true;
    }
    int v = 0;
    // Shared by all objects and not reset, so one misplaced element anywhere is still seen at the
    // end of the test.
    static inline bool misaligned = false;
};

// Declared after drain, yet drain finds it: aligned64 lives in this namespace, so
// argument-dependent lookup reaches it when the template is instantiated.
int valueOf(const aligned64& a) { return a.v; }

TEST(BlockStoreElements, over_aligned_values_sit_at_their_alignment_in_every_block) {
    blockstore<aligned64> s;
    const int n = 3 * blockstore<aligned64>::blockValues + 5;
    for (int v = 0; v < n; ++v) s.push(aligned64(v));
    std::vector<aligned64> range;
    for (int v = n; v < 2 * n; ++v) range.emplace_back(v);
    s.push(range.begin(), range.end());
    EXPECT_FALSE(aligned64::misaligned);
    EXPECT_EQ(drain(s), upTo(0, 2 * n));
}

TEST(BlockStoreElements, move_only_values_go_in_and_out_through_every_operation) {
    using ptr = std::unique_ptr<int>;
    const long allocationsBefore = allocationCount();
    const long releasesBefore = releaseCount();
    {
        blockstore<ptr> s;
        const int n = blockstore<ptr>::blockValues + 3;
        for (int v = 0; v < n; ++v) s.push(std::make_unique<int>(v));
        std::vector<ptr> range;
        for (int v = n; v < 2 * n; ++v) range.push_back(std::make_unique<int>(v));
        // Dereferencing a move iterator gives an rvalue, so the push moves each pointer; with
        // plain iterators it would need a copy, which unique_ptr does not have.
        s.push(std::make_move_iterator(range.begin()), std::make_move_iterator(range.end()));
        ptr one;
        ASSERT_TRUE(s.pop(one));
        EXPECT_EQ(*one, 0);
        std::vector<ptr> out;
        EXPECT_EQ(s.pop(std::back_inserter(out), n), n);
        for (int i = 0; i < n; ++i) EXPECT_EQ(*out[i], i + 1);
        // Of the 2 * n pointers pushed, one left by the single pop and n by the bulk pop.
        EXPECT_EQ(s.size(), n - 1) << "the rest are released by the destructor";
    }
    // Compared after the scope has closed, when the store and both vectors are gone, so an int or
    // a block still held would leave the two differences unequal.
    EXPECT_EQ(allocationCount() - allocationsBefore, releaseCount() - releasesBefore);
}

// A value that owns memory gives it up as it leaves, however it leaves.
TEST(BlockStoreElements, a_value_that_leaves_keeps_nothing_alive) {
    using ptr = std::shared_ptr<int>;
    // A weak_ptr counts the owners without being one, so use_count() == 1 means that the popped
    // pointer is the sole owner.
    std::weak_ptr<int> watch;
    auto queueOne = [&watch](blockstore<ptr>& s) {
        ptr p = std::make_shared<int>(1);
        watch = p;
        s.push(std::move(p));
        s.push(ptr());  // a second value, so that the first leaves a block still in use
    };
    {
        blockstore<ptr> s;
        queueOne(s);
        ptr out;
        ASSERT_TRUE(s.pop(out));
        EXPECT_EQ(watch.use_count(), 1) << "pop(T&) left a copy in the store";
        out.reset();
        EXPECT_TRUE(watch.expired());

        // The store still holds the empty pointer from the first call, so it now has an empty one,
        // the watched one and another empty one. The pop below clears the first out of the way so
        // that the bulk pop gets the watched one.
        queueOne(s);
        ASSERT_TRUE(s.pop(out));  // the empty value queued before
        std::vector<ptr> written;
        ASSERT_EQ(s.pop(std::back_inserter(written), 1), 1);
        EXPECT_EQ(watch.use_count(), 1) << "the bulk pop left a copy in the store";
        written.clear();
        EXPECT_TRUE(watch.expired());

        // The watched value stays queued this time, so its release depends on the store's
        // destructor.
        queueOne(s);
    }
    EXPECT_TRUE(watch.expired()) << "the destructor left a queued value alive";
}

}  // namespace
