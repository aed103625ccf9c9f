/*
 * Holds a page of system registers and carries out the channel-2 DMA that feeds the tile
 * accelerator and video RAM. A write to the start register runs the whole transfer before it
 * returns, taking the source from the SH-4 DMA controller and the destination and length from this
 * page. Transfers that fail the checks are recorded by refuse() for report(). The guest must
 * therefore set up both sets of registers before it writes the start bit.
 */
#include "runtime/holly/system_block.h"

#include <cstdio>

#include "runtime/sh4/mem_access.h"

namespace quarl::holly {

namespace {

constexpr unsigned kCh2 = 2;
// Only these bits are compared, so DMAOR 0x8203 passes as well as 0x8201.
constexpr u32 kDmaorModeMask = 0xFFFF8201;
constexpr u32 kDmaorCh2Mode = 0x8201;  // DME, bit 9 and DDT set, bits 16-31 clear

}  // namespace

SysBlock::SysBlock(sh4::Dmac& dmac, Intc& intc, mem::VlMemory& memory, mem::MmioHandler& ta_input)
    : dmac(&dmac), intc(&intc), memory(&memory), ta_input(&ta_input) {
    // The address registers start with the same fixed high bit that write() forces into them.
    reg(kC2dstat) = 0x10000000;
    reg(kSdstaw) = 0x08000000;
    reg(kSdbaaw) = 0x08000000;
    reg(kTfrem) = kTfremValue;
    reg(kSbrev) = kSbrevValue;
}

u32 SysBlock::read(u32 addr, u32) {
    // An address below the page wraps to a large offset, so the one comparison rejects both sides.
    const u32 off = addr - kBase;
    if (off >= 0x100) return 0;
    // Registers with a fixed answer give it whatever an unaligned store may
    // have left in their word.
    switch (addr & ~3u) {
    case kC2dst:
    case kSdst:
    case kFfst:
    case kSfres: return 0;
    case kTfrem: return kTfremValue;
    case kSbrev: return kSbrevValue;
    default: return regs[off >> 2];
    }
}

void SysBlock::write(u32 addr, u32 value, u32) {
    const u32 off = addr - kBase;
    if (off >= 0x100) return;
    switch (addr) {
    case kC2dstat: reg(addr) = (value & 0x03FFFFE0u) | 0x10000000u; break;
    case kC2dlen: reg(addr) = value & 0x00FFFFE0u; break;
    case kC2dst:
        if ((value & 1u) != 0) start_ch2_dma();
        break;
    case kSdstaw:
    case kSdbaaw: reg(addr) = (value & 0x07FFFFE0u) | 0x08000000u; break;
    case kSdwlt:
    case kSdlas:
    case kDbreqm:
    case kLmmode0:
    case kLmmode1: reg(addr) = value & 1u; break;
    case kSdst:
        if ((value & 1u) != 0) ++sort_dma_starts;  // no sort DMA is performed
        break;
    case kBavlwc: reg(addr) = value & 0x1Fu; break;
    case kC2dpryc: reg(addr) = value & 0xFu; break;
    case kC2dmaxl: reg(addr) = value & 3u; break;
    case kReadOnly60:
    case kTfrem:
    case kFfst:
    case kSbrev: break;
    case kSfres:
        // Needs both the exact code and an installed hook; any other value is ignored.
        if (value == kSoftResetCode && soft_reset_hook) soft_reset_hook();
        break;
    case kRbsplt: reg(addr) = value & 0x80000000u; break;
    default: regs[off >> 2] = value; break;
    }
}

// Takes its snapshot before the caller changes anything, so the report shows the registers as the
// guest left them. The first refusal is kept apart because later ones overwrite the last.
void SysBlock::refuse() {
    last_refusal = {dmac->dmaor, dmac->channels[kCh2].sar, reg(kC2dstat), reg(kC2dlen)};
    if (refused == 0) first_refusal = last_refusal;
    ++refused;
}

// Checks the mode and source, copies to one of two destinations, then ends the channel. A length
// of 0 copies nothing but still ends normally with its interrupt.
void SysBlock::start_ch2_dma() {
    if ((dmac->dmaor & kDmaorModeMask) != kDmaorCh2Mode) {
        refuse();  // the guest gets no signal
        return;
    }
    const u32 source = dmac->channels[kCh2].sar & 0x1FFFFFE0u;
    // The source must lie in main memory: 0x8C010000 is reduced to 0x0C010000 and passes, while
    // 0x04000000 is refused. Unlike a wrong mode, this sets the address error flag and raises the
    // end interrupt.
    if ((source & 0x1C000000u) != 0x0C000000u) {
        refuse();
        dmac->dmaor |= sh4::Dmac::kDmaorAe;
        intc->raise(kIrqCh2End);
        return;
    }

    Memory& mem = *memory;
    const u32 c2dstat = reg(kC2dstat);
    const u32 len = reg(kC2dlen);
    if ((c2dstat & 0x01000000u) != 0) {
        // The direct path into video RAM, through its 64-bit or 32-bit view.
        const u32 mode = (c2dstat & 0x02000000u) != 0 ? reg(kLmmode1) : reg(kLmmode0);
        // Bit 25 picks which mode register chooses the view. With C2DSTAT 0x11400020 and mode 0
        // the copy goes to 0x04400020, and a length of 0x100 leaves C2DSTAT at 0x11400120.
        const u32 dest = (mode != 0 ? 0x05000000u : 0x04000000u) | (c2dstat & 0x00FFFFE0u);
        for (u32 k = 0; k < len / 4; ++k) sh4::write32(mem, dest + 4 * k, sh4::read32(mem, source + 4 * k));
        reg(kC2dstat) = (((c2dstat & 0x01FFFFE0u) + len) & 0x03FFFFE0u) | 0x10000000u;
        texture_bytes += len;
    } else {
        // Every block goes to the same address: the tile accelerator's input
        // does not advance.
        const u32 dest = (c2dstat & 0x01FFFFE0u) | 0x10000000u;
        u32 words[8];
        for (u32 block = 0; block < len / 32; ++block) {
            const u32 at = source + 32 * block;
            for (u32 w = 0; w < 8; ++w) words[w] = sh4::read32(mem, at + 4 * w);
            // Input is handed over in whole 32-byte blocks, which is the granularity write() gives
            // the length register.
            ta_input->write_block(dest, words);
        }
        ta_bytes += len;
        // Bit 23 of the destination marks data for the YUV converter, which gets its own interrupt
        // besides the channel's.
        if ((c2dstat & 0x00800000u) != 0) {
            ++yuv_transfers;
            intc->raise(kIrqYuv);
        }
    }
    // The channel and length are settled before the interrupt is raised, so the registers already
    // show a finished transfer when the request line changes.
    dmac->channel_end(kCh2);
    reg(kC2dlen) = 0;
    ++transfers;
    intc->raise(kIrqCh2End);
}

std::string SysBlock::report() const {
    const auto ull = [](u64 v) { return static_cast<unsigned long long>(v); };
    char line[256];
    std::snprintf(line, sizeof line,
                  "ch2 DMA: %llu transfers (%llu TA bytes, %llu texture bytes, %llu refused), %llu sort-DMA starts, "
                  "%llu manual DMAC transfers\n",
                  ull(transfers), ull(ta_bytes), ull(texture_bytes), ull(refused), ull(sort_dma_starts),
                  ull(dmac->transfers));
    std::string text = line;
    if (refused != 0) {
        // After a single refusal both lines show the same record.
        for (const auto& [name, r] : {std::pair{"first", first_refusal}, std::pair{"last", last_refusal}}) {
            std::snprintf(line, sizeof line, "  %s refused: DMAOR 0x%08x SAR2 0x%08x C2DSTAT 0x%08x C2DLEN 0x%x\n",
                          name, static_cast<unsigned>(r.dmaor), static_cast<unsigned>(r.sar2),
                          static_cast<unsigned>(r.c2dstat), static_cast<unsigned>(r.c2dlen));
            text += line;
        }
    }
    return text;
}

}  // namespace quarl::holly
