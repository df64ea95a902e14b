// Waiting queues: items per second from one producer to one consumer that
// waits for each value, and the round trip of a value sent back and forth
// through two queues.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "bench/locks.h"
#include "bench/queues.h"
#include "bench/threads.h"
#include "bench/workloads.h"

namespace {

constexpr int waitingItems = 200000;
constexpr int pingPongRounds = 20000;

template <typename Q>
void oneToOne(benchmark::State& state) {
    for (auto _ : state) {
        Q q;
        startLine line;
        long sum = 0;
        std::thread consumer([&] {
            line.arrive();
            int v = 0;
            for (int i = 0; i < waitingItems; ++i) {
                q.take(v);
                sum += v;
            }
        });
        std::thread producer([&] {
            line.arrive();
            for (int i = 0; i < waitingItems; ++i) q.push(i);
        });
        const benchclock::time_point t0 = line.release(2);
        producer.join();
        consumer.join();
        state.SetIterationTime(secondsSince(t0));
        if (sum != static_cast<long>(waitingItems) * (waitingItems - 1) / 2) {
            state.SkipWithError("a value was lost or duplicated");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * waitingItems);
}

// One thread sends a value through there and waits for it to come back
// through back; the other returns each value it receives. Reports the mean
// round trip as round_trip_ns.
template <typename Q>
void pingPong(benchmark::State& state) {
    double seconds = 0;
    for (auto _ : state) {
        Q there, back;
        startLine line;
        std::thread echo([&] {
            line.arrive();
            int v = 0;
            for (int i = 0; i < pingPongRounds; ++i) {
                there.take(v);
                back.push(v + 1);
            }
        });
        int v = 0;
        std::thread sender([&] {
            line.arrive();
            for (int i = 0; i < pingPongRounds; ++i) {
                there.push(v);
                back.take(v);
            }
        });
        const benchclock::time_point t0 = line.release(2);
        sender.join();
        echo.join();
        const double elapsed = secondsSince(t0);
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        if (v != pingPongRounds) {
            state.SkipWithError("a value was lost on the way");
            return;
        }
    }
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
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
    registerWaitingPeer<blockingMoodycamelAdapter>("moodycamel_blocking");
#endif
}
