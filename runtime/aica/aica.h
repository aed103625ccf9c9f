// The sound chip as both of its processors see it.
//
// One 32 KB register image (16-bit registers at 32-bit spacing, low byte at
// the even offset) is shared by the SH-4, which reaches it through the memory
// map at 0x00700000-0x00707FFF, and by the chip's ARM7, which reaches it and
// the 2 MB sound RAM through ArmBus. One scheduler event, "aica.sample",
// drives the whole chip every 4,535 SH-4 cycles: the ARM7's slice, the three
// timers, the sample interrupt, the mix, the sample sink and the two interrupt
// outputs (FIQ towards the ARM7, Holly bit 33 towards the SH-4).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "runtime/aica/arm7.h"
#include "runtime/aica/arm_bus.h"
#include "runtime/aica/mixer.h"
#include "runtime/mem/mmio.h"
#include "runtime/types.h"

namespace quarl::sched {
class Scheduler;
}
namespace quarl::holly {
class Intc;
}
namespace quarl::mem {
class VlMemory;
}

namespace quarl::aica {

// Receives every mixed stereo sample, on the game thread.
using SampleSink = std::function<void(s16 left, s16 right)>;

// The sound chip's part of a machine checkpoint. Copies share the mixer part.
struct AudioCheckpoint {
    std::array<u8, 0x8000> regs{};
    s32 timer_period[3] = {};
    s32 timer_countdown[3] = {};
    ArmCheckpoint arm;
    mem::Shared<Mixer::CheckpointData> mixer;  // null only if never filled
    s16 last_left = 0;
    s16 last_right = 0;

    bool operator==(const AudioCheckpoint&) const = default;
};

class Aica final : public mem::MmioHandler, public ArmBus {
public:
    static constexpr u32 kBase = 0x00700000;
    static constexpr u32 kEnd = 0x00708000;
    static constexpr u64 kSampleCycles = 4535;
    static constexpr s32 kArmSlice = 512;
    static constexpr unsigned kHollyBit = 33;  // external bank, bit 1

    // Register offsets the chip itself acts on.
    static constexpr u32 kMaster = 0x2800;
    static constexpr u32 kTimerA = 0x2890;  // TACTL/TIMA; B and C follow at +4, +8
    static constexpr u32 kScieb = 0x289C;
    static constexpr u32 kScipd = 0x28A0;
    static constexpr u32 kScire = 0x28A4;
    static constexpr u32 kScilv0 = 0x28A8;  // SCILV1, SCILV2 follow at +4, +8
    static constexpr u32 kMcieb = 0x28B4;
    static constexpr u32 kMcipd = 0x28B8;
    static constexpr u32 kMcire = 0x28BC;
    static constexpr u32 kArmrst = 0x2C00;
    static constexpr u32 kArmLevel = 0x2D00;  // ARM side only
    static constexpr u32 kArmAck = 0x2D04;    // ARM side only

    // Registers "aica.sample" and arms it 4,535 cycles ahead. The object must
    // not move afterwards: the event and the ARM7 hold its address.
    Aica(sched::Scheduler& scheduler, holly::Intc& intc, mem::VlMemory& memory);
    // Disarms the sample event, so a scheduler that outlives the chip never
    // calls into it.
    ~Aica() override;
    Aica(const Aica&) = delete;
    Aica& operator=(const Aica&) = delete;

    // SH-4 side: address is physical, 0x00700000-0x00707FFF.
    u32 read(u32 address, u32 size) override;
    void write(u32 address, u32 value, u32 size) override;

    // ARM side.
    u8* sound_ram() override;
    u32 read_register(u32 offset, u32 size) override;
    void write_register(u32 offset, u32 value, u32 size) override;

    // The register routines both sides share. Any size but 1 acts as 2.
    u32 read_chip_register(u32 offset, u32 size);
    void write_chip_register(u32 offset, u32 value, u32 size);

    // The "aica.sample" event body; both arguments are ignored.
    void step_sample(u64 now, u64 late);
    void step_timers();
    void update_sci();
    void update_mci();

    // Refused with std::logic_error while the scheduler runs a callback.
    AudioCheckpoint checkpoint() const;
    // Throws what a restore of cp would be refused with; changes nothing.
    void validate_checkpoint(const AudioCheckpoint& cp) const;
    // Installs a record that passed validate_checkpoint; no register side
    // effects run and the Holly controller is not touched.
    void restore(const AudioCheckpoint& cp);

    using CheckpointData = AudioCheckpoint;
    // The refusals of checkpoint and validate_checkpoint.
    void check_capture() const;
    void check_restore(const AudioCheckpoint* cp) const;
    static u64 checkpoint_size(const AudioCheckpoint& cp) {
        return sizeof(AudioCheckpoint) + Mixer::checkpoint_size(cp.mixer);
    }
    // Every field a checkpoint keeps; the counters and the sample sink are
    // not among them.
    template <class Self, class Record, class Io>
    static void state(Self& a, Record& r, Io& io) {
        io("registers", a.regs, r.regs);
        io("timer periods", a.timer_period, r.timer_period);
        io("timer phases", a.timer_countdown, r.timer_countdown);
        io.nested("ARM7", a.arm, r.arm);
        io.shared("mixer", a.mixer, r.mixer);
        io("last left", a.last_left, r.last_left);
        io("last right", a.last_right, r.last_right);
    }

    // The end-of-run report's sound line, ending in a newline.
    std::string report_line() const;

    u32 reg16(u32 offset) const { return regs[offset] | (static_cast<u32>(regs[offset + 1]) << 8); }

    SampleSink sample_sink;
    s16 last_left = 0;
    s16 last_right = 0;
    u8 regs[0x8000] = {};
    Arm7 arm;
    Mixer mixer;

    u64 samples = 0;
    u64 timer_irqs = 0;
    u64 sh4_irq_raises = 0;
    u64 channel_writes = 0;
    u64 dsp_writes = 0;
    u64 sh4_to_arm = 0;
    u64 arm_to_sh4 = 0;
    u64 sh4_reg_writes = 0;
    u64 arm_reg_writes = 0;

    sched::Scheduler& scheduler;
    holly::Intc& intc;
    mem::VlMemory& memory;

    s32 timer_period[3] = {1, 1, 1};
    s32 timer_countdown[3] = {1, 1, 1};
    int sample_event = -1;

private:
    void store(u32 offset, u32 value, u32 size);
    void set_reg16(u32 offset, u32 value) {
        regs[offset] = static_cast<u8>(value);
        regs[offset + 1] = static_cast<u8>(value >> 8);
    }
    void write_armrst(u32 offset, u32 value, u32 size);
};

}  // namespace quarl::aica
