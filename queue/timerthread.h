// The deadlines of waits without a thread (queue/asyncwait.h): one thread for
// the whole process, started the first time a timed wait needs it, that runs
// each entry's function once its deadline has come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mtqueue_detail {

// An entry of the timer: a deadline and the function to run then. It lives
// in its wait's record, so adding one allocates nothing. Its links are the
// timer's, read and written under its mutex only.
struct timedentry {
    timedentry() = default;
    // The timer's list holds its address.
    timedentry(const timedentry&) = delete;
    timedentry& operator=(const timedentry&) = delete;

    std::chrono::steady_clock::time_point deadline;
    void (*fire)(timedentry&) noexcept = nullptr;
    timedentry* next = nullptr;
    timedentry* prev = nullptr;
    bool linked = false;
};

// Guarantees:
// - Each entry added runs its fire at most once, on the timer's thread, no
//   earlier than its deadline on steady_clock, outside the timer's mutex; an
//   entry cancelled first never runs.
// - Once cancel has returned, the timer does not touch the entry again, and
//   its fire is not running on another thread (cancel waits for a run in
//   progress, unless it is called from that run, as a completion that the
//   run resumes inline does).
// - Cost: the thread is made on the first add in the process and lives until
//   the process exits (its static's destructor stops and joins it; entries
//   still there then do not run). Entries are kept in deadline order: add
//   walks from the latest, so deadlines that come in order cost one step and
//   others up to one step an entry; cancel and a run cost one step.
// - fire runs on the timer's thread: one that blocks delays every later
//   deadline of the process.
// Thread-safe.
class timerthread {
public:
    // The process's timer, its thread started on the first call. Raises
    // std::system_error if the thread cannot be made (then, later calls try
    // again).
    static timerthread& instance() {
        static timerthread timer;
        return timer;
    }

    timerthread(const timerthread&) = delete;
    timerthread& operator=(const timerthread&) = delete;

    // Adds e, not in the timer, to run e.fire at e.deadline. Allocates
    // nothing. Thread-safe.
    void add(timedentry& e) noexcept {
        std::lock_guard<std::mutex> hold(guard);
        timedentry* after = last;
        while (after != nullptr && after->deadline > e.deadline) after = after->prev;
        e.prev = after;
        e.next = after != nullptr ? after->next : first;
        (e.next != nullptr ? e.next->prev : last) = &e;
        (after != nullptr ? after->next : first) = &e;
        e.linked = true;
        if (e.prev == nullptr)
            changed.notify_one();
    }

    // Takes e out, or waits until its run in progress on another thread has
    // ended. Thread-safe.
    void cancel(timedentry& e) noexcept {
        std::unique_lock<std::mutex> hold(guard);
        if (e.linked) {
            unlink(e);
            return;
        }
        if (running == &e && std::this_thread::get_id() != worker.get_id())
            ran.wait(hold, [&] { return running != &e; });
    }

private:
    timerthread() : worker([this] { run(); }) {}

    ~timerthread() {
        {
            std::lock_guard<std::mutex> hold(guard);
            stopping = true;
        }
        changed.notify_one();
        worker.join();
    }

    void unlink(timedentry& e) noexcept {
        (e.prev != nullptr ? e.prev->next : first) = e.next;
        (e.next != nullptr ? e.next->prev : last) = e.prev;
        e.linked = false;
    }

    void run() noexcept {
        std::unique_lock<std::mutex> hold(guard);
        while (!stopping) {
            if (first == nullptr) {
                changed.wait(hold);
                continue;
            }
            if (first->deadline > std::chrono::steady_clock::now()) {
                // A copy: the entry may be cancelled, and end, while this waits.
                const std::chrono::steady_clock::time_point next = first->deadline;
                changed.wait_until(hold, next);
                continue;
            }
            timedentry& due = *first;
            unlink(due);
            running = &due;
            hold.unlock();
            due.fire(due);
            hold.lock();
            // due may have ended in its run: only its address is compared.
            running = nullptr;
            ran.notify_all();
        }
    }

    std::mutex guard;
    std::condition_variable changed;  // a new first entry, or the stop
    std::condition_variable ran;      // a run has ended
    timedentry* first = nullptr;
    timedentry* last = nullptr;
    timedentry* running = nullptr;
    bool stopping = false;
    std::thread worker;  // last: it starts once everything it reads is made
};

}  // namespace mtqueue_detail
