/*
 * Turns a guest address into a host pointer, a register-block handler or a recorded fault, then
 * does the load or store. The arrays are decoded from address bits first; what is left goes to the
 * registered range lists. A direct store follows a fixed order: journal the old bytes while they
 * are still there, write, mark changed video pages, then hash, log and watch. update_fast_path
 * decides which array pointers are published and withdraws the write ones while stores must be
 * observed. Checkpoints copy the arrays and register words and are refused while journaling.
 */
#include "runtime/mem/vl_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/env/switches.h"

namespace quarl::mem {

namespace {

// QUARL_NO_FASTPATH: set, non-empty and not starting with '0' turns the
// inline path of translated code off for the whole process. Read once.
bool fast_path_disabled() {
    static const bool disabled = env::flag<env::Switch::no_fastpath>();
    return disabled;
}

constexpr u64 fnv_prime = 0x100000001B3ull;

// Matches the 64 bytes from 0xFF000000. Only read32 and write32 test it; accesses of other widths
// there go through the P4 range list.
constexpr bool is_ccn(u32 addr) { return (addr & 0xFFFFFFC0u) == 0xFF000000u; }

// A direct route into an array of array_size bytes at offset off, for an
// access touching span bytes. The SH-4 makes no unaligned accesses, but the
// DMA engines take guest addresses unchecked; an access that would run past
// the end of its array is moved back so that it ends at the array's last
// byte. Aligned accesses always fit (every array size is a multiple of 32),
// so they are never moved, and an unaligned access that fits keeps its
// offset, as the inline path of translated code does.
VlMemory::Route direct_at(u8* base, u32 array_size, u32 off, u32 span) {
    // span must not exceed array_size, or the subtraction wraps. With 16 MB and a span of 4,
    // offset 0xFFFFFE becomes 0xFFFFFC; 0xFFFFF9 still fits and stays.
    if (off > array_size - span) off = array_size - span;
    return VlMemory::Route{VlMemory::Route::direct, base + off, nullptr, 0};
}

template <typename T>
T load(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(u8* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

ZeroedBytes zeroed_bytes(std::size_t size) {
    void* p = std::calloc(size, 1);
    if (!p) throw std::bad_alloc();
    return ZeroedBytes(static_cast<u8*>(p));
}

VlMemory::VlMemory()
    : main_ram(zeroed_bytes(main_ram_size)),
      video_ram(zeroed_bytes(video_ram_size)),
      sound_ram(zeroed_bytes(sound_ram_size)),
      boot_rom(zeroed_bytes(boot_rom_size)),
      flash(zeroed_bytes(flash_size)),
      oc_ram(zeroed_bytes(oc_ram_size)) {
    update_fast_path();
}

void VlMemory::map_physical(u32 start, u32 end, MmioHandler* handler) {
    physical_ranges.push_back(MmioRange{start, end, handler});
}

void VlMemory::map_p4(u32 start, u32 end, MmioHandler* handler) { p4_ranges.push_back(MmioRange{start, end, handler}); }

// Not a pure query: a device route can set journal_touched and fires mmio_hook, and an unmapped
// one is recorded, so an access should translate once.
VlMemory::Route VlMemory::translate(u32 addr, u32 size, bool write) { return resolve(addr, size, size, write); }

VlMemory::Route VlMemory::resolve(u32 addr, u32 size, u32 span, bool write) {
    if ((addr & 0xE0000000u) == 0xE0000000u) {
        if (addr < 0xE4000000u) {
            // Store-queue area: bit 5 picks the queue, bits 2-4 the word.
            return direct_at(reinterpret_cast<u8*>(store_queue.data()), sizeof store_queue, ((addr >> 2) & 15u) * 4u,
                             span);
        }
        return search(p4_ranges, addr, addr, size, write);
    }
    // Tested before the segment bits are dropped, as 0x7C000000 would otherwise become 0x1C000000.
    // Address 0x7C002004 lands at offset 0x1004.
    if ((addr & 0xFC000000u) == 0x7C000000u) {
        // Bits 0-11 pick the byte, bit 13 the 4 KB half; bit 12 is ignored.
        return direct_at(oc_ram.get(), oc_ram_size, ((addr >> 1) & 0x1000u) | (addr & 0xFFFu), span);
    }
    // Dropping the top three bits makes the segments aliases: 0x8C000010 and 0x0C000010 both reach
    // main RAM offset 0x10.
    const u32 p = addr & 0x1FFFFFFFu;
    switch (p >> 26) {
    case 0:
        if (p < 0x200000u) return direct_at(boot_rom.get(), boot_rom_size, p, span);
        if (p < 0x400000u) return direct_at(flash.get(), flash_size, p & 0x1FFFFu, span);
        if (p >= 0x800000u && p < 0x1000000u) {
            return direct_at(sound_ram.get(), sound_ram_size, p & 0x1FFFFFu, span);
        }
        break;
    case 1: {
        u32 v = p & 0x7FFFFFu;
        // Bit 24 selects the 32-bit view: 0x05400004 has view offset 0x400004, which maps to
        // backing offset 0xC.
        if (p & 0x1000000u) v = vram32_to_64(v);
        return direct_at(video_ram.get(), video_ram_size, v, span);
    }
    case 3: return direct_at(main_ram.get(), main_ram_size, p & 0xFFFFFFu, span);
    default: break;
    }
    // The arrays have already answered, so a range registered over one is not reached. The search
    // uses p, but a fault reports the full address.
    return search(physical_ranges, p, addr, size, write);
}

VlMemory::Route VlMemory::search(const std::vector<MmioRange>& ranges, u32 a, u32 addr, u32 size, bool write) {
    for (const MmioRange& r : ranges) {
        if (a < r.start || a >= r.end) continue;
        MmioHandler* const handler = r.handler;  // the hook below may grow the list
        // A null handler ends the search instead of skipping on, so it also hides later ranges
        // that cover the same address.
        if (handler == nullptr) break;
        if (journaling) journal_touched = true;
        if (mmio_hook) mmio_hook();
        return Route{Route::device, nullptr, handler, a};
    }
    return fail(addr, size, write);
}

VlMemory::Route VlMemory::fail(u32 addr, u32 size, bool write) {
    // A throwing hook leaves the access unrecorded.
    if (unmapped_hook) unmapped_hook(addr, size, write);
    faults.record(addr, size, write);
    return Route{};
}

void VlMemory::journal_store(u32 addr, const u8* ptr, u64 value, u32 size) {
    // Runs before the store, since ptr must still hold the old bytes. old starts at zero so that
    // the bytes above size stay clear.
    u64 old = 0;
    std::memcpy(&old, ptr, size);  // little-endian host: the low bytes
    journal.push_back(JournalEntry{addr, old, value, size});
}

template <typename T>
T VlMemory::read_direct(u32 addr) {
    // Main and sound RAM, with resolve's offsets and end rule, before the
    // whole map: sound RAM is off translated code's inline path, and a title
    // that polls it waits here.
    if (addr < 0xE0000000u) {
        const u32 p = addr & 0x1FFFFFFFu;
        // Unsigned wrap makes this one compare for 0x800000 to 0xFFFFFF: a smaller p wraps to a
        // huge value. An oc_ram address such as 0x7C000000 gives p = 0x1C000000, matches neither
        // test and goes on to translate.
        if (p - 0x800000u < 0x800000u)
            return load<T>(direct_at(sound_ram.get(), sound_ram_size, p & 0x1FFFFFu, sizeof(T)).ptr);
        if ((p >> 26) == 3) return load<T>(direct_at(main_ram.get(), main_ram_size, p & 0xFFFFFFu, sizeof(T)).ptr);
    }
    const Route r = translate(addr, sizeof(T), false);
    switch (r.kind) {
    case Route::direct: return load<T>(r.ptr);
    case Route::device: return static_cast<T>(r.handler->read(r.addr, sizeof(T)));
    default: return 0;
    }
}

template <typename T>
void VlMemory::write_direct(u32 addr, T value) {
    const Route r = translate(addr, sizeof(T), true);
    if (r.kind == Route::direct) {
        // Order matters: the journal copies the old bytes before store overwrites them, and
        // note_write runs last, so a watch hook that reads memory sees the new value.
        if (journaling) journal_store(addr, r.ptr, value, sizeof(T));
        store<T>(r.ptr, value);
        mark_vram_dirty(r.ptr, sizeof(T));
        note_write(addr, value, sizeof(T));
    } else if (r.kind == Route::device) {
        r.handler->write(r.addr, value, sizeof(T));
    }
}

u8 VlMemory::read8(u32 addr) { return read_direct<u8>(addr); }
u16 VlMemory::read16(u32 addr) { return read_direct<u16>(addr); }

u32 VlMemory::read32(u32 addr) {
    if (is_ccn(addr)) {
        // Five registers have members of their own, so words 8, 9, 10, 14 and 15 of ccn are
        // bypassed here and in write32.
        switch (addr & 0x3Cu) {
        case 0x20: return tra;
        case 0x24: return expevt;
        case 0x28: return intevt;
        case 0x38: return qacr[0];
        case 0x3C: return qacr[1];
        default: return ccn[(addr >> 2) & 15u];
        }
    }
    return read_direct<u32>(addr);
}

u64 VlMemory::read64(u32 addr) {
    // One translation covers all 8 bytes, so mmio_hook fires once although the handler is read
    // twice, low word first.
    const Route r = translate(addr, 8, false);
    switch (r.kind) {
    case Route::direct: return load<u64>(r.ptr);
    case Route::device: {
        const u64 low = r.handler->read(r.addr, 4);
        const u64 high = r.handler->read(r.addr + 4, 4);
        return (high << 32) | low;
    }
    default: return 0;
    }
}

void VlMemory::write8(u32 addr, u8 value) { write_direct<u8>(addr, value); }
void VlMemory::write16(u32 addr, u16 value) { write_direct<u16>(addr, value); }

void VlMemory::write32(u32 addr, u32 value) {
    if (is_ccn(addr)) {
        switch (addr & 0x3Cu) {
        case 0x20: tra = value & 0x3FCu; break;
        case 0x24: expevt = value & 0xFFFu; break;
        case 0x28: intevt = value & 0xFFFu; break;
        // The kept bits 2-4 become address bits 26-28 of the flush target in sq_flush.
        case 0x38: qacr[0] = value & 0x1Cu; break;
        case 0x3C: qacr[1] = value & 0x1Cu; break;
        default: ccn[(addr >> 2) & 15u] = value; break;
        }
        // Returning here keeps CCN writes out of the journal, the hash and the watch.
        return;
    }
    write_direct<u32>(addr, value);
}

void VlMemory::write64(u32 addr, u64 value) {
    const Route r = translate(addr, 8, true);
    const u32 low = static_cast<u32>(value);
    const u32 high = static_cast<u32>(value >> 32);
    if (r.kind == Route::direct) {
        if (journaling) {
            journal_store(addr, r.ptr, low, 4);
            journal_store(addr + 4, r.ptr + 4, high, 4);
        }
        store<u64>(r.ptr, value);
        mark_vram_dirty(r.ptr, 8);
        note_write(addr, low, 4);
        note_write(addr + 4, high, 4);
    } else if (r.kind == Route::device) {
        r.handler->write(r.addr, low, 4);
        r.handler->write(r.addr + 4, high, 4);
    }
}

// Only address bits 2-5 count. The write is neither journaled nor traced; the words become visible
// to both when sq_flush sends them to an array.
void VlMemory::sq_write(u32 addr, u32 value) { store_queue[(addr >> 2) & 15u] = value; }

void VlMemory::sq_flush(u32 addr) {
    const u32 q = (addr >> 5) & 1u;
    // With qacr[0] = 0x0C, a flush at 0xE0001000 targets 0x0C001000, main RAM offset 0x1000. The
    // low five bits are cleared, so the block is 32-byte aligned.
    const u32 target = (qacr[q] << 24) | (addr & 0x03FFFFE0u);
    // Faults and hooks see a 4-byte access; the bounds cover the whole block.
    const Route r = resolve(target, 4, 32, true);
    const u32* words = store_queue.data() + q * 8;
    if (r.kind == Route::direct) {
        if (journaling) {
            for (u32 i = 0; i < 8; ++i) journal_store(target + 4 * i, r.ptr + 4 * i, words[i], 4);
        }
        // memmove: with QACR words restored unmasked the target could be the
        // queue itself.
        std::memmove(r.ptr, words, 32);
        mark_vram_dirty(r.ptr, 32);
        if (tracing || watch_active()) {
            for (u32 i = 0; i < 8; ++i) note_write(target + 4 * i, words[i], 4);
        }
    } else if (r.kind == Route::device) {
        r.handler->write_block(r.addr, words);
    }
}

void VlMemory::mark_vram_dirty(const u8* ptr, u32 len) {
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    const auto base = reinterpret_cast<std::uintptr_t>(video_ram.get());
    if (len == 0 || p < base || p - base >= video_ram_size) return;
    const u32 off = static_cast<u32>(p - base);
    const u32 first = off >> 12;
    // Uses the last byte, not the end: offset 0xFFE with len 4 reaches 0x1001 and marks pages 0
    // and 1. The clamp keeps a long len inside the bitmap.
    const u32 last = static_cast<u32>(std::min<u64>((u64{off} + len - 1) >> 12, vram_pages - 1));
    for (u32 i = first; i <= last; ++i) vram_dirty[i >> 6] |= u64{1} << (i & 63);
    vram_any_dirty = true;
}

void VlMemory::note_write(u32 addr, u64 value, u32 size) {
    if (tracing) {
        // mask_segment drops the top three bits of 32-bit values, so runs that differ only in a
        // pointer's segment hash alike; 0x8C001000 counts as 0x0C001000.
        const u64 v = (mask_segment && size == 4) ? (value & 0x1FFFFFFFu) : value;
        if (write_count >= log_first && write_count < log_end && write_log_hook) {
            write_log_hook(write_count, addr, v, size);
        }
        // Each multiplication wraps modulo 2^64. Folding in address, value and size one after
        // another makes the hash depend on the order of stores as well as their content.
        write_hash = ((((write_hash ^ (addr & 0x1FFFFFFFu)) * fnv_prime) ^ v) * fnv_prime ^ size) * fnv_prime;
        ++write_count;
    }
    const u32 p = addr & 0x1FFFFFFFu;
    if (p >= watch_lo && p < watch_hi && watch_hook) watch_hook(addr, static_cast<u32>(value), size);
}

void VlMemory::update_fast_path() {
    if (fast_path_disabled()) {
        ram_fast = nullptr;
        fast_writes = false;
        sq_fast = nullptr;
        sound_fast = nullptr;
        return;
    }
    ram_fast = main_ram.get();
    sound_fast = sound_ram.get();
    // Reads may stay inline while stores are observed; inline stores would bypass the journal,
    // hash and watch, so any of the three turns them and the queue pointer off.
    fast_writes = ram_fast != nullptr && !journaling && !tracing && !watch_active();
    sq_fast = fast_writes ? store_queue.data() : nullptr;
}

MemoryCheckpoint VlMemory::checkpoint() const {
    if (journaling) throw std::logic_error("memory checkpoint during differential journaling");
    MemoryCheckpoint cp;
    cp.main_ram.assign(main_ram.get(), main_ram.get() + main_ram_size);
    cp.video_ram.assign(video_ram.get(), video_ram.get() + video_ram_size);
    cp.sound_ram.assign(sound_ram.get(), sound_ram.get() + sound_ram_size);
    cp.boot_rom.assign(boot_rom.get(), boot_rom.get() + boot_rom_size);
    cp.flash.assign(flash.get(), flash.get() + flash_size);
    cp.oc_ram.assign(oc_ram.get(), oc_ram.get() + oc_ram_size);
    cp.store_queue = store_queue;
    cp.ccn = ccn;
    cp.qacr = qacr;
    cp.tra = tra;
    cp.expevt = expevt;
    cp.intevt = intevt;
    return cp;
}

void VlMemory::validate_checkpoint(const MemoryCheckpoint& cp) const {
    if (journaling) throw std::logic_error("memory restore during differential journaling");
    // Checked before restore copies anything: memcpy relies on these lengths and would read past a
    // shorter image.
    if (cp.main_ram.size() != main_ram_size || cp.video_ram.size() != video_ram_size ||
        cp.sound_ram.size() != sound_ram_size || cp.boot_rom.size() != boot_rom_size || cp.flash.size() != flash_size ||
        cp.oc_ram.size() != oc_ram_size) {
        throw std::invalid_argument("memory checkpoint backing size mismatch");
    }
}

void VlMemory::restore(const MemoryCheckpoint& cp) {
    validate_checkpoint(cp);
    std::memcpy(main_ram.get(), cp.main_ram.data(), main_ram_size);
    std::memcpy(video_ram.get(), cp.video_ram.data(), video_ram_size);
    std::memcpy(sound_ram.get(), cp.sound_ram.data(), sound_ram_size);
    std::memcpy(boot_rom.get(), cp.boot_rom.data(), boot_rom_size);
    std::memcpy(flash.get(), cp.flash.data(), flash_size);
    std::memcpy(oc_ram.get(), cp.oc_ram.data(), oc_ram_size);
    store_queue = cp.store_queue;
    qacr = cp.qacr;
    ccn = cp.ccn;
    tra = cp.tra;
    expevt = cp.expevt;
    intevt = cp.intevt;
    // All of video RAM may have changed and the memcpy bypassed mark_vram_dirty, so mark every
    // page.
    vram_dirty.fill(~u64{0});
    vram_any_dirty = true;
    update_fast_path();
}

std::string VlMemory::report() const {
    char line[64];
    std::snprintf(line, sizeof line, "unmapped memory accesses: %llu\n",
                  static_cast<unsigned long long>(faults.total()));
    return line + faults.report();
}

}  // namespace quarl::mem
