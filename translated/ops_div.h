// The divide step (DIV1) on Q and M held in a local, and whole runs of
// steps computed at once with host division.
//
// A body that divides keeps SR's Q and M bits in a local qm (the bits at
// their SR positions, 0x100 and 0x200) and hands them to sr with the
// registers. The runs the translator recognises are:
// - k steps DIV1 Rm,Rn in a row (the quotient bits shift into Rn itself,
//   as libgcc's 16-bit steps do with the divisor in Rm's high half);
// - k rounds of ROTCL Ra; DIV1 Rd,Rb (the dividend in Ra, the partial
//   remainder in Rb, the quotient bits shifting into Ra).
// Both leave exactly what the steps leave: the registers, T, Q and M.
//
// Why the closed form holds. With P the partial remainder, the register
// taken with Q as its sign (P = Rb - Q * 2^32), and D the divisor, the
// register taken with M as its sign (D = Rd - M * 2^32), one step is
// P' = 2P + t - s D, where s = +1 when Q = M and -1 otherwise, t is the bit
// shifted in, Q' is the sign of P' and T = (Q' = M). Whenever P lies in
// [-|D|, |D|) so does P', and P' fits the 33 bits the step keeps. After k
// steps P_k = A - D Y, where A = 2^k P + (the k bits shifted in) and
// Y = sum of s_i 2^(k-i) is odd; only one odd Y puts A - D Y in
// [-|D|, |D|): floor(A / D) | 1 for D > 0, (ceil(A / D) - 1) | 1 for D < 0.
// The quotient bits are those T took, s_(i+1) = 2 T_i - 1, so they follow
// from Y. Outside those conditions (a zero divisor, a remainder out of
// range, a sum too wide for 64 bits, divisor bits where the step run keeps
// its quotient) the steps are made one by one.
#pragma once

#include "runtime/sh4/context.h"
#include "runtime/types.h"

namespace quarl::sh4 {

// DIV1 Rm,Rn on qm and t: returns the new Rn.
inline u32 div1_step(u32& qm, u32& t, u32 rn, u32 rm) {
    const u32 old_q = (qm >> 8) & 1u;
    const u32 m = (qm >> 9) & 1u;
    const u32 b = rn >> 31;
    const u32 x = (rn << 1) | t;
    u32 r;
    u32 c;
    if (old_q == m) {
        r = x - rm;
        c = r > x ? 1u : 0u;
    } else {
        r = x + rm;
        c = r < x ? 1u : 0u;
    }
    const u32 q = b ^ c ^ m;
    qm = (qm & SR_M) | (q << 8);
    t = q == m ? 1u : 0u;
    return r;
}

// DIV0S Rm,Rn on qm and t.
inline void div0s_local(u32& qm, u32& t, u32 rn, u32 rm) {
    qm = ((rn >> 31) << 8) | ((rm >> 31) << 9);
    t = (rn ^ rm) >> 31;
}

namespace div_detail {

struct Closed {
    s64 p;      // the partial remainder after the steps
    u32 qbits;  // the T of every step but the last, first step highest
};

// k steps (1..32) from the partial remainder p0 by the divisor d, shifting
// in the k bits of in, top bit first. Answers false where the closed form
// does not apply.
inline bool closed(s64 p0, s64 d, unsigned k, u64 in, Closed& out) {
    const s64 ad = d < 0 ? -d : d;
    if (d == 0 || p0 < -ad || p0 >= ad) return false;
    s64 y;
    if (d > 0 && p0 >= 0) {
        // p0 < d < 2^32: A < d * 2^k fits 64 bits unsigned.
        const u64 a = (static_cast<u64>(p0) << k) | in;
        y = static_cast<s64>((a / static_cast<u64>(d)) | 1u);
        out.p = static_cast<s64>(a - static_cast<u64>(d) * static_cast<u64>(y));
    } else {
        // |d| <= 2^31 keeps |A| <= 2^63 and |d y| < 2^63.
        if (ad > (s64{1} << 31)) return false;
        const s64 a = p0 * (s64{1} << k) + static_cast<s64>(in);
        s64 q = a / d;
        const s64 r = a % d;
        if (d > 0) {
            if (r < 0) --q;
            y = q | 1;
        } else {
            if (r < 0) ++q;
            y = (q - 1) | 1;
        }
        out.p = static_cast<s64>(static_cast<u64>(a) - static_cast<u64>(d) * static_cast<u64>(y));
    }
    // The first step subtracts (s_1 = +1) exactly when p0 and d have the
    // same sign; Y then lies in [1, 2^k), else in (-2^k, -1].
    const bool subtract_first = (p0 < 0) == (d < 0);
    const s64 bits = subtract_first ? (y - 1) / 2 : (y + (s64{1} << k) - 1) / 2;
    out.qbits = static_cast<u32>(bits);
    return true;
}

// Q and T after the steps, from the sign of the remainder.
inline void set_qt(u32& qm, u32& t, s64 p) {
    const u32 q = p < 0 ? 1u : 0u;
    const u32 m = (qm >> 9) & 1u;
    qm = (qm & SR_M) | (q << 8);
    t = q == m ? 1u : 0u;
}

}  // namespace div_detail

// k DIV1 Rm,Rn in a row (1 <= k <= 32): returns the new Rn. When the low k
// bits of Rm are 0 the quotient bits shift into Rn below the remainder
// without touching it: the steps divide the register's top 32 - s bits
// (s the trailing zeros of Rm) by Rm's, shifting in the top bits of the
// low s.
inline u32 div1_run(unsigned k, u32& qm, u32& t, u32 rn, u32 rm) {
    const unsigned s = rm != 0 ? static_cast<unsigned>(__builtin_ctz(rm)) : 32u;
    if (s >= k && s < 32) {
        const unsigned hb = 32 - s;
        const s64 top = s64{1} << hb;
        const s64 p0 = static_cast<s64>(rn >> s) - ((qm & SR_Q) ? top : 0);
        const s64 d = static_cast<s64>(rm >> s) - ((qm & SR_M) ? top : 0);
        const u32 low_mask = (1u << s) - 1u;
        const u32 low = rn & low_mask;
        div_detail::Closed c;
        if (div_detail::closed(p0, d, k, low >> (s - k), c)) {
            const u32 h = static_cast<u32>(c.p) & static_cast<u32>(top - 1);
            const u32 r = (h << s) | ((low << k) & low_mask) | (t << (k - 1)) | c.qbits;
            div_detail::set_qt(qm, t, c.p);
            return r;
        }
    }
    for (unsigned i = 0; i < k; ++i) rn = div1_step(qm, t, rn, rm);
    return rn;
}

// k rounds (1 <= k <= 32) of ROTCL Ra; DIV1 Rd,Rb, Ra, Rb and Rd three
// registers.
inline void div1_rounds(unsigned k, u32& qm, u32& t, u32& ra, u32& rb, u32 rd) {
    const s64 top = s64{1} << 32;
    const s64 p0 = static_cast<s64>(rb) - ((qm & SR_Q) ? top : 0);
    const s64 d = static_cast<s64>(rd) - ((qm & SR_M) ? top : 0);
    div_detail::Closed c;
    if (div_detail::closed(p0, d, k, k == 32 ? ra : ra >> (32 - k), c)) {
        ra = (k == 32 ? 0u : ra << k) | (t << (k - 1)) | c.qbits;
        rb = static_cast<u32>(c.p);
        div_detail::set_qt(qm, t, c.p);
        return;
    }
    for (unsigned i = 0; i < k; ++i) {
        const u32 v = ra;
        ra = (v << 1) | t;
        t = v >> 31;
        rb = div1_step(qm, t, rb, rd);
    }
}

}  // namespace quarl::sh4
