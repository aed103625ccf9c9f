/*
 * Tests how VlMemory turns an address into an access: to one of its byte arrays, to a register
 * block, to a control register, or to an unmapped fault that reads zero and drops writes. A table
 * of cases writes through one address, then checks the raw array and reads back. Later tests
 * follow store-queue flushes, the marking of dirty video pages and accesses that would cross the
 * end of an array. The last ones save and restore checkpoints, and compare whole checkpoints to
 * show that a refused restore changed nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>

#include "runtime/mem/vl_memory.h"
#include "tests/runtime/mem/mem_test_util.h"

using quarl::u16;
using quarl::u32;
using quarl::u64;
using quarl::u8;
using quarl::mem::MemoryCheckpoint;
using quarl::mem::NullRegion;
using quarl::mem::RegisterFile;
using quarl::mem::VlMemory;
using quarl::mem::test::BlockRecorder;
using quarl::mem::test::load_le;
using quarl::mem::test::Recorder;
using quarl::mem::test::thrown_message;

namespace {

enum class Arr { main, video, sound, boot, flash, oc, sq };

u8* array_of(VlMemory& m, Arr a) {
    switch (a) {
    case Arr::main: return m.main_ram.get();
    case Arr::video: return m.video_ram.get();
    case Arr::sound: return m.sound_ram.get();
    case Arr::boot: return m.boot_rom.get();
    case Arr::flash: return m.flash.get();
    case Arr::oc: return m.oc_ram.get();
    case Arr::sq: return reinterpret_cast<u8*>(m.store_queue.data());
    }
    return nullptr;
}

void write_sized(VlMemory& m, u32 addr, u64 value, u32 size) {
    switch (size) {
    case 1: m.write8(addr, static_cast<u8>(value)); break;
    case 2: m.write16(addr, static_cast<u16>(value)); break;
    case 4: m.write32(addr, static_cast<u32>(value)); break;
    default: m.write64(addr, value); break;
    }
}

u64 read_sized(VlMemory& m, u32 addr, u32 size) {
    switch (size) {
    case 1: return m.read8(addr);
    case 2: return m.read16(addr);
    case 4: return m.read32(addr);
    default: return m.read64(addr);
    }
}

// Builds a value whose bytes all differ for seeds up to 255, so swapped or misplaced bytes show.
// The multiplication copies the seed into each byte, which gives each case its own value: seed 1
// and size 2 give 0x2310. Size 8 is handled apart because shifting a 64-bit 1 by 64 is undefined.
u64 pattern(u32 size, u32 seed) {
    const u64 v = 0x8877665544332211ull ^ (u64{seed} * 0x0101010101010101ull);
    return size == 8 ? v : v & ((u64{1} << (size * 8)) - 1);
}

// The bitmap keeps 64 pages to a word: page 65 is bit 1 of word 1. The shifts bind tighter than &,
// so the expression tests a single bit.
std::set<u32> dirty_pages(const VlMemory& m) {
    std::set<u32> pages;
    for (u32 i = 0; i < VlMemory::vram_pages; ++i) {
        if (m.vram_dirty[i >> 6] >> (i & 63) & 1) pages.insert(i);
    }
    return pages;
}

// The bitmap and its summary flag are cleared together; leaving either set would let an earlier
// store pass for the one under test.
void clear_dirty(VlMemory& m) {
    m.vram_dirty.fill(0);
    m.vram_any_dirty = false;
}

// One row of the routing table: the addresses used and the place in the raw array where the bytes
// must lie. Where read_addr equals write_addr, the row checks the array but no second alias.
struct RouteCase {
    u32 write_addr;
    u32 read_addr;  // another alias of the same byte
    u32 size;
    Arr array;
    u32 offset;
};

// Every area and mirror, both video-RAM views, operand-cache RAM and the
// store-queue words: write through one alias, find the bytes in the array,
// read them back through another.
const RouteCase route_cases[] = {
    {0x8C000000, 0x0C000000, 4, Arr::main, 0x0},
    {0x0C000004, 0xAC000004, 4, Arr::main, 0x4},
    {0x8C000008, 0x0D000008, 4, Arr::main, 0x8},
    {0x8C00000C, 0x0F00000C, 2, Arr::main, 0xC},
    {0x2C000010, 0xCC000010, 1, Arr::main, 0x10},
    {0x0FFFFFFC, 0x8CFFFFFC, 4, Arr::main, 0xFFFFFC},
    {0x8C000020, 0x0E000020, 8, Arr::main, 0x20},
    {0xA0000000, 0x00000000, 4, Arr::boot, 0x0},
    {0x001FFFFC, 0x801FFFFC, 4, Arr::boot, 0x1FFFFC},
    {0x00210005, 0x00230005, 1, Arr::flash, 0x10005},
    {0xA0200000, 0x003E0000, 4, Arr::flash, 0x0},
    {0x0021FFF8, 0x0031FFF8, 8, Arr::flash, 0x1FFF8},
    {0x00800000, 0x00A00000, 4, Arr::sound, 0x0},
    {0xA0800010, 0x00E00010, 2, Arr::sound, 0x10},
    {0x00FFFFFC, 0x009FFFFC, 4, Arr::sound, 0x1FFFFC},
    {0xA4000008, 0x06000008, 4, Arr::video, 0x8},
    {0x047FFFFC, 0xA67FFFFC, 4, Arr::video, 0x7FFFFC},
    {0xA4800010, 0x04000010, 8, Arr::video, 0x10},  // the 64-bit view repeats every 8 MB
    {0xA5000004, 0xA4000008, 4, Arr::video, 0x8},   // 32-bit view, low half
    {0xA5400000, 0x07400000, 4, Arr::video, 0x4},   // 32-bit view, high half
    {0xA5C00000, 0x04000004, 4, Arr::video, 0x4},   // 32-bit view repeats every 8 MB
    {0x057FFFFC, 0x047FFFFC, 4, Arr::video, 0x7FFFFC},
    {0x05400003, 0x04000007, 1, Arr::video, 0x7},
    {0x05000010, 0x04000020, 8, Arr::video, 0x20},  // 8 contiguous bytes at the first word's place
    {0x7C000000, 0x7C001000, 4, Arr::oc, 0x0},      // bit 12 ignored
    {0x7C002000, 0x7C003000, 4, Arr::oc, 0x1000},   // bit 13 picks the half
    {0x7C000FFC, 0x7FFFCFFC, 4, Arr::oc, 0xFFC},    // bits above 13 ignored
    {0x7C003FFE, 0x7C002FFE, 2, Arr::oc, 0x1FFE},
    {0xE0000000, 0xE0000000, 4, Arr::sq, 0x0},
    {0xE0000024, 0xE3FFFFE4, 4, Arr::sq, 0x24},  // queue 1, word 1
    {0xE0000026, 0xE0000024, 2, Arr::sq, 0x24},  // low address bits ignored
    {0xE0000038, 0xE0000038, 8, Arr::sq, 0x38},
    {0xE0800024, 0xE0000024, 4, Arr::sq, 0x24},  // sound RAM's low bits, in P4
    {0x6C000040, 0x0C000040, 4, Arr::main, 0x40},
    {0x60800040, 0x00800040, 4, Arr::sound, 0x40},
};

class MemoryMap : public ::testing::Test {
protected:
    VlMemory mem;
};

}  // namespace

TEST_F(MemoryMap, ConstructionStartsEmptyAndZeroed) {
    EXPECT_EQ(mem.watch_lo, 1u);
    EXPECT_EQ(mem.watch_hi, 0u);
    EXPECT_EQ(mem.log_first, ~u64{0});
    EXPECT_EQ(mem.log_end, 0u);
    EXPECT_FALSE(mem.tracing || mem.mask_segment || mem.journaling || mem.journal_touched);
    EXPECT_FALSE(mem.vram_any_dirty);
    EXPECT_TRUE(dirty_pages(mem).empty());
    EXPECT_EQ(mem.physical_ranges.size() + mem.p4_ranges.size(), 0u);
    const VlMemory::Route r = mem.translate(0x8C000000, 4, false);
    ASSERT_EQ(r.kind, VlMemory::Route::direct);
    EXPECT_EQ(r.ptr, mem.main_ram.get());
    for (u32 off : {0u, 0x7FFFFFu, 0xFFFFFFu}) EXPECT_EQ(mem.main_ram[off], 0u);
    EXPECT_EQ(mem.video_ram[VlMemory::video_ram_size - 1], 0u);
    EXPECT_EQ(mem.oc_ram[VlMemory::oc_ram_size - 1], 0u);
}

// The arrays come zeroed from the allocator: a machine built where an
// earlier one wrote every byte and was freed must still start at zero.
TEST(MemoryArrays, StartZeroedAfterAnEarlierMachineWroteThem) {
    const auto arrays = [](VlMemory& m) {
        return std::array<std::pair<u8*, u32>, 6>{{{m.main_ram.get(), VlMemory::main_ram_size},
                                                   {m.video_ram.get(), VlMemory::video_ram_size},
                                                   {m.sound_ram.get(), VlMemory::sound_ram_size},
                                                   {m.boot_rom.get(), VlMemory::boot_rom_size},
                                                   {m.flash.get(), VlMemory::flash_size},
                                                   {m.oc_ram.get(), VlMemory::oc_ram_size}}};
    };
    // The first round fills the arrays with 0xA5, and its machine is destroyed when the round
    // ends. The second may get the same memory back from the allocator, and would then see 0xA5 if
    // construction took new memory to be zero without making sure.
    for (int round = 0; round < 2; ++round) {
        auto mem = std::make_unique<VlMemory>();
        for (const auto& [bytes, size] : arrays(*mem)) {
            EXPECT_TRUE(std::all_of(bytes, bytes + size, [](u8 b) { return b == 0; })) << "round " << round;
            std::memset(bytes, 0xA5, size);
        }
    }
}

TEST_F(MemoryMap, EveryAreaAndMirrorReachesItsArray) {
    u32 seed = 1;
    for (const RouteCase& c : route_cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "write 0x" << c.write_addr << " size " << c.size);
        const u64 v = pattern(c.size, seed++);
        write_sized(mem, c.write_addr, v, c.size);
        // The array is checked through its raw pointer first: a read that shared the write's
        // routing error would agree with it and prove nothing.
        EXPECT_EQ(load_le(array_of(mem, c.array) + c.offset, c.size), v);
        EXPECT_EQ(read_sized(mem, c.read_addr, c.size), v);
        EXPECT_EQ(read_sized(mem, c.write_addr, c.size), v);
    }
    EXPECT_EQ(mem.faults.total(), 0u);
}

// The 32-bit view puts neighbouring long words 8 bytes apart, and bit 22 of the offset picks the
// upper 4 bytes of each 8. So 0x400007 is word 1, byte 3 of the upper half: 1 * 8 + 4 + 3 = 0x0F.
TEST(VideoRam32, ViewMatchesTheFreeFunction) {
    EXPECT_EQ(quarl::mem::vram32_to_64(0x000004), 0x000008u);
    EXPECT_EQ(quarl::mem::vram32_to_64(0x400000), 0x000004u);
    EXPECT_EQ(quarl::mem::vram32_to_64(0x400007), 0x00000Fu);
    EXPECT_EQ(quarl::mem::vram32_to_64(0x7FFFFF), 0x7FFFFFu);
    VlMemory mem;
    for (u32 off : {0u, 0x123454u, 0x3FFFFCu, 0x400000u, 0x6A5A58u, 0x7FFFFCu}) {
        const VlMemory::Route r = mem.translate(0x05000000 + off, 4, false);
        ASSERT_EQ(r.kind, VlMemory::Route::direct);
        EXPECT_EQ(static_cast<u32>(r.ptr - mem.video_ram.get()), quarl::mem::vram32_to_64(off));
        EXPECT_LT(quarl::mem::vram32_to_64(off), VlMemory::video_ram_size);
    }
}

TEST_F(MemoryMap, UnmappedAccessesReadZeroDropWritesAndRecordFaults) {
    const u32 addrs[] = {0x00400000, 0x00700000, 0x01000000, 0x08000004, 0x10000000, 0x14000000, 0x18000000,
                         0x1C000000, 0x1F000000, 0x9F000000, 0xE4000000, 0xFF000040, 0xFFFFFFF8};
    std::vector<std::tuple<u32, u32, bool>> hook_seen;
    mem.unmapped_hook = [&](u32 a, u32 s, bool w) { hook_seen.emplace_back(a, s, w); };
    const MemoryCheckpoint before = mem.checkpoint();
    u64 expected_total = 0;
    for (u32 a : addrs) {
        for (u32 size : {1u, 2u, 4u, 8u}) {
            SCOPED_TRACE(::testing::Message() << std::hex << "0x" << a << " size " << size);
            hook_seen.clear();
            EXPECT_EQ(read_sized(mem, a, size), 0u);
            write_sized(mem, a, ~u64{0}, size);
            ASSERT_EQ(hook_seen.size(), 2u);
            EXPECT_EQ(hook_seen[0], std::make_tuple(a, size, false));
            EXPECT_EQ(hook_seen[1], std::make_tuple(a, size, true));
            expected_total += 2;
        }
    }
    // 13 addresses, 4 sizes and 2 directions make 104 faults. size() equals the total because no
    // combination of address, size and direction repeats here. A 64-bit access is one fault, not
    // one for each half.
    EXPECT_EQ(mem.faults.total(), expected_total);
    EXPECT_EQ(mem.faults.size(), expected_total);  // all distinct
    EXPECT_TRUE(mem.checkpoint() == before);       // nothing stored anywhere
}

TEST_F(MemoryMap, RegisterBlocksReceiveTheirAddressAfterTheHook) {
    Recorder phys, p4;
    mem.map_physical(0x005F6800, 0x005F6900, &phys);
    mem.map_p4(0xFFD00000, 0xFFD00010, &p4);
    u32 hooks = 0;
    // The hook writes an 'h' into the handler's own log, so a single list shows both that it runs
    // before the handler and how often.
    mem.mmio_hook = [&] {
        ++hooks;
        phys.log.push_back({'h', 0, 0, 0});
    };

    // The handler sees the physical address, with the top three bits cleared: 0xA05F6804 arrives
    // as 0x005F6804. The recorder mixes that address into the value it returns, so the result also
    // proves which address it was given.
    EXPECT_EQ(mem.read8(0xA05F6804), static_cast<u8>(phys.read_value ^ 0x005F6804));
    EXPECT_EQ(mem.read16(0x805F6806), static_cast<u16>(phys.read_value ^ 0x005F6806));
    EXPECT_EQ(mem.read32(0x005F6808), phys.read_value ^ 0x005F6808);
    mem.write8(0xA05F6801, 0xFF);
    mem.write16(0xA05F6802, 0xBEEF);
    mem.write32(0xA05F680C, 0xCAFEF00D);
    // A 64-bit access reaches a register block as two long ones, the lower address first and
    // carrying the low half. The hook runs once before the pair, not once for each half.
    const u64 r64 = mem.read64(0xA05F6810);
    EXPECT_EQ(r64, (u64{phys.read_value ^ 0x005F6814} << 32) | (phys.read_value ^ 0x005F6810));
    mem.write64(0xA05F6818, 0x1111222233334444ull);

    const std::vector<Recorder::Access> expected = {
        {'h', 0, 0, 0},
        {'r', 0x005F6804, 0, 1},
        {'h', 0, 0, 0},
        {'r', 0x005F6806, 0, 2},
        {'h', 0, 0, 0},
        {'r', 0x005F6808, 0, 4},
        {'h', 0, 0, 0},
        {'w', 0x005F6801, 0xFF, 1},
        {'h', 0, 0, 0},
        {'w', 0x005F6802, 0xBEEF, 2},
        {'h', 0, 0, 0},
        {'w', 0x005F680C, 0xCAFEF00D, 4},
        {'h', 0, 0, 0},
        {'r', 0x005F6810, 0, 4},
        {'r', 0x005F6814, 0, 4},
        {'h', 0, 0, 0},
        {'w', 0x005F6818, 0x33334444, 4},
        {'w', 0x005F681C, 0x11112222, 4},
    };
    EXPECT_EQ(phys.log, expected);

    // P4 blocks see the full address; their physical alias is unmapped.
    mem.write32(0xFFD00004, 7);
    ASSERT_EQ(p4.log.size(), 1u);
    EXPECT_EQ(p4.log[0], (Recorder::Access{'w', 0xFFD00004, 7, 4}));
    EXPECT_EQ(mem.read32(0x1FD00004), 0u);
    EXPECT_EQ(mem.faults.total(), 1u);
    EXPECT_EQ(hooks, 9u);  // once per routed access; unmapped ones do not call it
}

TEST_F(MemoryMap, FirstRegisteredRangeWinsAndNullHandlersAreUnmapped) {
    Recorder first, second;
    // A range with a null handler still takes part in the search: it matches, ends the search and
    // makes the access unmapped. The later range for the same addresses is therefore not reached.
    mem.map_physical(0x005F7000, 0x005F7100, nullptr);
    mem.map_physical(0x005F7C00, 0x005F7D00, &first);
    mem.map_physical(0x005F7C00, 0x005F8000, &second);
    mem.map_physical(0x005F7000, 0x005F7100, &second);  // shadowed by the null entry

    // 0x005F7C10 lies in two ranges and goes to the one registered first. 0x005F7D10 is past the
    // end of that range, so the search goes on to the next.
    mem.write32(0xA05F7C10, 1);
    mem.write32(0xA05F7D10, 2);
    EXPECT_EQ(mem.read32(0xA05F7004), 0u);
    ASSERT_EQ(first.log.size(), 1u);
    EXPECT_EQ(first.log[0].addr, 0x005F7C10u);
    ASSERT_EQ(second.log.size(), 1u);
    EXPECT_EQ(second.log[0].addr, 0x005F7D10u);
    EXPECT_EQ(mem.faults.report(), "0xa05f7004 r4 x1\n");
}

TEST_F(MemoryMap, StandardRegisterPagesBehaveThroughTheMap) {
    // 20 registers of 4 bytes take 0x50 bytes, so the range mapped below ends at 0xFF800050. The
    // end is exclusive: a read at that address finds no range.
    RegisterFile bsc(0xFF800000, 20);
    NullRegion caches;
    mem.map_p4(0xF0000000, 0xF8000000, &caches);
    mem.map_p4(0xFF800000, 0xFF800050, &bsc);
    bsc.regs[0] = 0xAABBCCDD;
    mem.write8(0xFF800001, 0x12);
    EXPECT_EQ(bsc.regs[0], 0xAABB12DDu);
    EXPECT_EQ(mem.read8(0xFF800001), 0xDDu);
    mem.write32(0xF4000000, 5);
    EXPECT_EQ(mem.read32(0xF4000000), 0u);
    EXPECT_EQ(mem.read32(0xFF800050), 0u);  // past the page: no range
    EXPECT_EQ(mem.faults.total(), 1u);
}

TEST_F(MemoryMap, ControlRegistersAnswerOnlyLongAccesses) {
    struct Case {
        u32 offset;
        u32 expected;
        u32* field;
    };
    const Case cases[] = {
        {0x20, 0x3FC, &mem.tra},         {0x24, 0xFFF, &mem.expevt},       {0x28, 0xFFF, &mem.intevt},
        {0x38, 0x1C, &mem.qacr[0]},      {0x3C, 0x1C, &mem.qacr[1]},       {0x00, 0xFFFFFFFF, &mem.ccn[0]},
        {0x1C, 0xFFFFFFFF, &mem.ccn[7]}, {0x34, 0xFFFFFFFF, &mem.ccn[13]},
    };
    u32 hooks = 0;
    mem.mmio_hook = [&] { ++hooks; };
    mem.tracing = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Writing all ones shows which bits a register keeps: offset 0x20 returns 0x3FC, so bits 0
        // and 1 and those above bit 9 are dropped.
        mem.write32(0xFF000000 + c.offset, 0xFFFFFFFF);
        EXPECT_EQ(*c.field, c.expected);
        EXPECT_EQ(mem.read32(0xFF000000 + c.offset), c.expected);
        EXPECT_EQ(mem.read32(0xFF000000 + c.offset + 2), c.expected);  // low bits ignored
    }
    mem.expevt = 0x160;
    EXPECT_EQ(mem.read32(0xFF000024), 0x160u);
    EXPECT_EQ(mem.faults.total(), 0u);

    // Narrow or wide accesses take the P4 route, where nothing answers.
    EXPECT_EQ(mem.read16(0xFF000024), 0u);
    mem.write8(0xFF000020, 0x55);
    EXPECT_EQ(mem.read64(0xFF000020), 0u);
    EXPECT_EQ(mem.tra, 0x3FCu);
    // The report is sorted and not in order of occurrence: the 2-byte read at 0xff000024 came
    // first but is listed last.
    EXPECT_EQ(mem.faults.report(), "0xff000020 r8 x1\n0xff000020 w1 x1\n0xff000024 r2 x1\n");
    EXPECT_EQ(hooks, 0u);
    EXPECT_EQ(mem.write_count, 0u);  // control registers are not traced
}

// The destination takes its area from bits 4-2 of the queue's QACR, moved up to bits 28-26, and
// the rest from the flushed address with its low five bits cleared. With 0x0C and 0xE00000A0 that
// is 0x0C000000 + 0xA0. Bit 5 of the address picks the queue and is part of the destination as
// well.
TEST_F(MemoryMap, StoreQueueFlushesFollowQacr) {
    struct Case {
        const char* name;
        u32 qacr0, qacr1, addr;
        Arr array;  // where the queue lands, unless unmapped
        bool unmapped;
        u32 offset;
        std::set<u32> pages;
    };
    // In the row for the 32-bit view, 0xE1400FC0 with area 0x04 gives 0x05400FC0. Offset 0x400FC0
    // is in the upper half, at 0xFC0 * 2 + 4 = 0x1F84 in the array. Just the start is converted:
    // the 32 bytes then follow one another, not spread out as long stores to the view would be.
    const Case cases[] = {
        {"top area is unmapped", 0xFFFFFFFF, 0, 0xE0000000, Arr::main, true, 0, {}},
        {"SQ1 to main RAM", 0, 0x0C, 0xE00000A0, Arr::main, false, 0xA0, {}},
        {"SQ0 to video RAM", 0x04, 0, 0xE0001000, Arr::video, false, 0x1000, {1}},
        {"SQ0 to the 32-bit view, contiguous", 0x04, 0, 0xE1400FC0, Arr::video, false, 0x1F84, {1}},
        {"SQ1 to sound RAM mirror", 0, 0x00, 0xE0A00020, Arr::sound, false, 0x20, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlMemory m;
        m.write32(0xFF000038, c.qacr0);
        m.write32(0xFF00003C, c.qacr1);
        for (u32 i = 0; i < 16; ++i) m.sq_write(0xE0000000 + 4 * i, 0x1000 + i);
        const MemoryCheckpoint before = m.checkpoint();
        m.sq_flush(c.addr);
        if (c.unmapped) {
            EXPECT_EQ(m.faults.report(), "0x1c000000 w4 x1\n");
            EXPECT_TRUE(m.checkpoint() == before);
            continue;
        }
        const u32 q = (c.addr >> 5) & 1;
        for (u32 i = 0; i < 8; ++i) {
            EXPECT_EQ(load_le(array_of(m, c.array) + c.offset + 4 * i, 4), 0x1000 + q * 8 + i) << i;
        }
        EXPECT_EQ(dirty_pages(m), c.pages);
        EXPECT_EQ(m.vram_any_dirty, !c.pages.empty());
        EXPECT_EQ(m.faults.total(), 0u);
    }
}

TEST_F(MemoryMap, StoreQueueFlushToRegisterBlocks) {
    BlockRecorder ta;
    // ta overrides write_block and gets the 32 bytes in one call; regs does not, and sees long
    // writes at rising addresses. Either way the hook runs once for a flush, so two flushes make
    // 2.
    Recorder regs;  // default write_block: eight long writes
    mem.map_physical(0x10000000, 0x12000000, &ta);
    mem.map_physical(0x005F8000, 0x005FA000, &regs);
    u32 hooks = 0;
    mem.mmio_hook = [&] { ++hooks; };
    for (u32 i = 0; i < 16; ++i) mem.sq_write(0xE0000000 + 4 * i, 0x2000 + i);

    mem.write32(0xFF00003C, 0x10);
    mem.sq_flush(0xE0800060);  // SQ1
    ASSERT_EQ(ta.blocks.size(), 1u);
    EXPECT_EQ(ta.block_addr[0], 0x10800060u);
    EXPECT_EQ(ta.blocks[0], (std::vector<u32>{0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F}));

    mem.write32(0xFF000038, 0x00);
    mem.sq_flush(0xE05F8040);  // SQ0 to physical 0x005F8040
    ASSERT_EQ(regs.log.size(), 8u);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(regs.log[i], (Recorder::Access{'w', 0x005F8040 + 4 * i, 0x2000 + i, 4}));
    }
    EXPECT_EQ(hooks, 2u);
    EXPECT_FALSE(mem.vram_any_dirty);
}

TEST_F(MemoryMap, DirectVideoStoresMarkThePagesTheyReach) {
    struct Case {
        u32 addr;
        u32 size;
        std::set<u32> pages;
    };
    // Pages are 4096 bytes. The 4-byte store at offset 0xFFE ends at 0x1001 and marks pages 0 and
    // 1; looking at its first byte alone would miss page 1. The row for the 32-bit view is judged
    // by where the bytes land in the array, not by their offset in the view.
    const Case cases[] = {
        {0xA4000FFF, 1, {0}},    {0xA4001FFE, 2, {1}},    {0xA4000FFE, 4, {0, 1}},  // unaligned across a page
        {0xA4001FF8, 8, {1}},    {0xA4002FFC, 8, {2, 3}},                           // as two long stores would
        {0xA5400800, 4, {1}},                                                       // 32-bit view: array offset 0x1004
        {0xA47FFFFC, 4, {2047}}, {0x8C001000, 4, {}},                               // other arrays mark nothing
        {0xE0000000, 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.addr << " size " << c.size);
        clear_dirty(mem);
        write_sized(mem, c.addr, 0x0102030405060708ull, c.size);
        EXPECT_EQ(dirty_pages(mem), c.pages);
        EXPECT_EQ(mem.vram_any_dirty, !c.pages.empty());
    }

    // Marking stops at the last page; pointers outside video RAM are ignored.
    clear_dirty(mem);
    // The range starts 16 bytes before the end and claims 64, so 48 of them lie past the last
    // page, where the bitmap has no bit.
    mem.mark_vram_dirty(mem.video_ram.get() + VlMemory::video_ram_size - 16, 64);
    EXPECT_EQ(dirty_pages(mem), (std::set<u32>{2047}));
    clear_dirty(mem);
    mem.mark_vram_dirty(mem.video_ram.get() + VlMemory::video_ram_size, 4);
    mem.mark_vram_dirty(mem.main_ram.get(), 4096);
    EXPECT_FALSE(mem.vram_any_dirty);
    EXPECT_TRUE(dirty_pages(mem).empty());
}

// Accesses at the very end of an array stay inside it; an access that fits
// keeps its unaligned offset.
TEST_F(MemoryMap, UnalignedAccessesStayInsideTheirArray) {
    struct Case {
        u32 addr;
        u32 size;
        Arr array;
        u32 offset;  // where the bytes land
    };
    // An access that would run past the end moves back to the array's size less its own: 4 bytes
    // at main RAM offset 0xFFFFFD land at 0xFFFFFC. At 0x7C000FFF the 4 bytes still fit in the 8
    // KB array, so the offset stays 0xFFF, although they cross from one 4 KB half into the other.
    const Case cases[] = {
        {0x0CFFFFFD, 4, Arr::main, 0xFFFFFC},  {0x8CFFFFFF, 2, Arr::main, 0xFFFFFE},
        {0x0FFFFFF9, 8, Arr::main, 0xFFFFF8},  {0x0C000001, 4, Arr::main, 0x1},
        {0x001FFFFF, 4, Arr::boot, 0x1FFFFC},  {0x0021FFFE, 4, Arr::flash, 0x1FFFC},
        {0x003FFFFF, 2, Arr::flash, 0x1FFFE},  {0x009FFFFD, 4, Arr::sound, 0x1FFFFC},
        {0x00FFFFFF, 8, Arr::sound, 0x1FFFF8}, {0x7C003FFF, 4, Arr::oc, 0x1FFC},
        {0x7C000FFF, 4, Arr::oc, 0xFFF},       {0x047FFFFD, 4, Arr::video, 0x7FFFFC},
        {0x057FFFFF, 4, Arr::video, 0x7FFFFC}, {0x057FFFFC, 8, Arr::video, 0x7FFFF8},
        {0xE000003C, 8, Arr::sq, 0x38},        {0xE000003F, 4, Arr::sq, 0x3C},
    };
    u32 seed = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "0x" << c.addr << " size " << c.size);
        const u64 v = pattern(c.size, seed++);
        write_sized(mem, c.addr, v, c.size);
        EXPECT_EQ(load_le(array_of(mem, c.array) + c.offset, c.size), v);
        EXPECT_EQ(read_sized(mem, c.addr, c.size), v);
    }
}

TEST_F(MemoryMap, CheckpointRoundTripsAndMarksEveryPage) {
    // The arrays and registers get values that differ from those of a new machine, so a restore
    // that skipped one of them would fail the comparison below.
    mem.write32(0x8C000100, 1);
    mem.write32(0xA4000100, 2);
    mem.write32(0x00800100, 3);
    mem.boot_rom[5] = 4;
    mem.flash[6] = 5;
    mem.oc_ram[7] = 6;
    mem.sq_write(0xE0000004, 7);
    mem.write32(0xFF000000, 8);
    mem.write32(0xFF000038, 0x0C);
    mem.tra = 0x20;
    mem.expevt = 0x160;
    mem.intevt = 0x320;
    const MemoryCheckpoint cp = mem.checkpoint();
    EXPECT_EQ(cp.main_ram.size(), VlMemory::main_ram_size);
    EXPECT_EQ(cp.oc_ram.size(), VlMemory::oc_ram_size);

    VlMemory other;
    EXPECT_FALSE(other.checkpoint() == cp);
    other.tracing = true;  // left stale on purpose: restore must recompute the fast path
    other.write_hash = 99;
    other.read32(0x08000000);
    other.restore(cp);
    EXPECT_TRUE(other.checkpoint() == cp);
    EXPECT_EQ(other.read32(0x0C000100), 1u);
    EXPECT_EQ(other.read32(0xFF000038), 0x0Cu);
    // Restore replaces the whole of video RAM, so each of the 2048 pages has to be marked; a user
    // of the dirty bits would otherwise keep old contents.
    EXPECT_EQ(dirty_pages(other).size(), VlMemory::vram_pages);
    EXPECT_TRUE(other.vram_any_dirty);
    // tracing is still on, but setting it made no update. fast_writes is false here because
    // restore worked out the fast path again.
    EXPECT_FALSE(other.fast_writes);
    EXPECT_EQ(other.sq_fast, nullptr);
    // Tracing state and faults are not part of a checkpoint.
    EXPECT_EQ(other.write_hash, 99u);
    EXPECT_EQ(other.faults.total(), 1u);

    // Equality looks at every field.
    MemoryCheckpoint changed = cp;
    // Flips one bit in a register, then one in the last byte of an array. The copy is renewed in
    // between, so each difference is tested alone.
    changed.intevt ^= 1;
    EXPECT_FALSE(changed == cp);
    changed = cp;
    changed.oc_ram.back() ^= 1;
    EXPECT_FALSE(changed == cp);
}

TEST_F(MemoryMap, RefusedRestoresChangeNothing) {
    mem.write32(0x8C000000, 0x12345678);
    mem.write32(0xFF000024, 0x160);
    const MemoryCheckpoint good = mem.checkpoint();
    VlMemory target;
    target.write32(0x8C000000, 0xDEADBEEF);
    const MemoryCheckpoint target_before = target.checkpoint();

    std::vector<u8> MemoryCheckpoint::*images[] = {
        &MemoryCheckpoint::main_ram, &MemoryCheckpoint::video_ram, &MemoryCheckpoint::sound_ram,
        &MemoryCheckpoint::boot_rom, &MemoryCheckpoint::flash,     &MemoryCheckpoint::oc_ram,
    };
    for (auto image : images) {
        for (int delta : {-1, +1}) {
            MemoryCheckpoint bad = good;
            const std::size_t n = (bad.*image).size();
            (bad.*image).resize(delta < 0 ? n - 1 : n + 1);
            // restore refuses in the same way as validate_checkpoint, so a caller need not
            // validate first to be protected from a wrong size.
            EXPECT_EQ(thrown_message<std::invalid_argument>([&] { target.validate_checkpoint(bad); }),
                      "memory checkpoint backing size mismatch");
            EXPECT_EQ(thrown_message<std::invalid_argument>([&] { target.restore(bad); }),
                      "memory checkpoint backing size mismatch");
        }
    }
    MemoryCheckpoint empty;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { target.restore(empty); }),
              "memory checkpoint backing size mismatch");
    // This holds only if the sizes are checked before copying starts; otherwise a bad image late
    // in the order would leave earlier arrays overwritten.
    EXPECT_TRUE(target.checkpoint() == target_before);
    EXPECT_FALSE(target.vram_any_dirty);

    // Journaling refuses first, even a record of the wrong size.
    target.journaling = true;
    EXPECT_EQ(thrown_message<std::logic_error>([&] { (void)target.checkpoint(); }),
              "memory checkpoint during differential journaling");
    EXPECT_EQ(thrown_message<std::logic_error>([&] { target.validate_checkpoint(good); }),
              "memory restore during differential journaling");
    EXPECT_EQ(thrown_message<std::logic_error>([&] { target.restore(good); }),
              "memory restore during differential journaling");
    // The empty record is wrong in two ways, and the error shows which check runs first.
    // thrown_message wants the exact type, so an invalid_argument would not pass here, although it
    // derives from logic_error.
    EXPECT_EQ(thrown_message<std::logic_error>([&] { target.restore(empty); }),
              "memory restore during differential journaling");
    target.journaling = false;
    EXPECT_TRUE(target.checkpoint() == target_before);
    EXPECT_FALSE(target.vram_any_dirty);
    EXPECT_NO_THROW(target.validate_checkpoint(good));
}
