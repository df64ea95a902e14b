// testing_support::failingSemaphores on Windows (support/failingsemaphores.h):
// the CreateSemaphoreA it puts in the system's place is also the one the
// program's winpthreads calls to make its condition variables, from inside
// its own lock for those made on first use; a call that comes that way while
// another thread makes the first semaphore of the process must still end,
// and only the semaphores of the thread that armed the refusal are refused.
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <mutex>
#include <thread>

#include "queue/ossemaphore.h"
#include "support/failingsemaphores.h"

namespace {

using namespace std::chrono_literals;

using lockLoader = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);
using unlockLoader = LONG(WINAPI*)(ULONG, ULONG_PTR);

// Whether done() comes true within limit, looked at every millisecond.
template <typename Done>
bool comesWithin(std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Sleep(1);
    }
    return true;
}

// The process's first semaphore is made on one thread while the loader lock
// is held, so that a step of that making which needs the loader (the old
// lookup of the system's function by name) is held there; then another
// thread's first wait on a condition variable makes that condition
// variable's semaphores. Both must end once the loader lock is free. The
// CreateSemaphoreA that kept the system's function in a function's static
// made the second thread wait for that static on a condition variable of
// winpthreads, from inside winpthreads' lock for condition variables, which
// it held itself: it spun for ever. CTest runs this test in a process of its
// own, where its semaphore is the first. Both threads are started before the
// loader lock is taken, since a thread's start needs it.
TEST(FailingSemaphores, a_condition_variable_made_while_the_first_semaphore_is_made_is_made) {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    const auto lock =
        reinterpret_cast<lockLoader>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    const auto unlock =
        reinterpret_cast<unlockLoader>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(unlock, nullptr);
    struct shared {
        std::atomic<int> started{0};
        std::atomic<int> go{0};
        std::atomic<bool> semaphoreMade{false};
        std::atomic<bool> conditionWaited{false};
        std::unique_ptr<ossemaphore> semaphore;
        std::mutex guard;
        std::condition_variable condition;
    };
    auto* s = new shared;  // left to the threads if they hang: the process ends then
    std::thread maker([s] {
        ++s->started;
        while (s->go.load() < 1) Sleep(1);
        s->semaphore = std::make_unique<ossemaphore>();
        s->semaphoreMade = true;
    });
    std::thread waiter([s] {
        ++s->started;
        while (s->go.load() < 2) Sleep(1);
        {
            std::unique_lock<std::mutex> hold(s->guard);
            s->condition.wait_for(hold, 1ms);
        }
        s->conditionWaited = true;
    });
    ASSERT_TRUE(comesWithin(10s, [s] { return s->started.load() == 2; }));
    ULONG_PTR cookie = 0;
    ASSERT_EQ(lock(0, nullptr, &cookie), 0);
    s->go = 1;
    Sleep(200);  // the maker is in its making, held at the loader if it needs it
    s->go = 2;
    const bool conditionWaited = comesWithin(5s, [s] { return s->conditionWaited.load(); });
    unlock(0, cookie);
    const bool semaphoreMade = comesWithin(5s, [s] { return s->semaphoreMade.load(); });
    if (!conditionWaited || !semaphoreMade) {
        // A thread that did not end may hold winpthreads' own locks, which
        // GoogleTest's report waits for as well (it did, with the static):
        // the failure is written here, and the process ends with it.
        std::fprintf(stderr, "%s\n",
                     !conditionWaited ? "the condition variable's first wait did not end"
                                      : "the first semaphore was not made once the loader lock was free");
        std::fflush(stderr);
        std::_Exit(1);
    }
    maker.join();
    waiter.join();
    delete s;
}

// Armed on one thread, it refuses that thread's semaphore, and makes the one
// another thread asks for meanwhile, as winpthreads asks for one at a
// condition variable's first wait. The refusal that was for every thread
// refused the other's too.
TEST(FailingSemaphores, refuses_only_the_semaphores_of_the_thread_that_armed_it) {
    std::atomic<bool> go{false};
    std::atomic<int> other{0};  // 1: made, 2: refused
    // Started, and ended, while nothing is refused.
    std::thread elsewhere([&go, &other] {
        while (!go.load()) Sleep(1);
        try {
            ossemaphore made;
            other = 1;
        } catch (const std::system_error&) {
            other = 2;
        }
    });
    {
        const testing_support::failingSemaphores failing;
        EXPECT_THROW(ossemaphore refused, std::system_error) << "the arming thread's semaphore was made";
        go = true;
        EXPECT_TRUE(comesWithin(10s, [&other] { return other.load() != 0; }));
        EXPECT_EQ(other.load(), 1) << "another thread's semaphore was refused";
    }
    elsewhere.join();
}

}  // namespace
