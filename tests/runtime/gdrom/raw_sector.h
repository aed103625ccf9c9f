// Raw Mode-1 sectors with valid EDC and ECC, as a pressed disc holds them.
#pragma once

#include <cstring>

#include "runtime/gdrom/chd_codec.h"
#include "runtime/gdrom/edc.h"
#include "runtime/types.h"

namespace fixture {

using quarl::u32;
using quarl::u8;

inline u8 bcd(u32 v) { return static_cast<u8>((v / 10) * 16 + v % 10); }

// Sync, header (MSF of lba + 150, mode 1), user data, EDC, P and Q parity.
inline void raw_sector(u32 lba, const u8* user, u8* out) {
    std::memset(out, 0, 2352);
    std::memset(out + 1, 0xFF, 10);
    const u32 a = lba + 150;
    out[12] = bcd(a / 4500);
    out[13] = bcd((a / 75) % 60);
    out[14] = bcd(a % 75);
    out[15] = 1;
    std::memcpy(out + 16, user, 2048);
    const u32 e = quarl::gdrom::edc(out, 2064);
    for (int i = 0; i < 4; ++i) out[2064 + i] = static_cast<u8>(e >> (8 * i));
    quarl::gdrom::chd::ecc_generate(out);
}

}  // namespace fixture
