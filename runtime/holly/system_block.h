// The Holly system block at 0x005F6800-0x005F68FF: the channel-2 DMA that
// streams polygon data from main RAM into the tile accelerator or writes
// textures straight into video RAM, plus the sort-DMA, bus and soft-reset
// registers kept as plain state.
//
// Channel 2 works together with the SH-4 DMA controller's channel 2: it reads
// SAR2 and DMAOR there and ends that channel. A transfer completes inside the
// SB_C2DST write that starts it. Mapped at the physical range
// 0x005F6800-0x005F68FF.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "runtime/holly/intc.h"
#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/mmio.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sh4/dmac.h"
#include "runtime/types.h"

namespace quarl::holly {

class SysBlock : public mem::MmioHandler {
public:
    static constexpr u32 kBase = 0x005F6800;
    static constexpr u32 kEnd = 0x005F6900;  // exclusive

    // Register addresses.
    static constexpr u32 kC2dstat = 0x005F6800;
    static constexpr u32 kC2dlen = 0x005F6804;
    static constexpr u32 kC2dst = 0x005F6808;
    static constexpr u32 kSdstaw = 0x005F6810;
    static constexpr u32 kSdbaaw = 0x005F6814;
    static constexpr u32 kSdwlt = 0x005F6818;
    static constexpr u32 kSdlas = 0x005F681C;
    static constexpr u32 kSdst = 0x005F6820;
    static constexpr u32 kDbreqm = 0x005F6840;
    static constexpr u32 kBavlwc = 0x005F6844;
    static constexpr u32 kC2dpryc = 0x005F6848;
    static constexpr u32 kC2dmaxl = 0x005F684C;
    static constexpr u32 kReadOnly60 = 0x005F6860;
    static constexpr u32 kTfrem = 0x005F6880;
    static constexpr u32 kLmmode0 = 0x005F6884;
    static constexpr u32 kLmmode1 = 0x005F6888;
    static constexpr u32 kFfst = 0x005F688C;
    static constexpr u32 kSfres = 0x005F6890;
    static constexpr u32 kSbrev = 0x005F689C;
    static constexpr u32 kRbsplt = 0x005F68A0;

    static constexpr u32 kTfremValue = 8;
    static constexpr u32 kSbrevValue = 0x0B;
    // The code a write to SB_SFRES must carry to request a soft reset.
    static constexpr u32 kSoftResetCode = 0x7611;

    static constexpr unsigned kIrqCh2End = 19;
    static constexpr unsigned kIrqYuv = 6;

    struct Refusal {
        u32 dmaor = 0;
        u32 sar2 = 0;
        u32 c2dstat = 0;
        u32 c2dlen = 0;
    };

    // `ta_input` takes channel 2's blocks for the tile accelerator through
    // write_block: the video core, which is built on this block, so it is
    // known here only as a handler.
    SysBlock(sh4::Dmac& dmac, Intc& intc, mem::VlMemory& memory, mem::MmioHandler& ta_input);

    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    void start_ch2_dma();

    u32& reg(u32 addr) { return regs[((addr - kBase) >> 2) & 63]; }

    // The end-of-run report's "ch2 DMA: ..." line, followed by the first and
    // last refusal lines when any start was refused.
    std::string report() const;

    // The register image only: putting it back starts nothing.
    struct CheckpointData {
        std::array<u32, 64> regs{};  // 0x005F6800-0x005F68FF

        bool operator==(const CheckpointData&) const = default;
    };
    template <class Self, class Record, class Io>
    static void state(Self& sb, Record& r, Io& io) {
        io("registers", sb.regs, r.regs);
    }

    std::function<void()> soft_reset_hook;  // never assigned in this system
    u64 yuv_transfers = 0;
    u64 transfers = 0;
    u64 ta_bytes = 0;
    u64 texture_bytes = 0;
    u64 refused = 0;
    u64 sort_dma_starts = 0;
    Refusal first_refusal;
    Refusal last_refusal;
    sh4::Dmac* dmac;
    Intc* intc;
    mem::VlMemory* memory;
    mem::MmioHandler* ta_input;
    u32 regs[64] = {};

private:
    void refuse();
};

}  // namespace quarl::holly
