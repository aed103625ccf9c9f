// The sound CPU: an interpreted ARM7 (ARM state only, architecture v4 subset)
// running the sound driver out of sound RAM in slices of cycles.
#pragma once

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/aica/arm_bus.h"
#include "runtime/mem/checkpoint_part.h"
#include "runtime/types.h"

namespace quarl::aica {

// Positions in Arm7::regs.
namespace arm_reg {
constexpr u32 kCpsr = 16;
constexpr u32 kSpsr = 17;
constexpr u32 kIrqBank = 18;      // R13, R14, SPSR
constexpr u32 kUsrBank = 26;      // R13, R14 (USR and SYS)
constexpr u32 kSvcBank = 28;      // R13, R14, SPSR
constexpr u32 kAbtBank = 31;      // R13, R14, SPSR
constexpr u32 kUndBank = 34;      // R13, R14, SPSR
constexpr u32 kFiqExchange = 37;  // R8..R12 of the modes not current
constexpr u32 kFiqBank = 42;      // R13, R14, SPSR
constexpr u32 kFetchPc = 46;
constexpr u32 kFiqPending = 47;
constexpr u32 kCount = 50;
}  // namespace arm_reg

namespace arm_mode {
constexpr u32 kUsr = 0x10;
constexpr u32 kFiq = 0x11;
constexpr u32 kIrq = 0x12;
constexpr u32 kSvc = 0x13;
constexpr u32 kAbt = 0x17;
constexpr u32 kUnd = 0x1B;
constexpr u32 kSys = 0x1F;
constexpr bool valid(u32 m) {
    return m == kUsr || m == kFiq || m == kIrq || m == kSvc || m == kAbt || m == kUnd || m == kSys;
}
}  // namespace arm_mode

// The core's part of the audio checkpoint. The counters and the bus are not in it.
struct ArmCheckpoint {
    std::array<u32, arm_reg::kCount> regs{};
    u8 flag_n = 0, flag_z = 0, flag_c = 0, flag_v = 0;
    u8 irq_enabled = 0, fiq_enabled = 0, running = 0;
    u8 interrupt_line = 0, interrupt_latched = 0;
    u32 mode = 0;
    s32 cycle_balance = 0;
    u32 interrupt_level = 0, latched_level = 0, ack_word = 0;

    bool operator==(const ArmCheckpoint&) const = default;
};

class Arm7;

// One entry of the decoded-instruction cache: the word it was decoded from
// and the routine that executes that word. Entries are checked against sound
// RAM at each fetch, so a write by any path (the core, the other processor,
// DMA, a restore) is seen without being reported here.
struct DecodedOp {
    // Takes the word, its address, the cycle balance and the instruction
    // count before it, so that a chain of routines carries them in registers.
    void (*execute)(Arm7&, u32 word, u32 pc, s32 balance, u64 count);
    // The word with a bit above it: an all-zero entry matches no word, so
    // the cache starts as zero pages that only the words run ever touch.
    u64 key;
    static constexpr u64 key_of(u32 word) { return word | (u64{1} << 32); }
};
struct FreeDecoded {
    void operator()(DecodedOp* p) const noexcept { std::free(p); }
};

class Arm7 {
public:
    explicit Arm7(ArmBus* bus);
    Arm7(const Arm7&) = delete;
    Arm7& operator=(const Arm7&) = delete;

    void reset();
    void set_running(bool run);
    // Runs until `slice` cycles (less the previous slice's overrun) are spent.
    void run(s32 slice);
    // One instruction at fetch_pc; the caller sets R15 to fetch_pc + 8 first.
    void step();

    void set_interrupt(u32 pending, u32 level);
    void acknowledge_interrupt();

    void switch_mode(u32 new_mode, bool save_cpsr);
    void enter_fiq();
    void enter_swi();
    void enter_undefined();
    void pack_cpsr();
    void unpack_cpsr();

    // Sound RAM through the base taken at reset or restore; the register
    // window through the bus.
    u32 read8(u32 address) {
        address &= 0xFFFFFF;
        if (address & 0x800000) [[unlikely]]
            return bus->read_register(address & 0x7FFF, 1);
        return ram_base[address & 0x1FFFFF];
    }
    u32 read16(u32 address) {
        address &= 0xFFFFFF;
        if (address & 0x800000) [[unlikely]]
            return bus->read_register(address & 0x7FFF, 2);
        u16 v;
        std::memcpy(&v, ram_base + (address & 0x1FFFFE), 2);
        return v;
    }
    u32 read32(u32 address) {
        address &= 0xFFFFFF;
        if (address & 0x800000) [[unlikely]]
            return bus->read_register(address & 0x7FFF, 4);
        u32 v;
        std::memcpy(&v, ram_base + (address & 0x1FFFFC), 4);
        return std::rotr(v, static_cast<int>(8 * (address & 3)));
    }
    u32 fetch32(u32 address) const {
        u32 v;
        std::memcpy(&v, ram_base + (address & 0x1FFFFC), 4);
        return v;
    }
    void write8(u32 address, u32 value) {
        address &= 0xFFFFFF;
        if (address & 0x800000) [[unlikely]] {
            bus->write_register(address & 0x7FFF, value & 0xFF, 1);
            return;
        }
        ram_base[address & 0x1FFFFF] = static_cast<u8>(value);
    }
    void write32(u32 address, u32 value) {
        address &= 0xFFFFFF;
        if (address & 0x800000) [[unlikely]] {
            bus->write_register(address & 0x7FFF, value, 4);
            return;
        }
        std::memcpy(ram_base + (address & 0x1FFFFC), &value, 4);
    }

    ArmCheckpoint checkpoint() const;
    // Throws std::invalid_argument when the record cannot be restored.
    static void validate_checkpoint(const ArmCheckpoint& record);
    void restore(const ArmCheckpoint& record);

    using CheckpointData = ArmCheckpoint;
    // Every field a checkpoint keeps; a load takes the sound RAM from the
    // bus again.
    template <class Self, class Record, class Io>
    static void state(Self& arm, Record& r, Io& io) {
        if constexpr (Io::loads) arm.ram_base = arm.bus->sound_ram();
        io("registers", arm.regs, r.regs);
        io("N", arm.flag_n, r.flag_n);
        io("Z", arm.flag_z, r.flag_z);
        io("C", arm.flag_c, r.flag_c);
        io("V", arm.flag_v, r.flag_v);
        io("IRQ enabled", arm.irq_enabled, r.irq_enabled);
        io("FIQ enabled", arm.fiq_enabled, r.fiq_enabled);
        io("running", arm.running, r.running);
        io("interrupt line", arm.interrupt_line, r.interrupt_line);
        io("interrupt latched", arm.interrupt_latched, r.interrupt_latched);
        io("mode", arm.mode, r.mode);
        io("cycle balance", arm.cycle_balance, r.cycle_balance);
        io("interrupt level", arm.interrupt_level, r.interrupt_level);
        io("latched level", arm.latched_level, r.latched_level);
        io("acknowledge word", arm.ack_word, r.ack_word);
    }

    u32& fetch_pc() { return regs[arm_reg::kFetchPc]; }
    u32 fetch_pc() const { return regs[arm_reg::kFetchPc]; }

    u64 instruction_count = 0;
    u64 fiq_count = 0;
    u64 swi_count = 0;
    u64 undefined_count = 0;
    ArmBus* bus;
    // The bus's sound RAM, asked once at reset and at restore: the array
    // lives as long as the chip, and asking per access cost a tenth of the
    // chip's time.
    u8* ram_base = nullptr;
    u32 regs[arm_reg::kCount] = {};
    u8 flag_n = 0, flag_z = 0, flag_c = 0, flag_v = 0;
    u8 irq_enabled = 1;
    u8 fiq_enabled = 0;
    u8 running = 0;
    u32 mode = arm_mode::kSvc;
    s32 cycle_balance = 0;
    u8 interrupt_line = 0;
    u8 interrupt_latched = 0;
    u32 interrupt_level = 0;
    u32 latched_level = 0;
    u32 ack_word = 0;
    // One entry per word of sound RAM; allocated by the first slice.
    // Not part of the processor's state: it is derived from sound RAM.
    std::unique_ptr<DecodedOp[], FreeDecoded> decoded;

private:
    void run_traced();
    void run_decoded();
    void execute();
};

}  // namespace quarl::aica
