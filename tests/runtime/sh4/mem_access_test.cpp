/*
 * Checks the inline memory helpers against a fake memory that logs each virtual call it receives.
 * An empty log means the access was served inline, while a logged entry shows the operation, the
 * address as passed and the value written. The flags given to set_fast, the access width and the
 * address together decide the route, so the case tables vary these three. Further tests cover
 * sound RAM reads, store queue indexing, 64-bit pairs, pref, and the helpers for addresses known
 * to lie in RAM.
 */
#include "runtime/sh4/mem_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "runtime/mem/vl_memory.h"
#include "tests/test_memory.h"

namespace quarl::sh4 {
namespace {

using quarl::test::TestMemory;
using Op = TestMemory::Op;
using Call = TestMemory::Call;

enum class Mode { Fast, ReadsOnly, Off };

// Reads and writes have separate fast flags: Fast sets both, ReadsOnly passes (true, false), and
// Off clears both.
void set_mode(TestMemory& m, Mode mode) { m.set_fast(mode != Mode::Off, mode == Mode::Fast); }

// RAM is 16 MB and repeats across its area, so 0x0D00FFFC and 0x0FFFFFFC count as RAM too. An
// access must end inside one 16 MB copy: a 32-bit read at 0x0CFFFFFC fits, one at 0x0CFFFFFD does
// not. Alignment alone does not matter, as 0x0C000001 stays inline. 0xEC000000 has RAM-like low
// bits but lies in P4, so it must take the virtual call.
TEST(MemAccess, ReadPathChoice) {
    struct Case {
        int width;
        u32 addr;
        Mode mode;
        bool inline_path;
    };
    const Case cases[] = {
        {32, 0x8C00FFFC, Mode::Fast, true},      {32, 0x0C00FFFC, Mode::Fast, true},
        {32, 0x0D00FFFC, Mode::Fast, true},      {32, 0xAC00FFFC, Mode::Fast, true},
        {32, 0xCFFFFFFC, Mode::Fast, true},      {32, 0x0CFFFFFC, Mode::Fast, true},
        {32, 0x0CFFFFFD, Mode::Fast, false},     {32, 0xEC000000, Mode::Fast, false},
        {32, 0x10000000, Mode::Fast, false},     {32, 0x0C000001, Mode::Fast, true},
        {16, 0x0CFFFFFE, Mode::Fast, true},      {16, 0x0CFFFFFF, Mode::Fast, false},
        {16, 0xEC000000, Mode::Fast, false},     {8, 0x0CFFFFFF, Mode::Fast, true},
        {8, 0xEC000000, Mode::Fast, false},      {8, 0x0B000000, Mode::Fast, false},
        {32, 0x8C00FFFC, Mode::ReadsOnly, true}, {16, 0x8C00FFFE, Mode::ReadsOnly, true},
        {8, 0x8C00FFFF, Mode::ReadsOnly, true},  {32, 0x8C00FFFC, Mode::Off, false},
        {16, 0x8C00FFFE, Mode::Off, false},      {8, 0x8C00FFFF, Mode::Off, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "read" << k.width << " 0x" << std::hex << k.addr << " mode " << static_cast<int>(k.mode));
        TestMemory m;
        set_mode(m, k.mode);
        // The bytes 0x11, 0x22, 0x33 and so on are planted at the RAM offset of the address,
        // wrapping at 16 MB. Read little-endian they give 0x11, 0x2211 or 0x44332211, so the
        // result shows both the offset and the width.
        for (u32 i = 0; i < 8; ++i) m.ram[(k.addr + i) & 0xFFFFFF] = static_cast<u8>(0x11 * (i + 1));
        m.other_value = 0xDEADBEEF;
        u32 got = 0;
        Op op{};
        switch (k.width) {
        case 8:
            got = read8(m, k.addr);
            op = Op::Read8;
            break;
        case 16:
            got = read16(m, k.addr);
            op = Op::Read16;
            break;
        default:
            got = read32(m, k.addr);
            op = Op::Read32;
            break;
        }
        const u32 ram_value = k.width == 8 ? 0x11u : k.width == 16 ? 0x2211u : 0x44332211u;
        if (k.inline_path) {
            EXPECT_TRUE(m.log.empty());
            EXPECT_EQ(got, ram_value);
        } else {
            // Exactly one call is expected, with the address unmasked; reads log 0 as their value.
            EXPECT_EQ(m.log, (std::vector<Call>{{op, k.addr, 0}}));
        }
    }
}

// A write has three possible routes. The store queue window, 0xE0000000 up to but not including
// 0xE4000000, is inline for 32-bit writes alone, and it needs the write flag just as RAM does: in
// ReadsOnly mode 0xE0000024 goes through the virtual call.
TEST(MemAccess, WritePathChoice) {
    enum class Where { Ram, Sq, Virtual };
    struct Case {
        int width;
        u32 addr;
        Mode mode;
        Where where;
    };
    const Case cases[] = {
        {32, 0x8C000010, Mode::Fast, Where::Ram},          {32, 0x0D000010, Mode::Fast, Where::Ram},
        {32, 0x0CFFFFFC, Mode::Fast, Where::Ram},          {32, 0x0CFFFFFE, Mode::Fast, Where::Virtual},
        {16, 0x0CFFFFFE, Mode::Fast, Where::Ram},          {16, 0x0CFFFFFF, Mode::Fast, Where::Virtual},
        {8, 0x0CFFFFFF, Mode::Fast, Where::Ram},           {32, 0xE0000024, Mode::Fast, Where::Sq},
        {32, 0xE3FFFFE0, Mode::Fast, Where::Sq},           {32, 0xE4000000, Mode::Fast, Where::Virtual},
        {16, 0xE0000000, Mode::Fast, Where::Virtual},      {8, 0xE0000000, Mode::Fast, Where::Virtual},
        {32, 0xFF000024, Mode::Fast, Where::Virtual},      {32, 0x8C000010, Mode::ReadsOnly, Where::Virtual},
        {16, 0x8C000010, Mode::ReadsOnly, Where::Virtual}, {8, 0x8C000010, Mode::ReadsOnly, Where::Virtual},
        {32, 0xE0000024, Mode::ReadsOnly, Where::Virtual}, {32, 0xE0000024, Mode::Off, Where::Virtual},
        {32, 0x8C000010, Mode::Off, Where::Virtual},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "write" << k.width << " 0x" << std::hex << k.addr << " mode " << static_cast<int>(k.mode));
        TestMemory m;
        set_mode(m, k.mode);
        const u32 value = 0x89ABCDEF;
        Op op{};
        u64 logged = 0;
        switch (k.width) {
        case 8:
            write8(m, k.addr, static_cast<u8>(value));
            op = Op::Write8;
            logged = 0xEF;
            break;
        case 16:
            write16(m, k.addr, static_cast<u16>(value));
            op = Op::Write16;
            logged = 0xCDEF;
            break;
        default:
            write32(m, k.addr, value);
            op = Op::Write32;
            logged = value;
            break;
        }
        switch (k.where) {
        case Where::Ram:
            EXPECT_TRUE(m.log.empty());
            // The lowest byte of the value comes first in memory, so 0xEF is right for all three
            // widths.
            EXPECT_EQ(m.ram[k.addr & 0xFFFFFF], 0xEF);
            if (k.width == 32) {
                EXPECT_EQ(m.peek32(k.addr), value);
            }
            break;
        case Where::Sq:
            EXPECT_TRUE(m.log.empty());
            // The index counts words across both queues: 0xE3FFFFE0 gives (0xE0 >> 2) & 15 = 8,
            // the first word of the second queue.
            EXPECT_EQ(m.sq[(k.addr >> 2) & 15], value);
            break;
        case Where::Virtual:
            EXPECT_EQ(m.log, (std::vector<Call>{{op, k.addr, logged}}));
            // The fake's queue words stay zero on this route, so a nonzero word would mean the
            // inline store ran as well.
            for (u32 w : m.sq) EXPECT_EQ(w, 0u);
            break;
        }
    }
}

// Sound RAM is off the inline path, but its reads skip the virtual call
// when the memory provides its base: every mirror of the 2 MB below P4, with
// the map's rule for an access running past the end.
TEST(MemAccess, SoundRamReadsSkipTheVirtualCall) {
    struct Case {
        u32 addr;
        bool sound;
    };
    const Case cases[] = {
        {0x00800000, true},  {0xA0800010, true},  {0x80A00004, true},  {0xC0E00008, true},  {0x60800040, true},
        {0x00FFFFFC, true},  {0x009FFFFC, true},  {0x00FFFFFE, true},  {0x00FFFFFD, true},  {0x007FFFFC, false},
        {0x01000000, false}, {0x7C800000, false}, {0xE0800024, false}, {0xFF800000, false}, {0x10800000, false},
    };
    mem::VlMemory map;
    for (u32 i = 0; i < mem::VlMemory::sound_ram_size; i += 4) {
        // Multiplying by an odd constant modulo 2^32 maps different offsets to different words, so
        // a read from the wrong aligned offset cannot match by chance.
        const u32 w = i * 0x9E3779B1u;
        std::memcpy(map.sound_ram.get() + i, &w, 4);
    }
    const bool on = map.sound_fast != nullptr;
    TestMemory logged;
    // The logging fake borrows the map's buffer, so both read the same bytes and the map's own
    // virtual reads can serve as the expected values.
    logged.sound_fast = map.sound_ram.get();
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "0x" << k.addr);
        EXPECT_EQ(read32(map, k.addr), map.read32(k.addr));
        // The halfword address is made even, so these reads never straddle the end of sound RAM.
        // The 32-bit reads keep the address as given, and 0x00FFFFFE does run past it.
        EXPECT_EQ(read16(map, k.addr & ~1u), map.read16(k.addr & ~1u));
        logged.log.clear();
        const u32 v32 = read32(logged, k.addr);
        const u16 v16 = read16(logged, k.addr & ~1u);
        if (k.sound) {
            EXPECT_TRUE(logged.log.empty());
            EXPECT_EQ(v32, map.read32(k.addr));
            EXPECT_EQ(v16, map.read16(k.addr & ~1u));
        } else {
            // One call for the 32-bit read and one for the 16-bit read.
            EXPECT_EQ(logged.log.size(), 2u);
        }
    }
    if (on) {
        EXPECT_EQ(map.sound_fast, map.sound_ram.get());
    }
    // With no base to read from, the same kind of address must fall back to the virtual call.
    logged.sound_fast = nullptr;
    logged.log.clear();
    read32(logged, 0x00800000);
    EXPECT_EQ(logged.log, (std::vector<Call>{{Op::Read32, 0x00800000, 0}}));
}

TEST(MemAccess, StoreQueueWordIndex) {
    TestMemory m;
    write32(m, 0xE0000024, 0x1234);  // queue 1, word 1
    EXPECT_EQ(m.sq[9], 0x1234u);
    write32(m, 0xE1000000, 0x5678);  // mirrors through the whole window
    EXPECT_EQ(m.sq[0], 0x5678u);
}

// The word at the lower address forms the upper half of the value, although each word by itself is
// little-endian. The fast path is off here so that the log exposes the order of the two accesses.
TEST(MemAccess, SixtyFourBitAccessesAreTwoWordsHighFirst) {
    TestMemory m(false);
    m.poke32(0x0C000100, 0x11111111);
    m.poke32(0x0C000104, 0x22222222);
    EXPECT_EQ(read64(m, 0x8C000100), 0x1111111122222222ull);
    EXPECT_EQ(m.log, (std::vector<Call>{{Op::Read32, 0x8C000100, 0}, {Op::Read32, 0x8C000104, 0}}));

    m.log.clear();
    (void)read64(m, 0xFFFFFFFC);  // the second half wraps to 0
    EXPECT_EQ(m.log, (std::vector<Call>{{Op::Read32, 0xFFFFFFFC, 0}, {Op::Read32, 0x00000000, 0}}));

    m.log.clear();
    write64(m, 0x8C000200, 0xAAAABBBBCCCCDDDDull);
    EXPECT_EQ(m.log, (std::vector<Call>{{Op::Write32, 0x8C000200, 0xAAAABBBB}, {Op::Write32, 0x8C000204, 0xCCCCDDDD}}));

    TestMemory f;  // fast path: a pair that straddles the end of the RAM area goes word by word
    f.poke32(0x0FFFFFFC, 0x33333333);
    f.other_value = 0x44444444;
    // 0x0FFFFFFC is the last RAM word and is read inline; the next address, 0x10000000, is outside
    // RAM and returns other_value through the single logged call.
    EXPECT_EQ(read64(f, 0x0FFFFFFC), 0x3333333344444444ull);
    EXPECT_EQ(f.log, (std::vector<Call>{{Op::Read32, 0x10000000, 0}}));
}

TEST(MemAccess, PrefFlushesOnlyStoreQueueAddresses) {
    TestMemory m;
    // 0xE3FFFFE0 is the last 32-byte line of the window and 0xE4000000 the first address past it.
    // The address is passed on unchanged.
    for (u32 a : {0xE0000000u, 0xE0000020u, 0xE3FFFFE0u, 0xE4000000u, 0x8C000000u, 0xFF000000u}) pref(m, a);
    EXPECT_EQ(m.log, (std::vector<Call>{
                         {Op::SqFlush, 0xE0000000, 0}, {Op::SqFlush, 0xE0000020, 0}, {Op::SqFlush, 0xE3FFFFE0, 0}}));
}

TEST(MemAccess, ConstantRamAddressesTestOnlyTheirFlag) {
    TestMemory m;
    m.poke32(0x0C000400, 0xCAFEF00D);
    EXPECT_EQ(read32_ram_const(m, 0x8C000400), 0xCAFEF00Du);
    EXPECT_EQ(read16_ram_const(m, 0x8C000400), 0xF00Du);
    EXPECT_EQ(read8_ram_const(m, 0x8C000403), 0xCAu);
    write16_ram_const(m, 0x8C000400, 0x1234);
    write8_ram_const(m, 0x8C000402, 0x56);
    // The stored bytes start as 0D F0 FE CA. The halfword write turns the first two into 34 12 and
    // the byte write turns the third into 56, which reads back as 0xCA561234.
    EXPECT_EQ(m.peek32(0x0C000400), 0xCA561234u);
    EXPECT_TRUE(m.log.empty());

    // With reads fast and writes not, both writes must be logged. Clearing the read flag next
    // sends the three reads the same way, so one log covers all five helpers in order.
    m.set_fast(true, false);
    write16_ram_const(m, 0x8C000400, 0x9999);
    write8_ram_const(m, 0x8C000402, 0x77);
    m.set_fast(false);
    (void)read32_ram_const(m, 0x8C000400);
    (void)read16_ram_const(m, 0x8C000400);
    (void)read8_ram_const(m, 0x8C000400);
    EXPECT_EQ(m.log, (std::vector<Call>{{Op::Write16, 0x8C000400, 0x9999},
                                        {Op::Write8, 0x8C000402, 0x77},
                                        {Op::Read32, 0x8C000400, 0},
                                        {Op::Read16, 0x8C000400, 0},
                                        {Op::Read8, 0x8C000400, 0}}));
}

}  // namespace
}  // namespace quarl::sh4
