// One coroutine serving two queues of different types with asyncDeQAny: a
// queue of urgent messages, listed first, and one of work items. Two threads
// put into them and close them; the coroutine takes from whichever has a
// value, the urgent one first when both have, holding no thread while it
// waits, until both are closed and empty. It resumes inline on the thread
// whose put ends its wait.
#include <condition_variable>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "queue/waitany.h"

// A coroutine that starts at once and frees itself when it ends.
struct detached {
    struct promise_type {
        detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

struct tally {
    int messages = 0;
    int items = 0;
    long long sum = 0;
    std::mutex m;
    std::condition_variable finished;
    bool done = false;
};

detached serve(waitqueue<std::string>& urgent, waitqueue<int>& work, tally& t) {
    std::string message;
    int item;
    for (;;) {
        const anyresult got = co_await asyncDeQAny(std::chrono::steady_clock::time_point::max(), stoptoken{},
                                                   takefrom(urgent, message), takefrom(work, item));
        if (got.status != queuestatus::done)
            break;  // closed: both queues closed and empty
        if (got.index == 0) {
            ++t.messages;
        } else {
            ++t.items;
            t.sum += item;
        }
    }
    std::lock_guard<std::mutex> hold(t.m);
    t.done = true;
    t.finished.notify_one();
}

int main() {
    waitqueue<std::string> urgent(8);
    waitqueue<int> work(8);
    tally t;
    serve(urgent, work, t);
    std::thread messages([&] {
        for (int i = 0; i < 100; ++i) urgent.enQ("message " + std::to_string(i));
        urgent.close();
    });
    std::thread items([&] {
        for (int i = 1; i <= 10000; ++i) work.enQ(i);
        work.close();
    });
    messages.join();
    items.join();
    std::unique_lock<std::mutex> hold(t.m);
    t.finished.wait(hold, [&] { return t.done; });
    std::printf("urgent messages: %d\n", t.messages);
    std::printf("work items: %d, sum %lld\n", t.items, t.sum);
}
