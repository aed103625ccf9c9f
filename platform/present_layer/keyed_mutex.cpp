#include "platform/present_layer/keyed_mutex.h"

#include <chrono>
#include <utility>

namespace quarl::platform::present {

Result LocalKeyedMutex::acquire_sync(u64 key, u32 timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (pending_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The wait runs under the lock: the only other user is the side that
            // handed over, and it has nothing to do with the mutex until it gets
            // it back.
            if (!finished_(left > 0 ? static_cast<u32>(left) : 0u)) return kWaitTimeout;
            pending_ = false;
            finished_ = nullptr;
            key_ = pending_key_;
        }
        if (!held_ && key_ == key) {
            held_ = true;
            return kOk;
        }
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !pending_ && (held_ || key_ != key)) {
            return kWaitTimeout;
        }
    }
}

Result LocalKeyedMutex::release_sync(u64 key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_) return kAccessDenied;
    held_ = false;
    key_ = key;
    changed_.notify_all();
    return kOk;
}

Result LocalKeyedMutex::release_after(u64 key, Finished finished) {
    if (!finished) return release_sync(key);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_) return kAccessDenied;
    held_ = false;
    pending_ = true;
    pending_key_ = key;
    finished_ = std::move(finished);
    changed_.notify_all();
    return kOk;
}

}  // namespace quarl::platform::present
