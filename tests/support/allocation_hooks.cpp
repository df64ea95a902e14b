#include "support/allocation_hooks.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> allocations{0};
std::atomic<long> releases{0};
std::atomic<bool> failNothrow{false};

void* allocate(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr)
        allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr)
        return;
    releases.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

void* allocateOrThrow(std::size_t size) {
    void* p = allocate(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* allocateOrNull(std::size_t size) noexcept {
    if (failNothrow.load(std::memory_order_relaxed))
        return nullptr;
    return allocate(size);
}

}  // namespace

namespace testing_support {

long allocationCount() noexcept { return allocations.load(); }
long releaseCount() noexcept { return releases.load(); }

nothrowAllocationFailure::nothrowAllocationFailure() noexcept { failNothrow.store(true); }
nothrowAllocationFailure::~nothrowAllocationFailure() { failNothrow.store(false); }

}  // namespace testing_support

// The replaceable global allocation functions (the aligned forms keep their
// defaults, which no tested type needs).
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
