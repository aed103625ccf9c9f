// The SH-4 register file that every translated function works on.
//
// A plain aggregate with a fixed field order: generated code reads and writes
// the fields directly on every guest instruction. The only behaviour attached
// to it is the few register writes that have side effects (SR, FPSCR).
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "runtime/types.h"

namespace quarl::sh4 {

inline constexpr u32 SR_MASK = 0x700083F3u;
inline constexpr u32 FPSCR_MASK = 0x003FFFFFu;

// SR bits.
inline constexpr u32 SR_T = 0x00000001u;
inline constexpr u32 SR_S = 0x00000002u;
inline constexpr u32 SR_IMASK = 0x000000F0u;
inline constexpr u32 SR_Q = 0x00000100u;
inline constexpr u32 SR_M = 0x00000200u;
inline constexpr u32 SR_FD = 0x00008000u;
inline constexpr u32 SR_BL = 0x10000000u;
inline constexpr u32 SR_RB = 0x20000000u;
inline constexpr u32 SR_MD = 0x40000000u;

// FPSCR bits.
inline constexpr u32 FPSCR_RM = 0x00000003u;
inline constexpr u32 FPSCR_DN = 0x00040000u;
inline constexpr u32 FPSCR_PR = 0x00080000u;
inline constexpr u32 FPSCR_SZ = 0x00100000u;
inline constexpr u32 FPSCR_FR = 0x00200000u;

struct Context {
    u32 r[16];      // R0-R15 of the bank SR.RB selects now
    u32 r_bank[8];  // R0-R7 of the other bank
    u32 pc;         // guest pc at the last hand-off, not per instruction
    u32 pr;
    u32 gbr;
    u32 vbr;
    u32 sr;  // masked with SR_MASK; bit 0 is not the live T
    u32 ssr;
    u32 spc;
    u32 sgr;
    u32 dbr;
    u32 mach;
    u32 macl;
    u32 fpul;         // raw bits
    u32 fpscr;        // masked with FPSCR_MASK
    u32 t;            // the live T bit, 0 or 1
    float fr[16];     // the bank FPSCR.FR selects now
    float xf[16];     // the other bank
    u64 cycles;       // the machine's clock in SH-4 cycles
    u64 cycle_limit;  // service is called when cycles >= cycle_limit
    u64 cycle_base;   // derived from cycle_limit: see set_cycle_limit
};

static_assert(std::is_standard_layout_v<Context> && std::is_trivially_copyable_v<Context>);
static_assert(offsetof(Context, r_bank) == 64);
static_assert(offsetof(Context, pc) == 96);
static_assert(offsetof(Context, t) == 148);
static_assert(offsetof(Context, fr) == 152);
static_assert(offsetof(Context, xf) == 216);
static_assert(offsetof(Context, cycles) == 280);
static_assert(offsetof(Context, cycle_limit) == 288);
static_assert(offsetof(Context, cycle_base) == 296);
static_assert(sizeof(Context) == 304);

// Translated code counts cycles relative to cycle_base, CY = cycles - base,
// so its checks are a sign test read with one load. The base is the limit,
// held at 2^63 when the limit is further (the idle limit ~0): for every
// count below 2^63 (over a thousand years of the clock), CY >= 0 exactly
// when cycles >= cycle_limit, however the count moved since the limit was
// set. The base depends on the limit only, so every write of the limit
// goes through here.
inline constexpr u64 kCycleBaseCap = u64{1} << 63;
inline void set_cycle_limit(Context& ctx, u64 limit) {
    ctx.cycle_limit = limit;
    ctx.cycle_base = limit < kCycleBaseCap ? limit : kCycleBaseCap;
}

// The same state when the bytes are: there is no padding, and a register
// holding a NaN equals itself.
inline bool operator==(const Context& a, const Context& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The architectural SR: sr with bit 0 replaced by the live T.
inline u32 get_sr(const Context& ctx) { return ((ctx.sr ^ ctx.t) & 1u) ^ ctx.sr; }

// The architectural SR write (LDC to SR, exception entry, RTE).
inline void set_sr(Context& ctx, u32 value) {
    if ((value ^ ctx.sr) & SR_RB) {
        for (int i = 0; i < 8; ++i) {
            u32 tmp = ctx.r[i];
            ctx.r[i] = ctx.r_bank[i];
            ctx.r_bank[i] = tmp;
        }
    }
    // A change of BL or IMASK forces the next cycle check so that interrupt
    // acceptance is decided again.
    if ((value ^ ctx.sr) & (SR_BL | SR_IMASK)) set_cycle_limit(ctx, 0);
    ctx.t = value & 1u;
    ctx.sr = value & SR_MASK;
}

// Sets the calling thread's floating-point environment: a non-zero low byte
// selects round toward zero (else to nearest), a non-zero high byte flushes
// denormal results and operands to zero (MXCSR FTZ and DAZ).
void apply_fpscr_host_mode(u16 flags);

// The flags argument of apply_fpscr_host_mode for an FPSCR value.
inline u16 fpscr_host_flags(u32 fpscr) {
    return static_cast<u16>(((fpscr & FPSCR_RM) != 0 ? 1u : 0u) | ((fpscr & FPSCR_DN) != 0 ? 0x100u : 0u));
}

// The architectural FPSCR write (LDS to FPSCR).
inline void set_fpscr(Context& ctx, u32 value) {
    value &= FPSCR_MASK;
    if ((value ^ ctx.fpscr) & FPSCR_FR) {
        for (int i = 0; i < 16; ++i) {
            float tmp = ctx.fr[i];
            ctx.fr[i] = ctx.xf[i];
            ctx.xf[i] = tmp;
        }
    }
    ctx.fpscr = value;
    apply_fpscr_host_mode(fpscr_host_flags(value));
}

}  // namespace quarl::sh4
