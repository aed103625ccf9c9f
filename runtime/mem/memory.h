// The guest address space as translated code sees it.
//
// Translated code receives a Memory beside the CPU context. Main-RAM loads
// and stores go inline through the three plain fields; everything else takes
// one of the virtual operations, whose slot order is fixed.
#pragma once

#include "runtime/types.h"

namespace quarl {

class Memory {
public:
    virtual ~Memory() = default;
    virtual u8 read8(u32 addr) = 0;
    virtual u16 read16(u32 addr) = 0;
    virtual u32 read32(u32 addr) = 0;
    virtual u64 read64(u32 addr) = 0;
    virtual void write8(u32 addr, u8 value) = 0;
    virtual void write16(u32 addr, u16 value) = 0;
    virtual void write32(u32 addr, u32 value) = 0;
    virtual void write64(u32 addr, u64 value) = 0;
    virtual void sq_write(u32 addr, u32 value) = 0;
    virtual void sq_flush(u32 addr) = 0;

    // Written only by the implementation's fast-path update.
    u8* ram_fast = nullptr;    // main-RAM base, or null when the inline path is off
    bool fast_writes = false;  // inline stores allowed (nothing observes stores)
    u32* sq_fast = nullptr;    // the 16 store-queue words, non-null exactly when fast_writes
    // Sound-RAM base for reads off the inline path, or null: a title waiting
    // on its sound driver polls that RAM, and the wait should not take the
    // whole virtual read each pass.
    const u8* sound_fast = nullptr;
    static constexpr u32 sound_ram_size = 0x200000;  // bytes at sound_fast
};

}  // namespace quarl
