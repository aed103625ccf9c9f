#include "runtime/sh4/mem_access.h"

#include <algorithm>

namespace quarl::sh4 {

namespace {

// Sound RAM as the memory map reads it, an access that would run past the
// end moved back to end at the last byte.
template <typename T>
bool read_sound_ram(const Memory& mem, u32 addr, T& v) {
    if (mem.sound_fast == nullptr || !in_sound_window(addr)) return false;
    const u32 off = std::min<u32>(addr & (Memory::sound_ram_size - 1), Memory::sound_ram_size - sizeof(T));
    std::memcpy(&v, mem.sound_fast + off, sizeof v);
    return true;
}

}  // namespace

u16 slow_read16(Memory& mem, u32 addr) {
    u16 v;
    if (read_sound_ram(mem, addr, v)) return v;
    return mem.read16(addr);
}

u32 slow_read32(Memory& mem, u32 addr) {
    u32 v;
    if (read_sound_ram(mem, addr, v)) return v;
    return mem.read32(addr);
}

void slow_write16(Memory& mem, u32 addr, u16 value) { mem.write16(addr, value); }
void slow_write32(Memory& mem, u32 addr, u32 value) { mem.write32(addr, value); }

}  // namespace quarl::sh4
