// The window frame hook on a fake clock: the ordinary deadline, stalls,
// display sync and phase lock, the bindings-screen and pause holds, the
// window closing, and the frame statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "host/run/stop_run.h"
#include "host/live/window_frame_hook.h"

namespace quarl::host {
namespace {

constexpr s64 kMs = 1000000;
constexpr u64 kFrameCycles = 3336670;  // 16.683 ms of guest time: 59.94 Hz
constexpr s64 kStart = 1000 * kMs;

class FakeEnv : public FrameHookEnv {
public:
    s64 t = kStart;
    u64 frame = 0;
    u64 cycle_count = 0;
    std::vector<s64> sleeps, precise_sleeps;
    int presents = 0;
    int present_fails_at = -1;  // the present of this number reports the window gone
    int pad_reads = 0;
    bool timing = false;
    s64 vblank = 0, period = 0;
    int timing_queries = 0;
    bool phase_lock = false;
    bool interpolate = false;
    int bindings_open_presents = 0;  // presents that leave the screen open
    int paused_checks = 0;           // paused() answers true this many times
    int ticks = 0, rerenders = 0;
    FrameCounters readings;
    std::function<void()> on_present;

    s64 now() override { return t; }
    void sleep_until(s64 d) override {
        sleeps.push_back(d);
        if (d > t) t = d;
    }
    void precise_sleep_until(s64 d) override {
        precise_sleeps.push_back(d);
        if (d > t) t = d;
    }
    bool composition_timing(s64* v, s64* p) override {
        ++timing_queries;
        *v = vblank;
        *p = period;
        return timing;
    }
    bool phase_lock_possible() override { return phase_lock; }
    bool interpolating() override { return interpolate; }
    u64 guest_frame() override { return frame; }
    u64 cycles() override { return cycle_count; }
    bool present(u64, u64) override {
        ++presents;
        if (on_present) on_present();
        if (presents == present_fails_at) return false;
        if (bindings_open_presents > 0) --bindings_open_presents;
        return true;
    }
    bool bindings_open() override { return bindings_open_presents > 0; }
    bool any_extension_paused() override {
        if (paused_checks > 0) {
            --paused_checks;
            return true;
        }
        return false;
    }
    void extensions_paused_tick() override { ++ticks; }
    void render_last_list() override { ++rerenders; }
    void read_pads() override { ++pad_reads; }
    FrameCounters counters() override { return readings; }
};

class FrameHook : public ::testing::Test {
protected:
    FrameHook() : hook(figures, env, unthrottled) {
        out = open_memstream(&out_buf, &out_size);
        hook.out = out;
    }
    ~FrameHook() override {
        std::fclose(out);
        std::free(out_buf);
    }
    // One guest frame: the guest runs for `work` of host time, then the hook.
    void frame(s64 work = 2 * kMs, u64 cycles = kFrameCycles) {
        env.t += work;
        env.cycle_count += cycles;
        ++env.frame;
        hook();
    }
    std::string printed() {
        std::fflush(out);
        return std::string(out_buf, out_size);
    }

    PacingFigures figures;
    FakeEnv env;
    bool unthrottled = false;
    WindowFrameHook hook;
    std::FILE* out = nullptr;
    char* out_buf = nullptr;
    std::size_t out_size = 0;
};

TEST_F(FrameHook, DeadlineAdvancesByTheGuestPeriod) {
    frame();
    EXPECT_TRUE(env.sleeps.empty());  // the first frame starts the deadline at now
    EXPECT_EQ(hook.pace_deadline, kStart + 2 * kMs);
    frame();
    ASSERT_EQ(env.sleeps.size(), 1u);
    EXPECT_EQ(env.sleeps[0], kStart + 2 * kMs + 16683350);
    for (int i = 0; i < 20; ++i) frame();
    // Paced: each frame hook ends one guest period after the one before.
    ASSERT_GE(figures.frame_times.size(), 20u);
    for (float ms : figures.frame_times) EXPECT_NEAR(ms, 16.683, 0.001);
    EXPECT_EQ(figures.sleep_count, 21u);
    EXPECT_EQ(env.pad_reads, 22);
    EXPECT_DOUBLE_EQ(figures.frame_period, 16683350e-9);
}

TEST_F(FrameHook, PeriodIsSmoothedFromTheCycleCount) {
    frame();
    frame(2 * kMs, 2000000);  // 10 ms
    EXPECT_DOUBLE_EQ(figures.frame_period, 0.01);
    frame(2 * kMs, 4000000);  // 20 ms
    EXPECT_DOUBLE_EQ(figures.frame_period, 0.02 * 0.05 + 0.01 * 0.95);
    frame(2 * kMs, 0);  // cycles that did not advance measure nothing
    EXPECT_DOUBLE_EQ(figures.frame_period, 0.02 * 0.05 + 0.01 * 0.95);
}

TEST_F(FrameHook, StallsBeyondFiftyMsRestartThePacing) {
    frame();
    frame();
    frame();
    const s64 before = hook.pace_deadline;
    frame(100 * kMs);                      // a host stall
    EXPECT_EQ(hook.pace_deadline, env.t);  // restarted from now, no sleep
    EXPECT_LT(before + 16683350, env.t - 50 * kMs);

    frame();
    frame();
    const s64 deadline = hook.pace_deadline;
    const std::size_t sleeps = env.sleeps.size();
    frame(40 * kMs);  // behind by less than 50 ms: caught up over the next frames
    EXPECT_EQ(hook.pace_deadline, deadline + 16683350);
    EXPECT_EQ(env.sleeps.size(), sleeps);  // already past it
    frame(0);
    frame(0);
    EXPECT_EQ(hook.pace_deadline, deadline + 3 * 16683350);
    EXPECT_GT(env.sleeps.size(), sleeps);
}

TEST_F(FrameHook, SyncDisplayScalesTheClockWithinHalfAPercent) {
    figures.sync_display = true;
    env.timing = true;
    const double guest_hz = 2e8 / static_cast<double>(kFrameCycles);
    env.period = static_cast<s64>(1e9 / (guest_hz * 1.001));  // 0.1% faster display
    frame();
    frame();
    EXPECT_EQ(figures.frames_at_display_rate, 1u);
    EXPECT_NEAR(figures.clock_factor, 0.9999 * figures.display_hz * figures.frame_period, 1e-12);
    EXPECT_EQ(figures.phase_aim, 0);  // no phase lock on this path
    // The deadline step is the guest period divided by the factor.
    const s64 d0 = hook.pace_deadline;
    frame();
    EXPECT_EQ(hook.pace_deadline, d0 + static_cast<s64>(kFrameCycles / 2e8 / figures.clock_factor * 1e9));

    env.period = static_cast<s64>(1e9 / (guest_hz * 1.006));  // 0.6% apart
    frame();
    EXPECT_DOUBLE_EQ(figures.clock_factor, 1.0);
    EXPECT_EQ(figures.frames_at_guest_rate, 1u);

    env.timing = false;  // a failed query: unsynced, counted at the guest's rate
    frame();
    EXPECT_EQ(figures.frames_at_guest_rate, 2u);
    EXPECT_EQ(figures.frames_at_display_rate, 2u);
}

TEST_F(FrameHook, SyncDisplayStandsAsideForInterpolation) {
    figures.sync_display = true;
    env.timing = true;
    env.period = 16683350;
    env.interpolate = true;
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(env.timing_queries, 0);
    EXPECT_EQ(figures.frames_at_display_rate + figures.frames_at_guest_rate, 0u);
    EXPECT_DOUBLE_EQ(figures.clock_factor, 1.0);
}

TEST_F(FrameHook, PhaseLockAimsAtAVerticalBlank) {
    figures.sync_display = true;
    env.timing = true;
    env.phase_lock = true;
    const s64 P = 16683350;
    env.period = P;
    frame();  // measures nothing yet: no sync
    EXPECT_EQ(figures.phase_locked, 0u);

    env.vblank = env.t;  // the display's last vertical blank just now
    frame();
    ASSERT_EQ(figures.phase_locked, 1u);
    // No host frame time yet: worst 10 ms; lead = margin + min(P - margin - 1 ms, pad + 10 ms).
    const s64 lead = 3 * kMs + std::min<s64>(P - 3 * kMs - kMs, kMs + 10 * kMs);
    const s64 t2 = env.vblank + 2 * kMs;
    const s64 k = std::llround(static_cast<double>(P / 2 - env.vblank + t2 + lead) / static_cast<double>(P));
    const s64 aim = env.vblank + k * P;
    EXPECT_EQ(figures.phase_aim, aim);
    ASSERT_FALSE(env.precise_sleeps.empty());
    EXPECT_EQ(env.precise_sleeps.back(), aim - lead);
    EXPECT_EQ(figures.re_aimed, 0u);
    EXPECT_EQ(hook.pace_deadline, env.t - 0);  // the ordinary deadline follows the lock

    // The next frame waits for the aim less the margin, then keeps the aim
    // one period on, snapped to the display's grid.
    env.vblank = aim;
    frame(1 * kMs);
    EXPECT_EQ(figures.present_vs_aim.size(), 1u);
    EXPECT_EQ(figures.phase_aim, aim + P);
    EXPECT_EQ(figures.re_aimed, 0u);

    // Far too late for the next one: aimed afresh and counted.
    frame(3 * P);
    EXPECT_EQ(figures.late_presents, 1u);
    EXPECT_EQ(figures.re_aimed, 1u);
    EXPECT_GT(figures.phase_aim, env.t);
}

TEST_F(FrameHook, WithoutPhaseLockTheAimStaysZero) {
    figures.sync_display = true;
    env.timing = true;
    env.period = 16683350;
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(figures.phase_aim, 0);
    EXPECT_EQ(figures.phase_locked, 0u);
    EXPECT_TRUE(env.precise_sleeps.empty());
    EXPECT_EQ(figures.frames_at_display_rate, 4u);
    EXPECT_TRUE(phase_lock_allowed(nullptr));
    EXPECT_TRUE(phase_lock_allowed("1"));
    EXPECT_TRUE(phase_lock_allowed(""));
    EXPECT_FALSE(phase_lock_allowed("0"));
    EXPECT_FALSE(phase_lock_allowed("0x"));
}

TEST_F(FrameHook, UnthrottledPresentsAndReadsButNeverSleeps) {
    unthrottled = true;
    for (int i = 0; i < 10; ++i) frame();
    EXPECT_EQ(env.presents, 10);
    EXPECT_EQ(env.pad_reads, 10);
    EXPECT_TRUE(env.sleeps.empty());
    EXPECT_TRUE(figures.frame_times.empty());
}

TEST_F(FrameHook, WrappedHookRunsFirstAndRefiningRewindSkipsTheRest) {
    std::vector<int> order;
    hook.wrapped = [&] { order.push_back(env.presents); };
    frame();
    figures.rewind_refining = true;
    frame();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(env.presents, 1);
    EXPECT_EQ(env.pad_reads, 1);
}

TEST_F(FrameHook, ARestoreRestartsThePacing) {
    frame();
    frame();
    figures.restore_generation = 5;
    figures.phase_aim = 123;
    env.t += 10 * kMs;  // a deadline kept would make this frame sleep
    frame(0);
    EXPECT_EQ(hook.seen_generation, 5u);
    EXPECT_EQ(hook.pace_deadline, env.t);
}

TEST_F(FrameHook, ClosedWindowStopsTheRunFromEveryLoop) {
    const auto stops = [&](auto&& setup) {
        FakeEnv fresh;
        PacingFigures f;
        WindowFrameHook h(f, fresh, unthrottled);
        h.out = out;
        setup(fresh);
        ++fresh.frame;
        try {
            h();
        } catch (const StopRun& stop) {
            return std::string(stop.reason);
        }
        return std::string("no stop");
    };
    EXPECT_EQ(stops([](FakeEnv& e) { e.present_fails_at = 1; }), "the window was closed");
    EXPECT_EQ(stops([](FakeEnv& e) {
                  e.bindings_open_presents = 5;
                  e.present_fails_at = 3;
              }),
              "the window was closed");
    EXPECT_EQ(stops([](FakeEnv& e) {
                  e.paused_checks = 100;
                  e.present_fails_at = 4;
              }),
              "the window was closed");
}

TEST_F(FrameHook, BindingsScreenHoldsTheGuest) {
    frame();
    frame();
    env.bindings_open_presents = 4;
    const int presents = env.presents;
    frame();
    // The frame's present, then one present per 8 ms until the screen closed.
    EXPECT_EQ(env.presents, presents + 4);
    ASSERT_GE(env.sleeps.size(), 3u);
    EXPECT_EQ(hook.pace_deadline, env.t - 0);  // restarted after the hold
    EXPECT_EQ(env.pad_reads, 3);
}

TEST_F(FrameHook, ExtensionPauseReRendersEvery16Ms) {
    frame();
    env.paused_checks = 3;
    const s64 before = env.t;
    frame();
    EXPECT_EQ(env.ticks, 2);
    EXPECT_EQ(env.rerenders, 2);
    EXPECT_EQ(env.presents, 1 + 1 + 2);
    EXPECT_GE(env.t - before, 2 * kMs + 32 * kMs);
    EXPECT_EQ(printed(), "paused by an extension at frame 2\nresumed\n");
    EXPECT_EQ(hook.pace_deadline, env.t);
}

TEST_F(FrameHook, LateFramesAndInputAges) {
    frame();
    env.readings = {10, 5 * kMs, 3, 20 * kMs};
    frame(30 * kMs);  // 30 ms of guest work: a late frame
    ASSERT_EQ(figures.late_frames.size(), 1u);
    const LateFrame& late = figures.late_frames[0];
    EXPECT_EQ(late.guest_frame, 2u);
    EXPECT_NEAR(late.ms, 30.0, 0.01);
    EXPECT_EQ(late.textures, 10u);
    EXPECT_EQ(late.pipelines, 3u);
    EXPECT_FLOAT_EQ(late.render_ms, 20.0f);
    EXPECT_FLOAT_EQ(late.decode_ms, 5.0f);
    EXPECT_EQ(figures.last_created, 10u);
    // Pads are read by the fake without stamping; stamp as read_pads does.
    figures.pads_read_at = env.t;
    frame(3 * kMs);
    ASSERT_EQ(figures.host_frame_times.size(), 1u);
    EXPECT_FLOAT_EQ(figures.host_frame_times[0], 3.0f);
    EXPECT_FLOAT_EQ(figures.input_ages[0], 3.0f);

    figures.late_frames.resize(kMaxLateFrames);
    frame(40 * kMs);
    EXPECT_EQ(figures.late_frames.size(), kMaxLateFrames);
}

}  // namespace
}  // namespace quarl::host
