// counted: an element type that counts how often it is copied and moved, with
// moves that cannot raise, so that a test can prove a path copies nothing.
#pragma once

#include <atomic>

namespace testing_support {

class counted {
public:
    counted() noexcept = default;
    explicit counted(int v) noexcept : id(v) {}
    counted(const counted& other) noexcept : id(other.id) { ++copyCount; }
    counted(counted&& other) noexcept : id(other.id) {
        other.id = movedFrom;
        ++moveCount;
    }
    counted& operator=(const counted& other) noexcept {
        id = other.id;
        ++copyCount;
        return *this;
    }
    counted& operator=(counted&& other) noexcept {
        id = other.id;
        other.id = movedFrom;
        ++moveCount;
        return *this;
    }
    ~counted() = default;

    int value() const noexcept { return id; }

    // Copies and moves made so far, on all threads.
    static long copies() noexcept { return copyCount.load(); }
    static long moves() noexcept { return moveCount.load(); }

    // What a moved-from object holds.
    static constexpr int movedFrom = -1;

private:
    static inline std::atomic<long> copyCount{0};
    static inline std::atomic<long> moveCount{0};
    int id = 0;
};

}  // namespace testing_support
