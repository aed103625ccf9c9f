// A core over the fake bus, with helpers to execute single words.
#pragma once

#include <gtest/gtest.h>

#include "tests/runtime/aica/arm7_test_bus.h"

namespace quarl::aica::test {

struct CpuFixture : ::testing::Test {
    FakeArmBus bus;
    Arm7 cpu{&bus};
    CpuFixture() { cpu.reset(); }

    // Executes `word` at `address` as run would, returning the cycles spent.
    s32 exec(u32 word, u32 address = 0x100) {
        bus.put32(address, word);
        cpu.fetch_pc() = address;
        cpu.regs[15] = address + 8;
        const s32 before = cpu.cycle_balance;
        cpu.step();
        return cpu.cycle_balance - before;
    }
    void set_nzcv(u32 nzcv) {
        cpu.flag_n = (nzcv >> 3) & 1;
        cpu.flag_z = (nzcv >> 2) & 1;
        cpu.flag_c = (nzcv >> 1) & 1;
        cpu.flag_v = nzcv & 1;
    }
    u32 nzcv() const { return (cpu.flag_n << 3) | (cpu.flag_z << 2) | (cpu.flag_c << 1) | cpu.flag_v; }
    // Enters `mode` with the given SPSR, as an exception entry would leave it.
    void enter(u32 mode, u32 spsr) {
        cpu.switch_mode(mode, true);
        cpu.regs[17] = spsr;
    }
};

}  // namespace quarl::aica::test
