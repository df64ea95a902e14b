// stopsource and stoptoken: a request to stop, made once by any thread and
// seen by every thread that holds a token of the same source, in the shape of
// C++20's std::stop_source and std::stop_token, for C++17. Waits that are
// given a token end when a stop is requested.
#pragma once

#include <atomic>
#include <condition_variable>  // a callback's removal waits for its run to end
#include <mutex>
#include <new>          // std::nothrow: a source without memory raises std::bad_alloc only
#include <thread>       // the requester's id: a callback run on it is not waited for
#include <type_traits>  // acceptedToken
#include <utility>      // std::exchange
#if __cplusplus >= 202002L && __has_include(<stop_token>)
#include <stop_token>
#endif
#if defined(__cpp_lib_jthread)
// Waits accept C++20's std::stop_token beside stoptoken.
#define MTQUEUE_STD_STOP_TOKEN 1
#endif

class stoptoken;

namespace mtqueue_detail {

class stopcallback;

// Memory order, each atomic with what it pairs with:
// - stop: the acq_rel exchange of request() pairs with the acquire load of
//   requested(), so a stop_requested() that returns true synchronizes with
//   the request: its caller sees what the requester wrote before it asked,
//   as with std::stop_token.
// - owners: addOwner is relaxed, since a new owner is made from one that
//   keeps the state alive meanwhile; release's acq_rel decrement pairs with
//   the other owners' decrements, so the last one's delete comes after every
//   other owner's last use.
// - sources: release's acq_rel decrement pairs with the acquire load of
//   possible(), which sees the last source gone only after its last request.
// - The callbacks' list, running and requester are read and written under
//   guard only.

// What a source and its tokens share: the request, and the callbacks to run
// when it is made. Counted: the last owner frees it.
class stopstate {
public:
    void addOwner(bool isSource) noexcept {
        owners.fetch_add(1, std::memory_order_relaxed);
        if (isSource)
            sources.fetch_add(1, std::memory_order_relaxed);
    }
    // Frees the state when this was its last owner.
    static void release(stopstate* s, bool isSource) noexcept {
        if (s == nullptr)
            return;
        if (isSource)
            s->sources.fetch_sub(1, std::memory_order_acq_rel);
        if (s->owners.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete s;
    }

    bool requested() const noexcept { return stop.load(std::memory_order_acquire); }
    bool possible() const noexcept { return requested() || sources.load(std::memory_order_acquire) > 0; }

    // Makes the request and runs every callback registered, each once, on
    // this thread, outside the state's mutex. True for the call that made it.
    bool request() noexcept;

private:
    friend class stopcallback;

    std::atomic<int> owners{1};
    std::atomic<int> sources{1};
    std::atomic<bool> stop{false};
    std::mutex guard;                   // the callbacks' list and the run in progress
    std::condition_variable ran;        // a run has ended
    stopcallback* callbacks = nullptr;  // registered and not yet run
    stopcallback* running = nullptr;    // being run now by the requester
    std::thread::id requester;
};

// A function run once when a stop is requested of a token's source: at once,
// on the registering thread, if it already was; else on the thread that
// requests it. Once the destructor returns, the function is not running and
// never will: a destructor that meets it running on another thread waits for
// it to end. The function must not raise, nor destroy this callback.
class stopcallback {
public:
    using function = void (*)(void*) noexcept;

    stopcallback(const stoptoken& token, function f, void* argument) noexcept;
    stopcallback(const stopcallback&) = delete;
    stopcallback& operator=(const stopcallback&) = delete;
    ~stopcallback();

private:
    friend class stopstate;

    stopstate* state = nullptr;  // null: never registered (it ran at once, or no state)
    bool linked = false;         // in the state's list, under its guard
    function run;
    void* arg;
    stopcallback* next = nullptr;
    stopcallback* prev = nullptr;
};

}  // namespace mtqueue_detail

// A token that sees whether a stop was requested of its source. Copies see the
// same request. Thread-safe: any number of threads may hold and ask copies.
class stoptoken {
public:
    // A token that is never stopped: stop_possible() is false.
    stoptoken() noexcept = default;
    stoptoken(const stoptoken& other) noexcept : state(other.state) {
        if (state != nullptr)
            state->addOwner(false);
    }
    stoptoken(stoptoken&& other) noexcept : state(std::exchange(other.state, nullptr)) {}
    stoptoken& operator=(stoptoken other) noexcept {
        std::swap(state, other.state);
        return *this;
    }
    ~stoptoken() { mtqueue_detail::stopstate::release(state, false); }

    // Whether a stop has been requested. A true result synchronizes with the
    // request: what the requesting thread wrote before request_stop() is
    // seen. Thread-safe.
    bool stop_requested() const noexcept { return state != nullptr && state->requested(); }

    // Whether a stop can still come: it was requested, or a source of it is
    // alive. Thread-safe.
    bool stop_possible() const noexcept { return state != nullptr && state->possible(); }

private:
    friend class stopsource;
    friend class mtqueue_detail::stopcallback;
    explicit stoptoken(mtqueue_detail::stopstate* s) noexcept : state(s) { state->addOwner(false); }

    mtqueue_detail::stopstate* state = nullptr;
};

// The side that requests the stop. Copies share the request. Thread-safe.
class stopsource {
public:
    // A source of its own. Raises std::bad_alloc when there is no memory.
    stopsource() : state(new mtqueue_detail::stopstate) {}
    stopsource(const stopsource& other) noexcept : state(other.state) { state->addOwner(true); }
    stopsource& operator=(const stopsource& other) noexcept {
        if (other.state != state) {
            other.state->addOwner(true);
            mtqueue_detail::stopstate::release(std::exchange(state, other.state), true);
        }
        return *this;
    }
    ~stopsource() { mtqueue_detail::stopstate::release(state, true); }

    // A token of this source. Thread-safe.
    stoptoken get_token() const noexcept { return stoptoken(state); }

    // Requests the stop: every wait that holds a token of this source ends
    // (those that can take or put at once do so first). True for the call
    // that made the request, false for every later one. Thread-safe.
    bool request_stop() noexcept { return state->request(); }

    // Whether a stop has been requested. Thread-safe.
    bool stop_requested() const noexcept { return state->requested(); }

private:
    mtqueue_detail::stopstate* state;
};

namespace mtqueue_detail {

inline bool stopstate::request() noexcept {
    if (stop.exchange(true, std::memory_order_acq_rel))
        return false;
    std::unique_lock<std::mutex> hold(guard);
    requester = std::this_thread::get_id();
    while (callbacks != nullptr) {
        stopcallback* const c = callbacks;
        callbacks = c->next;
        if (callbacks != nullptr)
            callbacks->prev = nullptr;
        c->linked = false;
        running = c;
        hold.unlock();
        c->run(c->arg);
        hold.lock();
        running = nullptr;
        ran.notify_all();
    }
    return true;
}

inline stopcallback::stopcallback(const stoptoken& token, function f, void* argument) noexcept
    : run(f), arg(argument) {
    stopstate* const s = token.state;
    if (s == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(s->guard);
        if (!s->requested()) {
            next = s->callbacks;
            if (next != nullptr)
                next->prev = this;
            s->callbacks = this;
            s->addOwner(false);  // the state outlives a registered callback
            state = s;
            linked = true;
            return;
        }
    }
    run(arg);
}

inline stopcallback::~stopcallback() {
    if (state == nullptr)
        return;
    {
        std::unique_lock<std::mutex> hold(state->guard);
        if (linked) {
            (prev != nullptr ? prev->next : state->callbacks) = next;
            if (next != nullptr)
                next->prev = prev;
        } else if (state->requester != std::this_thread::get_id()) {
            state->ran.wait(hold, [&] { return state->running != this; });
        }
    }
    stopstate::release(state, false);
}

// Whether the waits accept Token as a stop token: stoptoken, and, built as
// C++20, std::stop_token. A specialization a kind, so that a template
// constrained by it reads the same in C++17 and C++20 translation units.
template <typename Token>
struct acceptedToken : std::false_type {};
template <>
struct acceptedToken<stoptoken> : std::true_type {};
#if defined(MTQUEUE_STD_STOP_TOKEN)
template <>
struct acceptedToken<std::stop_token> : std::true_type {};
#endif

// A wait given no token: never stopped, and nothing to register.
struct nostop {
    static constexpr bool stop_requested() noexcept { return false; }
    static constexpr bool stop_possible() noexcept { return false; }
};

// While it lives, f(arg) runs once when a stop is requested of the token's
// source (at once if it already was); once it is destroyed, f is not
// running and never will. One for each kind of token a wait accepts.
template <typename Token>
class stopregistration;

template <>
class stopregistration<stoptoken> {
public:
    stopregistration(const stoptoken& token, stopcallback::function f, void* arg) noexcept
        : callback(token, f, arg) {}

private:
    stopcallback callback;
};

template <>
class stopregistration<nostop> {
public:
    stopregistration(const nostop&, stopcallback::function, void*) noexcept {}
};

#if defined(MTQUEUE_STD_STOP_TOKEN)
template <>
class stopregistration<std::stop_token> {
public:
    stopregistration(const std::stop_token& token, stopcallback::function f, void* arg) noexcept
        : callback(token, invoke{f, arg}) {}

private:
    struct invoke {
        stopcallback::function f;
        void* arg;
        void operator()() const noexcept { f(arg); }
    };
    std::stop_callback<invoke> callback;
};
#endif

}  // namespace mtqueue_detail
