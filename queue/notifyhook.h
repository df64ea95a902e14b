// notifyhook: what a queue's waiting protocol (queue/waitprotocol.h) knows of
// its notifier (queue/notifier.h): a notice owed in a hold and given after it.
#pragma once

#include <atomic>

namespace mtqueue_detail {

// The queue's side of a notifier: a hold that makes the queue non-empty or
// closes it owes the notifier a notice (owe, under the lock), which is given
// after the hold (give). The notifier waits until no notice is on its way
// (onTheirWay is 0) before it goes, so that no thread gives one to a notifier
// that has gone. give is virtual, and so never inlined into the protocol's
// steps: the posts after every hold test one pointer, and the notice's code
// stays out of the put's and the take's path.
class notifyhook {
public:
    void owe() noexcept { onTheirWay.fetch_add(1, std::memory_order_relaxed); }
    virtual void give() noexcept = 0;

protected:
    ~notifyhook() = default;

    // Notices owed and not yet given: owe adds in a hold, give takes off
    // (release) once it has set the descriptor, and the notifier's destructor
    // loads it (acquire) after the hold that detached it.
    std::atomic<int> onTheirWay{0};
};

}  // namespace mtqueue_detail
