#include "tools/translator/emitter.h"

#include "tools/translator/calls.h"
#include "tools/translator/division.h"
#include "tools/translator/loops.h"
#include "tools/translator/polls.h"
#include "tools/translator/sync.h"
#include "translated/ops_mem_names.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>

namespace quarl::xlat {

namespace {

// The names of the memory routines a body calls.
namespace mr = ::quarl::sh4::mem_routines;

// printf-style formatting into a string of whatever length the text needs.
std::string fmt(const char* f, auto... args) {
    const int size = std::snprintf(nullptr, 0, f, args...);
    if (size <= 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    std::snprintf(out.data(), out.size() + 1, f, args...);
    return out;
}

std::string hx(u32 v) { return fmt("0x%08Xu", v); }
std::string addr_tag(u32 v) { return fmt("%08X", v); }
std::string body_name(size_t table, u32 start) { return fmt("body_%zu_%08X", table, start); }
std::string variant_name(size_t table, u32 start) { return fmt("single_%zu_%08X", table, start); }
std::string wide_name(size_t table, u32 start) { return fmt("double_%zu_%08X", table, start); }
std::string direct_name(size_t table, u32 start) { return fmt("direct_%zu_%08X", table, start); }
std::string R(int n) { return fmt("R%d", n); }

// Guest registers R0-R15, T and the cycle count live in host locals of the
// body (R0..R15, T, and CY, the count relative to CL, the Context's
// cycle_base), in a body with floating point also FR0-FR15 and FPSCR
// (F0..F15, FS), and the RAM base and the read and write window keys in
// MB, KR and KW. Before every call out of the body the locals the Context
// may lack are stored (the registers written since the Context last held
// them, then QX_REST, the rest of the state; QX_OUT stores all) and after
// it QX_IN reads them all again, so the Context is current in every
// routine, device and hook and nothing stale is used afterwards.

// How a body's reads and writes reach RAM, chosen by the body writer for
// each instruction:
// - Keyed: the full window test against the read or write key, then the
//   full routine when it fails. Outside loops an access runs once per call
//   of the body, and the full test alone costs about as much as a guess and
//   less to compile.
// - Guessed: inside a loop an access through a guest register first tests
//   the body's page guess (GR for reads, GW for writes), then the full test.
//   An address of no register (GBR, constants) gets the full test alone.
//   One guess per kind rather than one per register: more live values would
//   cost the guest registers their host registers in loops.
// - Proven: in the copy of a loop whose accesses are proven in RAM, straight
//   to the page the loop was checked against.
// - Frame: an access the body's frame check covers (see FramePlan) goes
//   straight to the page of the frame while the check holds (FB not 0),
//   else takes the full test.
enum class Access { Keyed, Guessed, Proven, Frame };

// The page guess of one kind of access ('R' or 'W').
std::string guess(char kind) { return fmt("G%c", kind); }

// A read of `bytes` bytes at addr into a new u32 named var (zero-extended).
// base is the guest register the address is formed from, or -1 for none.
std::string rd(Access access, int bytes, const std::string& addr, const std::string& var, int base) {
    if (access != Access::Guessed) base = -1;
    const char* v = var.c_str();
    const std::string a = "a" + var;
    if (access == Access::Proven)
        return fmt("u32 %s; { const u32 %s = ", v, a.c_str()) + addr +
               fmt("; %s = %s(LP, %s); } ", v, mr::proven_read.of(bytes), a.c_str());
    const std::string frame = access == Access::Frame ? fmt("if (FB != 0u) [[likely]] %s = %s(FB, %s); else ", v,
                                                            mr::proven_read.of(bytes), a.c_str())
                                                      : "";
    const std::string test =
        base < 0 ? fmt("%s(MB, KR, %s, %s)", mr::keyed_read.of(bytes), a.c_str(), v)
                 : fmt("%s(MB, KR, %s, %s, %s)", mr::guessed_read.of(bytes), guess('R').c_str(), a.c_str(), v);
    return fmt("u32 %s; { const u32 %s = ", v, a.c_str()) + addr + "; " + frame + "if (!" + test +
           fmt(") [[unlikely]] { QX_OUT %s = %s(m, %s); QX_IN } } ", v, mr::full_read.of(bytes), a.c_str());
}

// A write of the low `bytes` bytes of value at addr.
std::string wr(Access access, int bytes, const std::string& addr, const std::string& value, int base) {
    if (access != Access::Guessed) base = -1;
    if (access == Access::Proven)
        return "{ const u32 aw = " + addr + "; const u32 vw = " + value +
               fmt("; %s(LP, aw, vw); } ", mr::proven_write.of(bytes));
    const std::string frame = access == Access::Frame
                                  ? fmt("if (FB != 0u) [[likely]] %s(FB, aw, vw); else ", mr::proven_write.of(bytes))
                                  : "";
    const std::string test = base < 0 ? fmt("%s(MB, KW, aw, vw)", mr::keyed_write.of(bytes))
                                      : fmt("%s(MB, KW, %s, aw, vw)", mr::guessed_write.of(bytes), guess('W').c_str());
    return "{ const u32 aw = " + addr + "; const u32 vw = " + value + "; " + frame + "if (!" + test +
           fmt(") [[unlikely]] { QX_OUT %s(m, aw, vw); QX_IN } } ", mr::full_write.of(bytes));
}

// A row of each shape has what its writer reads: the access of a load or
// store, the target of an immediate form.
constexpr bool shapes_sound() {
    for (const InsnFacts& f : kInsns) {
        switch (f.shape) {
        case Shape::Immediate:
            if (f.data != Reg::Rn && f.data != Reg::R0) return false;
            break;
        case Shape::Push:
        case Shape::Pop:
            if (f.bytes != 4 || f.base != Reg::Rn || f.addr != Addr::Reg) return false;
            if (f.step != (f.shape == Shape::Push ? Step::PreDec : Step::PostInc)) return false;
            break;
        case Shape::Store:
        case Shape::StoreDec:
        case Shape::Load: {
            const bool load = f.shape == Shape::Load;
            if (f.mem != (load ? Mem::Read : Mem::Write) || f.bytes == 0 || f.data == Reg::None) return false;
            if (f.addr == Addr::R0Gbr || f.addr == Addr::Pc) return false;
            if (f.base != (f.addr == Addr::DispGbr ? Reg::None : load ? Reg::Rm : Reg::Rn)) return false;
            if ((f.step == Step::PreDec) != (f.shape == Shape::StoreDec) || (f.step == Step::PostInc && !load))
                return false;
            break;
        }
        default: break;
        }
    }
    return true;
}
static_assert(shapes_sound(), "a row's shape needs fields it does not have");

std::string sign_extended(int bytes, const std::string& e) {
    if (bytes == 4) return e;
    const char* narrow = bytes == 1 ? "s8" : "s16";
    return fmt("static_cast<u32>(static_cast<s32>(static_cast<%s>(", narrow) + e + ")))";
}

// Writes one instruction of a regular shape, one method per shape.
class ShapeWriter {
public:
    ShapeWriter(const Insn& i, u32 pc, Access acc) : i_(i), pc_(pc), acc_(acc), rn_(R(i.n)), rm_(R(i.m)), r0_(R(0)) {}

    std::string write(const InsnFacts& s) const {
        switch (s.shape) {
        case Shape::Text: return text(s);
        case Shape::Binary: return binary(s);
        case Shape::Immediate: return immediate(s);
        case Shape::Update: return update(s);
        case Shape::Compare: return compare(s);
        case Shape::ReadReg: return read_reg(s);
        case Shape::WriteReg: return write_reg(s);
        case Shape::Push: return push(s);
        case Shape::Pop: return pop(s);
        case Shape::Store: return store(s);
        case Shape::StoreDec: return store_dec(s);
        case Shape::Load: return load(s);
        case Shape::None: break;
        }
        return "";
    }

private:
    std::string text(const InsnFacts& s) const {
        std::string out;
        for (const char* p = s.text; *p != '\0'; ++p) {
            switch (p[0] == '$' ? p[1] : '\0') {
            case 'n': out += rn_, ++p; break;
            case 'm': out += rm_, ++p; break;
            case 'i': out += hx(static_cast<u32>(i_.imm)), ++p; break;
            case 'a': out += hx(pc_relative_address(i_, pc_)), ++p; break;
            default: out += *p; break;
            }
        }
        return out;
    }
    std::string binary(const InsnFacts& s) const { return rn_ + " " + s.text + " " + rm_ + ";"; }
    std::string immediate(const InsnFacts& s) const {
        return (s.data == Reg::R0 ? r0_ : rn_) + " " + s.text + " " + hx(static_cast<u32>(i_.imm)) + ";";
    }
    std::string update(const InsnFacts& s) const { return rn_ + " " + s.text + ";"; }
    std::string compare(const InsnFacts& s) const {
        if (i_.n == i_.m) return s.self ? "T = 1u;" : "T = 0u;";
        if (s.is_signed)
            return "T = static_cast<s32>(" + rn_ + ") " + s.text + " static_cast<s32>(" + rm_ + ") ? 1u : 0u;";
        return "T = " + rn_ + " " + s.text + " " + rm_ + " ? 1u : 0u;";
    }
    std::string read_reg(const InsnFacts& s) const { return rn_ + " = " + s.text + ";"; }
    std::string write_reg(const InsnFacts& s) const { return std::string(s.text) + " = " + rn_ + ";"; }
    std::string push(const InsnFacts& s) const {
        return std::string("const u32 v = ") + s.text + "; " + rn_ + " -= 4u; " + wr(acc_, 4, rn_, "v", i_.n);
    }
    std::string pop(const InsnFacts& s) const {
        return rd(acc_, 4, rn_, "v", i_.n) + s.text + " = v; " + rn_ + " += 4u;";
    }
    // The address formed from register r; base is the register a page guess
    // may follow, -1 for none.
    std::string address(Addr form, int r, int& base) const {
        base = form == Addr::DispGbr ? -1 : r;
        switch (form) {
        case Addr::Reg: return R(r);
        case Addr::DispReg: return R(r) + " + " + hx(static_cast<u32>(i_.imm));
        case Addr::R0Reg: return r0_ + " + " + R(r);
        case Addr::DispGbr: return "c.gbr + " + hx(static_cast<u32>(i_.imm));
        case Addr::R0Gbr:
        case Addr::Pc: break;
        }
        return "";
    }
    std::string store(const InsnFacts& s) const {
        int base;
        const std::string a = address(s.addr, i_.n, base);
        return wr(acc_, s.bytes, a, s.data == Reg::R0 ? r0_ : rm_, base);
    }
    std::string store_dec(const InsnFacts& s) const {
        return "const u32 v = " + rm_ + "; " + rn_ + fmt(" -= %du; ", s.bytes) + wr(acc_, s.bytes, rn_, "v", i_.n);
    }
    std::string load(const InsnFacts& s) const {
        int base;
        const std::string a = address(s.addr, i_.m, base);
        const std::string step = s.step == Step::PostInc ? rm_ + fmt(" += %du; ", s.bytes) : "";
        return rd(acc_, s.bytes, a, "v", base) + step + (s.data == Reg::R0 ? r0_ : rn_) + " = " +
               sign_extended(s.bytes, "v") + ";";
    }

    const Insn& i_;
    u32 pc_;
    Access acc_;
    std::string rn_, rm_, r0_;
};

// Straight-line semantics of one instruction: its row's shape, or for the
// instructions of no shape written here; empty for instructions that end
// their block (branches, TRAPA, untranslatable words). fpscr names where
// FPSCR lives in this body (a local or the Context).
std::string simple(const TableSpec& input, const Insn& i, u32 pc, const std::string& fpscr, Access acc) {
    const int n = i.n, m = i.m;
    const std::string rn = R(n), rm = R(m), r0 = R(0);
    const u32 imm = static_cast<u32>(i.imm);
    auto push = [&](const std::string& value) {
        return "const u32 v = " + value + "; " + rn + " -= 4u; " + wr(acc, 4, rn, "v", n);
    };
    auto pop = [&](const std::string& dst) { return rd(acc, 4, rn, "v", n) + dst + " = v; " + rn + " += 4u;"; };
    if (facts(i.op).shape != Shape::None) return ShapeWriter(i, pc, acc).write(facts(i.op));
    switch (i.op) {
    case Op::MACW:
        return rd(acc, 2, rn, "a", n) + rn + " += 2u; " + rd(acc, 2, rm, "b", m) + rm + " += 2u; op_mac_w(c, a, b);";
    case Op::MACL:
        return rd(acc, 4, rn, "a", n) + rn + " += 4u; " + rd(acc, 4, rm, "b", m) + rm + " += 4u; op_mac_l(c, a, b);";
    // Literals the table folds are constants.
    case Op::MOVWI: {
        const u32 a = pc_relative_address(i, pc);
        if (literal_is_constant(input, a, 2)) {
            const u32 v = static_cast<u32>(static_cast<s32>(static_cast<std::int16_t>(*input.view.read16(a))));
            return rn + " = " + hx(v) + ";";
        }
        return rd(acc, 2, hx(a), "v", -1) + rn + " = " + sign_extended(2, "v") + ";";
    }
    case Op::MOVLI: {
        const u32 a = pc_relative_address(i, pc);
        if (literal_is_constant(input, a, 4)) return rn + " = " + hx(*input.view.read32(a)) + ";";
        return rd(acc, 4, hx(a), "v", -1) + rn + " = v;";
    }
    case Op::TASB:
        return "const u32 a = " + rn + "; " + rd(acc, 1, "a", "v", n) + "T = v == 0u ? 1u : 0u; " +
               wr(acc, 1, "a", "v | 0x80u", n);
    case Op::ANDB:
        return "const u32 a = " + r0 + " + c.gbr; " + rd(acc, 1, "a", "v", -1) + wr(acc, 1, "a", "v & " + hx(imm), -1);
    case Op::ORB:
        return "const u32 a = " + r0 + " + c.gbr; " + rd(acc, 1, "a", "v", -1) + wr(acc, 1, "a", "v | " + hx(imm), -1);
    case Op::XORB:
        return "const u32 a = " + r0 + " + c.gbr; " + rd(acc, 1, "a", "v", -1) + wr(acc, 1, "a", "v ^ " + hx(imm), -1);
    case Op::TSTB: return rd(acc, 1, r0 + " + c.gbr", "v", -1) + "T = (v & " + hx(imm) + ") == 0u ? 1u : 0u;";
    // The other bank's registers, and FPSCR where the body keeps it.
    case Op::STCBANK: return rn + fmt(" = c.r_bank[%d];", m);
    case Op::STSFPSCR: return rn + " = " + fpscr + ";";
    case Op::STCMBANK: return push(fmt("c.r_bank[%d]", m));
    case Op::STSMFPSCR: return push(fpscr);
    case Op::LDCBANK: return fmt("c.r_bank[%d] = ", m) + rn + ";";
    case Op::LDCMBANK: return pop(fmt("c.r_bank[%d]", m));
    // The SR write may exchange banks, so the increment lands in the new bank.
    case Op::LDCMSR: return rd(acc, 4, rn, "v", n) + "QX_OUT set_sr(c, v); QX_IN " + rn + " += 4u;";
    case Op::LDSMFPSCR: return rd(acc, 4, rn, "v", n) + "QX_OUT set_fpscr(c, v); QX_IN " + rn + " += 4u;";
    default: return "";
    }
}

// The floating-point mode at an instruction: PR and SZ known at
// translation time, or open (tested when the instruction runs).
constexpr int kOpen = -1;
constexpr int kPr = 1;
constexpr int kSz = 2;

// A floating-point row of a text shape has both forms exactly when a mode
// bit chooses between them; the moves follow SZ and have no text.
constexpr bool fp_rows_sound() {
    for (const InsnFacts& s : kInsns) {
        if (s.fp == FpShape::None) continue;
        const bool text = s.fp == FpShape::ToFr || s.fp == FpShape::ToT || s.fp == FpShape::ToFpul;
        if (!text) {
            if (s.mode != FpMode::Sz || s.single != nullptr || s.wide != nullptr) return false;
            if ((s.fp == FpShape::Load) != (s.mem == Mem::Read) || (s.fp == FpShape::Store) != (s.mem == Mem::Write))
                return false;
            continue;
        }
        const int forms = (s.single != nullptr) + (s.wide != nullptr);
        if (forms != (s.mode == FpMode::None ? 1 : 2)) return false;
    }
    return true;
}
static_assert(fp_rows_sound(), "a floating-point row has the forms its mode chooses from");

bool reads_pr(Op op) { return facts(op).mode == FpMode::Pr; }
bool reads_sz(Op op) { return facts(op).mode == FpMode::Sz; }
bool mode_dependent(Op op) { return reads_pr(op) || reads_sz(op); }

// The mode after an instruction that runs under mode (FPSCR writes are
// followed separately, see FpscrWrite).
int mode_after(const Insn& i, int mode) {
    switch (i.op) {
    case Op::FSCHG: return mode == kOpen ? kOpen : mode ^ kSz;
    case Op::LDSFPSCR:
    case Op::LDSMFPSCR: return kOpen;
    default: return mode;
    }
}

// PR and SZ of an FPSCR word in the mode encoding.
int mode_bits(u32 v) { return static_cast<int>(((v >> 19) & 1u) | (((v >> 20) & 1u) << 1)); }

// What an LDS Rm,FPSCR writes into PR and SZ when the translator can tell:
// a constant, or the word that STS FPSCR read at sts with its mode bits
// put through ((bits & keep) | set) ^ flip. That is how gcc toggles the
// precision (STS FPSCR; XOR/OR/AND with a constant; LDS), so following it
// keeps the mode known across the toggle.
struct FpscrWrite {
    bool constant = false;
    int value = 0;  // the constant's mode bits
    u32 sts = 0;
    int keep = 3, set = 0, flip = 0;
};

// The mode bits one register holds on the straight line before an LDS.
struct RegBits {
    enum Kind { Unknown, Const, Derived } kind = Unknown;
    u32 value = 0;    // Const
    FpscrWrite from;  // Derived
};

RegBits combine(Op op, RegBits a, const RegBits& b) {
    if (a.kind == RegBits::Const && b.kind == RegBits::Const) {
        a.value = op == Op::AND ? a.value & b.value : op == Op::OR ? a.value | b.value : a.value ^ b.value;
        return a;
    }
    if (a.kind == RegBits::Const && b.kind == RegBits::Derived) return combine(op, b, a);
    if (a.kind != RegBits::Derived || b.kind != RegBits::Const) return {};
    const int cb = mode_bits(b.value);
    FpscrWrite& w = a.from;
    if (op == Op::AND) {
        w.keep &= cb;
        w.set &= cb;
        w.flip &= cb;
    } else if (op == Op::OR) {
        w.keep &= ~cb & 3;
        w.set |= cb;
        w.flip &= ~cb & 3;
    } else {
        w.flip ^= cb;
    }
    return a;
}

// The FPSCR writes of f whose mode bits are known from the straight line
// that ends at them (no branch target, label or delay slot inside it).
std::map<u32, FpscrWrite> fpscr_writes(const TableSpec& input, const FunctionInfo& f) {
    std::set<u32> entered(f.labels.begin(), f.labels.end());
    for (const auto& [a, i] : f.insns)
        if (is_pc_branch(i.op)) entered.insert(branch_target(i, a));
    for (const auto& [a, ts] : f.braf_targets) entered.insert(ts.begin(), ts.end());
    auto plain_at = [&](u32 a) {
        const auto it = f.insns.find(a);
        return it != f.insns.end() && f.flow.count(a) && !is_branch(it->second.op);
    };
    auto slot_at = [&](u32 a) {
        const auto it = f.insns.find(a - 2);
        return a >= 2 && it != f.insns.end() && is_delayed_branch(it->second.op);
    };
    std::map<u32, FpscrWrite> out;
    for (const auto& [a, lds] : f.insns) {
        if (lds.op != Op::LDSFPSCR || !f.flow.count(a) || slot_at(a)) continue;
        u32 s = a;
        while (s > f.start && !entered.count(s) && plain_at(s - 2) && !slot_at(s - 2)) s -= 2;
        RegBits r[16];
        for (u32 p = s; p < a; p += 2) {
            const Insn& i = f.insns.at(p);
            switch (i.op) {
            case Op::MOVI: r[i.n] = {RegBits::Const, static_cast<u32>(i.imm), {}}; break;
            case Op::MOVWI:
            case Op::MOVLI: {
                const u32 at = pc_relative_address(i, p);
                const u32 width = i.op == Op::MOVWI ? 2 : 4;
                if (!literal_is_constant(input, at, width)) {
                    r[i.n] = {};
                } else if (width == 2) {
                    r[i.n] = {RegBits::Const,
                              static_cast<u32>(static_cast<s32>(static_cast<std::int16_t>(*input.view.read16(at)))),
                              {}};
                } else {
                    r[i.n] = {RegBits::Const, *input.view.read32(at), {}};
                }
                break;
            }
            case Op::MOV: r[i.n] = r[i.m]; break;
            case Op::STSFPSCR: {
                RegBits d;
                d.kind = RegBits::Derived;
                d.from.sts = p;
                r[i.n] = d;
                break;
            }
            case Op::AND:
            case Op::OR:
            case Op::XOR: r[i.n] = combine(i.op, r[i.n], r[i.m]); break;
            case Op::ANDI:
            case Op::ORI:
            case Op::XORI: {
                const Op op = i.op == Op::ANDI ? Op::AND : i.op == Op::ORI ? Op::OR : Op::XOR;
                r[0] = combine(op, r[0], {RegBits::Const, static_cast<u32>(i.imm), {}});
                break;
            }
            case Op::LDSFPSCR:
            case Op::LDSMFPSCR:
                // A word read from FPSCR before this write is not followed past
                // it: its mode would not be revisited when that mode opens.
                for (RegBits& x : r)
                    if (x.kind == RegBits::Derived) x = {};
                break;
            default: {
                const u32 w = written_registers(i);
                for (int k = 0; k < 16; ++k)
                    if (w & (1u << k)) r[k] = {};
            }
            }
        }
        const RegBits& v = r[lds.n];
        if (v.kind == RegBits::Const) {
            FpscrWrite w;
            w.constant = true;
            w.value = mode_bits(v.value);
            out[a] = w;
        } else if (v.kind == RegBits::Derived) {
            out[a] = v.from;
        }
    }
    return out;
}

// The forms of the floating-point instructions. FR0-FR15 and FPSCR live in
// body locals F0..F15 and FS (handed to the Context with the integer
// registers). The other bank stays in c.xf, except in a body that works on
// it as a whole (FTRV reads all of XMTRX, FRCHG swaps the banks): there it
// lives in locals X0..X15 too, so a matrix kept across a loop is widened
// once, not read again after every store the loop makes.
std::string F(u32 k) { return fmt("F%u", k); }
std::string X(u32 k, bool xf_locals) { return xf_locals ? fmt("X%u", k) : fmt("c.xf[%u]", k); }
bool works_on_bank(Op op) { return op == Op::FTRV || op == Op::FRCHG; }
// Halves of pair n: an even n is DRn in the locals, an odd n the XD pair
// below it in the other bank.
std::string pair_hi(u32 n, bool xf) { return (n & 1u) ? X(n & ~1u, xf) : F(n); }
std::string pair_lo(u32 n, bool xf) { return (n & 1u) ? X((n & ~1u) + 1u, xf) : F(n + 1u); }
std::string dr(u32 n) { return fmt("dr_value(F%u, F%u)", n, n + 1u); }
std::string set_dr_of(u32 n, const std::string& v) { return fmt("dr_store(F%u, F%u, ", n, n + 1u) + v + ");"; }
}  // namespace

size_t host_exits(const std::string& body) {
    auto after = [&](size_t at, std::string_view word) {
        return at >= word.size() && body.compare(at - word.size(), word.size(), word) == 0;
    };
    // An exit hands the state over whole (QX_OUT) or as the registers the
    // Context lacks and the rest (QX_REST).
    size_t n = 0;
    for (const char* word : {"QX_OUT", "QX_REST"})
        for (size_t at = body.find(word); at != std::string::npos; at = body.find(word, at + 1))
            n += !after(at, "#define ") && !after(at, "#undef ");
    return n;
}

namespace {

std::string fr_to_context(u32 from, u32 count) {
    std::string s;
    for (u32 k = from; k < from + count; ++k) s += fmt("c.fr[%u] = F%u; ", k, k);
    return s;
}
std::string fr_from_context(u32 from, u32 count) {
    std::string s;
    for (u32 k = from; k < from + count; ++k) s += fmt(" F%u = c.fr[%u];", k, k);
    return s;
}
std::string xf_to_context() {
    std::string s;
    for (u32 k = 0; k < 16; ++k) s += fmt("c.xf[%u] = X%u; ", k, k);
    return s;
}
std::string xf_from_context() {
    std::string s;
    for (u32 k = 0; k < 16; ++k) s += fmt(" X%u = c.xf[%u];", k, k);
    return s;
}

// Writes one floating-point instruction of a regular shape in its single
// or double form, one method per shape.
class FpShapeWriter {
public:
    FpShapeWriter(const Insn& i, Access acc, bool xf) : i_(i), acc_(acc), xf_(xf) {}

    std::string write(const InsnFacts& s, bool wide) const {
        switch (s.fp) {
        case FpShape::ToFr: return to_fr(s, wide);
        case FpShape::ToT: return to_t(s, wide);
        case FpShape::ToFpul: return to_fpul(s, wide);
        case FpShape::Move: return move(wide);
        case FpShape::Load: return load(s, wide);
        case FpShape::Store: return store(s, wide);
        case FpShape::None: break;
        }
        return "";
    }

private:
    // The row's text of the form with its operands put in.
    std::string text(const InsnFacts& s, bool wide) const {
        const std::string n = wide ? dr(i_.n & 14u) : F(i_.n), m = wide ? dr(i_.m & 14u) : F(i_.m);
        std::string out;
        for (const char* p = wide ? s.wide : s.single; *p != '\0'; ++p) {
            if (p[0] == '$' && (p[1] == 'n' || p[1] == 'm')) {
                out += p[1] == 'n' ? n : m;
                ++p;
            } else {
                out += *p;
            }
        }
        return out;
    }
    std::string to_fr(const InsnFacts& s, bool wide) const {
        if (wide) return set_dr_of(i_.n & 14u, text(s, true));
        return F(i_.n) + " = " + text(s, false) + ";";
    }
    std::string to_t(const InsnFacts& s, bool wide) const { return "T = " + text(s, wide) + " ? 1u : 0u;"; }
    std::string to_fpul(const InsnFacts& s, bool wide) const { return "c.fpul = " + text(s, wide) + ";"; }
    std::string move(bool wide) const {
        const u32 n = i_.n, m = i_.m;
        if (wide)
            return "const float h = " + pair_hi(m, xf_) + "; const float l = " + pair_lo(m, xf_) + "; " +
                   pair_hi(n, xf_) + " = h; " + pair_lo(n, xf_) + " = l;";
        return F(n) + " = " + F(m) + ";";
    }
    // The address formed from register r.
    std::string address(Addr form, int r) const { return form == Addr::R0Reg ? R(0) + " + " + R(r) : R(r); }
    // A 32-bit or pair load into register n.
    std::string load(const InsnFacts& s, bool wide) const {
        const u32 n = i_.n;
        const int m = i_.m;
        std::string out = "const u32 ax = " + address(s.addr, m) + "; ";
        if (!wide)
            out += rd(acc_, 4, "ax", "v", m) + F(n) + " = bits_float(v);";
        else
            out += rd(acc_, 4, "ax", "hi", m) + rd(acc_, 4, "ax + 4u", "lo", m) + pair_hi(n, xf_) +
                   " = bits_float(hi); " + pair_lo(n, xf_) + " = bits_float(lo);";
        if (s.step == Step::PostInc) out += " " + R(m) + " += " + (wide ? "8u" : "4u") + ";";
        return out;
    }
    // A 32-bit or pair store of register m.
    std::string store(const InsnFacts& s, bool wide) const {
        const int n = i_.n;
        const u32 m = i_.m;
        std::string out = s.step == Step::PreDec ? R(n) + " -= " + (wide ? "8u" : "4u") + "; " : "";
        out += "const u32 ax = " + address(s.addr, n) + "; ";
        if (!wide) return out + wr(acc_, 4, "ax", "float_bits(" + F(m) + ")", n);
        return out + "const u32 ph = float_bits(" + pair_hi(m, xf_) + "); const u32 pl = float_bits(" +
               pair_lo(m, xf_) + "); " + wr(acc_, 4, "ax", "ph", n) + wr(acc_, 4, "ax + 4u", "pl", n);
    }

    const Insn& i_;
    Access acc_;
    bool xf_;  // the other bank in locals
};

// The floating-point instructions of no shape; xf: the other bank in
// locals.
std::string fp_irregular(const Insn& i, bool xf) {
    const u32 n = i.n, m = i.m;
    switch (i.op) {
    case Op::FIPR:
        return F(n + 3) + fmt(" = fipr_value(F%u, F%u, F%u, F%u, F%u, F%u, F%u, F%u);", m, m + 1, m + 2, m + 3, n,
                              n + 1, n + 2, n + 3);
    case Op::FTRV: {
        if (!xf) return fmt("ftrv_values(c.xf, F%u, F%u, F%u, F%u);", n, n + 1, n + 2, n + 3);
        std::string bank;
        for (u32 k = 0; k < 16; ++k) bank += fmt("X%u, ", k);
        return "ftrv_bank(" + bank + fmt("F%u, F%u, F%u, F%u);", n, n + 1, n + 2, n + 3);
    }
    case Op::FSCA: return fmt("{ const SinCos& e = fsca_entry(FT, c.fpul); F%u = e.sin; F%u = e.cos; }", n, n + 1);
    case Op::FSCHG: return "FS ^= FPSCR_SZ;";
    case Op::FRCHG: {
        if (!xf) return "c.fpscr = FS; " + fr_to_context(0, 16) + "op_frchg(c); FS = c.fpscr;" + fr_from_context(0, 16);
        // The banks exchange as op_frchg exchanges them; the host mode stays.
        std::string swap = "float t;";
        for (u32 k = 0; k < 16; ++k) swap += fmt(" t = F%u; F%u = X%u; X%u = t;", k, k, k, k);
        return swap + " FS ^= FPSCR_FR;";
    }
    default: return "";
    }
}

// A floating-point instruction under mode: one form when the mode is known
// or the instruction has one form, else both behind the run-time test.
std::string fp_stmt(const Insn& i, int mode, Access acc, bool xf) {
    const InsnFacts& s = facts(i.op);
    if (s.fp == FpShape::None) return fp_irregular(i, xf);
    const FpShapeWriter w(i, acc, xf);
    if (s.mode == FpMode::None) return w.write(s, s.single == nullptr);
    const u32 bit = s.mode == FpMode::Pr ? kPr : kSz;
    if (mode != kOpen) return w.write(s, (mode & bit) != 0);
    const char* mask = bit == kPr ? "FPSCR_PR" : "FPSCR_SZ";
    return fmt("if ((FS & %s) != 0u) { ", mask) + w.write(s, true) + " } else { " + w.write(s, false) + " }";
}

// The statement of one straight-line instruction; with fp_locals FPSCR is
// the body's local, with xf_locals the other bank too.
std::string statement(const TableSpec& input, const Insn& i, u32 pc, int mode, Access acc, bool fp_locals,
                      bool xf_locals) {
    return is_fpu(i.op) ? fp_stmt(i, mode, acc, xf_locals) : simple(input, i, pc, fp_locals ? "FS" : "c.fpscr", acc);
}

// Floating-point class of one function and, for its variants, the mode at
// each instruction. Besides the single-precision variant (PR = 0, SZ = 0 at
// entry) a function may have a double-precision one (PR = 1, SZ = 0 at
// entry), the mode gcc's code runs in between its precision toggles; the
// generic body hands a start in that mode to it.
struct FpInfo {
    bool fp = false;          // some reachable instruction reads PR or SZ
    bool variant = false;     // a separate single-precision variant exists
    std::map<u32, int> mode;  // the variant's mode at each instruction
    bool wide = false;        // a separate double-precision variant exists
    std::map<u32, int> wide_mode;
};

// Mode of every reachable instruction under start_mode at entry; true when
// some mode-dependent instruction gets a known mode. Without calls_keep_mode
// the mode is open after a call, as the generic body would see a callee's
// change.
bool track_modes(const TableSpec& input, const FunctionInfo& f, int start_mode, bool calls_keep_mode,
                 std::map<u32, int>& modes) {
    const std::map<u32, FpscrWrite> writes = fpscr_writes(input, f);
    // Modes only fall from known to open, so this reaches a fixed point.
    auto in_range = [&](u32 a) { return a >= f.start && a < f.end && f.insns.count(a); };
    auto after = [&](const Insn& i, u32 a, int mode) {
        if (i.op != Op::LDSFPSCR) return mode_after(i, mode);
        const auto w = writes.find(a);
        if (w == writes.end()) return kOpen;
        if (w->second.constant) return w->second.value;
        const auto m = modes.find(w->second.sts);
        if (m == modes.end() || m->second == kOpen) return kOpen;
        return ((m->second & w->second.keep) | w->second.set) ^ w->second.flip;
    };
    std::vector<u32> work;
    auto reach = [&](u32 a, int mode) {
        if (!in_range(a)) return;
        auto it = modes.find(a);
        if (it == modes.end()) {
            modes[a] = mode;
            work.push_back(a);
        } else if (it->second != mode && it->second != kOpen) {
            it->second = kOpen;
            work.push_back(a);
        }
    };
    reach(f.start, start_mode);
    while (!work.empty()) {
        const u32 a = work.back();
        work.pop_back();
        const Insn& i = f.insns.at(a);
        const int out = after(i, a, modes.at(a));
        if (untranslatable(i.op)) continue;
        if (!is_branch(i.op)) {
            reach(a + 2, out);
            continue;
        }
        if (i.op == Op::BT || i.op == Op::BF) {
            reach(branch_target(i, a), out);
            reach(a + 2, out);
            continue;
        }
        if (!f.insns.count(a + 2)) continue;
        const Insn& slot = f.insns.at(a + 2);
        if (illegal_in_slot(slot.op) || untranslatable(slot.op)) continue;
        // The slot runs under the branch's mode; its successors get the mode after it.
        if (auto it = modes.find(a + 2); it == modes.end() || it->second != out) {
            if (it == modes.end())
                modes[a + 2] = out;
            else
                it->second = kOpen;
        }
        const int slot_out = after(slot, a + 2, modes.at(a + 2));
        switch (i.op) {
        case Op::BTS:
        case Op::BFS:
            reach(branch_target(i, a), slot_out);
            reach(a + 4, slot_out);
            break;
        case Op::BRA: reach(branch_target(i, a), slot_out); break;
        case Op::BSR:
        case Op::JSR:
        case Op::BSRF: reach(a + 4, calls_keep_mode ? slot_out : kOpen); break;
        case Op::BRAF:
        case Op::JMP:
            if (auto tb = f.braf_targets.find(a); tb != f.braf_targets.end())
                for (u32 t : tb->second) reach(t, slot_out);
            break;
        default: break;
        }
    }
    bool known = false;
    for (const auto& [a, mode] : modes)
        if (mode != kOpen && mode_dependent(f.insns.at(a).op)) known = true;
    return known;
}

FpInfo classify(const TableSpec& input, const FunctionInfo& f) {
    FpInfo info;
    for (u32 a : f.flow)
        if (mode_dependent(f.insns.at(a).op)) info.fp = true;
    for (const auto& [a, i] : f.insns)
        if (mode_dependent(i.op) && !f.flow.count(a) && a >= 2 && f.flow.count(a - 2) &&
            is_delayed_branch(f.insns.at(a - 2).op))
            info.fp = true;  // a delay slot
    if (!info.fp) return info;
    info.variant = track_modes(input, f, 0, true, info.mode);
    // The double-precision variant, like the generic body, follows a
    // callee's mode change: the mode is open after each call.
    info.wide = track_modes(input, f, kPr, false, info.wide_mode);
    return info;
}

using FpMap = std::map<u32, FpInfo>;

// The first page guess of a body's registers: the 16 MB page of main RAM
// that most constant pointers of the table's code point into (the title's
// code keeps its data in the P1 form, 0x8C......), else that P1 page. A
// register keeps it until an address it forms teaches another.
u32 first_page_guess(const TableResult& t) {
    std::map<u32, unsigned> pages;
    for (const FunctionInfo& f : t.functions)
        for (const auto& [a, i] : f.insns) {
            if (i.op != Op::MOVLI) continue;
            const u32 at = pc_relative_address(i, a);
            if (!literal_is_constant(t.input, at, 4)) continue;
            const u32 v = *t.input.view.read32(at);
            if ((v & 0x1C000000u) == 0x0C000000u && v < 0xE0000000u) ++pages[v & 0xFF000000u];
        }
    u32 best = 0x8C000000u;
    unsigned count = 0;
    for (const auto& [page, n] : pages)
        if (n > count) best = page, count = n;
    return best;
}

// The guess names (GR, GW) a body's text uses.
std::vector<std::string> guesses_used(const std::string& text) {
    std::vector<std::string> out;
    for (const char* g : {"GR", "GW"}) {
        for (size_t k = 0; (k = text.find(g, k)) != std::string::npos; k += 2) {
            const bool before = k > 0 && (std::isalnum(static_cast<unsigned char>(text[k - 1])) || text[k - 1] == '_');
            const bool after =
                k + 2 < text.size() && (std::isalnum(static_cast<unsigned char>(text[k + 2])) || text[k + 2] == '_');
            if (!before && !after) {
                out.push_back(g);
                break;
            }
        }
    }
    return out;
}

FpMap classify_all(const TableResult& t) {
    FpMap m;
    for (const FunctionInfo& f : t.functions) m[f.start] = classify(t.input, f);
    return m;
}

// Which of a function's bodies is written.
enum class Form { Generic, Single, Wide };

// The direct form of a function: a host function entered at its start only
// by known calls from its table, when the cycles are not yet due, that
// takes the registers it uses as arguments and returns the ones it writes
// (ascending). It exists only for a body that cannot make a call out or
// leave but by RTS to its caller: then nothing but its own statements can
// touch the Context between entry and exit, so the caller keeps every
// other register in its locals. T, the cycles and Q and M still pass
// through the Context (QX_REST before, QX_BACK after).
//
// A body whose only calls out are the services of its backward branches
// may have one too (serves): its caller hands the Context every register
// first, as for any call. The body stores what it wrote before a service
// and reads all back after it, as the Context form does, and then, at its
// exit, stores what it wrote and reports that it served: the caller reads
// every register again. Otherwise the results come back directly.
struct DirectForm {
    std::string text;
    u32 params = 0;  // bit k = Rk
    u32 results = 0;
    bool serves = false;
};
using DirectMap = std::map<u32, DirectForm>;

std::string results_type(u32 results, bool serves) {
    return fmt(serves ? "ServedResults<%d>" : "Results<%d>", __builtin_popcount(results));
}

u32 written_registers_of(const FunctionInfo& f) {
    u32 written = 0;
    for (const auto& [a, i] : f.insns) written |= written_registers(i);
    return written & 0xFFFFu;
}

std::string direct_declaration(size_t ti, u32 start, const DirectForm& d) {
    std::string s = results_type(d.results, d.serves) + " " + direct_name(ti, start) + "(Context& c";
    if (d.serves) s += ", Memory& m";
    for (int k = 0; k < 16; ++k)
        if (d.params & (1u << k)) s += fmt(", [[maybe_unused]] u32 R%d", k);
    return s + ")";
}

// The largest body considered for a direct form: callees worth it are short.
constexpr size_t kDirectInstructions = 256;

class BodyWriter {
public:
    BodyWriter(const TableResult& t, size_t ti, const FunctionInfo& f, const std::map<u32, const FunctionInfo*>& starts,
               const FpMap& fp, Form form, u32 first_page)
        : t_(t), ti_(ti), f_(f), starts_(starts), fp_(fp), form_(form), page_guess_(first_page & 0xFF000000u) {}

    // The function's host functions: its body alone, or, for a body too
    // large to compile in bounded memory, the body followed by its parts.
    std::vector<std::string> run() {
        prepare();
        std::string whole = write(-1);
        if (!plan_parts()) return {std::move(whole)};
        labels_.assign(f_.labels.begin(), f_.labels.end());
        std::vector<std::string> out{write_driver()};
        for (size_t k = 0; k < cuts_.size(); ++k) out.push_back(write(static_cast<int>(k)));
        return out;
    }
    // The function's direct form, when its body allows one.
    std::optional<DirectForm> direct() {
        if (!f_.has_rts || f_.insns.size() > kDirectInstructions || form_ != Form::Generic || fp_.at(f_.start).fp)
            return std::nullopt;
        prepare();
        if (!loops_.empty() || frame_on_ || fp_locals_ || xf_locals_) return std::nullopt;
        direct_ = true;
        serves_ = !loop_ranges_.empty();
        std::string text = write(-1);
        direct_ = false;
        // Past the entry's QX_TAKE the body may only return or serve: every
        // QX_OUT is the RTS's or a backward branch's, and no other call or
        // Context write that the caller would have to see appears.
        const std::string take = "\n  QX_TAKE\n";
        const size_t entry = text.find(take);
        if (entry == std::string::npos) return std::nullopt;
        const size_t undefs = text.find("#undef QX_OUT");
        if (undefs == std::string::npos || undefs < entry) return std::nullopt;
        std::string body = text.substr(entry + take.size(), undefs - entry - take.size());
        if (serves_) {
            static const std::regex branch("QX_OUT c\\.pc = 0x[0-9A-F]{8}u; SV = [0-9]+u; goto LS;");
            body = std::regex_replace(body, branch, "");
            const std::string service = "QX_SAVE service(c, m); QX_IN SD = 1u;";
            if (const size_t at = body.find(service); at != std::string::npos) body.erase(at, service.size());
        }
        for (size_t at = 0; (at = body.find("QX_OUT", at)) != std::string::npos; at += 6)
            if (body.compare(at, 14, "QX_OUT return ") != 0) return std::nullopt;
        for (const char* word :
             {"QX_IN", "QX_REST", "service(", "goto LS", "throw", "call_", "op_trapa", "ran_into_data",
              "unimplemented_instruction", "resume_elsewhere", "c.pr =", "c.pc =", "c.r[", "(m,", "(c, m"})
            if (body.find(word) != std::string::npos) return std::nullopt;
        DirectForm d;
        d.results = written_ & 0xFFFFu;
        d.serves = serves_;
        static const std::regex reg("\\bR(1[0-5]|[0-9])\\b");
        for (std::sregex_iterator it(body.begin(), body.end(), reg), end; it != end; ++it)
            d.params |= 1u << std::stoi((*it)[1].str());
        d.params |= d.results;
        // The signature, and locals for the registers it does not take.
        std::string locals = "  [[maybe_unused]] u32 ";
        for (int k = 0; k < 16; ++k)
            if (!(d.params & (1u << k))) locals += fmt("R%d, ", k);
        locals += "T;\n";
        const std::string all = "  u32 R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, R13, R14, R15, T;\n";
        const size_t head_end = text.find('\n') + 1;
        const size_t at_locals = text.find(all);
        if (at_locals == std::string::npos) return std::nullopt;
        text.replace(at_locals, all.size(), locals);
        text.replace(0, head_end, direct_declaration(ti_, f_.start, d) + " {\n");
        d.text = std::move(text);
        return d;
    }
    // The direct forms of the functions this one calls (by start).
    void directs(const DirectMap* d) { directs_ = d; }

private:
    // The plans every form of the body is written from.
    void prepare() {
        // Every address between a backward branch and its target.
        for (u32 a : f_.flow) {
            const Insn& i = f_.insns.at(a);
            if (!is_pc_branch(i.op)) continue;
            const u32 t = branch_target(i, a);
            if (t > a || t < f_.start) continue;
            loop_ranges_.emplace_back(t, a + 2);
            for (u32 k = t; k <= a + 2; k += 2) in_some_loop_.insert(k);
        }
        loops_ = plan_loops(t_.input, f_, [this](u32 a) -> u32 {
            const int mode = mode_at(a);
            return mode == kOpen ? 0u : (mode & kSz) ? 8u : 4u;
        });
        polls_ = find_polls(t_.input, f_);
        frame_ = plan_frame(t_.input, f_, [this](u32 a) -> u32 {
            const int mode = mode_at(a);
            return mode == kOpen ? 0u : (mode & kSz) ? 8u : 4u;
        });
        size_t calls = 0;
        for (u32 a : f_.flow) {
            const Op op = f_.insns.at(a).op;
            if (facts(op).flow == Flow::Call || op == Op::TRAPA) ++calls;
        }
        // Worth a check after every call only with more accesses to prove
        // than the pushes and pops, which runs test at once anyway; and
        // the base it keeps costs loops a host register, so inside loops
        // most accesses must be the frame's (as in gcc -O0 code, not where
        // loops work on registers and arrays).
        size_t singles = 0;
        for (u32 a : frame_.proven) {
            u32 reg;
            if (stack_access(f_.insns.at(a), reg) == 0) ++singles;
        }
        size_t in_loops = 0, frame_in_loops = 0;
        for (u32 a : in_some_loop_) {
            const auto it = f_.insns.find(a);
            if (it == f_.insns.end() || facts(it->second.op).mem == Mem::None) continue;
            ++in_loops;
            if (frame_.proven.count(a)) ++frame_in_loops;
        }
        frame_on_ =
            singles >= 4 && singles >= calls && 2 * frame_in_loops >= in_loops && frame_.hi - frame_.lo <= 0x01000000;
        // Q and M of a body that divides live in a local beside T.
        qm_ = divides(f_);
        div_runs_ = find_division_runs(t_.input, f_);
        guessed_calls_ = guessed_call_targets(t_.input, f_);
        for (const auto& [a, i] : f_.insns) {
            if (is_fpu(i.op)) fp_locals_ = true;
            if (works_on_bank(i.op)) xf_locals_ = true;
        }
    }

public:
    // How many exits and lines a body may hold before it is written as parts.
    void bounds(size_t exits, size_t lines) {
        part_exits_ = std::max<size_t>(1, exits);
        part_lines_ = std::max<size_t>(1, lines);
    }
    // The names of the parts run() wrote, for their declarations.
    std::vector<std::string> part_names() const {
        std::vector<std::string> names;
        for (size_t k = 0; k < cuts_.size(); ++k) names.push_back(part_name(k));
        return names;
    }

private:
    std::string name() const {
        return form_ == Form::Single ? variant_name(ti_, f_.start)
               : form_ == Form::Wide ? wide_name(ti_, f_.start)
                                     : body_name(ti_, f_.start);
    }
    std::string part_name(size_t k) const { return fmt("%s_p%zu", name().c_str(), k); }

    // The whole body (part -1) or one of its parts: the same blocks, the
    // part's share of them, entered at any of its labels.
    std::string write(int part) {
        part_ = part;
        out_.clear();
        pending_ = 0;
        fast_ = nullptr;
        services_.clear();
        ret_ = part < 0 ? "return;" : "return kPartsDone;";
        const u32 own_writes = written_registers_of(f_);
        if (direct_) {
            // The declaration follows once the registers it takes are known.
            out_ += "direct {\n";
            ret_ = "return " + results_type(own_writes, serves_) + "{{";
            for (int k = 0, n = 0; k < 16; ++k)
                if (own_writes & (1u << k)) ret_ += (n++ ? ", " : "") + R(k);
            ret_ += serves_ ? "}, SD};" : "}};";
        } else if (part < 0) {
            out_ += "void " + name() + "(Context& c, Memory& m, u32 rp) {\n";
            prologue();
        } else {
            out_ += "[[gnu::noinline]] u32 " + part_name(static_cast<size_t>(part)) +
                    "(Context& c, Memory& m, u32 at, [[maybe_unused]] u32 rp, [[maybe_unused]] u32 entry_pr) {\n";
        }
        // Locals of the guest state, with the two macros that hand them to the
        // Context around every call out.
        // A direct call writes its results into the locals.
        const std::map<u32, u32> direct_calls = direct_results();
        u32 written = own_writes;
        for (const auto& [a, results] : direct_calls) written |= results;
        line("u32 R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, R13, R14, R15, T;");
        line("u64 CY, CL;");
        if (!direct_) {
            line("u8* MB;");
            line("u64 KR, KW;");
        }
        if (qm_) line(std::string("u32 ") + kQmLocal + ";");
        if (frame_on_) line("uintptr_t FB = 0u;");
        for (const auto& [head, plan] : loops_)
            if (part < 0 || part_of(head) == part) {
                line("uintptr_t LP = 0;");
                break;
            }
        for (const auto& [a, i] : f_.insns)
            if (i.op == Op::FMAC) {
                line("[[maybe_unused]] const bool FMA = host_has_fma;");
                break;
            }
        for (const auto& [a, i] : f_.insns)
            if (i.op == Op::FSCA) {
                line("const SinCos* const FT = fsca_pairs();");
                break;
            }
        if (fp_locals_) {
            line("u32 FS;");
            line("float F0, F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15;");
        }
        if (xf_locals_) line("float X0, X1, X2, X3, X4, X5, X6, X7, X8, X9, X10, X11, X12, X13, X14, X15;");
        // QX_OUT hands every register the body writes; where the registers
        // the Context may lack are known, a call is preceded by their stores
        // and QX_REST, the rest of the state.
        const size_t locals_end = out_.size();
        std::string out = "#define QX_OUT", rest = "#define QX_REST";
        std::string stores;
        for (int k = 0; k < 16; ++k)
            if (written & (1u << k)) stores += fmt(" c.r[%d] = R%d;", k, k);
        if (!direct_) out += stores;
        // A direct body that served leaves as the Context form does.
        if (direct_ && serves_) {
            line("u32 SD = 0u;");
            out += " if (SD) {" + stores + " }";
            out_ += "#define QX_SAVE" + stores + "\n";
        }
        std::string state = " c.t = T; c.cycles = CL + CY;";
        if (qm_) state += qm_to_context();
        if (fp_locals_) state += " c.fpscr = FS; " + fr_to_context(0, 16);
        if (xf_locals_) state += xf_to_context();
        out += state;
        rest += state;
        written_ = written;
        unsynced_ = unsynced_registers(t_.input, f_, direct_calls);
        out_ += out + "\n" + rest + "\n";
        // After a direct call the registers come back as its results, and
        // only what the callee may have changed in the Context is read.
        std::string back = "#define QX_BACK T = c.t; CY = c.cycles - CL;";
        if (qm_) back += qm_from_context();
        if (frame_on_) back += " FB = 0u;";
        out_ += back + "\n";
        // A direct body takes the registers as arguments and the rest of
        // the state from the Context.
        std::string take = " T = c.t; CL = c.cycle_base; CY = c.cycles - CL;";
        if (qm_) take += qm_from_context();
        if (direct_) out_ += "#define QX_TAKE" + take + "\n";
        std::string in = "#define QX_IN";
        for (int k = 0; k < 16 && (!direct_ || serves_); ++k) in += fmt(" R%d = c.r[%d];", k, k);
        in += take;
        if (frame_on_) in += " FB = 0u;";
        if (!direct_)
            in += " MB = m.ram_fast; KR = " + std::string(mr::ram_read_key) + "(m); KW = " + mr::ram_write_key + "(m);";
        if (fp_locals_) in += " FS = c.fpscr;" + fr_from_context(0, 16);
        if (xf_locals_) in += xf_from_context();
        const size_t guesses_after_call = out_.size() + in.size();
        in += "\n";
        out_ += in;
        const size_t guesses_at = out_.size();
        line(direct_ ? "QX_TAKE" : "QX_IN");
        if (direct_) {
            line("goto " + goto_label(f_.start, 0) + ";");
        } else if (part < 0) {
            // A part is entered with the frame unchecked; its accesses take
            // the full test.
            if (const std::string check = frame_check(f_.start); !check.empty())
                line("if (rp == 0u || rp == " + hx(f_.start) + ") " + check);
            line("switch (rp) {");
            line("case 0u: case " + hx(f_.start) + ": goto " + goto_label(f_.start, 0) + ";");
            for (u32 l : f_.labels)
                if (l != f_.start) line("case " + hx(l) + ": goto " + goto_label(l, 0) + ";");
            line("default: resume_elsewhere(c, m, rp); return;");
        } else {
            // Entered at the number of one of its labels (the label's place
            // in the function's list), which only the driver and the parts
            // choose.
            line("switch (at) {");
            for (u32 l : f_.labels)
                if (part_of(l) == part) line(fmt("case %zuu: goto ", ordinal(l)) + goto_label(l, 0) + ";");
            line("default: __builtin_unreachable();");
        }
        if (!direct_) line("}");
        for (u32 a : f_.flow) {
            if (part >= 0 && part_of(a) != part) continue;
            const size_t before = out_.size();
            emit_at(a);
            if (part < 0) costs_[a] = cost_of(out_.substr(before));
        }
        // A part that ends where the next one begins falls into it.
        if (part >= 0 && static_cast<size_t>(part) + 1 < cuts_.size()) {
            flush();
            sync_known_ = false;  // hands over the whole state
            line(leave(cuts_[static_cast<size_t>(part) + 1]));
        } else if (part >= 0 || !loops_.empty()) {
            line(ret_);
        }
        // The copies of the hubs other parts hold, each a straight run of
        // blocks that ends in a jump.
        if (part >= 0)
            for (const auto& [head, region] : hubs_) {
                if (part_of(head) == part) continue;
                pending_ = 0;
                out_ += "  // a copy of the hub at " + hx(head) + "\n";
                for (u32 a : region) emit_at(a);
            }
        // The proven copies of the loops, which only jumps reach.
        for (const auto& [head, plan] : loops_) {
            if (part >= 0 && part_of(head) != part) continue;
            fast_ = &plan;
            pending_ = 0;
            const size_t before = out_.size();
            for (u32 a : f_.flow)
                if (in_loop(plan, a)) emit_at(a);
            if (part < 0) costs_[head] += cost_of(out_.substr(before));
            fast_ = nullptr;
        }
        // The page guesses the accesses use: declared before the first QX_IN,
        // which like every later one hands them the off bit of the keys.
        const std::vector<std::string> used = guesses_used(out_.substr(guesses_at));
        if (!used.empty()) {
            std::string decl = "  u64", after_call;
            for (size_t k = 0; k < used.size(); ++k) {
                decl += (k ? ", " : " ") + used[k] + " = " + fmt("0x%08Xu", page_guess_);
                after_call += " " + used[k] + " = " + mr::guess_after_call + "(" + used[k] +
                              (used[k] == "GR" ? ", KR);" : ", KW);");
            }
            out_.insert(guesses_at, decl + ";\n");
            out_.insert(guesses_after_call, after_call);
        }
        sync_known_ = false;
        service_block();
        if (!services_.empty()) out_.insert(locals_end, "  u32 SV;\n");
        if (direct_) out_ += serves_ ? "#undef QX_TAKE\n#undef QX_SAVE\n" : "#undef QX_TAKE\n";
        out_ += "#undef QX_OUT\n#undef QX_REST\n#undef QX_BACK\n#undef QX_IN\n}\n";
        return std::move(out_);
    }
    // The steps of the prologue that come before the guest state is taken.
    void prologue() {
        // A start in gcc's double-precision mode runs the variant made for it.
        if (form_ == Form::Generic && fp_.at(f_.start).wide)
            line("if (rp == 0u && (c.fpscr & FPU_DISPATCH_MASK) == FPSCR_PR) { " + wide_name(ti_, f_.start) +
                 "(c, m, 0u); return; }");
        if (f_.has_rts) line("const u32 entry_pr = c.pr;");
        line("if (wants_entry_check(rp)) entry_check(c, m, " + hx(f_.start) + ", rp);");
    }
    // The body of a function split into parts: the prologue, then each part
    // in turn, as the address each one leaves at chooses, until one leaves
    // the function.
    std::string write_driver() {
        out_.clear();
        out_ += "void " + name() + "(Context& c, Memory& m, u32 rp) {\n";
        prologue();
        line("u32 at;");
        line("switch (rp) {");
        line("case 0u: case " + hx(f_.start) + ": at = 0u; break;");
        for (u32 l : f_.labels)
            if (l != f_.start) line("case " + hx(l) + fmt(": at = %zuu; break;", ordinal(l)));
        line("default: resume_elsewhere(c, m, rp); return;");
        line("}");
        line("do {");
        const std::string args = f_.has_rts ? "(c, m, at, rp, entry_pr);" : "(c, m, at, rp, 0u);";
        for (size_t k = 0; k < cuts_.size(); ++k) {
            const std::string call = "at = " + part_name(k) + args;
            if (k + 1 == cuts_.size())
                line(k == 0 ? call : "else " + call);
            else
                line((k ? "else if (at < " : "if (at < ") + fmt("%zuu) ", ordinal(cuts_[k + 1])) + call);
        }
        line("} while (at != kPartsDone);");
        out_ += "}\n";
        return std::move(out_);
    }

private:
    void line(const std::string& s) { out_ += "  " + synced(s) + "\n"; }
    // s with each QX_OUT of the instruction being written reduced to the
    // registers the Context may lack there.
    std::string synced(const std::string& s) const {
        if (direct_ || !sync_known_ || s.find("QX_OUT") == std::string::npos) return s;
        std::string stores;
        for (int k = 0; k < 16; ++k)
            if (sync_mask_ & written_ & (1u << k)) stores += fmt("c.r[%d] = R%d; ", k, k);
        std::string r;
        size_t from = 0;
        for (size_t at; (at = s.find("QX_OUT", from)) != std::string::npos; from = at + 6)
            r += s.substr(from, at - from) + stores + "QX_REST";
        return r + s.substr(from);
    }
    // The instruction being written is the one at a (its run through last).
    void syncing(u32 a, u32 last) {
        const auto it = unsynced_.find(last);
        sync_known_ = unsynced_.count(a) != 0 && it != unsynced_.end();
        sync_mask_ = sync_known_ ? it->second | unsynced_.at(a) : 0u;
    }
    void flush() {
        if (pending_) line(fmt("CY += %u;", pending_));
        pending_ = 0;
    }
    bool in_range(u32 a) const { return a >= f_.start && a < f_.end; }

    // Control reaches a (fall-through or not-taken path) in straight line.
    // The next emitted address is a's label, except after a delay slot that
    // is also a block start: that slot comes next as a block of its own, and
    // falling into it would run the slot a second time.
    void continue_at(u32 a, bool after_slot = false) {
        if (f_.literals.count(a)) {
            // The function reads a as data; nothing can be translated there.
            const bool returned = f_.insns.count(a - 4) && is_call(f_.insns.at(a - 4).op);
            into_data(returned ? a - 4 : a - 2, a, returned);
            return;
        }
        if (fast_ != nullptr && !in_loop(*fast_, a)) {
            // The copy of a loop leaves it by jumps only.
            if (in_range(a))
                line(go(a, fast_->head));
            else
                transfer(a);
            return;
        }
        if (in_range(a)) {
            if (after_slot && f_.flow.count(a - 2)) line(go(a, a));
            return;
        }
        transfer(a);
    }
    // Leave the function to the function at a, or the runtime when there is none.
    void transfer(u32 a) {
        auto it = starts_.find(a);
        line("QX_OUT");
        if (it != starts_.end()) {
            enter(a);
        } else {
            line("call_guest(c, m, " + hx(a) + ");");
        }
        line(ret_);
    }
    void into_data(u32 from, u32 a, bool returned) {
        line("QX_OUT");
        line("ran_into_data(c, " + hx(from) + ", " + hx(a) + (returned ? ", true);" : ", false);"));
    }
    static bool is_call(Op op) { return facts(op).flow == Flow::Call; }
    void jump(u32 target, u32 from) {
        if (f_.literals.count(target)) {
            into_data(from, target, false);
            return;
        }
        if (in_range(target)) {
            if (target <= from) backward(target, from);
            line(go(target, from));
        } else {
            transfer(target);
        }
    }
    // A known transfer into the function at a: a floating-point callee is
    // chosen by the mode at this moment (after the slot and the pr and pc
    // writes); a variant never assumes its caller's mode.
    void enter(u32 a) {
        const auto it = fp_.find(a);
        if (it != fp_.end() && it->second.variant) {
            line("if (fpu_single(c)) " + variant_name(ti_, a) + "(c, m, 0u); else " + body_name(ti_, a) +
                 "(c, m, 0u);");
        } else {
            line(body_name(ti_, a) + "(c, m, 0u);");
        }
    }
    // The copy of a loop being written makes proven accesses; elsewhere an
    // access inside a loop tests the page guess first.
    Access access_at(u32 a) const {
        if (fast_ != nullptr) return Access::Proven;
        if (frame_on_ && frame_.proven.count(a)) return Access::Frame;
        return in_some_loop_.count(a) != 0 ? Access::Guessed : Access::Keyed;
    }
    int mode_at(u32 a) const {
        if (form_ == Form::Generic) return kOpen;
        const auto& modes = form_ == Form::Single ? fp_.at(f_.start).mode : fp_.at(f_.start).wide_mode;
        const auto it = modes.find(a);
        return it == modes.end() ? kOpen : it->second;
    }
    void backward(u32 target, u32 from) {
        // The copy of a loop holds only while nothing was called: after the
        // service it goes on in the checked code, at the loop's check (or, for a
        // loop inside with no check of its own, at its plain head).
        std::string after = with_space(frame_check(target));
        const bool copy = fast_ != nullptr && in_loop(*fast_, target);
        if (copy) {
            const LoopPlan* plan = fast_;
            fast_ = nullptr;
            after += "goto " + goto_label(target, 0) + ";";
            fast_ = plan;
        }
        // The branch carries only the stores and a jump to the function's
        // one service call, which then goes where the branch goes.
        if (!copy) after += go(target, from);
        poll_ahead(target, from);
        const size_t n = static_cast<size_t>(std::find(services_.begin(), services_.end(), after) - services_.begin());
        if (n == services_.size()) services_.push_back(after);
        line("if (cycles_due(CY)) [[unlikely]] { QX_OUT c.pc = " + hx(target) + fmt("; SV = %zuu; goto LS; }", n));
    }
    // A polling loop's passes are alike until the next service, so its back
    // edge adds at once the passes up to the one whose check is due. Its
    // reads must reach RAM: a loop that reads runs so only in its proven
    // copy, where each read is known to; elsewhere pass by pass.
    void poll_ahead(u32 target, u32 from) {
        const auto it = polls_.find(from);
        if (it == polls_.end() || it->second.start != target) return;
        const bool proven = fast_ != nullptr && in_loop(*fast_, target) && in_loop(*fast_, from);
        if (it->second.reads && !proven) return;
        line(fmt("CY = poll_ahead(CY, %uu);", it->second.cycles));
    }
    // The service of every taken backward branch of the function being
    // written, then on to that branch's target by its number.
    void service_block() {
        if (services_.empty()) return;
        line(ret_);
        line("LS:;");
        line(direct_ ? "QX_SAVE service(c, m); QX_IN SD = 1u;" : "service(c, m); QX_IN");
        line("switch (SV) {");
        for (size_t n = 0; n < services_.size(); ++n) line(fmt("case %zuu: ", n) + services_[n]);
        line("default: __builtin_unreachable();");
        line("}");
    }

    static std::string with_space(const std::string& s) { return s.empty() ? s : s + " "; }
    // The statement that checks the frame again where control enters at:
    // the values known there hold, with the frame span in RAM.
    std::string frame_check(u32 at) const {
        if (!frame_on_) return "";
        const auto it = frame_.values.find(at);
        if (it == frame_.values.end()) return "";
        const FrameValue* anchor = nullptr;
        for (const FrameValue& v : it->second)
            if (v.frame && (anchor == nullptr || v.reg == 15)) anchor = &v;
        if (anchor == nullptr) return "";
        std::string cond;
        for (const FrameValue& v : it->second) {
            if (&v == anchor) continue;
            cond += cond.empty() ? "" : " && ";
            cond += v.frame ? R(v.reg) + " == " + R(anchor->reg) + " + " + hx(static_cast<u32>(v.value - anchor->value))
                            : R(v.reg) + " == " + hx(static_cast<u32>(v.value));
        }
        const std::string base = "static_cast<s64>(" + R(anchor->reg) + ")";
        const std::string call = std::string(mr::frame_base) + "(MB, KR, KW, " + base +
                                 fmt(" + %lldll, ", static_cast<long long>(frame_.lo - anchor->value)) + base +
                                 fmt(" + %lldll)", static_cast<long long>(frame_.hi - anchor->value));
        return "FB = " + (cond.empty() ? call : "(" + cond + ") ? " + call + " : 0u") + ";";
    }

    static bool in_loop(const LoopPlan& p, u32 a) { return a >= p.start && a <= p.end; }
    // Labels of the proven copy of loop p (a loop inside another has a copy
    // of its own and one inside each copy of the outer loop).
    static std::string fast_label(const LoopPlan& p, u32 a) { return "LF_" + addr_tag(p.head) + "_" + addr_tag(a); }
    // Where a transfer from `from` to target goes: inside the copy of a
    // loop to that copy; to a loop's head from outside the loop (or from the
    // prologue, from = 0) to the loop's check; else to the plain label.
    std::string goto_label(u32 target, u32 from) const {
        if (fast_ != nullptr && in_loop(*fast_, target)) return fast_label(*fast_, target);
        const auto it = loops_.find(target);
        if (it != loops_.end() && (from == 0 || !in_loop(it->second, from))) return "LV_" + addr_tag(target);
        return "L_" + addr_tag(target);
    }

    // A jump to target in the function: a goto within the part being
    // written, else out of the part to the one that holds target.
    std::string go(u32 target, u32 from) const {
        if (part_ < 0 || part_of(target) == part_ || hub_labels_.count(target))
            return "goto " + goto_label(target, from) + ";";
        return leave(target);
    }
    // Leaving the part for the label target of another part; every label
    // is an entry of its part.
    std::string leave(u32 target) const {
        if (!f_.labels.count(target))
            throw std::logic_error(fmt("translator: a part of 0x%08X left for 0x%08X, not a label", f_.start, target));
        return fmt("QX_OUT return %zuu;", ordinal(target));
    }
    size_t ordinal(u32 label) const {
        return static_cast<size_t>(std::lower_bound(labels_.begin(), labels_.end(), label) - labels_.begin());
    }
    int part_of(u32 a) const {
        return static_cast<int>(std::upper_bound(cuts_.begin(), cuts_.end(), a) - cuts_.begin()) - 1;
    }

    // What a stretch of written code costs the compiler: gcc's time and
    // memory for a body follow its length and, more steeply, its exits.
    struct Cost {
        size_t lines = 0;
        size_t exits = 0;
        Cost& operator+=(const Cost& o) {
            lines += o.lines;
            exits += o.exits;
            return *this;
        }
    };
    static Cost cost_of(const std::string& text) {
        return {static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), host_exits(text)};
    }
    // Whether the body is to be written as parts, and where each begins: at
    // labels, in address order, in shares of about equal cost, never inside
    // a loop with a proven copy nor inside a loop much smaller than a share
    // (its iterations would leave and enter parts).
    bool plan_parts() {
        Cost total;
        for (const auto& [a, c] : costs_) total += c;
        const size_t parts =
            std::max((total.exits + part_exits_ - 1) / part_exits_, (total.lines + part_lines_ - 1) / part_lines_);
        if (parts <= 1) return false;
        const Cost share{total.lines / parts, total.exits / parts};
        auto cost_between = [&](u32 from, u32 to) {
            Cost c;
            for (auto it = costs_.lower_bound(from); it != costs_.end() && it->first <= to; ++it) c += it->second;
            return c;
        };
        std::vector<std::pair<u32, u32>> small;
        for (const auto& [t, e] : loop_ranges_) {
            const Cost c = cost_between(t, e);
            if (c.lines * 2 < share.lines && c.exits * 2 < share.exits + 1) small.emplace_back(t, e);
        }
        auto can_cut = [&](u32 a) {
            if (!f_.labels.count(a)) return false;
            for (const auto& [head, p] : loops_)
                if (p.start < a && a <= p.end) return false;
            for (const auto& [t, e] : small)
                if (t < a && a <= e) return false;
            return true;
        };
        cuts_ = {*f_.flow.begin()};
        Cost run;
        for (u32 a : f_.flow) {
            if (a != cuts_.back() && run.lines > 0 && (run.lines >= share.lines || run.exits >= share.exits) &&
                can_cut(a)) {
                cuts_.push_back(a);
                run = {};
            }
            run += costs_[a];
        }
        if (cuts_.size() == 1) {
            cuts_.clear();
            return false;
        }
        choose_hubs();
        return true;
    }

    // The labels reached from two parts or more other than their own, whose
    // code up to its first jump is short, are hubs: every part holds a copy,
    // so that a loop's head (an interpreter's dispatch) is entered from each
    // part without leaving it. Copies made may make more hubs (the dispatch
    // a loop's end jumps to), within a bound on the instructions copied.
    void choose_hubs() {
        std::set<u32> plan_range;
        for (const auto& [head, p] : loops_)
            for (u32 a = p.start; a <= p.end; a += 2) plan_range.insert(a);
        // The straight run of blocks from h to its first jump, or none; no
        // instruction is in two hubs, whose copies would repeat its label.
        std::set<u32> copied_insns;
        auto region_of = [&](u32 h) {
            std::vector<u32> region;
            for (auto it = f_.flow.find(h); it != f_.flow.end() && region.size() < kHubInstructions; ++it) {
                const u32 a = *it;
                if (part_of(a) != part_of(h) || plan_range.count(a) || copied_insns.count(a)) break;
                region.push_back(a);
                const Op op = f_.insns.at(a).op;
                if (op == Op::BRA || op == Op::BRAF || op == Op::JMP || op == Op::RTS || op == Op::RTE) return region;
                if (!t_.input.view.contains(a) || untranslatable(op)) break;
            }
            return std::vector<u32>{};
        };
        auto targets_of = [&](u32 a, std::vector<u32>& out) {
            const Insn& i = f_.insns.at(a);
            if (i.op == Op::BT || i.op == Op::BF || i.op == Op::BTS || i.op == Op::BFS || i.op == Op::BRA) {
                const u32 t = branch_target(i, a);
                if (in_range(t)) out.push_back(t);
            }
            if (const auto tb = f_.braf_targets.find(a); tb != f_.braf_targets.end())
                out.insert(out.end(), tb->second.begin(), tb->second.end());
        };
        size_t copied = 0;
        for (int round = 0; round < 4; ++round) {
            // Which parts reach each label other than its own.
            std::map<u32, std::set<int>> from;
            auto add = [&](u32 a, int p) {
                std::vector<u32> ts;
                targets_of(a, ts);
                for (u32 t : ts)
                    if (part_of(t) != p && !hub_labels_.count(t)) from[t].insert(p);
            };
            for (u32 a : f_.flow) add(a, part_of(a));
            for (const auto& [head, region] : hubs_)
                for (int p = 0; p < static_cast<int>(cuts_.size()); ++p)
                    if (p != part_of(head))
                        for (u32 a : region) add(a, p);
            std::vector<std::pair<size_t, u32>> ranked;
            for (const auto& [t, parts] : from)
                if (parts.size() >= 2) ranked.emplace_back(parts.size(), t);
            std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
                return x.first != y.first ? x.first > y.first : x.second < y.second;
            });
            bool grown = false;
            for (const auto& [n, t] : ranked) {
                std::vector<u32> region = region_of(t);
                const size_t copies = region.size() * (cuts_.size() - 1);
                if (region.empty() || copied + copies > kHubBudget) continue;
                copied += copies;
                copied_insns.insert(region.begin(), region.end());
                for (u32 a : region)
                    if (f_.labels.count(a)) hub_labels_.insert(a);
                hubs_[t] = std::move(region);
                grown = true;
            }
            if (!grown) break;
        }
    }

    // The check before a loop's head: every span the loop's accesses cover
    // over all its iterations (as many as its counter allows) lies in the
    // page the body guesses for the first span's kind, or the checked copy runs.
    void loop_check(const LoopPlan& p) {
        // Inside a rotated loop the way into its head from the instruction
        // before is the loop's own: it skips the check.
        if (p.head != p.start) line("goto L_" + addr_tag(p.head) + ";");
        out_ += "LV_" + addr_tag(p.head) + ":;\n";
        line("{");
        // The iteration count matters only to spans that move.
        const bool moves =
            std::any_of(p.groups.begin(), p.groups.end(), [](const SpanGroup& g) { return g.stride != 0; });
        if (p.counter >= 0 && moves)
            line(fmt("const s64 k = static_cast<s64>(R%d != 0u ? static_cast<u64>(R%d) : 0x100000000ull) - 1;",
                     p.counter, p.counter));
        auto span = [&](const SpanGroup& g) {
            if (g.root_a < 0)  // constant addresses
                return fmt("0x%llXll, 0x%llXll", static_cast<long long>(g.lo), static_cast<long long>(g.hi));
            std::string root = fmt("static_cast<s64>(R%d)", g.root_a);
            if (g.root_b >= 0) root += fmt(" + static_cast<s64>(R%d)", g.root_b);
            const std::string move = fmt("k * %lld", static_cast<long long>(g.stride));
            return root + fmt(" + %lld", static_cast<long long>(g.lo)) + (g.stride < 0 ? " + " + move : "") + ", " +
                   root + fmt(" + %lld", static_cast<long long>(g.hi)) + (g.stride > 0 ? " + " + move : "");
        };
        const SpanGroup& first = p.groups.front();
        const std::string page = guess(first.kind);
        std::string fits;
        for (const SpanGroup& g : p.groups)
            fits += std::string(fits.empty() ? "" : " |\n           ") + mr::span_excess + "(" + mr::page_for + "(g, " +
                    (g.kind == 'R' ? "KR" : "KW") + "), " + span(g) + ")";
        line("const auto fits = [&](u64 g) { return (" + fits + ") <= 0x00FFFFFFu; };");
        line("if (fits(" + page + ") || (" + mr::ram_span + "(" + (first.kind == 'R' ? "KR, " : "KW, ") + page + ", " +
             span(first) + ") && fits(" + page + "))) {");
        line("  LP = " + std::string(mr::loop_base) + "(MB, " + page + ");");
        line("  goto " + fast_label(p, p.head) + ";");
        line("}");
        line("}");
    }
    // The known calls of the function being written into direct forms:
    // call address -> the callee's results.
    std::map<u32, u32> direct_results() const {
        std::map<u32, u32> out;
        if (directs_ == nullptr) return out;
        for (u32 a : f_.flow) {
            const Insn& i = f_.insns.at(a);
            std::optional<u32> target;
            if (i.op == Op::BSR) {
                target = branch_target(i, a);
            } else if (i.op == Op::JSR || i.op == Op::BSRF) {
                if (const auto k = f_.known_jsr.find(a); k != f_.known_jsr.end())
                    target = k->second;
                else if (const auto g = guessed_calls_.find(a); g != guessed_calls_.end())
                    target = g->second;
            }
            if (!target) continue;
            if (const DirectForm* d = direct_callee(registered(*target))) out[a] = d->results;
        }
        return out;
    }
    // The direct form a known call of reg enters, or null.
    const DirectForm* direct_callee(u32 reg) const {
        if (directs_ == nullptr || starts_.count(reg) == 0) return nullptr;
        const auto d = directs_->find(reg);
        return d == directs_->end() ? nullptr : &d->second;
    }
    void call_known(u32 insn_pc, u32 target) {
        line("c.pc = " + hx(insn_pc) + ";");
        const u32 reg = registered(target);
        if (const DirectForm* d = direct_callee(reg)) {
            // Not due: the callee's entry check would not serve, so its
            // direct form runs with the registers in locals.
            line("if (cycles_due(CY)) [[unlikely]] {");
            line("QX_OUT");
            enter(reg);
            line("QX_IN");
            line("} else {");
            // A callee that may serve needs every register in the Context.
            line(d->serves ? "QX_OUT" : "QX_REST");
            std::string args = d->serves ? "(c, m" : "(c";
            for (int k = 0; k < 16; ++k)
                if (d->params & (1u << k)) args += ", " + R(k);
            line("const auto o = " + direct_name(ti_, reg) + args + ");");
            std::string take;
            for (int k = 0, n = 0; k < 16; ++k)
                if (d->results & (1u << k)) take += fmt("R%d = o.r[%d]; ", k, n++);
            if (d->serves)
                line("if (o.served) [[unlikely]] { QX_IN } else { " + take + "QX_BACK }");
            else
                line(take + "QX_BACK");
            line("}");
            if (const std::string check = frame_check(insn_pc + 4); !check.empty()) line(check);
            return;
        }
        line("QX_OUT");
        if (starts_.count(reg)) {
            enter(reg);
        } else {
            line("call_guest(c, m, " + hx(target) + ");");
        }
        line("QX_IN");
        if (const std::string check = frame_check(insn_pc + 4); !check.empty()) line(check);
    }
    void unimplemented(const Insn& i, u32 a) {
        line("QX_OUT");
        line(fmt("unimplemented_instruction(c, 0x%04Xu, ", i.word) + hx(a) + ");");
    }
    void stmt(const Insn& i, u32 a) {
        std::string text = disassemble(i, a);
        for (char& ch : text)
            if (ch == '\t') ch = ' ';
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::string code = qm_ ? division_step_code(i) : "";
        if (code.empty()) {
            code = statement(t_.input, i, a, mode_at(a), access_at(a), fp_locals_, xf_locals_);
            // SR read whole sees the Q and M of the local.
            if (qm_ && (i.op == Op::STCSR || i.op == Op::STCMSR)) code = qm_to_context().substr(1) + " " + code;
        }
        line("{ " + code + " }  // " + text);
    }

    // A stack push (MOV.L Rm,@-R15, STS.L PR,@-R15) gives 'W' and its
    // source, a pop (MOV.L @R15+,Rn, LDS.L @R15+,PR) 'R' and its target (15
    // for PR); anything else 0. R15 itself is never a source or target.
    static char stack_access(const Insn& i, u32& reg) {
        switch (i.op) {
        case Op::MOVLM: reg = i.m; return i.n == 15 && i.m != 15 ? 'W' : 0;
        case Op::STSMPR: reg = 15; return i.n == 15 ? 'W' : 0;
        case Op::MOVLP: reg = i.n; return i.m == 15 && i.n != 15 ? 'R' : 0;
        case Op::LDSMPR: reg = 15; return i.n == 15 ? 'R' : 0;
        default: return 0;
        }
    }
    // How many stack accesses of one kind follow each other from a in one
    // block, outside loops (at most 16, one code each in a u64).
    u32 stack_run_at(u32 a) const {
        u32 reg = 0;
        const char kind = stack_access(f_.insns.at(a), reg);
        auto plain = [&](u32 x) { return access_at(x) == Access::Keyed || access_at(x) == Access::Frame; };
        if (kind == 0 || !plain(a)) return 0;
        u32 count = 1;
        for (u32 b = a + 2; count < 16 && in_range(b) && f_.flow.count(b) && !f_.labels.count(b) &&
                            t_.input.view.contains(b) && plain(b);
             b += 2, ++count)
            if (stack_access(f_.insns.at(b), reg) != kind) break;
        return count;
    }
    // A run of count stack accesses from a: one test of the span they cover,
    // else the run made access by access on the Context.
    void stack_run(u32 a, u32 count) {
        u32 reg = 0;
        const bool push = stack_access(f_.insns.at(a), reg) == 'W';
        const u32 bytes = 4 * count;
        u64 codes = 0;
        std::string moves, text;
        for (u32 k = 0; k < count; ++k) {
            const u32 at = a + 2 * k;
            stack_access(f_.insns.at(at), reg);
            codes |= static_cast<u64>(reg) << (4 * k);
            const std::string r = reg == 15 ? "c.pr" : R(static_cast<int>(reg));
            // Push k writes below the k before it; pop k reads above them.
            if (push)
                moves += fmt("%s(p, %uu, ", mr::span_write32, bytes - 4 * (k + 1)) + r + "); ";
            else
                moves += r + fmt(" = %s(p, %uu); ", mr::span_read32, 4 * k);
            std::string t = disassemble(f_.insns.at(at), at);
            for (char& ch : t)
                if (ch == '\t') ch = ' ';
            while (!t.empty() && t.back() == ' ') t.pop_back();
            text += (k ? "; " : "") + t;
            if (k) absorbed_.insert(at);
        }
        const std::string code = push ? fmt("u64 x; if (%s(KW, R15 - %uu, %uu, x)) [[likely]] { u8* const p = MB + x; ",
                                            mr::keyed_span, bytes, bytes) +
                                            moves +
                                            fmt("R15 -= %uu; } else { QX_OUT %s(c, m, 0x%llXull, %uu); QX_IN }", bytes,
                                                mr::push_run, static_cast<unsigned long long>(codes), count)
                                      : fmt("u64 x; if (%s(KR, R15, %uu, x)) [[likely]] { const u8* const p = MB + x; ",
                                            mr::keyed_span, bytes) +
                                            moves +
                                            fmt("R15 += %uu; } else { QX_OUT %s(c, m, 0x%llXull, %uu); QX_IN }", bytes,
                                                mr::pop_run, static_cast<unsigned long long>(codes), count);
        line("{ " + code + " }  // " + text);
    }

    // A run of divide steps as one statement.
    void division_run(const DivisionRun& run) {
        std::string text = disassemble(f_.insns.at(run.start), run.start);
        if (run.kind == DivisionRun::Kind::Rounds)
            text += "; " + disassemble(f_.insns.at(run.start + 2), run.start + 2);
        for (char& ch : text)
            if (ch == '\t') ch = ' ';
        for (u32 k = 1; k < run.insns; ++k) div_absorbed_.insert(run.start + 2 * k);
        line("{ " + division_run_code(run, qm_) + " }  // " + text + fmt(" (x%u)", run.steps));
    }

    void emit_at(u32 a) {
        if (fast_ == nullptr && absorbed_.count(a)) return;  // written with the run before it
        if (div_absorbed_.count(a)) return;
        if (f_.labels.count(a)) {
            flush();
            if (fast_ == nullptr && loops_.count(a)) loop_check(loops_.at(a));
            out_ += (fast_ != nullptr ? fast_label(*fast_, a) : "L_" + addr_tag(a)) + ":;\n";
        }
        const Insn& i = f_.insns.at(a);
        syncing(a, a);
        bool have = t_.input.view.contains(a);
        if (!have || untranslatable(i.op)) {
            pending_ = 0;  // a block with an undecodable word adds nothing
            unimplemented(i, a);
            return;
        }
        if (!is_branch(i.op) && i.op != Op::TRAPA) {
            u32 last = a;
            if (const auto run = div_runs_.find(a); run != div_runs_.end()) {
                syncing(a, a + 2 * (run->second.insns - 1));
                division_run(run->second);
                pending_ += run->second.insns;
                last = a + 2 * (run->second.insns - 1);
            } else if (const u32 count = fast_ == nullptr ? stack_run_at(a) : 0; count >= 2) {
                syncing(a, a + 2 * (count - 1));
                stack_run(a, count);
                pending_ += count;
                last = a + 2 * (count - 1);
            } else {
                stmt(i, a);
                ++pending_;
            }
            if (f_.literals.count(last + 2)) {
                flush();
                into_data(last, last + 2, false);
            } else if (!in_range(last + 2)) {
                flush();
                transfer(last + 2);
            }
            return;
        }
        if (i.op == Op::TRAPA) {
            ++pending_;
            flush();
            line("c.pc = " + hx(a + 2) + ";");
            line("QX_OUT");
            line(fmt("op_trapa(c, m, %uu);", static_cast<u32>(i.imm)));
            line("QX_IN");
            if (const std::string check = frame_check(a + 2); !check.empty()) line(check);
            if (f_.literals.count(a + 2))
                into_data(a, a + 2, false);
            else if (!in_range(a + 2))
                transfer(a + 2);
            return;
        }
        if (i.op == Op::BT || i.op == Op::BF) {
            ++pending_;
            flush();
            line(std::string(i.op == Op::BT ? "if (T != 0u) {" : "if (T == 0u) {"));
            line("CY += 1u;");
            jump(branch_target(i, a), a);
            line("}");
            continue_at(a + 2);
            return;
        }
        delayed(i, a);
    }

    void delayed(const Insn& i, u32 a) {
        const u32 slot_addr = a + 2;
        const Insn& s = f_.insns.at(slot_addr);
        const bool slot_ok = t_.input.view.contains(slot_addr) && !illegal_in_slot(s.op) && !untranslatable(s.op);
        line("{");
        switch (i.op) {
        case Op::BTS:
        case Op::BFS: line("[[maybe_unused]] const u32 cond = T;"); break;
        case Op::JMP:
        case Op::JSR: line("[[maybe_unused]] const u32 target = " + R(i.n) + ";"); break;
        case Op::BRAF:
        case Op::BSRF: line("[[maybe_unused]] const u32 target = " + R(i.m) + " + " + hx(a + 4) + ";"); break;
        case Op::RTS: line("[[maybe_unused]] const u32 ret = c.pr;"); break;
        default: break;
        }
        pending_ += 2;
        flush();
        if (facts(i.op).flow == Flow::Call) line("c.pr = " + hx(a + 4) + ";");
        if (!slot_ok) {
            unimplemented(s, slot_addr);
            line("}");
            return;
        }
        stmt(s, slot_addr);
        switch (i.op) {
        case Op::BTS:
        case Op::BFS:
            line(std::string(i.op == Op::BTS ? "if (cond != 0u) {" : "if (cond == 0u) {"));
            jump(branch_target(i, a), a);
            line("}");
            line("}");
            continue_at(a + 4, true);
            return;
        case Op::BRA: jump(branch_target(i, a), a); break;
        case Op::BSR:
            call_known(a, branch_target(i, a));
            line("}");
            continue_at(a + 4, true);
            return;
        case Op::JSR:
        case Op::BSRF:
            if (auto k = f_.known_jsr.find(a); k != f_.known_jsr.end()) {
                call_known(a, k->second);
            } else {
                // A guessed target is called directly when the register holds it.
                const auto g = guessed_calls_.find(a);
                const bool guessed = g != guessed_calls_.end() && starts_.count(registered(g->second));
                if (guessed) {
                    line("if (target == " + hx(g->second) + ") {");
                    call_known(a, g->second);
                    line("} else {");
                }
                line("QX_OUT");
                line("call_dynamic(c, m, " + hx(a) + ", target);");
                line("QX_IN");
                if (const std::string check = frame_check(a + 4); !check.empty()) line(check);
                if (guessed) line("}");
            }
            line("}");
            continue_at(a + 4, true);
            return;
        case Op::JMP:
        case Op::BRAF:
            // In-function targets (a jump table's, or a far jump's constant)
            // continue at their labels; JMP compares the registered form.
            if (auto tb = f_.braf_targets.find(a); tb != f_.braf_targets.end() && !tb->second.empty()) {
                line(i.op == Op::JMP ? "switch (target & 0x1FFFFFFFu) {" : "switch (target) {");
                for (u32 t : tb->second) {
                    line("case " + hx(t) + ":");
                    if (t <= a) backward(t, a);
                    line(go(t, a));
                }
                line("default: break;");
                line("}");
            }
            line("QX_OUT");
            line("call_dynamic(c, m, " + hx(a) + ", target);");
            line(ret_);
            break;
        case Op::RTS:
            if (direct_) {
                line("QX_OUT " + ret_);
                break;
            }
            line("QX_OUT");
            line("exit_rts(c, m, ret, rp, entry_pr);");
            line(ret_);
            break;
        case Op::RTE:
            line("QX_OUT");
            line("exit_rte(c, m, " + hx(a) + ");");
            line(ret_);
            break;
        default: break;
        }
        line("}");
    }

    const TableResult& t_;
    size_t ti_;
    const FunctionInfo& f_;
    const std::map<u32, const FunctionInfo*>& starts_;
    const FpMap& fp_;
    Form form_;
    u32 page_guess_;                  // the first guess of every register's page
    std::map<u32, LoopPlan> loops_;   // loops with a proven copy, by head
    std::map<u32, PollLoop> polls_;   // polling loops, by their backward branch
    std::set<u32> in_some_loop_;      // addresses inside a backward branch's range
    const LoopPlan* fast_ = nullptr;  // the loop whose proven copy is being written
    bool fp_locals_ = false;          // FR0-FR15 and FPSCR in locals
    bool xf_locals_ = false;          // XF0-XF15 in locals too
    std::set<u32> absorbed_;          // stack accesses written with the run they continue
    std::string out_;
    u32 pending_ = 0;
    std::vector<std::string> services_;             // what follows the service of each backward branch
    std::vector<std::pair<u32, u32>> loop_ranges_;  // [target, end] of every backward branch
    std::map<u32, Cost> costs_;                     // what each address's code costs, written whole
    size_t part_exits_ = kPartExits;                // the bounds of a body written whole
    size_t part_lines_ = kPartLines;
    std::vector<u32> cuts_;                 // where each part begins, when written as parts
    int part_ = -1;                         // the part being written, or -1 for the whole body
    std::map<u32, std::vector<u32>> hubs_;  // code every part holds a copy of, by its label
    std::set<u32> hub_labels_;              // the labels inside it
    std::vector<u32> labels_;               // the labels in order, each numbered by its place
    std::string ret_ = "return;";           // how the function being written returns

    // Stores before calls out.
    u32 written_ = 0;              // every register the body writes
    std::map<u32, u32> unsynced_;  // by instruction, see unsynced_registers
    bool sync_known_ = false;      // for the instruction being written:
    u32 sync_mask_ = 0;            // the registers to store at its calls out

    std::map<u32, u32> guessed_calls_;  // JSR -> its likely target

    // The frame.
    FramePlan frame_;
    bool frame_on_ = false;

    // Divide steps.
    bool qm_ = false;  // Q and M in the local
    // Direct forms.
    bool direct_ = false;                  // the body being written is one
    bool serves_ = false;                  // and may serve
    const DirectMap* directs_ = nullptr;   // of the callees, by start
    std::map<u32, DivisionRun> div_runs_;  // runs, by start
    std::set<u32> div_absorbed_;           // steps written with the run they continue
};

std::map<u32, const FunctionInfo*> start_map(const TableResult& t) {
    std::map<u32, const FunctionInfo*> m;
    for (const FunctionInfo& f : t.functions) m[f.start] = &f;
    return m;
}

const char* kPreamble = "// Generated by quarl_translator from guest machine code. Do not edit.\n";

// The direct forms of the functions of table t that pass is true for.
DirectMap direct_forms(const TableResult& t, size_t ti, const std::map<u32, const FunctionInfo*>& starts,
                       const FpMap& fp, u32 page, const auto& pass) {
    DirectMap out;
    for (const FunctionInfo& f : t.functions)
        if (pass(f))
            if (auto d = BodyWriter(t, ti, f, starts, fp, Form::Generic, page).direct()) out[f.start] = std::move(*d);
    return out;
}

// The starts of the functions f calls by a known or guessed target.
std::set<u32> callees(const TableSpec& input, const FunctionInfo& f) {
    std::set<u32> out;
    for (const auto& [a, t] : f.known_jsr) out.insert(registered(t));
    for (const auto& [a, t] : guessed_call_targets(input, f)) out.insert(registered(t));
    for (u32 a : f.flow)
        if (f.insns.at(a).op == Op::BSR) out.insert(registered(branch_target(f.insns.at(a), a)));
    return out;
}

}  // namespace

std::string instruction_statement(const TableSpec& input, const Insn& i, u32 pc) {
    if (untranslatable(i.op) || is_branch(i.op) || i.op == Op::TRAPA) return "";
    return statement(input, i, pc, kOpen, Access::Keyed, is_fpu(i.op), works_on_bank(i.op));
}

std::string emit_body(const TableResult& table, size_t table_index, const FunctionInfo& f, bool variant) {
    const auto starts = start_map(table);
    const FpMap fp = classify_all(table);
    if (variant && !fp.at(f.start).variant) return "";
    const std::set<u32> called = callees(table.input, f);
    const DirectMap directs = direct_forms(table, table_index, starts, fp, first_page_guess(table),
                                           [&](const FunctionInfo& g) { return called.count(g.start) != 0; });
    BodyWriter writer(table, table_index, f, starts, fp, variant ? Form::Single : Form::Generic,
                      first_page_guess(table));
    writer.directs(&directs);
    std::string text;
    for (const std::string& piece : writer.run()) text += piece;
    return text;
}

std::string emit_direct_body(const TableResult& table, size_t table_index, const FunctionInfo& f) {
    const auto d =
        BodyWriter(table, table_index, f, start_map(table), classify_all(table), Form::Generic, first_page_guess(table))
            .direct();
    return d ? d->text : "";
}

std::vector<OutputFile> emit_program(const std::vector<TableResult>& tables, const EmitOptions& o) {
    std::vector<OutputFile> files;
    const std::string ns = "quarl_translated_" + o.name;
    // Header with every body's declaration (and every part's, written last).
    std::string h = kPreamble;
    h += "#pragma once\n\n#include \"translated/ops_fp.h\"\n#include \"translated/ops_int.h\"\n#include "
         "\"translated/ops_mem.h\"\n#include \"translated/sh4_helpers.h\"\n\n";
    h += "namespace " + ns + " {\n\nusing namespace ::quarl;\nusing namespace ::quarl::sh4;\n\n";
    for (size_t ti = 0; ti < tables.size(); ++ti) {
        const FpMap fp = classify_all(tables[ti]);
        for (const FunctionInfo& f : tables[ti].functions) {
            h += "void " + body_name(ti, f.start) + "(Context& c, Memory& m, u32 rp);\n";
            if (fp.at(f.start).variant) h += "void " + variant_name(ti, f.start) + "(Context& c, Memory& m, u32 rp);\n";
            if (fp.at(f.start).wide) h += "void " + wide_name(ti, f.start) + "(Context& c, Memory& m, u32 rp);\n";
        }
    }
    files.push_back({o.name + ".h", ""});
    // Bodies, split into units by size: the largest function first into the
    // unit with the fewest bytes so far, so no unit holds far more code than
    // another; each unit keeps its functions in table and address order.
    std::vector<std::pair<size_t, const FunctionInfo*>> all;
    for (size_t ti = 0; ti < tables.size(); ++ti)
        for (const FunctionInfo& f : tables[ti].functions) all.emplace_back(ti, &f);
    const int units = std::max(1, o.units);
    std::vector<std::map<u32, const FunctionInfo*>> starts;
    std::vector<FpMap> fps;
    std::vector<u32> pages;
    std::vector<DirectMap> directs;
    for (size_t ti = 0; ti < tables.size(); ++ti) {
        const TableResult& t = tables[ti];
        starts.push_back(start_map(t));
        fps.push_back(classify_all(t));
        pages.push_back(first_page_guess(t));
        std::set<u32> called;
        for (const FunctionInfo& f : t.functions) called.merge(callees(t.input, f));
        directs.push_back(direct_forms(t, ti, starts.back(), fps.back(), pages.back(),
                                       [&](const FunctionInfo& g) { return called.count(g.start) != 0; }));
        for (const auto& [start, d] : directs.back()) h += direct_declaration(ti, start, d) + ";\n";
    }
    // The forms of a function written as parts, and its parts, are placed
    // one by one, so that each can go to a different unit (gcc compiles a
    // unit's functions one after another).
    std::vector<std::string> bodies;
    std::string part_declarations;
    for (size_t k = 0; k < all.size(); ++k) {
        const auto& [ti, f] = all[k];
        std::string text;
        auto add = [&](Form form) {
            BodyWriter writer(tables[ti], ti, *f, starts[ti], fps[ti], form, pages[ti]);
            writer.bounds(o.part_exits, o.part_lines);
            writer.directs(&directs[ti]);
            std::vector<std::string> pieces = writer.run();
            for (const std::string& name : writer.part_names())
                part_declarations += "u32 " + name + "(Context& c, Memory& m, u32 at, u32 rp, u32 entry_pr);\n";
            const bool alone = pieces.size() > 1;
            for (std::string& piece : pieces) {
                text += piece;
                text += "\n";
                if (alone) {
                    bodies.push_back(std::move(text));
                    text.clear();
                }
            }
        };
        add(Form::Generic);
        if (const auto d = directs[ti].find(f->start); d != directs[ti].end()) text += d->second.text + "\n";
        if (fps[ti].at(f->start).variant) add(Form::Single);
        if (fps[ti].at(f->start).wide) add(Form::Wide);
        if (!text.empty()) bodies.push_back(std::move(text));
    }
    if (!part_declarations.empty()) h += "\n" + part_declarations;
    h += "\n}  // namespace " + ns + "\n";
    files.front().text = std::move(h);
    std::vector<size_t> order(bodies.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return bodies[a].size() > bodies[b].size(); });
    std::vector<size_t> load(units, 0);
    std::vector<std::vector<size_t>> members(units);
    for (size_t k : order) {
        const size_t u = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        load[u] += bodies[k].size();
        members[u].push_back(k);
    }
    for (int u = 0; u < units; ++u) {
        std::sort(members[u].begin(), members[u].end());
        std::string text = kPreamble;
        text += "#include \"" + o.name + ".h\"\n\n";
        text += "#pragma GCC diagnostic ignored \"-Wunused-label\"\n";
        text += "#pragma GCC diagnostic ignored \"-Wunused-but-set-variable\"\n";
        // Guest code compares a register with itself (CMP/HS R3,R3 sets T).
        text += "#pragma GCC diagnostic ignored \"-Wtautological-compare\"\n\n";
        text += "namespace " + ns + " {\n\n";
        for (size_t k : members[u]) text += bodies[k];
        text += "}  // namespace " + ns + "\n";
        files.push_back({o.name + "_" + std::to_string(u) + ".cpp", text});
    }
    // Registration: label and code-copy arrays, the sorted tables, and one
    // initialiser that registers them in table order.
    {
        std::string r = kPreamble;
        r += "#include \"" + o.name + ".h\"\n\n";
        r += "namespace " + ns + " {\nnamespace {\n\n";
        for (size_t ti = 0; ti < tables.size(); ++ti) {
            const TableResult& t = tables[ti];
            for (const FunctionInfo& f : t.functions) {
                r += fmt("const u32 labels_%zu_%08X[] = {", ti, f.start);
                int k = 0;
                for (u32 l : f.labels) r += (k++ % 6 ? " " : "\n    ") + hx(l) + ",";
                r += "\n};\n";
                if (t.input.code_copies) {
                    const u32 count = std::min<u32>(32, (f.end - f.start) / 2);
                    r += fmt("const u16 code_%zu_%08X[] = {", ti, f.start);
                    for (u32 h = 0; h < count; ++h)
                        r +=
                            (h % 8 ? " " : "\n    ") + fmt("0x%04X,", t.input.view.read16(f.start + 2 * h).value_or(0));
                    r += "\n};\n";
                }
            }
            r += fmt("\nconst TranslatedFunction table_%zu[] = {\n", ti);
            const FpMap fp = classify_all(t);
            for (const FunctionInfo& f : t.functions) {
                const std::string b = body_name(ti, f.start);
                const FpInfo& info = fp.at(f.start);
                // A floating-point function's entry picks its body by the mode; with
                // no distinct variant both choices are the generic body.
                const std::string entry =
                    !info.fp ? "&entry_stub<" + b + ">"
                             : "&fpu_dispatch_entry<" + (info.variant ? variant_name(ti, f.start) : b) + ", " + b + ">";
                const u32 count = t.input.code_copies ? std::min<u32>(32, (f.end - f.start) / 2) : 0;
                const std::string code = t.input.code_copies ? fmt("code_%zu_%08X", ti, f.start) : "nullptr";
                r += "    {" + hx(f.start) + ", 0u, " + entry + ", " + code + ", " + fmt("%uu", count) + ", " +
                     hx(f.end) + ", &" + b + ", " + hx(t.input.guard_address) + ", " + hx(t.input.guard_value) + ", " +
                     fmt("labels_%zu_%08X, %zuu, 0u},\n", ti, f.start, f.labels.size());
            }
            if (t.functions.empty()) r += "    {},\n";
            r += "};\n\n";
        }
        r += "struct Registration {\n  Registration() {\n";
        for (size_t ti = 0; ti < tables.size(); ++ti)
            r += fmt("    register_translated(table_%zu, %zu);\n", ti, tables[ti].functions.size());
        r += "  }\n};\n\nconst Registration registration;\n\n}  // namespace\n}  // namespace " + ns + "\n";
        files.push_back({o.name + "_register.cpp", r});
    }
    return files;
}

}  // namespace quarl::xlat
