// waitqueue with its threads' holds of the lock in an order the test gives:
// each test drives its threads through their holds one at a time (orderedLock),
// and stops a thread between its unlock and what it does next (post, sleep,
// return), so that an interleaving a race test meets once in thousands of
// rounds, or never, happens every time. A wake-up that is lost, or room left
// kept, shows at once: a thread that must come back does not within a second,
// or one that must sleep on comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queue/waitqueue.h"
#include "support/casename.h"
#include "support/holds.h"
#include "support/tracked.h"

namespace {

using namespace std::chrono_literals;
using testing_support::holdOrder;
using testing_support::orderedLock;
using testing_support::tracked;
using clk = std::chrono::steady_clock;

template <typename T>
using orderedQueue = waitqueue<T, orderedLock>;

// The hold in which a thread joins the sleepers: a producer that finds no room
// joins the line in its first; a consumer that finds nothing looks without
// the lock, and joins in its second attempt.
constexpr int producerJoinsAt = 1;
constexpr int consumerJoinsAt = 2;
// On a rendezvous both sides join in their first hold, and look for their
// post after it instead.
constexpr int rendezvousJoinsAt = 1;

// A timed wait's time-out: long enough for its thread to join the sleepers
// first on a loaded machine, short enough that a test may wait it out.
constexpr auto soon = 200ms;
// A time-out that never ends within a test.
constexpr auto never = 1h;

// What a thread's call came to.
enum class ended { running, took, refused, stopped, closed, raised, abandoned };  // refused: false or 0

std::ostream& operator<<(std::ostream& os, ended e) {
    switch (e) {
        case ended::running: return os << "still running";
        case ended::took: return os << "took or put";
        case ended::refused: return os << "returned false";
        case ended::stopped: return os << "returned stopped";
        case ended::closed: return os << "raised queueclosed";
        case ended::raised: return os << "raised copyFailure";
        case ended::abandoned: return os << "returned abandoned";
    }
    return os;
}

int valueOf(int v) { return v; }
int valueOf(const tracked& v) { return v.value(); }

// A thread's call: returns what it came to, and stores in got what a take took.
template <typename T>
using call = std::function<ended(orderedQueue<T>&, int& got)>;

ended tookIf(bool took) { return took ? ended::took : ended::refused; }

// A wait given a stop token and no deadline ends done, stopped or closed.
ended byStatus(queuestatus status) {
    switch (status) {
        case queuestatus::done: return ended::took;
        case queuestatus::stopped: return ended::stopped;
        case queuestatus::closed: return ended::closed;
        case queuestatus::abandoned: return ended::abandoned;
        default: return ended::refused;
    }
}

template <typename T>
call<T> consumer() {
    return [](orderedQueue<T>& q, int& got) {
        T out{};
        const bool took = q.waitDeQ(out);
        got = valueOf(out);
        return tookIf(took);
    };
}

template <typename T>
call<T> timedConsumer(clk::time_point deadline) {
    return [deadline](orderedQueue<T>& q, int& got) {
        T out{};
        const bool took = q.waitDeQ(out, deadline);
        got = valueOf(out);
        return tookIf(took);
    };
}

call<int> bulkConsumer(std::chrono::milliseconds timeout) {
    return [timeout](orderedQueue<int>& q, int& got) {
        int out[4] = {-1};
        const int taken = timeout == timeout.zero() ? q.waitDeQ(out, 4) : q.waitDeQ(out, 4, timeout);
        got = out[0];
        return tookIf(taken > 0);
    };
}

template <typename T>
call<T> stoppableConsumer(const stoptoken& stop) {
    return [stop](orderedQueue<T>& q, int& got) {
        T out{};
        const queuestatus status = q.waitDeQ(out, clk::time_point::max(), stop);
        got = valueOf(out);
        return byStatus(status);
    };
}

template <typename T>
call<T> producer(int v) {
    return [v](orderedQueue<T>& q, int&) {
        q.enQ(T(v));
        return ended::took;
    };
}

template <typename T>
call<T> timedProducer(int v, clk::time_point deadline) {
    return [v, deadline](orderedQueue<T>& q, int&) { return tookIf(q.waitEnQ(T(v), deadline)); };
}

template <typename T>
call<T> stoppableProducer(int v, const stoptoken& stop) {
    return [v, stop](orderedQueue<T>& q, int&) {
        return byStatus(q.waitEnQ(T(v), clk::time_point::max(), stop));
    };
}

// A range producer of length values first, first + 1, ...
call<int> rangeProducer(int first, int length) {
    return [first, length](orderedQueue<int>& q, int&) {
        std::vector<int> range(length);
        for (int i = 0; i < length; ++i) range[i] = first + i;
        q.enQ(range.begin(), range.end());
        return ended::took;
    };
}

// A queue, the threads that call it in roles, and what each call came to.
// Closing the queue at the end wakes whoever still sleeps, so that the
// order's destructor can join them.
template <typename T>
struct scene {
    struct outcomes {
        std::atomic<ended> of[holdOrder::roles];
        std::atomic<int> got[holdOrder::roles];
        outcomes() {
            for (auto& e : of) e = ended::running;
            for (auto& g : got) g = -1;
        }
    };

    // A capacity, or rendezvous.
    template <typename Capacity>
    explicit scene(Capacity capacity) : q(std::make_shared<orderedQueue<T>>(capacity)) {}
    ~scene() { q->close(); }

    void start(int role, call<T> work) {
        order.start(role, [q = q, ends = ends, role, work = std::move(work)] {
            int got = -1;
            ended e;
            try {
                e = work(*q, got);
            } catch (const queueclosed&) {
                e = ended::closed;
            } catch (const testing_support::copyFailure&) {
                e = ended::raised;
            }
            ends->got[role] = got;
            ends->of[role] = e;
        });
    }
    ended of(int role) const { return ends->of[role]; }
    int got(int role) const { return ends->got[role]; }

    // Drives role through its holds to the one in which it joins the
    // sleepers, and leaves it stopped just after that one, not yet asleep.
    ::testing::AssertionResult joins(int role, int holds) {
        for (int h = 1; h < holds; ++h)
            if (::testing::AssertionResult stepped = order.step(role); !stepped)
                return stepped;
        return order.hold(role);
    }
    // The same, and lets it go on to sleep.
    ::testing::AssertionResult sleeps(int role, int holds) {
        ::testing::AssertionResult joined = joins(role, holds);
        return joined ? order.goOn(role) : joined;
    }

    // Lets role run free, and waits until it has returned.
    ::testing::AssertionResult finishes(int role) {
        order.runFree(role);
        return order.returned(role);
    }

    // Waits up to holdOrder::stepLimit until n of roles 0 to roles - 1 have
    // returned, and returns how many have.
    int returnedOf(int roles, int n) const {
        const clk::time_point until = clk::now() + holdOrder::stepLimit;
        for (;;) {
            int returned = 0;
            for (int r = 0; r < roles; ++r) returned += of(r) != ended::running;
            if (returned >= n || clk::now() >= until)
                return returned;
            std::this_thread::sleep_for(1ms);
        }
    }

    std::vector<int> drain() {
        std::vector<int> values;
        T v{};
        while (q->tryDeQ(v)) values.push_back(valueOf(v));
        return values;
    }

    std::shared_ptr<orderedQueue<T>> q;
    std::shared_ptr<outcomes> ends = std::make_shared<outcomes>();
    holdOrder order;  // last: destroyed first, once the queue is closed
};

// The side of the queue a test's waiters are on: producers waiting for room
// in a full queue of capacity 1, or consumers waiting for a value in an empty
// one; and what the test's own thread does for them.
template <typename T>
struct side {
    bool forRoom;

    std::string name() const { return forRoom ? "producer" : "consumer"; }
    int joinsAt() const { return forRoom ? producerJoinsAt : consumerJoinsAt; }
    call<T> waiter(int v) const { return forRoom ? producer<T>(v) : consumer<T>(); }
    call<T> timedWaiter(int v, clk::time_point deadline) const {
        return forRoom ? timedProducer<T>(v, deadline) : timedConsumer<T>(deadline);
    }
    // A waiter that a stop of stop's source ends, if stopped, else one that
    // times out at deadline.
    call<T> endedBy(bool stopped, int v, const stoptoken& stop, clk::time_point deadline) const {
        if (!stopped)
            return timedWaiter(v, deadline);
        return forRoom ? stoppableProducer<T>(v, stop) : stoppableConsumer<T>(stop);
    }
    // A call that gives the waiters what they wait for in its first hold.
    call<T> giver(int v) const { return forRoom ? consumer<T>() : producer<T>(v); }
    // Leaves the queue as the waiters find it.
    void prepare(orderedQueue<T>& q) const {
        if (forRoom)
            q.enQ(T(1));
    }
    // What the waiters wait for: room (one take), or the value v.
    bool give(orderedQueue<T>& q, int v) const {
        if (!forRoom) {
            q.enQ(T(v));
            return true;
        }
        T out{};
        return q.tryDeQ(out);
    }
    // Takes back what give made: the room, or the value.
    bool takeBack(orderedQueue<T>& q, int v) const {
        T out{};
        return forRoom ? q.tryEnQ(T(v)) : q.tryDeQ(out);
    }
    // The values that role's call got in: what it took, or what the queue now
    // holds after it put.
    std::vector<int> gotIn(scene<T>& s, int role) const {
        return forRoom ? s.drain() : std::vector<int>{s.got(role)};
    }
};

std::string sideName(const ::testing::TestParamInfo<bool>& info) {
    return side<int>{info.param}.name() + "s";
}

// Putting k values wakes up to k sleeping consumers. Each consumer here stops
// after one take, so one that is not woken is not covered by another that
// goes on taking; and none is timed, since a timed one tries once more at its
// time-out and would take the value that the put did not wake it for. Those
// not woken sleep until the scene closes the queue.
struct putCase {
    const char* name;
    int consumers;
    int put;  // one value, or a range of them
};

void PrintTo(const putCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueOrderedPut : public ::testing::TestWithParam<putCase> {};

TEST_P(WaitQueueOrderedPut, wakes_a_sleeping_consumer_for_each_value) {
    const putCase c = GetParam();
    scene<int> s(8);
    for (int r = 0; r < c.consumers; ++r) {
        s.start(r, consumer<int>());
        ASSERT_TRUE(s.joins(r, consumerJoinsAt));
    }
    std::vector<int> values;
    for (int i = 0; i < c.put; ++i) values.push_back(100 + i);
    if (c.put == 1)
        s.q->enQ(values[0]);
    else
        s.q->enQ(values.begin(), values.end());
    for (int r = 0; r < c.consumers; ++r) {
        ASSERT_TRUE(s.order.goOn(r));
        s.order.runFree(r);
    }
    const int woken = std::min(c.put, c.consumers);
    EXPECT_EQ(s.returnedOf(c.consumers, woken), woken)
        << "a put of " << c.put << " did not wake " << woken << " of " << c.consumers
        << " sleeping consumers within a second";
    std::vector<int> took;
    for (int r = 0; r < c.consumers; ++r)
        if (s.of(r) == ended::took)
            took.push_back(s.got(r));
    std::sort(took.begin(), took.end());
    EXPECT_EQ(static_cast<int>(took.size()), woken)
        << "a put of " << c.put << " woke " << took.size() << " of " << c.consumers
        << " sleeping consumers; the others slept on with values queued";
    EXPECT_EQ(took, std::vector<int>(values.begin(), values.begin() + woken));
    EXPECT_EQ(s.q->size(), c.put - woken);
}

INSTANTIATE_TEST_SUITE_P(Puts, WaitQueueOrderedPut,
                         ::testing::Values(putCase{"a_range_of_3_with_3_asleep", 3, 3},
                                           putCase{"a_range_of_2_with_3_asleep", 3, 2},
                                           putCase{"a_value_with_2_asleep", 2, 1}),
                         testing_support::caseName());

// A timed waiter whose time runs out just as it is claimed: it finds its wake-up
// on its way and must use it, or the value or room it was claimed for goes to
// nobody. Where an earlier waiter of the same kind timed out first, that one
// must have left the line, or a claim is spent on it instead of this one.
struct timeoutCase {
    const char* name;
    bool forRoom;          // producers on a full queue, else consumers on an empty one
    bool earlierTimedOut;  // another waiter timed out and left before
};

void PrintTo(const timeoutCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueOrderedTimeout : public ::testing::TestWithParam<timeoutCase> {};

TEST_P(WaitQueueOrderedTimeout, a_waiter_claimed_as_its_time_runs_out_uses_its_wake_up) {
    const timeoutCase c = GetParam();
    const side<int> waiters{c.forRoom};
    enum { earlier, waiter };
    scene<int> s(1);
    waiters.prepare(*s.q);
    const clk::time_point deadline = clk::now() + soon;
    if (c.earlierTimedOut) {
        s.start(earlier, waiters.timedWaiter(2, deadline));
        ASSERT_TRUE(s.joins(earlier, waiters.joinsAt()));
    }
    s.start(waiter, waiters.timedWaiter(3, deadline));
    ASSERT_TRUE(s.joins(waiter, waiters.joinsAt()));
    // Each sleep now ends at once, timed out, with no post.
    std::this_thread::sleep_until(deadline);
    if (c.earlierTimedOut) {
        ASSERT_TRUE(s.order.goOn(earlier));
        ASSERT_TRUE(s.finishes(earlier));
        ASSERT_EQ(s.of(earlier), ended::refused);
    }
    ASSERT_TRUE(s.order.goOn(waiter));
    ASSERT_TRUE(s.order.wantsLock(waiter));  // timed out, about to leave
    ASSERT_TRUE(waiters.give(*s.q, 4));      // claims the waiter
    ASSERT_TRUE(s.finishes(waiter));
    EXPECT_EQ(s.of(waiter), ended::took) << "a " << waiters.name()
                                         << " claimed as it timed out left its wake-up unused, and what it "
                                            "was woken for to nobody";
    EXPECT_EQ(waiters.gotIn(s, waiter), std::vector<int>{c.forRoom ? 3 : 4});
}

INSTANTIATE_TEST_SUITE_P(Waiters, WaitQueueOrderedTimeout,
                         ::testing::Values(timeoutCase{"consumer", false, false},
                                           timeoutCase{"producer", true, false},
                                           timeoutCase{"consumer_after_one_that_timed_out", false, true},
                                           timeoutCase{"producer_after_one_that_timed_out", true, true}),
                         testing_support::caseName());

// A waiter whose time ran out, or that was stopped, before a claim reached it
// is not claimed: the claim passes it by, so that no wake-up and no kept room
// goes to a thread on its way out, nor is a sleeper that joins after it woken.
// The one that ended returns soon after its deadline or its stop; the later
// sleeper sleeps until a value or room of its own.
struct endedCase {
    const char* name;
    bool forRoom;  // producers on a full queue, else consumers on an empty one
    bool stopped;  // a stop woke it, else its time-out
};

void PrintTo(const endedCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueOrderedEndedFirst : public ::testing::TestWithParam<endedCase> {};

TEST_P(WaitQueueOrderedEndedFirst, a_claim_passes_by_a_waiter_that_timed_out_or_was_stopped) {
    const endedCase c = GetParam();
    const side<int> waiters{c.forRoom};
    enum { waiter, later };
    scene<int> s(1);
    waiters.prepare(*s.q);
    stopsource source;
    const clk::time_point deadline = clk::now() + soon;
    s.start(waiter, waiters.endedBy(c.stopped, 2, source.get_token(), deadline));
    ASSERT_TRUE(s.joins(waiter, waiters.joinsAt()));
    if (c.stopped) {
        ASSERT_TRUE(s.order.goOn(waiter));
        source.request_stop();  // the waiter is asleep, or about to be
    } else {
        std::this_thread::sleep_until(deadline);
        ASSERT_TRUE(s.order.goOn(waiter));
    }
    ASSERT_TRUE(s.order.wantsLock(waiter))
        << "the " << (c.stopped ? "stop" : "time-out") << " did not wake it";
    // A wake-up for the waiter, and what it was for taken back at once.
    ASSERT_TRUE(waiters.give(*s.q, 5));
    ASSERT_TRUE(waiters.takeBack(*s.q, 5));
    ASSERT_TRUE(s.order.hold(waiter));  // leaves the line
    s.start(later, waiters.waiter(6));
    ASSERT_TRUE(s.sleeps(later, waiters.joinsAt()));
    ASSERT_TRUE(s.order.goOn(waiter));
    ASSERT_TRUE(s.finishes(waiter)) << "a " << waiters.name() << " that ended first waited on";
    EXPECT_EQ(s.of(waiter), c.stopped ? ended::stopped : ended::refused);
    EXPECT_FALSE(s.order.settle(later)) << "the later sleeper was woken with nothing for it";
    ASSERT_TRUE(waiters.give(*s.q, 7));
    ASSERT_TRUE(s.finishes(later)) << "the later " << waiters.name()
                                   << " slept on with a value or room for it";
    EXPECT_EQ(s.of(later), ended::took);
    EXPECT_EQ(waiters.gotIn(s, later), std::vector<int>{waiters.forRoom ? 6 : 7});
}

INSTANTIATE_TEST_SUITE_P(Waiters, WaitQueueOrderedEndedFirst,
                         ::testing::Values(endedCase{"timed_out_consumer", false, false},
                                           endedCase{"timed_out_producer", true, false},
                                           endedCase{"stopped_consumer", false, true},
                                           endedCase{"stopped_producer", true, true}),
                         testing_support::caseName());

// A waiter claimed before its time ran out, or before its stop came: the
// claim chose it, so neither may choose again. It waits for the claim's post,
// which is on its way and can go to nobody else (went it on, that post would
// come for a record that is gone), and takes what it was claimed for. The
// claimer is held between its hold and its post while the time-out or the
// stop comes.
class WaitQueueOrderedClaimedFirst : public ::testing::TestWithParam<endedCase> {};

TEST_P(WaitQueueOrderedClaimedFirst, a_waiter_claimed_before_its_time_out_or_stop_uses_the_claim) {
    const endedCase c = GetParam();
    const side<int> waiters{c.forRoom};
    enum { waiter, claimer };
    scene<int> s(1);
    waiters.prepare(*s.q);
    stopsource source;
    const clk::time_point deadline = clk::now() + soon;
    s.start(waiter, waiters.endedBy(c.stopped, 3, source.get_token(), deadline));
    ASSERT_TRUE(s.sleeps(waiter, waiters.joinsAt()));
    s.start(claimer, waiters.giver(4));
    ASSERT_TRUE(s.order.hold(claimer));  // claims the waiter; its post not yet made
    if (c.stopped)
        source.request_stop();
    else
        std::this_thread::sleep_until(deadline);
    EXPECT_FALSE(s.order.settle(waiter)) << "the " << waiters.name() << " went on before the claim's post";
    ASSERT_TRUE(s.order.goOn(claimer));
    ASSERT_TRUE(s.finishes(claimer));
    ASSERT_TRUE(s.finishes(waiter));
    EXPECT_EQ(s.of(waiter), ended::took)
        << "a " << waiters.name() << " claimed before its " << (c.stopped ? "stop" : "time-out")
        << " did not take what it was claimed for";
    EXPECT_EQ(waiters.gotIn(s, waiter), std::vector<int>{c.forRoom ? 3 : 4});
}

INSTANTIATE_TEST_SUITE_P(Waiters, WaitQueueOrderedClaimedFirst,
                         ::testing::Values(endedCase{"timed_consumer", false, false},
                                           endedCase{"timed_producer", true, false},
                                           endedCase{"stoppable_consumer", false, true},
                                           endedCase{"stoppable_producer", true, true}),
                         testing_support::caseName());

// An attempt that raises after a wake-up (T's copy) will not use the value or
// room it was woken for: a second sleeper must be woken in its place. The
// second sleeper is not timed: a timed one would try once more at its
// time-out and find that value or room itself.
class WaitQueueOrderedRaise : public ::testing::TestWithParam<bool> {};

TEST_P(WaitQueueOrderedRaise, an_attempt_that_raises_hands_its_wake_up_to_another_sleeper) {
    const side<tracked> waiters{GetParam()};
    enum { raising, second };
    scene<tracked> s(1);
    waiters.prepare(*s.q);
    s.start(raising, waiters.waiter(2));
    ASSERT_TRUE(s.joins(raising, waiters.joinsAt()));
    s.start(second, waiters.waiter(3));
    ASSERT_TRUE(s.joins(second, waiters.joinsAt()));
    // One wake-up; only the first may take it, the second not yet being asleep.
    ASSERT_TRUE(waiters.give(*s.q, 4));
    ASSERT_TRUE(s.order.goOn(raising));
    ASSERT_TRUE(s.order.wantsLock(raising));
    {
        tracked::failingCopies failing;
        ASSERT_TRUE(s.order.hold(raising));
    }
    ASSERT_TRUE(s.finishes(raising));
    EXPECT_EQ(s.of(raising), ended::raised);
    ASSERT_TRUE(s.order.goOn(second));
    ASSERT_TRUE(s.finishes(second)) << "the wake-up the raising attempt did not use was lost";
    EXPECT_EQ(s.of(second), ended::took);
    EXPECT_EQ(waiters.gotIn(s, second), std::vector<int>{waiters.forRoom ? 3 : 4});
}

INSTANTIATE_TEST_SUITE_P(Sleepers, WaitQueueOrderedRaise, ::testing::Bool(), sideName);

// A bulk take of k wakes up to k sleeping producers, also when a write raises
// after some values were taken: the room they left must reach the producers
// (untimed, so that none finds the room by itself at a time-out), and size()
// must count what is left before they come back.
class WaitQueueOrderedBulkTake : public ::testing::TestWithParam<bool> {};

TEST_P(WaitQueueOrderedBulkTake, wakes_a_producer_for_every_value_it_took) {
    const bool raises = GetParam();
    scene<tracked> s(3);
    for (int v = 1; v <= 3; ++v) s.q->enQ(tracked(v));
    for (int r = 0; r < 2; ++r) {
        s.start(r, producer<tracked>(10 + r));
        ASSERT_TRUE(s.sleeps(r, producerJoinsAt));
    }
    tracked out[3];
    if (raises) {
        tracked::failingCopies failing(2);
        EXPECT_THROW(s.q->deQ(out, 3), testing_support::copyFailure);
    } else {
        EXPECT_EQ(s.q->deQ(out, 2), 2);
    }
    EXPECT_EQ(out[0].value(), 1);
    EXPECT_EQ(out[1].value(), 2);
    EXPECT_EQ(s.q->size(), 1) << "size() still counts the values the take wrote";
    int put = 0;
    for (int r = 0; r < 2; ++r) {
        ASSERT_TRUE(s.finishes(r));
        put += s.of(r) == ended::took;
    }
    EXPECT_EQ(put, 2) << "a take of 2 woke " << put << " of 2 sleeping producers";
    const std::vector<int> left = s.drain();
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left[0], 3);
}

INSTANTIATE_TEST_SUITE_P(Takes, WaitQueueOrderedBulkTake, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "that_raises_after_2_writes" : "of_2";
                         });

// Range producers of any lengths asleep on a full queue, and one take that
// makes room for all their ranges together: every one of them gets in.
struct rangesCase {
    const char* name;
    std::vector<int> lengths;  // in the order they join; the capacity is their sum
};

void PrintTo(const rangesCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueOrderedRanges : public ::testing::TestWithParam<rangesCase> {};

TEST_P(WaitQueueOrderedRanges, a_take_wakes_every_range_producer_whose_range_then_fits) {
    const std::vector<int> lengths = GetParam().lengths;
    int capacity = 0;
    for (int length : lengths) capacity += length;
    scene<int> s(capacity);
    for (int v = 0; v < capacity; ++v) s.q->enQ(v);
    for (int r = 0; r < static_cast<int>(lengths.size()); ++r) {
        s.start(r, rangeProducer(100 * (r + 1), lengths[r]));
        ASSERT_TRUE(s.sleeps(r, producerJoinsAt));
    }
    std::vector<int> out(capacity);
    ASSERT_EQ(s.q->deQ(out.begin(), capacity), capacity);
    for (int r = 0; r < static_cast<int>(lengths.size()); ++r)
        ASSERT_TRUE(s.finishes(r)) << "a range producer slept on with room for its range";
    const std::vector<int> queued = s.drain();
    ASSERT_EQ(static_cast<int>(queued.size()), capacity);
    // Each range lies whole, in order.
    for (int i = 0; i < capacity;) {
        const int r = queued[i] / 100 - 1;
        ASSERT_TRUE(r >= 0 && r < static_cast<int>(lengths.size())) << queued[i];
        for (int k = 0; k < lengths[r]; ++k, ++i) ASSERT_EQ(queued[i], 100 * (r + 1) + k);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, WaitQueueOrderedRanges,
                         ::testing::Values(rangesCase{"two_of_2", {2, 2}}, rangesCase{"3_then_2", {3, 2}},
                                           rangesCase{"2_then_3", {2, 3}},
                                           rangesCase{"three_of_2", {2, 2, 2}}),
                         testing_support::caseName());

// Capacity 3 holding 2: a producer of a range of 2 waits. A take makes room for
// it. Just after that take, a producer of a range of 3 arrives, finds no room
// for its range, and waits too, before the first is back from its sleep. The
// first must still get in: the take's wake-up was for it.
TEST(WaitQueueOrderedRanges, a_range_that_fits_gets_in_though_a_longer_one_joined_after_the_take) {
    enum { fits, longer };
    scene<int> s(3);
    s.q->enQ(1);
    s.q->enQ(2);
    s.start(fits, rangeProducer(10, 2));
    ASSERT_TRUE(s.joins(fits, producerJoinsAt));  // not yet asleep
    int v;
    ASSERT_TRUE(s.q->tryDeQ(v));
    s.start(longer, rangeProducer(20, 3));
    ASSERT_TRUE(s.sleeps(longer, producerJoinsAt));
    // The longer one comes back for the lock if it took a wake-up; else it sleeps on.
    s.order.settle(longer);
    s.order.runFree(longer);
    ASSERT_TRUE(s.order.goOn(fits));
    ASSERT_TRUE(s.finishes(fits)) << "the producer of a range of 2 slept with room for its range";
    // Taken under one hold: the room it makes lets the longer range in.
    int out[3];
    ASSERT_EQ(s.q->deQ(out, 3), 3);
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{2, 10, 11}));
    ASSERT_TRUE(s.order.returned(longer));
    EXPECT_EQ(s.drain(), (std::vector<int>{20, 21, 22}));
}

// Capacity 3 holding 2: a producer of a range of 2 waits, first in line. The
// free room is the room it waits for, so a later single put may not take it
// (tryEnQ refuses; a wait whose deadline has passed finds it full), or the
// range could wait on behind ever newer producers. One take lets it in.
TEST(WaitQueueOrderedRanges, a_later_put_takes_none_of_the_room_the_first_in_line_waits_for) {
    scene<int> s(3);
    s.q->enQ(1);
    s.q->enQ(2);
    s.start(0, rangeProducer(10, 2));
    ASSERT_TRUE(s.sleeps(0, producerJoinsAt));
    EXPECT_FALSE(s.q->tryEnQ(3)) << "a later put took the room the waiting range needs";
    EXPECT_FALSE(s.q->waitEnQ(4, clk::now() - 1ms)) << "a later put took the room the waiting range needs";
    int v;
    ASSERT_TRUE(s.q->tryDeQ(v));
    ASSERT_TRUE(s.finishes(0)) << "the range slept on after the take that made its room";
    EXPECT_EQ(s.drain(), (std::vector<int>{2, 10, 11}));
}

// Every kind of sleeper wakes on close: consumers to return false (or 0),
// producers to raise queueclosed, queueing nothing.
struct closeCase {
    const char* name;
    int queued;  // of capacity 3: 0 for consumers, 3 for single producers, 2 for ranges
    std::vector<call<int>> sleepers;
    int joinsAt;
    ended then;
};

void PrintTo(const closeCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueOrderedClose : public ::testing::TestWithParam<closeCase> {};

TEST_P(WaitQueueOrderedClose, wakes_every_sleeper) {
    const closeCase c = GetParam();
    scene<int> s(3);
    for (int v = 0; v < c.queued; ++v) s.q->enQ(v);
    const int sleepers = static_cast<int>(c.sleepers.size());
    for (int r = 0; r < sleepers; ++r) {
        s.start(r, c.sleepers[r]);
        ASSERT_TRUE(s.sleeps(r, c.joinsAt));
    }
    s.q->close();
    for (int r = 0; r < sleepers; ++r) {
        ASSERT_TRUE(s.finishes(r)) << "a sleeper slept through close";
        EXPECT_EQ(s.of(r), c.then);
    }
    EXPECT_EQ(s.q->size(), c.queued);
}

INSTANTIATE_TEST_SUITE_P(
    Sleepers, WaitQueueOrderedClose,
    ::testing::Values(
        closeCase{"consumers",
                  0,
                  {consumer<int>(), timedConsumer<int>(clk::now() + never)},
                  consumerJoinsAt,
                  ended::refused},
        closeCase{
            "bulk_consumers", 0, {bulkConsumer(0ms), bulkConsumer(never)}, consumerJoinsAt, ended::refused},
        closeCase{"producers",
                  3,
                  {producer<int>(5), timedProducer<int>(6, clk::now() + never)},
                  producerJoinsAt,
                  ended::closed},
        closeCase{"range_producers_of_2_and_3",
                  2,
                  {rangeProducer(10, 2), rangeProducer(20, 3)},
                  producerJoinsAt,
                  ended::closed}),
    testing_support::caseName());

// A consumer that finds nothing looks, reading the queue's mirrors, before it
// sleeps; close must end those looks at once, as a value does. Measured on the
// consumer's own thread, from going on after its first attempt to asking for
// the lock again, for a value and then for close, one after the other on the
// same queue and thread so that the machine's state weighs on both alike; the
// least of many rounds, against the least time of a few rounds of such looks.
constexpr int lookRounds = 40;

struct retries {
    std::chrono::nanoseconds afterValue, afterClose;
};

// One round; false if the order failed.
bool retryTimes(retries& least) {
    scene<int> s(8);
    // Takes the value, then finds the queue closed and empty.
    s.start(0, [](orderedQueue<int>& q, int& got) {
        const bool tookFirst = q.waitDeQ(got);
        return tookFirst && !q.waitDeQ(got) ? ended::refused : ended::took;
    });
    if (!s.order.hold(0))
        return false;
    s.q->enQ(1);
    if (!s.order.goOn(0) || !s.order.wantsLock(0))
        return false;
    least.afterValue = std::min(least.afterValue, s.order.resumeToAsk(0));
    if (!s.order.step(0) || !s.order.hold(0))  // takes the value; the second take finds nothing
        return false;
    s.q->close();
    if (!s.order.goOn(0) || !s.order.wantsLock(0))
        return false;
    least.afterClose = std::min(least.afterClose, s.order.resumeToAsk(0));
    return s.finishes(0) && s.of(0) == ended::refused;
}

std::chrono::nanoseconds shortestLooks(int looks) {
    std::atomic<int> mirror{0};
    auto least = std::chrono::nanoseconds::max();
    for (int round = 0; round < lookRounds; ++round) {
        const clk::time_point start = clk::now();
        for (int i = 0; i < looks && mirror.load(std::memory_order_relaxed) == 0; ++i)
            mtqueue_detail::cpurelax();
        least = std::min(least, std::chrono::nanoseconds(clk::now() - start));
    }
    return least;
}

TEST(WaitQueueOrderedClose, a_looking_consumer_stops_looking_at_once) {
    retries least{std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max()};
    for (int round = 0; round < lookRounds; ++round) ASSERT_TRUE(retryTimes(least));
    const std::chrono::nanoseconds margin = shortestLooks(32);
    EXPECT_LT(least.afterClose, least.afterValue + margin)
        << "after close, the consumer tried again " << least.afterClose.count()
        << " ns after going on, against " << least.afterValue.count()
        << " ns after a value; 32 looks take " << margin.count() << " ns";
}

// A drained wait joins the drainers in its first hold, looking at nothing.
constexpr int drainerJoinsAt = 1;

template <typename T>
call<T> drainer() {
    return [](orderedQueue<T>& q, int&) { return byStatus(q.waitDrained()); };
}

// The take that drains the queue wakes every drainer; takes that leave a
// value wake none. Each drainer sleeps before the first take, so a drainer
// that is not woken sleeps on until the scene closes the queue, and shows.
struct drainCase {
    const char* name;
    int queued;
    int drainers;
    std::vector<int> takes;  // each a bulk take of up to that many
    bool closeBeforeLast;
};

void PrintTo(const drainCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueOrderedDrain : public ::testing::TestWithParam<drainCase> {};

TEST_P(WaitQueueOrderedDrain, the_take_that_drains_the_queue_wakes_every_drainer_and_no_other_take_does) {
    const drainCase c = GetParam();
    scene<int> s(8);
    for (int v = 0; v < c.queued; ++v) s.q->enQ(v);
    for (int r = 0; r < c.drainers; ++r) {
        s.start(r, drainer<int>());
        ASSERT_TRUE(s.sleeps(r, drainerJoinsAt));
    }
    for (std::size_t t = 0; t < c.takes.size(); ++t) {
        const bool last = t + 1 == c.takes.size();
        if (last && c.closeBeforeLast)
            s.q->close();
        int out[8];
        ASSERT_EQ(s.q->deQ(out, c.takes[t]), c.takes[t]);
        for (int r = 0; !last && r < c.drainers; ++r) {
            EXPECT_FALSE(s.order.settle(r)) << "drainer " << r << " came back with values still queued";
        }
    }
    ASSERT_EQ(s.q->size(), 0);
    for (int r = 0; r < c.drainers; ++r) {
        ASSERT_TRUE(s.finishes(r)) << "drainer " << r << " was not woken by the take that drained the queue";
        EXPECT_EQ(s.of(r), c.closeBeforeLast ? ended::closed : ended::took) << "drainer " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(Takes, WaitQueueOrderedDrain,
                         ::testing::Values(drainCase{"one_value_one_take", 1, 1, {1}, false},
                                           drainCase{"three_values_one_bulk_take", 3, 1, {3}, false},
                                           drainCase{"two_values_two_takes", 2, 1, {1, 1}, false},
                                           drainCase{"three_drainers", 1, 3, {1}, false},
                                           drainCase{"closed_before_the_last_take", 2, 2, {1, 1}, true}),
                         testing_support::caseName());

TEST(WaitQueueOrderedDrain, a_drainer_woken_and_then_robbed_by_a_put_waits_again) {
    scene<int> s(8);
    s.q->enQ(1);
    s.start(0, drainer<int>());
    ASSERT_TRUE(s.sleeps(0, drainerJoinsAt));
    int out = 0;
    ASSERT_TRUE(s.q->tryDeQ(out));  // claims the drainer
    ASSERT_TRUE(s.order.wantsLock(0));
    s.q->enQ(2);  // before the drainer's hold: the queue holds a value again
    ASSERT_TRUE(s.order.hold(0));
    ASSERT_TRUE(s.order.goOn(0));
    EXPECT_FALSE(s.order.settle(0)) << "the drainer returned with a value queued";
    EXPECT_EQ(s.of(0), ended::running);
    ASSERT_TRUE(s.q->tryDeQ(out));
    ASSERT_TRUE(s.finishes(0));
    EXPECT_EQ(s.of(0), ended::took);
}

// Ends. An end held for a role, destroyed by the role's call in one hold.
template <typename End>
call<int> destroys(std::shared_ptr<End> end) {
    return [end](orderedQueue<int>&, int&) {
        end->reset();
        return ended::took;
    };
}

call<int> statusProducer(int v) {
    return [v](orderedQueue<int>& q, int&) {
        return byStatus(q.waitEnQ(v, clk::time_point::max(), stoptoken{}));
    };
}

TEST(WaitQueueOrderedEnds, the_last_producer_end_wakes_a_sleeping_consumer_to_end_closed) {
    scene<int> s(1);
    producerend<int, orderedLock> tx = s.q->producer();
    s.start(0, consumer<int>());
    ASSERT_TRUE(s.sleeps(0, consumerJoinsAt));
    tx.reset();
    EXPECT_TRUE(s.q->closed());
    ASSERT_TRUE(s.finishes(0)) << "the consumer slept through the last producer end";
    EXPECT_EQ(s.of(0), ended::refused);
}

TEST(WaitQueueOrderedEnds, the_last_consumer_end_wakes_a_producer_waiting_for_room_to_end_abandoned) {
    scene<int> s(1);
    consumerend<int, orderedLock> rx = s.q->consumer();
    s.q->enQ(1);
    s.start(0, statusProducer(2));
    ASSERT_TRUE(s.sleeps(0, producerJoinsAt));
    rx.reset();
    ASSERT_TRUE(s.finishes(0)) << "the producer slept through the last consumer end";
    EXPECT_EQ(s.of(0), ended::abandoned);
    EXPECT_EQ(s.drain(), std::vector<int>{1}) << "the value queued before stays, and nothing more";
}

// Two last ends of a side, each destroyed in its own hold, one right after the
// other: each counts the other off exactly, so the second closes or abandons.
TEST(WaitQueueOrderedEnds, two_last_ends_destroyed_one_hold_after_the_other_leave_exactly_once) {
    for (const bool producers : {true, false}) {
        SCOPED_TRACE(producers ? "producer ends" : "consumer ends");
        scene<int> s(4);
        producerend<int, orderedLock> tx = s.q->producer();
        consumerend<int, orderedLock> rx = s.q->consumer();
        for (int role = 0; role < 2; ++role) {
            if (producers)
                s.start(role, destroys(std::make_shared<producerend<int, orderedLock>>(tx)));
            else
                s.start(role, destroys(std::make_shared<consumerend<int, orderedLock>>(rx)));
        }
        if (producers)
            tx.reset();
        else
            rx.reset();
        ASSERT_TRUE(s.order.hold(0));
        ASSERT_TRUE(s.order.hold(1));
        ASSERT_TRUE(s.finishes(0));
        ASSERT_TRUE(s.finishes(1));
        if (producers) {
            EXPECT_TRUE(s.q->closed()) << "neither of the last two producer ends closed the queue";
        } else {
            EXPECT_EQ(s.q->waitEnQ(5, clk::time_point::min(), stoptoken{}), queuestatus::abandoned)
                << "neither of the last two consumer ends abandoned the queue";
            EXPECT_EQ(s.q->size(), 0);
        }
    }
}


// On a rendezvous, a waiter that a stop or its time-out chose, and that has
// not yet taken the lock back to leave the line, is passed by: a try of the
// other side hands it nothing and takes nothing from it, so the producer
// still owns its value and the consumer's out is untouched. Then a close
// refuses a producer that still waits, and it keeps its value too.
struct rendezvousCase {
    const char* name;
    bool producerWaits;  // the waiter is a producer with its offer, else a consumer
    bool stopped;        // a stop woke it, else its time-out
};

void PrintTo(const rendezvousCase& c, std::ostream* os) { *os << c.name; }

class WaitQueueOrderedRendezvous : public ::testing::TestWithParam<rendezvousCase> {};

TEST_P(WaitQueueOrderedRendezvous, a_try_passes_by_a_waiter_that_a_stop_or_its_time_out_chose) {
    const rendezvousCase c = GetParam();
    enum { waiter };
    scene<int> s(rendezvous);
    stopsource source;
    const clk::time_point deadline = clk::now() + soon;
    if (c.producerWaits)
        s.start(waiter, c.stopped ? stoppableProducer<int>(3, source.get_token()) : timedProducer<int>(3, deadline));
    else
        s.start(waiter, c.stopped ? stoppableConsumer<int>(source.get_token()) : timedConsumer<int>(deadline));
    ASSERT_TRUE(s.joins(waiter, rendezvousJoinsAt));
    if (c.stopped) {
        ASSERT_TRUE(s.order.goOn(waiter));
        source.request_stop();
    } else {
        std::this_thread::sleep_until(deadline);
        ASSERT_TRUE(s.order.goOn(waiter));
    }
    ASSERT_TRUE(s.order.wantsLock(waiter)) << "the " << (c.stopped ? "stop" : "time-out") << " did not wake it";
    // Its record is still in line, chosen: a try of the other side must pass it by.
    int v = -1;
    if (c.producerWaits) {
        EXPECT_FALSE(s.q->tryDeQ(v)) << "took the offer of a producer whose wait had ended";
    } else {
        EXPECT_FALSE(s.q->tryEnQ(4)) << "handed a value to a consumer whose wait had ended";
    }
    ASSERT_TRUE(s.finishes(waiter));
    EXPECT_EQ(s.of(waiter), c.stopped ? ended::stopped : ended::refused);
    if (!c.producerWaits) {
        EXPECT_EQ(s.got(waiter), 0) << "the consumer's out was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Waiters, WaitQueueOrderedRendezvous,
                         ::testing::Values(rendezvousCase{"timed_out_producer", true, false},
                                           rendezvousCase{"stopped_producer", true, true},
                                           rendezvousCase{"timed_out_consumer", false, false},
                                           rendezvousCase{"stopped_consumer", false, true}),
                         testing_support::caseName());

// A close reaches a rendezvous producer that waits with its value: it is
// refused, and no claim, the close's included, counts as its value taken.
TEST(WaitQueueOrderedRendezvousClose, a_waiting_put_is_refused_by_close_and_hands_nothing_over) {
    enum { producer0 };
    scene<int> s(rendezvous);
    s.start(producer0, producer<int>(3));
    ASSERT_TRUE(s.sleeps(producer0, rendezvousJoinsAt));
    s.q->close();
    ASSERT_TRUE(s.finishes(producer0));
    EXPECT_EQ(s.of(producer0), ended::closed) << "a put on a rendezvous ended without a take";
    int v = -1;
    EXPECT_FALSE(s.q->tryDeQ(v));
}

}  // namespace
