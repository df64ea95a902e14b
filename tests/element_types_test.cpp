// The queue over element types beyond int: values are copied in and out, none
// is leaked and none is destroyed twice.
#include <gtest/gtest.h>

#include <string>

#include "queue/mtqueue.h"
#include "support/tracked.h"

namespace {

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

template <typename T>
class MtQueueElements : public ::testing::Test {};

using elementTypes = ::testing::Types<int, std::string, tracked>;
TYPED_TEST_SUITE(MtQueueElements, elementTypes);

TYPED_TEST(MtQueueElements, copies_values_in_and_out) {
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
