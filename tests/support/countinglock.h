// countingLock: a mutex that counts how often it is taken, to show how many
// holds of the lock an operation makes.
#pragma once

#include <atomic>
#include <mutex>

namespace testing_support {

struct countingLock {
    void lock() {
        m.lock();
        ++holds;
    }
    void unlock() { m.unlock(); }
    // Every hold of every countingLock: read it before and after a call.
    static inline std::atomic<int> holds{0};
    std::mutex m;
};

}  // namespace testing_support
