#include "queue/oslock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/loops.h"

namespace {

// Unsynchronised increments would lose updates; under the lock none may be lost.
TEST(OsLock, excludes_other_threads) {
    oslock lock;
    long counter = 0;
    const int threads = 4, rounds = testing_support::loopItems(20000);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                std::lock_guard<oslock> hold(lock);
                counter = counter + 1;
            }
        });
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
}

#if defined(__GLIBC__)
// The benchmark chose glibc's adaptive mutex; a guard that quietly picks
// another kind would only show as a slower queue. On POSIX the lock holds
// nothing but its pthread_mutex_t, so it can be read as one.
TEST(OsLock, is_the_adaptive_mutex_under_glibc) {
    static_assert(sizeof(oslock) == sizeof(pthread_mutex_t));
    oslock lock;
    EXPECT_EQ(reinterpret_cast<pthread_mutex_t*>(&lock)->__data.__kind, PTHREAD_MUTEX_ADAPTIVE_NP);
}
#endif

#if defined(_WIN32)
// The kernel mutex reports what the POSIX one cannot: a failed release, and an
// owner that ended while holding it. Either way the lock stops the process
// rather than let anyone run unguarded.
TEST(OsLockDeathTest, wait_for_a_mutex_whose_owner_ended_aborts) {
    EXPECT_DEATH(
        {
            oslock lock;
            std::thread([&lock] { lock.lock(); }).join();
            lock.lock();
        },
        "abandoned");
}

// A kernel mutex lets its owner in again; the lock must not.
TEST(OsLockDeathTest, taken_again_by_its_holder_aborts) {
    EXPECT_DEATH(
        {
            oslock lock;
            lock.lock();
            lock.lock();
        },
        "taken again by the thread that holds it");
}

TEST(OsLockDeathTest, release_by_a_thread_that_does_not_hold_it_aborts) {
    EXPECT_DEATH(
        {
            oslock lock;
            lock.unlock();
        },
        "ReleaseMutex failed");
}
#endif

}  // namespace
