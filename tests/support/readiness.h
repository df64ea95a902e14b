// setWithin: whether a notifier is set, waiting up to a limit for it, as an
// event loop waits: poll on its descriptor on Unix systems,
// WaitForSingleObject on its handle on Windows.
#pragma once

#include <chrono>

namespace testing_support {

#if defined(_WIN32)
bool handleSetWithin(void* handle, std::chrono::milliseconds limit);
#else
bool descriptorSetWithin(int fd, std::chrono::milliseconds limit);
#endif

// A limit of 0 only looks.
template <typename Notifier>
bool setWithin(const Notifier& n, std::chrono::milliseconds limit) {
#if defined(_WIN32)
    return handleSetWithin(n.handle(), limit);
#else
    return descriptorSetWithin(n.fd(), limit);
#endif
}

}  // namespace testing_support
