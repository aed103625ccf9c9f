// The windowed run's figures: the counters and samples that rendering,
// presenting and the frame pacing gather, the frame-rate text drawn into CPU
// pictures, and the statistics lines printed when the run ends. Kept apart
// from the GPU objects so the texts can be checked without a window.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/types.h"

namespace quarl::host {

// One frame of more than 20 ms, with what happened during it.
struct LateFrame {
    u64 guest_frame = 0;
    float ms = 0;
    u64 textures = 0;   // textures created
    u64 pipelines = 0;  // pipelines made
    float render_ms = 0;
    float decode_ms = 0;
};

inline constexpr std::size_t kMaxPacingSamples = 2000000;
inline constexpr std::size_t kMaxLateFrames = 64;

// Appends unless the vector already holds kMaxPacingSamples, so long runs
// do not grow without limit.
void append_sample(std::vector<float>& samples, float value);

// The pacing and display-sync members of the windowed run. All times "ns"
// are steady-clock nanoseconds.
struct PacingFigures {
    std::vector<float> frame_times;  // ms from one frame hook's end to the next
    double overshoot_total_ms = 0;
    double overshoot_max_ms = 0;
    u64 sleep_count = 0;
    s64 last_frame_end = 0;
    std::vector<LateFrame> late_frames;
    std::vector<float> input_ages;  // ms from the pad read to the present
    s64 pads_read_at = 0;
    u64 last_created = 0;
    u64 last_pipelines = 0;
    u64 last_render_ns = 0;
    u64 last_decode_ns = 0;

    // Display sync.
    bool sync_display = false;
    double frame_period = 0;  // smoothed guest frame period, seconds
    u64 last_frame_cycles = 0;
    double display_hz = 0;
    double clock_factor = 1.0;
    u64 frames_at_display_rate = 0;
    u64 frames_at_guest_rate = 0;
    std::vector<float> host_frame_times;  // ms from a pad read to the next frame hook
    s64 phase_aim = 0;
    s64 sync_margin_ns = 3000000;
    s64 sync_pad_ns = 1000000;
    u64 phase_locked = 0;
    u64 late_presents = 0;
    u64 re_aimed = 0;
    std::vector<float> present_vs_aim;

    // Rewind's states as the frame hook sees them, and the count rewind (and
    // the target rebuild after it) raises so the pacing restarts.
    bool rewind_refining = false;
    bool rewind_previewing = false;
    u64 restore_generation = 0;

    // How late a sleep to deadline (steady-clock ns) ended.
    void note_sleep_overshoot(s64 deadline);
    void note_overshoot_ms(double ms);

    void print_pacing(std::FILE* out = stdout) const;
    void print_display_sync(std::FILE* out = stdout) const;
};

// The frame-rate text's figures: presented frames per host second and guest
// seconds per host second, over windows of at least half a second. A
// restart (the frame-rate key) opens a new window at the next reading.
class FrameRateMeter {
public:
    // One reading at a present: steady-clock ns, frames presented so far and
    // the guest's seconds so far.
    void measure(s64 now, u64 presented, double guest_seconds);
    void restart() { since_ = 0; }
    double fps() const { return fps_; }
    double speed() const { return speed_; }

private:
    s64 since_ = 0;  // 0: open a new window
    u64 presented_base_ = 0;
    double guest_base_ = 0;
    double fps_ = 0, speed_ = 0;
};

// "%.1f FPS  %.2fX" in white on a dark box, at a scale that grows with the
// picture's width, into an RGBA8 picture of width x height.
void draw_fps_text(u32* pixels, u32 width, u32 height, double fps, double speed);
u32 fps_text_scale(u32 width);

// Everything the end-of-run statistics block prints besides the pacing
// figures and the render target's own metrics.
struct WindowStatistics {
    u64 renders = 0, backgrounds = 0, presented = 0, vram_frames = 0, written_back = 0;
    u32 textures_created = 0, textures_failed = 0, textures_invalidated = 0;
    u64 palette_changes = 0;

    bool vehicles_in_use = false;
    u64 vehicle_hd = 0, vehicle_paints = 0, vehicle_failures = 0, vehicle_cached_bytes = 0, vehicle_plates = 0;

    bool pack_in_use = false;
    u64 pack_hashed = 0;
    double pack_hash_ms = 0;
    u32 pack_replaced = 0, pack_load_failures = 0;
    double pack_load_ms = 0;
    u32 pack_dumped = 0;
    double pack_dump_ms = 0;

    bool interpolate = false;
    u64 blended_drawn = 0, blended_presented = 0, camera_cuts = 0, vertices_paired = 0, vertices_total = 0,
        strips_not_blended = 0;
    double blend_ms = 0;

    u32 pipeline_count = 0, pipelines_prewarmed = 0;
    double pipeline_creation_ms = 0, pipeline_max_creation_ms = 0;

    u64 decode_ns = 0, upload_ns = 0, textures_dropped = 0;

    bool shown_any = false;
    std::string shown;  // the last shown picture's description
};

// The block in its order; target_metrics prints the render target's own
// lines at their place.
void print_window_statistics(std::FILE* out, const WindowStatistics& stats, const PacingFigures& pacing,
                             const std::function<void()>& target_metrics);

}  // namespace quarl::host
