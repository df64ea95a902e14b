// The C++17 half of the mixed-standards program, and its main: the queues it
// makes are used by both halves, each call checked. Exits 0 when every check
// holds, else 1 with a line on standard error.
#include <chrono>
#include <cstdio>
#include <thread>

#include "queue/waitany.h"
#include "sides.h"

#if defined(MTQUEUE_STD_STOP_TOKEN)
#error "this half must be built as C++17"
#endif

namespace {
int failures = 0;
void expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "mixed standards: %s\n", what);
        ++failures;
    }
}
}  // namespace

int main() {
    using clk = std::chrono::steady_clock;
    waitqueue<int> q, other;
    putFromCxx20(q, 1);
    q.enQ(2);
    expect(takeWithStdToken(q) == 1, "the C++20 half took the wrong value");
    int v = -1;
    expect(q.waitDeQ(v, clk::now(), stoptoken()) == queuestatus::done && v == 2,
           "the C++17 half did not take what it put");

    // A C++17 sleeper woken by a C++20 put, and the other way round.
    std::thread consumer(
        [&] { expect(q.waitDeQ(v, std::chrono::seconds(60)) && v == 3, "no wake-up from C++20"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    putFromCxx20(q, 3);
    consumer.join();
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        other.enQ(4);
    });
    expect(takeAnyWithStdToken(q, other) == 4, "the C++20 take from several missed a C++17 put");
    producer.join();
    expect(stoppedWhileWaiting(q), "a C++20 stop did not end the wait");
    q.close();
    other.close();
    expect(!q.waitDeQ(v) && waitDeQAny(takefrom(q, v), takefrom(other, v)).status == queuestatus::closed,
           "the closed queues still gave");
    return failures == 0 ? 0 : 1;
}
