// Element types for the in-place and optional forms: built, move-only and
// made from several arguments, counting how it was made; fixed, with no
// default constructor and no assignment; brittle, move-only, whose move
// raises on demand.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace testing_support {

// A move-only value made from several arguments, counting how it was made.
class built {
public:
    built(int n, std::string s, std::unique_ptr<int> p) : number(n), text(std::move(s)), extra(std::move(p)) {
        ++madeFromArguments;
    }
    built(built&& other) noexcept
        : number(other.number), text(std::move(other.text)), extra(std::move(other.extra)) {
        ++moves;
    }
    built& operator=(built&& other) noexcept {
        number = other.number;
        text = std::move(other.text);
        extra = std::move(other.extra);
        ++moves;
        return *this;
    }
    built(const built&) = delete;
    built& operator=(const built&) = delete;

    int number;
    std::string text;
    std::unique_ptr<int> extra;

    static inline int madeFromArguments = 0;
    static inline int moves = 0;
    static void resetCounts() noexcept { madeFromArguments = moves = 0; }
};

// A value with no default constructor and no assignment.
struct fixed {
    explicit fixed(int v) : value(v) {}
    fixed(const fixed&) = default;
    fixed& operator=(const fixed&) = delete;
    const int value;
};

// A move-only value whose move raises while armed, before it changes anything.
struct moveFailure : std::runtime_error {
    moveFailure() : std::runtime_error("brittle: move failed on demand") {}
};
class brittle {
public:
    explicit brittle(int v) : value(v) {}
    brittle(brittle&& other) : value(other.value) {
        if (armed)
            throw moveFailure();
        other.value = -1;
    }
    brittle(const brittle&) = delete;
    brittle& operator=(const brittle&) = delete;
    int value;
    static inline bool armed = false;
};

}  // namespace testing_support
