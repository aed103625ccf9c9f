// Decode map, conditions, cycle costs, branches and undefined encodings.
#include <functional>

#include "tests/runtime/aica/arm7_cpu_fixture.h"

namespace quarl::aica {
namespace {

using Arm7Decode = test::CpuFixture;

// The class map: which decode indexes are undefined instructions.
bool map_says_undefined(u32 cls, u32 lo) {
    // cls is bits 27-20 of the word and lo is bits 7-4, so bx lr (0xE12FFF1E) has cls 0x12 and lo
    // 1. The checks on lo come first because multiplies, swaps and halfword transfers share these
    // classes with data processing.
    if (cls < 0x20) {
        // With lo 9, classes 0x00-0x03 are mul and mla, 0x08-0x0F the long multiplies, 0x10 and
        // 0x14 swp and swpb. The other 18 classes are undefined.
        if (lo == 9) return !(cls <= 0x03 || (cls >= 0x08 && cls <= 0x0F) || cls == 0x10 || cls == 0x14);
        if (lo == 11) return true;
        if (lo == 13 || lo == 15) return (cls & 1) == 0;
        // These are the compare opcodes with the S bit clear. Just lo 0 remains defined, as mrs
        // and msr, which is why bx counts as undefined.
        if (cls == 0x10 || cls == 0x12 || cls == 0x14 || cls == 0x16) return lo != 0;
        return false;
    }
    if (cls < 0x40) return cls == 0x30 || cls == 0x34;
    if (cls < 0x60) return false;
    // The low bit of lo is bit 4 of the word. When it is set, a register-offset load or store
    // becomes an undefined encoding.
    if (cls < 0x80) return (lo & 1) != 0;
    if (cls < 0xC0) return false;
    return cls < 0xF0;
}

TEST_F(Arm7Decode, EveryIndexReachesTheClassOfTheMap) {
    u32 undefined = 0;
    for (u32 index = 0; index < 4096; ++index) {
        const u32 cls = index >> 4, lo = index & 15;
        // A fresh bus and core for each index keep stores, mode changes and the undefined count of
        // one word from reaching the next.
        test::FakeArmBus b;
        Arm7 core(&b);
        core.reset();
        for (u32 r = 0; r < 15; ++r) core.regs[r] = 0x1000 + 0x40 * r;
        // The condition is always, and the register fields hold four different numbers: 1, 2, 3
        // and 4 from the highest field down. None of them is r15, so an operand field cannot turn
        // the word into a jump.
        const u32 word = 0xE0000000u | (cls << 20) | (1u << 16) | (2u << 12) | (3u << 8) | (lo << 4) | 4u;
        b.put32(0x100, word);
        core.fetch_pc() = 0x100;
        core.regs[15] = 0x108;
        core.step();
        const bool expect = map_says_undefined(cls, lo);
        undefined += expect;
        ASSERT_EQ(core.undefined_count, expect ? 1u : 0u) << std::hex << "index 0x" << index;
        if (expect) {
            EXPECT_EQ(core.mode, 0x1Bu);
            EXPECT_EQ(core.regs[14], 0x104u);
            EXPECT_EQ(core.fetch_pc(), 0x04u);
            EXPECT_EQ(core.irq_enabled, 0);
        }
    }
    // The total guards the map itself: 126 below class 0x20 (18 for lo 9, 32 for lo 11, 32 for lo
    // 13 and 15, 44 compares without S), 32 for classes 0x30 and 0x34, 256 for bit 4 in 0x60-0x7F,
    // and 768 for 0xC0-0xEF.
    EXPECT_EQ(undefined, 1182u);
}

TEST_F(Arm7Decode, NamedEncodings) {
    struct Case {
        const char* name;
        u32 word;
        bool undefined;
    };
    const Case cases[] = {
        {"bx lr", 0xE12FFF1E, true},
        {"ldrh", 0xE1D000B0, true},
        {"strh", 0xE1C000B0, true},
        {"ldrsb", 0xE1D000D0, false},
        {"ldrsh", 0xE1D000F0, false},
        {"cdp", 0xEE000000, true},
        {"ldc", 0xED900000, true},
        {"ldr reg, bit 4", 0xE7900010, true},
        {"index 0x049", 0xE0400090, true},
        {"index 0x119", 0xE1100090, true},
        {"index 0x121", 0xE1200010, true},
        {"index 0x101", 0xE1000010, true},
        {"index 0x300", 0xE3000000, true},
        {"swp", 0xE1020091, false},
        {"msr cpsr_c, #0x13", 0xE321F013, false},
    };
    for (const Case& c : cases) {
        cpu.reset();
        // Comparing against the count taken after reset makes the check independent of whether
        // reset clears it.
        const u64 before = cpu.undefined_count;
        exec(c.word);
        EXPECT_EQ(cpu.undefined_count - before, c.undefined ? 1u : 0u) << c.name;
    }
}

TEST_F(Arm7Decode, ConditionsFailAtTheBaseCost) {
    // A failed condition skips whatever the word encodes, undefined ones too.
    set_nzcv(0b0100);                // Z
    EXPECT_EQ(exec(0x1E000000), 6);  // cdp with NE
    EXPECT_EQ(cpu.undefined_count, 0u);
    EXPECT_EQ(cpu.fetch_pc(), 0x104u);
    // If taken, this branch would go to 0x100 + 8 + 0x40 = 0x148, so a fetch address of 0x104
    // proves the skip.
    EXPECT_EQ(exec(0xFA000010), 6);  // NV: skipped, even a branch
    EXPECT_EQ(cpu.fetch_pc(), 0x104u);
    EXPECT_EQ(exec(0xFF000000), 6);  // NV swi
    EXPECT_EQ(cpu.swi_count, 0u);

    struct Case {
        u32 cond, nzcv;
        bool pass;
    };
    const Case cases[] = {
        {0x0, 0b0100, true},  {0x1, 0b0100, false}, {0x2, 0b0010, true},  {0x3, 0b0010, false}, {0x4, 0b1000, true},
        {0x5, 0b1000, false}, {0x6, 0b0001, true},  {0x7, 0b0001, false}, {0x8, 0b0010, true},  {0x8, 0b0110, false},
        {0x9, 0b0110, true},  {0x9, 0b0000, true},  {0x9, 0b0010, false}, {0xA, 0b1001, true},  {0xA, 0b1000, false},
        {0xB, 0b0001, true},  {0xC, 0b0000, true},  {0xC, 0b0100, false}, {0xC, 0b1000, false}, {0xD, 0b0100, true},
        {0xD, 0b1001, false}, {0xE, 0b0000, true},  {0xF, 0b1111, false}, {0xF, 0b0000, false},
    };
    for (const Case& c : cases) {
        // Clearing r0 keeps the 1 written by an earlier passing case from hiding a failed
        // condition.
        cpu.regs[0] = 0;
        set_nzcv(c.nzcv);
        exec((c.cond << 28) | 0x03A00001);  // movCC r0, #1
        EXPECT_EQ(cpu.regs[0], c.pass ? 1u : 0u) << "cond " << c.cond << " nzcv " << c.nzcv;
    }
}

TEST_F(Arm7Decode, CycleCosts) {
    struct Case {
        const char* name;
        u32 word;
        std::function<void(Arm7&)> setup;
        s32 cycles;
    };
    auto rs = [](u32 reg, u32 v) { return [=](Arm7& c) { c.regs[reg] = v; }; };
    auto none = [](Arm7&) {};
    // The multiply rows fit 7 cycles plus one for each significant byte of Rs, plus one more to
    // accumulate: 0x100 costs 7 + 2 = 9. Leading ones are dropped like leading zeros except in
    // umull, so -1 costs 8 for smull but 11 for umull. Block stores fit 8 + 2n for n registers,
    // and loads that include pc fit 9 + 2n.
    const Case cases[] = {
        {"mov", 0xE1A00001, none, 6},
        {"mov lsl reg", 0xE1A00311, none, 7},
        {"movs pc, lr", 0xE1B0F00E, [](Arm7& c) { c.regs[17] = 0x13; }, 7},
        {"movs pc, lr, lsl r3", 0xE1B0F31E, [](Arm7& c) { c.regs[17] = 0x13; }, 8},
        {"mov pc, lr", 0xE1A0F00E, none, 6},
        {"mul 0xFF", 0xE0000291, rs(2, 0xFF), 8},
        {"mul 0x100", 0xE0000291, rs(2, 0x100), 9},
        {"mul 0xFFFFFF", 0xE0000291, rs(2, 0xFFFFFF), 10},
        {"mul 0x1000000", 0xE0000291, rs(2, 0x1000000), 11},
        {"mul 0xFFFFFF00", 0xE0000291, rs(2, 0xFFFFFF00), 8},
        {"mul 0xFFFFFF80", 0xE0000291, rs(2, 0xFFFFFF80), 8},
        {"mul 0x80000000", 0xE0000291, rs(2, 0x80000000), 11},
        {"muls 0", 0xE0100291, rs(2, 0), 8},
        {"mla 0", 0xE0203291, rs(2, 0), 9},
        {"umull -1", 0xE0810392, rs(3, 0xFFFFFFFF), 11},
        {"umull 0xFFFFFF80", 0xE0810392, rs(3, 0xFFFFFF80), 11},
        {"smull -1", 0xE0C10392, rs(3, 0xFFFFFFFF), 8},
        {"umlal 0", 0xE0A10392, rs(3, 0), 9},
        {"smlal 0x10000", 0xE0E10392, rs(3, 0x10000), 11},
        {"swp", 0xE1020091, none, 6},
        {"mrs", 0xE10F0000, none, 6},
        {"msr", 0xE321F013, none, 6},
        {"ldr", 0xE5910000, none, 10},
        {"ldrb", 0xE5D10000, none, 10},
        {"ldr pc", 0xE591F000, none, 12},
        {"ldrb pc", 0xE5D1F000, none, 10},
        {"str", 0xE5810000, none, 9},
        {"ldrsb", 0xE1D100D0, none, 10},
        {"ldrsh", 0xE1D100F0, none, 10},
        {"push r0, r1, lr", 0xE92D4003, rs(13, 0x1000), 14},
        {"pop r0, r1, pc", 0xE8BD8003, rs(13, 0x1000), 15},
        {"stm four", 0xE880000F, none, 16},
        {"ldm r0, pc", 0xE8908001, none, 13},
        {"stm pc", 0xE8808000, none, 10},
        {"empty list", 0xE8A00000, none, 8},
        {"b", 0xEAFFFFFE, none, 9},
        {"bl", 0xEBFFFFFE, none, 9},
        {"svc", 0xEF000000, none, 9},
        {"undefined", 0xE12FFF1E, none, 6},
    };
    for (const Case& c : cases) {
        cpu.reset();
        for (u32 r = 0; r < 15; ++r) cpu.regs[r] = 0x1000 + 0x40 * r;
        // The setup runs after the general register fill so that its values win, and before exec,
        // which sets only r15 and the fetch address.
        c.setup(cpu);
        EXPECT_EQ(exec(c.word), c.cycles) << c.name;
    }
}

TEST_F(Arm7Decode, Branches) {
    // b . at 0x100: offset field 0xFFFFFE lands on itself.
    exec(0xEAFFFFFE);
    EXPECT_EQ(cpu.fetch_pc(), 0x100u);
    cpu.regs[14] = 0;
    exec(0xEBFFFFFE);
    EXPECT_EQ(cpu.fetch_pc(), 0x100u);
    EXPECT_EQ(cpu.regs[14], 0x104u);
    // The largest forward branch leaves sound RAM's range; the fetch folds it.
    exec(0xEA7FFFFF);
    // The field 0x7FFFFF gives 0x1FFFFFC bytes, and 0x108 + 0x1FFFFFC = 0x2000104.
    EXPECT_EQ(cpu.fetch_pc(), 0x2000104u);
    bus.put32(0x104, 0xE3A05007);  // mov r5, #7
    // Stepping by hand keeps the high fetch address, which exec would replace. The word placed at
    // 0x104 must be the one fetched, while the program counter itself stays unfolded.
    cpu.regs[15] = cpu.fetch_pc() + 8;
    cpu.step();
    EXPECT_EQ(cpu.regs[5], 7u);
    EXPECT_EQ(cpu.fetch_pc(), 0x2000108u);
    // Backwards by more than the position.
    exec(0xEA800000, 0x100);
    // The field 0x800000 sign-extends to -0x2000000 bytes, so the unsigned result wraps to
    // 0xFE000108.
    EXPECT_EQ(cpu.fetch_pc(), 0x100u + 8 - 0x2000000u);
}

}  // namespace
}  // namespace quarl::aica
