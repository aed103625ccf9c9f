/*
 * Propagates masks of written registers forward along the flow steps with a worklist, joining
 * paths by OR, until no mask grows; a register written on one path into an instruction therefore
 * counts there.
 */
#include "tools/translator/sync.h"

#include <vector>

#include "tools/translator/flowgraph.h"

namespace quarl::xlat {

std::map<u32, u32> unsynced_registers(const TableSpec& input, const FunctionInfo& f,
                                      const std::map<u32, u32>& direct_results) {
    std::map<u32, u32> in;  // before each instruction
    std::vector<u32> work;
    auto reach = [&](u32 a, u32 mask) {
        auto [it, fresh] = in.emplace(a, mask);
        if (!fresh) {
            // An arrival that adds no bit is not queued again; as masks only gain bits, loops in
            // the flow settle and the worklist empties.
            if ((it->second | mask) == it->second) return;
            it->second |= mask;
        }
        work.push_back(a);
    };
    // The start and the resume labels are entered from the prologue, which
    // has just read every register.
    for (u32 l : f.labels)
        if (f.flow.count(l)) reach(l, 0);
    std::map<u32, u32> at;
    while (!work.empty()) {
        const u32 a = work.back();
        work.pop_back();
        const FlowStep step = flow_step(input, f, a);
        u32 mask = in.at(a);
        for (u32 r : step.runs) mask |= written_registers(f.insns.at(r)) & 0xFFFFu;
        // A later visit overwrites this with a mask at least as large.
        at[a] = mask;
        const auto direct = direct_results.find(a);
        // With R1 and R3 pending (0xA), an ordinary call leaves 0, a direct one handing back R0
        // leaves 0xB.
        const u32 after_call = direct == direct_results.end() ? 0u : mask | direct->second;
        for (const FlowStep::Next& n : step.next) reach(n.to, n.after_call ? after_call : mask);
    }
    return at;
}

}  // namespace quarl::xlat
