// The queue over element types beyond int: values are copied or moved in and
// out, none is leaked and none is destroyed twice; move paths copy nothing;
// over-aligned values sit at their alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "queue/mtqueue.h"
#include "support/casename.h"
#include "support/counted.h"
#include "support/tracked.h"

namespace {

using testing_support::counted;
using testing_support::tracked;

// How each element type is made from a number and read back.
template <typename T>
struct element;

template <>
struct element<int> {
    static int make(int v) { return v; }
    static int read(int v) { return v; }
    static void scribble(int& v) { v = -1; }
};

template <>
struct element<std::string> {
    // Long enough to live on the heap, so a leak or a double free shows.
    static std::string make(int v) {
        return "a string too long for the small-string buffer #" + std::to_string(v);
    }
    static int read(const std::string& s) { return std::stoi(s.substr(s.rfind('#') + 1)); }
    static void scribble(std::string& s) { s.assign("scribbled"); }
};

template <>
struct element<tracked> {
    static tracked make(int v) { return tracked(v); }
    static int read(const tracked& t) { return t.value(); }
    static void scribble(tracked& t) { t = tracked(-1); }
};

template <>
struct element<std::unique_ptr<int>> {
    static std::unique_ptr<int> make(int v) { return std::make_unique<int>(v); }
    static int read(const std::unique_ptr<int>& p) { return p ? *p : -100; }
};

// Test names that say which element type failed.
struct typeName {
    template <typename T>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<T, int>)
            return "int";
        else if constexpr (std::is_same_v<T, std::string>)
            return "string";
        else if constexpr (std::is_same_v<T, tracked>)
            return "tracked";
        else if constexpr (std::is_same_v<T, std::unique_ptr<int>>)
            return "unique_ptr";
        else
            return "aligned" + std::to_string(alignof(T));
    }
};

template <typename T>
class MtQueueCopyableElements : public ::testing::Test {};

using copyableTypes = ::testing::Types<int, std::string, tracked>;
TYPED_TEST_SUITE(MtQueueCopyableElements, copyableTypes, typeName);

TYPED_TEST(MtQueueCopyableElements, copies_values_in_and_out) {
    using E = element<TypeParam>;
    mtqueue<TypeParam> q;
    TypeParam original = E::make(1);
    q.enQ(original);
    E::scribble(original);  // the queue holds its own copy
    q.enQ(E::make(2));

    TypeParam out = q.deQ();
    E::scribble(out);  // and hands out a copy
    EXPECT_EQ(E::read(q.deQ()), 2);
    // The node that held 1 is reused by assignment; the old value must not show.
    q.enQ(E::make(3));
    EXPECT_EQ(E::read(q.deQ()), 3);
    // An empty queue answers with a value-initialised T.
    EXPECT_EQ(q.deQ(), TypeParam{});
}

template <typename T>
class MtQueueElements : public ::testing::Test {};

using elementTypes = ::testing::Types<int, std::string, tracked, std::unique_ptr<int>>;
TYPED_TEST_SUITE(MtQueueElements, elementTypes, typeName);

TYPED_TEST(MtQueueElements, moves_values_in_and_out_through_every_operation) {
    using E = element<TypeParam>;
    mtqueue<TypeParam> q;
    q.reserve(4);
    EXPECT_EQ(q.poolSize(), 4);
    q.enQ(E::make(0));
    std::vector<TypeParam> batch;
    for (int i = 1; i <= 5; ++i) batch.push_back(E::make(i));
    q.enQ(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    q.enQ(E::make(6));
    EXPECT_EQ(q.size(), 7);

    TypeParam out = E::make(-1);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(E::read(out), 0);
    std::vector<TypeParam> taken;
    EXPECT_EQ(q.deQ(std::back_inserter(taken), 4), 4);
    ASSERT_EQ(taken.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(E::read(taken[i]), i + 1);
    EXPECT_EQ(E::read(q.deQ()), 5);
    ASSERT_TRUE(q.tryDeQ(out));
    EXPECT_EQ(E::read(out), 6);
    EXPECT_FALSE(q.tryDeQ(out));
    EXPECT_EQ(E::read(out), 6) << "a failed tryDeQ must leave out alone";

    EXPECT_EQ(q.poolSize(), 7);
    EXPECT_EQ(q.trimPool(2), 5);
    EXPECT_EQ(q.poolSize(), 2);
}

TYPED_TEST(MtQueueElements, every_value_is_destroyed_exactly_once) {
    using E = element<TypeParam>;
    const int liveBefore = tracked::live();
    {
        mtqueue<TypeParam> q;
        for (int i = 0; i < 100; ++i) q.enQ(E::make(i));
        for (int i = 0; i < 60; ++i) EXPECT_EQ(E::read(q.deQ()), i);
        for (int i = 100; i < 130; ++i) q.enQ(E::make(i));
        EXPECT_EQ(q.size(), 70);
        EXPECT_EQ(q.poolSize(), 30);
        // Destroyed holding queued and pooled values alike.
    }
    // Only tracked counts its objects; for std::string, ASan and valgrind judge.
    EXPECT_EQ(tracked::live(), liveBefore);
}

}  // namespace

namespace {

// Each way a value enters or leaves the queue without needing a copy.
struct movePath {
    const char* name;
    std::function<void(mtqueue<counted>&)> op;
};

void PrintTo(const movePath& p, std::ostream* os) { *os << p.name; }

class MtQueueMovePaths : public ::testing::TestWithParam<movePath> {};

TEST_P(MtQueueMovePaths, copy_nothing) {
    mtqueue<counted> q;
    q.enQ(counted(1));
    q.enQ(counted(2));
    const long copiesBefore = counted::copies();
    GetParam().op(q);
    EXPECT_EQ(counted::copies(), copiesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MtQueueMovePaths,
    ::testing::Values(movePath{"enQ_into_a_fresh_node", [](mtqueue<counted>& q) { q.enQ(counted(3)); }},
                      movePath{"enQ_into_a_pooled_node",
                               [](mtqueue<counted>& q) {
                                   q.deQ();
                                   q.enQ(counted(3));
                               }},
                      movePath{"range_enQ_through_move_iterators",
                               [](mtqueue<counted>& q) {
                                   q.deQ();  // one node pooled, the rest fresh
                                   std::vector<counted> v(3);
                                   q.enQ(std::make_move_iterator(v.begin()),
                                         std::make_move_iterator(v.end()));
                               }},
                      movePath{"deQ", [](mtqueue<counted>& q) { EXPECT_EQ(q.deQ().value(), 1); }},
                      movePath{"tryDeQ",
                               [](mtqueue<counted>& q) {
                                   counted out;
                                   EXPECT_TRUE(q.tryDeQ(out));
                                   EXPECT_EQ(out.value(), 1);
                               }},
                      movePath{"bulk_deQ",
                               [](mtqueue<counted>& q) {
                                   counted out[2];
                                   EXPECT_EQ(q.deQ(out, 2), 2);
                                   EXPECT_EQ(out[1].value(), 2);
                               }}),
    testing_support::caseName());

// An element that counts how often it was constructed or assigned at an
// address that breaks its alignment.
template <std::size_t Align>
struct alignas(Align) aligned {
    aligned() noexcept { check(); }
    explicit aligned(int v) noexcept : value(v) { check(); }
    aligned(const aligned& o) noexcept : value(o.value) { check(); }
    aligned& operator=(const aligned& o) noexcept {
        value = o.value;
        check();
        return *this;
    }
    void check() const noexcept { misplaced += reinterpret_cast<std::uintptr_t>(this) % Align != 0; }
    int value = 0;
    static inline int misplaced = 0;
};

template <typename T>
class MtQueueAlignment : public ::testing::Test {};

using alignedTypes = ::testing::Types<aligned<16>, aligned<64>>;
TYPED_TEST_SUITE(MtQueueAlignment, alignedTypes, typeName);

TYPED_TEST(MtQueueAlignment, values_sit_at_their_alignment_in_fresh_and_pooled_nodes) {
    TypeParam::misplaced = 0;
    mtqueue<TypeParam> q;
    q.reserve(10);  // fresh nodes holding T()
    const TypeParam v(1);
    for (int i = 0; i < 40; ++i) q.enQ(v);  // ten pooled, thirty fresh
    for (int i = 0; i < 40; ++i) q.deQ();
    for (int i = 0; i < 40; ++i) q.enQ(v);  // all pooled
    EXPECT_EQ(TypeParam::misplaced, 0);
}

// An aggregate whose member has an explicit default constructor can be
// value-initialised, T(), but not list-initialised from {}.
struct explicitDefault {
    explicit explicitDefault() = default;
    int value = 7;
};
struct holdsExplicitDefault {
    explicitDefault member;
};

TEST(MtQueueEmptyAnswer, needs_only_value_initialisation) {
    mtqueue<holdsExplicitDefault> q;
    EXPECT_EQ(q.deQ().member.value, 7);
}

}  // namespace
