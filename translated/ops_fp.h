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
inline float fmac(float x, float y, float z) {
#if defined(__x86_64__) && !defined(__FMA__)
    if (host_has_fma) [[likely]] {
        __asm__("vfmadd231ss %[y], %[x], %[z]" : [z] "+x"(z) : [x] "x"(x), [y] "x"(y));
        return z;
    }
#endif
    return std::fma(x, y, z);
}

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

// FSCA FPUL,DRn (n even).
inline void op_fsca(Context& c, u32 n) {
    const SinCos& e = fsca_table()[c.fpul & 0xFFFFu];
    c.fr[n] = e.sin;
    c.fr[n + 1] = e.cos;
}

// FTRV XMTRX,FVn (n = 0, 4, 8, 12): binary64 accumulation in a fixed order,
// each lane rounded once, all from the vector as it was.
void op_ftrv(Context& c, u32 n);

// FIPR FVm,FVn: FR[n+3] = the inner product, accumulated in binary64.
inline void op_fipr(Context& c, u32 m, u32 n) {
    const double s = ((static_cast<double>(c.fr[m]) * c.fr[n] +
                       static_cast<double>(c.fr[m + 1]) * c.fr[n + 1]) +
                      static_cast<double>(c.fr[m + 2]) * c.fr[n + 2]) +
                     static_cast<double>(c.fr[m + 3]) * c.fr[n + 3];
    c.fr[n + 3] = static_cast<float>(s);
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
