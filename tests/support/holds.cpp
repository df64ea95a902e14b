/*
 * Lets a test script dictate the order in which its threads take an orderedLock. A thread begun
 * with start carries a role number: in lock it stops until the script allows a hold, and after
 * unlocking it stops again until told to go on. The script raises the allowed counts and the
 * role's thread the taken counts, both under script.m, with one condition variable announcing the
 * changes. Threads with no role in the current script use the lock as a plain mutex.
 */
#include "support/holds.h"

#include <condition_variable>
#include <string>

namespace testing_support {

namespace {

using clk = std::chrono::steady_clock;

// A role waits at most this long for the script before it goes on by itself:
// by then the test has failed, or it is over.
constexpr std::chrono::seconds scriptLimit{10};

// A stop opens when the allowed count exceeds the taken one: holdsLet 1 against holdsTaken 0 lets
// one lock through, and once the unlock has made it 1 against 1 the next lock waits. free opens
// both stops.
struct roleState {
    int holdsLet = 0, holdsTaken = 0;  // holds the script allowed, holds released
    int goesLet = 0, goesTaken = 0;    // the same for going on after an unlock
    bool asking = false;               // stopped before a hold
    bool stopped = false;              // stopped after an unlock
    bool free = false;
    bool done = false;  // its work returned
    clk::time_point wentOn, asked;
};

// The current script's state; a thread that acted in an earlier script has an
// older generation and passes freely.
struct scriptState {
    std::mutex m;
    std::condition_variable changed;
    unsigned generation = 0;
    bool running = false;
    bool broken = false;  // a step failed: threads that have not returned are not waited for long
    roleState role[holdOrder::roles];
} script;

thread_local int myRole = -1;
thread_local unsigned myGeneration = 0;

// Call with script.m held. The waits in lock and unlock ask again through it, because the script
// may end while the thread sleeps.
roleState* mine() {
    if (myRole < 0 || !script.running || myGeneration != script.generation)
        return nullptr;
    return &script.role[myRole];
}

std::string named(int role) { return "role " + std::to_string(role); }

template <typename Ready>
bool waitFor(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds limit, Ready ready) {
    return script.changed.wait_for(hold, limit, ready);
}

}  // namespace

void orderedLock::lock() {
    const clk::time_point asked = clk::now();
    {
        std::unique_lock<std::mutex> hold(script.m);
        if (roleState* r = mine()) {
            r->asked = asked;
            r->asking = true;
            script.changed.notify_all();
            script.changed.wait_for(hold, scriptLimit,
                                    [r] { return !mine() || r->free || r->holdsLet > r->holdsTaken; });
            r->asking = false;
        }
    }
    // script.m is released by now: a role blocked on m while holding it would stall the script.
    m.lock();
}

void orderedLock::unlock() {
    // Released before the stop, so that a role parked below leaves the lock for others to take.
    m.unlock();
    std::unique_lock<std::mutex> hold(script.m);
    roleState* r = mine();
    if (r == nullptr)
        return;
    // Counted after the unlock, so that the script's hold returns once the critical section is
    // over.
    ++r->holdsTaken;
    if (!r->free) {
        r->stopped = true;
        script.changed.notify_all();
        script.changed.wait_for(hold, scriptLimit,
                                [r] { return !mine() || r->free || r->goesLet > r->goesTaken; });
        // Changed together with stopped under script.m, so when goOn sees the new count the role
        // no longer reads as stopped and another hold is accepted.
        ++r->goesTaken;
        r->stopped = false;
    }
    script.changed.notify_all();
    r->wentOn = clk::now();
}

holdOrder::holdOrder() {
    std::lock_guard<std::mutex> hold(script.m);
    // Threads left over from an earlier script now fail the comparison in mine.
    ++script.generation;
    script.running = true;
    script.broken = false;
    for (roleState& r : script.role) r = roleState{};
}

holdOrder::~holdOrder() {
    std::unique_lock<std::mutex> hold(script.m);
    for (roleState& r : script.role) r.free = true;
    script.changed.notify_all();
    waitFor(hold, script.broken ? settleLimit : stepLimit, [this] {
        for (int r = 0; r < roles; ++r)
            if (threads[r].joinable() && !script.role[r].done)
                return false;
        return true;
    });
    bool finished[roles];
    for (int r = 0; r < roles; ++r) finished[r] = script.role[r].done;
    script.running = false;
    script.changed.notify_all();
    hold.unlock();
    for (int r = 0; r < roles; ++r)
        if (threads[r].joinable()) {
            // A finished thread has only its last few steps left, so join returns soon. Joining
            // one that is stuck would hang the test.
            if (finished[r])
                threads[r].join();
            else
                threads[r].detach();
        }
}

void holdOrder::start(int role, std::function<void()> work) {
    unsigned generation;
    {
        std::lock_guard<std::mutex> hold(script.m);
        // Read here and not in the new thread, which might first run when a later script has
        // begun.
        generation = script.generation;
    }
    threads[role] = std::thread([role, generation, work = std::move(work)] {
        myRole = role;
        myGeneration = generation;
        work();
        std::lock_guard<std::mutex> hold(script.m);
        if (myGeneration == script.generation)
            script.role[role].done = true;
        script.changed.notify_all();
    });
}

::testing::AssertionResult holdOrder::hold(int role) {
    std::unique_lock<std::mutex> hold(script.m);
    roleState& r = script.role[role];
    if (r.stopped) {
        script.broken = true;
        return ::testing::AssertionFailure() << named(role) << " must go on before it takes another hold";
    }
    // Success means that the hold is over and the role is parked after its unlock, so goOn must
    // come before the next hold. For a first hold target is 1, reached when holdsTaken goes from 0
    // to 1.
    const int target = ++r.holdsLet;
    script.changed.notify_all();
    if (waitFor(hold, stepLimit, [&] { return (r.holdsTaken == target && r.stopped) || r.done; }) && !r.done)
        return ::testing::AssertionSuccess();
    r.free = true;  // the order is broken: let it run
    script.broken = true;
    script.changed.notify_all();
    return ::testing::AssertionFailure()
           << named(role) << (r.done ? " returned before it took hold " : " did not take hold ") << target
           << (r.done || r.asking ? "" : ": it never asked for the lock");
}

::testing::AssertionResult holdOrder::goOn(int role) {
    std::unique_lock<std::mutex> hold(script.m);
    roleState& r = script.role[role];
    if (!r.stopped) {
        script.broken = true;
        return ::testing::AssertionFailure() << named(role) << " is not stopped after an unlock";
    }
    const int target = ++r.goesLet;
    script.changed.notify_all();
    waitFor(hold, scriptLimit, [&] { return r.goesTaken >= target; });
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult holdOrder::step(int role) {
    ::testing::AssertionResult held = hold(role);
    return held ? goOn(role) : held;
}

::testing::AssertionResult holdOrder::wantsLock(int role) {
    std::unique_lock<std::mutex> hold(script.m);
    roleState& r = script.role[role];
    // done ends the wait early, so a role that returned fails at once and not after the full
    // limit.
    if (waitFor(hold, stepLimit, [&] { return r.asking || r.done; }) && !r.done)
        return ::testing::AssertionSuccess();
    script.broken = true;
    return ::testing::AssertionFailure() << named(role)
                                         << (r.done ? " returned instead of asking for the lock"
                                                    : " did not ask for the lock within a second: asleep");
}

::testing::AssertionResult holdOrder::returned(int role) {
    std::unique_lock<std::mutex> hold(script.m);
    roleState& r = script.role[role];
    if (waitFor(hold, stepLimit, [&] { return r.done; }))
        return ::testing::AssertionSuccess();
    script.broken = true;
    return ::testing::AssertionFailure()
           << named(role) << " did not return within a second"
           << (r.asking ? ": it waits for a hold the script did not give" : ": asleep");
}

bool holdOrder::settle(int role) {
    std::unique_lock<std::mutex> hold(script.m);
    roleState& r = script.role[role];
    // Unlike in wantsLock, a timeout does not mark the script broken: false says that the role
    // neither asked nor returned in time.
    return waitFor(hold, settleLimit, [&] { return r.asking || r.done; });
}

void holdOrder::runFree(int role) {
    std::lock_guard<std::mutex> hold(script.m);
    script.role[role].free = true;
    script.changed.notify_all();
}

std::chrono::nanoseconds holdOrder::resumeToAsk(int role) {
    std::lock_guard<std::mutex> hold(script.m);
    // Meaningful once the role has gone on and asked again; before that asked is the older time
    // and the result is negative.
    return script.role[role].asked - script.role[role].wentOn;
}

}  // namespace testing_support
