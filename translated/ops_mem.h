// Inline main-RAM paths of guest memory access for translated bodies that
// keep guest registers in host locals.
//
// Each routine serves the access from the RAM pointer it is given and
// answers true, or answers false and touches nothing; the body then stores
// its registers into the Context, calls the full routine of mem_access.h
// (store queues, devices, the virtual Memory operations) and reloads them.
// The tests are exactly those of mem_access.h. The body takes the base and
// the keys from Memory after every call out, so a change of ram_fast or
// fast_writes made inside a call is seen at the next access. The routines a
// body calls are named in ops_mem_names.h, from which the translator writes
// its calls.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/mem/memory.h"
#include "runtime/sh4/context.h"
#include "runtime/sh4/mem_access.h"
#include "runtime/types.h"
#include "translated/ops_mem_names.h"

namespace quarl::sh4 {

// in_ram_window(a) && (a & RAM_OFFSET_MASK) <= last in one compare, with
// the path's on/off state folded into the subtrahend, so a body tests no
// pointer at each access. In 64 bits,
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

// Page guesses. A body keeps, for its reads and for its writes, a guess g
// of the 16 MB page its accesses go to: the page's first address for a
// page of the RAM window (every address of such a page is in the window,
// at the page offset), with RAM_KEY_OFF added while the path is off, or
// RAM_GUESS_NONE. An access first tests a - g <= bound, one subtraction and
// one compare; that passes only for an address of the guessed page while
// the path is on, so a stale guess only sends the access to the full test,
// where the guess is learnt from an address that passes. After every call
// out the body adds the off bit of the new key to its guesses
// (guess_after_call). A guess never decides what an access does, only how
// soon the body finds the RAM path.
inline constexpr u64 RAM_GUESS_NONE = RAM_KEY_OFF;
inline constexpr u64 ram_page_guess(u32 page_address) { return page_address & 0xFF000000u; }
inline u64 guess_after_call(u64 guess, u64 key) { return guess | (key & RAM_KEY_OFF); }

template <u32 Last>
inline bool guessed_offset(u64 key, u64& guess, u32 a, u64& x) {
    x = static_cast<u64>(a) - guess;
    if (x <= Last) [[likely]]
        return true;
    if (!in_ram_key(a, key, Last, x)) return false;
    guess = ram_page_guess(a);
    return true;
}

inline bool guessed_read8(const u8* base, u64 key, u64& guess, u32 a, u32& v) {
    u64 x;
    if (!guessed_offset<0x00FFFFFFu>(key, guess, a, x)) return false;
    v = base[x];
    return true;
}

inline bool guessed_read16(const u8* base, u64 key, u64& guess, u32 a, u32& v) {
    u64 x;
    if (!guessed_offset<0x00FFFFFEu>(key, guess, a, x)) return false;
    u16 h;
    std::memcpy(&h, base + x, sizeof h);
    v = h;
    return true;
}

inline bool guessed_read32(const u8* base, u64 key, u64& guess, u32 a, u32& v) {
    u64 x;
    if (!guessed_offset<0x00FFFFFCu>(key, guess, a, x)) return false;
    std::memcpy(&v, base + x, sizeof v);
    return true;
}

inline bool guessed_write8(u8* base, u64 key, u64& guess, u32 a, u32 v) {
    u64 x;
    if (!guessed_offset<0x00FFFFFFu>(key, guess, a, x)) return false;
    base[x] = static_cast<u8>(v);
    return true;
}

inline bool guessed_write16(u8* base, u64 key, u64& guess, u32 a, u32 v) {
    u64 x;
    if (!guessed_offset<0x00FFFFFEu>(key, guess, a, x)) return false;
    const u16 h = static_cast<u16>(v);
    std::memcpy(base + x, &h, sizeof h);
    return true;
}

inline bool guessed_write32(u8* base, u64 key, u64& guess, u32 a, u32 v) {
    u64 x;
    if (!guessed_offset<0x00FFFFFCu>(key, guess, a, x)) return false;
    std::memcpy(base + x, &v, sizeof v);
    return true;
}

// Loops checked once. Before a loop whose accesses are all described by
// the translator as spans off registers, the body tests each span [first,
// end) (guest addresses, as 64-bit sums so that a span running past either
// end of the 32-bit space fails) against the body's page guess for the
// first span's kind of access, learning that guess from the first span
// when it names another page. When every span fits, a copy of the
// loop makes its accesses straight into that one page, through the host
// address of the page's start less its guest address (loop_base). The copy
// calls nothing but the cycle check's service, after which the body tests
// again.
inline bool ram_span(u64 key, u64& guess, s64 first, s64 end) {
    // A span below 0 or past 2^32 wraps far above the bound here.
    if (static_cast<u64>(first) - guess <= 0x00FFFFFFu && static_cast<u64>(end) - guess <= 0x01000000u) [[likely]]
        return true;
    if (first < 0 || end > 0x100000000ll) return false;
    u64 x;
    if (!in_ram_key(static_cast<u32>(first), key, 0x00FFFFFFu, x)) return false;
    const u64 g = ram_page_guess(static_cast<u32>(first));
    if (static_cast<u64>(end) - g > 0x01000000u) return false;
    guess = g;
    return true;
}

// The span [first, end) taken against page g (a page guess, RAM_KEY_OFF
// added while the path is off): the offsets of its first and last byte
// or'ed, which is at most 0x00FFFFFF exactly when the span lies in the page
// and the path is on. The body ors the results of all its spans and tests
// once.
inline u64 span_excess(u64 g, s64 first, s64 end) {
    return (static_cast<u64>(first) - g) | (static_cast<u64>(end) - 1u - g);
}
inline u64 page_for(u64 page, u64 key) { return page | (key & RAM_KEY_OFF); }

inline uintptr_t loop_base(const u8* base, u64 page) { return reinterpret_cast<uintptr_t>(base) - page; }

// The frame of a body: the accesses through its stack pointer plus
// constants, which the translator follows through the body, are checked at
// once as the span [first, end) at the body's start and wherever a call
// out returns. While reads and writes both take the RAM path and the span
// lies in one page, the answer is that page's loop_base, and the accesses
// go straight there (proven_read, proven_write); else 0, and each access
// takes the full test. A body holds the answer until its next call out.
inline uintptr_t frame_base(const u8* base, u64 read_key, u64 write_key, s64 first, s64 end) {
    if (((read_key | write_key) & RAM_KEY_OFF) != 0 || first < 0 || end > 0x100000000ll) return 0;
    u64 x;
    if (!in_ram_key(static_cast<u32>(first), read_key, 0x00FFFFFFu, x)) return 0;
    const u64 page = ram_page_guess(static_cast<u32>(first));
    if (static_cast<u64>(end) - page > 0x01000000u) return 0;
    return loop_base(base, page);
}

// Accesses of a proven copy: a lies in the page of lb = loop_base(...).
inline u32 proven_read8(uintptr_t lb, u32 a) { return *reinterpret_cast<const u8*>(lb + a); }
inline u32 proven_read16(uintptr_t lb, u32 a) {
    u16 h;
    std::memcpy(&h, reinterpret_cast<const u8*>(lb + a), sizeof h);
    return h;
}
inline u32 proven_read32(uintptr_t lb, u32 a) {
    u32 v;
    std::memcpy(&v, reinterpret_cast<const u8*>(lb + a), sizeof v);
    return v;
}
inline void proven_write8(uintptr_t lb, u32 a, u32 v) { *reinterpret_cast<u8*>(lb + a) = static_cast<u8>(v); }
inline void proven_write16(uintptr_t lb, u32 a, u32 v) {
    const u16 h = static_cast<u16>(v);
    std::memcpy(reinterpret_cast<u8*>(lb + a), &h, sizeof h);
}
inline void proven_write32(uintptr_t lb, u32 a, u32 v) { std::memcpy(reinterpret_cast<u8*>(lb + a), &v, sizeof v); }

// Runs of stack pushes and pops (the saves of a prologue, the restores of
// an epilogue) are tested once for the whole span they cover: when the span
// [first, first + bytes) lies in RAM, x is the offset of its first byte and
// the body moves the words straight; otherwise the run is made by push_run
// or pop_run on the Context, one full access after another, so every device
// sees the registers as the instructions before it left them.
inline bool keyed_span(u64 key, u32 first, u32 bytes, u64& x) { return in_ram_key(first, key, 0x01000000u - bytes, x); }
inline u32 span_read32(const u8* span, u32 offset) {
    u32 v;
    std::memcpy(&v, span + offset, sizeof v);
    return v;
}
inline void span_write32(u8* span, u32 offset, u32 v) { std::memcpy(span + offset, &v, sizeof v); }

// One 4-bit code per access in order, lowest first: R0-R14, or 15 for PR.
// push_run: R15 -= 4, then the register's word is written at R15 (MOV.L
// Rm,@-R15, STS.L PR,@-R15); pop_run: the word at R15 is read, R15 += 4,
// then it goes to the register (MOV.L @R15+,Rn, LDS.L @R15+,PR).
inline constexpr u32 kStackRunPr = 15;
void push_run(Context& c, Memory& mem, u64 sources, u32 count);
void pop_run(Context& c, Memory& mem, u64 targets, u32 count);

// The pointer forms: a null pointer means the path is off.
inline u64 pointer_key(const u8* p) { return p != nullptr ? RAM_KEY_ON : RAM_KEY_OFF; }
inline bool fast_read8(const u8* rd, u32 a, u32& v) { return keyed_read8(rd, pointer_key(rd), a, v); }
inline bool fast_read16(const u8* rd, u32 a, u32& v) { return keyed_read16(rd, pointer_key(rd), a, v); }
inline bool fast_read32(const u8* rd, u32 a, u32& v) { return keyed_read32(rd, pointer_key(rd), a, v); }
inline bool fast_write8(u8* wr, u32 a, u32 v) { return keyed_write8(wr, pointer_key(wr), a, v); }
inline bool fast_write16(u8* wr, u32 a, u32 v) { return keyed_write16(wr, pointer_key(wr), a, v); }
inline bool fast_write32(u8* wr, u32 a, u32 v) { return keyed_write32(wr, pointer_key(wr), a, v); }

// The full routines under one name per width, for the slow side. Out of
// line: a body has one slow side per access, and the inline forms put the
// RAM and store-queue tests into every one of them again, which costs the
// compiler far more than the call costs a path that hands the whole
// register file over anyway.
u32 full_read8(Memory& mem, u32 a);
u32 full_read16(Memory& mem, u32 a);
u32 full_read32(Memory& mem, u32 a);
void full_write8(Memory& mem, u32 a, u32 v);
void full_write16(Memory& mem, u32 a, u32 v);
void full_write32(Memory& mem, u32 a, u32 v);

}  // namespace quarl::sh4
