// A plain 16 MB main RAM behind quarl::Memory, for the runtime's and the
// translator's tests and benchmarks.
//
// The RAM window is decoded as the real map does (area 3, four mirrors), so
// the virtual operations and the inline fast path see the same bytes. Every
// virtual call is logged; addresses outside RAM read `other_value`, drop
// writes and are counted in `misses`, so a test can tell which path an
// access took, and a translated program that stays in RAM has none.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/mem/memory.h"
#include "runtime/types.h"

namespace quarl::test {

class TestMemory : public Memory {
public:
    enum class Op { Read8, Read16, Read32, Read64, Write8, Write16, Write32, Write64, SqWrite, SqFlush };
    struct Call {
        Op op;
        u32 addr;
        u64 value;
        bool operator==(const Call&) const = default;
    };

    static constexpr u32 RAM_SIZE = 0x01000000u;

    explicit TestMemory(bool fast = true) : ram(new u8[RAM_SIZE]()) { set_fast(fast); }

    // Fast path fully on, reads only (writes observed), or off.
    void set_fast(bool reads, bool writes) {
        ram_fast = reads ? ram.get() : nullptr;
        fast_writes = reads && writes;
        sq_fast = fast_writes ? sq : nullptr;
    }
    void set_fast(bool on) { set_fast(on, on); }

    u8 read8(u32 a) override { return static_cast<u8>(fetch(Op::Read8, a, 1)); }
    u16 read16(u32 a) override { return static_cast<u16>(fetch(Op::Read16, a, 2)); }
    u32 read32(u32 a) override { return static_cast<u32>(fetch(Op::Read32, a, 4)); }
    u64 read64(u32 a) override { return fetch(Op::Read64, a, 8); }
    void write8(u32 a, u8 v) override { store(Op::Write8, a, v, 1); }
    void write16(u32 a, u16 v) override { store(Op::Write16, a, v, 2); }
    void write32(u32 a, u32 v) override { store(Op::Write32, a, v, 4); }
    void write64(u32 a, u64 v) override { store(Op::Write64, a, v, 8); }
    void sq_write(u32 a, u32 v) override { log.push_back({Op::SqWrite, a, v}); }
    void sq_flush(u32 a) override { log.push_back({Op::SqFlush, a, 0}); }

    // Direct access for set-up and checks; never logged.
    void poke16(u32 a, u16 v) { put(a, v, 2); }
    void poke32(u32 a, u32 v) { put(a, v, 4); }
    u32 peek32(u32 a) const { return static_cast<u32>(get(a, 4)); }
    void poke_code(u32 a, const std::vector<u16>& words) {
        for (std::size_t i = 0; i < words.size(); ++i) poke16(a + 2 * static_cast<u32>(i), words[i]);
    }
    void load(u32 a, const u8* bytes, std::size_t size) { std::memcpy(ram.get() + (a & 0xFFFFFF), bytes, size); }

    static bool is_ram(u32 a) { return (a & 0x1C000000u) == 0x0C000000u && a < 0xE0000000u; }

    std::unique_ptr<u8[]> ram;
    u32 sq[16] = {};
    std::vector<Call> log;
    u32 other_value = 0xA5A5A5A5u;
    unsigned misses = 0;  // virtual reads and writes outside RAM

private:
    // Byte-wise with wrap inside the 16 MB array, little-endian.
    u64 get(u32 a, int n) const {
        u64 v = 0;
        for (int i = 0; i < n; ++i) v |= u64{ram[(a + i) & 0xFFFFFF]} << (8 * i);
        return v;
    }
    void put(u32 a, u64 v, int n) {
        for (int i = 0; i < n; ++i) ram[(a + i) & 0xFFFFFF] = static_cast<u8>(v >> (8 * i));
    }
    u64 fetch(Op op, u32 a, int n) {
        log.push_back({op, a, 0});
        if (is_ram(a)) return get(a, n);
        ++misses;
        return other_value;
    }
    void store(Op op, u32 a, u64 v, int n) {
        log.push_back({op, a, v});
        if (is_ram(a))
            put(a, v, n);
        else
            ++misses;
    }
};

}  // namespace quarl::test
