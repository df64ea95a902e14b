// Every public header, then code of the program's own as a Windows program
// may write it: std::min and std::max, std::numeric_limits<int>::max(), and
// functions of its own named min and max. <windows.h>'s min and max macros
// would break each of these lines, so the headers must not bring it in.
#include "every_header.h"

// <windows.h> defines both; mingw-w64 leaves out min and max in C++, so
// under it the macros alone show that the header came in.
#if defined(_WINDOWS_) || defined(WINAPI)
#error "a public header includes <windows.h>"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

int min(int a, int b) { return b < a ? b : a; }
int max(int a, int b) { return a < b ? b : a; }

namespace {

TEST(PublicHeaders, leave_min_max_and_numeric_limits_to_the_program) {
    EXPECT_EQ(std::min(2, 3), 2);
    EXPECT_EQ(std::max(2, 3), 3);
    EXPECT_EQ(min(2, 3), 2);
    EXPECT_EQ(max(2, 3), 3);
    waitqueue<int> unbounded;
    EXPECT_EQ(unbounded.capacity(), std::numeric_limits<int>::max());
}

}  // namespace
