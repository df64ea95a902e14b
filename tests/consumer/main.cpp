// A few queue operations through the library as a consumer links it; exits 0
// only if each gives what it must.
#include <cstdio>
#include <thread>

#include "queue/mtqueue.h"
#include "timing/stopwatch.h"

int main() {
    stopwatch sw;
    mtqueue<int> q;
    std::thread producer([&q] {
        for (int i = 1; i <= 3; ++i) q.enQ(i);
    });
    producer.join();
    int v = -1;
    bool ok = q.size() == 3 && q.deQ() == 1 && q.tryDeQ(v) && v == 2 && q.poolSize() == 2 && q.deQ() == 3 &&
              q.deQ() == 0 && !q.tryDeQ(v) && q.size() == 0;
    sw.stop();
    ok = ok && sw.elapsed() >= 0;
    std::puts(ok ? "consumer: ok" : "consumer: FAILED");
    return ok ? 0 : 1;
}
