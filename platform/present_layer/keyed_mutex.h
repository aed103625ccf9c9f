// A keyed mutex: ownership of a shared resource passes between two users by
// key. Whoever holds it releases it with a key, and only an acquire with that
// same key can take it next, so two sides alternate without a shared clock:
// one releases with 1 for the other to acquire with 1, which releases with 0.
//
// A fresh mutex counts as released with key 0. Acquires wait up to their
// timeout and then answer kWaitTimeout (a success code, not a failure), which
// every caller has to treat as "not acquired".
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/present_layer/result.h"

namespace quarl::platform::present {

class KeyedMutex {
public:
    // finished(timeout_ms) -> true once the work is done, false when it was
    // still running at the timeout.
    using Finished = std::function<bool(u32 timeout_ms)>;

    virtual ~KeyedMutex() = default;
    // kOk once acquired; kWaitTimeout when the key did not come in time.
    virtual Result acquire_sync(u64 key, u32 timeout_ms) = 0;
    // kAccessDenied when the mutex is not held.
    virtual Result release_sync(u64 key) = 0;
    // A side whose work is still running when it hands over (a GPU
    // submission) releases with this: the release takes effect once
    // `finished` reports the work done. This form waits for it here.
    virtual Result release_after(u64 key, Finished finished) {
        if (finished) finished(0xFFFFFFFFu);
        return release_sync(key);
    }
};

// The process-local form: release_after returns at once, and the next
// acquirer runs the wait for the work, bounded by its own timeout.
class LocalKeyedMutex final : public KeyedMutex {
public:
    Result acquire_sync(u64 key, u32 timeout_ms) override;
    Result release_sync(u64 key) override;
    Result release_after(u64 key, Finished finished) override;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    u64 key_ = 0;
    bool held_ = false;
    bool pending_ = false;  // released with release_after, work not yet seen done
    u64 pending_key_ = 0;
    Finished finished_;
};

}  // namespace quarl::platform::present
