/*
 * Identifies a texture by content: it serialises the description, the raw texel data and the
 * palette colours in use into one byte record, then hashes that with XXH64. An empty record is how
 * build_texture_hash_record tells texture_hash that it failed. parse_pack_hash goes the other way
 * and reads a 64-bit hash out of a file name. Any change to the record's fields or their order
 * changes the resulting hashes.
 */
#include "render/texture_hash.h"

#include <xxhash.h>

namespace quarl::render {

namespace {

constexpr u32 kFormatPal4 = static_cast<u32>(PixelFormat::PAL4);
constexpr u32 kFormatPal8 = static_cast<u32>(PixelFormat::PAL8);
constexpr u32 kFormatReserved = static_cast<u32>(PixelFormat::RESERVED);

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

// Writes the low byte first whatever the host's byte order, so the hashed bytes do not depend on
// the machine.
void append_u32(std::vector<uint8_t>& out, u32 value) {
    out.push_back(u8(value));
    out.push_back(u8(value >> 8));
    out.push_back(u8(value >> 16));
    out.push_back(u8(value >> 24));
}

TextureHashRecord build_texture_hash_record(const TextureInfo& info, const u8* vram, u64 vram_size,
                                            const u32* palette) {
    TextureHashRecord record;
    if (!vram || info.format >= kFormatReserved) return record;
    const bool palettized = info.format == kFormatPal4 || info.format == kFormatPal8;
    const u64 texels = u64(info.width) * info.height;
    u64 start = 0, payload = 0;
    if (info.vq) {
        const u64 index_start = u64(info.address) + kVqCodebookBytes + info.top_level_offset();
        // One index byte stands for a 2 x 2 block, so 8 x 8 texels take 16 bytes.
        const u64 index_bytes = u64(info.width / 2) * (info.height / 2);
        if (u64(info.address) + kVqCodebookBytes > vram_size || index_start + index_bytes > vram_size) return record;
        start = index_start;
        payload = index_bytes;
    } else {
        if (palettized && !palette) return record;
        // Skips the smaller mip levels, so their contents do not affect the hash.
        start = u64(info.address) + info.top_level_offset();
        payload = info.format == kFormatPal4 ? texels / 2 : info.format == kFormatPal8 ? texels : 2 * texels;
        if (start + payload > vram_size) return record;
    }

    // The 20 bytes are the four-character tag and four u32 fields; the palette part is the worst
    // case of 256 colours.
    record.reserve(size_t(20 + (info.vq ? kVqCodebookBytes : 0) + payload + (palettized ? 4 * 256 : 0)));
    record.insert(record.end(), {'V', 'L', 'T', 'X'});
    append_u32(record, kTextureHashVersion);
    append_u32(record, info.width);
    append_u32(record, info.height);
    // Packs the format and flags into one word: twiddled, mip-mapped RGB565 gives 1 + 8 + 32 = 41.
    // The address is left out, so identical data elsewhere in video RAM can match.
    append_u32(record, (info.format & 7) | (info.twiddled ? 1u << 3 : 0) | (info.vq ? 1u << 4 : 0) |
                           (info.mipmapped ? 1u << 5 : 0) | (info.stride_select ? 1u << 6 : 0));
    if (info.vq) {
        const u8* book = vram + info.address;
        record.insert(record.end(), book, book + kVqCodebookBytes);
    }
    const u8* bytes = vram + start;
    record.insert(record.end(), bytes, bytes + payload);
    if (palettized && !info.vq) {
        // Only colours the texels refer to are recorded, in ascending index order, so a change to
        // an unused palette entry leaves the hash alone.
        bool used[256] = {};
        for (u64 i = 0; i < payload; ++i) {
            if (info.format == kFormatPal4) {
                used[bytes[i] & 0x0F] = true;
                used[bytes[i] >> 4] = true;
            } else {
                used[bytes[i]] = true;
            }
        }
        for (u32 index = 0; index < 256; ++index) {
            if (!used[index]) continue;
            const u64 entry = u64(index) + info.palette_base;
            // An entry past the palette's end is recorded as 0 instead of being read.
            append_u32(record, entry < kPaletteEntries ? palette[entry] : 0);
        }
    }
    return record;
}

bool texture_hash(const TextureInfo& info, const u8* vram, u64 vram_size, const u32* palette, u64& hash) {
    const TextureHashRecord record = build_texture_hash_record(info, vram, vram_size, palette);
    // On failure `hash` keeps its previous value.
    if (record.empty()) return false;
    hash = XXH64(record.data(), record.size(), 0);
    return true;
}

bool parse_pack_hash(const std::string& name, u64& hash) {
    const size_t n = name.size();
    // The required ending is 21 characters long: an underscore, 16 hex digits and ".png". Anything
    // may precede it.
    if (n < 21) return false;
    if (name[n - 4] != '.' || lower(name[n - 3]) != 'p' || lower(name[n - 2]) != 'n' || lower(name[n - 1]) != 'g')
        return false;
    if (name[n - 21] != '_') return false;
    u64 value = 0;
    for (size_t i = n - 20; i < n - 4; ++i) {
        const int digit = hex_value(name[i]);
        if (digit < 0) return false;
        // Sixteen digits of four bits fill the u64 exactly, so no digit is shifted out.
        value = (value << 4) | u64(digit);
    }
    hash = value;
    return true;
}

}  // namespace quarl::render
