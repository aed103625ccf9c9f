/*
 * Checks the video timing generator cycle by cycle: line length, blank interrupts, status bits,
 * frame count and interlace field. Time advances only when a test runs the scheduler, and each
 * line event moves the line on and reschedules itself. Many checks therefore stop one cycle before
 * an event and then exactly on it. Writes that affect the line period restart the current line
 * from the present cycle, which shifts all later events. The last tests cover reset and the rules
 * a checkpoint must meet.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/runtime/pvr/pvr_rig.h"

namespace quarl::pvr::test {
namespace {

// Cycles per line with the default registers: 858 pixels at 13.5 MHz, counted at 200 MHz, give
// 12711.1, and the fraction is dropped.
constexpr u64 kLine = 12711;
// 263 lines of 12711 cycles.
constexpr u64 kFrame = 3342993;

u32 status(Rig& m) { return m.memory.read32(0xA05F810C); }
// The low ten bits of the status hold the line number, and the flags sit above them.
u32 line_of(Rig& m) { return status(m) & 0x3FF; }

TEST(Spg, DefaultsAndPeriod) {
    Rig m;
    const u32 addrs[] = {0x005F80C8, 0x005F80CC, 0x005F80D0, 0x005F80D4, 0x005F80D8, 0x005F80DC, 0x005F80E0};
    // Power-on values in the order of the addresses above. The two arrays must stay in step.
    const u32 want[] = {0x031D0000, 0x00150104, 0, 0x007E0345, 0x01060359, 0x00150104, 0x07F1933F};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(m.memory.read32(0xA0000000u | addrs[i]), want[i]) << i;
    EXPECT_EQ(m.spg.line_period, kLine);
    EXPECT_EQ(kLine * 263, kFrame);
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], kLine);
    EXPECT_EQ(m.scheduler.events[m.spg.event_id].name, "spg-line");
    // Unaligned addresses inside the block and the gap before SPG_STATUS read 0.
    EXPECT_EQ(m.spg.read(0x005F80CA, 2), 0u);
    EXPECT_EQ(m.spg.read(0x005F80E4, 4), 0u);
}

// The frame's timeline with the default registers: the first line event,
// the blank interrupts, the hook and the frame counter at their cycles.
TEST(Spg, BlankInterruptsHookAndFrameCount) {
    Rig m;
    std::vector<u64> hook_times;
    m.spg.vblank_hook = [&] {
        hook_times.push_back(m.scheduler.now);
        // The line number must already be updated when the hook runs.
        EXPECT_EQ(m.spg.line, 21u);
    };

    // Power-on: line 0, no blank flag; the status's blank bit follows the line.
    EXPECT_EQ(status(m), 0u);
    m.run_to(kLine - 1);
    EXPECT_EQ(line_of(m), 0u);
    m.run_to(kLine);
    EXPECT_EQ(line_of(m), 1u);

    m.run_to(21 * kLine - 1);
    EXPECT_FALSE(m.holly.pending(Spg::kIrqVblankOut));
    EXPECT_TRUE(hook_times.empty());
    m.run_to(21 * kLine);
    EXPECT_TRUE(m.holly.pending(Spg::kIrqVblankOut));
    EXPECT_EQ(hook_times, (std::vector<u64>{21 * kLine}));
    EXPECT_FALSE(m.holly.pending(Spg::kIrqVblankIn));

    m.run_to(260 * kLine - 1);
    EXPECT_FALSE(m.holly.pending(Spg::kIrqVblankIn));
    EXPECT_EQ(status(m) & (1u << 11), 0u);
    m.run_to(260 * kLine);
    EXPECT_TRUE(m.holly.pending(Spg::kIrqVblankIn));
    // The line number together with both blank bits, 11 and 13, which switch on at the same line
    // with the default registers.
    EXPECT_EQ(status(m), 260u | 1u << 11 | 1u << 13);

    m.run_to(kFrame - 1);
    EXPECT_EQ(line_of(m), 262u);
    EXPECT_EQ(m.spg.frame_count(), 0u);
    m.run_to(kFrame);
    EXPECT_EQ(line_of(m), 0u);
    EXPECT_EQ(m.spg.frame_count(), 1u);
    EXPECT_NE(status(m) & (1u << 13), 0u);  // the blank lasts until line 21

    m.run_to(kFrame + 21 * kLine);
    EXPECT_EQ(status(m), 21u);
    EXPECT_EQ(hook_times, (std::vector<u64>{21 * kLine, kFrame + 21 * kLine}));

    m.run_to(3 * kFrame);
    EXPECT_EQ(m.spg.frame_count(), 3u);
    EXPECT_EQ(hook_times.size(), 3u);
}

TEST(Spg, InterlaceHalvesTheLineAndTogglesTheField) {
    Rig m;
    m.run_to(5000);
    m.memory.write32(0xA05F80D0, 0x10);  // SPG_CONTROL: interlace
    EXPECT_EQ(m.spg.line_period, 6355u);
    // The write restarts the current line.
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], 5000u + 6355u);

    const u64 frame = 263 * 6355;
    m.run_to(5000 + frame - 1);
    EXPECT_EQ(m.spg.frame_count(), 0u);
    EXPECT_EQ(status(m) & (1u << 10), 0u);
    // The field bit flips at each wrap: 1 after the first frame, 0 after the second, 1 after the
    // third.
    m.run_to(5000 + frame);
    EXPECT_EQ(m.spg.frame_count(), 1u);
    EXPECT_EQ(status(m) & (1u << 10), 1u << 10);
    m.run_to(5000 + 2 * frame);
    EXPECT_EQ(status(m) & (1u << 10), 0u);

    // Back to progressive: the field is forced to 0 at the next wrap.
    m.run_to(5000 + 3 * frame);
    EXPECT_EQ(m.spg.field, 1u);
    // The write changes the period at once but leaves the field alone until the frame ends.
    m.memory.write32(0xA05F80D0, 0);
    EXPECT_EQ(m.spg.line_period, kLine);
    m.run_to(5000 + 3 * frame + 263 * kLine);
    EXPECT_EQ(m.spg.field, 0u);
}

TEST(Spg, PeriodFollowsLoadAndClock) {
    struct Case {
        u32 load, control;
        bool mhz27;
        u64 period;
    };
    // The low ten bits of the load value plus one give the pixels per line. For 858 pixels the
    // period is 12711, halved by either the faster clock or interlace and reduced to 3177 by both,
    // with fractions dropped.
    const Case cases[] = {
        {0x01060359, 0, false, 12711},         {0x01060359, 0, true, 6355}, {0x01060359, 0x10, false, 6355},
        {0x01060359, 0x10, true, 3177},        {0x00000000, 0, false, 14},  // one pixel per line: 200 / 13.5
        {0x000003FF, 0, true, 7585},                                        // 1024 pixels at 27 MHz
        {0xFFFFFC00 | 0x359, 0, false, 12711},                              // only the low ten bits count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Spg::period_for(c.load, c.control, c.mhz27), c.period)
            << std::hex << c.load << " " << c.control << " " << c.mhz27;
    }

    Rig m;
    m.run_to(100);
    m.spg.set_pixel_clock(true);
    EXPECT_EQ(m.spg.line_period, 6355u);
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], 100u + 6355u);
    m.run_to(200);
    m.memory.write32(0xA05F80D8, 0x0106035A);  // SPG_LOAD, 859 pixels
    // The product is about 1.7 x 10^11, too large for 32 bits, so the calculation needs a 64-bit
    // operand. The result is 6362.
    EXPECT_EQ(m.spg.line_period, u64{859} * 200000000 / 27000000);
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], 200u + m.spg.line_period);
    // Other registers store without touching the line.
    m.memory.write32(0xA05F80D4, 0x12345678);
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], 200u + m.spg.line_period);
    EXPECT_EQ(m.memory.read32(0xA05F80D4), 0x12345678u);
}

TEST(Spg, LinesPerFrameFollowLoad) {
    Rig m;
    // The upper half holds the number of the last line, so 9 means ten lines. The lower half keeps
    // its default, which leaves the line length unchanged.
    m.memory.write32(0xA05F80D8, 0x00090359);  // ten lines per frame
    m.run_to(10 * kLine - 1);
    EXPECT_EQ(m.spg.frame_count(), 0u);
    m.run_to(10 * kLine);
    EXPECT_EQ(m.spg.frame_count(), 1u);
}

// The blank flag (status bit 13) set at SPG_VBLANK's start line and cleared at its
// end line; with both lines equal the clear comes last and the flag stays off.
TEST(Spg, BlankFlagFollowsStartAndEndLines) {
    struct Case {
        u32 vblank;
        std::vector<u32> flagged;  // lines among 1-12 that end with the flag set
    };
    const Case cases[] = {
        {0x00090004, {4, 5, 6, 7, 8}},  // set at 4, cleared at 9
        {0x00050005, {}},               // equal lines: never set at the end of the event
        {0x00030003, {}},
    };
    for (const Case& c : cases) {
        Rig m;
        // The lower half is the line that sets the flag, the upper half the line that clears it.
        m.memory.write32(0xA05F80DC, c.vblank);
        std::vector<u32> seen;
        for (u32 line = 1; line <= 12; ++line) {
            // Stops exactly on the line event, so the status read next already includes whatever
            // that event set and cleared.
            m.run_to(line * kLine);
            if (status(m) & (1u << 13)) seen.push_back(line);
        }
        EXPECT_EQ(seen, c.flagged) << std::hex << c.vblank;
    }
}

TEST(Spg, StatusWritesAndStrayWritesChangeNothing) {
    Rig m;
    m.run_to(7 * kLine + 3);
    const Spg::CheckpointData before = m.spg.checkpoint();
    const u64 deadline = m.scheduler.deadlines[m.spg.event_id];
    m.memory.write32(0xA05F810C, 0xFFFFFFFF);
    m.spg.write(0x005F80CA, 0xFFFFFFFF, 2);
    m.spg.write(0x005F80E4, 0xFFFFFFFF, 4);
    EXPECT_EQ(m.spg.checkpoint(), before);
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], deadline);
    EXPECT_EQ(status(m), 7u);
}

TEST(Spg, HorizontalBlankModes) {
    struct Case {
        u32 hblank_int;
        std::vector<u32> lines;  // lines that raise interrupt 5, among 1-12
    };
    const Case cases[] = {
        {0x00002000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},  // every line
        {0x00050000, {5}},                                      // mode 0, compare line 5
        {0x00051000, {}},                                       // mode 1: never
        {0x00053000, {}},                                       // mode 3: never
        {0x031D0000, {}},                                       // default: line 797 never comes
    };
    for (const Case& c : cases) {
        Rig m;
        m.memory.write32(0xA05F80C8, c.hblank_int);
        std::vector<u32> seen;
        for (u32 line = 1; line <= 12; ++line) {
            m.run_to(line * kLine);
            if (m.holly.pending(Spg::kIrqHblank)) seen.push_back(line);
            // The bit stays pending until cleared, and without this every line after the first hit
            // would seem to raise it.
            m.holly.clear(Spg::kIrqHblank);
        }
        EXPECT_EQ(seen, c.lines) << std::hex << c.hblank_int;
    }
}

TEST(Spg, ResetKeepsTheClockFlag) {
    Rig m;
    m.spg.set_pixel_clock(true);
    // Moves a register away from its default so that the comparison after the reset can fail.
    m.memory.write32(0xA05F80CC, 0x00010002);
    m.run_to(kFrame);
    ASSERT_GT(m.spg.frame_count(), 0u);
    // Puts the reset in the middle of a line, so the deadline check below shows that the line
    // starts again from the current cycle.
    m.run_to(kFrame + 77);
    m.spg.reset();
    for (unsigned r = 0; r < Spg::kRegCount; ++r) EXPECT_EQ(m.spg.regs[r], Spg::kDefaults[r]) << r;
    EXPECT_EQ(m.spg.line, 0u);
    EXPECT_EQ(m.spg.frame_count(), 0u);
    EXPECT_EQ(m.spg.in_vblank, 0u);
    EXPECT_EQ(m.spg.pixel_clock_27mhz, 1u);
    // The registers return to their defaults but the clock flag stays, so the period is the 27 MHz
    // one and not 12711.
    EXPECT_EQ(m.spg.line_period, 6355u);
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], m.scheduler.now + 6355u);
}

TEST(Spg, CheckpointRoundTripAndConsistency) {
    Rig m;
    m.memory.write32(0xA05F80D0, 0x10);
    m.run_to(kFrame + 5 * kLine);
    const Spg::CheckpointData cp = m.spg.checkpoint();
    EXPECT_NO_THROW(m.spg.validate_checkpoint(cp));

    m.run_to(3 * kFrame);
    m.memory.write32(0xA05F80D0, 0);
    // Taken after the control write, which restarted the line. The restore must put the registers
    // and the period back without rescheduling the event.
    const u64 deadline = m.scheduler.deadlines[m.spg.event_id];
    m.spg.restore(cp);
    EXPECT_EQ(m.spg.checkpoint(), cp);
    EXPECT_EQ(m.scheduler.deadlines[m.spg.event_id], deadline) << "restore leaves the scheduler alone";

    struct Case {
        const char* what;
        void (*edit)(Spg::CheckpointData&);
        bool ok;
    };
    // The stored period must agree with the stored registers and clock flag. The checkpoint has
    // interlace at 13.5 MHz, hence 6355. Setting the clock flag alone calls for 3177 and is
    // refused, while changing both together passes. The line must fit in ten bits.
    const Case cases[] = {
        {"period + 1", [](Spg::CheckpointData& c) { c.line_period += 1; }, false},
        {"period - 1", [](Spg::CheckpointData& c) { c.line_period -= 1; }, false},
        {"clock flag", [](Spg::CheckpointData& c) { c.pixel_clock_27mhz = 1; }, false},
        {"interlace off", [](Spg::CheckpointData& c) { c.regs[Spg::kControl] = 0; }, false},
        {"line 1024", [](Spg::CheckpointData& c) { c.line = 1024; }, false},
        {"line 1023", [](Spg::CheckpointData& c) { c.line = 1023; }, true},
        {"27 MHz and its period",
         [](Spg::CheckpointData& c) {
             c.pixel_clock_27mhz = 1;
             c.line_period = 3177;
         },
         true},
    };
    for (const Case& c : cases) {
        Spg::CheckpointData edited = cp;
        c.edit(edited);
        // Taken before each validation to show that checking a checkpoint never alters the
        // generator, whether it passes or is refused.
        const Spg::CheckpointData live = m.spg.checkpoint();
        const std::string msg = thrown_message<std::invalid_argument>([&] { m.spg.validate_checkpoint(edited); });
        EXPECT_EQ(msg, c.ok ? "<no exception>" : "video timing checkpoint mismatch") << c.what;
        EXPECT_EQ(m.spg.checkpoint(), live) << c.what;
    }
}

}  // namespace
}  // namespace quarl::pvr::test
