/*
 * Tests a three-channel down-counting timer driven by a scheduler and reporting to an interrupt
 * controller. Register writes set the count, reload value, prescaler and run bits; the timer then
 * arms one scheduler event per channel for the underflow, and a count read works out the value
 * from the current time. Steps fall on multiples of the prescale in absolute time, not relative to
 * the start of the channel, and the expected cycle numbers follow from that. The last test
 * compares the timer with a simple stepping model under random writes.
 */
#include "runtime/sh4/tmu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace quarl::sh4 {
namespace {

constexpr u32 tcor_addr(unsigned i) { return Tmu::kTcor0 + Tmu::kChannelStride * i; }
constexpr u32 tcnt_addr(unsigned i) { return Tmu::kTcnt0 + Tmu::kChannelStride * i; }
constexpr u32 tcr_addr(unsigned i) { return Tmu::kTcr0 + Tmu::kChannelStride * i; }

// Member order matters: tmu is built from references to scheduler and intc, so both must be
// declared before it. run_until takes an absolute time, not a duration.
struct Rig {
    sched::Scheduler scheduler;
    Intc intc;
    Tmu tmu{scheduler, intc};

    void at(u64 t) { scheduler.run_until(t); }
    bool source(unsigned i) const { return (intc.pending >> (Intc::kTmu0 + i)) & 1u; }
    u64 deadline(unsigned i) const { return scheduler.deadlines[tmu.event_ids[i]]; }
};

TEST(Tmu, ResetStateAndEventNames) {
    Rig r;
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(r.scheduler.events[i].name, "tmu" + std::to_string(i));
        // The ids equal the channel numbers because the timer is the first to add events to this
        // fresh scheduler.
        EXPECT_EQ(r.tmu.event_ids[i], static_cast<int>(i));
        EXPECT_EQ(r.tmu.read(tcnt_addr(i), 4), 0xFFFFFFFFu);
        EXPECT_EQ(r.tmu.read(tcor_addr(i), 4), 0xFFFFFFFFu);
        EXPECT_EQ(r.tmu.read(tcr_addr(i), 4), 0u);
        EXPECT_EQ(r.deadline(i), sched::Scheduler::kIdle);
    }
    EXPECT_EQ(r.tmu.read(Tmu::kTstr, 4), 0u);
    EXPECT_EQ(r.tmu.read(Tmu::kTocr, 4), 0u);
}

// The worked example: TCOR0 = TCNT0 = 9, TPSC 0, started at 1000.
TEST(Tmu, ArmsForTheExactUnderflowCycleAndReloads) {
    Rig r;
    r.at(1000);
    r.tmu.write(tcor_addr(0), 9, 4);
    r.tmu.write(tcnt_addr(0), 9, 4);
    r.tmu.write(tcr_addr(0), Tmu::kTcrUnie, 4);
    r.tmu.write(Tmu::kTstr, 1, 4);
    // TPSC 0 means 16 cycles per step. The first multiple of 16 after 1000 is 1008, and a count of
    // 9 needs ten steps to underflow: 1008 + 9 * 16 = 1152.
    EXPECT_EQ(r.deadline(0), 1152u);
    r.at(1100);
    // Six steps have passed, at 1008 through 1088, so 9 - 6 = 3.
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 3u);
    r.at(1151);
    EXPECT_FALSE(r.source(0));
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 0u);
    r.at(1152);
    EXPECT_TRUE(r.tmu.tcr[0] & Tmu::kTcrUnf);
    EXPECT_TRUE(r.source(0));
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 9u);
    // A period is TCOR + 1 steps: 1152 + 10 * 16 = 1312.
    EXPECT_EQ(r.deadline(0), 1312u);

    // Writing bit 8 set keeps UNF; writing it clear drops UNF and the source.
    r.tmu.write(tcr_addr(0), Tmu::kTcrUnf | Tmu::kTcrUnie, 4);
    EXPECT_TRUE(r.source(0));
    r.tmu.write(tcr_addr(0), Tmu::kTcrUnie, 4);
    EXPECT_FALSE(r.source(0));
    EXPECT_EQ(r.tmu.tcr[0], Tmu::kTcrUnie);
    // A TCR write can never set UNF.
    r.tmu.write(tcr_addr(0), Tmu::kTcrUnf, 4);
    EXPECT_EQ(r.tmu.tcr[0], 0);
}

// A count of 0 underflows on the first step, at cycle 16. UNF is set even though UNIE is clear,
// and the source stays low. The later TCR write must raise it by itself, with no further
// underflow; it writes bit 8 as 1 to keep the flag.
TEST(Tmu, UnieSetAfterUnderflowRaisesAtOnce) {
    Rig r;
    r.tmu.write(tcnt_addr(1), 0, 4);
    r.tmu.write(Tmu::kTstr, 2, 4);
    r.at(16);
    EXPECT_TRUE(r.tmu.tcr[1] & Tmu::kTcrUnf);
    EXPECT_FALSE(r.source(1));
    r.tmu.write(tcr_addr(1), Tmu::kTcrUnf | Tmu::kTcrUnie, 4);
    EXPECT_TRUE(r.source(1));
}

// TPSC 4 and a full count: the event wakes after one second, re-arms, and
// no underflow is reported early.
TEST(Tmu, LongDelaysWakeEarlyWithoutUnderflow) {
    Rig r;
    r.tmu.write(tcr_addr(2), 4 | Tmu::kTcrUnie, 4);
    r.tmu.write(Tmu::kTstr, 4, 4);
    // TPSC 4 gives 4096 cycles per step, so a full underflow takes about 2^44 cycles. The delay is
    // capped, and the early wake only sets the next deadline.
    EXPECT_EQ(r.deadline(2), Tmu::kMaxDelay);
    r.at(Tmu::kMaxDelay);
    EXPECT_EQ(r.tmu.tcr[2] & Tmu::kTcrUnf, 0);
    EXPECT_FALSE(r.source(2));
    EXPECT_EQ(r.deadline(2), 2 * Tmu::kMaxDelay);
    EXPECT_EQ(r.tmu.read(tcnt_addr(2), 4), 0xFFFFFFFFu - (Tmu::kMaxDelay >> 12));
}

TEST(Tmu, StopFreezesAndRestartKeepsTheTickGrid) {
    Rig r;
    r.tmu.write(tcnt_addr(0), 100, 4);
    r.tmu.write(Tmu::kTstr, 1, 4);
    r.at(165);  // steps at 16, 32, ..., 160: ten of them
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 90u);
    r.tmu.write(Tmu::kTstr, 0, 4);
    // Stopping saves the count and cancels the event, so time spent stopped does not alter it.
    EXPECT_EQ(r.deadline(0), sched::Scheduler::kIdle);
    r.at(5000);
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 90u);
    r.at(5001);  // 5001 = 312 * 16 + 9
    r.tmu.write(Tmu::kTstr, 1, 4);
    r.at(5007);
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 90u);
    r.at(5008);  // the next multiple of 16
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 89u);
}

TEST(Tmu, PrescalerChangeKeepsTheCount) {
    Rig r;
    r.tmu.write(tcnt_addr(0), 1000, 4);
    r.tmu.write(Tmu::kTstr, 1, 4);
    r.at(160);
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 990u);
    // The ten steps taken so far must be settled under the old prescaler before the new one
    // applies. From then on steps fall on multiples of 256: 256 gives 989, then 512 and 768 give
    // 987.
    r.tmu.write(tcr_addr(0), 2, 4);  // 256 cycles per step
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 990u);
    r.at(255);
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 990u);
    r.at(256);
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 989u);
    r.at(256 * 3);
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 987u);
    for (u32 t : {5u, 6u, 7u}) {  // as TPSC 0
        r.tmu.write(tcr_addr(0), t, 4);
        EXPECT_EQ(r.tmu.shift[0], 4u);
    }
}

// The event is not run: a TCNT read that finds the count past zero handles
// the underflow itself.
TEST(Tmu, ReadHandlesAnOverdueUnderflow) {
    Rig r;
    r.tmu.write(tcor_addr(0), 50, 4);
    r.tmu.write(tcnt_addr(0), 2, 4);
    r.tmu.write(tcr_addr(0), Tmu::kTcrUnie, 4);
    r.tmu.write(Tmu::kTstr, 1, 4);
    r.scheduler.now = 16 * 10;  // seven steps beyond -1, scheduler not run
    // Ten steps are due. Three take the count from 2 through 0 to the reload of 50, and the other
    // seven bring it to 43.
    EXPECT_EQ(r.tmu.read(tcnt_addr(0), 4), 50u + 1 - 8);
    EXPECT_TRUE(r.source(0));
    // Several missed periods reload at most to 0.
    r.tmu.write(tcor_addr(1), 3, 4);
    r.tmu.write(tcnt_addr(1), 0, 4);
    r.tmu.write(Tmu::kTstr, 3, 4);
    // Forty steps are due from a count of 0. One reloads 3 and the remaining 39 exceed that, so
    // the result is held at 0 instead of wrapping below it.
    r.scheduler.now += 16 * 40;
    EXPECT_EQ(r.tmu.read(tcnt_addr(1), 4), 0u);
}

TEST(Tmu, AccessWidthAndOddOffsets) {
    Rig r;
    // The size argument does not narrow the access: a write of size 1 stores all 32 bits.
    r.tmu.write(tcor_addr(1), 0x12345678, 1);
    EXPECT_EQ(r.tmu.read(tcor_addr(1), 2), 0x12345678u);
    r.tmu.write(Tmu::kTocr, 0xFF, 1);
    EXPECT_EQ(r.tmu.read(Tmu::kTocr, 1), 1u);
    r.tmu.write(Tmu::kTstr, 0xFF, 1);
    EXPECT_EQ(r.tmu.read(Tmu::kTstr, 1), 7u);
    // Channel 2 keeps bit 9; channels 0 and 1 drop it.
    r.tmu.write(tcr_addr(2), 0x3FF, 2);
    r.tmu.write(tcr_addr(0), 0x3FF, 2);
    EXPECT_EQ(r.tmu.read(tcr_addr(2), 2), 0x2FFu & ~0x100u);
    EXPECT_EQ(r.tmu.read(tcr_addr(0), 2), 0xFFu);

    const TmuCheckpoint before = r.tmu.checkpoint();
    // Misaligned offsets and gaps between registers read as 0 and ignore writes. Time stands still
    // here, so the two checkpoints can be compared byte for byte.
    for (u32 addr : {0xFFD80001u, 0xFFD80002u, 0xFFD80006u, 0xFFD80009u, 0xFFD8000Eu, 0xFFD8002Cu}) {
        r.tmu.write(addr, 0xFFFFFFFF, 4);
        EXPECT_EQ(r.tmu.read(addr, 4), 0u) << std::hex << addr;
    }
    const TmuCheckpoint after = r.tmu.checkpoint();
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
}

TEST(Tmu, CheckpointValidationAndRoundTrip) {
    Rig r;
    r.tmu.write(tcr_addr(1), 3, 4);
    r.tmu.write(tcnt_addr(1), 777, 4);
    r.tmu.write(Tmu::kTstr, 2, 4);
    r.at(5000);
    const TmuCheckpoint cp = r.tmu.checkpoint();
    EXPECT_NO_THROW(r.tmu.validate_checkpoint(cp));

    struct Bad {
        const char* what;
        void (*edit)(TmuCheckpoint&);
    };
    // A checkpoint stores the prescaler three times, as TCR bits, TPSC code and shift, and these
    // must agree. Channel 1 was set to code 3, so a TCR of 2 contradicts it. Code 5 must use shift
    // 4; the 14 that 2 * 5 + 4 would give is refused.
    const Bad bad[] = {
        {"tcr bits", [](TmuCheckpoint& c) { c.tcr[1] = 2; }},
        {"tpsc range",
         [](TmuCheckpoint& c) {
             c.tpsc[0] = 8;
             c.tcr[0] = 8;
         }},
        {"shift", [](TmuCheckpoint& c) { c.shift[2] = 6; }},
        {"shift of code 5",
         [](TmuCheckpoint& c) {
             c.tpsc[0] = 5;
             c.tcr[0] = 5;
             c.shift[0] = 14;
         }},
    };
    for (const Bad& b : bad) {
        // Edits a copy, so each case has a single fault.
        TmuCheckpoint edited = cp;
        b.edit(edited);
        try {
            r.tmu.validate_checkpoint(edited);
            ADD_FAILURE() << b.what;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "timer checkpoint prescaler mismatch") << b.what;
        }
    }

    const u32 count = r.tmu.read(tcnt_addr(1), 4);
    const sched::SchedulerCheckpoint sched_cp = r.scheduler.checkpoint();
    // Moves time on and changes the prescaler and run bits, so the restore has real differences to
    // undo.
    r.at(90000);
    r.tmu.write(tcr_addr(1), 0, 4);
    r.tmu.write(Tmu::kTstr, 0, 4);
    // The count depends on the scheduler's time, so the scheduler has to go back to 5000 along
    // with the timer.
    r.scheduler.restore(sched_cp);
    r.tmu.restore(cp);
    EXPECT_EQ(r.tmu.read(tcnt_addr(1), 4), count);
    EXPECT_EQ(r.tmu.read(Tmu::kTstr, 4), 2u);
}

// A naive model that counts every step.
struct ModelChannel {
    u32 tcor = 0xFFFFFFFF;
    u32 tcnt = 0xFFFFFFFF;
    u16 tcr = 0;
    bool running = false;
    // Codes 0 to 4 give shifts 4, 6, 8, 10 and 12; codes 5 to 7 act as code 0.
    u32 shift() const {
        const u32 t = tcr & 7u;
        return t <= 4 ? 2 * t + 4 : 4;
    }
    // Zero lasts a full step, and the reload with UNF comes on the step after it.
    void step() {
        if (tcnt == 0) {
            tcnt = tcor;
            tcr |= 0x100;
        } else {
            --tcnt;
        }
    }
};

TEST(Tmu, MatchesAStepByStepModelOverRandomWrites) {
    // The seed is fixed, so a failing round and op can be reproduced.
    std::mt19937_64 rng(0x7A11u);
    for (int round = 0; round < 20; ++round) {
        Rig r;
        ModelChannel m[3];
        u64 now = 0;
        for (int op = 0; op < 600; ++op) {
            // Advance time: step the model at every multiple of each channel's prescale.
            const u64 next = now + (rng() % 4 == 0 ? rng() % 20000 : rng() % 300);
            for (unsigned i = 0; i < 3; ++i) {
                if (!m[i].running) continue;
                // Counts the multiples of the prescale after now, up to and including next. With
                // shift 4, going from 30 to 70 gives 4 - 1 = 3 steps, at 32, 48 and 64.
                const u64 steps = (next >> m[i].shift()) - (now >> m[i].shift());
                for (u64 k = 0; k < steps; ++k) m[i].step();
            }
            now = next;
            r.at(now);

            const unsigned ch = rng() % 3;
            const auto small = [&] { return static_cast<u32>(rng() % 40); };
            // Values 4 to 7 write nothing, so about half the operations just let time pass.
            switch (rng() % 8) {
            case 0: {
                const u32 v = rng() & 7;
                r.tmu.write(Tmu::kTstr, v, 4);
                for (unsigned i = 0; i < 3; ++i) m[i].running = (v >> i) & 1u;
                break;
            }
            case 1: {
                const u32 v = small();
                r.tmu.write(tcnt_addr(ch), v, 4);
                m[ch].tcnt = v;
                break;
            }
            case 2: {
                const u32 v = small();
                r.tmu.write(tcor_addr(ch), v, 4);
                m[ch].tcor = v;
                break;
            }
            case 3: {
                // Mostly fast prescalers, so that underflows happen often.
                const u32 v = static_cast<u32>(rng() & 0x1F8) | (rng() % 3 == 0 ? rng() & 7 : rng() & 1);
                r.tmu.write(tcr_addr(ch), v, 4);
                // UNF survives if it was already set and is written as 1; the low eight bits are
                // replaced.
                m[ch].tcr = static_cast<u16>((v & 0xFF) | (m[ch].tcr & v & 0x100));
                break;
            }
            default: break;
            }

            for (unsigned i = 0; i < 3; ++i) {
                ASSERT_EQ(r.tmu.read(tcnt_addr(i), 4), m[i].tcnt) << "round " << round << " op " << op << " ch " << i;
                ASSERT_EQ(r.tmu.read(tcr_addr(i), 4), m[i].tcr) << "round " << round << " op " << op << " ch " << i;
                // The source must be high exactly when UNF (0x100) and UNIE (0x20) are both set.
                // ASSERT stops at the first mismatch, since the two would stay apart from there
                // on.
                ASSERT_EQ(r.source(i), (m[i].tcr & 0x120) == 0x120) << "round " << round << " op " << op;
            }
        }
    }
}

}  // namespace
}  // namespace quarl::sh4
