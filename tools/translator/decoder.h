// SH-4 instruction decoder for the translator: every 16-bit word maps to one
// operation (or Invalid) with its register fields and immediate.
#pragma once

#include <string>

#include "tools/translator/instructions.h"

namespace quarl::xlat {

// One decoded word. n and m are the Rn and Rm fields (bank number for the
// bank forms); imm is the immediate or displacement, already widened and
// scaled as the instruction uses it (branch displacements in bytes).
struct Insn {
    Op op = Op::Invalid;
    u8 n = 0;
    u8 m = 0;
    s32 imm = 0;
    u16 word = 0;
};

Insn decode(u16 word);

const char* mnemonic(Op op);

// objdump-style disassembly ("mov.l\t@(4,r3),r1"), pc is the word's address.
std::string disassemble(const Insn& insn, u32 pc);

// Instruction classes the control-flow analysis needs.
constexpr bool is_delayed_branch(Op op) { return facts(op).delayed; }
// Any instruction that ends a block by transfer.
constexpr bool is_branch(Op op) { return facts(op).flow != Flow::Next; }
// A branch to a PC-relative target that does not call (BT, BF, BT/S,
// BF/S, BRA).
constexpr bool is_pc_branch(Op op) { return facts(op).flow == Flow::Branch; }
constexpr bool is_fpu(Op op) { return facts(op).fpu; }
// An instruction that is illegal in a delay slot (transfers, PC-relative
// forms, TRAPA, undecodable words).
constexpr bool illegal_in_slot(Op op) { return !facts(op).slot; }

// Target of a PC-relative branch at pc (BT/BF/BT/S/BF/S/BRA/BSR).
inline u32 branch_target(const Insn& insn, u32 pc) { return pc + 4 + static_cast<u32>(insn.imm); }
// Address of a PC-relative literal or MOVA result.
inline u32 pc_relative_address(const Insn& insn, u32 pc) {
    if (insn.op == Op::MOVWI) return pc + 4 + static_cast<u32>(insn.imm);
    return (pc & ~3u) + 4 + static_cast<u32>(insn.imm);
}

// The PC-relative literal an instruction at pc reads as data (MOV.W and
// MOV.L @(disp,PC)): its address and width in bytes; width 0 for none.
struct Literal {
    u32 address = 0;
    u32 width = 0;
};
inline Literal literal_read(const Insn& insn, u32 pc) {
    const InsnFacts& f = facts(insn.op);
    if (f.mem != Mem::Read || f.addr != Addr::Pc) return {};
    return {pc_relative_address(insn, pc), f.bytes};
}

// Mask of general registers R0-R15 the instruction reads (bit i = Ri).
u32 read_registers(const Insn& insn);
// Mask of general registers R0-R15 the instruction may write (bit i = Ri);
// all ones for instructions that may switch the register bank.
u32 written_registers(const Insn& insn);

}  // namespace quarl::xlat
