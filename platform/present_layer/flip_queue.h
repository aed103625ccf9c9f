// The bookkeeping of a flip-model swap chain, apart from any display: which
// buffer is the back buffer, which presents wait for the display, which one
// is on screen, and the present counts.
//
// Each buffer is free, the back buffer, queued, or on screen; the buffer on
// screen stays in use until another one replaces it. A present queues the
// back buffer and takes a free one as the next back buffer, so with N buffers
// at most N - 2 presents wait. The display takes one queued present per
// refresh (sync interval 1 or more); a run of sync-interval-0 presents is cut
// to its newest at the refresh, and a present with tearing allowed is shown
// at once, replacing everything queued before it.
//
// Present counts: present n is the n-th present since creation; the
// statistics' count is that of the present on screen, so their difference is
// the number of presents still waiting. Not thread-safe: the swap chain
// guards it.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "runtime/types.h"

namespace quarl::platform::present {

class FlipQueue {
public:
    struct Entry {
        u32 buffer = 0;
        u32 present_count = 0;
        u32 sync_interval = 1;
        bool tearing = false;
    };

    explicit FlipQueue(u32 buffer_count = 2) { reset(buffer_count); }

    // Drops every queued present and makes buffer 0 the back buffer; the
    // present counts go on, and the dropped presents no longer wait. At least
    // two buffers.
    void reset(u32 buffer_count);
    u32 buffer_count() const { return static_cast<u32>(state_.size()); }
    u32 back_buffer() const { return back_; }
    u32 queued() const { return static_cast<u32>(queue_.size()); }
    // The newest waiting present allows tearing: it is due now.
    bool immediate_waiting() const { return !queue_.empty() && queue_.back().tearing; }

    // A present is possible: a free buffer can become the next back buffer,
    // and fewer than `max_latency` presents wait.
    bool can_present(u32 max_latency) const;
    // Queues the back buffer (call only when can_present). Returns its count.
    u32 present(u32 sync_interval, bool tearing);

    // The present to show now, removed from the queue; nothing when there is
    // none. `refresh` is true at a display refresh; otherwise only a tearing
    // present is taken. Presents passed over are dropped and their buffers
    // freed.
    std::optional<Entry> take(bool refresh);
    // `entry` (from take) is on screen now; the buffer it replaces is free.
    void shown(const Entry& entry);

    u32 last_present_count() const { return last_present_; }
    // The count of the present on screen; false before anything was shown.
    bool statistics(u32* present_count) const;
    u64 shown_frames() const { return shown_frames_; }
    u64 dropped_frames() const { return dropped_frames_; }

private:
    enum class State : u8 { Free, Back, Queued, OnScreen };
    std::vector<State> state_;
    std::deque<Entry> queue_;
    u32 back_ = 0;
    std::optional<u32> on_screen_;
    u32 last_present_ = 0;
    std::optional<u32> shown_present_;
    u64 shown_frames_ = 0;
    u64 dropped_frames_ = 0;

    void drop_front();
};

}  // namespace quarl::platform::present
