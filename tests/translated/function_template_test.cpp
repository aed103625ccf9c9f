#include "translated/sh4_helpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <xmmintrin.h>

#include "tests/translated/fp_env_guard.h"
#include "tests/test_memory.h"

// Each function below is written by hand exactly as the translator emits
// one; the guest instructions are given in the comments.

namespace quarl::sh4 {
namespace {

using quarl::test::TestMemory;

constexpr u32 SENTINEL_PR = 0x0C3FFFF0;  // PR when a run begins

struct Event {
    int which;
    u64 cycles;
    u32 pc;
    u32 pr;
    bool operator==(const Event&) const = default;
};
std::vector<Event> events;
void note(int which, const Context& c) { events.push_back({which, c.cycles, c.pc, c.pr}); }

// ---- callee at 0x0C300100: RTS; NOP ----
constexpr u32 CALLEE = 0x0C300100;
const u32 callee_labels[] = {CALLEE};
u32 callee_saw_r4 = 0;
void callee_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, CALLEE, rp);
    switch (rp) {
    case 0:
    case CALLEE: break;
    default: resume_elsewhere(c, m, rp); return;
    }
    note(100, c);
    callee_saw_r4 = c.r[4];
    const u32 ret = c.pr;
    c.cycles += 2;
    exit_rts(c, m, ret, rp, entry_pr);
}

// ---- the worked example: 20 instructions at 0x0C300000 ----
//  +0 STS.L PR,@-R15   +2 MOV.L R4,@-R15   +4 MOV.L @(lit),R3   +6 MOV #0,R0
//  +8 NOP   +10 JSR @R3   +12 MOV R15,R4 (slot)
//  +14 MOV.L @R15,R4   +16 CMP/PZ R4   +18 BF +26
//  +20 MOV #4,R2   +22 CMP/GT R2,R4   +24 BF +30
//  +26 MOV #1,R1   +28 MOV.L R1,@R15
//  +30 MOV.L @R15,R0   +32 ADD #4,R15   +34 LDS.L @R15+,PR   +36 RTS   +38 NOP
//  +40 literal: the callee's address (read from guest memory)
constexpr u32 W = 0x0C300000;
const u32 w_labels[] = {W, W + 14, W + 20, W + 26, W + 30};
void w_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, W, rp);
    switch (rp) {
    case 0:
    case W: goto L0;
    case W + 14: goto L14;
    case W + 20: goto L20;
    case W + 26: goto L26;
    case W + 30: goto L30;
    default: resume_elsewhere(c, m, rp); return;
    }
L0 : {
    c.r[15] -= 4;
    write32(m, c.r[15], c.pr);
    c.r[15] -= 4;
    write32(m, c.r[15], c.r[4]);
    c.r[3] = read32(m, W + 40);
    c.r[0] = 0;
    const u32 target = c.r[3];
    c.cycles += 7;
    c.pr = W + 14;
    c.r[4] = c.r[15];
    call_dynamic(c, m, W + 10, target);
}
L14:
    c.r[4] = read32(m, c.r[15]);
    c.t = static_cast<s32>(c.r[4]) >= 0 ? 1 : 0;
    c.cycles += 3;
    if (c.t == 0) {
        c.cycles += 1;
        goto L26;
    }
L20:
    c.r[2] = 4;
    c.t = static_cast<s32>(c.r[4]) > static_cast<s32>(c.r[2]) ? 1 : 0;
    c.cycles += 3;
    if (c.t == 0) {
        c.cycles += 1;
        goto L30;
    }
L26:
    c.r[1] = 1;
    write32(m, c.r[15], c.r[1]);
    c.cycles += 2;
L30 : {
    c.r[0] = read32(m, c.r[15]);
    c.r[15] += 4;
    c.pr = read32(m, c.r[15]);
    c.r[15] += 4;
    const u32 ret = c.pr;
    c.cycles += 5;
    exit_rts(c, m, ret, rp, entry_pr);
    return;
}
}

// ---- loop at 0x0C300200: L: DT R7; BF/S L; SHLL R1 (slot); RTS; NOP ----
constexpr u32 LOOP = 0x0C300200;
const u32 loop_labels[] = {LOOP, LOOP + 6};
void loop_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, LOOP, rp);
    switch (rp) {
    case 0:
    case LOOP: goto L0;
    case LOOP + 6: goto L6;
    default: resume_elsewhere(c, m, rp); return;
    }
L0 : {
    c.r[7] -= 1;
    c.t = c.r[7] == 0 ? 1 : 0;
    const bool taken = c.t == 0;  // BF/S decides on T before its slot
    c.cycles += 3;
    c.t = c.r[1] >> 31;
    c.r[1] <<= 1;
    if (taken) {
        backward_check(c, m, LOOP);
        goto L0;
    }
}
L6 : {
    const u32 ret = c.pr;
    c.cycles += 2;
    exit_rts(c, m, ret, rp, entry_pr);
    return;
}
}

// ---- fall-out: F1 = JSR @R3; NOP (its return address is its end);
//      F2 = RTS; NOP at F1's end; F3 = CMP/EQ #0,R0; BT F2; RTS; NOP ----
constexpr u32 F1 = 0x0C300300;
constexpr u32 F2 = F1 + 4;
constexpr u32 F3 = 0x0C300320;
const u32 f1_labels[] = {F1};
const u32 f2_labels[] = {F2};
const u32 f3_labels[] = {F3, F3 + 4};
void f2_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, F2, rp);
    if (rp != 0 && rp != F2) {
        resume_elsewhere(c, m, rp);
        return;
    }
    note(2, c);
    const u32 ret = c.pr;
    c.cycles += 2;
    exit_rts(c, m, ret, rp, entry_pr);
}
void f1_body(Context& c, Memory& m, u32 rp) {
    if (wants_entry_check(rp)) entry_check(c, m, F1, rp);
    if (rp != 0 && rp != F1) {
        resume_elsewhere(c, m, rp);
        return;
    }
    const u32 target = c.r[3];
    c.cycles += 2;
    c.pr = F1 + 4;
    call_dynamic(c, m, F1, target);
    entry_stub<f2_body>(c, m);  // the return address is the end: go on in F2
}
void f3_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, F3, rp);
    switch (rp) {
    case 0:
    case F3: goto L0;
    case F3 + 4: goto L4;
    default: resume_elsewhere(c, m, rp); return;
    }
L0:
    c.t = c.r[0] == 0 ? 1 : 0;
    c.cycles += 2;
    if (c.t != 0) {
        c.cycles += 1;
        entry_stub<f2_body>(c, m);
        return;
    }
L4 : {
    const u32 ret = c.pr;
    c.cycles += 2;
    exit_rts(c, m, ret, rp, entry_pr);
    return;
}
}

// ---- non-local return ----
// N1: +0 STS.L PR,@-R15; +2 BSR N2; +4 NOP; +6 ADD #1,R1; +8 LDS.L @R15+,PR; +10 RTS; +12 NOP
// N2: +0 LDS R5,PR; +2 RTS; +4 NOP
// N3: +0 NOP; +2 BT +8; +4 MOV #42,R2; +6 LDS.L @R15+,PR; +8 RTS; +10 NOP
// P:  +0 LDS R6,PR; +2 RTS; +4 NOP
constexpr u32 N1 = 0x0C300400;
constexpr u32 N2 = 0x0C300420;
constexpr u32 N3 = 0x0C300440;
constexpr u32 P = 0x0C300480;
const u32 n1_labels[] = {N1, N1 + 6};
const u32 n2_labels[] = {N2};
const u32 n3_labels[] = {N3, N3 + 4, N3 + 8};
const u32 p_labels[] = {P};
void n2_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, N2, rp);
    if (rp != 0 && rp != N2) {
        resume_elsewhere(c, m, rp);
        return;
    }
    c.pr = c.r[5];
    const u32 ret = c.pr;
    c.cycles += 3;
    exit_rts(c, m, ret, rp, entry_pr);
}
void n1_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, N1, rp);
    switch (rp) {
    case 0:
    case N1: goto L0;
    case N1 + 6: goto L6;
    default: resume_elsewhere(c, m, rp); return;
    }
L0:
    c.r[15] -= 4;
    write32(m, c.r[15], c.pr);
    c.cycles += 3;
    c.pr = N1 + 6;
    c.pc = N1 + 2;
    entry_stub<n2_body>(c, m);
L6 : {
    c.r[1] += 1;
    c.pr = read32(m, c.r[15]);
    c.r[15] += 4;
    const u32 ret = c.pr;
    c.cycles += 4;
    exit_rts(c, m, ret, rp, entry_pr);
    return;
}
}
void n3_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, N3, rp);
    switch (rp) {
    case 0:
    case N3: goto L0;
    case N3 + 4: goto L4;
    case N3 + 8: goto L8;
    default: resume_elsewhere(c, m, rp); return;
    }
L0:
    c.cycles += 2;
    if (c.t != 0) {
        c.cycles += 1;
        goto L8;
    }
L4:
    note(3, c);
    c.r[2] = 42;
    c.pr = read32(m, c.r[15]);
    c.r[15] += 4;
    c.cycles += 2;
L8 : {
    const u32 ret = c.pr;
    c.cycles += 2;
    exit_rts(c, m, ret, rp, entry_pr);
    return;
}
}
void p_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, P, rp);
    if (rp != 0 && rp != P) {
        resume_elsewhere(c, m, rp);
        return;
    }
    note(4, c);
    c.pr = c.r[6];
    const u32 ret = c.pr;
    c.cycles += 3;
    exit_rts(c, m, ret, rp, entry_pr);
}

// ---- RTE at 0x0C300500: RTE; NOP ----
constexpr u32 RT = 0x0C300500;
const u32 rt_labels[] = {RT};
void rt_body(Context& c, Memory& m, u32 rp) {
    if (wants_entry_check(rp)) entry_check(c, m, RT, rp);
    if (rp != 0 && rp != RT) {
        resume_elsewhere(c, m, rp);
        return;
    }
    c.cycles += 2;
    exit_rte(c, m, RT);
}

// ---- undecodable words: U1 = JSR @R3 with 0xFFFF in its slot; U2 = MOV #1,R1; .word 0 ----
constexpr u32 U1 = 0x0C300520;
constexpr u32 U2 = 0x0C300540;
const u32 u1_labels[] = {U1};
const u32 u2_labels[] = {U2};
void u1_body(Context& c, Memory& m, u32 rp) {
    if (wants_entry_check(rp)) entry_check(c, m, U1, rp);
    c.cycles += 2;
    c.pr = U1 + 4;
    unimplemented_instruction(c, 0xFFFF, U1 + 2);
}
void u2_body(Context& c, Memory& m, u32 rp) {
    if (wants_entry_check(rp)) entry_check(c, m, U2, rp);
    c.r[1] = 1;
    unimplemented_instruction(c, 0x0000, U2 + 2);
}

// ---- BRAF table at 0x0C300600: +0..+10 index and table load (6), +12 BRAF R0,
//      +14 NOP; targets +16 (MOV #1,R2; RTS; NOP) and +22 (MOV #2,R2; RTS; NOP) ----
constexpr u32 BT = 0x0C300600;
const u32 bt_labels[] = {BT, BT + 16, BT + 22};
void bt_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (wants_entry_check(rp)) entry_check(c, m, BT, rp);
    switch (rp) {
    case 0:
    case BT: goto L0;
    case BT + 16: goto L16;
    case BT + 22: goto L22;
    default: resume_elsewhere(c, m, rp); return;
    }
L0 : {
    const u32 target = c.r[0] + BT + 12 + 4;
    c.cycles += 8;
    if (target == BT + 16) goto L16;
    if (target == BT + 22) goto L22;
    call_dynamic(c, m, BT + 12, target);
    return;
}
L16 : {
    c.r[2] = 1;
    const u32 ret = c.pr;
    c.cycles += 3;
    exit_rts(c, m, ret, rp, entry_pr);
    return;
}
L22 : {
    c.r[2] = 2;
    const u32 ret = c.pr;
    c.cycles += 3;
    exit_rts(c, m, ret, rp, entry_pr);
    return;
}
}

// ---- two programs at one base (guard word) and a RAM-copied routine ----
constexpr u32 G = 0x0C310000;
constexpr u32 GUARD_ADDR = 0x0C31002C;
constexpr u32 GUARD_A = 0x8C115FC0;
constexpr u32 GUARD_B = 0x8C043440;
const u16 g7_code[4] = {0x4F22, 0x0009, 0x000B, 0x0009};
const u32 g_labels[] = {G, G + 4};
template <int N>
void tagged_body(Context& c, Memory& m, u32 rp) {
    if (wants_entry_check(rp)) entry_check(c, m, G, rp);
    note(N, c);
    (void)rp;
}
constexpr u32 RC = 0x0CFD3000;
const u16 rc_code[4] = {0x6013, 0x7104, 0x2F12, 0x000B};
const u32 rc_labels[] = {RC, RC + 4};
const u32 rc_inner_labels[] = {RC + 4};

// ---- entry-only records ----
template <int N>
void service_entry(Context& c, Memory&) {
    note(N, c);
}

const TranslatedFunction table[] = {
    {W, 0, &entry_stub<w_body>, nullptr, 0, W + 40, &w_body, 0, 0, w_labels, 5, 0},
    {CALLEE, 0, &entry_stub<callee_body>, nullptr, 0, CALLEE + 4, &callee_body, 0, 0, callee_labels, 1, 0},
    {LOOP, 0, &entry_stub<loop_body>, nullptr, 0, LOOP + 10, &loop_body, 0, 0, loop_labels, 2, 0},
    {F1, 0, &entry_stub<f1_body>, nullptr, 0, F1 + 4, &f1_body, 0, 0, f1_labels, 1, 0},
    {F2, 0, &entry_stub<f2_body>, nullptr, 0, F2 + 4, &f2_body, 0, 0, f2_labels, 1, 0},
    {F3, 0, &entry_stub<f3_body>, nullptr, 0, F3 + 8, &f3_body, 0, 0, f3_labels, 2, 0},
    {N1, 0, &entry_stub<n1_body>, nullptr, 0, N1 + 14, &n1_body, 0, 0, n1_labels, 2, 0},
    {N2, 0, &entry_stub<n2_body>, nullptr, 0, N2 + 6, &n2_body, 0, 0, n2_labels, 1, 0},
    {N3, 0, &entry_stub<n3_body>, nullptr, 0, N3 + 12, &n3_body, 0, 0, n3_labels, 3, 0},
    {P, 0, &entry_stub<p_body>, nullptr, 0, P + 6, &p_body, 0, 0, p_labels, 1, 0},
    {RT, 0, &entry_stub<rt_body>, nullptr, 0, RT + 4, &rt_body, 0, 0, rt_labels, 1, 0},
    {U1, 0, &entry_stub<u1_body>, nullptr, 0, U1 + 4, &u1_body, 0, 0, u1_labels, 1, 0},
    {U2, 0, &entry_stub<u2_body>, nullptr, 0, U2 + 4, &u2_body, 0, 0, u2_labels, 1, 0},
    {BT, 0, &entry_stub<bt_body>, nullptr, 0, BT + 28, &bt_body, 0, 0, bt_labels, 3, 0},
};
// The second program at G: a guard of its own and no code copy.
const TranslatedFunction table_g7[] = {
    {G, 0, &entry_stub<tagged_body<7>>, g7_code, 4, G + 8, &tagged_body<7>, GUARD_ADDR, GUARD_A, g_labels, 2, 0},
};
const TranslatedFunction table_g11[] = {
    {G, 0, &entry_stub<tagged_body<11>>, nullptr, 0, G + 8, &tagged_body<11>, GUARD_ADDR, GUARD_B, g_labels, 2, 0},
};
const TranslatedFunction table_rc[] = {
    {RC, 0, &entry_stub<tagged_body<20>>, rc_code, 4, RC + 8, &tagged_body<20>, 0, 0, rc_labels, 2, 0},
    {RC + 4, 0, &entry_stub<tagged_body<21>>, rc_code + 2, 2, RC + 8, &tagged_body<21>, 0, 0, rc_inner_labels, 1, 0},
};
const TranslatedFunction table_bios[] = {
    {0x8C001000, 0, &service_entry<30>, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {0x8C001002, 0, &service_entry<31>, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {0x8C001004, 0, &service_entry<32>, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {0x8C001006, 0, &service_entry<33>, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {0x8C001008, 0, &service_entry<34>, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
    {0x8C00100A, 0, &service_entry<33>, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0},
};

struct StaticRegistration {
    StaticRegistration() {
        register_translated(table, std::size(table));
        register_translated(table_g7, 1);
        register_translated(table_g11, 1);
        register_translated(table_rc, 2);
        register_translated(table_bios, 6);
    }
} static_registration;

class RecordingHooks : public Hooks {
public:
    void service(Context& c, Memory& m) override {
        service_calls.push_back({0, c.cycles, c.pc, c.pr});
        if (on_service) on_service(c, m);
    }
    void trapa(Context&, Memory&, u32) override {}
    void rte(Context& c, Memory&) override {
        ++rtes;
        set_sr(c, c.ssr);
        c.pc = c.spc;
    }
    void untranslated_call(Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "untranslated call target " + hex32(target) + " from pc " + hex32(c.pc));
    }
    void cannot_resume(Context& c, Memory&, u32 target) override {
        throw UntranslatedCall(target, c.pc, "cannot resume at " + hex32(target));
    }
    bool in_exception() override { return exception_in_progress; }

    std::vector<Event> service_calls;
    std::function<void(Context&, Memory&)> on_service;
    int rtes = 0;
    bool exception_in_progress = false;
};

class Template : public ::testing::Test {
protected:
    void SetUp() override {
        events.clear();
        set_hooks(nullptr);
        resume_skip = false;
        ctx.pr = SENTINEL_PR;
        ctx.r[15] = 0x8C00F000;
        ctx.fpscr = 0x00040001;
        set_cycle_limit(ctx, ~u64{0});
        mem.poke32(W + 40, 0x8C000000 | CALLEE);  // the literal keeps the guest's own form
    }
    void TearDown() override { set_hooks(nullptr); }
    template <typename F>
    std::string error_of(F&& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }
    quarl::test::FpEnvGuard fp_guard;  // run_guest sets the host mode
    Context ctx{};
    TestMemory mem;
    RecordingHooks hooks;
};

TEST_F(Template, WorkedExampleCountsCyclesPerPath) {
    struct Case {
        s32 r4;
        u64 own_cycles;  // the callee adds 2 more
        u32 r0;
    };
    for (const Case k : {Case{3, 19, 3}, Case{-1, 18, 1}, Case{10, 20, 1}}) {
        SCOPED_TRACE(k.r4);
        events.clear();
        ctx.cycles = 0;
        ctx.r[4] = static_cast<u32>(k.r4);
        ctx.r[15] = 0x8C00F000;
        ctx.pc = 0;
        run_guest(ctx, mem, 0x8C000000 | W);
        // The callee ran after A's 7 cycles, with PR = the return address and
        // pc = the JSR; the slot had already run (R4 = R15).
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], (Event{100, 7, W + 10, W + 14}));
        EXPECT_EQ(callee_saw_r4, 0x8C00EFF8u);
        EXPECT_EQ(ctx.cycles, k.own_cycles + 2);
        EXPECT_EQ(ctx.r[0], k.r0);
        EXPECT_EQ(ctx.pr, SENTINEL_PR);
        EXPECT_EQ(ctx.r[15], 0x8C00F000u);
        EXPECT_EQ(ctx.pc, W + 10);  // nothing after the call writes pc
    }
    const TranslatedFunction* r = find_containing(W, &mem);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::vector<u32>(r->resume_labels, r->resume_labels + r->resume_count),
              (std::vector<u32>{W, W + 14, W + 20, W + 26, W + 30}));
}

TEST_F(Template, WorkedExampleEnteredThroughEachLabel) {
    // A resumed body returns to its host caller on RTS whatever PR holds.
    struct Case {
        u32 label;
        u64 cycles;
    };
    for (const Case k : {Case{W + 14, 12}, Case{W + 20, 9}, Case{W + 26, 7}, Case{W + 30, 5}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.label);
        ctx.cycles = 0;
        ctx.r[15] = 0x8C00EFF8;
        mem.poke32(0x0C00EFF8, 3);           // saved R4
        mem.poke32(0x0C00EFFC, 0x0C3DEAD0);  // saved PR that no caller expects
        ctx.r[4] = 3;
        resume_at(ctx, mem, k.label, false);
        EXPECT_EQ(ctx.cycles, k.cycles);
        EXPECT_EQ(ctx.pr, 0x0C3DEAD0u);
        EXPECT_EQ(ctx.r[15], 0x8C00F000u);
    }
}

TEST_F(Template, EntryCheckAtEveryLabelFollowsTheSkipFlag) {
    set_hooks(&hooks);
    set_cycle_limit(ctx, 0);
    struct Case {
        u32 label;
        bool skip;
        bool checked;
    };
    for (const Case k : {Case{W, false, true}, Case{W, true, false}, Case{W + 14, false, true},
                         Case{W + 14, true, false}, Case{W + 30, false, true}, Case{W + 30, true, false}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.label << " skip " << k.skip);
        hooks.service_calls.clear();
        ctx.r[15] = 0x8C00EFF8;
        mem.poke32(0x0C00EFFC, 0x0C3DEAD0);
        if (k.label == W) {
            ctx.r[15] = 0x8C00F000;
            ctx.pr = SENTINEL_PR;
        }
        resume_at(ctx, mem, k.label, k.skip);
        // The entry check calls service first, with pc = the resume pc; a
        // skipped check leaves at most later calls (the callee's entry).
        const bool checked = !hooks.service_calls.empty() && hooks.service_calls[0].pc == k.label;
        EXPECT_EQ(checked, k.checked);
        EXPECT_FALSE(resume_skip);
    }
}

TEST_F(Template, ResumePcZeroLeavesTheSkipFlagAlone) {
    set_hooks(&hooks);
    set_cycle_limit(ctx, 0);
    resume_skip = true;
    ctx.r[7] = 1;  // one pass, no backward branch
    loop_body(ctx, mem, 0);
    EXPECT_TRUE(resume_skip);
    ASSERT_FALSE(hooks.service_calls.empty());
    EXPECT_EQ(hooks.service_calls[0].pc, LOOP);
}

TEST_F(Template, ResumePcInAnotherSegmentFormIsNotALabel) {
    EXPECT_EQ(error_of([&] { resume_at(ctx, mem, 0x8C00000E | W, false); }),
              "cannot resume translated code at 0x8c30000e");
    EXPECT_EQ(error_of([&] { call_guest(ctx, mem, 0x8C000000 | (W + 14)); }),
              "cannot resume translated code at 0x8c30000e");
    // At the start the entry is used, so the form does not matter...
    ctx.r[4] = 3;
    resume_at(ctx, mem, 0x8C000000 | W, false);
    EXPECT_EQ(ctx.pr, SENTINEL_PR);
    // ...unless the body itself is entered with the skip flag.
    EXPECT_EQ(error_of([&] { resume_at(ctx, mem, 0x8C000000 | W, true); }),
              "cannot resume translated code at 0x8c300000");
}

TEST_F(Template, LoopChecksTheLimitOnEveryBackwardBranch) {
    set_hooks(&hooks);
    struct Case {
        u64 limit;
        std::vector<u64> service_cycles;
    };
    for (const Case& k : {Case{0, {0, 3, 6, 9, 12}}, Case{~u64{0}, {}}, Case{7, {9, 12}}}) {
        SCOPED_TRACE(k.limit);
        hooks.service_calls.clear();
        ctx.cycles = 0;
        set_cycle_limit(ctx, k.limit);
        ctx.r[7] = 5;
        ctx.r[1] = 0xFFFFFFFF;  // the slot's SHLL sets T = 1 on every pass
        run_guest(ctx, mem, LOOP);
        EXPECT_EQ(ctx.cycles, 17u);
        EXPECT_EQ(ctx.r[7], 0u);
        EXPECT_EQ(ctx.r[1], 0xFFFFFFE0u);
        EXPECT_EQ(ctx.t, 1u);
        std::vector<u64> cycles;
        for (const Event& e : hooks.service_calls) {
            EXPECT_EQ(e.pc, LOOP);
            cycles.push_back(e.cycles);
        }
        EXPECT_EQ(cycles, k.service_cycles);
    }
}

// A body counts cycles relative to cycle_base: the sign of the relative
// count says what cycles >= cycle_limit says, and base + count is the count,
// also when the count has moved far since the limit was set (the base is
// set at count 0 here, then the count jumps to the case's).
TEST(CycleBase, TheRelativeCountIsDueExactlyAtTheLimit) {
    constexpr u64 reach = u64{1} << 62, cap = u64{1} << 63;
    struct Case {
        u64 cycles, limit;
    };
    // Near the count, the idle limit, far limits, and limits at 2^63.
    for (const Case& k : {Case{0, 0},
                          Case{5, 0},
                          Case{5, 5},
                          Case{5, 6},
                          Case{5, 7},
                          Case{100, 40},
                          Case{0, ~u64{0}},
                          Case{12345, ~u64{0}},
                          Case{reach + 9, ~u64{0}},
                          Case{cap - 1001, ~u64{0}},
                          Case{0, reach},
                          Case{0, reach + 1},
                          Case{3, reach + 2},
                          Case{reach, 2 * reach + 1},
                          Case{0, cap},
                          Case{0, cap - 1},
                          Case{cap - 500, cap - 7},
                          Case{cap - 1001, cap},
                          Case{cap - 1001, cap + 1},
                          Case{cap - 1001, 0}}) {
        SCOPED_TRACE(testing::Message() << k.cycles << " " << k.limit);
        Context c{};
        set_cycle_limit(c, k.limit);
        c.cycles = k.cycles;
        const u64 base = c.cycle_base;
        for (u64 step : {u64{0}, u64{1}, u64{2}, u64{7}, u64{1000}}) {
            const u64 relative = c.cycles - base + step;
            EXPECT_EQ(cycles_due(relative), k.cycles + step >= k.limit) << step;
            EXPECT_EQ(base + relative, k.cycles + step) << step;
        }
    }
}

TEST_F(Template, FallingAndBranchingOutCallTheNextFunction) {
    ctx.r[3] = CALLEE;
    ctx.pc = 0x12345678;
    run_guest(ctx, mem, F1);
    EXPECT_EQ(events, (std::vector<Event>{{100, 2, F1, F1 + 4}, {2, 4, F1, F1 + 4}}));
    EXPECT_EQ(ctx.cycles, 6u);

    struct Case {
        u32 r0;
        u64 cycles;
        bool f2_ran;
    };
    for (const Case k : {Case{0, 5, true}, Case{1, 4, false}}) {
        events.clear();
        ctx.cycles = 0;
        ctx.pc = 0x12345678;
        ctx.r[0] = k.r0;
        run_guest(ctx, mem, F3);
        EXPECT_EQ(ctx.cycles, k.cycles);
        EXPECT_EQ(ctx.pc, 0x12345678u);  // a branch out writes no pc
        EXPECT_EQ(events.size(), k.f2_ran ? 1u : 0u);
        if (k.f2_ran) {
            EXPECT_EQ(events[0].cycles, 3u);
        }
    }
}

TEST_F(Template, NonLocalReturnResumesWithTheEntryCheck) {
    set_hooks(&hooks);
    set_cycle_limit(ctx, 3);
    ctx.r[5] = N3 + 4;  // N2 returns into the middle of N3
    ctx.r[1] = 0;
    run_guest(ctx, mem, N1);
    EXPECT_EQ(ctx.r[1], 0u);  // N1's return label never ran
    EXPECT_EQ(ctx.r[2], 42u);
    EXPECT_EQ(ctx.pr, SENTINEL_PR);
    EXPECT_EQ(ctx.pc, N3 + 4);
    ASSERT_EQ(hooks.service_calls.size(), 2u);
    EXPECT_EQ(hooks.service_calls[0].pc, N2);      // N2's entry check
    EXPECT_EQ(hooks.service_calls[1].pc, N3 + 4);  // the resumed body's check
    EXPECT_EQ(ctx.cycles, 3u + 3u + 4u);
}

TEST_F(Template, NonLocalReturnToTheStartingPrEndsTheRun) {
    ctx.r[5] = SENTINEL_PR;
    ctx.r[1] = 0;
    run_guest(ctx, mem, N1);
    EXPECT_EQ(ctx.r[1], 0u);
    EXPECT_EQ(ctx.pc, SENTINEL_PR);
    EXPECT_TRUE(events.empty());
}

TEST_F(Template, CheckpointReturnSkipsTheCheckAlsoForContinuations) {
    set_hooks(&hooks);
    set_cycle_limit(ctx, 0);
    ctx.r[5] = 0x0C3DEAD0;  // never reached: the checkpoint comes first
    ctx.r[6] = SENTINEL_PR;
    bool thrown = false;
    hooks.on_service = [&](Context& c, Memory& m) {
        if (thrown || c.pc != N2) return;
        thrown = true;
        // The restored machine goes on at N3 + 4, whose pop yields P.
        mem.poke32(c.r[15], P);
        throw_checkpoint(c, m, N3 + 4);
    };
    run_guest(ctx, mem, N1);
    EXPECT_TRUE(thrown);
    // Service ran for N1's entry and N2's entry only: neither the resumed N3
    // nor its continuation at P made an entry check.
    ASSERT_EQ(hooks.service_calls.size(), 2u);
    EXPECT_EQ(hooks.service_calls[0].pc, N1);
    EXPECT_EQ(hooks.service_calls[1].pc, N2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].which, 3);
    EXPECT_EQ(events[1].which, 4);
    EXPECT_EQ(events[1].pc, P);
    EXPECT_EQ(ctx.pr, SENTINEL_PR);
}

TEST_F(Template, RteWithoutAnExceptionInProgressThrowsToSpc) {
    ctx.sr = 0x700000F0;
    ctx.ssr = 0x40000001;
    ctx.spc = P;
    ctx.r_bank[6] = SENTINEL_PR;  // RB changes: P runs on the other bank
    run_guest(ctx, mem, RT);
    EXPECT_EQ(ctx.sr, 0x40000001u);
    EXPECT_EQ(ctx.t, 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Event{4, 2, P, SENTINEL_PR}));  // pc = SPC from the restore
    EXPECT_EQ(ctx.cycles, 5u);

    set_hooks(&hooks);  // a delivered exception: the RTE returns to its caller
    hooks.exception_in_progress = true;
    events.clear();
    rt_body(ctx, mem, 0);
    EXPECT_EQ(hooks.rtes, 1);
    EXPECT_TRUE(events.empty());
}

TEST_F(Template, UndecodableWords) {
    ctx.cycles = 0;
    EXPECT_EQ(error_of([&] { run_guest(ctx, mem, U1); }), "unimplemented instruction 0xffff at 0x0c300522");
    EXPECT_EQ(ctx.cycles, 2u);  // the branch's block was charged, PR written
    EXPECT_EQ(ctx.pr, U1 + 4);
    EXPECT_EQ(ctx.pc, U1 + 2);
    ctx.cycles = 0;
    EXPECT_EQ(error_of([&] { run_guest(ctx, mem, U2); }), "unimplemented instruction 0x0000 at 0x0c300542");
    EXPECT_EQ(ctx.cycles, 0u);  // a block holding the word adds nothing
    EXPECT_EQ(ctx.r[1], 1u);
    EXPECT_EQ(ctx.pc, U2 + 2);
}

TEST_F(Template, BrafTableTargetsAndOthers) {
    struct Case {
        u32 r0;
        u32 r2;
    };
    for (const Case k : {Case{0, 1}, Case{6, 2}}) {
        ctx.pc = 0x12345678;
        ctx.r[0] = k.r0;
        ctx.r[2] = 0;
        run_guest(ctx, mem, BT);
        EXPECT_EQ(ctx.r[2], k.r2);
        EXPECT_EQ(ctx.pc, 0x12345678u);
    }
    ctx.r[0] = 0x100;
    EXPECT_EQ(error_of([&] { run_guest(ctx, mem, BT); }), "untranslated call target 0x0c300710 from pc 0x0c30060c");
}

TEST_F(Template, GuardWordPicksOneOfTwoProgramsAtOneAddress) {
    struct Case {
        u32 guard;
        bool code_in_place;
        int which;  // 0: untranslated
    };
    for (const Case k : {Case{GUARD_A, true, 7}, Case{GUARD_A, false, 0}, Case{GUARD_B, false, 11},
                         Case{GUARD_B, true, 11}, Case{0x12345678, true, 0}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << k.guard << " " << k.code_in_place);
        events.clear();
        mem.poke32(GUARD_ADDR, k.guard);
        mem.poke_code(G, k.code_in_place ? std::vector<u16>(g7_code, g7_code + 4) : std::vector<u16>{0, 0, 0, 0});
        for (u32 target : {0x8C000000 | G, G + 4}) {  // the start, and a label through the body
            events.clear();
            if (k.which == 0) {
                EXPECT_THROW(call_guest(ctx, mem, target), std::runtime_error);
            } else {
                call_guest(ctx, mem, target);
                ASSERT_EQ(events.size(), 1u);
                EXPECT_EQ(events[0].which, k.which);
            }
        }
    }
}

TEST_F(Template, RamCopiedRoutineAppliesOnlyWhileItsCodeIsInPlace) {
    ctx.pc = 0x0C010100;
    EXPECT_EQ(error_of([&] { call_guest(ctx, mem, 0x8CFD3000); }),
              "untranslated call target 0x8cfd3000 from pc 0x0c010100");
    struct Case {
        u32 changed;  // halfword offset overwritten after the copy, or none
        bool outer;
        bool inner;
    };
    for (const Case k : {Case{~0u, true, true}, Case{2, false, true}, Case{6, false, false}}) {
        SCOPED_TRACE(k.changed);
        mem.poke_code(RC, std::vector<u16>(rc_code, rc_code + 4));
        if (k.changed != ~0u) mem.poke16(RC + k.changed, 0xFFFF);
        for (const auto& [addr, applies, which] : {std::tuple{RC, k.outer, 20}, std::tuple{RC + 4, k.inner, 21}}) {
            events.clear();
            if (!applies) {
                EXPECT_THROW(call_guest(ctx, mem, 0x8C000000 | addr), std::runtime_error);
                continue;
            }
            call_guest(ctx, mem, 0x8C000000 | addr);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].which, which);
        }
    }
}

TEST_F(Template, EntryOnlyRecordsAreFoundAtTheirStartOnly) {
    const int expected[] = {30, 31, 32, 33, 34, 33};
    for (u32 i = 0; i < 6; ++i) {
        const u32 addr = 0x8C001000 + 2 * i;
        events.clear();
        call_guest(ctx, mem, addr);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].which, expected[i]);
        // Unconditional, so the first lookup filled the cache.
        EXPECT_EQ(lookup_cache[lookup_slot_index(addr)].key, addr & ADDRESS_MASK);
        EXPECT_EQ(find_containing(addr, &mem), nullptr);
    }
    EXPECT_EQ(find_entry(0x0C001000, nullptr), find_entry(0xAC001000, nullptr));
    EXPECT_EQ(error_of([&] { resume_at(ctx, mem, 0x8C001000, false); }), "cannot resume translated code at 0x8c001000");
}

TEST_F(Template, RunGuestAppliesTheHostModeOnItsOwnThread) {
    struct Case {
        u32 fpscr;
        u16 creator_mode;  // the mode of the thread that starts the game thread
        int rounding;
        unsigned ftz_daz;
        u32 converted;  // (float)0x7FFFFFFF
    };
    const Case cases[] = {
        {0x00040001, 0x0000, FE_TOWARDZERO, quarl::test::MXCSR_FTZ_DAZ, 0x4EFFFFFF},
        {0x00000000, 0x0101, FE_TONEAREST, 0, 0x4F000000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fpscr);
        apply_fpscr_host_mode(k.creator_mode);
        ctx.fpscr = k.fpscr;
        static int seen_rounding;
        static unsigned seen_csr;
        static u32 seen_converted;
        static const TranslatedFunction probe[] = {
            {0x0C320000, 0,
             [](Context&, Memory&) {
                 seen_rounding = std::fegetround();
                 seen_csr = _mm_getcsr() & quarl::test::MXCSR_FTZ_DAZ;
                 volatile s32 big = 0x7FFFFFFF;
                 seen_converted = std::bit_cast<u32>(static_cast<float>(big));
             },
             nullptr, 0, 0x0C320004, nullptr, 0, 0, nullptr, 0, 0},
        };
        if (find_entry(0x0C320000, nullptr) == nullptr) register_translated(probe, 1);
        std::thread game([&] { run_guest(ctx, mem, 0x8C320000); });
        game.join();
        EXPECT_EQ(seen_rounding, k.rounding);
        EXPECT_EQ(seen_csr, k.ftz_daz);
        EXPECT_EQ(seen_converted, k.converted);
    }
}

}  // namespace
}  // namespace quarl::sh4
