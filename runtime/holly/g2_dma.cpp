/*
 * Models four DMA channels as a bank of 64 words that the guest programs through write(). Setting
 * a channel's start bit runs start(), which checks the addresses, copies the data in one go, and
 * then calls complete() itself or leaves that to the channel's scheduler event. Until complete()
 * runs the start word reads 1 and another start is ignored. Addresses, length, direction and
 * enable must be in place before the start bit is written.
 */
#include "runtime/holly/g2_dma.h"

#include <cstdio>

#include "runtime/sh4/mem_access.h"

namespace quarl::holly {

namespace {

u32 area_of(u32 addr) { return (addr >> 26) & 7u; }

}  // namespace

G2Dma::G2Dma(sched::Scheduler& scheduler, Intc& intc, mem::VlMemory& memory)
    : scheduler(&scheduler), intc(&intc), memory(&memory) {
    for (unsigned n = 0; n < 4; ++n) reg(n, kSusp) = kSuspIdle;
    regs[kG2idOffset / 4] = kG2id;
    for (unsigned n = 0; n < 4; ++n) {
        // The callback keeps this, so the object must stay at the same address for as long as the
        // scheduler can fire the event.
        events[n] = scheduler.add_event("g2dma", [this, n](u64, u64) { complete(n); });
    }
}

u32 G2Dma::read(u32 addr, u32) {
    const u32 off = addr & 0xFCu;
    if (off == kG2idOffset) return kG2id;
    return regs[off / 4];
}

void G2Dma::write(u32 addr, u32 value, u32) {
    const u32 off = addr & 0xFCu;
    if (off == kG2idOffset) return;
    if (off > kG2idOffset) {
        regs[off / 4] = value;
        return;
    }
    const unsigned n = off / kChannelStride;
    switch (static_cast<Reg>((off % kChannelStride) / 4)) {
    case kStag:
    // Keeps a physical address on a 32-byte boundary: 0x8C010010 is stored as 0x0C010000.
    case kStar: regs[off / 4] = value & 0x1FFFFFE0u; break;
    case kLen: regs[off / 4] = value & 0x9FFFFFFFu; break;
    case kDir:
    case kTsel:
    case kEn: regs[off / 4] = value & 1u; break;
    case kSt:
        if ((value & 1u) != 0 && reg(n, kSt) == 0) start(n);
        break;
    // The guest controls bit 0 only; the idle bit belongs to start() and complete().
    case kSusp: regs[off / 4] = (value & 1u) | (reg(n, kSusp) & kSuspIdle); break;
    }
}

void G2Dma::start(unsigned n) {
    if (reg(n, kEn) != 1) return;
    const u32 system = reg(n, kStar);
    const u32 g2 = reg(n, kStag);
    const u32 length = reg(n, kLen) & 0x7FFFFFFFu;
    const u32 sys_area = area_of(system), g2_area = area_of(g2);
    if ((sys_area != 1 && sys_area != 3) || (g2_area != 0 && g2_area != 3) || length == 0) {
        ++refused;
        reg(n, kEn) = 0;
        reg(n, kSt) = 0;
        intc->raise(kIrqRefused);
        return;
    }
    const bool to_g2 = reg(n, kDir) == 0;
    const u32 src = to_g2 ? system : g2;
    const u32 dst = to_g2 ? g2 : system;
    Memory& mem = *memory;
    // Rounds up to whole words, so 5 bytes copy 8, while the byte counters still add 5.
    const u32 words = (length + 3) / 4;  // (length < 2^29, no overflow)
    for (u32 k = 0; k < words; ++k) sh4::write32(mem, dst + 4 * k, sh4::read32(mem, src + 4 * k));
    ++transfers;
    bytes += length;
    if ((dst & 0x1F800000u) == 0x00800000u) sound_ram_bytes += length;
    reg(n, kSusp) &= ~kSuspIdle;
    reg(n, kSt) = 1;
    if (length > kImmediateBytes) {
        scheduler->schedule(events[n], u64{length} * 4);
    } else {
        complete(n);
    }
}

void G2Dma::complete(unsigned n) {
    // Read before the register is cleared below, since it supplies both the advance and the
    // disable flag.
    const u32 len = reg(n, kLen);
    if ((len & kLenDisableAtEnd) != 0) reg(n, kEn) = 0;
    reg(n, kStar) += len & 0x7FFFFFFFu;
    reg(n, kStag) += len & 0x7FFFFFFFu;
    reg(n, kSusp) |= kSuspIdle;
    reg(n, kLen) = 0;
    reg(n, kSt) = 0;
    intc->raise(kIrqEnd0 + n);
}

std::string G2Dma::report() const {
    char text[160];
    std::snprintf(text, sizeof text, "G2 DMA: %llu transfers (%llu bytes, %llu to sound RAM), %llu refused\n",
                  static_cast<unsigned long long>(transfers), static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(sound_ram_bytes), static_cast<unsigned long long>(refused));
    return text;
}

}  // namespace quarl::holly
