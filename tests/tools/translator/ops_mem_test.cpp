// The inline RAM paths of translated bodies take exactly the accesses that
// the runtime's fast path takes, and read and write the same bytes.
#include <gtest/gtest.h>

#include <vector>

#include "translated/ops_mem.h"

namespace quarl::sh4 {
namespace {

bool reference_fast(u32 a, u32 bytes) {
    return in_ram_window(a) && (a & RAM_OFFSET_MASK) <= RAM_OFFSET_MASK + 1u - bytes;
}

TEST(OpsMem, WindowAndBoundMatchTheRuntimeTestsForEveryTopByte) {
    std::vector<u8> ram(0x1000000);
    for (u32 k = 0; k < ram.size(); ++k) ram[k] = static_cast<u8>(k * 7u + 3u);
    const u32 offsets[] = {0u, 1u, 2u, 3u, 0x123456u, 0xFFFFFBu, 0xFFFFFCu, 0xFFFFFDu, 0xFFFFFEu, 0xFFFFFFu};
    for (u32 top = 0; top < 256; ++top) {
        for (u32 off : offsets) {
            const u32 a = (top << 24) | off;
            u32 v = 0xDEADBEEFu;
            ASSERT_EQ(fast_read8(ram.data(), a, v), reference_fast(a, 1)) << std::hex << a;
            ASSERT_EQ(fast_read16(ram.data(), a, v), reference_fast(a, 2)) << std::hex << a;
            const bool fast32 = fast_read32(ram.data(), a, v);
            ASSERT_EQ(fast32, reference_fast(a, 4)) << std::hex << a;
            if (fast32) {
                u32 expect;
                std::memcpy(&expect, ram.data() + off, 4);
                ASSERT_EQ(v, expect);
            }
            ASSERT_EQ(fast_write8(nullptr, a, 0), false);
        }
    }
}

TEST(OpsMem, WritesLandInRamAndANullPointerRefuses) {
    std::vector<u8> ram(0x1000000, 0);
    EXPECT_TRUE(fast_write32(ram.data(), 0x8C000010u, 0x11223344u));
    EXPECT_TRUE(fast_write16(ram.data(), 0xAD000014u, 0xBEEFu));  // mirror of the same RAM
    EXPECT_TRUE(fast_write8(ram.data(), 0x0C000016u, 0x5Au));
    u32 v = 0;
    EXPECT_TRUE(fast_read32(ram.data(), 0x0C000010u, v));
    EXPECT_EQ(v, 0x11223344u);
    EXPECT_TRUE(fast_read32(ram.data(), 0x0C000014u, v));
    EXPECT_EQ(v, 0x005ABEEFu);
    EXPECT_FALSE(fast_write32(ram.data(), 0xE0000000u, 1u));  // store queue: slow side
    EXPECT_FALSE(fast_read32(nullptr, 0x0C000010u, v));
}

class FieldsOnly : public Memory {
public:
    u8 read8(u32) override { return 0; }
    u16 read16(u32) override { return 0; }
    u32 read32(u32) override { return 0; }
    u64 read64(u32) override { return 0; }
    void write8(u32, u8) override {}
    void write16(u32, u16) override {}
    void write32(u32, u32) override {}
    void write64(u32, u64) override {}
    void sq_write(u32, u32) override {}
    void sq_flush(u32) override {}
};

// The keys a body takes from Memory: a path that is off refuses every
// address at every width, one that is on takes exactly the runtime's
// accesses.
TEST(OpsMem, KeysFollowTheMemoryFieldsAndAnOffKeyRefusesEveryAddress) {
    std::vector<u8> ram(0x1000000, 0xA5);
    struct Case {
        bool ram_set, fast_writes, reads_on, writes_on;
    } cases[] = {
        {false, false, false, false},
        {true, false, true, false},  // write hashing: reads inline, writes to the Memory
        {true, true, true, true},
        {false, true, false, false},  // no base: nothing inline whatever the flag says
    };
    const u32 offsets[] = {0u, 0x123456u, 0xFFFFFCu, 0xFFFFFDu, 0xFFFFFFu};
    for (const Case& k : cases) {
        FieldsOnly mem;
        mem.ram_fast = k.ram_set ? ram.data() : nullptr;
        mem.fast_writes = k.fast_writes;
        const u64 kr = ram_read_key(mem), kw = ram_write_key(mem);
        for (u32 top = 0; top < 256; ++top) {
            for (u32 off : offsets) {
                const u32 a = (top << 24) | off;
                u32 v = 0;
                ASSERT_EQ(keyed_read8(ram.data(), kr, a, v), k.reads_on && reference_fast(a, 1)) << std::hex << a;
                ASSERT_EQ(keyed_read16(ram.data(), kr, a, v), k.reads_on && reference_fast(a, 2)) << std::hex << a;
                ASSERT_EQ(keyed_read32(ram.data(), kr, a, v), k.reads_on && reference_fast(a, 4)) << std::hex << a;
                ASSERT_EQ(keyed_write8(ram.data(), kw, a, 0xA5u), k.writes_on && reference_fast(a, 1)) << std::hex << a;
                ASSERT_EQ(keyed_write16(ram.data(), kw, a, 0xA5A5u), k.writes_on && reference_fast(a, 2))
                    << std::hex << a;
                ASSERT_EQ(keyed_write32(ram.data(), kw, a, 0xA5A5A5A5u), k.writes_on && reference_fast(a, 4))
                    << std::hex << a;
            }
        }
    }
}

}  // namespace
}  // namespace quarl::sh4

namespace quarl::sh4 {
namespace {

// Whatever a body guesses, a guessed access takes the fast path exactly when
// the full test does, reads the same bytes, and leaves a guess of the
// access's page; with the path turned off after the guess was learnt no
// access goes inline.
TEST(OpsMem, GuessedAccessesTakeExactlyTheFastPathAccesses) {
    std::vector<u8> ram(0x1000000);
    for (u32 k = 0; k < ram.size(); ++k) ram[k] = static_cast<u8>(k * 5u + 1u);
    const u64 guesses[] = {RAM_GUESS_NONE, ram_page_guess(0x8C000000u), ram_page_guess(0x0D000000u),
                           guess_after_call(ram_page_guess(0x8C000000u), RAM_KEY_OFF)};
    const u32 offsets[] = {0u, 3u, 0x123456u, 0xFFFFFCu, 0xFFFFFDu, 0xFFFFFFu};
    for (u64 start : guesses)
        for (u32 top = 0; top < 256; ++top)
            for (u32 off : offsets) {
                const u32 a = (top << 24) | off;
                u64 g = start;
                u32 v = 0;
                const bool fast = guessed_read32(ram.data(), RAM_KEY_ON, g, a, v);
                ASSERT_EQ(fast, reference_fast(a, 4)) << std::hex << a << " " << start;
                if (fast) {
                    u32 expect;
                    std::memcpy(&expect, ram.data() + off, 4);
                    ASSERT_EQ(v, expect) << std::hex << a;
                    ASSERT_EQ(g, ram_page_guess(a)) << std::hex << a;
                } else {
                    ASSERT_EQ(g, start) << std::hex << a;
                }
                u64 w = start;
                ASSERT_EQ(guessed_write8(ram.data(), RAM_KEY_ON, w, a, 0x5Au), reference_fast(a, 1)) << std::hex << a;
                ram[off] = static_cast<u8>(off * 5u + 1u);
                // Learnt while on, then a call turned the path off.
                u64 stale = guess_after_call(ram_page_guess(a), RAM_KEY_OFF);
                ASSERT_FALSE(guessed_read8(ram.data(), RAM_KEY_OFF, stale, a, v)) << std::hex << a;
            }
}

// A loop's span passes only when all of it lies in one RAM page while the
// path is on; the first span teaches the guess.
TEST(OpsMem, LoopSpansFitOnePage) {
    struct Case {
        s64 first, end;
        u64 key, guess;
        bool fits;
        u64 learnt;
    };
    const u64 p8c = ram_page_guess(0x8C000000u), p0c = ram_page_guess(0x0C000000u);
    const Case cases[] = {
        {0x8C000000, 0x8D000000, RAM_KEY_ON, p8c, true, p8c},   // the whole page
        {0x8CFFFFFC, 0x8D000000, RAM_KEY_ON, p8c, true, p8c},   // up to its last byte
        {0x8CFFFFFC, 0x8D000001, RAM_KEY_ON, p8c, false, p8c},  // one byte past it
        {0x8C100000, 0x8C100040, RAM_KEY_ON, p0c, true, p8c},   // another page: learnt
        {0x8C100000, 0x8C100040, RAM_KEY_ON, RAM_GUESS_NONE, true, p8c},
        {0x8C100000, 0x8C100040, RAM_KEY_OFF, p8c | RAM_KEY_OFF, false, p8c | RAM_KEY_OFF},
        {0x0BFFFFF0, 0x0C000010, RAM_KEY_ON, p0c, false, p0c},         // starts below RAM
        {-16, 16, RAM_KEY_ON, RAM_GUESS_NONE, false, RAM_GUESS_NONE},  // below address 0
        {0xCCFFFFF0, 0x100000010, RAM_KEY_ON, RAM_GUESS_NONE, false, RAM_GUESS_NONE},
        {0xE0000000, 0xE0000040, RAM_KEY_ON, RAM_GUESS_NONE, false, RAM_GUESS_NONE},  // store queues
        {0x1F000000, 0x1F000010, RAM_KEY_ON, p8c, false, p8c},                        // a register area
    };
    for (const Case& k : cases) {
        u64 g = k.guess;
        EXPECT_EQ(ram_span(k.key, g, k.first, k.end), k.fits) << std::hex << k.first << " " << k.end;
        EXPECT_EQ(g, k.learnt) << std::hex << k.first << " " << k.end;
        // The other spans of a loop are tested against the page so found.
        if (k.fits) {
            EXPECT_LE(span_excess(page_for(g, RAM_KEY_ON), k.first, k.end), 0x00FFFFFFu);
            EXPECT_GT(span_excess(page_for(g, RAM_KEY_OFF), k.first, k.end), 0x00FFFFFFu);
            EXPECT_GT(span_excess(page_for(g, RAM_KEY_ON), k.first, k.end + 0x01000000), 0x00FFFFFFu);
        }
    }
}

}  // namespace
}  // namespace quarl::sh4
