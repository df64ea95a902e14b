// Latency percentiles: how long a single enQ and a single successful tryDeQ
// take with P producers and P consumers, in steady state (the pool warmed to
// the run's peak), each call timed alone into a logarithmic histogram.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/histogram.h"
#include "bench/locks.h"
#include "bench/queues.h"
#include "bench/threads.h"
#include "bench/workloads.h"

namespace {

// Shared out among the P producers. As each successful call gives one sample, the p999 figures
// rest on about the 200 slowest of some 200000.
constexpr int latencyItems = 200000;

// Percentiles are upper bucket edges, capped at the largest sample, while the maximum is exact:
// 100 ns falls in the bucket for 96 to 103 and reads as 103 if a sample that long or longer
// exists.
void report(benchmark::State& state, const std::string& op, const loghistogram& h) {
    state.counters[op + "_p50_ns"] = static_cast<double>(h.percentile(0.50));
    state.counters[op + "_p99_ns"] = static_cast<double>(h.percentile(0.99));
    state.counters[op + "_p999_ns"] = static_cast<double>(h.percentile(0.999));
    state.counters[op + "_max_ns"] = static_cast<double>(h.max());
}

template <typename Q>
void latency(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    // Division rounds down, so total is recomputed from it: P = 3 gives 66666 each and 199998 in
    // all. Waiting for 200000 would leave the consumers spinning forever.
    const int perProducer = latencyItems / pairs;
    const int total = perProducer * pairs;
    std::unique_ptr<Q> q = steadyQueue<Q>(total);
    loghistogram enQ, tryDeQ;
    for (auto _ : state) {
        startLine line;
        std::atomic<int> taken{0};
        // One histogram per thread, because record() updates plain integers without
        // synchronization; they are merged only after the joins.
        std::vector<loghistogram> pushes(pairs), takes(pairs);
        std::vector<std::thread> threads;
        for (int p = 0; p < pairs; ++p) {
            threads.emplace_back([&, p] {
                line.arrive();
                for (int k = 0; k < perProducer; ++k) {
                    const benchclock::time_point t0 = benchclock::now();
                    q->push(k);
                    pushes[p].record(nsSince(t0));
                }
            });
            threads.emplace_back([&, p] {
                line.arrive();
                int v;
                // The count only tells consumers when to stop, so relaxed order is enough.
                // Reaching total also means the queue is empty again.
                while (taken.load(std::memory_order_relaxed) < total) {
                    // Restarted for every attempt, so time spent on failed tries never enters a
                    // sample.
                    const benchclock::time_point t0 = benchclock::now();
                    if (q->tryTake(v)) {
                        takes[p].record(nsSince(t0));
                        taken.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            });
        }
        const benchclock::time_point t0 = line.release(2 * pairs);
        for (std::thread& t : threads) t.join();
        state.SetIterationTime(secondsSince(t0));
        for (int p = 0; p < pairs; ++p) {
            enQ.merge(pushes[p]);
            tryDeQ.merge(takes[p]);
        }
    }
    report(state, "enQ", enQ);
    report(state, "tryDeQ", tryDeQ);
}

template <typename Q>
void registerLatencyPeer(const std::string& name) {
    auto* b = benchmark::RegisterBenchmark(("latency/" + name).c_str(), latency<Q>)
                  ->ArgName("P")
                  ->UseManualTime()
                  ->Iterations(1)
                  ->Unit(benchmark::kMillisecond);
    for (int p : pairCounts())
        if (p != 2)
            b->Arg(p);
}

}  // namespace

// main calls this only without --thread-free, since every row here starts threads.
void registerLatency() {
    registerLatencyPeer<ourQueue>("mtqueue");
    registerLatencyPeer<mtqueueAdapter<adaptiveMutex>>("lock_adaptive_mutex");
    registerLatencyPeer<mtqueueAdapter<defaultMutex>>("lock_default_mutex");
    registerLatencyPeer<dequeQueue>("std_queue_mutex");
    registerLatencyPeer<listQueue>("std_list_mutex");
}
