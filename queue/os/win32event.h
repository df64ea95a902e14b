// osevent on Windows: a manual-reset event object. Included by
// queue/osevent.h, which states what every platform's event promises.
#pragma once

#include <system_error>  // std::system_error from the constructor

#include "queue/os/win32api.h"
#include "queue/osapi.h"

// A manual-reset event stays signalled once set, for every wait, until it is
// reset: the flag itself, with no count to drain.
class osevent {
public:
    // A clear event. Raises std::system_error when the operating system
    // refuses one. Not thread-safe (construction).
    osevent() : object(mtqueue_detail::win32::CreateEventA(nullptr, 1, 0, nullptr)) {
        if (object == nullptr)
            throw std::system_error(static_cast<int>(mtqueue_detail::win32::GetLastError()),
                                    std::system_category(), "osevent: CreateEventA");
    }

    // An event is identified by its handle; a copy would not be the same one.
    osevent(const osevent&) = delete;
    osevent& operator=(const osevent&) = delete;

    // Closes the handle. Not thread-safe.
    ~osevent() { mtqueue_detail::win32::CloseHandle(object); }

    // Sets the event: signalled until cleared. Aborts if the operating system
    // refuses. Thread-safe.
    void set() noexcept {
        if (!mtqueue_detail::win32::SetEvent(object))
            mtqueue_detail::osfailure("osevent", "SetEvent failed", "losing a notice");
    }

    // Clears the event: not signalled until set again. Aborts if the
    // operating system refuses. Thread-safe.
    void clear() noexcept {
        if (!mtqueue_detail::win32::ResetEvent(object))
            mtqueue_detail::osfailure("osevent", "ResetEvent failed", "leaving a notice set");
    }

    // The handle to wait on (WaitForSingleObject, WaitForMultipleObjects): a
    // HANDLE, void* as in <windows.h>. Thread-safe.
    void* handle() const noexcept { return object; }

private:
    mtqueue_detail::win32::HANDLE const object;
};
