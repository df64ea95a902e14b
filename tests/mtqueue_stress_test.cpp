// Many producers and consumers on one queue: every value must arrive exactly
// once, each producer's values in the order produced, and every node must be
// accounted for afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "queue/mtqueue.h"
#include "support/allocation_hooks.h"
#include "support/loops.h"

namespace {

using testing_support::nothrowAllocationCount;

// How the threads move values: one at a time (enQ, tryDeQ), in batches (range
// enQ, bulk deQ), or mixed (even-numbered threads single, odd ones batched).
enum class style { single, batched, mixed };

struct shape {
    int producers;
    int consumers;
    style moves;
};

const char* styleName(style s) {
    return s == style::single ? "single" : s == style::batched ? "batched" : "mixed";
}

std::string shapeName(const shape& s) {
    return std::to_string(s.producers) + "x" + std::to_string(s.consumers) + "_" + styleName(s.moves);
}

void PrintTo(const shape& s, std::ostream* os) { *os << shapeName(s); }

bool batches(style s, int thread) { return s == style::batched || (s == style::mixed && thread % 2 == 1); }

constexpr int totalItems = testing_support::loopItems(200000);
// A broken queue (lost values, a stuck consumer) fails the test after this
// long instead of hanging it.
constexpr std::chrono::seconds runLimit{60};

// Producer p's k-th value (k from 0) is p * perProducer + k, so 0 is a value too.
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
            const int first = p * run.perProducer;
            const int end = first + run.perProducer;
            if (!batches(run.sh.moves, p)) {
                for (int v = first; v < end; ++v) run.q.enQ(v);
                return;
            }
            // Batches of 1 to 16 values, so that their edges fall everywhere.
            std::vector<int> batch;
            for (int v = first, length = 1; v < end; v += length, length = length % 16 + 1) {
                batch.clear();
                for (int w = v; w < std::min(v + length, end); ++w) batch.push_back(w);
                run.q.enQ(batch.begin(), batch.end());
            }
        });
    for (int c = 0; c < sh.consumers; ++c)
        pool.emplace_back([&run, threads, c, deadline] {
            startTogether(run, threads);
            std::vector<int>& mine = run.received[c];
            const bool batched = batches(run.sh.moves, c);
            while (run.taken.load() < run.total()) {
                int got = 0;
                if (batched) {
                    got = run.q.deQ(std::back_inserter(mine), 8);
                } else {
                    int v;
                    if (run.q.tryDeQ(v)) {
                        mine.push_back(v);
                        got = 1;
                    }
                }
                if (got > 0) {
                    run.taken += got;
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

    std::vector<std::uint8_t> seen(run.total(), 0);
    int duplicates = 0, outOfRange = 0, outOfOrder = 0;
    for (const std::vector<int>& mine : run.received) {
        // Within one consumer's arrivals, each producer's values must rise.
        std::vector<int> lastFrom(sh.producers, -1);
        for (int v : mine) {
            if (v < 0 || v >= run.total()) {
                ++outOfRange;
                continue;
            }
            duplicates += seen[v]++ != 0;
            int producer = v / run.perProducer;
            outOfOrder += v <= lastFrom[producer];
            lastFrom[producer] = v;
        }
    }
    int missing = 0;
    for (int v = 0; v < run.total(); ++v) missing += seen[v] == 0;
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
                         ::testing::Values(shape{1, 1, style::single}, shape{1, 1, style::batched},
                                           shape{4, 4, style::mixed}, shape{1, 8, style::mixed},
                                           shape{8, 1, style::mixed}, shape{2, 3, style::batched}),
                         [](const ::testing::TestParamInfo<shape>& info) { return shapeName(info.param); });

}  // namespace
