// A program with global functions of its own under the names of the library's
// helpers. Were those helpers global, cpurelax and osfailure would not compile
// (defined twice), and the stopwatch would link against this msclock instead of
// its own. Exits 0 only if the library called none of them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "every_header.h"

namespace {
int ownCalls = 0;
}

void cpurelax() noexcept { ++ownCalls; }

[[noreturn]] void osfailure(const char*, const char*, const char*) noexcept { std::abort(); }

clock_t msclock() {
    ++ownCalls;
    return 0;
}

int main() {
    stopwatch sw;
    waitqueue<int> w;
    int v = 0;
    // An empty queue: the wait spins (the library's cpurelax), then times out.
    const bool timedOut = !w.waitDeQ(v, std::chrono::milliseconds(1));
    mtqueue<int> q;
    q.enQ(7);
    const bool taken = q.tryDeQ(v) && v == 7;
    sw.stop();
    const bool ok = timedOut && taken && sw.elapsed() >= 0 && ownCalls == 0;
    std::puts(ok ? "own_names: ok" : "own_names: FAILED");
    return ok ? 0 : 1;
}
