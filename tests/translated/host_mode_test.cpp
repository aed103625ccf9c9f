// Applying the host floating-point mode skips its slow writes only when the
// thread's live state already matches; a mode set behind its back (one of
// the two control registers, or one of the two denormal bits) is repaired.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <xmmintrin.h>

#include "runtime/sh4/context.h"
#include "tests/translated/fp_env_guard.h"
#include "translated/ops_fp.h"

namespace quarl::sh4 {
namespace {

constexpr unsigned MXCSR_RC = 0x6000u;

void set_x87_rounding(bool toward_zero) {
    unsigned short cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    cw = static_cast<unsigned short>((cw & ~0x0C00u) | (toward_zero ? 0x0C00u : 0u));
    __asm__ volatile("fldcw %0" : : "m"(cw));
}

TEST(HostMode, RepairsWhicheverPartWasChangedElsewhere) {
    struct Case {
        const char* name;
        int round;            // set through fesetround first
        unsigned csr_set;     // then these MXCSR bits set ...
        unsigned csr_clear;   // ... and these cleared
        int x87_toward_zero;  // then the x87 rounding alone (-1: leave)
        u16 flags;            // the mode applied
    } cases[] = {
        {"MXCSR already toward zero, x87 not", FE_TONEAREST, MXCSR_RC, 0, -1, 0x0001},
        {"x87 already toward zero, MXCSR not", FE_TOWARDZERO, 0, MXCSR_RC, -1, 0x0001},
        {"MXCSR nearest, x87 left toward zero", FE_TONEAREST, 0, 0, 1, 0x0000},
        {"only flush to zero set", FE_TOWARDZERO, 0x8000u, 0x0040u, -1, 0x0101},
        {"only denormals are zero set", FE_TONEAREST, 0x0040u, 0x8000u, -1, 0x0100},
        {"flush bits left on", FE_TONEAREST, test::MXCSR_FTZ_DAZ, 0, -1, 0x0000},
        {"everything already matches", FE_TOWARDZERO, test::MXCSR_FTZ_DAZ, 0, -1, 0x0101},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        test::FpEnvGuard guard;
        std::fesetround(k.round);
        _mm_setcsr((_mm_getcsr() | k.csr_set) & ~k.csr_clear);
        if (k.x87_toward_zero >= 0) set_x87_rounding(k.x87_toward_zero != 0);
        const unsigned other = _mm_getcsr() & ~(MXCSR_RC | test::MXCSR_FTZ_DAZ);
        apply_fpscr_host_mode(k.flags);
        const bool rz = (k.flags & 0xFFu) != 0;
        EXPECT_EQ(std::fegetround(), rz ? FE_TOWARDZERO : FE_TONEAREST);  // the x87 word
        EXPECT_EQ(_mm_getcsr() & MXCSR_RC, rz ? MXCSR_RC : 0u);
        EXPECT_EQ(_mm_getcsr() & test::MXCSR_FTZ_DAZ, (k.flags >> 8) != 0 ? test::MXCSR_FTZ_DAZ : 0u);
        EXPECT_EQ(_mm_getcsr() & ~(MXCSR_RC | test::MXCSR_FTZ_DAZ), other);
    }
}

// The real effect after a skipped write: a repeated FPSCR write keeps
// rounding toward zero in single-precision SSE arithmetic.
TEST(HostMode, RepeatedFpscrWritesKeepTheMode) {
    test::FpEnvGuard guard;
    Context c{};
    set_fpscr(c, 0x00000001u);
    set_fpscr(c, 0x00080001u);  // PR changes, the host mode does not
    volatile float one = 1.0f, tiny = 0x1p-30f;
    EXPECT_EQ(one + tiny, 1.0f);
    volatile float three = 3.0f;
    EXPECT_EQ(float_bits(one / three), 0x3EAAAAAAu);  // nearest would give ...AB
    set_fpscr(c, 0x00080000u);
    EXPECT_EQ(float_bits(one / three), 0x3EAAAAABu);
}

// FMAC rounds once, whichever path fmac takes on this host, and under the
// host rounding mode.
TEST(HostMode, FmacRoundsOnceUnderTheHostMode) {
    test::FpEnvGuard guard;
    volatile float x = 1.0f + 0x1p-12f, y = 1.0f - 0x1p-12f, z = -1.0f;
    apply_fpscr_host_mode(0x0000);
    EXPECT_EQ(fmac(x, y, z), -0x1p-24f);  // exact: a separate multiply would round to 0
    EXPECT_EQ(fmac(x, y, z), std::fma(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)));
    volatile float a = 1.0f, b = 1.0f + 0x1p-23f, d = 0x1p-25f;
    EXPECT_EQ(float_bits(fmac(a, b, d)), 0x3F800001u);  // nearest rounds down to b
    apply_fpscr_host_mode(0x0001);
    EXPECT_EQ(float_bits(fmac(a, b, d)), 0x3F800001u);
    volatile float e = 0x1p-25f * 3.0f;
    EXPECT_EQ(float_bits(fmac(a, b, e)), 0x3F800001u);  // toward zero truncates 1 + 1.75 ulp
    apply_fpscr_host_mode(0x0000);
    EXPECT_EQ(float_bits(fmac(a, b, e)), 0x3F800002u);  // nearest rounds it up
}

}  // namespace
}  // namespace quarl::sh4
