// Multiplies, swaps, status-register transfers, single and block transfers.
#include "tests/runtime/aica/arm7_cpu_fixture.h"

namespace quarl::aica {
namespace {

using Arm7Mul = test::CpuFixture;
using Arm7Psr = test::CpuFixture;
using Arm7Ldst = test::CpuFixture;
using Arm7Block = test::CpuFixture;

TEST_F(Arm7Mul, ResultsAndFlags) {
    struct Case {
        const char* name;
        u32 word;
        u32 r0, r1, r2, r3;  // inputs
        u32 nzcv_in;
        u32 out0, out1;
        u32 nzcv_out;
    };
    const Case cases[] = {
        {"mul", 0xE0000291, 0, 7, 6, 0, 0, 42, 7, 0},
        {"muls zero keeps C V", 0xE0100291, 9, 7, 0, 0, 0b1011, 0, 7, 0b0111},
        {"mla", 0xE0203291, 0, 0xFFFFFFFF, 2, 5, 0, 3, 0xFFFFFFFF, 0},
        {"umulls", 0xE0910392, 0, 0, 0x10000, 0x10000, 0b0110, 0, 1, 0b0010},
        {"smulls -1 * 1", 0xE0D10392, 0, 0, 0xFFFFFFFF, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0b1000},
        {"umull max", 0xE0810392, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, 0xFFFFFFFE, 0},
        {"smull min", 0xE0C10392, 0, 0, 0x80000000, 0x80000000, 0, 0, 0x40000000, 0},
        {"umlal", 0xE0A10392, 0xFFFFFFFF, 0, 1, 1, 0, 0, 1, 0},
        {"smlal", 0xE0E10392, 1, 0, 0xFFFFFFFF, 2, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0},
        {"mul rd = rm", 0xE0000190, 6, 7, 0, 0, 0, 42, 7, 0},
    };
    for (const Case& c : cases) {
        cpu.reset();
        cpu.regs[0] = c.r0;
        cpu.regs[1] = c.r1;
        cpu.regs[2] = c.r2;
        cpu.regs[3] = c.r3;
        set_nzcv(c.nzcv_in);
        exec(c.word);
        EXPECT_EQ(cpu.regs[0], c.out0) << c.name;
        EXPECT_EQ(cpu.regs[1], c.out1) << c.name;
        EXPECT_EQ(nzcv(), c.nzcv_out) << c.name;
    }
}

TEST_F(Arm7Mul, SharedHalvesAndR15Destination) {
    // umlal r1, r1, r2, r3: the accumulator is r1:r1; r1 ends with the high word.
    cpu.regs[1] = 0x80000000;
    cpu.regs[2] = 0;
    cpu.regs[3] = 0;
    exec(0xE0A11392);
    EXPECT_EQ(cpu.regs[1], 0x80000000u);
    cpu.regs[1] = 0xFFFFFFFF;
    cpu.regs[2] = 1;
    cpu.regs[3] = 1;
    exec(0xE0A11392);  // 0xFFFFFFFF_FFFFFFFF + 1 = 0
    EXPECT_EQ(cpu.regs[1], 0u);
    // mul pc, r1, r2 continues with the next word.
    exec(0xE00F0291);
    EXPECT_EQ(cpu.fetch_pc(), 0x104u);
}

TEST_F(Arm7Mul, Swaps) {
    bus.put32(0x1000, 0x44332211);
    cpu.regs[1] = 0xAABBCCDD;
    cpu.regs[2] = 0x1002;
    exec(0xE1020091);  // swp r0, r1, [r2]
    EXPECT_EQ(cpu.regs[0], 0x22114433u) << "rotated by 16";
    EXPECT_EQ(bus.get32(0x1000), 0xAABBCCDDu) << "stored unrotated into the aligned word";

    exec(0xE1420091);  // swpb r0, r1, [r2]
    EXPECT_EQ(cpu.regs[0], 0xBBu);
    EXPECT_EQ(bus.get32(0x1000), 0xAADDCCDDu);

    cpu.regs[2] = 0x1000;
    cpu.regs[1] = 5;
    exec(0xE1022091);  // swp r2, r1, [r2]
    EXPECT_EQ(cpu.regs[2], 0xAADDCCDDu);
    EXPECT_EQ(bus.get32(0x1000), 5u);

    // In the register window: a read, then a write of the same size.
    cpu.regs[2] = 0x800010;
    bus.register_value = 0x77;
    exec(0xE1420091);
    const std::vector<test::RegisterAccess> expected = {{false, 0x10, 0, 1}, {true, 0x10, 5, 1}};
    EXPECT_EQ(bus.accesses, expected);
    EXPECT_EQ(cpu.regs[0], 0x77u);
}

TEST_F(Arm7Psr, MoveFromAndToStatusRegisters) {
    // SVC: msr cpsr_c, #0x1F enters SYS with I and F clear.
    exec(0xE321F01F);
    EXPECT_EQ(cpu.mode, 0x1Fu);
    EXPECT_EQ(cpu.irq_enabled, 1);
    EXPECT_EQ(cpu.fiq_enabled, 1);
    exec(0xE10F0000);  // mrs r0, cpsr
    EXPECT_EQ(cpu.regs[0], 0x1Fu);

    // Bits outside the packed ones are dropped at the next read.
    cpu.regs[1] = 0x0FFFFF3F;
    exec(0xE12FF001);  // msr cpsr_fsxc, r1: mode 0x1F, T and bits 27:8 set
    exec(0xE10F0000);
    EXPECT_EQ(cpu.regs[0], 0x0000001Fu);

    // USR ignores c, x and s; f writes the flags.
    cpu.reset();
    exec(0xE321F010);  // to USR
    ASSERT_EQ(cpu.mode, 0x10u);
    set_nzcv(0b1111);
    cpu.regs[1] = 0x000000D3;
    exec(0xE129F001);  // msr cpsr_fc, r1
    EXPECT_EQ(cpu.mode, 0x10u);
    EXPECT_EQ(nzcv(), 0u);
    EXPECT_EQ(cpu.irq_enabled, 1);
    exec(0xE328F20F);  // msr cpsr_f, #0xF0000000
    EXPECT_EQ(nzcv(), 0b1111u);
    cpu.regs[17] = 0x12345678;
    exec(0xE16FF001);  // msr spsr_fsxc, r1: nothing in USR
    EXPECT_EQ(cpu.regs[17], 0x12345678u);
    exec(0xE14F0000);  // mrs r0, spsr: the slot as it stands
    EXPECT_EQ(cpu.regs[0], 0x12345678u);

    // SVC: mode bits 0x00 become USR (bit 4 forced), 0x05 stops the core.
    cpu.reset();
    cpu.set_running(true);
    exec(0xE321F000);
    EXPECT_EQ(cpu.mode, 0x10u);
    cpu.reset();
    cpu.set_running(true);
    exec(0xE321F005);
    EXPECT_EQ(cpu.running, 0);
    EXPECT_EQ(cpu.mode, 0x15u);
    EXPECT_EQ(cpu.regs[16], 0x15u) << "the word still receives the value";

    // IRQ: the chosen SPSR bytes are written and read back whole.
    cpu.reset();
    enter(0x12, 0);
    cpu.regs[1] = 0xA1B2C3D4;
    exec(0xE169F001);  // msr spsr_fc, r1
    EXPECT_EQ(cpu.regs[17], 0xA10000D4u);
    exec(0xE14FF000);  // mrs pc, spsr: no branch
    EXPECT_EQ(cpu.fetch_pc(), 0x104u);
}

TEST_F(Arm7Psr, ClearingFWithALatchedInterruptMakesFiqPending) {
    cpu.set_interrupt(1, 2);
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 0u);
    exec(0xE321F013);  // msr cpsr_c, #0x13
    EXPECT_EQ(cpu.regs[arm_reg::kFiqPending], 1u);
}

TEST_F(Arm7Ldst, LoadsAndStores) {
    bus.put32(0x1000, 0x44332211);
    bus.put32(0x1004, 0x88776655);
    struct Case {
        const char* name;
        u32 word;
        u32 r1, r2;
        u32 out0, out1;
    };
    // r0 = Rd, r1 = base, r2 = offset register.
    const Case cases[] = {
        {"ldr unaligned rotates", 0xE5910000, 0x1001, 0, 0x11443322, 0x1001},
        {"ldrb", 0xE5D10000, 0x1001, 0, 0x22, 0x1001},
        {"ldr pre writeback", 0xE5B10004, 0x1000, 0, 0x88776655, 0x1004},
        {"ldr post", 0xE4910004, 0x1000, 0, 0x44332211, 0x1004},
        {"ldrt as post", 0xE4B10004, 0x1000, 0, 0x44332211, 0x1004},
        {"ldr lsr #0 offset 0", 0xE7910022, 0x1000, 0xFFFFFFFF, 0x44332211, 0x1000},
        {"ldr asr #0 is -1", 0xE7910042, 0x1001, 0x80000000, 0x44332211, 0x1001},
        {"ldr down lsl #2", 0xE7110102, 0x1008, 1, 0x88776655, 0x1008},
        {"ldrsb", 0xE1D100D3, 0x1004, 0, 0xFFFFFF88, 0x1004},
        {"ldrsh odd", 0xE1D100F3, 0x1004, 0, 0xFFFF8877, 0x1004},
        {"ldrsb -255 offset", 0xE1510FDF, 0x1102, 0, 0x44, 0x1102},
        {"ldrsh post register", 0xE09100F2, 0x1000, 4, 0x2211, 0x1004},
        {"ldrsb pre writeback", 0xE1F100D1, 0x1006, 0, 0xFFFFFF88, 0x1007},
    };
    for (const Case& c : cases) {
        cpu.reset();
        cpu.regs[1] = c.r1;
        cpu.regs[2] = c.r2;
        EXPECT_EQ(exec(c.word), 10) << c.name;
        EXPECT_EQ(cpu.regs[0], c.out0) << c.name;
        EXPECT_EQ(cpu.regs[1], c.out1) << c.name;
    }
}

TEST_F(Arm7Ldst, RrxOffsetUsesTheCarry) {
    bus.put32(0x1000, 0x11111111);
    cpu.regs[1] = 0x1000 - 0x80000001;
    cpu.regs[2] = 2;
    cpu.flag_c = 1;
    exec(0xE7910062);  // ldr r0, [r1, r2, rrx]: offset 0x80000001
    EXPECT_EQ(cpu.regs[0], 0x11111111u);
}

TEST_F(Arm7Ldst, StoresAndWriteBackOrder) {
    cpu.regs[1] = 0x1000;
    EXPECT_EQ(exec(0xE581F000, 0x200), 9);  // str pc, [r1]
    EXPECT_EQ(bus.get32(0x1000), 0x208u);

    cpu.regs[1] = 0x1003;
    cpu.regs[0] = 0xCAFEF00D;
    exec(0xE5810000);  // str r0, [r1]: unaligned stores the aligned word
    EXPECT_EQ(bus.get32(0x1000), 0xCAFEF00Du);

    cpu.regs[1] = 0x1000;
    exec(0xE5A11004);  // str r1, [r1, #4]!: stores the new base
    EXPECT_EQ(bus.get32(0x1004), 0x1004u);
    EXPECT_EQ(cpu.regs[1], 0x1004u);

    cpu.regs[1] = 0x1000;
    exec(0xE4811004);  // str r1, [r1], #4: stores the old base
    EXPECT_EQ(bus.get32(0x1000), 0x1000u);
    EXPECT_EQ(cpu.regs[1], 0x1004u);

    cpu.regs[1] = 0x1000;
    exec(0xE4A11008);  // strt r1, [r1], #8
    EXPECT_EQ(bus.get32(0x1000), 0x1000u);
    EXPECT_EQ(cpu.regs[1], 0x1008u);

    cpu.regs[0] = 0x1FF;
    cpu.regs[1] = 0x1000;
    exec(0xE5C10002);  // strb r0, [r1, #2]
    EXPECT_EQ(bus.get32(0x1000), 0x00FF1000u);

    // Loads with Rd = Rn keep the loaded value.
    bus.put32(0x1000, 0x5555);
    cpu.regs[1] = 0x1000;
    exec(0xE5B11000);  // ldr r1, [r1, #0]!
    EXPECT_EQ(cpu.regs[1], 0x5555u);
    cpu.regs[1] = 0x1000;
    exec(0xE4911004);  // ldr r1, [r1], #4
    EXPECT_EQ(cpu.regs[1], 0x5555u);
}

TEST_F(Arm7Ldst, LoadsIntoR15) {
    bus.put32(0x1000, 0x00003003);
    cpu.regs[1] = 0x1000;
    EXPECT_EQ(exec(0xE591F000), 12);  // ldr pc, [r1]
    EXPECT_EQ(cpu.fetch_pc(), 0x3000u);
    EXPECT_EQ(exec(0xE5D1F000), 10);  // ldrb pc, [r1]: no branch
    EXPECT_EQ(cpu.fetch_pc(), 0x104u);
    EXPECT_EQ(exec(0xE1D1F0D0), 10);  // ldrsb pc, [r1]: no branch
    EXPECT_EQ(cpu.fetch_pc(), 0x104u);
    // LDRT with an immediate offset leaves the word in R15 and goes on.
    EXPECT_EQ(exec(0xE4B1F000), 10);  // ldrt pc, [r1], #0
    EXPECT_EQ(cpu.fetch_pc(), 0x104u);
    // LDRT with a register offset branches like LDR.
    cpu.regs[2] = 0;
    EXPECT_EQ(exec(0xE6B1F002), 12);  // ldrt pc, [r1], r2
    EXPECT_EQ(cpu.fetch_pc(), 0x3000u);
    // A write-back into R15 redirects nothing.
    cpu.regs[0] = 0;
    exec(0xE5BF0000, 0x100);  // ldr r0, [pc, #0]!
    EXPECT_EQ(cpu.fetch_pc(), 0x104u);
}

TEST_F(Arm7Block, StoresAndLoads) {
    cpu.regs[0] = 0xA0;
    cpu.regs[1] = 0xA1;
    cpu.regs[14] = 0xAE;
    cpu.regs[13] = 0x1000;
    EXPECT_EQ(exec(0xE92D4003), 14);  // stmdb sp!, {r0, r1, lr}
    EXPECT_EQ(bus.get32(0xFF4), 0xA0u);
    EXPECT_EQ(bus.get32(0xFF8), 0xA1u);
    EXPECT_EQ(bus.get32(0xFFC), 0xAEu);
    EXPECT_EQ(cpu.regs[13], 0xFF4u);

    bus.put32(0xFFC, 0x2003);
    cpu.regs[0] = cpu.regs[1] = 0;
    EXPECT_EQ(exec(0xE8BD8003), 15);  // ldmia sp!, {r0, r1, pc}
    EXPECT_EQ(cpu.regs[0], 0xA0u);
    EXPECT_EQ(cpu.regs[1], 0xA1u);
    EXPECT_EQ(cpu.regs[13], 0x1000u);
    EXPECT_EQ(cpu.fetch_pc(), 0x2000u);
    EXPECT_EQ(cpu.mode, 0x13u);

    // Addressing modes: the lowest register always at the lowest address.
    struct Case {
        const char* name;
        u32 word;
        u32 first;
        u32 base_after;
    };
    const Case cases[] = {
        {"stmda!", 0xE8210006, 0x1FFC, 0x1FF8},
        {"stmia!", 0xE8A10006, 0x2000, 0x2008},
        {"stmdb!", 0xE9210006, 0x1FF8, 0x1FF8},
        {"stmib!", 0xE9A10006, 0x2004, 0x2008},
    };
    for (const Case& c : cases) {
        cpu.regs[1] = 0x2000;
        cpu.regs[2] = 0x22;
        bus.put32(c.first, 0);
        bus.put32(c.first + 4, 0);
        exec(c.word);  // {r1, r2}: r1 is the base and the lowest, so the old base is stored
        EXPECT_EQ(bus.get32(c.first), 0x2000u) << c.name;
        EXPECT_EQ(bus.get32(c.first + 4), 0x22u) << c.name;
        EXPECT_EQ(cpu.regs[1], c.base_after) << c.name;
    }

    cpu.regs[0] = 0x100;
    exec(0xE8A00003);  // stmia r0!, {r0, r1}
    EXPECT_EQ(bus.get32(0x100), 0x100u);
    cpu.regs[1] = 0x100;
    exec(0xE8A10003);  // stmia r1!, {r0, r1}: r1 not lowest, new base stored
    EXPECT_EQ(bus.get32(0x104), 0x108u);

    bus.put32(0x600, 0x7777);
    cpu.regs[0] = 0x600;
    exec(0xE8B00003);  // ldmia r0!, {r0, r1}
    EXPECT_EQ(cpu.regs[0], 0x7777u);

    cpu.regs[0] = 0x300;
    exec(0xE8808000, 0x200);  // stmia r0, {pc}
    EXPECT_EQ(bus.get32(0x300), 0x20Cu);

    cpu.regs[2] = 0x1002;
    cpu.regs[3] = 0x33;
    exec(0xE8A20008);  // stmia r2!, {r3}: unaligned base
    EXPECT_EQ(bus.get32(0x1000), 0x33u);
    EXPECT_EQ(cpu.regs[2], 0x1006u);

    // Empty lists cost 8 and change nothing, with or without write-back.
    cpu.regs[0] = 0x400;
    bus.put32(0x400, 0x99);
    EXPECT_EQ(exec(0xE8A00000), 8);
    EXPECT_EQ(exec(0xE8B00000), 8);
    EXPECT_EQ(cpu.regs[0], 0x400u);
    EXPECT_EQ(bus.get32(0x400), 0x99u);

    // Rn = R15 reads the address + 8; its write-back redirects nothing.
    exec(0xE8AF0001, 0x500);  // stmia pc!, {r0}
    EXPECT_EQ(bus.get32(0x508), 0x400u);
    EXPECT_EQ(cpu.fetch_pc(), 0x504u);
}

TEST_F(Arm7Block, UserBankAndExceptionReturnInFiq) {
    // Give USR and the other modes distinct R8-R14, then enter FIQ.
    for (u32 i = 8; i < 15; ++i) cpu.regs[i] = 0x100 + i;
    cpu.switch_mode(0x10, false);
    cpu.regs[13] = 0x5D;
    cpu.regs[14] = 0x5E;
    cpu.switch_mode(0x11, true);
    for (u32 i = 8; i < 15; ++i) cpu.regs[i] = 0xF00 + i;
    cpu.regs[13] = 0x2000;

    exec(0xE94D7F00);  // stmdb sp, {r8-lr}^
    for (u32 i = 8; i < 13; ++i) EXPECT_EQ(bus.get32(0x2000 - 28 + 4 * (i - 8)), 0x100 + i) << i;
    EXPECT_EQ(bus.get32(0x2000 - 8), 0x5Du);
    EXPECT_EQ(bus.get32(0x2000 - 4), 0x5Eu);
    EXPECT_EQ(cpu.regs[13], 0x2000u);

    // ldmia sp!, {r0-r7, pc}^: returns to USR with the CPSR from FIQ's SPSR.
    cpu.regs[17] = 0x80000010;
    for (u32 i = 0; i < 8; ++i) bus.put32(0x2000 + 4 * i, 0x70 + i);
    bus.put32(0x2020, 0x3001);
    EXPECT_EQ(exec(0xE8FD80FF), 6 + 2 + 16 + 3);
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(cpu.regs[i], 0x70 + i);
    EXPECT_EQ(cpu.mode, 0x10u);
    EXPECT_EQ(cpu.flag_n, 1);
    EXPECT_EQ(cpu.fetch_pc(), 0x3000u);
    EXPECT_EQ(cpu.regs[42], 0x2024u) << "FIQ R13 advanced in its bank";
    EXPECT_EQ(cpu.regs[8], 0x108u);
    EXPECT_EQ(cpu.regs[13], 0x5Du);
}

TEST_F(Arm7Block, UserBankLoadInSvc) {
    bus.put32(0x1000, 0xABC);
    cpu.regs[0] = 0x1000;
    cpu.regs[13] = 0x5555;
    exec(0xE8D00002);  // ldmia r0, {r1}^
    EXPECT_EQ(cpu.regs[1], 0xABCu);
    exec(0xE8D02000);  // ldmia r0, {sp}^
    EXPECT_EQ(cpu.regs[26], 0xABCu);
    EXPECT_EQ(cpu.regs[13], 0x5555u);
    cpu.regs[13] = 0x1000;
    bus.put32(0x1000, 0x77);
    exec(0xE8ED4000);  // stmia sp!, {lr}^ : user R14 stored, SVC R13 written back
    EXPECT_EQ(bus.get32(0x1000), cpu.regs[27]);
    EXPECT_EQ(cpu.regs[13], 0x1004u);
}

}  // namespace
}  // namespace quarl::aica
