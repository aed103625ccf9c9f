/*
 * Connects the devices to the guest's memory map and keeps their clock in step with the CPU's.
 * service runs the scheduler up to the CPU's cycle count, delivers what the interrupt controller
 * then offers and sets the next cycle limit; register accesses catch the scheduler up through a
 * memory hook. Each exception is a nested host call whose return pc and stack pointer are pushed
 * on two stacks, and rte compares itself with the top of them to tell a plain return from a task
 * switch. Checkpoints are restored only while no such call is open.
 */
#include "runtime/system/system.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "platform/env/switches.h"
#include "runtime/sh4/dispatch.h"

namespace quarl {

namespace {

// QUARL_TRACE_IRQ_REGS: on when the variable exists; looked up at every
// delivery so that it can be set from a debugger mid-run.
bool trace_irq_regs() { return env::flag<env::Switch::trace_irq_regs>(); }

}  // namespace

// Members are built in declaration order. scheduler and sh4_intc must stay declared before tmu,
// whose constructor already adds events and sets interrupt lines.
System::System() : tmu(scheduler, sh4_intc), holly_intc(sh4_intc), spg(scheduler, holly_intc) {
    // Deliveries push and pop these; reserving keeps service allocation-free
    // at any depth the delivery bound allows in practice.
    frame_pcs.reserve(2 * kMaxDeliveries);
    frame_sps.reserve(2 * kMaxDeliveries);
    memory.map_p4(0xFFD00000, 0xFFD00010, &sh4_intc);
    memory.map_p4(0xFFD80000, 0xFFD80030, &tmu);
    memory.map_physical(holly::Intc::kBase, 0x005F6940, &holly_intc);
    memory.map_physical(pvr::Spg::kRegBase, pvr::Spg::kRegEnd, &spg);
    memory.map_physical(pvr::Spg::kStatusAddr, pvr::Spg::kStatusEnd, &spg);
    reset();
}

System::~System() {
    // Another System may have been installed since, and its hooks must stay.
    if (sh4::get_hooks() == this) sh4::set_hooks(nullptr);
}

void System::install() {
    sh4::set_hooks(this);
    // Without this a timer read would work from the scheduler's clock as of its last run and
    // return an old count.
    memory.mmio_hook = [this] { catch_up(); };
}

void System::catch_up() {
    // A device callback started by run_until may touch a register and come back here through
    // mmio_hook; the flag ends that recursion.
    if (catching_up || scheduler.now >= cpu.cycles) return;
    catching_up = true;
    try {
        scheduler.run_until(cpu.cycles);
    } catch (...) {
        // Left set, the flag would turn later catch-ups into no-ops and make check_quiescent
        // refuse.
        catching_up = false;
        throw;
    }
    catching_up = false;
}

u64 System::update_cycle_limit(sh4::Context& ctx) {
    // A waiting interrupt puts the limit at the present cycle, so that service is asked for at the
    // next cycle check and not at the next deadline.
    const bool acceptable = sh4_intc.next_interrupt(sh4::get_sr(ctx)).valid;
    sh4::set_cycle_limit(ctx, acceptable ? ctx.cycles : scheduler.next_deadline());
    return ctx.cycle_limit;
}

void System::reset() {
    cpu = sh4::Context{};
    cpu.sr = kResetSr;  // stored directly: no bank switch, no limit reset
    cpu.t = 0;
    cpu.fpscr = kResetFpscr;
    sh4::apply_fpscr_host_mode(sh4::fpscr_host_flags(cpu.fpscr));
    cpu.cycles = 0;
    sh4::set_cycle_limit(cpu, 0);
    tmu.reset();
    holly_intc.reset();
    spg.reset();
    traps = 0;
    interrupts = 0;
    nesting = 0;
    max_nesting = 0;
    // No handler runs after a reset; the frames go with the count.
    frame_pcs.clear();
    frame_sps.clear();
}

void System::service(sh4::Context& ctx, Memory& mem) {
    // Comes first so that events due by now have set their interrupt lines before the query below.
    if (ctx.cycles > scheduler.now) scheduler.run_until(ctx.cycles);

    // SR is read afresh each round because the handler may have changed it. A source that its
    // handler does not clear could be delivered again and again; the bound hands control back to
    // the translated code.
    for (unsigned delivered = 0; delivered < kMaxDeliveries; ++delivered) {
        const sh4::Intc::Next next = sh4_intc.next_interrupt(sh4::get_sr(ctx));
        if (!next.valid) break;
        memory.intevt = next.intevt;
        ++interrupts;
        deliver_exception(ctx, mem, kVectorInterrupt);
    }

    update_cycle_limit(ctx);

    // The hook is skipped for a foreign context or memory and inside handlers and callbacks, so it
    // runs at the kind of boundary check_quiescent demands.
    if (sync_hook && &ctx == &cpu && &mem == &memory && nesting == 0 && !catching_up && scheduler.depth == 0) {
        sync_hook(*this);
    }
}

void System::deliver_exception(sh4::Context& ctx, Memory& mem, u32 offset) {
    u32 before[16];
    // Copied before set_sr, since setting RB switches r0 to r7 to the other bank.
    for (int i = 0; i < 16; ++i) before[i] = ctx.r[i];

    ctx.ssr = sh4::get_sr(ctx);
    // rte goes back to this address, so ctx.pc must already hold the place to continue from.
    ctx.spc = ctx.pc;
    ctx.sgr = ctx.r[15];
    sh4::set_sr(ctx, ctx.ssr | sh4::SR_MD | sh4::SR_RB | sh4::SR_BL);
    const u32 handler = ctx.vbr + offset;
    ctx.pc = handler;

    ++nesting;
    if (nesting > max_nesting) max_nesting = nesting;
    // The two stacks are pushed and popped together, so rte needs to test only one of them for
    // being empty.
    frame_pcs.push_back(ctx.spc);
    frame_sps.push_back(ctx.sgr);

    const bool trace = sh4::trace_nonlocal();
    const u32 entry_pr = ctx.pr;
    const u32 entry_sp = ctx.r[15];
    if (trace) {
        std::fprintf(stderr, "irq: vector 0x%03x at pc 0x%08x pr 0x%08x r15 0x%08x nesting %u\n",
                     static_cast<unsigned>(offset), static_cast<unsigned>(ctx.spc), static_cast<unsigned>(ctx.pr),
                     static_cast<unsigned>(ctx.r[15]), static_cast<unsigned>(nesting));
    }

    // Leaving the frame, however the handler ended.
    const auto leave = [&] {
        if (trace) {
            std::fprintf(stderr, "irq done: pr 0x%08x -> 0x%08x, r15 0x%08x -> 0x%08x\n",
                         static_cast<unsigned>(entry_pr), static_cast<unsigned>(ctx.pr),
                         static_cast<unsigned>(entry_sp), static_cast<unsigned>(ctx.r[15]));
        }
        // A reset from inside a handler has emptied the frames already.
        if (!frame_pcs.empty()) frame_pcs.pop_back();
        if (!frame_sps.empty()) frame_sps.pop_back();
        if (nesting > 0) --nesting;
    };

    // The handler can end by an exception, for instance when rte finds another context, and its
    // frame must be dropped then too.
    try {
        sh4::call_guest(ctx, mem, handler);
    } catch (...) {
        leave();
        throw;
    }

    if (trace_irq_regs()) {
        for (unsigned i = 0; i < 16; ++i) {
            if (ctx.r[i] == before[i]) continue;
            std::fprintf(stderr, "irq register changed: pc %08x r%u %08x -> %08x\n", static_cast<unsigned>(ctx.spc), i,
                         static_cast<unsigned>(before[i]), static_cast<unsigned>(ctx.r[i]));
        }
    }
    leave();
}

void System::rte(sh4::Context& ctx, Memory& mem) {
    // The stack pointer counts as well as the pc, since two tasks can be stopped at the same
    // instruction on different stacks. With no frame open there is nothing to compare, and rte
    // simply returns.
    const bool mismatch = !frame_pcs.empty() && (ctx.spc != frame_pcs.back() || ctx.r[15] != frame_sps.back());
    sh4::set_sr(ctx, ctx.ssr);
    ctx.pc = ctx.spc;
    if (!mismatch) return;
    // A return into another context than the one interrupted (a task
    // switch): abandon the host frames of the interrupted one.
    ++rte_mismatches;
    if (rte_records.size() < kMaxRteRecords) {
        // Recorded before the throw, because unwinding through deliver_exception pops the frame.
        rte_records.push_back({frame_pcs.back(), frame_sps.back(), ctx.spc, ctx.r[15]});
    }
    sh4::throw_nonlocal(ctx, mem, ctx.spc);
}

void System::trapa(sh4::Context& ctx, Memory& mem, u32 imm) {
    ++traps;
    // The trap number is stored times four, so 0x20 gives 0x80. Both registers are set before the
    // call because the handler may read them.
    memory.tra = (imm & 0xFFu) << 2;
    memory.expevt = kExpevtTrapa;
    deliver_exception(ctx, mem, kVectorGeneral);
    // The handler may have used cycles or changed SR, so the limit is worked out again.
    update_cycle_limit(ctx);
}

// format must take two unsigned values, the target first and then the pc. The list stops growing
// at its cap, but the throw happens regardless.
void System::report_untranslated(sh4::Context& ctx, u32 target, const char* format) {
    untranslated.record(target, 4, false);
    if (untranslated_calls.size() < kMaxUntranslatedRecords) untranslated_calls.push_back({target, ctx.pc});
    char text[96];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(target), static_cast<unsigned>(ctx.pc));
    throw UntranslatedCall(target, ctx.pc, text);
}

void System::untranslated_call(sh4::Context& ctx, Memory&, u32 target) {
    report_untranslated(ctx, target, "untranslated call target 0x%08x from pc 0x%08x");
}

void System::cannot_resume(sh4::Context& ctx, Memory&, u32 target) {
    report_untranslated(ctx, target, "cannot resume at 0x%08x (non-local return from pc 0x%08x)");
}

// ---------------------------------------------------------------- checkpoints

void System::check_quiescent() const {
    // A handler in progress lives partly on the host's call stack, which a checkpoint does not
    // hold.
    if (nesting != 0 || !frame_pcs.empty() || !frame_sps.empty() || catching_up || scheduler.depth != 0) {
        throw std::logic_error("core checkpoint requires a quiescent CPU boundary");
    }
}

CoreCheckpoint System::checkpoint() const {
    check_quiescent();
    if (cpu.cycles < scheduler.now) throw std::logic_error("CPU clock is behind the checkpoint scheduler");
    return snapshot();
}

CoreCheckpoint System::snapshot() const {
    CoreCheckpoint cp;
    // Serves as an identity: restore compares it with this and refuses a record taken by another
    // System.
    cp.owner = const_cast<System*>(this);
    cp.cpu = cpu;
    cp.memory = memory.checkpoint();
    cp.scheduler = scheduler.checkpoint();
    const sh4::IntcCheckpoint intc = sh4_intc.checkpoint();
    cp.ipra = intc.ipra;
    cp.iprb = intc.iprb;
    cp.iprc = intc.iprc;
    cp.icr = intc.icr;
    cp.intc_pending = intc.pending;
    cp.tmu = tmu.checkpoint();
    cp.holly_intc = holly_intc.checkpoint();
    cp.spg = spg.checkpoint();
    return cp;
}

void System::restore(const CoreCheckpoint& cp) {
    // Checks only, up to the scheduler's restore, which itself checks before
    // it changes anything.
    check_quiescent();
    if (cp.owner != this || cp.cpu.cycles < cp.scheduler.now) {
        throw std::invalid_argument("core checkpoint owner or clock mismatch");
    }
    memory.validate_checkpoint(cp.memory);
    tmu.validate_checkpoint(cp.tmu);
    spg.validate_checkpoint(cp.spg);
    scheduler.restore(cp.scheduler);

    // Nothing below fails.
    memory.restore(cp.memory);
    tmu.restore(cp.tmu);
    holly_intc.restore(cp.holly_intc);
    // The pending mask is what the Holly lines were at capture, so the lines
    // are not recomputed from the restored status words.
    sh4_intc.restore({cp.ipra, cp.iprb, cp.iprc, cp.icr, cp.intc_pending});
    spg.restore(cp.spg);
    cpu = cp.cpu;
    sh4::set_cycle_limit(cpu, cpu.cycle_limit);  // the base is derived from the limit
    // The host's floating-point mode is not part of the copied context and has to be set again
    // from FPSCR.
    sh4::apply_fpscr_host_mode(sh4::fpscr_host_flags(cpu.fpscr));
}

std::string System::report() const {
    const auto ull = [](u64 v) { return static_cast<unsigned long long>(v); };
    // The longest first text, with three 20-digit counts and a 10-digit nesting, takes 139
    // characters.
    char line[160];
    std::snprintf(line, sizeof line,
                  "interrupts delivered: %llu (max nesting %u), traps: %llu\ntask-switching RTEs: %llu\n",
                  ull(interrupts), max_nesting, ull(traps), ull(rte_mismatches));
    std::string text = line;
    for (const RteRecord& r : rte_records) {
        std::snprintf(line, sizeof line, "  rte from pc 0x%08x sp 0x%08x -> pc 0x%08x sp 0x%08x\n", r.from_pc,
                      r.from_sp, r.to_pc, r.to_sp);
        text += line;
    }
    return text;
}

std::string System::untranslated_report() const {
    char line[96];
    std::snprintf(line, sizeof line, "untranslated call targets: %llu\n",
                  static_cast<unsigned long long>(untranslated.total()));
    std::string text = line + untranslated.report();
    // Calls are listed in the order they were met, up to the cap, so one target can appear several
    // times.
    for (const UntranslatedTarget& u : untranslated_calls) {
        std::snprintf(line, sizeof line, "  0x%08x called from 0x%08x\n", u.target, u.pc);
        text += line;
    }
    return text;
}

}  // namespace quarl
