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
#include <cstdint>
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
#include "support/inplace.h"
#include "support/tracked.h"

namespace {

using conq::conqueue_status;
using testing_support::brittle;
using testing_support::built;
using testing_support::fixed;

// The queue's lock, which a test can hold from outside: the newest one made
// is the one the test reaches. It counts every hold of every such lock.
class holdablelock {
public:
    holdablelock() noexcept { newest = this; }
    void lock() {
        inner.lock();
        ++holds;
    }
    void unlock() { inner.unlock(); }
    bool try_lock() noexcept {
        const bool taken = inner.try_lock();
        holds += taken;
        return taken;
    }
    static holdablelock& lastMade() noexcept { return *newest; }
    static inline std::atomic<int> holds{0};

private:
    static inline holdablelock* newest = nullptr;
    waitlock inner;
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

// The waits: a push on a full queue and a pop on an empty one wait until
// another thread gives them room or a value, or closes the queue.
struct waitCase {
    const char* name;
    int queued;                                   // values put in a bounded queue of 1 first (0 or 1)
    std::function<std::string(boundedQ&)> waits;  // the member that must wait
    std::function<void(boundedQ&)> release;       // what another thread then does
    std::string result;
    std::vector<int> after;
};

const waitCase waitCases[] = {
    {"push_on_full_waits_for_a_pop",
     1,
     [](boundedQ& q) { return said(q.push(5)); },
     [](boundedQ& q) { EXPECT_EQ(said(q.pop()), "value 7"); },
     "true",
     {5}},
    {"emplace_on_full_waits_for_a_try_pop",
     1,
     [](boundedQ& q) { return said(q.emplace(5)); },
     [](boundedQ& q) { EXPECT_EQ(said(q.try_pop()), "value 7"); },
     "true",
     {5}},
    {"push_on_full_ends_false_at_close",
     1,
     [](boundedQ& q) { return said(q.push(5)); },
     [](boundedQ& q) { q.close(); },
     "false",
     {7}},
    {"pop_on_empty_waits_for_a_push",
     0,
     [](boundedQ& q) { return said(q.pop()); },
     [](boundedQ& q) { EXPECT_TRUE(q.push(9)); },
     "value 9",
     {}},
    {"pop_on_empty_waits_for_a_try_emplace",
     0,
     [](boundedQ& q) { return said(q.pop()); },
     [](boundedQ& q) { EXPECT_EQ(q.try_emplace(9), conqueue_status::success); },
     "value 9",
     {}},
    {"pop_on_empty_ends_with_no_value_at_close",
     0,
     [](boundedQ& q) { return said(q.pop()); },
     [](boundedQ& q) { q.close(); },
     "no value",
     {}},
};

class ConqueueWait : public ::testing::TestWithParam<waitCase> {};

// The member has not returned while it has what it waits for not; once the
// other thread has acted, it returns with the case's result.
TEST_P(ConqueueWait, waits_until_another_thread_acts) {
    const waitCase& c = GetParam();
    auto* q = new boundedQ(1);  // left to the waiting thread if it hangs
    if (c.queued == 1) {
        ASSERT_TRUE(q->push(7));
    }
    auto* result = new std::string;
    std::atomic<bool>* returned = new std::atomic<bool>(false);
    std::thread waiter([q, &c, result, returned] {
        *result = c.waits(*q);
        *returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned->load()) << "returned without waiting";
    c.release(*q);
    ASSERT_TRUE(testing_support::finishesWithin(std::chrono::seconds(10), [&waiter] { waiter.join(); }));
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(drained(*q), c.after);
    delete returned;
    delete result;
    delete q;
}

INSTANTIATE_TEST_SUITE_P(Wording, ConqueueWait, ::testing::ValuesIn(waitCases), testing_support::caseName{});

// While a push waits in line for room, the room a pop makes is kept for it:
// try_push gives full, as on a full queue, and does not overtake it.
TEST(Conqueue, try_push_gives_full_while_a_push_waits_in_line) {
    auto* q = new boundedQ(1);
    ASSERT_TRUE(q->push(1));
    const int before = holdablelock::holds;
    std::thread waiting([q] { EXPECT_TRUE(q->push(2)); });
    // A push that finds no room joins the line in the hold that found it, so
    // once that hold has begun and ended, it waits in line.
    ASSERT_TRUE(testing_support::finishesWithin(std::chrono::seconds(10), [before] {
        while (holdablelock::holds == before) std::this_thread::yield();
        while (!holdablelock::lastMade().try_lock()) std::this_thread::yield();
        holdablelock::lastMade().unlock();
    }));
    ASSERT_EQ(said(q->try_pop()), "value 1");
    // The pop claimed the waiting push, which may hold the lock just then:
    // busy is the answer to that. Anything else but full overtook it.
    const conqueue_status tried = q->try_push(3);
    EXPECT_TRUE(tried == conqueue_status::full || tried == conqueue_status::busy)
        << "try_push gave " << static_cast<int>(tried);
    ASSERT_TRUE(testing_support::finishesWithin(std::chrono::seconds(10), [&waiting] { waiting.join(); }));
    EXPECT_EQ(said(q->try_pop()), "value 2");
    EXPECT_EQ(said(q->try_pop()), "empty");
    delete q;
}

// How often a built was made from its arguments and moved by each member.
struct countCase {
    const char* name;
    std::function<void(conq::bounded_queue<built>&)> act;
    int made;
    int moves;
};

built anyBuilt(int n) {
    return built(n, "a text too long for the short-string buffer", std::make_unique<int>(n));
}

const countCase countCases[] = {
    {"emplace_makes_it_in_its_slot",
     [](conq::bounded_queue<built>& q) { EXPECT_TRUE(q.emplace(1, "one", std::make_unique<int>(1))); }, 1, 0},
    {"try_emplace_makes_it_in_its_slot",
     [](conq::bounded_queue<built>& q) {
         EXPECT_EQ(q.try_emplace(1, "one", std::make_unique<int>(1)), conqueue_status::success);
     },
     1, 0},
    {"push_of_an_rvalue_moves_it_once",
     [](conq::bounded_queue<built>& q) { EXPECT_TRUE(q.push(anyBuilt(1))); }, 1, 1},
    {"try_push_of_an_rvalue_moves_it_once",
     [](conq::bounded_queue<built>& q) { EXPECT_EQ(q.try_push(anyBuilt(1)), conqueue_status::success); }, 1,
     1},
    {"pop_moves_it_once_into_the_optional",
     [](conq::bounded_queue<built>& q) {
         EXPECT_TRUE(q.emplace(4, "four", std::make_unique<int>(4)));
         const std::optional<built> v = q.pop();
         EXPECT_EQ(v->number, 4);
         EXPECT_EQ(*v->extra, 4);
     },
     1, 1},
    {"try_pop_moves_it_once_into_the_result",
     [](conq::bounded_queue<built>& q) {
         EXPECT_TRUE(q.emplace(4, "four", std::make_unique<int>(4)));
         const auto v = q.try_pop();
         EXPECT_EQ(v->number, 4);
         EXPECT_EQ(v->text, "four");
     },
     1, 1},
    {"try_emplace_on_full_makes_nothing_and_keeps_its_arguments",
     [](conq::bounded_queue<built>& q) {
         EXPECT_TRUE(q.emplace(1, "one", std::make_unique<int>(1)));
         EXPECT_TRUE(q.emplace(2, "two", std::make_unique<int>(2)));
         auto p = std::make_unique<int>(3);
         EXPECT_EQ(q.try_emplace(3, "three", std::move(p)), conqueue_status::full);
         EXPECT_NE(p, nullptr);
     },
     2, 0},
};

class ConqueueCount : public ::testing::TestWithParam<countCase> {};

// emplace and try_emplace construct the value where it is queued: no
// temporary, no move; a pushed rvalue moves once, and so does a popped value.
TEST_P(ConqueueCount, makes_and_moves_the_value_no_more_than_the_case_says) {
    conq::bounded_queue<built> q(2);
    built::resetCounts();
    GetParam().act(q);
    EXPECT_EQ(built::madeFromArguments, GetParam().made);
    EXPECT_EQ(built::moves, GetParam().moves);
}

INSTANTIATE_TEST_SUITE_P(InPlace, ConqueueCount, ::testing::ValuesIn(countCases),
                         testing_support::caseName{});

// A value with no default constructor and no assignment goes through every member.
TEST(Conqueue, serves_a_type_with_no_default_constructor_and_no_assignment) {
    conq::bounded_queue<fixed> q(3);
    const fixed one(1);
    EXPECT_TRUE(q.push(one));
    EXPECT_TRUE(q.emplace(2));
    EXPECT_EQ(q.try_push(fixed(3)), conqueue_status::success);
    EXPECT_EQ(q.try_emplace(4), conqueue_status::full);
    EXPECT_EQ(q.pop()->value, 1);
    EXPECT_EQ(q.try_pop()->value, 2);
    q.close();
    EXPECT_EQ(q.pop()->value, 3);
    EXPECT_FALSE(q.pop().has_value());
    EXPECT_EQ(q.try_pop().error(), conqueue_status::closed);
}

// A pop whose move out raises: the proposed standard removes the value, this
// queue keeps it queued, for the next pop. A T that can be copied is copied
// out when its move may raise (tracked's copy raises here), so it stays whole;
// a move-only T stays as the raising move left it (brittle's leaves it whole).
struct raisingCase {
    const char* name;
    std::function<int()> firstThenNext;  // raises at the first pop, returns what the next one takes
};

template <typename Q, typename Pop>
int raisesThenTakes(Q& q, Pop pop, const std::function<void(bool)>& arm) {
    arm(true);
    EXPECT_ANY_THROW(pop(q));
    arm(false);
    return pop(q);
}

// A tracked value queued, its copies failing while armed.
template <typename Pop>
int copiedRaisesThenTakes(Pop pop) {
    conq::unbounded_queue<testing_support::tracked> q;
    q.emplace(1);
    std::unique_ptr<testing_support::tracked::failingCopies> failing;
    return raisesThenTakes(q, pop, [&](bool on) {
        if (on)
            failing = std::make_unique<testing_support::tracked::failingCopies>();
        else
            failing.reset();
    });
}

const raisingCase raisingCases[] = {
    {"pop_of_a_move_only_value",
     [] {
         conq::bounded_queue<brittle> q(2);
         q.emplace(1);
         return raisesThenTakes(
             q, [](auto& q) { return q.pop()->value; }, [](bool on) { brittle::armed = on; });
     }},
    {"try_pop_of_a_move_only_value",
     [] {
         conq::bounded_queue<brittle> q(2);
         q.emplace(1);
         return raisesThenTakes(
             q, [](auto& q) { return q.try_pop()->value; }, [](bool on) { brittle::armed = on; });
     }},
    {"pop_of_a_copied_value", [] { return copiedRaisesThenTakes([](auto& q) { return q.pop()->value(); }); }},
    {"try_pop_of_a_copied_value",
     [] { return copiedRaisesThenTakes([](auto& q) { return q.try_pop()->value(); }); }},
};

class ConqueueRaisingPop : public ::testing::TestWithParam<raisingCase> {};

TEST_P(ConqueueRaisingPop, keeps_the_value_queued_where_the_proposed_standard_removes_it) {
    const int live = testing_support::tracked::live();
    EXPECT_EQ(GetParam().firstThenNext(), 1);
    EXPECT_EQ(testing_support::tracked::live(), live);
}

INSTANTIATE_TEST_SUITE_P(Difference, ConqueueRaisingPop, ::testing::ValuesIn(raisingCases),
                         testing_support::caseName{});

// The sizes: a bounded queue counts in int, as waitqueue does, and says so;
// its storage is made whole by the constructor, which raises std::bad_alloc
// when there is none, and no push or pop calls the allocator after it.
TEST(Conqueue, a_size_above_int_max_is_refused_with_length_error) {
    if (sizeof(std::size_t) > sizeof(int)) {
        EXPECT_THROW(conq::bounded_queue<int>(static_cast<std::size_t>(INT_MAX) + 1), std::length_error);
    }
    EXPECT_THROW(conq::bounded_queue<int>(static_cast<std::size_t>(-1)), std::length_error);
    EXPECT_THROW(conq::bounded_queue<int>(0), std::invalid_argument);
}

TEST(Conqueue, a_bounded_queue_allocates_only_in_its_constructor) {
    {
        testing_support::nothrowAllocationFailure none;
        EXPECT_THROW(conq::bounded_queue<int>(5000), std::bad_alloc);
    }
    conq::bounded_queue<std::uint64_t> q(5000);
    const long before = testing_support::allocationCount();
    for (int round = 0; round < 3; ++round) {
        for (std::uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(q.try_push(i), conqueue_status::success);
        EXPECT_EQ(q.try_push(0), conqueue_status::full);
        for (std::uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(*q.pop(), i);
    }
    EXPECT_EQ(testing_support::allocationCount(), before);
}

// An unbounded queue's storage grows as it fills; without memory a push
// raises std::bad_alloc, the standard's error, and queues nothing.
TEST(Conqueue, an_unbounded_push_without_memory_raises_bad_alloc) {
    conq::unbounded_queue<int> q;
    {
        testing_support::nothrowAllocationFailure none;
        EXPECT_THROW(q.push(1), std::bad_alloc);
        EXPECT_THROW(q.try_emplace(1), std::bad_alloc);
    }
    EXPECT_EQ(q.try_pop().error(), conqueue_status::empty);
    EXPECT_TRUE(q.push(2));
    EXPECT_EQ(*q.pop(), 2);
}

}  // namespace
