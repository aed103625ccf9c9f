// The system block's DMA engine for the G2 bus (sound RAM and the sound
// chip's registers): four channels of eight registers at
// 0x005F7800-0x005F78FF.
//
// The copy happens at once, when the channel is started; the end (registers
// advanced, interrupt raised) follows at once for short transfers and after
// 4 cycles per byte otherwise, through one "g2dma" scheduler event per
// channel. Mapped at the physical range 0x005F7800-0x005F78FF.
#pragma once

#include <array>
#include <string>

#include "runtime/holly/intc.h"
#include "runtime/mem/checkpoint_part.h"
#include "runtime/mem/mmio.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"
#include "runtime/types.h"

namespace quarl::holly {

class G2Dma : public mem::MmioHandler {
public:
    static constexpr u32 kBase = 0x005F7800;
    static constexpr u32 kEnd = 0x005F7900;  // exclusive
    static constexpr u32 kChannelStride = 0x20;
    // Word index within a channel.
    enum Reg : unsigned { kStag = 0, kStar = 1, kLen = 2, kDir = 3, kTsel = 4, kEn = 5, kSt = 6, kSusp = 7 };
    static constexpr u32 kG2idOffset = 0x80;
    static constexpr u32 kG2id = 0x12;
    static constexpr u32 kSuspIdle = 0x10;
    static constexpr u32 kLenDisableAtEnd = 0x80000000;
    // Transfers longer than this complete later, 4 cycles per byte.
    static constexpr u32 kImmediateBytes = 128;
    static constexpr unsigned kIrqEnd0 = 15;     // 15 + channel
    static constexpr unsigned kIrqRefused = 79;  // error bank bit 15

    G2Dma(sched::Scheduler& scheduler, Intc& intc, mem::VlMemory& memory);

    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    void start(unsigned channel);
    void complete(unsigned channel);

    u32& reg(unsigned channel, Reg r) { return regs[channel * 8 + r]; }

    // "G2 DMA: ... refused\n", the end-of-run report's line.
    std::string report() const;

    // The register image only: a completion pending at capture comes back
    // with the scheduler's deadlines.
    struct CheckpointData {
        std::array<u32, 64> regs{};  // 0x005F7800-0x005F78FF

        bool operator==(const CheckpointData&) const = default;
    };
    template <class Self, class Record, class Io>
    static void state(Self& g2, Record& r, Io& io) {
        io("registers", g2.regs, r.regs);
    }

    u64 transfers = 0;
    u64 bytes = 0;
    u64 refused = 0;
    u64 sound_ram_bytes = 0;
    sched::Scheduler* scheduler;
    Intc* intc;
    mem::VlMemory* memory;
    u32 regs[64] = {};
    int events[4] = {-1, -1, -1, -1};
};

}  // namespace quarl::holly
