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
