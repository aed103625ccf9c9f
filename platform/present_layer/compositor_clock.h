// The desktop compositor's clock: when the display's last vertical blank was
// and how long one refresh lasts, in nanoseconds of the steady clock (the
// clock the frame pacing sleeps on, so the two compare directly).
//
// A running window swap chain ticks at the display's refresh and puts the
// frame due on screen at each tick, so while one runs its ticks are the
// vertical blanks (the newest chain's when there are several). Without one,
// this platform shows no vertical blanks to the process: a grid at the
// display's refresh rate, anchored once per process at its first use, stands
// in for them.
#pragma once

#include <memory>

#include "runtime/types.h"

namespace quarl::platform::present {

// The steady clock now, in nanoseconds since its epoch.
s64 steady_clock_ns();

// One refresh at `hz`, truncated to whole nanoseconds; 60 Hz when the rate
// is unknown (0, negative, not a number) or too high for a whole period.
s64 refresh_period_ns(double hz);

// The last time of the grid anchor + k * period (any integer k) at or
// before `now_ns`. A period below 1 gives `now_ns`.
s64 grid_vblank(s64 anchor_ns, s64 period_ns, s64 now_ns);

// The refresh schedule of a presenting thread: a fixed grid of vertical
// blanks, one period apart. A refresh taken more than a period late belongs
// to the latest blank before it and the blanks in between are missed, so a
// stalled thread runs no burst of refreshes and the grid keeps its phase.
class RefreshTicks {
public:
    // The first refresh is due one period after `start_ns`, which counts as
    // the refresh before it.
    RefreshTicks(s64 start_ns, s64 period_ns);
    s64 period() const { return period_; }
    s64 next() const { return next_; }
    s64 last() const { return last_; }
    // A refresh takes place at `now_ns` (at or after next()): returns its
    // vertical-blank time, which becomes last(), and schedules the next one.
    s64 advance(s64 now_ns);

private:
    s64 period_;
    s64 next_;
    s64 last_;
};

// A swap chain's vertical blanks, seen by composition_timing while this
// object lives. publish may run on another thread than the readers.
class VblankPublisher {
public:
    VblankPublisher(s64 first_vblank_ns, s64 period_ns);
    ~VblankPublisher();
    VblankPublisher(const VblankPublisher&) = delete;
    VblankPublisher& operator=(const VblankPublisher&) = delete;
    void publish(s64 vblank_ns);

    struct Slot;

private:
    std::unique_ptr<Slot> slot_;
};

// The compositor's timing at `now_ns`: the newest running swap chain's last
// tick and period, else the process's grid at `display_hz` (the display's
// refresh rate, 0 when unknown). False when the period or the vertical-blank
// time comes out zero or negative. Thread-safe.
bool composition_timing(double display_hz, s64 now_ns, u64* vblank_ns, u64* period_ns);
// The same at the steady clock's now.
bool composition_timing(double display_hz, u64* vblank_ns, u64* period_ns);

}  // namespace quarl::platform::present
