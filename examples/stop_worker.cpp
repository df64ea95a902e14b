// A worker pool that stops one worker while jobs keep coming: each worker
// waits with a stop token of its own, so one can be told to stop without
// closing the queue for the others; close then ends the rest once the work is
// done. A value that is there is taken whatever the token says (as C++20's
// condition_variable_any::wait with a stop token returns its predicate's
// value), so a stop ends only a wait that has nothing to take: a busy worker
// tests its token between jobs, and the stop ends its wait when it sleeps.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "queue/waitqueue.h"

int main() {
    constexpr int workers = 4, jobs = 400;
    waitqueue<int> work(8);  // at most 8 queued: the producer keeps it full while the workers are busy
    std::vector<stopsource> stops(workers);
    std::vector<std::atomic<int>> done(workers);
    std::vector<queuestatus> ended(workers);
    std::atomic<long> total{0};

    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
            const stoptoken token = stops[w].get_token();
            int job;
            while (!token.stop_requested()) {  // between jobs: a stop is seen even while jobs are queued
                const queuestatus status =
                    work.waitDeQ(job, std::chrono::steady_clock::time_point::max(), token);
                if (status != queuestatus::done) {
                    ended[w] = status;  // stopped: the stop ended its wait; closed: closed, and every job taken
                    return;
                }
                total += job;
                ++done[w];
                std::this_thread::sleep_for(std::chrono::microseconds(200));  // the job's work
            }
            ended[w] = queuestatus::stopped;
        });

    // The producer: jobs 1 to 400, in order, waiting for room while 8 are queued.
    int atStop = -1, stoppedAtJob = 0;
    for (int job = 1; job <= jobs; ++job) {
        work.enQ(job);
        if (atStop < 0 && done[0] >= 3) {  // worker 0 has been at work for a while: stop it
            stops[0].request_stop();
            atStop = done[0];
            stoppedAtJob = job;
        }
    }
    pool[0].join();
    work.close();  // the others take what is left, then leave
    for (int w = 1; w < workers; ++w) pool[w].join();

    for (int w = 0; w < workers; ++w)
        std::printf("worker %d: %s\n", w, ended[w] == queuestatus::stopped ? "stopped" : "closed");
    if (atStop < 0) {
        std::printf("worker 0 was never stopped\n");
        return 1;
    }
    // The stop was visible to worker 0 once request_stop returned: after it, worker 0 may finish
    // the take it was making then, and take nothing more, though jobs kept coming.
    std::printf("jobs kept coming after the stop: %s\n", jobs - stoppedAtJob > 8 ? "yes" : "no");
    std::printf("worker 0 took a job after its stop was visible to it: %s\n", done[0] - atStop > 1 ? "yes" : "no");
    std::printf("the jobs add up to %ld, as 1 to %d do\n", total.load(), jobs);
}
