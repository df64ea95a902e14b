// A 1-3-1 pipeline of coroutines on a pool of four threads: a source puts
// numbers into a bounded waitqueue, three stages square them into a second
// one, and a sink adds them up. No coroutine holds a thread while it waits:
// each co_await that must wait leaves its record in the queue's line, and
// the thread that ends the wait posts the coroutine back to the pool (the
// resumer). Each stage holds a producer end of the second queue, which the
// last stage to finish closes. Built with PIPELINE_ON_ASIO, the pool is
// asio's, and the resumer asio::post.
#include <condition_variable>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <mutex>

#include "queue/waitqueue.h"

#if defined(PIPELINE_ON_ASIO)
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

// asio's pool of threads, which runs the coroutines posted to it.
class threadpool {
public:
    explicit threadpool(int n) : pool(n) {}
    ~threadpool() { pool.join(); }
    void post(std::coroutine_handle<> h) {
        asio::post(pool, [h] { h.resume(); });
    }

private:
    asio::thread_pool pool;
};
#else
#include <deque>
#include <thread>
#include <vector>

// Threads that run the coroutines posted to them.
class threadpool {
public:
    explicit threadpool(int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] { work(); });
    }
    ~threadpool() {
        {
            std::lock_guard<std::mutex> hold(m);
            stopping = true;
        }
        ready.notify_all();
        for (std::thread& t : threads) t.join();
    }
    void post(std::coroutine_handle<> h) {
        {
            std::lock_guard<std::mutex> hold(m);
            queued.push_back(h);
        }
        ready.notify_one();
    }

private:
    void work() {
        std::unique_lock<std::mutex> hold(m);
        for (;;) {
            ready.wait(hold, [this] { return stopping || !queued.empty(); });
            if (queued.empty())
                return;
            std::coroutine_handle<> h = queued.front();
            queued.pop_front();
            hold.unlock();
            h.resume();
            hold.lock();
        }
    }
    std::mutex m;
    std::condition_variable ready;
    std::deque<std::coroutine_handle<>> queued;
    bool stopping = false;
    std::vector<std::thread> threads;
};
#endif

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

// The resumer: the coroutine goes on on the pool, not on the thread that
// ended its wait.
struct onpool {
    threadpool* pool;
    void operator()(std::coroutine_handle<> h) const { pool->post(h); }
};

constexpr auto never = std::chrono::steady_clock::time_point::max();

detached source(waitqueue<long long>& out, onpool resume, int count) {
    for (long long i = 1; i <= count; ++i) co_await out.asyncEnQ(i, never, stoptoken{}, resume);
    out.close();
}

detached stage(waitqueue<long long>& in, producerend<long long> out, onpool resume) {
    long long v;
    while (co_await in.asyncDeQ(v, never, stoptoken{}, resume) == queuestatus::done)
        co_await out->asyncEnQ(v * v, never, stoptoken{}, resume);
}

detached sink(waitqueue<long long>& in, onpool resume, long long& sum, int& taken, std::mutex& m,
              std::condition_variable& finished, bool& done) {
    long long v;
    while (co_await in.asyncDeQ(v, never, stoptoken{}, resume) == queuestatus::done) {
        sum += v;
        ++taken;
    }
    std::lock_guard<std::mutex> hold(m);
    done = true;
    finished.notify_one();
}

int main() {
    constexpr int count = 10000;
    waitqueue<long long> numbers(64), squares(64);
    long long sum = 0;
    int taken = 0;
    std::mutex m;
    std::condition_variable finished;
    bool done = false;
    {
        threadpool pool(4);
        const onpool resume{&pool};
        sink(squares, resume, sum, taken, m, finished, done);
        {
            const producerend<long long> end = squares.producer();
            for (int i = 0; i < 3; ++i) stage(numbers, end, resume);
        }
        source(numbers, resume, count);
        std::unique_lock<std::mutex> hold(m);
        finished.wait(hold, [&] { return done; });
    }
    std::printf("values taken: %d\n", taken);
    std::printf("sum of squares: %lld\n", sum);
}
