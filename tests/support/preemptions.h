// preemptions: interrupts enlisted threads at random moments for a few
// microseconds each, as the scheduler of a busy machine would, so that races
// whose windows are a few instructions wide happen often enough to be caught.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace testing_support {

// While one of these lives, a thread of its own picks an enlisted thread about
// every `every`, and stops it, wherever it is, for up to `longest` (a signal
// whose handler waits busily). One at a time; POSIX only: on Windows it
// interrupts nothing, and the races it serves show only by chance there.
class preemptions {
public:
    preemptions(std::chrono::microseconds every, std::chrono::microseconds longest);
    ~preemptions();
    preemptions(const preemptions&) = delete;
    preemptions& operator=(const preemptions&) = delete;

    // Enlists the calling thread for as long as it lives: a thread must leave
    // before it ends.
    class enlisted {
    public:
        explicit enlisted(preemptions& p);
        ~enlisted();
        enlisted(const enlisted&) = delete;
        enlisted& operator=(const enlisted&) = delete;

    private:
        preemptions& owner;
    };

private:
#if !defined(_WIN32)
    std::mutex m;  // guards threads; held while a signal is sent, so no target has ended
    std::vector<pthread_t> threads;
    std::atomic<bool> stopping{false};
    std::thread sender;
#endif
};

}  // namespace testing_support
