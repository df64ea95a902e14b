// The library's own Win32 declarations against <windows.h>, included first so
// that its macros are in force when the library's headers are read: the same
// functions declared with other types would not compile, and a value of the
// library's own that differs from the system's fails here.
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <type_traits>

#include "every_header.h"

namespace {

namespace win32 = mtqueue_detail::win32;

TEST(Win32Api, declares_what_windows_h_declares) {
    static_assert(std::is_same_v<win32::DWORD, DWORD>);
    static_assert(std::is_same_v<win32::LONG, LONG>);
    static_assert(std::is_same_v<win32::BOOL, BOOL>);
    static_assert(std::is_same_v<win32::HANDLE, HANDLE>);
    // As the functions take and return them: DWORDs (some of the macros are of other types).
    static_assert(win32::infinite == static_cast<DWORD>(INFINITE));
    static_assert(win32::waitObject0 == static_cast<DWORD>(WAIT_OBJECT_0));
    static_assert(win32::waitAbandoned == static_cast<DWORD>(WAIT_ABANDONED));
    static_assert(win32::waitTimeout == static_cast<DWORD>(WAIT_TIMEOUT));
    // g++ lets two declarations of one C function differ (with a warning
    // that a system header silences), so their types are compared here.
    static_assert(std::is_same_v<decltype(&win32::CreateMutexA), decltype(&::CreateMutexA)>);
    static_assert(std::is_same_v<decltype(&win32::ReleaseMutex), decltype(&::ReleaseMutex)>);
    static_assert(std::is_same_v<decltype(&win32::CreateSemaphoreA), decltype(&::CreateSemaphoreA)>);
    static_assert(std::is_same_v<decltype(&win32::ReleaseSemaphore), decltype(&::ReleaseSemaphore)>);
    static_assert(std::is_same_v<decltype(&win32::CreateEventA), decltype(&::CreateEventA)>);
    static_assert(std::is_same_v<decltype(&win32::SetEvent), decltype(&::SetEvent)>);
    static_assert(std::is_same_v<decltype(&win32::ResetEvent), decltype(&::ResetEvent)>);
    static_assert(std::is_same_v<decltype(&win32::WaitForSingleObject), decltype(&::WaitForSingleObject)>);
    static_assert(std::is_same_v<decltype(&win32::CloseHandle), decltype(&::CloseHandle)>);
    static_assert(std::is_same_v<decltype(&win32::GetCurrentThreadId), decltype(&::GetCurrentThreadId)>);
    static_assert(std::is_same_v<decltype(&win32::GetLastError), decltype(&::GetLastError)>);
    // And they name one function: the one the system's import library binds.
    EXPECT_EQ(&win32::WaitForSingleObject, &::WaitForSingleObject);
    EXPECT_EQ(win32::GetCurrentThreadId(), ::GetCurrentThreadId());
}

}  // namespace
