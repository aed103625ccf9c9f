#include "tools/translator/loops.h"

#include "tools/translator/flowgraph.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <tuple>

namespace quarl::xlat {

namespace {

// A register's value relative to the loop head: the head values of a (and
// b) plus d, the constant d when a < 0, or not known.
struct Sym {
    bool known = false;
    int a = -1;
    int b = -1;
    s64 d = 0;
    bool operator==(const Sym&) const = default;
};

Sym head_value(int k) { return {true, k, -1, 0}; }
Sym constant(u32 v) { return {true, -1, -1, static_cast<s64>(v)}; }
Sym plus(Sym s, s64 d) {
    if (s.known) s.d += d;
    return s;
}
Sym sum(Sym x, Sym y) {
    if (!x.known || !y.known) return {};
    if (x.a < 0) return plus(y, x.d);
    if (y.a < 0) return plus(x, y.d);
    if (x.b >= 0 || y.b >= 0) return {};
    return {true, std::min(x.a, y.a), std::max(x.a, y.a), x.d + y.d};
}

using State = std::array<Sym, 16>;

State merge(const State& x, const State& y) {
    State s;
    for (int k = 0; k < 16; ++k) s[k] = x[k] == y[k] ? x[k] : Sym{};
    return s;
}

struct Access {
    int reg;
    char kind;
    Sym addr;
    u32 size;
};

// Every row a loop plan may hold has what the plan follows of it: a
// transfer of the loop's own, or an access through one of its registers,
// and no write of SR (a bank switch would rename every register).
constexpr bool loop_rows_sound() {
    for (const InsnFacts& f : kInsns) {
        if (!f.loop || f.flow != Flow::Next) continue;
        if (has(f.writes, Regs::Bank)) return false;
        if (f.mem == Mem::None || f.addr == Addr::Pc) continue;
        if (f.base == Reg::None || f.addr == Addr::DispGbr || f.addr == Addr::R0Gbr) return false;
    }
    return true;
}
static_assert(loop_rows_sound(), "a loop plan cannot follow a row it may hold");

// Follows one instruction; false for one the plan cannot cover (a call out,
// an access whose address is not known, a width known only at run time).
bool step(const TableSpec& input, const Insn& i, u32 pc, u32 fmov_width, State& s, std::vector<Access>& out) {
    const InsnFacts& row = facts(i.op);
    if (!row.loop) return false;
    const int n = i.n, m = i.m;
    // The values the plan follows.
    switch (i.op) {
    case Op::MOV: s[n] = s[m]; return true;
    case Op::MOVI: s[n] = constant(static_cast<u32>(i.imm)); return true;
    case Op::MOVA: s[0] = constant(pc_relative_address(i, pc)); return true;
    case Op::MOVWI:
    case Op::MOVLI: {
        const u32 at = pc_relative_address(i, pc);
        const u32 width = i.op == Op::MOVWI ? 2 : 4;
        if (!literal_is_constant(input, at, width)) return false;  // a run-time literal read
        if (width == 2) {
            s[n] = constant(static_cast<u32>(static_cast<s32>(static_cast<std::int16_t>(*input.view.read16(at)))));
        } else {
            s[n] = constant(*input.view.read32(at));
        }
        return true;
    }
    case Op::ADD: s[n] = sum(s[n], s[m]); return true;
    case Op::ADDI: s[n] = plus(s[n], i.imm); return true;
    case Op::DT: s[n] = plus(s[n], -1); return true;
    default: break;
    }
    if (row.mem == Mem::None) {
        const u32 w = written_registers(i);
        for (int k = 0; k < 16; ++k)
            if (w & (1u << k)) s[k] = {};
        return true;
    }
    // The access through its base register (MAC.W and MAC.L: Rn, then Rm);
    // a floating-point move's width comes from the mode at the instruction.
    const u32 size = row.bytes != 0 ? row.bytes : fmov_width;
    if (size == 0) return false;
    auto through = [&](int r) {
        if (row.step == Step::PreDec) s[r] = plus(s[r], -static_cast<s64>(size));
        const Sym at = row.addr == Addr::DispReg ? plus(s[r], i.imm) : row.addr == Addr::R0Reg ? sum(s[0], s[r]) : s[r];
        if (!at.known) return false;
        if (row.mem != Mem::Write) out.push_back({r, 'R', at, size});
        if (row.mem != Mem::Read) out.push_back({r, 'W', at, size});
        if (row.step == Step::PostInc) s[r] = plus(s[r], size);
        return true;
    };
    if (!(row.base == Reg::Both ? through(n) && through(m) : through(row.base == Reg::Rn ? n : m))) return false;
    if (row.mem == Mem::Read && row.data != Reg::None) s[row.data == Reg::R0 ? 0 : n] = {};
    return true;
}

// Whether control reaches a by falling out of the instruction before it.
bool falls_into(const FunctionInfo& f, u32 a) {
    if (a < f.start + 2) return false;
    if (f.flow.count(a - 2)) {
        const Op op = f.insns.at(a - 2).op;
        return !is_branch(op) || op == Op::BT || op == Op::BF;
    }
    // a - 2 a delay slot: conditional branches and calls go on at a.
    if (a < f.start + 4 || !f.flow.count(a - 4)) return false;
    switch (f.insns.at(a - 4).op) {
    case Op::BTS:
    case Op::BFS:
    case Op::BSR:
    case Op::BSRF:
    case Op::JSR: return true;
    default: return false;
    }
}

// The plan for the loop closed by the backward branch at back, if any.
std::optional<LoopPlan> plan_one(const TableSpec& input, const FunctionInfo& f, u32 back, const FmovWidth& fmov_width,
                                 int depth = 0) {
    if (depth > 4) return std::nullopt;
    const Insn& closing = f.insns.at(back);
    LoopPlan p;
    p.start = branch_target(closing, back);
    p.back = back;
    p.end = is_delayed_branch(closing.op) ? back + 2 : back;
    if (p.start < f.start || !f.flow.count(p.start)) return std::nullopt;
    auto inside = [&](u32 a) { return a >= p.start && a <= p.end; };
    // Where the loop is entered from outside: one point only.
    std::set<u32> entries;
    if (p.start == f.start || falls_into(f, p.start)) entries.insert(p.start);
    for (u32 a : f.flow) {
        if (inside(a)) continue;
        const Insn& i = f.insns.at(a);
        if (is_pc_branch(i.op) && inside(branch_target(i, a))) entries.insert(branch_target(i, a));
    }
    for (const auto& [a, ts] : f.braf_targets)
        for (u32 t : ts)
            if (inside(t) && !inside(a)) entries.insert(t);
    if (entries.size() > 1) return std::nullopt;
    p.head = entries.empty() ? p.start : *entries.begin();
    if (!f.flow.count(p.head) || !f.labels.count(p.head)) return std::nullopt;
    // The not-taken exit of the closing branch continues at a label or
    // outside the function.
    if (closing.op != Op::BRA) {
        const u32 next = p.end + 2;
        if (next < f.end && !f.labels.count(next)) return std::nullopt;
    }
    // One iteration from the head: head .. end, then start .. head - 2.
    std::vector<u32> order;
    for (u32 a = p.head; a <= p.end; a += 2) order.push_back(a);
    for (u32 a = p.start; a < p.head; a += 2) order.push_back(a);
    std::map<u32, size_t> pos;
    for (size_t k = 0; k < order.size(); ++k) pos[order[k]] = k;
    // Heads of loops inside: the targets of the other backward branches.
    std::map<u32, u32> inner_back;
    for (u32 a = p.start; a < back; a += 2) {
        if (!f.flow.count(a)) continue;
        const Insn& i = f.insns.at(a);
        if (!is_pc_branch(i.op)) continue;
        const u32 t = branch_target(i, a);
        if (t <= a && inside(t)) {
            if (t == p.start || inner_back.count(t)) return std::nullopt;  // a second back edge
            if (t < p.head && a >= p.head) return std::nullopt;            // around the entry
            inner_back[t] = a;
        }
    }

    std::map<u32, State> incoming;
    State s;
    for (int k = 0; k < 16; ++k) s[k] = head_value(k);
    std::vector<Access> accesses;
    std::optional<State> at_back;  // back at the head: one iteration done
    std::map<u32, State> after_dt;
    std::set<u32> closers;  // where control comes back to the head from
    bool ok = true;
    // Control goes from `from` to a with state st.
    auto arrive = [&](u32 from, u32 a, const State& st) {
        if (!inside(a)) {
            if (from != p.end || a != p.end + 2) p.exits = true;  // other than falling out at the end
            return;
        }
        if (a == p.head) {
            at_back = at_back ? merge(*at_back, st) : st;
            closers.insert(from);
            return;
        }
        if (pos.at(a) <= pos.at(from)) {
            ok = false;  // a loop inside that is not followed
            return;
        }
        auto it = incoming.find(a);
        if (it == incoming.end())
            incoming[a] = st;
        else
            it->second = merge(it->second, st);
    };
    incoming[p.head] = s;
    for (size_t k = 0; k < order.size() && ok; ++k) {
        const u32 a = order[k];
        if (!f.flow.count(a)) continue;  // delay slots are followed with their branch
        const auto in = incoming.find(a);
        if (in == incoming.end()) continue;  // not reached from the head
        State st = in->second;
        if (const auto ib = inner_back.find(a); ib != inner_back.end()) {
            // A loop inside, followed as one step.
            const std::optional<LoopPlan> q = plan_one(input, f, ib->second, fmov_width, depth + 1);
            if (!q || q->counter < 0 || !q->counted_at_end || q->exits) return std::nullopt;
            const Sym& count = st[q->counter];
            if (!count.known || count.a >= 0 || count.d < 1 || count.d > 0x7FFFFFFF) return std::nullopt;
            const s64 n = count.d;
            for (const SpanGroup& g : q->groups) {
                Sym root = st[g.root_a];
                if (g.root_b >= 0) root = sum(root, st[g.root_b]);
                if (!root.known) return std::nullopt;
                const s64 ext = (n - 1) * g.stride;
                const s64 lo = root.d + g.lo + std::min<s64>(0, ext);
                const s64 hi = root.d + g.hi + std::max<s64>(0, ext);
                if (hi - lo > 0x01000000) return std::nullopt;  // never within one page
                accesses.push_back({g.reg, g.kind, {true, root.a, root.b, lo}, static_cast<u32>(hi - lo)});
            }
            State after;
            for (int r = 0; r < 16; ++r) after[r] = (q->moving >> r) & 1u ? plus(st[r], n * q->moves[r]) : Sym{};
            arrive(q->end, q->end + 2, after);
            while (k + 1 < order.size() && order[k + 1] <= q->end && order[k + 1] > a) ++k;  // its own instructions
            continue;
        }
        const Insn& i = f.insns.at(a);
        if (!is_branch(i.op)) {
            if (!step(input, i, a, fmov_width(a), st, accesses)) return std::nullopt;
            if (i.op == Op::DT) after_dt[a] = st;
            arrive(a, a + 2, st);
            continue;
        }
        const bool delayed = is_delayed_branch(i.op);
        if (delayed && f.flow.count(a + 2)) return std::nullopt;  // a slot that is also a block start
        if (delayed) {
            const auto slot = f.insns.find(a + 2);
            if (slot == f.insns.end() || illegal_in_slot(slot->second.op)) return std::nullopt;
            if (!step(input, slot->second, a + 2, fmov_width(a + 2), st, accesses)) return std::nullopt;
        }
        if (!is_pc_branch(i.op)) return std::nullopt;  // calls, returns, computed jumps
        const u32 from = delayed ? a + 2 : a;
        arrive(from, branch_target(i, a), st);
        if (i.op != Op::BRA) arrive(from, from + 2, st);
        if (delayed) ++k;
    }
    if (!ok || !at_back) return std::nullopt;
    // Strides: a register that ends the iteration as its own value at the
    // head plus a constant.
    std::array<std::optional<s64>, 16> stride;
    for (int k = 0; k < 16; ++k) {
        const Sym& v = (*at_back)[k];
        if (v.known && v.a == k && v.b < 0) {
            stride[k] = v.d;
            p.moving |= 1u << k;
            p.moves[k] = v.d;
        }
    }
    // The counter: a DT Rc that every iteration runs once, after which T set
    // ends the loop: just before a closing BF or BF/S to the head, at the head
    // followed by a BT or BT/S out or (a rotated loop) by the closing BF or
    // BF/S, or (rotated) followed by a BT or BT/S out whose fall-through is
    // the head. Either way the accesses of the
    // body run at most Rc times from the head (2^32 for 0).
    auto counter_of = [&](u32 dt) {
        const auto st = after_dt.find(dt);
        if (st == after_dt.end()) return -1;
        const int c = f.insns.at(dt).n;
        const Sym& v = st->second[c];
        return v.known && v.a == c && v.b < 0 && v.d == -1 && stride[c] == -1 ? c : -1;
    };
    auto exit_test = [&](u32 at) {
        const auto it = f.insns.find(at);
        return it != f.insns.end() && f.flow.count(at) && (it->second.op == Op::BT || it->second.op == Op::BTS) &&
               !inside(branch_target(it->second, at));
    };
    const bool one_closer = closers.size() == 1;
    if (p.head == p.start && (closing.op == Op::BF || closing.op == Op::BFS) && back >= p.start + 2 && one_closer &&
        *closers.begin() == p.end) {
        p.counter = counter_of(back - 2);
        p.counted_at_end = p.counter >= 0;
    }
    if (p.counter < 0 && p.head == p.start && exit_test(p.head + 2)) p.counter = counter_of(p.head);
    if (p.counter < 0 && p.head != p.start && back == p.head + 2 && (closing.op == Op::BF || closing.op == Op::BFS))
        p.counter = counter_of(p.head);  // rotated: DT Rc; BF start at the head
    if (p.counter < 0 && p.head != p.start && p.head >= p.start + 4 && one_closer) {
        for (u32 dt = p.head - 6; dt <= p.head - 4; dt += 2) {
            if (dt < p.start || !exit_test(dt + 2)) continue;
            const bool slot = f.insns.at(dt + 2).op == Op::BTS;
            const u32 last = slot ? dt + 4 : dt + 2;  // the test, or its slot
            if (last + 2 == p.head && *closers.begin() == last) p.counter = counter_of(dt);
        }
    }
    std::map<std::tuple<int, char, int, int>, SpanGroup> groups;
    for (const Access& x : accesses) {
        s64 move = 0;
        if (x.addr.a >= 0) {
            if (!stride[x.addr.a]) return std::nullopt;
            move += *stride[x.addr.a];
        }
        if (x.addr.b >= 0) {
            if (!stride[x.addr.b]) return std::nullopt;
            move += *stride[x.addr.b];
        }
        if (move != 0 && p.counter < 0) return std::nullopt;
        const auto key = std::make_tuple(x.reg, x.kind, x.addr.a, x.addr.b);
        auto it = groups.find(key);
        if (it == groups.end()) {
            groups[key] = {x.reg, x.kind, x.addr.a, x.addr.b, x.addr.d, x.addr.d + x.size, move};
        } else {
            it->second.lo = std::min(it->second.lo, x.addr.d);
            it->second.hi = std::max(it->second.hi, x.addr.d + static_cast<s64>(x.size));
        }
    }
    if (groups.empty()) return std::nullopt;
    for (const auto& [key, g] : groups) p.groups.push_back(g);
    return p;
}

}  // namespace

std::map<u32, LoopPlan> plan_loops(const TableSpec& input, const FunctionInfo& f, const FmovWidth& fmov_width) {
    std::map<u32, LoopPlan> plans;
    for (u32 a : f.flow) {
        const Insn& i = f.insns.at(a);
        if (!is_pc_branch(i.op)) continue;
        const u32 t = branch_target(i, a);
        if (t > a || t < f.start || t >= f.end) continue;
        std::optional<LoopPlan> p = plan_one(input, f, a, fmov_width);
        // Two loops on one head (two back edges) are left to the checked code.
        if (!p) continue;
        if (plans.count(p->head)) {
            plans[p->head].groups.clear();
            continue;
        }
        plans[p->head] = *p;
    }
    for (auto it = plans.begin(); it != plans.end();) it = it->second.groups.empty() ? plans.erase(it) : std::next(it);
    return plans;
}

FramePlan plan_frame(const TableSpec& input, const FunctionInfo& f, const FmovWidth& fmov_width) {
    // A value the frame proof may use: E plus a constant, or a constant.
    auto trusted = [](const Sym& v) { return v.known && v.b < 0 && (v.a == 15 || v.a < 0); };
    auto runs = [&](const Insn& i, u32 pc, State& s, std::vector<Access>& accesses) {
        if (step(input, i, pc, fmov_width(pc), s, accesses)) {
            for (Sym& v : s)
                if (!trusted(v)) v = {};
            return true;
        }
        const u32 w = written_registers(i);
        for (int k = 0; k < 16; ++k)
            if (w & (1u << k)) s[k] = {};
        return false;
    };
    std::map<u32, State> in;
    std::vector<u32> work;
    auto reach = [&](u32 a, const State& st) {
        const auto it = in.find(a);
        if (it == in.end()) {
            in.emplace(a, st);
        } else {
            const State m = merge(it->second, st);
            if (m == it->second) return;
            it->second = m;
        }
        work.push_back(a);
    };
    State entry;
    entry[15] = head_value(15);
    reach(f.start, entry);
    while (!work.empty()) {
        const u32 a = work.back();
        work.pop_back();
        State s = in.at(a);
        const FlowStep fs = flow_step(input, f, a);
        std::vector<Access> ignored;
        for (u32 r : fs.runs) runs(f.insns.at(r), r, s, ignored);
        State after_call;
        after_call[14] = s[14];
        after_call[15] = s[15];
        for (const FlowStep::Next& n : fs.next) reach(n.to, n.after_call ? after_call : s);
    }
    // The accesses of every instruction under the final values; an
    // instruction written in two places (a slot that is also a block start)
    // is proven only when both are.
    FramePlan plan;
    std::set<u32> unproven;
    bool any = false;
    for (const auto& [a, st] : in) {
        State s = st;
        for (u32 r : flow_step(input, f, a).runs) {
            std::vector<Access> accesses;
            const bool followed = runs(f.insns.at(r), r, s, accesses);
            if (accesses.empty() && followed) continue;
            bool frame = followed && !accesses.empty();
            for (const Access& x : accesses) frame = frame && x.addr.a == 15 && x.addr.b < 0;
            if (!frame) {
                unproven.insert(r);
                continue;
            }
            plan.proven.insert(r);
            for (const Access& x : accesses) {
                plan.lo = any ? std::min(plan.lo, x.addr.d) : x.addr.d;
                plan.hi = any ? std::max(plan.hi, x.addr.d + static_cast<s64>(x.size)) : x.addr.d + x.size;
                any = true;
            }
        }
        std::vector<FrameValue>& known = plan.values[a];
        for (int k = 0; k < 16; ++k)
            if (st[k].known) known.push_back({k, st[k].a == 15, st[k].d});
    }
    for (u32 r : unproven) plan.proven.erase(r);
    return plan;
}

}  // namespace quarl::xlat
