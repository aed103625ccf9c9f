#include "tools/translator/sync.h"

#include <vector>

namespace quarl::xlat {

namespace {

bool stops(const TableSpec& input, const Insn& i, u32 a) {
    return !input.view.contains(a) || i.op == Op::Invalid || i.op == Op::SLEEP || i.op == Op::LDTLB;
}

}  // namespace

std::map<u32, u32> unsynced_registers(const TableSpec& input, const FunctionInfo& f) {
    std::map<u32, u32> in;  // before each instruction
    std::vector<u32> work;
    auto reach = [&](u32 a, u32 mask) {
        if (a < f.start || a >= f.end || !f.flow.count(a)) return;  // leaves the function
        auto [it, fresh] = in.emplace(a, mask);
        if (!fresh) {
            if ((it->second | mask) == it->second) return;
            it->second |= mask;
        }
        work.push_back(a);
    };
    reach(f.start, 0);
    // Resume labels are entered from the prologue, which has just read
    // every register.
    for (u32 l : f.labels) reach(l, 0);
    std::map<u32, u32> at;
    while (!work.empty()) {
        const u32 a = work.back();
        work.pop_back();
        const Insn& i = f.insns.at(a);
        u32 mask = in.at(a);
        if (stops(input, i, a)) {
            at[a] = mask;
            continue;
        }
        mask |= written_registers(i) & 0xFFFFu;
        const bool delayed = is_delayed_branch(i.op);
        if (delayed) {
            const auto slot = f.insns.find(a + 2);
            if (slot == f.insns.end() || stops(input, slot->second, a + 2) || illegal_in_slot(slot->second.op)) {
                at[a] = mask;
                continue;
            }
            mask |= written_registers(slot->second) & 0xFFFFu;
        }
        at[a] = mask;
        switch (i.op) {
        case Op::TRAPA: reach(a + 2, 0); break;
        case Op::BT:
        case Op::BF:
            reach(branch_target(i, a), mask);
            reach(a + 2, mask);
            break;
        case Op::BTS:
        case Op::BFS:
            reach(branch_target(i, a), mask);
            reach(a + 4, mask);
            break;
        case Op::BRA: reach(branch_target(i, a), mask); break;
        case Op::BSR:
        case Op::BSRF:
        case Op::JSR: reach(a + 4, 0); break;
        case Op::JMP:
        case Op::BRAF:
            if (const auto t = f.braf_targets.find(a); t != f.braf_targets.end())
                for (u32 target : t->second) reach(target, mask);
            break;
        case Op::RTS:
        case Op::RTE: break;
        default: reach(a + 2, mask); break;
        }
    }
    return at;
}

}  // namespace quarl::xlat
