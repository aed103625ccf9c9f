// Floating-point routines, and hand-written floating-point functions run
// translated with the values the instruction rules give (where qemu-sh4
// differs, these are the values translated code must produce).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "fp_ops.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "runtime/sh4/registry.h"
#include "tests/tools/translator/syscall_hooks.h"
#include "tests/test_memory.h"
#include "translated/ops_fp.h"

namespace quarl::sh4 {
namespace {

TEST(OpsFp, FtrcSaturatesAndTruncates) {
    struct Case {
        u32 bits;
        u32 expect;
    };
    const Case singles[] = {
        {0x7FC00000u, 0x80000000u}, {0x7F800001u, 0x80000000u},         {0x7F800000u, 0x7FFFFFFFu},
        {0x4F000000u, 0x7FFFFFFFu}, {float_bits(3.0e9f), 0x7FFFFFFFu},  {0xFF800000u, 0x80000000u},
        {0xCF000000u, 0x80000000u}, {float_bits(-3.0e9f), 0x80000000u}, {float_bits(-0.9f), 0u},
        {0x4EFFFFFFu, 0x7FFFFF80u}, {float_bits(-7.75f), 0xFFFFFFF9u},
    };
    for (const Case& k : singles) EXPECT_EQ(op_ftrc(bits_float(k.bits)), k.expect) << std::hex << k.bits;
    EXPECT_EQ(op_ftrc_double(2147483647.9), 0x7FFFFFFFu);
    EXPECT_EQ(op_ftrc_double(-2147483648.5), 0x80000000u);
    EXPECT_EQ(op_ftrc_double(-2147483648.0), 0x80000000u);
    EXPECT_EQ(op_ftrc_double(std::nan("")), 0x80000000u);
    EXPECT_EQ(op_ftrc_double(-1.9), 0xFFFFFFFFu);
}

TEST(OpsFp, PairsAndDoubles) {
    Context c{};
    set_pair64(c, 5, 0x1122334455667788ull);  // odd: XD4
    EXPECT_EQ(float_bits(c.xf[4]), 0x11223344u);
    EXPECT_EQ(float_bits(c.xf[5]), 0x55667788u);
    EXPECT_EQ(get_pair64(c, 5), 0x1122334455667788ull);
    set_dr(c, 2, 1.5);
    EXPECT_EQ(fr_bits(c, 2), 0x3FF80000u);
    EXPECT_EQ(fr_bits(c, 3), 0u);
    EXPECT_EQ(get_pair64(c, 2), 0x3FF8000000000000ull);
    EXPECT_EQ(get_dr(c, 2), 1.5);
}

// FTRV's lanes, two to a host vector, are each the fixed-order binary64
// sum of the scalar form, rounded once: every bit, with operands of wide
// exponent spread, and under round to zero too.
TEST(OpsFp, TransformLanesAreTheScalarSums) {
    u32 seed = 12345u;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed;
    };
    auto value = [&] {
        const u32 r = next();
        return bits_float((r & 0x807FFFFFu) | ((0x60u + (r >> 23) % 0x40u) << 23));
    };
    for (u32 mode : {0u, 1u}) {
        apply_fpscr_host_mode(static_cast<u16>(mode));
        for (int n = 0; n < 2000; ++n) {
            float xf[16], v[4];
            for (float& x : xf) x = value();
            for (float& x : v) x = value();
            float w[4] = {v[0], v[1], v[2], v[3]};
            ftrv_values(xf, w[0], w[1], w[2], w[3]);
            for (int i = 0; i < 4; ++i) {
                const double r = ((static_cast<double>(xf[4 + i]) * v[1] + static_cast<double>(xf[i]) * v[0]) +
                                  static_cast<double>(xf[8 + i]) * v[2]) +
                                 static_cast<double>(xf[12 + i]) * v[3];
                ASSERT_EQ(float_bits(w[i]), float_bits(static_cast<float>(r))) << mode << " " << n << " " << i;
            }
        }
    }
    apply_fpscr_host_mode(0);
}

TEST(OpsFp, FscaTableRowsAndProperties) {
    const SinCos* t = fsca_table();
    struct Row {
        u32 k, sin, cos;
    };
    const Row rows[] = {{0, 0u, 0x3F800000u},
                        {0x2000, 0x3F3504F3u, 0x3F3504F3u},
                        {0x4000, 0x3F800000u, 0x80000000u},
                        {0x8000, 0x80000000u, 0xBF800000u},
                        {0xC000, 0xBF800000u, 0u},
                        {0xFFFF, 0xB8C90800u, 0x3F800000u}};
    for (const Row& r : rows) {
        EXPECT_EQ(float_bits(t[r.k].sin), r.sin) << std::hex << r.k;
        EXPECT_EQ(float_bits(t[r.k].cos), r.cos) << std::hex << r.k;
    }
    const u32 listed[][2] = {{1, 0x38C91000u},      {2, 0x39491000u},      {3, 0x3996CA00u},
                             {0x1000, 0x3EC3EF15u}, {0x3000, 0x3F6C835Eu}, {0x5000, 0x3F6C835Eu},
                             {0x7000, 0x3EC3EF15u}, {0x7FFE, 0x39490C00u}, {0x7FFF, 0x38C90800u}};
    for (const auto& e : listed) EXPECT_EQ(fsca_stored_sine(e[0]), e[1]) << std::hex << e[0];
    const long double pi = 3.141592653589793238462643383279502884L;
    for (u32 i = 0; i < 0x8000; ++i) {
        const float v = bits_float(fsca_stored_sine(i));
        ASSERT_GE(v, 0.0f);
        const long double scaled = static_cast<long double>(v) * 67108864.0L;
        ASSERT_EQ(scaled, std::floor(scaled)) << i;  // a multiple of 2^-26
        // The error bound holds except where the entry is pinned to 1.0 two
        // steps from the peak.
        if (i != 0x3FFE && i != 0x4002) {
            ASSERT_LT(std::fabs(v - sinl(2 * pi * i / 65536.0L)), 8.0L / 67108864.0L) << i;
        }
        if (i > 0 && i <= 0x4000) {
            ASSERT_GE(v, bits_float(fsca_stored_sine(i - 1))) << i;
        }
        if (i > 0x4000) {
            ASSERT_LE(v, bits_float(fsca_stored_sine(i - 1))) << i;
        }
    }
    for (u32 i = 0x3FFE; i <= 0x4002; ++i) EXPECT_EQ(fsca_stored_sine(i), 0x3F800000u);
}

// Translated functions of fp_ops.S, called directly.
class FpCode : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&c_, 0, sizeof c_);
        c_.r[15] = 0x0C800000u;
        set_cycle_limit(c_, ~0ull);
        set_hooks(&hooks_);
    }
    void TearDown() override {
        set_hooks(nullptr);
        apply_fpscr_host_mode(0);
    }
    void run(u32 offset, u32 fpscr) {
        c_.fpscr = fpscr;
        apply_fpscr_host_mode(fpscr_host_flags(fpscr));
        call_guest(c_, mem_, 0x0C010000u + offset);
        apply_fpscr_host_mode(0);
    }
    static const TranslatedFunction* record(u32 start) {
        for (const TranslatedFunction& f : translated_registry())
            if (f.start == start) return &f;
        return nullptr;
    }
    Context c_;
    test::TestMemory mem_;
    test::DirectCallHooks hooks_;
};

using namespace quarl_translated_fp_ops;

TEST_F(FpCode, EntriesDispatchToTheVariantOrTheGenericBody) {
    EXPECT_EQ(record(0x0C010000u)->entry, (&fpu_dispatch_entry<single_0_0C010000, body_0_0C010000>));
    EXPECT_EQ(record(0x0C010000u)->body, &body_0_0C010000);
    // No mode-dependent instruction: a plain function.
    EXPECT_EQ(record(0x0C010200u)->entry, &entry_stub<body_0_0C010200>);
}

TEST_F(FpCode, PairLoadsInTheVariantAndSingleLoadsInTheGenericBody) {
    for (u32 k = 0; k < 16; ++k) mem_.load(0x0C100000u + 4 * k, reinterpret_cast<const u8*>(&k), 4);
    c_.r[4] = 0x0C100000u;
    run(0x000, 0x00040001u);  // SZ = 0: the variant
    EXPECT_EQ(c_.r[4], 0x0C100040u);
    for (u32 k = 0; k < 16; ++k) EXPECT_EQ(float_bits(c_.xf[k]), k) << k;
    EXPECT_EQ(c_.fpscr, 0x00040001u);

    std::memset(c_.xf, 0, sizeof c_.xf);
    c_.r[4] = 0x0C100000u;
    run(0x000, 0x00140001u);  // SZ = 1: the generic body, SZ cleared by the first FSCHG
    EXPECT_EQ(c_.r[4], 0x0C100020u);
    for (u32 k = 0; k < 8; ++k) EXPECT_EQ(fr_bits(c_, 2 * k + 1), k) << k;
    EXPECT_EQ(float_bits(c_.xf[0]), 0u);
    EXPECT_EQ(c_.fpscr, 0x00140001u);

    // The variant itself carries no test: run under SZ = 1 it still does
    // pair loads, which is why only the entry may choose it.
    c_.r[4] = 0x0C100000u;
    c_.fpscr = 0x00140001u;
    single_0_0C010000(c_, mem_, 0);
    EXPECT_EQ(c_.r[4], 0x0C100040u);
}

TEST_F(FpCode, ModeWrittenFromFpscrIsTestedAtEveryLaterInstruction) {
    set_dr(c_, 2, 2.5);
    set_dr(c_, 4, 2.5);
    set_fr_bits(c_, 3, 1);  // single FR2 and FR4 differ in the low words only
    run(0x100, 0x00040001u);
    EXPECT_EQ(c_.r[0], 0u);  // DR4 != DR2 after the low word of DR2 changed
    EXPECT_EQ(c_.fpscr & FPSCR_PR, FPSCR_PR);
    EXPECT_EQ(fr_bits(c_, 6), fr_bits(c_, 2));  // FMOV under SZ = 0: one word
    EXPECT_EQ(fr_bits(c_, 7), 0u);
}

TEST_F(FpCode, InnerProductTransformAndSineCosine) {
    const float fv0[] = {1, 2, 3, 0}, fv4[] = {4, 5, 6, 0};
    std::memcpy(&c_.fr[0], fv0, sizeof fv0);
    std::memcpy(&c_.fr[4], fv4, sizeof fv4);
    run(0x200, 0x00040001u);
    EXPECT_EQ(c_.fr[7], 32.0f);
    EXPECT_EQ(c_.fr[3], 0.0f);
    EXPECT_EQ(c_.fr[4], 4.0f);
    EXPECT_EQ(c_.fr[0], 1.0f);

    // FTRV under PR = 1 too: the identity plus a translation, from the old vector.
    std::memset(c_.xf, 0, sizeof c_.xf);
    c_.xf[0] = c_.xf[5] = c_.xf[10] = c_.xf[15] = 1.0f;
    c_.xf[12] = 10.0f;
    c_.xf[13] = 20.0f;
    c_.xf[14] = 30.0f;
    const float v[] = {1, 2, 3, 1};
    std::memcpy(&c_.fr[0], v, sizeof v);
    run(0x300, 0x000C0001u);
    EXPECT_EQ(c_.fr[0], 11.0f);
    EXPECT_EQ(c_.fr[1], 22.0f);
    EXPECT_EQ(c_.fr[2], 33.0f);
    EXPECT_EQ(c_.fr[3], 1.0f);

    c_.fpul = 0x00014000u;  // upper bits ignored
    run(0x400, 0x00040001u);
    EXPECT_EQ(fr_bits(c_, 2), 0x3F800000u);
    EXPECT_EQ(fr_bits(c_, 3), 0x80000000u);
}

TEST_F(FpCode, BankExchangeAndPairMoves) {
    c_.fr[1] = 1.0f;
    c_.xf[1] = 2.0f;
    run(0x500, 0x00040001u);
    EXPECT_EQ(c_.fr[1], 2.0f);
    EXPECT_EQ(c_.xf[1], 1.0f);
    EXPECT_EQ(c_.fpscr, 0x00240001u);

    for (u32 k = 0; k < 16; ++k) {
        set_fr_bits(c_, k, 0x100 + k);
        c_.xf[k] = bits_float(0x200 + k);
    }
    c_.r[4] = 0x0C100000u;
    run(0x700, 0x00040001u);
    EXPECT_EQ(float_bits(c_.xf[0]), 0x20Eu);  // XD14 -> DR4 -> XD0
    EXPECT_EQ(float_bits(c_.xf[1]), 0x20Fu);
    EXPECT_EQ(fr_bits(c_, 4), 0x102u);  // then DR2 -> DR4
    EXPECT_EQ(fr_bits(c_, 5), 0x103u);
    EXPECT_EQ(mem_.read32(0x0C100000u), 0x102u);  // high word at the lower address
    EXPECT_EQ(mem_.read32(0x0C100004u), 0x103u);
}

TEST_F(FpCode, RoundTowardZeroAndFlushToZeroTakeEffect) {
    struct Case {
        u32 fpscr, a, b, sum;
    };
    const Case cases[] = {
        {0x00000000u, 0x3F800000u, 0x33C00000u, 0x3F800001u},  // nearest: up
        {0x00000001u, 0x3F800000u, 0x33C00000u, 0x3F800000u},  // toward zero
        {0x00000000u, 0x00000001u, 0x00000000u, 0x00000001u},  // denormal kept
        {0x00040000u, 0x00000001u, 0x00000000u, 0x00000000u},  // flushed
        {0x00000000u, 0x7F7FFFFFu, 0x7F7FFFFFu, 0x7F800000u},  // overflow: inf
        {0x00000001u, 0x7F7FFFFFu, 0x7F7FFFFFu, 0x7F7FFFFFu},  // toward zero: max
    };
    for (const Case& k : cases) {
        set_fr_bits(c_, 0, k.a);
        set_fr_bits(c_, 1, k.b);
        run(0x600, k.fpscr);
        EXPECT_EQ(fr_bits(c_, 0), k.sum) << std::hex << k.fpscr << " " << k.a;
    }
}

TEST_F(FpCode, CallSiteDispatchReadsTheModeAtTheCall) {
    set_dr(c_, 0, 1.25);
    run(0x800, 0x00040001u);  // the caller sets PR before its call
    EXPECT_EQ(get_dr(c_, 0), 2.5);
    EXPECT_EQ(c_.fpscr & FPSCR_PR, FPSCR_PR);
}

// gcc's toggle (STS FPSCR; XOR with the PR bit; LDS) keeps the mode known in
// the variants: the first add runs in the inverted precision, the add in
// the return's slot in the entry precision again.
TEST_F(FpCode, PrecisionToggleRunsBothAddsInTheirModes) {
    const float single_first = bits_float(0x3FF80000u) + bits_float(0x40020000u);
    const float single_last = bits_float(0x3FE00000u) + bits_float(0x40100000u);
    auto setup = [&](u32 fpscr) {
        std::memset(c_.fr, 0, sizeof c_.fr);
        set_dr(c_, 2, 1.5);
        set_dr(c_, 4, 2.25);
        set_dr(c_, 8, 0.5);
        set_dr(c_, 10, 4.0);
        c_.fpscr = fpscr;
    };
    setup(0);
    run(0xA00, 0x000C0001u);  // PR = 1: the double-precision variant
    EXPECT_EQ(c_.fr[4], single_first);
    EXPECT_EQ(c_.fr[6], single_first);
    EXPECT_EQ(get_dr(c_, 10), 4.5);
    EXPECT_EQ(c_.fpscr, 0x000C0001u);

    setup(0);
    run(0xA00, 0x00040001u);  // PR = 0: the single-precision variant
    EXPECT_EQ(get_dr(c_, 4), 3.75);
    EXPECT_EQ(fr_bits(c_, 6), fr_bits(c_, 4));
    EXPECT_EQ(c_.fr[10], single_last);
    EXPECT_EQ(c_.fpscr, 0x00040001u);

    // The double-precision variant tests nothing: run under PR = 0 it
    // still does the first add in single precision.
    setup(0x00040001u);
    double_0_0C010A00(c_, mem_, 0);
    EXPECT_EQ(c_.fr[4], single_first);
    EXPECT_EQ(c_.fpscr, 0x00040001u);  // the writes themselves as the guest made them
}

// A device answering a read inside a floating-point function sees the
// registers as the function left them, and the function goes on with what
// the device changed: FR registers and the mode.
TEST_F(FpCode, DeviceReadSeesAndChangesTheFloatingPointState) {
    class Device : public test::TestMemory {
    public:
        u32 read32(u32 a) override {
            if (a != 0x1C000000u) return test::TestMemory::read32(a);
            seen_fr0 = ctx->fr[0];
            seen_fpscr = ctx->fpscr;
            ctx->fr[2] = 7.0f;
            set_dr(*ctx, 0, 1.5);
            ctx->fpscr |= FPSCR_PR;
            return 0x1234u;
        }
        Context* ctx = nullptr;
        float seen_fr0 = 0.0f;
        u32 seen_fpscr = 0;
    } device;
    device.ctx = &c_;
    c_.fr[0] = 1.0f;
    c_.fr[1] = 2.0f;
    c_.r[4] = 0x1C000000u;
    c_.fpscr = 0x00100000u;  // SZ = 1: the generic body, single adds until the device sets PR
    call_guest(c_, device, 0x0C010900u);
    EXPECT_EQ(device.seen_fr0, 3.0f);
    EXPECT_EQ(device.seen_fpscr, 0x00100000u);
    EXPECT_EQ(c_.r[0], 0x1234u);
    EXPECT_EQ(c_.fpul, 0x40E00000u);  // 7.0 from the device
    EXPECT_EQ(get_dr(c_, 0), 3.0);    // the double add on the device's DR0
    EXPECT_EQ(c_.fpscr, 0x00180000u);
}

// A body that works on the other bank keeps it in locals: a device read
// between its moves and FTRV sees the bank the moves left, and FTRV uses
// the matrix the device wrote.
TEST_F(FpCode, DeviceReadSeesAndChangesTheOtherBank) {
    class Device : public test::TestMemory {
    public:
        u32 read32(u32 a) override {
            if (a != 0x1C000000u) return test::TestMemory::read32(a);
            seen_xf0 = ctx->xf[0];
            seen_xf5 = ctx->xf[5];
            seen_fr0 = ctx->fr[0];
            std::memset(ctx->xf, 0, sizeof ctx->xf);
            for (int k = 0; k < 16; k += 5) ctx->xf[k] = 2.0f;
            ctx->xf[12] = 0.5f;  // and a translation along x
            return 0;
        }
        Context* ctx = nullptr;
        float seen_xf0 = 0.0f, seen_xf5 = 0.0f, seen_fr0 = 0.0f;
    } device;
    device.ctx = &c_;
    device.write32(0x0C100000u, float_bits(3.0f));
    device.write32(0x0C100004u, float_bits(5.0f));
    const float v[] = {1, 2, 3, 4};
    std::memcpy(&c_.fr[0], v, sizeof v);
    c_.r[4] = 0x1C000000u;
    c_.r[5] = 0x0C100000u;
    c_.fpscr = 0x00040001u;
    apply_fpscr_host_mode(fpscr_host_flags(c_.fpscr));
    call_guest(c_, device, 0x0C010D00u);
    apply_fpscr_host_mode(0);
    EXPECT_EQ(device.seen_xf0, 3.0f);
    EXPECT_EQ(device.seen_xf5, 5.0f);
    EXPECT_EQ(device.seen_fr0, 1.0f);
    EXPECT_EQ(c_.fr[0], 4.0f);  // 2 * 1 + 0.5 * 4
    EXPECT_EQ(c_.fr[1], 4.0f);
    EXPECT_EQ(c_.fr[2], 6.0f);
    EXPECT_EQ(c_.fr[3], 8.0f);
    EXPECT_EQ(c_.xf[0], 2.0f);
    EXPECT_EQ(c_.fpscr, 0x00040001u);
}

// FSRRA (qemu-sh4 raises an illegal instruction for it): 1/sqrt in binary64
// rounded once, so exact where the root is, and within one unit in the last
// place elsewhere; zeros, infinity and negative numbers as IEEE division
// and square root give them, a denormal operand as zero under DN.
TEST_F(FpCode, ReciprocalSquareRoot) {
    struct Case {
        u32 fpscr, x, expect;
    };
    const Case cases[] = {
        {0x00040001u, 0x40800000u, 0x3F000000u},  // 4 -> 0.5
        {0x00040001u, 0x3E800000u, 0x40000000u},  // 0.25 -> 2
        {0x00040001u, 0x3F800000u, 0x3F800000u},
        {0x00040001u, 0x40000000u, 0x3F3504F3u},  // 1/sqrt(2), rounded to nearest
        {0x00040000u, 0x40000000u, 0x3F3504F3u},
        {0x00040001u, 0x00000000u, 0x7F800000u},  // +0 -> +inf
        {0x00040001u, 0x80000000u, 0xFF800000u},  // -0 -> -inf
        {0x00040001u, 0x7F800000u, 0x00000000u},  // +inf -> +0
        {0x00040001u, 0xBF800000u, 0xFFC00000u},  // negative: the default NaN
        {0x00040001u, 0x00000001u, 0x7F800000u},  // DN: a denormal counts as zero
        {0x00000000u, 0x00000001u, 0x64B504F3u},  // DN clear: 1/sqrt(2^-149)
        {0x00080000u, 0x40800000u, 0x3F000000u},  // the same under PR = 1
    };
    for (const Case& k : cases) {
        set_fr_bits(c_, 5, k.x);
        run(0xB00, k.fpscr);
        EXPECT_EQ(fr_bits(c_, 5), k.expect) << std::hex << k.fpscr << " " << k.x;
    }
    // The stated accuracy over a sweep of operands: within one unit in the
    // last place of the exact value.
    for (u32 bits = 0x00800000u; bits < 0x7F800000u; bits += 0x000F4243u) {
        const float r = op_fsrra(bits_float(bits));
        const long double exact = 1.0L / std::sqrt(static_cast<long double>(bits_float(bits)));
        EXPECT_LE(std::fabs(static_cast<long double>(r) - exact), std::nextafter(r, INFINITY) - r) << std::hex << bits;
    }
}

// FCNVDS under DN with a denormal double operand, where qemu-sh4 does not
// treat the operand as zero; and under PR = 0, where it has the same meaning.
TEST_F(FpCode, DoubleToSingleFlushesDenormalOperandsUnderDn) {
    struct Case {
        u32 fpscr;
        u64 d;
        u32 expect;
    };
    const Case cases[] = {
        {0x000C0001u, 0x000FFFFFFFFFFFFFull, 0x00000000u},  // DAZ: +0
        {0x000C0001u, 0x800FFFFFFFFFFFFFull, 0x80000000u},  // DAZ: -0
        {0x00040001u, 0x3FF0000010001000ull, 0x3F800000u},  // PR = 0, toward zero
        {0x00040000u, 0x3FF0000010001000ull, 0x3F800001u},  // PR = 0, nearest
        {0x00080000u, 0x37A16C262777579Cull, 0x000116C2u},  // 1e-40 kept as a denormal
        {0x000C0000u, 0x37A16C262777579Cull, 0x00000000u},  // and flushed under DN
    };
    for (const Case& k : cases) {
        set_pair64(c_, 6, k.d);
        run(0xC00, k.fpscr);
        EXPECT_EQ(c_.fpul, k.expect) << std::hex << k.fpscr << " " << k.d;
    }
}

}  // namespace
}  // namespace quarl::sh4
