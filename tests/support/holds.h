// orderedLock and holdOrder: a lock for waitqueue's tests, and the script that
// puts the holds of a test's threads in the order the test gives, with no
// sleep in the code under test.
#pragma once

#include <gtest/gtest.h>  // AssertionResult: a step that does not happen fails with a message

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace testing_support {

// A queue's lock (its second template parameter) with a hook before each lock
// and after each unlock. A thread that acts a role of the current holdOrder
// stops in the first until the script lets it take that hold, and in the
// second, the lock already released, until the script lets it go on: to post,
// to sleep, to return. Every other thread, the test's own among them, passes
// through as if the hooks were not there.
class orderedLock {
public:
    void lock();
    void unlock();

private:
    std::mutex m;
};

// The script: the threads it starts act roles 0 to roles - 1, and each of them
// takes each hold only when the test says so. One at a time per process. A
// wait for a role that does not come fails within stepLimit, naming the role;
// a role that waits for a script that has failed or ended goes on by itself.
class holdOrder {
public:
    static constexpr int roles = 8;
    // How long a step waits for a role that must take a hold, ask for one or
    // return: far beyond the microseconds it takes on a working queue.
    static constexpr std::chrono::milliseconds stepLimit{1000};
    // How long settle waits for a role that might still ask for the lock.
    static constexpr std::chrono::milliseconds settleLimit{100};

    holdOrder();
    // Lets every role run free, then joins the threads that return within
    // stepLimit (settleLimit once a step has failed: the test has failed, and
    // should end soon); leaves the others running, detached, holding what
    // they use.
    ~holdOrder();
    holdOrder(const holdOrder&) = delete;
    holdOrder& operator=(const holdOrder&) = delete;

    // Runs work on a thread of its own that acts role.
    void start(int role, std::function<void()> work);

    // Lets role take its next hold, and waits until it has released the lock
    // and stopped after its unlock.
    ::testing::AssertionResult hold(int role);
    // Lets role, stopped after an unlock, go on; returns once it has.
    ::testing::AssertionResult goOn(int role);
    // hold, then goOn.
    ::testing::AssertionResult step(int role);
    // Waits until role asks for its next hold.
    ::testing::AssertionResult wantsLock(int role);
    // Waits until role has returned.
    ::testing::AssertionResult returned(int role);
    // Waits until role asks for its next hold or has returned, or for
    // settleLimit: for a role that either comes back or sleeps, by design.
    // True if it came back or returned.
    bool settle(int role);
    // From now on role takes its holds and goes on without stopping.
    void runFree(int role);

    // How long role took from going on after its last unlock to asking for
    // its next hold: the steps it made on its own thread in between.
    std::chrono::nanoseconds resumeToAsk(int role);

private:
    std::thread threads[roles];
};

}  // namespace testing_support
