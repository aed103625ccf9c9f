/*
 * Checks the integer operations directly, by comparing their results and flags with values worked
 * out in advance. Operands go in as plain numbers, while state that outlives one operation sits in
 * a Context: T in its own field, Q, M and S as bits of sr, and products in mach and macl. Some
 * operations return the result for the caller to store and leave only flags behind, so the
 * division helper has to thread registers and T through its steps in order.
 */
#include "translated/ops_int.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/sh4/hooks.h"
#include "tests/test_memory.h"

namespace quarl::sh4 {
namespace {

Context fresh() {
    Context c;
    std::memset(&c, 0, sizeof c);
    return c;
}

// The result is 1 when some byte equals the byte at the same position: 0x42 matches in the first
// pair, while the reversed word holds the same bytes but none in place.
TEST(OpsInt, CmpStr) {
    EXPECT_EQ(op_cmp_str(0x41424344u, 0x00420000u), 1u);
    EXPECT_EQ(op_cmp_str(0x41424344u, 0x44434241u), 0u);
    EXPECT_EQ(op_cmp_str(0x12345678u, 0x00000078u), 1u);
    EXPECT_EQ(op_cmp_str(0x12345678u, 0x12000000u), 1u);
}

// A negative amount shifts right by 32 minus its low five bits, so -1 (low bits 31) shifts by 1
// and -31 (low bits 1) by 31. When those bits are zero, the whole value is shifted out, leaving
// the sign fill for shad and 0 for shld.
TEST(OpsInt, DynamicShifts) {
    struct Case {
        u32 value, amount, shad, shld;
    };
    const Case cases[] = {
        {0x80000010u, 0, 0x80000010u, 0x80000010u},
        {0x80000010u, 32, 0x80000010u, 0x80000010u},  // only the low five bits count
        {0x80000010u, 33, 0x00000020u, 0x00000020u},
        {0x80000010u, static_cast<u32>(-32), 0xFFFFFFFFu, 0u},
        {0x40000010u, static_cast<u32>(-32), 0u, 0u},
        {0x80000010u, static_cast<u32>(-1), 0xC0000008u, 0x40000008u},
        {0x80000010u, static_cast<u32>(-31), 0xFFFFFFFFu, 1u},
        {0x80000010u, static_cast<u32>(-33), 0xC0000008u, 0x40000008u},  // low five bits 31: right by 1
        {0x80000010u, static_cast<u32>(-64), 0xFFFFFFFFu, 0u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(op_shad(c.value, c.amount), c.shad) << std::hex << c.value << " " << c.amount;
        EXPECT_EQ(op_shld(c.value, c.amount), c.shld) << std::hex << c.value << " " << c.amount;
    }
}

TEST(OpsInt, NegcAndOverflowForms) {
    struct Case {
        u32 rm, t, result, t_after;
    };
    const Case cases[] = {
        {0, 0, 0, 0},           {0, 1, 0xFFFFFFFFu, 1},           {1, 0, 0xFFFFFFFFu, 1},
        {1, 1, 0xFFFFFFFEu, 1}, {0x80000000u, 0, 0x80000000u, 1},
    };
    for (const Case& c : cases) {
        Context ctx = fresh();
        // T is both the borrow taken in and the borrow given back: rm 1 with T 1 gives 0 - 1 - 1 =
        // 0xFFFFFFFE and T 1.
        ctx.t = c.t;
        EXPECT_EQ(op_negc(ctx, c.rm), c.result);
        EXPECT_EQ(ctx.t, c.t_after);
    }
    Context ctx = fresh();
    EXPECT_EQ(op_addv(ctx, 0x7FFFFFFFu, 1), 0x80000000u);
    EXPECT_EQ(ctx.t, 1u);
    // T reports signed overflow, not carry: -1 + 1 carries out of bit 31 but fits, so T is 0.
    EXPECT_EQ(op_addv(ctx, 0xFFFFFFFFu, 1), 0u);
    EXPECT_EQ(ctx.t, 0u);
    EXPECT_EQ(op_subv(ctx, 0x80000000u, 1), 0x7FFFFFFFu);
    EXPECT_EQ(ctx.t, 1u);
    EXPECT_EQ(op_subv(ctx, 5, 5), 0u);
    EXPECT_EQ(ctx.t, 0u);
}

// The division step sequence the title's code uses: DIV0U, then 32 rounds
// of ROTCL on the dividend and DIV1 on the partial remainder, a final ROTCL.
void unsigned_divide(Context& c, u32 dividend, u32 divisor) {
    c.r[1] = dividend;
    c.r[0] = divisor;
    c.r[2] = 0;
    // Needed on a reused Context, since an earlier division can leave Q set.
    c.sr &= ~(SR_Q | SR_M);
    c.t = 0;
    auto rotcl = [&](u32& r) {
        const u32 v = r;
        r = (v << 1) | c.t;
        c.t = v >> 31;
    };
    // T links the two steps: rotcl moves the next dividend bit into T for op_div1, which leaves a
    // quotient bit there for the following rotcl to pick up.
    for (int k = 0; k < 32; ++k) {
        rotcl(c.r[1]);
        c.r[2] = op_div1(c, c.r[2], c.r[0]);
    }
    // The last quotient bit is still in T after the loop; this moves it into bit 0.
    rotcl(c.r[1]);
}

TEST(OpsInt, DivisionSteps) {
    Context c = fresh();
    unsigned_divide(c, 100, 7);
    EXPECT_EQ(c.r[1], 14u);
    // The remainder is left uncorrected: 100 - 14 * 7 = 2, but the last step subtracted 7 once too
    // often, giving -5.
    EXPECT_EQ(c.r[2], 0xFFFFFFFBu);
    EXPECT_EQ(c.sr & SR_Q, SR_Q);
    EXPECT_EQ(c.t, 0u);
    unsigned_divide(c, 0xFFFFFFFFu, 3);
    EXPECT_EQ(c.r[1], 0x55555555u);
    EXPECT_EQ(c.r[2], 0u);
    for (u32 a : {0u, 1u, 99u, 0x7FFFFFFFu, 0x80000000u, 0xDEADBEEFu})
        for (u32 b : {1u, 2u, 3u, 10u, 0x10000u, 0x7FFFFFFFu}) {
            unsigned_divide(c, a, b);
            EXPECT_EQ(c.r[1], a / b) << a << "/" << b;
        }
}

TEST(OpsInt, Div0sTouchesOnlyQMT) {
    Context c = fresh();
    c.sr = SR_RB | SR_BL | 0xF0u;
    c.r[0] = 11;
    c.r_bank[0] = 22;
    set_cycle_limit(c, 1234);
    // Q takes the sign of the first operand, M that of the second, and T is their exclusive or:
    // here 1, 0 and 1.
    op_div0s(c, 0x80000000u, 1);
    EXPECT_EQ(c.sr, SR_RB | SR_BL | 0xF0u | SR_Q);
    EXPECT_EQ(c.t, 1u);
    EXPECT_EQ(c.r[0], 11u);
    EXPECT_EQ(c.r_bank[0], 22u);
    EXPECT_EQ(c.cycle_limit, 1234u);
    op_div0s(c, 0x80000000u, 0x80000000u);
    EXPECT_EQ(c.sr & (SR_Q | SR_M), SR_Q | SR_M);
    EXPECT_EQ(c.t, 0u);
}

TEST(OpsInt, Multiplies) {
    Context c = fresh();
    op_dmulu(c, 0xFFFFFFFFu, 0xFFFFFFFFu);
    EXPECT_EQ(c.mach, 0xFFFFFFFEu);
    EXPECT_EQ(c.macl, 1u);
}

// With S set the sum saturates to 32 bits in MACL, and an overflow also sets bit 0 of MACH:
// 0x7FFFFFF0 + 0x40 * 0x40 stops at 0x7FFFFFFF. With S clear the sum carries into MACH as a 64-bit
// value.
TEST(OpsInt, MacW) {
    struct Case {
        bool s;
        u32 mach, macl, a, b, mach_after, macl_after;
    };
    const Case cases[] = {
        {true, 0x12340000u, 0x7FFFFFF0u, 0x40, 0x40, 0x12340001u, 0x7FFFFFFFu},
        {true, 0x00000000u, 0x80000010u, static_cast<u32>(-0x40), 0x40, 0x00000001u, 0x80000000u},
        {true, 0xABCD0000u, 0x00000010u, 2, 3, 0xABCD0000u, 0x00000016u},  // in range: MACH untouched
        {false, 0x00000000u, 0xFFFFFFFFu, 1, 1, 0x00000001u, 0x00000000u},
        {false, 0x00000000u, 0x00000000u, 0xFFFF, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},  // only the low 16 bits, signed
        {false, 0x00000001u, 0x00000000u, 0x10002, 0x10003, 0x00000001u, 6},
    };
    for (const Case& k : cases) {
        Context c = fresh();
        c.sr = k.s ? SR_S : 0;
        c.mach = k.mach;
        c.macl = k.macl;
        op_mac_w(c, k.a, k.b);
        EXPECT_EQ(c.mach, k.mach_after) << std::hex << k.macl;
        EXPECT_EQ(c.macl, k.macl_after) << std::hex << k.macl;
    }
}

// With S set the sum is held within signed 48 bits, from 0xFFFF8000:00000000 to
// 0x00007FFF:FFFFFFFF.
TEST(OpsInt, MacL) {
    struct Case {
        bool s;
        u32 mach, macl, a, b, mach_after, macl_after;
    };
    const Case cases[] = {
        {true, 0x00007FFFu, 0xFFFFFFF0u, 0x100, 1, 0x00007FFFu, 0xFFFFFFFFu},
        {true, 0xFFFF8000u, 0x00000010u, static_cast<u32>(-0x100), 1, 0xFFFF8000u, 0x00000000u},
        // MACH 0x12348000 counts as the negative 48-bit 0xFFFF8000:xxxxxxxx.
        {true, 0x12348000u, 0x00000000u, 1, 1, 0xFFFF8000u, 0x00000001u},
        {true, 0x00000000u, 0x00000000u, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x00007FFFu, 0xFFFFFFFFu},
        {false, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1, 0x00000000u, 0x00000000u},  // wraps modulo 2^64
        {false, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1},
    };
    for (const Case& k : cases) {
        Context c = fresh();
        c.sr = k.s ? SR_S : 0;
        c.mach = k.mach;
        c.macl = k.macl;
        op_mac_l(c, k.a, k.b);
        EXPECT_EQ(c.mach, k.mach_after) << std::hex << k.mach << ":" << k.macl;
        EXPECT_EQ(c.macl, k.macl_after) << std::hex << k.mach << ":" << k.macl;
    }
}

TEST(OpsInt, TrapaWithoutSystemIsAnError) {
    Context c = fresh();
    test::TestMemory mem;
    // The throw is expected only with no hooks installed, so hooks left set by another test must
    // stop this one here.
    ASSERT_EQ(get_hooks(), nullptr);
    c.pc = 0x0C010002;
    EXPECT_THROW(op_trapa(c, mem, 0x17), std::runtime_error);
}

}  // namespace
}  // namespace quarl::sh4
