// The facts of every SH-4 instruction the translator knows, one row each in
// instructions.inc: how it is encoded and written out, what it reads and
// writes, how it leaves its block, whether it is translated and held by loop
// plans, and the shape of the statement the emitter writes for it. The
// decoder, the analysis, the loop plans and the emitter all read these rows;
// only semantics of no shape are written by hand (emitter.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quarl::xlat {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using s32 = std::int32_t;
using u64 = std::uint64_t;

enum class Op : u8 {
#define INSN(name, ...) name,
#include "tools/translator/instructions.inc"
#undef INSN
    Count
};

// What an instruction does with T. Unknown is what a row that states
// nothing gets: the analysis then treats the instruction as writing T.
enum class TBit : u8 { Keeps, Reads, Writes, Updates, Unknown };

// General registers an instruction reads or writes: its Rn or Rm field,
// R0, or (Bank, only written: an SR write that may switch the register
// bank) all of them.
enum class Regs : u8 { None = 0, Rn = 1, Rm = 2, R0 = 4, Bank = 8 };
constexpr Regs operator|(Regs a, Regs b) { return static_cast<Regs>(static_cast<u8>(a) | static_cast<u8>(b)); }
constexpr bool has(Regs set, Regs r) { return (static_cast<u8>(set) & static_cast<u8>(r)) != 0; }

// State beyond the general registers, T and memory that an instruction
// reads or writes where no other column says so: MACH and MACL, SR's Q, M
// and S, the registers of the other bank, FPSCR, the cache (and the store
// queues), or the processor's own (a trap, sleep, the TLB). The columns
// that say it already: fpu, a write of Bank, the shapes that move a system
// register, and the flow of calls (PR) and returns (PR, SR).
enum class Sys : u8 { None, Mac, Sr, Banked, Fpscr, Cache, Machine };

// A register named by a row: the instruction's Rn or Rm field, R0, or
// (Both, for MAC.W and MAC.L) Rn and then Rm.
enum class Reg : u8 { None, Rn, Rm, R0, Both };

// How an instruction reaches memory: Update reads and then writes the same
// bytes.
enum class Mem : u8 { None, Read, Write, Update };
// How the address is formed from the base register (Reg, DispReg, R0Reg),
// from GBR (DispGbr, R0Gbr) or from the instruction's own address (Pc).
enum class Addr : u8 { Reg, DispReg, R0Reg, DispGbr, R0Gbr, Pc };
// The base register moved by the access size: before the access (-Rn) or
// after it (Rm+).
enum class Step : u8 { None, PreDec, PostInc };

// How an instruction leaves its block: on to the next instruction, to a
// PC-relative target (conditional or not), by a call that comes back after
// it, by a jump to a register's value, or by a return.
enum class Flow : u8 { Next, Branch, Call, Jump, Return };

// The integer statements of regular shape, each written by one writer in
// the emitter; None for the ones written by hand (and for what is no
// statement: transfers, TRAPA, what is not translated).
enum class Shape : u8 {
    None,
    Text,       // <text>, with $n and $m for Rn and Rm, $i the immediate, $a the PC-relative address
    Binary,     // Rn <text> Rm;
    Immediate,  // Rn (or R0, by data) <text> imm;
    Update,     // Rn <text>;
    Compare,    // T = Rn <text> Rm, unsigned or signed; a constant for Rn with itself
    ReadReg,    // Rn = <text>;
    WriteReg,   // <text> = Rn;
    Push,       // Rn -= 4; write <text> at Rn
    Pop,        // read <text> at Rn; Rn += 4
    Store,      // write the data register at the row's address
    StoreDec,   // Rn -= size; write Rm at Rn
    Load,       // read into the data register from the row's address, sign-extended
};

// The floating-point statements of regular shape. A mode-dependent
// instruction has a single and a double form, chosen by the FPSCR bit it
// reads; the others have the one form their row gives. In a form's text $n
// and $m stand for the operands in that form's precision: FRn and FRm, or
// DRn and DRm (the fields' low bit cleared) as doubles.
enum class FpShape : u8 {
    None,    // written by hand
    ToFr,    // FRn (or DRn) = <text>
    ToT,     // T = <text>
    ToFpul,  // FPUL = <text>
    Move,    // FRm to FRn, or pair m to pair n
    Load,    // FRn (or pair n) read from the row's address
    Store,   // FRm (or pair m) written at the row's address
};

// The FPSCR bit that chooses an instruction's form.
enum class FpMode : u8 { None, Pr, Sz };

struct InsnFacts {
    const char* mnemonic = "";
    // The operands as the disassembly writes them: $n and $m the register
    // fields, $i the immediate, $a the target or literal address.
    const char* operands = "";
    // The 16 bits, high first: 0 and 1 fixed; n and m the register fields
    // (Insn::n, Insn::m), N and M a pair or vector number stored as its
    // first register; i an unsigned and s a signed immediate, times scale.
    const char* encoding = "";
    u8 scale = 1;

    TBit t = TBit::Unknown;
    Regs reads = Regs::None;  // general registers read as operands, addresses or data
    Regs writes = Regs::None;
    Sys sys = Sys::None;
    Mem mem = Mem::None;
    u8 bytes = 0;  // of the access; 0 for the floating-point moves: 4 or 8, by FPSCR.SZ
    Addr addr = Addr::Reg;
    Reg base = Reg::None;
    Step step = Step::None;
    // The general register that holds the data: a store's source or a
    // load's target (None when it is no general register), or the target
    // of the Immediate shape.
    Reg data = Reg::None;
    Flow flow = Flow::Next;
    bool delayed = false;    // has a delay slot
    bool slot = true;        // may stand in a delay slot (transfers never may)
    bool translated = true;  // false: the body calls unimplemented_instruction
    bool loop = true;        // a loop plan may hold it (no call out, no access it cannot follow)
    bool fpu = false;

    Shape shape = Shape::None;
    const char* text = "";
    bool is_signed = false;  // Compare
    bool self = false;       // Compare: T of a register compared with itself
    FpShape fp = FpShape::None;
    FpMode mode = FpMode::None;
    const char* single = nullptr;  // ToFr, ToT, ToFpul: the single form, or none
    const char* wide = nullptr;    // the double form, or none
};

inline constexpr InsnFacts kInsns[] = {
#define INSN(name, ...) InsnFacts{__VA_ARGS__},
#include "tools/translator/instructions.inc"
#undef INSN
};
static_assert(std::size(kInsns) == static_cast<size_t>(Op::Count));

constexpr const InsnFacts& facts(Op op) { return kInsns[static_cast<size_t>(op)]; }

// A row that states nothing of T is taken as reading and writing it.
constexpr bool reads_t(TBit t) { return t == TBit::Reads || t == TBit::Updates || t == TBit::Unknown; }
constexpr bool writes_t(TBit t) { return t == TBit::Writes || t == TBit::Updates || t == TBit::Unknown; }

// Whether an instruction reads or writes state beyond the general
// registers, T and memory. An access through GBR counts as the access:
// only the moves of GBR itself touch it. Of the shapes that move a system
// register, MOVT's moves T (the one such row that reads T).
constexpr bool touches_system(const InsnFacts& f) {
    const bool moves =
        f.shape == Shape::ReadReg || f.shape == Shape::WriteReg || f.shape == Shape::Push || f.shape == Shape::Pop;
    return f.sys != Sys::None || f.fpu || has(f.writes, Regs::Bank) || (moves && f.t != TBit::Reads) ||
           f.flow == Flow::Call || f.flow == Flow::Return;
}

// Instructions the translated code does not run: their block ends with a
// call of unimplemented_instruction.
constexpr bool untranslatable(Op op) { return !facts(op).translated; }

}  // namespace quarl::xlat
