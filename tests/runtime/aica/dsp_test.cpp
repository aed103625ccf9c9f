// The effect DSP: ring-buffer number format, micro-programs, ring position
// and the register view of its work registers.
#include <gtest/gtest.h>

#include <random>

#include "tests/runtime/aica/mixer_rig.h"

namespace quarl::aica::test {
namespace {

TEST(DspFormat, EveryWordRoundTrips) {
    for (u32 w = 0; w < 0x10000; ++w) {
        const u32 e = (w >> 11) & 0xF;
        const u32 expected = e > 12 ? (w & ~0x7800u) | (12u << 11) : w;
        ASSERT_EQ(dsp_value_to_word(dsp_word_to_value(w)), expected) << std::hex << w;
    }
    EXPECT_EQ(dsp_value_to_word(0), 12u << 11);
    EXPECT_EQ(dsp_word_to_value(12u << 11), 0);
    EXPECT_EQ(dsp_word_to_value(0), 0x400000);  // an unwritten ring does not read as silence

    std::mt19937 gen(3);
    for (int i = 0; i < 100000; ++i) {
        const s32 x = static_cast<s32>(gen() << 8) >> 8;  // 24-bit
        const s32 back = dsp_word_to_value(dsp_value_to_word(x));
        ASSERT_LE(back, x);
        ASSERT_LT(x - back, 1 << 11) << x;
    }
}

// Writes step i of the program.
void put_step(MixerRig& rig, u32 i, u32 w0, u32 w1, u32 w2, u32 w3) {
    rig.write(0x3400 + 16 * i + 0, w0);
    rig.write(0x3400 + 16 * i + 4, w1);
    rig.write(0x3400 + 16 * i + 8, w2);
    rig.write(0x3400 + 16 * i + 12, w3);
}

constexpr u32 kEwt = 0x1000, kShift3 = 0x30, kMrd = 0x2000, kMwt = 0x4000, kTable = 0x8000;

TEST(DspProgram, RunsUpToTheLastNonZeroStep) {
    MixerRig rig;
    Mixer& m = rig.m();
    m.temp[1] = 0x123456;  // t(0) on the first run (ring position 1)
    put_step(rig, 5, 0, 0, kEwt | kShift3, 0);
    m.run_dsp();
    EXPECT_EQ(m.dsp_length, 6);
    EXPECT_FALSE(m.dsp_idle);
    // Steps 0-4 only carried t(0) into ACC; step 5 stored it.
    EXPECT_EQ(rig.reg(0x4580), 0x1234u);
    EXPECT_EQ(m.mdec_ct, 0x8000);
    m.run_dsp();
    EXPECT_EQ(m.mdec_ct, 0x7FFF);
}

TEST(DspProgram, ProgramIsDecodedOnlyAfterAWriteEvenOfTheSameValue) {
    MixerRig rig;
    Mixer& m = rig.m();
    put_step(rig, 0, 0, 0, kEwt | kShift3, 0);
    m.run_dsp();
    ASSERT_EQ(m.dsp_length, 1);
    rig.store(0x3400 + 16 * 9 + 8, kEwt, 2);  // behind the decoder's back
    m.run_dsp();
    EXPECT_EQ(m.dsp_length, 1);
    rig.write(0x3400 + 8, kEwt | kShift3);  // same value as before
    EXPECT_TRUE(m.dsp_dirty);
    m.run_dsp();
    EXPECT_EQ(m.dsp_length, 10);
    // All zero again: idle, and the ring position stops.
    put_step(rig, 0, 0, 0, 0, 0);
    put_step(rig, 9, 0, 0, 0, 0);
    const s32 ct = m.mdec_ct;
    m.run_dsp();
    EXPECT_TRUE(m.dsp_idle);
    EXPECT_EQ(m.mdec_ct, ct);
}

TEST(DspProgram, ShiftModesSaturateOrDouble) {
    struct Case {
        u32 shift;
        s32 acc, shifted;
    } cases[] = {
        {0, 0x01000000, 0x7FFFFF},   {1, 0x01000000, 0x7FFFFF},   {2, 0x01000000, 0x02000000},
        {3, 0x01000000, 0x01000000}, {0, -0x01000000, -0x800000}, {1, 0x300000, 0x600000},
    };
    for (const Case& k : cases) {
        MixerRig rig;
        Mixer& m = rig.m();
        m.temp[1] = k.acc;
        // Step 0 is zero (ACC = t(0)); step 1 writes SHIFTED to TEMP 5.
        put_step(rig, 1, 0x100 | (5 << 1), 0, k.shift << 4, 0);
        m.run_dsp();
        EXPECT_EQ(m.temp[6], k.shifted) << k.shift << " " << k.acc;
    }
}

TEST(DspProgram, RingReadsOnlyAtOddStepsAndReachMemsTwoStepsLater) {
    MixerRig rig;
    Mixer& m = rig.m();
    rig.write(0x3200, 0x10);  // MADRS 0
    rig.ram[0x20] = 0x34;
    rig.ram[0x21] = 0x12;
    m.mems[3] = 77;
    m.mems[4] = 77;
    put_step(rig, 3, 0, 0, kMrd | kTable, 0);    // odd: read
    put_step(rig, 5, 0, 0x40 | (3 << 1), 0, 0);  // IWT MEMS 3
    put_step(rig, 6, 0, 0, kMrd | kTable, 0);    // even: not performed
    put_step(rig, 8, 0, 0x40 | (4 << 1), 0, 0);  // IWT MEMS 4
    m.run_dsp();
    EXPECT_EQ(m.mems[3], dsp_word_to_value(0x1234));
    EXPECT_EQ(m.mems[4], 0);
}

TEST(DspProgram, RingWritesAddressing) {
    struct Case {
        u32 w3;  // MASA, ADREB, NXADR
        bool table;
        u32 byte;
    } cases[] = {
        {0, true, 2 * 4},
        {0x80, true, 2 * 5},                 // NXADR
        {0, false, 2 * ((4 + 1) & 0x7FFF)},  // ring position 1 on the first run
        {1 << 9, true, 2 * 9},               // MASA 1
    };
    for (const Case& k : cases) {
        MixerRig rig;
        Mixer& m = rig.m();
        rig.write(0x3200, 4);
        rig.write(0x3204, 9);
        std::fill(rig.ram.begin(), rig.ram.begin() + 64, 0xEE);
        // Step 1 writes SHIFTED (ACC of step 0: t(0) = 0) to the ring.
        put_step(rig, 1, 0, 0, kMwt | (k.table ? kTable : 0), k.w3);
        m.run_dsp();
        EXPECT_EQ(rig.ram[k.byte] | (rig.ram[k.byte + 1] << 8), 12u << 11) << k.w3 << k.table;
    }
}

TEST(DspProgram, InputsCoefficientAndMultiply) {
    MixerRig rig;
    Mixer& m = rig.m();
    m.mixs[2] = 1000;
    rig.write(0x3000 + 4 * 0, 0x4000);  // COEF 0 = 0.5 (>> 3 gives 0x800)
    // Step 0: X = INPUTS (MIXS 2 << 4), Y = COEF, B = 0: ACC = X * 0x800 >> 12.
    put_step(rig, 0, 0, 0x8000 | (1 << 13) | ((32 + 2) << 7), 0x2, 0);
    // Step 1: store the accumulator (SHIFT 3) to EFREG 1.
    put_step(rig, 1, 0, 0, kEwt | (1 << 8) | kShift3 | 0x2, 0);
    m.run_dsp();
    EXPECT_EQ(rig.reg(0x4584), static_cast<u32>((16000 / 2) >> 8));
}

TEST(DspRing, SizeAndBase) {
    MixerRig rig;
    EXPECT_EQ(rig.m().ring_mask, 0x7FFFu);
    rig.write(0x2804, (3 << 13) | 0xFFF);
    EXPECT_EQ(rig.m().ring_mask, 0xFFFFu);
    EXPECT_EQ(rig.m().ring_base, 0x1FF800u);
    rig.write(0x2804, 1);
    EXPECT_EQ(rig.m().ring_mask, 0x1FFFu);
    EXPECT_EQ(rig.m().ring_base, 0x800u);
}

TEST(DspRegisterView, TempMemsMixs) {
    MixerRig rig;
    Mixer& m = rig.m();
    struct Write {
        u32 off, value, size;
    };
    struct Case {
        std::vector<Write> writes;
        s32* target;
        s32 expected;
    } cases[] = {
        {{{0x4000, 0x12, 2}, {0x4004, 0x3456, 2}}, &m.temp[0], 0x345612},
        {{{0x4004, 0x8000, 2}}, &m.temp[0], static_cast<s32>(0xFF800000u)},
        {{{0x4005, 0x80, 1}}, &m.temp[0], static_cast<s32>(0xFF800000u)},
        {{{0x4004, 0x1234, 2}, {0x4004, 0xAB, 1}}, &m.temp[0], 0x12AB00},
        {{{0x4000, 0x12, 2}, {0x4001, 0xFF, 1}}, &m.temp[0], 0x12},  // odd low byte ignored
        {{{0x4408, 0x7F, 2}, {0x440C, 0x0001, 2}}, &m.mems[1], 0x17F},
        {{{0x4500, 0x1F, 2}, {0x4504, 0x8001, 2}}, &m.mixs[0], static_cast<s32>(0xFFF8001Fu)},
        {{{0x4505, 0x01, 1}}, &m.mixs[0], 0x1000},
        {{{0x4504, 0x02, 1}}, &m.mixs[0], 0x20},
    };
    for (const Case& k : cases) {
        *k.target = 0;
        for (const Write& w : k.writes) rig.write(w.off, w.value, w.size);
        EXPECT_EQ(*k.target, k.expected) << std::hex << k.writes[0].off;
    }
    EXPECT_EQ(m.dsp_work_writes, 14u);

    m.temp[0] = 0xABCDEF;
    EXPECT_EQ(rig.read(0x4000), 0xEFu);
    EXPECT_EQ(rig.read(0x4004), 0xABCDu);
    EXPECT_EQ(rig.read(0x4005, 1), 0xABu);
    EXPECT_EQ(rig.read(0x4004, 1), 0xCDu);
    EXPECT_EQ(rig.read(0x4002), 0u);
    m.mixs[3] = 0xFFFFF;
    EXPECT_EQ(rig.read(0x4518), 0xFu);
    EXPECT_EQ(rig.read(0x451C), 0xFFFFu);
}

}  // namespace
}  // namespace quarl::aica::test
