// The error-detection code of raw CD sectors: a 32-bit CRC that a pressed
// disc stores after each Mode-1 sector's user data.
#pragma once

#include <cstddef>

#include "runtime/types.h"

namespace quarl::gdrom {

// The CRC of `size` bytes as the EDC field holds it: polynomial
// x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, least significant bit
// first, no initial or final inversion.
u32 edc(const u8* data, std::size_t size);

// False for a raw 2352-byte Mode-1 sector (the 12-byte sync pattern, mode
// byte 1) whose EDC does not match its first 2064 bytes; true for any other
// stored sector, whose form carries no code this reader checks.
bool raw_sector_intact(const u8* sector);

}  // namespace quarl::gdrom
