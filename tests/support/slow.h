// slow: an element type whose copy and assignment take as long as the calling
// thread asks, so that a test can keep an enQ or a take inside the queue for a
// known time. It has no move: an rvalue is copied, and takes too.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace testing_support {

class slow {
public:
    slow() noexcept = default;
    explicit slow(int v) noexcept : id(v) {}
    slow(const slow& other) : id(other.id) { dawdle(); }
    slow& operator=(const slow& other) {
        dawdle();
        id = other.id;
        return *this;
    }
    ~slow() = default;

    int value() const noexcept { return id; }

    // How long each copy and assignment made on this thread takes; none by default.
    static inline thread_local std::chrono::milliseconds delay{0};

    // Copies and assignments that are taking their time now, on all threads.
    static int dawdling() noexcept { return inside.load(); }

private:
    static void dawdle() {
        if (delay.count() == 0)
            return;
        ++inside;
        std::this_thread::sleep_for(delay);
        --inside;
    }

    static inline std::atomic<int> inside{0};
    int id = 0;
};

}  // namespace testing_support
