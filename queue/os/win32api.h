// The few Win32 functions, types and values that the Windows lock,
// semaphore and event use, declared here so that the library's headers do not bring
// <windows.h> into the program: its min and max macros would break
// std::numeric_limits<int>::max() and std::min in the program's code and in
// the library's, and its thousands of names would collide with the program's.
#pragma once

// The declarations agree with <windows.h> to the type on 32- and 64-bit
// Windows, so that a program may include both, in either order: the same
// C functions declared twice, in another namespace, are the same functions.
// The attributes structure is Win32's own, at global scope as there; the
// library only ever passes nullptr for it.
struct _SECURITY_ATTRIBUTES;

namespace mtqueue_detail {
namespace win32 {

// Windows is LLP64: long is 32 bits on 32- and 64-bit Windows alike, so DWORD
// and LONG are the same types in both, as in <windows.h>.
using DWORD = unsigned long;
using LONG = long;
using BOOL = int;
using HANDLE = void*;

// <windows.h> has these as macros (INFINITE, WAIT_OBJECT_0, WAIT_ABANDONED,
// WAIT_TIMEOUT), so they take other names here.
constexpr DWORD infinite = 0xFFFFFFFF;
constexpr DWORD waitObject0 = 0;
constexpr DWORD waitAbandoned = 0x80;
constexpr DWORD waitTimeout = 0x102;

// WINAPI is __stdcall on 32-bit Windows; 64-bit compilers accept and ignore it.
extern "C" {
__declspec(dllimport) HANDLE __stdcall CreateMutexA(_SECURITY_ATTRIBUTES*, BOOL, const char*);
__declspec(dllimport) BOOL __stdcall ReleaseMutex(HANDLE);
__declspec(dllimport) HANDLE __stdcall CreateSemaphoreA(_SECURITY_ATTRIBUTES*, LONG, LONG, const char*);
__declspec(dllimport) BOOL __stdcall ReleaseSemaphore(HANDLE, LONG, LONG*);
__declspec(dllimport) HANDLE __stdcall CreateEventA(_SECURITY_ATTRIBUTES*, BOOL, BOOL, const char*);
__declspec(dllimport) BOOL __stdcall SetEvent(HANDLE);
__declspec(dllimport) BOOL __stdcall ResetEvent(HANDLE);
__declspec(dllimport) DWORD __stdcall WaitForSingleObject(HANDLE, DWORD);
__declspec(dllimport) BOOL __stdcall CloseHandle(HANDLE);
__declspec(dllimport) DWORD __stdcall GetCurrentThreadId();
__declspec(dllimport) DWORD __stdcall GetLastError();
}

}  // namespace win32
}  // namespace mtqueue_detail
