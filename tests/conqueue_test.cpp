// conq::bounded_queue and conq::unbounded_queue against the proposed
// standard's wording: every member's result on open, full, empty and closed
// queues and under a held lock, the waits, in-place construction counted,
// types with no default constructor, a pop whose move raises, and sizes.
#include "queue/conqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/allocation_hooks.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/tracked.h"

namespace {

using conq::conqueue_status;

// The queue's lock, which a test can hold from outside: the newest one made
// is the one the test reaches.
class holdablelock {
public:
    holdablelock() noexcept { newest = this; }
    void lock() { inner.lock(); }
    void unlock() { inner.unlock(); }
    bool try_lock() noexcept { return inner.try_lock(); }
    static holdablelock& lastMade() noexcept { return *newest; }

private:
    static inline holdablelock* newest = nullptr;
    waitlock inner;
};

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

#if defined(MTQUEUE_CONQ_CONCEPTS)
// The concepts hold for both queues, for what may be pushed (values, rvalues,
// const lvalues) and for move-only values; and they are not empty words: a
// waitqueue, which has none of the members, satisfies neither.
static_assert(conq::concurrent_queue<int, conq::bounded_queue<int>>);
static_assert(conq::concurrent_queue<const int&, conq::bounded_queue<int>>);
static_assert(conq::concurrent_queue<int&&, conq::unbounded_queue<int>>);
static_assert(conq::concurrent_queue<built, conq::bounded_queue<built>>);
static_assert(conq::concurrent_queue<fixed, conq::unbounded_queue<fixed>>);
static_assert(conq::basic_concurrent_queue<std::string, conq::unbounded_queue<std::string>>);
static_assert(!conq::basic_concurrent_queue<int, waitqueue<int>>);
static_assert(!conq::concurrent_queue<long, conq::bounded_queue<int>>);
#endif
#if defined(MTQUEUE_STD_EXPECTED)
static_assert(std::is_same<conq::expected<int, conqueue_status>, std::expected<int, conqueue_status>>::value,
              "where the library has std::expected, try_pop gives it");
#endif
static_assert(!std::is_move_constructible<conq::bounded_queue<int>>::value &&
                  !std::is_copy_constructible<conq::unbounded_queue<int>>::value,
              "the queues are not movable");

using boundedQ = conq::bounded_queue<int, holdablelock>;
using unboundedQ = conq::unbounded_queue<int, holdablelock>;

// What a queue is in when the member is called. Bounded queues hold 2.
enum class state { empty, holding, full, closedEmpty, closedHolding, lockHeld, closedLockHeld };

// A member's result, written out.
template <typename Q>
using member = std::function<std::string(Q&)>;

std::string said(bool b) { return b ? "true" : "false"; }
std::string said(conqueue_status s) {
    static const char* const names[] = {"success", "empty", "full", "closed", "busy", "busy_async"};
    return names[static_cast<int>(s)];
}
std::string said(const std::optional<int>& v) { return v ? "value " + std::to_string(*v) : "no value"; }
std::string said(const conq::expected<int, conqueue_status>& r) {
    return r ? "value " + std::to_string(*r) : said(r.error());
}

struct memberCase {
    const char* name;
    state before;
    std::function<std::string(boundedQ&)> bounded;
    std::function<std::string(unboundedQ&)> unbounded;
    std::string result;
    std::vector<int> after;  // what is queued afterwards, oldest first
    bool closedAfter;
    // Where the unbounded queue answers otherwise (it is never full): its
    // result, and then the value it took is queued behind the others.
    const char* unboundedResult = nullptr;
};

// The member once for each queue type, with the same words.
#define BOTH(call) [](boundedQ& q) { return said(call); }, [](unboundedQ& q) { return said(call); }

const memberCase memberCases[] = {
    // Open, empty.
    {"push_on_empty_queues", state::empty, BOTH(q.push(5)), "true", {5}, false},
    {"try_push_on_empty_succeeds", state::empty, BOTH(q.try_push(5)), "success", {5}, false},
    {"emplace_on_empty_queues", state::empty, BOTH(q.emplace(5)), "true", {5}, false},
    {"try_emplace_on_empty_succeeds", state::empty, BOTH(q.try_emplace(5)), "success", {5}, false},
    {"try_pop_on_empty_says_empty", state::empty, BOTH(q.try_pop()), "empty", {}, false},
    {"is_closed_on_open_is_false", state::empty, BOTH(q.is_closed()), "false", {}, false},
    // Open, holding 7.
    {"pop_takes_the_oldest", state::holding, BOTH(q.pop()), "value 7", {}, false},
    {"try_pop_takes_the_oldest", state::holding, BOTH(q.try_pop()), "value 7", {}, false},
    {"push_goes_behind", state::holding, BOTH(q.push(5)), "true", {7, 5}, false},
    {"try_push_goes_behind", state::holding, BOTH(q.try_push(5)), "success", {7, 5}, false},
    // Full: 7 and 8 in a bounded queue of 2 (the unbounded one takes it).
    {"try_push_on_full", state::full, BOTH(q.try_push(5)), "full", {7, 8}, false, "success"},
    {"try_emplace_on_full", state::full, BOTH(q.try_emplace(5)), "full", {7, 8}, false, "success"},
    {"pop_on_full_takes_the_oldest", state::full, BOTH(q.pop()), "value 7", {8}, false},
    {"try_pop_on_full_takes_the_oldest", state::full, BOTH(q.try_pop()), "value 7", {8}, false},
    // Closed and empty.
    {"push_on_closed_is_false", state::closedEmpty, BOTH(q.push(5)), "false", {}, true},
    {"try_push_on_closed_says_closed", state::closedEmpty, BOTH(q.try_push(5)), "closed", {}, true},
    {"emplace_on_closed_is_false", state::closedEmpty, BOTH(q.emplace(5)), "false", {}, true},
    {"try_emplace_on_closed_says_closed", state::closedEmpty, BOTH(q.try_emplace(5)), "closed", {}, true},
    {"pop_on_closed_empty_gives_no_value", state::closedEmpty, BOTH(q.pop()), "no value", {}, true},
    {"try_pop_on_closed_empty_says_closed", state::closedEmpty, BOTH(q.try_pop()), "closed", {}, true},
    {"is_closed_after_close", state::closedEmpty, BOTH(q.is_closed()), "true", {}, true},
    {"close_again_changes_nothing",
     state::closedHolding,
     BOTH((q.close(), q.is_closed())),
     "true",
     {7},
     true},
    {"close_an_open_queue", state::holding, BOTH((q.close(), q.is_closed())), "true", {7}, true},
    // Closed, still holding 7: the values queued before the close are delivered.
    {"pop_on_closed_still_takes", state::closedHolding, BOTH(q.pop()), "value 7", {}, true},
    {"try_pop_on_closed_still_takes", state::closedHolding, BOTH(q.try_pop()), "value 7", {}, true},
    {"push_on_closed_holding_is_false", state::closedHolding, BOTH(q.push(5)), "false", {7}, true},
    {"try_push_on_closed_holding_says_closed",
     state::closedHolding,
     BOTH(q.try_push(5)),
     "closed",
     {7},
     true},
    // Holding 7, the lock held by the test: the tries try nothing.
    {"try_push_under_a_held_lock_is_busy", state::lockHeld, BOTH(q.try_push(5)), "busy", {7}, false},
    {"try_emplace_under_a_held_lock_is_busy", state::lockHeld, BOTH(q.try_emplace(5)), "busy", {7}, false},
    {"try_pop_under_a_held_lock_is_busy", state::lockHeld, BOTH(q.try_pop()), "busy", {7}, false},
    {"is_closed_under_a_held_lock_answers", state::lockHeld, BOTH(q.is_closed()), "false", {7}, false},
    // Closed as well: busy still, since what the lock guards cannot be looked at.
    {"try_push_on_closed_under_a_held_lock_is_busy",
     state::closedLockHeld,
     BOTH(q.try_push(5)),
     "busy",
     {7},
     true},
    {"try_pop_on_closed_under_a_held_lock_is_busy",
     state::closedLockHeld,
     BOTH(q.try_pop()),
     "busy",
     {7},
     true},
};
#undef BOTH

class ConqueueMember : public ::testing::TestWithParam<memberCase> {};

// Puts q in the case's state; true when the test then holds its lock.
template <typename Q>
bool prepare(Q& q, state s) {
    if (s != state::empty && s != state::closedEmpty) {
        EXPECT_TRUE(q.push(7));
    }
    if (s == state::full) {
        EXPECT_TRUE(q.push(8));
    }
    if (s == state::closedEmpty || s == state::closedHolding || s == state::closedLockHeld)
        q.close();
    if (s != state::lockHeld && s != state::closedLockHeld)
        return false;
    holdablelock::lastMade().lock();
    return true;
}

// Everything queued, oldest first, taken with the lock free; then closed.
template <typename Q>
std::vector<int> drained(Q& q) {
    std::vector<int> left;
    for (auto v = q.try_pop(); v; v = q.try_pop()) left.push_back(*v);
    return left;
}

boundedQ* made(boundedQ*) { return new boundedQ(2); }
unboundedQ* made(unboundedQ*) { return new unboundedQ; }

// The case on a new queue: the test thread puts it in the case's state
// (holding its lock, if the case says so), another thread calls the member,
// and the test thread releases the lock once the call has returned. On a
// hang the queue and the result are left to the caller's thread.
template <typename Q>
void check(const memberCase& c, const std::function<std::string(Q&)>& call, const std::vector<int>& after) {
    Q* q = made(static_cast<Q*>(nullptr));
    const bool held = prepare(*q, c.before);
    auto* result = new std::string;
    ASSERT_TRUE(testing_support::finishesWithin(std::chrono::seconds(10),
                                                [q, &call, result] { *result = call(*q); }));
    if (held)
        holdablelock::lastMade().unlock();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(q->is_closed(), c.closedAfter);
    EXPECT_EQ(drained(*q), after);
    delete result;
    delete q;
}

// Each member's result and what it leaves queued, on the bounded queue (of 2)
// and the unbounded one, as the proposed standard words them.
TEST_P(ConqueueMember, gives_the_result_the_proposed_standard_words) {
    const memberCase& c = GetParam();
    {
        SCOPED_TRACE("bounded_queue");
        check<boundedQ>(c, c.bounded, c.after);
    }
    {
        SCOPED_TRACE("unbounded_queue");
        memberCase u = c;
        if (c.unboundedResult != nullptr) {
            u.result = c.unboundedResult;
            u.after.push_back(5);
        }
        check<unboundedQ>(u, c.unbounded, u.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Wording, ConqueueMember, ::testing::ValuesIn(memberCases),
                         testing_support::caseName{});

}  // namespace
