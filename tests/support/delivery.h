// eachOnceInOrder: the check of a test where producers put numbered values
// and several consumers take them: nothing lost, nothing taken twice, and each
// producer's values reaching each consumer in the order they were put.
#pragma once

#include <gtest/gtest.h>  // AssertionResult: the first value that is wrong, named

#include <vector>

namespace testing_support {

// received holds, for each consumer, the values it took in the order it took
// them; producer p put p * perProducer, p * perProducer + 1, ... in that
// order. Succeeds when the values received are expected (in any order), each
// once, and no consumer received a producer's values out of order.
::testing::AssertionResult eachOnceInOrder(const std::vector<std::vector<int>>& received, int perProducer,
                                           std::vector<int> expected);

}  // namespace testing_support
