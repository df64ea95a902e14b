// Coroutines that wait on queues, one shape and one peer a run, each run a
// process of its own (bench/coroutine_series.py starts them):
//   coroutine_bench SHAPE PEER
// SHAPE: pingpong (a round trip through two queues, 100000 of them, between
// two coroutines on a pool of two threads), pipeline (a 1-3-1 pipeline of
// 200000 values through two queues of capacity 64, on a pool of four
// threads) or any (a worker that takes from two queues, a control queue
// listed first and a data queue of capacity 64: two producers put 50000
// values each on the data queue and one puts 1000 on the control queue, and
// the worker takes until it has all 101000, on a pool of four threads).
// PEER:
//   waitqueue: this queue's coroutine forms (asyncDeQ, asyncEnQ, and
//     asyncDeQAny for any), a suspended wait resumed through asio::post on
//     the pool, as the channel completes its waits (it posts every
//     completion, blocking.never: a wait here that ends at once goes on
//     without one).
//   defer (ping-pong only): the same, resumed through asio::defer on the
//     pool: a post marked a continuation (relationship.continuation), which
//     a pool thread keeps in its own queue and runs once its present
//     handler returns, instead of waking another thread for it.
//   dispatch: the same, resumed through asio::dispatch on the pool's
//     executor: the completing thread is on the pool, so the coroutine runs
//     inline there (both ping-pong coroutines on one thread by turns).
//   channel: asio's experimental::concurrent_channel on the same pool; for
//     any, a receive on each channel in an experimental::make_parallel_group
//     waited with wait_for_one (the other receive cancelled, and a value it
//     took all the same counted).
//   channeltry (ping-pong only): the channel, each send a try_send and
//     each receive a try_receive first, the asynchronous form only when
//     that fails: the channel's own forms that complete at once without a
//     post, as waitqueue's do when they need not wait.
//   channeldefer (ping-pong only): the channel, its coroutines spawned on
//     the pool's executor preferring relationship.continuation, so that its
//     posted completions are deferred as defer's are.
//   threads: this queue's waiting threads, one a coroutine (two for the
//     ping-pong, five for the pipeline, four for any, whose worker calls
//     waitDeQAny).
//   timed: waitqueue, each wait with a deadline an hour away: what the timer
//     thread costs a wait that suspends.
// and for the ping-pong only, the floors, two coroutines on the same pool
// handing a value back and forth with no queue at all:
//   postfloor: each hand-off one asio::post of the other coroutine (two a
//     round trip, as many as waitqueue's suspended waits make).
//   channelfloor: each side also posts itself before it hands off, four
//     posts a round trip in turn, as many as the channel makes (it posts the
//     completion of every send and every receive).
//   dispatchfloor: the echo resumed through asio::dispatch, running inline
//     until it suspends with its answer: one inline resume a round trip.
// And `coroutine_bench idle waitqueue`: 1000 coroutines that wait a second
// for a value that never comes, until their deadlines end them, the time
// and the processor time of that second.
// Prints one line:
//   SHAPE PEER wall_ms cpu_ms check
// cpu_ms is the process's user and system time; check the sum taken, the
// same for every peer of a shape.
#include <sys/resource.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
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
#include <tuple>
#include <vector>

#include "queue/waitany.h"
#include "queue/waitqueue.h"

namespace {

constexpr int roundTrips = 100000;
constexpr int pipelineValues = 200000;
constexpr int capacity = 64;
constexpr int anyProducers = 2;
constexpr int anyValuesEach = 50000;
constexpr int anyControls = 1000;
constexpr int anyTotal = anyProducers * anyValuesEach + anyControls;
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

// The resumers: a post to the pool, a post marked a continuation (defer),
// or a dispatch on its executor (inline on a thread of the pool, as every
// completing thread here is).
struct onpool {
    asio::thread_pool* pool;
    void operator()(std::coroutine_handle<> h) const {
        asio::post(*pool, [h] { h.resume(); });
    }
};

struct continued {
    asio::thread_pool* pool;
    void operator()(std::coroutine_handle<> h) const {
        asio::defer(*pool, [h] { h.resume(); });
    }
};

struct dispatched {
    asio::thread_pool* pool;
    void operator()(std::coroutine_handle<> h) const {
        asio::dispatch(pool->get_executor(), [h] { h.resume(); });
    }
};

// Starts a coroutine on the pool, so that no coroutine runs on main.
template <typename Start>
void onPool(asio::thread_pool& pool, Start start) {
    asio::post(pool, std::move(start));
}

// This queue's coroutine forms, every wait with a deadline when timed.
template <bool timed, typename Resumer = onpool>
long long queuePingPong() {
    asio::thread_pool pool(2);
    waitqueue<int> there, back;
    std::promise<long long> done;
    const Resumer r{&pool};
    onPool(pool, [&] {
        [](waitqueue<int>& there, waitqueue<int>& back, Resumer r) -> detached {
            int v;
            while (co_await there.asyncDeQ(v, due<timed>(), stoptoken{}, r) == queuestatus::done)
                co_await back.asyncEnQ(v + 1, due<timed>(), stoptoken{}, r);
        }(there, back, r);
    });
    onPool(pool, [&] {
        [](waitqueue<int>& there, waitqueue<int>& back, Resumer r, std::promise<long long>& done) -> detached {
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

// The worker takes from the control queue first, the data queue second,
// until it has every value of both.
template <typename Resumer = onpool>
long long queueAny() {
    asio::thread_pool pool(4);
    waitqueue<int> control, data(capacity);
    std::promise<long long> done;
    const Resumer r{&pool};
    onPool(pool, [&] {
        [](waitqueue<int>& control, waitqueue<int>& data, Resumer r, std::promise<long long>& done) -> detached {
            long long sum = 0;
            int c, d;
            for (int taken = 0; taken < anyTotal; ++taken) {
                const anyresult got =
                    co_await asyncDeQAny(never, stoptoken{}, takefrom(control, c), takefrom(data, d), r);
                if (got.status != queuestatus::done)
                    break;
                sum += got.index == 0 ? c : d;
            }
            done.set_value(sum);
        }(control, data, r, done);
    });
    for (int p = 0; p < anyProducers; ++p)
        onPool(pool, [&, p] {
            [](waitqueue<int>& data, int first, Resumer r) -> detached {
                for (int i = 0; i < anyValuesEach; ++i) co_await data.asyncEnQ(first + i, never, stoptoken{}, r);
            }(data, p * anyValuesEach, r);
        });
    onPool(pool, [&] {
        [](waitqueue<int>& control, Resumer r) -> detached {
            for (int i = 0; i < anyControls; ++i) co_await control.asyncEnQ(i, never, stoptoken{}, r);
        }(control, r);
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

// The floors: no queue, a value handed back and forth between two
// coroutines on the pool, each started by its first resume.
struct lazy {
    struct promise_type {
        lazy get_return_object() noexcept { return {std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<> handle;
};

// Only one of the two runs at a time, and each post orders what came before
// it, so the shared value needs no atomic.
struct floorstate {
    asio::thread_pool* pool;
    std::coroutine_handle<> ping{}, echo{};
    int value = 0;
    bool stop = false;
};

// Suspends and posts the resumption of other, which is suspended: other may
// resume this coroutine before await_suspend returns, so nothing is touched
// after the post.
struct handoff {
    asio::thread_pool* pool;
    std::coroutine_handle<> other;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const { onpool{pool}(other); }
    void await_resume() const noexcept {}
};

// Suspends and posts its own resumption: a completion through the pool.
struct repost {
    asio::thread_pool* pool;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { onpool{pool}(h); }
    void await_resume() const noexcept {}
};

// Two posts a round trip, or four with selfPost.
template <bool selfPost>
long long postFloor() {
    asio::thread_pool pool(2);
    floorstate state{&pool};
    std::promise<long long> done;
    state.echo = [](floorstate& st) -> lazy {
        for (;;) {
            if constexpr (selfPost)
                co_await repost{st.pool};
            if (st.stop)
                co_return;
            st.value += 1;
            co_await handoff{st.pool, st.ping};
        }
    }(state).handle;
    state.ping = [](floorstate& st, std::promise<long long>& done) -> lazy {
        long long sum = 0;
        for (int i = 0; i < roundTrips; ++i) {
            st.value = i;
            if constexpr (selfPost)
                co_await repost{st.pool};
            co_await handoff{st.pool, st.echo};
            sum += st.value;
        }
        st.stop = true;
        onpool{st.pool}(st.echo);
        done.set_value(sum);
    }(state, done).handle;
    onpool{&pool}(state.ping);
    const long long sum = done.get_future().get();
    pool.join();
    return sum;
}

// The echo resumed by asio::dispatch from the pool, inline, until it
// suspends with its answer.
long long dispatchFloor() {
    asio::thread_pool pool(2);
    floorstate state{&pool};
    std::promise<long long> done;
    state.echo = [](floorstate& st) -> lazy {
        for (;;) {
            co_await std::suspend_always{};
            if (st.stop)
                co_return;
            st.value += 1;
        }
    }(state).handle;
    onPool(pool, [&] {
        [](floorstate& st, std::promise<long long>& done) -> detached {
            const dispatched r{st.pool};
            r(st.echo);  // to its first suspension
            long long sum = 0;
            for (int i = 0; i < roundTrips; ++i) {
                st.value = i;
                r(st.echo);
                sum += st.value;
            }
            st.stop = true;
            r(st.echo);
            done.set_value(sum);
            co_return;
        }(state, done);
    });
    const long long sum = done.get_future().get();
    pool.join();
    return sum;
}

// asio's channels, on the same pool.
using channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

// A receive that completes at once, inline, or false when the channel has
// nothing (or is closed): the caller then waits with async_receive.
bool tryReceive(channel& c, asio::error_code& ec, int& v) {
    return c.try_receive([&](asio::error_code e, int x) {
        ec = e;
        v = x;
    });
}

// With tries, each send and receive tries first (the channeltry peer); with
// continuation, every completion is deferred (channeldefer).
template <bool tries, bool continuation = false>
long long channelPingPong() {
    asio::thread_pool pool(2);
    channel there(pool, capacity), back(pool, capacity);
    std::promise<long long> done;
    const asio::any_io_executor ex =
        continuation ? asio::any_io_executor(asio::prefer(pool.get_executor(), asio::execution::relationship.continuation))
                     : asio::any_io_executor(pool.get_executor());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                asio::error_code ec;
                int v = 0;
                if (!(tries && tryReceive(there, ec, v)))
                    std::tie(ec, v) = co_await there.async_receive(tupled);
                if (ec)
                    co_return;
                if (!(tries && back.try_send(asio::error_code{}, v + 1)))
                    co_await back.async_send(asio::error_code{}, v + 1, tupled);
            }
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
            long long sum = 0;
            for (int i = 0; i < roundTrips; ++i) {
                if (!(tries && there.try_send(asio::error_code{}, i)))
                    co_await there.async_send(asio::error_code{}, i, tupled);
                asio::error_code ec;
                int v = 0;
                if (!(tries && tryReceive(back, ec, v)))
                    std::tie(ec, v) = co_await back.async_receive(tupled);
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

// Waits for a receive on either channel, control first in the group; the
// other receive is cancelled, and a value it had taken before its cancel
// came is counted too.
long long channelAny() {
    asio::thread_pool pool(4);
    channel control(pool, capacity), data(pool, capacity);
    std::promise<long long> done;
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            long long sum = 0;
            int taken = 0;
            while (taken < anyTotal) {
                auto [order, ec0, c, ec1, d] =
                    co_await asio::experimental::make_parallel_group(
                        control.async_receive(asio::experimental::deferred),
                        data.async_receive(asio::experimental::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                (void)order;
                if (!ec0) {
                    sum += c;
                    ++taken;
                }
                if (!ec1) {
                    sum += d;
                    ++taken;
                }
            }
            done.set_value(sum);
        },
        asio::detached);
    for (int p = 0; p < anyProducers; ++p)
        asio::co_spawn(
            pool,
            [&data, first = p * anyValuesEach]() -> asio::awaitable<void> {
                for (int i = 0; i < anyValuesEach; ++i) co_await data.async_send(asio::error_code{}, first + i, tupled);
            },
            asio::detached);
    asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < anyControls; ++i) co_await control.async_send(asio::error_code{}, i, tupled);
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

long long threadAny() {
    waitqueue<int> control, data(capacity);
    long long sum = 0;
    std::thread worker([&] {
        int c, d;
        for (int taken = 0; taken < anyTotal; ++taken) {
            const anyresult got = waitDeQAny(takefrom(control, c), takefrom(data, d));
            if (got.status != queuestatus::done)
                break;
            sum += got.index == 0 ? c : d;
        }
    });
    std::vector<std::thread> producers;
    producers.reserve(anyProducers);
    for (int p = 0; p < anyProducers; ++p)
        producers.emplace_back([&data, first = p * anyValuesEach] {
            for (int i = 0; i < anyValuesEach; ++i) data.enQ(first + i);
        });
    for (int i = 0; i < anyControls; ++i) control.enQ(i);
    for (std::thread& t : producers) t.join();
    worker.join();
    return sum;
}

}  // namespace

struct row {
    const char* shape;
    const char* peer;
    long long (*run)();
};

constexpr row rows[] = {
    {"pingpong", "waitqueue", queuePingPong<false>},
    {"pingpong", "dispatch", queuePingPong<false, dispatched>},
    {"pingpong", "defer", queuePingPong<false, continued>},
    {"pingpong", "channel", channelPingPong<false>},
    {"pingpong", "channeltry", channelPingPong<true>},
    {"pingpong", "channeldefer", channelPingPong<false, true>},
    {"pingpong", "threads", threadPingPong},
    {"pingpong", "timed", queuePingPong<true>},
    {"pingpong", "postfloor", postFloor<false>},
    {"pingpong", "channelfloor", postFloor<true>},
    {"pingpong", "dispatchfloor", dispatchFloor},
    {"pipeline", "waitqueue", queuePipeline<false>},
    {"pipeline", "channel", channelPipeline},
    {"pipeline", "threads", threadPipeline},
    {"pipeline", "timed", queuePipeline<true>},
    {"any", "waitqueue", queueAny<onpool>},
    {"any", "dispatch", queueAny<dispatched>},
    {"any", "channel", channelAny},
    {"any", "threads", threadAny},
    {"idle", "waitqueue", queueIdle},
};

int main(int argc, char** argv) {
    long long (*run)() = nullptr;
    for (const row& r : rows)
        if (argc == 3 && std::strcmp(argv[1], r.shape) == 0 && std::strcmp(argv[2], r.peer) == 0)
            run = r.run;
    if (run == nullptr) {
        std::fprintf(stderr, "usage: coroutine_bench SHAPE PEER, one of:\n");
        for (const row& r : rows) std::fprintf(stderr, "  %s %s\n", r.shape, r.peer);
        return 2;
    }
    const double cpu0 = cpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    const long long check = run();
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s %s %.2f %.2f %lld\n", argv[1], argv[2], wall, cpuMs() - cpu0, check);
}
