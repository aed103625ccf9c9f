// Which lines of divide steps the translator computes at once: the shapes
// compilers write in any register assignment, and near misses that must
// stay single steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/translator/guest_words.h"
#include "tools/translator/division.h"
#include "tools/translator/emitter.h"

namespace quarl::xlat {
namespace {

using test::function_of;
using test::Words;
using test::operator+;
constexpr u32 kBase = test::kWordsBase;

u16 div0u() { return 0x0019; }
u16 div0s(int m, int n) { return static_cast<u16>(0x2007 | (n << 8) | (m << 4)); }
u16 div1(int m, int n) { return static_cast<u16>(0x3004 | (n << 8) | (m << 4)); }
u16 rotcl(int n) { return static_cast<u16>(0x4024 | (n << 8)); }
u16 rotcr(int n) { return static_cast<u16>(0x4025 | (n << 8)); }

Words rounds(int ra, int rd, int rb, int k, u16 (*rot)(int) = rotcl) {
    Words w;
    for (int i = 0; i < k; ++i) w = w + Words{rot(ra), div1(rd, rb)};
    return w;
}
Words steps(int rm, int rn, int k) { return Words(static_cast<size_t>(k), div1(rm, rn)); }

struct Expected {
    u32 offset;
    DivisionRun::Kind kind;
    u32 steps;
    int rn, rm, ra;
};

TEST(DivisionRecognition, ShapesAndNearMisses) {
    using K = DivisionRun::Kind;
    const struct {
        const char* name;
        Words words;
        std::vector<Expected> runs;
    } cases[] = {
        {"unsigned 32 rounds", Words{div0u()} + rounds(1, 0, 2, 32) + Words{rotcl(1)}, {{2, K::Rounds, 32, 2, 0, 1}}},
        {"signed 32 rounds, other registers",
         Words{div0s(6, 7)} + rounds(5, 6, 7, 32) + Words{rotcl(5)},
         {{2, K::Rounds, 32, 7, 6, 5}}},
        {"16 steps on one register", Words{div0u()} + steps(6, 0, 16), {{2, K::Steps, 16, 0, 6, -1}}},
        {"4 steps, the shortest run", steps(5, 4, 4), {{0, K::Steps, 4, 4, 5, -1}}},
        {"a longer line in runs of 32",
         rounds(3, 4, 5, 40),
         {{0, K::Rounds, 32, 5, 4, 3}, {128, K::Rounds, 8, 5, 4, 3}}},
        {"3 steps", steps(5, 4, 3), {}},
        {"ROTCR in place of ROTCL", rounds(1, 0, 2, 32, rotcr), {}},
        {"the dividend is the remainder", rounds(2, 0, 2, 32), {}},
        {"the dividend is the divisor", rounds(0, 0, 2, 32), {}},
        {"the divisor is the remainder", rounds(1, 2, 2, 32) + Words{rotcl(1)}, {}},
        {"steps with the divisor as remainder", steps(3, 3, 16), {}},
        // Round 16 divides by another register: the steps around it are
        // runs of their own, the odd step is not in any.
        {"one step by another divisor",
         rounds(1, 0, 2, 15) + rounds(1, 3, 2, 1) + rounds(1, 0, 2, 16),
         {{0, K::Rounds, 15, 2, 0, 1}, {64, K::Rounds, 16, 2, 0, 1}}},
    };
    for (const auto& c : cases) {
        const TableResult t = function_of(c.words);
        ASSERT_EQ(t.functions.size(), 1u) << c.name;
        const auto runs = find_division_runs(t.input, t.functions[0]);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (const Expected& e : c.runs) {
            const auto it = runs.find(kBase + e.offset);
            ASSERT_NE(it, runs.end()) << c.name << " at +" << e.offset;
            const DivisionRun& r = it->second;
            EXPECT_EQ(r.kind, e.kind) << c.name;
            EXPECT_EQ(r.steps, e.steps) << c.name;
            EXPECT_EQ(r.insns, e.kind == K::Rounds ? 2 * e.steps : e.steps) << c.name;
            EXPECT_EQ(r.rn, e.rn) << c.name;
            EXPECT_EQ(r.rm, e.rm) << c.name;
            EXPECT_EQ(r.ra, e.ra) << c.name;
        }
    }
}

// A branch into the line starts a block there: no run covers it, the
// rounds before and from it are runs of their own.
TEST(DivisionRecognition, ARunStopsAtALabel) {
    // bt to the ROTCL of round 4 (+2 + 16): disp (18 - 4) / 2.
    const TableResult t = function_of(Words{0x8907} + rounds(1, 0, 2, 32));
    ASSERT_EQ(t.functions.size(), 1u);
    ASSERT_TRUE(t.functions[0].labels.count(kBase + 18));
    const auto runs = find_division_runs(t.input, t.functions[0]);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs.at(kBase + 2).steps, 4u);
    EXPECT_EQ(runs.at(kBase + 18).steps, 28u);
}

// The body computes the run with one call, keeps Q and M in its local and
// hands them to sr with the registers.
TEST(DivisionRecognition, TheBodyComputesTheRunAtOnce) {
    const TableResult t = function_of(Words{div0u()} + rounds(1, 0, 2, 32) + Words{rotcl(1), div1(0, 2)});
    const std::string body = emit_body(t, 0, t.functions[0]);
    EXPECT_NE(body.find("{ div1_rounds(32u, QM, T, R1, R2, R0); }"), std::string::npos) << body;
    EXPECT_NE(body.find("{ QM = 0u; T = 0u; }"), std::string::npos) << body;
    EXPECT_NE(body.find("{ R2 = div1_step(QM, T, R2, R0); }"), std::string::npos) << body;
    EXPECT_EQ(body.find("op_div1"), std::string::npos) << body;
    EXPECT_NE(body.find("c.sr = (c.sr & ~0x300u) | QM;"), std::string::npos) << body;
    EXPECT_NE(body.find("QM = c.sr & 0x300u;"), std::string::npos) << body;
    // 1 + 64 + 2 instructions and the RTS and its slot: one add of 69.
    EXPECT_NE(body.find("CY += 69;"), std::string::npos) << body;
}

}  // namespace
}  // namespace quarl::xlat
