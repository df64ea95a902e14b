// Long random sequences of queue operations, checked step by step against a
// std::deque and against the node accounting the pool promises.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <sstream>
#include <string>

#include "queue/mtqueue.h"
#include "support/allocation_hooks.h"
#include "support/loops.h"

namespace {

using testing_support::nothrowAllocationCount;

constexpr int steps = testing_support::loopItems(100000);

// MTQUEUE_MODEL_SEED replays a reported failure; otherwise each listed seed runs.
std::vector<unsigned> seeds() {
    if (const char* s = std::getenv("MTQUEUE_MODEL_SEED"))
        return {static_cast<unsigned>(std::strtoul(s, nullptr, 10))};
    return {1u, 20261222u, 4000000007u};
}

// The reference: the values in order, and how many nodes exist in all (queue
// plus pool), which is the greatest length ever reached.
struct reference {
    std::deque<int> values;
    long nodes = 0;
    long pooled() const { return nodes - static_cast<long>(values.size()); }
};

enum class op { enQ, enQ_without_memory, deQ, size, poolSize };

// Returns an empty string, or what went wrong at this step.
std::string step(mtqueue<int>& q, reference& ref, op o, int value) {
    std::ostringstream why;
    switch (o) {
        case op::enQ: {
            const bool mustAllocate = ref.pooled() == 0;
            const long before = nothrowAllocationCount();
            q.enQ(value);
            const long made = nothrowAllocationCount() - before;
            if (made != (mustAllocate ? 1 : 0))
                why << "enQ made " << made << " nodes with " << ref.pooled() << " in the pool";
            ref.values.push_back(value);
            ref.nodes += made;
            break;
        }
        case op::enQ_without_memory: {
            const char* raised = nullptr;
            {
                testing_support::nothrowAllocationFailure noMemory;
                try {
                    q.enQ(value);
                } catch (char* text) {
                    raised = text;
                }
            }
            if (ref.pooled() > 0) {
                // A pooled node is at hand, so the allocator is not asked.
                if (raised != nullptr)
                    why << "enQ raised with " << ref.pooled() << " nodes in the pool";
                ref.values.push_back(value);
            } else if (raised == nullptr) {
                why << "enQ without memory did not raise";
            } else if (std::strcmp(raised, "\n  memory alloc failure in mtqueue<T>::enQ\n\n") != 0) {
                why << "enQ raised the wrong text";
            }
            break;
        }
        case op::deQ: {
            const int got = q.deQ();
            const int want = ref.values.empty() ? 0 : ref.values.front();
            if (got != want)
                why << "deQ returned " << got << ", expected " << want;
            if (!ref.values.empty())
                ref.values.pop_front();
            break;
        }
        case op::size:
            if (q.size() != static_cast<int>(ref.values.size()))
                why << "size " << q.size() << ", expected " << ref.values.size();
            break;
        case op::poolSize:
            if (q.poolSize() != ref.pooled())
                why << "poolSize " << q.poolSize() << ", expected " << ref.pooled();
            break;
    }
    return why.str();
}

TEST(MtQueueModel, random_operations_match_the_reference) {
    for (unsigned seed : seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay with MTQUEUE_MODEL_SEED=" + std::to_string(seed) + ")");
        std::mt19937 rng(seed);
        // Phases that favour growth or shrinkage, so the length wanders far
        // and the pool is often empty, often full.
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<int> anyValue(0, 1000);
        mtqueue<int> q;
        reference ref;
        int growPercent = 50;
        for (int i = 0; i < steps; ++i) {
            if (i % 2000 == 0)
                growPercent = 30 + percent(rng) % 41;
            const int r = percent(rng);
            op o = r < growPercent ? (r % 10 == 0 ? op::enQ_without_memory : op::enQ)
                   : r < 90        ? op::deQ
                   : r < 95        ? op::size
                                   : op::poolSize;
            // Zero is stored too: only size tells it from an empty queue.
            std::string failure = step(q, ref, o, anyValue(rng));
            if (failure.empty())
                failure = step(q, ref, op::size, 0) + step(q, ref, op::poolSize, 0);
            if (!failure.empty()) {
                ADD_FAILURE() << "step " << i << ": " << failure;
                break;
            }
        }
    }
}

}  // namespace
