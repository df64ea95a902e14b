// Long random sequences of every queue operation, with allocation failures and
// throwing copies injected, checked step by step against a std::deque and
// against the node accounting the pool promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "queue/mtqueue.h"
#include "support/allocation_hooks.h"
#include "support/loops.h"
#include "support/tracked.h"

namespace {

using testing_support::nothrowAllocationCount;
using testing_support::tracked;

constexpr int steps = testing_support::loopItems(100000);
constexpr int never = 1 << 30;  // a failure countdown that does not run out

// MTQUEUE_MODEL_SEED replays a reported failure; otherwise each listed seed runs.
std::vector<unsigned> seeds() {
    if (const char* s = std::getenv("MTQUEUE_MODEL_SEED"))
        return {static_cast<unsigned>(std::strtoul(s, nullptr, 10))};
    return {1u, 20261222u, 4000000007u};
}

// The reference: the values in order, and how many nodes exist in all (queue
// plus pool).
struct reference {
    std::deque<int> values;
    long nodes = 0;
    int size() const { return static_cast<int>(values.size()); }
    int pooled() const { return static_cast<int>(nodes - size()); }
};

enum class op { enQ, enQ_move, enQ_range, deQ, tryDeQ, deQ_bulk, reserve, trimPool, size };

const char* opName(op o) {
    switch (o) {
        case op::enQ: return "enQ";
        case op::enQ_move: return "enQ(T&&)";
        case op::enQ_range: return "range enQ";
        case op::deQ: return "deQ";
        case op::tryDeQ: return "tryDeQ";
        case op::deQ_bulk: return "bulk deQ";
        case op::reserve: return "reserve";
        case op::trimPool: return "trimPool";
        case op::size: return "size";
    }
    return "?";
}

// One step: an operation with its argument, and how many node allocations and
// element copies succeed before the injected failures strike.
struct stepPlan {
    op o;
    int argument;  // a value, a length, a count or a keep
    int allocations;
    int copies;
};

// What the step raised.
enum class raised { nothing, allocFailure, copyFailure, other };

// Buffers that outlive the steps, so that a step allocates nothing of its own.
struct scratch {
    std::vector<tracked> batch;
    std::vector<tracked> out;
    std::vector<int> taken;
    std::vector<int> expectedTaken;
};

// Runs the plan on q, with the failures armed only around the call itself.
raised run(mtqueue<tracked>& q, const stepPlan& p, scratch& buffers) {
    std::vector<tracked>& batch = buffers.batch;
    std::vector<tracked>& out = buffers.out;
    std::vector<int>& taken = buffers.taken;
    batch.clear();
    if (p.o == op::enQ_range)
        for (int i = 0; i < p.argument; ++i) batch.emplace_back(1000 + i);
    if (p.o == op::deQ_bulk)
        out.assign(std::max(p.argument, 0), tracked());
    tracked one(-1);
    int got = 0;
    bool tookOne = false;
    raised r = raised::nothing;
    {
        testing_support::nothrowAllocationFailure noMemory(p.allocations);
        tracked::failingCopies failing(p.copies);
        try {
            switch (p.o) {
                case op::enQ: q.enQ(static_cast<const tracked&>(tracked(p.argument))); break;
                case op::enQ_move: q.enQ(tracked(p.argument)); break;
                case op::enQ_range: q.enQ(batch.cbegin(), batch.cend()); break;
                case op::deQ:
                    got = q.deQ().value();
                    tookOne = true;
                    break;
                case op::tryDeQ:
                    tookOne = q.tryDeQ(one);
                    got = one.value();
                    break;
                case op::deQ_bulk: got = q.deQ(out.begin(), p.argument); break;
                case op::reserve: q.reserve(p.argument); break;
                case op::trimPool: got = q.trimPool(p.argument); break;
                case op::size: got = q.size(); break;
            }
        } catch (char* text) {
            r = std::strcmp(text, "\n  memory alloc failure in mtqueue<T>::enQ\n\n") == 0
                    ? raised::allocFailure
                    : raised::other;
        } catch (const testing_support::copyFailure&) {
            r = raised::copyFailure;
        } catch (...) {
            r = raised::other;
        }
    }
    if (p.o == op::deQ_bulk) {
        // What was written before a failure is taken all the same.
        for (int i = 0; i < (r == raised::nothing ? got : p.copies); ++i) taken.push_back(out[i].value());
    } else if (tookOne && r == raised::nothing) {
        taken.push_back(got);
    } else if (p.o == op::trimPool || p.o == op::size) {
        taken.push_back(got);
    }
    return r;
}

// What the reference says the step must raise, take (or return) and leave.
raised expect(reference& ref, const stepPlan& p, std::vector<int>& taken, long& made) {
    made = 0;
    switch (p.o) {
        case op::enQ:
        case op::enQ_move:
        case op::enQ_range: {
            const int length = p.o == op::enQ_range ? p.argument : 1;
            // Value i goes into a pooled node by assignment or, once the pool is
            // empty, into a fresh one: allocated first, then copied.
            for (int i = 0; i < length; ++i) {
                if (i >= ref.pooled() && i - ref.pooled() >= p.allocations)
                    return raised::allocFailure;
                if (i >= p.copies)
                    return raised::copyFailure;
            }
            made = std::max(0, length - ref.pooled());
            for (int i = 0; i < length; ++i)
                ref.values.push_back(p.o == op::enQ_range ? 1000 + i : p.argument);
            ref.nodes += made;
            return raised::nothing;
        }
        case op::deQ:
        case op::tryDeQ:
            if (ref.values.empty()) {
                if (p.o == op::deQ)
                    taken.push_back(0);
                return raised::nothing;
            }
            if (p.copies == 0)
                return raised::copyFailure;
            taken.push_back(ref.values.front());
            ref.values.pop_front();
            return raised::nothing;
        case op::deQ_bulk: {
            const int n = std::min(std::max(p.argument, 0), ref.size());
            for (int i = 0; i < std::min(n, p.copies); ++i) {
                taken.push_back(ref.values.front());
                ref.values.pop_front();
            }
            return n > p.copies ? raised::copyFailure : raised::nothing;
        }
        case op::reserve: {
            const int missing = p.argument - ref.size() - ref.pooled();
            if (missing <= 0)
                return raised::nothing;
            if (missing > p.allocations)
                return raised::allocFailure;
            made = missing;
            ref.nodes += missing;
            return raised::nothing;
        }
        case op::trimPool: {
            const int released = std::max(0, ref.pooled() - p.argument);
            taken.push_back(released);
            ref.nodes -= released;
            return raised::nothing;
        }
        case op::size: taken.push_back(ref.size()); return raised::nothing;
    }
    return raised::other;
}

// A random step: mostly unhindered, now and then with a failure that strikes
// at a random point of the operation.
stepPlan plan(std::mt19937& rng, int growPercent, const reference& ref) {
    std::uniform_int_distribution<int> percent(0, 99);
    const int r = percent(rng);
    const bool grow = r < growPercent;
    stepPlan p{op::size, 0, never, never};
    std::uniform_int_distribution<int> pick(0, 7);
    if (grow) {
        const op growers[] = {op::enQ, op::enQ_move, op::enQ_range, op::enQ_range, op::reserve};
        p.o = growers[pick(rng) % 5];
    } else {
        const op shrinkers[] = {op::deQ, op::tryDeQ, op::deQ_bulk, op::deQ_bulk, op::trimPool, op::size};
        p.o = shrinkers[pick(rng) % 6];
    }
    switch (p.o) {
        case op::enQ:
        case op::enQ_move: p.argument = std::uniform_int_distribution<int>(0, 1000)(rng); break;
        case op::enQ_range: p.argument = pick(rng); break;
        case op::deQ_bulk: p.argument = pick(rng) - 1; break;
        case op::reserve: p.argument = ref.size() + ref.pooled() + pick(rng) - 2; break;
        case op::trimPool: p.argument = std::uniform_int_distribution<int>(0, ref.pooled() + 1)(rng); break;
        default: break;
    }
    if (percent(rng) < 10)
        p.allocations = pick(rng) % 4;
    if (percent(rng) < 10)
        p.copies = pick(rng) % 4;
    return p;
}

std::string describe(const stepPlan& p) {
    std::ostringstream s;
    s << opName(p.o) << "(" << p.argument << ")";
    if (p.allocations != never)
        s << " failing allocation " << p.allocations;
    if (p.copies != never)
        s << " failing copy " << p.copies;
    return s.str();
}

TEST(MtQueueModel, random_operations_match_the_reference) {
    const int liveBefore = tracked::live();
    for (unsigned seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay with MTQUEUE_MODEL_SEED=" + std::to_string(seed) + ")");
        std::mt19937 rng(seed);
        // Phases that favour growth or shrinkage, so the length wanders far
        // and the pool is often empty, often full.
        std::uniform_int_distribution<int> percent(0, 99);
        mtqueue<tracked> q;
        reference ref;
        scratch buffers;
        int growPercent = 50;
        for (int i = 0; i < steps; ++i) {
            if (i % 2000 == 0)
                growPercent = 30 + percent(rng) % 41;
            const stepPlan p = plan(rng, growPercent, ref);
            buffers.taken.clear();
            buffers.expectedTaken.clear();
            const long before = nothrowAllocationCount();
            const raised r = run(q, p, buffers);
            const long made = nothrowAllocationCount() - before;
            long expectedMade = 0;
            const raised expectedRaise = expect(ref, p, buffers.expectedTaken, expectedMade);

            // A failed batch releases what it allocated; count what survives.
            const bool madeRight = r != raised::nothing || made == expectedMade;
            if (r == expectedRaise && buffers.taken == buffers.expectedTaken && madeRight &&
                q.size() == ref.size() && q.poolSize() == ref.pooled())
                continue;
            ADD_FAILURE() << "step " << i << ", " << describe(p) << ": raised " << static_cast<int>(r)
                          << " (expected " << static_cast<int>(expectedRaise) << "), took or returned "
                          << (buffers.taken == buffers.expectedTaken ? "the right" : "the wrong")
                          << " values, made " << made << " nodes (expected " << expectedMade << "), size "
                          << q.size() << " (expected " << ref.size() << "), poolSize " << q.poolSize()
                          << " (expected " << ref.pooled() << ")";
            break;
        }
        // Order and contents, read out whole.
        std::vector<int> rest;
        tracked v;
        while (q.tryDeQ(v)) rest.push_back(v.value());
        EXPECT_EQ(rest, std::vector<int>(ref.values.begin(), ref.values.end()));
    }
    EXPECT_EQ(tracked::live(), liveBefore) << "a value was leaked or destroyed twice";
}

}  // namespace
