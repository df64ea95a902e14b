// The queues the benchmark compares, behind one small interface:
//   push(v)       append v;
//   take()        remove and return the oldest value (the queue is known not to be empty);
//   tryTake(v)    remove the oldest value into v, or return false at once if there is none.
// Values pushed by the contended benchmark are never 0, which is how tryTake
// tells an empty mtqueue from a value.
#pragma once

#include <list>
#include <mutex>
#include <queue>

#include "queue/mtqueue.h"

#if defined(MTQUEUE_BENCH_HAVE_TBB)
#include <tbb/concurrent_queue.h>
#endif
#if defined(MTQUEUE_BENCH_HAVE_MOODYCAMEL)
#include <concurrentqueue/concurrentqueue.h>
#endif
#if defined(MTQUEUE_BENCH_HAVE_BOOST_LOCKFREE)
#include <boost/lockfree/queue.hpp>
#endif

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
    bool tryTake(int& v) {
        v = q.deQ();
        return v != 0;
    }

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

private:
    Queue q;
};
