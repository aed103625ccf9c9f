#include "runtime/sh4/mem_access.h"

namespace quarl::sh4 {

u16 slow_read16(Memory& mem, u32 addr) { return mem.read16(addr); }
u32 slow_read32(Memory& mem, u32 addr) { return mem.read32(addr); }
void slow_write16(Memory& mem, u32 addr, u16 value) { mem.write16(addr, value); }
void slow_write32(Memory& mem, u32 addr, u32 value) { mem.write32(addr, value); }

}  // namespace quarl::sh4
