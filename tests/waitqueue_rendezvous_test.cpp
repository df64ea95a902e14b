// waitqueue's rendezvous (capacity 0): a put is done only once a take has its
// value; puts and takes refused on either side (closed, abandoned, timed out,
// stopped, a copy that raises) keep what they had; the take forms that take
// several, the take from several queues and ends on a rendezvous; element
// types taken into a T& as from a buffered queue; and the facts of
// unbuffered channels (Go's, crossbeam's zero-capacity ones) that users
// carry over.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "queue/ends.h"
#include "queue/waitany.h"
#include "queue/waitqueue.h"
#include "support/bounded.h"
#include "support/casename.h"
#include "support/delivery.h"
#include "support/loops.h"
#include "support/statusname.h"
#include "support/tracked.h"

namespace {

using namespace std::chrono_literals;
using testing_support::finishesWithin;
using testing_support::statusName;
using testing_support::tracked;
using clk = std::chrono::steady_clock;

constexpr auto runLimit = 60s;

// Runs f until it returns true: a try that succeeds once the other side waits.
void untilTrue(const std::function<bool()>& f) {
    while (!f()) std::this_thread::yield();
}

// Puts, into the take waiting on q, a value whose copy raises (the put
// raises), then tracked(next), once the take waits again.
void raiseIntoWaitingTakeThenPut(waitqueue<tracked>& q, int next) {
    {
        tracked::failingCopies fail;
        const tracked first(1);
        untilTrue([&] {
            try {
                return q.tryEnQ(first);
            } catch (const testing_support::copyFailure&) {
                return true;  // handed to the waiting take, and raised there
            }
        });
    }
    untilTrue([&] { return q.tryEnQ(tracked(next)); });
}

TEST(Rendezvous, holds_nothing_and_tries_succeed_only_against_a_waiting_other_side) {
    waitqueue<int> q(rendezvous);
    EXPECT_EQ(q.capacity(), 0);
    EXPECT_FALSE(q.tryEnQ(1));  // nobody takes
    int v = -1;
    EXPECT_FALSE(q.tryDeQ(v));  // nobody puts
    EXPECT_EQ(v, -1);
    EXPECT_EQ(q.waitDrained(), queuestatus::done);

    std::thread taker([&] { EXPECT_TRUE(q.waitDeQ(v)); });
    untilTrue([&] { return q.tryEnQ(7); });  // true once the taker waits in line
    taker.join();
    EXPECT_EQ(v, 7);
    EXPECT_EQ(q.size(), 0);

    std::thread giver([&] { q.enQ(8); });
    untilTrue([&] { return q.tryDeQ(v); });  // true once the producer waits with its value
    giver.join();
    EXPECT_EQ(v, 8);

    std::vector<int> range{1};
    EXPECT_THROW(q.enQ(range.begin(), range.end()), std::length_error);
    q.enQ(range.begin(), range.begin());  // an empty range needs nobody
}

TEST(Rendezvous, a_put_returns_only_once_a_take_has_its_value) {
    waitqueue<std::string> q(rendezvous);
    std::atomic<bool> putReturned{false};
    std::thread producer([&] {
        q.enQ(std::string("handed over"));
        putReturned = true;
    });
    // The producer waits with its value; a queue that kept it would return.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(putReturned.load());
    std::string got;
    ASSERT_TRUE(q.waitDeQ(got));
    producer.join();
    EXPECT_TRUE(putReturned.load());
    EXPECT_EQ(got, "handed over");
}

TEST(Rendezvous, a_ping_pong_through_two_rendezvous_keeps_every_value_in_order) {
    constexpr int rounds = testing_support::loopItems(20000);
    ASSERT_TRUE(finishesWithin(runLimit, [] {
        waitqueue<int> ping(rendezvous), pong(rendezvous);
        std::thread echo([&] {
            int v;
            while (ping.waitDeQ(v)) pong.enQ(v + 1);
            pong.close();
        });
        int back = -1;
        for (int i = 0; i < rounds; ++i) {
            ping.enQ(2 * i);
            ASSERT_TRUE(pong.waitDeQ(back));
            ASSERT_EQ(back, 2 * i + 1);
        }
        ping.close();
        EXPECT_FALSE(pong.waitDeQ(back));
        echo.join();
    }));
}

// Many producers and consumers on one rendezvous: every value is taken once,
// each producer's in its order.
TEST(Rendezvous, many_producers_and_consumers_take_each_value_once_in_each_producers_order) {
    constexpr int producers = 4, consumers = 4, perProducer = testing_support::loopItems(5000);
    std::vector<std::vector<int>> received(consumers);
    ASSERT_TRUE(finishesWithin(runLimit, [&] {
        waitqueue<int> q(rendezvous);
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c)
            threads.emplace_back([&, c] {
                int v;
                while (q.waitDeQ(v)) received[c].push_back(v);
            });
        std::vector<std::thread> puts;
        for (int p = 0; p < producers; ++p)
            puts.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i) q.enQ(p * perProducer + i);
            });
        for (std::thread& t : puts) t.join();
        q.close();
        for (std::thread& t : threads) t.join();
    }));
    std::vector<int> expected(producers * perProducer);
    for (int i = 0; i < producers * perProducer; ++i) expected[i] = i;
    EXPECT_TRUE(testing_support::eachOnceInOrder(received, perProducer, expected));
}

// Every way a waiting put is refused leaves its value its own: the moved
// string is still whole, and nobody receives it later.
struct refusal {
    const char* name;
    queuestatus expected;
    // Ends the producer's wait on q: with the stop source, or by q itself.
    std::function<void(waitqueue<std::string>& q, stopsource& stop)> end;
    bool timed;  // the put's deadline is 30 ms away, else none
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class RendezvousRefusedPut : public testing::TestWithParam<refusal> {};

TEST_P(RendezvousRefusedPut, keeps_its_value_and_nobody_takes_it) {
    const refusal& r = GetParam();
    waitqueue<std::string> q(rendezvous);
    auto lastConsumer = std::make_unique<decltype(q.consumer())>(q.consumer());
    stopsource stop;
    std::string value = "a value long enough to live on the heap, so that a move empties it";
    queuestatus status = queuestatus::done;
    std::thread producer([&] {
        status = q.waitEnQ(std::move(value), r.timed ? clk::now() + 30ms : clk::time_point::max(),
                           stop.get_token());
    });
    std::this_thread::sleep_for(20ms);
    if (r.expected == queuestatus::abandoned)
        lastConsumer.reset();
    r.end(q, stop);
    producer.join();
    EXPECT_EQ(statusName(status), statusName(r.expected));
    EXPECT_EQ(value, "a value long enough to live on the heap, so that a move empties it");
    std::string got;
    EXPECT_FALSE(q.tryDeQ(got));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RendezvousRefusedPut,
    testing::Values(refusal{"closed", queuestatus::closed, [](auto& q, auto&) { q.close(); }, false},
                    refusal{"stopped", queuestatus::stopped, [](auto&, auto& s) { s.request_stop(); }, false},
                    refusal{"timed_out", queuestatus::timedout, [](auto&, auto&) {}, true},
                    refusal{"abandoned", queuestatus::abandoned, [](auto&, auto&) {}, false}),
    testing_support::caseName{});

TEST(Rendezvous, takes_end_as_a_status_form_says_on_either_side) {
    waitqueue<int> q(rendezvous);
    int v = -1;
    EXPECT_EQ(q.waitDeQ(v, clk::time_point::min(), stoptoken{}), queuestatus::empty);
    EXPECT_EQ(q.waitEnQ(1, clk::time_point::min(), stoptoken{}), queuestatus::full);
    EXPECT_EQ(q.waitDeQ(v, clk::now() + 10ms, stoptoken{}), queuestatus::timedout);
    EXPECT_FALSE(q.waitEnQ(1, 10ms));
    stopsource stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_EQ(q.waitDeQ(v, clk::time_point::max(), stop.get_token()), queuestatus::stopped);
    stopper.join();
    q.close();
    EXPECT_EQ(q.waitDeQ(v, clk::time_point::max(), stoptoken{}), queuestatus::closed);
    EXPECT_THROW(q.enQ(1), queueclosed);
    EXPECT_EQ(v, -1);
}

// A copy that raises as the value is handed over: into a waiting consumer
// (the put raises, and the consumer, told nothing came, takes the next
// value), and out of a waiting producer (the take raises, and the producer
// hands its value to the next take).
TEST(Rendezvous, a_copy_that_raises_hands_nothing_over_and_both_sides_go_on) {
    waitqueue<tracked> q(rendezvous);
    const int liveBefore = tracked::live();
    {
        tracked got;
        std::thread consumer([&] { EXPECT_TRUE(q.waitDeQ(got)); });
        raiseIntoWaitingTakeThenPut(q, 2);
        consumer.join();
        EXPECT_EQ(got.value(), 2);
    }
    {
        const tracked offered(3);
        std::thread producer([&] { q.enQ(offered); });
        tracked got;
        {
            tracked::failingCopies fail;
            bool raised = false;
            while (!raised) {
                try {
                    ASSERT_FALSE(q.tryDeQ(got));  // before the producer waits
                } catch (const testing_support::copyFailure&) {
                    raised = true;
                }
            }
        }
        EXPECT_EQ(got.value(), 0);
        ASSERT_TRUE(q.waitDeQ(got));
        producer.join();
        EXPECT_EQ(got.value(), 3);
    }
    EXPECT_EQ(tracked::live(), liveBefore);
}

// A waiting take of every form whose write raised in a producer's hold (the
// put raised it) is as it was: handed the next value, it reports that value
// where its form says, a bulk take at the start of its output.
struct waitingTake {
    const char* name;
    // Waits on q for one value and returns it, or -1 when the take did not
    // report exactly one value at the start of its output.
    std::function<int(waitqueue<tracked>& q)> take;
};

void PrintTo(const waitingTake& t, std::ostream* os) { *os << t.name; }

class RendezvousRaisedIntoWaitingTake : public testing::TestWithParam<waitingTake> {};

TEST_P(RendezvousRaisedIntoWaitingTake, reports_the_next_value_where_it_would_have_the_first) {
    waitqueue<tracked> q(rendezvous);
    const int liveBefore = tracked::live();
    int got = -1;
    std::thread consumer([&] { got = GetParam().take(q); });
    raiseIntoWaitingTakeThenPut(q, 2);
    consumer.join();
    EXPECT_EQ(got, 2);
    EXPECT_EQ(tracked::live(), liveBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, RendezvousRaisedIntoWaitingTake,
    testing::Values(waitingTake{"into_a_T",
                                [](waitqueue<tracked>& q) {
                                    tracked out;
                                    return q.waitDeQ(out) ? out.value() : -1;
                                }},
                    waitingTake{"into_an_optional",
                                [](waitqueue<tracked>& q) {
                                    std::optional<tracked> out;
                                    return q.waitDeQ(out) && out ? out->value() : -1;
                                }},
                    waitingTake{"bulk_into_an_array",
                                [](waitqueue<tracked>& q) {
                                    tracked out[3];
                                    return q.waitDeQ(out, 3) == 1 ? out[0].value() : -1;
                                }},
                    waitingTake{"bulk_status_form_into_an_array",
                                [](waitqueue<tracked>& q) {
                                    tracked out[3];
                                    int taken = 0;
                                    const queuestatus status =
                                        q.waitDeQ(out, 3, taken, clk::time_point::max(), stoptoken{});
                                    return status == queuestatus::done && taken == 1 ? out[0].value() : -1;
                                }},
                    waitingTake{"bulk_through_a_back_inserter",
                                [](waitqueue<tracked>& q) {
                                    std::vector<tracked> out;
                                    return q.waitDeQ(std::back_inserter(out), 3) == 1 && out.size() == 1
                                               ? out[0].value()
                                               : -1;
                                }}),
    testing_support::caseName{});

// Element types whose takes into a T& work on a buffered queue work on a
// rendezvous too, from a const value and a moved one: a std::optional (whose
// take into a T& is not a take into an optional of it), and a type that can
// be copied only by construction.
struct copiedByConstruction {
    int v = 0;
    copiedByConstruction() = default;
    explicit copiedByConstruction(int x) : v(x) {}
    copiedByConstruction(const copiedByConstruction&) = default;
    copiedByConstruction(copiedByConstruction&&) = default;
    copiedByConstruction& operator=(const copiedByConstruction&) = delete;
    copiedByConstruction& operator=(copiedByConstruction&&) = default;
};

template <typename T>
struct element;
template <>
struct element<std::optional<int>> {
    static std::optional<int> make(int v) { return v; }
    static int read(const std::optional<int>& e) { return e ? *e : -1; }
};
template <>
struct element<std::optional<std::any>> {
    static std::optional<std::any> make(int v) { return std::any(v); }
    static int read(const std::optional<std::any>& e) {
        return e && e->type() == typeid(int) ? std::any_cast<int>(*e) : -1;
    }
};
template <>
struct element<copiedByConstruction> {
    static copiedByConstruction make(int v) { return copiedByConstruction(v); }
    static int read(const copiedByConstruction& e) { return e.v; }
};

template <typename T>
class RendezvousElement : public testing::Test {};
using takenIntoAT = testing::Types<std::optional<int>, std::optional<std::any>, copiedByConstruction>;
struct takenIntoName {
    template <typename T>
    static std::string GetName(int) {
        return std::is_same<T, std::optional<int>>::value           ? "optional_int"
               : std::is_same<T, std::optional<std::any>>::value ? "optional_any"
                                                                     : "copied_by_construction";
    }
};
TYPED_TEST_SUITE(RendezvousElement, takenIntoAT, takenIntoName);

TYPED_TEST(RendezvousElement, is_taken_into_a_T_as_from_a_buffered_queue) {
    using e = element<TypeParam>;
    waitqueue<TypeParam> buffered(2);
    const TypeParam one = e::make(1);
    buffered.enQ(one);
    buffered.enQ(e::make(2));
    TypeParam out = e::make(0);
    ASSERT_TRUE(buffered.tryDeQ(out));
    EXPECT_EQ(e::read(out), 1);
    ASSERT_TRUE(buffered.waitDeQ(out));
    EXPECT_EQ(e::read(out), 2);

    waitqueue<TypeParam> q(rendezvous);
    std::thread consumer([&] {
        TypeParam got = e::make(0);
        EXPECT_TRUE(q.waitDeQ(got));  // handed over in the producer's hold, from a const value
        EXPECT_EQ(e::read(got), 1);
        EXPECT_TRUE(q.waitDeQ(got));  // and from a moved one
        EXPECT_EQ(e::read(got), 2);
    });
    untilTrue([&] { return q.tryEnQ(one); });
    untilTrue([&] { return q.tryEnQ(e::make(2)); });
    consumer.join();
    std::thread producer([&] { q.enQ(one); });  // taken in the consumer's hold
    untilTrue([&] { return q.tryDeQ(out); });
    producer.join();
    EXPECT_EQ(e::read(out), 1);
}

// An output iterator whose writes take a moved value only, as an iterator
// over a function of a T&& does.
struct movedValuesOnly {
    using iterator_category = std::output_iterator_tag;
    using value_type = void;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = void;

    struct write {
        std::vector<std::string>* to;
        void operator=(std::string&& v) const { to->push_back(std::move(v)); }
    };
    write operator*() const { return {to}; }
    movedValuesOnly& operator++() { return *this; }
    movedValuesOnly operator++(int) { return *this; }

    std::vector<std::string>* to;
};

// A bulk take through such an iterator takes from a buffered queue as it
// did, and from a rendezvous a value put as a const one.
TEST(Rendezvous, a_bulk_take_through_an_iterator_of_moved_values_takes_a_const_offer) {
    std::vector<std::string> got;
    waitqueue<std::string> buffered(2);
    buffered.enQ(std::string("a"));
    EXPECT_EQ(buffered.deQ(movedValuesOnly{&got}, 2), 1);

    waitqueue<std::string> q(rendezvous);
    const std::string offered = "b";
    std::thread producer([&] { q.enQ(offered); });
    untilTrue([&] { return q.deQ(movedValuesOnly{&got}, 2) == 1; });  // taken in the consumer's hold
    producer.join();
    std::thread consumer([&] { EXPECT_EQ(q.waitDeQ(movedValuesOnly{&got}, 2), 1); });
    untilTrue([&] { return q.tryEnQ(offered); });  // written in the producer's hold
    consumer.join();
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(offered, "b");
}

TEST(Rendezvous, a_bulk_take_takes_the_waiting_offers_oldest_first) {
    waitqueue<int> q(rendezvous);
    std::vector<std::thread> producers;
    for (int i = 0; i < 3; ++i) {
        producers.emplace_back([&q, i] { q.enQ(i); });
        // Each waits in line before the next comes.
        untilTrue([&] { return q.size() == 0 && q.protocol().looksReady(); });
        std::this_thread::sleep_for(10ms);
    }
    std::vector<int> got(5, -1);
    int taken = 0;
    EXPECT_EQ(q.waitDeQ(got.begin(), 5, taken, clk::time_point::max(), stoptoken{}), queuestatus::done);
    for (std::thread& t : producers) t.join();
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, -1, -1}));

    // A bulk take that waits is handed one value.
    std::thread consumer([&] { EXPECT_EQ(q.waitDeQ(got.begin(), 5), 1); });
    untilTrue([&] { return q.tryEnQ(9); });
    consumer.join();
    EXPECT_EQ(got[0], 9);
}

TEST(Rendezvous, tryDeQIf_asks_the_oldest_offer) {
    waitqueue<int> q(rendezvous);
    std::thread producer([&] { q.enQ(4); });
    int v = -1;
    untilTrue([&] { return q.protocol().looksReady(); });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(q.tryDeQIf(v, [](const int& x) { return x > 10; }));
    EXPECT_TRUE(q.tryDeQIf(v, [](const int& x) { return x == 4; }));
    producer.join();
    EXPECT_EQ(v, 4);
}

TEST(Rendezvous, in_place_puts_make_their_value_first) {
    waitqueue<std::unique_ptr<int>> q(rendezvous);
    std::thread producer([&] { q.enQ(std::in_place, new int(5)); });
    std::optional<std::unique_ptr<int>> got;
    ASSERT_TRUE(q.waitDeQ(got));
    producer.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 5);
    EXPECT_FALSE(q.tryEnQ(std::in_place, new int(6)));  // nobody takes: the value made is destroyed
}

// A take from several rendezvous: each value once, from the queue it was put
// on; a producer waits until the take has its value.
TEST(Rendezvous, waitDeQAny_over_rendezvous_takes_each_value_once) {
    constexpr int perQueue = testing_support::loopItems(4000);
    ASSERT_TRUE(finishesWithin(runLimit, [] {
        waitqueue<int> a(rendezvous), b(rendezvous);
        std::thread pa([&] {
            for (int i = 0; i < perQueue; ++i) a.enQ(2 * i);
            a.close();
        });
        std::thread pb([&] {
            for (int i = 0; i < perQueue; ++i) b.enQ(2 * i + 1);
            b.close();
        });
        int x = -1, y = -1, nextA = 0, nextB = 1;
        for (;;) {
            const anyresult r = waitDeQAny(takefrom(a, x), takefrom(b, y));
            if (r.status == queuestatus::closed)
                break;
            ASSERT_EQ(statusName(r.status), statusName(queuestatus::done));
            if (r.index == 0) {
                ASSERT_EQ(x, nextA);
                nextA += 2;
            } else {
                ASSERT_EQ(y, nextB);
                nextB += 2;
            }
        }
        EXPECT_EQ(nextA, 2 * perQueue);
        EXPECT_EQ(nextB, 2 * perQueue + 1);
        pa.join();
        pb.join();
    }));
}

// A take from several has nowhere a put could write a value for it: a try
// passes it by and hands its value to a single take waiting behind it.
TEST(Rendezvous, a_try_passes_by_a_take_from_several_to_a_take_behind_it) {
    waitqueue<int> a(rendezvous), b(rendezvous);
    int x = -1, y = -1;
    std::thread several([&] { EXPECT_EQ(waitDeQAny(takefrom(a, x), takefrom(b, y)).status, queuestatus::closed); });
    std::this_thread::sleep_for(20ms);  // in both lines, asleep
    int v = -1;
    std::thread single([&] { EXPECT_TRUE(a.waitDeQ(v)); });
    bool handed = false;
    for (const auto until = clk::now() + 10s; !handed && clk::now() < until;) handed = a.tryEnQ(5);
    EXPECT_TRUE(handed) << "no try was handed to the single take";
    single.join();
    EXPECT_EQ(v, 5);
    a.close();
    b.close();
    several.join();
    EXPECT_EQ(x, -1);
}

// The README's pipeline on rendezvous queues, closed by its ends.
TEST(Rendezvous, a_pipeline_of_rendezvous_closes_itself_through_its_ends) {
    constexpr int values = testing_support::loopItems(20000);
    long long sum = 0;
    ASSERT_TRUE(finishesWithin(runLimit, [&] {
        waitqueue<int> raw(rendezvous), cooked(rendezvous);
        std::vector<std::thread> threads;
        {
            auto in = raw.producer();
            auto out = cooked.producer();
            for (int t = 0; t < 3; ++t)
                threads.emplace_back([from = raw.consumer(), to = out] {
                    int v;
                    while (from->waitDeQ(v)) to->enQ(v * 2);
                });
            threads.emplace_back([from = cooked.consumer(), &sum] {
                int v;
                while (from->waitDeQ(v)) sum += v;
            });
            for (int i = 0; i < values; ++i) in->enQ(i);
        }
        for (std::thread& t : threads) t.join();
    }));
    EXPECT_EQ(sum, static_cast<long long>(values) * (values - 1));
}

// Puts and takes whose waits end by deadline at random, racing each other's
// claims: a put that says done had its value taken once, one that did not was
// taken by nobody, and a take that did not say done was handed nothing.
TEST(Rendezvous, racing_deadlines_lose_no_value_and_give_none_twice) {
    constexpr int threadsEachSide = 3, tries = testing_support::loopItems(20000);
    std::atomic<long long> putSum{0}, takenSum{0};
    std::atomic<int> putCount{0}, takenCount{0}, handedToRefused{0};
    ASSERT_TRUE(finishesWithin(runLimit, [&] {
        waitqueue<int> q(rendezvous);
        std::vector<std::thread> threads;
        for (int p = 0; p < threadsEachSide; ++p)
            threads.emplace_back([&, p] {
                for (int i = 0; i < tries; ++i) {
                    const int v = (p * tries + i) % 1000 + 1;
                    if (q.waitEnQ(v, clk::now() + std::chrono::microseconds(i % 7 * 15))) {
                        putSum += v;
                        ++putCount;
                    }
                }
            });
        for (int c = 0; c < threadsEachSide; ++c)
            threads.emplace_back([&, c] {
                for (int i = 0; i < tries; ++i) {
                    int v = 0;
                    if (q.waitDeQ(v, clk::now() + std::chrono::microseconds((i + c) % 5 * 20))) {
                        takenSum += v;
                        ++takenCount;
                    } else if (v != 0) {
                        ++handedToRefused;
                    }
                }
            });
        for (std::thread& t : threads) t.join();
    }));
    EXPECT_EQ(handedToRefused.load(), 0);
    EXPECT_EQ(putCount.load(), takenCount.load());
    EXPECT_EQ(putSum.load(), takenSum.load());
}

}  // namespace
