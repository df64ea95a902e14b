// Hooks into the global allocation functions of the test binary: counts every
// allocation and release, and makes the non-throwing allocation (the one the
// node pool uses) fail on demand. Unarmed, they pass through to malloc/free.
#pragma once

namespace testing_support {

// Calls of operator new of any form that returned memory, and calls of
// operator delete with a non-null pointer, counted while counting is on (from
// the start of the program unless turned off). Read them before and after the
// code under test and compare.
long allocationCount() noexcept;
long releaseCount() noexcept;
// The subset of allocationCount made through the non-throwing operator new,
// which only the node pool uses: the number of nodes created.
long nothrowAllocationCount() noexcept;

// Turns counting on or off for all threads. Off, the hooks touch no shared
// counter, so threads that allocate at once do not contend for it.
void countAllocations(bool on) noexcept;

// While one of these lives, every call of the non-throwing operator new after
// the first `succeeding` ones returns null, from any thread. Not nestable.
class nothrowAllocationFailure {
public:
    explicit nothrowAllocationFailure(long succeeding = 0) noexcept;
    ~nothrowAllocationFailure();
    nothrowAllocationFailure(const nothrowAllocationFailure&) = delete;
    nothrowAllocationFailure& operator=(const nothrowAllocationFailure&) = delete;
};

}  // namespace testing_support
