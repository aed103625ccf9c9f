/*
 * Checks what VlMemory reports around its accesses: a running hash and count of stores, a log
 * window, a write watch, a journal of old and new values, and a record of unmapped accesses. Each
 * test builds its own VlMemory, switches on the feature under test, issues stores through
 * different segment aliases and the store queues, then compares the results with literals. Most
 * hooks capture locals or the memory object by reference, so they observe its state at the moment
 * of the call. The last tests drive FaultSet, which also backs VlMemory's faults member, for
 * ordering, report text and behaviour when full.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/mem/fault_set.h"
#include "runtime/mem/vl_memory.h"
#include "tests/runtime/mem/mem_test_util.h"

using quarl::u32;
using quarl::u64;
using quarl::mem::FaultRecord;
using quarl::mem::FaultSet;
using quarl::mem::JournalEntry;
using quarl::mem::VlMemory;
using quarl::mem::test::Recorder;

namespace {

// Loads the eight words of SQ1 with 0x100 to 0x107. The register value 0x0C sets the top of the
// flush target, and the address given to sq_flush supplies the lower part, so flushing 0xE00000A0
// writes to physical 0x0C0000A0.
void fill_sq1_to_ram(VlMemory& m) {
    m.write32(0xFF00003C, 0x0C);
    for (u32 i = 0; i < 8; ++i) m.sq_write(0xE0000020 + 4 * i, 0x100 + i);
}

}  // namespace

// Expected hashes were computed independently (a few lines of Python using
// the FNV prime 0x100000001B3 from a zero start).
TEST(WriteHash, MatchesTheReferenceStream) {
    struct Case {
        const char* name;
        std::function<void(VlMemory&)> stores;
        u64 hash;
        u64 count;
    };
    // The three byte cases share one hash because 0x8C000010, 0xAC000010 and 0x0C000010 are the
    // same physical address. The stored value matters too: the same long hashes differently with
    // and without segment masking.
    const Case cases[] = {
        {"byte via P1", [](VlMemory& m) { m.write8(0x8C000010, 0x5A); }, 0x8b97acf0532763adull, 1},
        {"byte via P2", [](VlMemory& m) { m.write8(0xAC000010, 0x5A); }, 0x8b97acf0532763adull, 1},
        {"byte via P0", [](VlMemory& m) { m.write8(0x0C000010, 0x5A); }, 0x8b97acf0532763adull, 1},
        {"long, segment masked",
         [](VlMemory& m) {
             m.mask_segment = true;
             m.write32(0x8C000000, 0x8C0100A0);
         },
         0x685aaf7f8cf7006cull, 1},
        {"long, unmasked", [](VlMemory& m) { m.write32(0x8C000000, 0x8C0100A0); }, 0x685c21140cf7006cull, 1},
        {"quad as two longs, low first",
         [](VlMemory& m) {
             m.mask_segment = true;
             m.write64(0x8C000020, 0x1122334455667788ull);
         },
         0x5ba65780ebe44388ull, 2},
        {"store-queue flush as eight longs",
         [](VlMemory& m) {
             fill_sq1_to_ram(m);
             // Bit 5 of the address selects SQ1. The count of 8 covers the flushed longs alone, so
             // neither filling the queue nor setting its register counts as a store.
             m.sq_flush(0xE00000A0);
         },
         0x74fff8c146c3b8e0ull, 8},
        {"stores that reach no array",
         [](VlMemory& m) {
             // Static because the map is handed a pointer to it, and m outlives this lambda call.
             static Recorder regs;
             m.map_physical(0x005F6800, 0x005F6900, &regs);
             m.write32(0xA05F6800, 1);      // register block
             m.write32(0xFF000024, 0x160);  // control register
             m.write32(0x08000000, 1);      // unmapped
             m.write32(0xFF00003C, 0x1C);
             m.sq_flush(0xE0000020);  // unmapped target
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VlMemory m;
        m.tracing = true;
        c.stores(m);
        EXPECT_EQ(m.write_hash, c.hash);
        EXPECT_EQ(m.write_count, c.count);
    }

    // Tracing is off by default, and the same kinds of stores then leave both hash and count at
    // zero.
    VlMemory off;
    off.write8(0x8C000010, 0x5A);
    fill_sq1_to_ram(off);
    off.sq_flush(0xE00000A0);
    EXPECT_EQ(off.write_hash, 0u);
    EXPECT_EQ(off.write_count, 0u);
}

// The window is half-open: with log_first 5 and log_end 7, only stores 5 and 6 reach the hook.
// Indexes start at zero, so the five byte stores in the loop use up 0 to 4.
TEST(WriteLog, HandsOnlyTheWindowToTheHookBeforeHashing) {
    VlMemory m;
    m.tracing = true;
    m.mask_segment = true;
    m.log_first = 5;
    m.log_end = 7;
    struct Seen {
        u64 index;
        u32 addr;
        u64 value;
        u32 size;
        u64 hash_then;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    // Reads m.write_hash during the call, which is how the test can tell whether the current store
    // has been hashed yet.
    m.write_log_hook = [&](u64 i, u32 a, u64 v, u32 s) { seen.push_back({i, a, v, s, m.write_hash}); };
    for (u32 i = 0; i < 5; ++i) m.write8(0x8C000000 + i, static_cast<quarl::u8>(i));
    const u64 hash_before_fifth = m.write_hash;
    m.write32(0xAC000100, 0xAC000200);  // index 5, logged masked
    m.write16(0x0C000104, 0xBEEF);      // index 6
    m.write8(0x8C000106, 1);            // index 7, outside
    ASSERT_EQ(seen.size(), 2u);
    // The address keeps its segment bits while the value is masked, 0xAC000200 becoming
    // 0x0C000200.
    EXPECT_EQ(seen[0], (Seen{5, 0xAC000100, 0x0C000200, 4, hash_before_fifth}));
    EXPECT_EQ(seen[1].index, 6u);
    EXPECT_EQ(seen[1].addr, 0x0C000104u);
    EXPECT_EQ(seen[1].value, 0xBEEFu);
    EXPECT_EQ(seen[1].size, 2u);
    EXPECT_EQ(m.write_count, 8u);
}

// The range is compared by physical address and excludes watch_hi, so 0x8C000103 matches and
// 0x8C000104 does not. The hook still receives the address as the store gave it.
TEST(WriteWatch, SeesDirectStoresInItsPhysicalRange) {
    VlMemory m;
    m.watch_lo = 0x0C000100;
    m.watch_hi = 0x0C000104;
    std::vector<std::tuple<u32, u32, u32>> seen;
    m.watch_hook = [&](u32 a, u32 v, u32 s) { seen.emplace_back(a, v, s); };
    m.mask_segment = true;
    m.tracing = false;  // the watch does not need tracing

    m.write8(0x8C000103, 0x77);
    m.write8(0x8C000104, 0x78);
    m.write8(0x8C0000FF, 0x79);
    m.write32(0xAC000100, 0x8C0000FF);             // never masked for the watch
    m.write64(0x0C0000FC, 0x0000000200000001ull);  // high half lands at 0x...100
    m.write32(0xFF000038, 0x0C);
    m.write32(0xFF00003C, 0x0C);
    // Fills both queues: SQ0 gets 0x300 to 0x307 and SQ1 gets 0x308 to 0x30F. The one flushed word
    // inside the range is therefore 0x300.
    for (u32 i = 0; i < 16; ++i) m.sq_write(0xE0000000 + 4 * i, 0x300 + i);
    m.sq_flush(0xE00000E0);  // SQ1 to 0x0C0000E0-0x0C0000FF: just below
    m.sq_flush(0xE0000120);  // SQ1 to 0x0C000120-0x0C00013F: above
    m.sq_flush(0xE0000100);  // SQ0 to 0x0C000100-0x0C00011F: only word 0 inside

    const std::vector<std::tuple<u32, u32, u32>> expected = {
        {0x8C000103, 0x77, 1},
        {0xAC000100, 0x8C0000FF, 4},
        {0x0C000100, 0x2, 4},
        {0x0C000100, 0x300, 4},
    };
    EXPECT_EQ(seen, expected);
}

TEST(WriteWatch, HookExceptionsPassThroughAfterTheStore) {
    VlMemory m;
    m.watch_lo = 0;
    // Covers the whole 29-bit physical space, so the store below is sure to trigger the hook.
    m.watch_hi = 0x20000000;
    m.watch_hook = [](u32, u32, u32) { throw std::runtime_error("stop"); };
    EXPECT_THROW(m.write32(0x8C000040, 0x11223344), std::runtime_error);
    EXPECT_EQ(m.read32(0x8C000040), 0x11223344u);
}

TEST(UnmappedHook, SeesTheAccessBeforeItIsRecorded) {
    VlMemory m;
    // Starts at a value the fault total cannot have here, so reading 0 afterwards proves that the
    // hook ran.
    u64 total_in_hook = 99;
    m.unmapped_hook = [&](u32, u32, bool) { total_in_hook = m.faults.total(); };
    EXPECT_EQ(m.read64(0x08000000), 0u);
    EXPECT_EQ(total_in_hook, 0u);
    // An unmapped 64-bit read is one record of size 8, not two of size 4.
    EXPECT_EQ(m.faults.report(), "0x08000000 r8 x1\n");

    // A hook that ends the run leaves the access unrecorded.
    m.unmapped_hook = [](u32 a, u32, bool) {
        if (a == 0x14000000) throw std::runtime_error("stop on unmapped");
    };
    EXPECT_THROW(m.read32(0x14000000), std::runtime_error);
    // Still 1, from the earlier read64: the exception left before the second access was recorded.
    EXPECT_EQ(m.faults.total(), 1u);
}

TEST(Journal, RecordsOldAndNewValuesOfDirectStores) {
    VlMemory m;
    Recorder regs;
    m.map_physical(0x005F6800, 0x005F6900, &regs);
    // Seeded before journaling starts, so these stores make no entries but give later ones
    // non-zero old values. Memory is little-endian: byte 1 of 0xAABBCCDD is 0xCC and the halfword
    // at offset 2 is 0xAABB.
    m.write32(0x8C000000, 0xAABBCCDD);
    m.write32(0x8C000010, 0x01020304);
    m.write32(0x8C000020, 0x0A0B0C0D);
    m.journaling = true;

    m.write8(0x8C000001, 0x11);
    m.write16(0xAC000002, 0x2222);
    m.write32(0x0C000004, 0x33333333);
    // Split into two entries, low half at 0x8C00000C and high half at 0x8C000010, where the seeded
    // 0x01020304 is the old value.
    m.write64(0x8C00000C, 0x5555555544444444ull);
    fill_sq1_to_ram(m);  // the control-register write is not a direct store
    // Replaces word 0 without an entry of its own, since sq_write is not journaled. The value
    // appears in the journal only once the flush carries it to RAM.
    m.sq_write(0xE0000020, 0x0BADF00D);
    m.write32(0xE0000024, 0x600D);  // a store-queue word is a direct store
    EXPECT_FALSE(m.journal_touched);
    m.sq_flush(0xE0000020);  // SQ1 to physical 0x0C000020

    const std::vector<std::tuple<u32, u64, u64, u32>> expected = {
        {0x8C000001, 0xCC, 0x11, 1},
        {0xAC000002, 0xAABB, 0x2222, 2},
        {0x0C000004, 0, 0x33333333, 4},
        {0x8C00000C, 0, 0x44444444, 4},
        {0x8C000010, 0x01020304, 0x55555555, 4},
        {0xE0000024, 0x101, 0x600D, 4},
        {0x0C000020, 0x0A0B0C0D, 0x0BADF00D, 4},
        {0x0C000024, 0, 0x600D, 4},
        {0x0C000028, 0, 0x102, 4},
        {0x0C00002C, 0, 0x103, 4},
        {0x0C000030, 0, 0x104, 4},
        {0x0C000034, 0, 0x105, 4},
        {0x0C000038, 0, 0x106, 4},
        {0x0C00003C, 0, 0x107, 4},
    };
    std::vector<std::tuple<u32, u64, u64, u32>> got;
    for (const JournalEntry& e : m.journal) got.emplace_back(e.addr, e.old_value, e.new_value, e.size);
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(m.journal_touched);

    // Reaching the mapped register block, even by a read, sets journal_touched. The
    // control-register write above did not.
    m.read16(0xA05F6800);
    EXPECT_TRUE(m.journal_touched);
    EXPECT_EQ(m.journal.size(), expected.size());  // register accesses are not journaled
}

// Address, size and direction together form the key, so four records at 0x08000004 give three
// lines, with the repeated write counted as x2. Lines sort by address first.
TEST(FaultSet, SortsAndReportsExactly) {
    FaultSet f;
    EXPECT_EQ(f.report(), "");
    f.record(0x08000004, 4, true);
    f.record(0xFFFFFFFC, 8, true);
    f.record(0x08000004, 4, false);
    f.record(0x08000004, 4, true);
    f.record(0x00000010, 2, false);
    f.record(0x08000004, 1, false);
    EXPECT_EQ(f.total(), 6u);
    EXPECT_EQ(f.report(),
              "0x00000010 r2 x1\n"
              "0x08000004 r1 x1\n"
              "0x08000004 r4 x1\n"
              "0x08000004 w4 x2\n"
              "0xfffffffc w8 x1\n");
    const std::vector<FaultRecord> s = f.sorted();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[3].addr, 0x08000004u);
    EXPECT_TRUE(s[3].write);
    EXPECT_EQ(s[3].count, 2u);
}

// Fault addresses keep their segment bits, unlike the write hash, which treats aliases as one
// location.
TEST(FaultSet, MemoryMapReportsRepeatedUnmappedWrites) {
    VlMemory m;
    m.write32(0x08000004, 1);
    m.write32(0xA8000004, 2);  // another alias is another address
    m.write32(0x08000004, 3);
    EXPECT_EQ(m.faults.report(), "0x08000004 w4 x2\n0xa8000004 w4 x1\n");
}

// Once the table is full, a new key is refused while a known key still counts up. Overflow counts
// refusals, so recording 0x0A000000 twice gives 2, and the total includes them.
TEST(FaultSet, FullTableCountsOverflowAndKeepsCountingKnownKeys) {
    FaultSet f;
    for (u32 i = 0; i < FaultSet::max_records; ++i) f.record(0x08000000 + 4 * i, 4, false);
    EXPECT_EQ(f.overflow(), 0u);
    f.record(0x0A000000, 4, false);
    f.record(0x0A000000, 4, false);  // still unknown: refused again
    f.record(0x08000000, 4, false);
    EXPECT_EQ(f.size(), FaultSet::max_records);
    EXPECT_EQ(f.total(), FaultSet::max_records + 3);
    EXPECT_EQ(f.overflow(), 2u);
    const std::string r = f.report();
    EXPECT_EQ(r.substr(0, 17), "0x08000000 r4 x2\n");
    // The last key is 0x08000000 + 4 * (max_records - 1), so 0x08003ffc holds only while
    // max_records is 4096.
    const std::string tail = "0x08003ffc r4 x1\n(2 more unique faults not recorded)\n";
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
    // Each record line is 17 characters with its newline, as long as its count has one digit, and
    // the closing overflow line is 36.
    EXPECT_EQ(r.size(), 17 * FaultSet::max_records + 36);
}
