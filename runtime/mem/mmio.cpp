/*
 * Backs plain registers with 32-bit words: reads return the whole word, narrow writes merge into
 * their byte lanes, and accesses outside the array read 0 or are dropped.
 */
#include "runtime/mem/mmio.h"

namespace quarl::mem {

u32 RegisterFile::read(u32 addr, u32) {
    const u32 index = (addr - base) >> 2;  // unsigned: below base falls outside
    return index < regs.size() ? regs[index] : 0;
}

void RegisterFile::write(u32 addr, u32 value, u32 size) {
    const u32 index = (addr - base) >> 2;
    if (index >= regs.size()) return;
    if (size == 4) {
        regs[index] = value;
        return;
    }
    const u32 shift = (addr & 3) * 8;
    const u32 mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    regs[index] = ((value << shift) & mask) | (regs[index] & ~mask);
}

}  // namespace quarl::mem
