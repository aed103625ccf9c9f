// Whole runs of divide steps computed at once against the same steps made
// one by one with the instruction routines on a Context.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "translated/ops_int.h"

namespace {

using namespace quarl;
using namespace quarl::sh4;

struct State {
    u32 ra, rb, rd, qm, t;
    bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
    char text[96];
    std::snprintf(text, sizeof text, "ra %08x rb %08x rd %08x Q %u M %u T %u", s.ra, s.rb, s.rd, (s.qm >> 8) & 1u,
                  (s.qm >> 9) & 1u, s.t);
    return os << text;
}

Context context_of(const State& s) {
    Context c;
    std::memset(&c, 0, sizeof c);
    c.sr = 0x700000F0u | s.qm;
    c.t = s.t;
    return c;
}

// k DIV1 rd,rb with op_div1 on a Context.
State steps_reference(State s, unsigned k) {
    Context c = context_of(s);
    for (unsigned i = 0; i < k; ++i) s.rb = op_div1(c, s.rb, s.rd);
    EXPECT_EQ(c.sr & ~(SR_Q | SR_M), 0x700000F0u);
    s.qm = c.sr & (SR_Q | SR_M);
    s.t = c.t;
    return s;
}

// k rounds of ROTCL ra; DIV1 rd,rb.
State rounds_reference(State s, unsigned k) {
    Context c = context_of(s);
    for (unsigned i = 0; i < k; ++i) {
        const u32 v = s.ra;
        s.ra = (v << 1) | c.t;
        c.t = v >> 31;
        s.rb = op_div1(c, s.rb, s.rd);
    }
    s.qm = c.sr & (SR_Q | SR_M);
    s.t = c.t;
    return s;
}

State steps_at_once(State s, unsigned k) {
    s.rb = div1_run(k, s.qm, s.t, s.rb, s.rd);
    return s;
}

State rounds_at_once(State s, unsigned k) {
    div1_rounds(k, s.qm, s.t, s.ra, s.rb, s.rd);
    return s;
}

const u32 kEdges[] = {0u,          1u,          2u,          3u,          7u,          0x7FFFu,     0x8000u,
                      0xFFFFu,     0x10000u,    0x12340000u, 0x7FFF0000u, 0x80000000u, 0x80000001u, 0xFFFF0000u,
                      0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x00010001u, 0x55555555u};
const unsigned kLengths[] = {1, 2, 7, 8, 15, 16, 17, 31, 32};

// Every edge register value against every other, with every Q, M and T and
// run length.
TEST(DivisionRuns, EdgeValuesMatchTheSteps) {
    for (u32 rb : kEdges)
        for (u32 rd : kEdges)
            for (u32 qmt = 0; qmt < 8; ++qmt)
                for (unsigned k : kLengths) {
                    const State s{0x9ABCDEF1u ^ rd, rb, rd, (qmt & 3u) << 8, qmt >> 2};
                    ASSERT_EQ(steps_at_once(s, k), steps_reference(s, k)) << "steps " << k << " from " << s;
                    ASSERT_EQ(rounds_at_once(s, k), rounds_reference(s, k)) << "rounds " << k << " from " << s;
                    for (u32 ra : kEdges) {
                        const State r{ra, rb, rd, s.qm, s.t};
                        ASSERT_EQ(rounds_at_once(r, k), rounds_reference(r, k)) << "rounds " << k << " from " << r;
                    }
                }
}

// Random states: full-width values, and values built the way divisions
// start (a small remainder, a divisor shifted left as libgcc shifts it).
TEST(DivisionRuns, RandomStatesMatchTheSteps) {
    std::mt19937 rng(27);
    auto value = [&]() -> u32 {
        switch (rng() % 4) {
        case 0: return rng();
        case 1: return rng() >> (rng() % 32);
        case 2: return (rng() >> (rng() % 32)) << (rng() % 32);
        default: return static_cast<u32>(-static_cast<s32>(rng() >> (rng() % 32)));
        }
    };
    for (int n = 0; n < 300000; ++n) {
        const State s{value(), value(), value(), static_cast<u32>(rng() & 3u) << 8, static_cast<u32>(rng() & 1u)};
        const unsigned k = 1 + rng() % 32;
        ASSERT_EQ(steps_at_once(s, k), steps_reference(s, k)) << "steps " << k << " from " << s;
        ASSERT_EQ(rounds_at_once(s, k), rounds_reference(s, k)) << "rounds " << k << " from " << s;
    }
}

// The divisions compilers write, whole: unsigned (DIV0U, 32 rounds, a final
// ROTCL) and signed as libgcc's step routine does it (DIV0S of the dividend
// against 0, the dividend's sign into the high word and the dividend less
// one when negative, DIV0S of the divisor against the high word, 32
// rounds, ROTCL and ADDC). Every sign case, zero divisors and INT_MIN / -1;
// the quotients are the host's where the host's are defined.
TEST(DivisionRuns, CompiledDivisionsMatchTheStepsAndTheHost) {
    std::vector<u32> values(std::begin(kEdges), std::end(kEdges));
    std::mt19937 rng(2);
    for (int n = 0; n < 400; ++n) values.push_back(rng() >> (rng() % 32));
    for (int n = 0; n < 100; ++n) values.push_back(static_cast<u32>(-static_cast<s32>(rng() >> (rng() % 32))));
    for (u32 a : values)
        for (u32 b : values) {
            // Unsigned: ra = dividend, rb = 0, rd = divisor.
            const State u{a, 0u, b, 0u, 0u};
            const State su = rounds_at_once(u, 32);
            ASSERT_EQ(su, rounds_reference(u, 32)) << "unsigned " << a << " / " << b;
            if (b != 0) {
                ASSERT_EQ((su.ra << 1) | su.t, a / b) << a << " / " << b;
            }
            // Signed.
            State s{a, 0u, b, 0u, 0u};
            div0s_local(s.qm, s.t, a, 0u);
            s.rb = 0u - s.t;  // SUBC rb,rb
            s.ra -= s.t;      // SUBC of 0, which leaves T clear
            s.t = 0;
            div0s_local(s.qm, s.t, s.rb, b);
            const State ss = rounds_at_once(s, 32);
            ASSERT_EQ(ss, rounds_reference(s, 32)) << "signed " << a << " / " << b;
            const u32 quotient = ((ss.ra << 1) | ss.t) + (ss.ra >> 31);
            const s32 sa = static_cast<s32>(a), sb = static_cast<s32>(b);
            if (sb != 0 && !(sa == INT32_MIN && sb == -1)) {
                ASSERT_EQ(static_cast<s32>(quotient), sa / sb) << sa << " / " << sb;
            }
        }
}

// The closed form is what runs for the divisions compilers write; the step
// by step form only covers what they never reach.
TEST(DivisionRuns, ClosedFormCoversCompiledDivisions) {
    div_detail::Closed c;
    // Unsigned 32-bit: remainder 0 below any divisor.
    EXPECT_TRUE(div_detail::closed(0, 7, 32, 100, c));
    EXPECT_TRUE(div_detail::closed(0, 0xFFFFFFFFll, 32, 0xFFFFFFFFu, c));
    // 64 by 32 bits with the high word below the divisor.
    EXPECT_TRUE(div_detail::closed(0xFFFFFFFEll, 0xFFFFFFFFll, 32, 0x12345678u, c));
    // Signed: a negative dividend's high word, either divisor sign.
    EXPECT_TRUE(div_detail::closed(-1, 3, 32, 0xFFFFFFF0u, c));
    EXPECT_TRUE(div_detail::closed(-1, -3, 32, 0xFFFFFFF0u, c));
    EXPECT_TRUE(div_detail::closed(0, -0x80000000ll, 32, 5, c));
    // Out of reach: zero divisor, remainder out of range.
    EXPECT_FALSE(div_detail::closed(0, 0, 32, 1, c));
    EXPECT_FALSE(div_detail::closed(7, 7, 32, 1, c));
    EXPECT_FALSE(div_detail::closed(-8, 7, 32, 1, c));
}

}  // namespace
