/*
 * Turns one system wait into a yes or no for setWithin, and aborts the test program on any outcome
 * but set or timed out.
 */
#include "support/readiness.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <poll.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace testing_support {

#if defined(_WIN32)
bool handleSetWithin(void* handle, std::chrono::milliseconds limit) {
    const DWORD got = WaitForSingleObject(static_cast<HANDLE>(handle), static_cast<DWORD>(limit.count()));
    // Without this check a failed wait would read as a notifier not set.
    if (got != WAIT_OBJECT_0 && got != WAIT_TIMEOUT) {
        std::fprintf(stderr, "WaitForSingleObject failed: %lu\n", GetLastError());
        std::abort();
    }
    return got == WAIT_OBJECT_0;
}
#else
bool descriptorSetWithin(int fd, std::chrono::milliseconds limit) {
    pollfd watched{fd, POLLIN, 0};
    int got;
    // An interrupting signal is no failure: poll runs again, with the full limit each time.
    do
        got = ::poll(&watched, 1, static_cast<int>(limit.count()));
    while (got < 0 && errno == EINTR);
    // poll also returns 1 for POLLERR, POLLHUP or POLLNVAL, which it reports unasked; only POLLIN
    // alone counts as set.
    if (got < 0 || (got == 1 && watched.revents != POLLIN)) {
        std::fprintf(stderr, "poll on the notifier failed (revents %d)\n", watched.revents);
        std::abort();
    }
    return got == 1;
}
#endif

}  // namespace testing_support
