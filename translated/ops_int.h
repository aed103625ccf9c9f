// Routines of the integer, multiply, divide-step and multiply-accumulate
// instructions that are longer than one expression. Defined inline so that
// translated code can expand and fold them; the effect is always the
// routine's. Operands are u32 with Rn before Rm; a new Rn is returned.
#pragma once

#include "runtime/mem/memory.h"
#include "runtime/sh4/context.h"
#include "runtime/types.h"
#include "translated/ops_div.h"

namespace quarl::sh4 {

// CMP/STR Rm,Rn: t = op_cmp_str(Rn, Rm). 1 when some byte position holds
// equal bytes in both.
inline u32 op_cmp_str(u32 a, u32 b) {
    const u32 x = a ^ b;
    return ((x & 0xFFu) == 0 || (x & 0xFF00u) == 0 || (x & 0xFF0000u) == 0 || (x & 0xFF000000u) == 0) ? 1u : 0u;
}

// SHAD Rm,Rn: Rn = op_shad(Rn, Rm). Non-negative amounts shift left by their
// low five bits; negative ones shift right arithmetically by 32 - (amount & 31),
// which is 32 (all sign bits) when the low five bits are 0.
inline u32 op_shad(u32 value, u32 amount) {
    const u32 k = amount & 31u;
    if (static_cast<s32>(amount) >= 0) return value << k;
    if (k == 0) return static_cast<u32>(static_cast<s32>(value) >> 31);
    return static_cast<u32>(static_cast<s32>(value) >> (32u - k));
}

// SHLD Rm,Rn: Rn = op_shld(Rn, Rm). As SHAD with logical right shifts; a
// right shift by 32 gives 0.
inline u32 op_shld(u32 value, u32 amount) {
    const u32 k = amount & 31u;
    if (static_cast<s32>(amount) >= 0) return value << k;
    if (k == 0) return 0;
    return value >> (32u - k);
}

// NEGC Rm,Rn: Rn = op_negc(ctx, Rm); T = borrow of 0 - Rm - T.
inline u32 op_negc(Context& ctx, u32 rm) {
    const u32 d = 0u - rm;
    const u32 r = d - ctx.t;
    ctx.t = (d != 0 || r != 0) ? 1u : 0u;
    return r;
}

// ADDV Rm,Rn: Rn = op_addv(ctx, Rn, Rm); T = signed overflow.
inline u32 op_addv(Context& ctx, u32 rn, u32 rm) {
    const u32 r = rn + rm;
    ctx.t = (((rn ^ r) & (rm ^ r)) >> 31) & 1u;
    return r;
}

// SUBV Rm,Rn: Rn = op_subv(ctx, Rn, Rm); T = signed overflow (0 for Rm = Rn).
inline u32 op_subv(Context& ctx, u32 rn, u32 rm) {
    const u32 r = rn - rm;
    ctx.t = (((rn ^ rm) & (rn ^ r)) >> 31) & 1u;
    return r;
}

// DMULU.L Rm,Rn: MACH:MACL = Rn x Rm, unsigned.
inline void op_dmulu(Context& ctx, u32 rn, u32 rm) {
    const u64 p = static_cast<u64>(rn) * rm;
    ctx.macl = static_cast<u32>(p);
    ctx.mach = static_cast<u32>(p >> 32);
}

// DIV0S Rm,Rn: Q = bit 31 of Rn, M = bit 31 of Rm, T = Q ^ M. Q and M are
// written into sr directly, never through the full SR write.
inline void op_div0s(Context& ctx, u32 rn, u32 rm) {
    const u32 q = rn >> 31;
    const u32 m = rm >> 31;
    ctx.sr = (ctx.sr & ~(SR_Q | SR_M)) | (q << 8) | (m << 9);
    ctx.t = q ^ m;
}

// DIV1 Rm,Rn: Rn = op_div1(ctx, Rn, Rm), one non-restoring division step
// (div1_step) on Q and M in sr.
inline u32 op_div1(Context& ctx, u32 rn, u32 rm) {
    u32 qm = ctx.sr & (SR_Q | SR_M);
    const u32 r = div1_step(qm, ctx.t, rn, rm);
    ctx.sr = (ctx.sr & ~SR_Q) | (qm & SR_Q);
    return r;
}

// MAC.W [Rm+],[Rn+] after its two reads (a from Rn, b from Rm). With S set
// the sum saturates at 32 bits in MACL and sets bit 0 of MACH.
inline void op_mac_w(Context& ctx, u32 a, u32 b) {
    const s32 p = static_cast<s32>(static_cast<s16>(a & 0xFFFFu)) * static_cast<s32>(static_cast<s16>(b & 0xFFFFu));
    if (ctx.sr & SR_S) {
        const s64 s = static_cast<s64>(static_cast<s32>(ctx.macl)) + p;
        if (s > 0x7FFFFFFFll) {
            ctx.macl = 0x7FFFFFFFu;
            ctx.mach |= 1u;
        } else if (s < -0x80000000ll) {
            ctx.macl = 0x80000000u;
            ctx.mach |= 1u;
        } else {
            ctx.macl = static_cast<u32>(s);
        }
        return;
    }
    const u64 acc = ((static_cast<u64>(ctx.mach) << 32) | ctx.macl) + static_cast<u64>(static_cast<s64>(p));
    ctx.macl = static_cast<u32>(acc);
    ctx.mach = static_cast<u32>(acc >> 32);
}

// MAC.L [Rm+],[Rn+] after its two reads. With S set the accumulator counts
// as a signed 48-bit value and the sum saturates at 48 bits.
inline void op_mac_l(Context& ctx, u32 a, u32 b) {
    const s64 p = static_cast<s64>(static_cast<s32>(a)) * static_cast<s64>(static_cast<s32>(b));
    u64 acc = (static_cast<u64>(ctx.mach) << 32) | ctx.macl;
    u64 s;
    if (ctx.sr & SR_S) {
        // Sign-extend from bit 47 (shift through the unsigned form to stay defined).
        const s64 acc48 = static_cast<s64>(acc << 16) >> 16;
        constexpr s64 kMax = 0x00007FFFFFFFFFFFll;
        constexpr s64 kMin = -0x0000800000000000ll;
        // Both operands lie well inside 2^63, so the sum cannot overflow.
        s64 sum = acc48 + p;
        if (sum > kMax) sum = kMax;
        if (sum < kMin) sum = kMin;
        s = static_cast<u64>(sum);
    } else {
        s = acc + static_cast<u64>(p);
    }
    ctx.macl = static_cast<u32>(s);
    ctx.mach = static_cast<u32>(s >> 32);
}

// TRAPA #imm: the caller has stored pc = the next instruction's address.
// Hands the trap to the installed hooks; without a System there is nobody
// to take it, which is an error rather than a silent no-op.
void op_trapa(Context& ctx, Memory& mem, u32 imm);

}  // namespace quarl::sh4
