// Operand shifter and data-processing instructions.
#include "tests/runtime/aica/arm7_cpu_fixture.h"

namespace quarl::aica {
namespace {

using Arm7Alu = test::CpuFixture;
// Loaded into r0 before each table case, so a compare or test instruction that wrongly wrote its
// result would be seen.
constexpr u32 kUntouched = 0xDEADBEEF;

// Flags are packed with N in bit 3, Z in bit 2, C in bit 1 and V in bit 0, so 0b0110 means Z and
// C. After a subtraction C means no borrow: 5 - 5 gives 0b0110, while 3 - 5 gives 0xFFFFFFFE with
// C clear, 0b1000.
struct AluCase {
    const char* name;
    u32 word;
    u32 r1, r2, r3;
    u32 nzcv_in;
    u32 r0;  // kUntouched when nothing is written
    u32 nzcv_out;
};

// r0 = r1 OP operand(r2, r3).
const AluCase kAluCases[] = {
    {"adds carry out", 0xE0910002, 0xFFFFFFFF, 1, 0, 0b0000, 0, 0b0110},
    {"adds overflow", 0xE0910002, 0x7FFFFFFF, 1, 0, 0b0000, 0x80000000, 0b1001},
    {"adcs carry in", 0xE0B10002, 0xFFFFFFFF, 0, 0, 0b0010, 0, 0b0110},
    {"subs equal", 0xE0510002, 5, 5, 0, 0b0000, 0, 0b0110},
    {"subs borrow", 0xE0510002, 3, 5, 0, 0b0000, 0xFFFFFFFE, 0b1000},
    {"subs overflow", 0xE0510002, 0x80000000, 1, 0, 0b0000, 0x7FFFFFFF, 0b0011},
    {"sbcs C clear", 0xE0D10002, 5, 5, 0, 0b0000, 0xFFFFFFFF, 0b1000},
    {"sbcs C set", 0xE0D10002, 5, 5, 0, 0b0010, 0, 0b0110},
    {"rsbs", 0xE0710002, 1, 0, 0, 0b0000, 0xFFFFFFFF, 0b1000},
    {"rscs C clear", 0xE0F10002, 1, 3, 0, 0b0000, 1, 0b0010},
    {"ands keeps C and V", 0xE0110002, 0xF0, 0x0F, 0, 0b0011, 0, 0b0111},
    {"eors", 0xE0310002, 0x80000000, 1, 0, 0b0001, 0x80000001, 0b1001},
    {"add without S", 0xE0810002, 0xFFFFFFFF, 1, 0, 0b0101, 0, 0b0101},
    {"cmp equal", 0xE1510002, 7, 7, 0, 0b0000, kUntouched, 0b0110},
    {"cmp 0, 1", 0xE1510002, 0, 1, 0, 0b0000, kUntouched, 0b1000},
    {"cmp min, 1", 0xE1510002, 0x80000000, 1, 0, 0b0000, kUntouched, 0b0011},
    {"cmp max, -1", 0xE1510002, 0x7FFFFFFF, 0xFFFFFFFF, 0, 0b0000, kUntouched, 0b1001},
    {"cmn -1, 1", 0xE1710002, 0xFFFFFFFF, 1, 0, 0b0000, kUntouched, 0b0110},
    {"cmn max, 1", 0xE1710002, 0x7FFFFFFF, 1, 0, 0b0000, kUntouched, 0b1001},
    {"cmn min, min", 0xE1710002, 0x80000000, 0x80000000, 0, 0b0000, kUntouched, 0b0111},
    {"cmn 0, 0", 0xE1710002, 0, 0, 0, 0b0000, kUntouched, 0b0100},
    {"tst rotated imm sets C", 0xE3110102, 0, 0, 0, 0b0001, kUntouched, 0b0111},
    {"teq self", 0xE1310001, 0x80000000, 0, 0, 0b1000, kUntouched, 0b0100},
    {"orr", 0xE1810002, 0xF0, 0x0F, 0, 0b0000, 0xFF, 0b0000},
    {"bics", 0xE1D10002, 0xFF, 0x0F, 0, 0b0000, 0xF0, 0b0000},
    {"movs lsl #1", 0xE1B00082, 0, 0x80000000, 0, 0b0001, 0, 0b0111},
    {"movs lsl #0 keeps C", 0xE1B00002, 0, 0x80000000, 0, 0b0010, 0x80000000, 0b1010},
    {"mvns #0 keeps C, V", 0xE3F00000, 0, 0, 0, 0b0011, 0xFFFFFFFF, 0b1011},
    {"movs #imm rot 0 keeps C", 0xE3B00005, 0, 0, 0, 0b0010, 5, 0b0010},
    {"movs #0xFF000000", 0xE3B004FF, 0, 0, 0, 0b0000, 0xFF000000, 0b1010},
    {"movs lsr #32", 0xE1B00022, 0, 0x80000001, 0, 0b0000, 0, 0b0110},
    {"movs asr #32", 0xE1B00042, 0, 0x80000000, 0, 0b0000, 0xFFFFFFFF, 0b1010},
    {"movs rrx", 0xE1B00062, 0, 1, 0, 0b0010, 0x80000000, 0b1010},
    {"movs ror #4", 0xE1B00262, 0, 0x80000001, 0, 0b0000, 0x18000000, 0b0000},
    {"movs lsl r 0x100", 0xE1B00312, 0, 0x80000001, 0x100, 0b0000, 0x80000001, 0b1000},
    {"movs lsr r 0x100", 0xE1B00332, 0, 0x80000001, 0x100, 0b0010, 0x80000001, 0b1010},
    {"movs asr r 0x100", 0xE1B00352, 0, 3, 0x100, 0b0010, 3, 0b0010},
    {"movs ror r 0x100", 0xE1B00372, 0, 3, 0x100, 0b0000, 3, 0b0000},
    {"movs lsl r 0x120", 0xE1B00312, 0, 3, 0x120, 0b0000, 0, 0b0110},
    {"movs lsl r 31", 0xE1B00312, 0, 3, 31, 0b0000, 0x80000000, 0b1010},
    {"movs lsl r 33", 0xE1B00312, 0, 3, 33, 0b0010, 0, 0b0100},
    {"movs lsr r 32", 0xE1B00332, 0, 0x80000000, 32, 0b0000, 0, 0b0110},
    {"movs lsr r 33", 0xE1B00332, 0, 0x80000000, 33, 0b0010, 0, 0b0100},
    {"movs lsr r 1", 0xE1B00332, 0, 3, 1, 0b0000, 1, 0b0010},
    {"movs asr r 255", 0xE1B00352, 0, 0x80000000, 255, 0b0000, 0xFFFFFFFF, 0b1010},
    {"movs asr r 4", 0xE1B00352, 0, 0x80000018, 4, 0b0000, 0xF8000001, 0b1010},
    {"movs ror r 32", 0xE1B00372, 0, 0x80000001, 32, 0b0000, 0x80000001, 0b1010},
    {"movs ror r 64", 0xE1B00372, 0, 0x00000001, 64, 0b0010, 1, 0b0000},
    {"movs ror r 36", 0xE1B00372, 0, 0x80000001, 36, 0b0010, 0x18000000, 0b0000},
    {"sub lsl r 33 drops", 0xE0410312, 10, 3, 33, 0b0000, 10, 0b0000},
};

// Shifts by register use the low byte of r3. An amount of 0x100 is therefore 0 and keeps both
// value and C, while 0x120 is 32: lsl of 3 gives 0 and C takes bit 0, so 0b0110. A ror by 36 turns
// by 4 places, and a ror by 64 keeps the value but loads C from bit 31. In the immediate forms, an
// encoded amount of 0 means 32 for lsr and asr, and rrx for ror.
TEST_F(Arm7Alu, OperationsFlagsAndShifterForms) {
    for (const AluCase& c : kAluCases) {
        // Has to precede the set-up, since reset overwrites the registers and clears the flags.
        cpu.reset();
        cpu.regs[0] = kUntouched;
        cpu.regs[1] = c.r1;
        cpu.regs[2] = c.r2;
        cpu.regs[3] = c.r3;
        // The incoming flags matter twice: adcs, sbcs, rscs and rrx consume C, and logical
        // operations must hand V through, and C too when the shifter produces no carry.
        set_nzcv(c.nzcv_in);
        exec(c.word);
        EXPECT_EQ(cpu.regs[0], c.r0) << c.name;
        EXPECT_EQ(nzcv(), c.nzcv_out) << c.name;
        // The instruction runs at 0x100 when no address is given, so no case here may disturb the
        // plain step to the next word.
        EXPECT_EQ(cpu.fetch_pc(), 0x104u) << c.name;
    }
}

TEST_F(Arm7Alu, ReadsOfR15) {
    // With an immediate shift R15 reads as the instruction's address + 8.
    exec(0xE1A0000F, 0x200);  // mov r0, pc
    EXPECT_EQ(cpu.regs[0], 0x208u);
    cpu.regs[1] = 0;
    // A shift amount held in a register costs one cycle more, 7 instead of 6, and R15 then reads
    // as the address + 12.
    EXPECT_EQ(exec(0xE1A0011F, 0x200), 7);  // mov r0, pc, lsl r1
    EXPECT_EQ(cpu.regs[0], 0x20Cu);
    cpu.regs[1] = 1;
    // Both operands see the later value: 0x20C + (0x20C << 1) = 0x624, three times 0x20C.
    EXPECT_EQ(exec(0xE08F011F, 0x200), 7);  // add r0, pc, pc, lsl r1
    EXPECT_EQ(cpu.regs[0], 0x20Cu * 3);
    cpu.regs[0] = 21;
    // The destination is also both sources, so they have to be read before the result is stored.
    exec(0xE0800000);  // add r0, r0, r0
    EXPECT_EQ(cpu.regs[0], 42u);
    // Rs = R15 shifts by the low byte of the address + 8.
    cpu.regs[2] = 1;
    // 0x1F0 + 8 = 0x1F8, whose low byte is 248; any lsl of 32 or more leaves 0.
    exec(0xE1A00F12, 0x1F0);  // mov r0, r2, lsl pc: amount 0xF8
    EXPECT_EQ(cpu.regs[0], 0u);
}

TEST_F(Arm7Alu, WritesOfR15) {
    // add pc, pc, #2 at A continues at A + 8, at the base cost.
    EXPECT_EQ(exec(0xE28FF002, 0x300), 6);
    // The sum is 0x300 + 8 + 2 = 0x30A, and the low two bits are dropped to reach a word address.
    EXPECT_EQ(cpu.fetch_pc(), 0x308u);
    // mov pc, lr without S keeps mode and flags.
    cpu.regs[14] = 0x1002;
    // A pattern with set and clear flags, so that either kind of change would show.
    set_nzcv(0b1010);
    EXPECT_EQ(exec(0xE1A0F00E), 6);
    EXPECT_EQ(cpu.fetch_pc(), 0x1000u);
    EXPECT_EQ(cpu.mode, 0x13u);
    EXPECT_EQ(nzcv(), 0b1010u);
}

// A data-processing instruction with S and R15 as destination restores the CPSR from the SPSR, and
// the compare forms do so too when their rd field is 15.
TEST_F(Arm7Alu, ExceptionReturns) {
    struct Case {
        const char* name;
        u32 word;
        u32 address;
        u32 fetch_pc;
        s32 cycles;
    };
    // With lr at 0x2006, subs gives 0x2002 and continues at 0x2000, and movs continues at 0x2004.
    // The teq rows write no result, yet continue at the address + 8, or + 12 with a register
    // shift, which also adds a cycle.
    const Case cases[] = {
        {"subs pc, lr, #4", 0xE25EF004, 0x100, 0x2000, 7},
        {"movs pc, lr", 0xE1B0F00E, 0x100, 0x2004, 7},
        {"teq with rd 15 skips a word", 0xE131F001, 0x100, 0x108, 7},
        {"teq lsl r3 with rd 15 skips two", 0xE131F311, 0x100, 0x10C, 8},
    };
    for (const Case& c : cases) {
        cpu.reset();
        enter(0x12, 0x90000010);  // IRQ mode; SPSR: USR with N and V
        // Written after entering IRQ mode, so these are that mode's own r13 and r14.
        cpu.regs[13] = 0x1313;
        cpu.regs[14] = 0x2006;
        cpu.regs[1] = 5;
        cpu.regs[3] = 0;
        // The exact opposite of the SPSR's N and V, so stale flags cannot pass for restored ones;
        // the results of the four instructions would not give 0b1001 either.
        set_nzcv(0b0110);
        EXPECT_EQ(exec(c.word, c.address), c.cycles) << c.name;
        EXPECT_EQ(cpu.fetch_pc(), c.fetch_pc) << c.name;
        EXPECT_EQ(cpu.mode, 0x10u) << c.name;
        EXPECT_EQ(nzcv(), 0b1001u) << c.name << ": flags come from the SPSR";
        // Bit 7 of the SPSR value 0x90000010 is clear, which enables IRQs again.
        EXPECT_EQ(cpu.irq_enabled, 1) << c.name;
        // Position 18 holds IRQ mode's r13 while another mode is live.
        EXPECT_EQ(cpu.regs[18], 0x1313u) << c.name << ": IRQ stack banked out";
    }
    // A return to a mode value that names no mode stops the core.
    cpu.reset();
    // Comes before enter because releasing a held core resets it, which would undo the IRQ mode
    // and its SPSR.
    cpu.set_running(true);
    enter(0x12, 0x15);
    cpu.regs[14] = 0x400;
    exec(0xE1B0F00E);
    // The mode and the return address are still taken over; only execution ends, until a release
    // resets the core.
    EXPECT_EQ(cpu.running, 0);
    EXPECT_EQ(cpu.mode, 0x15u);
    EXPECT_EQ(cpu.fetch_pc(), 0x400u);
}

}  // namespace
}  // namespace quarl::aica
