// Timers and the sample interrupt bit, at exact scheduler cycles.
#include <gtest/gtest.h>

#include "tests/runtime/aica/aica_rig.h"

namespace quarl::aica::test {
namespace {

constexpr u32 kCtl[3] = {0x2890, 0x2894, 0x2898};

bool pending_both(ChipRig& rig, u32 bit) {
    const bool sci = rig.sh4_read(0x28A0) & bit;
    const bool mci = rig.sh4_read(0x28B8) & bit;
    EXPECT_EQ(sci, mci);
    return sci && mci;
}

TEST(AicaTimers, FirstOverflowAtItsSample) {
    struct Case {
        u32 timer, prescaler, count;
        u64 sample;  // the sample event that sets the bit
    };
    const Case cases[] = {
        {0, 2, 0xFE, 8},    // period 4: two counts
        {1, 7, 0xFF, 128},  // period 128: one count
        {2, 0, 0xF0, 16},   // period 1
        {0, 1, 0x00, 512},  // a full turn at period 2
        {2, 5, 0xFD, 96},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "timer " << c.timer << " prescaler " << c.prescaler << " count " << c.count);
        ChipRig rig;
        for (u32 t = 0; t < 3; ++t) rig.sh4_write(kCtl[t], 0x0700);  // the others far away
        rig.sh4_write(kCtl[c.timer], (c.prescaler << 8) | c.count);
        const u32 bit = 0x40u << c.timer;
        rig.run_to_cycle(ChipRig::cycle_of(c.sample) - 1);
        EXPECT_FALSE(pending_both(rig, bit));
        EXPECT_EQ(rig.a().timer_irqs, 0u);
        rig.run_to_cycle(ChipRig::cycle_of(c.sample));
        EXPECT_TRUE(pending_both(rig, bit));
        EXPECT_EQ(rig.a().timer_irqs, 1u);
        // The count wrapped to 0 and the prescaler byte stayed.
        EXPECT_EQ(rig.sh4_read(kCtl[c.timer]), c.prescaler << 8);
    }
}

TEST(AicaTimers, PrescalerRewriteKeepsTheCountdown) {
    struct Case {
        const char* name;
        u32 off, value, size;
        u64 overflow;
    };
    // Prescaler 3 (period 8) from 0 at cycle 0; after sample 5 one of these
    // writes sets the count to 0xFF.
    const Case cases[] = {
        {"same prescaler, halfword", 0x2890, 0x03FF, 2, 8},
        {"same prescaler, 32-bit", 0x2890, 0xFFFF03FF, 4, 8},
        {"count byte only", 0x2890, 0xFF, 1, 8},
        {"new prescaler restarts", 0x2890, 0x02FF, 2, 5 + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChipRig rig;
        rig.sh4_write(0x2894, 0x0700);
        rig.sh4_write(0x2898, 0x0700);
        rig.sh4_write(0x2890, 0x0300);
        rig.run_samples(5);
        EXPECT_EQ(rig.a().timer_countdown[0], 3);
        rig.sh4_write(c.off, c.value, c.size);
        rig.run_to_cycle(ChipRig::cycle_of(c.overflow) - 1);
        EXPECT_FALSE(pending_both(rig, 0x40));
        rig.run_to_cycle(ChipRig::cycle_of(c.overflow));
        EXPECT_TRUE(pending_both(rig, 0x40));
    }
}

TEST(AicaTimers, HighByteWriteAloneDoesNotChangeThePeriod) {
    ChipRig rig;
    rig.sh4_write(0x2891, 0x07, 1);  // stored, but not at the register's own offset
    EXPECT_EQ(rig.a().timer_period[0], 1);
    EXPECT_EQ(rig.sh4_read(0x2890), 0x0700u);
    rig.run_samples(3);
    EXPECT_EQ(rig.sh4_read(0x2890), 0x0703u);  // still one count per sample
}

TEST(AicaTimers, SampleBitEverySample) {
    ChipRig rig;
    EXPECT_FALSE(pending_both(rig, 0x400));
    rig.run_to_cycle(ChipRig::cycle_of(1) - 1);
    EXPECT_FALSE(pending_both(rig, 0x400));
    rig.run_to_cycle(ChipRig::cycle_of(1));
    EXPECT_TRUE(pending_both(rig, 0x400));
    EXPECT_EQ(rig.a().samples, 1u);

    rig.sh4_write(0x28A4, 0x0400);
    rig.sh4_write(0x28BC, 0x0400);
    EXPECT_FALSE(pending_both(rig, 0x400));
    rig.run_samples(1);
    EXPECT_TRUE(pending_both(rig, 0x400));
    EXPECT_EQ(rig.scheduler.deadlines[static_cast<size_t>(rig.a().sample_event)], ChipRig::cycle_of(3));
}

TEST(AicaTimers, LongRunKeepsTheSampleGrid) {
    ChipRig rig;
    // A long stretch with no dispatch: each sample still lands on its
    // deadline, because the scheduler moves its time to each deadline.
    rig.run_to_cycle(ChipRig::cycle_of(100) + 17);
    EXPECT_EQ(rig.a().samples, 100u);
    EXPECT_EQ(rig.scheduler.deadlines[static_cast<size_t>(rig.a().sample_event)], ChipRig::cycle_of(101));
}

}  // namespace
}  // namespace quarl::aica::test
