// Guest memory access as translated code makes it.
//
// Main RAM is reached inline through the three plain fields of quarl::Memory;
// everything else goes to its virtual operations, but for reads of sound RAM,
// which the out-of-line reads take through Memory::sound_fast. The address
// tests here are exact and shared by generated code and the registry's guard
// and code-copy reads, so both see guest memory the same way.
//
// Note on 64-bit order: read64/write64 below put the word at the lower guest
// address in the HIGH half (register-pair order). Memory::read64/write64 use
// the opposite convention; translated code never calls those, so never route
// these helpers through them.
#pragma once

#include <cstring>

#include "runtime/mem/memory.h"
#include "runtime/types.h"

namespace quarl::sh4 {

inline constexpr u32 RAM_OFFSET_MASK = 0x00FFFFFFu;

// Area 3 of the physical space seen through any region below P4.
inline bool in_ram_window(u32 a) { return (a & 0x1C000000u) == 0x0C000000u && a < 0xE0000000u; }

// 0xE0000000-0xE3FFFFFF.
inline bool in_sq_window(u32 a) { return (a & 0xFC000000u) == 0xE0000000u; }

// Index into Memory::sq_fast: bit 5 picks the queue, bits 2-4 the word.
inline u32 sq_word_index(u32 a) { return (a >> 2) & 15u; }

// The 8 MB of area 0 that repeats the 2 MB of sound RAM, below P4.
inline bool in_sound_window(u32 a) { return (a & 0x1F800000u) == 0x00800000u && a < 0xE0000000u; }

// Kept out of line so access sites stay small: sound RAM for the reads,
// else one virtual call each.
u16 slow_read16(Memory& mem, u32 addr);
u32 slow_read32(Memory& mem, u32 addr);
void slow_write16(Memory& mem, u32 addr, u16 value);
void slow_write32(Memory& mem, u32 addr, u32 value);

using SlowWrite32 = void (*)(Memory&, u32, u32);

inline u8 read8(Memory& mem, u32 addr) {
    if (mem.ram_fast != nullptr && in_ram_window(addr)) return mem.ram_fast[addr & RAM_OFFSET_MASK];
    return mem.read8(addr);
}

inline u16 read16(Memory& mem, u32 addr) {
    if (mem.ram_fast != nullptr && in_ram_window(addr) && (addr & RAM_OFFSET_MASK) <= 0x00FFFFFEu) {
        u16 v;
        std::memcpy(&v, mem.ram_fast + (addr & RAM_OFFSET_MASK), sizeof v);
        return v;
    }
    return slow_read16(mem, addr);
}

inline u32 read32(Memory& mem, u32 addr) {
    if (mem.ram_fast != nullptr && in_ram_window(addr) && (addr & RAM_OFFSET_MASK) <= 0x00FFFFFCu) {
        u32 v;
        std::memcpy(&v, mem.ram_fast + (addr & RAM_OFFSET_MASK), sizeof v);
        return v;
    }
    return slow_read32(mem, addr);
}

// High word from addr, then low word from addr + 4 (wrapping in 32 bits).
inline u64 read64(Memory& mem, u32 addr) {
    u64 hi = read32(mem, addr);
    u64 lo = read32(mem, addr + 4u);
    return (hi << 32) | lo;
}

inline void write8(Memory& mem, u32 addr, u8 value) {
    if (mem.fast_writes && in_ram_window(addr)) {
        mem.ram_fast[addr & RAM_OFFSET_MASK] = value;
        return;
    }
    mem.write8(addr, value);
}

inline void write16(Memory& mem, u32 addr, u16 value) {
    if (mem.fast_writes && in_ram_window(addr) && (addr & RAM_OFFSET_MASK) <= 0x00FFFFFEu) {
        std::memcpy(mem.ram_fast + (addr & RAM_OFFSET_MASK), &value, sizeof value);
        return;
    }
    slow_write16(mem, addr, value);
}

// RAM inline, then the store queues, then the given slow routine (every
// caller passes slow_write32).
inline void write32_via(Memory& mem, u32 addr, u32 value, SlowWrite32 slow) {
    if (mem.fast_writes && in_ram_window(addr) && (addr & RAM_OFFSET_MASK) <= 0x00FFFFFCu) {
        std::memcpy(mem.ram_fast + (addr & RAM_OFFSET_MASK), &value, sizeof value);
        return;
    }
    if (mem.sq_fast != nullptr && in_sq_window(addr)) {
        mem.sq_fast[sq_word_index(addr)] = value;
        return;
    }
    slow(mem, addr, value);
}

inline void write32(Memory& mem, u32 addr, u32 value) { write32_via(mem, addr, value, slow_write32); }

// High 32 bits to addr first, then the low 32 bits to addr + 4.
inline void write64(Memory& mem, u32 addr, u64 value) {
    write32(mem, addr, static_cast<u32>(value >> 32));
    write32(mem, addr + 4u, static_cast<u32>(value));
}

// Accesses at an address that is a constant in the RAM window, within the
// bound for its width: reads test only ram_fast, 8- and 16-bit writes only
// fast_writes. (A constant 32-bit write still calls write32.)
inline u8 read8_ram_const(Memory& mem, u32 addr) {
    return mem.ram_fast != nullptr ? mem.ram_fast[addr & RAM_OFFSET_MASK] : mem.read8(addr);
}
inline u16 read16_ram_const(Memory& mem, u32 addr) {
    if (mem.ram_fast == nullptr) return slow_read16(mem, addr);
    u16 v;
    std::memcpy(&v, mem.ram_fast + (addr & RAM_OFFSET_MASK), sizeof v);
    return v;
}
inline u32 read32_ram_const(Memory& mem, u32 addr) {
    if (mem.ram_fast == nullptr) return slow_read32(mem, addr);
    u32 v;
    std::memcpy(&v, mem.ram_fast + (addr & RAM_OFFSET_MASK), sizeof v);
    return v;
}
inline void write8_ram_const(Memory& mem, u32 addr, u8 value) {
    if (mem.fast_writes) {
        mem.ram_fast[addr & RAM_OFFSET_MASK] = value;
    } else {
        mem.write8(addr, value);
    }
}
inline void write16_ram_const(Memory& mem, u32 addr, u16 value) {
    if (mem.fast_writes) {
        std::memcpy(mem.ram_fast + (addr & RAM_OFFSET_MASK), &value, sizeof value);
    } else {
        slow_write16(mem, addr, value);
    }
}

// PREF Rn: a store-queue address sends its queue to memory; anything else
// does nothing to memory.
inline void pref(Memory& mem, u32 rn) {
    if (in_sq_window(rn)) mem.sq_flush(rn);
}

}  // namespace quarl::sh4
