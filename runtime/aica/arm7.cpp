#include "runtime/aica/arm7.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/env/switches.h"

namespace quarl::aica {

static_assert(std::endian::native == std::endian::little, "sound RAM is read in host order");

namespace {

using namespace arm_reg;
using Handler = void (*)(Arm7&, u32);

// QUARL_ARM7_WATCH: a fetch address to trace and how many arrivals to print.
std::once_flag g_watch_once;
u32 g_watch_address = 0xFFFFFFFFu;
long long g_watch_remaining = 0;

void read_watch() {
    const char* text = env::text<env::Switch::arm7_watch>();
    if (!text) return;
    g_watch_address = static_cast<u32>(std::strtoul(text, nullptr, 0));
    const char* comma = std::strchr(text, ',');
    g_watch_remaining = comma ? std::strtoll(comma + 1, nullptr, 10) : 8;
}

constexpr bool condition_holds(u32 cond, bool n, bool z, bool c, bool v) {
    switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    case 14: return true;
    default: return false;  // NV
    }
}

// Bit (N<<3 | Z<<2 | C<<1 | V) of entry cond says whether cond passes.
constexpr std::array<u16, 16> make_condition_table() {
    std::array<u16, 16> t{};
    for (u32 cond = 0; cond < 16; ++cond) {
        for (u32 f = 0; f < 16; ++f) {
            if (condition_holds(cond, f & 8, f & 4, f & 2, f & 1)) t[cond] |= static_cast<u16>(1u << f);
        }
    }
    return t;
}
constexpr auto kConditions = make_condition_table();

inline u32 ror(u32 v, u32 n) { return std::rotr(v, static_cast<int>(n)); }

inline void set_nz(Arm7& c, u32 r) {
    c.flag_n = static_cast<u8>(r >> 31);
    c.flag_z = r == 0;
}

// A write of R15 that redirects execution.
inline void redirect(Arm7& c) {
    c.regs[15] &= ~3u;
    c.regs[kFetchPc] = c.regs[15];
    c.regs[15] += 4;
}

// ---- operand shifter ----------------------------------------------------
// Forms 0-3: LSL, LSR, ASR, ROR by immediate; 4-7: the same by register;
// 8: rotated immediate. The carry-out is only formed when kCarry.

template <u32 kForm, bool kCarry>
inline u32 shifter(Arm7& c, u32 w, u32& carry) {
    if constexpr (kForm == 8) {
        const u32 r = ((w >> 8) & 15) * 2;
        const u32 v = ror(w & 0xFF, r);
        if constexpr (kCarry) {
            if (r) carry = v >> 31;
        }
        return v;
    } else if constexpr (kForm < 4) {
        const u32 rm = c.regs[w & 15];
        const u32 n = (w >> 7) & 31;
        if constexpr (kForm == 0) {
            if (n == 0) return rm;
            if constexpr (kCarry) carry = (rm >> (32 - n)) & 1;
            return rm << n;
        } else if constexpr (kForm == 1) {
            if (n == 0) {
                if constexpr (kCarry) carry = rm >> 31;
                return 0;
            }
            if constexpr (kCarry) carry = (rm >> (n - 1)) & 1;
            return rm >> n;
        } else if constexpr (kForm == 2) {
            if (n == 0) {
                if constexpr (kCarry) carry = rm >> 31;
                return static_cast<u32>(static_cast<s32>(rm) >> 31);
            }
            if constexpr (kCarry) carry = (rm >> (n - 1)) & 1;
            return static_cast<u32>(static_cast<s32>(rm) >> n);
        } else {
            if (n == 0) {  // RRX
                const u32 v = (static_cast<u32>(c.flag_c) << 31) | (rm >> 1);
                if constexpr (kCarry) carry = rm & 1;
                return v;
            }
            if constexpr (kCarry) carry = (rm >> (n - 1)) & 1;
            return ror(rm, n);
        }
    } else {
        c.cycle_balance += 1;
        const u32 a = c.regs[(w >> 8) & 15] & 0xFF;
        c.regs[15] += 4;  // Rm and Rn read the address plus 12 from here on
        const u32 rm = c.regs[w & 15];
        if (a == 0) return rm;
        if constexpr (kForm == 4) {
            if (a < 32) {
                if constexpr (kCarry) carry = (rm >> (32 - a)) & 1;
                return rm << a;
            }
            if constexpr (kCarry) carry = a == 32 ? (rm & 1) : 0;
            return 0;
        } else if constexpr (kForm == 5) {
            if (a < 32) {
                if constexpr (kCarry) carry = (rm >> (a - 1)) & 1;
                return rm >> a;
            }
            if constexpr (kCarry) carry = a == 32 ? (rm >> 31) : 0;
            return 0;
        } else if constexpr (kForm == 6) {
            if (a < 32) {
                if constexpr (kCarry) carry = (rm >> (a - 1)) & 1;
                return static_cast<u32>(static_cast<s32>(rm) >> a);
            }
            if constexpr (kCarry) carry = rm >> 31;
            return static_cast<u32>(static_cast<s32>(rm) >> 31);
        } else {
            const u32 k = a & 31;
            if (k == 0) {
                if constexpr (kCarry) carry = rm >> 31;
                return rm;
            }
            if constexpr (kCarry) carry = (rm >> (k - 1)) & 1;
            return ror(rm, k);
        }
    }
}

// ---- data processing ----------------------------------------------------

inline u32 add_with(u32 a, u32 b, u32 cin, u32& cf, u32& vf) {
    const u64 s = static_cast<u64>(a) + b + cin;
    const u32 r = static_cast<u32>(s);
    cf = static_cast<u32>(s >> 32);
    vf = (~(a ^ b) & (a ^ r)) >> 31;
    return r;
}

// a - b - (1 - cin); C is the inverted borrow.
inline u32 sub_with(u32 a, u32 b, u32 cin, u32& cf, u32& vf) {
    const u64 s = static_cast<u64>(a) + static_cast<u32>(~b) + cin;
    const u32 r = static_cast<u32>(s);
    cf = static_cast<u32>(s >> 32);
    vf = ((a ^ b) & (a ^ r)) >> 31;
    return r;
}

// The same without a carry in, in the forms the host's flags give directly.
inline u32 add_flags(u32 a, u32 b, u32& cf, u32& vf) {
    u32 r;
    s32 signed_r;
    cf = __builtin_add_overflow(a, b, &r);
    vf = __builtin_add_overflow(static_cast<s32>(a), static_cast<s32>(b), &signed_r);
    return r;
}

inline u32 sub_flags(u32 a, u32 b, u32& cf, u32& vf) {
    u32 r;
    s32 signed_r;
    cf = !__builtin_sub_overflow(a, b, &r);
    vf = __builtin_sub_overflow(static_cast<s32>(a), static_cast<s32>(b), &signed_r);
    return r;
}

// An addition or subtraction (a - b) that sets N, Z, C and V: on x86-64
// from the host's own flags of the one instruction (C as no borrow for the
// subtraction), which costs a third of forming each flag apart.
template <bool kAdd>
inline u32 setting_flags(Arm7& c, u32 a, u32 b) {
#if defined(__x86_64__) && defined(__GNUC__)
    if constexpr (kAdd) {
        asm("addl %[b], %[a]\n\tsets %[n]\n\tsete %[z]\n\tsetc %[c]\n\tseto %[v]"
            : [a] "+r"(a), [n] "=m"(c.flag_n), [z] "=m"(c.flag_z), [c] "=m"(c.flag_c), [v] "=m"(c.flag_v)
            : [b] "r"(b)
            : "cc");
    } else {
        asm("subl %[b], %[a]\n\tsets %[n]\n\tsete %[z]\n\tsetae %[c]\n\tseto %[v]"
            : [a] "+r"(a), [n] "=m"(c.flag_n), [z] "=m"(c.flag_z), [c] "=m"(c.flag_c), [v] "=m"(c.flag_v)
            : [b] "r"(b)
            : "cc");
    }
    return a;
#else
    u32 cf, vf;
    const u32 r = kAdd ? add_flags(a, b, cf, vf) : sub_flags(a, b, cf, vf);
    set_nz(c, r);
    c.flag_c = static_cast<u8>(cf);
    c.flag_v = static_cast<u8>(vf);
    return r;
#endif
}

template <u32 kOp, bool kS, u32 kForm>
[[gnu::always_inline]] inline void data_processing(Arm7& c, u32 w) {
    constexpr bool kLogical = kOp <= 1 || kOp == 8 || kOp == 9 || kOp >= 12;
    constexpr bool kTest = kOp >= 8 && kOp <= 11;
    constexpr bool kUsesRn = kOp != 13 && kOp != 15;
    u32 carry = c.flag_c;
    const u32 op2 = shifter < kForm, kLogical && kS > (c, w, carry);
    const u32 rn = kUsesRn ? c.regs[(w >> 16) & 15] : 0;
    const u32 rd = (w >> 12) & 15;
    // SUBS, RSBS, ADDS, CMP and CMN set the flags together with the result,
    // unless the result goes to R15, where the flags are not set.
    constexpr bool kTogether = kS && (kOp == 2 || kOp == 3 || kOp == 4 || kOp == 10 || kOp == 11);
    if constexpr (kTogether && !kTest) {
        if (rd != 15) [[likely]] {
            if constexpr (kOp == 4)
                c.regs[rd] = setting_flags<true>(c, rn, op2);
            else if constexpr (kOp == 3)
                c.regs[rd] = setting_flags<false>(c, op2, rn);
            else
                c.regs[rd] = setting_flags<false>(c, rn, op2);
            return;
        }
    }
    u32 r = 0, cf = 0, vf = 0;
    if constexpr (kTogether && kTest) {
        r = setting_flags<kOp == 11>(c, rn, op2);
    } else if constexpr (kOp == 0 || kOp == 8)
        r = rn & op2;
    else if constexpr (kOp == 1 || kOp == 9)
        r = rn ^ op2;
    else if constexpr (kOp == 2 || kOp == 10)
        r = sub_flags(rn, op2, cf, vf);
    else if constexpr (kOp == 3)
        r = sub_flags(op2, rn, cf, vf);
    else if constexpr (kOp == 4 || kOp == 11)
        r = add_flags(rn, op2, cf, vf);
    else if constexpr (kOp == 5)
        r = add_with(rn, op2, c.flag_c, cf, vf);
    else if constexpr (kOp == 6)
        r = sub_with(rn, op2, c.flag_c, cf, vf);
    else if constexpr (kOp == 7)
        r = sub_with(op2, rn, c.flag_c, cf, vf);
    else if constexpr (kOp == 12)
        r = rn | op2;
    else if constexpr (kOp == 13)
        r = op2;
    else if constexpr (kOp == 14)
        r = rn & ~op2;
    else
        r = ~op2;

    auto set_flags = [&] {
        set_nz(c, r);
        if constexpr (kLogical) {
            c.flag_c = static_cast<u8>(carry);
        } else {
            c.flag_c = static_cast<u8>(cf);
            c.flag_v = static_cast<u8>(vf);
        }
    };

    if constexpr (kTest) {
        if constexpr (!kTogether) set_flags();
        if (rd == 15) [[unlikely]] {
            // Restarts the stream at R15 as it stands: the next word is skipped.
            c.cycle_balance += 1;
            c.switch_mode(c.regs[kSpsr] & 0x1F, false);
            redirect(c);
        }
        return;
    } else {
        if (rd != 15) [[likely]] {
            c.regs[rd] = r;
            if constexpr (kS) set_flags();
            return;
        }
        c.regs[15] = r;
        if constexpr (kS) {
            c.cycle_balance += 1;
            c.switch_mode(c.regs[kSpsr] & 0x1F, false);
        }
        redirect(c);
    }
}

// ---- multiply and swap --------------------------------------------------

// The multiplier's early-termination bytes: 1 up to 0xFF, 2 up to 0xFFFF, 3
// up to 0xFFFFFF, else 4. Without branches: the MLA in a driver's delay loop
// takes these every pass.
inline s32 multiplier_bytes(u32 x) { return static_cast<s32>((std::bit_width(x | 0xFFu) + 7) / 8); }

inline u32 signed_rule(u32 x) { return x ^ static_cast<u32>(static_cast<s32>(x) >> 31); }

template <bool kAccumulate, bool kS>
[[gnu::always_inline]] inline void multiply(Arm7& c, u32 w) {
    const u32 rm = c.regs[w & 15];
    const u32 rs = c.regs[(w >> 8) & 15];
    const u32 rn = c.regs[(w >> 12) & 15];
    u32 p = rm * rs;
    if constexpr (kAccumulate) p += rn;
    c.regs[(w >> 16) & 15] = p;
    if constexpr (kS) set_nz(c, p);
    c.cycle_balance += (kAccumulate ? 2 : 1) + multiplier_bytes(signed_rule(rs));
}

template <bool kSigned, bool kAccumulate, bool kS>
[[gnu::always_inline]] inline void multiply_long(Arm7& c, u32 w) {
    const u32 rm = c.regs[w & 15];
    const u32 rs = c.regs[(w >> 8) & 15];
    const u32 lo_reg = (w >> 12) & 15, hi_reg = (w >> 16) & 15;
    u64 r;
    if constexpr (kSigned) {
        r = static_cast<u64>(static_cast<s64>(static_cast<s32>(rm)) * static_cast<s64>(static_cast<s32>(rs)));
    } else {
        r = static_cast<u64>(rm) * rs;
    }
    if constexpr (kAccumulate) {
        r += (static_cast<u64>(c.regs[hi_reg]) << 32) | c.regs[lo_reg];
    }
    c.regs[lo_reg] = static_cast<u32>(r);
    c.regs[hi_reg] = static_cast<u32>(r >> 32);
    if constexpr (kS) {
        c.flag_n = static_cast<u8>(r >> 63);
        c.flag_z = r == 0;
    }
    c.cycle_balance += (kAccumulate ? 2 : 1) + multiplier_bytes(kSigned ? signed_rule(rs) : rs);
}

template <bool kByte>
[[gnu::always_inline]] inline void swap(Arm7& c, u32 w) {
    const u32 a = c.regs[(w >> 16) & 15];
    const u32 v = c.regs[w & 15];
    u32 t;
    if constexpr (kByte) {
        t = c.read8(a);
        c.write8(a, v & 0xFF);
    } else {
        t = c.read32(a);
        c.write32(a, v);
    }
    c.regs[(w >> 12) & 15] = t;
}

// ---- status-register transfer -------------------------------------------

template <bool kSpsrSel>
[[gnu::always_inline]] inline void move_from_status(Arm7& c, u32 w) {
    if constexpr (kSpsrSel) {
        c.regs[(w >> 12) & 15] = c.regs[kSpsr];
    } else {
        c.pack_cpsr();
        c.regs[(w >> 12) & 15] = c.regs[kCpsr];
    }
}

inline u32 byte_mask(u32 fields) {
    u32 m = 0;
    if (fields & 1) m |= 0x000000FFu;
    if (fields & 2) m |= 0x0000FF00u;
    if (fields & 4) m |= 0x00FF0000u;
    if (fields & 8) m |= 0xFF000000u;
    return m;
}

template <bool kSpsrSel, bool kImmediate>
[[gnu::always_inline]] inline void move_to_status(Arm7& c, u32 w) {
    const u32 operand = kImmediate ? ror(w & 0xFF, ((w >> 8) & 15) * 2) : c.regs[w & 15];
    const u32 fields = (w >> 16) & 15;
    const s32 m = static_cast<s32>(c.mode);
    if constexpr (kSpsrSel) {
        if (m <= 0x10 || m >= 0x1F) return;
        const u32 mask = byte_mask(fields);
        c.regs[kSpsr] = (c.regs[kSpsr] & ~mask) | (operand & mask);
    } else {
        c.pack_cpsr();
        u32 v = c.regs[kCpsr];
        u32 mask = (fields & 8) ? 0xFF000000u : 0;
        if (m > 0x10) mask |= byte_mask(fields & 7);
        v = (v & ~mask) | (operand & mask);
        v |= 0x10;
        c.switch_mode(v & 0x1F, false);
        c.regs[kCpsr] = v;
        c.unpack_cpsr();
    }
}

// ---- single data transfer -----------------------------------------------

// Register offset by shift type (0 LSL, 1 LSR, 2 ASR, 3 ROR); no carry-out.
template <u32 kType>
inline u32 offset_register(const Arm7& c, u32 w) {
    const u32 rm = c.regs[w & 15];
    const u32 n = (w >> 7) & 31;
    if constexpr (kType == 0) {
        return rm << n;
    } else if constexpr (kType == 1) {
        return n ? rm >> n : 0;
    } else if constexpr (kType == 2) {
        return static_cast<u32>(static_cast<s32>(rm) >> (n ? n : 31));
    } else {
        return n ? ror(rm, n) : ((static_cast<u32>(c.flag_c) << 31) | (rm >> 1));
    }
}

// kForm 0-3: register offset with that shift type; 4: 12-bit immediate.
// kWriteBack: post-indexed, or pre-indexed with W. kNoBranch: a word load
// into R15 that leaves the loaded word in R15 without redirecting (LDRT with
// an immediate offset).
struct TransferAddress {
    u32 address, updated;
};

template <bool kPre, bool kUp, u32 kForm>
[[gnu::always_inline]] inline TransferAddress transfer_address(const Arm7& c, u32 w) {
    u32 offset;
    if constexpr (kForm == 4)
        offset = w & 0xFFF;
    else
        offset = offset_register<kForm>(c, w);
    const u32 base = c.regs[(w >> 16) & 15];
    const u32 updated = kUp ? base + offset : base - offset;
    return {kPre ? updated : base, updated};
}

// Whether the single transfer in w reaches the register window.
template <bool kPre, bool kUp, u32 kForm>
[[gnu::always_inline]] inline bool transfer_reaches_window(const Arm7& c, u32 w) {
    return (transfer_address<kPre, kUp, kForm>(c, w).address & 0x800000) != 0;
}

template <bool kPre, bool kUp, bool kByte, bool kWriteBack, bool kLoad, u32 kForm, bool kNoBranch>
[[gnu::always_inline]] inline void single_transfer(Arm7& c, u32 w) {
    const u32 rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    const auto [address, updated] = transfer_address<kPre, kUp, kForm>(c, w);
    if constexpr (kLoad) {
        c.regs[rd] = kByte ? c.read8(address) : c.read32(address);
        if (kWriteBack && rn != rd) c.regs[rn] = updated;
        c.cycle_balance += 4;
        if constexpr (!kByte && !kNoBranch) {
            if (rd == 15) [[unlikely]] {
                c.cycle_balance += 2;
                redirect(c);
            }
        }
    } else {
        u32 value;
        if constexpr (kPre && kWriteBack) {
            c.regs[rn] = updated;  // Rd = Rn stores the new base
            value = c.regs[rd];
        } else {
            value = c.regs[rd];
        }
        if constexpr (kByte)
            c.write8(address, value & 0xFF);
        else
            c.write32(address, value);
        if constexpr (!kPre) c.regs[rn] = updated;
        c.cycle_balance += 3;
    }
}

template <bool kPre, bool kUp, bool kImmediate, bool kWriteBack, bool kHalf>
[[gnu::always_inline]] inline void signed_load(Arm7& c, u32 w) {
    const u32 rn = (w >> 16) & 15, rd = (w >> 12) & 15;
    const u32 offset = kImmediate ? (((w >> 4) & 0xF0) | (w & 0xF)) : c.regs[w & 15];
    const u32 base = c.regs[rn];
    const u32 updated = kUp ? base + offset : base - offset;
    const u32 address = kPre ? updated : base;
    c.cycle_balance += 4;
    u32 v;
    if constexpr (kHalf)
        v = static_cast<u32>(static_cast<s32>(static_cast<s16>(c.read16(address))));
    else
        v = static_cast<u32>(static_cast<s32>(static_cast<s8>(c.read8(address))));
    c.regs[rd] = v;
    if (kWriteBack && rn != rd) c.regs[rn] = updated;
}

// ---- block data transfer ------------------------------------------------

// The user-mode view of register i for the ^ forms.
inline u32& user_register(Arm7& c, u32 i) {
    if (i >= 8 && i <= 12 && c.mode == arm_mode::kFiq) return c.regs[kFiqExchange + i - 8];
    if (i >= 13 && i <= 14 && c.mode != arm_mode::kUsr && c.mode != arm_mode::kSys) {
        return c.regs[kUsrBank + i - 13];
    }
    return c.regs[i];
}

template <bool kPre, bool kUp, bool kUser, bool kWriteBack, bool kLoad>
[[gnu::always_inline]] inline void block_transfer(Arm7& c, u32 w) {
    const u32 rn = (w >> 16) & 15;
    const u32 list = w & 0xFFFF;
    const u32 n = static_cast<u32>(std::popcount(list));
    const u32 b = c.regs[rn];
    u32 new_base, address;
    if constexpr (kUp) {
        new_base = b + 4 * n;
        address = kPre ? b + 4 : b;
    } else {
        new_base = b - 4 * n;
        address = kPre ? new_base : new_base + 4;
    }
    address &= ~3u;
    c.cycle_balance += 2;

    if constexpr (!kLoad) {
        u32 rest = list;
        bool first = true;
        while (rest) {
            const u32 i = static_cast<u32>(std::countr_zero(rest));
            rest &= rest - 1;
            u32 value;
            if (i == 15)
                value = c.regs[15] + 4;
            else if constexpr (kUser)
                value = user_register(c, i);
            else
                value = c.regs[i];
            c.write32(address, value);
            address += 4;
            c.cycle_balance += 2;
            if (kWriteBack && first) c.regs[rn] = new_base;
            first = false;
        }
        return;
    } else {
        const bool has_pc = list & 0x8000;
        const bool user_bank = kUser && !has_pc;
        u32 rest = list & 0x7FFF;
        while (rest) {
            const u32 i = static_cast<u32>(std::countr_zero(rest));
            rest &= rest - 1;
            const u32 value = c.read32(address);
            if (user_bank)
                user_register(c, i) = value;
            else
                c.regs[i] = value;
            address += 4;
            c.cycle_balance += 2;
        }
        u32 pc_value = 0;
        if (has_pc) {
            pc_value = c.read32(address);
            c.regs[15] = pc_value;
            c.cycle_balance += 3;
        }
        if (kWriteBack && !((list >> rn) & 1)) c.regs[rn] = new_base;
        if (has_pc) {
            if (kUser) c.switch_mode(c.regs[kSpsr] & 0x1F, false);
            c.regs[15] = pc_value;
            redirect(c);
        }
    }
}

// ---- branches, software interrupt, undefined ----------------------------

template <bool kLink>
[[gnu::always_inline]] inline void branch(Arm7& c, u32 w) {
    c.cycle_balance += 3;
    const u32 offset = static_cast<u32>(static_cast<s32>(w << 8) >> 6);
    if constexpr (kLink) c.regs[14] = c.regs[15] - 4;
    c.regs[15] += offset;
    c.regs[kFetchPc] = c.regs[15];
}

void software_interrupt(Arm7& c, u32) {
    c.cycle_balance += 3;
    c.enter_swi();
}

void undefined(Arm7& c, u32) { c.enter_undefined(); }

// ---- the decode table ---------------------------------------------------

// How far a case's effects reach. Only the bus and mode switches can stop the
// core or make a FIQ pending; data processing with S switches modes when Rd
// is R15 (the exception return).
enum class Reach { core, core_or_return, outside };

using WindowTest = bool (*)(const Arm7&, u32);

struct Case {
    Handler handler;
    Reach reach;
    // Bits 15:12 name the destination register, and R15 there takes paths
    // of its own (a redirect, the exception return).
    bool rd_paths = false;
    // For the single transfers: whether the word's access reaches the
    // register window, tested before the case runs.
    WindowTest window = nullptr;
};

template <u32 kIndex>
constexpr Case select() {
    constexpr u32 cls = kIndex >> 4, lo = kIndex & 15;
    if constexpr (cls < 0x20) {
        constexpr bool kStatusClass = cls >= 0x10 && cls <= 0x17 && (cls & 1) == 0;
        if constexpr ((lo & 1) == 0 || (lo & 9) == 1) {
            if constexpr (kStatusClass) {
                if constexpr (lo != 0)
                    return {&undefined, Reach::outside};
                else if constexpr (cls == 0x10)
                    return {&move_from_status<false>, Reach::core};
                else if constexpr (cls == 0x14)
                    return {&move_from_status<true>, Reach::core};
                else if constexpr (cls == 0x12)
                    return {&move_to_status<false, false>, Reach::outside};
                else
                    return {&move_to_status<true, false>, Reach::outside};
            } else {
                constexpr u32 form = (lo & 1) ? 4 + ((lo >> 1) & 3) : ((lo >> 1) & 3);
                return {&data_processing<(cls >> 1) & 15, (cls & 1) != 0, form>,
                        (cls & 1) != 0 ? Reach::core_or_return : Reach::core, true};
            }
        } else if constexpr (lo == 9) {
            if constexpr (cls <= 0x03)
                return {&multiply<(cls & 2) != 0, (cls & 1) != 0>, Reach::core};
            else if constexpr (cls >= 0x08 && cls <= 0x0F)
                return {&multiply_long<(cls & 4) != 0, (cls & 2) != 0, (cls & 1) != 0>, Reach::core};
            else if constexpr (cls == 0x10)
                return {&swap<false>, Reach::outside};
            else if constexpr (cls == 0x14)
                return {&swap<true>, Reach::outside};
            else
                return {&undefined, Reach::outside};
        } else if constexpr (lo == 11) {
            return {&undefined, Reach::outside};  // unsigned halfword transfers
        } else {
            if constexpr ((cls & 1) == 0) {
                return {&undefined, Reach::outside};
            } else {
                constexpr bool pre = (cls >> 4) & 1;
                constexpr bool write_back = !pre || ((cls >> 1) & 1);
                return {&signed_load<pre, ((cls >> 3) & 1) != 0, ((cls >> 2) & 1) != 0, write_back, lo == 15>,
                        Reach::outside};
            }
        }
    } else if constexpr (cls < 0x40) {
        if constexpr (cls == 0x30 || cls == 0x34)
            return {&undefined, Reach::outside};
        else if constexpr (cls == 0x32)
            return {&move_to_status<false, true>, Reach::outside};
        else if constexpr (cls == 0x36)
            return {&move_to_status<true, true>, Reach::outside};
        else
            return {&data_processing<(cls >> 1) & 15, (cls & 1) != 0, 8>,
                    (cls & 1) != 0 ? Reach::core_or_return : Reach::core, true};
    } else if constexpr (cls < 0x80) {
        constexpr bool reg_offset = cls >= 0x60;
        if constexpr (reg_offset && (lo & 1)) {
            return {&undefined, Reach::outside};
        } else {
            constexpr bool pre = (cls >> 4) & 1;
            constexpr bool w_bit = (cls >> 1) & 1;
            constexpr bool byte = (cls >> 2) & 1;
            constexpr bool load = cls & 1;
            constexpr u32 form = reg_offset ? ((lo >> 1) & 3) : 4;
            constexpr bool no_branch = !pre && w_bit && load && !byte && !reg_offset;
            constexpr bool up = (cls >> 3) & 1, write_back = !pre || w_bit;
            return {&single_transfer<pre, up, byte, write_back, load, form, no_branch>, Reach::outside, true,
                    &transfer_reaches_window<pre, up, form>};
        }
    } else if constexpr (cls < 0xA0) {
        return {&block_transfer<((cls >> 4) & 1) != 0, ((cls >> 3) & 1) != 0, ((cls >> 2) & 1) != 0,
                                ((cls >> 1) & 1) != 0, (cls & 1) != 0>,
                Reach::outside};
    } else if constexpr (cls < 0xB0) {
        return {&branch<false>, Reach::core};
    } else if constexpr (cls < 0xC0) {
        return {&branch<true>, Reach::core};
    } else if constexpr (cls < 0xF0) {
        return {&undefined, Reach::outside};  // no coprocessor
    } else {
        return {&software_interrupt, Reach::outside};
    }
}

template <std::size_t... I>
constexpr std::array<Case, 4096> make_decode_table(std::index_sequence<I...>) {
    return {select<static_cast<u32>(I)>()...};
}
constexpr std::array<Case, 4096> kDecode = make_decode_table(std::make_index_sequence<4096>{});

constexpr u32 decode_index(u32 word) { return ((word >> 16) & 0xFF0) | ((word >> 4) & 0xF); }

// The flags are read byte by byte, as they are stored: one wider read of
// the bytes just stored apart waits until the stores reach the cache.
inline bool condition_passes(const Arm7& c, u32 cond) {
    const u32 flags = ((static_cast<u32>(c.flag_n) << 3) | (static_cast<u32>(c.flag_z) << 2) |
                       (static_cast<u32>(c.flag_c) << 1) | c.flag_v) &
                      15;
    return (kConditions[cond] >> flags) & 1;
}

// ---- the decoded-instruction cache ----------------------------------------
// run executes through a cache of decoded words: each word's entry holds a
// routine made for its decode index and condition (the branches for each
// condition), which executes the case and then starts the next instruction
// itself, so that every routine ends in an indirect jump of its own instead
// of all sharing one. The chain returns to the run loop whenever the loop has
// work: the slice is spent, the core stopped, or a FIQ is pending; only the
// cases that reach the bus or switch modes can cause the last two, so only
// they test for them. An entry is used only while sound RAM still holds its
// word, so writes need no notice and a restore needs no rebuild.

// Entries are 16 bytes, so the entry of a word lies at four times its offset.
static_assert(sizeof(DecodedOp) == 16);
constexpr u32 kDecodedEntries = 0x80000;

inline DecodedOp& decoded_at(Arm7& c, u32 offset) {
    return *reinterpret_cast<DecodedOp*>(reinterpret_cast<u8*>(c.decoded.get()) + 4 * static_cast<std::size_t>(offset));
}

void decode_into(DecodedOp& op, u32 word);

// Out of line, so that the routines need no stack frame for the call.
[[gnu::noinline]] void decode_and_start(Arm7& c, DecodedOp& op, u32 pc, u32 word, s32 balance, u64 count) {
    decode_into(op, word);
    op.execute(c, word, pc, balance, count);
}

// Starts the instruction at pc through the cache.
[[gnu::always_inline]] inline void start_at(Arm7& c, u32 pc, s32 balance, u64 count) {
    const u32 offset = pc & 0x1FFFFC;
    u32 word;
    std::memcpy(&word, c.ram_base + offset, 4);
    DecodedOp& op = decoded_at(c, offset);
    if (op.key != DecodedOp::key_of(word)) [[unlikely]] {
        decode_and_start(c, op, pc, word, balance, count);
        return;
    }
    op.execute(c, word, pc, balance, count);
}

// Each routine stores what the instruction's case and the run loop may read
// (R15, the fetch address, the balance and the count) before the case runs,
// and takes the balance and the next address back from the core afterwards:
// where the case changes neither, the compiler keeps them in registers, so
// that no chain of instructions waits on a store and a load per word.
// The routines whose case stays inside the core and cannot redirect (kLean)
// store only R15 and leave the rest to the end of the chain, the first place
// it is read again; their case's cycles are what it adds to the balance as
// the core holds it, whatever that holds.
template <bool kLean>
[[gnu::always_inline]] inline void enter_instruction(Arm7& c, u32 pc, s32 balance, u64 count) {
    c.regs[15] = pc + 8;
    if constexpr (!kLean) {
        c.cycle_balance = balance + 6;
        c.instruction_count = count + 1;
        c.regs[kFetchPc] = pc + 4;
    }
}

// `balance` is the balance after the instruction. kSequential: the case
// cannot change the fetch address, so the next word is the one after this.
template <bool kMayStop, bool kSequential, bool kLean>
[[gnu::always_inline]] inline void continue_chain(Arm7& c, u32 pc, s32 balance, u64 count) {
    const u32 next = kSequential ? pc + 4 : c.regs[kFetchPc];
    if (balance >= 0) {
        if constexpr (kLean) {
            c.cycle_balance = balance;
            c.instruction_count = count + 1;
            c.regs[kFetchPc] = next;
        }
        return;
    }
    if (kMayStop && (!c.running || c.regs[kFiqPending])) return;
    start_at(c, next, balance, count + 1);
}

// A single transfer that reaches the register window runs through the case's
// own copy, so that the routines' path for sound RAM makes no call, needs no
// registers saved and, reaching nothing outside the core, no stop tests.
[[gnu::noinline]] void transfer_through_window(Arm7& c, u32 word, u32 pc, s32 balance, u64 count) {
    c.cycle_balance = balance + 6;
    c.instruction_count = count + 1;
    c.regs[kFetchPc] = pc + 4;
    const u32 cond = word >> 28;
    if (cond == 14 || condition_passes(c, cond)) kDecode[decode_index(word)].handler(c, word);
    continue_chain<true, false, false>(c, 0, c.cycle_balance, count);
}

// Routines for the cases with rd_paths come in two kinds, for Rd = R15 and
// for any other Rd, which the compiler may then take as given.
enum class Rd { any, not_pc, pc };

// kCond: 14 executes always, 16 tests the condition in the word, any other
// value tests that condition.
template <Handler kHandler, Reach kReach, u32 kCond, Rd kRd, WindowTest kWindow>
[[gnu::no_icf]] void run_decoded(Arm7& c, u32 word, u32 pc, s32 balance, u64 count) {
    if constexpr (kRd == Rd::not_pc) {
        if (((word >> 12) & 15) == 15) __builtin_unreachable();
    }
    // Data processing with S and Rd = R15 is an exception return; a single
    // transfer reaches outside only through the window.
    constexpr Reach kPathReach = kWindow != nullptr ? Reach::core : kReach;
    constexpr bool kMayStop =
        kPathReach == Reach::outside || (kPathReach == Reach::core_or_return && kRd != Rd::not_pc);
    // Only a destination of R15 redirects the cases with rd_paths.
    constexpr bool kSequential = kRd == Rd::not_pc;
    constexpr bool kLean = !kMayStop && kSequential;
    enter_instruction<kLean>(c, pc, balance, count);
    if constexpr (kWindow != nullptr) {
        if (kWindow(c, word)) [[unlikely]] {
            transfer_through_window(c, word, pc, balance, count);
            return;
        }
    }
    // Unsigned, as the balance the core holds may be any value here.
    const u32 before = static_cast<u32>(c.cycle_balance);
    if constexpr (kCond == 16) {
        if (condition_passes(c, word >> 28)) kHandler(c, word);
    } else if constexpr (kCond != 14) {
        if (condition_holds(kCond, c.flag_n, c.flag_z, c.flag_c, c.flag_v)) kHandler(c, word);
    } else {
        kHandler(c, word);
    }
    const s32 after =
        kLean ? static_cast<s32>(static_cast<u32>(balance) + 6 + (static_cast<u32>(c.cycle_balance) - before))
              : c.cycle_balance;
    continue_chain<kMayStop, kSequential, kLean>(c, pc, after, count);
}

void skip_word(Arm7& c, u32, u32 pc, s32 balance, u64 count) {
    enter_instruction<true>(c, pc, balance, count);
    continue_chain<false, true, true>(c, pc, balance + 6, count);
}

using Routine = decltype(DecodedOp::execute);

template <u32 kCond, bool kPcDestination, std::size_t... I>
constexpr std::array<Routine, 4096> make_routine_table(std::index_sequence<I...>) {
    constexpr Rd kRdPc = kPcDestination ? Rd::pc : Rd::not_pc;
    return {&run_decoded < kDecode[I].handler, kDecode[I].reach, kCond, kDecode[I].rd_paths ? kRdPc : Rd::any,
            kDecode[I].window > ...};
}
constexpr auto kRoutinesAlways = make_routine_table<14, false>(std::make_index_sequence<4096>{});
constexpr auto kRoutinesTested = make_routine_table<16, false>(std::make_index_sequence<4096>{});
constexpr auto kRoutinesPcDestination = make_routine_table<16, true>(std::make_index_sequence<4096>{});

template <bool kLink, std::size_t... I>
constexpr std::array<Routine, 16> make_branch_routines(std::index_sequence<I...>) {
    return {&run_decoded<&branch<kLink>, Reach::core, static_cast<u32>(I), Rd::any, nullptr>...};
}
constexpr auto kBranchRoutines = make_branch_routines<false>(std::make_index_sequence<16>{});
constexpr auto kBranchLinkRoutines = make_branch_routines<true>(std::make_index_sequence<16>{});

void decode_into(DecodedOp& op, u32 word) {
    op.key = DecodedOp::key_of(word);
    const u32 cond = word >> 28;
    const u32 index = decode_index(word);
    const Case& decoded = kDecode[index];
    if (cond == 15)
        op.execute = &skip_word;
    else if (decoded.handler == &branch<false>)
        op.execute = kBranchRoutines[cond];
    else if (decoded.handler == &branch<true>)
        op.execute = kBranchLinkRoutines[cond];
    else if (decoded.rd_paths && ((word >> 12) & 15) == 15)
        op.execute = kRoutinesPcDestination[index];
    else if (cond == 14)
        op.execute = kRoutinesAlways[index];
    else
        op.execute = kRoutinesTested[index];
}

}  // namespace

// ---- construction, reset, run control ------------------------------------

Arm7::Arm7(ArmBus* bus) : bus(bus) {}

void Arm7::reset() {
    ram_base = bus->sound_ram();
    running = 0;
    interrupt_line = interrupt_latched = 0;
    interrupt_level = latched_level = ack_word = 0;
    std::memset(regs, 0, sizeof regs);
    regs[13] = 0x03007F00u;
    regs[kIrqBank] = 0x03007FA0u;
    regs[kSvcBank] = 0x03007FE0u;
    regs[kCpsr] = 0x53;
    regs[15] = 4;
    mode = arm_mode::kSvc;
    cycle_balance = 0;
    flag_n = flag_z = flag_c = flag_v = 0;
    irq_enabled = 1;
    fiq_enabled = 0;
}

void Arm7::set_running(bool run) {
    if (!running && run) {
        reset();
        running = 1;
    } else {
        running = run ? 1 : 0;
    }
}

inline void Arm7::execute() {
    const u32 word = fetch32(regs[kFetchPc]);
    regs[kFetchPc] += 4;
    cycle_balance += 6;
    const u32 cond = word >> 28;
    if (cond != 14 && !condition_passes(*this, cond)) return;
    kDecode[decode_index(word)].handler(*this, word);
}

void Arm7::step() { execute(); }

void Arm7::run(s32 slice) {
    if (!running) return;
    std::call_once(g_watch_once, read_watch);
    // Widened so that no restored balance can overflow the subtraction.
    const s64 balance = static_cast<s64>(cycle_balance) - slice;
    cycle_balance = balance < INT32_MIN ? INT32_MIN : static_cast<s32>(balance);
    if (cycle_balance >= 0) return;
    // The watch test stays out of the loop while nothing is left to print.
    if (g_watch_remaining > 0) [[unlikely]]
        run_traced();
    else
        run_decoded();
}

void Arm7::run_traced() {
    for (;;) {
        if (!running) break;
        if (regs[kFiqPending]) enter_fiq();
        if (regs[kFetchPc] == g_watch_address && g_watch_remaining > 0) {
            --g_watch_remaining;
            char line[320];
            int len = std::snprintf(line, sizeof line, "arm7 @%08x:", g_watch_address);
            for (int r = 0; r < 15; ++r) {
                len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), " r%d=%08x", r, regs[r]);
            }
            std::snprintf(line + len, sizeof line - static_cast<size_t>(len), " mode=%02x\n", mode);
            std::fputs(line, stderr);
        }
        ++instruction_count;
        regs[15] = regs[kFetchPc] + 8;
        execute();
        if (cycle_balance >= 0) break;
    }
}

void Arm7::run_decoded() {
    if (!decoded) {
        void* entries = std::calloc(kDecodedEntries, sizeof(DecodedOp));
        if (!entries) throw std::bad_alloc();
        decoded.reset(static_cast<DecodedOp*>(entries));
    }
    // A chain runs until the balance reaches zero, so a deeply negative
    // (restored) balance is paid in bounded pieces: the routines' calls
    // nest where the compiler does not turn them into jumps (without
    // optimisation).
    constexpr s32 kPiece = 1024;
    for (;;) {
        if (!running) break;
        if (regs[kFiqPending]) enter_fiq();
        const s32 rest = cycle_balance < -kPiece ? cycle_balance + kPiece : 0;
        cycle_balance -= rest;
        start_at(*this, regs[kFetchPc], cycle_balance, instruction_count);
        cycle_balance += rest;
        if (cycle_balance >= 0) break;
    }
}

// ---- interrupt input ----------------------------------------------------

void Arm7::set_interrupt(u32 pending, u32 level) {
    interrupt_line = pending != 0;
    if (pending == 0) return;
    interrupt_level = level;
    if (!interrupt_latched) {
        latched_level = interrupt_level;
        interrupt_latched = 1;
        regs[kFiqPending] = fiq_enabled ? 1 : 0;
    }
}

void Arm7::acknowledge_interrupt() {
    interrupt_latched = 0;
    if (interrupt_line) {
        latched_level = interrupt_level;
        interrupt_latched = 1;
        regs[kFiqPending] = fiq_enabled ? 1 : 0;
    } else {
        regs[kFiqPending] = 0;
    }
}

// ---- status word and modes ------------------------------------------------

void Arm7::pack_cpsr() {
    const u32 old = regs[kCpsr];
    u32 v = (static_cast<u32>(flag_n & 1) << 31) | (static_cast<u32>(flag_z & 1) << 30) |
            (static_cast<u32>(flag_c & 1) << 29) | (static_cast<u32>(flag_v & 1) << 28);
    if (!irq_enabled) v |= 0x80;
    v |= fiq_enabled ? (old & 0x40) : 0x40;
    v |= mode & 0x1F;
    regs[kCpsr] = v;
}

void Arm7::unpack_cpsr() {
    const u32 v = regs[kCpsr];
    flag_n = (v >> 31) & 1;
    flag_z = (v >> 30) & 1;
    flag_c = (v >> 29) & 1;
    flag_v = (v >> 28) & 1;
    irq_enabled = !(v & 0x80);
    fiq_enabled = !(v & 0x40);
    regs[kFiqPending] = (interrupt_latched && !(v & 0x40)) ? 1 : 0;
}

void Arm7::switch_mode(u32 new_mode, bool save_cpsr) {
    pack_cpsr();

    auto bank_out = [&](u32 slot) {
        regs[slot] = regs[13];
        regs[slot + 1] = regs[14];
        regs[slot + 2] = regs[kSpsr];
    };
    auto exchange_fiq = [&] {
        for (u32 i = 0; i < 5; ++i) std::swap(regs[8 + i], regs[kFiqExchange + i]);
    };
    switch (mode) {
    case arm_mode::kUsr:
    case arm_mode::kSys:
        regs[kUsrBank] = regs[13];
        regs[kUsrBank + 1] = regs[14];
        regs[kSpsr] = regs[kCpsr];
        break;
    case arm_mode::kFiq:
        exchange_fiq();
        bank_out(kFiqBank);
        break;
    case arm_mode::kIrq: bank_out(kIrqBank); break;
    case arm_mode::kSvc: bank_out(kSvcBank); break;
    case arm_mode::kAbt: bank_out(kAbtBank); break;
    case arm_mode::kUnd: bank_out(kUndBank); break;
    default: break;
    }

    const u32 old_cpsr = regs[kCpsr];
    const u32 old_spsr = regs[kSpsr];
    auto bank_in = [&](u32 slot) {
        regs[13] = regs[slot];
        regs[14] = regs[slot + 1];
        regs[kCpsr] = old_spsr;
        regs[kSpsr] = save_cpsr ? old_cpsr : regs[slot + 2];
    };
    switch (new_mode) {
    case arm_mode::kUsr:
    case arm_mode::kSys:
        regs[13] = regs[kUsrBank];
        regs[14] = regs[kUsrBank + 1];
        regs[kCpsr] = old_spsr;
        break;
    case arm_mode::kFiq:
        exchange_fiq();
        regs[13] = regs[kFiqBank];
        regs[14] = regs[kFiqBank + 1];
        regs[kSpsr] = save_cpsr ? old_cpsr : regs[kFiqBank + 2];
        break;
    case arm_mode::kIrq: bank_in(kIrqBank); break;
    case arm_mode::kSvc: bank_in(kSvcBank); break;
    case arm_mode::kAbt: bank_in(kAbtBank); break;
    case arm_mode::kUnd: bank_in(kUndBank); break;
    default: running = 0; break;
    }

    mode = new_mode;
    unpack_cpsr();
    pack_cpsr();
}

void Arm7::enter_fiq() {
    ++fiq_count;
    const u32 ret = regs[kFetchPc] + 4;
    switch_mode(arm_mode::kFiq, true);
    regs[14] = ret;
    irq_enabled = 0;
    fiq_enabled = 0;
    regs[kFiqPending] = 0;
    regs[kFetchPc] = 0x1C;
}

void Arm7::enter_swi() {
    ++swi_count;
    const u32 ret = regs[kFetchPc];
    switch_mode(arm_mode::kSvc, true);
    regs[14] = ret;
    irq_enabled = 0;
    regs[kFetchPc] = 0x08;
}

void Arm7::enter_undefined() {
    ++undefined_count;
    const u32 ret = regs[kFetchPc];
    switch_mode(arm_mode::kUnd, true);
    regs[14] = ret;
    irq_enabled = 0;
    regs[kFetchPc] = 0x04;
}

// ---- checkpoint ---------------------------------------------------------

ArmCheckpoint Arm7::checkpoint() const {
    ArmCheckpoint r;
    mem::StateSave io;
    state(*this, r, io);
    return r;
}

void Arm7::validate_checkpoint(const ArmCheckpoint& record) {
    if (!arm_mode::valid(record.mode)) {
        throw std::invalid_argument("ARM checkpoint processor mode mismatch");
    }
}

void Arm7::restore(const ArmCheckpoint& record) {
    mem::StateLoad io;
    state(*this, record, io);
}

}  // namespace quarl::aica
