// The waiting queues of the job-pool, pipeline and stream families, each
// behind one interface, and the values those families send through them.
//
// Every adapter Q:
//   Q q(capacity, producers, consumers)  unbounded when capacity == unbounded;
//   put(v)             append v, waiting while a bounded queue is full;
//   finish()           called once by each of the producers when it has put its last value;
//   take(v)            wait for a value; false once every producer has finished and all is taken;
//   length()           about how many values are queued, for sampling the peak.
// The queues that close (waitqueue and the condition-variable queue) also have:
//   putSome(first, last)  append [first, last), moved, all at once;
//   takeSome(out, max)    wait for a value, then take up to max; 0 once finished and empty.
// The queues that have no close (moodycamel's and tbb's) end each stage with
// end markers instead: every producer puts one for each consumer.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>  // std::make_move_iterator
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "queue/conqueue.h"
#include "queue/waitqueue.h"

#if defined(MTQUEUE_BENCH_HAVE_TBB)
#include <tbb/concurrent_queue.h>
#endif
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
#include <concurrentqueue/blockingconcurrentqueue.h>
#endif
#if defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
#include <readerwriterqueue/readerwritercircularbuffer.h>
#include <readerwriterqueue/readerwriterqueue.h>
#endif

inline constexpr int unbounded = std::numeric_limits<int>::max();

// A pipeline's record: 24 bytes, copied by value from stage to stage. A
// negative id marks the end of a stage.
struct record {
    long long id;
    double x;
    int k;
    int pad;
};
static_assert(sizeof(record) == 24, "a record is 24 bytes");

// A job pool's job; an empty one marks the end.
using job = std::function<void()>;

inline bool isEndMarker(const record& r) { return r.id < 0; }
inline bool isEndMarker(const job& j) { return !j; }
template <typename T>
T endMarker() {
    if constexpr (std::is_same<T, record>::value)
        return record{-1, 0, 0, 0};
    else
        return T{};
}

// The producers of a queue that have yet to finish; the last one ends the stage.
class producersLeft {
public:
    explicit producersLeft(int producers) : left(producers) {}
    bool lastOne() { return left.fetch_sub(1, std::memory_order_acq_rel) == 1; }

private:
    std::atomic<int> left;
};

// A user's bounded waitqueue reserves its room up front, as the README shows.
// Capacity 0 makes a rendezvous (waitqueue<T>(rendezvous)).
template <typename T>
class waitqueuePipe {
public:
    waitqueuePipe(int capacity, int producers, int) : q(made(capacity)), producers(producers) {
        if (capacity != unbounded)
            q.reserve(capacity);
    }
    template <typename V>
    void put(V&& v) {
        q.enQ(std::forward<V>(v));
    }
    void putSome(T* first, T* last) { q.enQ(std::make_move_iterator(first), std::make_move_iterator(last)); }
    void finish() {
        if (producers.lastOne())
            q.close();
    }
    bool take(T& v) { return q.waitDeQ(v); }
    int takeSome(T* out, int max) { return q.waitDeQ(out, max); }
    int length() const { return q.size(); }

private:
    // A waitqueue cannot be moved; returned as a prvalue, it need not be.
    static waitqueue<T> made(int capacity) {
        if (capacity == 0)
            return waitqueue<T>(rendezvous);
        return waitqueue<T>(capacity);
    }

    waitqueue<T> q;
    producersLeft producers;
};

// The proposed standard queue's interface (queue/conqueue.h), bounded or
// not, over the same waitqueue: push, pop, close. A bounded_queue makes all
// its room when it is made, as waitqueuePipe reserves it.
template <typename T, typename Q>
class standardPipe {
    static constexpr bool bounded = std::is_same<Q, conq::bounded_queue<T>>::value;

public:
    standardPipe(int capacity, int producers, int)
        : standardPipe(capacity, producers, std::integral_constant<bool, bounded>()) {}
    template <typename V>
    void put(V&& v) {
        q.push(std::forward<V>(v));
    }
    void finish() {
        if (producers.lastOne())
            q.close();
    }
    bool take(T& v) {
        std::optional<T> got = q.pop();
        if (!got)
            return false;
        v = std::move(*got);
        return true;
    }
    // The interface has no size: these rows' peak length reads 0.
    int length() const { return 0; }

private:
    standardPipe(int capacity, int producers, std::true_type)
        : q(static_cast<std::size_t>(capacity)), producers(producers) {}
    standardPipe(int capacity, int producers, std::false_type) : producers(producers) {
        if (capacity != unbounded)
            throw std::invalid_argument("an unbounded_queue has no bound");
    }

    Q q;
    producersLeft producers;
};
template <typename T>
using conqBoundedPipe = standardPipe<T, conq::bounded_queue<T>>;
template <typename T>
using conqUnboundedPipe = standardPipe<T, conq::unbounded_queue<T>>;

// The classic queue written by hand: std::queue, std::mutex, a condition
// variable for "not empty" and a closed flag, notify_one after the unlock.
// Bounded, it waits for "not full" on a second condition variable, which
// every take notifies.
template <typename T>
class condvarPipe {
public:
    condvarPipe(int capacity, int producers, int) : limit(capacity), producers(producers) {}
    template <typename V>
    void put(V&& v) {
        {
            std::unique_lock<std::mutex> hold(m);
            if (limit != unbounded)
                notFull.wait(hold, [&] { return static_cast<int>(q.size()) < limit; });
            q.push(std::forward<V>(v));
        }
        notEmpty.notify_one();
    }
    void putSome(T* first, T* last) {
        const int n = static_cast<int>(last - first);
        {
            std::unique_lock<std::mutex> hold(m);
            if (limit != unbounded)
                notFull.wait(hold, [&] { return static_cast<int>(q.size()) <= limit - n; });
            for (; first != last; ++first) q.push(std::move(*first));
        }
        notifyFor(notEmpty, n);
    }
    void finish() {
        if (!producers.lastOne())
            return;
        {
            std::lock_guard<std::mutex> hold(m);
            closed = true;
        }
        notEmpty.notify_all();
    }
    bool take(T& v) { return takeSome(&v, 1) == 1; }
    int takeSome(T* out, int max) {
        int n = 0;
        {
            std::unique_lock<std::mutex> hold(m);
            notEmpty.wait(hold, [&] { return !q.empty() || closed; });
            for (; n < max && !q.empty(); ++n) {
                out[n] = std::move(q.front());
                q.pop();
            }
        }
        if (limit != unbounded)
            notifyFor(notFull, n);
        return n;
    }
    int length() {
        std::lock_guard<std::mutex> hold(m);
        return static_cast<int>(q.size());
    }

private:
    static void notifyFor(std::condition_variable& cv, int n) {
        if (n == 1)
            cv.notify_one();
        else if (n > 1)
            cv.notify_all();
    }

    const int limit;
    producersLeft producers;
    std::mutex m;
    std::condition_variable notEmpty, notFull;
    std::queue<T> q;
    bool closed = false;
};

#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL) || defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
// A queue with moodycamel's blocking interface (enqueue, wait_dequeue,
// size_approx), which has no bound that producers wait on.
template <typename T, typename Queue>
struct unboundedBlocking : Queue {
    explicit unboundedBlocking(int capacity) {
        if (capacity != unbounded)
            throw std::invalid_argument("this blocking queue has no bound that producers wait on");
    }
    template <typename V>
    void put(V&& v) {
        this->enqueue(std::forward<V>(v));
    }
    void take(T& v) { this->wait_dequeue(v); }
    int length() const { return static_cast<int>(this->size_approx()); }
};
#endif

#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
template <typename T>
using moodycamelBlocking = unboundedBlocking<T, moodycamel::BlockingConcurrentQueue<T>>;
#endif

#if defined(MTQUEUE_BENCH_HAVE_TBB)
template <typename T>
struct tbbBounded : tbb::concurrent_bounded_queue<T> {
    explicit tbbBounded(int capacity) {
        if (capacity != unbounded)
            this->set_capacity(capacity);
    }
    template <typename V>
    void put(V&& v) {
        this->push(std::forward<V>(v));
    }
    void take(T& v) { this->pop(v); }
    // Negative while consumers wait for values.
    int length() const { return std::max(0, static_cast<int>(this->size())); }
};
#endif

#if defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
// The single-producer single-consumer queues of readerwriterqueue, for the
// one-to-one stream only: unbounded, a chain of blocks with a semaphore;
// bounded, a ring whose producer waits for room.
template <typename T>
using readerwriterBlocking = unboundedBlocking<T, moodycamel::BlockingReaderWriterQueue<T>>;

template <typename T>
struct readerwriterRing : moodycamel::BlockingReaderWriterCircularBuffer<T> {
    explicit readerwriterRing(int capacity)
        : moodycamel::BlockingReaderWriterCircularBuffer<T>(static_cast<std::size_t>(capacity)) {}
    template <typename V>
    void put(V&& v) {
        this->wait_enqueue(std::forward<V>(v));
    }
    void take(T& v) { this->wait_dequeue(v); }
    int length() const { return static_cast<int>(this->size_approx()); }
};
#endif

// A queue Queue<T> with put, take and length, ended by markers. Per-producer
// order is all these queues promise, so a consumer has seen every value only
// once it has a marker from each producer: with several producers a queue
// may have one consumer only, and with several consumers one producer only.
template <typename T, template <typename> class Queue>
class markedPipe {
public:
    markedPipe(int capacity, int producers, int consumers)
        : q(capacity), producers(producers), consumers(consumers) {
        if (producers > 1 && consumers > 1)
            throw std::invalid_argument("end markers end a stage of one producer or one consumer");
    }
    template <typename V>
    void put(V&& v) {
        q.put(std::forward<V>(v));
    }
    void finish() {
        for (int i = 0; i < consumers; ++i) q.put(endMarker<T>());
    }
    // With one producer each consumer stops at its first marker; the single
    // consumer of several producers counts theirs.
    bool take(T& v) {
        for (;;) {
            q.take(v);
            if (!isEndMarker(v))
                return true;
            if (producers == 1 || ++markersSeen == producers)
                return false;
        }
    }
    int length() const { return q.length(); }

private:
    Queue<T> q;
    const int producers, consumers;
    int markersSeen = 0;  // by the one consumer, when there is one
};
