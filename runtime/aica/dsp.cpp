// The effect DSP: program decode, one run per sample, the ring buffer in
// sound RAM and the register view of its work registers.
#include <algorithm>
#include <bit>

#include "runtime/aica/mixer.h"

namespace quarl::aica {

namespace {

// Shifts the bit pattern as unsigned, so a negative value keeps its two's complement form and bits
// pushed past bit 31 drop out.
inline s32 shl(s32 v, u32 n) { return static_cast<s32>(static_cast<u32>(v) << n); }

}  // namespace

namespace {

// Expands a 16-bit float (sign, 4-bit exponent, 11-bit mantissa) to a signed 24-bit value. Up to
// exponent 11 the bit below the sign is implied as its opposite, so 0x0000 gives 0x400000, not
// zero; zero is 0x6000.
inline s32 word_to_value(u32 word) {
    const u32 s = (word >> 15) & 1;
    const u32 e = (word >> 11) & 0xF;
    const u32 m = word & 0x7FF;
    const u32 bit22 = e <= 11 ? (s ^ 1) : s;
    const u32 v = (s << 23) | (bit22 << 22) | (m << 11);
    const s32 extended = shl(static_cast<s32>(v), 8) >> 8;
    return extended >> std::min<u32>(e, 11);
}

// Inverse of word_to_value, keeping the 11 bits below the first one that differs from the sign.
// Bits above 23 are ignored. For 0x1234 the exponent is 10 and the mantissa 0x11A, giving 0x511A.
inline u32 value_to_word(s32 value) {
    const u32 x = static_cast<u32>(value);
    const u32 s = (x >> 23) & 1;
    // The exponent counts the bits below the sign (22 down to 11) that repeat
    // it: the leading zeros of their difference from it, at most 12.
    const u32 differ = (x ^ (0u - s)) & 0x7FFFFF;
    const u32 e = std::min<u32>(12, static_cast<u32>(std::countl_zero(differ)) - 9);
    const u32 m = e < 12 ? (x >> (11 - e)) & 0x7FF : x & 0x7FF;
    return (s << 15) | (e << 11) | m;
}

}  // namespace

s32 dsp_word_to_value(u32 word) { return word_to_value(word); }

u32 dsp_value_to_word(s32 value) { return value_to_word(value); }

// The mask counts 16-bit words (0x1FFF to 0xFFFF), while the base is a byte address in 2 KB units,
// wrapped to sound RAM.
void Mixer::update_ring_buffer() {
    const u32 w = reg32(0x2804);
    ring_mask = (8192u << ((w >> 13) & 3)) - 1;
    ring_base = ((w & 0xFFF) << 11) & 0x1FFFFF;
}

// Unpacks the step fields once, so run_dsp need not do it per sample. Coefficients and address
// offsets are not cached here; run_dsp reads them live.
void Mixer::decode_dsp_program() {
    dsp_dirty = false;
    dsp_idle = true;
    dsp_length = 0;
    for (u32 i = 0; i < 128; ++i) {
        const u32 base = 0x3400 + 16 * i;
        const u32 w0 = reg16(base), w1 = reg16(base + 4), w2 = reg16(base + 8), w3 = reg16(base + 12);
        DspStep& st = program[i];
        st = DspStep{};
        if ((w0 | w1 | w2 | w3) == 0) {
            st.flags = kZeroStep;
            continue;
        }
        dsp_idle = false;
        // Ends up one past the last nonzero step. Trailing zero steps could change only the
        // accumulator, which is discarded after the run.
        dsp_length = static_cast<s32>(i + 1);
        st.tra = static_cast<u8>((w0 >> 9) & 0x7F);
        st.twa = static_cast<u8>((w0 >> 1) & 0x7F);
        st.ysel = static_cast<u8>((w1 >> 13) & 3);
        st.ira = static_cast<u8>((w1 >> 7) & 0x3F);
        st.iwa = static_cast<u8>((w1 >> 1) & 0x1F);
        st.ewa = static_cast<u8>((w2 >> 8) & 0xF);
        st.shift = static_cast<u8>((w2 >> 4) & 3);
        st.masa = static_cast<u8>((w3 >> 9) & 0x3F);
        u16 f = 0;
        if (w0 & 0x100) f |= kTwt;
        if (w1 & 0x8000) f |= kXsel;
        if (w1 & 0x40) f |= kIwt;
        if (w2 & 0x8000) f |= kTable;
        if (w2 & 0x4000) f |= kMwt;
        if (w2 & 0x2000) f |= kMrd;
        if (w2 & 0x1000) f |= kEwt;
        if (w2 & 0x80) f |= kAdrl;
        if (w2 & 0x40) f |= kFrcl;
        if (w2 & 0x8) f |= kYrl;
        if (w2 & 0x4) f |= kNegb;
        if (w2 & 0x2) f |= kZero;
        if (w2 & 0x1) f |= kBsel;
        if (w3 & 0x100) f |= kAdreb;
        if (w3 & 0x80) f |= kNxadr;
        st.flags = f;
    }
}

// Runs the program for one sample. The accumulator and latches start at zero each time; temp, mems
// and sound RAM carry over between samples.
void Mixer::run_dsp() {
    if (dsp_dirty) decode_dsp_program();
    if (dsp_idle) return;

    s32 acc = 0, frc = 0, y_reg = 0, adrs = 0;
    s32 memval[4] = {0, 0, 0, 0};
    const u32 ct = static_cast<u32>(mdec_ct);
    // Every input a step can select, by IRA: MEMS (kept in step with IWT
    // below), MIXS, EXTS, then zeros.
    s32 in[64];
    std::memcpy(in, mems, sizeof mems);
    // Raises the 20-bit mix inputs to the 24-bit scale of the other inputs.
    for (u32 k = 0; k < 16; ++k) in[32 + k] = shl(mixs[k], 4);
    in[48] = shl(static_cast<s32>(reg32(0x45C0)), 8);
    in[49] = shl(static_cast<s32>(reg32(0x45C4)), 8);
    std::fill(in + 50, in + 64, 0);
    // The counter falls by one per run, so what was written at index n is found at n + 1 in the
    // next run.
    auto t = [&](u32 n) -> s32& { return temp[(n + ct) & 0x7F]; };

    for (s32 i = 0; i < dsp_length; ++i) {
        const DspStep& st = program[i];
        const u16 f = st.flags;
        // Shortcut for what an all-zero step computes: X and B are both temp entry 0 and Y is frc.
        if (f & kZeroStep) {
            const s32 t0 = t(0);
            acc = static_cast<s32>(t0 + ((static_cast<s64>(t0) * frc) >> 12));
            continue;
        }

        const s32 inputs = in[st.ira & 0x3F];

        // Comes after the input is taken, so a step reading the entry it writes gets the old
        // value. A read in step 5 fills slot 3, which step 7 stores here.
        if (f & kIwt) mems[st.iwa] = in[st.iwa] = memval[i & 3];

        s32 b = 0;
        if (!(f & kZero)) {
            b = (f & kBsel) ? acc : t(st.tra);
            if (f & kNegb) b = static_cast<s32>(0u - static_cast<u32>(b));
        }
        const s32 x = (f & kXsel) ? inputs : t(st.tra);

        // Y is a 13-bit signed factor, or 12-bit unsigned in the last case. The product is shifted
        // down by 12, so coefficient 0x4000 becomes 2048 and halves X.
        s32 y;
        switch (st.ysel) {
        case 0: y = frc; break;
        case 1: y = static_cast<s16>(reg16(0x3000 + 4 * i)) >> 3; break;
        case 2: y = y_reg >> 11; break;
        default: y = (y_reg >> 4) & 0xFFF; break;
        }
        // Latched after Y is chosen, so this step still multiplies by the previous y_reg.
        if (f & kYrl) y_reg = inputs;

        // Taken before acc is replaced: everything this step stores is the previous step's result.
        // Modes 0 and 1 saturate to 24 bits, 1 and 2 double, and 3 passes the value unchanged.
        s32 shifted = acc;
        if (st.shift == 1 || st.shift == 2) shifted = shl(shifted, 1);
        if (st.shift <= 1) shifted = std::clamp(shifted, -0x800000, 0x7FFFFF);

        acc = static_cast<s32>(static_cast<u32>((static_cast<s64>(x) * y) >> 12) + static_cast<u32>(b));

        if (f & kTwt) t(st.twa) = shifted;
        if (f & kFrcl) frc = st.shift == 3 ? (shifted & 0xFFF) : (shifted >> 11);

        // Sound RAM is accessed on odd steps only.
        if ((i & 1) && (f & (kMrd | kMwt))) {
            u32 a = reg32(0x3200 + 4 * st.masa);
            if (f & kAdreb) a += static_cast<u32>(adrs) & 0xFFF;
            if (f & kNxadr) a += 1;
            // Table addresses stay fixed. Ring addresses move with the counter, so a word written
            // at offset 0 is read at offset 100 a hundred runs later.
            a = (f & kTable) ? (a & 0xFFFF) : ((a + ct) & ring_mask);
            u8* p = sound_ram + ((ring_base + 2 * a) & 0x1FFFFE);
            // The read precedes the write, so a step doing both fetches the old word.
            if (f & kMrd) {
                u16 w;
                std::memcpy(&w, p, 2);
                memval[(i + 2) & 3] = word_to_value(w);
            }
            if (f & kMwt) {
                const u16 w = static_cast<u16>(value_to_word(shifted));
                std::memcpy(p, &w, 2);
            }
        }

        // Set after the address is formed, so it affects later steps only.
        if (f & kAdrl) adrs = st.shift == 3 ? (shifted >> 12) : (inputs >> 16);
        if (f & kEwt) set_reg32(0x4580 + 4 * st.ewa, static_cast<u32>(shifted >> 8) & 0xFFFF);
    }

    mdec_ct -= 1;
    // The reload is a multiple of 128, so the rotation of temp continues unbroken across the wrap.
    if (mdec_ct == 0) mdec_ct = static_cast<s32>(ring_mask + 1);
}

// ---------------------------------------------------------------- register view

namespace {

struct WorkRegister {
    s32* value;
    bool mixs;
    bool high;
};

}  // namespace

// Each register spans 8 bytes, low part at +0 and high part at +4: 0x4514 is the high part of
// mixs[2]. Callers must have checked the range.
static WorkRegister locate(Mixer& m, u32 offset) {
    if (offset < 0x4400) return {&m.temp[((offset - 0x4000) >> 3) & 0x7F], false, (offset & 4) != 0};
    if (offset < 0x4500) return {&m.mems[((offset - 0x4400) >> 3) & 0x1F], false, (offset & 4) != 0};
    return {&m.mixs[((offset - 0x4500) >> 3) & 0xF], true, (offset & 4) != 0};
}

// Uses raw array positions, without the rotation run_dsp applies to temp. The low part holds 8
// bits, or 4 for mixs; the high part holds the 16 above.
u32 Mixer::read_dsp(u32 offset, u32 size) const {
    if (offset < 0x4000 || offset >= 0x4580 || (offset & 2)) return 0;
    const WorkRegister w = locate(const_cast<Mixer&>(*this), offset);
    const u32 v = static_cast<u32>(*w.value);
    u32 field;
    if (w.high)
        field = (v >> (w.mixs ? 4 : 8)) & 0xFFFF;
    else
        field = v & (w.mixs ? 0xF : 0xFF);
    if (size == 1) return (offset & 1) ? (field >> 8) & 0xFF : field & 0xFF;
    return field;
}

void Mixer::write_dsp(u32 offset, u32 value, u32 size) {
    dsp_work_writes += 1;
    if (offset < 0x4000 || offset >= 0x4580 || (offset & 2)) return;
    const WorkRegister w = locate(*this, offset);
    const u32 v = static_cast<u32>(*w.value);
    const u32 low_bits = w.mixs ? 4 : 8;
    const bool odd = (offset & 1) != 0;
    u32 out = v;
    if (w.high) {
        if (size != 1) {
            // Sign extension keeps the stored value a valid signed number: 0x8000 over a low byte
            // of 0x12 gives 0xFF800012.
            const s32 field = static_cast<s16>(value);
            out = static_cast<u32>(shl(field, low_bits)) | (v & ((1u << low_bits) - 1));
        } else if (odd) {
            const s32 top = static_cast<s8>(value);
            const u32 at = low_bits + 8;
            out = static_cast<u32>(shl(top, at)) | (v & ((1u << at) - 1));
        } else {
            const u32 mask = 0xFFu << low_bits;
            out = (v & ~mask) | ((value & 0xFF) << low_bits);
        }
    } else {
        // The low part has no bits in its second byte.
        if (size == 1 && odd) return;
        const u32 mask = (1u << low_bits) - 1;
        out = (v & ~mask) | (value & mask);
    }
    *w.value = static_cast<s32>(out);
}

}  // namespace quarl::aica
