// Waiting queues: items per second from one producer to one consumer that
// waits for each value, and the round trip of a value sent back and forth
// through two queues (two rendezvous queues in ping_pong_rendezvous); each
// run also reports the processor time of the whole process during it
// (bench/meter.h).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/locks.h"
#include "bench/meter.h"
#include "bench/queues.h"
#include "bench/threads.h"
#include "bench/workloads.h"

namespace {

constexpr int waitingItems = 200000;
constexpr int pingPongRounds = 20000;

template <typename Q>
void oneToOne(benchmark::State& state) {
    runMeter meter;
    for (auto _ : state) {
        Q q;
        startLine line;
        long sum = 0;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            line.arrive();
            int v = 0;
            for (int i = 0; i < waitingItems; ++i) {
                q.take(v);
                sum += v;
            }
        });
        threads.emplace_back([&] {
            line.arrive();
            for (int i = 0; i < waitingItems; ++i) q.push(i);
        });
        meter.run(state, line, threads);
        if (sum != static_cast<long>(waitingItems) * (waitingItems - 1) / 2) {
            state.SkipWithError("a value was lost or duplicated");
            return;
        }
    }
    meter.report(state);
    state.SetItemsProcessed(state.iterations() * waitingItems);
}

// One thread sends a value through there and waits for it to come back
// through back; the other returns each value it receives. Reports the mean
// round trip as round_trip_ns.
template <typename Q>
void pingPong(benchmark::State& state) {
    runMeter meter;
    double seconds = 0;
    for (auto _ : state) {
        Q there, back;
        startLine line;
        int v = 0;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            line.arrive();
            int w = 0;
            for (int i = 0; i < pingPongRounds; ++i) {
                there.take(w);
                back.push(w + 1);
            }
        });
        threads.emplace_back([&] {
            line.arrive();
            for (int i = 0; i < pingPongRounds; ++i) {
                there.push(v);
                back.take(v);
            }
        });
        seconds += meter.run(state, line, threads);
        if (v != pingPongRounds) {
            state.SkipWithError("a value was lost on the way");
            return;
        }
    }
    meter.report(state);
    state.counters["round_trip_ns"] =
        seconds * 1e9 / (static_cast<double>(state.iterations()) * pingPongRounds);
}

template <typename Q>
void registerWaitingPeer(const std::string& name) {
    benchmark::RegisterBenchmark(("waiting/one_to_one/" + name).c_str(), oneToOne<Q>)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("waiting/ping_pong/" + name).c_str(), pingPong<Q>)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

void registerWaiting() {
    registerWaitingPeer<waitqueueAdapter<>>("waitqueue");
    registerWaitingPeer<waitqueueAdapter<adaptiveMutex>>("waitqueue_adaptive_mutex");
    registerWaitingPeer<condvarAdapter>("std_queue_mutex_condvar");
    registerWaitingPeer<conqAdapter>("conq_unbounded_queue");
    // A rendezvous has no room to stream into: the round trip alone, Go's unbuffered channels its peer.
    benchmark::RegisterBenchmark("waiting/ping_pong_rendezvous/waitqueue", pingPong<rendezvousAdapter>)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
    registerWaitingPeer<blockingMoodycamelAdapter>("moodycamel_blocking");
#endif
#if defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
    registerWaitingPeer<blockingReaderWriterAdapter>("readerwriterqueue_blocking");
#endif
}
