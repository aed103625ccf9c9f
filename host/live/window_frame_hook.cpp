/*
 * Paces the guest against the host's clock at a frame boundary. The call operator waits for the
 * aim set one frame earlier, presents, holds the guest while something pauses it, then sleeps and
 * reads the pads for the next frame. display_sync does that sleep when the frame can lock to the
 * display; otherwise the call operator sleeps until pace_deadline. That deadline and phase_aim
 * carry over between frames, and zero in either means there is no past to continue from. A closed
 * window leaves through StopRun.
 */
#include "host/live/window_frame_hook.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/live/live_float_mode.h"
#include "host/run/stop_run.h"
#include "runtime/clock.h"

namespace quarl::host {

namespace {

constexpr s64 kMs = 1000000;
constexpr float kLateFrameMs = 20.0f;
constexpr s64 kCatchUpLimitNs = 50 * kMs;

float ms_between(s64 later, s64 earlier) { return static_cast<float>(static_cast<double>(later - earlier) / 1e6); }

s64 saturating_add(s64 a, s64 b) {
    if (b > 0 && a > std::numeric_limits<s64>::max() - b) return std::numeric_limits<s64>::max();
    return a + b;
}

// Nearest integer, halves away from zero.
s64 round_half_away(double v) { return static_cast<s64>(std::llround(v)); }

}  // namespace

bool phase_lock_allowed(const char* text) { return !(text && text[0] == '0'); }

void WindowFrameHook::present_or_stop(u64 frame, u64 cycles) {
    if (!env.present(frame, cycles)) throw StopRun{kReasonWindowClosed};
}

void WindowFrameHook::operator()() {
    PacingFigures& f = figures;
    if (wrapped) wrapped();
    if (f.rewind_refining) return;  // rewind replays recorded inputs meanwhile
    const HostFloatMode host_mode;
    const s64 t = env.now();
    if (f.restore_generation != seen_generation) {
        seen_generation = f.restore_generation;
        pace_deadline = 0;
        f.phase_aim = 0;
    }
    if (f.pads_read_at != 0) append_sample(f.host_frame_times, ms_between(t, f.pads_read_at));

    // The guest's frame period from its cycle count, smoothed.
    const u64 c = env.cycles();
    double dt = 0;
    // A cycle count that went back would wrap the unsigned difference, so dt stays 0 and the
    // smoothed period is kept. A 20 ms frame moves a 16 ms period to 16.2 ms.
    if (f.last_frame_cycles != 0 && c > f.last_frame_cycles) {
        dt = static_cast<double>(c - f.last_frame_cycles) / static_cast<double>(kCpuHz);
        f.frame_period = f.frame_period == 0 ? dt : dt * 0.05 + f.frame_period * 0.95;
    }
    f.last_frame_cycles = c;

    if (f.phase_aim != 0) {
        const s64 aim = f.phase_aim - f.sync_margin_ns;
        const float d = ms_between(t, aim);
        append_sample(f.present_vs_aim, d);
        if (d > 0)
            ++f.late_presents;
        else
            env.precise_sleep_until(aim);
    }
    // Sampled after the wait, so this age includes it; host_frame_times above was sampled before
    // the wait and holds the work alone, which display_sync needs for its lead.
    if (f.pads_read_at != 0) append_sample(f.input_ages, ms_between(env.now(), f.pads_read_at));

    const u64 frame = env.guest_frame();
    present_or_stop(frame, c);

    if (env.bindings_open()) {
        while (env.bindings_open()) {
            present_or_stop(env.guest_frame(), env.cycles());
            env.sleep_until(env.now() + 8 * kMs);
        }
        pace_deadline = 0;
        f.phase_aim = 0;
    }

    if (env.any_extension_paused()) {
        std::fprintf(out, "paused by an extension at frame %llu\n", static_cast<unsigned long long>(env.guest_frame()));
        for (;;) {
            if (!env.any_extension_paused()) {
                std::fprintf(out, "resumed\n");
                pace_deadline = 0;
                f.phase_aim = 0;
                break;
            }
            env.extensions_paused_tick();
            env.render_last_list();
            present_or_stop(env.guest_frame(), env.cycles());
            env.sleep_until(saturating_add(env.now(), 16 * kMs));
        }
    }

    if (unthrottled || f.rewind_previewing) {
        env.read_pads();
        return;
    }

    const bool locked = display_sync();
    if (!locked) {
        f.phase_aim = 0;
        const s64 t3 = env.now();
        const s64 step = static_cast<s64>(dt / f.clock_factor * 1e9);
        // With a deadline of 100 ms and a 16 ms step, a clock of 150 ms is 34 ms late: 116 ms is
        // kept, the sleep is skipped and later frames win the time back. At 180 ms the lag is 64
        // ms, over the limit, so the deadline becomes 180 ms.
        if (pace_deadline != 0) {
            const s64 next = pace_deadline + step;
            // Far behind (a stall): restart from now rather than run fast.
            pace_deadline = t3 - next <= kCatchUpLimitNs ? next : t3;
        } else {
            pace_deadline = t3;
        }
        if (pace_deadline > t3) {
            env.sleep_until(pace_deadline);
            f.note_overshoot_ms(static_cast<double>(env.now() - pace_deadline) / 1e6);
        }
    }

    env.read_pads();

    const u64 guest = env.guest_frame();
    const FrameCounters k = env.counters();
    const s64 t4 = env.now();
    if (f.last_frame_end != 0) {
        const float ms = ms_between(t4, f.last_frame_end);
        append_sample(f.frame_times, ms);
        if (ms > kLateFrameMs && f.late_frames.size() < kMaxLateFrames)
            f.late_frames.push_back({guest, ms, k.textures_created - f.last_created, k.pipelines - f.last_pipelines,
                                     static_cast<float>(static_cast<double>(k.render_ns - f.last_render_ns) * 1e-6),
                                     static_cast<float>(static_cast<double>(k.decode_ns - f.last_decode_ns) * 1e-6)});
    }
    // The baselines move on late and punctual frames alike, so a late frame is charged only with
    // the work done since the previous measured one.
    f.last_frame_end = t4;
    f.last_created = k.textures_created;
    f.last_pipelines = k.pipelines;
    f.last_render_ns = k.render_ns;
    f.last_decode_ns = k.decode_ns;
}

// Has two effects when the rates match: clock_factor is set for the caller's software pacing, and,
// if phase lock is possible, the sleep is done here and true tells the caller to skip its own.
bool WindowFrameHook::display_sync() {
    PacingFigures& f = figures;
    f.clock_factor = 1.0;
    if (!f.sync_display || env.interpolating() || !(f.frame_period > 0)) return false;
    bool locked = false;
    s64 vblank = 0, period = 0;
    if (env.composition_timing(&vblank, &period) && period > 0) {
        f.display_hz = 1e9 / static_cast<double>(period);
        const double g = 1.0 / f.frame_period;
        // A 60 Hz display and a 59.94 Hz guest differ by 0.1% and match; the factor is then about
        // 1.0009, which leaves the guest 0.01% slower than the display.
        if (std::fabs(f.display_hz - g) / g < 0.005) {
            f.clock_factor = (1.0 - 0.0001) * f.display_hz / g;
            if (env.phase_lock_possible()) {
                const s64 t2 = env.now();
                const s64 P = period;
                float worst = 10.0f;
                if (!f.host_frame_times.empty()) {
                    const std::size_t n = std::min<std::size_t>(60, f.host_frame_times.size());
                    worst = *std::max_element(f.host_frame_times.end() - static_cast<std::ptrdiff_t>(n),
                                              f.host_frame_times.end());
                }
                // The lead is how long before the aimed blank the guest must wake. With a 2 ms
                // margin, 1 ms pad and 5 ms worst frame it is 8 ms; the cap holds it 1 ms short of
                // a period.
                const s64 lead = f.sync_margin_ns +
                                 std::min<s64>(P - f.sync_margin_ns - kMs,
                                               f.sync_pad_ns + static_cast<s64>(static_cast<double>(worst) * 1e6));
                s64 cand = 0;
                bool keep = false;
                if (f.phase_aim != 0) {
                    // One period after the previous aim, snapped to the
                    // display's current grid, unless waking for it would be
                    // more than a period late.
                    const s64 k =
                        round_half_away(static_cast<double>(f.phase_aim - vblank + P) / static_cast<double>(P));
                    cand = vblank + k * P;
                    keep = cand != 0 && cand - lead >= t2 - P;
                }
                if (!keep) {
                    // Adding half a period before rounding picks the first blank after t2 + lead.
                    // With vblank 0, P 16, t2 20 and lead 8, 36 / 16 rounds to 2: the aim is 32
                    // and the wake 24.
                    const s64 k =
                        round_half_away(static_cast<double>(P / 2 - vblank + t2 + lead) / static_cast<double>(P));
                    cand = vblank + k * P;
                    if (f.phase_aim != 0) ++f.re_aimed;
                }
                f.phase_aim = cand;
                const s64 wake = cand - lead;
                if (wake > t2) {
                    env.precise_sleep_until(wake);
                    f.note_overshoot_ms(static_cast<double>(env.now() - wake) / 1e6);
                }
                // Should the next frame lose the lock, software pacing carries on from this wake.
                pace_deadline = env.now();
                ++f.phase_locked;
                locked = true;
            }
        }
    }
    if (f.clock_factor == 1.0)
        ++f.frames_at_guest_rate;
    else
        ++f.frames_at_display_rate;
    return locked;
}

}  // namespace quarl::host
