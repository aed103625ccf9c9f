/*
 * Drives a Holly interrupt controller wired to an SH-4 one and checks both ends: the registers a
 * guest reads and the three pending lines the SH-4 sees. A raised bit lands in one of three status
 * banks, and a level's line is high while any stored status bit is also set in that level's mask
 * for the same bank. Status, mask and reset operations must therefore keep the lines in step,
 * while a checkpoint restore leaves them alone. Tests share no state: each builds its own Machine.
 */
#include <gtest/gtest.h>

#include <vector>

#include "runtime/holly/intc.h"
#include "runtime/sh4/intc.h"

using quarl::u32;
using HollyIntc = quarl::holly::Intc;
using Sh4Intc = quarl::sh4::Intc;

namespace {

// sh4 must stay declared before holly, which is constructed from it and sets its pending bits.
struct Machine {
    Sh4Intc sh4;
    HollyIntc holly{sh4};
    // Drops the SH-4's other sources, so a pending timer (source 3, value 0x8) cannot upset a
    // comparison of the Holly lines.
    u32 lines() const { return sh4.pending & 0x7; }  // sources 0-2
};

constexpr u32 kIstnrm = HollyIntc::kIstnrm;
constexpr u32 kIstext = HollyIntc::kIstext;
constexpr u32 kIsterr = HollyIntc::kIsterr;

// The bank is bit / 32, with everything from 2 up going to the error bank, and the position is bit
// % 32. Bit 231 (64 + 32 * 5 + 7) thus lands in ISTERR as bit 7.
TEST(HollyIntc, BitNumbersSelectTheBank) {
    struct Case {
        unsigned bit;
        u32 istnrm, istext, isterr;  // as stored
        // Reads replace bits 30 and 31 with "external bank not empty" and "error bank not empty",
        // so a stored normal bit 30 or 31 is invisible here.
        u32 istnrm_read;             // with the summary bits
    };
    const Case cases[] = {
        {0, 0x1, 0, 0, 0x1},
        {29, 1u << 29, 0, 0, 1u << 29},
        {30, 1u << 30, 0, 0, 0},  // hidden by the summary: the external bank is empty
        {31, 1u << 31, 0, 0, 0},
        {32, 0, 0x1, 0, 0x40000000},
        {33, 0, 0x2, 0, 0x40000000},
        {63, 0, 1u << 31, 0, 0x40000000},
        {64, 0, 0, 0x1, 0x80000000},
        {79, 0, 0, 1u << 15, 0x80000000},
        {95, 0, 0, 1u << 31, 0x80000000},
        {96, 0, 0, 0x1, 0x80000000},  // modulo 32 above the error bank
        {64 + 32 * 5 + 7, 0, 0, 1u << 7, 0x80000000},
    };
    for (const Case& c : cases) {
        Machine m;
        m.holly.raise(c.bit);
        EXPECT_EQ(m.holly.ISTNRM, c.istnrm) << c.bit;
        EXPECT_EQ(m.holly.ISTEXT, c.istext) << c.bit;
        EXPECT_EQ(m.holly.ISTERR, c.isterr) << c.bit;
        EXPECT_EQ(m.holly.read(kIstnrm, 4), c.istnrm_read) << c.bit;
        EXPECT_EQ(m.holly.read(kIstext, 4), c.istext) << c.bit;
        EXPECT_EQ(m.holly.read(kIsterr, 4), c.isterr) << c.bit;
        EXPECT_TRUE(m.holly.pending(c.bit)) << c.bit;
        // Flipping the lowest bit gives a neighbour in the same bank (33 becomes 32), which shows
        // that pending() tests one bit and not the whole bank.
        EXPECT_FALSE(m.holly.pending(c.bit ^ 1)) << c.bit;
        EXPECT_EQ(m.lines(), 0u) << c.bit;  // every mask clear
        m.holly.clear(c.bit);
        EXPECT_FALSE(m.holly.pending(c.bit)) << c.bit;
        // The summary bits must vanish with the bit that caused them, as they are worked out from
        // the other banks at each read.
        EXPECT_EQ(m.holly.read(kIstnrm, 4), 0u) << c.bit;
    }
}

TEST(HollyIntc, MaskBanksDriveTheThreeLines) {
    struct Case {
        const char* name;
        u32 mask_addr;
        u32 mask;
        unsigned bit;
        u32 lines;  // SH-4 sources 0 (level 6), 1 (level 4), 2 (level 2)
    };
    // The last three rows expect no line. In the final one bit 79 makes ISTNRM read as 0x80000000,
    // yet a normal mask of bit 31 stays silent because masks are applied to the stored status, not
    // to the summary.
    const Case cases[] = {
        {"vblank in on level 6", HollyIntc::kIml6nrm, 1u << 3, 3, 0x1},
        {"aica on level 4", HollyIntc::kIml4ext, 1u << 1, 33, 0x2},
        {"g2 error on level 2", HollyIntc::kIml2err, 1u << 15, 79, 0x4},
        {"normal bit on level 4", HollyIntc::kIml4nrm, 1u << 19, 19, 0x2},
        {"external bit on level 6", HollyIntc::kIml6ext, 1u << 1, 33, 0x1},
        {"error bit on level 6", HollyIntc::kIml6err, 1u << 15, 79, 0x1},
        {"normal bit on level 2", HollyIntc::kIml2nrm, 1u << 12, 12, 0x4},
        {"external bit on level 2", HollyIntc::kIml2ext, 1u << 1, 33, 0x4},
        {"error bit on level 4", HollyIntc::kIml4err, 1u << 0, 64, 0x2},
        {"mask of another bit", HollyIntc::kIml6nrm, 1u << 4, 3, 0x0},
        {"mask in another bank", HollyIntc::kIml6nrm, 1u << 1, 33, 0x0},
        {"normal mask does not see bit 31 of a summary", HollyIntc::kIml6nrm, 1u << 31, 79, 0x0},
    };
    for (const Case& c : cases) {
        Machine m;
        m.holly.write(c.mask_addr, c.mask, 4);
        EXPECT_EQ(m.lines(), 0u) << c.name;
        m.holly.raise(c.bit);
        EXPECT_EQ(m.lines(), c.lines) << c.name;
        m.holly.clear(c.bit);
        EXPECT_EQ(m.lines(), 0u) << c.name;
        // Raising before unmasking: the mask write raises the line.
        m.holly.write(c.mask_addr, 0, 4);
        // Bit is raised while masked, so the line can only come from the mask write that follows.
        // Lines depend on the current levels, not on the moment of the raise.
        m.holly.raise(c.bit);
        m.holly.write(c.mask_addr, c.mask, 4);
        EXPECT_EQ(m.lines(), c.lines) << c.name;
    }

    // One bit unmasked in all three banks raises all three lines.
    Machine m;
    m.holly.write(HollyIntc::kIml2nrm, 1u << 5, 4);
    m.holly.write(HollyIntc::kIml4nrm, 1u << 5, 4);
    m.holly.write(HollyIntc::kIml6nrm, 1u << 5, 4);
    m.holly.raise(5);
    EXPECT_EQ(m.lines(), 0x7u);
}

TEST(HollyIntc, StatusWritesAcknowledge) {
    Machine m;
    m.holly.write(HollyIntc::kIml6nrm, 0xFFFFFFFF, 4);
    m.holly.write(HollyIntc::kIml4ext, 0xFFFFFFFF, 4);
    m.holly.write(HollyIntc::kIml2err, 0xFFFFFFFF, 4);
    // Bits 3 and 4 both hold level 6, 33 holds level 4 and 79 holds level 2. Two bits on one level
    // let the next step show that acknowledging one keeps the line up.
    for (unsigned bit : {3u, 4u, 33u, 79u}) m.holly.raise(bit);
    EXPECT_EQ(m.lines(), 0x7u);

    // Write 1 to clear in the normal bank; the width does not matter.
    m.holly.write(kIstnrm, 1u << 3, 1);
    EXPECT_EQ(m.holly.ISTNRM, 1u << 4);
    EXPECT_EQ(m.lines(), 0x7u);
    // The summary bits written back do not clear the other banks.
    m.holly.write(kIstnrm, 0xFFFFFFFF, 4);
    EXPECT_EQ(m.holly.ISTNRM, 0u);
    // Bits 30 and 31 are still reported because bits 33 and 79 remain pending in their own banks.
    EXPECT_EQ(m.holly.read(kIstnrm, 4), 0xC0000000u);
    EXPECT_EQ(m.lines(), 0x6u);

    // The external bank ignores writes; only its device clears it.
    m.holly.write(kIstext, 0xFFFFFFFF, 4);
    EXPECT_EQ(m.holly.ISTEXT, 0x2u);
    EXPECT_EQ(m.lines(), 0x6u);
    m.holly.clear(33);
    EXPECT_EQ(m.lines(), 0x4u);

    m.holly.write(kIsterr, 1u << 14, 4);  // another bit: nothing changes
    EXPECT_EQ(m.holly.ISTERR, 1u << 15);
    m.holly.write(kIsterr, 1u << 15, 2);
    EXPECT_EQ(m.holly.ISTERR, 0u);
    EXPECT_EQ(m.lines(), 0u);
    EXPECT_EQ(m.holly.read(kIstnrm, 4), 0u);
}

// Each register gets a different value from a wrapping sequence, so two addresses that shared
// storage would show up. The second loop restarts the sequence to work out what to expect.
TEST(HollyIntc, MaskRegistersAndHolesInTheRange) {
    const u32 masks[] = {HollyIntc::kIml2nrm, HollyIntc::kIml2ext, HollyIntc::kIml2err,
                         HollyIntc::kIml4nrm, HollyIntc::kIml4ext, HollyIntc::kIml4err,
                         HollyIntc::kIml6nrm, HollyIntc::kIml6ext, HollyIntc::kIml6err};
    Machine m;
    u32 value = 0x01234567;
    for (u32 addr : masks) {
        m.holly.write(addr, value, 2);  // stored whole whatever the width
        value = value * 3 + 0x11111111;
    }
    value = 0x01234567;
    for (u32 addr : masks) {
        EXPECT_EQ(m.holly.read(addr, 4), value) << std::hex << addr;
        EXPECT_EQ(m.holly.read(addr, 1), value) << std::hex << addr;
        value = value * 3 + 0x11111111;
    }
    const HollyIntc::Registers before = m.holly.checkpoint();
    EXPECT_EQ(before[3], 0x01234567u);  // IML2NRM follows the status words

    // Holes and unaligned addresses read 0, and writes there change nothing,
    // not even the lines: a stale line stays as it was.
    m.holly.raise(40);
    // Forces a state that disagrees with the registers. Bit 40 is external bit 8, which of the
    // external masks only IML2EXT (0x147AE146) has set, so any recomputation would turn 0x5 into
    // 0x4 and be noticed.
    m.sh4.pending = 0x5;
    for (u32 addr : {0x005F690Cu, 0x005F691Cu, 0x005F692Cu, 0x005F693Cu, 0x005F6901u, 0x005F6902u, 0x005F6911u,
                     0x005F6940u, 0x005F68FCu}) {
        EXPECT_EQ(m.holly.read(addr, 4), 0u) << std::hex << addr;
        m.holly.write(addr, 0xFFFFFFFF, 4);
        EXPECT_EQ(m.sh4.pending, 0x5u) << std::hex << addr;
    }
    HollyIntc::Registers expect = before;
    expect[1] = 1u << 8;  // the raise above
    EXPECT_EQ(m.holly.checkpoint(), expect);
}

TEST(HollyIntc, BlockWriteIsEightWrites) {
    Machine m;
    m.holly.raise(2);
    m.holly.raise(6);
    // Word 0 acknowledges bit 2, words 4 to 6 fill the level 2 masks, and words 3 and 7 fall into
    // holes. 0xAA40 includes bit 6, so the mask arriving after the acknowledge raises level 2 for
    // the bit still pending.
    const u32 words[8] = {1u << 2, 0, 0, 0, 0xAA40, 0xBBBB, 0xCCCC, 0xDDDD};
    m.holly.write_block(kIstnrm, words);
    EXPECT_EQ(m.holly.ISTNRM, 1u << 6);
    EXPECT_EQ(m.holly.IML2NRM, 0xAA40u);
    EXPECT_EQ(m.holly.IML2EXT, 0xBBBBu);
    EXPECT_EQ(m.holly.IML2ERR, 0xCCCCu);
    EXPECT_EQ(m.lines(), 0x4u);  // bit 6 left pending and unmasked on level 2
}

TEST(HollyIntc, ResetClearsRegistersAndLinesOnly) {
    Machine m;
    m.sh4.write(Sh4Intc::kIpraAddr, 0x5000, 2);
    m.sh4.set_pending(Sh4Intc::kTmu0, true);
    m.holly.write(HollyIntc::kIml6nrm, 1u << 3, 4);
    m.holly.write(HollyIntc::kIml2ext, ~0u, 4);
    m.holly.raise(3);
    m.holly.raise(33);
    // 0xD is level 6 (bit 0), level 2 (bit 2) and the timer (bit 3). Without this starting point
    // the checks after the reset would prove little.
    ASSERT_EQ(m.sh4.pending, 0x9u | 0x4u);
    m.holly.reset();
    EXPECT_EQ(m.holly.checkpoint(), HollyIntc::Registers{});
    EXPECT_EQ(m.sh4.pending, 1u << Sh4Intc::kTmu0);  // the timer source stays
    EXPECT_EQ(m.sh4.IPRA, 0x5000);
}

TEST(HollyIntc, RaisedInterruptReachesTheCpuUntilAcknowledged) {
    Machine m;
    m.holly.write(HollyIntc::kIml6nrm, 1u << 3, 4);
    m.holly.raise(3);
    // The argument is a status register value: the interrupt is taken when its level is strictly
    // above IMASK in bits 4 to 7 and BL is clear. Level 6 passes IMASK 5 but not 6.
    const Sh4Intc::Next n = m.sh4.next_interrupt(0x00000000);
    ASSERT_TRUE(n.valid);
    EXPECT_EQ(n.source, 0u);
    EXPECT_EQ(n.intevt, 0x320u);
    EXPECT_EQ(n.level, 6u);
    EXPECT_FALSE(m.sh4.next_interrupt(0x000000F0).valid);  // IMASK 15
    EXPECT_FALSE(m.sh4.next_interrupt(0x10000000).valid);  // BL
    EXPECT_TRUE(m.sh4.next_interrupt(0x00000050).valid);   // IMASK 5
    EXPECT_FALSE(m.sh4.next_interrupt(0x00000060).valid);  // IMASK 6

    // The AICA's external bit on level 4 while level 6 is taken.
    m.holly.write(HollyIntc::kIml4ext, 1u << 1, 4);
    m.holly.raise(33);
    EXPECT_EQ(m.sh4.next_interrupt(0).intevt, 0x320u);
    EXPECT_EQ(m.holly.read(kIstnrm, 4), 0x40000008u);
    // 0x40000008 is bit 3 plus the external summary. Writing it back clears bit 3 alone, so level
    // 6 drops and the level 4 interrupt, still pending, comes next.
    m.holly.write(kIstnrm, m.holly.read(kIstnrm, 4), 4);  // handler acknowledges all it read
    EXPECT_EQ(m.sh4.next_interrupt(0).intevt, 0x360u);
    m.holly.clear(33);
    EXPECT_FALSE(m.sh4.next_interrupt(0).valid);
}

TEST(HollyIntc, RestoreDoesNotRecomputeLines) {
    Machine m;
    m.holly.write(HollyIntc::kIml6nrm, 1u << 3, 4);
    m.holly.raise(3);
    const HollyIntc::Registers cp = m.holly.checkpoint();
    // The layout is the three status words, then normal, external and error masks for levels 2, 4
    // and 6, which puts IML6NRM at index 9.
    EXPECT_EQ(cp, (HollyIntc::Registers{1u << 3, 0, 0, 0, 0, 0, 0, 0, 0, 1u << 3, 0, 0}));

    Machine other;
    other.sh4.set_pending(Sh4Intc::kHollyLevel2, true);  // as captured elsewhere
    other.holly.restore(cp);
    EXPECT_EQ(other.holly.checkpoint(), cp);
    // The line set before the restore survives although the registers call for level 6. Code that
    // restores without also restoring the SH-4 side has to call update_lines(), which turns 0x4
    // into 0x1.
    EXPECT_EQ(other.lines(), 0x4u);
    other.holly.update_lines();
    EXPECT_EQ(other.lines(), 0x1u);
}

}  // namespace
