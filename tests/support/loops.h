// loopItems: the item count of a long test loop, made shorter where the build
// says the tests run under an emulator that makes every lock dear.
#pragma once

namespace testing_support {

constexpr int loopItems(int items) { return items / MTQUEUE_TEST_LOOP_DIVISOR; }

}  // namespace testing_support
