// Core state of the sound CPU: reset, run loop, interrupt input, modes,
// exception entries, bus accessors and checkpoints.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/runtime/aica/arm7_test_bus.h"

namespace quarl::aica {
namespace {

using test::FakeArmBus;
using test::RegisterAccess;

constexpr u32 kNop = 0xE1A00000;  // mov r0, r0

struct Arm7Core : ::testing::Test {
    FakeArmBus bus;
    Arm7 cpu{&bus};
    Arm7Core() {
        cpu.reset();
        cpu.set_running(false);
    }
    void fill_nops(u32 from, u32 count) {
        for (u32 i = 0; i < count; ++i) bus.put32(from + 4 * i, kNop);
    }
};

TEST_F(Arm7Core, ResetEstablishesTheDocumentedState) {
    cpu.regs[5] = 7;
    cpu.flag_z = 1;
    cpu.cycle_balance = 12;
    cpu.instruction_count = 9;
    cpu.reset();
    for (u32 i = 0; i < arm_reg::kCount; ++i) {
        u32 expected = 0;
        if (i == 13) expected = 0x03007F00;
        if (i == 18) expected = 0x03007FA0;
        if (i == 28) expected = 0x03007FE0;
        if (i == 16) expected = 0x53;
        if (i == 15) expected = 4;
        EXPECT_EQ(cpu.regs[i], expected) << "position " << i;
    }
    EXPECT_EQ(cpu.mode, 0x13u);
    EXPECT_EQ(cpu.irq_enabled, 1);
    EXPECT_EQ(cpu.fiq_enabled, 0);
    EXPECT_EQ(cpu.flag_z, 0);
    EXPECT_EQ(cpu.cycle_balance, 0);
    EXPECT_EQ(cpu.running, 0);
    EXPECT_EQ(cpu.instruction_count, 9u) << "counters survive a reset";
}

TEST_F(Arm7Core, HeldCoreLeavesItsBalanceAndReleaseStartsFresh) {
    cpu.cycle_balance = -40;
    cpu.run(512);
    EXPECT_EQ(cpu.cycle_balance, -40);
    EXPECT_EQ(cpu.instruction_count, 0u);

    fill_nops(0, 200);
    cpu.set_running(true);
    EXPECT_EQ(cpu.cycle_balance, 0);
    EXPECT_EQ(cpu.fetch_pc(), 0u);
    cpu.run(512);
    // 86 nops of 6 cycles: 516 spent, 4 over.
    EXPECT_EQ(cpu.instruction_count, 86u);
    EXPECT_EQ(cpu.cycle_balance, 4);

    // Releasing a running core changes nothing; holding keeps the state.
    const u32 pc = cpu.fetch_pc();
    cpu.set_running(true);
    EXPECT_EQ(cpu.fetch_pc(), pc);
    cpu.set_running(false);
    cpu.run(512);
    EXPECT_EQ(cpu.fetch_pc(), pc);
    EXPECT_EQ(cpu.cycle_balance, 4);
    // A release from held restarts at 0 from a full reset.
    cpu.regs[3] = 99;
    cpu.set_running(true);
    EXPECT_EQ(cpu.fetch_pc(), 0u);
    EXPECT_EQ(cpu.regs[3], 0u);
    EXPECT_EQ(cpu.regs[13], 0x03007F00u);
}

// run keeps decoded words; it must execute whatever sound RAM holds when the
// word is fetched, after a write from outside between slices or a store of
// the core's own within the slice.
TEST_F(Arm7Core, RunExecutesTheWordsSoundRamHoldsNow) {
    bus.put32(0x00, 0xE2833001);  // add r3, r3, #1
    bus.put32(0x04, 0xEAFFFFFD);  // b 0x00
    cpu.set_running(true);
    cpu.run(512);
    EXPECT_GT(cpu.regs[3], 0u);
    bus.put32(0x00, 0xE3A01007);  // mov r1, #7, written between slices
    cpu.run(512);
    EXPECT_EQ(cpu.regs[1], 7u);

    struct Case {
        const char* store;
        u32 word;
    };
    const Case cases[] = {
        {"str", 0xE50F2010},   // str r2, [pc, #-16]: the whole word at 0x00
        {"strb", 0xE54F2010},  // strb r2, [pc, #-16]: its low byte only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store);
        cpu.set_running(false);
        bus.put32(0x00, 0xE3A01001);  // mov r1, #1, executed before the store replaces it
        bus.put32(0x04, 0xE59F2008);  // ldr r2, [pc, #8]: the word at 0x14
        bus.put32(0x08, c.word);
        bus.put32(0x0C, 0xE2833001);  // add r3, r3, #1
        bus.put32(0x10, 0xEAFFFFFA);  // b 0x00
        bus.put32(0x14, 0xE3A01009);  // mov r1, #9
        cpu.set_running(true);
        cpu.run(512);
        EXPECT_EQ(bus.get32(0x00), 0xE3A01009u);
        EXPECT_GT(cpu.regs[3], 1u);
        EXPECT_EQ(cpu.regs[1], 9u) << "the stored word did not execute";
    }
}

TEST_F(Arm7Core, OverrunIsPaidOutOfTheNextSlice) {
    // Balance +3 from before: the next slice spends 509 cycles.
    bus.put32(0, 0xEAFFFFFE);  // b . : 9 cycles each
    cpu.set_running(true);
    cpu.cycle_balance = 3;
    cpu.run(512);
    // 57 branches = 513 cycles: ends at +4 after 509 owed.
    EXPECT_EQ(cpu.instruction_count, 57u);
    EXPECT_EQ(cpu.cycle_balance, 4);

    // An overrun larger than the slice skips the slice entirely.
    cpu.cycle_balance = 600;
    cpu.run(512);
    EXPECT_EQ(cpu.instruction_count, 57u);
    EXPECT_EQ(cpu.cycle_balance, 88);
}

TEST_F(Arm7Core, HoldFromTheDriverTakesEffectAfterTheInstruction) {
    struct HoldingBus : FakeArmBus {
        Arm7* cpu = nullptr;
        void write_register(u32 offset, u32 value, u32 size) override {
            FakeArmBus::write_register(offset, value, size);
            if (offset == 0x2C00) cpu->set_running((value & 1) == 0);
        }
    } hbus;
    Arm7 core(&hbus);
    hbus.cpu = &core;
    core.reset();
    // mov r1, #0x800000 ; add r1, r1, #0x2C00 ; mov r0, #1 ; str r0, [r1] ; nop...
    const u32 prog[] = {0xE3A01502, 0xE2811B0B, 0xE3A00001, 0xE5810000, kNop, kNop};
    for (u32 i = 0; i < 6; ++i) hbus.put32(4 * i, prog[i]);
    core.set_running(true);
    core.run(512);
    EXPECT_EQ(core.running, 0);
    EXPECT_EQ(core.instruction_count, 4u);
    EXPECT_EQ(core.fetch_pc(), 16u);
    ASSERT_FALSE(hbus.accesses.empty());
    EXPECT_EQ(hbus.accesses.back(), (RegisterAccess{true, 0x2C00, 1, 4}));
}

TEST_F(Arm7Core, FiqMadePendingWithinASliceIsEnteredBeforeTheNextInstruction) {
    // Clearing F with a latched level, by a move to the status register and by
    // each exception return, makes the FIQ pending: 0x04 never runs.
    bus.put32(0x00, 0xE321F013);  // msr cpsr_c, #0x13
    bus.put32(0x04, 0xE2833001);  // add r3, r3, #1
    bus.put32(0x08, 0xEAFFFFFD);  // b 0x04
    bus.put32(0x1C, 0xE25EF004);  // subs pc, lr, #4: the latch stays
    cpu.set_running(true);
    cpu.set_interrupt(1, 3);
    for (int i = 0; i < 4; ++i) cpu.run(512);
    EXPECT_GT(cpu.fiq_count, 50u);
    EXPECT_EQ(cpu.regs[3], 0u);
}

TEST_F(Arm7Core, PendingFiqIsEnteredBeforeTheSlicesFirstInstruction) {
    fill_nops(0, 0x100);
    cpu.set_running(true);
    cpu.run(60);  // ten nops
    ASSERT_EQ(cpu.fetch_pc(), 40u);
    // Clear F the way the driver would (msr cpsr_c, #0x13 is applied by hand).
    cpu.regs[16] = 0x13;
    cpu.unpack_cpsr();
    cpu.flag_c = 1;
    cpu.regs[8] = 0x88;
    cpu.set_interrupt(1, 5);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 1u);
    EXPECT_EQ(cpu.latched_level, 5u);

    cpu.run(6);
    EXPECT_EQ(cpu.fiq_count, 1u);
    EXPECT_EQ(cpu.mode, 0x11u);
    EXPECT_EQ(cpu.regs[14], 44u) << "interrupted address + 4";
    EXPECT_EQ(cpu.fetch_pc(), 0x20u) << "one instruction of the handler ran";
    EXPECT_EQ(cpu.regs[17], 0x20000013u) << "FIQ SPSR holds the interrupted CPSR";
    EXPECT_EQ(cpu.regs[arm_reg::kFiqExchange], 0x88u) << "R8 banked out";
    EXPECT_EQ(cpu.regs[8], 0u);
    EXPECT_EQ(cpu.irq_enabled, 0);
    EXPECT_EQ(cpu.fiq_enabled, 0);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 0u);
    cpu.pack_cpsr();
    EXPECT_EQ(cpu.regs[16], 0x200000D1u) << "FIQ entry keeps the CPSR flags";
}

TEST_F(Arm7Core, InterruptLatchSequences) {
    cpu.fiq_enabled = 1;
    cpu.set_interrupt(1, 3);
    EXPECT_EQ(cpu.interrupt_latched, 1);
    EXPECT_EQ(cpu.latched_level, 3u);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 1u);

    // A second level while latched updates the level but not the latch.
    cpu.set_interrupt(1, 6);
    EXPECT_EQ(cpu.interrupt_level, 6u);
    EXPECT_EQ(cpu.latched_level, 3u);

    // Lowering the line keeps latch, level and pending FIQ.
    cpu.set_interrupt(0, 0);
    EXPECT_EQ(cpu.interrupt_line, 0);
    EXPECT_EQ(cpu.interrupt_latched, 1);
    EXPECT_EQ(cpu.latched_level, 3u);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 1u);

    // The acknowledge then clears latch and pending FIQ.
    cpu.acknowledge_interrupt();
    EXPECT_EQ(cpu.interrupt_latched, 0);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 0u);

    // An acknowledge while the line is still up latches again at once.
    cpu.set_interrupt(1, 2);
    cpu.set_interrupt(1, 4);
    cpu.acknowledge_interrupt();
    EXPECT_EQ(cpu.interrupt_latched, 1);
    EXPECT_EQ(cpu.latched_level, 4u);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 1u);
}

TEST_F(Arm7Core, MaskedFiqLatchesAndBecomesPendingWhenFIsCleared) {
    cpu.set_interrupt(1, 1);  // F set after reset
    EXPECT_EQ(cpu.interrupt_latched, 1);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 0u);
    cpu.regs[16] = 0x13;  // F clear
    cpu.unpack_cpsr();
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 1u);
    cpu.regs[16] = 0x53;  // F set again withdraws it
    cpu.unpack_cpsr();
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 0u);
}

TEST_F(Arm7Core, ModeSwitchBanksRegisters) {
    for (u32 i = 0; i < 15; ++i) cpu.regs[i] = 0x100 + i;
    cpu.flag_n = 1;
    // SVC -> USR as an exception return: CPSR from SVC's SPSR (position 17).
    cpu.regs[17] = 0x40000010;
    cpu.switch_mode(0x10, false);
    EXPECT_EQ(cpu.mode, 0x10u);
    EXPECT_EQ(cpu.regs[28], 0x10Du) << "SVC R13 banked out";
    EXPECT_EQ(cpu.regs[29], 0x10Eu);
    EXPECT_EQ(cpu.regs[30], 0x40000010u) << "SVC SPSR banked out";
    EXPECT_EQ(cpu.flag_n, 0);
    EXPECT_EQ(cpu.flag_z, 1);
    EXPECT_EQ(cpu.regs[13], 0u) << "USR R13 was never set";

    cpu.regs[13] = 0xAAA;
    cpu.regs[14] = 0xBBB;
    // USR -> FIQ entry: R8-R12 exchanged, CPSR kept, SPSR gets the old CPSR.
    cpu.regs[arm_reg::kFiqExchange + 2] = 0xF10;
    cpu.switch_mode(0x11, true);
    EXPECT_EQ(cpu.regs[26], 0xAAAu);
    EXPECT_EQ(cpu.regs[27], 0xBBBu);
    EXPECT_EQ(cpu.regs[10], 0xF10u);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqExchange + 2], 0x10Au);
    EXPECT_EQ(cpu.regs[17], 0x40000010u);
    EXPECT_EQ(cpu.flag_z, 1);

    // FIQ -> IRQ: the FIQ bank goes back, IRQ's stack comes in.
    cpu.regs[13] = 0xF13;
    cpu.switch_mode(0x12, true);
    EXPECT_EQ(cpu.regs[10], 0x10Au);
    EXPECT_EQ(cpu.regs[42], 0xF13u);
    EXPECT_EQ(cpu.regs[44], 0x40000010u) << "FIQ SPSR banked out";
    EXPECT_EQ(cpu.regs[13], 0x03007FA0u) << "IRQ stack from reset";
    EXPECT_EQ(cpu.regs[17], 0x40000011u);
    // CPSR <- old SPSR (FIQ's): flags as in USR.
    EXPECT_EQ(cpu.flag_z, 1);

    // Switching to the current mode leaves the live registers as they were.
    const ArmCheckpoint before = cpu.checkpoint();
    cpu.switch_mode(0x12, false);
    const ArmCheckpoint after = cpu.checkpoint();
    for (u32 i = 0; i < 18; ++i) EXPECT_EQ(before.regs[i], after.regs[i]) << i;
    EXPECT_EQ(cpu.flag_z, 1);

    // In SYS the spare SPSR becomes a copy of the CPSR on a same-mode switch.
    cpu.regs[17] = 0x1F;
    cpu.switch_mode(0x1F, false);
    cpu.regs[17] = 0x1234;
    cpu.switch_mode(0x1F, false);
    EXPECT_EQ(cpu.regs[17], cpu.regs[16]);
}

TEST_F(Arm7Core, InvalidModeStopsTheCoreAndItsCheckpointIsRefused) {
    cpu.set_running(true);
    cpu.regs[13] = 0x5555;
    cpu.switch_mode(0x14, false);
    EXPECT_EQ(cpu.running, 0);
    EXPECT_EQ(cpu.mode, 0x14u);
    EXPECT_EQ(cpu.regs[28], 0x5555u) << "left mode banked out";
    const ArmCheckpoint record = cpu.checkpoint();
    try {
        Arm7::validate_checkpoint(record);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ARM checkpoint processor mode mismatch");
    }
    // A release resets and restarts it.
    cpu.set_running(true);
    EXPECT_EQ(cpu.mode, 0x13u);
    EXPECT_EQ(cpu.running, 1);
}

// Entering SVC or UND takes the flags from the SPSR of a mode that has one.
TEST_F(Arm7Core, SoftwareInterruptInSvcTakesFlagsFromSvcSpsr) {
    bus.put32(0x100, 0xEF000000);  // svc 0
    cpu.regs[17] = 0x80000010;     // SVC's SPSR: N set
    cpu.flag_z = 1;
    cpu.flag_c = 1;
    cpu.fetch_pc() = 0x100;
    cpu.regs[15] = 0x108;
    cpu.step();
    EXPECT_EQ(cpu.swi_count, 1u);
    EXPECT_EQ(cpu.mode, 0x13u);
    EXPECT_EQ(cpu.fetch_pc(), 0x08u);
    EXPECT_EQ(cpu.regs[14], 0x104u);
    EXPECT_EQ(cpu.regs[17], 0x60000053u) << "SPSR receives the old CPSR";
    EXPECT_EQ(cpu.flag_n, 1);
    EXPECT_EQ(cpu.flag_z, 0);
    EXPECT_EQ(cpu.flag_c, 0);
    EXPECT_EQ(cpu.irq_enabled, 0);
    EXPECT_EQ(cpu.cycle_balance, 9);
}

TEST_F(Arm7Core, UndefinedFromUserKeepsTheCpsr) {
    cpu.switch_mode(0x10, false);  // SVC SPSR is 0: CPSR 0, then mode bits
    cpu.flag_c = 1;
    bus.put32(0x200, 0xEE000000);  // coprocessor data operation
    cpu.fetch_pc() = 0x200;
    cpu.regs[15] = 0x208;
    cpu.step();
    EXPECT_EQ(cpu.undefined_count, 1u);
    EXPECT_EQ(cpu.mode, 0x1Bu);
    EXPECT_EQ(cpu.fetch_pc(), 0x04u);
    EXPECT_EQ(cpu.regs[14], 0x204u);
    EXPECT_EQ(cpu.flag_c, 1);
    EXPECT_EQ(cpu.regs[17], 0x20000010u);
    EXPECT_EQ(cpu.cycle_balance, 6);
}

TEST_F(Arm7Core, PackKeepsFBitWhileFiqEnabledAndDropsOtherBits) {
    cpu.regs[16] = 0xFFFFFFFF;
    cpu.fiq_enabled = 1;
    cpu.irq_enabled = 1;
    cpu.flag_n = cpu.flag_z = cpu.flag_c = cpu.flag_v = 0;
    cpu.pack_cpsr();
    EXPECT_EQ(cpu.regs[16], 0x53u) << "bit 6 kept from the replaced word, mode 0x13";
    cpu.regs[16] = 0;
    cpu.pack_cpsr();
    EXPECT_EQ(cpu.regs[16], 0x13u);
}

TEST_F(Arm7Core, BusAccessorsFoldAddresses) {
    bus.put32(0x1000, 0x44332211);
    EXPECT_EQ(cpu.read32(0x1001), 0x11443322u);
    EXPECT_EQ(cpu.read32(0x1002), 0x22114433u);
    EXPECT_EQ(cpu.read16(0x1003), 0x4433u) << "halfword at bit 0 cleared";
    EXPECT_EQ(cpu.read8(0x1003), 0x44u);
    EXPECT_EQ(cpu.read32(0x201000), 0x44332211u) << "2 MB repeat";
    EXPECT_EQ(cpu.fetch32(0x801000), 0x44332211u) << "fetch ignores bit 23";
    EXPECT_EQ(cpu.fetch32(0x7F001002), 0x44332211u) << "fetch is not reduced to 24 bits";
    EXPECT_TRUE(bus.accesses.empty());

    bus.register_value = 0xCAFEBABE;
    EXPECT_EQ(cpu.read32(0x801001), 0xCAFEBABEu) << "not rotated";
    EXPECT_EQ(cpu.read16(0xFF80A002), 0xCAFEBABEu);
    cpu.write8(0x00802D04, 0x1FF);
    cpu.write32(0x12FFFFFF, 7);
    const std::vector<RegisterAccess> expected = {
        {false, 0x1001, 0, 4}, {false, 0x2002, 0, 2}, {true, 0x2D04, 0xFF, 1}, {true, 0x7FFF, 7, 4}};
    EXPECT_EQ(bus.accesses, expected);

    cpu.write8(0x01200010, 0xAB);
    EXPECT_EQ(bus.ram[0x10], 0xAB);
    cpu.write32(0x2003, 0xDEADBEEF);
    EXPECT_EQ(bus.get32(0x2000), 0xDEADBEEFu) << "low address bits ignored";
}

TEST_F(Arm7Core, CheckpointRoundTrip) {
    fill_nops(0, 100);
    cpu.set_running(true);
    cpu.run(100);
    cpu.switch_mode(0x12, true);
    cpu.flag_v = 1;
    cpu.set_interrupt(1, 6);
    cpu.ack_word = 3;
    const ArmCheckpoint saved = cpu.checkpoint();
    EXPECT_NO_THROW(Arm7::validate_checkpoint(saved));

    FakeArmBus other_bus;
    Arm7 other(&other_bus);
    other.reset();
    other.instruction_count = 77;
    other.restore(saved);
    const ArmCheckpoint copy = other.checkpoint();
    EXPECT_EQ(copy.regs, saved.regs);
    EXPECT_EQ(other.mode, 0x12u);
    EXPECT_EQ(other.flag_v, 1);
    EXPECT_EQ(other.cycle_balance, saved.cycle_balance);
    EXPECT_EQ(other.interrupt_line, 1);
    EXPECT_EQ(other.interrupt_level, 6u);
    EXPECT_EQ(other.latched_level, 6u);
    EXPECT_EQ(other.ack_word, 3u);
    EXPECT_EQ(other.running, 1);
    EXPECT_EQ(other.instruction_count, 77u) << "counters are not restored";

    for (u32 m : {0x10u, 0x11u, 0x12u, 0x13u, 0x17u, 0x1Bu, 0x1Fu}) {
        ArmCheckpoint r = saved;
        r.mode = m;
        EXPECT_NO_THROW(Arm7::validate_checkpoint(r)) << m;
    }
    for (u32 m : {0x00u, 0x14u, 0x1Eu, 0x20u, 0x13000000u}) {
        ArmCheckpoint r = saved;
        r.mode = m;
        EXPECT_THROW(Arm7::validate_checkpoint(r), std::invalid_argument) << m;
    }
}

TEST_F(Arm7Core, RestoredExtremesRunWithoutFault) {
    // Records come from files; any balance and any flag byte must stay safe.
    ArmCheckpoint r = cpu.checkpoint();
    r.running = 1;
    r.cycle_balance = INT32_MIN;
    r.flag_n = 0xFF;
    r.flag_c = 2;
    cpu.restore(r);
    bus.put32(0, 0x0A000000);  // beq: condition evaluated on odd flag bytes
    bus.put32(4, 0xE321F005);  // msr cpsr_c, #5: no such mode, the core stops
    bus.put32(8, 0xE321F005);
    cpu.run(512);
    EXPECT_EQ(cpu.running, 0);
    EXPECT_LT(cpu.cycle_balance, INT32_MIN + 20);
}

}  // namespace
}  // namespace quarl::aica
