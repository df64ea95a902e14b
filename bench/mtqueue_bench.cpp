// Side-by-side benchmark of mtqueue against its peers and its two floors: the
// program's three load runs, steady-state pairs, producers against consumers,
// and the resident memory a full queue takes.
#include <benchmark/benchmark.h>
#include <malloc.h>  // malloc_trim

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/queues.h"
#include "queue/oslock.h"
#include "support/allocation_hooks.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int runItems = 500000;  // as in the program's load runs
constexpr int warmNodes = 5;      // what the program's first check leaves in the pool
constexpr int contendedItems = 200000;

double secondsSince(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

template <typename Q>
void warm(Q& q, int nodes) {
    for (int i = 1; i <= nodes; ++i) q.push(i);
    for (int i = 1; i <= nodes; ++i) q.take();
}

template <typename Q>
void fill(Q& q) {
    for (int i = 0; i < runItems; ++i) q.push(i);
}

template <typename Q>
void drain(Q& q) {
    for (int i = 0; i < runItems; ++i) benchmark::DoNotOptimize(q.take());
}

// Counts allocator calls over the timed loop of runs B and C, which on a warm
// pool must make none. Counting is off elsewhere so that peers which allocate
// on many threads do not contend for the counter.
class allocationWindow {
public:
    allocationWindow() {
        testing_support::countAllocations(true);
        before = testing_support::allocationCount();
    }
    long calls() const { return testing_support::allocationCount() - before; }
    ~allocationWindow() { testing_support::countAllocations(false); }

private:
    long before;
};

enum class run { A_fill_empty, B_drain, C_refill };

// The program's load runs, per operation: each iteration builds the state the
// run starts from, untimed, then times the run's 500000 operations alone.
template <typename Q>
void loadRun(benchmark::State& state, run which) {
    long allocations = 0;
    for (auto _ : state) {
        auto q = std::make_unique<Q>();
        warm(*q, warmNodes);
        if (which != run::A_fill_empty)
            fill(*q);
        if (which == run::C_refill)
            drain(*q);
        allocationWindow window;
        const clk::time_point t0 = clk::now();
        if (which == run::B_drain)
            drain(*q);
        else
            fill(*q);
        state.SetIterationTime(secondsSince(t0));
        allocations += window.calls();
    }
    state.SetItemsProcessed(state.iterations() * runItems);
    if (which != run::A_fill_empty)
        state.counters["allocs_per_op"] = benchmark::Counter(static_cast<double>(allocations) / runItems,
                                                             benchmark::Counter::kAvgIterations);
}

// One push and one take on a queue whose pool (or buffer) is warm.
template <typename Q>
void steadyPairs(benchmark::State& state) {
    Q q;
    warm(q, warmNodes);
    int i = 1;
    for (auto _ : state) {
        q.push(i++);
        benchmark::DoNotOptimize(q.take());
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

// P producers and P consumers move contendedItems values; each value must
// arrive exactly once. Timed from the moment all threads are released.
template <typename Q>
void contended(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    const int perProducer = contendedItems / pairs;
    const int total = perProducer * pairs;
    for (auto _ : state) {
        Q q;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::atomic<int> taken{0};
        std::vector<std::vector<int>> received(pairs);
        for (std::vector<int>& r : received) r.reserve(total);
        auto waitForStart = [&] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
        };
        std::vector<std::thread> threads;
        for (int p = 0; p < pairs; ++p) {
            threads.emplace_back([&, p] {
                waitForStart();
                for (int k = 1; k <= perProducer; ++k) q.push(p * perProducer + k);
            });
            threads.emplace_back([&, p] {
                waitForStart();
                int v;
                while (taken.load(std::memory_order_relaxed) < total) {
                    if (q.tryTake(v)) {
                        received[p].push_back(v);
                        taken.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        std::this_thread::yield();
                    }
                }
            });
        }
        while (ready.load() < 2 * pairs) std::this_thread::yield();
        const clk::time_point t0 = clk::now();
        go = true;
        for (std::thread& t : threads) t.join();
        state.SetIterationTime(secondsSince(t0));

        std::vector<unsigned char> seen(total + 1, 0);
        for (const std::vector<int>& r : received)
            for (int v : r)
                if (v < 1 || v > total || seen[v]++ != 0) {
                    state.SkipWithError("a value was lost, duplicated or corrupted");
                    return;
                }
    }
    state.SetItemsProcessed(state.iterations() * total);
}

long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * 4096;
}

// Resident memory gained by run A, per element held. Memory freed by earlier
// benchmarks is handed back to the system first, so that it is not reused unseen.
template <typename Q>
void residentAfterFill(benchmark::State& state) {
    double perItem = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const long before = residentBytes();
        auto q = std::make_unique<Q>();
        warm(*q, warmNodes);
        fill(*q);
        perItem = static_cast<double>(residentBytes() - before) / runItems;
    }
    state.counters["bytes_per_item"] = perItem;
}

// The floor of any one-lock design: taking and releasing the queue's own lock.
void lockPair(benchmark::State& state) {
    oslock lock;
    for (auto _ : state) {
        lock.lock();
        lock.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename Q>
void registerPeer(const std::string& name, bool threadSafe = true) {
    const std::pair<run, const char*> runs[] = {
        {run::A_fill_empty, "runA_fill"}, {run::B_drain, "runB_drain"}, {run::C_refill, "runC_refill"}};
    for (const auto& [which, label] : runs)
        benchmark::RegisterBenchmark((std::string(label) + "/" + name).c_str(), loadRun<Q>, which)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("pairs/" + name).c_str(), steadyPairs<Q>);
    if (threadSafe)
        benchmark::RegisterBenchmark(("contended/" + name).c_str(), contended<Q>)
            ->ArgName("P")
            ->Arg(1)
            ->Arg(2)
            ->Arg(4)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("memory/" + name).c_str(), residentAfterFill<Q>)->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
    testing_support::countAllocations(false);
    benchmark::RegisterBenchmark("floor/lock_pair", lockPair);
    registerPeer<unlockedQueue>("floor_unlocked_pool", false);
    registerPeer<ourQueue>("mtqueue");
    registerPeer<dequeQueue>("std_queue_mutex");
    registerPeer<listQueue>("std_list_mutex");
#if defined(MTQUEUE_BENCH_HAVE_TBB)
    registerPeer<lockfreeAdapter<tbb::concurrent_queue<int>>>("tbb_concurrent_queue");
#endif
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
    registerPeer<lockfreeAdapter<moodycamel::ConcurrentQueue<int>>>("moodycamel");
#endif
#if defined(MTQUEUE_BENCH_HAVE_BOOST_LOCKFREE)
    registerPeer<lockfreeAdapter<boostQueue>>("boost_lockfree");
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
