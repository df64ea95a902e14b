// Many producers and consumers on one queue: every value must arrive exactly
// once, each producer's values in the order produced, and every node must be
// accounted for afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "queue/mtqueue.h"
#include "support/allocation_hooks.h"
#include "support/loops.h"

namespace {

using testing_support::nothrowAllocationCount;

struct shape {
    int producers;
    int consumers;
};

void PrintTo(const shape& s, std::ostream* os) { *os << s.producers << "x" << s.consumers; }

constexpr int totalItems = testing_support::loopItems(200000);
// A broken queue (lost values, a stuck consumer) fails the test after this
// long instead of hanging it.
constexpr std::chrono::seconds runLimit{60};

// Producer p's k-th value (k from 0) is p * perProducer + k + 1: never 0, which
// is what deQ returns on an empty queue.
struct stressRun {
    explicit stressRun(shape s) : sh(s), perProducer(totalItems / s.producers), received(s.consumers) {
        for (std::vector<int>& r : received) r.reserve(total());
    }
    int total() const { return perProducer * sh.producers; }

    shape sh;
    int perProducer;
    mtqueue<int> q;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> taken{0};
    std::atomic<bool> timedOut{false};
    std::atomic<bool> sizeOutOfRange{false};
    std::vector<std::vector<int>> received;  // one per consumer, in arrival order
};

// Each thread says it is ready and waits for the others, so they all start together.
void startTogether(stressRun& run, int threads) {
    ++run.ready;
    while (run.ready.load() < threads) std::this_thread::yield();
    while (!run.go.load()) std::this_thread::yield();
}

class MtQueueStress : public ::testing::TestWithParam<shape> {};

TEST_P(MtQueueStress, every_value_arrives_once_in_producer_order) {
    const shape sh = GetParam();
    stressRun run(sh);
    const int threads = sh.producers + sh.consumers + 1;
    const auto deadline = std::chrono::steady_clock::now() + runLimit;
    const long nodesBefore = nothrowAllocationCount();

    std::vector<std::thread> pool;
    for (int p = 0; p < sh.producers; ++p)
        pool.emplace_back([&run, threads, p] {
            startTogether(run, threads);
            const int first = p * run.perProducer + 1;
            for (int k = 0; k < run.perProducer; ++k) run.q.enQ(first + k);
        });
    for (int c = 0; c < sh.consumers; ++c)
        pool.emplace_back([&run, threads, c, deadline] {
            startTogether(run, threads);
            std::vector<int>& mine = run.received[c];
            while (run.taken.load() < run.total()) {
                int v = run.q.deQ();
                if (v != 0) {
                    mine.push_back(v);
                    ++run.taken;
                } else if (std::chrono::steady_clock::now() > deadline) {
                    run.timedOut = true;
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    // Meanwhile someone keeps asking for the size.
    pool.emplace_back([&run, threads] {
        startTogether(run, threads);
        while (run.taken.load() < run.total() && !run.timedOut.load()) {
            int n = run.q.size();
            if (n < 0 || n > run.total())
                run.sizeOutOfRange = true;
        }
    });
    while (run.ready.load() < threads) std::this_thread::yield();
    run.go = true;
    for (std::thread& t : pool) t.join();

    ASSERT_FALSE(run.timedOut) << run.taken << " of " << run.total() << " values arrived in "
                               << runLimit.count() << " s";
    EXPECT_FALSE(run.sizeOutOfRange);

    std::vector<std::uint8_t> seen(run.total() + 1, 0);
    int duplicates = 0, outOfRange = 0, outOfOrder = 0;
    for (const std::vector<int>& mine : run.received) {
        // Within one consumer's arrivals, each producer's values must rise.
        std::vector<int> lastFrom(sh.producers, 0);
        for (int v : mine) {
            if (v < 1 || v > run.total()) {
                ++outOfRange;
                continue;
            }
            duplicates += seen[v]++ != 0;
            int producer = (v - 1) / run.perProducer;
            outOfOrder += v <= lastFrom[producer];
            lastFrom[producer] = v;
        }
    }
    int missing = 0;
    for (int v = 1; v <= run.total(); ++v) missing += seen[v] == 0;
    EXPECT_EQ(outOfRange, 0);
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(outOfOrder, 0);

    // Every node made during the run is back in the pool, and the pool's
    // chain holds them all: the queue takes that many again without allocating.
    EXPECT_EQ(run.q.size(), 0);
    const long nodes = nothrowAllocationCount() - nodesBefore;
    EXPECT_EQ(run.q.poolSize(), nodes);
    for (int i = 0; i < nodes; ++i) run.q.enQ(i + 1);
    EXPECT_EQ(nothrowAllocationCount() - nodesBefore, nodes);
    EXPECT_EQ(run.q.poolSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MtQueueStress,
                         ::testing::Values(shape{1, 1}, shape{4, 4}, shape{1, 8}, shape{8, 1}, shape{2, 3}),
                         [](const ::testing::TestParamInfo<shape>& info) {
                             return std::to_string(info.param.producers) + "x" +
                                    std::to_string(info.param.consumers);
                         });

}  // namespace
