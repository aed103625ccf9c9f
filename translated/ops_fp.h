// Routines of the floating-point instructions: raw-bit access to the
// registers, register pairs, FTRC's saturating conversion, the FSCA table
// and FTRV. Single forms are plain host binary32 operations on ctx.fr and
// are emitted inline; everything here works on bits where the instruction
// moves bits, so signalling NaNs and denormals pass through unchanged.
#pragma once

#include <cmath>
#include <cstring>

#include "runtime/sh4/context.h"
#include "runtime/types.h"

namespace quarl::sh4 {

inline u32 float_bits(float f) {
    u32 v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}

inline float bits_float(u32 v) {
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}

inline u32 fr_bits(const Context& c, u32 n) {
    u32 v;
    std::memcpy(&v, &c.fr[n], sizeof v);
    return v;
}

inline void set_fr_bits(Context& c, u32 n, u32 v) { std::memcpy(&c.fr[n], &v, sizeof v); }

// An odd n names the XD pair below it, an even n the DR pair; the even
// register holds the high half.
inline u64 get_pair64(const Context& c, u32 n) {
    const float* bank = (n & 1u) ? c.xf : c.fr;
    const u32 k = n & ~1u;
    u32 hi, lo;
    std::memcpy(&hi, &bank[k], sizeof hi);
    std::memcpy(&lo, &bank[k + 1], sizeof lo);
    return (static_cast<u64>(hi) << 32) | lo;
}

inline void set_pair64(Context& c, u32 n, u64 v) {
    float* bank = (n & 1u) ? c.xf : c.fr;
    const u32 k = n & ~1u;
    const u32 hi = static_cast<u32>(v >> 32);
    const u32 lo = static_cast<u32>(v);
    std::memcpy(&bank[k], &hi, sizeof hi);
    std::memcpy(&bank[k + 1], &lo, sizeof lo);
}

// n even.
inline double get_dr(const Context& c, u32 n) {
    const u64 bits = (static_cast<u64>(fr_bits(c, n)) << 32) | fr_bits(c, n + 1);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline void set_dr(Context& c, u32 n, double v) {
    u64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    set_fr_bits(c, n, static_cast<u32>(bits >> 32));
    set_fr_bits(c, n + 1, static_cast<u32>(bits));
}

// A DR pair held in two floats (body locals): hi is the even register.
inline double dr_value(float hi, float lo) {
    const u64 bits = (static_cast<u64>(float_bits(hi)) << 32) | float_bits(lo);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

inline void dr_store(float& hi, float& lo, double v) {
    u64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    hi = bits_float(static_cast<u32>(bits >> 32));
    lo = bits_float(static_cast<u32>(bits));
}

// Whether the host has the FMA instructions; false until static
// initialisation has run, which only selects the library call below.
inline const bool host_has_fma = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
#else
    return false;
#endif
}();

// FMAC: x * y + z with one rounding under the host mode. Without -mfma,
// std::fma is a library call that also makes every live float register
// caller-saved; the instruction the library itself runs on FMA hosts is
// issued inline instead, so both sides give the same bits.
// fma is host_has_fma as the body read it once: a copy in a local is not
// read again after every store the body makes.
inline float fmac(bool fma, float x, float y, float z) {
#if defined(__x86_64__) && !defined(__FMA__)
    if (fma) [[likely]] {
        __asm__("vfmadd231ss %[y], %[x], %[z]" : [z] "+x"(z) : [x] "x"(x), [y] "x"(y));
        return z;
    }
#else
    (void)fma;
#endif
    return std::fma(x, y, z);
}
inline float fmac(float x, float y, float z) { return fmac(host_has_fma, x, y, z); }

// FTRC: NaN -> 0x80000000, at or above 2^31 -> 0x7FFFFFFF, at or below
// -2^31 -> 0x80000000, else truncation toward zero (independent of the
// rounding mode).
inline u32 op_ftrc(float f) {
    if (std::isnan(f)) return 0x80000000u;
    if (f >= 2147483648.0f) return 0x7FFFFFFFu;
    if (f <= -2147483648.0f) return 0x80000000u;
    return static_cast<u32>(static_cast<s32>(f));
}

inline u32 op_ftrc_double(double d) {
    if (std::isnan(d)) return 0x80000000u;
    if (d >= 2147483648.0) return 0x7FFFFFFFu;
    if (d <= -2147483648.0) return 0x80000000u;
    return static_cast<u32>(static_cast<s32>(d));
}

// FSRRA: 1/sqrt(x) in binary64, rounded once to binary32 under the host
// mode, so within one unit in the last place of the exact value (the
// SH-4's own estimate promises about 2^-21 relative). +0 gives +inf, -0
// -inf, a negative number the default NaN, +inf +0; under DN a denormal
// operand counts as a zero of its sign (DAZ on the widening).
inline float op_fsrra(float x) { return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x))); }

struct SinCos {
    float sin;
    float cos;
};

// The 65,536 (sin, cos) pairs indexed by a 16-bit angle, built on first use.
const SinCos* fsca_table();
void build_fsca_table(SinCos* table);

// The 32,768 entries of the quarter-to-half-turn sine table the pairs are
// built from (bits of binary32 values).
u32 fsca_stored_sine(u32 index);

// The table's address, kept after the first call. A body with FSCA reads
// it once at entry (FT) and then each pair inline.
inline const SinCos* fsca_pairs() {
    static const SinCos* const table = fsca_table();
    return table;
}

// The pair FSCA reads for an FPUL value in the table.
inline const SinCos& fsca_entry(const SinCos* table, u32 fpul) { return table[fpul & 0xFFFFu]; }
inline const SinCos& fsca_entry(u32 fpul) { return fsca_entry(fsca_pairs(), fpul); }

// FSCA FPUL,DRn (n even).
inline void op_fsca(Context& c, u32 n) {
    const SinCos& e = fsca_entry(c.fpul);
    c.fr[n] = e.sin;
    c.fr[n + 1] = e.cos;
}

// FTRV on the vector (v0, v1, v2, v3) with the matrix x0..x15 (XMTRX by
// columns): binary64 accumulation in a fixed order, each lane rounded once,
// all from the vector as it was. Two lanes go in one host vector; the
// operations of each lane are the scalar ones, so the bits are too. A body
// that keeps the other bank in locals passes them, and the widening of a
// matrix that a loop keeps is done once, outside it.
inline void ftrv_bank(float x0, float x1, float x2, float x3, float x4, float x5, float x6, float x7, float x8,
                      float x9, float x10, float x11, float x12, float x13, float x14, float x15, float& v0, float& v1,
                      float& v2, float& v3) {
    using f64x2 = double __attribute__((vector_size(16)));
    const double a = v0, b = v1, c = v2, d = v3;
    const f64x2 av = {a, a}, bv = {b, b}, cv = {c, c}, dv = {d, d};
    const f64x2 lo = ((f64x2{x4, x5} * bv + f64x2{x0, x1} * av) + f64x2{x8, x9} * cv) + f64x2{x12, x13} * dv;
    const f64x2 hi = ((f64x2{x6, x7} * bv + f64x2{x2, x3} * av) + f64x2{x10, x11} * cv) + f64x2{x14, x15} * dv;
    using f64x4 = double __attribute__((vector_size(32)));
    using f32x4 = float __attribute__((vector_size(16)));
    const f32x4 r = __builtin_convertvector((f64x4{lo[0], lo[1], hi[0], hi[1]}), f32x4);
    v0 = r[0];
    v1 = r[1];
    v2 = r[2];
    v3 = r[3];
}

inline void ftrv_values(const float* xf, float& v0, float& v1, float& v2, float& v3) {
    ftrv_bank(xf[0], xf[1], xf[2], xf[3], xf[4], xf[5], xf[6], xf[7], xf[8], xf[9], xf[10], xf[11], xf[12], xf[13],
              xf[14], xf[15], v0, v1, v2, v3);
}

// FTRV XMTRX,FVn (n = 0, 4, 8, 12).
void op_ftrv(Context& c, u32 n);

// The inner product FIPR writes, accumulated in binary64 and rounded once.
inline float fipr_value(float m0, float m1, float m2, float m3, float n0, float n1, float n2, float n3) {
    const double s = ((static_cast<double>(m0) * n0 + static_cast<double>(m1) * n1) + static_cast<double>(m2) * n2) +
                     static_cast<double>(m3) * n3;
    return static_cast<float>(s);
}

// FIPR FVm,FVn: FR[n+3] = the inner product.
inline void op_fipr(Context& c, u32 m, u32 n) {
    c.fr[n + 3] =
        fipr_value(c.fr[m], c.fr[m + 1], c.fr[m + 2], c.fr[m + 3], c.fr[n], c.fr[n + 1], c.fr[n + 2], c.fr[n + 3]);
}

// FRCHG: the banks exchange and FR toggles; the host mode stays.
inline void op_frchg(Context& c) {
    for (int i = 0; i < 16; ++i) {
        const float t = c.fr[i];
        c.fr[i] = c.xf[i];
        c.xf[i] = t;
    }
    c.fpscr ^= FPSCR_FR;
}

}  // namespace quarl::sh4
