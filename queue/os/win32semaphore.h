// ossemaphore on Windows: a kernel semaphore object. Included by
// queue/ossemaphore.h, which states what every platform's semaphore promises
// and gives mtqueue_detail::timeLeft.
#pragma once

#include <chrono>        // std::chrono::steady_clock deadlines
#include <climits>       // LONG_MAX, the semaphore's ceiling
#include <system_error>  // std::system_error from the constructor

#include "queue/os/win32api.h"
#include "queue/osapi.h"

// The kernel keeps the count; a wait longer than the kernel's longest finite
// time-out is made of several.
class ossemaphore {
public:
    // A semaphore with no permits. Raises std::system_error when the operating
    // system refuses one. Not thread-safe (construction).
    ossemaphore() {
        handle = mtqueue_detail::win32::CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
        if (handle == nullptr)
            throw std::system_error(static_cast<int>(mtqueue_detail::win32::GetLastError()),
                                    std::system_category(), "ossemaphore: CreateSemaphoreA");
    }

    // A semaphore is identified by where it lives; a copy would not be the same one.
    ossemaphore(const ossemaphore&) = delete;
    ossemaphore& operator=(const ossemaphore&) = delete;

    // Closes the semaphore. No thread may be waiting on it. Not thread-safe.
    ~ossemaphore() { mtqueue_detail::win32::CloseHandle(handle); }

    // Adds n (> 0) permits, waking up to n sleepers. Aborts if the operating
    // system refuses. Thread-safe.
    void post(int n) {
        if (!mtqueue_detail::win32::ReleaseSemaphore(handle, n, nullptr))
            fail("ReleaseSemaphore failed");
    }

    // Takes a permit, sleeping without time-out until there is one. Aborts if
    // the wait fails. Thread-safe.
    void wait() {
        if (mtqueue_detail::win32::WaitForSingleObject(handle, mtqueue_detail::win32::infinite) !=
            mtqueue_detail::win32::waitObject0)
            fail("WaitForSingleObject failed");
    }

    // Takes a permit if there is one: true if it did, false at once
    // otherwise. Aborts if the operating system refuses. Thread-safe.
    bool tryWait() { return waitSlice(0); }

    // Takes a permit if one comes by deadline: true if it did, false once the
    // deadline has passed. Aborts if the wait fails. Thread-safe.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto left = mtqueue_detail::timeLeft(deadline);
            // Whole milliseconds, rounded up so as not to wake early, and
            // below INFINITE; a longer wait is made of several.
            const long long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            const mtqueue_detail::win32::DWORD slice =
                ms >= static_cast<long long>(mtqueue_detail::win32::infinite)
                    ? mtqueue_detail::win32::infinite - 1
                    : static_cast<mtqueue_detail::win32::DWORD>(ms);
            if (waitSlice(slice))
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
        }
    }

private:
    [[noreturn]] static void fail(const char* what) noexcept {
        mtqueue_detail::osfailure("ossemaphore", what, "losing a wake-up");
    }

    // One wait of at most ms milliseconds: true if it took a permit.
    bool waitSlice(mtqueue_detail::win32::DWORD ms) {
        const mtqueue_detail::win32::DWORD result = mtqueue_detail::win32::WaitForSingleObject(handle, ms);
        if (result == mtqueue_detail::win32::waitObject0)
            return true;
        if (result != mtqueue_detail::win32::waitTimeout)
            fail("WaitForSingleObject failed");
        return false;
    }

    mtqueue_detail::win32::HANDLE handle;
};
