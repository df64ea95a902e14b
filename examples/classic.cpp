// The classic use of mtqueue: producers and consumers share one queue, and a
// consumer that finds it empty (tryDeQ returns false) comes back later. The
// node of every value taken goes to the queue's pool, and later values take
// their nodes from there: the queue and its pool together keep as many nodes
// as the queue once held, and no more.
#include <algorithm>  // std::count, std::fill
#include <cstdio>
#include <functional>  // std::ref
#include <thread>
#include <vector>

#include "queue/mtqueue.h"

namespace {

constexpr int producers = 2, consumers = 2, perProducer = 50000, total = producers * perProducer;

// Producer p queues p * perProducer + 1, + 2, ... in that order.
void produce(mtqueue<int>& q, int p) {
    for (int i = 1; i <= perProducer; ++i) q.enQ(p * perProducer + i);
}

// Takes values until `share` of them have been taken, and notes each one. A
// queue that is empty for now is tried again after a yield.
void consume(mtqueue<int>& q, int share, std::vector<int>& taken) {
    int v;
    while (static_cast<int>(taken.size()) < share) {
        if (q.tryDeQ(v))
            taken.push_back(v);
        else
            std::this_thread::yield();
    }
}

// Runs the given producers and consumers at once; then reports whether every
// value arrived once, each producer's values in the order it queued them.
void run(mtqueue<int>& q, int producing, int consuming) {
    std::vector<std::vector<int>> taken(consuming);
    std::vector<std::thread> threads;
    for (int p = 0; p < producing; ++p) threads.emplace_back(produce, std::ref(q), p);
    for (int c = 0; c < consuming; ++c)
        threads.emplace_back(consume, std::ref(q), total / consuming, std::ref(taken[c]));
    for (std::thread& t : threads) t.join();

    if (consuming > 0) {
        std::vector<int> times(total + 1), last(producers);
        bool inOrder = true;
        for (const std::vector<int>& values : taken) {
            std::fill(last.begin(), last.end(), 0);
            for (int v : values) {
                ++times[v];
                const int p = (v - 1) / perProducer;
                inOrder = inOrder && v > last[p];
                last[p] = v;
            }
        }
        const bool once = std::count(times.begin() + 1, times.end(), 1) == total;
        std::printf("  every value once: %s, each producer's in order: %s\n", once ? "yes" : "no",
                    inOrder ? "yes" : "no");
    }
    std::printf("  size of queue %d, size of free node pool %d\n", q.size(), q.poolSize());
}

}  // namespace

int main() {
    mtqueue<int> q;
    std::printf("%d producers fill the queue: every node is new\n", producers);
    run(q, producers, 0);
    std::printf("%d consumers drain it: every node goes to the pool\n", consumers);
    run(q, 0, consumers);
    std::printf("both at once: every node comes from the pool and goes back to it\n");
    run(q, producers, consumers);
}
