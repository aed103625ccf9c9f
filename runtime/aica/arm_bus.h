// The bus through which the sound CPU reaches sound RAM and the chip's registers.
#pragma once

#include "runtime/types.h"

namespace quarl::aica {

// Implemented by the sound chip. The core folds every address itself before it
// calls here, so offsets are always 0..0x7FFF and RAM indexes 0..0x1FFFFF.
class ArmBus {
public:
    virtual ~ArmBus() = default;
    // Base of the 2 MB sound RAM. The core asks once per reset and restore,
    // so the array must not move while the core lives.
    virtual u8* sound_ram() = 0;
    // size is 1, 2 or 4.
    virtual u32 read_register(u32 offset, u32 size) = 0;
    // size is 1 (value holds the low byte) or 4.
    virtual void write_register(u32 offset, u32 value, u32 size) = 0;
};

}  // namespace quarl::aica
