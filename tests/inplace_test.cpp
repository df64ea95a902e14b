// The in-place and optional forms of waitqueue and mtqueue: each emplacing
// form constructs the value where it is stored (no temporary, no move), a
// refused one leaves its arguments alone, each take into std::optional moves
// once and serves a type with no default constructor and no assignment, and
// a construction that raises changes no value.
#include "support/inplace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "queue/mtqueue.h"
#include "queue/waitqueue.h"
#include "support/casename.h"

namespace {

using testing_support::built;
using testing_support::fixed;
using namespace std::chrono_literals;

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 1s; }

struct formCase {
    const char* name;
    std::function<void(waitqueue<built>&)> act;  // on a queue of 2 holding one value made beforehand
    int made;
    int moves;
};

const formCase formCases[] = {
    {"enQ", [](waitqueue<built>& q) { q.enQ(std::in_place, 2, "two", std::make_unique<int>(2)); }, 1, 0},
    {"tryEnQ",
     [](waitqueue<built>& q) { EXPECT_TRUE(q.tryEnQ(std::in_place, 2, "two", std::make_unique<int>(2))); }, 1,
     0},
    {"waitEnQ_timeout",
     [](waitqueue<built>& q) {
         EXPECT_TRUE(q.waitEnQ(1s, std::in_place, 2, "two", std::make_unique<int>(2)));
     },
     1, 0},
    {"waitEnQ_deadline",
     [](waitqueue<built>& q) {
         EXPECT_TRUE(q.waitEnQ(soon(), std::in_place, 2, "two", std::make_unique<int>(2)));
     },
     1, 0},
    {"waitEnQ_stop",
     [](waitqueue<built>& q) {
         EXPECT_EQ(q.waitEnQ(soon(), {}, std::in_place, 2, "two", std::make_unique<int>(2)),
                   queuestatus::done);
     },
     1, 0},
    {"tryDeQ_optional",
     [](waitqueue<built>& q) {
         std::optional<built> out;
         EXPECT_TRUE(q.tryDeQ(out));
         EXPECT_EQ(out->number, 1);
     },
     0, 1},
    {"waitDeQ_optional",
     [](waitqueue<built>& q) {
         std::optional<built> out;
         EXPECT_TRUE(q.waitDeQ(out));
         EXPECT_EQ(*out->extra, 1);
     },
     0, 1},
    {"waitDeQ_optional_timeout",
     [](waitqueue<built>& q) {
         std::optional<built> out;
         EXPECT_TRUE(q.waitDeQ(out, 1s));
     },
     0, 1},
    {"waitDeQ_optional_deadline",
     [](waitqueue<built>& q) {
         std::optional<built> out;
         EXPECT_TRUE(q.waitDeQ(out, soon()));
     },
     0, 1},
    {"waitDeQ_optional_stop",
     [](waitqueue<built>& q) {
         std::optional<built> out;
         EXPECT_EQ(q.waitDeQ(out, soon(), {}), queuestatus::done);
     },
     0, 1},
    {"tryDeQ_given_back", [](waitqueue<built>& q) { EXPECT_EQ(q.tryDeQ()->number, 1); }, 0, 1},
    {"waitDeQ_given_back", [](waitqueue<built>& q) { EXPECT_EQ(q.waitDeQ()->text, "one"); }, 0, 1},
};

class WaitQueueInPlace : public ::testing::TestWithParam<formCase> {};

// Each emplacing form makes the value once, from the arguments, and moves it
// never; each take into an optional moves it once.
TEST_P(WaitQueueInPlace, makes_and_moves_the_value_no_more_than_the_case_says) {
    waitqueue<built> q(2);
    q.enQ(std::in_place, 1, "one", std::make_unique<int>(1));
    built::resetCounts();
    GetParam().act(q);
    EXPECT_EQ(built::madeFromArguments, GetParam().made);
    EXPECT_EQ(built::moves, GetParam().moves);
}

INSTANTIATE_TEST_SUITE_P(Forms, WaitQueueInPlace, ::testing::ValuesIn(formCases),
                         testing_support::caseName{});

// A form that queues nothing uses none of its arguments: the unique_ptr
// passed as an rvalue is still the caller's.
TEST(WaitQueueInPlace, a_refused_form_leaves_its_arguments_alone) {
    waitqueue<built> q(1);
    q.enQ(std::in_place, 1, "one", std::make_unique<int>(1));
    auto p = std::make_unique<int>(2);
    EXPECT_FALSE(q.tryEnQ(std::in_place, 2, "two", std::move(p)));
    EXPECT_FALSE(q.waitEnQ(1ms, std::in_place, 2, "two", std::move(p)));
    EXPECT_EQ(q.waitEnQ(std::chrono::steady_clock::now(), {}, std::in_place, 2, "two", std::move(p)),
              queuestatus::full);
    q.close();
    EXPECT_THROW(q.enQ(std::in_place, 2, "two", std::move(p)), queueclosed);
    EXPECT_EQ(q.waitEnQ(soon(), {}, std::in_place, 2, "two", std::move(p)), queuestatus::closed);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 2);
    EXPECT_EQ(q.size(), 1);
}

// A T with no default constructor and no assignment is queued and taken by
// every optional form; a take that finds nothing leaves out alone.
TEST(WaitQueueInPlace, serves_a_type_with_no_default_constructor_and_no_assignment) {
    waitqueue<fixed> q;
    q.enQ(fixed(1));
    q.enQ(std::in_place, 2);
    EXPECT_TRUE(q.tryEnQ(std::in_place, 3));
    std::optional<fixed> out;
    EXPECT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out->value, 1);
    EXPECT_TRUE(q.waitDeQ(out, 1s));
    EXPECT_EQ(out->value, 2);
    EXPECT_EQ(q.waitDeQ()->value, 3);
    EXPECT_EQ(q.waitDeQ(out, std::chrono::steady_clock::now(), {}), queuestatus::empty);
    EXPECT_EQ(out->value, 2);
    q.close();
    EXPECT_FALSE(q.waitDeQ().has_value());
    EXPECT_FALSE(q.tryDeQ().has_value());
}

// Constructed from an int, raising for a negative one.
struct picky {
    explicit picky(int v) : value(v) {
        if (v < 0)
            throw std::invalid_argument("picky: negative");
    }
    int value;
};
struct pickyNoDefault : picky {
    using picky::picky;
};
struct pickyWithDefault : picky {
    using picky::picky;
    pickyWithDefault() noexcept : picky(0) {}
};

// A construction that raises queues nothing; waitqueue is as it was, the
// value after it goes in as ever.
TEST(WaitQueueInPlace, a_construction_that_raises_queues_nothing) {
    waitqueue<picky> q;
    q.enQ(std::in_place, 1);
    EXPECT_THROW(q.enQ(std::in_place, -1), std::invalid_argument);
    EXPECT_THROW(q.tryEnQ(std::in_place, -1), std::invalid_argument);
    q.enQ(std::in_place, 2);
    EXPECT_EQ(q.tryDeQ()->value, 1);
    EXPECT_EQ(q.tryDeQ()->value, 2);
    EXPECT_FALSE(q.tryDeQ().has_value());
}

// mtqueue's emplacing enQ makes the value in a fresh node and in a pooled
// one, moving it never.
TEST(MtQueueInPlace, makes_the_value_in_a_fresh_and_in_a_pooled_node_without_a_move) {
    mtqueue<built> q;
    built::resetCounts();
    q.enQ(std::in_place, 1, "one", std::make_unique<int>(1));  // fresh
    EXPECT_EQ(built::madeFromArguments, 1);
    EXPECT_EQ(built::moves, 0);
    EXPECT_EQ(q.poolSize(), 0);
    built out(0, "", nullptr);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(q.poolSize(), 1);
    built::resetCounts();
    q.enQ(std::in_place, 2, "two", std::make_unique<int>(2));  // pooled
    EXPECT_EQ(built::madeFromArguments, 1);
    EXPECT_EQ(built::moves, 0);
    EXPECT_EQ(q.poolSize(), 0);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out.number, 2);
    EXPECT_EQ(*out.extra, 2);
}

// A construction that raises in a pooled node leaves the values as they
// were; the node stays pooled, holding T(), when T() cannot raise, and is
// released otherwise.
template <typename T>
class MtQueueInPlaceRaising : public ::testing::Test {};
using pickies = ::testing::Types<pickyWithDefault, pickyNoDefault>;
struct pickyName {
    template <typename T>
    static std::string GetName(int) {
        return std::is_nothrow_default_constructible<T>::value ? "with_default" : "without_default";
    }
};
TYPED_TEST_SUITE(MtQueueInPlaceRaising, pickies, pickyName);

TYPED_TEST(MtQueueInPlaceRaising, a_construction_that_raises_changes_no_value) {
    mtqueue<TypeParam> q;
    q.enQ(std::in_place, 1);
    q.enQ(std::in_place, 2);
    TypeParam out(0);
    ASSERT_TRUE(q.tryDeQ(out));  // one node pooled
    EXPECT_THROW(q.enQ(std::in_place, -1), std::invalid_argument);
    EXPECT_EQ(q.size(), 1);
    EXPECT_EQ(q.poolSize(), std::is_nothrow_default_constructible<TypeParam>::value ? 1 : 0);
    q.enQ(std::in_place, 3);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out.value, 2);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(out.value, 3);
    EXPECT_FALSE(q.tryDeQ(out));
}

}  // namespace
