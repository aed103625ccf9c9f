#include "tools/translator/emitter.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace quarl::xlat {

namespace {

std::string fmt(const char* f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

std::string hx(u32 v) { return fmt("0x%08Xu", v); }
std::string addr_tag(u32 v) { return fmt("%08X", v); }
std::string body_name(size_t table, u32 start) { return fmt("body_%zu_%08X", table, start); }
std::string R(int n) { return fmt("c.r[%d]", n); }

// Straight-line semantics of one instruction; empty for instructions that
// end their block (branches, TRAPA, untranslatable words).
std::string simple(const TableSpec& spec, const Insn& i, u32 pc) {
  const int n = i.n, m = i.m;
  const std::string rn = R(n), rm = R(m), r0 = R(0);
  const u32 imm = static_cast<u32>(i.imm);
  auto sb = [](const std::string& e) { return "static_cast<u32>(static_cast<s32>(static_cast<s8>(" + e + ")))"; };
  auto sw = [](const std::string& e) { return "static_cast<u32>(static_cast<s32>(static_cast<s16>(" + e + ")))"; };
  switch (i.op) {
    case Op::MOV: return rn + " = " + rm + ";";
    case Op::MOVI: return rn + " = " + hx(imm) + ";";
    case Op::MOVT: return rn + " = c.t;";
    case Op::EXTUB: return rn + " = " + rm + " & 0xFFu;";
    case Op::EXTUW: return rn + " = " + rm + " & 0xFFFFu;";
    case Op::EXTSB: return rn + " = " + sb(rm) + ";";
    case Op::EXTSW: return rn + " = " + sw(rm) + ";";
    case Op::SWAPB:
      return "const u32 v = " + rm + "; " + rn + " = (v & 0xFFFF0000u) | ((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu);";
    case Op::SWAPW: return "const u32 v = " + rm + "; " + rn + " = (v << 16) | (v >> 16);";
    case Op::XTRCT: return rn + " = (" + rm + " << 16) | (" + rn + " >> 16);";
    case Op::ADD: return rn + " += " + rm + ";";
    case Op::ADDI: return rn + " += " + hx(imm) + ";";
    case Op::ADDC:
      return "const u32 a = " + rn + "; const u32 s = a + " + rm +
             "; const u32 r = s + c.t; c.t = (s < a || r < s) ? 1u : 0u; " + rn + " = r;";
    case Op::SUBC:
      return "const u32 a = " + rn + "; const u32 d = a - " + rm +
             "; const u32 r = d - c.t; c.t = (a < d || d < r) ? 1u : 0u; " + rn + " = r;";
    case Op::ADDV: return rn + " = op_addv(c, " + rn + ", " + rm + ");";
    case Op::SUBV: return rn + " = op_subv(c, " + rn + ", " + rm + ");";
    case Op::SUB: return rn + " -= " + rm + ";";
    case Op::NEG: return rn + " = 0u - " + rm + ";";
    case Op::NEGC: return rn + " = op_negc(c, " + rm + ");";
    case Op::DT: return rn + " -= 1u; c.t = " + rn + " == 0u ? 1u : 0u;";
    case Op::AND: return rn + " &= " + rm + ";";
    case Op::OR: return rn + " |= " + rm + ";";
    case Op::XOR: return rn + " ^= " + rm + ";";
    case Op::ANDI: return r0 + " &= " + hx(imm) + ";";
    case Op::ORI: return r0 + " |= " + hx(imm) + ";";
    case Op::XORI: return r0 + " ^= " + hx(imm) + ";";
    case Op::NOT: return rn + " = ~" + rm + ";";
    case Op::TST: return "c.t = (" + rn + " & " + rm + ") == 0u ? 1u : 0u;";
    case Op::TSTI: return "c.t = (" + r0 + " & " + hx(imm) + ") == 0u ? 1u : 0u;";
    case Op::CMPEQ: return "c.t = " + rn + " == " + rm + " ? 1u : 0u;";
    case Op::CMPEQI: return "c.t = " + r0 + " == " + hx(imm) + " ? 1u : 0u;";
    case Op::CMPHS: return "c.t = " + rn + " >= " + rm + " ? 1u : 0u;";
    case Op::CMPHI: return "c.t = " + rn + " > " + rm + " ? 1u : 0u;";
    case Op::CMPGE: return "c.t = static_cast<s32>(" + rn + ") >= static_cast<s32>(" + rm + ") ? 1u : 0u;";
    case Op::CMPGT: return "c.t = static_cast<s32>(" + rn + ") > static_cast<s32>(" + rm + ") ? 1u : 0u;";
    case Op::CMPPZ: return "c.t = static_cast<s32>(" + rn + ") >= 0 ? 1u : 0u;";
    case Op::CMPPL: return "c.t = static_cast<s32>(" + rn + ") > 0 ? 1u : 0u;";
    case Op::CMPSTR: return "c.t = op_cmp_str(" + rn + ", " + rm + ");";
    case Op::SHLL: case Op::SHAL: return "c.t = " + rn + " >> 31; " + rn + " <<= 1;";
    case Op::SHLR: return "c.t = " + rn + " & 1u; " + rn + " >>= 1;";
    case Op::SHAR: return "c.t = " + rn + " & 1u; " + rn + " = static_cast<u32>(static_cast<s32>(" + rn + ") >> 1);";
    case Op::ROTL: return "c.t = " + rn + " >> 31; " + rn + " = (" + rn + " << 1) | c.t;";
    case Op::ROTR: return "c.t = " + rn + " & 1u; " + rn + " = (" + rn + " >> 1) | (c.t << 31);";
    case Op::ROTCL: return "const u32 v = " + rn + "; " + rn + " = (v << 1) | c.t; c.t = v >> 31;";
    case Op::ROTCR: return "const u32 v = " + rn + "; " + rn + " = (v >> 1) | (c.t << 31); c.t = v & 1u;";
    case Op::SHLL2: return rn + " <<= 2;";
    case Op::SHLL8: return rn + " <<= 8;";
    case Op::SHLL16: return rn + " <<= 16;";
    case Op::SHLR2: return rn + " >>= 2;";
    case Op::SHLR8: return rn + " >>= 8;";
    case Op::SHLR16: return rn + " >>= 16;";
    case Op::SHAD: return rn + " = op_shad(" + rn + ", " + rm + ");";
    case Op::SHLD: return rn + " = op_shld(" + rn + ", " + rm + ");";
    case Op::MULL: return "c.macl = " + rn + " * " + rm + ";";
    case Op::MULSW:
      return "c.macl = static_cast<u32>(static_cast<s32>(static_cast<s16>(" + rn +
             ")) * static_cast<s32>(static_cast<s16>(" + rm + ")));";
    case Op::MULUW: return "c.macl = (" + rn + " & 0xFFFFu) * (" + rm + " & 0xFFFFu);";
    case Op::DMULSL:
      return "const s64 p = static_cast<s64>(static_cast<s32>(" + rn + ")) * static_cast<s32>(" + rm +
             "); c.macl = static_cast<u32>(p); c.mach = static_cast<u32>(static_cast<u64>(p) >> 32);";
    case Op::DMULUL: return "op_dmulu(c, " + rn + ", " + rm + ");";
    case Op::DIV0U: return "c.sr &= ~0x300u; c.t = 0u;";
    case Op::DIV0S: return "op_div0s(c, " + rn + ", " + rm + ");";
    case Op::DIV1: return rn + " = op_div1(c, " + rn + ", " + rm + ");";
    case Op::MACW:
      return "const u32 a = read16(m, " + rn + "); " + rn + " += 2u; const u32 b = read16(m, " + rm + "); " +
             rm + " += 2u; op_mac_w(c, a, b);";
    case Op::MACL:
      return "const u32 a = read32(m, " + rn + "); " + rn + " += 4u; const u32 b = read32(m, " + rm + "); " +
             rm + " += 4u; op_mac_l(c, a, b);";
    // stores
    case Op::MOVBS: return "write8(m, " + rn + ", static_cast<u8>(" + rm + "));";
    case Op::MOVWS: return "write16(m, " + rn + ", static_cast<u16>(" + rm + "));";
    case Op::MOVLS: return "write32(m, " + rn + ", " + rm + ");";
    case Op::MOVBM: return "const u32 v = " + rm + "; " + rn + " -= 1u; write8(m, " + rn + ", static_cast<u8>(v));";
    case Op::MOVWM: return "const u32 v = " + rm + "; " + rn + " -= 2u; write16(m, " + rn + ", static_cast<u16>(v));";
    case Op::MOVLM: return "const u32 v = " + rm + "; " + rn + " -= 4u; write32(m, " + rn + ", v);";
    case Op::MOVBS4: return "write8(m, " + rn + " + " + hx(imm) + ", static_cast<u8>(" + r0 + "));";
    case Op::MOVWS4: return "write16(m, " + rn + " + " + hx(imm) + ", static_cast<u16>(" + r0 + "));";
    case Op::MOVLS4: return "write32(m, " + rn + " + " + hx(imm) + ", " + rm + ");";
    case Op::MOVBS0: return "write8(m, " + r0 + " + " + rn + ", static_cast<u8>(" + rm + "));";
    case Op::MOVWS0: return "write16(m, " + r0 + " + " + rn + ", static_cast<u16>(" + rm + "));";
    case Op::MOVLS0: return "write32(m, " + r0 + " + " + rn + ", " + rm + ");";
    case Op::MOVBSG: return "write8(m, c.gbr + " + hx(imm) + ", static_cast<u8>(" + r0 + "));";
    case Op::MOVWSG: return "write16(m, c.gbr + " + hx(imm) + ", static_cast<u16>(" + r0 + "));";
    case Op::MOVLSG: return "write32(m, c.gbr + " + hx(imm) + ", " + r0 + ");";
    case Op::MOVCAL: return "write32(m, " + rn + ", " + r0 + ");";
    // loads
    case Op::MOVBL: return rn + " = " + sb("read8(m, " + rm + ")") + ";";
    case Op::MOVWL: return rn + " = " + sw("read16(m, " + rm + ")") + ";";
    case Op::MOVLL: return rn + " = read32(m, " + rm + ");";
    case Op::MOVBP: return "const u32 v = " + sb("read8(m, " + rm + ")") + "; " + rm + " += 1u; " + rn + " = v;";
    case Op::MOVWP: return "const u32 v = " + sw("read16(m, " + rm + ")") + "; " + rm + " += 2u; " + rn + " = v;";
    case Op::MOVLP: return "const u32 v = read32(m, " + rm + "); " + rm + " += 4u; " + rn + " = v;";
    case Op::MOVBL4: return r0 + " = " + sb("read8(m, " + rm + " + " + hx(imm) + ")") + ";";
    case Op::MOVWL4: return r0 + " = " + sw("read16(m, " + rm + " + " + hx(imm) + ")") + ";";
    case Op::MOVLL4: return rn + " = read32(m, " + rm + " + " + hx(imm) + ");";
    case Op::MOVBL0: return rn + " = " + sb("read8(m, " + r0 + " + " + rm + ")") + ";";
    case Op::MOVWL0: return rn + " = " + sw("read16(m, " + r0 + " + " + rm + ")") + ";";
    case Op::MOVLL0: return rn + " = read32(m, " + r0 + " + " + rm + ");";
    case Op::MOVBLG: return r0 + " = " + sb("read8(m, c.gbr + " + hx(imm) + ")") + ";";
    case Op::MOVWLG: return r0 + " = " + sw("read16(m, c.gbr + " + hx(imm) + ")") + ";";
    case Op::MOVLLG: return r0 + " = read32(m, c.gbr + " + hx(imm) + ");";
    case Op::MOVWI: {
      const u32 a = pc_relative_address(i, pc);
      if (literal_is_constant(spec, a, 2)) {
        const u32 v = static_cast<u32>(static_cast<s32>(static_cast<std::int16_t>(*spec.view.read16(a))));
        return rn + " = " + hx(v) + ";";
      }
      return rn + " = " + sw("read16(m, " + hx(a) + ")") + ";";
    }
    case Op::MOVLI: {
      const u32 a = pc_relative_address(i, pc);
      if (literal_is_constant(spec, a, 4)) return rn + " = " + hx(*spec.view.read32(a)) + ";";
      return rn + " = read32(m, " + hx(a) + ");";
    }
    case Op::MOVA: return r0 + " = " + hx(pc_relative_address(i, pc)) + ";";
    case Op::TASB:
      return "const u32 a = " + rn + "; const u8 v = read8(m, a); c.t = v == 0 ? 1u : 0u; write8(m, a, static_cast<u8>(v | 0x80u));";
    case Op::PREF: return "pref(m, " + rn + ");";
    case Op::OCBI: case Op::OCBP: case Op::OCBWB: case Op::NOP: return ";";
    case Op::ANDB: return "const u32 a = " + r0 + " + c.gbr; write8(m, a, static_cast<u8>(read8(m, a) & " + hx(imm) + "));";
    case Op::ORB: return "const u32 a = " + r0 + " + c.gbr; write8(m, a, static_cast<u8>(read8(m, a) | " + hx(imm) + "));";
    case Op::XORB: return "const u32 a = " + r0 + " + c.gbr; write8(m, a, static_cast<u8>(read8(m, a) ^ " + hx(imm) + "));";
    case Op::TSTB: return "c.t = (read8(m, " + r0 + " + c.gbr) & " + hx(imm) + ") == 0u ? 1u : 0u;";
    // system and control
    case Op::CLRT: return "c.t = 0u;";
    case Op::SETT: return "c.t = 1u;";
    case Op::CLRMAC: return "c.mach = 0u; c.macl = 0u;";
    case Op::CLRS: return "c.sr &= ~SR_S;";
    case Op::SETS: return "c.sr |= SR_S;";
    case Op::STCSR: return rn + " = get_sr(c);";
    case Op::STCGBR: return rn + " = c.gbr;";
    case Op::STCVBR: return rn + " = c.vbr;";
    case Op::STCSSR: return rn + " = c.ssr;";
    case Op::STCSPC: return rn + " = c.spc;";
    case Op::STCSGR: return rn + " = c.sgr;";
    case Op::STCDBR: return rn + " = c.dbr;";
    case Op::STCBANK: return rn + fmt(" = c.r_bank[%d];", m);
    case Op::STSMACH: return rn + " = c.mach;";
    case Op::STSMACL: return rn + " = c.macl;";
    case Op::STSPR: return rn + " = c.pr;";
    case Op::STSFPUL: return rn + " = c.fpul;";
    case Op::STSFPSCR: return rn + " = c.fpscr;";
    case Op::STCMSR: return "const u32 v = get_sr(c); " + rn + " -= 4u; write32(m, " + rn + ", v);";
    case Op::STCMGBR: return rn + " -= 4u; write32(m, " + rn + ", c.gbr);";
    case Op::STCMVBR: return rn + " -= 4u; write32(m, " + rn + ", c.vbr);";
    case Op::STCMSSR: return rn + " -= 4u; write32(m, " + rn + ", c.ssr);";
    case Op::STCMSPC: return rn + " -= 4u; write32(m, " + rn + ", c.spc);";
    case Op::STCMSGR: return rn + " -= 4u; write32(m, " + rn + ", c.sgr);";
    case Op::STCMDBR: return rn + " -= 4u; write32(m, " + rn + ", c.dbr);";
    case Op::STCMBANK: return rn + " -= 4u; write32(m, " + rn + fmt(", c.r_bank[%d]);", m);
    case Op::STSMMACH: return rn + " -= 4u; write32(m, " + rn + ", c.mach);";
    case Op::STSMMACL: return rn + " -= 4u; write32(m, " + rn + ", c.macl);";
    case Op::STSMPR: return rn + " -= 4u; write32(m, " + rn + ", c.pr);";
    case Op::STSMFPUL: return rn + " -= 4u; write32(m, " + rn + ", c.fpul);";
    case Op::STSMFPSCR: return rn + " -= 4u; write32(m, " + rn + ", c.fpscr);";
    case Op::LDCSR: return "set_sr(c, " + rn + ");";
    case Op::LDCGBR: return "c.gbr = " + rn + ";";
    case Op::LDCVBR: return "c.vbr = " + rn + ";";
    case Op::LDCSSR: return "c.ssr = " + rn + ";";
    case Op::LDCSPC: return "c.spc = " + rn + ";";
    case Op::LDCDBR: return "c.dbr = " + rn + ";";
    case Op::LDCBANK: return fmt("c.r_bank[%d] = ", m) + rn + ";";
    case Op::LDSMACH: return "c.mach = " + rn + ";";
    case Op::LDSMACL: return "c.macl = " + rn + ";";
    case Op::LDSPR: return "c.pr = " + rn + ";";
    case Op::LDSFPUL: return "c.fpul = " + rn + ";";
    case Op::LDSFPSCR: return "set_fpscr(c, " + rn + ");";
    case Op::LDCMSR: return "const u32 v = read32(m, " + rn + "); set_sr(c, v); " + rn + " += 4u;";
    case Op::LDSMFPSCR: return "const u32 v = read32(m, " + rn + "); set_fpscr(c, v); " + rn + " += 4u;";
    case Op::LDCMGBR: return "c.gbr = read32(m, " + rn + "); " + rn + " += 4u;";
    case Op::LDCMVBR: return "c.vbr = read32(m, " + rn + "); " + rn + " += 4u;";
    case Op::LDCMSSR: return "c.ssr = read32(m, " + rn + "); " + rn + " += 4u;";
    case Op::LDCMSPC: return "c.spc = read32(m, " + rn + "); " + rn + " += 4u;";
    case Op::LDCMDBR: return "c.dbr = read32(m, " + rn + "); " + rn + " += 4u;";
    case Op::LDCMBANK: return fmt("c.r_bank[%d] = read32(m, ", m) + rn + "); " + rn + " += 4u;";
    case Op::LDSMMACH: return "c.mach = read32(m, " + rn + "); " + rn + " += 4u;";
    case Op::LDSMMACL: return "c.macl = read32(m, " + rn + "); " + rn + " += 4u;";
    case Op::LDSMPR: return "c.pr = read32(m, " + rn + "); " + rn + " += 4u;";
    case Op::LDSMFPUL: return "c.fpul = read32(m, " + rn + "); " + rn + " += 4u;";
    default: return "";
  }
}

bool untranslatable(Op op) {
  return op == Op::Invalid || op == Op::SLEEP || op == Op::LDTLB || is_fpu(op);
}

class BodyWriter {
 public:
  BodyWriter(const TableResult& t, size_t ti, const FunctionInfo& f,
             const std::map<u32, const FunctionInfo*>& starts)
      : t_(t), ti_(ti), f_(f), starts_(starts) {}

  std::string run() {
    const std::string name = body_name(ti_, f_.start);
    out_ += "void " + name + "(Context& c, Memory& m, u32 rp) {\n";
    if (f_.has_rts) line("const u32 entry_pr = c.pr;");
    line("if (wants_entry_check(rp)) entry_check(c, m, " + hx(f_.start) + ", rp);");
    line("switch (rp) {");
    line("case 0u: case " + hx(f_.start) + ": goto L_" + addr_tag(f_.start) + ";");
    for (u32 l : f_.labels)
      if (l != f_.start) line("case " + hx(l) + ": goto L_" + addr_tag(l) + ";");
    line("default: resume_elsewhere(c, m, rp); return;");
    line("}");
    for (u32 a : f_.flow) emit_at(a);
    out_ += "}\n";
    return out_;
  }

 private:
  void line(const std::string& s) { out_ += "  " + s + "\n"; }
  void flush() {
    if (pending_) line(fmt("c.cycles += %u;", pending_));
    pending_ = 0;
  }
  bool in_range(u32 a) const { return a >= f_.start && a < f_.end; }

  // Control reaches a (fall-through or not-taken path) in straight line.
  void continue_at(u32 a) {
    if (in_range(a)) return;  // the next emitted address is its label
    transfer(a);
  }
  // Leave the function to the function at a, or the runtime when there is none.
  void transfer(u32 a) {
    auto it = starts_.find(a);
    if (it != starts_.end()) {
      line(body_name(ti_, a) + "(c, m, 0u);");
    } else {
      line("call_guest(c, m, " + hx(a) + ");");
    }
    line("return;");
  }
  void jump(u32 target, u32 from) {
    if (in_range(target)) {
      if (target <= from) line("backward_check(c, m, " + hx(target) + ");");
      line("goto L_" + addr_tag(target) + ";");
    } else {
      transfer(target);
    }
  }
  void call_known(u32 insn_pc, u32 target) {
    line("c.pc = " + hx(insn_pc) + ";");
    const u32 reg = registered(target);
    if (starts_.count(reg)) {
      line(body_name(ti_, reg) + "(c, m, 0u);");
    } else {
      line("call_guest(c, m, " + hx(target) + ");");
    }
  }
  void unimplemented(const Insn& i, u32 a) {
    line(fmt("unimplemented_instruction(c, 0x%04Xu, ", i.word) + hx(a) + ");");
  }
  void stmt(const Insn& i, u32 a) {
    std::string text = disassemble(i, a);
    for (char& ch : text)
      if (ch == '\t') ch = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    line("{ " + simple(t_.spec, i, a) + " }  // " + text);
  }

  void emit_at(u32 a) {
    if (f_.labels.count(a)) {
      flush();
      out_ += "L_" + addr_tag(a) + ":;\n";
    }
    const Insn& i = f_.insns.at(a);
    bool have = t_.spec.view.contains(a);
    if (!have || untranslatable(i.op)) {
      pending_ = 0;  // a block with an undecodable word adds nothing
      unimplemented(i, a);
      return;
    }
    if (!is_branch(i.op) && i.op != Op::TRAPA) {
      stmt(i, a);
      ++pending_;
      if (!in_range(a + 2)) {
        flush();
        transfer(a + 2);
      }
      return;
    }
    if (i.op == Op::TRAPA) {
      ++pending_;
      flush();
      line("c.pc = " + hx(a + 2) + ";");
      line(fmt("op_trapa(c, m, %uu);", static_cast<u32>(i.imm)));
      if (!in_range(a + 2)) transfer(a + 2);
      return;
    }
    if (i.op == Op::BT || i.op == Op::BF) {
      ++pending_;
      flush();
      line(std::string(i.op == Op::BT ? "if (c.t != 0u) {" : "if (c.t == 0u) {"));
      line("c.cycles += 1u;");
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
    const bool slot_ok = t_.spec.view.contains(slot_addr) && !illegal_in_slot(s.op) && !untranslatable(s.op);
    line("{");
    switch (i.op) {
      case Op::BTS: case Op::BFS: line("[[maybe_unused]] const u32 cond = c.t;"); break;
      case Op::JMP: case Op::JSR: line("[[maybe_unused]] const u32 target = " + R(i.n) + ";"); break;
      case Op::BRAF: case Op::BSRF: line("[[maybe_unused]] const u32 target = " + R(i.m) + " + " + hx(a + 4) + ";"); break;
      case Op::RTS: line("[[maybe_unused]] const u32 ret = c.pr;"); break;
      default: break;
    }
    pending_ += 2;
    flush();
    if (i.op == Op::BSR || i.op == Op::BSRF || i.op == Op::JSR) line("c.pr = " + hx(a + 4) + ";");
    if (!slot_ok) {
      unimplemented(s, slot_addr);
      line("}");
      return;
    }
    stmt(s, slot_addr);
    switch (i.op) {
      case Op::BTS: case Op::BFS:
        line(std::string(i.op == Op::BTS ? "if (cond != 0u) {" : "if (cond == 0u) {"));
        jump(branch_target(i, a), a);
        line("}");
        line("}");
        continue_at(a + 4);
        return;
      case Op::BRA:
        jump(branch_target(i, a), a);
        break;
      case Op::BSR:
        call_known(a, branch_target(i, a));
        line("}");
        continue_at(a + 4);
        return;
      case Op::JSR:
        if (auto k = f_.known_jsr.find(a); k != f_.known_jsr.end()) {
          call_known(a, k->second);
        } else {
          line("call_dynamic(c, m, " + hx(a) + ", target);");
        }
        line("}");
        continue_at(a + 4);
        return;
      case Op::BSRF:
        line("call_dynamic(c, m, " + hx(a) + ", target);");
        line("}");
        continue_at(a + 4);
        return;
      case Op::JMP:
        line("call_dynamic(c, m, " + hx(a) + ", target);");
        line("return;");
        break;
      case Op::BRAF:
        if (auto tb = f_.braf_targets.find(a); tb != f_.braf_targets.end() && !tb->second.empty()) {
          line("switch (target) {");
          for (u32 t : tb->second) {
            line("case " + hx(t) + ":");
            if (t <= a) line("backward_check(c, m, " + hx(t) + ");");
            line("goto L_" + addr_tag(t) + ";");
          }
          line("default: break;");
          line("}");
        }
        line("call_dynamic(c, m, " + hx(a) + ", target);");
        line("return;");
        break;
      case Op::RTS:
        line("exit_rts(c, m, ret, rp, entry_pr);");
        line("return;");
        break;
      case Op::RTE:
        line("exit_rte(c, m, " + hx(a) + ");");
        line("return;");
        break;
      default: break;
    }
    line("}");
  }

  const TableResult& t_;
  size_t ti_;
  const FunctionInfo& f_;
  const std::map<u32, const FunctionInfo*>& starts_;
  std::string out_;
  u32 pending_ = 0;
};

std::map<u32, const FunctionInfo*> start_map(const TableResult& t) {
  std::map<u32, const FunctionInfo*> m;
  for (const FunctionInfo& f : t.functions) m[f.start] = &f;
  return m;
}

const char* kPreamble =
    "// Generated by quarl_translator from guest machine code. Do not edit.\n";

}  // namespace

std::string emit_body(const TableResult& table, size_t table_index, const FunctionInfo& f) {
  const auto starts = start_map(table);
  return BodyWriter(table, table_index, f, starts).run();
}

std::vector<OutputFile> emit_program(const std::vector<TableResult>& tables, const EmitOptions& o) {
  std::vector<OutputFile> files;
  const std::string ns = "quarl_translated_" + o.name;
  // Header with every body's declaration.
  {
    std::string h = kPreamble;
    h += "#pragma once\n\n#include \"translated/ops_int.h\"\n#include \"translated/sh4_helpers.h\"\n\n";
    h += "namespace " + ns + " {\n\nusing namespace ::quarl;\nusing namespace ::quarl::sh4;\n\n";
    for (size_t ti = 0; ti < tables.size(); ++ti)
      for (const FunctionInfo& f : tables[ti].functions)
        h += "void " + body_name(ti, f.start) + "(Context& c, Memory& m, u32 rp);\n";
    h += "\n}  // namespace " + ns + "\n";
    files.push_back({o.name + ".h", h});
  }
  // Bodies, split into units of about equal size in address order.
  std::vector<std::pair<size_t, const FunctionInfo*>> all;
  for (size_t ti = 0; ti < tables.size(); ++ti)
    for (const FunctionInfo& f : tables[ti].functions) all.emplace_back(ti, &f);
  const int units = std::max(1, o.units);
  const size_t per = (all.size() + units - 1) / units;
  std::vector<std::map<u32, const FunctionInfo*>> starts;
  for (const TableResult& t : tables) starts.push_back(start_map(t));
  for (int u = 0; u < units; ++u) {
    std::string text = kPreamble;
    text += "#include \"" + o.name + ".h\"\n\n";
    text += "#pragma GCC diagnostic ignored \"-Wunused-label\"\n\n";
    text += "namespace " + ns + " {\n\n";
    for (size_t k = u * per; k < std::min(all.size(), (u + 1) * per); ++k) {
      const auto& [ti, f] = all[k];
      text += BodyWriter(tables[ti], ti, *f, starts[ti]).run();
      text += "\n";
    }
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
        if (t.spec.code_copies) {
          const u32 count = std::min<u32>(32, (f.end - f.start) / 2);
          r += fmt("const u16 code_%zu_%08X[] = {", ti, f.start);
          for (u32 h = 0; h < count; ++h)
            r += (h % 8 ? " " : "\n    ") + fmt("0x%04X,", t.spec.view.read16(f.start + 2 * h).value_or(0));
          r += "\n};\n";
        }
      }
      r += fmt("\nconst TranslatedFunction table_%zu[] = {\n", ti);
      for (const FunctionInfo& f : t.functions) {
        const std::string b = body_name(ti, f.start);
        const u32 count = t.spec.code_copies ? std::min<u32>(32, (f.end - f.start) / 2) : 0;
        const std::string code = t.spec.code_copies ? fmt("code_%zu_%08X", ti, f.start) : "nullptr";
        r += "    {" + hx(f.start) + ", 0u, &entry_stub<" + b + ">, " + code + ", " + fmt("%uu", count) + ", " +
             hx(f.end) + ", &" + b + ", " + hx(t.spec.guard_address) + ", " + hx(t.spec.guard_value) + ", " +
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
