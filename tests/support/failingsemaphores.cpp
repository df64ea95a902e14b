// The semaphore failure, put between the library and the operating system.
// The library calls the platform's function from its inline headers, so a
// definition of that function in the test binary comes first; unarmed, it
// passes the call on to the system's own.
#include "support/failingsemaphores.h"

#include <atomic>

#include "queue/osapi.h"

namespace {
std::atomic<bool> armed{false};
std::atomic<int> refusals{0};
#if defined(MTQUEUE_OS_WIN32)
std::atomic<unsigned long> armedBy{0};  // the thread whose semaphores are refused (a DWORD)
#endif

// Not called where no semaphore can be refused (the futex semaphore).
[[maybe_unused]] bool refuse() noexcept {
    if (!armed.load())
        return false;
    ++refusals;
    return true;
}
}  // namespace

#if defined(MTQUEUE_OS_POSIX)
#include <dlfcn.h>  // dlsym(RTLD_NEXT): the system's pthread_cond_init
#include <pthread.h>

#include <cerrno>

extern "C" int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attributes) {
    using function = int (*)(pthread_cond_t*, const pthread_condattr_t*);
    static const function system = reinterpret_cast<function>(dlsym(RTLD_NEXT, "pthread_cond_init"));
    return refuse() ? EAGAIN : system(cond, attributes);
}
#elif defined(MTQUEUE_OS_WIN32)
#include "queue/os/win32api.h"

// The library calls CreateSemaphoreA through the import table's pointer
// (__declspec(dllimport)); defining that pointer here puts this function in
// the system's place. Unarmed, it makes the semaphore with
// CreateSemaphoreExA, the same call with the access CreateSemaphoreA gives,
// which needs neither a lookup nor a function's static: the program's
// winpthreads (mingw-w64's threads, linked in) makes the semaphores of its
// condition variables through the same pointer, also from inside its lock
// for condition variables made on first use, and a static whose making
// another thread had begun was waited for on such a condition variable, so
// that the thread spun for ever on the lock it held itself.
namespace win32 = mtqueue_detail::win32;
extern "C" {
__declspec(dllimport) win32::HANDLE __stdcall CreateSemaphoreExA(_SECURITY_ATTRIBUTES*, win32::LONG, win32::LONG,
                                                                 const char*, win32::DWORD, win32::DWORD);
__declspec(dllimport) void __stdcall SetLastError(win32::DWORD);
}

namespace {
using createSemaphore = win32::HANDLE(__stdcall*)(_SECURITY_ATTRIBUTES*, win32::LONG, win32::LONG,
                                                  const char*);

win32::HANDLE __stdcall refusingCreateSemaphore(_SECURITY_ATTRIBUTES* attributes, win32::LONG initial,
                                                win32::LONG most, const char* name) {
    constexpr win32::DWORD notEnoughMemory = 8;
    constexpr win32::DWORD semaphoreAllAccess = 0x1F0003;  // SEMAPHORE_ALL_ACCESS
    // Only the arming thread's: the condition variables of the program's
    // other threads are made through this pointer too, and one refused there
    // (finishesWithin's wait for the very call under test) left that wait to
    // run out in about one run of the failure tests in ten.
    if (armedBy.load() == win32::GetCurrentThreadId() && refuse()) {
        SetLastError(notEnoughMemory);
        return nullptr;
    }
    return CreateSemaphoreExA(attributes, initial, most, name, 0, semaphoreAllAccess);
}
}  // namespace

#if defined(_WIN64)
extern "C" createSemaphore __imp_CreateSemaphoreA;
createSemaphore __imp_CreateSemaphoreA = refusingCreateSemaphore;
#else
extern "C" createSemaphore importedCreateSemaphore __asm__("__imp__CreateSemaphoreA@16");
createSemaphore importedCreateSemaphore = refusingCreateSemaphore;
#endif
#endif

namespace testing_support {

failingSemaphores::failingSemaphores() noexcept {
    refusals = 0;
#if defined(MTQUEUE_OS_WIN32)
    armedBy = mtqueue_detail::win32::GetCurrentThreadId();
#endif
    armed = true;
}

failingSemaphores::~failingSemaphores() { armed = false; }

int failingSemaphores::refused() noexcept { return refusals.load(); }

}  // namespace testing_support
