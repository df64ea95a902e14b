#include "timing/msclock.h"

#if defined(_WIN32)

clock_t mtqueue_detail::msclock() { return clock(); }

#else

#include <chrono>

clock_t mtqueue_detail::msclock() {
    using std::chrono::steady_clock;
    // Counting from the first reading keeps the values small, like a count
    // since process start, whatever the width of clock_t.
    static const steady_clock::time_point origin = steady_clock::now();
    return static_cast<clock_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - origin).count());
}

#endif
