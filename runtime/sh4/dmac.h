// The SH-4's on-chip DMA controller: four channels and DMAOR.
//
// Only auto-request transfers are performed, at once and untimed, inside the
// CHCR write that arms them. Channel 2's external request is served by the
// Holly system block, which reads SAR2 and DMAOR and ends the channel here.
// Mapped in P4 at 0xFFA00000-0xFFA00043; the handler is given the full
// address.
#pragma once

#include <array>
#include <functional>

#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/mmio.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/types.h"

namespace quarl::sh4 {

struct DmacChannel {
    u32 sar = 0;
    u32 dar = 0;
    u32 dmatcr = 0;
    u32 chcr = 0;

    bool operator==(const DmacChannel&) const = default;
};

class Dmac : public mem::MmioHandler {
public:
    static constexpr u32 kBase = 0xFFA00000;
    static constexpr u32 kEnd = 0xFFA00044;  // exclusive
    static constexpr u32 kDmaorOffset = 0x40;

    static constexpr u32 kChcrDe = 1u << 0;
    static constexpr u32 kChcrTe = 1u << 1;
    static constexpr u32 kChcrIe = 1u << 2;
    static constexpr u32 kRsAutoRequest = 4;
    static constexpr u32 kDmaorDme = 1u << 0;
    static constexpr u32 kDmaorAe = 1u << 2;

    explicit Dmac(mem::VlMemory& memory) : memory(&memory) {}

    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    // TE set, DMATCR 0, then end_hook when CHCR.IE is set.
    void channel_end(unsigned channel);
    // One auto-request transfer; called only from the CHCR write.
    void run_channel(unsigned channel);

    // A checkpoint keeps the registers only: putting them back starts no
    // transfer and calls nothing.
    struct CheckpointData {
        std::array<DmacChannel, 4> channels{};  // SAR, DAR, DMATCR, CHCR each
        u32 dmaor = 0;

        bool operator==(const CheckpointData&) const = default;
    };
    template <class Self, class Record, class Io>
    static void state(Self& dmac, Record& r, Io& io) {
        io("channels", dmac.channels, r.channels);
        io("DMAOR", dmac.dmaor, r.dmaor);
    }

    std::function<void(unsigned channel)> end_hook;  // never assigned in this system
    u64 transfers = 0;                               // "manual DMAC transfers" in the report
    mem::VlMemory* memory;
    DmacChannel channels[4];
    u32 dmaor = 0;
};

}  // namespace quarl::sh4
