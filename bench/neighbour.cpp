// A CPU-bound neighbour for bench/series.py: one busy thread per core this
// process may use, each counting the units of arithmetic it gets done. Every
// line read on standard input is answered with the total so far on standard
// output; end of input ends the process. So a benchmark run beside it can be
// judged by what it leaves the neighbour, as a loaded server would judge it.
#include <sched.h>  // sched_getaffinity: the cores this process may use

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One counter per thread, each on a cache line of its own, so that counting
// costs a thread nothing that another thread's counting causes.
struct alignas(64) counter {
    std::atomic<std::uint64_t> units{0};
};

// About a microsecond of work that the compiler cannot drop: a chain of
// dependent multiplies and adds, whose result each thread stores at its end.
std::uint64_t unit(std::uint64_t x) {
    for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return x;
}

int usableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int main() {
    const int threads = usableCores();
    auto counters = std::make_unique<counter[]>(static_cast<std::size_t>(threads));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> sink{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::uint64_t x = static_cast<std::uint64_t>(t) + 1;
            while (!done.load(std::memory_order_relaxed)) {
                x = unit(x);
                counters[t].units.fetch_add(1, std::memory_order_relaxed);
            }
            sink.fetch_xor(x, std::memory_order_relaxed);
        });
    for (std::string line; std::getline(std::cin, line);) {
        std::uint64_t total = 0;
        for (int t = 0; t < threads; ++t) total += counters[t].units.load(std::memory_order_relaxed);
        std::printf("%llu\n", static_cast<unsigned long long>(total));
        std::fflush(stdout);
    }
    done.store(true);
    for (std::thread& w : workers) w.join();
    return 0;
}
