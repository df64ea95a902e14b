// notifyhook: what a queue's waiting protocol (queue/waitprotocol.h) knows of
// its notifier (queue/notifier.h): a notice owed in a hold and given after it.
#pragma once

#include <atomic>

namespace mtqueue_detail {

// The queue's side of a notifier (queue/notifier.h): a hold that makes the
// queue non-empty or closes it owes the notifier a notice (owe, under the
// lock), which is given after the hold (give). The notifier waits until no
// notice is on its way (settled) before it goes, so that no thread gives one
// to a notifier that has gone.
class notifyhook {
public:
    void owe() noexcept { onTheirWay.fetch_add(1, std::memory_order_relaxed); }
    void give() noexcept {
        notify();
        // release: settled's acquire load; the hook is not touched after it.
        onTheirWay.fetch_sub(1, std::memory_order_release);
    }
    bool settled() const noexcept { return onTheirWay.load(std::memory_order_acquire) == 0; }

protected:
    ~notifyhook() = default;
    virtual void notify() noexcept = 0;

private:
    std::atomic<int> onTheirWay{0};
};

}  // namespace mtqueue_detail
