// Side-by-side benchmark of mtqueue against its peers and its two floors: the
// program's three load runs, steady-state pairs, producers against consumers,
// and the resident memory a full queue takes.
//
// glibc's locks take a cheaper path while the process has never started a
// second thread, as the program's process never has. So the single-thread
// families run twice: here, in a process that starts a thread before any
// benchmark, and, with --thread-free, in a process started for them alone
// that starts none (each such row is refused if one was started after all).
#include <benchmark/benchmark.h>
#include <malloc.h>               // malloc_trim
#include <sys/single_threaded.h>  // __libc_single_threaded

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/locks.h"
#include "bench/queues.h"
#include "bench/threads.h"
#include "bench/workloads.h"
#include "queue/oslock.h"
#include "support/allocation_hooks.h"

namespace {

constexpr int runItems = 500000;  // as in the program's load runs
constexpr int warmNodes = 5;      // what the program's first check leaves in the pool
constexpr int contendedItems = 200000;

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
        const benchclock::time_point t0 = benchclock::now();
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

// The state a threaded run starts from. Cold: a new queue, whose pool (or
// buffer) grows during the run. Steady: one queue for all iterations (see
// steadyQueue).
enum class start { cold, steady };

// Every value 0..total-1 must have arrived exactly once.
bool eachOnce(const std::vector<std::vector<int>>& received, int total) {
    std::vector<unsigned char> seen(total, 0);
    for (const std::vector<int>& r : received)
        for (int v : r)
            if (v < 0 || v >= total || seen[v]++ != 0)
                return false;
    for (unsigned char s : seen)
        if (s == 0)
            return false;
    return true;
}

// P producers and P consumers move contendedItems values, one at a time or in
// batches of `batch` (0: single values through push and tryTake; otherwise
// pushBatch and takeBatch). Timed from the moment all threads are released;
// each value must arrive exactly once.
template <typename Q>
void producersConsumers(benchmark::State& state, start from, int batch) {
    const int pairs = static_cast<int>(state.range(0));
    const int perProducer = contendedItems / pairs;
    const int total = perProducer * pairs;
    std::unique_ptr<Q> q = from == start::steady ? steadyQueue<Q>(total) : nullptr;
    for (auto _ : state) {
        if (from == start::cold)
            q = std::make_unique<Q>();
        startLine line;
        std::atomic<int> taken{0};
        std::vector<std::vector<int>> received(pairs);
        for (std::vector<int>& r : received) r.reserve(total);
        std::vector<std::thread> threads;
        for (int p = 0; p < pairs; ++p) {
            threads.emplace_back([&, p] {
                std::vector<int> values(perProducer);
                for (int k = 0; k < perProducer; ++k) values[k] = p * perProducer + k;
                line.arrive();
                if (batch == 0) {
                    for (int v : values) q->push(v);
                } else if constexpr (batching<Q>) {
                    for (int k = 0; k < perProducer; k += batch)
                        q->pushBatch(values.data() + k, values.data() + std::min(k + batch, perProducer));
                }
            });
            threads.emplace_back([&, p] {
                std::vector<int>& mine = received[p];
                std::vector<int> buffer(std::max(batch, 1));
                line.arrive();
                while (taken.load(std::memory_order_relaxed) < total) {
                    int got = 0;
                    if (batch == 0)
                        got = q->tryTake(buffer[0]) ? 1 : 0;
                    else if constexpr (batching<Q>)
                        got = q->takeBatch(buffer.data(), batch);
                    if (got == 0) {
                        std::this_thread::yield();
                        continue;
                    }
                    mine.insert(mine.end(), buffer.begin(), buffer.begin() + got);
                    taken.fetch_add(got, std::memory_order_relaxed);
                }
            });
        }
        const benchclock::time_point t0 = line.release(2 * pairs);
        for (std::thread& t : threads) t.join();
        state.SetIterationTime(secondsSince(t0));
        if (!eachOnce(received, total)) {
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

// The floor of any one-lock design: taking and releasing a lock.
template <typename Lock>
void lockPair(benchmark::State& state) {
    Lock lock;
    for (auto _ : state) {
        lock.lock();
        lock.unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

// Whether this process runs the single-thread families alone (--thread-free).
bool threadFree = false;

// Registers a single-thread family. Its rows are refused when the process is
// not of the kind it claims: the flag only ever goes from true to false, so
// true after the timed loop means no thread ran during it.
template <typename... Args>
benchmark::internal::Benchmark* registerAlone(const std::string& name,
                                              void (*work)(benchmark::State&, Args...), Args... args) {
    return benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        work(state, args...);
        if ((__libc_single_threaded != 0) != threadFree)
            state.SkipWithError(threadFree ? "a thread was started in the thread-free process"
                                           : "no thread was started before this run");
    });
}

void registerLoadRuns(const std::string& prefix, const std::string& name,
                      void (*work)(benchmark::State&, run), std::initializer_list<run> which) {
    for (run r : which) {
        const char* label = r == run::A_fill_empty ? "runA_fill"
                            : r == run::B_drain    ? "runB_drain"
                                                   : "runC_refill";
        registerAlone(prefix + label + "/" + name, work, r)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

// P producers with P consumers, single values or batches, for every P this
// machine runs at once.
template <typename Q>
void registerThreaded(const std::string& name, const std::string& family, start from, int batch) {
    if (threadFree)
        return;
    auto* b = benchmark::RegisterBenchmark((family + "/" + name).c_str(), producersConsumers<Q>, from, batch)
                  ->ArgName("P")
                  ->UseManualTime()
                  ->Unit(benchmark::kMillisecond);
    for (int p : pairCounts()) b->Arg(p);
}

template <typename Q>
void registerPeer(const std::string& name, bool threadSafe = true) {
    registerLoadRuns("", name, loadRun<Q>, {run::A_fill_empty, run::B_drain, run::C_refill});
    registerAlone("pairs/" + name, steadyPairs<Q>);
    if (threadSafe) {
        registerThreaded<Q>(name, "contended", start::cold, 0);
        registerThreaded<Q>(name, "steady", start::steady, 0);
    }
    if constexpr (batching<Q>)
        if (threadSafe)
            for (int batch : {8, 32, 128})
                registerThreaded<Q>(name, "batch" + std::to_string(batch), start::steady, batch);
    if (!threadFree)
        benchmark::RegisterBenchmark(("memory/" + name).c_str(), residentAfterFill<Q>)->Iterations(1);
}

// A candidate for the queue's lock: its own floor, the single-thread runs on
// a warm pool, and the threaded runs in steady state.
template <typename Lock>
void registerLockVariant(const std::string& name) {
    using Q = mtqueueAdapter<Lock>;
    registerAlone("lock/" + name + "/pair", lockPair<Lock>);
    registerLoadRuns("lock/", name, loadRun<Q>, {run::B_drain, run::C_refill});
    registerAlone("lock/pairs/" + name, steadyPairs<Q>);
    registerThreaded<Q>(name, "lock/steady", start::steady, 0);
    registerThreaded<Q>(name, "lock/batch32", start::steady, 32);
}

// Removes the argument `flag` from argv and says whether it was there.
bool takeFlag(int& argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) {
            for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            return true;
        }
    return false;
}

}  // namespace

// --thread-free: only the single-thread families, in a process that starts no
// thread. --oversubscribe: the threaded families at P = 1 and 4 whatever the
// cores, to see a spinning lock with more threads than cores.
int main(int argc, char** argv) {
    threadFree = takeFlag(argc, argv, "--thread-free");
    if (takeFlag(argc, argv, "--oversubscribe"))
        pairCountsOverride = {1, 4};
    // From here on the process is one that has started a thread, for every row.
    if (!threadFree)
        std::thread([] {}).join();
    benchmark::AddCustomContext("process", threadFree ? "thread-free" : "threads started");
    testing_support::countAllocations(false);
    // The floor the single-thread targets are set against: the default mutex.
    registerAlone("floor/lock_pair", lockPair<defaultMutex>);
    registerPeer<unlockedQueue>("floor_unlocked_pool", false);
    registerPeer<ourQueue>("mtqueue");
    registerPeer<dequeQueue>("std_queue_mutex");
    registerPeer<listQueue>("std_list_mutex");
#if defined(MTQUEUE_BENCH_HAVE_TBB)
    registerPeer<lockfreeAdapter<tbb::concurrent_queue<int>>>("tbb_concurrent_queue");
#endif
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
    registerPeer<moodycamelAdapter>("moodycamel");
#endif
#if defined(MTQUEUE_BENCH_HAVE_BOOST_LOCKFREE)
    registerPeer<lockfreeAdapter<boostQueue>>("boost_lockfree");
#endif
    registerLockVariant<defaultMutex>("default_mutex");
    registerLockVariant<adaptiveMutex>("adaptive_mutex");
    registerLockVariant<futexLock<100>>("futex_spin100");
    registerLockVariant<oslock>("oslock");
    if (!threadFree) {
        registerWaiting();
        registerLatency();
        registerPipelines();
        registerAny();
        registerNotify();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
