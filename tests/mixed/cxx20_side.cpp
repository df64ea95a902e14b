// The C++20 half of a program whose two translation units see waitqueue as
// C++20 and as C++17: the class must be one and the same in both.
#include <chrono>
#include <stop_token>
#include <thread>

#include "queue/waitany.h"
#include "sides.h"

#if !defined(MTQUEUE_STD_STOP_TOKEN)
#error "this half must be built as C++20, where the waits take std::stop_token"
#endif

using clk = std::chrono::steady_clock;

int takeWithStdToken(waitqueue<int>& q) {
    int v = -1;
    const std::stop_token never;
    return q.waitDeQ(v, clk::now() + std::chrono::seconds(60), never) == queuestatus::done ? v : -1;
}

int takeAnyWithStdToken(waitqueue<int>& a, waitqueue<int>& b) {
    int x = -1, y = -1;
    const anyresult r =
        waitDeQAny(clk::now() + std::chrono::seconds(60), std::stop_token(), takefrom(a, x), takefrom(b, y));
    return r.index == 0 ? x : r.index == 1 ? y : -1;
}

bool stoppedWhileWaiting(waitqueue<int>& q) {
    std::stop_source source;
    std::thread stopper([&source] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source.request_stop();
    });
    int v = -1;
    const queuestatus status = q.waitDeQ(v, clk::time_point::max(), source.get_token());
    stopper.join();
    return status == queuestatus::stopped;
}

void putFromCxx20(waitqueue<int>& q, int v) { q.enQ(v); }
