// stopsource and stoptoken: one request seen by every token of a source, the
// call that made it told apart, tokens that can never be stopped, and the
// callbacks that waits register: run once, at once when the stop came first,
// and never after their removal returned, even while the request runs them.
#include "queue/stoptoken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mtqueue_detail::stopcallback;

TEST(StopToken, every_token_of_a_source_sees_the_one_request) {
    stopsource source;
    const stoptoken token = source.get_token();
    stoptoken copy = token;
    stoptoken moved = std::move(copy);
    const stopsource sharing = source;
    EXPECT_TRUE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    EXPECT_TRUE(source.request_stop()) << "the first request is the one that made it";
    EXPECT_TRUE(sharing.stop_requested()) << "a copy of the source shares its request";
    EXPECT_FALSE(source.request_stop());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(moved.stop_requested());
    EXPECT_TRUE(source.get_token().stop_requested()) << "a token made after the request";
}

TEST(StopToken, a_token_of_no_source_or_of_sources_gone_can_never_be_stopped) {
    const stoptoken never;
    EXPECT_FALSE(never.stop_possible());
    EXPECT_FALSE(never.stop_requested());
    stoptoken orphan;
    {
        stopsource source;
        orphan = source.get_token();
        EXPECT_TRUE(orphan.stop_possible());
    }
    EXPECT_FALSE(orphan.stop_possible()) << "no source is left to request it";
    stoptoken stopped;
    {
        stopsource source;
        stopped = source.get_token();
        source.request_stop();
    }
    EXPECT_TRUE(stopped.stop_possible()) << "a request that was made stays";
    EXPECT_TRUE(stopped.stop_requested());
}

void count(void* runs) noexcept { static_cast<std::atomic<int>*>(runs)->fetch_add(1); }

TEST(StopCallback, runs_once_at_the_request_or_at_once_when_it_came_first_and_never_after_removal) {
    stopsource source;
    std::atomic<int> runs{0}, removedRuns{0}, lateRuns{0};
    { stopcallback removed(source.get_token(), count, &removedRuns); }
    stopcallback registered(source.get_token(), count, &runs);
    stopcallback second(source.get_token(), count, &runs);
    EXPECT_EQ(runs, 0);
    source.request_stop();
    source.request_stop();
    EXPECT_EQ(runs, 2) << "each registered callback runs once";
    EXPECT_EQ(removedRuns, 0) << "a callback removed before the request ran";
    stopcallback late(source.get_token(), count, &lateRuns);
    EXPECT_EQ(lateRuns, 1) << "a callback registered after the request runs at once";
    stopcallback never(stoptoken(), count, &lateRuns);
    EXPECT_EQ(lateRuns, 1);
}

// The request runs a callback on its own thread while the callback's owner
// removes it: the removal must wait for the run to end, so that the owner may
// then free what the callback uses.
struct slowRun {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
};

void runSlowly(void* p) noexcept {
    auto* run = static_cast<slowRun*>(p);
    run->started = true;
    std::this_thread::sleep_for(100ms);
    run->finished = true;
}

TEST(StopCallback, removal_waits_for_a_run_under_way_on_another_thread) {
    stopsource source;
    slowRun run;
    bool finishedAtRemoval = false;
    {
        auto callback = std::make_unique<stopcallback>(source.get_token(), runSlowly, &run);
        std::thread requester([&] { source.request_stop(); });
        while (!run.started) std::this_thread::yield();
        callback.reset();
        finishedAtRemoval = run.finished;
        requester.join();
    }
    EXPECT_TRUE(finishedAtRemoval) << "the removal returned while the callback still ran";
}

// Many tokens, callbacks registered and removed on many threads while the
// request comes: every callback that was still registered runs once, none
// after its removal.
TEST(StopCallback, registrations_racing_the_request_run_once_or_not_at_all) {
    for (int round = 0; round < 50; ++round) {
        stopsource source;
        constexpr int threads = 4;
        std::vector<std::atomic<int>> runs(threads);
        std::vector<std::thread> registering;
        std::atomic<bool> go{false};
        for (int t = 0; t < threads; ++t)
            registering.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 20; ++i) {
                    const int before = runs[t].load();
                    { stopcallback c(source.get_token(), count, &runs[t]); }
                    const int after = runs[t].load();
                    ASSERT_LE(after - before, 1) << "a callback ran twice";
                    if (source.stop_requested()) {
                        ASSERT_EQ(runs[t].load(), after) << "a callback ran after its removal";
                    }
                }
            });
        go = true;
        source.request_stop();
        for (std::thread& t : registering) t.join();
    }
}

}  // namespace
