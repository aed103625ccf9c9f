#include "tools/translator/analysis.h"

#include <algorithm>
#include <cstdio>

namespace quarl::xlat {

namespace {

std::string hex(u32 v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

Insn fetch(const TableSpec& input, u32 addr, bool& ok) {
  const auto w = input.view.read16(addr);
  ok = w.has_value();
  return decode(w.value_or(0));
}

// Instructions the translated code does not run: they end their block with
// unimplemented_instruction. FCNVDS and FSRRA have no translated form.
bool untranslatable(Op op) {
  return op == Op::Invalid || op == Op::SLEEP || op == Op::LDTLB || op == Op::FCNVDS || op == Op::FSRRA;
}

}  // namespace

bool literal_is_constant(const TableSpec& input, u32 addr, u32 width) {
  return input.fold_literals && input.view.contains(addr, width);
}

namespace {

// The jump-table sequence of a switch: SHLL Rx; MOV Rx,Ry; MOVA table,R0;
// MOV.W @(R0,Ry),R0; BRAF R0 with a NOP slot, after a bound test of Rx
// against a MOV #imm constant. Returns the number of entries or 0.
u32 match_switch(const FunctionInfo& f, u32 a, u32& table) {
  auto at = [&](u32 addr) -> const Insn* {
    auto it = f.insns.find(addr);
    return it == f.insns.end() ? nullptr : &it->second;
  };
  const Insn* braf = at(a);
  const Insn* slot = at(a + 2);
  const Insn* load = at(a - 2);
  const Insn* mova = at(a - 4);
  const Insn* mov = at(a - 6);
  const Insn* shl = at(a - 8);
  if (!braf || braf->m != 0 || !slot || slot->op != Op::NOP || !load || !mova || !mov || !shl)
    return 0;
  if (load->op != Op::MOVWL0 || load->n != 0 || mova->op != Op::MOVA || mov->op != Op::MOV ||
      load->m != mov->n || shl->op != Op::SHLL || shl->n != mov->m || mov->n == 0)
    return 0;
  const int x = shl->n;
  table = pc_relative_address(*mova, a - 4);
  // The bound test: CMP of Rx with a constant register, then BT/BF, within
  // a few instructions before the shift, with no write of Rx in between.
  u32 p = a - 10;
  for (int k = 0; k < 6; ++k, p -= 2) {
    const Insn* br = at(p);
    if (!br) return 0;
    if (br->op != Op::BT && br->op != Op::BF) {
      if (written_registers(*br) & (1u << x)) return 0;
      continue;
    }
    // find the compare before the branch
    for (u32 q = p - 2, j = 0; j < 4; ++j, q -= 2) {
      const Insn* cmp = at(q);
      if (!cmp) return 0;
      if (cmp->op != Op::CMPHI && cmp->op != Op::CMPHS) {
        if (written_registers(*cmp) & (1u << x)) return 0;
        continue;
      }
      const int k_reg = cmp->n == x ? cmp->m : cmp->n;
      if ((cmp->n != x && cmp->m != x) || k_reg == x) return 0;
      // constant of the other register
      for (u32 r = q - 2, i = 0; i < 6; ++i, r -= 2) {
        const Insn* ld = at(r);
        if (!ld) return 0;
        if (ld->op == Op::MOVI && ld->n == k_reg) {
          const u32 bound = static_cast<u32>(ld->imm);
          const bool x_is_n = cmp->n == x;
          const bool hi = cmp->op == Op::CMPHI;
          const bool exits_on_true = br->op == Op::BT;
          u32 count;
          if (x_is_n && hi && exits_on_true) count = bound + 1;        // x > N leaves
          else if (x_is_n && !hi && exits_on_true) count = bound;      // x >= N leaves
          else if (!x_is_n && hi && !exits_on_true) count = bound;     // N > x stays
          else if (!x_is_n && !hi && !exits_on_true) count = bound + 1;  // N >= x stays
          else return 0;
          return count <= 4096 ? count : 0;
        }
        if (written_registers(*ld) & (1u << k_reg)) return 0;
      }
      return 0;
    }
    return 0;
  }
  return 0;
}

}  // namespace

FunctionInfo analyze_function(const TableSpec& input, u32 start, u32 end,
                              std::vector<std::string>* reports) {
  FunctionInfo f;
  f.start = start;
  f.end = end;
  f.labels.insert(start);
  auto in_range = [&](u32 a) { return a >= start && a < end; };
  std::vector<u32> work{start};
  std::vector<u32> brafs;
  auto label = [&](u32 t) {
    if (!in_range(t)) return;
    f.labels.insert(t);
    if (!f.flow.count(t)) work.push_back(t);
  };
  auto walk = [&] {
    while (!work.empty()) {
      const u32 a = work.back();
      work.pop_back();
      if (f.flow.count(a)) continue;
      f.flow.insert(a);
      bool ok;
      const Insn i = fetch(input, a, ok);
      f.insns[a] = i;
      if (!ok) {
        if (reports) reports->push_back("code at " + hex(a) + " lies outside the image");
        continue;
      }
      if (untranslatable(i.op)) continue;
      if (!is_branch(i.op)) {
        if (in_range(a + 2) && !f.flow.count(a + 2)) work.push_back(a + 2);
        continue;
      }
      if (i.op == Op::BT || i.op == Op::BF) {
        label(branch_target(i, a));
        label(a + 2);
        continue;
      }
      // A delayed branch: the slot belongs to the branch's block.
      bool slot_ok;
      const Insn s = fetch(input, a + 2, slot_ok);
      f.insns[a + 2] = s;
      if (!slot_ok || illegal_in_slot(s.op) || untranslatable(s.op)) continue;
      switch (i.op) {
        case Op::BTS:
        case Op::BFS:
          label(branch_target(i, a));
          label(a + 4);
          break;
        case Op::BRA: label(branch_target(i, a)); break;
        case Op::BSR:
        case Op::JSR:
        case Op::BSRF: label(a + 4); break;
        case Op::BRAF: brafs.push_back(a); break;
        case Op::RTS: f.has_rts = true; break;
        default: break;
      }
    }
  };
  walk();
  // Jump tables need the instructions before their BRAF, so they are matched
  // once the code around them is known; their targets may open more code.
  std::set<u32> matched;
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t k = 0; k < brafs.size(); ++k) {
      const u32 a = brafs[k];
      if (matched.count(a)) continue;
      u32 table = 0;
      const u32 count = match_switch(f, a, table);
      if (count == 0) continue;
      matched.insert(a);
      std::set<u32> targets;
      bool complete = true;
      for (u32 e = 0; e < count; ++e) {
        const auto w = input.view.read16(table + 2 * e);
        if (!w) {
          complete = false;
          break;
        }
        const u32 t = a + 4 + static_cast<u32>(static_cast<s32>(static_cast<std::int16_t>(*w)));
        if (in_range(t) && (t & 1) == 0) targets.insert(t);
      }
      if (!complete) {
        if (reports) reports->push_back("jump table of BRAF at " + hex(a) + " lies outside the image");
        continue;
      }
      f.braf_targets[a] = std::vector<u32>(targets.begin(), targets.end());
      for (u32 t : targets) label(t);
      grew = true;
    }
    walk();
  }
  // Known JSR targets: a constant literal loaded into the register earlier
  // in the same block with no write to it in between.
  for (const auto& [a, i] : f.insns) {
    if (i.op != Op::JSR || !f.flow.count(a)) continue;
    const u32 reg = i.n;
    for (u32 p = a; !f.labels.count(p);) {
      const u32 q_addr = p - 2;
      if (q_addr < start || !f.flow.count(q_addr)) break;
      const Insn& q = f.insns.at(q_addr);
      if (is_branch(q.op) || q.op == Op::TRAPA) break;
      if (q.op == Op::MOVLI && q.n == reg) {
        const u32 lit = pc_relative_address(q, q_addr);
        if (literal_is_constant(input, lit, 4)) f.known_jsr[a] = *input.view.read32(lit);
        break;
      }
      if (written_registers(q) & (1u << reg)) break;
      p = q_addr;
    }
  }
  return f;
}

namespace {

// Transfers out of a function and calls that name a function start.
void collect_targets(const FunctionInfo& f, std::set<u32>& out) {
  auto in_range = [&](u32 a) { return a >= f.start && a < f.end; };
  for (const auto& [a, i] : f.insns) {
    if (!f.flow.count(a)) continue;
    switch (i.op) {
      case Op::BT: case Op::BF:
        if (!in_range(branch_target(i, a))) out.insert(branch_target(i, a));
        if (!in_range(a + 2)) out.insert(a + 2);
        break;
      case Op::BTS: case Op::BFS:
        if (!in_range(branch_target(i, a))) out.insert(branch_target(i, a));
        if (!in_range(a + 4)) out.insert(a + 4);
        break;
      case Op::BRA:
        if (!in_range(branch_target(i, a))) out.insert(branch_target(i, a));
        break;
      case Op::BSR:
        out.insert(branch_target(i, a));
        if (!in_range(a + 4)) out.insert(a + 4);
        break;
      case Op::JSR:
        if (auto k = f.known_jsr.find(a); k != f.known_jsr.end()) out.insert(registered(k->second));
        if (!in_range(a + 4)) out.insert(a + 4);
        break;
      case Op::BSRF:
        if (!in_range(a + 4)) out.insert(a + 4);
        break;
      default:
        if (!is_branch(i.op) && !untranslatable(i.op) && !in_range(a + 2)) out.insert(a + 2);
        break;
    }
  }
}

bool looks_like_code(const TableSpec& input, u32 a, int count) {
  for (int k = 0; k < count; ++k) {
    const auto w = input.view.read16(a + 2 * k);
    if (!w) return false;
    const Insn i = decode(*w);
    if (i.op == Op::Invalid) return false;
    if (is_branch(i.op)) return true;
  }
  return true;
}

bool is_push(const Insn& i) {
  return (i.op == Op::MOVLM && i.n == 15) || (i.op == Op::STSMPR && i.n == 15);
}

}  // namespace

TableResult discover(const TableSpec& input) {
  TableResult result;
  result.input = input;
  std::map<u32, u32> sized;  // start -> end
  for (const Symbol& s : input.sized)
    if (s.size != 0 && input.view.executable(s.address)) sized[s.address] = s.address + s.size;
  std::set<u32> starts;
  auto try_add = [&](u32 a, std::set<u32>& into) {
    a = registered(a);
    if ((a & 1) || input.exclude.count(a) || !input.view.executable(a)) return false;
    return into.insert(a).second;
  };
  for (u32 s : input.seeds) try_add(s, starts);
  for (auto& [s, e] : sized) try_add(s, starts);

  auto end_of = [&](u32 s) {
    if (auto it = sized.find(s); it != sized.end()) return it->second;
    // The innermost sized function that holds s gives the end.
    u32 best = 0;
    for (auto& [a, e] : sized)
      if (a < s && e > s && (best == 0 || e < best)) best = e;
    if (best) return best;
    const Segment* seg = input.view.find(s, 2);
    u32 limit = seg->address + static_cast<u32>(seg->bytes.size());
    auto it = starts.upper_bound(s);
    for (; it != starts.end(); ++it) {
      if (!sized.count(*it) || true) {
        limit = std::min(limit, *it);
        break;
      }
    }
    return limit;
  };

  std::map<u32, FunctionInfo> funcs;
  for (int round = 0; round < 1000; ++round) {
    funcs.clear();
    std::set<u32> found;
    for (u32 s : starts) {
      FunctionInfo f = analyze_function(input, s, end_of(s), nullptr);
      collect_targets(f, found);
      funcs.emplace(s, std::move(f));
    }
    std::set<u32> fresh;
    for (u32 t : found) try_add(t, fresh);
    bool added = false;
    for (u32 t : fresh) added |= starts.insert(t).second;
    if (!added) {
      // Optional extra starts, then go round again.
      std::set<u32> extra;
      std::set<u32> covered;
      for (auto& [s, f] : funcs)
        for (auto& [a, i] : f.insns) covered.insert(a);
      if (input.pointer_scan) {
        for (const Segment& seg : input.view.segments) {
          for (size_t o = 0; o + 4 <= seg.bytes.size(); o += 4) {
            const u32 a = seg.address + static_cast<u32>(o);
            if (covered.count(a) || covered.count(a + 2)) continue;
            const u32 w = registered(*input.view.read32(a));
            if ((w & 1) || !input.view.executable(w) || (covered.count(w) && !starts.count(w))) continue;
            if (!starts.count(w) && looks_like_code(input, w, 4)) try_add(w, extra);
          }
        }
      }
      if (input.prologue_sweep) {
        for (const Segment& seg : input.view.segments) {
          if (!seg.executable) continue;
          for (size_t o = 0; o + 2 <= seg.bytes.size(); o += 2) {
            const u32 a = seg.address + static_cast<u32>(o);
            if (covered.count(a)) continue;
            const Insn i = decode(*input.view.read16(a));
            if (!is_push(i)) continue;
            if (a >= 2 && input.view.contains(a - 2) && !covered.count(a - 2) &&
                is_push(decode(*input.view.read16(a - 2))))
              continue;
            if (looks_like_code(input, a, 4)) try_add(a, extra);
          }
        }
      }
      bool more = false;
      for (u32 t : extra) more |= starts.insert(t).second;
      if (!more) break;
    }
  }
  for (auto& [s, f] : funcs) {
    FunctionInfo g = analyze_function(input, s, f.end, &result.reports);
    result.functions.push_back(std::move(g));
  }
  // Report what will run through the runtime instead of a direct transfer.
  for (const FunctionInfo& f : result.functions) {
    for (const auto& [a, i] : f.insns) {
      if (untranslatable(i.op) && i.op != Op::Invalid && (f.flow.count(a) || f.insns.count(a)))
        result.reports.push_back(std::string(mnemonic(i.op)) + " at " + hex(a) +
                                 " is not translated: it raises unimplemented_instruction");
      if (i.op == Op::BRAF && f.flow.count(a) && !f.braf_targets.count(a))
        result.reports.push_back("BRAF at " + hex(a) +
                                 ": no jump table recognised; its target is looked up at run time");
    }
  }
  return result;
}

}  // namespace quarl::xlat
