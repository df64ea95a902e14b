// tracked: an element type that counts its live objects and whose copy
// (construction and assignment alike) raises on demand. It has no move: an
// rvalue is copied, so it stands for the types that can only be copied.
#pragma once

#include <atomic>
#include <stdexcept>

namespace testing_support {

struct copyFailure : std::runtime_error {
    copyFailure() : std::runtime_error("tracked: copy failed on demand") {}
};

class tracked {
public:
    tracked() noexcept : id(0) { ++liveCount; }
    explicit tracked(int v) noexcept : id(v) { ++liveCount; }
    tracked(const tracked& other) : id(other.id) {
        throwIfArmed();
        ++liveCount;
    }
    tracked& operator=(const tracked& other) {
        throwIfArmed();
        id = other.id;
        return *this;
    }
    ~tracked() { --liveCount; }

    int value() const noexcept { return id; }
    friend bool operator==(const tracked& a, const tracked& b) noexcept { return a.id == b.id; }

    // Objects constructed and not yet destroyed, on all threads. A leak leaves
    // it above its starting value, a double destruction below.
    static int live() noexcept { return liveCount.load(); }

    // While one of these lives, every copy after the first `succeeding` ones
    // raises copyFailure and leaves its target as it was.
    class failingCopies {
    public:
        explicit failingCopies(int succeeding = 0) noexcept {
            copiesBeforeFailing = succeeding;
            copiesFail = true;
        }
        ~failingCopies() { copiesFail = false; }
        failingCopies(const failingCopies&) = delete;
        failingCopies& operator=(const failingCopies&) = delete;
    };

private:
    static void throwIfArmed() {
        if (copiesFail && copiesBeforeFailing.fetch_sub(1) <= 0)
            throw copyFailure();
    }

    static inline std::atomic<int> liveCount{0};
    static inline std::atomic<bool> copiesFail{false};
    static inline std::atomic<int> copiesBeforeFailing{0};
    int id;
};

}  // namespace testing_support
