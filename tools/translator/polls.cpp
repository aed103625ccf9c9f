#include "tools/translator/polls.h"

#include <vector>

#include "tools/translator/decoder.h"

namespace quarl::xlat {
namespace {

// Register operands of the instructions a polling loop may hold: the
// instruction's Rn or Rm field, R0, and T.
enum : u8 { N = 1, M = 2, Z = 4, T = 8 };

struct PollOp {
    Op op;
    u8 reads;
    u8 writes;
};

// Only what neither writes memory nor reaches state outside the general
// registers and T; a read of memory is allowed, its value settled by the
// address it reads. GBR, which the GBR loads read, is written by none.
constexpr PollOp kPollOps[] = {
    {Op::NOP, 0, 0},
    {Op::CLRT, 0, T},
    {Op::SETT, 0, T},
    {Op::MOV, M, N},
    {Op::MOVI, 0, N},
    {Op::MOVT, T, N},
    {Op::EXTUB, M, N},
    {Op::EXTUW, M, N},
    {Op::EXTSB, M, N},
    {Op::EXTSW, M, N},
    {Op::SWAPB, M, N},
    {Op::SWAPW, M, N},
    {Op::XTRCT, M | N, N},
    {Op::ADD, M | N, N},
    {Op::ADDI, N, N},
    {Op::ADDC, M | N | T, N | T},
    {Op::ADDV, M | N, N | T},
    {Op::SUB, M | N, N},
    {Op::SUBC, M | N | T, N | T},
    {Op::SUBV, M | N, N | T},
    {Op::NEG, M, N},
    {Op::NEGC, M | T, N | T},
    {Op::DT, N, N | T},
    {Op::AND, M | N, N},
    {Op::ANDI, Z, Z},
    {Op::OR, M | N, N},
    {Op::ORI, Z, Z},
    {Op::XOR, M | N, N},
    {Op::XORI, Z, Z},
    {Op::NOT, M, N},
    {Op::TST, M | N, T},
    {Op::TSTI, Z, T},
    {Op::CMPEQ, M | N, T},
    {Op::CMPEQI, Z, T},
    {Op::CMPHS, M | N, T},
    {Op::CMPHI, M | N, T},
    {Op::CMPGE, M | N, T},
    {Op::CMPGT, M | N, T},
    {Op::CMPPZ, N, T},
    {Op::CMPPL, N, T},
    {Op::CMPSTR, M | N, T},
    {Op::SHLL, N, N | T},
    {Op::SHAL, N, N | T},
    {Op::SHLR, N, N | T},
    {Op::SHAR, N, N | T},
    {Op::ROTL, N, N | T},
    {Op::ROTR, N, N | T},
    {Op::ROTCL, N | T, N | T},
    {Op::ROTCR, N | T, N | T},
    {Op::SHLL2, N, N},
    {Op::SHLL8, N, N},
    {Op::SHLL16, N, N},
    {Op::SHLR2, N, N},
    {Op::SHLR8, N, N},
    {Op::SHLR16, N, N},
    {Op::SHAD, M | N, N},
    {Op::SHLD, M | N, N},
    {Op::MOVBL, M, N},
    {Op::MOVWL, M, N},
    {Op::MOVLL, M, N},
    {Op::MOVBL4, M, Z},
    {Op::MOVWL4, M, Z},
    {Op::MOVLL4, M, N},
    {Op::MOVBL0, Z | M, N},
    {Op::MOVWL0, Z | M, N},
    {Op::MOVLL0, Z | M, N},
    {Op::MOVBLG, 0, Z},
    {Op::MOVWLG, 0, Z},
    {Op::MOVLLG, 0, Z},
    {Op::MOVWI, 0, N},
    {Op::MOVLI, 0, N},
    {Op::MOVA, 0, Z},
};

const PollOp* poll_op(Op op) {
    for (const PollOp& p : kPollOps)
        if (p.op == op) return &p;
    return nullptr;
}

constexpr u32 kT = 1u << 16;

// Operands as a mask of R0-R15 (bits 0-15) and T (bit 16).
u32 operands(const Insn& i, u8 which) {
    u32 mask = 0;
    if (which & N) mask |= 1u << i.n;
    if (which & M) mask |= 1u << i.m;
    if (which & Z) mask |= 1u;
    if (which & T) mask |= kT;
    return mask;
}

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
            const PollOp* p = it == f.insns.end() ? nullptr : poll_op(it->second.op);
            if (p == nullptr) return false;
            const Insn& i = it->second;
            if (facts(i.op).mem == Mem::Read) {
                const Literal lit = literal_read(i, a);
                if (lit.width == 0 || !literal_is_constant(input, lit.address, lit.width)) loop.reads = true;
            }
            steps.push_back({operands(i, p->reads), operands(i, p->writes)});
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
