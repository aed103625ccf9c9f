/*
 * Works out what one instruction of a function runs and where control can go from there, so that a
 * forward pass can walk the body step by step. Each call of flow_step stands alone and keeps no
 * state between calls.
 */
#include "tools/translator/flowgraph.h"

namespace quarl::xlat {

namespace {

bool stops(const TableSpec& input, const Insn& i, u32 a) { return !input.view.contains(a) || untranslatable(i.op); }

}  // namespace

FlowStep flow_step(const TableSpec& input, const FunctionInfo& f, u32 a) {
    FlowStep s;
    const Insn& i = f.insns.at(a);
    if (stops(input, i, a)) return s;
    s.runs.push_back(a);
    if (is_delayed_branch(i.op)) {
        const auto slot = f.insns.find(a + 2);
        if (slot == f.insns.end() || stops(input, slot->second, a + 2) || illegal_in_slot(slot->second.op)) return s;
        s.runs.push_back(a + 2);
    }
    auto go = [&](u32 to, bool after_call = false) {
        // Targets outside the function or absent from f.flow are dropped, so a caller can pass
        // each address it gets back to flow_step.
        if (to >= f.start && to < f.end && f.flow.count(to)) s.next.push_back({to, after_call});
    };
    switch (i.op) {
    case Op::TRAPA: go(a + 2, true); break;
    case Op::BT:
    case Op::BF:
        go(branch_target(i, a));
        go(a + 2);
        break;
    case Op::BTS:
    case Op::BFS:
        go(branch_target(i, a));
        // The slot at a + 2 already ran in this step, so a BFS at 0x100 not taken goes on at
        // 0x104.
        go(a + 4);
        break;
    case Op::BRA: go(branch_target(i, a)); break;
    case Op::BSR:
    case Op::BSRF:
    case Op::JSR: go(a + 4, true); break;
    case Op::JMP:
    case Op::BRAF:
        if (const auto t = f.braf_targets.find(a); t != f.braf_targets.end())
            for (u32 target : t->second) go(target);
        break;
    case Op::RTS:
    case Op::RTE: break;
    default: go(a + 2); break;
    }
    return s;
}

}  // namespace quarl::xlat
