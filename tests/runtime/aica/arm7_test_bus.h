// A sound-chip stand-in for the ARM7 tests: 2 MB of RAM and a register window
// that records every access, with a small syscall block for guest programs.
#pragma once

#include <cstring>
#include <vector>

#include "runtime/aica/arm7.h"
#include "runtime/aica/arm_bus.h"

namespace quarl::aica::test {

struct RegisterAccess {
    bool write;
    u32 offset;
    u32 value;
    u32 size;
    bool operator==(const RegisterAccess&) const = default;
};

class FakeArmBus : public ArmBus {
public:
    // Offsets 0x7000-0x700F: the monitor stores r0, r1, r2 and r7 there with
    // one block store; the store of r7 completes the call.
    static constexpr u32 kSyscallBlock = 0x7000;

    FakeArmBus() : ram(0x200000, 0) {}

    u8* sound_ram() override { return ram.data(); }

    u32 read_register(u32 offset, u32 size) override {
        accesses.push_back({false, offset, 0, size});
        return register_value;
    }

    void write_register(u32 offset, u32 value, u32 size) override {
        accesses.push_back({true, offset, value, size});
        if (offset >= kSyscallBlock && offset < kSyscallBlock + 16 && size == 4) {
            syscall_args[(offset - kSyscallBlock) / 4] = value;
            if (offset == kSyscallBlock + 12) syscall();
        }
    }

    void put32(u32 address, u32 value) { std::memcpy(&ram[address & 0x1FFFFC], &value, 4); }
    u32 get32(u32 address) const {
        u32 v;
        std::memcpy(&v, &ram[address & 0x1FFFFC], 4);
        return v;
    }
    void load(u32 address, const std::vector<u8>& bytes) { std::memcpy(&ram[address], bytes.data(), bytes.size()); }

    std::vector<u8> ram;
    std::vector<RegisterAccess> accesses;
    u32 register_value = 0;

    // Guest program interface.
    u32 syscall_args[4] = {};
    std::vector<u8> output;
    bool done = false;
    int exit_code = -1;
    bool faulted = false;
    u32 fault_address = 0;

private:
    void syscall() {
        const u32 number = syscall_args[3];
        if (number == 4) {  // write(fd, buffer, length)
            const u32 buffer = syscall_args[1], length = syscall_args[2];
            for (u32 i = 0; i < length; ++i) output.push_back(ram[(buffer + i) & 0x1FFFFF]);
        } else if (number == 1) {  // exit(code)
            done = true;
            exit_code = static_cast<int>(syscall_args[0]);
        } else if (number == 0xDEAD) {  // the monitor's undefined-instruction report
            done = true;
            faulted = true;
            fault_address = syscall_args[0];
        } else {
            done = true;
            faulted = true;
        }
    }
};

// Arm7::run's slice rule and loop with one step per instruction: each word is
// decoded afresh, the reference for run's cache of decoded words.
inline void run_by_steps(Arm7& cpu, s32 slice) {
    if (!cpu.running) return;
    cpu.cycle_balance -= slice;
    if (cpu.cycle_balance >= 0) return;
    while (cpu.running) {
        if (cpu.regs[arm_reg::kFiqPending]) cpu.enter_fiq();
        ++cpu.instruction_count;
        cpu.regs[15] = cpu.fetch_pc() + 8;
        cpu.step();
        if (cpu.cycle_balance >= 0) break;
    }
}

}  // namespace quarl::aica::test
