/*
 * Finds straight lines of SH-4 divide steps in a decoded function and writes the C++ text that
 * replaces them. The emitter first asks whether the function divides at all, then collects the
 * runs by start address, and writes each run as one statement, skipping the instructions it
 * covers. Divide instructions outside a run are written one by one on the same local, so both
 * forms pass Q, M and T on to each other.
 */
#include "tools/translator/division.h"

#include <cstdio>

namespace quarl::xlat {

namespace {

std::string reg(int n) { return "R" + std::to_string(n); }

bool is_div1(const Insn& i, int rn, int rm) { return i.op == Op::DIV1 && i.n == rn && i.m == rm; }
bool is_rotcl(const Insn& i, int ra) { return i.op == Op::ROTCL && i.n == ra; }

}  // namespace

bool divides(const FunctionInfo& f) {
    // Looks through the decoded instructions rather than the flow set, so a step that sits in a
    // delay slot counts too.
    for (const auto& [a, i] : f.insns)
        if (i.op == Op::DIV0U || i.op == Op::DIV0S || i.op == Op::DIV1) return true;
    return false;
}

std::map<u32, DivisionRun> find_division_runs(const TableSpec& input, const FunctionInfo& f) {
    // An instruction that may stand in a run after its first: reached in
    // straight line, no block starts there.
    auto inner = [&](u32 a) {
        // A label inside a run would need an entry point in the middle of a single statement.
        return f.flow.count(a) != 0 && f.labels.count(a) == 0 && input.view.contains(a) && a < f.end;
    };
    auto at = [&](u32 a) -> const Insn* {
        const auto it = f.insns.find(a);
        return it == f.insns.end() ? nullptr : &it->second;
    };
    std::map<u32, DivisionRun> runs;
    for (auto it = f.flow.begin(); it != f.flow.end(); ++it) {
        const u32 a = *it;
        if (!input.view.contains(a)) continue;
        const Insn* first = at(a);
        const Insn* second = at(a + 2);
        if (first == nullptr) continue;
        DivisionRun run;
        run.start = a;
        if (first->op == Op::ROTCL && second != nullptr && second->op == Op::DIV1 && inner(a + 2)) {
            run.kind = DivisionRun::Kind::Rounds;
            run.ra = first->n;
            run.rn = second->n;
            run.rm = second->m;
            // Were Ra or Rn also Rm, the divisor would change between rounds; were Ra also Rn, the
            // rotate would disturb the remainder.
            if (run.ra == run.rn || run.ra == run.rm || run.rn == run.rm) continue;
            while (run.steps < 32) {
                // A round is two 2-byte instructions: round 2 has its ROTCL at a + 8 and its DIV1
                // at a + 10.
                const u32 r = a + 4 * run.steps;
                const Insn* rot = at(r);
                const Insn* div = at(r + 2);
                // The first ROTCL may carry a label, since the run is entered there.
                if (rot == nullptr || div == nullptr || !is_rotcl(*rot, run.ra) || !is_div1(*div, run.rn, run.rm) ||
                    (run.steps > 0 && !inner(r)) || !inner(r + 2))
                    break;
                ++run.steps;
            }
            run.insns = 2 * run.steps;
        } else if (first->op == Op::DIV1) {
            run.rn = first->n;
            run.rm = first->m;
            if (run.rn == run.rm) continue;
            while (run.steps < 32) {
                const u32 s = a + 2 * run.steps;
                const Insn* div = at(s);
                if (div == nullptr || !is_div1(*div, run.rn, run.rm) || (run.steps > 0 && !inner(s))) break;
                ++run.steps;
            }
            run.insns = run.steps;
        } else {
            continue;
        }
        // A rejected start skips nothing: ROTCL followed by five DIV1 gives one round here, then a
        // run of five steps from a + 2.
        if (run.steps < kMinDivisionSteps) continue;
        // Of 34 DIV1 in line, 32 form this run and the last two stay single steps.
        runs.emplace(a, run);
        // Go on after the run; a longer line continues as the next run.
        const u32 next = a + 2 * run.insns;
        while (std::next(it) != f.flow.end() && *std::next(it) < next) ++it;
    }
    return runs;
}

// The local keeps Q and M at their SR positions, bits 8 and 9, so no shift is needed. The leading
// space separates the text inside the emitter's macros; its other use strips that one character.
std::string qm_to_context() { return std::string(" c.sr = (c.sr & ~0x300u) | ") + kQmLocal + ";"; }
std::string qm_from_context() { return std::string(" ") + kQmLocal + " = c.sr & 0x300u;"; }

std::string division_run_code(const DivisionRun& run, bool local) {
    const std::string qm = local ? kQmLocal : "qm";
    std::string call;
    char count[16];
    std::snprintf(count, sizeof count, "%uu", run.steps);
    if (run.kind == DivisionRun::Kind::Rounds)
        call = "div1_rounds(" + std::string(count) + ", " + qm + ", T, " + reg(run.ra) + ", " + reg(run.rn) + ", " +
               reg(run.rm) + ");";
    else
        call = reg(run.rn) + " = div1_run(" + count + ", " + qm + ", T, " + reg(run.rn) + ", " + reg(run.rm) + ");";
    if (local) return call;
    // This form declares a variable, so it needs a scope of its own.
    return "u32 qm = c.sr & 0x300u; " + call + " c.sr = (c.sr & ~0x300u) | qm;";
}

std::string division_step_code(const Insn& i) {
    const std::string rn = reg(i.n), rm = reg(i.m);
    switch (i.op) {
    case Op::DIV0U: return std::string(kQmLocal) + " = 0u; T = 0u;";
    case Op::DIV0S: return "div0s_local(" + std::string(kQmLocal) + ", T, " + rn + ", " + rm + ");";
    case Op::DIV1: return rn + " = div1_step(" + std::string(kQmLocal) + ", T, " + rn + ", " + rm + ");";
    // The empty string sends the emitter to its general statement writer.
    default: return "";
    }
}

}  // namespace quarl::xlat
