/*
 * Turns the samples and counters of a run into printed lines, and draws the frame-rate text into a
 * CPU picture. print_window_statistics writes the whole block, handing over to print_pacing midway
 * and to print_display_sync near the end; both are const and sort copies, so the samples keep
 * their recorded order. Percentile lines are left out below ten samples. FrameRateMeter stands
 * apart from the block: it turns running totals into rates that a caller can pass to
 * draw_fps_text.
 */
#include "host/live/live_stats.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "host/live/text.h"
#include "platform/precise_sleep.h"

namespace quarl::host {

namespace {

using ull = unsigned long long;

// Copies before sorting because the callers are const and the samples are in time order. A full
// vector of 2,000,000 floats costs about 8 MB per call, so this suits the end of a run, not a
// frame.
std::vector<float> sorted_copy(const std::vector<float>& samples) {
    std::vector<float> s = samples;
    std::sort(s.begin(), s.end());
    return s;
}

// The 0.0 start value makes the sum a double; summing up to two million samples in float would
// lose precision. An empty vector gives 0 instead of dividing by zero.
double mean_of(const std::vector<float>& s) {
    if (s.empty()) return 0.0;
    return std::accumulate(s.begin(), s.end(), 0.0, [](double a, float b) { return a + b; }) /
           static_cast<double>(s.size());
}

// Needs n of at least 1, since n - 1 wraps for 0; the callers check for ten samples first. Rounds
// down to a real sample without interpolating: n = 100 at 0.99 gives 98.01, so index 98.
std::size_t index_at(std::size_t n, double fraction) {
    return static_cast<std::size_t>(static_cast<double>(n - 1) * fraction);
}

}  // namespace

// Once the cap is reached the newest values are dropped, so the figures then describe the start of
// the run. At 60 samples a second that takes about nine hours.
void append_sample(std::vector<float>& samples, float value) {
    if (samples.size() < kMaxPacingSamples) samples.push_back(value);
}

// The deadline must come from the same clock as steady_now_ns. Waking 1,250,000 ns late records
// 1.25 ms; waking early records a negative value.
void PacingFigures::note_sleep_overshoot(s64 deadline) {
    note_overshoot_ms(static_cast<double>(platform::steady_now_ns() - deadline) / 1e6);
}

// Early wakes pull the total, and so the mean, down, but the maximum starts at 0 and cannot go
// below it.
void PacingFigures::note_overshoot_ms(double ms) {
    ++sleep_count;
    overshoot_total_ms += ms;
    overshoot_max_ms = std::max(overshoot_max_ms, ms);
}

// Fewer than ten frame times suppress everything here, including the input ages and the late
// frames.
void PacingFigures::print_pacing(std::FILE* out) const {
    if (frame_times.size() < 10) return;
    const std::vector<float> s = sorted_copy(frame_times);
    const std::size_t n = s.size();
    // Counts strictly greater values, so a frame of exactly 20 ms is not counted.
    const auto over = [&](float limit) {
        return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [limit](float v) { return v > limit; }));
    };
    std::fprintf(out,
                 "pacing: %zu frames, mean %.2f ms, p50 %.2f p95 %.2f p99 %.2f max %.1f ms, %zu over 20 ms, %zu over "
                 "33 ms; sleep overshoot mean %.2f max %.2f ms (%llu sleeps)\n",
                 n, mean_of(s), s[index_at(n, 0.5)], s[index_at(n, 0.95)], s[index_at(n, 0.99)], s.back(), over(20.0f),
                 over(33.4f), sleep_count ? overshoot_total_ms / static_cast<double>(sleep_count) : 0.0,
                 overshoot_max_ms, static_cast<ull>(sleep_count));
    // Input ages are gathered separately and need their own count check. The median here is a[m /
    // 2], which for ten samples is index 5, where index_at would give 4.
    if (input_ages.size() >= 10) {
        const std::vector<float> a = sorted_copy(input_ages);
        const std::size_t m = a.size();
        std::fprintf(out,
                     "pacing: input age at present (pads read -> frame presented): mean %.2f ms, p50 %.2f p95 %.2f "
                     "max %.1f ms\n",
                     mean_of(a), a[m / 2], a[index_at(m, 0.95)], a.back());
    }
    if (!late_frames.empty()) {
        std::fputs(
            "pacing: late frames (guest frame: ms, textures decoded, pipelines made, render ms, of which "
            "texture decode ms):",
            out);
        // Each entry is packed: frame 1200 taking 25 ms with 3 textures, 1 pipeline, 12 ms of
        // rendering and 4 ms of decoding prints as 1200:25/3t/1p/12r/4d.
        for (const LateFrame& f : late_frames)
            std::fprintf(out, " %llu:%.0f/%llut/%llup/%.0fr/%.0fd", static_cast<ull>(f.guest_frame), f.ms,
                         static_cast<ull>(f.textures), static_cast<ull>(f.pipelines), f.render_ms, f.decode_ms);
        std::fputs("\n", out);
    }
}

void PacingFigures::print_display_sync(std::FILE* out) const {
    if (sync_display)
        std::fprintf(out,
                     "display sync: %llu frames at the display's rate (%.3f Hz display, guest %.3f Hz, clock x%.5f), "
                     "%llu at the guest's\n",
                     static_cast<ull>(frames_at_display_rate), display_hz, frame_period > 0 ? 1.0 / frame_period : 0.0,
                     clock_factor, static_cast<ull>(frames_at_guest_rate));
    // This line is started without a newline so that the percentiles can join it when there are
    // enough samples; the fputs after them ends it in either case.
    if (phase_locked != 0) {
        std::fprintf(out,
                     "display sync: %llu frames phase-locked (margin %.1f ms), %llu presented after their aim by more "
                     "than the margin, %llu re-aimed",
                     static_cast<ull>(phase_locked), static_cast<double>(sync_margin_ns) * 1e-6,
                     static_cast<ull>(late_presents), static_cast<ull>(re_aimed));
        if (present_vs_aim.size() >= 10) {
            const std::vector<float> s = sorted_copy(present_vs_aim);
            const std::size_t n = s.size();
            // Integer indices stay below n. With ten samples p5 is index 0 and p95 is index 9, so
            // they equal the minimum and the maximum.
            std::fprintf(out, "; present vs aim p5 %.2f p50 %.2f p95 %.2f max %.1f ms", s[n / 20], s[n / 2],
                         s[n * 19 / 20], s.back());
        }
        std::fputs("\n", out);
    }
    // Printed whether or not display sync was on, since it depends only on the samples.
    if (host_frame_times.size() >= 10) {
        const std::vector<float> s = sorted_copy(host_frame_times);
        const std::size_t n = s.size();
        std::fprintf(out,
                     "pacing: host time per guest frame (pads read -> vblank) p50 %.2f p90 %.2f p99 %.2f max %.1f ms\n",
                     s[n / 2], s[n * 9 / 10], s[n * 99 / 100], s.back());
    }
}

// The first reading after a start or restart only sets the bases, so fps_ and speed_ keep their
// former values until a window of half a second has passed.
void FrameRateMeter::measure(s64 now, u64 presented, double guest_seconds) {
    if (since_ == 0) {
        since_ = now;
        presented_base_ = presented;
        guest_base_ = guest_seconds;
    } else if (now - since_ >= 500000000) {
        // Divides by the real length of the window, not by a nominal half second: 31 frames over
        // 516,000,000 ns give 60.1 fps.
        const double elapsed = static_cast<double>(now - since_) / 1e9;
        // The count is unsigned, so presented must not fall below its base within a window or the
        // difference wraps.
        fps_ = static_cast<double>(presented - presented_base_) / elapsed;
        speed_ = (guest_seconds - guest_base_) / elapsed;
        since_ = now;
        presented_base_ = presented;
        guest_base_ = guest_seconds;
    }
}

// The division steps at multiples of 640: widths up to 1279 give 2, 1280 gives 4 and 1920 gives 6.
// The floor of 2 covers pictures narrower than 640.
u32 fps_text_scale(u32 width) { return std::max<u32>(2, 2 * (width / 640)); }

void draw_fps_text(u32* pixels, u32 width, u32 height, double fps, double speed) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f FPS  %.2fX", fps, speed);
    TextStyle style;
    style.colour = 0xFFFFFFFF;
    style.background = 0xC0000000;
    style.scale = fps_text_scale(width);
    // The margin grows with the text. At scale 2 the glyphs start at pixel 8 and the box, one
    // scale unit further out, at 6.
    const s32 at = static_cast<s32>(4 * style.scale);
    // Width is passed as the stride too, so the rows must be tightly packed.
    draw_text(pixels, width, width, height, at, at, text, style);
}

void print_window_statistics(std::FILE* out, const WindowStatistics& st, const PacingFigures& pacing,
                             const std::function<void()>& target_metrics) {
    std::fprintf(out,
                 "window: %llu frames drawn (%llu with a background plane), %llu presented (%llu decoded from video "
                 "memory), %llu written back; textures %u decoded, %u failed, %u overwritten by a render, %llu palette "
                 "changes\n",
                 static_cast<ull>(st.renders), static_cast<ull>(st.backgrounds), static_cast<ull>(st.presented),
                 static_cast<ull>(st.vram_frames), static_cast<ull>(st.written_back), st.textures_created,
                 st.textures_failed, st.textures_invalidated, static_cast<ull>(st.palette_changes));
    if (st.vehicles_in_use)
        std::fprintf(out,
                     "vehicles: %llu HD replacements, %llu native-paint conversions, %llu load failures, %zu MiB "
                     "cached, %llu HD plates\n",
                     static_cast<ull>(st.vehicle_hd), static_cast<ull>(st.vehicle_paints),
                     static_cast<ull>(st.vehicle_failures), static_cast<std::size_t>(st.vehicle_cached_bytes >> 20),
                     static_cast<ull>(st.vehicle_plates));
    if (st.pack_in_use)
        std::fprintf(out,
                     "textures: %llu hashed (%.1f ms), %u replaced from the pack (%u failed to load, %.1f ms loading), "
                     "%u dumped (%.1f ms writing)\n",
                     static_cast<ull>(st.pack_hashed), st.pack_hash_ms, st.pack_replaced, st.pack_load_failures,
                     st.pack_load_ms, st.pack_dumped, st.pack_dump_ms);
    if (st.interpolate) {
        // Guards against a run in which no vertices were counted, which prints 0.0% instead of
        // dividing by zero.
        const double paired =
            st.vertices_total ? static_cast<double>(st.vertices_paired) * 100.0 / static_cast<double>(st.vertices_total)
                              : 0.0;
        // The per-blend time divides by the renders, as the figure always has.
        const double per_blend = st.blended_drawn && st.renders ? st.blend_ms / static_cast<double>(st.renders) : 0.0;
        std::fprintf(out,
                     "interpolation: %llu blended frames drawn, %llu presented, %llu camera cuts; %.1f%% of vertices "
                     "paired, %llu strips not blended (implausible jump); %.2f ms per blend\n",
                     static_cast<ull>(st.blended_drawn), static_cast<ull>(st.blended_presented),
                     static_cast<ull>(st.camera_cuts), paired, static_cast<ull>(st.strips_not_blended), per_blend);
    }
    pacing.print_pacing(out);
    // target_metrics is not given out, so the buffered text is flushed first to keep the order
    // right if the callback writes by another route.
    std::fflush(out);
    // Calling an empty std::function would throw, so a caller without metrics may pass one.
    if (target_metrics) target_metrics();
    std::fprintf(out, "metrics: pipelines total %u prewarmed %u creation %.3f max %.3f ms\n", st.pipeline_count,
                 st.pipelines_prewarmed, st.pipeline_creation_ms, st.pipeline_max_creation_ms);
    pacing.print_display_sync(out);
    std::fprintf(
        out,
        "textures: %u decoded in %.1f ms, uploads recorded in %.1f ms, %llu dropped because the guest rewrote them\n",
        st.textures_created, static_cast<double>(st.decode_ns) * 1e-6, static_cast<double>(st.upload_ns) * 1e-6,
        static_cast<ull>(st.textures_dropped));
    if (st.shown_any) std::fprintf(out, "window: last shown %s\n", st.shown.c_str());
}

}  // namespace quarl::host
