#include "tools/translator/sync.h"

#include <vector>

#include "tools/translator/flowgraph.h"

namespace quarl::xlat {

std::map<u32, u32> unsynced_registers(const TableSpec& input, const FunctionInfo& f) {
    std::map<u32, u32> in;  // before each instruction
    std::vector<u32> work;
    auto reach = [&](u32 a, u32 mask) {
        auto [it, fresh] = in.emplace(a, mask);
        if (!fresh) {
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
        at[a] = mask;
        for (const FlowStep::Next& n : step.next) reach(n.to, n.after_call ? 0u : mask);
    }
    return at;
}

}  // namespace quarl::xlat
