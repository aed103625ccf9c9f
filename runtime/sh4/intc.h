// The SH-4's on-chip interrupt controller.
//
// It gathers the three Holly request lines and the on-chip sources as
// pending bits, holds the guest-programmable priorities and answers which
// interrupt, if any, the CPU takes under a given SR. Mapped in P4 at
// 0xFFD00000-0xFFD0000F; the handler is given the full P4 address.
#pragma once

#include "runtime/mem/mmio.h"
#include "runtime/types.h"

namespace quarl::sh4 {

// The controller's part of a core checkpoint, fields in controller order.
struct IntcCheckpoint {
    u16 ipra = 0;
    u16 iprb = 0;
    u16 iprc = 0;
    u16 icr = 0;
    u32 pending = 0;
};

class Intc : public mem::MmioHandler {
public:
    static constexpr u32 kIcrAddr = 0xFFD00000;
    static constexpr u32 kIpraAddr = 0xFFD00004;
    static constexpr u32 kIprbAddr = 0xFFD00008;
    static constexpr u32 kIprcAddr = 0xFFD0000C;

    // Sources in priority-tie order (a lower number wins among equal levels).
    static constexpr unsigned kSourceCount = 15;
    enum Source : unsigned {
        kHollyLevel6 = 0,
        kHollyLevel4 = 1,
        kHollyLevel2 = 2,
        kTmu0 = 3,
        kTmu1 = 4,
        kTmu2 = 5,
        kDmac0 = 6,
        kDmac1 = 7,
        kDmac2 = 8,
        kDmac3 = 9,
        kDmacError = 10,
        kScifError = 11,
        kScifReceive = 12,
        kScifBreak = 13,
        kScifTransmit = 14,
    };

    static constexpr u32 kSrBl = 1u << 28;

    struct Next {
        u32 source = 0;
        u32 intevt = 0;
        u32 level = 0;
        bool valid = false;  // the other three mean nothing when false
    };

    // INTEVT code of a source (0 for numbers outside the table).
    static u32 intevt_of(unsigned source);
    // The level the current priorities give a source (0: never taken).
    u32 level_of(unsigned source) const;

    void set_pending(unsigned source, bool on) {
        const u32 bit = 1u << (source & 31);
        pending = on ? (pending | bit) : (pending & ~bit);
    }

    // The interrupt the CPU takes now under sr (the guest SR with T merged
    // in; only BL and IMASK matter): highest level above IMASK, lowest
    // source among equals; nothing while BL is set.
    Next next_interrupt(u32 sr) const;

    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    IntcCheckpoint checkpoint() const { return {IPRA, IPRB, IPRC, ICR, pending}; }
    // Puts the fields back as stored; the pending mask is not recomputed
    // from the Holly lines, since it already holds what they were.
    void restore(const IntcCheckpoint& cp) {
        IPRA = cp.ipra;
        IPRB = cp.iprb;
        IPRC = cp.iprc;
        ICR = cp.icr;
        pending = cp.pending;
    }

    u16 IPRA = 0;
    u16 IPRB = 0;
    u16 IPRC = 0;
    u16 ICR = 0;
    u32 pending = 0;  // bit i set: source i requests an interrupt
};

}  // namespace quarl::sh4
