/*
 * Tests how writes to the SR and FPSCR control registers change the emulated CPU context and, for
 * FPSCR, the floating-point mode of the host. The tables start from a context in which every
 * register has its own value, write one word and compare the stored result, the register banks and
 * the side effects with a copy made before. Later tests run real float operations under the chosen
 * mode and check that the remaining MXCSR bits are left alone. The host mode is state shared with
 * whatever runs afterwards, so the tests that change it use a guarded fixture.
 */
#include "runtime/sh4/context.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstring>
#include <xmmintrin.h>

#include "tests/translated/fp_env_guard.h"

namespace quarl::sh4 {
namespace {

using quarl::test::FpEnvGuard;
using quarl::test::MXCSR_FTZ_DAZ;

// The four register sets use separate ranges, 0x100 and 0x200 upward for integers and 0 and 100
// upward for floats, so a register that is swapped wrongly or not at all cannot match by chance.
Context numbered_context() {
    Context c{};
    for (u32 i = 0; i < 16; ++i) c.r[i] = 0x100 + i;
    for (u32 i = 0; i < 8; ++i) c.r_bank[i] = 0x200 + i;
    for (int i = 0; i < 16; ++i) {
        c.fr[i] = static_cast<float>(i);
        c.xf[i] = static_cast<float>(100 + i);
    }
    // The limit is not zero, so that a write which zeroes it can be told from one which leaves it
    // alone.
    set_cycle_limit(c, 12345);
    return c;
}

TEST(ContextSr, GetSrMergesTheLiveTBit) {
    Context c{};
    c.sr = 0x700000F0;
    c.t = 1;
    EXPECT_EQ(get_sr(c), 0x700000F1u);
    // Here the stored word has T set but the live bit is 0, so merging must also clear the bit,
    // not just OR it in.
    c.sr = 0x700000F1;
    c.t = 0;
    EXPECT_EQ(get_sr(c), 0x700000F0u);
    c.t = 1;
    EXPECT_EQ(get_sr(c), 0x700000F1u);
}

TEST(ContextSr, WriteRules) {
    struct Case {
        const char* name;
        u32 old_sr;
        u32 value;
        u32 sr;
        u32 t;
        // True only where bit 29, RB, changes. Writing the same RB value again must not swap, or
        // the banks would end up exchanged.
        bool banks_swapped;
        // Expected when BL or an IMASK bit changes in either table direction shown: 0x400000F0 to
        // 0x400000E0 changes one mask bit and zeroes the limit, while changing S, Q, M, FD and MD
        // together does not.
        bool limit_zeroed;
    };
    const Case cases[] = {
        {"same value", 0x400000F0, 0x400000F0, 0x400000F0, 0, false, false},
        {"T only", 0x400000F0, 0x400000F1, 0x400000F1, 1, false, false},
        {"S Q M FD MD", 0x000000F0, 0x400083F2, 0x400083F2, 0, false, false},
        {"RB set", 0x400000F0, 0x600000F0, 0x600000F0, 0, true, false},
        {"RB cleared", 0x600000F0, 0x400000F0, 0x400000F0, 0, true, false},
        {"BL set", 0x400000F0, 0x500000F0, 0x500000F0, 0, false, true},
        {"one IMASK bit", 0x400000F0, 0x400000E0, 0x400000E0, 0, false, true},
        {"all ones", 0x00000000, 0xFFFFFFFF, 0x700083F3, 1, true, true},
        {"bits outside the mask only", 0x400000F0, 0x8F007C0C | 0x400000F0, 0x400000F0, 0, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Context c = numbered_context();
        c.sr = k.old_sr;
        const Context before = c;
        set_sr(c, k.value);
        EXPECT_EQ(c.sr, k.sr);
        EXPECT_EQ(c.t, k.t);
        EXPECT_EQ(c.cycle_limit, k.limit_zeroed ? 0u : 12345u);
        EXPECT_EQ(c.cycle_base, c.cycle_limit);  // translated code checks against the base
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(c.r[i], k.banks_swapped ? before.r_bank[i] : before.r[i]);
            EXPECT_EQ(c.r_bank[i], k.banks_swapped ? before.r[i] : before.r_bank[i]);
        }
        // Only r0 to r7 are banked, so the upper eight must stay as they are even when RB changes.
        for (int i = 8; i < 16; ++i) EXPECT_EQ(c.r[i], before.r[i]);
    }
}

TEST(ContextSr, TwoBankTogglesRestoreEveryRegister) {
    Context c = numbered_context();
    c.sr = 0x40000000;
    const Context before = c;
    set_sr(c, 0x60000000);
    // The second write has to undo the first exactly, which works only if the banks are exchanged
    // and not copied one way.
    set_sr(c, 0x40000000);
    EXPECT_EQ(std::memcmp(c.r, before.r, sizeof c.r), 0);
    EXPECT_EQ(std::memcmp(c.r_bank, before.r_bank, sizeof c.r_bank), 0);
}

class ContextFpscr : public ::testing::Test {
protected:
    // Built and destroyed anew around each test, because rounding and flush settings belong to the
    // thread and would otherwise outlast the test.
    FpEnvGuard guard_;
};

TEST_F(ContextFpscr, WriteRulesAndHostMode) {
    struct Case {
        const char* name;
        u32 old_fpscr;
        u32 value;
        u32 fpscr;
        // Follows the low two bits of the value. Both reserved settings are expected to truncate,
        // like RM 1.
        int rounding;
        unsigned ftz_daz;
        // Depends on whether bit 21, FR, changes, not on its value: 0x00200000 to 0x00280000 keeps
        // it set and must not swap.
        bool banks_swapped;
    };
    const Case cases[] = {
        {"nearest, no DN", 0x00040001, 0x00000000, 0x00000000, FE_TONEAREST, 0, false},
        {"RM 1", 0, 0x00000001, 0x00000001, FE_TOWARDZERO, 0, false},
        {"RM 2 reserved", 0, 0x00000002, 0x00000002, FE_TOWARDZERO, 0, false},
        {"RM 3 reserved", 0, 0x00000003, 0x00000003, FE_TOWARDZERO, 0, false},
        {"DN", 0, 0x00040000, 0x00040000, FE_TONEAREST, MXCSR_FTZ_DAZ, false},
        {"reset value", 0, 0x00040001, 0x00040001, FE_TOWARDZERO, MXCSR_FTZ_DAZ, false},
        {"bits above 21 cleared", 0, 0xFFC40001, 0x00040001, FE_TOWARDZERO, MXCSR_FTZ_DAZ, false},
        {"FR set swaps", 0, 0x00200000, 0x00200000, FE_TONEAREST, 0, true},
        {"FR kept", 0x00200000, 0x00280000, 0x00280000, FE_TONEAREST, 0, false},
        {"FR cleared swaps", 0x00200000, 0x00000000, 0x00000000, FE_TONEAREST, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Context c = numbered_context();
        c.fpscr = k.old_fpscr;
        // Start from the opposite host mode so every case shows a change.
        apply_fpscr_host_mode(k.rounding == FE_TONEAREST ? 0x0101 : 0x0000);
        const Context before = c;
        set_fpscr(c, k.value);
        EXPECT_EQ(c.fpscr, k.fpscr);
        EXPECT_EQ(std::fegetround(), k.rounding);
        EXPECT_EQ(_mm_getcsr() & MXCSR_FTZ_DAZ, k.ftz_daz);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(c.fr[i], k.banks_swapped ? before.xf[i] : before.fr[i]);
            EXPECT_EQ(c.xf[i], k.banks_swapped ? before.fr[i] : before.xf[i]);
        }
    }
}

TEST_F(ContextFpscr, HostModeChangesRealArithmetic) {
    // Volatile makes the operations run under the current host mode instead of being folded at
    // compile time. This integer needs 31 bits and a float holds 24, so the rounding mode decides
    // between 2^31 and 2^31 - 128.
    volatile s32 big = 0x7FFFFFFF;
    volatile float denormal = std::bit_cast<float>(0x00000001u);
    volatile float zero = 0.0f;
    volatile float scale = 0x1p100f;
    Context c{};

    set_fpscr(c, 0x00000000);
    EXPECT_EQ(std::bit_cast<u32>(static_cast<float>(big)), 0x4F000000u);  // rounds up to 2^31
    EXPECT_EQ(std::bit_cast<u32>(denormal + zero), 0x00000001u);
    // The product is 2^-149 times 2^100, or 2^-49, a normal number. If it is zero under DN, the
    // operand was read as zero, since there is no denormal result to flush.
    EXPECT_NE(std::bit_cast<u32>(denormal * scale), 0u);

    set_fpscr(c, 0x00000001);
    EXPECT_EQ(std::bit_cast<u32>(static_cast<float>(big)), 0x4EFFFFFFu);  // truncates
    volatile float one = 1.0f, three = 3.0f;
    EXPECT_EQ(std::bit_cast<u32>(one / three), 0x3EAAAAAAu);  // nearest would give ...AB

    set_fpscr(c, 0x00040000);
    EXPECT_EQ(std::bit_cast<u32>(denormal + zero), 0x00000000u);  // denormal operand read as zero
    EXPECT_EQ(std::bit_cast<u32>(denormal * scale), 0x00000000u);
    // The smallest normal number: both factors are normal and only the product, 2^-127, is
    // denormal, so this isolates the flushing of results.
    volatile float tiny = 0x1p-126f;
    EXPECT_EQ(std::bit_cast<u32>(tiny * 0.5f), 0x00000000u);  // denormal result flushed

    set_fpscr(c, 0x00000000);
    // With DN off again the denormal result must come back, which shows that the write also clears
    // the flush bits.
    EXPECT_EQ(std::bit_cast<u32>(tiny * 0.5f), 0x00400000u);
}

TEST_F(ContextFpscr, HostModeTouchesOnlyRoundingAndFlushBits) {
    // Exception masks and sticky flags are not the guest's business.
    _mm_setcsr((_mm_getcsr() & ~0x3Fu) | 0x1u);  // leave a sticky invalid flag behind
    const unsigned before = _mm_getcsr();
    constexpr unsigned touched = MXCSR_FTZ_DAZ | 0x6000u;  // plus the rounding field
    for (u16 flags : {0x0000, 0x0001, 0x0100, 0x0101}) {
        apply_fpscr_host_mode(flags);
        // Outside the touched bits the register must be unchanged, including the sticky flag set
        // above, for each combination of the two flag bits.
        EXPECT_EQ(_mm_getcsr() & ~touched, before & ~touched) << flags;
    }
}

}  // namespace
}  // namespace quarl::sh4
