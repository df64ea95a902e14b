// The queues the benchmark compares, behind small interfaces.
//
// Non-waiting queues:
//   push(v)                 append v;
//   take()                  remove and return the oldest value (the queue is known not to be empty);
//   tryTake(v)              remove the oldest value into v, or return false at once if there is none;
//   pushBatch(first, last)  append [first, last) under one hold of the queue's lock (batching queues);
//   takeBatch(out, max)     remove up to max values into out, return how many (batching queues).
// Waiting queues (wait*):
//   push(v)                 append v, waking a waiting consumer;
//   take(v)                 wait until a value can be taken, then take it.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <queue>
#include <type_traits>
#include <utility>

#include "queue/conqueue.h"
#include "queue/mtqueue.h"
#include "queue/waitqueue.h"

#if defined(MTQUEUE_BENCH_HAVE_TBB)
#include <tbb/concurrent_queue.h>
#endif
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <concurrentqueue/concurrentqueue.h>
#endif
#if defined(MTQUEUE_BENCH_HAVE_BOOST_LOCKFREE)
#include <boost/lockfree/queue.hpp>
#endif
#if defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
#include <readerwriterqueue/readerwriterqueue.h>
#endif

// Whether Q moves batches (pushBatch, takeBatch).
template <typename Q, typename = void>
inline constexpr bool batching = false;
template <typename Q>
inline constexpr bool batching<Q, std::void_t<decltype(std::declval<Q&>().takeBatch(nullptr, 0))>> = true;

// Stands in for the queue's lock to measure the list and pool work alone.
// Correct only on one thread.
struct nolock {
    void lock() noexcept {}
    void unlock() noexcept {}
};

template <typename Lock>
class mtqueueAdapter {
public:
    void push(int v) { q.enQ(v); }
    int take() { return q.deQ(); }
    bool tryTake(int& v) { return q.tryDeQ(v); }
    void pushBatch(const int* first, const int* last) { q.enQ(first, last); }
    int takeBatch(int* out, int max) { return q.deQ(out, max); }

private:
    mtqueue<int, Lock> q;
};

// A standard container behind one std::mutex, the way most code shares a queue.
template <typename Container>
class lockedAdapter {
public:
    void push(int v) {
        std::lock_guard<std::mutex> hold(m);
        q.push(v);
    }
    int take() {
        std::lock_guard<std::mutex> hold(m);
        int v = q.front();
        q.pop();
        return v;
    }
    bool tryTake(int& v) {
        std::lock_guard<std::mutex> hold(m);
        if (q.empty())
            return false;
        v = q.front();
        q.pop();
        return true;
    }
    void pushBatch(const int* first, const int* last) {
        std::lock_guard<std::mutex> hold(m);
        for (; first != last; ++first) q.push(*first);
    }
    int takeBatch(int* out, int max) {
        std::lock_guard<std::mutex> hold(m);
        int n = 0;
        for (; n < max && !q.empty(); ++n) {
            out[n] = q.front();
            q.pop();
        }
        return n;
    }

private:
    std::mutex m;
    Container q;
};

using ourQueue = mtqueueAdapter<oslock>;
// The same pooled list with no lock: the floor of the data-structure work.
using unlockedQueue = mtqueueAdapter<nolock>;
using dequeQueue = lockedAdapter<std::queue<int>>;
// An allocation and a release per element: what the pool saves.
using listQueue = lockedAdapter<std::queue<int, std::list<int>>>;

// The lock-free peers: pushTo and popFrom for each, then one adapter for all.
#if defined(MTQUEUE_BENCH_HAVE_TBB)
inline void pushTo(tbb::concurrent_queue<int>& q, int v) { q.push(v); }
inline bool popFrom(tbb::concurrent_queue<int>& q, int& v) { return q.try_pop(v); }
#endif
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
inline void pushTo(moodycamel::ConcurrentQueue<int>& q, int v) { q.enqueue(v); }
inline bool popFrom(moodycamel::ConcurrentQueue<int>& q, int& v) { return q.try_dequeue(v); }
#endif
#if defined(MTQUEUE_BENCH_HAVE_BOOST_LOCKFREE)
// boost's queue wants a node count up front; it grows beyond it as needed.
struct boostQueue : boost::lockfree::queue<int> {
    boostQueue() : boost::lockfree::queue<int>(128) {}
};
inline void pushTo(boostQueue& q, int v) { q.push(v); }
inline bool popFrom(boostQueue& q, int& v) { return q.pop(v); }
#endif

template <typename Queue>
class lockfreeAdapter {
public:
    void push(int v) { pushTo(q, v); }
    // Spins: the caller knows a value is there.
    int take() {
        int v = 0;
        while (!popFrom(q, v)) {
        }
        return v;
    }
    bool tryTake(int& v) { return popFrom(q, v); }

protected:
    Queue q;
};

#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
// moodycamel has bulk operations of its own.
class moodycamelAdapter : public lockfreeAdapter<moodycamel::ConcurrentQueue<int>> {
public:
    void pushBatch(const int* first, const int* last) {
        q.enqueue_bulk(first, static_cast<std::size_t>(last - first));
    }
    int takeBatch(int* out, int max) {
        return static_cast<int>(q.try_dequeue_bulk(out, static_cast<std::size_t>(max)));
    }
};
#endif

// The waiting queues.

template <typename Lock = waitlock>
class waitqueueAdapter {
public:
    void push(int v) { q.enQ(v); }
    void take(int& v) { q.waitDeQ(v); }

private:
    waitqueue<int, Lock> q;
};

// A rendezvous: each push returns only once a take has its value.
class rendezvousAdapter {
public:
    void push(int v) { q.enQ(v); }
    void take(int& v) { q.waitDeQ(v); }

private:
    waitqueue<int> q{rendezvous};
};

// The proposed standard queue's interface over the same waitqueue (queue/conqueue.h).
class conqAdapter {
public:
    void push(int v) { q.push(v); }
    void take(int& v) { v = *q.pop(); }

private:
    conq::unbounded_queue<int> q;
};

// std::queue behind a std::mutex, with a std::condition_variable that each push notifies.
class condvarAdapter {
public:
    void push(int v) {
        {
            std::lock_guard<std::mutex> hold(m);
            q.push(v);
        }
        nonEmpty.notify_one();
    }
    void take(int& v) {
        std::unique_lock<std::mutex> hold(m);
        nonEmpty.wait(hold, [this] { return !q.empty(); });
        v = q.front();
        q.pop();
    }

private:
    std::mutex m;
    std::condition_variable nonEmpty;
    std::queue<int> q;
};

#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL) || defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
// A queue of ints with moodycamel's blocking interface, as a waiting peer.
template <typename Queue>
class blockingAdapter {
public:
    void push(int v) { q.enqueue(v); }
    void take(int& v) { q.wait_dequeue(v); }

private:
    Queue q;
};
#endif
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
using blockingMoodycamelAdapter = blockingAdapter<moodycamel::BlockingConcurrentQueue<int>>;
#endif
#if defined(MTQUEUE_BENCH_HAVE_READERWRITERQUEUE)
// A single-producer single-consumer queue: right for one-to-one and for each
// of a ping-pong's two queues, and for nothing with more threads on a side.
using blockingReaderWriterAdapter = blockingAdapter<moodycamel::BlockingReaderWriterQueue<int>>;
#endif
