#include "tools/translator/analysis.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <tuple>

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
    if (!braf || braf->m != 0 || !slot || slot->op != Op::NOP || !load || !mova || !mov || !shl) return 0;
    if (load->op != Op::MOVWL0 || load->n != 0 || mova->op != Op::MOVA || mov->op != Op::MOV || load->m != mov->n ||
        shl->op != Op::SHLL || shl->n != mov->m || mov->n == 0)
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
                    if (x_is_n && hi && exits_on_true)
                        count = bound + 1;  // x > N leaves
                    else if (x_is_n && !hi && exits_on_true)
                        count = bound;  // x >= N leaves
                    else if (!x_is_n && hi && !exits_on_true)
                        count = bound;  // N > x stays
                    else if (!x_is_n && !hi && !exits_on_true)
                        count = bound + 1;  // N >= x stays
                    else
                        return 0;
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

// What the translator knows of a register's value at one point: a
// constant, or only unsigned bounds (max 0xFFFFFFFF: nothing); whether it
// is a word loaded from a table of entries words at table (what a computed
// goto jumps through); whether it is an address in the function's stack
// frame, R15 at the function's entry plus offset; or, not known itself, a
// constant pointer plus an offset (an element of an array at pointer).
struct Value {
    bool known = false;
    u32 value = 0;
    u32 max = 0xFFFFFFFFu;
    u32 min = 0;
    u32 table = 0;
    u32 entries = 0;
    bool frame = false;
    s32 offset = 0;
    u32 pointer = 0;
    static Value constant(u32 v) { return {true, v, v, v}; }
    static Value below(u32 m) { return {false, 0, m}; }
    static Value in_frame(s32 k) {
        Value v;
        v.frame = true;
        v.offset = k;
        return v;
    }
    // Whether it tells anything.
    bool informs() const { return known || max != 0xFFFFFFFFu || table != 0 || frame || pointer != 0; }
    bool operator==(const Value&) const = default;
};

Value join(const Value& a, const Value& b) {
    if (a.frame || b.frame) return a == b ? a : Value{};
    if (a.known && b.known && a.value == b.value) return a;
    Value v = Value::below(std::max(a.max, b.max));
    v.min = std::min(a.min, b.min);
    if (a.table != 0 && a.table == b.table) {
        v.table = a.table;
        v.entries = std::max(a.entries, b.entries);
    }
    if (a.pointer == b.pointer) v.pointer = a.pointer;
    return v;
}

// A constant plus a bounded offset: the bounds of the sum, or nothing; a
// frame address plus a constant stays in the frame.
Value sum(const Value& a, const Value& b) {
    if (a.frame && b.known) return Value::in_frame(a.offset + static_cast<s32>(b.value));
    if (b.frame && a.known) return Value::in_frame(b.offset + static_cast<s32>(a.value));
    if (a.frame || b.frame) return {};
    if (a.known && b.known) return Value::constant(a.value + b.value);
    Value v;
    if (static_cast<u64>(a.max) + b.max <= 0xFFFFFFFFu) {
        v = Value::below(a.max + b.max);
        v.min = a.min + b.min;
    }
    v.pointer = a.known ? a.value : b.known ? b.value : a.pointer ? a.pointer : b.pointer;
    return v;
}

// A word read from an address between a constant and a bound not far above
// it: one of a table's entries.
Value table_word(const Value& address) {
    Value v;
    if (!address.known && address.min != 0 && address.max - address.min < 4 * 4096) {
        v.table = address.min;
        v.entries = (address.max - address.min) / 4 + 1;
    }
    return v;
}

// Instructions that leave T alone (those that may write it end a compare's
// meaning for the branch that follows).
bool keeps_t(Op op) { return !writes_t(facts(op).t); }

// A word in the stack frame: its offset from R15 at the function's entry
// and what it holds.
struct Slot {
    s32 offset = 0;
    Value value;
    bool operator==(const Slot&) const = default;
};
constexpr int kSlots = 8;
constexpr s32 kNoOffset = 0x7FFFFFFF;
constexpr u8 kOpenSz = 2;

// Register values at one point, the words of stack slots stored on the way
// there, and what the last unsigned compare says about them while neither
// its registers nor T change.
struct RegState {
    Value r[16];
    Op cmp = Op::Invalid;  // CMPHI or CMPHS: T = (Rn > Rm) or (Rn >= Rm)
    u8 cn = 0, cm = 0;
    std::array<Slot, kSlots> slot{};  // by offset
    u8 slots = 0;
    // The lowest slot whose address a callee or a store may have been given:
    // that slot and those above it (the rest of an object there) may change
    // in a call or through a pointer.
    s32 escaped = kNoOffset;
    // FPSCR.SZ, which sizes the floating-point moves: 0 or 1, kOpenSz when
    // unknown. gcc's code enters and leaves functions with 0.
    u8 sz = 0;
    bool operator==(const RegState&) const = default;

    const Value* find(s32 offset) const {
        for (int k = 0; k < slots; ++k)
            if (slot[k].offset == offset) return &slot[k].value;
        return nullptr;
    }
    // Forgets the slots that overlap [lo, hi).
    void drop(s32 lo, s32 hi) {
        int out = 0;
        for (int k = 0; k < slots; ++k)
            if (slot[k].offset + 4 <= lo || slot[k].offset >= hi) slot[out++] = slot[k];
        for (int k = out; k < slots; ++k) slot[k] = Slot{};
        slots = static_cast<u8>(out);
    }
    void put(s32 offset, const Value& v) {
        drop(offset, offset + 4);
        if (!v.informs()) return;
        if (slots == kSlots) drop(slot[0].offset, slot[0].offset + 1);  // the lowest: outgoing arguments
        int k = slots++;
        for (; k > 0 && slot[k - 1].offset > offset; --k) slot[k] = slot[k - 1];
        slot[k] = {offset, v};
    }
    void let_out(const Value& v) {
        if (v.frame) escaped = std::min(escaped, v.offset);
    }
};

RegState join(const RegState& a, const RegState& b) {
    RegState s;
    for (int k = 0; k < 16; ++k) s.r[k] = join(a.r[k], b.r[k]);
    if (a.cmp == b.cmp && a.cn == b.cn && a.cm == b.cm) {
        s.cmp = a.cmp;
        s.cn = a.cn;
        s.cm = a.cm;
    }
    for (int k = 0; k < a.slots; ++k)
        if (const Value* v = b.find(a.slot[k].offset)) {
            const Value j = join(a.slot[k].value, *v);
            if (j.informs()) s.slot[s.slots++] = {a.slot[k].offset, j};
        }
    s.escaped = std::min(a.escaped, b.escaped);
    s.sz = a.sz == b.sz ? a.sz : kOpenSz;
    return s;
}

// A store of width bytes at address + disp; value is what a 4-byte store
// writes (null for others). A store into the frame replaces its slot; one
// anywhere else may reach the slots whose address was let out, and lets
// out a frame address it writes.
void store(RegState& s, const Value& address, s32 disp, u32 width, const Value* value) {
    if (address.frame) {
        const s32 k = address.offset + disp;
        if (width == 4 && value)
            s.put(k, *value);
        else
            s.drop(k, k + static_cast<s32>(width));
        return;
    }
    s.drop(s.escaped, kNoOffset);
    if (value) s.let_out(*value);
}

// What a walk over a function's values notes on the way: the lowest stack
// slot it loads, and (when data is given) the constants it takes for the
// addresses of accesses, which point at data.
struct Observed {
    s32 lowest = kNoOffset;
    std::set<u32>* data = nullptr;
};

// The word a 4-byte load at address + disp reads, when it is a slot the
// state knows.
Value load(const RegState& s, const Value& address, s32 disp, Observed* seen) {
    if (!address.frame) return {};
    const s32 k = address.offset + disp;
    if (seen) seen->lowest = std::min(seen->lowest, k);
    const Value* v = s.find(k);
    return v ? *v : Value{};
}

// An address register moved by a push or a pop of width bytes.
Value moved(const Value& base, s32 width) { return base.frame ? Value::in_frame(base.offset + width) : Value{}; }

// The memory access of i, as its row gives it: a store into a stack slot or
// elsewhere, a push or pop that moves its base register, a 4-byte load from
// a slot. False when i is none of these (no access, a literal, a load not
// from the frame), and step() follows it by its operation.
bool frame_access(const Insn& i, RegState& s, Observed* seen) {
    const InsnFacts& f = facts(i.op);
    if (f.mem == Mem::None || f.addr == Addr::Pc || f.base == Reg::Both) return false;
    Value* r = s.r;
    auto reg = [&](Reg x) { return x == Reg::Rn ? i.n : x == Reg::Rm ? i.m : 0; };
    const int b = reg(f.base);
    const Value base = f.base == Reg::None ? Value{} : r[b];
    if (seen && seen->data && (base.known || base.pointer))
        seen->data->insert(registered(base.known ? base.value : base.pointer));
    // The floating-point moves take 4 or 8 bytes by FPSCR.SZ; 0 when unknown.
    const s32 width = f.bytes ? f.bytes : s.sz == 0 ? 4 : s.sz == 1 ? 8 : 0;
    Value address;
    switch (f.addr) {
    case Addr::Reg: address = base; break;
    case Addr::DispReg: address = moved(base, i.imm); break;
    case Addr::R0Reg:
        address = sum(r[0], base);
        if (seen && seen->data && address.pointer) seen->data->insert(registered(address.pointer));
        break;
    default: break;  // GBR: never the frame
    }
    if (f.step == Step::PreDec) address = width ? moved(address, -width) : Value{};
    if (f.mem == Mem::Read && !address.frame && f.step == Step::None) return false;
    if (f.mem == Mem::Read) {
        const Value loaded = width == 4 ? load(s, address, 0, seen) : Value{};
        if (f.step == Step::PostInc) r[b] = width ? moved(base, width) : Value{};
        if (f.data != Reg::None) r[reg(f.data)] = loaded;
        return true;
    }
    // A store's value counts when it is a whole word that the store does not
    // change first (a push of its own base register stores that register
    // moved, and lets its address out).
    const bool own_base = f.data != Reg::None && f.base != Reg::None && reg(f.data) == b && f.step != Step::None;
    const Value data = f.data == Reg::None || own_base ? Value{} : r[reg(f.data)];
    store(s, address, 0, width ? static_cast<u32>(width) : 8u,
          f.mem == Mem::Write && width == 4 && f.data != Reg::None && !own_base ? &data : nullptr);
    if (own_base) s.let_out(address);
    if (f.step != Step::None && f.base != Reg::None) r[b] = address;
    return true;
}

// The state after one instruction at pc that does not transfer control.
// Literals count only where the table folds them.
void step(const TableSpec& input, const Insn& i, u32 pc, RegState& s, Observed* seen = nullptr) {
    Value* r = s.r;
    const Value rn = r[i.n], rm = r[i.m];
    auto both = [&](auto f) { return rn.known && rm.known ? Value::constant(f(rn.value, rm.value)) : Value{}; };
    const u32 imm = static_cast<u32>(i.imm);
    // gcc changes SZ only by FSCHG (its FPSCR writes switch the precision),
    // so a word that is not known leaves it.
    if (i.op == Op::FSCHG && s.sz != kOpenSz) s.sz ^= 1;
    if (i.op == Op::LDSFPSCR && r[i.n].known) s.sz = (r[i.n].value >> 20) & 1;
    Value out;
    int dst = i.n;
    if (frame_access(i, s, seen)) {
        dst = -1;
    } else {
        switch (i.op) {
        case Op::MOVI: out = Value::constant(imm); break;
        case Op::MOVWI:
        case Op::MOVLI: {
            const u32 at = pc_relative_address(i, pc);
            const u32 width = i.op == Op::MOVWI ? 2 : 4;
            if (literal_is_constant(input, at, width))
                out = Value::constant(
                    width == 2 ? static_cast<u32>(static_cast<s32>(static_cast<std::int16_t>(*input.view.read16(at))))
                               : *input.view.read32(at));
            break;
        }
        case Op::MOVA:
            out = Value::constant(pc_relative_address(i, pc));
            dst = 0;
            break;
        case Op::MOV: out = rm; break;
        case Op::MOVT: out = Value::below(1); break;
        case Op::EXTUB:
            out = rm.known ? Value::constant(rm.value & 0xFFu) : Value::below(std::min(rm.max, 0xFFu));
            break;
        case Op::EXTUW:
            out = rm.known ? Value::constant(rm.value & 0xFFFFu) : Value::below(std::min(rm.max, 0xFFFFu));
            break;
        case Op::AND:
            out = both([](u32 a, u32 b) { return a & b; });
            if (!out.known) out = Value::below(std::min(rn.max, rm.max));
            break;
        case Op::ANDI:
            out = r[0].known ? Value::constant(r[0].value & imm) : Value::below(std::min(r[0].max, imm));
            dst = 0;
            break;
        case Op::ORI:
            if (r[0].known) out = Value::constant(r[0].value | imm);
            dst = 0;
            break;
        case Op::XORI:
            if (r[0].known) out = Value::constant(r[0].value ^ imm);
            dst = 0;
            break;
        case Op::OR: out = both([](u32 a, u32 b) { return a | b; }); break;
        case Op::XOR: out = both([](u32 a, u32 b) { return a ^ b; }); break;
        case Op::SUB:
            out = rn.frame && rm.known ? Value::in_frame(rn.offset - static_cast<s32>(rm.value))
                                       : both([](u32 a, u32 b) { return a - b; });
            break;
        case Op::NOT:
            if (rm.known) out = Value::constant(~rm.value);
            break;
        case Op::NEG:
            if (rm.known) out = Value::constant(0u - rm.value);
            break;
        case Op::ADD: out = sum(rn, rm); break;
        case Op::MOVLL: out = table_word(rm); break;
        case Op::MOVLL0: out = table_word(sum(r[0], rm)); break;
        case Op::ADDI:
            if (rn.frame)
                out = Value::in_frame(rn.offset + i.imm);
            else if (rn.known)
                out = Value::constant(rn.value + imm);
            break;
        case Op::SHLL:
        case Op::SHAL:
        case Op::SHLL2:
        case Op::SHLL8:
        case Op::SHLL16: {
            const int k = i.op == Op::SHLL2 ? 2 : i.op == Op::SHLL8 ? 8 : i.op == Op::SHLL16 ? 16 : 1;
            if (rn.known)
                out = Value::constant(rn.value << k);
            else if ((static_cast<u64>(rn.max) << k) <= 0xFFFFFFFFu)
                out = Value::below(rn.max << k);
            break;
        }
        case Op::SHLR:
        case Op::SHLR2:
        case Op::SHLR8:
        case Op::SHLR16: {
            const int k = i.op == Op::SHLR2 ? 2 : i.op == Op::SHLR8 ? 8 : i.op == Op::SHLR16 ? 16 : 1;
            out = rn.known ? Value::constant(rn.value >> k) : Value::below(rn.max >> k);
            break;
        }
        default: {
            const u32 w = i.op == Op::TRAPA ? 0xFFFFu : written_registers(i);
            for (int k = 0; k < 16; ++k)
                if (w & (1u << k)) r[k] = {};
            dst = -1;
            break;
        }
        }
    }
    if (dst >= 0) r[dst] = out;
    const u32 w = i.op == Op::TRAPA ? 0xFFFFu : written_registers(i);
    if (s.cmp != Op::Invalid && (!keeps_t(i.op) || (w & ((1u << s.cn) | (1u << s.cm))))) s.cmp = Op::Invalid;
    if (i.op == Op::CMPHI || i.op == Op::CMPHS) {
        s.cmp = i.op;
        s.cn = i.n;
        s.cm = i.m;
    }
}

// The state on the path where T is t, after the compare that set it.
RegState assume_t(RegState s, bool t) {
    if (s.cmp == Op::Invalid) return s;
    Value& n = s.r[s.cn];
    Value& m = s.r[s.cm];
    auto cap = [](Value& v, u32 max) {
        if (!v.known && !v.frame) v.max = std::min(v.max, max);
    };
    const bool hi = s.cmp == Op::CMPHI;
    if (hi && !t) cap(n, m.max);                    // Rn <= Rm
    if (hi && t && n.max > 0) cap(m, n.max - 1);    // Rm < Rn
    if (!hi && !t && m.max > 0) cap(n, m.max - 1);  // Rn < Rm
    if (!hi && t) cap(m, n.max);                    // Rm <= Rn
    return s;
}

// Register values at every reachable instruction (on entry to it) along the
// paths inside the function; a call leaves R0-R7 unknown, and of the stack
// slots keeps those from keep_from up to the lowest one whose address was
// let out. Where a forward branch also leads to the instruction after a
// call, gcc placed there code it reaches only by that branch and the callee
// does not return (an error function before a switch's dispatch), so that
// call adds no path there.
std::map<u32, RegState> flow_values(const TableSpec& input, const FunctionInfo& f, s32 keep_from, Observed* seen) {
    std::set<u32> branched_to;
    for (u32 a : f.flow) {
        const Insn& i = f.insns.at(a);
        if (is_pc_branch(i.op) && branch_target(i, a) > a) branched_to.insert(branch_target(i, a));
    }
    std::map<u32, RegState> in;
    std::map<u32, std::array<u8, 17>> rises;  // how often each bound (and the slots) rose at a join
    std::vector<u32> work;
    auto reach = [&](u32 a, const RegState& s) {
        if (!f.flow.count(a)) return;
        auto it = in.find(a);
        if (it == in.end()) {
            in.emplace(a, s);
        } else {
            RegState j = join(it->second, s);
            if (j == it->second) return;
            // A bound that keeps rising (a sum in a loop) gives up after a few
            // steps; a switch index takes only a few values.
            auto& r = rises[a];
            for (int k = 0; k < 16; ++k)
                if (!j.r[k].known && j.r[k].max > it->second.r[k].max && ++r[k] > 8) j.r[k].max = 0xFFFFFFFFu;
            if (j.slot != it->second.slot && ++r[16] > 8)
                for (int k = 0; k < j.slots; ++k)
                    if (!j.slot[k].value.known && !j.slot[k].value.frame)
                        j.drop(j.slot[k].offset, j.slot[k].offset + 4);
            it->second = j;
        }
        work.push_back(a);
    };
    RegState entry;
    entry.r[15] = Value::in_frame(0);
    reach(f.start, entry);
    // Bounds only rise, and each one a few times, so this settles; should it
    // not, nothing is known (its tables are reported rather than cut short).
    const size_t cap = 256 * f.insns.size() + 4096;
    for (size_t steps = 0; !work.empty(); ++steps) {
        if (steps == cap) return {};
        const u32 a = work.back();
        work.pop_back();
        const Insn& i = f.insns.at(a);
        RegState s = in.at(a);
        if (untranslatable(i.op)) continue;
        if (!is_branch(i.op)) {
            step(input, i, a, s, seen);
            reach(a + 2, s);
            continue;
        }
        if (i.op == Op::BT || i.op == Op::BF) {
            reach(branch_target(i, a), assume_t(s, i.op == Op::BT));
            reach(a + 2, assume_t(s, i.op != Op::BT));
            continue;
        }
        const auto slot = f.insns.find(a + 2);
        if (slot == f.insns.end() || illegal_in_slot(slot->second.op) || untranslatable(slot->second.op)) continue;
        auto after_slot = [&](RegState t) {
            step(input, slot->second, a + 2, t, seen);
            return t;
        };
        switch (i.op) {
        case Op::BTS:
        case Op::BFS:
            reach(branch_target(i, a), after_slot(assume_t(s, i.op == Op::BTS)));
            reach(a + 4, after_slot(assume_t(s, i.op != Op::BTS)));
            break;
        case Op::BRA: reach(branch_target(i, a), after_slot(s)); break;
        case Op::BSR:
        case Op::JSR:
        case Op::BSRF: {
            // The calling convention keeps R8-R15 across a call (gcc holds a
            // switch's bound there through a loop of calls), and the callee
            // reaches no slot above its arguments (those the caller loads
            // somewhere) unless given its address; nothing else.
            if (branched_to.count(a + 4)) break;
            RegState t = after_slot(s);
            for (int k = 4; k < 8; ++k) t.let_out(t.r[k]);
            for (int k = 0; k < 8; ++k) t.r[k] = {};
            t.cmp = Op::Invalid;
            t.drop(std::numeric_limits<s32>::min(), keep_from);
            t.drop(t.escaped, kNoOffset);
            reach(a + 4, t);
            break;
        }
        case Op::BRAF:
        case Op::JMP:
            if (auto tb = f.braf_targets.find(a); tb != f.braf_targets.end())
                for (u32 t : tb->second) reach(t, after_slot(s));
            break;
        default: break;
        }
    }
    return in;
}

// Register values along the paths of f. The slots a callee cannot reach are
// those above its arguments, which the caller never loads: so the lowest
// slot that f loads anywhere bounds them. data, when given, gets the
// constants f takes for the addresses of accesses.
std::map<u32, RegState> register_values(const TableSpec& input, const FunctionInfo& f, std::set<u32>* data = nullptr) {
    Observed first;
    std::map<u32, RegState> in = flow_values(input, f, kNoOffset, &first);
    if (first.lowest == kNoOffset && !data) return in;
    Observed second;
    second.data = data;
    return flow_values(input, f, first.lowest, &second);
}

// Where the straight line that ends just before a starts: the nearest label,
// or the instruction after the last transfer.
u32 block_start(const FunctionInfo& f, u32 a) {
    u32 p = a;
    while (!f.labels.count(p)) {
        const u32 q = p - 2;
        if (q < f.start || !f.flow.count(q)) break;
        const Insn& i = f.insns.at(q);
        if (is_branch(i.op) || i.op == Op::TRAPA || untranslatable(i.op)) break;
        p = q;
    }
    return p;
}

// The value of register reg just before a, when the same block makes it a
// constant: a folded literal, MOVA, or a short chain of constant arithmetic.
std::optional<u32> block_constant(const TableSpec& input, const FunctionInfo& f, u32 a, int reg) {
    RegState s;
    for (u32 p = block_start(f, a); p < a; p += 2) step(input, f.insns.at(p), p, s);
    if (!s.r[reg].known) return std::nullopt;
    return s.r[reg].value;
}

// gcc's jump-table sequences (casesi): MOVA of the table to R0, the entry
// loaded through @(R0,Ri) into Rd, BRAF Rd with any slot, other
// instructions allowed in between; the index is bounded by a compare on
// some path before it, by a mask or by a zero extension.
struct TableShape {
    const char* what;
    Op load;   // MOVBL0, MOVWL0 or MOVLL0
    Op scale;  // the index scaling before the load, or Invalid for none
    bool zero_extend;
};
constexpr TableShape kTableShapes[] = {
    {"byte entries", Op::MOVBL0, Op::Invalid, false},
    {"unsigned byte entries", Op::MOVBL0, Op::Invalid, true},
    {"word entries", Op::MOVWL0, Op::ADD, false},
    {"long entries", Op::MOVLL0, Op::SHLL2, false},
};

// A gcc jump table ending at the BRAF at a: its address, entry count and
// entry width; false when no shape fits or the index is unbounded.
bool match_gcc_switch(const FunctionInfo& f, u32 a, const std::map<u32, RegState>& values, u32& table, u32& count,
                      const TableShape*& shape) {
    const u32 first = block_start(f, a);
    const int rd = f.insns.at(a).m;
    // The last writes of each register before the BRAF, in the block.
    auto last_write = [&](u32 before, int reg) -> std::optional<u32> {
        for (u32 p = before; p > first;) {
            p -= 2;
            if (written_registers(f.insns.at(p)) & (1u << reg)) return p;
        }
        return std::nullopt;
    };
    for (const TableShape& k : kTableShapes) {
        auto ld = last_write(a, rd);
        if (!ld) continue;
        u32 at = *ld;
        if (k.zero_extend) {
            const Insn& x = f.insns.at(at);
            if (x.op != Op::EXTUB || x.n != rd || x.m != rd) continue;
            ld = last_write(at, rd);
            if (!ld) continue;
            at = *ld;
        }
        const Insn& load = f.insns.at(at);
        if (load.op != k.load || load.n != rd) continue;
        const int ri = load.m;
        if (ri == 0) continue;
        const auto mova = last_write(at, 0);
        if (!mova || f.insns.at(*mova).op != Op::MOVA) continue;
        u32 bound_at = at;
        if (k.scale != Op::Invalid) {
            const auto sc = last_write(at, ri);
            if (!sc) continue;
            const Insn& x = f.insns.at(*sc);
            if (x.op != k.scale || x.n != ri || (k.scale == Op::ADD && x.m != ri)) continue;
            bound_at = *sc;
        }
        const auto v = values.find(bound_at);
        if (v == values.end()) continue;
        const Value& index = v->second.r[ri];
        if (index.max >= 4096) continue;
        table = pc_relative_address(f.insns.at(*mova), *mova);
        count = index.max + 1;
        shape = &k;
        return true;
    }
    return false;
}

// A table of label addresses (gcc's computed goto, `goto *table[i]`) at the
// JMP at a: its register loaded through @(R0,Rb) in the block, one of the
// two a constant (the table), the other a bounded byte offset.
bool match_address_table(const FunctionInfo& f, u32 a, const std::map<u32, RegState>& values, u32& table, u32& count) {
    const u32 first = block_start(f, a);
    const int rd = f.insns.at(a).n;
    // The load may stand in another block (gcc -O0 jumps to one shared JMP).
    if (const auto at = values.find(a); at != values.end() && at->second.r[rd].table != 0) {
        table = at->second.r[rd].table;
        count = at->second.r[rd].entries;
        return true;
    }
    for (u32 p = a; p > first;) {
        p -= 2;
        const Insn& load = f.insns.at(p);
        if (!(written_registers(load) & (1u << rd))) continue;
        if (load.op != Op::MOVLL0 || load.n != rd) return false;
        const auto v = values.find(p);
        if (v == values.end()) return false;
        const Value& r0 = v->second.r[0];
        const Value& rb = v->second.r[load.m];
        const Value* index = nullptr;
        if (rb.known && !r0.known) {
            table = rb.value;
            index = &r0;
        } else if (r0.known && !rb.known) {
            table = r0.value;
            index = &rb;
        }
        if (!index || index->max >= 4 * 4096) return false;
        count = index->max / 4 + 1;
        return true;
    }
    return false;
}

// Reachability, labels and jump tables of [start, end), never entering the
// halfwords of data.
FunctionInfo walk_function(const TableSpec& input, u32 start, u32 end, const std::set<u32>& data,
                           std::vector<std::string>* reports) {
    FunctionInfo f;
    f.start = start;
    f.end = end;
    f.labels.insert(start);
    auto in_range = [&](u32 a) { return a >= start && a < end; };
    std::vector<u32> work{start};
    auto label = [&](u32 t) {
        if (!in_range(t) || data.count(t)) return;
        f.labels.insert(t);
        if (!f.flow.count(t)) work.push_back(t);
    };
    auto walk = [&] {
        while (!work.empty()) {
            const u32 a = work.back();
            work.pop_back();
            if (f.flow.count(a) || (a != start && data.count(a))) continue;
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
                if (const Literal l = literal_read(i, a); l.width != 0)
                    for (u32 h = l.address & ~1u; h < l.address + l.width; h += 2) f.literals.insert(h);
                if (i.op == Op::MOVA) {
                    const u32 t = pc_relative_address(i, a);
                    f.tables.insert(t);
                    f.tables.insert(t + 2);
                }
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
            case Op::RTS: f.has_rts = true; break;
            default: break;
            }
        }
    };
    walk();
    // Jump tables and constant register jumps need the instructions before
    // their branch, so they are resolved once the code around them is known;
    // their targets may open more code, and with it more of them.
    std::set<u32> resolved;
    std::set<u32> gcc_tables;
    std::set<u32> reported;
    auto jump_to = [&](u32 a, u32 t) {
        resolved.insert(a);
        t = registered(t);
        if (in_range(t) && (t & 1) == 0 && input.view.contains(t)) {
            f.braf_targets[a] = {t};
            label(t);
        } else {
            f.constant_exits[a] = t;
        }
    };
    for (bool grew = true; grew;) {
        grew = false;
        std::map<u32, RegState> values;
        bool have_values = false;
        for (const auto& [a, i] : f.insns) {
            // gcc's tables are matched again every round: a path found through
            // one of their own targets may widen the index (a state machine's
            // next state), and their targets only grow.
            if ((i.op != Op::BRAF && i.op != Op::JMP) || !f.flow.count(a) ||
                (resolved.count(a) && !gcc_tables.count(a)))
                continue;
            u32 table = 0, count = 0;
            u32 width = 2;
            bool zero_extend = false;
            if (i.op == Op::BRAF && !gcc_tables.count(a)) count = match_switch(f, a, table);
            if (count == 0 && !gcc_tables.count(a)) {
                // A far jump: the register is a constant of this block.
                if (auto v = block_constant(input, f, a, i.op == Op::JMP ? i.n : i.m)) {
                    jump_to(a, i.op == Op::JMP ? *v : *v + a + 4);
                    grew = true;
                    continue;
                }
            }
            if (count == 0 && i.op == Op::BRAF) {
                if (!have_values) values = register_values(input, f);
                have_values = true;
                const TableShape* shape = nullptr;
                if (match_gcc_switch(f, a, values, table, count, shape)) {
                    width = shape->load == Op::MOVBL0 ? 1 : shape->load == Op::MOVWL0 ? 2 : 4;
                    zero_extend = shape->zero_extend;
                    gcc_tables.insert(a);
                }
            }
            bool absolute = false;
            if (count == 0 && i.op == Op::JMP) {
                if (!have_values) values = register_values(input, f);
                have_values = true;
                if (match_address_table(f, a, values, table, count)) {
                    width = 4;
                    absolute = true;
                    gcc_tables.insert(a);
                }
            }
            if (count == 0) continue;
            resolved.insert(a);
            std::set<u32> targets;
            if (auto old = f.braf_targets.find(a); old != f.braf_targets.end())
                targets.insert(old->second.begin(), old->second.end());
            const size_t before = targets.size();
            bool complete = true;
            for (u32 e = 0; e < count; ++e) {
                s32 d = 0;
                const u32 at = table + width * e;
                if (absolute) {
                    // The index's bound may reach past the table, which ends
                    // at its first entry outside the function.
                    const auto w = input.view.read32(at);
                    const u32 t = w ? registered(*w) : 0u;
                    if (!w || !in_range(t) || (t & 1) != 0) break;
                    targets.insert(t);
                    continue;
                }
                if (width == 4) {
                    const auto w = input.view.read32(at);
                    if (!w) {
                        complete = false;
                        break;
                    }
                    d = static_cast<s32>(*w);
                } else if (width == 2) {
                    const auto w = input.view.read16(at);
                    if (!w) {
                        complete = false;
                        break;
                    }
                    d = static_cast<std::int16_t>(*w);
                } else {
                    const auto w = input.view.read16(at & ~1u);
                    if (!w) {
                        complete = false;
                        break;
                    }
                    const u32 b = (at & 1) ? (*w >> 8) : (*w & 0xFFu);
                    d = zero_extend ? static_cast<s32>(b) : static_cast<std::int8_t>(b);
                }
                const u32 t = a + 4 + static_cast<u32>(d);
                if (in_range(t) && (t & 1) == 0) targets.insert(t);
            }
            if (!complete) {
                if (reports && reported.insert(a).second)
                    reports->push_back("jump table of BRAF at " + hex(a) + " lies outside the image");
                continue;
            }
            for (u32 h = table & ~1u; h < table + width * count; h += 2) f.tables.insert(h);
            if (targets.size() == before && f.braf_targets.count(a)) continue;
            f.braf_targets[a] = std::vector<u32>(targets.begin(), targets.end());
            for (u32 t : targets) label(t);
            grew = true;
        }
        walk();
    }
    // Known call targets: a constant of the block that holds the JSR or BSRF
    // (a folded literal, MOVA, or constant arithmetic on them).
    for (const auto& [a, i] : f.insns) {
        if ((i.op != Op::JSR && i.op != Op::BSRF) || !f.flow.count(a)) continue;
        if (auto v = block_constant(input, f, a, i.op == Op::JSR ? i.n : i.m))
            f.known_jsr[a] = i.op == Op::JSR ? *v : *v + a + 4;
    }
    for (const auto& [a, i] : f.insns)
        if (i.op == Op::LDCVBR && f.flow.count(a))
            if (auto vbr = block_constant(input, f, a, i.n)) f.vbr_values.push_back(*vbr);
    return f;
}

}  // namespace

namespace {

// The analysis of [start, end) that stops at barrier (0: none) as at data.
FunctionInfo analyze_until(const TableSpec& input, u32 start, u32 end, u32 barrier, std::vector<std::string>* reports) {
    // A literal may be found only after the walk went through it (a call
    // that does not return, with the literal pool after it): walk again
    // without entering what the function reads as data, until nothing it
    // reaches is.
    std::set<u32> data;
    if (barrier != 0) data.insert(barrier);
    for (;;) {
        std::vector<std::string> found;
        FunctionInfo f = walk_function(input, start, end, data, reports ? &found : nullptr);
        const size_t before = data.size();
        for (const auto& [a, i] : f.insns)
            if (a != start && f.literals.count(a)) data.insert(f.literals.begin(), f.literals.end());
        if (data.size() == before) {
            if (reports) reports->insert(reports->end(), found.begin(), found.end());
            // What the pointer scan must not take for code.
            if (input.pointer_scan) register_values(input, f, &f.data_addresses);
            return f;
        }
    }
}

}  // namespace

FunctionInfo analyze_function(const TableSpec& input, u32 start, u32 end, std::vector<std::string>* reports) {
    return analyze_until(input, start, end, 0, reports);
}

namespace {

// What a function's code names outside itself: the targets of its calls
// (BSR, and calls of a known constant), which start functions; where its
// calls return past its end; the constants its JMPs go to (tail calls:
// gcc's far branches inside a function are BRAFs); and the other places it
// goes on at (branches, falls past its end). Data it reads is never one of
// them.
struct Named {
    std::set<u32> calls;
    std::set<u32> returns;
    std::set<u32> jumps;
    std::set<u32> others;
};

Named collect_targets(const FunctionInfo& f) {
    Named out;
    auto in_range = [&](u32 a) { return a >= f.start && a < f.end; };
    auto other = [&](u32 t) {
        if (!in_range(t) && !f.literals.count(t)) out.others.insert(t);
    };
    auto returns = [&](u32 t) {
        if (!in_range(t) && !f.literals.count(t)) out.returns.insert(t);
    };
    for (const auto& [a, i] : f.insns) {
        if (!f.flow.count(a)) continue;
        switch (i.op) {
        case Op::BT:
        case Op::BF:
            other(branch_target(i, a));
            other(a + 2);
            break;
        case Op::BTS:
        case Op::BFS:
            other(branch_target(i, a));
            other(a + 4);
            break;
        case Op::BRA: other(branch_target(i, a)); break;
        case Op::BSR:
            out.calls.insert(branch_target(i, a));
            returns(a + 4);
            break;
        case Op::JSR:
        case Op::BSRF:
            if (auto k = f.known_jsr.find(a); k != f.known_jsr.end()) out.calls.insert(registered(k->second));
            returns(a + 4);
            break;
        case Op::JMP:
        case Op::BRAF:
            // A tail call or far jump to a constant outside the function.
            if (auto k = f.constant_exits.find(a); k != f.constant_exits.end())
                (i.op == Op::JMP ? out.jumps : out.others).insert(k->second);
            break;
        default:
            if (!is_branch(i.op) && !untranslatable(i.op)) other(a + 2);
            break;
        }
    }
    return out;
}

// Whether the straight line from a (on through calls and conditional
// branches) reaches a jump, a branch or a return, or a call through a
// register it loaded from a literal holding an address of code (a function
// that ends in a call that does not return), with a decodable slot within
// count instructions. Text, tables and numbers meet an undecodable word long
// before. A BRA's target must hold such a line too: what data decodes as a
// branch leads into more data.
bool code_line(const TableSpec& input, u32 a, int count, bool follow) {
    u32 code_in = 0;  // registers holding an address of code from a literal
    for (int k = 0; k < count; ++k) {
        const u32 pc = a + 2 * k;
        const auto w = input.view.read16(pc);
        if (!w) return false;
        const Insn i = decode(*w);
        if (i.op == Op::Invalid) return false;
        const bool call = i.op == Op::JSR && (code_in & (1u << i.n)) != 0;
        if (call || i.op == Op::BRA || i.op == Op::BRAF || i.op == Op::JMP || i.op == Op::RTS || i.op == Op::RTE) {
            const auto slot = input.view.read16(pc + 2);
            if (!slot) return false;
            const Op s = decode(*slot).op;
            if (s == Op::Invalid || illegal_in_slot(s)) return false;
            return i.op != Op::BRA || !follow || code_line(input, branch_target(i, pc), count, false);
        }
        code_in &= ~written_registers(i);
        if (i.op == Op::MOVLI) {
            const auto v = input.view.read32(pc_relative_address(i, pc));
            if (v && (*v & 1) == 0 && input.view.executable(registered(*v))) code_in |= 1u << i.n;
        }
    }
    return false;
}

// Whether a start that no transfer names looks like code: a code line
// from it, whose first word is no address in the image (a table of
// pointers) and whose first instruction is no branch (no function begins by
// branching away from its own code).
constexpr int kCodeCheck = 128;
bool looks_like_code(const TableSpec& input, u32 a) {
    if (const auto w = input.view.read32(a); w && input.view.contains(registered(*w))) return false;
    if (const auto w = input.view.read16(a)) {
        const Op first = decode(*w).op;
        if (facts(first).flow == Flow::Branch || first == Op::BSR || first == Op::BRAF || first == Op::BSRF)
            return false;
    }
    return code_line(input, a, kCodeCheck, true);
}

// Whether the halfword before a push can end what comes before a function:
// no instruction (a literal's undecodable half, the image's start), the
// alignment NOP, or the slot of a branch that does not go on after it. Code
// that runs on into the push holds it inside a function.
bool ends_before(const TableSpec& input, u32 a) {
    const auto w = input.view.read16(a - 2);
    if (!w) return true;
    const Insn before = decode(*w);
    if (before.op == Op::Invalid || before.op == Op::NOP) return true;
    const auto b = input.view.read16(a - 4);
    if (!b) return false;
    const Op op = decode(*b).op;
    return op == Op::BRA || op == Op::BRAF || op == Op::JMP || op == Op::RTS || op == Op::RTE;
}

bool is_push(const Insn& i) { return (i.op == Op::MOVLM && i.n == 15) || (i.op == Op::STSMPR && i.n == 15); }

// A function as discovery sees it: its analysis, what it names, and the
// runs of addresses its code and literals cover (gaps of a few bytes, such
// as alignment, inside a run; a jump far ahead leaves the code between out).
struct Analysed {
    FunctionInfo f;
    Named named;
    std::map<u32, u32> runs;  // start -> end
    bool covers(u32 a) const {
        auto it = runs.upper_bound(a);
        return it != runs.begin() && std::prev(it)->second > a;
    }
};
constexpr u32 kRunGap = 16;

// The search for the function set. Starts named by the input and by the
// code of functions found are taken to a fixed point; then the pointer scan
// and the prologue sweep offer starts in ascending order, each taken only
// outside what the functions found so far cover and followed by its own
// fixed point. A start without symbol ends the function before it only
// where that function's code ends there: a start that code goes on into
// (or past) is nested in it, as an entry of its own into the same code.
// A scanned start that no code names and that the function before it
// covers is withdrawn, and the search is made again without it.
class Discovery {
public:
    explicit Discovery(const TableSpec& input) : in_(input) {
        for (const Symbol& s : input.sized)
            if (s.size != 0 && input.view.executable(s.address)) sized_[s.address] = s.address + s.size;
        for (u32 s : input.seeds)
            if (takes(s)) roots_.insert(registered(s));
        for (const auto& [s, e] : sized_)
            if (takes(s)) roots_.insert(s);
    }

    std::set<u32> run() {
        reset(roots_);
        settle();
        if (in_.pointer_scan || in_.prologue_sweep) scan();
        return starts_;
    }

    // Ends are even, as instructions are: a segment or a symbol of odd size
    // ends the code at its last whole halfword.
    u32 end_of(u32 s) {
        if (auto it = ends_.find(s); it != ends_.end()) return it->second;
        u32 end = 0;
        if (auto it = sized_.find(s); it != sized_.end()) {
            end = it->second;
        } else {
            // The innermost sized function that holds s gives the end.
            for (auto& [a, e] : sized_)
                if (a < s && e > s && (end == 0 || e < end)) end = e;
        }
        if (end == 0) {
            end = segment_end(s);
            for (auto it = starts_.upper_bound(s); it != starts_.end() && *it < end; ++it) {
                const auto next = std::next(it);
                if (!nested(s, *it, next == starts_.end() ? end : std::min(*next, end))) {
                    end = *it;
                    break;
                }
            }
        }
        end = std::max(end & ~1u, s + 2);
        ends_[s] = end;
        return end;
    }

private:
    u32 segment_end(u32 a) const {
        const Segment* seg = in_.view.find(a, 2);
        return seg->address + static_cast<u32>(seg->bytes.size());
    }
    bool takes(u32 a) const {
        a = registered(a);
        return (a & 1) == 0 && !in_.exclude.count(a) && in_.view.executable(a) && !literals_.count(a);
    }

    const Analysed& analysis(u32 s, u32 e, u32 barrier = 0) {
        auto it = cache_.find({s, e, barrier});
        if (it == cache_.end()) {
            Analysed a;
            a.f = analyze_until(in_, s, e, barrier, nullptr);
            a.named = collect_targets(a.f);
            std::set<u32> at;
            for (const auto& [x, i] : a.f.insns) at.insert(x);
            at.insert(a.f.literals.begin(), a.f.literals.end());
            for (u32 x : at) {
                if (!a.runs.empty() && x <= std::prev(a.runs.end())->second + kRunGap)
                    std::prev(a.runs.end())->second = x + 2;
                else
                    a.runs[x] = x + 2;
            }
            it = cache_.emplace(std::make_tuple(s, e, barrier), std::move(a)).first;
        }
        return it->second;
    }
    const Analysed& current(u32 s) { return analysis(s, end_of(s)); }

    // Whether the code from s goes on into the start e, other than by a call
    // that returns there or a tail jump, or past it without passing through
    // it, before next.
    bool nested(u32 s, u32 e, u32 next) {
        const Analysed& up_to = analysis(s, e);
        if (up_to.named.others.count(e)) return true;
        auto past = [&](const std::set<u32>& t) {
            auto it = t.upper_bound(e);
            return it != t.end() && *it < next;
        };
        if (!past(up_to.named.others) && !past(up_to.named.returns)) return false;
        const FunctionInfo& through = analysis(s, next, e).f;
        return through.flow.upper_bound(e) != through.flow.end();
    }

    void reset(const std::set<u32>& starts) {
        starts_ = starts;
        ends_.clear();
    }
    bool add_start(u32 a) {
        if (!starts_.insert(a).second) return false;
        ends_.clear();
        return true;
    }

    // Adds the starts the functions name until they name no new one.
    void settle() {
        for (int round = 0; round < 1000; ++round) {
            std::set<u32> named;
            literals_.clear();
            data_addresses_.clear();
            tables_.clear();
            named_by_.clear();
            for (u32 s : starts_) {
                const Analysed& a = current(s);
                for (const std::set<u32>* t : {&a.named.calls, &a.named.returns, &a.named.jumps, &a.named.others})
                    for (u32 x : *t) {
                        named.insert(x);
                        if (x != s) named_by_.insert(registered(x));
                    }
                literals_.insert(a.f.literals.begin(), a.f.literals.end());
                data_addresses_.insert(a.f.data_addresses.begin(), a.f.data_addresses.end());
                tables_.insert(a.f.tables.begin(), a.f.tables.end());
                // Handlers entered through the vector base: a constant the code
                // writes to VBR makes VBR + 0x100 (exceptions), + 0x400 (TLB
                // misses) and + 0x600 (interrupts) entry points nothing calls.
                for (u32 vbr : a.f.vbr_values)
                    for (u32 offset : {0x100u, 0x400u, 0x600u}) named.insert(registered(vbr + offset));
            }
            bool added = false;
            for (u32 t : named)
                if (takes(t)) added |= add_start(registered(t));
            if (!added) return;
        }
    }

    // Whether the code or the literals of a function found reach over a.
    bool covered(u32 a) {
        if (literals_.count(a) || tables_.count(a)) return true;
        for (const auto& [s, e] : sized_)
            if (s <= a && a < e) return true;
        return holder(a, [&](const Analysed& f) { return f.covers(a); });
    }
    bool is_instruction(u32 a) {
        return holder(a, [&](const Analysed& f) { return f.f.insns.count(a) != 0; });
    }
    // Whether a function before a whose range holds a (nested ones too)
    // satisfies test.
    template <typename Test>
    bool holder(u32 a, Test test) {
        auto it = starts_.upper_bound(a);
        for (int k = 0; k < 8 && it != starts_.begin(); ++k) {
            --it;
            if (test(current(*it))) return true;
            if (k > 0 && end_of(*it) <= a) break;
        }
        return false;
    }

    struct Candidate {
        u32 at = 0;
        bool swept = false;             // a push
        std::vector<u32> pointed_from;  // words that hold its address
    };

    // Every start the pointer scan and the prologue sweep may offer, by
    // address: words of the image that hold an even address of code, and
    // the pushes.
    std::vector<Candidate> offers() const {
        std::map<u32, Candidate> by;
        if (in_.pointer_scan) {
            for (const Segment& seg : in_.view.segments)
                for (size_t o = 0; o + 4 <= seg.bytes.size(); o += 4) {
                    const u32 a = seg.address + static_cast<u32>(o);
                    const u32 w = registered(*in_.view.read32(a));
                    if ((w & 1) || !in_.view.executable(w)) continue;
                    by[w].at = w;
                    by[w].pointed_from.push_back(a);
                }
        }
        if (in_.prologue_sweep) {
            for (const Segment& seg : in_.view.segments) {
                if (!seg.executable) continue;
                for (size_t o = 0; o + 2 <= seg.bytes.size(); o += 2) {
                    const u32 a = seg.address + static_cast<u32>(o);
                    if (!is_push(decode(*in_.view.read16(a)))) continue;
                    by[a].at = a;
                    by[a].swept = true;
                }
            }
        }
        std::vector<Candidate> out;
        for (auto& [a, c] : by) out.push_back(std::move(c));
        return out;
    }

    bool eligible(const Candidate& c) {
        // Delay slots of the functions found lie in what they cover.
        if (starts_.count(c.at) || rejected_.count(c.at) || !takes(c.at) || covered(c.at) ||
            data_addresses_.count(c.at))
            return false;
        // A push where a function found ends, or after what ends one.
        bool offered = c.swept && (covered(c.at - 2) || ends_before(in_, c.at));
        for (u32 from : c.pointed_from) {
            if (offered) break;
            offered = !is_instruction(from) && !is_instruction(from + 2);
        }
        return offered && looks_like_code(in_, c.at);
    }

    void scan() {
        const std::vector<Candidate> all = offers();
        for (bool taken = true; taken;) {
            taken = false;
            for (const Candidate& c : all) {
                if (!eligible(c)) continue;
                candidates_.insert(c.at);
                add_start(c.at);
                settle();
                withdraw();
                taken = true;
            }
        }
    }

    // Withdraws each scanned start that no code names and that is nested in
    // the function before it, and makes the search again without it.
    void withdraw() {
        for (bool again = true; again;) {
            again = false;
            for (u32 c : candidates_) {
                if (roots_.count(c) || named_by_.count(c)) continue;
                auto it = starts_.lower_bound(c);
                if (it == starts_.begin()) continue;
                // Nested: the range of the function before holds c.
                if (end_of(*std::prev(it)) <= c) continue;
                candidates_.erase(c);
                rejected_.insert(c);
                again = true;
                break;
            }
            if (again) {
                std::set<u32> starts = roots_;
                starts.insert(candidates_.begin(), candidates_.end());
                reset(starts);
                settle();
            }
        }
    }

    const TableSpec& in_;
    std::map<u32, u32> sized_;  // start -> end
    std::set<u32> roots_;       // starts the input gives
    std::set<u32> candidates_;  // starts the scans gave
    std::set<u32> rejected_;    // scanned starts withdrawn
    std::set<u32> starts_;
    std::map<u32, u32> ends_;       // of the current starts
    std::set<u32> named_by_;        // starts the current functions' code names
    std::set<u32> literals_;        // their literals
    std::set<u32> data_addresses_;  // the constants they access data at
    std::set<u32> tables_;          // their jump tables and MOVA targets
    std::map<std::tuple<u32, u32, u32>, Analysed> cache_;
};

}  // namespace

TableResult discover(const TableSpec& input) {
    TableResult result;
    result.input = input;
    Discovery search(input);
    const std::set<u32> starts = search.run();
    for (u32 s : starts) result.functions.push_back(analyze_function(input, s, search.end_of(s), &result.reports));
    // Report what will run through the runtime instead of a direct transfer.
    for (const FunctionInfo& f : result.functions) {
        for (const auto& [a, i] : f.insns) {
            if (untranslatable(i.op) && i.op != Op::Invalid && (f.flow.count(a) || f.insns.count(a)))
                result.reports.push_back(std::string(mnemonic(i.op)) + " at " + hex(a) +
                                         " is not translated: it raises unimplemented_instruction");
            if (i.op == Op::BRAF && f.flow.count(a) && !f.braf_targets.count(a) && !f.constant_exits.count(a))
                result.reports.push_back("BRAF at " + hex(a) +
                                         ": no jump table recognised; its target is looked up at run time");
        }
    }
    for (const FunctionInfo& f : result.functions)
        for (const auto& [a, i] : f.insns)
            if (untranslatable(i.op) && i.op != Op::Invalid) result.untranslated.push_back(a);
    return result;
}

}  // namespace quarl::xlat
