// oslock on Windows: a kernel mutex object that remembers its owner. Included
// by queue/oslock.h, which states what every platform's lock promises.
#pragma once

#include <atomic>        // the owner's thread id
#include <system_error>  // std::system_error from the constructor

#include "queue/os/win32api.h"
#include "queue/osapi.h"

// A kernel mutex lets its owner in again; this lock does not: it keeps the
// holder's thread id and aborts when that thread asks again.
class oslock {
public:
    // Creates the lock, not owned by anyone. Raises std::system_error when the
    // operating system refuses one. Not thread-safe (construction).
    oslock() {
        handle = mtqueue_detail::win32::CreateMutexA(nullptr, 0, nullptr);
        if (handle == nullptr)
            throw std::system_error(static_cast<int>(mtqueue_detail::win32::GetLastError()),
                                    std::system_category(), "oslock: CreateMutexA");
    }

    // A lock is identified by where it lives; a copy or a move would not be the same lock.
    oslock(const oslock&) = delete;
    oslock& operator=(const oslock&) = delete;

    // Closes the lock. It must not be held by anyone. Not thread-safe.
    ~oslock() { mtqueue_detail::win32::CloseHandle(handle); }

    // Waits, without time-out, until the calling thread owns the lock.
    // Aborts the process if the wait fails. Thread-safe.
    void lock() {
        // Only the holder stores its id here, so a thread finds its own id only
        // while it holds the lock.
        if (owner.load(std::memory_order_relaxed) == mtqueue_detail::win32::GetCurrentThreadId())
            fail("taken again by the thread that holds it");
        own(mtqueue_detail::win32::WaitForSingleObject(handle, mtqueue_detail::win32::infinite));
    }

    // Takes the lock if it is free now and returns true; returns false at once
    // when another thread holds it, and when the caller does (where the kernel
    // mutex would let its owner in again). Aborts the process if the wait
    // fails or finds the mutex abandoned. Thread-safe.
    bool try_lock() noexcept {
        if (owner.load(std::memory_order_relaxed) == mtqueue_detail::win32::GetCurrentThreadId())
            return false;
        const mtqueue_detail::win32::DWORD result = mtqueue_detail::win32::WaitForSingleObject(handle, 0);
        if (result == mtqueue_detail::win32::waitTimeout)
            return false;
        own(result);
        return true;
    }

    // Gives up ownership. Aborts the process if the release fails. Thread-safe
    // for the owning thread.
    void unlock() {
        // Forgotten before the release: once released, a new owner may store its id.
        owner.store(0, std::memory_order_relaxed);
        if (!mtqueue_detail::win32::ReleaseMutex(handle))
            fail("ReleaseMutex failed");
    }

private:
    // After a wait that gave the mutex, the caller owns it; any other result stops the process.
    void own(mtqueue_detail::win32::DWORD result) noexcept {
        // WAIT_ABANDONED also grants ownership, but of a mutex whose previous
        // owner died inside a critical section: the guarded data may be torn.
        if (result != mtqueue_detail::win32::waitObject0)
            fail(result == mtqueue_detail::win32::waitAbandoned
                     ? "WaitForSingleObject: mutex abandoned by its owner"
                     : "WaitForSingleObject failed");
        owner.store(mtqueue_detail::win32::GetCurrentThreadId(), std::memory_order_relaxed);
    }

    [[noreturn]] static void fail(const char* what) noexcept {
        mtqueue_detail::osfailure("oslock", what, "running unguarded");
    }

    mtqueue_detail::win32::HANDLE handle;
    std::atomic<mtqueue_detail::win32::DWORD> owner{
        0};  // the holding thread's id; 0 (never a thread id) when free
};
