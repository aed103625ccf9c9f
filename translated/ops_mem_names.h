// The names of the guest memory routines of ops_mem.h that translated
// bodies call, with the shape of each call. The translator writes every
// such call from this table, so a search for a routine's name finds the
// code that emits it as well as its definition. It names only: it includes
// nothing and may be included by the translator, which links no runtime.
#pragma once

namespace quarl::sh4::mem_routines {

// A family of one routine per access width.
struct ByWidth {
    const char* w8;
    const char* w16;
    const char* w32;
    constexpr const char* of(int bytes) const { return bytes == 1 ? w8 : bytes == 2 ? w16 : w32; }
};

// bool keyed_readN(base, key, address, value&), keyed_writeN(base, key, address, value)
inline constexpr ByWidth keyed_read{"keyed_read8", "keyed_read16", "keyed_read32"};
inline constexpr ByWidth keyed_write{"keyed_write8", "keyed_write16", "keyed_write32"};
// bool guessed_readN(base, key, guess&, address, value&), guessed_writeN(base, key, guess&, address, value)
inline constexpr ByWidth guessed_read{"guessed_read8", "guessed_read16", "guessed_read32"};
inline constexpr ByWidth guessed_write{"guessed_write8", "guessed_write16", "guessed_write32"};
// u32 proven_readN(loop base, address), void proven_writeN(loop base, address, value)
inline constexpr ByWidth proven_read{"proven_read8", "proven_read16", "proven_read32"};
inline constexpr ByWidth proven_write{"proven_write8", "proven_write16", "proven_write32"};
// u32 full_readN(memory, address), void full_writeN(memory, address, value)
inline constexpr ByWidth full_read{"full_read8", "full_read16", "full_read32"};
inline constexpr ByWidth full_write{"full_write8", "full_write16", "full_write32"};

// u64 ram_read_key(memory), u64 ram_write_key(memory)
inline constexpr const char* ram_read_key = "ram_read_key";
inline constexpr const char* ram_write_key = "ram_write_key";
// u64 guess_after_call(guess, key)
inline constexpr const char* guess_after_call = "guess_after_call";
// bool ram_span(key, guess&, first, end)
inline constexpr const char* ram_span = "ram_span";
// u64 span_excess(page, first, end)
inline constexpr const char* span_excess = "span_excess";
// u64 page_for(page, key)
inline constexpr const char* page_for = "page_for";
// uintptr_t loop_base(base, page)
inline constexpr const char* loop_base = "loop_base";
// uintptr_t frame_base(base, read key, write key, first, end)
inline constexpr const char* frame_base = "frame_base";

// bool keyed_span(key, first, bytes, offset&)
inline constexpr const char* keyed_span = "keyed_span";
// u32 span_read32(span, offset), void span_write32(span, offset, value)
inline constexpr const char* span_read32 = "span_read32";
inline constexpr const char* span_write32 = "span_write32";
// void push_run(context, memory, sources, count), pop_run(context, memory, targets, count)
inline constexpr const char* push_run = "push_run";
inline constexpr const char* pop_run = "pop_run";

}  // namespace quarl::sh4::mem_routines
