// Hold-to-rewind in the windowed run: the driver's view of Live (window,
// previews, pacing flags), its sound and the steady clock, and the bundle
// the entry installs as the System's sync hook.
#pragma once

#include <array>
#include <cstdio>
#include <memory>

#include "host/rewind/rewind.h"
#include "host/rewind/rewind_driver.h"

namespace quarl::host {

class AudioOutput;
class Live;

class LiveRewindHost : public RewindHost {
public:
    LiveRewindHost(Live& live, AudioOutput& audio) : live_(live), audio_(audio) {}
    bool poll_frame() override;
    bool poll() override;
    bool rewind_action_held() override;
    bool hold_blocked() override;
    std::size_t preview_count() override;
    PreviewStep preview(std::size_t index) override;
    bool show_preview(std::size_t index) override;
    void drop_previews_after(u64 cycles) override;
    void rebuild_targets_after_rewind() override;
    bool previewing() override;
    void set_previewing(bool on) override;
    bool refining() override;
    void set_refining(bool on) override;
    void restart_pacing() override;
    void clear_audio() override;
    void apply_host_pad(maple::PadState& pad) override;
    s64 now() override;
    void sleep_for(s64 ns) override;

private:
    Live& live_;
    AudioOutput& audio_;
};

// Recorder (256 MiB, 61 checkpoints, one every 50,000,000 cycles, over
// 3,000,000,000 cycles), driver and their adapters. Turns Live's previews on.
struct HoldToRewind {
    static constexpr u64 kHistoryBytes = 0x10000000;
    static constexpr u64 kHistoryEntries = 61;
    static constexpr u64 kCheckpointInterval = 50000000;
    static constexpr u64 kHistorySpan = 3000000000ull;

    HoldToRewind(System& system, CheckpointContext& context, Live& live, AudioOutput& audio,
                 std::array<maple::Controller*, 4>& ports, RewindDriverOptions options);

    RewindRecorder recorder;
    SystemRewindGuest guest;
    RecorderHistory history;
    LiveRewindHost host;
    RewindDriver driver;
};

}  // namespace quarl::host
