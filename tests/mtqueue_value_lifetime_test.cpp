// What a value leaves behind: once taken, nothing it owns stays alive in the
// pool, and the answer to an empty queue is a fresh value shared with nothing,
// even while static objects are being destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "queue/mtqueue.h"
#include "support/bounded.h"

namespace {

using testing_support::finishesWithin;

using sharedQueue = mtqueue<std::shared_ptr<int>>;

// Each way a value leaves the queue, into a result the caller drops at once.
struct takeWay {
    const char* name;
    std::function<void(sharedQueue&)> takeAndDrop;
};

void PrintTo(const takeWay& w, std::ostream* os) { *os << w.name; }

class ValuesThatLeave : public ::testing::TestWithParam<takeWay> {};

TEST_P(ValuesThatLeave, keep_nothing_alive_in_the_pool) {
    sharedQueue q;
    std::weak_ptr<int> watch;
    {
        auto value = std::make_shared<int>(5);
        watch = value;
        q.enQ(value);
    }
    GetParam().takeAndDrop(q);
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.poolSize(), 1);
    EXPECT_TRUE(watch.expired()) << "the pooled node still owns the value (use_count " << watch.use_count()
                                 << ")";
}

INSTANTIATE_TEST_SUITE_P(Ways, ValuesThatLeave,
                         ::testing::Values(takeWay{"deQ", [](sharedQueue& q) { (void)q.deQ(); }},
                                           takeWay{"tryDeQ",
                                                   [](sharedQueue& q) {
                                                       std::shared_ptr<int> out;
                                                       EXPECT_TRUE(q.tryDeQ(out));
                                                   }},
                                           takeWay{"bulk_deQ",
                                                   [](sharedQueue& q) {
                                                       std::shared_ptr<int> out[2];
                                                       EXPECT_EQ(q.deQ(out, 2), 1);
                                                   }}),
                         [](const ::testing::TestParamInfo<takeWay>& info) {
                             return std::string(info.param.name);
                         });

// Owns a heap buffer and counts the bytes that all buffers hold.
class buffer {
public:
    buffer() noexcept = default;
    explicit buffer(std::size_t n) : bytes(new char[n]), length(n) { live += n; }
    buffer(const buffer& o) : buffer(o.length) {}
    buffer(buffer&& o) noexcept : bytes(std::move(o.bytes)), length(std::exchange(o.length, 0)) {}
    buffer& operator=(buffer o) noexcept {
        std::swap(bytes, o.bytes);
        std::swap(length, o.length);
        return *this;
    }
    ~buffer() { live -= length; }
    static inline std::atomic<long> live{0};

private:
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
};

TEST(ValuesThatLeave, drained_buffers_hold_no_bytes) {
    const long liveBefore = buffer::live;
    mtqueue<buffer> q;
    for (int i = 0; i < 100; ++i) q.enQ(buffer(4096));
    for (int i = 0; i < 100; ++i) (void)q.deQ();
    EXPECT_EQ(q.poolSize(), 100);
    EXPECT_EQ(buffer::live - liveBefore, 0);
}

// Logs the queue's depth when it dies, as an owner of queued work might.
struct depthLogger {
    explicit depthLogger(mtqueue<std::shared_ptr<depthLogger>>& q) : queue(q) {}
    ~depthLogger() { lastDepth = queue.size(); }
    mtqueue<std::shared_ptr<depthLogger>>& queue;
    static inline int lastDepth = -1;
};

TEST(ValuesThatLeave, a_destructor_that_asks_the_size_does_not_block_a_later_enQ) {
    using loggerQueue = mtqueue<std::shared_ptr<depthLogger>>;
    auto q = std::make_unique<loggerQueue>();
    q->enQ(std::make_shared<depthLogger>(*q));
    (void)q->deQ();  // the logger dies here, outside the lock
    EXPECT_EQ(depthLogger::lastDepth, 0);
    // Reusing the pooled node must not end an old value under the lock.
    if (!finishesWithin(std::chrono::seconds(10), [&q] { q->enQ(std::make_shared<depthLogger>(*q)); })) {
        (void)q.release();  // the blocked thread still uses it
        FAIL() << "enQ deadlocked: a value left in the pool died under the lock";
    }
    q.reset();
}

// A copy-on-write handle: copies share one representation and bump its plain,
// unsynchronised share count.
class cowHandle {
public:
    cowHandle() : rep(new representation) {}
    cowHandle(const cowHandle& o) noexcept : rep(o.rep) { ++rep->shares; }
    cowHandle& operator=(cowHandle o) noexcept {
        std::swap(rep, o.rep);
        return *this;
    }
    ~cowHandle() {
        if (rep != nullptr && --rep->shares == 0)
            delete rep;
    }
    int shares() const noexcept { return rep->shares; }

private:
    struct representation {
        int shares = 1;
    };
    representation* rep;
};

TEST(MtQueueEmptyAnswer, is_made_for_each_call_and_shared_with_nothing) {
    // Two queues on two threads share nothing the user can see, so nothing in
    // them may share a representation either (ThreadSanitizer watches).
    std::atomic<int> shared{0};
    auto askEmpty = [&shared] {
        mtqueue<cowHandle> q;
        for (int i = 0; i < 1000; ++i) shared += q.deQ().shares() != 1;
    };
    std::thread other(askEmpty);
    askEmpty();
    other.join();
    EXPECT_EQ(shared, 0);
}

// Marks itself dead when destroyed; a copy of a dead one is dead too.
struct lifeMarked {
    static constexpr unsigned alive = 0x5afe;
    // The mark is read at run time, so that the optimiser cannot fold a const
    // lifeMarked into a constant that never dies.
    lifeMarked() noexcept : mark(aliveMark) {}
    lifeMarked(const lifeMarked& o) noexcept : mark(o.mark == alive ? alive : 0) {}
    lifeMarked& operator=(const lifeMarked& o) noexcept {
        mark = o.mark == alive ? alive : 0;
        return *this;
    }
    // A volatile store: a plain one to an object that is ending is dead to the optimiser.
    ~lifeMarked() { static_cast<volatile unsigned&>(mark) = 0; }
    unsigned mark;
    static inline volatile unsigned aliveMark = alive;
};

// Asks its queue for a value while statics are being destroyed.
struct asksAtExit {
    ~asksAtExit() {
        if (q.deQ().mark != lifeMarked::alive) {
            std::fputs("deQ after main copied a destroyed object\n", stderr);
            std::_Exit(3);
        }
    }
    mtqueue<lifeMarked> q;
};

TEST(MtQueueEmptyAnswerDeathTest, survives_static_destruction) {
    EXPECT_EXIT(
        {
            // Made before the queue first answers empty, so it is destroyed after
            // anything that answer might have left behind.
            static asksAtExit late;
            (void)late.q.deQ();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
