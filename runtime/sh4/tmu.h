// The SH-4's on-chip timer unit: three 32-bit down-counters with reload
// registers, a shared start register and one interrupt source each.
//
// Nothing ticks. A channel's count is derived from the scheduler's clock
// (count = base - (now >> shift) while running), and each running channel
// keeps one scheduler event armed for the cycle at which it next passes
// zero. Mapped in P4 at 0xFFD80000-0xFFD8002F; the handler is given the full
// address.
#pragma once

#include "runtime/clock.h"
#include "runtime/mem/mmio.h"
#include "runtime/sched/scheduler.h"
#include "runtime/sh4/intc.h"
#include "runtime/types.h"

namespace quarl::sh4 {

// The timer part of a core checkpoint, fields in unit order.
struct TmuCheckpoint {
    u32 tcor[3] = {};
    u32 tpsc[3] = {};
    u16 tcr[3] = {};
    u8 tstr = 0;
    u8 tocr = 0;
    u32 shift[3] = {};
    u8 running[3] = {};
    s64 base[3] = {};

    bool operator==(const TmuCheckpoint&) const = default;
};

class Tmu : public mem::MmioHandler {
public:
    static constexpr u32 kTocr = 0xFFD80000;
    static constexpr u32 kTstr = 0xFFD80004;
    static constexpr u32 kTcor0 = 0xFFD80008;  // channel i at + 12 * i
    static constexpr u32 kTcnt0 = 0xFFD8000C;
    static constexpr u32 kTcr0 = 0xFFD80010;
    static constexpr u32 kChannelStride = 12;

    static constexpr u16 kTcrUnf = 0x100;
    static constexpr u16 kTcrUnie = 0x020;
    // A channel whose next underflow lies further ahead wakes after this
    // many cycles (one guest second) and re-arms.
    static constexpr u64 kMaxDelay = kCpuHz;

    Tmu(sched::Scheduler& scheduler, Intc& intc);

    void reset();

    u32 read(u32 addr, u32 size) override;
    void write(u32 addr, u32 value, u32 size) override;

    // TCNT as the guest reads it: an overdue underflow is handled first, so
    // the value is never negative.
    s64 count(unsigned i);

    TmuCheckpoint checkpoint() const;
    // std::invalid_argument "timer checkpoint prescaler mismatch"; changes nothing.
    void validate_checkpoint(const TmuCheckpoint& cp) const;
    // Copies the fields back; event deadlines and interrupt sources come
    // back with the scheduler's and the controller's own records.
    void restore(const TmuCheckpoint& cp);

    sched::Scheduler& scheduler;
    Intc& intc;
    int event_ids[3] = {-1, -1, -1};
    u32 tcor[3] = {};
    u32 tpsc[3] = {};
    u16 tcr[3] = {};
    u8 tstr = 0;
    u8 tocr = 0;
    u32 shift[3] = {};
    u8 running[3] = {};
    s64 base[3] = {};

private:
    s64 raw_count(unsigned i) const;
    void set_count(unsigned i, s64 v);
    void arm(unsigned i, s64 v);
    void on_event(unsigned i);
    void underflow(unsigned i, s64 c);
    void update_channel(unsigned i);
    void write_tstr(u32 value);
};

}  // namespace quarl::sh4
