/*
 * Computes the Mode-1 sector checksum eight bytes at a time from tables built at compile time,
 * with a byte loop for the remainder, and compares it with the value a raw sector stores.
 */
#include "runtime/gdrom/edc.h"

#include <array>
#include <cstring>

namespace quarl::gdrom {

namespace {

// Eight tables for eight bytes a step: table k advances the CRC of a byte
// k positions further on.
using Tables = std::array<std::array<u32, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 e = i;
        for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
        // Bits leave at the low end: for i = 0x80 seven shifts bring the set bit to position 0 and
        // the eighth folds in the constant, so t[0][0x80] is 0xD8018001.
        t[0][i] = e;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (u32 i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = make_tables();

constexpr u8 kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

}  // namespace

u32 edc(const u8* data, std::size_t size) {
    const Tables& t = kTables;
    u32 e = 0;
    for (; size >= 8; size -= 8, data += 8) {
        const u32 low = e ^ (u32{data[0]} | (u32{data[1]} << 8) | (u32{data[2]} << 16) | (u32{data[3]} << 24));
        // The first byte has seven more behind it in this step, hence table 7, down to table 0 for
        // the last.
        e = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][data[4]] ^
            t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; size > 0; --size, ++data) e = (e >> 8) ^ t[0][(e ^ *data) & 0xFF];
    return e;
}

bool raw_sector_intact(const u8* sector) {
    if (std::memcmp(sector, kSync, sizeof kSync) != 0 || sector[15] != 1) return true;
    const u8* stored = sector + 2064;
    const u32 code = u32{stored[0]} | (u32{stored[1]} << 8) | (u32{stored[2]} << 16) | (u32{stored[3]} << 24);
    return edc(sector, 2064) == code;
}

}  // namespace quarl::gdrom
