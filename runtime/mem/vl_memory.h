// The console's memory map.
//
// VlMemory owns the six memory arrays of the machine, decodes every 32-bit
// SH-4 address into a byte of one of them, a register block or nothing,
// answers the CCN control registers and the two store queues itself, keeps a
// bitmap of changed video-RAM pages for the renderer, traces stores for the
// differential harness and records accesses to nowhere. Everything here runs
// on the game thread.
#pragma once

#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/mem/fault_set.h"
#include "runtime/mem/memory.h"
#include "runtime/mem/mmio.h"
#include "runtime/types.h"

namespace quarl::mem {

// One direct store seen while differential journaling is on.
struct JournalEntry {
    u32 addr = 0;
    u64 old_value = 0;
    u64 new_value = 0;
    u32 size = 0;
};

// The memory part of a core checkpoint: copies of the six arrays in table
// order, then the register words.
struct MemoryCheckpoint {
    std::vector<u8> main_ram;
    std::vector<u8> video_ram;
    std::vector<u8> sound_ram;
    std::vector<u8> boot_rom;
    std::vector<u8> flash;
    std::vector<u8> oc_ram;
    std::array<u32, 16> store_queue{};
    std::array<u32, 16> ccn{};
    std::array<u32, 2> qacr{};
    u32 tra = 0;
    u32 expevt = 0;
    u32 intevt = 0;

    bool operator==(const MemoryCheckpoint&) const = default;
};

// A guest memory array, zero-filled by the C library: fresh pages of a
// large block come from the system already zero and stay untouched until the
// guest uses them, so start-up and exit pay only for the pages a run uses.
struct FreeBytes {
    void operator()(u8* p) const noexcept { std::free(p); }
};
using ZeroedBytes = std::unique_ptr<u8[], FreeBytes>;
ZeroedBytes zeroed_bytes(std::size_t size);  // std::bad_alloc when out of memory

// Offset in the 32-bit view of video RAM -> offset in the 64-bit backing
// layout: the two 4 MB halves of the view land on alternate 32-bit words.
constexpr u32 vram32_to_64(u32 off) { return ((off & 0x3FFFFCu) << 1) | (((off >> 22) & 1u) << 2) | (off & 3u); }

class VlMemory final : public Memory {
public:
    static constexpr u32 main_ram_size = 0x1000000;
    static constexpr u32 video_ram_size = 0x800000;
    static constexpr u32 boot_rom_size = 0x200000;
    static constexpr u32 flash_size = 0x20000;
    static constexpr u32 oc_ram_size = 0x2000;
    static constexpr u32 vram_pages = video_ram_size >> 12;

    // The result of address translation.
    struct Route {
        enum Kind : u8 { unmapped = 0, direct = 1, device = 2 };
        Kind kind = unmapped;
        u8* ptr = nullptr;               // direct: the byte in an array or the store-queue words
        MmioHandler* handler = nullptr;  // device: the register block
        u32 addr = 0;                    // device: the address the block receives
    };

    VlMemory();
    VlMemory(const VlMemory&) = delete;
    VlMemory& operator=(const VlMemory&) = delete;

    // addr is a full guest address. The 64-bit operations put the low word
    // at the lower address (the translated-code routines that split quad
    // accesses use the opposite order and never call these).
    u8 read8(u32 addr) override;
    u16 read16(u32 addr) override;
    u32 read32(u32 addr) override;
    u64 read64(u32 addr) override;
    void write8(u32 addr, u8 value) override;
    void write16(u32 addr, u16 value) override;
    void write32(u32 addr, u32 value) override;
    void write64(u32 addr, u64 value) override;
    void sq_write(u32 addr, u32 value) override;
    void sq_flush(u32 addr) override;

    // Physical ranges are searched with, and hand over, addr & 0x1FFFFFFF;
    // P4 ranges the full address. end is exclusive; the range registered
    // first wins where ranges overlap. Handlers must outlive the map's use.
    void map_physical(u32 start, u32 end, MmioHandler* handler);
    void map_p4(u32 start, u32 end, MmioHandler* handler);

    // Decodes addr for an access of size bytes (1, 2, 4 or 8); a direct
    // route's ptr has size bytes inside its array. Device routes call
    // mmio_hook; unmapped ones call unmapped_hook and record the fault.
    Route translate(u32 addr, u32 size, bool write);

    // Marks the video-RAM pages of [ptr, ptr + len); other pointers are ignored.
    void mark_vram_dirty(const u8* ptr, u32 len);

    // Tracing step after each direct store: hash and log, then the watch.
    void note_write(u32 addr, u64 value, u32 size);

    // Recomputes ram_fast, fast_writes, sq_fast and sound_fast. Call it after
    // changing tracing, journaling, the watch range or watch_hook.
    void update_fast_path();

    // Refusals: std::logic_error while journaling, std::invalid_argument for
    // images of the wrong size. A refused restore changes nothing.
    MemoryCheckpoint checkpoint() const;
    void validate_checkpoint(const MemoryCheckpoint& cp) const;
    void restore(const MemoryCheckpoint& cp);

    bool watch_active() const { return watch_hook && watch_lo < watch_hi; }

    std::function<void()> mmio_hook;

    u32 watch_lo = 1;
    u32 watch_hi = 0;
    std::function<void(u32 addr, u32 value, u32 size)> watch_hook;

    bool tracing = false;
    u64 write_hash = 0;
    u64 write_count = 0;
    u64 log_first = ~u64{0};
    u64 log_end = 0;
    std::function<void(u64 index, u32 addr, u64 value, u32 size)> write_log_hook;

    bool mask_segment = false;
    bool journaling = false;
    bool journal_touched = false;
    std::vector<JournalEntry> journal;

    std::function<void(u32 addr, u32 size, bool write)> unmapped_hook;

    u32 tra = 0;
    u32 expevt = 0;
    u32 intevt = 0;

    // Bit i (word i / 64, bit i % 64) covers array bytes [i * 4096, (i + 1) * 4096).
    std::array<u64, vram_pages / 64> vram_dirty{};
    bool vram_any_dirty = false;

    ZeroedBytes main_ram;
    ZeroedBytes video_ram;
    ZeroedBytes sound_ram;
    ZeroedBytes boot_rom;
    ZeroedBytes flash;
    ZeroedBytes oc_ram;

    std::vector<MmioRange> physical_ranges;
    std::vector<MmioRange> p4_ranges;

    std::array<u32, 16> store_queue{};  // SQ0 is words 0-7, SQ1 words 8-15
    std::array<u32, 2> qacr{};
    std::array<u32, 16> ccn{};  // the other CCN words, by (addr >> 2) & 15

    FaultSet faults;

    // The end-of-run report's unmapped accesses: their count, then each.
    std::string report() const;

private:
    Route resolve(u32 addr, u32 size, u32 span, bool write);
    Route search(const std::vector<MmioRange>& ranges, u32 a, u32 addr, u32 size, bool write);
    Route fail(u32 addr, u32 size, bool write);
    void journal_store(u32 addr, const u8* ptr, u64 value, u32 size);
    template <typename T>
    T read_direct(u32 addr);
    template <typename T>
    void write_direct(u32 addr, T value);
};

}  // namespace quarl::mem
