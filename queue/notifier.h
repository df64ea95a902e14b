// notifier: a queue's descriptor (a handle on Windows) for an event loop,
// readable when values arrive or the queue closes, so that a loop can serve
// a waitqueue beside its sockets without a thread that waits on the queue.
#pragma once

#include <atomic>
#include <thread>  // std::this_thread::yield while a notice is on its way

#include "queue/notifyhook.h"
#include "queue/osevent.h"
#include "queue/waitlock.h"
#include "queue/waitprotocol.h"
#include "queue/waitqueue.h"

// Guarantees:
// - Readiness: the descriptor is set (readable; on Windows, the handle
//   signalled) by every put that finds the queue empty and queues a value
//   (enQ, tryEnQ, waitEnQ, in place or a range of at least one), by every
//   close (close(), and the last producer end's), and by the notifier's own
//   making when the queue holds a value or is closed. On a rendezvous, which
//   queues nothing, a put that begins to wait with its value sets it instead
//   (every such put: an offer is taken by tryDeQ as a value is), and the
//   making when an offer waits. The thread that put
//   or closed sets it just after its hold of the lock, before its call
//   returns. Only clear() clears it, and never once the queue is closed: from
//   close on it stays set.
// - So a loop that, each time the descriptor is readable, calls clear() and
//   then takes with tryDeQ until tryDeQ returns false never leaves a value
//   behind: a value put before its last take was taken (by it or by another
//   consumer), and the first put after that take found the queue empty and
//   sets the descriptor after the clear. When clear() returns true the queue
//   was closed before the takes began, so once they find it empty no value
//   will come: the loop may stop serving the queue. Clearing after the takes
//   instead could undo the set of a put made after the last take, and the
//   value would wait for the next one.
// - Cost: a put that finds the queue non-empty makes no system call for the
//   notifier, nor does any put on a queue with none; a take never makes one.
//   A put that finds the queue empty makes one write (SetEvent on Windows);
//   clear() makes one read, and a second call to set the descriptor again
//   once the queue is closed.
// - One notifier at a time per queue; its loop's thread or any other may
//   clear it. The queue must outlive it (not checked). Its destructor
//   detaches it in a hold of the queue's lock and waits for a set already on
//   its way from a producer, then closes the descriptor: a loop must not wait
//   on it after that (epoll forgets a closed descriptor by itself, unless it
//   was duplicated; poll reports POLLNVAL).
// - The descriptor is close-on-exec and non-blocking; read from it only
//   through clear(). On Unix systems other than Linux it is the reading end
//   of a pipe, whose two ends are made close-on-exec just after pipe(): a
//   program that forks and execs on another thread at that moment may pass
//   them on.
// - Exceptions: making one raises std::system_error when the operating system
//   gives no descriptor (no descriptor left: EMFILE or ENFILE),
//   std::logic_error when the queue has a notifier already, or what the
//   lock's lock() raised; the queue is left as it was. clear() and fd() do
//   not raise; a set or clear that the kernel refuses aborts the process
//   (queue/osevent.h).
template <typename T, typename Lock = waitlock>
class notifier final : private mtqueue_detail::notifyhook {
public:
    // The notifier of q, set at once when q holds a value or is closed.
    // Raises as the class comment says. Takes the lock. Thread-safe.
    explicit notifier(waitqueue<T, Lock>& q) : core(&q.protocol()) { core->attachNotifier(*this); }

    // The queue's hook points here, and a loop waits on this descriptor.
    notifier(const notifier&) = delete;
    notifier& operator=(const notifier&) = delete;

    // Detaches from the queue, waits for a set on its way, and closes the
    // descriptor. Takes the lock; a lock() that raises ends the process. Not
    // thread-safe: no other thread may use this notifier then.
    ~notifier() {
        core->detachNotifier();
        while (onTheirWay.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }

#if defined(MTQUEUE_OS_WIN32)
    // The event object's handle (a HANDLE), for WaitForSingleObject or
    // WaitForMultipleObjects: signalled while set. Thread-safe.
    void* handle() const noexcept { return event.handle(); }
#else
    // The descriptor, for poll, epoll or select: readable while set.
    // Thread-safe.
    int fd() const noexcept { return event.fd(); }
#endif

    // Clears the descriptor, unless the queue is closed, and returns whether
    // it is closed: true means no value comes after those queued now. Call it
    // before the takes it is for, never after them (the class comment). Takes
    // no lock. Thread-safe.
    bool clear() noexcept {
        event.clear();
        // After the clear: a close whose set the clear undid stored the flag
        // before that set, and the kernel's lock on the object orders the set
        // before the clear and the clear before this load, which sees the
        // flag. A close whose set comes later leaves the descriptor set.
        if (!core->closed())
            return false;
        event.set();
        return true;
    }

private:
    // The hook's notice: the descriptor set; the hook is not touched after
    // the count is taken off.
    void give() noexcept override {
        event.set();
        onTheirWay.fetch_sub(1, std::memory_order_release);
    }

    mtqueue_detail::waitcore<T, Lock>* const core;
    osevent event;
};
