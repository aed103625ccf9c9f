/*
 * Emulates three down-counters without ticking them: a running channel stores its count plus the
 * elapsed ticks of the scheduler's clock, and the count is worked out when asked for. set_count
 * rebases a channel and arms its event; an event or a TCNT read that finds the count below zero
 * goes to underflow, which raises the flag, reloads and arms again. A change of rate or of a start
 * bit must take the count under the old settings before it stores the new ones.
 */
#include "runtime/sh4/tmu.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quarl::sh4 {

namespace {

// Shift 4 means 16 CPU cycles per count and shift 12 (tpsc 4) means 4096; values 5 to 7 fall back
// to 4.
u32 shift_of(u32 tpsc) { return tpsc <= 4 ? 2 * tpsc + 4 : 4; }

}  // namespace

Tmu::Tmu(sched::Scheduler& scheduler, Intc& intc) : scheduler(scheduler), intc(intc) {
    for (unsigned i = 0; i < 3; ++i) {
        event_ids[i] = scheduler.add_event("tmu" + std::to_string(i), [this, i](u64, u64) { on_event(i); });
    }
    reset();
}

void Tmu::reset() {
    for (unsigned i = 0; i < 3; ++i) {
        tcor[i] = 0xFFFFFFFFu;
        tcr[i] = 0;
        // No 3-bit prescaler value equals this, so update_channel below cannot return early.
        tpsc[i] = 0xFFFF;
        shift[i] = 4;
        running[i] = 0;
        base[i] = 0xFFFFFFFF;
        scheduler.schedule(event_ids[i], sched::Scheduler::kIdle);
        update_channel(i);
        set_count(i, 0xFFFFFFFF);
    }
    tstr = 0;
    tocr = 0;
}

// The result is negative while an underflow is overdue, and callers must allow for that.
s64 Tmu::raw_count(unsigned i) const {
    if (!running[i]) return base[i];
    return base[i] - static_cast<s64>(scheduler.now >> shift[i]);
}

void Tmu::set_count(unsigned i, s64 v) {
    if (!running[i]) {
        base[i] = v;
        scheduler.schedule(event_ids[i], sched::Scheduler::kIdle);
        return;
    }
    // With now 1000, shift 4 and v 10, base becomes 10 + 62 = 72. arm then waits 11 * 16 - 8 = 168
    // cycles, and at cycle 1168 the count is 72 - 73 = -1.
    base[i] = v + static_cast<s64>(scheduler.now >> shift[i]);
    arm(i, v);
}

// Arms the event for the cycle at which the count reaches -1, or for one
// second ahead when that is later.
void Tmu::arm(unsigned i, s64 v) {
    const s64 ticks = v + 1 > 0 ? v + 1 : 0;
    // Counts change on multiples of the period of the shared clock, so the part of the current
    // period already gone is taken off the delay.
    const s64 phase = static_cast<s64>(scheduler.now & ((u64{1} << shift[i]) - 1));
    s64 delay = (ticks << shift[i]) - phase;
    if (delay < 0) delay = 0;
    scheduler.schedule(event_ids[i], std::min(static_cast<u64>(delay), kMaxDelay));
}

void Tmu::on_event(unsigned i) {
    if (!running[i]) return;
    const s64 c = raw_count(i);
    if (c < 0) {
        underflow(i, c);
    } else {
        // The wait had been cut to kMaxDelay, so the channel goes on waiting for the rest.
        arm(i, c);
    }
}

// With tcor 100, c = -1 reloads 100 and c = -3 reloads 98; with tcor 1 and c = -5 the sum is -3
// and is raised to 0.
void Tmu::underflow(unsigned i, s64 c) {
    tcr[i] |= kTcrUnf;
    intc.set_pending(Intc::kTmu0 + i, (tcr[i] & kTcrUnie) != 0);
    // Steps already taken past -1 count against the new period; missed
    // periods are not counted.
    set_count(i, std::max<s64>(static_cast<s64>(tcor[i]) + 1 + c, 0));
}

s64 Tmu::count(unsigned i) {
    s64 c = raw_count(i);
    if (c < 0) {
        underflow(i, c);
        c = raw_count(i);
    }
    return c;
}

void Tmu::update_channel(unsigned i) {
    intc.set_pending(Intc::kTmu0 + i, (tcr[i] & (kTcrUnf | kTcrUnie)) == (kTcrUnf | kTcrUnie));
    const u32 t = tcr[i] & 7u;
    if (t == tpsc[i]) return;
    const s64 c = raw_count(i);  // at the old rate
    tpsc[i] = t;
    shift[i] = shift_of(t);
    set_count(i, c);
}

void Tmu::write_tstr(u32 value) {
    tstr = static_cast<u8>(value & 7u);
    for (unsigned i = 0; i < 3; ++i) {
        const u8 bit = (tstr >> i) & 1u;
        if (bit == running[i]) continue;
        // Must be read while running still has its old value. An overdue count stays negative in
        // base, to be handled by the next TCNT read or by the event armed at restart.
        const s64 c = raw_count(i);
        running[i] = bit;
        if (!bit) {
            base[i] = c;
            scheduler.schedule(event_ids[i], sched::Scheduler::kIdle);
        } else {
            base[i] = c + static_cast<s64>(scheduler.now >> shift[i]);
            arm(i, c);
        }
    }
}

u32 Tmu::read(u32 addr, u32) {
    switch (addr) {
    case kTocr: return tocr;
    case kTstr: return tstr;
    case kTcor0: return tcor[0];
    case kTcor0 + kChannelStride: return tcor[1];
    case kTcor0 + 2 * kChannelStride: return tcor[2];
    case kTcnt0: return static_cast<u32>(count(0));
    case kTcnt0 + kChannelStride: return static_cast<u32>(count(1));
    case kTcnt0 + 2 * kChannelStride: return static_cast<u32>(count(2));
    case kTcr0: return tcr[0];
    case kTcr0 + kChannelStride: return tcr[1];
    case kTcr0 + 2 * kChannelStride: return tcr[2];
    default: return 0;  // TCPR2 and every other offset
    }
}

void Tmu::write(u32 addr, u32 value, u32) {
    if (addr == kTocr) {
        tocr = static_cast<u8>(value & 1u);
        return;
    }
    if (addr == kTstr) {
        write_tstr(value);
        return;
    }
    const u32 off = addr - kTcor0;  // wraps for addresses below TCOR0
    if (off > 35) return;           // TCPR2 is read-only
    const unsigned ch = off / kChannelStride;
    switch (off % kChannelStride) {
    // The current count is left alone; the new value is used from the next underflow on.
    case 0: tcor[ch] = value; break;
    case 4: set_count(ch, static_cast<s64>(value)); break;
    case 8: {
        // Bit 0x100 gets into the mask only while the flag is set: writing 0x120 over 0x020 stores
        // 0x020.
        const u32 mask = ch == 2 ? 0x2FFu : 0xFFu;
        // UNF can be cleared by a write, never set.
        tcr[ch] = static_cast<u16>(value & (mask | (tcr[ch] & kTcrUnf)));
        update_channel(ch);
        break;
    }
    default: break;
    }
}

TmuCheckpoint Tmu::checkpoint() const {
    TmuCheckpoint cp;
    for (unsigned i = 0; i < 3; ++i) {
        cp.tcor[i] = tcor[i];
        cp.tpsc[i] = tpsc[i];
        cp.tcr[i] = tcr[i];
        cp.shift[i] = shift[i];
        cp.running[i] = running[i];
        cp.base[i] = base[i];
    }
    cp.tstr = tstr;
    cp.tocr = tocr;
    return cp;
}

void Tmu::validate_checkpoint(const TmuCheckpoint& cp) const {
    for (unsigned i = 0; i < 3; ++i) {
        // update_channel returns early when tpsc already matches the register, so a wrong shift
        // let in here would stay in force.
        if (cp.tpsc[i] > 7 || cp.tpsc[i] != (cp.tcr[i] & 7u) || cp.shift[i] != shift_of(cp.tpsc[i]))
            throw std::invalid_argument("timer checkpoint prescaler mismatch");
    }
}

// Arms no event. base fits only the scheduler clock of the same capture, so the two must be
// restored together.
void Tmu::restore(const TmuCheckpoint& cp) {
    for (unsigned i = 0; i < 3; ++i) {
        tcor[i] = cp.tcor[i];
        tpsc[i] = cp.tpsc[i];
        tcr[i] = cp.tcr[i];
        shift[i] = cp.shift[i];
        running[i] = cp.running[i];
        base[i] = cp.base[i];
    }
    tstr = cp.tstr;
    tocr = cp.tocr;
}

}  // namespace quarl::sh4
