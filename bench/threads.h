// What the benchmark families share: how many producer-consumer pairs this
// machine runs at once, a start line that releases their threads together,
// and the warm queues their runs start from.
#pragma once

#include <sched.h>  // sched_getaffinity: the cores this process may use

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

using benchclock = std::chrono::steady_clock;

inline double secondsSince(benchclock::time_point t0) {
    return std::chrono::duration<double>(benchclock::now() - t0).count();
}

inline std::uint64_t nsSince(benchclock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(benchclock::now() - t0).count());
}

// The cores this process may run on (fewer than the machine's under taskset).
inline int usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

// The pair counts to run whatever the cores, when not empty (set by main).
inline std::vector<int> pairCountsOverride;

// P = 1, 2 and 4 where there are at least 2P cores: one producer and one
// consumer per core, so that no thread waits for a core.
inline std::vector<int> pairCounts() {
    if (!pairCountsOverride.empty())
        return pairCountsOverride;
    const int cores = usableCores();
    std::vector<int> counts{1};
    for (int p : {2, 4})
        if (cores >= 2 * p)
            counts.push_back(p);
    return counts;
}

// Each thread arrives and waits; release returns the moment it let them go.
class startLine {
public:
    void arrive() {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
    }
    benchclock::time_point release(int threads) {
        while (ready.load() < threads) std::this_thread::yield();
        const benchclock::time_point t0 = benchclock::now();
        go.store(true);
        return t0;
    }

private:
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
};

// Puts nodes values through q and takes them out again, so that its pool (or
// buffer) has held that many.
template <typename Q>
void warm(Q& q, int nodes) {
    for (int i = 1; i <= nodes; ++i) q.push(i);
    for (int i = 1; i <= nodes; ++i) q.take();
}

// A queue warmed with every value of a run, so that its pool holds the run's
// peak and no call during the run allocates a node: the steady state.
template <typename Q>
std::unique_ptr<Q> steadyQueue(int items) {
    auto q = std::make_unique<Q>();
    warm(*q, items);
    return q;
}
