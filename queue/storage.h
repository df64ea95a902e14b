// What both storages (mtqueue's nodes, waitqueue's blocks) share: raw memory
// for an object at its alignment, got without raising; the one text raised
// when there is none; and the rule by which a value leaves its slot.
#pragma once

#include <cstddef>    // std::max_align_t
#include <exception>  // std::uncaught_exceptions
#include <new>        // std::nothrow, std::align_val_t
#include <type_traits>

namespace mtqueue_detail {

// malloc promises alignof(std::max_align_t) on every runtime; beyond that, the
// aligned allocation functions are asked explicitly.
template <typename Object>
constexpr bool overAligned = alignof(Object) > alignof(std::max_align_t);

// Memory for one Object at its alignment, or null when the allocator has
// none. Raises nothing.
template <typename Object>
void* allocateRaw() noexcept {
    if constexpr (overAligned<Object>)
        return ::operator new (sizeof(Object), std::align_val_t{alignof(Object)}, std::nothrow);
    else
        return ::operator new(sizeof(Object), std::nothrow);
}

// Gives back memory that allocateRaw<Object> returned.
template <typename Object>
void releaseRaw(void* memory) noexcept {
    if constexpr (overAligned<Object>)
        ::operator delete (memory, std::align_val_t{alignof(Object)});
    else
        ::operator delete(memory);
}

// The text both queues raise when no memory can be had, so that a caller of
// either catches one failure. It lives as long as the program and is raised
// as a (non-const) char*, so that raising it allocates nothing; never free it
// or write to it.
inline char* allocFailureText() noexcept {
    static char text[] = "\n  memory alloc failure in mtqueue<T>::enQ\n\n";
    return text;
}

// A value leaves by move when that cannot raise, so that the slot it leaves
// keeps nothing the caller's value owns; otherwise by copy, so that a hand-out
// that raises leaves the queued value whole. A T that cannot be copied leaves
// by move regardless.
template <typename T>
constexpr bool leavesByMove = (std::is_nothrow_move_constructible<T>::value &&
                               std::is_nothrow_move_assignable<T>::value) ||
                              !std::is_copy_constructible<T>::value || !std::is_copy_assignable<T>::value;

template <typename T>
using handedOut = std::conditional_t<leavesByMove<T>, T&&, const T&>;

template <typename T>
handedOut<T> handOut(T& v) noexcept {
    return static_cast<handedOut<T>>(v);
}

// Runs f when the scope it guards is left normally, not by an exception: a
// take that returns its value as it makes it leaves the value only once the
// result exists, and leaves it queued when making the result raised.
template <typename F>
class onNormalExit {
public:
    explicit onNormalExit(F f) noexcept : f(f), exceptionsBefore(std::uncaught_exceptions()) {}
    onNormalExit(const onNormalExit&) = delete;
    onNormalExit& operator=(const onNormalExit&) = delete;
    ~onNormalExit() {
        if (std::uncaught_exceptions() == exceptionsBefore)
            f();
    }

private:
    F f;
    int exceptionsBefore;
};

}  // namespace mtqueue_detail
