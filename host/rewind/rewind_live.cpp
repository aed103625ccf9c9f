#include "host/rewind/rewind_live.h"

#include <thread>

#include "host/audio/audio_output.h"
#include "host/live/live.h"
#include "host/live/live_window.h"
#include "platform/precise_sleep.h"

namespace quarl::host {

// The pads' read at the vertical blank has just polled the window and left
// the poll for the next present. Polling again here would see held keys
// without their press edges, and the present would take this poll: the
// host keys (screenshot, bindings screen, ...) would be lost.
bool LiveRewindHost::poll_frame() {
    if (live_.poll_pending()) return live_.window_alive();
    return poll();
}

bool LiveRewindHost::poll() { return live_.poll_for_present(); }

bool LiveRewindHost::rewind_action_held() {
    return live_.window().input().action_held(render::vk::HostAction::Backspace);
}

bool LiveRewindHost::hold_blocked() { return live_.bindings_open() || live_.overlay_active(); }

std::size_t LiveRewindHost::preview_count() { return live_.preview_count(); }

PreviewStep LiveRewindHost::preview(std::size_t index) {
    const RewindPreview& p = live_.preview(index);
    return {p.cycles, p.guest_frame};
}

bool LiveRewindHost::show_preview(std::size_t index) { return live_.show_preview(index); }

void LiveRewindHost::drop_previews_after(u64 cycles) { live_.drop_previews_after(cycles); }
void LiveRewindHost::rebuild_targets_after_rewind() { live_.rebuild_targets_after_rewind(); }
bool LiveRewindHost::previewing() { return live_.pacing().rewind_previewing; }
void LiveRewindHost::set_previewing(bool on) { live_.pacing().rewind_previewing = on; }
bool LiveRewindHost::refining() { return live_.pacing().rewind_refining; }
void LiveRewindHost::set_refining(bool on) { live_.pacing().rewind_refining = on; }

void LiveRewindHost::restart_pacing() {
    PacingFigures& pacing = live_.pacing();
    pacing.phase_aim = 0;
    ++pacing.restore_generation;
}

void LiveRewindHost::clear_audio() { audio_.clear(); }
void LiveRewindHost::apply_host_pad(maple::PadState& pad) { host::apply_host_pad(live_, pad, 0); }
s64 LiveRewindHost::now() { return platform::steady_now_ns(); }
void LiveRewindHost::sleep_for(s64 ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

HoldToRewind::HoldToRewind(System& system, CheckpointContext& context, Live& live, AudioOutput& audio,
                           std::array<maple::Controller*, 4>& ports, RewindDriverOptions options)
    : recorder(context, kHistoryBytes, kHistoryEntries, kCheckpointInterval, kHistorySpan),
      guest(system, context),
      history(recorder),
      host(live, audio),
      driver(guest, history, host, ports, options) {
    live.enable_rewind_previews();
}

}  // namespace quarl::host
