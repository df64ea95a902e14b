// Waiting queues at work: a job pool (one producer, four workers running small
// std::function jobs), a record pipeline (a generator, three transformers and
// an aggregator, joined by two queues) and a one-to-one stream of the same
// records; unbounded and bounded (and waitqueue's pipeline as a rendezvous,
// of capacity 0), one value at a time, in batches of 64, and the shape a user
// writes around single puts: a generator that puts one value at a time,
// stages that take up to 64 and put what they took as one range.
// Each run reports its wall time (the benchmark's time), the processor time
// of the whole process during it (user + system, from getrusage) and the
// peak length sampled on its first queue; every value is checked to have
// arrived exactly once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>  // std::exchange
#include <vector>

#include "bench/meter.h"
#include "bench/pipelines.h"
#include "bench/threads.h"
#include "bench/workloads.h"

namespace {

constexpr int poolJobs = 200000;
constexpr int poolWorkers = 4;
constexpr int pipelineRecords = 1000000;
constexpr int pipelineTransformers = 3;
constexpr int boundedCapacity = 1024;
constexpr int batchSize = 64;
// The generator samples its queue's length once per this many values.
constexpr int sampleEvery = 256;

// Skips the benchmark with fault when a run did not deliver every value
// exactly once, or when a sampled length went beyond the bound.
bool failed(benchmark::State& state, const runMeter& meter, int capacity, bool delivered, const char* fault) {
    if (!delivered)
        state.SkipWithError(fault);
    else if (meter.peakLength() > capacity)
        state.SkipWithError("more values were queued than the capacity");
    else
        return false;
    return true;
}

// One value or a batch, as the family's batch size says.
template <int batch, typename Q, typename T>
void putBatch(Q& q, T* values, int n) {
    if constexpr (batch == 1)
        q.put(std::move(values[0]));
    else
        q.putSome(values, values + n);
}
template <int batch, typename Q, typename T>
int takeBatch(Q& q, T* values) {
    if constexpr (batch == 1)
        return q.take(values[0]) ? 1 : 0;
    else
        return q.takeSome(values, batch);
}

// What each worker's jobs added up, gathered when it is done.
thread_local long long workerSum = 0;
thread_local long long workerJobs = 0;

template <template <typename> class Pipe>
void jobPool(benchmark::State& state, int capacity) {
    runMeter meter;
    for (auto _ : state) {
        Pipe<job> q(capacity, 1, poolWorkers);
        startLine line;
        std::atomic<long long> sum{0}, jobs{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < poolWorkers; ++w)
            threads.emplace_back([&] {
                line.arrive();
                job j;
                while (q.take(j)) j();
                sum += std::exchange(workerSum, 0);
                jobs += std::exchange(workerJobs, 0);
            });
        threads.emplace_back([&] {
            line.arrive();
            for (int i = 0; i < poolJobs; ++i) {
                q.put(job([i] {
                    workerSum += i;
                    ++workerJobs;
                }));
                if (i % sampleEvery == 0)
                    meter.sample(q.length());
            }
            q.finish();
        });
        meter.run(state, line, threads);
        const bool delivered =
            jobs == poolJobs && sum == static_cast<long long>(poolJobs) * (poolJobs - 1) / 2;
        if (failed(state, meter, capacity, delivered, "a job was lost or run twice"))
            return;
    }
    meter.report(state);
    state.SetItemsProcessed(state.iterations() * poolJobs);
}

// What the aggregator adds up; equal to what the generator sent, transformed,
// exactly when every record arrived once.
struct tally {
    long long count = 0, ids = 0, ks = 0;
    std::uint64_t idSquares = 0;
    double xs = 0;
    void add(const record& r) {
        ++count;
        ids += r.id;
        ks += r.k;
        idSquares += static_cast<std::uint64_t>(r.id) * static_cast<std::uint64_t>(r.id);
        xs += r.x;
    }
    bool operator==(const tally& o) const {
        return count == o.count && ids == o.ids && ks == o.ks && idSquares == o.idSquares;
    }
};

record generated(long long id) {
    return record{id, 0.5 * static_cast<double>(id), static_cast<int>(id % 1000), 0};
}
void transform(record& r) {
    r.x = r.x * 1.5 + r.k;
    r.k = 3 * r.k + 1;
}

tally expected(int records, int transformers) {
    tally t;
    for (long long id = 0; id < records; ++id) {
        record r = generated(id);
        if (transformers > 0)
            transform(r);
        t.add(r);
    }
    return t;
}

// generator -> a -> transformers -> b -> aggregator; with no transformers,
// generator -> a -> aggregator. The generator puts `put` values at a time (a
// range when more than one); each stage after it takes up to `batch` and
// passes on what it took as one put.
template <template <typename> class Pipe, int put, int batch>
void pipeline(benchmark::State& state, int capacity, int transformers) {
    const tally wanted = expected(pipelineRecords, transformers);
    runMeter meter;
    for (auto _ : state) {
        Pipe<record> a(capacity, 1, transformers > 0 ? transformers : 1);
        Pipe<record> b(capacity, transformers, 1);
        Pipe<record>& last = transformers > 0 ? b : a;
        startLine line;
        tally got;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            line.arrive();
            record values[put] = {};
            for (int i = 0; i < pipelineRecords; i += put) {
                const int n = std::min(put, pipelineRecords - i);
                for (int j = 0; j < n; ++j) values[j] = generated(i + j);
                putBatch<put>(a, values, n);
                if (i % sampleEvery < put)
                    meter.sample(a.length());
            }
            a.finish();
        });
        for (int t = 0; t < transformers; ++t)
            threads.emplace_back([&] {
                line.arrive();
                record values[batch] = {};
                for (int n; (n = takeBatch<batch>(a, values)) > 0;) {
                    for (int j = 0; j < n; ++j) transform(values[j]);
                    putBatch<batch>(b, values, n);
                }
                b.finish();
            });
        threads.emplace_back([&] {
            line.arrive();
            record values[batch] = {};
            for (int n; (n = takeBatch<batch>(last, values)) > 0;)
                for (int j = 0; j < n; ++j) got.add(values[j]);
        });
        meter.run(state, line, threads);
        benchmark::DoNotOptimize(got.xs);
        if (failed(state, meter, capacity, got == wanted, "a record was lost, duplicated or not transformed"))
            return;
    }
    meter.report(state);
    state.SetItemsProcessed(state.iterations() * pipelineRecords);
}

template <typename Function, typename... Args>
void add(const std::string& name, Function function, Args... args) {
    benchmark::RegisterBenchmark(name.c_str(), function, args...)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Registers every family for one peer: unbounded under unboundedName, with
// capacity 1024 under boundedName (unless empty), and the batch forms of the
// queues that close: batches all the way, and single puts taken up to 64.
template <template <typename> class Pipe, bool closes>
void registerPeer(const std::string& unboundedName, const std::string& boundedName) {
    for (const int capacity : {unbounded, boundedCapacity}) {
        const std::string& peer = capacity == unbounded ? unboundedName : boundedName;
        if (peer.empty())
            continue;
        const std::string shape = capacity == unbounded ? "/unbounded/" : "/bounded1024/";
        add("pool/1-4" + shape + peer, jobPool<Pipe>, capacity);
        add("pipeline/1-3-1" + shape + peer, pipeline<Pipe, 1, 1>, capacity, pipelineTransformers);
        add("stream/1-1" + shape + peer, pipeline<Pipe, 1, 1>, capacity, 0);
        if constexpr (closes) {
            add("pipeline_batch64/1-3-1" + shape + peer, pipeline<Pipe, batchSize, batchSize>, capacity,
                pipelineTransformers);
            add("pipeline_take64/1-3-1" + shape + peer, pipeline<Pipe, 1, batchSize>, capacity,
                pipelineTransformers);
        }
    }
}

#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
template <typename T>
using moodycamelPipe = markedPipe<T, moodycamelBlocking>;
#endif
#if defined(MTQUEUE_BENCH_HAVE_TBB)
template <typename T>
using tbbPipe = markedPipe<T, tbbBounded>;
#endif
#if defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
template <typename T>
using readerwriterPipe = markedPipe<T, readerwriterBlocking>;
template <typename T>
using readerwriterRingPipe = markedPipe<T, readerwriterRing>;
#endif

}  // namespace

void registerPipelines() {
    registerPeer<waitqueuePipe, true>("waitqueue", "waitqueue");
    // Capacity 0: every record handed from stage to stage, as through Go's unbuffered channels.
    add("pipeline/1-3-1/rendezvous/waitqueue", pipeline<waitqueuePipe, 1, 1>, 0, pipelineTransformers);
    registerPeer<condvarPipe, true>("std_queue_mutex_condvar", "std_queue_mutex_two_condvars");
    registerPeer<conqUnboundedPipe, false>("conq_unbounded_queue", "");
    registerPeer<conqBoundedPipe, false>("", "conq_bounded_queue");
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
    registerPeer<moodycamelPipe, false>("moodycamel_blocking", "");
#endif
#if defined(MTQUEUE_BENCH_HAVE_TBB)
    registerPeer<tbbPipe, false>("tbb_concurrent_bounded_queue", "tbb_concurrent_bounded_queue");
#endif
#if defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
    // Single-producer single-consumer queues: the stream alone.
    add("stream/1-1/unbounded/readerwriterqueue_blocking", pipeline<readerwriterPipe, 1, 1>, unbounded, 0);
    add("stream/1-1/bounded1024/readerwriterqueue_blocking", pipeline<readerwriterRingPipe, 1, 1>,
        boundedCapacity, 0);
#endif
}
