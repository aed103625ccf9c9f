#include "translated/ops_mem.h"

namespace quarl::sh4 {

u32 full_read8(Memory& mem, u32 a) { return read8(mem, a); }
u32 full_read16(Memory& mem, u32 a) { return read16(mem, a); }
u32 full_read32(Memory& mem, u32 a) { return read32(mem, a); }
void full_write8(Memory& mem, u32 a, u32 v) { write8(mem, a, static_cast<u8>(v)); }
void full_write16(Memory& mem, u32 a, u32 v) { write16(mem, a, static_cast<u16>(v)); }
void full_write32(Memory& mem, u32 a, u32 v) { write32(mem, a, v); }

}  // namespace quarl::sh4
