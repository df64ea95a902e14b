// osevent on Unix systems other than Linux: a pipe. Included by
// queue/osevent.h, which states what every platform's event promises.
#pragma once

#include <fcntl.h>   // fcntl, FD_CLOEXEC, O_NONBLOCK
#include <unistd.h>  // pipe, read, write, close

#include <cerrno>        // EAGAIN: a pipe full or empty; EINTR
#include <system_error>  // std::system_error from the constructor

#include "queue/osapi.h"

// The flag is whether the pipe holds a byte: a set writes one, a clear reads
// until the pipe is empty. A pipe that is full is set already, so a set that
// finds it full has done its work. pipe2, which makes both ends
// close-on-exec at once, is not on every Unix system: the flags are set just
// after pipe(), so a fork on another thread in between may pass the two
// descriptors to a child that then execs.
class osevent {
public:
    // A clear event. Raises std::system_error when no descriptors can be
    // had. Not thread-safe (construction).
    osevent() {
        if (::pipe(ends) != 0)
            throw std::system_error(errno, std::generic_category(), "osevent: pipe");
        for (const int end : ends) {
            if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0 ||
                ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK) != 0) {
                const int error = errno;
                closeEnds();
                throw std::system_error(error, std::generic_category(), "osevent: fcntl");
            }
        }
    }

    // An event is identified by its descriptors; a copy would not be the same one.
    osevent(const osevent&) = delete;
    osevent& operator=(const osevent&) = delete;

    // Closes both ends, which takes the reading end out of every poll or
    // epoll set it is in unless it was duplicated. Not thread-safe.
    ~osevent() { closeEnds(); }

    // Sets the event: readable until cleared. Aborts if the kernel refuses.
    // Thread-safe.
    void set() noexcept {
        const char byte = 1;
        while (::write(ends[1], &byte, 1) < 0) {
            if (errno == EAGAIN)
                return;  // full, so readable already
            if (errno != EINTR)
                mtqueue_detail::osfailure("osevent", "pipe write failed", "losing a notice");
        }
    }

    // Clears the event: not readable until set again. Aborts if the kernel
    // refuses. Thread-safe.
    void clear() noexcept {
        char bytes[64];
        for (;;) {
            const ssize_t got = ::read(ends[0], bytes, sizeof bytes);
            if (got >= 0 && got < static_cast<ssize_t>(sizeof bytes))
                return;  // the pipe was empty after this read
            if (got > 0)
                continue;
            if (errno == EAGAIN)
                return;
            if (errno != EINTR)
                mtqueue_detail::osfailure("osevent", "pipe read failed", "leaving a notice set");
        }
    }

    // The descriptor to wait on for reading: the pipe's reading end.
    // Thread-safe.
    int fd() const noexcept { return ends[0]; }

private:
    void closeEnds() noexcept {
        ::close(ends[0]);
        ::close(ends[1]);
    }

    int ends[2] = {-1, -1};
};
