/*
 * Picks the interrupt the CPU should take from the pending bits, the guest-written priorities and
 * SR. Levels are worked out at each query, so a priority write counts from the next one and leaves
 * pending alone.
 */
#include "runtime/sh4/intc.h"

namespace quarl::sh4 {

namespace {

// Sources 0-2 are external request levels 6, 4 and 2: 0x200 + 0x20 * (15 - level).
constexpr u32 kIntevt[Intc::kSourceCount] = {
    0x320, 0x360, 0x3A0,                // Holly lines
    0x400, 0x420, 0x440,                // timer channels 0-2
    0x640, 0x660, 0x680, 0x6A0, 0x6C0,  // DMA controller
    0x700, 0x720, 0x740, 0x760,         // serial port
};

}  // namespace

u32 Intc::intevt_of(unsigned source) { return source < kSourceCount ? kIntevt[source] : 0; }

// Each on-chip group reads a 4-bit field: IPRA 0xA000 gives timer 0 level 10. The DMA sources
// share one field, as do the serial ones.
u32 Intc::level_of(unsigned source) const {
    switch (source) {
    case kHollyLevel6: return 6;
    case kHollyLevel4: return 4;
    case kHollyLevel2: return 2;
    case kTmu0: return (IPRA >> 12) & 0xF;
    case kTmu1: return (IPRA >> 8) & 0xF;
    case kTmu2: return (IPRA >> 4) & 0xF;
    case kDmac0:
    case kDmac1:
    case kDmac2:
    case kDmac3:
    case kDmacError: return (IPRC >> 8) & 0xF;
    case kScifError:
    case kScifReceive:
    case kScifBreak:
    case kScifTransmit: return (IPRC >> 4) & 0xF;
    default: return 0;
    }
}

Intc::Next Intc::next_interrupt(u32 sr) const {
    Next best;
    if (pending == 0 || (sr & kSrBl) != 0) return best;
    const u32 imask = (sr >> 4) & 0xF;
    // set_pending accepts bits up to 31; this mask keeps i inside kIntevt.
    u32 bits = pending & ((1u << kSourceCount) - 1);
    while (bits != 0) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
        bits &= bits - 1;
        const u32 level = level_of(i);
        if (level == 0 || level <= imask) continue;
        // With IMASK 5, source 0 at level 6 is found first, then source 3 at level 10 replaces it;
        // another level 10 would not.
        if (best.valid && level <= best.level) continue;  // equal level keeps the earlier source
        best = Next{i, kIntevt[i], level, true};
    }
    return best;
}

u32 Intc::read(u32 addr, u32) {
    switch (addr) {
    case kIcrAddr: return ICR;
    case kIpraAddr: return IPRA;
    case kIprbAddr: return IPRB;
    case kIprcAddr: return IPRC;
    default: return 0;
    }
}

void Intc::write(u32 addr, u32 value, u32) {
    switch (addr) {
    case kIcrAddr: ICR = static_cast<u16>(value & 0xC380); break;
    case kIpraAddr: IPRA = static_cast<u16>(value); break;
    // The low four bits read back as zero.
    case kIprbAddr: IPRB = static_cast<u16>(value & 0xFFF0); break;
    case kIprcAddr: IPRC = static_cast<u16>(value); break;
    default: break;
    }
}

}  // namespace quarl::sh4
