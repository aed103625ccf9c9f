/*
 * Turns a 16-bit instruction word into an Insn by table lookup, and an Insn into text or register
 * masks. The encoding strings in kInsns drive it: compile-time checks prove them well formed and
 * disjoint, and the first call to decode() expands them into a table of 65536 entries that later
 * calls only index. Disassembly and the register masks work from the decoded fields and the row
 * that facts() gives for the operation.
 */
#include "tools/translator/decoder.h"

#include <array>
#include <cstdio>

namespace quarl::xlat {

namespace {

// The bits of an encoding that hold letter c.
constexpr u16 bits_of(const char* encoding, char c) {
    // Letter 0 of the encoding is bit 15 of the word. Sixteen letters are read with no check for
    // the end, so an empty encoding must not come here.
    u16 v = 0;
    for (int k = 0; k < 16; ++k)
        if (encoding[k] == c) v |= static_cast<u16>(1u << (15 - k));
    return v;
}
constexpr u16 fixed_mask(const char* e) { return bits_of(e, '0') | bits_of(e, '1'); }

// Every encoding but Invalid's (none) has 16 letters of its alphabet, at
// most one letter per field, and the fields' bits each in one run.
constexpr bool encodings_well_formed() {
    for (size_t op = 0; op < std::size(kInsns); ++op) {
        const InsnFacts& f = kInsns[op];
        const char* e = f.encoding;
        int length = 0;
        while (e[length] != '\0') ++length;
        // The length is settled before bits_of() reads the string.
        if (length != (op == static_cast<size_t>(Op::Invalid) ? 0 : 16)) return false;
        if (length == 0) continue;
        for (int k = 0; k < 16; ++k) {
            const char c = e[k];
            if (c != '0' && c != '1' && c != 'n' && c != 'm' && c != 'N' && c != 'M' && c != 'i' && c != 's')
                return false;
        }
        if ((bits_of(e, 'n') && bits_of(e, 'N')) || (bits_of(e, 'm') && bits_of(e, 'M')) ||
            (bits_of(e, 'i') && bits_of(e, 's')))
            return false;
        for (char c : {'n', 'm', 'N', 'M', 'i', 's'}) {
            const u32 b = bits_of(e, c);
            if (b == 0) continue;
            const u32 low = b & (0u - b);
            // Adding the lowest set bit carries through a single run and clears it: 0x0F00 +
            // 0x0100 = 0x1000 shares no bit with 0x0F00. With a gap, 0x0900 + 0x0100 = 0x0A00
            // still shares 0x0800.
            if (((b + low) & b) != 0) return false;  // not one run
        }
    }
    return true;
}
static_assert(encodings_well_formed(), "an encoding is 16 of 0 1 n m N M i s, each field in one run");

// No word matches two rows.
constexpr bool encodings_disjoint() {
    for (size_t a = 1; a < std::size(kInsns); ++a)
        for (size_t b = a + 1; b < std::size(kInsns); ++b) {
            const u16 ma = fixed_mask(kInsns[a].encoding), mb = fixed_mask(kInsns[b].encoding);
            const u16 va = bits_of(kInsns[a].encoding, '1'), vb = bits_of(kInsns[b].encoding, '1');
            // Two rows are disjoint only if some bit fixed in both has different values.
            if (((va ^ vb) & ma & mb) == 0) return false;
        }
    return true;
}
static_assert(encodings_disjoint(), "two encodings match the same word");

// The bits of w under mask, packed together.
u32 packed(u16 w, u16 mask) {
    u32 v = 0;
    int width = 0;
    for (int k = 0; k < 16; ++k)
        if (mask & (1u << k)) v |= ((w >> k) & 1u) << width++;
    return v;
}

int field_width(u16 mask) {
    int width = 0;
    for (int k = 0; k < 16; ++k) width += (mask >> k) & 1;
    return width;
}

// A register field: its bits as they stand, or (a pair or vector number)
// moved up to the register it starts at.
u8 register_field(u16 w, const char* e, char plain, char first) {
    if (const u16 b = bits_of(e, plain)) return static_cast<u8>(packed(w, b));
    // A two-bit vector number 3 becomes register 12, a three-bit pair number 5 becomes register
    // 10.
    if (const u16 b = bits_of(e, first)) return static_cast<u8>(packed(w, b) << (4 - field_width(b)));
    return 0;
}

Insn decode_as(Op op, u16 w) {
    const InsnFacts& f = facts(op);
    Insn i;
    i.op = op;
    i.word = w;
    // An encoding without the field also gives 0, so n and m alone don't show that a register is
    // used.
    i.n = register_field(w, f.encoding, 'n', 'N');
    i.m = register_field(w, f.encoding, 'm', 'M');
    if (const u16 b = bits_of(f.encoding, 'i')) i.imm = static_cast<s32>(packed(w, b)) * f.scale;
    if (const u16 b = bits_of(f.encoding, 's')) {
        const int width = field_width(b);
        // Sign extension by flipping the sign bit and subtracting its weight: for 8 bits, 0xFE
        // becomes 0x7E, then 126 - 128 = -2, before scaling.
        const s32 v = static_cast<s32>(packed(w, b) ^ (1u << (width - 1))) - (1 << (width - 1));
        i.imm = v * f.scale;
    }
    return i;
}

const std::array<Insn, 0x10000>& decoded() {
    static const std::array<Insn, 0x10000> table = [] {
        std::array<Insn, 0x10000> t;
        // Words that no row matches keep Op::Invalid, but still carry their value for the ".word"
        // output.
        for (u32 w = 0; w < 0x10000; ++w) t[w].word = static_cast<u16>(w);
        for (size_t k = 1; k < std::size(kInsns); ++k) {
            const char* e = kInsns[k].encoding;
            const u16 value = bits_of(e, '1');
            const u16 free = static_cast<u16>(~fixed_mask(e));
            // Every word of the row: each subset of its free bits.
            u16 x = 0;
            do {
                const u16 w = static_cast<u16>(value | x);
                t[w] = decode_as(static_cast<Op>(k), w);
                // Steps to the next subset of the free bits: with free 0x0F00, x runs 0, 0x0100,
                // 0x0200 up to 0x0F00, then wraps to 0 and ends the loop.
                x = static_cast<u16>((x - free) & free);
            } while (x != 0);
        }
        return t;
    }();
    return table;
}

std::string fmt(const char* f, auto... args) {
    // Longer output is cut to 95 characters.
    char buf[96];
    std::snprintf(buf, sizeof buf, f, args...);
    return buf;
}

}  // namespace

Insn decode(u16 w) { return decoded()[w]; }

const char* mnemonic(Op op) { return facts(op).mnemonic; }

std::string disassemble(const Insn& i, u32 pc) {
    if (i.op == Op::Invalid || i.op >= Op::Count) return fmt(".word 0x%04x", i.word);
    const InsnFacts& f = facts(i.op);
    std::string out = std::string(f.mnemonic) + "\t";
    for (const char* p = f.operands; *p != '\0'; ++p) {
        // A '$' that ends the string is copied as it is, so the ++p below can't pass the
        // terminator.
        if (p[0] != '$' || p[1] == '\0') {
            out += *p;
            continue;
        }
        switch (*++p) {
        case 'n': out += fmt("%d", i.n); break;
        case 'm': out += fmt("%d", i.m); break;
        case 'i': out += fmt("%d", i.imm); break;
        case 'a': out += fmt("0x%x", f.flow != Flow::Next ? branch_target(i, pc) : pc_relative_address(i, pc)); break;
        default: out += p[-1], out += *p; break;
        }
    }
    return out;
}

namespace {

u32 registers(const Insn& i, Regs set) {
    // After a bank switch any register may differ, so a backward search for a register's last
    // write stops here.
    if (has(set, Regs::Bank)) return 0xFFFFu;
    u32 out = 0;
    if (has(set, Regs::Rn)) out |= 1u << i.n;
    if (has(set, Regs::Rm)) out |= 1u << i.m;
    if (has(set, Regs::R0)) out |= 1u;
    return out;
}

}  // namespace

u32 read_registers(const Insn& i) { return registers(i, facts(i.op).reads); }
u32 written_registers(const Insn& i) { return registers(i, facts(i.op).writes); }

}  // namespace quarl::xlat
