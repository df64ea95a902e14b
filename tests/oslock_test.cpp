#include "queue/oslock.h"

#include <gtest/gtest.h>

#include "queue/waitlock.h"
#if defined(MTQUEUE_OS_FUTEX) && defined(__GLIBC__) && __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>  // __libc_single_threaded
#define MTQUEUE_TEST_SINGLE_THREADED_FLAG 1
#endif
#if defined(MTQUEUE_OS_POSIX)
#include <pthread.h>

#include <cerrno>  // EBUSY
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/bounded.h"
#include "support/loops.h"

namespace {

// oslock, and on Linux waitlock, the same futex word with another spin:
// every case holds for both. Elsewhere waitlock is oslock.
template <typename Lock>
class OsLock : public ::testing::Test {};
template <typename Lock>
class OsLockDeathTest : public ::testing::Test {};

#if defined(MTQUEUE_OS_FUTEX)
using locks = ::testing::Types<oslock, waitlock>;
#else
static_assert(std::is_same<waitlock, oslock>::value, "waitlock is oslock where there is no futex");
using locks = ::testing::Types<oslock>;
#endif

struct lockName {
    template <typename Lock>
    static std::string GetName(int) {
        return std::is_same<Lock, oslock>::value ? "oslock" : "waitlock";
    }
};

TYPED_TEST_SUITE(OsLock, locks, lockName);
TYPED_TEST_SUITE(OsLockDeathTest, locks, lockName);

// Unsynchronised increments would lose updates; under the lock none may be
// lost, whether the threads take it with lock() or only by trying.
TYPED_TEST(OsLock, excludes_other_threads) {
    for (const bool trying : {false, true}) {
        SCOPED_TRACE(trying ? "try_lock" : "lock");
        TypeParam lock;
        long counter = 0;
        const int threads = 4, rounds = testing_support::loopItems(20000);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (int i = 0; i < rounds; ++i) {
                    if (trying)
                        while (!lock.try_lock()) std::this_thread::yield();
                    else
                        lock.lock();
                    counter = counter + 1;
                    lock.unlock();
                }
            });
        for (std::thread& t : pool) t.join();
        EXPECT_EQ(counter, static_cast<long>(threads) * rounds);
    }
}

// Who holds the lock when try_lock is called.
enum class holder { nobody, caller, other };

struct tryCase {
    const char* name;
    holder held;
    bool taken;  // what try_lock returns
};

const tryCase tryCases[] = {
    {"free", holder::nobody, true},
    {"held_by_the_caller", holder::caller, false},
    {"held_by_another_thread", holder::other, false},
};

// try_lock answers at once, whoever holds the lock: the holder's own try is
// refused, not let in (Windows) nor stopped (Linux with one thread). After a
// refusal the lock is as it was; after a take, it is held and given up as
// any other. The caller is the thread that finishesWithin starts.
TYPED_TEST(OsLock, try_lock_takes_only_a_free_lock_and_never_waits) {
    for (const tryCase& c : tryCases) {
        SCOPED_TRACE(c.name);
        auto* lock = new TypeParam;  // leaked if the try hangs
        std::atomic<bool> taken{false}, release{false};
        std::thread other;
        if (c.held == holder::other) {
            other = std::thread([&] {
                std::lock_guard<TypeParam> hold(*lock);
                taken = true;
                while (!release) std::this_thread::yield();
            });
            while (!taken) std::this_thread::yield();
        }
        auto* got = new std::atomic<bool>(false);
        ASSERT_TRUE(testing_support::finishesWithin(std::chrono::seconds(10), [&c, lock, got] {
            if (c.held == holder::caller)
                lock->lock();
            *got = lock->try_lock();
            if (*got)
                lock->unlock();
            if (c.held == holder::caller)
                lock->unlock();
        }));
        EXPECT_EQ(got->load(), c.taken);
        release = true;
        if (other.joinable())
            other.join();
        // Free again whatever happened: a refused try left nothing taken.
        EXPECT_TRUE(lock->try_lock());
        lock->unlock();
        delete got;
        delete lock;
    }
}

#if defined(MTQUEUE_OS_FUTEX)
// The benchmark chose the lock on one futex word; a guard that quietly picks
// another kind would only show as a slower queue. The word is the lock's only
// member, so it can be read as an int: owned while held, unowned after.
TEST(OsLock, is_one_futex_word_on_linux) {
    static_assert(sizeof(oslock) == sizeof(int));
    oslock lock;
    const int* word = reinterpret_cast<const int*>(&lock);
    lock.lock();
    EXPECT_NE(*word, 0);
    lock.unlock();
    EXPECT_EQ(*word, 0);
}
#elif defined(MTQUEUE_OS_POSIX)
// Where the POSIX classes are chosen, or forced on Linux, the lock is the
// default mutex and nothing else: a build that asked for them and quietly got
// the futex word would test the wrong class. The mutex is its only member.
TEST(OsLock, is_one_posix_mutex_on_posix) {
    static_assert(sizeof(oslock) == sizeof(pthread_mutex_t));
    oslock lock;
    pthread_mutex_t* mutex = reinterpret_cast<pthread_mutex_t*>(&lock);
    lock.lock();
    EXPECT_EQ(pthread_mutex_trylock(mutex), EBUSY);
    lock.unlock();
    ASSERT_EQ(pthread_mutex_trylock(mutex), 0);
    pthread_mutex_unlock(mutex);
}
#endif

// Holds the lock (taken by the caller) while `waiters` threads ask for it,
// long enough for each to go to sleep on it (on Linux, to spin out first and
// sleep on the word), then gives it up.
// True if none got in early and all got in after, within a bound. On a
// time-out the lock and the threads' state are left to the threads (leaked);
// otherwise both are deleted.
template <typename Lock>
bool wakesItsSleepers(Lock* lock, int waiters) {
    struct shared {
        std::atomic<int> passed{0};
        std::vector<std::thread> threads;
    };
    auto* s = new shared;
    for (int i = 0; i < waiters; ++i)
        s->threads.emplace_back([lock, s] {
            std::lock_guard<Lock> hold(*lock);
            s->passed.fetch_add(1);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool noneEarly = s->passed.load() == 0;
    lock->unlock();
    if (!testing_support::finishesWithin(std::chrono::seconds(10), [s] {
            for (std::thread& t : s->threads) t.join();
        }))
        return false;
    delete s;
    delete lock;
    return noneEarly;
}

// A waiter that found the lock held sleeps (on Linux once it has spun out);
// only the release can wake it.
TYPED_TEST(OsLock, wakes_the_threads_that_slept_while_it_was_held) {
    auto* lock = new TypeParam;
    lock->lock();
    EXPECT_TRUE(wakesItsSleepers(lock, 3));
}

// A lock taken by try_lock while threads sleep on it wakes them when it is
// given up: the try leaves the word as lock() does, so the sleepers' mark
// reaches the release.
TYPED_TEST(OsLock, taken_by_try_lock_wakes_the_threads_that_slept_on_it) {
    auto* lock = new TypeParam;
    ASSERT_TRUE(lock->try_lock());
    EXPECT_TRUE(wakesItsSleepers(lock, 3));
}

#if defined(MTQUEUE_TEST_SINGLE_THREADED_FLAG)
// While the process has one thread the lock skips its atomic instructions.
// These cases need such a process, so they run in a child started afresh (or,
// where the build cannot execute its binary again, forked before any other
// test started a thread); one that has threads already says so and fails
// rather than hang.
void requireOneThread() {
    if (!__libc_single_threaded) {
        std::fputs("the process had started a thread already\n", stderr);
        std::_Exit(2);
    }
}

// The program's case: taken while the process has one thread, and given up
// after the holder started threads that now wait for it.
TYPED_TEST(OsLockDeathTest, taken_alone_and_given_up_after_starting_threads_wakes_them) {
    GTEST_FLAG_SET(death_test_style, MTQUEUE_TEST_ONE_THREAD_DEATH_STYLE);
    EXPECT_EXIT(
        {
            requireOneThread();
            auto* lock = new TypeParam;
            lock->lock();
            std::_Exit(wakesItsSleepers(lock, 2) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// With one thread the word is taken without atomic instructions, and the
// holder's own try is refused there too, not stopped as its second lock() is.
TYPED_TEST(OsLockDeathTest, try_lock_alone_refuses_the_holder_and_takes_a_free_word) {
    GTEST_FLAG_SET(death_test_style, MTQUEUE_TEST_ONE_THREAD_DEATH_STYLE);
    EXPECT_EXIT(
        {
            requireOneThread();
            TypeParam lock;
            lock.lock();
            const bool byHolder = lock.try_lock();
            lock.unlock();
            const bool whenFree = lock.try_lock();
            std::_Exit(!byHolder && whenFree ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
#elif defined(MTQUEUE_OS_WIN32)
void requireOneThread() {}
#endif

#if defined(MTQUEUE_OS_WIN32) || defined(MTQUEUE_TEST_SINGLE_THREADED_FLAG)
// The owner asking again would wait for itself: a Windows kernel mutex lets it
// in instead, and with one thread nobody could ever release it, so the lock
// stops the process with a message.
TYPED_TEST(OsLockDeathTest, taken_again_by_its_holder_aborts) {
    GTEST_FLAG_SET(death_test_style, MTQUEUE_TEST_ONE_THREAD_DEATH_STYLE);
    EXPECT_DEATH(
        {
            requireOneThread();
            TypeParam lock;
            lock.lock();
            lock.lock();
        },
        "taken again by the thread that holds it");
}
#endif

#if defined(MTQUEUE_OS_WIN32)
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
