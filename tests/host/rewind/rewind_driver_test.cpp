// The hold-to-rewind driver on a toy guest: its whole state is the CPU
// context, folded from the frame number and port A's pad twice per frame, so
// any restore or replay that is not exact shows up in the state. Checkpoints
// go into a real RewindRing, previews and the window are fakes, and the hold
// runs on a fake clock.
#include "host/rewind/rewind_driver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/rewind/rewind.h"
#include "host/run/stop_run.h"
#include "runtime/maple/controller.h"
#include "tests/host/rewind/stream_text.h"

namespace quarl::host {
namespace {

constexpr u64 kFrameCycles = 1000;  // two sync points per frame: +0 and +500
constexpr u64 kCheckpointFrames = 10;

struct Resumed {};

u16 host_buttons(u64 frame) { return static_cast<u16>(0xFFFF ^ ((frame * 7) & 0xFF)); }

using test::read_all;

// Guest, history and host in one, so that a test reads like a session.
class Toy : public RewindGuest, public RewindHistory, public RewindHost {
public:
    // Guest.
    sh4::Context cpu_{};
    ConfigGenerations config_;
    bool noise_while_refining = false;  // something the checkpoints do not cover
    // History.
    RewindRing ring;
    u64 checkpoint_frames = kCheckpointFrames;
    u64 next_due = 0;
    u64 generation = 0;
    // Host.
    std::vector<PreviewStep> previews;
    s64 clock = 0;
    s64 hold_end = 0;
    std::function<void(Toy&)> at_frame_start;  // once per new frame, before the hook
    std::function<void(Toy&)> before_read;     // before the guest reads its pad
    bool previewing_ = false, refining_ = false;
    u64 restore_generation = 0;
    u64 rebuilds = 0;
    bool window_gone_in_hold = false;
    std::vector<s64> shown_at;
    std::vector<u64> shown_frames;

    std::array<maple::Controller*, 4> ports{};
    maple::Controller port_a;
    std::FILE* out = std::tmpfile();
    RewindDriverOptions options;
    std::unique_ptr<RewindDriver> driver;

    explicit Toy(bool test_holds = false) {
        ring.set_budget(u64{1} << 30, 61);
        ports[0] = &port_a;
        options.test = test_holds;
        options.out = out;
        driver = std::make_unique<RewindDriver>(*this, *this, *this, ports, options);
    }
    ~Toy() override { std::fclose(out); }

    u64 frame() const { return cpu_.cycles / kFrameCycles; }

    // One sync point of guest work. At +0 the guest reads its pad; at the
    // frame's end the window presents (a preview on even frames) and reads
    // the host pad, unless rewind holds the window's frame hook.
    void step() {
        if (cpu_.cycles % kFrameCycles == 0) {
            if (before_read) before_read(*this);
            cpu_.r[0] = cpu_.r[0] * 31 + port_a.pad.buttons + static_cast<u32>(frame());
            cpu_.r[1] = static_cast<u32>(frame());
            if (noise_while_refining && refining_) cpu_.r[2] += 1;
            cpu_.cycles += kFrameCycles / 2;
            return;
        }
        cpu_.r[3] ^= cpu_.r[0];
        cpu_.cycles += kFrameCycles / 2;
        clock += 16666667;
        if (!refining_) {
            if (frame() % 2 == 0) previews.push_back({cpu_.cycles, frame()});
            port_a.pad.buttons = host_buttons(frame());
        }
        if (at_frame_start) at_frame_start(*this);
    }

    // Runs the guest until `frame` starts; a resume goes on from the restore.
    void run_to(u64 target) {
        for (;;) {
            try {
                if (cpu_.cycles == 0 && driver->last_driver_frame == RewindDriver::kNoFrame) driver->rewind_driver();
                while (frame() < target || cpu_.cycles % kFrameCycles != 0) {
                    step();
                    driver->rewind_driver();
                }
                return;
            } catch (const Resumed&) {}
        }
    }

    // Holds the rewind key for `ms` from the start of `frame`.
    void hold_at(u64 frame_number, s64 ms) {
        at_frame_start = [frame_number, ms](Toy& t) {
            if (t.frame() == frame_number && t.cpu_.cycles % kFrameCycles == 0) {
                t.hold_end = t.clock + ms * 1000000;
                t.at_frame_start = nullptr;
            }
        };
    }

    std::string text() { return read_all(out); }

    // RewindGuest.
    u64 guest_frame() override { return frame(); }
    u64 cycles() override { return cpu_.cycles; }
    const sh4::Context& cpu() override { return cpu_; }
    ConfigGenerations configuration() override { return config_; }
    void restore(const MachineCheckpoint& checkpoint) override { cpu_ = checkpoint.data()->core.cpu; }
    void resume() override { throw Resumed{}; }

    // RewindHistory.
    void new_generation() override { ++generation; }
    void collect() override {}
    std::shared_ptr<const MachineCheckpoint> latest_before(u64 t) override { return ring.latest_before(t); }
    void mark_restored(u64 t) override {
        ++generation;
        ring.drop_from(t);
        next_due = t + checkpoint_frames * kFrameCycles;
    }
    void record(u64 now) override {
        if (now < next_due) return;
        auto d = std::make_shared<MachineCheckpoint::Data>();
        d->core.cpu = cpu_;
        d->compressed = true;
        EXPECT_TRUE(ring.push(MachineCheckpoint(std::move(d))));
        next_due = now + checkpoint_frames * kFrameCycles;
    }

    // RewindHost.
    bool poll_frame() override { return true; }
    bool poll() override { return !(window_gone_in_hold && clock > hold_end - 20000000); }
    bool rewind_action_held() override { return clock < hold_end; }
    bool hold_blocked() override { return false; }
    std::size_t preview_count() override { return previews.size(); }
    PreviewStep preview(std::size_t index) override { return previews.at(index); }
    bool show_preview(std::size_t index) override {
        shown_at.push_back(clock);
        shown_frames.push_back(previews.at(index).guest_frame);
        return true;
    }
    void drop_previews_after(u64 t) override {
        while (!previews.empty() && previews.back().cycles >= t) previews.pop_back();
    }
    void rebuild_targets_after_rewind() override { ++rebuilds; }
    bool previewing() override { return previewing_; }
    void set_previewing(bool on) override { previewing_ = on; }
    bool refining() override { return refining_; }
    void set_refining(bool on) override { refining_ = on; }
    void restart_pacing() override { ++restore_generation; }
    void clear_audio() override {}
    void apply_host_pad(maple::PadState& pad) override { pad.buttons = host_buttons(frame()); }
    s64 now() override { return clock; }
    void sleep_for(s64 ns) override { clock += ns; }
};

// The state an uninterrupted run has at the start of `frame`.
sh4::Context straight_run(u64 frame) {
    Toy t;
    t.run_to(frame);
    return t.cpu_;
}

void expect_same_cpu(const sh4::Context& a, const sh4::Context& b) {
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0)
        << "r0 " << a.r[0] << " vs " << b.r[0] << ", cycles " << a.cycles << " vs " << b.cycles;
}

// Where the player stops decides how the release resumes; in every case the
// guest then runs on exactly as if it had never been rewound.
TEST(RewindDriver, ReleaseResumesExactlyAtTheShownFrame) {
    struct Case {
        const char* name;
        s64 hold_ms;
        std::string lines;
    };
    const Case cases[] = {
        // One picture (frame 40): a checkpoint frame.
        {"on a checkpoint", 20,
         "rewind: preview cycles 40000\n"
         "rewind: exact selected frame 40 checkpoint verified\n"
         "rewind: restored frame 40, released\n"},
        // Three pictures back to frame 36: replay from the checkpoint at 30.
        {"between checkpoints", 100,
         "rewind: preview cycles 40000\n"
         "rewind: preview cycles 38000\n"
         "rewind: preview cycles 36000\n"
         "rewind: restored frame 30, released\n"
         "rewind: exact selected frame 36 replay verified\n"},
    };
    const sh4::Context reference = straight_run(60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Toy t;
        t.hold_at(41, c.hold_ms);
        t.run_to(60);
        EXPECT_EQ(t.text(), c.lines);
        expect_same_cpu(t.cpu_, reference);
        EXPECT_FALSE(t.refining_);
        EXPECT_FALSE(t.previewing_);
        EXPECT_FALSE(t.driver->safe_checkpoint);
        EXPECT_EQ(t.rebuilds, 1u);
        EXPECT_TRUE(t.driver->refine_enabled);
    }
}

// The replay must feed the recorded pads: the guest folds them into its
// state, and a replay with the pad left as restored would not verify.
TEST(RewindDriver, ReplayFeedsTheRecordedPads) {
    Toy t;
    t.hold_at(41, 100);  // back to frame 36, replayed from 30
    std::vector<u16> replayed;
    t.before_read = [&replayed](Toy& toy) {
        if (toy.refining_) replayed.push_back(toy.port_a.pad.buttons);
    };
    t.run_to(50);
    ASSERT_NE(t.text().find("replay verified"), std::string::npos) << t.text();
    std::vector<u16> recorded;
    for (u64 f = 30; f < 36; ++f) recorded.push_back(host_buttons(f));
    EXPECT_EQ(replayed, recorded);
}

// The newest picture at once, then one older picture per 33 ms; a picture
// older than every checkpoint is retried, so the walk stops at the oldest
// usable one.
TEST(RewindDriver, HoldStepsBackOnTheClockAndStopsAtTheOldestCheckpoint) {
    Toy t;
    t.run_to(71);
    t.ring.drop_before(30 * kFrameCycles);  // checkpoints 30 to 70 remain
    t.hold_at(72, 1000);
    t.run_to(73);
    ASSERT_GT(t.shown_at.size(), 2u);
    EXPECT_EQ(t.shown_at.front(), t.hold_end - 1000000000) << "the newest picture at once";
    EXPECT_EQ(t.shown_frames.front(), 72u);
    for (std::size_t i = 1; i < t.shown_at.size(); ++i) {
        EXPECT_GE(t.shown_at[i] - t.shown_at[i - 1], kPreviewStepNs);
        EXPECT_LT(t.shown_at[i] - t.shown_at[i - 1], kPreviewStepNs + kHoldSleepNs);
        EXPECT_EQ(t.shown_frames[i], t.shown_frames[i - 1] - 2);
    }
    EXPECT_EQ(t.shown_frames.back(), 30u) << "nothing older than the oldest checkpoint is shown";
    EXPECT_LT(t.shown_at.back(), t.hold_end - 100000000) << "the walk stopped well before the release";
    EXPECT_NE(t.text().find("rewind: exact selected frame 30 checkpoint verified\n"), std::string::npos) << t.text();
}

TEST(RewindDriver, HoldWithoutPicturesOrCheckpointsChangesNothing) {
    Toy t;
    t.run_to(21);
    t.ring.clear();
    t.next_due = 100 * kFrameCycles;
    t.hold_at(22, 200);
    t.run_to(40);
    EXPECT_EQ(t.text(), "");
    EXPECT_TRUE(t.shown_at.empty());
    EXPECT_EQ(t.rebuilds, 0u);
    EXPECT_EQ(t.restore_generation, 1u) << "the release still restarts pacing";
    expect_same_cpu(t.cpu_, straight_run(40));
}

TEST(RewindDriver, WindowClosedDuringAHoldStopsTheRun) {
    Toy t;
    t.window_gone_in_hold = true;
    t.hold_at(41, 100);
    try {
        t.run_to(60);
        ADD_FAILURE() << "the run went on";
    } catch (const StopRun& stop) {
        EXPECT_STREQ(stop.reason, kReasonWindowClosed);
    }
}

// A replay that does not arrive at the recorded state falls back to the
// checkpoint, and refinement stays off for the rest of the run.
TEST(RewindDriver, MismatchFallsBackAndLaterReleasesDoNotRefine) {
    Toy t;
    t.noise_while_refining = true;
    t.hold_at(41, 100);
    t.run_to(50);
    const std::string first = t.text();
    EXPECT_EQ(first,
              "rewind: preview cycles 40000\n"
              "rewind: preview cycles 38000\n"
              "rewind: preview cycles 36000\n"
              "rewind: restored frame 30, released\n"
              "rewind: refinement unavailable; safely resumed checkpoint frame 30\n");
    EXPECT_FALSE(t.driver->refine_enabled);
    EXPECT_FALSE(t.refining_);
    EXPECT_FALSE(t.driver->safe_checkpoint);
    EXPECT_EQ(t.rebuilds, 2u);
    expect_same_cpu(t.cpu_, straight_run(50));  // from frame 30 on, nothing was lost

    t.hold_at(57, 100);
    t.run_to(70);
    EXPECT_EQ(t.text().substr(first.size()),
              "rewind: preview cycles 56000\n"
              "rewind: preview cycles 54000\n"
              "rewind: preview cycles 52000\n"
              "rewind: safe checkpoint selected at frame 50\n"
              "rewind: restored frame 50, released\n");
    expect_same_cpu(t.cpu_, straight_run(70));
}

// A second rewind soon after the first: the restore dropped the checkpoint
// it resumed from, so the next replay starts at an older one and runs
// through the frame the first rewind resumed in. That frame's input record
// must still be there.
TEST(RewindDriver, SecondRewindReplaysThroughTheFirstResumePoint) {
    struct Case {
        const char* name;
        s64 first_hold_ms;
        const char* first_line;
    };
    const Case cases[] = {
        {"after a replay", 100, "rewind: exact selected frame 36 replay verified\n"},
        {"after an exact checkpoint", 20, "rewind: exact selected frame 40 checkpoint verified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Toy t;
        t.hold_at(41, c.first_hold_ms);
        t.run_to(42);
        ASSERT_NE(t.text().find(c.first_line), std::string::npos) << t.text();
        const std::size_t first = t.text().size();
        t.hold_at(43, 20);  // one picture: frame 42
        t.run_to(60);
        const std::string second = t.text().substr(first);
        EXPECT_NE(second.find("rewind: exact selected frame 42 replay verified\n"), std::string::npos) << second;
        EXPECT_TRUE(t.driver->refine_enabled);
        expect_same_cpu(t.cpu_, straight_run(60));
    }
}

TEST(RewindDriver, ConfigurationChangeDropsPreviewsAndRecords) {
    Toy t;
    t.run_to(30);
    ASSERT_GT(t.driver->frame_records.size(), 20u);
    struct Change {
        const char* name;
        u64 ConfigGenerations::*field;
    };
    for (Change c : {Change{"memory card", &ConfigGenerations::cards}, Change{"hot-plug", &ConfigGenerations::topology},
                     Change{"disc", &ConfigGenerations::disc}}) {
        SCOPED_TRACE(c.name);
        t.run_to(t.frame() + 5);
        ASSERT_FALSE(t.previews.empty());
        t.config_.*c.field += 1;
        t.run_to(t.frame() + 1);
        ASSERT_EQ(t.driver->frame_records.size(), 1u) << "only the frame handled since";
        EXPECT_EQ(t.driver->frame_records.front().frame, t.frame());
        EXPECT_EQ(t.previews.size(), 0u) << "the present before the change was dropped too";
    }
}

TEST(RewindDriver, ReleaseWithoutTheCheckpointFramesRecordIsAFault) {
    Toy t;
    t.run_to(40);
    std::erase_if(t.driver->frame_records, [](const FrameRecord& r) { return r.frame == 40; });
    t.hold_at(41, 20);
    try {
        t.run_to(50);
        ADD_FAILURE() << "no fault";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rewind: missing checkpoint input");
    }
}

TEST(RewindDriver, RecordsKeepTheLastTwelveHundredFramesWithEveryPort) {
    Toy t;
    maple::Controller port_c;
    port_c.pad.buttons = 0x1234;
    t.ports[2] = &port_c;
    t.run_to(1300);
    ASSERT_EQ(t.driver->frame_records.size(), kFrameRecordLimit);
    EXPECT_EQ(t.driver->frame_records.front().frame, 1300u - kFrameRecordLimit + 1);
    EXPECT_EQ(t.driver->frame_records.back().frame, 1300u);
    const FrameRecord& r = t.driver->frame_records.back();
    EXPECT_EQ(r.pads[0].buttons, host_buttons(1300));
    EXPECT_EQ(r.pads[2].buttons, 0x1234);
    const maple::PadState idle;
    for (int port : {1, 3}) {
        EXPECT_EQ(r.pads[port].buttons, idle.buttons);
        EXPECT_EQ(r.pads[port].stick_x, idle.stick_x);
    }
}

// ZVT_REWIND_TEST: three automated holds of one host second; the first
// replay from the second hold on is forced into the fallback, after which
// nothing refines. Where a hold lands on a checkpoint's own frame it needs
// no replay, and the forced fallback moves to the next hold.
TEST(RewindDriver, AutomatedHoldsGiveTheTestSequence) {
    struct Case {
        u64 checkpoint_frames;  // decides which holds land on a checkpoint
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {9,
         {"rewind: restored frame N, released", "rewind: exact selected frame N replay verified",
          "rewind: restored frame N, released", "rewind test: requesting refinement recovery",
          "rewind: refinement unavailable; safely resumed checkpoint frame N",
          "rewind: safe checkpoint selected at frame N", "rewind: restored frame N, released"}},
        {16,
         {"rewind: restored frame N, released", "rewind: exact selected frame N replay verified",
          "rewind: exact selected frame N checkpoint verified", "rewind: restored frame N, released",
          "rewind: restored frame N, released", "rewind test: requesting refinement recovery",
          "rewind: refinement unavailable; safely resumed checkpoint frame N"}},
    };
    const sh4::Context reference = straight_run(11000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkpoint_frames);
        Toy t(true);
        t.checkpoint_frames = c.checkpoint_frames;
        t.run_to(11000);
        const std::string text = t.text();
        // Each line with its numbers as N, without the preview steps.
        std::vector<std::string> lines;
        std::string line;
        for (char ch : text) {
            if (ch == '\n') {
                if (line.rfind("rewind: preview cycles", 0) != 0) lines.push_back(line);
                line.clear();
            } else if (ch >= '0' && ch <= '9') {
                if (line.empty() || line.back() != 'N') line += 'N';
            } else {
                line += ch;
            }
        }
        EXPECT_EQ(lines, c.lines) << text;
        EXPECT_EQ(t.driver->test_hold_index, 3u);
        EXPECT_FALSE(t.driver->refine_enabled);
        EXPECT_EQ(t.frame(), 11000u);
        expect_same_cpu(t.cpu_, reference);
    }
}

}  // namespace
}  // namespace quarl::host
