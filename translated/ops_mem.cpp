/*
 * Gives the slow side its out-of-line accesses and makes stack runs one word at a time, moving R15
 * in the Context as it goes.
 */
#include "translated/ops_mem.h"

namespace quarl::sh4 {

u32 full_read8(Memory& mem, u32 a) { return read8(mem, a); }
u32 full_read16(Memory& mem, u32 a) { return read16(mem, a); }
u32 full_read32(Memory& mem, u32 a) { return read32(mem, a); }
void full_write8(Memory& mem, u32 a, u32 v) { write8(mem, a, static_cast<u8>(v)); }
void full_write16(Memory& mem, u32 a, u32 v) { write16(mem, a, static_cast<u16>(v)); }
void full_write32(Memory& mem, u32 a, u32 v) { write32(mem, a, v); }

void push_run(Context& c, Memory& mem, u64 sources, u32 count) {
    for (u32 k = 0; k < count; ++k) {
        // Code k starts at bit 4k: 0xF8 with count 2 pushes R8, then PR. The u64 limits count to
        // 16.
        const u32 r = static_cast<u32>(sources >> (4 * k)) & 15u;
        const u32 v = r == kStackRunPr ? c.pr : c.r[r];
        c.r[15] -= 4u;
        full_write32(mem, c.r[15], v);
    }
}

void pop_run(Context& c, Memory& mem, u64 targets, u32 count) {
    for (u32 k = 0; k < count; ++k) {
        const u32 r = static_cast<u32>(targets >> (4 * k)) & 15u;
        const u32 v = full_read32(mem, c.r[15]);
        c.r[15] += 4u;
        // 15 selects PR, so a run never loads R15 itself.
        if (r == kStackRunPr)
            c.pr = v;
        else
            c.r[r] = v;
    }
}

}  // namespace quarl::sh4
