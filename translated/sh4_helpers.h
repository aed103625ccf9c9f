// The header every generated translation unit includes.
//
// It brings in the CPU context, the memory fast path, the registration record
// and the runtime routines, and adds the small inline pieces of the function
// template so that generated bodies stay short and uniform. Generated code
// must be compiled with -frounding-math -ffp-contract=off and never with
// fast-math; linking quarl_translated_support sets those flags.
//
// Shape of a body (guest addresses in registered form, top three bits clear):
//
//   void b_0C010000(Context& c, Memory& m, u32 rp) {
//       const u32 entry_pr = c.pr;                 // only with an RTS
//       if (wants_entry_check(rp)) entry_check(c, m, 0x0C010000, rp);
//       switch (rp) {                               // exact, unmasked
//       case 0: case 0x0C010000: goto L_0C010000;
//       case 0x0C01000E: goto L_0C01000E;
//       default: resume_elsewhere(c, m, rp); return;
//       }
//   L_0C010000:
//       ...                                         // block instructions
//       c.cycles += 7;                              // at block end, before the slot
//       ...
//   }
//
// Every context field a body changed is stored in c before any call out of
// the body and read again after it; since c and m are references, plain
// field accesses give that for free.
#pragma once

#include "runtime/mem/memory.h"
#include "runtime/sh4/context.h"
#include "runtime/sh4/dispatch.h"
#include "runtime/sh4/hooks.h"
#include "runtime/sh4/mem_access.h"
#include "runtime/sh4/registry.h"
#include "runtime/types.h"

namespace quarl::sh4 {

// Prologue, whether to check: always on a normal entry (the skip flag is
// left alone then); at a resume label only when take_resume_skip says so.
inline bool wants_entry_check(u32 resume_pc) { return resume_pc == 0 || take_resume_skip(); }

// Translated code counts cycles relative to the Context's cycle_base (see
// set_cycle_limit), inside a body in CY = cycles - base, so every check is
// a sign test and the limit needs no host register.
inline bool cycles_due(u64 relative) { return static_cast<s64>(relative) >= 0; }

// Prologue, the entry check: pc = the resume pc, or the start on a normal
// entry, before service.
inline void entry_check(Context& c, Memory& m, u32 start, u32 resume_pc) {
    if (cycles_due(c.cycles - c.cycle_base)) {
        c.pc = resume_pc != 0 ? resume_pc : start;
        service(c, m);
    }
}

// A taken backward branch, after the block's add, the extra cycle of a
// taken BT/BF and the delay slot; then continue at the target's block.
inline void backward_check(Context& c, Memory& m, u32 target) {
    if (cycles_due(c.cycles - c.cycle_base)) {
        c.pc = target;
        service(c, m);
    }
}

// A polling loop at its taken backward branch, whose passes each add pass
// cycles and are alike until the next service: the count after the passes
// that run before the check is due (none when it is due now). CY is
// negative while not due and at least -2^63, so this cannot overflow.
inline u64 poll_ahead(u64 relative, u64 pass) {
    if (cycles_due(relative)) return relative;
    const u64 left = u64{0} - relative;
    return relative + (left + pass - 1) / pass * pass;
}

// The registers a body entered directly hands back to its caller, in
// ascending order (two host registers hold up to four).
template <int N>
struct Results {
    u32 r[N > 0 ? N : 1];
};
// The same from a body that may have served: when it did, the Context
// holds every register and the caller reads them all instead.
template <int N>
struct ServedResults {
    u32 r[N > 0 ? N : 1];
    u32 served;
};

// The single-precision variant runs when FPSCR.PR and FPSCR.SZ are clear.
inline constexpr u32 FPU_DISPATCH_MASK = FPSCR_PR | FPSCR_SZ;
inline bool fpu_single(const Context& c) { return (c.fpscr & FPU_DISPATCH_MASK) == 0; }

// An entry that only calls the body from its start.
template <BodyFn Body>
void entry_stub(Context& c, Memory& m) {
    Body(c, m, 0);
}

// The entry of a floating-point function: no check and no pc write of its
// own; the chosen body's prologue makes the entry check.
template <BodyFn Single, BodyFn Generic>
void fpu_dispatch_entry(Context& c, Memory& m) {
    if (fpu_single(c)) {
        Single(c, m, 0);
    } else {
        Generic(c, m, 0);
    }
}

// RTS, after the slot; ret is PR taken before the slot. Returns when the
// body must return to its host caller (write `return;` after the call);
// otherwise throws NonLocalReturn at ret.
inline void exit_rts(Context& c, Memory& m, u32 ret, u32 resume_pc, u32 entry_pr) {
    if (resume_pc != 0 || ret == entry_pr) return;
    throw_nonlocal(c, m, ret);
}

// RTE, after its slot: pc = the RTE's address, the restore, then either a
// return to the host caller (this returns; write `return;` after it) or a
// non-local return to the restored pc.
void exit_rte(Context& c, Memory& m, u32 rte_pc);

// A body too large to compile as one host function runs as parts, each a
// range of its blocks entered at any of its labels by the label's number
// (its place in the function's list): a part returns the number of the
// label at which the next part goes on, or kPartsDone when the function has
// left (returned, or handed over to another function that has returned).
inline constexpr u32 kPartsDone = ~0u;

// JMP, JSR to a dynamic target, BRAF to a target outside its table, BSRF:
// pc = the instruction's address, then call_guest with the target taken
// before the slot. A JMP or BRAF returns after this; a JSR or BSRF goes on
// at its return address.
void call_dynamic(Context& c, Memory& m, u32 insn_pc, u32 target);

}  // namespace quarl::sh4
