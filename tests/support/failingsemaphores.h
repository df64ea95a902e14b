// failingSemaphores: while one lives, every semaphore the library tries to
// make fails as the operating system refuses one when it is out of
// resources, so that a test can show what a thread that must sleep does
// then. The POSIX semaphore: pthread_cond_init gives EAGAIN. Windows:
// CreateSemaphoreA gives no handle, with ERROR_NOT_ENOUGH_MEMORY, on the
// thread that made the failingSemaphores only, since winpthreads makes the
// semaphores of every thread's condition variables through the same
// function. Linux's futex semaphore asks nothing of the system, and cannot
// be refused.
#pragma once

namespace testing_support {

class failingSemaphores {
public:
    failingSemaphores() noexcept;
    ~failingSemaphores();
    failingSemaphores(const failingSemaphores&) = delete;
    failingSemaphores& operator=(const failingSemaphores&) = delete;

    // How many semaphores were refused since this one was made.
    static int refused() noexcept;
};

}  // namespace testing_support
