// Coroutines that wait on queues, one shape and one peer a run, each run a
// process of its own (bench/coroutine_series.py starts them):
//   coroutine_bench SHAPE PEER
// SHAPE: pingpong (a round trip through two queues, 100000 of them, between
// two coroutines on a pool of two threads) or pipeline (a 1-3-1 pipeline of
// 200000 values through two queues of capacity 64, on a pool of four
// threads). PEER: waitqueue (this queue's coroutine forms, resumed through
// asio::post on the pool), channel (asio's experimental::concurrent_channel
// on the same pool), threads (this queue's waiting threads, one a coroutine:
// two for the ping-pong, five for the pipeline), timed (waitqueue's
// coroutine forms, each wait with a deadline an hour away: what the timer
// thread costs a wait that suspends). And `coroutine_bench idle waitqueue`:
// 1000 coroutines that wait a second for a value that never comes, until
// their deadlines end them, the time and the processor time of that second.
// Prints one line:
//   SHAPE PEER wall_ms cpu_ms check
// cpu_ms is the process's user and system time; check the sum taken, the
// same for every peer.
#include <sys/resource.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "queue/waitqueue.h"

namespace {

constexpr int roundTrips = 100000;
constexpr int pipelineValues = 200000;
constexpr int capacity = 64;
constexpr auto never = std::chrono::steady_clock::time_point::max();

// No deadline, or one that never comes: the timed waits pay the timer's
// entry without ending by it.
template <bool timed>
std::chrono::steady_clock::time_point due() {
    return timed ? std::chrono::steady_clock::now() + std::chrono::hours(1) : never;
}

double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct detached {
    struct promise_type {
        detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
};

struct onpool {
    asio::thread_pool* pool;
    void operator()(std::coroutine_handle<> h) const {
        asio::post(*pool, [h] { h.resume(); });
    }
};

// Starts a coroutine on the pool, so that no coroutine runs on main.
template <typename Start>
void onPool(asio::thread_pool& pool, Start start) {
    asio::post(pool, std::move(start));
}

// This queue's coroutine forms, every wait with a deadline when timed.
template <bool timed>
long long queuePingPong() {
    asio::thread_pool pool(2);
    waitqueue<int> there, back;
    std::promise<long long> done;
    const onpool r{&pool};
    onPool(pool, [&] {
        [](waitqueue<int>& there, waitqueue<int>& back, onpool r) -> detached {
            int v;
            while (co_await there.asyncDeQ(v, due<timed>(), stoptoken{}, r) == queuestatus::done)
                co_await back.asyncEnQ(v + 1, due<timed>(), stoptoken{}, r);
        }(there, back, r);
    });
    onPool(pool, [&] {
        [](waitqueue<int>& there, waitqueue<int>& back, onpool r, std::promise<long long>& done) -> detached {
            long long sum = 0;
            int v;
            for (int i = 0; i < roundTrips; ++i) {
                co_await there.asyncEnQ(i, due<timed>(), stoptoken{}, r);
                co_await back.asyncDeQ(v, due<timed>(), stoptoken{}, r);
                sum += v;
            }
            there.close();
            done.set_value(sum);
        }(there, back, r, done);
    });
    const long long sum = done.get_future().get();
    pool.join();
    return sum;
}

template <bool timed>
long long queuePipeline() {
    asio::thread_pool pool(4);
    waitqueue<int> first(capacity), second(capacity);
    std::promise<long long> done;
    const onpool r{&pool};
    onPool(pool, [&] {
        [](waitqueue<int>& in, onpool r, std::promise<long long>& done) -> detached {
            long long sum = 0;
            int v;
            while (co_await in.asyncDeQ(v, due<timed>(), stoptoken{}, r) == queuestatus::done) sum += v;
            done.set_value(sum);
        }(second, r, done);
    });
    {
        const producerend<int> end = second.producer();
        for (int s = 0; s < 3; ++s)
            onPool(pool, [&, end] {
                [](waitqueue<int>& in, producerend<int> out, onpool r) -> detached {
                    int v;
                    while (co_await in.asyncDeQ(v, due<timed>(), stoptoken{}, r) == queuestatus::done)
                        co_await out->asyncEnQ(v % 1000, due<timed>(), stoptoken{}, r);
                }(first, end, r);
            });
    }
    onPool(pool, [&] {
        [](waitqueue<int>& out, onpool r) -> detached {
            for (int i = 0; i < pipelineValues; ++i) co_await out.asyncEnQ(i, due<timed>(), stoptoken{}, r);
            out.close();
        }(first, r);
    });
    const long long sum = done.get_future().get();
    pool.join();
    return sum;
}

// Waits that end by their deadlines: what a waiting coroutine costs.
long long queueIdle() {
    constexpr int waits = 1000;
    waitqueue<int> q;
    std::latch ended(waits);
    int v;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (int i = 0; i < waits; ++i)
        [](waitqueue<int>& q, int& v, std::chrono::steady_clock::time_point deadline, std::latch& ended) -> detached {
            co_await q.asyncDeQ(v, deadline, stoptoken{});
            ended.count_down();
        }(q, v, deadline, ended);
    ended.wait();
    return waits;
}

// asio's channels, on the same pool.
using channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

long long channelPingPong() {
    asio::thread_pool pool(2);
    channel there(pool, capacity), back(pool, capacity);
    std::promise<long long> done;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, v] = co_await there.async_receive(tupled);
                if (ec)
                    co_return;
                co_await back.async_send(asio::error_code{}, v + 1, tupled);
            }
        },
        asio::detached);
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            long long sum = 0;
            for (int i = 0; i < roundTrips; ++i) {
                co_await there.async_send(asio::error_code{}, i, tupled);
                auto [ec, v] = co_await back.async_receive(tupled);
                sum += v;
            }
            there.close();
            done.set_value(sum);
        },
        asio::detached);
    const long long sum = done.get_future().get();
    pool.join();
    return sum;
}

// A channel's close drops the values it still buffers, so the end is a
// value of its own (-1), one a receiver.
long long channelPipeline() {
    asio::thread_pool pool(4);
    channel first(pool, capacity), second(pool, capacity);
    std::promise<long long> done;
    std::atomic<int> stagesLeft{3};
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            long long sum = 0;
            for (;;) {
                auto [ec, v] = co_await second.async_receive(tupled);
                if (v < 0)
                    break;
                sum += v;
            }
            done.set_value(sum);
        },
        asio::detached);
    for (int s = 0; s < 3; ++s)
        asio::co_spawn(
            pool,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, v] = co_await first.async_receive(tupled);
                    if (v < 0)
                        break;
                    co_await second.async_send(asio::error_code{}, v % 1000, tupled);
                }
                if (--stagesLeft == 0)
                    co_await second.async_send(asio::error_code{}, -1, tupled);
            },
            asio::detached);
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < pipelineValues; ++i) co_await first.async_send(asio::error_code{}, i, tupled);
            for (int s = 0; s < 3; ++s) co_await first.async_send(asio::error_code{}, -1, tupled);
        },
        asio::detached);
    const long long sum = done.get_future().get();
    pool.join();
    return sum;
}

// This queue's waiting threads.
long long threadPingPong() {
    waitqueue<int> there, back;
    std::thread echo([&] {
        int v;
        while (there.waitDeQ(v)) back.enQ(v + 1);
    });
    long long sum = 0;
    int v = 0;
    for (int i = 0; i < roundTrips; ++i) {
        there.enQ(i);
        back.waitDeQ(v);
        sum += v;
    }
    there.close();
    echo.join();
    return sum;
}

long long threadPipeline() {
    waitqueue<int> first(capacity), second(capacity);
    long long sum = 0;
    std::thread sink([&] {
        int v;
        while (second.waitDeQ(v)) sum += v;
    });
    std::vector<std::thread> stages;
    {
        const producerend<int> end = second.producer();
        for (int s = 0; s < 3; ++s)
            stages.emplace_back([&first, end] {
                int v;
                while (first.waitDeQ(v)) end->enQ(v % 1000);
            });
    }
    for (int i = 0; i < pipelineValues; ++i) first.enQ(i);
    first.close();
    for (std::thread& t : stages) t.join();
    sink.join();
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: coroutine_bench pingpong|pipeline waitqueue|channel|threads|timed\n");
        return 2;
    }
    const bool pingpong = std::strcmp(argv[1], "pingpong") == 0;
    long long (*run)() = nullptr;
    if (std::strcmp(argv[1], "idle") == 0)
        run = queueIdle;
    else if (std::strcmp(argv[2], "waitqueue") == 0)
        run = pingpong ? queuePingPong<false> : queuePipeline<false>;
    else if (std::strcmp(argv[2], "timed") == 0)
        run = pingpong ? queuePingPong<true> : queuePipeline<true>;
    else if (std::strcmp(argv[2], "channel") == 0)
        run = pingpong ? channelPingPong : channelPipeline;
    else if (std::strcmp(argv[2], "threads") == 0)
        run = pingpong ? threadPingPong : threadPipeline;
    if (run == nullptr) {
        std::fprintf(stderr, "coroutine_bench: unknown peer %s\n", argv[2]);
        return 2;
    }
    const double cpu0 = cpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    const long long check = run();
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s %s %.2f %.2f %lld\n", argv[1], argv[2], wall, cpuMs() - cpu0, check);
}
