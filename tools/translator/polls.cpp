#include "tools/translator/polls.h"

#include <vector>

#include "tools/translator/decoder.h"

namespace quarl::xlat {
namespace {

// Only what neither writes memory nor touches state beyond the general
// registers and T, and of memory only plain loads into a general
// register, their value settled by the address they read. GBR, which the
// GBR loads read, is written by none of these.
constexpr bool held(const InsnFacts& f) {
    return f.translated && f.flow == Flow::Next && !touches_system(f) && f.step == Step::None &&
           (f.mem == Mem::None || (f.mem == Mem::Read && f.data != Reg::None));
}

constexpr u32 kT = 1u << 16;

// Registers as a mask of R0-R15 (bits 0-15) and T (bit 16).
u32 reads_of(const Insn& i) { return read_registers(i) | (reads_t(facts(i.op).t) ? kT : 0u); }
u32 writes_of(const Insn& i) { return written_registers(i) | (writes_t(facts(i.op).t) ? kT : 0u); }

// What one pass does at each instruction, in the order it runs.
struct PassStep {
    u32 reads;
    u32 writes;
};

}  // namespace

std::map<u32, PollLoop> find_polls(const TableSpec& input, const FunctionInfo& f) {
    std::map<u32, PollLoop> polls;
    for (u32 b : f.flow) {
        const Insn& br = f.insns.at(b);
        if (!is_pc_branch(br.op)) continue;
        const u32 target = branch_target(br, b);
        if (target > b || target < f.start) continue;
        PollLoop loop{target, b, 0, false};
        std::vector<PassStep> steps;
        bool pure = true;
        auto take = [&](u32 a) {
            const auto it = f.insns.find(a);
            if (it == f.insns.end() || !held(facts(it->second.op))) return false;
            const Insn& i = it->second;
            if (facts(i.op).mem == Mem::Read) {
                const Literal lit = literal_read(i, a);
                if (lit.width == 0 || !literal_is_constant(input, lit.address, lit.width)) loop.reads = true;
            }
            steps.push_back({reads_of(i), writes_of(i)});
            ++loop.cycles;
            return true;
        };
        for (u32 a = target; a < b && pure; a += 2) pure = f.flow.count(a) != 0 && take(a);
        if (!pure) continue;
        // The branch decides on T as it stood before its slot.
        const bool conditional = br.op != Op::BRA;
        steps.push_back({conditional ? kT : 0u, 0u});
        ++loop.cycles;
        if (facts(br.op).delayed) {
            if (!take(b + 2)) continue;
        } else if (conditional) {
            ++loop.cycles;  // a taken BT or BF
        }
        // A value read before the pass writes it is carried from the pass
        // before: a counter, or a value that changes from pass to pass.
        u32 written = 0, fresh = 0;
        for (const PassStep& s : steps) written |= s.writes;
        for (const PassStep& s : steps) {
            if (s.reads & written & ~fresh) pure = false;
            fresh |= s.writes;
        }
        if (pure) polls.emplace(b, loop);
    }
    return polls;
}

}  // namespace quarl::xlat
