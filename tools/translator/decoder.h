// SH-4 instruction decoder for the translator: every 16-bit word maps to one
// operation (or Invalid) with its register fields and immediate.
#pragma once

#include <cstdint>
#include <string>

namespace quarl::xlat {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using s32 = std::int32_t;
using u64 = std::uint64_t;

enum class Op : u8 {
    Invalid,
    // register moves and integer arithmetic
    MOV,
    MOVI,
    MOVT,
    EXTUB,
    EXTUW,
    EXTSB,
    EXTSW,
    SWAPB,
    SWAPW,
    XTRCT,
    ADD,
    ADDI,
    ADDC,
    ADDV,
    SUB,
    SUBC,
    SUBV,
    NEG,
    NEGC,
    DT,
    AND,
    ANDI,
    OR,
    ORI,
    XOR,
    XORI,
    NOT,
    TST,
    TSTI,
    CMPEQ,
    CMPEQI,
    CMPHS,
    CMPHI,
    CMPGE,
    CMPGT,
    CMPPZ,
    CMPPL,
    CMPSTR,
    SHLL,
    SHAL,
    SHLR,
    SHAR,
    ROTL,
    ROTR,
    ROTCL,
    ROTCR,
    SHLL2,
    SHLL8,
    SHLL16,
    SHLR2,
    SHLR8,
    SHLR16,
    SHAD,
    SHLD,
    MULL,
    MULSW,
    MULUW,
    DMULSL,
    DMULUL,
    DIV0U,
    DIV0S,
    DIV1,
    MACW,
    MACL,
    // memory forms (S = store, L = load; B/W/L size)
    MOVBS,
    MOVWS,
    MOVLS,  // Rm,@Rn
    MOVBL,
    MOVWL,
    MOVLL,  // @Rm,Rn
    MOVBM,
    MOVWM,
    MOVLM,  // Rm,@-Rn
    MOVBP,
    MOVWP,
    MOVLP,  // @Rm+,Rn
    MOVBS4,
    MOVWS4,
    MOVLS4,  // R0/Rm,@(disp,Rn)
    MOVBL4,
    MOVWL4,
    MOVLL4,  // @(disp,Rm),R0/Rn
    MOVBS0,
    MOVWS0,
    MOVLS0,  // Rm,@(R0,Rn)
    MOVBL0,
    MOVWL0,
    MOVLL0,  // @(R0,Rm),Rn
    MOVBSG,
    MOVWSG,
    MOVLSG,  // R0,@(disp,GBR)
    MOVBLG,
    MOVWLG,
    MOVLLG,  // @(disp,GBR),R0
    MOVWI,
    MOVLI,  // @(disp,PC),Rn
    MOVA,
    TASB,
    PREF,
    OCBI,
    OCBP,
    OCBWB,
    MOVCAL,
    ANDB,
    ORB,
    XORB,
    TSTB,  // #imm,@(R0,GBR)
    // branches
    BT,
    BF,
    BTS,
    BFS,
    BRA,
    BSR,
    BRAF,
    BSRF,
    JMP,
    JSR,
    RTS,
    RTE,
    // system and control
    CLRT,
    SETT,
    CLRMAC,
    CLRS,
    SETS,
    NOP,
    SLEEP,
    LDTLB,
    TRAPA,
    STCSR,
    STCGBR,
    STCVBR,
    STCSSR,
    STCSPC,
    STCSGR,
    STCDBR,
    STCBANK,
    STCMSR,
    STCMGBR,
    STCMVBR,
    STCMSSR,
    STCMSPC,
    STCMSGR,
    STCMDBR,
    STCMBANK,
    LDCSR,
    LDCGBR,
    LDCVBR,
    LDCSSR,
    LDCSPC,
    LDCDBR,
    LDCBANK,
    LDCMSR,
    LDCMGBR,
    LDCMVBR,
    LDCMSSR,
    LDCMSPC,
    LDCMDBR,
    LDCMBANK,
    STSMACH,
    STSMACL,
    STSPR,
    STSFPUL,
    STSFPSCR,
    STSMMACH,
    STSMMACL,
    STSMPR,
    STSMFPUL,
    STSMFPSCR,
    LDSMACH,
    LDSMACL,
    LDSPR,
    LDSFPUL,
    LDSFPSCR,
    LDSMMACH,
    LDSMMACL,
    LDSMPR,
    LDSMFPUL,
    LDSMFPSCR,
    // floating point (decoded; translated by the floating-point emitter)
    FLDI0,
    FLDI1,
    FMOV,
    FMOV_LOAD,
    FMOV_STORE,
    FMOV_RESTORE,
    FMOV_SAVE,
    FMOV_INDEX_LOAD,
    FMOV_INDEX_STORE,
    FLDS,
    FSTS,
    FLOAT,
    FTRC,
    FADD,
    FSUB,
    FMUL,
    FDIV,
    FSQRT,
    FCMPEQ,
    FCMPGT,
    FNEG,
    FABS,
    FMAC,
    FIPR,
    FTRV,
    FSCA,
    FSRRA,
    FCNVSD,
    FCNVDS,
    FSCHG,
    FRCHG,
    Count
};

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
bool is_delayed_branch(Op op);
bool is_branch(Op op);  // any instruction that ends a block by transfer
bool is_fpu(Op op);
// An instruction that is illegal in a delay slot (branches, PC-relative forms).
bool illegal_in_slot(Op op);

// Target of a PC-relative branch at pc (BT/BF/BT/S/BF/S/BRA/BSR).
inline u32 branch_target(const Insn& insn, u32 pc) { return pc + 4 + static_cast<u32>(insn.imm); }
// Address of a PC-relative literal or MOVA result.
inline u32 pc_relative_address(const Insn& insn, u32 pc) {
    if (insn.op == Op::MOVWI) return pc + 4 + static_cast<u32>(insn.imm);
    return (pc & ~3u) + 4 + static_cast<u32>(insn.imm);
}

// Mask of general registers R0-R15 the instruction may write (bit i = Ri);
// all ones for instructions that may switch the register bank.
u32 written_registers(const Insn& insn);

}  // namespace quarl::xlat
