// conq::bounded_queue<T> and conq::unbounded_queue<T>: the interface of the
// proposed standard concurrent queue (P0260's bounded_queue: push, pop,
// try_push, try_pop, emplace, try_emplace, close, is_closed, conqueue_status),
// over a waitqueue, for programs written against it today.
// The asynchronous members (async_push, async_emplace, async_pop, senders) are left out: they come with the
// coroutine waits.
#pragma once

#include <atomic>     // is_closed and close in the one order of operations
#include <chrono>     // no deadline: time_point::max()
#include <climits>    // INT_MAX, the most values a waitqueue counts
#include <cstddef>    // std::size_t
#include <exception>  // std::exception, the fallback bad_expected_access's base
#include <new>        // std::bad_alloc, raised where the library raises its char* text
#include <optional>
#include <stdexcept>  // std::length_error
#include <type_traits>
#include <utility>  // std::in_place, std::forward, std::move
#if __has_include(<version>)
#include <version>  // __cpp_lib_expected, __cpp_lib_concepts
#endif
#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
#define MTQUEUE_STD_EXPECTED 1
#endif
#if defined(__cpp_concepts) && __cpp_concepts >= 201907L && defined(__cpp_lib_concepts)
#include <concepts>
#define MTQUEUE_CONQ_CONCEPTS 1
#endif

#include "queue/blockstore.h"
#include "queue/stoptoken.h"
#include "queue/waitlock.h"
#include "queue/waitqueue.h"

namespace conq {

// What a try_ operation found. success: it pushed or popped; empty, full: it
// would have had to wait for a value or for room; closed: the queue is closed
// (for a pop, closed and empty); busy: the queue's lock was held, and it
// tried nothing; busy_async: kept for the asynchronous members, never given
// here.
enum class conqueue_status { success, empty, full, closed, busy, busy_async };

#if defined(MTQUEUE_STD_EXPECTED)
// The standard's own where the library has it (C++23).
template <class T, class E>
using expected = std::expected<T, E>;
template <class E>
using bad_expected_access = std::bad_expected_access<E>;
using std::unexpect;
using std::unexpect_t;
#else
// Before C++23: a small expected with the members the standard's has for
// reading a result (has_value, operator bool, value, operator*, operator->,
// error), made from std::in_place or unexpect and their arguments, copied,
// moved and assigned as T is.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// What value() raises on a result that holds an error.
template <class E>
class bad_expected_access : public std::exception {
public:
    explicit bad_expected_access(E e) : err(std::move(e)) {}
    const char* what() const noexcept override {
        return "conq::expected::value(): the result holds an error";
    }
    const E& error() const noexcept { return err; }

private:
    E err;
};

template <class T, class E>
class expected {
    static_assert(std::is_nothrow_move_constructible<E>::value,
                  "conq::expected<T, E>: E must move without raising (conqueue_status does), so that an "
                  "assignment that raises keeps the old error");

public:
    using value_type = T;
    using error_type = E;

    template <class... A>
    explicit expected(std::in_place_t, A&&... a) : val(std::forward<A>(a)...), ok(true) {}
    template <class... A>
    explicit expected(unexpect_t, A&&... a) : err(std::forward<A>(a)...), ok(false) {}
    // Copied or moved as T is (a copy of a move-only T does not compile).
    expected(const expected& other) : ok(other.ok) { make(other); }
    expected(expected&& other) noexcept(std::is_nothrow_move_constructible<T>::value) : ok(other.ok) {
        make(std::move(other));
    }
    // A value over a value, or an error over an error, is assigned; else the
    // old one is destroyed and the new one made, and if making a value
    // raises, the old error is put back.
    expected& operator=(const expected& other) { return assign(other); }
    expected& operator=(expected&& other) noexcept(
        std::is_nothrow_move_constructible<T>::value&& std::is_nothrow_move_assignable<T>::value) {
        return assign(std::move(other));
    }
    ~expected() { destroy(); }

    bool has_value() const noexcept { return ok; }
    explicit operator bool() const noexcept { return ok; }

    // The value; raises bad_expected_access<E> holding the error when there is none.
    T& value() & { return check(), val; }
    const T& value() const& { return check(), val; }
    T&& value() && { return check(), std::move(val); }

    // The value, which must be there (not checked).
    T& operator*() & noexcept { return val; }
    const T& operator*() const& noexcept { return val; }
    T&& operator*() && noexcept { return std::move(val); }
    T* operator->() noexcept { return &val; }
    const T* operator->() const noexcept { return &val; }

    // The error, which must be there (not checked).
    const E& error() const& noexcept { return err; }
    E& error() & noexcept { return err; }

private:
    void check() const {
        if (!ok)
            throw bad_expected_access<E>(err);
    }

    // Makes this one's member (ok says which) from other's, copied or moved.
    template <class Other>
    void make(Other&& other) {
        if (ok)
            ::new (static_cast<void*>(&val)) T(std::forward<Other>(other).val);
        else
            ::new (static_cast<void*>(&err)) E(std::forward<Other>(other).err);
    }

    void destroy() noexcept {
        if (ok)
            val.~T();
        else
            err.~E();
    }

    template <class Other>
    expected& assign(Other&& other) {
        if (ok && other.ok) {
            val = std::forward<Other>(other).val;
        } else if (!ok && !other.ok) {
            err = std::forward<Other>(other).err;
        } else if (ok) {
            val.~T();
            ::new (static_cast<void*>(&err)) E(std::forward<Other>(other).err);
            ok = false;
        } else {
            E saved(std::move(err));
            err.~E();
            try {
                ::new (static_cast<void*>(&val)) T(std::forward<Other>(other).val);
            } catch (...) {
                ::new (static_cast<void*>(&err)) E(std::move(saved));
                throw;
            }
            ok = true;
        }
        return *this;
    }

    union {
        T val;
        E err;
    };
    bool ok;
};
#endif

}  // namespace conq

namespace mtqueue_detail {

// The members both queues share, over a waitqueue<T, Lock> that the face
// owns alone.
//
// Guarantees, as the proposed standard words them, and where they differ:
// - Order: every operation on one queue takes its one lock, so the
//   operations on a queue fall in one total order that agrees with each
//   thread's order and with happens-before; is_closed, which reads the closed
//   flag outside the lock, does so sequentially consistent, and close ends
//   with a sequentially consistent read-modify-write of the same flag, so
//   that is_closed takes its place in one order across queues too (two
//   threads that each close one queue and then ask whether the other's is
//   closed cannot both be told no). Each queue's own flag: nothing is shared
//   between queues.
// - push, emplace and pop wait; try_push, try_emplace and try_pop never do,
//   not even for the lock: busy says it was held. While producers wait in
//   line for room, the room that comes back is kept for them, so try_push
//   gives full, as it does on a full queue; a waiting push is never overtaken.
// - A value constructed in place (emplace, try_emplace) is made in its slot:
//   no temporary, no move. pop moves a value once, into the optional it
//   returns, try_pop once, into the result; a T whose move may raise and that
//   can be copied is copied out instead.
// - Exceptions: what T raises goes on and nothing is queued; where the paper
//   removes a value whose move out raises, this queue keeps it queued, as the
//   move left it (or whole, when it was copied), for the next pop.
// - No memory: std::bad_alloc (the library's own queues raise a char* text).
// - Not movable and not copyable; destroying it while a thread still calls it
//   is not supported (not checked): close it, and let every thread return.
// - Re-entry: T's operations run under the queue's lock and must not call the
//   same queue (not checked).
template <typename T, typename Lock>
class standardface {
    using conqueue_status = conq::conqueue_status;
    using found = mtqueue_detail::found;
    using owedposts = mtqueue_detail::owedposts;

public:
    using value_type = T;

    standardface(const standardface&) = delete;
    standardface& operator=(const standardface&) = delete;

    // Whether close has been called. Never waits, takes no lock. Thread-safe.
    bool is_closed() const noexcept { return core().closedInOrder(); }

    // Closes the queue: later pushes give false (or closed), waiting ones wake
    // and give false, and pops still take what is queued, then give nothing.
    // Every call does so, the second too. Takes the lock. Thread-safe.
    void close() noexcept {
        queue.close();
        core().orderClose();
    }

    // Appends v (copied or moved), waiting while there is no room; false, v
    // untouched, when the queue is or becomes closed first. Raises what T's
    // construction raises, with nothing queued. Thread-safe.
    bool push(const T& v) { return emplace(v); }
    bool push(T&& v) { return emplace(std::move(v)); }

    // As push, with the value constructed in its slot from args. Thread-safe.
    template <typename... A>
    bool emplace(A&&... args) {
        return outOfMemoryAsBadAlloc([&] {
            return queue.waitEnQ(std::chrono::steady_clock::time_point::max(), stoptoken(), std::in_place,
                                 std::forward<A>(args)...) == queuestatus::done;
        });
    }

    // Appends v if it can without waiting: success; full when there is no
    // room, or producers wait in line for it; closed; busy when the lock is
    // held. v untouched unless success. Thread-safe.
    conqueue_status try_push(const T& v) { return try_emplace(v); }
    conqueue_status try_push(T&& v) { return try_emplace(std::move(v)); }

    // As try_push, with the value constructed in its slot from args; args
    // untouched unless success. Thread-safe.
    template <typename... A>
    conqueue_status try_emplace(A&&... args) {
        return outOfMemoryAsBadAlloc([&] { return statusOf(tryEmplaceIfFree(std::forward<A>(args)...)); });
    }

    // Waits until a value can be taken, and returns it; returns no value once
    // the queue is closed and empty. If moving (or copying) the value out
    // raises, the value stays queued and the error goes on. Thread-safe.
    std::optional<T> pop() { return queue.waitDeQ(); }

    // Takes the oldest value if it can without waiting; else the result holds
    // empty, closed (closed and empty) or busy (the lock was held). If moving
    // (or copying) the value out raises, the value stays queued and the error
    // goes on. Thread-safe.
    conq::expected<T, conq::conqueue_status> try_pop() {
        using result = conq::expected<T, conq::conqueue_status>;
        return queue.protocol().takeAsIfFree(
            [](auto&& v) { return result(std::in_place, std::forward<decltype(v)>(v)); },
            [](std::optional<queuestatus> why) { return result(conq::unexpect, statusOf(why)); });
    }

protected:
    explicit standardface(int capacity) : queue(capacity) {}
    ~standardface() = default;

    waitqueue<T, Lock> queue;

    mtqueue_detail::waitcore<T, Lock>& core() noexcept { return queue.protocol(); }
    const mtqueue_detail::waitcore<T, Lock>& core() const noexcept { return queue.protocol(); }

    // The try of try_emplace: nullopt, nothing tried, when the lock is held;
    // else done, closed, or full (no room, or producers wait in line for it,
    // as for tryEnQ).
    template <typename... A>
    std::optional<queuestatus> tryEmplaceIfFree(A&&... args) {
        const std::optional<found> result = core().onceIfFree([&](owedposts& owed) {
            return core().emplace(owed, core().roomForNewcomer(), std::forward<A>(args)...);
        });
        if (!result)
            return std::nullopt;
        return *result == found::done     ? queuestatus::done
               : *result == found::closed ? queuestatus::closed
                                          : queuestatus::full;
    }

    // The library raises a char* text when it finds no memory; the standard's
    // interface raises std::bad_alloc.
    template <typename Operation>
    static auto outOfMemoryAsBadAlloc(Operation operation) -> decltype(operation()) {
        try {
            return operation();
        } catch (char* text) {
            if (text == blockstore<T>::allocFailureText())
                throw std::bad_alloc();
            throw;
        }
    }

private:
    static conqueue_status statusOf(queuestatus status) noexcept {
        switch (status) {
            case queuestatus::done: return conqueue_status::success;
            case queuestatus::full: return conqueue_status::full;
            case queuestatus::closed: return conqueue_status::closed;
            default: return conqueue_status::empty;
        }
    }
    static conqueue_status statusOf(std::optional<queuestatus> status) noexcept {
        return status ? statusOf(*status) : conqueue_status::busy;
    }
};

// A size as waitqueue counts it: the adapters take std::size_t and refuse
// what an int cannot hold.
inline int queueSize(std::size_t n, const char* what) {
    if (n > static_cast<std::size_t>(INT_MAX))
        throw std::length_error(what);
    return static_cast<int>(n);
}

}  // namespace mtqueue_detail

namespace conq {

// A queue that holds at most max_elems values, whose storage is all made by
// the constructor: no push allocates (T itself may). Lock is the queue's
// lock, waitlock (queue/waitlock.h) unless another Lockable type is named;
// the proposed standard's second parameter is an allocator instead.
template <class T, class Lock = waitlock>
class bounded_queue : public mtqueue_detail::standardface<T, Lock> {
public:
    // Raises std::invalid_argument when max_elems is 0, std::length_error
    // when it is above INT_MAX (the most a waitqueue counts), std::bad_alloc
    // when the storage cannot be had, std::system_error when an
    // operating-system object cannot be made. Not thread-safe (construction).
    explicit bounded_queue(std::size_t max_elems)
        : mtqueue_detail::standardface<T, Lock>(
              mtqueue_detail::queueSize(max_elems, "conq::bounded_queue: max_elems is above INT_MAX")) {
        this->outOfMemoryAsBadAlloc([this] { this->queue.reserve(this->queue.capacity()); });
    }
};

// A queue with no bound but INT_MAX values (the most a waitqueue counts; a
// push waits there), whose storage grows as it fills: a push allocates only
// when the last block is full and no free one is left. Allocates nothing
// when made. Lock as for bounded_queue.
template <class T, class Lock = waitlock>
class unbounded_queue : public mtqueue_detail::standardface<T, Lock> {
public:
    // Raises std::system_error when an operating-system object cannot be
    // made. Not thread-safe (construction).
    unbounded_queue() : mtqueue_detail::standardface<T, Lock>(INT_MAX) {}
};

#if defined(MTQUEUE_CONQ_CONCEPTS)
// The proposed standard's concepts, for C++20 and later. A basic concurrent
// queue of values of type T (or T&&, const T&: what is pushed) can be
// closed, pushed to and popped from, waiting as needed.
template <class T, class Q>
concept basic_concurrent_queue =
    std::move_constructible<std::remove_cvref_t<T>> && std::same_as < std::decay_t<T>,
typename Q::value_type > &&requires(Q q, T&& t) {
    { q.is_closed() }
    noexcept->std::same_as<bool>;
    { q.close() }
    noexcept->std::same_as<void>;
    { q.push(std::forward<T>(t)) } -> std::same_as<bool>;
    { q.pop() } -> std::same_as<std::optional<typename Q::value_type>>;
};

// A concurrent queue also tries, never waiting.
template <class T, class Q>
concept concurrent_queue = basic_concurrent_queue<T, Q> && requires(Q q, T&& t) {
    { q.try_push(std::forward<T>(t)) } -> std::same_as<conqueue_status>;
    { q.try_pop() } -> std::same_as<expected<typename Q::value_type, conqueue_status>>;
};
#endif

}  // namespace conq
