/*
 * Runs the video line timing as one scheduler event that re-arms itself: each on_line dispatch
 * advances the line counter, compares it with the programmed line numbers, raises the matching
 * interrupts and arms the next line. Reads of the status word are built from the same counters.
 * The cycle count per line is cached in line_period, so a change to the inputs of period_for must
 * go through restart_line to take effect.
 */
#include "runtime/pvr/spg.h"

#include <stdexcept>

#include "runtime/clock.h"

namespace quarl::pvr {

namespace {

constexpr u64 kClock27 = 27000000;
constexpr u64 kClock13_5 = 13500000;
constexpr u32 kInterlace = 1u << 4;  // SPG_CONTROL

}  // namespace

u64 Spg::period_for(u32 load, u32 control, bool mhz27) {
    const u64 clock = mhz27 ? kClock27 : kClock13_5;
    // The low ten bits hold the pixel clocks per line minus one: the default 0x01060359 gives 857
    // + 1 = 858. Multiplying before dividing keeps the precision.
    const u64 period = (u64{load & 0x3FFu} + 1) * kCpuHz / clock;
    return (control & kInterlace) ? period >> 1 : period;
}

Spg::Spg(sched::Scheduler& scheduler, holly::Intc& intc) : scheduler(scheduler), intc(intc) {
    line_period = period_for(regs[kLoad], regs[kControl], false);
    event_id = scheduler.add_event("spg-line", [this](u64, u64) { on_line(); });
    scheduler.schedule(event_id, line_period);
}

u32 Spg::read(u32 addr, u32) {
    if (addr >= kRegBase && addr < kRegEnd && (addr & 3u) == 0) return regs[(addr - kRegBase) >> 2];
    if (addr == kStatusAddr) {
        const bool blank = in_vblank != 0 || line >= (regs[kVblank] & 0x3FFu);
        return line | u32{field} << 10 | u32{blank} << 11 | u32{in_vblank} << 13;
    }
    return 0;
}

void Spg::write(u32 addr, u32 value, u32) {
    if (addr < kRegBase || addr >= kRegEnd || (addr & 3u) != 0) return;
    const unsigned r = (addr - kRegBase) >> 2;
    regs[r] = value;
    if (r == kControl || r == kLoad) restart_line();
}

void Spg::set_pixel_clock(bool mhz27) {
    pixel_clock_27mhz = mhz27 ? 1 : 0;
    restart_line();
}

void Spg::restart_line() {
    line_period = period_for(regs[kLoad], regs[kControl], pixel_clock_27mhz != 0);
    // Replaces the pending deadline, so the current line number lasts one full new period from
    // now.
    scheduler.schedule(event_id, line_period);
}

void Spg::reset() {
    regs = kDefaults;
    line = 0;
    in_vblank = 0;
    field = 0;
    frames = 0;
    restart_line();
}

void Spg::on_line() {
    line = (line + 1) % (((regs[kLoad] >> 16) & 0x3FFu) + 1);
    if (line == (regs[kVblankInt] & 0x3FFu)) intc.raise(kIrqVblankIn);
    if (line == ((regs[kVblankInt] >> 16) & 0x3FFu)) {
        intc.raise(kIrqVblankOut);
        if (vblank_hook) vblank_hook();
    }
    // Both compares run in turn, so equal start and end lines leave the flag clear.
    if (line == (regs[kVblank] & 0x3FFu)) in_vblank = 1;
    if (line == ((regs[kVblank] >> 16) & 0x3FFu)) in_vblank = 0;
    switch ((regs[kHblankInt] >> 12) & 3u) {
    case 0:
        if (line == ((regs[kHblankInt] >> 16) & 0x3FFu)) intc.raise(kIrqHblank);
        break;
    case 2: intc.raise(kIrqHblank); break;
    default: break;
    }
    if (line == 0) {
        field = (regs[kControl] & kInterlace) ? static_cast<u8>(1 - field) : 0;
        ++frames;
    }
    scheduler.schedule(event_id, line_period);
}

Spg::CheckpointData Spg::checkpoint() const {
    return CheckpointData{regs, pixel_clock_27mhz, line_period, line, in_vblank, field, frames};
}

void Spg::validate_checkpoint(const CheckpointData& cp) const {
    // The status word has ten bits for the line; 1024 would spill into the field bit.
    if (cp.line_period != period_for(cp.regs[kLoad], cp.regs[kControl], cp.pixel_clock_27mhz != 0) || cp.line >= 1024) {
        throw std::invalid_argument("video timing checkpoint mismatch");
    }
}

void Spg::restore(const CheckpointData& cp) {
    regs = cp.regs;
    pixel_clock_27mhz = cp.pixel_clock_27mhz;
    line_period = cp.line_period;
    line = cp.line;
    in_vblank = cp.in_vblank;
    field = cp.field;
    frames = cp.frame_count;
}

}  // namespace quarl::pvr
