// A guest memory of plain main RAM for translator tests: 16 MB seen at every
// RAM-window mirror, the inline fast path on, store queues as plain words.
// Accesses outside RAM read 0 and are counted.
#pragma once

#include <cstring>
#include <vector>

#include "runtime/mem/memory.h"

namespace quarl::test {

// RAM accesses wider than a byte funnel into get and put, which test the address before copying.
// The constructor also publishes raw pointers to ram_ and sq_ through the base class, so both
// routes share one storage, but a raw pointer access adds nothing to misses.
class RamMemory : public Memory {
public:
    RamMemory() : ram_(0x1000000, 0) {
        ram_fast = ram_.data();
        fast_writes = true;
        sq_fast = sq_;
    }
    u8* ram() { return ram_.data(); }
    // Only the start address wraps; the block must end within the 16 MB.
    void load(u32 addr, const u8* bytes, size_t size) { std::memcpy(ram_.data() + (addr & 0xFFFFFF), bytes, size); }

    u8 read8(u32 a) override { return in(a, 1) ? ram_[a & 0xFFFFFF] : miss(); }
    u16 read16(u32 a) override { return static_cast<u16>(get(a, 2)); }
    u32 read32(u32 a) override { return static_cast<u32>(get(a, 4)); }
    u64 read64(u32 a) override { return get(a, 4) | (get(a + 4, 4) << 32); }
    void write8(u32 a, u8 v) override { put(a, v, 1); }
    void write16(u32 a, u16 v) override { put(a, v, 2); }
    void write32(u32 a, u32 v) override { put(a, v, 4); }
    void write64(u32 a, u64 v) override {
        put(a, static_cast<u32>(v), 4);
        put(a + 4, static_cast<u32>(v >> 32), 4);
    }
    // Address bits 2 to 5 pick the word: 0xE0000024 lands in sq_[9].
    void sq_write(u32 a, u32 v) override { sq_[(a >> 2) & 15] = v; }
    void sq_flush(u32) override { ++flushes; }

    unsigned misses = 0;
    unsigned flushes = 0;

private:
    static bool in(u32 a, u32 w) {
        // The mask alone would admit 0xEC000000, hence the upper bound. 0x0CFFFFFE passes for
        // width 2 but fails for 4, keeping memcpy inside ram_.
        return (a & 0x1C000000u) == 0x0C000000u && a < 0xE0000000u && (a & 0xFFFFFF) + w <= 0x1000000u;
    }
    u8 miss() {
        ++misses;
        return 0;
    }
    u64 get(u32 a, u32 w) {
        if (!in(a, w)) return miss();
        // Zeroed because a 2-byte copy fills only half of v.
        u32 v = 0;
        std::memcpy(&v, ram_.data() + (a & 0xFFFFFF), w);
        return v;
    }
    void put(u32 a, u32 v, u32 w) {
        if (!in(a, w)) {
            ++misses;
            return;
        }
        std::memcpy(ram_.data() + (a & 0xFFFFFF), &v, w);
    }
    std::vector<u8> ram_;
    u32 sq_[16] = {};
};

}  // namespace quarl::test
