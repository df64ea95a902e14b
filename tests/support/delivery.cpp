/*
 * Checks the order within each consumer first, then pools and sorts the values of all consumers
 * and compares them with the sorted expected list. Only when those differ does it work out what
 * was lost and what was extra.
 */
#include "support/delivery.h"

#include <algorithm>
#include <cstddef>   // std::size_t
#include <iterator>  // std::back_inserter
#include <map>

namespace testing_support {

::testing::AssertionResult eachOnceInOrder(const std::vector<std::vector<int>>& received, int perProducer,
                                           std::vector<int> expected) {
    std::vector<int> all;
    for (std::size_t c = 0; c < received.size(); ++c) {
        std::map<int, int> last;  // of each producer
        for (int v : received[c]) {
            // With perProducer 100, value 205 belongs to producer 2. perProducer must not be 0.
            const int p = v / perProducer;
            const auto seen = last.find(p);
            // Equality counts too, so a value that one consumer took twice is reported here.
            if (seen != last.end() && v <= seen->second)
                return ::testing::AssertionFailure() << "consumer " << c << " took producer " << p
                                                     << "'s value " << v << " after " << seen->second;
            last[p] = v;
        }
        all.insert(all.end(), received[c].begin(), received[c].end());
    }
    std::sort(all.begin(), all.end());
    std::sort(expected.begin(), expected.end());
    if (all == expected)
        return ::testing::AssertionSuccess();
    // set_difference needs sorted input and respects repeats: expected 1, 2, 3 against received 1,
    // 1, 3 gives lost 2 and extra 1.
    std::vector<int> lost, extra;
    std::set_difference(expected.begin(), expected.end(), all.begin(), all.end(), std::back_inserter(lost));
    std::set_difference(all.begin(), all.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << lost.size() << " values lost, " << extra.size() << " taken twice or never put";
    if (!lost.empty())
        failure << "; first lost: " << lost.front();
    if (!extra.empty())
        failure << "; first extra: " << extra.front();
    return failure;
}

}  // namespace testing_support
