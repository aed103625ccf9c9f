// Texture words to a texture description, and texture levels in video RAM
// to RGBA8 pixels.
//
// Video RAM here is the 8 MB array in the layout of the 64-bit texture path:
// a texture address (TCW address field x 8) is a byte offset into it. Every
// reader is given the array's size and checks its reads against it before
// touching a texel. RGBA8 pixels have red in bits 0-7, green 8-15, blue 16-23
// and alpha 24-31 (bytes R, G, B, A in memory). Pure functions: no state, no
// allocation beyond the output vectors.
#pragma once

#include <string>
#include <vector>

#include "runtime/types.h"

namespace quarl::render {

// TCW bits 29-27.
enum class PixelFormat : u32 {
    ARGB1555 = 0,
    RGB565 = 1,
    ARGB4444 = 2,
    YUV422 = 3,
    BUMP = 4,
    PAL4 = 5,
    PAL8 = 6,
    RESERVED = 7,
};

// The low two bits of PAL_RAM_CTRL.
enum class PaletteFormat : u32 {
    ARGB1555 = 0,
    RGB565 = 1,
    ARGB4444 = 2,
    ARGB8888 = 3,
};

// "1555", "565", "4444", "yuv422", "bump", "pal4", "pal8", "reserved"; the
// value is taken modulo 8.
const char* pixel_format_text(u32 format);

// Entries of the converted palette (and words of palette RAM).
inline constexpr u32 kPaletteEntries = 1024;
// Bytes of a VQ codebook: 256 entries of 8 bytes.
inline constexpr u32 kVqCodebookBytes = 2048;

struct TextureInfo {
    u32 address = 0;  // byte offset in video RAM: (TCW & 0x1FFFFF) << 3
    u32 width = 0;    // 8 << TSP bits 5-3
    u32 height = 0;   // 8 << TSP bits 2-0; equal to width when mip-mapped
    s32 stride = 0;   // row pitch in texels of a strided texture, else 0
    u32 format = 0;   // PixelFormat value
    bool twiddled = false;
    bool vq = false;
    bool mipmapped = false;
    bool stride_select = false;  // TCW bit 25 as written, whatever the format
    u32 palette_base = 0;        // first palette entry (PAL4, PAL8), else 0

    // Fills every field from the words. `stride` is the caller's stride in
    // texels (the texture cache passes TEXT_CONTROL's field x 32); it applies
    // when TCW bit 25 is set and it is not 0. False only for RESERVED, whose
    // fields are filled all the same.
    static bool from_words(u32 tcw, u32 tsp, u32 stride, TextureInfo& out);

    // Offset from `address` of the level of size `width` in the mip chain
    // (levels lie smallest first); 0 when not mip-mapped. For VQ it counts
    // from the start of the index data, after the codebook.
    u32 top_level_offset() const;

    // Bytes of video RAM the whole texture covers (every level, the
    // codebook); 0 for RESERVED.
    u32 byte_size() const;

    // Decodes the level of size width x height into `out` (row-major, top
    // row first). False, with `out` holding width x height zero pixels, for
    // RESERVED, for data that would run past `vram_size`, for a null `vram`
    // (or a null `palette` with a palette format), and for sizes that are not
    // powers of two. A smaller mip level is decoded from a copy whose width
    // and height are that level's.
    bool decode(const u8* vram, u64 vram_size, const u32* palette, std::vector<u32>& out) const;

    // "%ux%u %s%s%s%s at 0x%06x": size, format text, " twiddled" or
    // " linear", " vq", " mipmapped", address.
    std::string describe() const;

    bool operator==(const TextureInfo&) const = default;
};

// 16-bit texels already in row-major order to RGBA8. `out` must hold
// width x height pixels (the caller sizes it); YUV422 is converted in pairs
// along each row. Formats outside 0-4 give 0 pixels.
void convert_texels16(u32 format, const std::vector<u16>& texels, u32 width, u32 height, std::vector<u32>& out);

// All 1024 palette RAM words in `palette_format` to RGBA8 in `out`; an
// unknown format leaves `out` untouched.
void convert_palette(const u32* palette_ram, u32 palette_format, u32* out);

// One YUV sample to an opaque RGBA8 pixel.
u32 yuv_to_rgb(int y, int u, int v);

}  // namespace quarl::render
