// tryDeQIf on both queues: the oldest value leaves only when the test passes,
// the test sees that value and nothing else, and a test that raises changes
// nothing; on a bounded waitqueue the take makes room as any take does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "queue/mtqueue.h"
#include "queue/waitqueue.h"

namespace {

using namespace std::chrono_literals;

template <typename Q>
class ConditionalTake : public ::testing::Test {};

using queues = ::testing::Types<mtqueue<int>, waitqueue<int>>;

struct queueName {
    template <typename Q>
    static std::string GetName(int) {
        return std::is_same<Q, mtqueue<int>>::value ? "mtqueue" : "waitqueue";
    }
};

TYPED_TEST_SUITE(ConditionalTake, queues, queueName);

TYPED_TEST(ConditionalTake, takes_the_oldest_only_when_the_test_passes_on_it) {
    TypeParam q;
    for (int v : {1, 2, 3}) q.enQ(v);
    std::vector<int> seen;
    int out = -1;
    const auto isEven = [&](const int& v) {
        seen.push_back(v);
        return v % 2 == 0;
    };
    EXPECT_FALSE(q.tryDeQIf(out, isEven)) << "the oldest, 1, is odd";
    EXPECT_EQ(out, -1);
    EXPECT_TRUE(q.tryDeQIf(out, [](const int& v) { return v == 1; }));
    EXPECT_EQ(out, 1);
    EXPECT_TRUE(q.tryDeQIf(out, isEven));
    EXPECT_EQ(out, 2);
    EXPECT_EQ(seen, (std::vector<int>{1, 2})) << "the test saw a value other than the oldest";
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out, 3);
    bool called = false;
    EXPECT_FALSE(q.tryDeQIf(out, [&](const int&) { return called = true; }));
    EXPECT_FALSE(called) << "the test was called on an empty queue";
    EXPECT_EQ(out, 3);
}

TYPED_TEST(ConditionalTake, a_test_that_raises_changes_nothing) {
    TypeParam q;
    q.enQ(7);
    q.enQ(8);
    int out = -1;
    EXPECT_THROW(q.tryDeQIf(out, [](const int&) -> bool { throw std::runtime_error("test raised"); }),
                 std::runtime_error);
    EXPECT_EQ(out, -1);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out, 7);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out, 8);
    EXPECT_FALSE(q.tryDeQ(out));
}

// A producer asleep on a full queue: a take by condition makes room, and the
// producer must be woken for it; a test that fails makes none.
TEST(ConditionalTake, a_take_by_condition_wakes_a_producer_of_a_full_queue) {
    auto q = std::make_shared<waitqueue<int>>(1);
    q->enQ(1);
    auto queued = std::make_shared<std::atomic<bool>>(false);
    std::thread producer([=] {
        try {
            q->enQ(2);
            queued->store(true);
        } catch (const queueclosed&) {
        }
    });
    int out = 0;
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(q->tryDeQIf(out, [](const int& v) { return v == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(queued->load()) << "a failed test made room";
    EXPECT_TRUE(q->tryDeQIf(out, [](const int& v) { return v == 1; }));
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!queued->load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    const bool woken = queued->load();
    q->close();
    producer.join();
    EXPECT_TRUE(woken) << "the producer slept on with room made by the take";
    ASSERT_TRUE(q->tryDeQ(out));
    EXPECT_EQ(out, 2);
}

}  // namespace
