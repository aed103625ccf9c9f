#include "tools/translator/calls.h"

namespace quarl::xlat {

namespace {

// Whether control reaches a from the instruction before it in straight
// line: a fall-through, a branch not taken, a delay slot, a call's return;
// not after the slot of an unconditional transfer.
bool falls_through(const FunctionInfo& f, u32 a) {
    if (!f.insns.count(a - 2)) return false;
    if (f.flow.count(a - 2)) return true;
    const auto branch = f.insns.find(a - 4);
    if (branch == f.insns.end()) return false;
    switch (branch->second.op) {
    case Op::BRA:
    case Op::BRAF:
    case Op::JMP:
    case Op::RTS:
    case Op::RTE: return false;
    default: return true;
    }
}

}  // namespace

std::map<u32, u32> guessed_call_targets(const TableSpec& input, const FunctionInfo& f) {
    std::map<u32, u32> out;
    for (u32 a : f.flow) {
        const Insn& jsr = f.insns.at(a);
        if (jsr.op != Op::JSR || f.known_jsr.count(a)) continue;
        const u32 reg = 1u << jsr.n;
        u32 p = a;
        for (int steps = 0; steps < 64 && p > f.start && falls_through(f, p); ++steps) {
            p -= 2;
            const Insn& i = f.insns.at(p);
            if ((written_registers(i) & reg) == 0) continue;
            if (i.op == Op::MOVLI) {
                const u32 at = pc_relative_address(i, p);
                if (literal_is_constant(input, at, 4)) out[a] = *input.view.read32(at);
            }
            break;
        }
    }
    return out;
}

}  // namespace quarl::xlat
