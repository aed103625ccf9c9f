/*
 * Drives a System with four small guest functions and checks what delivery of interrupts and
 * traps, returns from them, register catch-up and failed calls leave behind. The functions are
 * registered once in a static table. Tests either run the loop through run_guest, where its checks
 * call the System back, or call service directly with a source set pending by hand. The interrupt
 * handler records the registers it sees in the global entries, runs the test's handler_action and
 * then does its RTE. These globals outlive each System, so they have to be reset between runs, and
 * a System must be installed before guest code can reach it.
 */
#include "runtime/system/system.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "translated/sh4_helpers.h"

// Guest code and handlers below are written as the translator emits
// functions; the guest instructions they stand for are in the comments.

namespace quarl {
namespace {

using sh4::Context;

constexpr u32 kVbr = 0x8C000000;
// The table holds addresses without their top three bits, so VBR + 0x600 = 0x8C000600 is
// registered as 0x0C000600. Expected values in the tests use whichever form the code being checked
// keeps.
constexpr u32 kIrqHandler = 0x0C000600;   // VBR + 0x600, registered form
constexpr u32 kTrapHandler = 0x0C000100;  // VBR + 0x100
constexpr u32 kLoop = 0x0C010000;
constexpr u32 kTaskB = 0x0C020000;
// No row of the table covers this address. The outermost guest function starts with it in PR, so
// an RTS to it leaves the guest code.
constexpr u32 kStartPr = 0x0C3FFFF0;

constexpr u32 kTcr0 = 0xFFD80010;
constexpr u32 kIntevt = 0xFF000028;
constexpr u32 kIstnrm = 0xA05F6900;

// What a handler saw on entry.
struct Entry {
    // sr comes from get_sr and so includes the live T bit, which Context keeps apart in t. r holds
    // R0 to R7 of the bank the handler runs in, taken after its INTEVT load, so r[0] equals
    // intevt.
    u32 intevt, sr, ssr, spc, sgr, r15, pc;
    u32 r[8];
    u32 nesting;
};
std::vector<Entry> entries;
// What the handler does between entry and its RTE; set by each test.
std::function<void(Context&, Memory&)> handler_action;

// ---- interrupt handler at VBR + 0x600:
//  MOV.L @(INTEVT),R0; (the test's action); RTE; NOP ----
const u32 irq_labels[] = {kIrqHandler};
// rp is the resume point: zero or the handler's own address starts at the top, and any other value
// is passed on to resume_elsewhere. The entry is recorded before the action runs, so changes the
// action makes to SPC, SSR or R15 do not show in it but do reach the RTE. An action that throws
// skips the RTE.
void irq_body(Context& c, Memory& m, u32 rp) {
    if (sh4::wants_entry_check(rp)) sh4::entry_check(c, m, kIrqHandler, rp);
    if (rp != 0 && rp != kIrqHandler) {
        sh4::resume_elsewhere(c, m, rp);
        return;
    }
    // The cause code stays in R0, where an action can read it to tell sources apart.
    c.r[0] = sh4::read32(m, kIntevt);
    Entry e{c.r[0], sh4::get_sr(c), c.ssr, c.spc, c.sgr, c.r[15], c.pc, {}, 0};
    for (int i = 0; i < 8; ++i) e.r[i] = c.r[i];
    // nesting is read through the installed hooks rather than a fixture, so the handler also works
    // for a System that a test creates itself. It stays 0 if the hooks are not a System.
    if (auto* sys = dynamic_cast<System*>(sh4::get_hooks())) e.nesting = sys->nesting;
    entries.push_back(e);
    if (handler_action) handler_action(c, m);
    c.cycles += 12;
    sh4::exit_rte(c, m, kIrqHandler + 4);
}

// ---- general exception handler at VBR + 0x100: STC ... ; RTE; NOP ----
const u32 trap_labels[] = {kTrapHandler};
// Neither the fixture nor trap_body resets these before a test, so they keep the values of the
// last trap.
u32 trap_saw_tra = 0, trap_saw_expevt = 0;
void trap_body(Context& c, Memory& m, u32 rp) {
    if (sh4::wants_entry_check(rp)) sh4::entry_check(c, m, kTrapHandler, rp);
    if (rp != 0 && rp != kTrapHandler) {
        sh4::resume_elsewhere(c, m, rp);
        return;
    }
    trap_saw_tra = sh4::read32(m, 0xFF000020);
    trap_saw_expevt = sh4::read32(m, 0xFF000024);
    c.cycles += 4;
    sh4::exit_rte(c, m, kTrapHandler);
}

// ---- guest loop at kLoop:
//  L: ADD #1,R1; MOV.L R1,@R4; CMP/HS R2,R1; BF L; (NOP x 96); RTS; NOP ----
// R4 points at a RAM word the loop stores its count in; 100 cycles per turn.
const u32 loop_labels[] = {kLoop, kLoop + 8};
// The PR at entry is saved before entry_check, because a check can run a handler. exit_rts gets
// this value together with the PR at the time of the return and the resume point.
void loop_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (sh4::wants_entry_check(rp)) sh4::entry_check(c, m, kLoop, rp);
    switch (rp) {
    case 0:
    case kLoop: goto L0;
    case kLoop + 8: goto L8;
    default: sh4::resume_elsewhere(c, m, rp); return;
    }
L0:
    c.r[1] += 1;
    // The count, the store, T and the cycles are all complete before the backward check, so an
    // interrupt there sees a finished turn and resumes at kLoop with the next one. With an
    // underflow due at cycle 160, turn 1 ends at 100 and turn 2 at 200, so the handler runs after
    // turn 2.
    sh4::write32(m, c.r[4], c.r[1]);
    c.t = c.r[1] >= c.r[2] ? 1 : 0;
    c.cycles += 100;
    if (c.t == 0) {
        // A turn that leaves the loop skips this check, so an event that falls due in the last
        // turn is not taken here.
        sh4::backward_check(c, m, kLoop);
        goto L0;
    }
L8 : {
    const u32 ret = c.pr;
    c.cycles += 2;
    sh4::exit_rts(c, m, ret, rp, entry_pr);
    return;
}
}

// ---- task B at kTaskB: MOV #1,R9; RTS; NOP ----
const u32 task_labels[] = {kTaskB};
void task_body(Context& c, Memory& m, u32 rp) {
    const u32 entry_pr = c.pr;
    if (sh4::wants_entry_check(rp)) sh4::entry_check(c, m, kTaskB, rp);
    if (rp != 0 && rp != kTaskB) {
        sh4::resume_elsewhere(c, m, rp);
        return;
    }
    // R9 is the mark by which a test can tell that task B ran.
    c.r[9] = 1;
    const u32 ret = c.pr;
    c.cycles += 3;
    sh4::exit_rts(c, m, ret, rp, entry_pr);
}

// Rows are in ascending address order. The number after each label array is its length and has to
// change with the array, as for the two labels of loop_body.
const sh4::TranslatedFunction table[] = {
    {kTrapHandler, 0, sh4::entry_stub<trap_body>, nullptr, 0, kTrapHandler + 4, trap_body, 0, 0, trap_labels, 1, 0},
    {kIrqHandler, 0, sh4::entry_stub<irq_body>, nullptr, 0, kIrqHandler + 6, irq_body, 0, 0, irq_labels, 1, 0},
    {kLoop, 0, sh4::entry_stub<loop_body>, nullptr, 0, kLoop + 12, loop_body, 0, 0, loop_labels, 2, 0},
    {kTaskB, 0, sh4::entry_stub<task_body>, nullptr, 0, kTaskB + 6, task_body, 0, 0, task_labels, 1, 0},
};
// The comma expression makes registration part of static initialization, so it happens once,
// before the first test, and also serves the tests that do not use the fixture.
const bool registered = (sh4::register_translated(table, std::size(table)), true);

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registered);
        entries.clear();
        handler_action = nullptr;
        sys.install();
        Context& c = sys.cpu;
        // Bank 0 from here on, interrupts still blocked.
        sh4::set_sr(c, sh4::SR_MD | sh4::SR_BL | sh4::SR_IMASK);
        c.vbr = kVbr;
        c.r[15] = 0x8C00F000;
        c.pr = kStartPr;
        // R4 is a banked register, so it is written after the SR has selected bank 0. Written
        // earlier, it could end up in the other bank and the loop would store through a wrong
        // pointer.
        c.r[4] = 0x8C100000;
    }
    // Actions often capture the fixture or a test's locals by reference. The global is emptied
    // here so that it does not outlive them.
    void TearDown() override { handler_action = nullptr; }

    // Lets the guest take interrupts: MD set, RB and BL clear, IMASK 0.
    void open_interrupts() { sh4::set_sr(sys.cpu, sh4::SR_MD); }

    // TMU0 at priority 5 underflowing after (count + 1) steps of 16 cycles.
    void start_tmu0(u32 count, u32 reload) {
        // The top digit of IPRA is timer 0's priority. The start bit is written last, when reload,
        // count and interrupt enable are already in place. A count of 9 gives 10 steps of 16
        // cycles, an underflow at cycle 160.
        sys.sh4_intc.IPRA = 0x5000;
        sys.memory.write32(0xFFD80008, reload);
        sys.memory.write32(0xFFD8000C, count);
        sys.memory.write16(kTcr0, sh4::Tmu::kTcrUnie);
        sys.memory.write8(0xFFD80004, 1);
    }
    // Storing the enable bit without the underflow flag drops the request and leaves the timer's
    // interrupt enabled. A handler that does not do this is entered again as soon as it returns.
    static void ack_tmu0(Context&, Memory& m) { sh4::write32(m, kTcr0, sh4::Tmu::kTcrUnie); }

    System sys;
};

TEST_F(SystemTest, ResetStateAndMappedDevices) {
    System fresh;
    EXPECT_EQ(fresh.cpu.sr, System::kResetSr);
    EXPECT_EQ(fresh.cpu.fpscr, System::kResetFpscr);
    EXPECT_EQ(fresh.cpu.cycle_limit, 0u);
    // Creating a System applies its reset FPSCR to the host. The rounding mode belongs to the
    // thread and not to the object, so the test puts it back by hand.
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    std::fesetround(FE_TONEAREST);
    // The five ranges reach their devices.
    EXPECT_EQ(fresh.memory.read32(0xFFD80008), 0xFFFFFFFFu);  // TCOR0
    fresh.memory.write16(0xFFD00004, 0x1234);
    EXPECT_EQ(fresh.sh4_intc.IPRA, 0x1234);
    fresh.memory.write32(0xA05F6910, 0x10);
    EXPECT_EQ(fresh.holly_intc.IML2NRM, 0x10u);
    EXPECT_EQ(fresh.memory.read32(0xA05F80C8), pvr::Spg::kDefaults[0]);
    EXPECT_EQ(fresh.memory.read32(0xA05F810C) & 0x3FF, 0u);
    EXPECT_EQ(fresh.memory.faults.total(), 0u);
    // The timer's events come first.
    EXPECT_EQ(fresh.scheduler.events[0].name, "tmu0");
    EXPECT_EQ(fresh.scheduler.events[3].name, "spg-line");
}

TEST_F(SystemTest, ServiceWithNothingPendingSetsTheNextDeadline) {
    System fresh;
    sh4::set_sr(fresh.cpu, sh4::SR_MD);
    fresh.service(fresh.cpu, fresh.memory);
    EXPECT_EQ(fresh.scheduler.now, 0u);
    EXPECT_EQ(fresh.cpu.cycle_limit, 12711u);  // the first line event
    // With the line event parked and no timer started, no deadline is left, and the limit becomes
    // kIdle.
    fresh.scheduler.schedule(fresh.spg.event_id, sched::Scheduler::kIdle);
    fresh.service(fresh.cpu, fresh.memory);
    EXPECT_EQ(fresh.cpu.cycle_limit, sched::Scheduler::kIdle);
    EXPECT_EQ(fresh.interrupts, 0u);
}

// A timer underflow reaches the handler with the exception registers, the
// SR and the banks right, and the RTE brings everything back.
TEST_F(SystemTest, TimerInterruptReachesTheHandler) {
    Context& c = sys.cpu;
    open_interrupts();
    c.sr |= 0x30;  // IMASK 3, below the timer's 5
    // Different patterns in the two banks show which one is live at each point: 0x100 + i for the
    // loop, 0x200 + i for the handler.
    for (int i = 0; i < 8; ++i) {
        c.r[i] = 0x100 + i;
        c.r_bank[i] = 0x200 + i;
    }
    c.r[4] = 0x8C100000;
    // R1 starts at 0x101 = 257, so the loop makes 743 turns. The large reload keeps a second
    // underflow far beyond that, which is why exactly one entry is expected.
    c.r[2] = 1000;
    start_tmu0(9, 0x7FFFFFFF);  // underflow at cycle 160
    handler_action = ack_tmu0;
    sh4::run_guest(c, sys.memory, kLoop);

    ASSERT_EQ(entries.size(), 1u);
    const Entry& e = entries[0];
    EXPECT_EQ(e.intevt, 0x400u);
    EXPECT_EQ(e.spc, kLoop);              // the backward branch's check
    EXPECT_EQ(e.ssr, sh4::SR_MD | 0x30);  // T clear: the loop's compare failed
    EXPECT_EQ(e.sr, sh4::SR_MD | sh4::SR_RB | sh4::SR_BL | 0x30);
    EXPECT_EQ(e.sgr, 0x8C00F000u);
    EXPECT_EQ(e.r15, 0x8C00F000u);
    EXPECT_EQ(e.r[0], 0x400u);                                       // the handler's own load
    for (int i = 1; i < 8; ++i) EXPECT_EQ(e.r[i], 0x200u + i) << i;  // bank 1
    EXPECT_EQ(e.nesting, 1u);
    // Back in bank 0 with the loop's own registers.
    EXPECT_EQ(c.r[0], 0x100u);
    // The handler's load of INTEVT went to bank 1 and stays there after the RTE has switched back,
    // so the loop's R0 is untouched.
    EXPECT_EQ(c.r_bank[0], 0x400u);
    EXPECT_EQ(c.r[1], 1000u);  // the loop ran to its end
    // T is masked out because the loop's last compare, 1000 against 1000, has set it.
    EXPECT_EQ(sh4::get_sr(c) & ~sh4::SR_T, sh4::SR_MD | 0x30);
    EXPECT_EQ(sys.nesting, 0u);
    EXPECT_EQ(sys.max_nesting, 1u);
    EXPECT_EQ(sys.interrupts, 1u);
    EXPECT_TRUE(sys.frame_pcs.empty());
    EXPECT_TRUE(sys.frame_sps.empty());
    EXPECT_EQ(sys.rte_mismatches, 0u);
}

TEST_F(SystemTest, InterruptKeepsTheLiveTBitInSsr) {
    Context& c = sys.cpu;
    open_interrupts();
    // T is changed in Context directly and not through set_sr, so the saved SSR is right only if
    // delivery merges the live bit into it.
    c.t = 1;
    sys.sh4_intc.IPRA = 0x5000;
    sys.sh4_intc.set_pending(sh4::Intc::kTmu0, true);
    // service is called without a running guest function, so this value stands for the interrupted
    // address and must come back from SPC.
    c.pc = 0x8C0ABCDE;
    handler_action = [this](Context& hc, Memory&) {
        sys.sh4_intc.set_pending(sh4::Intc::kTmu0, false);
        hc.t = 0;  // the handler's own compare
    };
    sys.service(c, sys.memory);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ssr, sh4::SR_MD | sh4::SR_T);
    EXPECT_EQ(entries[0].spc, 0x8C0ABCDEu);
    EXPECT_EQ(c.t, 1u);
    EXPECT_EQ(c.pc, 0x8C0ABCDEu);
}

// Vertical blank out (Holly bit 4 on the level-6 line) after 21 lines.
TEST_F(SystemTest, VerticalBlankReachesTheHandler) {
    Context& c = sys.cpu;
    open_interrupts();
    sys.holly_intc.write(holly::Intc::kIml6nrm, 1u << pvr::Spg::kIrqVblankOut, 4);
    int frames = 0;
    sys.spg.vblank_hook = [&] { ++frames; };
    c.r[2] = 3000;  // 300,000 cycles
    // Writing a one clears that status bit and lowers the level-6 line. Otherwise the same
    // interrupt would be delivered again after the RTE.
    handler_action = [](Context&, Memory& m) { sh4::write32(m, kIstnrm, 1u << pvr::Spg::kIrqVblankOut); };
    sh4::run_guest(c, sys.memory, kLoop);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].intevt, 0x320u);
    EXPECT_EQ(frames, 1);
    // Delivered at the first check after line 21 began.
    const u64 line21 = 21 * sys.spg.line_period;
    EXPECT_EQ(sys.spg.line, static_cast<u32>(c.cycles / sys.spg.line_period));
    EXPECT_GE(c.cycles, line21);
    EXPECT_EQ(sys.holly_intc.ISTNRM & (1u << pvr::Spg::kIrqVblankOut), 0u);
}

TEST_F(SystemTest, AnUnclearedSourceIsDeliveredSixtyFiveTimes) {
    Context& c = sys.cpu;
    open_interrupts();
    c.cycles = 500;
    sys.sh4_intc.IPRA = 0x5000;
    sys.sh4_intc.set_pending(sh4::Intc::kTmu0, true);
    sys.service(c, sys.memory);
    EXPECT_EQ(entries.size(), 65u);
    EXPECT_EQ(sys.interrupts, 65u);
    // service stops after 65 deliveries instead of looping for good. A limit equal to the current
    // cycle count makes the next check due at once, so the source that is still pending is not
    // forgotten. The deliveries follow one another, hence a nesting of 1.
    EXPECT_EQ(c.cycle_limit, c.cycles);
    EXPECT_EQ(sys.max_nesting, 1u);
    EXPECT_EQ(sys.nesting, 0u);
}

TEST_F(SystemTest, NotDeliveredWhileBlockedOrMasked) {
    struct Case {
        const char* what;
        u32 sr;
        bool taken;
    };
    // The timer's priority is 5 and has to be greater than IMASK: 5 against 5 or 15 is held back,
    // 5 against 4 is taken. BL blocks it whatever the mask is.
    const Case cases[] = {
        {"BL set", sh4::SR_MD | sh4::SR_BL, false},
        {"IMASK equal", sh4::SR_MD | 0x50, false},
        {"IMASK above", sh4::SR_MD | 0xF0, false},
        {"IMASK below", sh4::SR_MD | 0x40, true},
    };
    for (const Case& k : cases) {
        entries.clear();
        sh4::set_sr(sys.cpu, k.sr);
        sys.sh4_intc.IPRA = 0x5000;
        sys.sh4_intc.set_pending(sh4::Intc::kTmu0, true);
        handler_action = [this](Context&, Memory&) { sys.sh4_intc.set_pending(sh4::Intc::kTmu0, false); };
        sys.service(sys.cpu, sys.memory);
        EXPECT_EQ(entries.size(), k.taken ? 1u : 0u) << k.what;
        // A source that is held back does not shorten the limit. The next check still waits for
        // the scheduler's deadline.
        EXPECT_EQ(sys.cpu.cycle_limit, sys.scheduler.next_deadline()) << k.what;
        sys.sh4_intc.set_pending(sh4::Intc::kTmu0, false);
    }
}

// The handler returns into another task: the host frames of the interrupted
// one are abandoned and the run loop goes on at the new SPC.
TEST_F(SystemTest, TaskSwitchRteBecomesANonLocalReturn) {
    Context& c = sys.cpu;
    open_interrupts();
    c.r[2] = 1000;
    start_tmu0(3, 0x7FFFFFFF);
    // Delivery remembers the interrupted PC and R15, and the RTE compares them with what it
    // returns to. Here both differ. The new SPC has its top bits set, yet task B is found under
    // its registered address. PR is not changed, so task B's RTS leaves the guest code.
    handler_action = [](Context& hc, Memory& m) {
        ack_tmu0(hc, m);
        hc.spc = 0x8C000000 | kTaskB;
        hc.r[15] = 0x8C00E000;
    };
    sh4::run_guest(c, sys.memory, kLoop);
    EXPECT_EQ(c.r[9], 1u);     // task B ran
    EXPECT_LT(c.r[1], 1000u);  // and the loop never finished
    EXPECT_EQ(sys.rte_mismatches, 1u);
    ASSERT_EQ(sys.rte_records.size(), 1u);
    const System::RteRecord& rec = sys.rte_records[0];
    EXPECT_EQ(rec.from_pc, kLoop);
    EXPECT_EQ(rec.from_sp, 0x8C00F000u);
    EXPECT_EQ(rec.to_pc, 0x8C000000u | kTaskB);
    EXPECT_EQ(rec.to_sp, 0x8C00E000u);
    EXPECT_EQ(sys.nesting, 0u);
    EXPECT_TRUE(sys.frame_pcs.empty());
    EXPECT_TRUE(sys.frame_sps.empty());
}

TEST_F(SystemTest, RteRecordsAreBoundedAndCountsAreNot) {
    Context& c = sys.cpu;
    open_interrupts();
    sys.sh4_intc.IPRA = 0x5000;
    handler_action = [this](Context& hc, Memory&) {
        sys.sh4_intc.set_pending(sh4::Intc::kTmu0, false);
        // A different R15 alone is a mismatch, even though SPC is unchanged. service is called
        // without run_guest around it, so the NonLocalReturn reaches the test. SR has been
        // restored by then, which lets the next round deliver again.
        hc.r[15] -= 4;
    };
    for (int i = 0; i < 10; ++i) {
        sys.sh4_intc.set_pending(sh4::Intc::kTmu0, true);
        EXPECT_THROW(sys.service(c, sys.memory), sh4::NonLocalReturn);
        EXPECT_EQ(sys.nesting, 0u);
        EXPECT_TRUE(sys.frame_pcs.empty());
    }
    EXPECT_EQ(sys.rte_mismatches, 10u);
    EXPECT_EQ(sys.rte_records.size(), 8u);
}

TEST_F(SystemTest, RteWithoutAFrameNeverMismatches) {
    Context& c = sys.cpu;
    c.ssr = sh4::SR_MD;
    c.spc = 0x8C001234;
    // No interrupt was delivered, so there is no remembered frame to compare with, and PC and SR
    // are simply loaded from SPC and SSR.
    EXPECT_FALSE(sh4::return_from_exception(c, sys.memory));
    EXPECT_EQ(c.pc, 0x8C001234u);
    EXPECT_EQ(c.sr, sh4::SR_MD);
    EXPECT_EQ(sys.rte_mismatches, 0u);
}

TEST_F(SystemTest, TrapaEntersAtVbrPlus0x100) {
    Context& c = sys.cpu;
    sh4::set_sr(c, sh4::SR_MD);
    c.pc = 0x8C004000;
    // Only the low eight bits of the number count: 0x1A3 becomes 0xA3, and TRA holds it times
    // four, 0x28C.
    sys.trapa(c, sys.memory, 0x1A3);
    EXPECT_EQ(trap_saw_tra, 0xA3u << 2);
    EXPECT_EQ(trap_saw_expevt, 0x160u);
    EXPECT_EQ(sys.traps, 1u);
    EXPECT_EQ(c.pc, 0x8C004000u);
    EXPECT_EQ(c.cycle_limit, sys.scheduler.next_deadline());
}

// The sync hook runs only at quiescent points.
TEST_F(SystemTest, SyncHookOnlyAtQuiescentPoints) {
    int calls = 0;
    sys.sync_hook = [&](System& s) {
        EXPECT_EQ(&s, &sys);
        ++calls;
    };
    Context& c = sys.cpu;
    open_interrupts();
    sys.service(c, sys.memory);
    EXPECT_EQ(calls, 1) << "top level";

    struct Case {
        const char* what;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"inside a handler",
         [&] {
             // The nested service call must not reach the hook, while the outer one does after the
             // RTE. The count goes from 0 to 1000 in the action and to 1001 after it, and
             // subtracting 1001 gives the 0 expected of every case. If the action did not run, the
             // result would be negative.
             sys.sh4_intc.IPRA = 0x5000;
             sys.sh4_intc.set_pending(sh4::Intc::kTmu0, true);
             handler_action = [&](Context& hc, Memory& m) {
                 sys.sh4_intc.set_pending(sh4::Intc::kTmu0, false);
                 const int before = calls;
                 sys.service(hc, m);
                 EXPECT_EQ(calls, before);
                 calls += 1000;  // undone below; proves the action ran
             };
             sys.service(c, sys.memory);
             calls -= 1000 + 1;  // the outer call is at a quiescent point
             handler_action = nullptr;
         }},
        {"during a catch-up",
         [&] {
             sys.catching_up = true;
             sys.service(c, sys.memory);
             sys.catching_up = false;
         }},
        {"inside a device callback",
         [&] {
             const int id = sys.scheduler.add_event("test-callback", [&](u64, u64) { sys.service(c, sys.memory); });
             sys.scheduler.schedule(id, 10);
             sys.scheduler.run_until(sys.scheduler.now + 10);
         }},
        {"another context",
         [&] {
             // Equal contents are not enough: the context passed in must be the System's own cpu
             // object, and likewise for the memory in the next case.
             Context copy = c;
             sys.service(copy, sys.memory);
         }},
        {"another memory",
         [&] {
             mem::VlMemory other;
             sys.service(c, other);
         }},
    };
    for (const Case& k : cases) {
        calls = 0;
        k.run();
        EXPECT_EQ(calls, 0) << k.what;
    }
}

// A register read sees every event due by the CPU's cycle count, and a
// register access from a callback during the catch-up does not start another.
TEST_F(SystemTest, RegisterAccessCatchesTheSchedulerUp) {
    start_tmu0(9, 20);
    sys.cpu.cycles = 170;  // underflow at 160 not yet run
    ASSERT_EQ(sys.scheduler.now, 0u);
    // The reload of 20 happened at cycle 160, and the 10 cycles since then are less than one step
    // of 16, so the counter still shows 20.
    EXPECT_EQ(sys.memory.read32(0xFFD8000C), 20u);
    EXPECT_TRUE(sys.memory.read16(kTcr0) & sh4::Tmu::kTcrUnf);
    EXPECT_EQ(sys.scheduler.now, 170u);

    std::vector<std::string> order;
    const int later = sys.scheduler.add_event("later", [&](u64, u64) { order.push_back("later"); });
    // Both events are due when the outer read starts the catch-up. If the read inside this
    // callback started a second one, "later" would run within it and come first in the list.
    const int reader = sys.scheduler.add_event("reader", [&](u64, u64) {
        (void)sys.memory.read32(0xFFD80004);
        order.push_back("read");
    });
    sys.scheduler.schedule(reader, 100);
    sys.scheduler.schedule(later, 200);
    sys.cpu.cycles = 1000;
    (void)sys.memory.read32(0xFFD80004);
    EXPECT_EQ(order, (std::vector<std::string>{"read", "later"}));
    EXPECT_FALSE(sys.catching_up);
}

TEST_F(SystemTest, UntranslatedTargetsAreRecordedAndEndTheRun) {
    Context& c = sys.cpu;
    c.pc = 0x8C005000;
    try {
        sh4::call_guest(c, sys.memory, 0x8C0F0000);
        ADD_FAILURE() << "no exception";
    } catch (const UntranslatedCall& e) {
        EXPECT_STREQ(e.what(), "untranslated call target 0x8c0f0000 from pc 0x8c005000");
        EXPECT_EQ(e.target, 0x8C0F0000u);
        EXPECT_EQ(e.pc, 0x8C005000u);
    }
    try {
        // The message shows the target as the pc too, since resume_at has already moved the PC
        // there when the lookup fails.
        sh4::resume_at(c, sys.memory, 0x0C0F1000, false);
        ADD_FAILURE() << "no exception";
    } catch (const UntranslatedCall& e) {
        EXPECT_STREQ(e.what(), "cannot resume at 0x0c0f1000 (non-local return from pc 0x0c0f1000)");
    }
    for (u32 i = 0; i < 40; ++i)
        EXPECT_THROW(sys.untranslated_call(c, sys.memory, 0x8C0E0000 + 2 * i), UntranslatedCall);
    // The list of calls stops at 32 entries, but the tally goes on: one call, one resume and 40
    // direct reports make 42, each with a different target.
    EXPECT_EQ(sys.untranslated_calls.size(), 32u);
    EXPECT_EQ(sys.untranslated_calls[0].target, 0x8C0F0000u);
    EXPECT_EQ(sys.untranslated_calls[0].pc, 0x8C005000u);
    EXPECT_EQ(sys.untranslated.total(), 42u);
    EXPECT_EQ(sys.untranslated.size(), 42u);
}

TEST_F(SystemTest, ExceptionFromAHandlerKeepsTheFramesConsistent) {
    Context& c = sys.cpu;
    open_interrupts();
    sys.sh4_intc.IPRA = 0x5000;
    sys.sh4_intc.set_pending(sh4::Intc::kTmu0, true);
    handler_action = [](Context&, Memory&) { throw std::runtime_error("fault in handler"); };
    // The handler never reaches its RTE here, so the nesting count and both frame stacks have to
    // be undone while the exception passes through service.
    EXPECT_THROW(sys.service(c, sys.memory), std::runtime_error);
    EXPECT_EQ(sys.nesting, 0u);
    EXPECT_TRUE(sys.frame_pcs.empty());
    EXPECT_TRUE(sys.frame_sps.empty());
}

TEST_F(SystemTest, IrqRegisterTraceNamesChangedRegisters) {
    Context& c = sys.cpu;
    open_interrupts();
    c.pc = 0x8C007000;
    sys.sh4_intc.IPRA = 0x5000;
    sys.sh4_intc.set_pending(sh4::Intc::kTmu0, true);
    handler_action = [this](Context& hc, Memory&) {
        sys.sh4_intc.set_pending(sh4::Intc::kTmu0, false);
        // R12 is not banked, so the RTE does not bring the old value back and the change shows
        // after delivery.
        hc.r[12] = 0xABCD;  // a register the handler forgot to restore
    };
    const u32 old12 = c.r[12];
    // The variable is set just around this one delivery, which keeps the other tests free of trace
    // output.
    setenv("QUARL_TRACE_IRQ_REGS", "1", 1);
    testing::internal::CaptureStderr();
    sys.service(c, sys.memory);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("QUARL_TRACE_IRQ_REGS");
    char line[96];
    std::snprintf(line, sizeof line, "irq register changed: pc 8c007000 r12 %08x -> 0000abcd\n", old12);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("r0 "), std::string::npos) << err;  // R0 came back with the bank
    // These two lines depend on a separate trace switch that the test does not set, so they are
    // checked only when it is on.
    if (sh4::trace_nonlocal()) {
        EXPECT_NE(err.find("irq: vector 0x600 at pc 0x8c007000 pr 0x0c3ffff0 r15 0x8c00f000 nesting 1\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("irq done: pr 0x0c3ffff0 -> 0x0c3ffff0, r15 0x8c00f000 -> 0x8c00f000\n"), std::string::npos)
            << err;
    }
}

// The hooks are one global pointer. Destroying b, which was never installed, must leave a in
// place, and destroying a must not leave a dangling pointer. No fixture is used, as it would
// install a System of its own.
TEST(SystemLifetime, DestructorClearsOnlyItsOwnHooks) {
    {
        System a;
        a.install();
        {
            System b;  // not installed
        }
        EXPECT_EQ(sh4::get_hooks(), &a);
    }
    EXPECT_EQ(sh4::get_hooks(), nullptr);
}

// A few million cycles with the timers, the video timing and their
// interrupts: two runs store the same things in the same order.
TEST(SystemDeterminism, TwoRunsGiveTheSameWriteHash) {
    // Each run builds a new System and empties the shared globals, so the second starts from the
    // same state as the first.
    const auto run = [] {
        System sys;
        sys.install();
        sys.memory.tracing = true;
        // The fast path is updated after tracing is switched on, so that it takes the new setting
        // into account before the guest stores anything.
        sys.memory.update_fast_path();
        entries.clear();
        Context& c = sys.cpu;
        sh4::set_sr(c, sh4::SR_MD);
        c.vbr = kVbr;
        c.r[15] = 0x8C00F000;
        c.pr = kStartPr;
        c.r[4] = 0x8C100000;
        c.r[2] = 40000;  // 4,000,000 cycles
        // Timer 0 gets priority 5 and timer 1 gets 4.
        sys.sh4_intc.IPRA = 0x5400;
        sys.holly_intc.write(holly::Intc::kIml6nrm, 0x38, 4);  // blank interrupts
        sys.memory.write32(0xFFD80008, 3000);
        // 3001 steps of 16 cycles make 48,016 cycles, which fit 83 times into 4,000,000. Timer 1
        // below uses clock setting 2, 256 cycles a step, so its 501 steps take 128,256 cycles and
        // fit 31 times.
        sys.memory.write32(0xFFD8000C, 3000);
        sys.memory.write16(kTcr0, sh4::Tmu::kTcrUnie);
        sys.memory.write32(0xFFD80014, 500);
        sys.memory.write32(0xFFD80018, 500);
        sys.memory.write16(kTcr0 + 12, sh4::Tmu::kTcrUnie | 2);
        sys.memory.write8(0xFFD80004, 3);
        handler_action = [](Context& hc, Memory& m) {
            const u32 code = hc.r[0];
            // Count each cause in RAM and acknowledge it.
            const u32 slot = 0x8C200000 + (code >> 3);
            // The codes 0x400, 0x420 and 0x320 give the offsets 0x80, 0x84 and 0x64, separate
            // aligned words below the one at 0x100.
            sh4::write32(m, slot, sh4::read32(m, slot) + 1);
            if (code == 0x400) sh4::write16(m, kTcr0, sh4::Tmu::kTcrUnie);
            if (code == 0x420) sh4::write16(m, kTcr0 + 12, sh4::Tmu::kTcrUnie | 2);
            if (code == 0x320) sh4::write32(m, kIstnrm, sh4::read32(m, kIstnrm) & 0x38);
            // Storing the live timer count brings the moment of delivery into the hash, so a run
            // that delivers at another cycle can differ even if the interrupt counts agree.
            sh4::write32(m, 0x8C200100, sh4::read32(m, 0xFFD8000C));
        };
        sh4::run_guest(c, sys.memory, kLoop);
        handler_action = nullptr;
        struct Result {
            u64 hash, count, interrupts, cycles, frames;
        };
        return Result{sys.memory.write_hash, sys.memory.write_count, sys.interrupts, c.cycles, sys.spg.frame_count()};
    };
    const auto a = run();
    const auto b = run();
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.interrupts, b.interrupts);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_GT(a.interrupts, 100u);  // about 83 + 31 timer underflows and two blanks
    EXPECT_EQ(a.frames, 1u);
    // The loop alone stores 40,000 times, once a turn. The handler's stores bring the count above
    // that.
    EXPECT_GT(a.count, 40000u);
}

}  // namespace
}  // namespace quarl
