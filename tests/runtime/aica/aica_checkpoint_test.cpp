// The chip's checkpoint: replay after a restore, and every refusal.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/runtime/aica/aica_rig.h"

namespace quarl::aica::test {
namespace {

// Saves a running chip, restores it and checks that it plays on as before, and that bad records or
// badly timed calls are refused. take gathers the records of five parts into one Machine, put_back
// returns them, and record runs the rig on while it collects what can be heard or read. Comparing
// two recordings made from one saved state is the replay test. The refusal tests spoil a copy of a
// good record, or call from inside an event, and most of them compare the exact text of the
// exception.
struct Machine {
    mem::MemoryCheckpoint memory;
    sched::SchedulerCheckpoint scheduler;
    holly::Intc::Registers holly;
    sh4::IntcCheckpoint sh4;
    AudioCheckpoint audio;
};

Machine take(ChipRig& rig) {
    return {rig.memory.checkpoint(), rig.scheduler.checkpoint(), rig.holly.checkpoint(), rig.sh4_intc.checkpoint(),
            rig.a().checkpoint()};
}

// All three validations come before the first restore, so a throw from any of them arrives while
// no part has been put back.
void put_back(ChipRig& rig, const Machine& m) {
    rig.memory.validate_checkpoint(m.memory);
    rig.scheduler.validate(m.scheduler);
    rig.a().validate_checkpoint(m.audio);
    rig.memory.restore(m.memory);
    rig.scheduler.restore(m.scheduler);
    rig.holly.restore(m.holly);
    rig.sh4_intc.restore(m.sh4);
    rig.a().restore(m.audio);
}

// What one stretch of running leaves behind. samples interleaves left and right, so n samples give
// 2n entries; fiqs counts only the interrupts taken within the stretch.
struct Recording {
    std::vector<s16> samples;
    std::vector<u8> regs;
    std::vector<u8> sound_ram;
    ArmCheckpoint arm;
    u64 fiqs = 0;
};

Recording record(ChipRig& rig, u64 n) {
    Recording run;
    const u64 fiqs = rig.a().arm.fiq_count;
    rig.a().sample_sink = [&](s16 l, s16 r) {
        run.samples.push_back(l);
        run.samples.push_back(r);
    };
    rig.run_samples(n);
    // The sink refers to the local run, so it is taken out before the function returns; later
    // samples would otherwise write through a dangling reference.
    rig.a().sample_sink = nullptr;
    run.regs.assign(rig.a().regs, rig.a().regs + 0x8000);
    run.sound_ram.assign(rig.ram(), rig.ram() + mem::VlMemory::sound_ram_size);
    run.arm = rig.a().arm.checkpoint();
    run.fiqs = rig.a().arm.fiq_count - fiqs;
    return run;
}

TEST(AicaCheckpoint, RestoreReplaysBitIdentically) {
    ChipRig rig;
    if (!rig.load_driver()) GTEST_SKIP() << "the ARM cross compiler was not found";
    rig.busy_load(8, true);
    rig.sh4_write(0x28B4, 0x0440);  // the SH-4 side sees timer A and samples too
    rig.sh4_write(0x2894, 0x0300);  // timers B and C with prescalers, so that
    rig.sh4_write(0x2898, 0x05F0);  // their phases matter
    rig.sh4_write(0x2C00, 0);
    rig.run_samples(300);

    const Machine saved = take(rig);
    const Recording first = record(rig, 700);
    put_back(rig, saved);
    EXPECT_EQ(rig.a().last_left, saved.audio.last_left);
    const Recording second = record(rig, 700);

    // 700 samples of two sides make 1400 values. Asserting this first keeps two empty recordings
    // from passing as equal.
    ASSERT_EQ(first.samples.size(), 1400u);
    EXPECT_TRUE(first.samples == second.samples);
    EXPECT_TRUE(first.regs == second.regs);
    EXPECT_TRUE(first.sound_ram == second.sound_ram);
    EXPECT_EQ(first.arm.regs, second.arm.regs);
    EXPECT_EQ(first.arm.cycle_balance, second.arm.cycle_balance);
    // The window is not trivial: the driver took interrupts, the DSP ran and
    // the channels made sound.
    EXPECT_GE(first.fiqs, 40u);
    EXPECT_EQ(first.fiqs, second.fiqs);
    EXPECT_FALSE(rig.a().mixer.dsp_idle);
    int nonzero = 0;
    for (s16 v : first.samples) nonzero += v != 0;
    EXPECT_GT(nonzero, 1000);
}

// Bit 33 is what tells a copied image from replayed register writes: writing 0 to 0x28B4 would
// drop it, while the restore puts 0 there and leaves it pending.
TEST(AicaCheckpoint, RestoreRunsNoRegisterSideEffects) {
    ChipRig rig;
    rig.sh4_write(0x2C00, 0);  // running when saved
    const AudioCheckpoint saved = rig.a().checkpoint();
    rig.sh4_write(0x2C00, 1);
    rig.sh4_write(0x28B4, 0x0400);
    rig.run_samples(1);
    ASSERT_TRUE(rig.holly.pending(33));

    rig.a().validate_checkpoint(saved);
    rig.a().restore(saved);
    EXPECT_TRUE(rig.a().arm.running);       // from the ARM record
    EXPECT_EQ(rig.sh4_read(0x28B4), 0u);    // the image is back
    EXPECT_TRUE(rig.holly.pending(33));     // Holly is not touched
    EXPECT_EQ(rig.a().sh4_reg_writes, 3u);  // counters are not in it
}

// logic selects the expected type: true for a plain std::logic_error, false for
// std::invalid_argument. The second derives from the first, so its handler has to stand first or
// it would never be reached.
void expect_throw(const std::function<void()>& f, bool logic, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "nothing thrown, expected: " << text;
    } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(logic) << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::logic_error& e) {
        EXPECT_TRUE(logic) << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST(AicaCheckpoint, Refusals) {
    ChipRig rig;
    rig.sh4_write(0x2890, 0x0300);  // timer A period 8
    rig.run_samples(3);
    const AudioCheckpoint good = rig.a().checkpoint();
    // The 3 in the upper byte written to 0x2890 gives a period of 8 samples (1 << 3), and the 3
    // samples run since leave a countdown of 5.
    EXPECT_EQ(good.timer_period[0], 8);
    EXPECT_EQ(good.timer_countdown[0], 5);
    rig.a().validate_checkpoint(good);

    ChipRig other;
    const std::string timer = "audio checkpoint timer phase mismatch";
    const std::string mixer = "mixer checkpoint belongs to a different device";
    struct Case {
        const char* name;
        std::function<void(AudioCheckpoint&)> spoil;
        std::string text;
    };
    const Case cases[] = {
        {"countdown 0", [](AudioCheckpoint& c) { c.timer_countdown[1] = 0; }, timer},
        {"countdown above its period", [](AudioCheckpoint& c) { c.timer_countdown[0] = 9; }, timer},
        {"period 0", [](AudioCheckpoint& c) { c.timer_period[2] = 0; }, timer},
        {"period 256", [](AudioCheckpoint& c) { c.timer_period[2] = 256; }, timer},
        {"negative countdown", [](AudioCheckpoint& c) { c.timer_countdown[2] = -1; }, timer},
        {"no mixer record", [](AudioCheckpoint& c) { c.mixer = nullptr; }, mixer},
        {"another chip's mixer", [&](AudioCheckpoint& c) { c.mixer = other.a().checkpoint().mixer; }, mixer},
        {"ARM mode 0x14", [](AudioCheckpoint& c) { c.arm.mode = 0x14; }, "ARM checkpoint processor mode mismatch"},
        // The ARM record is checked before the mixer, the mixer before the timers.
        {"ARM before mixer",
         [](AudioCheckpoint& c) {
             // Two faults at once: the message that comes out shows which check ran first.
             c.arm.mode = 0;
             c.mixer = nullptr;
         },
         "ARM checkpoint processor mode mismatch"},
        {"mixer before timers",
         [](AudioCheckpoint& c) {
             c.mixer = nullptr;
             c.timer_period[0] = 0;
         },
         mixer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioCheckpoint bad = good;
        c.spoil(bad);
        expect_throw([&] { rig.a().validate_checkpoint(bad); }, false, c.text);
    }

    // Edges that pass: period 128 with countdown 128, and period 1.
    AudioCheckpoint edge = good;
    // A countdown may equal its period but not exceed it, and 128 is accepted where 256 was
    // refused.
    edge.timer_period[0] = 128;
    edge.timer_countdown[0] = 128;
    edge.timer_period[1] = edge.timer_countdown[1] = 1;
    rig.a().validate_checkpoint(edge);

    // A whole machine built anew cannot take the old chip's record either.
    expect_throw([&] { other.a().validate_checkpoint(good); }, false, mixer);

    EXPECT_EQ(Mixer::checkpoint_size(good.mixer), 16936u);
    EXPECT_EQ(Mixer::checkpoint_size(nullptr), 0u);
}

TEST(AicaCheckpoint, RefusedInsideDeviceDispatch) {
    ChipRig rig;
    // Taken outside the event, where it is allowed, so that the later refusal can only come from
    // the place of the call and not from the record.
    const AudioCheckpoint good = rig.a().checkpoint();
    int calls = 0;
    const int id = rig.scheduler.add_event("test.inside", [&](u64, u64) {
        ++calls;
        expect_throw([&] { (void)rig.a().checkpoint(); }, true, "audio checkpoint inside device dispatch");
        expect_throw([&] { rig.a().validate_checkpoint(good); }, true, "audio restore inside device dispatch");
    });
    rig.scheduler.schedule(id, 10);
    rig.run_to_cycle(10);
    // Proves that the callback ran; without it the two expectations inside could be skipped
    // unnoticed.
    EXPECT_EQ(calls, 1);

    // From the chip's own sample sink, too.
    bool refused = false;
    // The exception is caught inside the sink, so it does not unwind through the sample event that
    // called it.
    rig.a().sample_sink = [&](s16, s16) {
        try {
            (void)rig.a().checkpoint();
        } catch (const std::logic_error&) {
            refused = true;
        }
    };
    rig.run_samples(1);
    EXPECT_TRUE(refused);
}

TEST(AicaCheckpoint, DestroyedChipLeavesNoLiveEvent) {
    sh4::Intc sh4_intc;
    holly::Intc holly{sh4_intc};
    sched::Scheduler scheduler;
    mem::VlMemory memory;
    auto chip = std::make_unique<Aica>(scheduler, holly, memory);
    EXPECT_EQ(scheduler.events[static_cast<size_t>(chip->sample_event)].name, "aica.sample");
    // Taken while the chip lives, so the record holds the deadline of its sample event.
    const auto cp = scheduler.checkpoint();
    chip.reset();
    EXPECT_EQ(scheduler.next_deadline(), sched::Scheduler::kIdle);
    scheduler.restore(cp);  // re-arms the old deadline: it must find nothing
    scheduler.run_until(100000);
}

}  // namespace
}  // namespace quarl::aica::test
