// Inline main-RAM paths of guest memory access for translated bodies that
// keep guest registers in host locals.
//
// Each routine serves the access from the RAM pointer it is given and
// answers true, or answers false and touches nothing; the body then stores
// its registers into the Context, calls the full routine of mem_access.h
// (store queues, devices, the virtual Memory operations) and reloads them.
// The tests are exactly those of mem_access.h. The body takes the base and
// the keys from Memory after every call out, so a change of ram_fast or
// fast_writes made inside a call is seen at the next access.
#pragma once

#include <cstring>

#include "runtime/mem/memory.h"
#include "runtime/sh4/mem_access.h"
#include "runtime/types.h"

namespace quarl::sh4 {

// in_ram_window(a) && (a & RAM_OFFSET_MASK) <= last in two compares: with
// the mirror bits 24-25 masked out, the window with the bound is one range.
inline bool in_ram_bound(u32 a, u32 last) {
    return a < 0xE0000000u && (a & 0x1CFFFFFFu) - 0x0C000000u <= last;
}

// The same test in one compare, with the path's on/off state folded into
// the subtrahend, so a body tests no pointer at each access. In 64 bits,
// adding 0x20000000 carries into bit 32 exactly for P4 (0xE0000000 and up)
// and leaves bits 0-28 alone; with the mirror bits 24-25 and bits 29-31
// masked out, an address is in the window within the bound iff the masked
// value less 0x0C000000 is at most the bound, and that difference is then
// the RAM offset. A body holds one key for reads and one for writes (taken
// from Memory with the base after every call out); the key of a path that
// is off matches no address, since every masked value is below 2^33.
inline constexpr u64 RAM_KEY_ON = 0x0C000000u;
inline constexpr u64 RAM_KEY_OFF = 0x200000000ull;
inline u64 ram_read_key(const Memory& mem) { return mem.ram_fast != nullptr ? RAM_KEY_ON : RAM_KEY_OFF; }
inline u64 ram_write_key(const Memory& mem) {
    return mem.fast_writes && mem.ram_fast != nullptr ? RAM_KEY_ON : RAM_KEY_OFF;
}
// Answers the RAM offset in x when the test passes.
inline bool in_ram_key(u32 a, u64 key, u32 last, u64& x) {
    x = ((static_cast<u64>(a) + 0x20000000u) & 0x11CFFFFFFull) - key;
    return __builtin_expect(x <= last, 1);
}

// base is Memory::ram_fast whenever key is RAM_KEY_ON.
inline bool keyed_read8(const u8* base, u64 key, u32 a, u32& v) {
    u64 x;
    if (!in_ram_key(a, key, 0x00FFFFFFu, x)) return false;
    v = base[x];
    return true;
}

inline bool keyed_read16(const u8* base, u64 key, u32 a, u32& v) {
    u64 x;
    if (!in_ram_key(a, key, 0x00FFFFFEu, x)) return false;
    u16 h;
    std::memcpy(&h, base + x, sizeof h);
    v = h;
    return true;
}

inline bool keyed_read32(const u8* base, u64 key, u32 a, u32& v) {
    u64 x;
    if (!in_ram_key(a, key, 0x00FFFFFCu, x)) return false;
    std::memcpy(&v, base + x, sizeof v);
    return true;
}

inline bool keyed_write8(u8* base, u64 key, u32 a, u32 v) {
    u64 x;
    if (!in_ram_key(a, key, 0x00FFFFFFu, x)) return false;
    base[x] = static_cast<u8>(v);
    return true;
}

inline bool keyed_write16(u8* base, u64 key, u32 a, u32 v) {
    u64 x;
    if (!in_ram_key(a, key, 0x00FFFFFEu, x)) return false;
    const u16 h = static_cast<u16>(v);
    std::memcpy(base + x, &h, sizeof h);
    return true;
}

inline bool keyed_write32(u8* base, u64 key, u32 a, u32 v) {
    u64 x;
    if (!in_ram_key(a, key, 0x00FFFFFCu, x)) return false;
    std::memcpy(base + x, &v, sizeof v);
    return true;
}

inline u8* ram_write_pointer(const Memory& mem) { return mem.fast_writes ? mem.ram_fast : nullptr; }

// The pointer forms: a null pointer means the path is off.
inline u64 pointer_key(const u8* p) { return p != nullptr ? RAM_KEY_ON : RAM_KEY_OFF; }
inline bool fast_read8(const u8* rd, u32 a, u32& v) { return keyed_read8(rd, pointer_key(rd), a, v); }
inline bool fast_read16(const u8* rd, u32 a, u32& v) { return keyed_read16(rd, pointer_key(rd), a, v); }
inline bool fast_read32(const u8* rd, u32 a, u32& v) { return keyed_read32(rd, pointer_key(rd), a, v); }
inline bool fast_write8(u8* wr, u32 a, u32 v) { return keyed_write8(wr, pointer_key(wr), a, v); }
inline bool fast_write16(u8* wr, u32 a, u32 v) { return keyed_write16(wr, pointer_key(wr), a, v); }
inline bool fast_write32(u8* wr, u32 a, u32 v) { return keyed_write32(wr, pointer_key(wr), a, v); }

// The full routines under one name per width, for the slow side.
inline u32 full_read8(Memory& mem, u32 a) { return read8(mem, a); }
inline u32 full_read16(Memory& mem, u32 a) { return read16(mem, a); }
inline u32 full_read32(Memory& mem, u32 a) { return read32(mem, a); }
inline void full_write8(Memory& mem, u32 a, u32 v) { write8(mem, a, static_cast<u8>(v)); }
inline void full_write16(Memory& mem, u32 a, u32 v) { write16(mem, a, static_cast<u16>(v)); }
inline void full_write32(Memory& mem, u32 a, u32 v) { write32(mem, a, v); }

}  // namespace quarl::sh4
