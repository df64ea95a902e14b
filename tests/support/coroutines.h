// The tests' own coroutine machinery, with no dependency: a task that starts
// at once and frees itself at its end, a countdown to wait for tasks with a
// bound, and a small thread pool that a resumer posts coroutines to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

// A coroutine that runs from its call until its first suspension, and frees
// its frame when it ends. An exception that leaves it ends the process: a
// test's coroutine catches what it expects.
struct task {
    struct promise_type {
        task get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

// Counts ends down; a wait for them is bounded, so that a lost wake-up fails
// the test instead of hanging it.
class countdown {
public:
    explicit countdown(int n) : left(n) {}
    void arrive() {
        std::lock_guard<std::mutex> hold(m);
        if (--left == 0)
            zero.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(m);
        return zero.wait_for(hold, limit, [this] { return left <= 0; });
    }

private:
    std::mutex m;
    std::condition_variable zero;
    int left;
};

// Threads that resume the coroutines posted to them, in the order posted.
class pool {
public:
    explicit pool(int threads) {
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([this] { run(); });
    }
    ~pool() {
        {
            std::lock_guard<std::mutex> hold(m);
            stopping = true;
        }
        more.notify_all();
        for (std::thread& t : workers) t.join();
    }
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    void post(std::coroutine_handle<> h) {
        {
            std::lock_guard<std::mutex> hold(m);
            ready.push_back(h);
            ++posted;
        }
        more.notify_one();
    }
    int postedCount() {
        std::lock_guard<std::mutex> hold(m);
        return posted;
    }
    bool onPool() const {
        for (const std::thread& t : workers)
            if (t.get_id() == std::this_thread::get_id())
                return true;
        return false;
    }

private:
    void run() {
        std::unique_lock<std::mutex> hold(m);
        for (;;) {
            more.wait(hold, [this] { return stopping || !ready.empty(); });
            if (ready.empty())
                return;
            const std::coroutine_handle<> h = ready.front();
            ready.pop_front();
            hold.unlock();
            h.resume();
            hold.lock();
        }
    }

    std::mutex m;
    std::condition_variable more;
    std::deque<std::coroutine_handle<>> ready;
    int posted = 0;
    bool stopping = false;
    std::vector<std::thread> workers;
};

// A resumer that posts to a pool.
struct onpool {
    pool* to;
    void operator()(std::coroutine_handle<> h) const { to->post(h); }
};

// What one coroutine's co_await came to (result, which starts as first),
// whether it had ended when the call that started it returned (it did not
// suspend, or was resumed inline meanwhile), and the thread it went on on.
template <typename Result>
struct awaited {
    explicit awaited(Result first) noexcept : result(first) {}
    countdown ended{1};
    Result result;
    std::thread::id on;
    bool endedAtCall = false;
};

template <typename Result, typename Await>
task record(awaited<Result>& out, Await await) {
    out.result = co_await await();
    out.on = std::this_thread::get_id();
    out.ended.arrive();
}

// Starts the coroutine await() makes, and notes whether it had ended by its
// call's return.
template <typename Result, typename Await>
void start(awaited<Result>& out, Await await) {
    record(out, std::move(await));
    out.endedAtCall = out.ended.waitFor(std::chrono::milliseconds(0));
}

}  // namespace testing_support
