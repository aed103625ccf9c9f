/*
 * Exercises the four G2 DMA channels through register writes and checks the memory, registers,
 * counters, interrupts and scheduler deadlines that result. A transfer is given its addresses,
 * length and direction, enabled, and begun by writing 1 to ST, which copies the data at once. One
 * of 128 bytes also ends inside that write, while one of 132 ends through a scheduler event, four
 * cycles per byte later. The end raises the channel's interrupt, moves both addresses on and
 * returns SUSP to 0x10.
 */
#include "runtime/holly/g2_dma.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quarl::holly {
namespace {

constexpr u32 addr_of(unsigned n, G2Dma::Reg r) { return G2Dma::kBase + n * G2Dma::kChannelStride + 4 * r; }

struct Rig {
    sched::Scheduler scheduler;
    sh4::Intc sh4_intc;
    Intc intc{sh4_intc};
    mem::VlMemory memory;
    G2Dma g2{scheduler, intc, memory};

    Rig() {
        // Thirteen is odd, so the pattern repeats only after 256 bytes, and its first byte is 1,
        // which tells a copy from zeroed sound RAM.
        for (u32 i = 0; i < 0x1000; ++i) memory.main_ram[0x10000 + i] = static_cast<u8>(i * 13 + 1);
    }
    void set(unsigned n, G2Dma::Reg r, u32 v) { g2.write(addr_of(n, r), v, 4); }
    u32 get(unsigned n, G2Dma::Reg r) { return g2.read(addr_of(n, r), 4); }
    // Enabled channel n, main RAM 0x0C010000 to sound RAM 0x00800000.
    void prepare(unsigned n, u32 len, u32 dir = 0) {
        set(n, G2Dma::kStar, 0x0C010000);
        set(n, G2Dma::kStag, 0x00800000);
        set(n, G2Dma::kLen, len);
        set(n, G2Dma::kDir, dir);
        set(n, G2Dma::kEn, 1);
    }
};

TEST(G2Dma, ConstructionAndPlainRegisters) {
    Rig r;
    for (unsigned n = 0; n < 4; ++n) {
        EXPECT_EQ(r.get(n, G2Dma::kSusp), 0x10u);
        EXPECT_EQ(r.scheduler.events[r.g2.events[n]].name, "g2dma");
    }
    EXPECT_EQ(r.g2.read(G2Dma::kBase + 0x80, 4), 0x12u);
    r.g2.write(G2Dma::kBase + 0x80, 0xFFFFFFFF, 4);
    EXPECT_EQ(r.g2.read(G2Dma::kBase + 0x80, 4), 0x12u);
    r.g2.write(G2Dma::kBase + 0x84, 0xDEADBEEF, 4);
    EXPECT_EQ(r.g2.read(G2Dma::kBase + 0x84, 4), 0xDEADBEEFu);
    // A one-byte write at 0xFD still replaces the whole word at 0xFC with 0x1234.
    r.g2.write(G2Dma::kBase + 0xFD, 0x1234, 1);  // the low two bits pick nothing
    EXPECT_EQ(r.g2.read(G2Dma::kBase + 0xFC, 4), 0x1234u);

    struct Mask {
        G2Dma::Reg reg;
        u32 written, read;
    };
    // Addresses keep bits 5 to 28, so they are multiples of 32. LEN keeps bits 0 to 28 and bit 31.
    // In SUSP bit 0 can be written, while bit 4 reads as 1 even after a 0.
    const Mask masks[] = {
        {G2Dma::kStag, 0xFFFFFFFF, 0x1FFFFFE0},
        {G2Dma::kStar, 0xFFFFFFFF, 0x1FFFFFE0},
        {G2Dma::kLen, 0xFFFFFFFF, 0x9FFFFFFF},
        {G2Dma::kDir, 0xFFFFFFFF, 1},
        {G2Dma::kTsel, 0xFFFFFFFF, 1},
        {G2Dma::kSusp, 0xFFFFFFEF, 0x11},
        {G2Dma::kSusp, 0, 0x10},
    };
    for (const Mask& m : masks) {
        r.set(3, m.reg, m.written);
        EXPECT_EQ(r.get(3, m.reg), m.read) << m.reg;
    }
}

// A start with EN clear is ignored without a refusal. The other cases are refused: the count goes
// up, the refusal interrupt is raised, EN is cleared and nothing is copied.
TEST(G2Dma, StartChecks) {
    struct Case {
        const char* what;
        u32 en, star, stag, len;
        bool refused;
    };
    const Case cases[] = {
        {"disabled", 0, 0x0C010000, 0x00800000, 32, false},
        {"zero length", 1, 0x0C010000, 0x00800000, 0, true},
        {"system side in area 0", 1, 0x00800000, 0x00800000, 32, true},
        {"G2 side in area 1", 1, 0x0C010000, 0x04000000, 32, true},
        {"system side in area 2", 1, 0x08000000, 0x00800000, 32, true},
    };
    for (const Case& c : cases) {
        Rig r;
        r.set(0, G2Dma::kStar, c.star);
        r.set(0, G2Dma::kStag, c.stag);
        r.set(0, G2Dma::kLen, c.len);
        r.set(0, G2Dma::kEn, c.en);
        r.set(0, G2Dma::kSt, 1);
        EXPECT_EQ(r.g2.refused, c.refused ? 1u : 0u) << c.what;
        EXPECT_EQ(r.intc.pending(G2Dma::kIrqRefused), c.refused) << c.what;
        EXPECT_FALSE(r.intc.pending(G2Dma::kIrqEnd0)) << c.what;
        EXPECT_EQ(r.g2.transfers, 0u) << c.what;
        EXPECT_EQ(r.get(0, G2Dma::kEn), 0u) << c.what;
        EXPECT_EQ(r.get(0, G2Dma::kSt), 0u) << c.what;
        EXPECT_EQ(r.get(0, G2Dma::kSusp), 0x10u) << c.what;
        EXPECT_EQ(r.memory.sound_ram[0], 0u) << c.what;
    }
}

TEST(G2Dma, ShortTransferCompletesInsideTheWrite) {
    Rig r;
    r.prepare(1, 128);
    r.set(1, G2Dma::kSt, 1);
    EXPECT_EQ(0, std::memcmp(r.memory.sound_ram.get(), r.memory.main_ram.get() + 0x10000, 128));
    EXPECT_EQ(r.memory.sound_ram[128], 0u);
    EXPECT_TRUE(r.intc.pending(G2Dma::kIrqEnd0 + 1));
    EXPECT_EQ(r.get(1, G2Dma::kSt), 0u);
    EXPECT_EQ(r.get(1, G2Dma::kSusp), 0x10u);
    EXPECT_EQ(r.get(1, G2Dma::kLen), 0u);
    EXPECT_EQ(r.get(1, G2Dma::kStar), 0x0C010080u);
    EXPECT_EQ(r.get(1, G2Dma::kStag), 0x00800080u);
    // EN survives the end because bit 31 of LEN was clear.
    EXPECT_EQ(r.get(1, G2Dma::kEn), 1u);
    EXPECT_EQ(r.g2.sound_ram_bytes, 128u);
    EXPECT_EQ(r.scheduler.deadlines[r.g2.events[1]], sched::Scheduler::kIdle);
}

TEST(G2Dma, LongTransferCompletesFourCyclesPerByteLater) {
    Rig r;
    r.scheduler.run_until(1000);
    r.prepare(2, 132);
    r.set(2, G2Dma::kSt, 1);
    // The data is in place at once; only the end waits.
    EXPECT_EQ(0, std::memcmp(r.memory.sound_ram.get(), r.memory.main_ram.get() + 0x10000, 132));
    EXPECT_EQ(r.get(2, G2Dma::kSt), 1u);
    EXPECT_EQ(r.get(2, G2Dma::kSusp), 0u);
    // 132 * 4 = 528 cycles, counted from the start at 1000 and not from zero.
    EXPECT_EQ(r.scheduler.deadlines[r.g2.events[2]], 1000u + 528);

    // A second start while under way is ignored.
    r.set(2, G2Dma::kStar, 0x0C010100);
    r.set(2, G2Dma::kSt, 1);
    EXPECT_EQ(r.g2.transfers, 1u);

    r.scheduler.run_until(1527);
    EXPECT_FALSE(r.intc.pending(G2Dma::kIrqEnd0 + 2));
    r.scheduler.run_until(1528);
    EXPECT_TRUE(r.intc.pending(G2Dma::kIrqEnd0 + 2));
    EXPECT_EQ(r.get(2, G2Dma::kSt), 0u);
    EXPECT_EQ(r.get(2, G2Dma::kSusp), 0x10u);
    // The end adds the length to the STAR held at that moment, so the value written during the
    // transfer is the one that moves.
    EXPECT_EQ(r.get(2, G2Dma::kStar), 0x0C010100u + 132);

    // Idle again: a new start runs.
    r.set(2, G2Dma::kLen, 32);
    // EN is still set from prepare(); LEN had to be written again because the end leaves it at 0.
    r.set(2, G2Dma::kSt, 1);
    EXPECT_EQ(r.g2.transfers, 2u);
}

TEST(G2Dma, LengthRoundingDisableBitAndDirection) {
    {
        Rig r;
        r.prepare(0, 6);
        // Six bytes are copied as two whole words, so eight arrive and this marker at byte 8
        // stays, but the registers and the byte count move by six.
        r.memory.sound_ram[8] = 0x5A;
        r.set(0, G2Dma::kSt, 1);
        EXPECT_EQ(0, std::memcmp(r.memory.sound_ram.get(), r.memory.main_ram.get() + 0x10000, 8));
        EXPECT_EQ(r.memory.sound_ram[8], 0x5A);
        EXPECT_EQ(r.get(0, G2Dma::kStar), 0x0C010006u);
        EXPECT_EQ(r.get(0, G2Dma::kStag), 0x00800006u);
        EXPECT_EQ(r.g2.bytes, 6u);
    }
    {
        Rig r;
        // Bit 31 of LEN clears EN at the end and is no part of the length, which is 0x20 here.
        r.prepare(3, 0x80000020);
        r.set(3, G2Dma::kSt, 1);
        EXPECT_EQ(r.get(3, G2Dma::kEn), 0u);
        EXPECT_EQ(r.get(3, G2Dma::kStar), 0x0C010020u);
        EXPECT_EQ(r.get(3, G2Dma::kStag), 0x00800020u);
    }
    {
        Rig r;
        for (u32 i = 0; i < 64; ++i) r.memory.sound_ram[i] = static_cast<u8>(0xC0 + i);
        r.prepare(0, 64, 1);
        r.set(0, G2Dma::kSt, 1);
        EXPECT_EQ(0, std::memcmp(r.memory.main_ram.get() + 0x10000, r.memory.sound_ram.get(), 64));
        EXPECT_EQ(r.g2.sound_ram_bytes, 0u);
        EXPECT_EQ(r.g2.bytes, 64u);
    }
}

// A LEN written while a transfer is under way decides how far the end moves.
TEST(G2Dma, CompletionReadsLenAsStoredThen) {
    Rig r;
    r.prepare(1, 256);
    r.set(1, G2Dma::kSt, 1);
    // The 256 bytes and the deadline of 1024 cycles were fixed by the start; the end then moves
    // STAR by the new 0x40, not by 0x100.
    r.set(1, G2Dma::kLen, 0x80000040);
    r.set(1, G2Dma::kEn, 0);  // clearing EN does not stop the end
    r.scheduler.run_until(1024);
    EXPECT_TRUE(r.intc.pending(G2Dma::kIrqEnd0 + 1));
    EXPECT_EQ(r.get(1, G2Dma::kStar), 0x0C010040u);
}

TEST(G2Dma, PendingCompletionSurvivesASchedulerRoundTrip) {
    Rig r;
    r.prepare(0, 400);
    r.set(0, G2Dma::kSt, 1);
    // The scheduler's checkpoint and the register block are enough to bring a pending end back:
    // the data was copied at the start, so memory needs no restoring. The deadline is 400 * 4 =
    // 1600.
    const sched::SchedulerCheckpoint sched_cp = r.scheduler.checkpoint();
    u32 regs[64];
    std::memcpy(regs, r.g2.regs, sizeof regs);
    r.scheduler.run_until(2000);
    // Drops the interrupt of the first run, which would otherwise still be pending when the replay
    // is checked at 1599.
    r.intc.reset();
    ASSERT_EQ(r.get(0, G2Dma::kSt), 0u);

    r.scheduler.restore(sched_cp);
    std::memcpy(r.g2.regs, regs, sizeof regs);
    EXPECT_EQ(r.get(0, G2Dma::kSt), 1u);
    r.scheduler.run_until(1599);
    EXPECT_FALSE(r.intc.pending(G2Dma::kIrqEnd0));
    r.scheduler.run_until(1600);
    EXPECT_TRUE(r.intc.pending(G2Dma::kIrqEnd0));
    EXPECT_EQ(r.get(0, G2Dma::kSusp), 0x10u);
}

TEST(G2Dma, ReportLine) {
    Rig r;
    r.prepare(0, 40);
    r.set(0, G2Dma::kSt, 1);
    r.prepare(1, 0);
    r.set(1, G2Dma::kSt, 1);
    EXPECT_EQ(r.g2.report(), "G2 DMA: 1 transfers (40 bytes, 40 to sound RAM), 1 refused\n");
}

}  // namespace
}  // namespace quarl::holly
