// A worker pool that shuts down one worker at a time: each worker waits with
// a stop token of its own, so one can be told to stop while it sleeps without
// closing the queue for the others; close then ends the rest once the work is
// done. A stopped worker takes what it can before it leaves: a stop ends only
// a wait that has nothing to take.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "queue/waitqueue.h"

int main() {
    constexpr int workers = 4, jobs = 12;
    waitqueue<int> work(8);
    std::vector<stopsource> stops(workers);
    std::vector<int> done(workers, 0);
    std::vector<queuestatus> ended(workers);
    std::atomic<long> total{0};

    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            const stoptoken token = stops[w].get_token();
            for (int job;;) {
                const queuestatus status =
                    work.waitDeQ(job, std::chrono::steady_clock::time_point::max(), token);
                if (status != queuestatus::done) {
                    ended[w] = status;  // stopped: told to leave; closed: closed, and every job taken
                    return;
                }
                total += job;
                ++done[w];
            }
        });

    stops[0].request_stop();  // worker 0 leaves, awake or asleep; the queue stays open
    pool[0].join();
    for (int job = 1; job <= jobs; ++job) work.enQ(job);
    work.close();  // the others take what is left, then leave
    for (int w = 1; w < workers; ++w) pool[w].join();

    int byOthers = 0;
    for (int w = 0; w < workers; ++w) {
        std::printf("worker %d: %s\n", w, ended[w] == queuestatus::stopped ? "stopped" : "closed");
        if (w > 0)
            byOthers += done[w];
    }
    std::printf("worker 0 took %d jobs, the others %d; the jobs add up to %ld\n", done[0], byOthers,
                total.load());
}
