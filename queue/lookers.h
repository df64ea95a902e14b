// The threads of the process that look for a post instead of sleeping at
// once (a rendezvous' waiters), counted, so that they never outnumber the
// cores the process may run on: a thread that looks while the thread it waits
// for has no core only delays it.
#pragma once

#include <atomic>
#include <thread>  // std::thread::hardware_concurrency, where the affinity is not known

#if defined(__linux__)
#include <sched.h>  // sched_getaffinity, CPU_COUNT
#endif

namespace mtqueue_detail {

// The cores the process may run on, as it started: its affinity on Linux
// (taskset and cgroup cpusets set it), else the machine's threads; at least
// 1. Read once: a process that changes its affinity later is not followed.
inline int usableCores() noexcept {
    static const int cores = [] {
#if defined(__linux__)
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            return CPU_COUNT(&set);
#endif
        const unsigned n = std::thread::hardware_concurrency();
        return n > 0 ? static_cast<int>(n) : 1;
    }();
    return cores;
}

// A turn to look, taken only while fewer threads of the process look than
// its cores less one (one core is left to the threads that make the posts),
// and given back when it ends. Thread-safe; no system call but the first
// usableCores().
class lookturn {
public:
    lookturn() noexcept : held(take()) {}
    ~lookturn() {
        if (held)
            looking().fetch_sub(1, std::memory_order_relaxed);
    }
    lookturn(const lookturn&) = delete;
    lookturn& operator=(const lookturn&) = delete;

    explicit operator bool() const noexcept { return held; }

private:
    static std::atomic<int>& looking() noexcept {
        static std::atomic<int> count{0};
        return count;
    }
    // The count only says who may look; it guards no data, so relaxed.
    static bool take() noexcept {
        const int most = usableCores() - 1;
        int now = looking().load(std::memory_order_relaxed);
        while (now < most)
            if (looking().compare_exchange_weak(now, now + 1, std::memory_order_relaxed))
                return true;
        return false;
    }

    const bool held;
};

}  // namespace mtqueue_detail
