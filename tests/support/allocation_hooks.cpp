/*
 * Replaces the global operator new and delete so that allocations are counted and can be made to
 * fail. The throwing forms go through allocateOrThrow and the non-throwing ones through
 * allocateOrNull; both get their memory from allocate, and the deletes hand it back through
 * release. Only allocateOrNull looks at the armed failure, so code using plain new keeps working
 * while it is set. The state is a set of atomics shared by all threads, constant-initialized and
 * so ready for allocations made before main.
 */
#include "support/allocation_hooks.h"

#include <atomic>
#include <cstdlib>
#if defined(_WIN32)
#include <malloc.h>  // _aligned_malloc, _aligned_free
#endif
#include <new>

namespace {

std::atomic<long> allocations{0};
std::atomic<long> releases{0};
std::atomic<long> nothrowAllocations{0};
std::atomic<bool> failNothrow{false};
std::atomic<long> nothrowBeforeFailing{0};  // successes left while failNothrow is set
std::atomic<bool> counting{true};

// Relaxed order is enough, since a counter publishes no other memory.
void count(std::atomic<long>& counter) noexcept {
    if (counting.load(std::memory_order_relaxed))
        counter.fetch_add(1, std::memory_order_relaxed);
}

// Memory from malloc, or for over-aligned types from the platform's aligned
// allocation, which on Windows needs its own release.
void* allocate(std::size_t size, std::align_val_t align = std::align_val_t{0}) noexcept {
    // Zero is no valid alignment, so it marks the plain forms. For aligned_alloc the size is
    // rounded up: 100 bytes at 64 become (100 + 63) / 64 * 64 = 128.
    const std::size_t a = static_cast<std::size_t>(align);
    // malloc(0) may return null, which the callers would take for a failure.
    if (size == 0)
        size = 1;
#if defined(_WIN32)
    void* p = a == 0 ? std::malloc(size) : _aligned_malloc(size, a);
#else
    // aligned_alloc wants a size that is a multiple of the alignment.
    void* p = a == 0 ? std::malloc(size) : std::aligned_alloc(a, (size + a - 1) / a * a);
#endif
    if (p != nullptr)
        count(allocations);
    return p;
}

// aligned must match how the block was obtained, as _aligned_malloc memory may not go to free.
// Elsewhere free takes both kinds.
void release(void* p, [[maybe_unused]] bool aligned = false) noexcept {
    if (p == nullptr)
        return;
    count(releases);
#if defined(_WIN32)
    if (aligned) {
        _aligned_free(p);
        return;
    }
#endif
    std::free(p);
}

void* allocateOrThrow(std::size_t size, std::align_val_t align = std::align_val_t{0}) {
    void* p = allocate(size, align);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* allocateOrNull(std::size_t size, std::align_val_t align = std::align_val_t{0}) noexcept {
    // The budget is used up only while armed. fetch_sub returns the value before the subtraction:
    // from 2, two calls read 2 and 1 and succeed, the third reads 0 and fails, as do later ones.
    if (failNothrow.load(std::memory_order_relaxed) &&
        nothrowBeforeFailing.fetch_sub(1, std::memory_order_relaxed) <= 0)
        return nullptr;
    void* p = allocate(size, align);
    if (p != nullptr)
        count(nothrowAllocations);
    return p;
}

}  // namespace

namespace testing_support {

long allocationCount() noexcept { return allocations.load(); }
long releaseCount() noexcept { return releases.load(); }
long nothrowAllocationCount() noexcept { return nothrowAllocations.load(); }
void countAllocations(bool on) noexcept { counting.store(on); }

nothrowAllocationFailure::nothrowAllocationFailure(long succeeding) noexcept {
    // Set before the flag, or a call in between would draw on the budget left by an earlier
    // instance.
    nothrowBeforeFailing.store(succeeding);
    failNothrow.store(true);
}
nothrowAllocationFailure::~nothrowAllocationFailure() { failNothrow.store(false); }

}  // namespace testing_support

// Every replaceable global allocation function, the aligned forms too: a
// sanitizer runtime that supplies its own would otherwise clash with ours.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateOrNull(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateOrNull(size, a);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
// The aligned forms pass true, because the matching operator new gave allocate a non-zero
// alignment.
void operator delete(void* p, std::align_val_t) noexcept { release(p, true); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p, true); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p, true); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p, true); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p, true); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p, true); }
