// osevent on Linux: an eventfd. Included by queue/osevent.h, which states
// what every platform's event promises.
#pragma once

#include <sys/eventfd.h>  // eventfd, EFD_CLOEXEC, EFD_NONBLOCK
#include <unistd.h>       // read, write, close

#include <cerrno>        // EAGAIN: nothing to clear; EINTR
#include <cstdint>       // the eventfd's 8-byte counter
#include <system_error>  // std::system_error from the constructor

#include "queue/osapi.h"

// The eventfd's counter is the flag: readable while it is not 0. A set adds
// 1 and a clear reads the counter back to 0, one system call each; the
// counter cannot reach its ceiling (2^64 - 2) between two clears.
class osevent {
public:
    // A clear event. Raises std::system_error when no descriptor can be had.
    // Not thread-safe (construction).
    osevent() : descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (descriptor < 0)
            throw std::system_error(errno, std::generic_category(), "osevent: eventfd");
    }

    // An event is identified by its descriptor; a copy would not be the same one.
    osevent(const osevent&) = delete;
    osevent& operator=(const osevent&) = delete;

    // Closes the descriptor, which takes it out of every epoll set it is in
    // unless it was duplicated. Not thread-safe.
    ~osevent() { ::close(descriptor); }

    // Sets the event: readable until cleared. Aborts if the kernel refuses.
    // Thread-safe.
    void set() noexcept {
        const std::uint64_t one = 1;
        while (::write(descriptor, &one, sizeof one) < 0)
            if (errno != EINTR)
                mtqueue_detail::osfailure("osevent", "eventfd write failed", "losing a notice");
    }

    // Clears the event: not readable until set again. Aborts if the kernel
    // refuses. Thread-safe.
    void clear() noexcept {
        std::uint64_t count = 0;
        while (::read(descriptor, &count, sizeof count) < 0) {
            if (errno == EAGAIN)
                return;  // clear already
            if (errno != EINTR)
                mtqueue_detail::osfailure("osevent", "eventfd read failed", "leaving a notice set");
        }
    }

    // The descriptor to wait on for reading. Thread-safe.
    int fd() const noexcept { return descriptor; }

private:
    const int descriptor;
};
