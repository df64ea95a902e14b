/*
 * A sender thread sleeps a random time, picks one enlisted thread, stores a pause length and
 * signals it; the handler then spins on that thread until the pause is over. Enlisting and leaving
 * take the mutex the sender holds while it picks and signals. On Windows nothing is sent.
 */
#include "support/preemptions.h"

#if !defined(_WIN32)
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <random>
#endif

namespace testing_support {

#if !defined(_WIN32)
namespace {

constexpr int preemptSignal = SIGUSR2;
std::atomic<long> pauseNs{0};  // how long the next interrupted thread waits; lock-free, so signal-safe

long monotonicNs() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

extern "C" void pauseHere(int) {
    // clock_gettime may set errno, which the interrupted code may be about to read.
    const int saved = errno;
    const long until = monotonicNs() + pauseNs.load(std::memory_order_relaxed);
    while (monotonicNs() < until) {
    }
    errno = saved;
}

}  // namespace

// Both durations must be at least 1 us, as each is a divisor below.
preemptions::preemptions(std::chrono::microseconds every, std::chrono::microseconds longest) {
    struct sigaction action {};
    action.sa_handler = pauseHere;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(preemptSignal, &action, nullptr);
    sender = std::thread([this, every, longest] {
        std::minstd_rand random(1);
        while (!stopping) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % every.count()));
            std::lock_guard<std::mutex> hold(m);
            if (threads.empty())
                continue;
            // With longest at 50 us this gives 1000 to 50999 ns, stored before the signal that
            // makes the handler read it.
            pauseNs = 1000 + static_cast<long>(random() % (longest.count() * 1000));
            pthread_kill(threads[random() % threads.size()], preemptSignal);
        }
    });
}

preemptions::~preemptions() {
    stopping = true;
    sender.join();
}

preemptions::enlisted::enlisted(preemptions& p) : owner(p) {
    std::lock_guard<std::mutex> hold(owner.m);
    owner.threads.push_back(pthread_self());
}

// Must run on the thread that enlisted: it finds its entry by its own id.
preemptions::enlisted::~enlisted() {
    std::lock_guard<std::mutex> hold(owner.m);
    owner.threads.erase(std::find(owner.threads.begin(), owner.threads.end(), pthread_self()));
}
#else
preemptions::preemptions(std::chrono::microseconds, std::chrono::microseconds) {}
preemptions::~preemptions() = default;
preemptions::enlisted::enlisted(preemptions& p) : owner(p) {}
preemptions::enlisted::~enlisted() = default;
#endif

}  // namespace testing_support
