// The windowed run's printed figures (golden texts) and the frame-rate text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/live/live_stats.h"

namespace quarl::host {
namespace {

// Captures what a printer writes to a FILE*.
template <typename F>
std::string printed(F&& print) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buffer, &size);
    print(f);
    // Closing completes the buffer and its size, so it has to come before the text is copied. The
    // buffer then belongs to this function, which frees it.
    std::fclose(f);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// Gives n samples starting at first, each step higher than the one before. A step of 0 gives n
// equal samples. Each value is computed from its index, so rounding errors do not add up.
std::vector<float> ramp(std::size_t n, float first, float step) {
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(first + step * static_cast<float>(i));
    return v;
}

TEST(LiveStats, PacingNeedsTenFrames) {
    PacingFigures p;
    // Nine frame times are one short of the minimum. The late frame and the twenty input ages are
    // there to show that they do not print on their own either.
    p.frame_times = ramp(9, 16.0f, 0.0f);
    p.late_frames.push_back({5, 40, 1, 2, 3, 4});
    p.input_ages = ramp(20, 1.0f, 0.0f);
    EXPECT_EQ(printed([&](std::FILE* f) { p.print_pacing(f); }), "");
}

TEST(LiveStats, PacingLines) {
    PacingFigures p;
    // 20 samples: 16.0 .. 35.0; above 20: 21..35 (15), above 33.4: 34, 35.
    p.frame_times = ramp(20, 16.0f, 1.0f);
    // With this sample 16 frames are over 20 ms, but still 2 are over the limit that is printed as
    // 33. The mean is 543.4 / 21 = 25.88.
    p.frame_times.push_back(33.4f);  // exactly 33.4 is not over
    p.note_overshoot_ms(0.5);
    p.note_overshoot_ms(1.5);
    // Ages 1 to 10 have a mean of 5.5, while p50 prints 6.00: percentiles are taken from the
    // sorted samples and not interpolated.
    p.input_ages = ramp(10, 1.0f, 1.0f);
    // The order is guest frame, frame ms, textures, pipelines, render ms and decode ms. Times
    // print as whole milliseconds, so 41.4 becomes 41 and 12.6 becomes 13.
    p.late_frames.push_back({120, 41.4f, 3, 1, 12.6f, 7.2f});
    p.late_frames.push_back({300, 25.0f, 0, 0, 0.4f, 0.0f});
    EXPECT_EQ(printed([&](std::FILE* f) { p.print_pacing(f); }),
              "pacing: 21 frames, mean 25.88 ms, p50 26.00 p95 34.00 p99 34.00 max 35.0 ms, 16 over 20 ms, 2 over 33 "
              "ms; sleep overshoot mean 1.00 max 1.50 ms (2 sleeps)\n"
              "pacing: input age at present (pads read -> frame presented): mean 5.50 ms, p50 6.00 p95 9.00 max 10.0 "
              "ms\n"
              "pacing: late frames (guest frame: ms, textures decoded, pipelines made, render ms, of which texture "
              "decode ms): 120:41/3t/1p/13r/7d 300:25/0t/0p/0r/0d\n");
}

TEST(LiveStats, PacingWithoutSleeps) {
    PacingFigures p;
    // Without sleeps the overshoot mean must print as 0.00 and not divide by a count of zero. The
    // input age and late frame lines drop out because they have no samples.
    p.frame_times = ramp(10, 16.5f, 0.0f);
    EXPECT_EQ(printed([&](std::FILE* f) { p.print_pacing(f); }),
              "pacing: 10 frames, mean 16.50 ms, p50 16.50 p95 16.50 p99 16.50 max 16.5 ms, 0 over 20 ms, 0 over 33 "
              "ms; sleep overshoot mean 0.00 max 0.00 ms (0 sleeps)\n");
}

TEST(LiveStats, DisplaySyncLines) {
    PacingFigures p;
    // Nothing is printed while sync_display is off.
    EXPECT_EQ(printed([&](std::FILE* f) { p.print_display_sync(f); }), "");
    p.sync_display = true;
    p.frames_at_display_rate = 590;
    p.frames_at_guest_rate = 10;
    p.display_hz = 60.0;
    // The period is in seconds and is printed as its inverse, 59.940 Hz.
    p.frame_period = 1.0 / 59.94;
    // 0.9999 * 60 / 59.94 is 1.000901, printed as x1.00090.
    p.clock_factor = 0.9999 * 60.0 / 59.94;
    p.phase_locked = 580;
    p.late_presents = 3;
    p.re_aimed = 2;
    // Nine samples are too few for the present vs aim figures, so the line ends after the re-aimed
    // count.
    p.present_vs_aim = ramp(9, -1.0f, 0.25f);
    const std::string short_aim = printed([&](std::FILE* f) { p.print_display_sync(f); });
    EXPECT_EQ(short_aim,
              "display sync: 590 frames at the display's rate (60.000 Hz display, guest 59.940 Hz, clock x1.00090), "
              "10 at the guest's\n"
              "display sync: 580 frames phase-locked (margin 3.0 ms), 3 presented after their aim by more than the "
              "margin, 2 re-aimed\n");
    // In these 40 sorted samples p5 is the one at index 2 (-1.8), p50 at 20 (0.0) and p95 at 38
    // (1.8).
    p.present_vs_aim = ramp(40, -2.0f, 0.1f);    // -2.0 .. 1.9
    p.host_frame_times = ramp(100, 1.0f, 0.1f);  // 1.0 .. 10.9
    // The first part is the same as before, so the cut starts where the short text had its final
    // line break. What follows is the part added by the new samples.
    EXPECT_EQ(printed([&](std::FILE* f) { p.print_display_sync(f); }).substr(short_aim.size() - 1),
              "; present vs aim p5 -1.80 p50 0.00 p95 1.80 max 1.9 ms\n"
              "pacing: host time per guest frame (pads read -> vblank) p50 6.00 p90 10.00 p99 10.90 max 10.9 ms\n");
}

TEST(LiveStats, DisplaySyncWithoutAPeriod) {
    PacingFigures p;
    // The period is still zero here, so the guest rate must print as 0.000 and not as the inverse
    // of zero.
    p.sync_display = true;
    EXPECT_EQ(printed([&](std::FILE* f) { p.print_display_sync(f); }),
              "display sync: 0 frames at the display's rate (0.000 Hz display, guest 0.000 Hz, clock x1.00000), 0 at "
              "the guest's\n");
}

// The base for both end-of-run tests. The vehicle, pack and interpolation flags stay off, and each
// test switches on what it needs.
WindowStatistics sample_statistics() {
    WindowStatistics s;
    s.renders = 500;
    s.backgrounds = 2;
    s.presented = 498;
    s.vram_frames = 10;
    s.written_back = 1;
    s.textures_created = 40;
    s.textures_failed = 1;
    s.textures_invalidated = 3;
    s.palette_changes = 5;
    s.pipeline_count = 12;
    s.pipelines_prewarmed = 8;
    s.pipeline_creation_ms = 1.25;
    s.pipeline_max_creation_ms = 0.5;
    // Decode and upload times are in nanoseconds and print as milliseconds, so 2500000 reads 2.5.
    s.decode_ns = 2500000;
    s.upload_ns = 1000000;
    s.textures_dropped = 6;
    return s;
}

TEST(LiveStats, EndOfRunBlockInOrder) {
    WindowStatistics s = sample_statistics();
    PacingFigures p;
    // Ten frames are the fewest that print the pacing line, which the block must place second.
    p.frame_times = ramp(10, 16.0f, 0.0f);
    s.shown_any = true;
    s.shown = "640x480 RGB565 at 0x200000, stride +0 (display on)";
    // The callback writes to the same stream, so its marker shows where the target's own metrics
    // land: after the pacing and before the pipeline line.
    const std::string text =
        printed([&](std::FILE* f) { print_window_statistics(f, s, p, [f] { std::fputs("<target metrics>\n", f); }); });
    EXPECT_EQ(text,
              "window: 500 frames drawn (2 with a background plane), 498 presented (10 decoded from video memory), 1 "
              "written back; textures 40 decoded, 1 failed, 3 overwritten by a render, 5 palette changes\n"
              "pacing: 10 frames, mean 16.00 ms, p50 16.00 p95 16.00 p99 16.00 max 16.0 ms, 0 over 20 ms, 0 over 33 "
              "ms; sleep overshoot mean 0.00 max 0.00 ms (0 sleeps)\n"
              "<target metrics>\n"
              "metrics: pipelines total 12 prewarmed 8 creation 1.250 max 0.500 ms\n"
              "textures: 40 decoded in 2.5 ms, uploads recorded in 1.0 ms, 6 dropped because the guest rewrote them\n"
              "window: last shown 640x480 RGB565 at 0x200000, stride +0 (display on)\n");
}

TEST(LiveStats, EndOfRunOptionalLines) {
    WindowStatistics s = sample_statistics();
    s.vehicles_in_use = true;
    s.vehicle_hd = 7;
    s.vehicle_paints = 3;
    s.vehicle_failures = 1;
    // The 12345 bytes beyond 5 MiB do not show in the printed whole number.
    s.vehicle_cached_bytes = (5u << 20) + 12345;
    s.vehicle_plates = 2;
    s.pack_in_use = true;
    s.pack_hashed = 90;
    // 4.25 lies exactly between two tenths and prints as 4.2, since the tie goes to the even
    // digit.
    s.pack_hash_ms = 4.25;
    s.pack_replaced = 11;
    s.pack_load_failures = 2;
    s.pack_load_ms = 30.5;
    s.pack_dumped = 4;
    s.pack_dump_ms = 8.0;
    s.interpolate = true;
    const PacingFigures p;
    // Captures by reference, so the second call prints the figures set in between. An empty
    // callback is allowed, and p without samples adds no pacing line.
    const auto block = [&] { return printed([&](std::FILE* f) { print_window_statistics(f, s, p, {}); }); };
    // The interpolation figures are all still zero, so the paired share must come out as 0.0%
    // although the vertex total is zero.
    std::string text = block();
    EXPECT_NE(
        text.find("\nvehicles: 7 HD replacements, 3 native-paint conversions, 1 load failures, 5 MiB cached, 2 HD "
                  "plates\ntextures: 90 hashed (4.2 ms), 11 replaced from the pack (2 failed to load, 30.5 ms "
                  "loading), 4 dumped (8.0 ms writing)\ninterpolation: 0 blended frames drawn, 0 presented, 0 "
                  "camera cuts; 0.0% of vertices paired, 0 strips not blended (implausible jump); 0.00 ms per "
                  "blend\nmetrics: "),
        std::string::npos)
        << text;
    // The per-blend time divides the blend total by every render.
    s.blended_drawn = 100;
    s.blended_presented = 90;
    s.camera_cuts = 4;
    s.vertices_paired = 750;
    s.vertices_total = 1000;
    s.strips_not_blended = 9;
    // 250 ms over 500 renders is 0.50. Dividing by the 100 blended frames would give 2.50.
    s.blend_ms = 250.0;
    text = block();
    EXPECT_NE(
        text.find("interpolation: 100 blended frames drawn, 90 presented, 4 camera cuts; 75.0% of vertices paired, "
                  "9 strips not blended (implausible jump); 0.50 ms per blend\n"),
        std::string::npos)
        << text;
    // shown_any was never set, so the closing line is left out.
    EXPECT_EQ(text.find("last shown"), std::string::npos);
}

TEST(LiveStats, SampleVectorsStopGrowing) {
    // One below the limit: the first append fills the vector and the second is dropped, so the
    // samples kept are the earliest ones.
    std::vector<float> v(kMaxPacingSamples - 1, 1.0f);
    append_sample(v, 2.0f);
    append_sample(v, 3.0f);
    EXPECT_EQ(v.size(), kMaxPacingSamples);
    EXPECT_EQ(v.back(), 2.0f);
}

TEST(LiveStats, FpsTextScale) {
    // The scale grows by 2 for each full 640 pixels of width and does not go below 2: 1919 still
    // gives 4, and 1920 gives 6.
    const std::pair<u32, u32> cases[] = {{320, 2}, {639, 2}, {1279, 2}, {1280, 4}, {1919, 4}, {1920, 6}, {2560, 8}};
    for (auto [width, scale] : cases) EXPECT_EQ(fps_text_scale(width), scale) << width;
}

TEST(LiveStats, FpsTextIsDrawnInItsCorner) {
    const u32 w = 640, h = 480;
    std::vector<u32> pixels(w * h, 0xFF336699);
    draw_fps_text(pixels.data(), w, h, 59.9, 1.0);
    // Scale 2: text at (8, 8) on a darkened box; the rest is untouched.
    std::size_t white = 0, changed = 0;
    // The bounds start inside out, so the first changed pixel sets all four.
    u32 min_x = w, min_y = h, max_x = 0, max_y = 0;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            const u32 p = pixels[y * w + x];
            if (p == 0xFF336699) continue;
            ++changed;
            if (p == 0xFFFFFFFF) ++white;
            min_x = std::min(min_x, x), min_y = std::min(min_y, y), max_x = std::max(max_x, x),
            max_y = std::max(max_y, y);
        }
    EXPECT_GT(white, 100u);
    // More pixels changed than are white, so the box behind the text was drawn as well.
    EXPECT_GT(changed, white);
    // The box may reach 4 pixels beyond the text at (8, 8), but no further to the left or upwards.
    EXPECT_GE(min_x, 4u);
    EXPECT_GE(min_y, 4u);
    EXPECT_LT(max_y, 40u);  // one line of text
    EXPECT_LT(max_x, 300u);
    EXPECT_EQ(pixels[0], 0xFF336699u);
    EXPECT_EQ(pixels[(h - 1) * w + w - 1], 0xFF336699u);
}

// Readings at presents, in order: the figures change only when a window of
// at least half a second closes, the next window starts at that reading,
// and a restart starts one at the reading after it.
TEST(LiveStats, FrameRateOverHalfSecondWindows) {
    struct Reading {
        s64 ms;
        u64 presented;
        double guest_seconds;
        bool restart_before;
        double fps, speed;
    };
    const Reading readings[] = {
        {1000, 5, 2.0, false, 0, 0},       // opens the first window
        {1499, 35, 2.5, false, 0, 0},      // not half a second yet
        {1500, 35, 2.5, false, 60, 1.0},   // 30 frames and 0.5 guest s in 0.5 s
        {2000, 50, 2.75, false, 30, 0.5},  // from the last window's end
        {2100, 60, 3.0, true, 30, 0.5},    // a restart opens a new window here
        {2600, 70, 3.5, false, 20, 1.0},
    };
    FrameRateMeter meter;
    for (const Reading& r : readings) {
        SCOPED_TRACE(r.ms);
        // The restart comes before the reading, which then opens the new window and leaves the
        // shown figures as they were.
        if (r.restart_before) meter.restart();
        // The meter takes nanoseconds. The last row counts from the restart at 2100 ms: 10 frames
        // in 0.5 s are 20, where counting from 2000 ms would give about 33.
        meter.measure(r.ms * 1000000, r.presented, r.guest_seconds);
        EXPECT_DOUBLE_EQ(meter.fps(), r.fps);
        EXPECT_DOUBLE_EQ(meter.speed(), r.speed);
    }
}

}  // namespace
}  // namespace quarl::host
