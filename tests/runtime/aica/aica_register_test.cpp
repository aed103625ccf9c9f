// The register routines as both processors see them.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/aica/rtc.h"
#include "tests/runtime/aica/aica_rig.h"

namespace quarl::aica::test {
namespace {

// Drives the chip's register map from both processors' sides and checks what reads back and which
// counters move. The table test replays a list of writes on a fresh rig, does one read, then
// compares the counter changes. The tests after it cover what one read cannot show: a block write,
// holding and releasing the ARM, settings that reach the mixer, and the report text. SH-4 accesses
// go through the memory map, while ARM accesses call the chip's register routines directly and so
// work even with the ARM core held. The clock test uses only a scheduler and an Rtc.
enum Side { kSh4, kArm };

// off counts from the register base and size is in bytes (1, 2 or 4); the rig turns them into real
// accesses.
struct Access {
    Side side;
    u32 off;
    u32 size;
    u32 value;
};

// Fields left out of a designated initializer stay 0, so {.sh4 = 1} also asserts that the other
// six counters did not move.
struct Counters {
    u64 channel = 0, dsp = 0, work = 0, sh4_to_arm = 0, arm_to_sh4 = 0, sh4 = 0, arm = 0;
    bool operator==(const Counters&) const = default;
};

// The list is positional and has to follow the field order of Counters; a swap would pair a count
// with the wrong name.
Counters counters_of(Aica& a) {
    return {a.channel_writes, a.dsp_writes,     a.mixer.dsp_work_writes, a.sh4_to_arm,
            a.arm_to_sh4,     a.sh4_reg_writes, a.arm_reg_writes};
}

// GoogleTest finds this by argument-dependent lookup and prints named counts when a comparison
// fails.
std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{channel " << c.channel << ", dsp " << c.dsp << ", work " << c.work << ", sh4->arm " << c.sh4_to_arm
              << ", arm->sh4 " << c.arm_to_sh4 << ", sh4 " << c.sh4 << ", arm " << c.arm << "}";
}

struct Case {
    const char* name;
    // Applied in order, which matters when a later write clears what an earlier one set; empty for
    // a case that only reads.
    std::vector<Access> writes;
    Access read;  // value is the expected result
    Counters delta;
};

TEST(AicaRegisters, WriteAndReadTable) {
    // Two rows traced: 0x03FE written to 0x2C00 has low byte 0xFE, whose bit 0 is 0, and high byte
    // 0x03, which is kept, so 0x0300 reads back. The ARM offset 0xA8A8 loses its bit 15 and lands
    // at 0x28A8, where the SH-4 then reads 0x55. Dropped SH-4 writes still count in sh4, but those
    // to the DSP areas leave dsp and work at 0.
    const Case cases[] = {
        {"32-bit write keeps the low half", {{kSh4, 0x2890, 4, 0xABCD1234}}, {kSh4, 0x2890, 4, 0x1234}, {.sh4 = 1}},
        {"32-bit write leaves the next halfword", {{kSh4, 0x2890, 4, 0xABCD1234}}, {kSh4, 0x2892, 2, 0}, {.sh4 = 1}},
        {"SCIPD without bit 5 changes nothing", {{kSh4, 0x28A0, 2, 0x0040}}, {kSh4, 0x28A0, 2, 0}, {.sh4 = 1}},
        {"SCIPD bit 5 from the SH-4",
         {{kSh4, 0x28A0, 2, 0x0060}},
         {kSh4, 0x28A0, 2, 0x0020},
         {.sh4_to_arm = 1, .sh4 = 1}},
        {"SCIPD bit 5 from the ARM",
         {{kArm, 0x28A0, 4, 0x0020}},
         {kArm, 0x28A0, 4, 0x0020},
         {.sh4_to_arm = 1, .arm = 1}},
        {"MCIPD bit 5 from the ARM",
         {{kArm, 0x28B8, 4, 0x0020}},
         {kSh4, 0x28B8, 2, 0x0020},
         {.arm_to_sh4 = 1, .arm = 1}},
        {"SCIRE clears pending bits",
         {{kSh4, 0x28A0, 2, 0x20}, {kSh4, 0x28A4, 2, 0x0020}},
         {kSh4, 0x28A0, 2, 0},
         {.sh4_to_arm = 1, .sh4 = 2}},
        {"SCIRE is not stored", {{kSh4, 0x28A4, 2, 0x07FF}}, {kSh4, 0x28A4, 2, 0}, {.sh4 = 1}},
        {"MCIRE clears and is not stored",
         {{kArm, 0x28B8, 4, 0x20}, {kSh4, 0x28BC, 2, 0xFFFF}},
         {kSh4, 0x28B8, 4, 0},
         {.arm_to_sh4 = 1, .sh4 = 1, .arm = 1}},
        {"SCIEB keeps 11 bits", {{kSh4, 0x289C, 2, 0xFFFF}}, {kSh4, 0x289C, 2, 0x07FF}, {.sh4 = 1}},
        {"SCIEB byte write clears bits 8-10",
         {{kSh4, 0x289C, 2, 0x07FF}, {kArm, 0x289C, 1, 0xFF}},
         {kSh4, 0x289C, 2, 0x00FF},
         {.sh4 = 1, .arm = 1}},
        {"MCIEB keeps 11 bits", {{kSh4, 0x28B4, 4, 0xFFFFF820}}, {kSh4, 0x28B4, 2, 0x0020}, {.sh4 = 1}},
        {"byte at SCIPD's high byte is plain storage",
         {{kSh4, 0x28A1, 1, 0x04}},
         {kSh4, 0x28A0, 2, 0x0400},
         {.sh4 = 1}},
        {"SCILV keeps both bytes", {{kSh4, 0x28A8, 2, 0x1234}}, {kSh4, 0x28A9, 1, 0x12}, {.sh4 = 1}},
        {"ARMRST keeps bit 0 of its low byte", {{kSh4, 0x2C00, 2, 0x03FE}}, {kSh4, 0x2C00, 2, 0x0300}, {.sh4 = 1}},
        {"halfword at 0x2C02 lands at 0x2C00", {{kSh4, 0x2C02, 2, 0x0201}}, {kSh4, 0x2C00, 4, 0x0201}, {.sh4 = 1}},
        {"channel register", {{kSh4, 0x0084, 2, 0x1234}}, {kArm, 0x0084, 4, 0x1234}, {.channel = 1, .sh4 = 1}},
        {"channel byte", {{kArm, 0x1FFF, 1, 0x5A}}, {kSh4, 0x1FFE, 2, 0x5A00}, {.channel = 1, .arm = 1}},
        {"COEF keeps the low half", {{kSh4, 0x3000, 4, 0x12345678}}, {kSh4, 0x3000, 4, 0x5678}, {.dsp = 1, .sh4 = 1}},
        {"COEF upper half dropped", {{kSh4, 0x3002, 2, 0x1234}}, {kSh4, 0x3002, 2, 0}, {.sh4 = 1}},
        {"high image is plain storage", {{kArm, 0x7FF0, 4, 0xBEEF}}, {kSh4, 0x7FF0, 2, 0xBEEF}, {.dsp = 1, .arm = 1}},
        {"TEMP write at bit 1 dropped", {{kSh4, 0x4006, 2, 0xFFFF}}, {kSh4, 0x4004, 2, 0}, {.sh4 = 1}},
        {"TEMP read at bit 1 is 0", {{kSh4, 0x4000, 2, 0x12FF}}, {kSh4, 0x4002, 2, 0}, {.work = 1, .sh4 = 1}},
        {"MIDI status reads empty", {}, {kSh4, 0x2808, 2, 0x0900}, {}},
        {"ARM 0x2D00 write ignored and uncounted", {{kArm, 0x2D00, 4, 5}}, {kSh4, 0x2D00, 2, 0}, {}},
        {"SH-4 0x2D00 is plain storage", {{kSh4, 0x2D00, 2, 7}}, {kSh4, 0x2D00, 2, 7}, {.sh4 = 1}},
        {"ARM 0x2D00 reads the latched level", {{kSh4, 0x2D00, 2, 7}}, {kArm, 0x2D00, 4, 0}, {.sh4 = 1}},
        {"ARM 0x2D04 reads the acknowledge word", {{kSh4, 0x2D04, 2, 9}}, {kArm, 0x2D04, 4, 0}, {.sh4 = 1}},
        {"ARM 0x2D04 write uncounted", {{kArm, 0x2D04, 4, 1}}, {kSh4, 0x2D04, 2, 0}, {}},
        {"ARM offsets fold to 15 bits", {{kArm, 0xA8A8, 4, 0x55}}, {kSh4, 0x28A8, 2, 0x55}, {.arm = 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new chip for each case keeps pending bits and stored values from leaking into the next
        // row. The scheduler is not run, so no sample falls due and a timer register such as
        // 0x2890 still reads as written.
        ChipRig rig;
        // The baseline is taken after construction, so the deltas hold only what the case itself
        // caused.
        const Counters before = counters_of(rig.a());
        for (const Access& w : c.writes) {
            if (w.side == kSh4)
                rig.sh4_write(w.off, w.value, w.size);
            else
                rig.arm_write(w.off, w.value, w.size);
        }
        const u32 got =
            c.read.side == kSh4 ? rig.sh4_read(c.read.off, c.read.size) : rig.arm_read(c.read.off, c.read.size);
        EXPECT_EQ(got, c.read.value);
        // Sampled after the read as well, so a read that moved a counter would fail the case; the
        // MIDI status row expects no change at all.
        Counters delta = counters_of(rig.a());
        delta.channel -= before.channel;
        delta.dsp -= before.dsp;
        delta.work -= before.work;
        delta.sh4_to_arm -= before.sh4_to_arm;
        delta.arm_to_sh4 -= before.arm_to_sh4;
        delta.sh4 -= before.sh4;
        delta.arm -= before.arm;
        EXPECT_EQ(delta, c.delta);
    }
}

TEST(AicaRegisters, BlockWriteIsEightCountedWrites) {
    ChipRig rig;
    const u32 words[8] = {0x11110001, 2, 3, 4, 5, 6, 7, 0xFFFF0008};
    // Takes the full address and bypasses the memory map. The eighth word lands at 0x3000 + 7 * 4
    // = 0x301C, and the upper halves are dropped, so 0xFFFF0008 reads back as 0x0008.
    rig.a().write_block(Aica::kBase + 0x3000, words);
    EXPECT_EQ(rig.a().sh4_reg_writes, 8u);
    EXPECT_EQ(rig.a().dsp_writes, 8u);
    EXPECT_EQ(rig.sh4_read(0x3000, 4), 0x0001u);
    EXPECT_EQ(rig.sh4_read(0x301C, 4), 0x0008u);
}

TEST(AicaRegisters, ArmrstStartsAndHoldsTheArm) {
    ChipRig rig;
    Arm7& arm = rig.a().arm;
    EXPECT_EQ(rig.sh4_read(0x2C00), 1u);
    EXPECT_FALSE(arm.running);
    rig.run_samples(2);
    EXPECT_EQ(arm.instruction_count, 0u);  // held from construction

    // Sound RAM is zero: every word is ANDEQ r0, r0, r0, so the core walks on.
    rig.sh4_write(0x2C00, 0);
    EXPECT_TRUE(arm.running);
    EXPECT_EQ(arm.fetch_pc(), 0u);
    rig.run_samples(1);
    // Both values are kept to prove below that a held core neither advances nor loses its place.
    const u64 ran = arm.instruction_count;
    const u32 pc = arm.fetch_pc();
    EXPECT_GT(ran, 0u);
    EXPECT_GT(pc, 0u);

    // Held again: the registers stay and nothing runs.
    arm.regs[5] = 0x1234;
    // Holding does not reset; the reset comes with the next release, which is why the marker in r5
    // survives here and is gone after it.
    rig.sh4_write(0x2C00, 1);
    EXPECT_FALSE(arm.running);
    rig.run_samples(3);
    EXPECT_EQ(arm.instruction_count, ran);
    EXPECT_EQ(arm.fetch_pc(), pc);
    EXPECT_EQ(arm.regs[5], 0x1234u);

    // A write that leaves bit 0 set (byte at 0x2C01) keeps it held.
    rig.sh4_write(0x2C01, 0x01, 1);
    EXPECT_FALSE(arm.running);

    // Released again: it starts over from its reset state.
    rig.sh4_write(0x2C02, 0x0000);  // the halfword lands at 0x2C00
    EXPECT_TRUE(arm.running);
    EXPECT_EQ(arm.fetch_pc(), 0u);
    EXPECT_EQ(arm.regs[5], 0u);
    EXPECT_EQ(rig.sh4_read(0x2C00), 0u);

    // A write of 0 while running does not restart it.
    rig.run_samples(1);
    // The sample just run has moved the core off address 0, so a restart would be visible as a
    // changed address. No sample runs between the two reads.
    const u32 later = arm.fetch_pc();
    rig.sh4_write(0x2C00, 0);
    EXPECT_EQ(arm.fetch_pc(), later);
}

TEST(AicaRegisters, RingBufferAndMonitorReachTheMixer) {
    ChipRig rig;
    rig.sh4_write(0x2804, 0x6FFF);  // RBL 3, RBP 0xFFF
    // 0x6FFF splits into 3 in bits 13-14 and 0xFFF in bits 0-11. The base is 0xFFF * 0x800 =
    // 0x7FF800, of which the low 21 bits, 0x1FF800, remain.
    EXPECT_EQ(rig.a().mixer.ring_mask, 0xFFFFu);
    EXPECT_EQ(rig.a().mixer.ring_base, 0x1FF800u);

    // The monitor follows MSLC: channel 2 at its initial full attenuation.
    rig.sh4_write(0x280C, 0x0200);
    // Set by hand, because no sample runs here to make the channel loop.
    rig.a().mixer.channels[2].lp = 1;
    // The byte read has to come first: the halfword read returns lp in bit 15 and clears it, so
    // the reverse order could not show that a byte read leaves it alone.
    EXPECT_EQ(rig.sh4_read(0x2810, 1), 0xFFu);  // byte read: lp stays
    EXPECT_EQ(rig.sh4_read(0x2810) & 0x8000u, 0x8000u);
    EXPECT_EQ(rig.a().mixer.channels[2].lp, 0u);  // halfword read clears it
}

TEST(AicaRegisters, ReportLine) {
    ChipRig rig;
    rig.sh4_write(0x0000, 0x0000);
    // Sets the pending bit towards the SH-4 without MCIEB having been written, so the line shows
    // arm->sh4 1 but 0 SH-4 irq raises.
    rig.arm_write(0x28B8, 0x20);
    rig.run_samples(3);
    EXPECT_EQ(rig.a().report_line(),
              "AICA: arm7 held at pc 0x00000000, 3 samples, 0 ARM instructions, 0 FIQs, 0 SWIs, "
              "0 undefined, 0 timer irqs, 0 SH-4 irq raises, 1 channel writes, 0 dsp writes (0 to "
              "its work registers); mixer: 0 key-ons, 0 channels active, 0 of 3 samples non-zero, "
              "dsp stopped; SCPU sh4->arm 0, arm->sh4 1; reg writes sh4 1 arm 1\n");
}

TEST(AicaRtc, SeedAndTick) {
    sched::Scheduler scheduler;
    Rtc rtc;
    // Set beforehand so that the check after seed proves seed clears it.
    rtc.write_enable = 1;
    rtc.seed(1);
    EXPECT_EQ(rtc.write_enable, 0u);
    // seed adds 631152000, so 1 becomes 631152001 = 0x259E9D81, read as an upper half here and a
    // lower half at the next register.
    EXPECT_EQ(rtc.read(0x00710000, 4), 0x259Eu);
    EXPECT_EQ(rtc.read(0x00710004, 4), 0x9D81u);

    // The owner's once-a-second event.
    int id = -1;
    // The callback captures id by reference because the number is known only once add_event
    // returns. It schedules itself again on each run, and id and scheduler have to outlive it.
    id = scheduler.add_event("rtc", [&](u64, u64) {
        rtc.tick();
        scheduler.schedule(id, Rtc::kTickCycles);
    });
    scheduler.schedule(id, Rtc::kTickCycles);
    // One cycle short of the deadline gives no tick. A deadline equal to the target does run, so
    // stopping at three periods gives three ticks: 631152001 + 3 = 631152004.
    scheduler.run_until(Rtc::kTickCycles - 1);
    EXPECT_EQ(rtc.seconds, 631152001u);
    scheduler.run_until(3 * Rtc::kTickCycles);
    EXPECT_EQ(rtc.seconds, 631152004u);

    rtc.seed(0xFFFFFFFFull);  // wraps modulo 2^32
    // The sum passes 2^32 by 631151999, and the cast keeps just that remainder.
    EXPECT_EQ(rtc.seconds, static_cast<u32>(0xFFFFFFFFull + 631152000ull));
}

}  // namespace
}  // namespace quarl::aica::test
