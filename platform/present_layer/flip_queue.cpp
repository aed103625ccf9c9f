#include "platform/present_layer/flip_queue.h"

#include <algorithm>

namespace quarl::platform::present {

void FlipQueue::reset(u32 buffer_count) {
    state_.assign(std::max<u32>(buffer_count, 2), State::Free);
    // Presents dropped here are done with: counting them as waiting would
    // keep the count of waiting presents up for ever.
    if (!queue_.empty() && shown_present_) shown_present_ = last_present_;
    dropped_frames_ += queue_.size();
    queue_.clear();
    back_ = 0;
    state_[0] = State::Back;
    on_screen_.reset();
}

bool FlipQueue::can_present(u32 max_latency) const {
    if (queue_.size() >= max_latency) return false;
    return std::find(state_.begin(), state_.end(), State::Free) != state_.end();
}

u32 FlipQueue::present(u32 sync_interval, bool tearing) {
    Entry entry;
    entry.buffer = back_;
    entry.present_count = ++last_present_;
    entry.sync_interval = sync_interval;
    entry.tearing = tearing;
    state_[back_] = State::Queued;
    queue_.push_back(entry);
    // The next free buffer after the one just queued, so buffers rotate.
    const u32 n = buffer_count();
    for (u32 step = 1; step <= n; ++step) {
        const u32 candidate = (entry.buffer + step) % n;
        if (state_[candidate] == State::Free) {
            back_ = candidate;
            state_[candidate] = State::Back;
            break;
        }
    }
    return entry.present_count;
}

void FlipQueue::drop_front() {
    state_[queue_.front().buffer] = State::Free;
    queue_.pop_front();
    ++dropped_frames_;
}

std::optional<FlipQueue::Entry> FlipQueue::take(bool refresh) {
    if (queue_.empty()) return std::nullopt;
    if (queue_.back().tearing) {
        while (queue_.size() > 1) drop_front();
    } else if (!refresh) {
        return std::nullopt;
    } else {
        // A present with sync interval 0 needs no refresh of its own: a newer
        // one queued right behind it replaces it.
        while (queue_.size() > 1 && queue_.front().sync_interval == 0 && queue_[1].sync_interval == 0) drop_front();
    }
    const Entry entry = queue_.front();
    queue_.pop_front();
    return entry;
}

void FlipQueue::shown(const Entry& entry) {
    if (entry.buffer < state_.size()) {
        if (on_screen_ && *on_screen_ < state_.size() && *on_screen_ != entry.buffer) state_[*on_screen_] = State::Free;
        state_[entry.buffer] = State::OnScreen;
        on_screen_ = entry.buffer;
    }
    shown_present_ = entry.present_count;
    ++shown_frames_;
}

bool FlipQueue::statistics(u32* present_count) const {
    if (!shown_present_) return false;
    *present_count = *shown_present_;
    return true;
}

}  // namespace quarl::platform::present
