/*
 * Drives the DMA controller through its guest registers and checks the bytes moved, the registers
 * left behind and the hook called at the end. Each test builds a fresh Rig, whose memory holds a
 * known pattern and whose controller is already enabled. A test then writes source, destination
 * and count, and CHCR last, because the CHCR write that meets the start conditions runs the whole
 * transfer before it returns. The results can therefore be read straight after that write.
 */
#include "runtime/sh4/dmac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quarl::sh4 {
namespace {

// A channel's four registers are 4 bytes apart and the channels 16, so chcr(1) is at kBase + 28.
constexpr u32 sar(unsigned n) { return Dmac::kBase + 16 * n; }
constexpr u32 dar(unsigned n) { return Dmac::kBase + 16 * n + 4; }
constexpr u32 dmatcr(unsigned n) { return Dmac::kBase + 16 * n + 8; }
constexpr u32 chcr(unsigned n) { return Dmac::kBase + 16 * n + 12; }
constexpr u32 kDmaor = Dmac::kBase + Dmac::kDmaorOffset;

// Builds a CHCR value with DE set, so writing it starts the channel if the other conditions hold.
// For ts 3, sm 1 and dm 1 the size and mode fields give 0x5030, to which the request source and DE
// are added.
constexpr u32 chcr_of(u32 ts, u32 sm, u32 dm, u32 rs = Dmac::kRsAutoRequest) {
    return (dm << 14) | (sm << 12) | (rs << 8) | (ts << 4) | Dmac::kChcrDe;
}

// The controller keeps using the memory it is given, so memory must be declared first to be
// constructed first and destroyed last.
struct Rig {
    mem::VlMemory memory;
    Dmac dmac{memory};
    Rig() {
        // Adding i >> 8 shifts the pattern from one 256-byte block to the next, so a copy from the
        // wrong block shows up. Offset 0x1001 holds 0x17, for example: the low byte of 0x7007 +
        // 0x10.
        for (u32 i = 0; i < 0x10000; ++i) memory.main_ram[i] = static_cast<u8>(i * 7 + (i >> 8));
        dmac.write(kDmaor, Dmac::kDmaorDme, 4);
    }
    // Main RAM is 16 MB, so the low 24 bits of a guest address are the offset: 0x8C008000 gives
    // 0x8000.
    u8* ram(u32 guest) { return memory.main_ram.get() + (guest & 0xFFFFFF); }
};

// Every unit size and address mode against a plain byte-array model.
TEST(Dmac, AutoRequestCopiesByUnitAndStep) {
    struct Case {
        u32 ts, sm, dm;
        u32 unit;
    };
    // Modes 0 and 3 both hold the address still, 1 counts up and 2 counts down. Note that ts 0 is
    // the 8-byte unit, not the smallest.
    const Case cases[] = {
        {0, 1, 1, 8}, {1, 1, 1, 1}, {2, 1, 1, 2}, {3, 1, 1, 4},  {4, 1, 1, 32}, {3, 2, 1, 4},
        {3, 1, 2, 4}, {1, 2, 2, 1}, {2, 3, 1, 2}, {4, 1, 3, 32}, {3, 0, 1, 4},  {0, 2, 0, 8},
    };
    for (const Case& c : cases) {
        Rig r;
        const u32 src = 0x8C001000, dst = 0x8C008000, units = 5;
        std::vector<u8> expect(r.ram(0), r.ram(0) + 0x10000);
        u32 s = src, d = dst;
        for (u32 k = 0; k < units; ++k) {
            std::memmove(&expect[d & 0xFFFF], &expect[s & 0xFFFF], c.unit);
            // 0u - unit wraps, so adding it steps down. With ts 3 and sm 2 the source goes from
            // 0x8C001000 to 0x8C000FEC in five units of 4 bytes.
            const auto step = [&](u32 mode) { return mode == 1 ? c.unit : mode == 2 ? 0u - c.unit : 0u; };
            s += step(c.sm);
            d += step(c.dm);
        }
        r.dmac.write(sar(1), src, 4);
        r.dmac.write(dar(1), dst, 4);
        r.dmac.write(dmatcr(1), units, 4);
        r.dmac.write(chcr(1), chcr_of(c.ts, c.sm, c.dm), 4);
        const std::string what =
            "ts " + std::to_string(c.ts) + " sm " + std::to_string(c.sm) + " dm " + std::to_string(c.dm);
        EXPECT_EQ(0, std::memcmp(expect.data(), r.ram(0), expect.size())) << what;
        EXPECT_EQ(r.dmac.read(sar(1), 4), s) << what;
        EXPECT_EQ(r.dmac.read(dar(1), 4), d) << what;
        EXPECT_EQ(r.dmac.read(dmatcr(1), 4), 0u) << what;
        EXPECT_TRUE(r.dmac.read(chcr(1), 4) & Dmac::kChcrTe) << what;
        EXPECT_EQ(r.dmac.transfers, 1u) << what;
    }
}

TEST(Dmac, UnitsWithoutSizeDoNothing) {
    for (u32 ts : {5u, 6u, 7u}) {
        Rig r;
        const std::vector<u8> before(r.ram(0), r.ram(0) + 0x10000);
        r.dmac.write(sar(0), 0x8C000000, 4);
        r.dmac.write(dar(0), 0x8C004000, 4);
        r.dmac.write(dmatcr(0), 3, 4);
        r.dmac.write(chcr(0), chcr_of(ts, 1, 1), 4);
        // The start is refused as a whole: no bytes move, and count, source and TE stay as they
        // were.
        EXPECT_EQ(0, std::memcmp(before.data(), r.ram(0), before.size()));
        EXPECT_EQ(r.dmac.transfers, 0u);
        EXPECT_EQ(r.dmac.read(dmatcr(0), 4), 3u);
        EXPECT_EQ(r.dmac.read(chcr(0), 4) & Dmac::kChcrTe, 0u);
        EXPECT_EQ(r.dmac.read(sar(0), 4), 0x8C000000u);
    }
}

// A 32-byte unit moved one word up: each word is written before the next
// is read, so the first word spreads through the unit.
TEST(Dmac, WordsAreWrittenBeforeTheNextIsRead) {
    Rig r;
    const u32 first = 0x11223344;
    std::memcpy(r.ram(0x8C002000), &first, 4);
    r.dmac.write(sar(2), 0x8C002000, 4);
    r.dmac.write(dar(2), 0x8C002004, 4);
    r.dmac.write(dmatcr(2), 1, 4);
    r.dmac.write(chcr(2), chcr_of(4, 1, 1), 4);
    // Nine words are checked: the source word and the eight words of the unit written after it.
    for (u32 w = 0; w < 9; ++w) {
        u32 v;
        std::memcpy(&v, r.ram(0x8C002000 + 4 * w), 4);
        EXPECT_EQ(v, first) << w;
    }
}

// DMATCR 0 means 0x1000000 units: 64 MB of longwords walks all four RAM mirrors.
TEST(Dmac, ZeroCountMeansSixteenMegaUnits) {
    Rig r;
    const u32 last = 0xCAFEF00D;
    // This is the last longword of RAM and so the last one read. The destination stays fixed, so
    // it ends up holding this value.
    std::memcpy(r.ram(0xFFFFFC), &last, 4);
    r.dmac.write(sar(3), 0x8C000000, 4);
    r.dmac.write(dar(3), 0x8C000010, 4);
    r.dmac.write(dmatcr(3), 0, 4);
    r.dmac.write(chcr(3), chcr_of(3, 1, 0), 4);
    // 0x1000000 units of 4 bytes add 0x4000000 to 0x8C000000.
    EXPECT_EQ(r.dmac.read(sar(3), 4), 0x90000000u);
    EXPECT_EQ(r.dmac.read(dar(3), 4), 0x8C000010u);
    u32 v;
    std::memcpy(&v, r.ram(0x8C000010), 4);
    EXPECT_EQ(v, last);
    EXPECT_EQ(r.dmac.transfers, 1u);
}

TEST(Dmac, RegisterMasks) {
    Rig r;
    // The count has 24 bits, so the top byte is dropped.
    r.dmac.write(dmatcr(0), 0x12345678, 4);
    EXPECT_EQ(r.dmac.read(dmatcr(0), 4), 0x00345678u);
    // No request source that runs here (RS 0): the value is only stored.
    r.dmac.write(chcr(0), 0xFFFFFFFF & ~(0xFu << 8), 4);
    EXPECT_EQ(r.dmac.read(chcr(0), 4), 0xFF0FF0F5u);
    // Channel 2 has a narrower mask than channel 0: bits 18 and 16 are lost as well.
    r.dmac.write(chcr(2), 0xFFFFFFFF & ~(0xFu << 8), 4);
    EXPECT_EQ(r.dmac.read(chcr(2), 4), 0xFF0AF0F5u);
    // Odd offsets inside a channel are CHCR.
    r.dmac.write(Dmac::kBase + 16 * 3 + 1, 0x30, 1);
    EXPECT_EQ(r.dmac.read(chcr(3), 4), 0x30u);
    for (u32 off : {0x41u, 0x42u, 0x43u}) {
        r.dmac.write(Dmac::kBase + off, 0xFFFFFFFF, 1);
        EXPECT_EQ(r.dmac.read(Dmac::kBase + off, 1), 0u);
    }

    // DMAOR: NMIF and AE only clear.
    r.dmac.dmaor = 0x6;
    // Bits 1 and 2 were set directly in the field above, because a register write cannot set them.
    // Writing 1 keeps them, writing 0 clears them: 0xFFFFFFFB drops bit 2 alone, and the last
    // write, 0x4, clears bit 1 but does not bring bit 2 back.
    r.dmac.write(kDmaor, 0xFFFFFFFF, 4);
    EXPECT_EQ(r.dmac.read(kDmaor, 4), 0xFFFF8207u);
    r.dmac.write(kDmaor, 0xFFFFFFFB, 4);
    EXPECT_EQ(r.dmac.read(kDmaor, 4), 0xFFFF8203u);
    r.dmac.write(kDmaor, 0x4, 4);
    EXPECT_EQ(r.dmac.read(kDmaor, 4), 0u);
}

TEST(Dmac, StartConditionsAndTheTeBit) {
    Rig r;
    r.dmac.write(kDmaor, 0, 4);
    r.dmac.write(sar(1), 0x8C000000, 4);
    r.dmac.write(dar(1), 0x8C004000, 4);
    r.dmac.write(dmatcr(1), 1, 4);
    r.dmac.write(chcr(1), chcr_of(3, 1, 1), 4);
    EXPECT_EQ(r.dmac.transfers, 0u) << "DME clear";
    EXPECT_EQ(r.dmac.read(chcr(1), 4), chcr_of(3, 1, 1));
    r.dmac.write(kDmaor, Dmac::kDmaorDme, 4);
    EXPECT_EQ(r.dmac.transfers, 0u) << "setting DME starts nothing";
    r.dmac.write(chcr(1), chcr_of(3, 1, 1, 2), 4);
    EXPECT_EQ(r.dmac.transfers, 0u) << "not auto-request";
    r.dmac.write(chcr(1), chcr_of(3, 1, 1), 4);
    EXPECT_EQ(r.dmac.transfers, 1u);
    EXPECT_TRUE(r.dmac.read(chcr(1), 4) & Dmac::kChcrTe);

    // TE written 1 keeps it; DE with TE still set starts nothing.
    r.dmac.write(dmatcr(1), 1, 4);
    r.dmac.write(chcr(1), chcr_of(3, 1, 1) | Dmac::kChcrTe, 4);
    EXPECT_EQ(r.dmac.transfers, 1u);
    EXPECT_TRUE(r.dmac.read(chcr(1), 4) & Dmac::kChcrTe);
    // TE written 0 clears it, and with DE set that write starts the next one.
    r.dmac.write(chcr(1), chcr_of(3, 1, 1), 4);
    EXPECT_EQ(r.dmac.transfers, 2u);
    // TE can never be set by software.
    r.dmac.write(chcr(0), Dmac::kChcrTe, 4);
    EXPECT_EQ(r.dmac.read(chcr(0), 4), 0u);
}

TEST(Dmac, EndHookOnlyWithInterruptEnable) {
    Rig r;
    std::vector<unsigned> ended;
    r.dmac.end_hook = [&](unsigned ch) { ended.push_back(ch); };
    // The first pass finishes without the hook and the second calls it, which leaves a single
    // entry for channel 2.
    for (u32 ie : {0u, Dmac::kChcrIe}) {
        r.dmac.write(sar(2), 0x8C000000, 4);
        r.dmac.write(dar(2), 0x8C004000, 4);
        r.dmac.write(dmatcr(2), 2, 4);
        r.dmac.write(chcr(2), chcr_of(1, 1, 1) | ie, 4);
    }
    EXPECT_EQ(ended, std::vector<unsigned>{2});
    r.dmac.channel_end(6);  // channel numbers wrap at four
    EXPECT_EQ(ended, (std::vector<unsigned>{2, 2}));
}

// Addresses are guest addresses: a copy into the 64-bit video RAM view goes
// through the memory map and marks the page dirty.
TEST(Dmac, CopiesThroughTheMemoryMap) {
    Rig r;
    // Cleared first, so that a set bit can only come from this copy.
    r.memory.vram_dirty.fill(0);
    r.dmac.write(sar(0), 0x8C000100, 4);
    r.dmac.write(dar(0), 0xA4003000, 4);
    r.dmac.write(dmatcr(0), 2, 4);
    r.dmac.write(chcr(0), chcr_of(4, 1, 1), 4);
    EXPECT_EQ(0, std::memcmp(r.memory.video_ram.get() + 0x3000, r.ram(0x100), 64));
    // One bit stands for a 4 KB page, so offset 0x3000 is bit 3 of the first word.
    EXPECT_EQ(r.memory.vram_dirty[0], u64{1} << 3);
}

}  // namespace
}  // namespace quarl::sh4
