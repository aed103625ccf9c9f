// Known calls of leaves that take their registers as arguments and return
// the ones they write, leaves whose loops may serve (polling loops too), and
// the callees that keep the Context form: a memory access (its slow path
// calls out), a call of its own, a PR write (a non-local return), TRAPA.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/tools/translator/guest_words.h"
#include "tools/translator/emitter.h"

namespace quarl::xlat {
namespace {

using test::function_of_words;
using test::Words;
using test::operator+;

// A caller at the base that writes R8, calls the leaf at +0x20 with BSR,
// then calls out through a register, and the leaf's words at +0x20.
TableResult caller_and(const Words& leaf) {
    Words w{
        0xE805,          // 00: mov #5,r8
        0xB00D, 0x0009,  // 02: bsr 0x20; nop
        0x6303,          // 06: mov r0,r3
        0x410B, 0x0009,  // 08: jsr @r1 (no known target); nop
        0x000B, 0x0009,  // 0C: rts; nop
    };
    w.resize(0x10, 0x0009);
    return function_of_words(w + leaf);
}

const FunctionInfo& at(const TableResult& t, u32 start) {
    for (const FunctionInfo& f : t.functions)
        if (f.start == start) return f;
    throw std::runtime_error("no function");
}

TEST(DirectCalls, ALeafTakesAndReturnsItsRegisters) {
    const TableResult t = caller_and(Words{0x000B, 0x354C});  // rts; add r4,r5
    const u32 leaf = test::kWordsBase + 0x20;
    const std::string direct = emit_direct_body(t, 0, at(t, leaf));
    EXPECT_NE(direct.find("Results<1> direct_0_0C010020(Context& c, [[maybe_unused]] u32 R4, [[maybe_unused]] u32 R5)"),
              std::string::npos)
        << direct;
    EXPECT_NE(direct.find("QX_OUT return Results<1>{{R5}};"), std::string::npos) << direct;
    EXPECT_EQ(direct.find("c.r["), std::string::npos) << direct;
    EXPECT_EQ(direct.find("entry_check"), std::string::npos) << direct;

    const std::string body = emit_body(t, 0, at(t, test::kWordsBase));
    // Due: the callee's own entry serves, with the Context form.
    EXPECT_NE(body.find("if (cycles_due(CY)) [[unlikely]] {"), std::string::npos) << body;
    EXPECT_NE(body.find("body_0_0C010020(c, m, 0u);"), std::string::npos) << body;
    // Otherwise the registers pass directly, and the Context gets only the
    // rest of the state.
    const size_t call = body.find("const auto o = direct_0_0C010020(c, R4, R5);");
    ASSERT_NE(call, std::string::npos) << body;
    EXPECT_NE(body.find("R5 = o.r[0]; QX_BACK"), std::string::npos) << body;
    const size_t rest = body.rfind("QX_REST", call);
    ASSERT_NE(rest, std::string::npos) << body;
    EXPECT_EQ(body.substr(rest, call - rest).find("c.r[8]"), std::string::npos) << body;
    // R8, written before the direct call, and the leaf's R5 are still
    // stored before the next call out.
    const size_t jsr = body.find("call_dynamic", call);
    ASSERT_NE(jsr, std::string::npos) << body;
    const std::string before_jsr = body.substr(call, jsr - call);
    EXPECT_NE(before_jsr.find("c.r[8] = R8;"), std::string::npos) << before_jsr;
    EXPECT_NE(before_jsr.find("c.r[5] = R5;"), std::string::npos) << before_jsr;
    EXPECT_NE(before_jsr.find("c.r[3] = R3;"), std::string::npos) << before_jsr;
}

// A leaf whose loop may serve: its caller hands over every register first,
// and reads them all back when the leaf reports that it served.
TEST(DirectCalls, ALeafThatMayServeReportsIt) {
    const TableResult t = caller_and(Words{0x4410, 0x8BFD, 0x000B, 0x0009});  // dt r4; bf 0; rts; nop
    const std::string direct = emit_direct_body(t, 0, at(t, test::kWordsBase + 0x20));
    EXPECT_NE(direct.find("ServedResults<1> direct_0_0C010020(Context& c, Memory& m, [[maybe_unused]] u32 R4)"),
              std::string::npos)
        << direct;
    EXPECT_NE(direct.find("QX_SAVE service(c, m); QX_IN SD = 1u;"), std::string::npos) << direct;
    EXPECT_NE(direct.find("QX_OUT return ServedResults<1>{{R4}, SD};"), std::string::npos) << direct;
    EXPECT_NE(direct.find("#define QX_OUT if (SD) { c.r[4] = R4; } c.t = T; c.cycles = CL + CY;"), std::string::npos)
        << direct;

    const std::string body = emit_body(t, 0, at(t, test::kWordsBase));
    EXPECT_NE(body.find("c.r[8] = R8; QX_REST\n  const auto o = direct_0_0C010020(c, m, R4);"), std::string::npos)
        << body;
    EXPECT_NE(body.find("if (o.served) [[unlikely]] { QX_IN } else { R4 = o.r[0]; QX_BACK }"), std::string::npos)
        << body;
}

// A polling loop's back edge passes over the passes before its next
// service, but the service stays: the leaf's direct form is the one that
// may serve, so its caller still hands over every register first.
TEST(DirectCalls, ALeafWhosePollIsPassedOverStillServes) {
    const TableResult t = caller_and(Words{0x3540, 0x89FD, 0x000B, 0x0009});  // cmp/eq r4,r5; bt 0; rts; nop
    const std::string direct = emit_direct_body(t, 0, at(t, test::kWordsBase + 0x20));
    EXPECT_NE(direct.find("ServedResults<0> direct_0_0C010020(Context& c, Memory& m, [[maybe_unused]] u32 R4, "
                          "[[maybe_unused]] u32 R5)"),
              std::string::npos)
        << direct;
    const size_t ahead = direct.find("CY = poll_ahead(CY, ");
    ASSERT_NE(ahead, std::string::npos) << direct;
    EXPECT_NE(direct.find("if (cycles_due(CY)) [[unlikely]] { QX_OUT c.pc = 0x0C010020u;", ahead), std::string::npos)
        << direct;
    EXPECT_NE(direct.find("QX_SAVE service(c, m); QX_IN SD = 1u;"), std::string::npos) << direct;

    const std::string body = emit_body(t, 0, at(t, test::kWordsBase));
    EXPECT_NE(body.find("c.r[8] = R8; QX_REST\n  const auto o = direct_0_0C010020(c, m, R4, R5);"), std::string::npos)
        << body;
    EXPECT_NE(body.find("if (o.served) [[unlikely]] { QX_IN } else { QX_BACK }"), std::string::npos) << body;
}

// Leaves that keep the Context form, and their caller the plain call.
TEST(DirectCalls, LeavesThatMayCallOutKeepTheContextForm) {
    struct Case {
        const char* what;
        Words leaf;
    } const cases[] = {
        {"a loop that reads", {0x6146, 0x4510, 0x8BFC, 0x000B, 0x0009}},  // mov.l @r4+,r1; dt r5; bf 0
        {"a read", {0x6042, 0x000B, 0x0009}},                             // mov.l @r4,r0; rts; nop
        {"a call", {0x4F22, 0x420B, 0x0009, 0x4F26, 0x000B, 0x0009}},     // push pr; jsr @r2; pop pr
        {"a PR write", {0x452A, 0x000B, 0x0009}},                         // lds r5,pr; rts; nop
        {"TRAPA", {0xC317, 0x000B, 0x0009}},                              // trapa #0x17; rts; nop
    };
    for (const Case& k : cases) {
        const TableResult t = caller_and(k.leaf);
        EXPECT_EQ(emit_direct_body(t, 0, at(t, test::kWordsBase + 0x20)), "") << k.what;
        const std::string body = emit_body(t, 0, at(t, test::kWordsBase));
        EXPECT_EQ(body.find("direct_"), std::string::npos) << k.what << "\n" << body;
        EXPECT_NE(body.find("c.r[8] = R8; QX_REST\n  body_0_0C010020(c, m, 0u);\n  QX_IN"), std::string::npos)
            << k.what << "\n"
            << body;
    }
}

}  // namespace
}  // namespace quarl::xlat
