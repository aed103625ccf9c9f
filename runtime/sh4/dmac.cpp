#include "runtime/sh4/dmac.h"

#include "runtime/sh4/mem_access.h"

namespace quarl::sh4 {

namespace {

// Bit 3 and bits 20-23 never stick; channels 2 and 3 also lack bits 16 and 18.
constexpr u32 chcr_mask(unsigned channel) { return channel < 2 ? 0xFF0FFFF7u : 0xFF0AFFF7u; }

// Unit size in bytes by CHCR.TS; 0: no transfer.
constexpr u32 kUnitSize[8] = {8, 1, 2, 4, 32, 0, 0, 0};

u32 step_of(u32 mode, u32 unit) {
    switch (mode) {
    case 1: return unit;
    case 2: return 0u - unit;
    default: return 0;
    }
}

}  // namespace

u32 Dmac::read(u32 addr, u32) {
    const u32 off = addr - kBase;
    if (off < kDmaorOffset) {
        const DmacChannel& ch = channels[off >> 4];
        switch (off & 0xF) {
        case 0x0: return ch.sar;
        case 0x4: return ch.dar;
        case 0x8: return ch.dmatcr;
        default: return ch.chcr;
        }
    }
    return off == kDmaorOffset ? dmaor : 0;
}

void Dmac::write(u32 addr, u32 value, u32) {
    const u32 off = addr - kBase;
    if (off == kDmaorOffset) {
        // NMIF and AE can only be cleared.
        dmaor = value & (0xFFFF8201u | (dmaor & 0x6u));
        return;
    }
    if (off >= kDmaorOffset) return;
    const unsigned n = off >> 4;
    DmacChannel& ch = channels[n];
    switch (off & 0xF) {
    case 0x0: ch.sar = value; return;
    case 0x4: ch.dar = value; return;
    case 0x8: ch.dmatcr = value & 0x00FFFFFFu; return;
    default: break;
    }
    // Software can clear TE but never set it.
    const u32 te = (value & kChcrTe) != 0 ? (ch.chcr & kChcrTe) : 0;
    ch.chcr = (value & chcr_mask(n) & ~kChcrTe) | te;
    const bool armed = (ch.chcr & (kChcrDe | kChcrTe)) == kChcrDe;
    if (armed && (dmaor & kDmaorDme) != 0 && ((ch.chcr >> 8) & 0xF) == kRsAutoRequest) run_channel(n);
}

void Dmac::channel_end(unsigned channel) {
    DmacChannel& ch = channels[channel & 3];
    ch.chcr |= kChcrTe;
    ch.dmatcr = 0;
    if ((ch.chcr & kChcrIe) != 0 && end_hook) end_hook(channel & 3);
}

void Dmac::run_channel(unsigned channel) {
    DmacChannel& ch = channels[channel & 3];
    const u32 unit = kUnitSize[(ch.chcr >> 4) & 7];
    if (unit == 0) return;  // stays armed
    const u32 src_step = step_of((ch.chcr >> 12) & 3, unit);
    const u32 dst_step = step_of((ch.chcr >> 14) & 3, unit);
    const u32 units = ch.dmatcr != 0 ? ch.dmatcr : 0x1000000u;
    Memory& mem = *memory;
    for (u32 k = 0; k < units; ++k) {
        switch (unit) {
        case 1: write8(mem, ch.dar, read8(mem, ch.sar)); break;
        case 2: write16(mem, ch.dar, read16(mem, ch.sar)); break;
        default:
            // Each word is written before the next is read, so an overlapping
            // copy behaves as the CPU's own loop would.
            for (u32 w = 0; w < unit; w += 4) write32(mem, ch.dar + w, read32(mem, ch.sar + w));
            break;
        }
        ch.sar += src_step;
        ch.dar += dst_step;
    }
    ++transfers;
    channel_end(channel);
}

}  // namespace quarl::sh4
