/*
 * Models a sound chip shared by two processors: the SH-4 enters through read and write, the ARM7
 * through read_register and write_register, and both reach the same register file. A scheduler
 * event drives the sample clock, and step_sample then runs the ARM7 for a slice, steps the timers,
 * mixes one stereo sample and updates both interrupt outputs. The interrupt cases in
 * write_chip_register update those outputs at once instead of waiting for the next sample.
 * Checkpoints can be taken or restored only outside scheduler dispatch.
 */
#include "runtime/aica/aica.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "runtime/holly/intc.h"
#include "runtime/mem/vl_memory.h"
#include "runtime/sched/scheduler.h"

namespace quarl::aica {

Aica::Aica(sched::Scheduler& scheduler, holly::Intc& intc, mem::VlMemory& memory)
    : arm(this), mixer(regs, memory.sound_ram.get()), scheduler(scheduler), intc(intc), memory(memory) {
    regs[kArmrst] = 1;  // the ARM7 is held until the SH-4 releases it
    arm.reset();
    arm.set_running(false);
    mixer.reset();
    // The callback captures this, which is why the destructor has to replace it.
    sample_event = scheduler.add_event("aica.sample", [this](u64 now, u64 late) { step_sample(now, late); });
    scheduler.schedule(sample_event, kSampleCycles);
}

Aica::~Aica() {
    if (sample_event < 0) return;
    scheduler.schedule(sample_event, sched::Scheduler::kIdle);
    // A later restore of the scheduler could re-arm the deadline; the event
    // must then find nothing of this object.
    scheduler.events[static_cast<size_t>(sample_event)].callback = [](u64, u64) {};
}

// ---------------------------------------------------------------- the two sides

u32 Aica::read(u32 address, u32 size) { return read_chip_register(address - kBase, size); }

void Aica::write(u32 address, u32 value, u32 size) {
    sh4_reg_writes += 1;
    write_chip_register(address - kBase, value, size);
}

// The memory map's array never moves; the mixer keeps its base already.
u8* Aica::sound_ram() { return mixer.sound_ram; }

u32 Aica::read_register(u32 offset, u32 size) {
    offset &= 0x7FFF;
    // Two words belong to the ARM7 side alone and are answered by the arm object; the rest is
    // shared with the SH-4.
    switch (offset & ~3u) {
    case kArmLevel: return arm.latched_level;
    case kArmAck: return arm.ack_word;
    default: return read_chip_register(offset, size);
    }
}

void Aica::write_register(u32 offset, u32 value, u32 size) {
    offset &= 0x7FFF;
    switch (offset & ~3u) {
    // The level is read-only for the ARM7, so a write is dropped and not counted.
    case kArmLevel: return;
    case kArmAck:
        if (value & 1) arm.acknowledge_interrupt();
        return;
    default: arm_reg_writes += 1; write_chip_register(offset, value, size);
    }
}

// ---------------------------------------------------------------- shared routines

u32 Aica::read_chip_register(u32 offset, u32 size) {
    offset &= 0x7FFF;
    // Must come before the read: the value returned is still taken from regs below.
    if (offset >= 0x2808 && offset < 0x2818) mixer.read_monitor(offset, size == 1);
    // These words carry 16 bits each, so the upper half reads as 0.
    if (offset >= 0x4000 && offset < 0x4580) return (offset & 2) ? 0 : mixer.read_dsp(offset, size);
    if (size == 1) return regs[offset];
    return reg16(offset & ~1u);
}

void Aica::store(u32 offset, u32 value, u32 size) {
    if (size == 1) {
        regs[offset] = static_cast<u8>(value);
    } else {
        set_reg16(offset & ~1u, value);
    }
}

void Aica::write_armrst(u32 offset, u32 value, u32 size) {
    if (size == 1) {
        regs[offset] = static_cast<u8>(value);
    } else {
        set_reg16(kArmrst, value);
    }
    // Only bit 0 is kept in this byte: 0 lets the ARM7 run, 1 holds it. A byte write to one of the
    // other three bytes leaves the bit, and so the run state, as it was.
    regs[kArmrst] &= 1;
    arm.set_running(regs[kArmrst] == 0);
}

void Aica::write_chip_register(u32 offset, u32 value, u32 size) {
    offset &= 0x7FFF;
    // A 32-bit write is handled as a 16-bit one.
    if (size != 1) size = 2;

    if (offset < 0x2000) {
        store(offset, value, size);
        channel_writes += 1;
        // Each channel has 0x80 bytes, so offset 0x184 is channel 3, register 4. The store comes
        // first so that the mixer finds the new value in regs.
        mixer.on_channel_write(offset >> 7, offset & 0x7F, size);
        return;
    }
    if (offset >= 0x3000) {
        // Writes to the upper half of a word are dropped, in line with the 16-bit DSP words.
        if (offset & 2) return;
        if (offset >= 0x4000 && offset < 0x4580) {
            // This range is kept by the mixer and not in regs, which is why read_chip_register
            // also asks the mixer for it.
            mixer.write_dsp(offset, value, size);
            return;
        }
        dsp_writes += 1;
        store(offset, value, size);
        if (offset >= 0x3400 && offset < 0x3C00) mixer.dsp_program_changed();
        return;
    }
    if ((offset & ~3u) == 0x2804) {
        store(offset, value, size);
        mixer.update_ring_buffer();
        return;
    }
    // Offsets off a word boundary are plain stores, except inside the kArmrst word, where the run
    // state is worked out again.
    if (offset & 3) {
        if (offset >= kArmrst + 1 && offset <= kArmrst + 3) {
            write_armrst(offset, value, size);
        } else {
            store(offset, value, size);
        }
        return;
    }
    if (offset == kArmrst) {
        write_armrst(offset, value, size);
        return;
    }
    if (offset < 0x288C || offset > kMcire) {
        store(offset, value, size);
        return;
    }

    switch (offset) {
    case kTimerA:
    case kTimerA + 4:
    case kTimerA + 8: {
        store(offset, value, size);
        const u32 t = (offset - kTimerA) >> 2;
        // The low three bits of the upper byte give the period as a power of two: 3 means one
        // count every 8 samples. The countdown restarts only when the period changes, so rewriting
        // just the count keeps the timer's phase.
        const s32 period = 1 << (regs[offset + 1] & 7);
        if (period != timer_period[t]) {
            timer_period[t] = period;
            timer_countdown[t] = period;
        }
        break;
    }
    case kScieb:
        set_reg16(kScieb, value & 0x7FF);
        update_sci();
        break;
    case kScipd:
        // Bit 5 is the only pending bit a write can set; writing 0 to it clears nothing, as
        // clearing goes through kScire.
        if (value & 0x20) {
            set_reg16(kScipd, reg16(kScipd) | 0x20);
            sh4_to_arm += 1;
            update_sci();
        }
        break;
    case kScire:
        // Ones clear and zeros leave alone: pending 0x460 with 0x400 written becomes 0x060.
        set_reg16(kScipd, reg16(kScipd) & ~(value & 0x7FF));
        update_sci();
        break;
    case kMcieb:
        set_reg16(kMcieb, value & 0x7FF);
        update_mci();
        break;
    case kMcipd:
        // The same rule in the other direction: the bit interrupts the SH-4 once kMcieb enables
        // it.
        if (value & 0x20) {
            set_reg16(kMcipd, reg16(kMcipd) | 0x20);
            arm_to_sh4 += 1;
            update_mci();
        }
        break;
    case kMcire:
        set_reg16(kMcipd, reg16(kMcipd) & ~(value & 0x7FF));
        update_mci();
        break;
    default:  // 0x288C (DMA start: no transfer) and SCILV0-2
        store(offset, value, size);
        break;
    }
}

// ---------------------------------------------------------------- sample clock

void Aica::step_sample(u64, u64) {
    samples += 1;
    // The ARM7 runs before the timers step, so an interrupt raised by this sample is seen by its
    // next slice.
    arm.run(kArmSlice);
    step_timers();
    set_reg16(kScipd, reg16(kScipd) | 0x400);
    set_reg16(kMcipd, reg16(kMcipd) | 0x400);
    mixer.mix_sample(last_left, last_right);
    if (sample_sink) sample_sink(last_left, last_right);
    // Done once at the end, which covers both the timer bits and the per-sample bit 0x400 set
    // above.
    update_sci();
    update_mci();
    // The event is armed for one sample at a time; without this line the clock would stop.
    scheduler.schedule(sample_event, kSampleCycles);
}

// Each timer adds one to its 8-bit count every timer_period samples and raises its interrupt when
// the count wraps from 255 to 0. With period 4, a fresh countdown and a count of 0xFE, that takes
// two counts, or 8 samples. There is no reload: counting goes on from 0 unless a program writes a
// new start value.
void Aica::step_timers() {
    for (u32 t = 0; t < 3; ++t) {
        if (--timer_countdown[t] > 0) continue;
        timer_countdown[t] = timer_period[t];
        const u32 at = kTimerA + 4 * t;
        regs[at] = static_cast<u8>(regs[at] + 1);
        if (regs[at] == 0) {
            timer_irqs += 1;
            // Timers 0, 1 and 2 use bits 0x40, 0x80 and 0x100, on both processors' pending
            // registers.
            const u32 bit = 0x40u << t;
            set_reg16(kScipd, reg16(kScipd) | bit);
            set_reg16(kMcipd, reg16(kMcipd) | bit);
        }
    }
}

void Aica::update_sci() {
    const u32 pending = reg16(kScipd) & reg16(kScieb);
    u32 level = 0;
    // The guard also keeps zero away from __builtin_ctz, whose result is undefined for it.
    if (pending & 0x7FF) {
        // The lowest pending bit wins, and its level is put together from one bit in each of three
        // registers. Sources 7 and up share bit 7: pending 0x400 is source 10 and tests mask 0x80;
        // if that is set in the first and third registers, the level is 5.
        const u32 i = static_cast<u32>(__builtin_ctz(pending));
        const u32 m = 1u << (i < 7 ? i : 7);
        if (reg16(kScilv0) & m) level += 1;
        if (reg16(kScilv0 + 4) & m) level += 2;
        if (reg16(kScilv0 + 8) & m) level += 4;
    }
    arm.set_interrupt(pending, level);
}

void Aica::update_mci() {
    const bool asserted = (reg16(kMcipd) & reg16(kMcieb)) != 0;
    const bool raised = intc.pending(kHollyBit);
    // Raised only when not already pending, so sh4_irq_raises counts new raises, not calls. If the
    // bit was cleared at the controller while a source is still asserted, the next call raises it
    // again.
    if (asserted && !raised) {
        intc.raise(kHollyBit);
        sh4_irq_raises += 1;
    } else if (!asserted && raised) {
        intc.clear(kHollyBit);
    }
}

// ---------------------------------------------------------------- checkpoints

void Aica::check_capture() const {
    // A non-zero depth means a scheduler callback is still running, possibly a half-finished
    // step_sample.
    if (scheduler.depth != 0) throw std::logic_error("audio checkpoint inside device dispatch");
}

void Aica::check_restore(const AudioCheckpoint* cp) const {
    if (scheduler.depth != 0) throw std::logic_error("audio restore inside device dispatch");
    // A null checkpoint asks only for the dispatch check above.
    if (!cp) return;
    Arm7::validate_checkpoint(cp->arm);
    mixer.validate_checkpoint(cp->mixer);
    for (u32 t = 0; t < 3; ++t) {
        const s32 period = cp->timer_period[t];
        const s32 countdown = cp->timer_countdown[t];
        // Periods are 1 shifted by 0 to 7, hence 1 to 128. step_timers reloads a countdown as it
        // reaches 0, so a stored one lies between 1 and its period.
        if (period < 1 || period > 128 || countdown < 1 || countdown > period)
            throw std::invalid_argument("audio checkpoint timer phase mismatch");
    }
}

AudioCheckpoint Aica::checkpoint() const {
    check_capture();
    AudioCheckpoint cp;
    mem::StateSave io;
    state(*this, cp, io);
    return cp;
}

void Aica::validate_checkpoint(const AudioCheckpoint& cp) const { check_restore(&cp); }

void Aica::restore(const AudioCheckpoint& cp) { mem::StatePart<Aica>::load_state(*this, cp); }

// ---------------------------------------------------------------- report

std::string Aica::report_line() const {
    char line[640];
    // snprintf cuts the text to fit the buffer, so a longer report loses its end. The casts make
    // the counters match %llu whatever type u64 is.
    std::snprintf(line, sizeof line,
                  "AICA: arm7 %s at pc 0x%08x, %llu samples, %llu ARM instructions, %llu FIQs, %llu SWIs, "
                  "%llu undefined, %llu timer irqs, %llu SH-4 irq raises, %llu channel writes, %llu dsp "
                  "writes (%llu to its work registers); mixer: %llu key-ons, %u channels active, %llu of "
                  "%llu samples non-zero, dsp %s; SCPU sh4->arm %llu, arm->sh4 %llu; reg writes sh4 %llu "
                  "arm %llu\n",
                  arm.running ? "running" : "held", arm.fetch_pc(), static_cast<unsigned long long>(samples),
                  static_cast<unsigned long long>(arm.instruction_count),
                  static_cast<unsigned long long>(arm.fiq_count), static_cast<unsigned long long>(arm.swi_count),
                  static_cast<unsigned long long>(arm.undefined_count), static_cast<unsigned long long>(timer_irqs),
                  static_cast<unsigned long long>(sh4_irq_raises), static_cast<unsigned long long>(channel_writes),
                  static_cast<unsigned long long>(dsp_writes), static_cast<unsigned long long>(mixer.dsp_work_writes),
                  static_cast<unsigned long long>(mixer.key_ons), static_cast<unsigned>(mixer.active_channels()),
                  static_cast<unsigned long long>(mixer.nonzero_samples),
                  static_cast<unsigned long long>(mixer.samples), mixer.dsp_idle ? "stopped" : "running",
                  static_cast<unsigned long long>(sh4_to_arm), static_cast<unsigned long long>(arm_to_sh4),
                  static_cast<unsigned long long>(sh4_reg_writes), static_cast<unsigned long long>(arm_reg_writes));
    return line;
}

}  // namespace quarl::aica
