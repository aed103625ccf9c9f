// Hold-to-rewind: the System's sync hook of a windowed run with rewind on.
//
// Once per guest frame the driver records the CPU context and the four
// controller pads, feeds the checkpoint recorder and runs the hold: while the
// rewind control is held the guest stands still inside the hook and GPU
// previews step back one per 33 ms. On release the newest checkpoint at or
// before the chosen picture is restored; when the picture lies between
// checkpoints the recorded pads are replayed up to its frame and the CPU
// context there is compared with the recorded one byte for byte. A replay
// that does not arrive falls back to the checkpoint and refinement stays off.
//
// The machine, the history and the window are reached through three small
// interfaces so that the state machine runs on a toy guest and a fake clock
// in tests. Everything runs on the game thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include "runtime/machine/machine_checkpoint.h"
#include "runtime/maple/device.h"
#include "runtime/sh4/context.h"
#include "runtime/types.h"

namespace quarl {
class CheckpointContext;
class RewindRecorder;
class System;
namespace maple {
class Controller;
}
}  // namespace quarl

namespace quarl::host {

inline constexpr std::size_t kFrameRecordLimit = 1200;  // about 20 guest seconds
inline constexpr s64 kPreviewStepNs = 33000000;         // one step back per 33 ms
inline constexpr s64 kHoldSleepNs = 4000000;            // the hold loop's poll period
inline constexpr s64 kTestHoldNs = 1000000000;          // an automated hold lasts 1 s
inline constexpr std::array<u64, 3> kTestHoldFrames = {6200, 7400, 10800};

// The verification compares contexts as bytes: there must be no padding.
static_assert(sizeof(sh4::Context) == sizeof(u32) * (16 + 8 + 14) + sizeof(float) * 32 + sizeof(u64) * 3);

struct FrameRecord {
    u64 frame = 0;
    sh4::Context cpu{};
    std::array<maple::PadState, 4> pads{};  // ports A-D; idle where no controller
};

// The machine configuration generations: memory-card writes, device
// hot-plugs, discs handed to the BIOS.
struct ConfigGenerations {
    u64 cards = 0;
    u64 topology = 0;
    u64 disc = 0;
    bool operator==(const ConfigGenerations&) const = default;
};

// The guest machine as the driver sees it.
class RewindGuest {
public:
    virtual ~RewindGuest() = default;
    virtual u64 guest_frame() = 0;
    virtual u64 cycles() = 0;
    virtual const sh4::Context& cpu() = 0;
    virtual ConfigGenerations configuration() = 0;
    virtual void restore(const MachineCheckpoint& checkpoint) = 0;
    // Leaves the sync hook and lets the guest go on from the restored pc.
    [[noreturn]] virtual void resume() = 0;
};

// The checkpoint history (the recorder and its ring).
class RewindHistory {
public:
    virtual ~RewindHistory() = default;
    // Older history must not be added any more (a hold starts).
    virtual void new_generation() = 0;
    virtual void collect() = 0;
    // The newest checkpoint taken before t, or null.
    virtual std::shared_ptr<const MachineCheckpoint> latest_before(u64 t) = 0;
    virtual void mark_restored(u64 t) = 0;
    virtual void record(u64 now) = 0;
};

struct PreviewStep {
    u64 cycles = 0;
    u64 guest_frame = 0;
};

// The windowed run, its sound and the clock.
class RewindHost {
public:
    virtual ~RewindHost() = default;
    // The once-per-frame poll; may take a poll made since the last present.
    // False when the window is gone.
    virtual bool poll_frame() = 0;
    // A fresh poll (inside a hold). False when the window is gone.
    virtual bool poll() = 0;
    virtual bool rewind_action_held() = 0;
    // The bindings screen is open or an overlay is active.
    virtual bool hold_blocked() = 0;
    virtual std::size_t preview_count() = 0;
    virtual PreviewStep preview(std::size_t index) = 0;  // 0 is the oldest
    // Shows preview `index` in the window; false when the window is gone.
    virtual bool show_preview(std::size_t index) = 0;
    virtual void drop_previews_after(u64 cycles) = 0;
    virtual void rebuild_targets_after_rewind() = 0;
    virtual bool previewing() = 0;
    virtual void set_previewing(bool on) = 0;
    virtual bool refining() = 0;
    virtual void set_refining(bool on) = 0;
    // Pacing starts again: the phase aim is dropped and the restore
    // generation raised.
    virtual void restart_pacing() = 0;
    virtual void clear_audio() = 0;
    // The host pad into port A's pad.
    virtual void apply_host_pad(maple::PadState& pad) = 0;
    virtual s64 now() = 0;  // steady clock, ns
    virtual void sleep_for(s64 ns) = 0;
};

struct RewindDriverOptions {
    bool test = false;  // ZVT_REWIND_TEST: three automated holds
    // Neither --script-only nor --input-file: the host pad drives port A.
    bool host_pad_drives_port_a = true;
    std::FILE* out = stdout;
};

class RewindDriver {
public:
    static constexpr u64 kNoFrame = ~u64{0};

    RewindDriver(RewindGuest& guest, RewindHistory& history, RewindHost& host, std::array<maple::Controller*, 4>& ports,
                 RewindDriverOptions options = {});

    // The sync hook.
    void operator()(System&) { rewind_driver(); }
    void rewind_driver();
    bool rewind_hold_active();
    [[noreturn]] void rewind_fallback_restore();

    u64 last_driver_frame = kNoFrame;
    std::optional<MachineCheckpoint> safe_checkpoint;
    bool refine_enabled = true;
    std::array<maple::PadState, 4> saved_pads{};
    std::deque<FrameRecord> frame_records;  // oldest first
    u64 target_frame = 0;
    u32 test_hold_index = 0;
    s64 test_hold_until = 0;
    bool test_recovery_requested = false;  // the automated test's forced fallback
    s64 next_preview_at = 0;

private:
    void automated_hold_step(s64 now);
    bool hold_continues(s64 now);
    FrameRecord* find_record(u64 frame);
    void apply_pads(const std::array<maple::PadState, 4>& pads);
    void drop_records_after(u64 frame);
    void host_takes_port_a(u64 frame);
    void record_frame(u64 frame);
    void show(std::size_t index);
    void poll_or_stop();
    [[noreturn]] void resume_guest();

    RewindGuest& guest_;
    RewindHistory& history_;
    RewindHost& host_;
    std::array<maple::Controller*, 4>& ports_;
    RewindDriverOptions options_;
    std::optional<ConfigGenerations> config_;
};

// The machine side over a real System and its checkpoint context.
class SystemRewindGuest : public RewindGuest {
public:
    SystemRewindGuest(System& system, CheckpointContext& context) : system_(system), context_(context) {}
    u64 guest_frame() override;
    u64 cycles() override;
    const sh4::Context& cpu() override;
    ConfigGenerations configuration() override;
    void restore(const MachineCheckpoint& checkpoint) override;
    [[noreturn]] void resume() override;

private:
    System& system_;
    CheckpointContext& context_;
};

// The history over the recorder.
class RecorderHistory : public RewindHistory {
public:
    explicit RecorderHistory(RewindRecorder& recorder) : recorder_(recorder) {}
    void new_generation() override;
    void collect() override;
    std::shared_ptr<const MachineCheckpoint> latest_before(u64 t) override;
    void mark_restored(u64 t) override;
    void record(u64 now) override;

private:
    RewindRecorder& recorder_;
};

}  // namespace quarl::host
