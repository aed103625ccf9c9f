// The chip's interrupt outputs: the ARM7's FIQ input with its level, and
// Holly bit 33 towards the SH-4; the order of the sample event.
#include <gtest/gtest.h>

#include <vector>

#include "tests/runtime/aica/aica_rig.h"

namespace quarl::aica::test {
namespace {

TEST(AicaInterrupts, ArmLevelFromLowestEnabledBit) {
    ChipRig rig;
    rig.sh4_write(0x28A8, 0x40);     // SCILV0: bit 6
    rig.sh4_write(0x28AC, 0x80);     // SCILV1: bit 7 (and so 7-10)
    rig.sh4_write(0x28B0, 0xC0);     // SCILV2: bits 6 and 7
    rig.sh4_write(0x28A1, 0x02, 1);  // bit 9 pending, stored as plain image
    rig.sh4_write(0x2890, 0x00FF);   // timer A overflows at the first sample
    rig.run_samples(1);              // bits 6 and 10
    rig.sh4_write(0x28A0, 0x20);     // bit 5
    ASSERT_EQ(rig.sh4_read(0x28A0), 0x0660u);

    struct Case {
        u32 scieb;
        u32 level;
    };
    const Case cases[] = {
        {0x240, 1 + 4},  // bits 9 and 6: bit 6 decides
        {0x200, 2 + 4},  // bit 9 alone: bit 7's level
        {0x400, 2 + 4},  // the sample bit: bit 7's level too
        {0x280, 2 + 4},  // bit 7 enabled but not pending: bit 9
        {0x060, 0},      // bit 5 is lowest and has no level bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "SCIEB " << std::hex << c.scieb);
        rig.sh4_write(0x289C, c.scieb);
        EXPECT_TRUE(rig.a().arm.interrupt_line);
        rig.arm_write(0x2D04, 1);  // acknowledge: the line is up, so it latches again
        EXPECT_EQ(rig.arm_read(0x2D00), c.level);
        EXPECT_EQ(rig.arm_read(0x2D00, 1), c.level);
        EXPECT_EQ(rig.sh4_read(0x2D00), 0u);  // the SH-4 sees only the image
    }

    // An acknowledge without bit 0 does nothing; with the line down it unlatches.
    rig.sh4_write(0x289C, 0);
    EXPECT_FALSE(rig.a().arm.interrupt_line);
    rig.arm_write(0x2D04, 2);
    EXPECT_TRUE(rig.a().arm.interrupt_latched);
    rig.arm_write(0x2D04, 1);
    EXPECT_FALSE(rig.a().arm.interrupt_latched);
}

TEST(AicaInterrupts, HollyBit33FollowsMcipdAndMcieb) {
    ChipRig rig;
    rig.holly.write(holly::Intc::kIml4ext, 0x2, 4);  // AICA on level 4
    auto level4 = [&] { return (rig.sh4_intc.pending >> sh4::Intc::kHollyLevel4) & 1; };

    rig.sh4_write(0x28B4, 0x0400);  // MCIEB: the sample bit
    EXPECT_FALSE(rig.holly.pending(33));
    rig.run_to_cycle(ChipRig::cycle_of(1) - 1);
    EXPECT_FALSE(rig.holly.pending(33));
    rig.run_to_cycle(ChipRig::cycle_of(1));
    EXPECT_TRUE(rig.holly.pending(33));
    EXPECT_EQ(level4(), 1u);
    EXPECT_EQ(rig.a().sh4_irq_raises, 1u);

    rig.run_samples(3);  // still pending: no new edge
    EXPECT_EQ(rig.a().sh4_irq_raises, 1u);

    rig.sh4_write(0x28BC, 0x0400);  // MCIRE clears at once
    EXPECT_FALSE(rig.holly.pending(33));
    EXPECT_EQ(level4(), 0u);
    rig.run_samples(1);
    EXPECT_TRUE(rig.holly.pending(33));
    EXPECT_EQ(rig.a().sh4_irq_raises, 2u);

    rig.sh4_write(0x28B4, 0x0020);  // only bit 5 enabled, not pending
    EXPECT_FALSE(rig.holly.pending(33));
    rig.arm_write(0x28B8, 0x0020);  // the driver interrupts the SH-4
    EXPECT_TRUE(rig.holly.pending(33));
    EXPECT_EQ(rig.a().sh4_irq_raises, 3u);
    EXPECT_EQ(rig.a().arm_to_sh4, 1u);
    rig.sh4_write(0x28B4, 0);
    EXPECT_FALSE(rig.holly.pending(33));
}

TEST(AicaInterrupts, SampleEventOrder) {
    ChipRig rig;
    rig.sh4_write(0x2800, 0x000F);
    rig.constant_channel(0, 0x10000, 0x1230);
    rig.sh4_write(0x28B4, 0x0400);
    struct Seen {
        s16 left, right;
        u32 scipd;
        bool holly;
    };
    std::vector<Seen> seen;
    rig.a().sample_sink = [&](s16 l, s16 r) { seen.push_back({l, r, rig.a().reg16(0x28A0), rig.holly.pending(33)}); };
    rig.run_samples(6);
    ASSERT_EQ(seen.size(), 6u);
    // Inside the sink the sample bit is already set, the SH-4 interrupt not yet.
    EXPECT_EQ(seen[0].scipd & 0x400, 0x400u);
    EXPECT_FALSE(seen[0].holly);
    EXPECT_TRUE(seen[1].holly);
    EXPECT_EQ(seen.back().left, rig.a().last_left);
    EXPECT_EQ(seen.back().right, rig.a().last_right);
    EXPECT_NE(seen.back().left, 0);
    EXPECT_EQ(seen.back().left, seen.back().right);

    // Without a sink the chip still mixes into the last sample.
    ChipRig quiet;
    quiet.sh4_write(0x2800, 0x000F);
    quiet.constant_channel(0, 0x10000, 0x1230);
    quiet.run_samples(6);
    EXPECT_EQ(quiet.a().last_left, seen.back().left);
    EXPECT_EQ(quiet.a().last_right, seen.back().right);
    EXPECT_EQ(quiet.a().mixer.samples, 6u);
}

// ---------------------------------------------------------------- with a driver

TEST(AicaDriver, TimerFiqsReachTheArm) {
    ChipRig rig;
    if (!rig.load_driver()) GTEST_SKIP() << "the ARM cross compiler was not found";
    rig.sh4_write(0x2C00, 0);  // release before the first sample

    // Timer A runs from 0xF0: overflows at samples 16, 32, ...; each FIQ is
    // taken at the start of the next slice.
    rig.run_to_cycle(ChipRig::cycle_of(160));
    Aica& a = rig.a();
    EXPECT_EQ(a.timer_irqs, 10u);
    EXPECT_EQ(a.arm.fiq_count, 9u);
    EXPECT_TRUE(a.arm.interrupt_latched);
    EXPECT_EQ(rig.arm_read(0x2D00), 5u);

    rig.run_to_cycle(ChipRig::cycle_of(161));
    EXPECT_EQ(a.arm.fiq_count, 10u);
    EXPECT_EQ(rig.ram32(0x1000), 10u);   // the handler's own count
    EXPECT_EQ(rig.ram32(0x1004), 5u);    // the level it read at 0x2D00
    EXPECT_GT(rig.ram32(0x1008), 100u);  // the main loop ran between
    EXPECT_FALSE(a.arm.interrupt_latched);
    EXPECT_EQ(rig.sh4_read(0x28A0) & 0x40, 0u);
    // Six set-up writes, then SCIRE and TIMA per FIQ; 0x2D04 is not counted.
    EXPECT_EQ(a.arm_reg_writes, 6u + 2u * 10u);
    EXPECT_EQ(a.arm.undefined_count, 0u);
}

TEST(AicaDriver, ArmWritesAreHeardInTheSameSample) {
    ChipRig rig;
    if (!rig.load_driver()) GTEST_SKIP() << "the ARM cross compiler was not found";
    rig.constant_channel(0, 0x10000, 0x1230);  // MVOL still 0
    std::vector<s16> out;
    rig.a().sample_sink = [&](s16 l, s16) { out.push_back(l); };
    rig.run_samples(10);
    rig.sh4_write(0x2C00, 0);  // the driver's first slice sets MVOL 15
    rig.run_samples(3);
    ASSERT_EQ(out.size(), 13u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0) << i;
    EXPECT_NE(out[10], 0);
    EXPECT_EQ(out[10], out[12]);
}

}  // namespace
}  // namespace quarl::aica::test
