/*
 * Both routines set pc before calling into the runtime.
 */
#include "translated/sh4_helpers.h"

namespace quarl::sh4 {

void exit_rte(Context& c, Memory& m, u32 rte_pc) {
    c.pc = rte_pc;
    if (return_from_exception(c, m)) return;
    // Read after the restore, which has replaced rte_pc in c.pc.
    throw_nonlocal(c, m, c.pc);
}

void call_dynamic(Context& c, Memory& m, u32 insn_pc, u32 target) {
    c.pc = insn_pc;
    call_guest(c, m, target);
}

}  // namespace quarl::sh4
