/*
 * Exercises the system block's channel 2 DMA and its register file on a small machine with real
 * memory, DMA controller, interrupt controller and video core. A transfer needs channel 2 armed
 * first, then C2DSTAT and C2DLEN, and last the C2DST write that runs it. The destination in
 * C2DSTAT decides whether blocks go to the core's FIFO or into video RAM, and the tests check the
 * data, the registers left behind, the interrupts and the counters. Refused starts must leave the
 * length and the channel as they were.
 */
#include "runtime/holly/system_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/pvr/core.h"
#include "runtime/pvr/spg.h"

namespace quarl::holly {
namespace {

// On the SH-4 each DMA channel has 16 bytes of registers, so channel 2 starts at 0x20; DMAOR at
// 0x40 is shared by all channels.
constexpr u32 kSar2 = sh4::Dmac::kBase + 0x20;
constexpr u32 kChcr2 = sh4::Dmac::kBase + 0x2C;
constexpr u32 kDmatcr2 = sh4::Dmac::kBase + 0x28;
constexpr u32 kDmaor = sh4::Dmac::kBase + 0x40;

// Takes every block the DMA hands over, then lets the real core have it.
struct RecordingCore : pvr::Core {
    using pvr::Core::Core;
    void write_block(u32 addr, const u32 words[8]) override {
        addrs.push_back(addr);
        // The parameter hides the member of the same name, hence this->. The block is copied
        // before the real core runs.
        this->words.insert(this->words.end(), words, words + 8);
        pvr::Core::write_block(addr, words);
    }
    // One address per block against eight words. Tests that clear addrs alone keep the earlier
    // blocks in words, so the two then no longer pair up.
    std::vector<u32> addrs;
    std::vector<u32> words;
};

// Members are built in declaration order and later ones take earlier ones by reference, so
// reordering them would hand out objects that do not exist yet.
struct Rig {
    sched::Scheduler scheduler;
    sh4::Intc sh4_intc;
    Intc intc{sh4_intc};
    pvr::Spg spg{scheduler, intc};
    mem::VlMemory memory;
    RecordingCore core{scheduler, intc, spg, memory};
    sh4::Dmac dmac{memory};
    SysBlock sb{dmac, intc, memory, core};

    Rig() {
        // i * 29 alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one each 512
        // bytes, so data copied from the wrong distant block is noticed.
        for (u32 i = 0; i < 0x10000; ++i) memory.main_ram[0x100000 + i] = static_cast<u8>(i * 29 + (i >> 9));
        memory.map_p4(0xFFA00000, 0xFFA00044, &dmac);
        memory.map_physical(SysBlock::kBase, SysBlock::kEnd, &sb);
        memory.map_physical(pvr::Core::kRegBase, pvr::Core::kRegEnd, &core);
        memory.map_physical(pvr::Core::kFifoBase, pvr::Core::kAreaEnd, &core);
    }
    // The guest's usual set-up of channel 2 for an external request.
    void arm_ch2(u32 sar2, u32 dmaor = 0x8201) {
        memory.write32(kDmaor, dmaor);
        memory.write32(kSar2, sar2);
        // Deliberately not tied to C2DLEN, which sets the size of the transfer; being nonzero, it
        // lets a test see the count go to 0 at the end.
        memory.write32(kDmatcr2, 0x10);
        memory.write32(kChcr2, 0x12C1);  // RS 2 (external), DE: armed, not started here
    }
    // C2DST has to come last, because writing 1 there runs the whole transfer at once with the
    // address and length already stored.
    void start(u32 c2dstat, u32 c2dlen) {
        memory.write32(SysBlock::kC2dstat, c2dstat);
        memory.write32(SysBlock::kC2dlen, c2dlen);
        memory.write32(SysBlock::kC2dst, 1);
    }
    u32 ram32(u32 off) const {
        u32 v;
        std::memcpy(&v, memory.main_ram.get() + off, 4);
        return v;
    }
};

TEST(SysBlock, TaPathFeedsBlocksToTheCoreAndEndsChannel2) {
    Rig r;
    r.arm_ch2(0x8C100000);
    r.start(0x10000000, 0x40);
    // 0x40 bytes make two 32-byte blocks, both sent to the same address since the FIFO destination
    // does not advance.
    ASSERT_EQ(r.core.addrs, (std::vector<u32>{0x10000000, 0x10000000}));
    for (u32 w = 0; w < 16; ++w) EXPECT_EQ(r.core.words[w], r.ram32(0x100000 + 4 * w)) << w;
    EXPECT_TRUE(r.dmac.read(kChcr2, 4) & sh4::Dmac::kChcrTe);
    EXPECT_EQ(r.dmac.read(kDmatcr2, 4), 0u);
    EXPECT_EQ(r.dmac.read(kSar2, 4), 0x8C100000u);  // SAR2 does not advance
    EXPECT_EQ(r.memory.read32(SysBlock::kC2dlen), 0u);
    EXPECT_EQ(r.memory.read32(SysBlock::kC2dstat), 0x10000000u);
    EXPECT_TRUE(r.intc.pending(SysBlock::kIrqCh2End));
    EXPECT_FALSE(r.intc.pending(SysBlock::kIrqYuv));
    EXPECT_EQ(r.sb.ta_bytes, 0x40u);
    EXPECT_EQ(r.sb.transfers, 1u);
    // The system block keeps its own count; these transfers do not go through the DMA
    // controller's.
    EXPECT_EQ(r.dmac.transfers, 0u);

    // The YUV converter's port: interrupt 6 as well, same fixed address.
    r.core.addrs.clear();
    // Channel end is still pending from the first transfer and would satisfy the checks below if
    // it were not cleared.
    r.intc.reset();
    // Channel 2 is not armed again: TE is still set and DMATCR2 is 0, and the start goes through
    // all the same.
    r.start(0x10800000, 0x20);
    EXPECT_EQ(r.core.addrs, std::vector<u32>{0x10800000});
    EXPECT_EQ(r.sb.yuv_transfers, 1u);
    EXPECT_TRUE(r.intc.pending(SysBlock::kIrqYuv));
    EXPECT_TRUE(r.intc.pending(SysBlock::kIrqCh2End));

    // Length 0 copies nothing but still ends the channel and signals.
    r.core.addrs.clear();
    r.intc.reset();
    r.start(0x10000000, 0);
    EXPECT_TRUE(r.core.addrs.empty());
    EXPECT_TRUE(r.intc.pending(SysBlock::kIrqCh2End));
    // The counter runs on from the two transfers above, so the empty one counts too.
    EXPECT_EQ(r.sb.transfers, 3u);
}

// A display list sent by channel 2 reaches the render hook as the same words
// as when the CPU stores it into the FIFO itself.
TEST(SysBlock, TaPathGivesTheRenderHookTheWordsOfDirectStores) {
    const u32 list[] = {
        0x80000000, 0,          0,          0,          0, 0, 0, 0,     // polygon header, opaque
        0xE0000000, 0x3F800000, 0,          0x3F800000, 0, 0, 0, 0x11,  // vertices
        0xE0000000, 0,          0x3F800000, 0x3F800000, 0, 0, 0, 0x22,
        0xF0000000, 0x3F800000, 0x3F800000, 0x3F800000, 0, 0, 0, 0x33,  // end of strip
        0x00000000, 0,          0,          0,          0, 0, 0, 0,     // end of list
    };
    const u32 len = sizeof list;
    std::vector<std::vector<u32>> rendered;
    // Round 0 stores the list word by word, round 1 sends it by DMA. Each has a fresh Rig, so no
    // list data carries over.
    for (int via_dma = 0; via_dma < 2; ++via_dma) {
        Rig r;
        std::vector<u32> got;
        r.core.render_hook = [&](const std::vector<u32>& words) { got = words; };
        r.memory.write32(pvr::Core::kRegBase + pvr::Core::kTaListInit, 0x80000000);
        if (via_dma) {
            std::memcpy(r.memory.main_ram.get() + 0x200000, list, len);
            // 0x0C200000 is main RAM by its physical address, offset 0x200000, clear of the
            // pattern the Rig wrote.
            r.arm_ch2(0x0C200000);
            r.start(0x10000000, len);
        } else {
            // i % 8 keeps the stores within one 32-byte window, so every eighth word completes a
            // block, as a CPU filling the FIFO would do.
            for (u32 i = 0; i < len / 4; ++i) r.core.write(0x10000000 + 4 * (i % 8), list[i], 4);
        }
        r.memory.write32(pvr::Core::kRegBase + pvr::Core::kStartRender, 1);
        EXPECT_TRUE(r.intc.pending(pvr::Core::kIrqListEnd[0])) << via_dma;
        rendered.push_back(got);
    }
    // Checking the direct route against the list itself matters: comparing the two routes alone
    // would pass if both delivered nothing.
    EXPECT_EQ(rendered[0], std::vector<u32>(std::begin(list), std::end(list)));
    EXPECT_EQ(rendered[1], rendered[0]);
}

TEST(SysBlock, TexturePathWritesVideoRamThroughEitherView) {
    struct Case {
        u32 c2dstat, lmmode0, lmmode1;
        bool view32;
    };
    const Case cases[] = {
        {0x11000100, 0, 0, false},
        {0x11000100, 1, 0, true},
        {0x13000100, 0, 1, true},  // bit 25 picks LMMODE1
        {0x13000100, 1, 0, false},
    };
    for (const Case& c : cases) {
        Rig r;
        r.memory.vram_dirty.fill(0);
        r.memory.write32(SysBlock::kLmmode0, c.lmmode0);
        r.memory.write32(SysBlock::kLmmode1, c.lmmode1);
        r.arm_ch2(0x0C100000);
        r.start(c.c2dstat, 0x60);
        for (u32 w = 0; w < 0x60 / 4; ++w) {
            const u32 off = 0x100 + 4 * w;
            // Through the 32-bit view, consecutive words are spread over the two halves of video
            // RAM, so the expected place has to be converted; the other view is linear.
            const u32 at = c.view32 ? mem::vram32_to_64(off) : off;
            u32 v;
            std::memcpy(&v, r.memory.video_ram.get() + at, 4);
            EXPECT_EQ(v, r.ram32(0x100000 + 4 * w)) << std::hex << c.c2dstat << " word " << w;
        }
        EXPECT_TRUE(r.memory.vram_any_dirty);
        // Unlike the FIFO route, the address moves on by the length and loses bit 25: 0x13000100
        // becomes 0x11000160.
        EXPECT_EQ(r.memory.read32(SysBlock::kC2dstat), (c.c2dstat & ~0x02000000u) + 0x60) << std::hex << c.c2dstat;
        EXPECT_EQ(r.sb.texture_bytes, 0x60u);
        EXPECT_TRUE(r.core.addrs.empty());
        EXPECT_TRUE(r.intc.pending(SysBlock::kIrqCh2End));
    }
}

TEST(SysBlock, RefusedStartsAreRecorded) {
    Rig r;
    // Wrong DMAOR mode: counted, no signal, nothing changes.
    r.arm_ch2(0x8C100000, 0x8001);
    r.start(0x10000000, 0x40);
    EXPECT_EQ(r.sb.refused, 1u);
    EXPECT_EQ(r.intc.ISTNRM, 0u);
    EXPECT_EQ(r.memory.read32(SysBlock::kC2dlen), 0x40u);
    EXPECT_EQ(r.dmac.read(kChcr2, 4) & sh4::Dmac::kChcrTe, 0u);
    EXPECT_TRUE(r.core.addrs.empty());

    // The other DMAOR bits are not looked at.
    r.memory.write32(kDmaor, 0x8207);
    // Sets the field directly, because on the SH-4 a store to DMAOR cannot set the flag bits 1 and
    // 2, and the start has to be seen with them set.
    r.dmac.dmaor = 0x8207;
    // C2DSTAT and C2DLEN still hold the refused request, so this write alone repeats it, now with
    // an accepted mode. It gives the 64 TA bytes in the report.
    r.memory.write32(SysBlock::kC2dst, 1);
    EXPECT_EQ(r.sb.refused, 1u);
    EXPECT_EQ(r.sb.transfers, 1u);

    // A source outside main RAM: AE and interrupt 19, channel not ended.
    r.intc.reset();
    r.arm_ch2(0x04000000);
    r.start(0x10000000, 0x40);
    EXPECT_EQ(r.sb.refused, 2u);
    EXPECT_TRUE(r.dmac.read(kDmaor, 4) & sh4::Dmac::kDmaorAe);
    EXPECT_TRUE(r.intc.pending(SysBlock::kIrqCh2End));
    EXPECT_EQ(r.memory.read32(SysBlock::kC2dlen), 0x40u);
    EXPECT_EQ(r.dmac.read(kChcr2, 4) & sh4::Dmac::kChcrTe, 0u);

    // Both refusals are logged with the registers as they stood at the start: the last shows DMAOR
    // 0x8201 although AE was set afterwards.
    EXPECT_EQ(r.sb.report(),
              "ch2 DMA: 1 transfers (64 TA bytes, 0 texture bytes, 2 refused), 0 sort-DMA starts, 0 manual DMAC "
              "transfers\n"
              "  first refused: DMAOR 0x00008001 SAR2 0x8c100000 C2DSTAT 0x10000000 C2DLEN 0x40\n"
              "  last refused: DMAOR 0x00008201 SAR2 0x04000000 C2DSTAT 0x10000000 C2DLEN 0x40\n");
}

TEST(SysBlock, RegisterMasksAndFixedValues) {
    Rig r;
    const struct {
        u32 addr;
        u32 reset;
    } resets[] = {{SysBlock::kC2dstat, 0x10000000}, {SysBlock::kSdstaw, 0x08000000},
                  {SysBlock::kSdbaaw, 0x08000000},  {SysBlock::kTfrem, 8},
                  {SysBlock::kSbrev, 0x0B},         {SysBlock::kC2dlen, 0}};
    for (const auto& c : resets) EXPECT_EQ(r.sb.read(c.addr, 4), c.reset) << std::hex << c.addr;

    struct Case {
        u32 addr, written, read;
    };
    // Writes are cut to the bits a register keeps, and some bits are forced. SDBAAW written as 0
    // reads 0x08000000, and addresses and lengths lose their low five bits, keeping them multiples
    // of 32.
    const Case cases[] = {
        {SysBlock::kC2dstat, 0xFFFFFFFF, 0x13FFFFE0},
        {SysBlock::kC2dlen, 0xFFFFFFFF, 0x00FFFFE0},
        {SysBlock::kSdstaw, 0xFFFFFFFF, 0x0FFFFFE0},
        {SysBlock::kSdbaaw, 0, 0x08000000},
        {SysBlock::kSdwlt, 0xFF, 1},
        {SysBlock::kSdlas, 0xFE, 0},
        {SysBlock::kDbreqm, 0x3, 1},
        {SysBlock::kBavlwc, 0xFF, 0x1F},
        {SysBlock::kC2dpryc, 0xFF, 0xF},
        {SysBlock::kC2dmaxl, 0xFF, 3},
        {SysBlock::kReadOnly60, 0xFF, 0},
        {SysBlock::kTfrem, 0, 8},
        {SysBlock::kLmmode0, 3, 1},
        {SysBlock::kLmmode1, 2, 0},
        {SysBlock::kFfst, 0xFF, 0},
        {SysBlock::kSbrev, 0, 0x0B},
        {SysBlock::kRbsplt, 0xFFFFFFFF, 0x80000000},
        {SysBlock::kSdst, 0xFE, 0},
        {SysBlock::kBase + 0xC0, 0x12345678, 0x12345678},
    };
    for (const Case& c : cases) {
        r.sb.write(c.addr, c.written, 4);
        EXPECT_EQ(r.sb.read(c.addr, 4), c.read) << std::hex << c.addr;
    }
    // An unaligned store lands raw in the word that holds it, except where a
    // register has a fixed answer.
    r.sb.write(SysBlock::kC2dlen + 1, 0xAB, 1);
    EXPECT_EQ(r.sb.read(SysBlock::kC2dlen, 4), 0xABu);
    for (u32 addr : {SysBlock::kC2dst + 1, SysBlock::kTfrem + 2, SysBlock::kSbrev + 1, SysBlock::kFfst + 3}) {
        const u32 before = r.sb.read(addr & ~3u, 4);
        r.sb.write(addr, 0x5A, 1);
        EXPECT_EQ(r.sb.read(addr & ~3u, 4), before) << std::hex << addr;
    }
    r.sb.write(SysBlock::kSdst, 1, 4);
    // The 0xFE written to SDST in the table had bit 0 clear and started nothing, so this is the
    // first start counted.
    EXPECT_EQ(r.sb.sort_dma_starts, 1u);
    EXPECT_EQ(r.sb.read(SysBlock::kBase + 0x100, 4), 0u);

    // Soft reset: only the exact code calls the hook; the register reads 0.
    int resets_seen = 0;
    r.sb.soft_reset_hook = [&] { ++resets_seen; };
    // The near misses differ in bit 16 or by one, so a comparison of the low half alone would call
    // the hook too often.
    for (u32 v : {0u, SysBlock::kSoftResetCode | 0x10000u, SysBlock::kSoftResetCode + 1, SysBlock::kSoftResetCode}) {
        r.sb.write(SysBlock::kSfres, v, 4);
    }
    EXPECT_EQ(resets_seen, 1);
    EXPECT_EQ(r.sb.read(SysBlock::kSfres, 4), 0u);
}

}  // namespace
}  // namespace quarl::holly
