// The windowed run's step at every guest video frame (the vertical-blank
// hook): present the frame, hold the guest while the bindings screen or an
// extension wants it held, pace the guest to the host's clock (optionally
// scaled and phase-locked to the display), read the host pads, and gather
// the pacing figures. Everything it touches outside its own state goes
// through FrameHookEnv, so the pacing runs on a fake clock in tests.
#pragma once

#include <cstdio>
#include <functional>

#include "host/live/live_stats.h"
#include "runtime/types.h"

namespace quarl::host {

// Counter readings the frame statistics take at the end of every frame.
struct FrameCounters {
    u64 textures_created = 0;
    u64 decode_ns = 0;
    u64 pipelines = 0;
    u64 render_ns = 0;  // total time in the render hook
};

class FrameHookEnv {
public:
    virtual ~FrameHookEnv() = default;
    virtual s64 now() = 0;                       // steady-clock ns
    virtual void sleep_until(s64 deadline) = 0;  // the ordinary sleep
    virtual void precise_sleep_until(s64 deadline) = 0;
    // The display's last vertical blank and refresh period (steady-clock ns).
    virtual bool composition_timing(s64* vblank, s64* period) = 0;
    // Phase lock is possible: presenting through DXGI with one queued frame,
    // and QUARL_PHASE_LOCK does not turn it off.
    virtual bool phase_lock_possible() = 0;
    virtual bool interpolating() = 0;
    virtual u64 guest_frame() = 0;
    virtual u64 cycles() = 0;
    virtual bool present(u64 frame, u64 cycles) = 0;  // false: the window is gone
    virtual bool bindings_open() = 0;
    virtual bool any_extension_paused() = 0;
    virtual void extensions_paused_tick() = 0;
    virtual void render_last_list() = 0;  // again, when there was one
    virtual void read_pads() = 0;         // throws StopRun when the window is gone
    virtual FrameCounters counters() = 0;
};

// Whether QUARL_PHASE_LOCK allows phase lock: unset, or not starting with "0".
bool phase_lock_allowed(const char* text);

struct WindowFrameHook {
    std::function<void()> wrapped;  // the hook installed before, called first
    s64 pace_deadline = 0;          // 0: restart from now
    u64 seen_generation = 0;
    PacingFigures& figures;
    FrameHookEnv& env;
    const bool& unthrottled;
    std::FILE* out = stdout;

    WindowFrameHook(PacingFigures& figures, FrameHookEnv& env, const bool& unthrottled)
        : figures(figures), env(env), unthrottled(unthrottled) {}
    void operator()();

private:
    void present_or_stop(u64 frame, u64 cycles);
    bool display_sync();  // true when the frame was phase-locked
};

}  // namespace quarl::host
