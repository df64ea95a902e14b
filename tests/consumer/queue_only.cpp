// The queue alone, as a project uses it that links mtqueue::mtqueue and nothing
// else: a producer thread hands values to a consumer that waits for them, then
// closes the queue. Exits 0 only if every value arrives once, in order.
#include <chrono>
#include <cstdio>
#include <thread>

#include "queue/waitqueue.h"

int main() {
    constexpr int values = 100;
    waitqueue<int> q;
    std::thread producer([&q] {
        for (int i = 1; i <= values; ++i) q.enQ(i);
        q.close();
    });
    int expected = 1;
    bool inOrder = true;
    int v = 0;
    // Bounded, so that a queue that loses a wake-up fails instead of hanging.
    while (q.waitDeQ(v, std::chrono::seconds(10))) inOrder = inOrder && v == expected++;
    producer.join();
    bool refused = false;
    try {
        q.enQ(0);
    } catch (const queueclosed&) {
        refused = true;
    }
    const bool ok = inOrder && expected == values + 1 && q.closed() && refused && q.size() == 0;
    std::puts(ok ? "queue_only: ok" : "queue_only: FAILED");
    return ok ? 0 : 1;
}
