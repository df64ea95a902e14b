// A consumer without a thread of its own on the queue: an epoll loop that
// waits on the queue's notifier, clears it and takes with tryDeQ until the
// queue is empty, against a thread that takes with waitDeQ; 10^6 values from
// one producer and from four. Each run reports its wall time and the
// processor time of the whole process during it (bench/meter.h); every value
// is checked to have arrived exactly once.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench/meter.h"
#include "bench/threads.h"
#include "queue/notifier.h"

namespace {

constexpr int notifyValues = 1000000;

// The consumer's side: sums what it takes until the queue is closed and empty.
using consumerfn = long (*)(waitqueue<int>&);

long threadConsumer(waitqueue<int>& q) {
    long sum = 0;
    int v = 0;
    while (q.waitDeQ(v)) sum += v;
    return sum;
}

long epollLoop(waitqueue<int>& q) {
    notifier<int> n(q);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, n.fd(), &watch) != 0)
        return -1;
    long sum = 0;
    for (bool closed = false; !closed;) {
        epoll_event ready;
        if (epoll_wait(ep, &ready, 1, -1) != 1)
            continue;
        closed = n.clear();
        int v;
        while (q.tryDeQ(v)) sum += v;
    }
    ::close(ep);
    return sum;
}

template <consumerfn consume>
void oneConsumer(benchmark::State& state, int producers) {
    const int each = notifyValues / producers;
    runMeter meter;
    for (auto _ : state) {
        waitqueue<int> q;
        startLine line;
        long sum = 0;
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            line.arrive();
            sum = consume(q);
        });
        {
            auto end = q.producer();
            for (int p = 0; p < producers; ++p)
                threads.emplace_back([&line, each, mine = end] {
                    line.arrive();
                    for (int i = 0; i < each; ++i) mine->enQ(i);
                });
        }
        meter.run(state, line, threads);
        if (sum != static_cast<long>(producers) * each * (each - 1) / 2) {
            state.SkipWithError("a value was lost or duplicated");
            return;
        }
    }
    meter.report(state);
    state.SetItemsProcessed(state.iterations() * producers * each);
}

void registerShape(int producers) {
    const std::string shape = "notify/" + std::to_string(producers) + "-1/";
    benchmark::RegisterBenchmark((shape + "epoll_loop").c_str(), oneConsumer<epollLoop>, producers)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((shape + "waitDeQ").c_str(), oneConsumer<threadConsumer>, producers)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

void registerNotify() {
    registerShape(1);
    registerShape(4);
}
