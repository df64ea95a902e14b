// What one run of a threaded benchmark cost the whole process: wall time (the
// benchmark's manual time), processor time (user + system, from getrusage)
// and context switches, summed over a benchmark's runs and reported per run;
// and the peak length one thread samples on a queue.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>  // getrusage: processor time and context switches

#include <algorithm>
#include <thread>
#include <vector>

#include "bench/threads.h"

class runMeter {
public:
    // Lets the run's threads go, waits for them all, adds up what the run cost
    // and returns its wall time in seconds.
    double run(benchmark::State& state, startLine& line, std::vector<std::thread>& threads) {
        const benchclock::time_point t0 = line.release(static_cast<int>(threads.size()));
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        for (std::thread& t : threads) t.join();
        getrusage(RUSAGE_SELF, &after);
        const double elapsed = secondsSince(t0);
        state.SetIterationTime(elapsed);
        user += seconds(after.ru_utime) - seconds(before.ru_utime);
        system += seconds(after.ru_stime) - seconds(before.ru_stime);
        voluntarySwitches += static_cast<double>(after.ru_nvcsw - before.ru_nvcsw);
        involuntarySwitches += static_cast<double>(after.ru_nivcsw - before.ru_nivcsw);
        return elapsed;
    }
    // Called by one thread of a run only; read once the run is joined.
    void sample(int length) { peak = std::max(peak, length); }
    int peakLength() const { return peak; }
    // Reports cpu_ms, user_ms, sys_ms, vcsw and ivcsw per run, and peak_len
    // when a length was sampled.
    void report(benchmark::State& state) const {
        const auto perRun = benchmark::Counter::kAvgIterations;
        state.counters["cpu_ms"] = benchmark::Counter((user + system) * 1e3, perRun);
        state.counters["user_ms"] = benchmark::Counter(user * 1e3, perRun);
        state.counters["sys_ms"] = benchmark::Counter(system * 1e3, perRun);
        state.counters["vcsw"] = benchmark::Counter(voluntarySwitches, perRun);
        state.counters["ivcsw"] = benchmark::Counter(involuntarySwitches, perRun);
        if (sampled())
            state.counters["peak_len"] = peakLength();
    }

private:
    static double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; }
    bool sampled() const { return peak >= 0; }

    double user = 0, system = 0, voluntarySwitches = 0, involuntarySwitches = 0;
    int peak = -1;  // none sampled yet
};
