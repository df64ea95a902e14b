// threadCpuTime: processor time the calling thread has used, to show that a
// thread which waited did so asleep.
#pragma once

#include <chrono>

namespace testing_support {

// User and kernel time of the calling thread since it started. On Windows it
// advances in scheduler ticks (about 15.6 ms).
std::chrono::nanoseconds threadCpuTime();

}  // namespace testing_support
