// Texture words, layouts and decoders, checked against a per-pixel reference
// written here from the format definitions: a bit-by-bit twiddle, channel
// widening by repeating bits, and texel addresses worked out per pixel.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "render/texture_decode.h"

namespace quarl::render {
namespace {

// Eight mebibytes hold the largest texture decoded here, 1024 x 1024 at 16 bits, which takes 2
// MiB.
constexpr u64 kVramSize = 8u << 20;

// Red sits in the lowest byte and alpha in the highest. Channels aren't masked, so each must
// already be within 0 to 255.
u32 pack_rgba(u32 r, u32 g, u32 b, u32 a) { return r | g << 8 | b << 16 | a << 24; }

// n-bit channel to 8 bits by repeating its bits from the top.
u32 widen(u32 c, u32 n) {
    u32 out = 0;
    for (int bit = 7; bit >= 0; --bit) {
        const int src = static_cast<int>(n) - 1 - ((7 - bit) % static_cast<int>(n));
        out |= ((c >> src) & 1) << bit;
    }
    return out;
}

// Takes the 16-bit texel in a u32 and doesn't mask the top field, so t must not exceed 0xFFFF.
// Format 4 gives one fixed colour whatever the texel. Format 3 is absent because its colour
// depends on two texels; ref_yuv handles it.
u32 ref_texel(u32 format, u32 t) {
    switch (format) {
    case 0: return pack_rgba(widen(t >> 10 & 31, 5), widen(t >> 5 & 31, 5), widen(t & 31, 5), t >> 15 ? 255 : 0);
    case 1: return pack_rgba(widen(t >> 11, 5), widen(t >> 5 & 63, 6), widen(t & 31, 5), 255);
    case 2: return pack_rgba(widen(t >> 8 & 15, 4), widen(t >> 4 & 15, 4), widen(t & 15, 4), widen(t >> 12, 4));
    case 4: return 0xFFFF8080u;
    default: return 0;
    }
}

int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

u32 ref_yuv(int y, int u, int v) {
    // Division truncating toward zero, done on magnitudes.
    const auto div = [](int a, int b) { return a < 0 ? -((-a) / b) : a / b; };
    return pack_rgba(clamp255(y + div(11 * (v - 128), 8)), clamp255(y - div(11 * ((u - 128) + 2 * (v - 128)), 32)),
                     clamp255(y + div(110 * (u - 128), 64)), 255);
}

// Index of texel (x, y) in a twiddled W x H texture, one bit at a time.
u32 ref_twiddle(u32 x, u32 y, u32 w, u32 h) {
    u32 index = 0, pos = 0;
    for (u32 k = 0; (1u << k) < w || (1u << k) < h; ++k) {
        if ((1u << k) < h) index |= ((y >> k) & 1) << pos++;
        if ((1u << k) < w) index |= ((x >> k) & 1) << pos++;
    }
    return index;
}

// Texels in the mip levels smaller than `side`, level by level.
u64 ref_smaller_texels(u32 side) {
    u64 s = 0;
    for (u32 c = side / 2; c >= 1; c /= 2) s += static_cast<u64>(c) * c;
    return s;
}

u16 rd16(const std::vector<u8>& m, u64 off) { return static_cast<u16>(m[off] | m[off + 1] << 8); }

// Straightforward decode of one level, pixel by pixel.
std::vector<u32> ref_decode(const TextureInfo& t, const std::vector<u8>& vram, const u32* palette) {
    const u32 w = t.width, h = t.height;
    const u64 s = t.mipmapped ? ref_smaller_texels(w) : 0;
    const bool pal4 = t.format == 5, pal8 = t.format == 6;
    std::vector<u32> out(static_cast<size_t>(w) * h);
    std::vector<u16> raw(out.size());
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const u32 tw = ref_twiddle(x, y, w, h);
            u32& px = out[static_cast<size_t>(y) * w + x];
            u16& rx = raw[static_cast<size_t>(y) * w + x];
            if (t.vq) {
                // A codebook entry is 8 bytes, so one index covers 16 texels at 4 bits, 8 at 8
                // bits or 4 at 16 bits. The twiddled index divided by this picks the index byte,
                // and the remainder picks the texel inside the entry.
                const u32 per = pal4 ? 16 : (pal8 ? 8 : 4);
                // Indices follow the 2048-byte codebook. With mip levels the smaller ones come
                // first: for side 8 that skips 21 / 4 + 1 = 6 bytes.
                const u64 idx_at = t.address + 2048 + (t.mipmapped ? s / 4 + 1 : 0) + tw / per;
                const u64 entry = t.address + 8u * vram[idx_at];
                const u32 sub = tw % per;
                if (pal4) {
                    // The even texel of a pair is the low nibble, the odd one the high nibble.
                    const u8 b = vram[entry + sub / 2];
                    px = palette[t.palette_base + ((sub % 2) ? b >> 4 : b & 15)];
                } else if (pal8) {
                    px = palette[t.palette_base + vram[entry + sub]];
                } else {
                    rx = rd16(vram, entry + 2 * sub);
                }
                continue;
            }
            // A stride counts only for 16-bit formats that aren't twiddled, and zero means rows
            // follow each other at the texture's width.
            const u64 i = t.twiddled ? tw : static_cast<u64>(y) * (t.stride && !pal4 && !pal8 ? t.stride : w) + x;
            if (pal4) {
                // Mip-mapped data starts with room for three texels before the smallest level. For
                // side 8 that is (21 + 3) / 2 = 12 bytes at 4 bits, 24 at 8 bits and 48 at 16
                // bits.
                const u8 b = vram[t.address + (t.mipmapped ? (s + 3) / 2 : 0) + i / 2];
                px = palette[t.palette_base + ((i % 2) ? b >> 4 : b & 15)];
            } else if (pal8) {
                px = palette[t.palette_base + vram[t.address + (t.mipmapped ? s + 3 : 0) + i]];
            } else {
                rx = rd16(vram, t.address + (t.mipmapped ? 2 * (s + 3) : 0) + 2 * i);
            }
        }
    }
    if (pal4 || pal8) return out;
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const size_t at = static_cast<size_t>(y) * w + x;
            if (t.format != 3) {
                out[at] = ref_texel(t.format, raw[at]);
            } else {
                // Clearing the low bit finds the even texel of the pair. It supplies U and its odd
                // neighbour V, while each keeps its own Y in the high byte. Pairs stay within a
                // row because widths are even.
                const size_t pair = at & ~static_cast<size_t>(1);
                out[at] = ref_yuv(raw[at] >> 8, raw[pair] & 0xFF, raw[pair + 1] & 0xFF);
            }
        }
    }
    return out;
}

struct Fixture {
    std::vector<u8> vram;
    std::vector<u32> palette;
    Fixture() : vram(kVramSize), palette(kPaletteEntries) {
        // A fixed seed makes the memory the same in each run, so a mismatch can be reproduced.
        std::mt19937 rng(1234);
        for (auto& b : vram) b = static_cast<u8>(rng());
        for (auto& p : palette) p = rng();
    }
};

// Built on first use and then shared, so filling 8 MiB is paid for once. It is const because a
// test that changed it would affect the others; tests that need special contents build their own
// buffers.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

// Bits 25 and 26 mean strided and linear only for the 16-bit formats. In palette formats they are
// the top two bits of the palette selector, which starts at bit 21.
constexpr u32 kMip = 1u << 31, kVq = 1u << 30, kLinear = 1u << 26, kStrided = 1u << 25;
constexpr u32 fmt(u32 f) { return f << 27; }
// A side is 8 << code, so codes 0 to 7 give 8 to 1024. The first code is the width, the second the
// height.
constexpr u32 tsp_size(u32 ucode, u32 vcode) { return ucode << 3 | vcode; }
constexpr u32 code_of(u32 side) { return static_cast<u32>(__builtin_ctz(side)) - 3; }

// ---------------------------------------------------------------------------

TEST(TextureConvert, Examples) {
    struct Case {
        u32 format;
        u16 texel;
        u32 rgba;
    } cases[] = {
        {0, 0x8000, 0xFF000000}, {0, 0x7FFF, 0x00FFFFFF}, {1, 0xFFFF, 0xFFFFFFFF},
        {1, 0x0000, 0xFF000000}, {2, 0x1234, 0x11443322}, {4, 0x1234, 0xFFFF8080},
    };
    for (const Case& c : cases) {
        std::vector<u32> out(1);
        convert_texels16(c.format, {c.texel}, 1, 1, out);
        EXPECT_EQ(out[0], c.rgba) << "format " << c.format << " texel " << c.texel;
    }
    EXPECT_EQ(yuv_to_rgb(128, 128, 128), 0xFF808080u);
    EXPECT_EQ(yuv_to_rgb(0, 128, 255), pack_rgba(174, 0, 0, 255));
    EXPECT_EQ(yuv_to_rgb(255, 0, 0), pack_rgba(79, 255, 35, 255));  // negative quotients truncate toward zero
}

TEST(TextureConvert, EveryTexelOfTheDirectFormatsMatchesTheReference) {
    // A 256 x 256 image holds each 16-bit value once. Format 3 is left out because its result also
    // depends on the partner texel.
    for (u32 format : {0u, 1u, 2u, 4u}) {
        std::vector<u16> all(65536);
        for (u32 i = 0; i < all.size(); ++i) all[i] = static_cast<u16>(i);
        std::vector<u32> out(all.size());
        convert_texels16(format, all, 256, 256, out);
        for (u32 i = 0; i < all.size(); ++i) ASSERT_EQ(out[i], ref_texel(format, i)) << format << " " << i;
    }
}

TEST(TextureConvert, YuvPairsShareTheirChromaAndMatchTheReferenceEverywhere) {
    // The steps keep this to about 165,000 combinations. Y and U still reach 0 and 255, where
    // clamping matters; V goes from 0 to 252.
    for (int y = 0; y < 256; y += 5)
        for (int u = 0; u < 256; u += 3)
            for (int v = 0; v < 256; v += 7)
                ASSERT_EQ(yuv_to_rgb(y, u, v), ref_yuv(y, u, v)) << y << " " << u << " " << v;
    // Row of 4: pairs (Y0 U)(Y1 V); an odd last texel of a 3-wide row is left alone.
    std::vector<u32> out(4, 0xDEADBEEF);
    // In 0x1020 the high byte 0x10 is Y and the low byte 0x20 is U; its partner 0x3040 brings Y
    // 0x30 and V 0x40.
    convert_texels16(3, {0x1020, 0x3040, 0x5060, 0x7080}, 4, 1, out);
    EXPECT_EQ(out[0], yuv_to_rgb(0x10, 0x20, 0x40));
    EXPECT_EQ(out[1], yuv_to_rgb(0x30, 0x20, 0x40));
    EXPECT_EQ(out[2], yuv_to_rgb(0x50, 0x60, 0x80));
    EXPECT_EQ(out[3], yuv_to_rgb(0x70, 0x60, 0x80));
    std::vector<u32> odd(3, 0xDEADBEEF);
    convert_texels16(3, {0x1020, 0x3040, 0x5060}, 3, 1, odd);
    // The third texel has no partner to supply V, so its pixel keeps the fill value.
    EXPECT_EQ(odd[2], 0xDEADBEEFu);
}

TEST(TextureConvert, ShortBuffersAreSafe) {
    std::vector<u32> out;  // sized too small by the caller: grown, not overrun
    convert_texels16(0, std::vector<u16>(4, 0xFFFF), 2, 2, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3], 0xFFFFFFFFu);
    std::vector<u32> part(4, 7);  // fewer texels than pixels: only whole rows convert
    // Three texels fill one row of two. The single texel left over isn't converted, so the second
    // row keeps its 7s.
    convert_texels16(0, std::vector<u16>(3, 0xFFFF), 2, 2, part);
    EXPECT_EQ(part, (std::vector<u32>{0xFFFFFFFF, 0xFFFFFFFF, 7, 7}));
}

TEST(TextureConvert, PaletteFormats) {
    std::vector<u32> ram(kPaletteEntries);
    for (u32 i = 0; i < ram.size(); ++i) ram[i] = i * 0x01010101u * 37 + 0x12340000u * i;
    ram[5] = 0x12345678;
    for (u32 format = 0; format < 4; ++format) {
        std::vector<u32> out(kPaletteEntries);
        convert_palette(ram.data(), format, out.data());
        for (u32 i = 0; i < ram.size(); ++i) {
            const u32 w = ram[i];
            // Palette formats 0 to 2 use the low 16 bits of a word, laid out like texture formats
            // 0 to 2, so ref_texel serves for both. Format 3 uses all 32 bits with alpha on top:
            // 0x12345678 has R 0x34, G 0x56 and B 0x78.
            const u32 want = format == 3 ? pack_rgba(w >> 16 & 0xFF, w >> 8 & 0xFF, w & 0xFF, w >> 24)
                                         : ref_texel(format, w & 0xFFFF);
            ASSERT_EQ(out[i], want) << format << " " << i;
        }
        if (format == 3) {
            EXPECT_EQ(out[5], 0x12785634u);
        }
    }
    std::vector<u32> untouched(kPaletteEntries, 9);
    // 4 is past the last palette format, and the output must then stay as it was.
    convert_palette(ram.data(), 4, untouched.data());
    EXPECT_EQ(untouched, std::vector<u32>(kPaletteEntries, 9));
}

// ---------------------------------------------------------------------------

TEST(TextureInfoWords, Fields) {
    struct Case {
        const char* name;
        u32 tcw, tsp, stride;
        bool ok;
        // Positional values in the order address, width, height, stride, format, twiddled, vq,
        // mipmapped, stride_select, palette_base. Reordering TextureInfo's fields would change
        // what these rows mean.
        TextureInfo want;
    } cases[] = {
        {"twiddled 565",
         fmt(1) | 0x1234,
         tsp_size(3, 2),
         320,
         true,
         {0x1234 << 3, 64, 32, 0, 1, true, false, false, false, 0}},
        {"address field masked", 0x001FFFFF | fmt(0), 0, 0, true, {0xFFFFF8, 8, 8, 0, 0, true, false, false, false, 0}},
        {"linear", fmt(0) | kLinear, tsp_size(7, 7), 320, true, {0, 1024, 1024, 0, 0, false, false, false, false, 0}},
        {"bit 25 alone is linear strided",
         fmt(0) | kStrided,
         tsp_size(2, 1),
         320,
         true,
         {0, 32, 16, 320, 0, false, false, false, true, 0}},
        {"strided without a stride",
         fmt(0) | kStrided,
         tsp_size(2, 1),
         0,
         true,
         {0, 32, 16, 0, 0, false, false, false, true, 0}},
        {"both bits", fmt(2) | kLinear | kStrided, 0, 64, true, {0, 8, 8, 64, 2, false, false, false, true, 0}},
        {"mip-mapped is square",
         fmt(1) | kMip,
         tsp_size(3, 2),
         0,
         true,
         {0, 64, 64, 0, 1, true, false, true, false, 0}},
        {"vq is twiddled",
         fmt(1) | kVq | kLinear,
         tsp_size(4, 4),
         0,
         true,
         {0, 128, 128, 0, 1, true, true, false, false, 0}},
        {"pal4 selector", fmt(5) | (0x11u << 21), 0, 320, true, {0, 8, 8, 320, 5, true, false, false, true, 272}},
        {"pal4 top selector", fmt(5) | (0x3Fu << 21), 0, 0, true, {0, 8, 8, 0, 5, true, false, false, true, 1008}},
        {"pal8 selector", fmt(6) | (3u << 25) | kLinear, 0, 0, true, {0, 8, 8, 0, 6, true, false, false, true, 768}},
        {"reserved keeps its fields",
         fmt(7) | kMip | 2,
         tsp_size(1, 0),
         0,
         false,
         {16, 16, 8, 0, 7, true, false, true, false, 0}},
    };
    for (const Case& c : cases) {
        TextureInfo got;
        EXPECT_EQ(TextureInfo::from_words(c.tcw, c.tsp, c.stride, got), c.ok) << c.name;
        // Fields are compared for the failing case too, since callers may still describe a texture
        // that can't be decoded.
        EXPECT_EQ(got, c.want) << c.name << ": " << got.describe();
    }
}

TEST(TextureInfoWords, Describe) {
    TextureInfo t;
    TextureInfo::from_words(fmt(1) | kVq | kMip | 0x200, tsp_size(5, 5), 0, t);
    EXPECT_EQ(t.describe(), "256x256 565 twiddled vq mipmapped at 0x001000");
    TextureInfo::from_words(fmt(3) | kLinear | 0x10, tsp_size(0, 1), 0, t);
    EXPECT_EQ(t.describe(), "8x16 yuv422 linear at 0x000080");
    // The order is that of the format numbers, so each text is checked against its own number from
    // 0 to 7.
    const char* texts[] = {"1555", "565", "4444", "yuv422", "bump", "pal4", "pal8", "reserved"};
    for (u32 f = 0; f < 8; ++f) EXPECT_STREQ(pixel_format_text(f), texts[f]);
}

TEST(TextureLayout, TopLevelOffsets) {
    // Known sizes of the levels below the top: 8 x 8 leaves 21 texels, 64 x 64
    // 1365, 1024 x 1024 349525.
    struct Case {
        u32 side, format;
        bool vq;
        u32 offset;
    } cases[] = {
        {8, 5, false, 12},        {8, 6, false, 24},         {8, 0, false, 48},         {8, 1, true, 6},
        {8, 5, true, 6},          {64, 5, false, 684},       {64, 6, false, 1368},      {64, 3, false, 2736},
        {64, 6, true, 342},       {1024, 5, false, 0x2AAAC}, {1024, 6, false, 0x55558}, {1024, 2, false, 0xAAAB0},
        {1024, 0, true, 0x15556},
    };
    for (const Case& c : cases) {
        TextureInfo t;
        t.width = t.height = c.side;
        t.format = c.format;
        t.vq = c.vq;
        t.mipmapped = true;
        EXPECT_EQ(t.top_level_offset(), c.offset) << t.describe();
        // Without mip levels nothing comes before the texels, so the same texture must give 0.
        t.mipmapped = false;
        EXPECT_EQ(t.top_level_offset(), 0u) << t.describe();
    }
}

TEST(TextureLayout, ByteSizes) {
    struct Case {
        u32 tcw, tsp, stride, bytes;
    } cases[] = {
        {fmt(1), tsp_size(3, 2), 0, 64 * 32 * 2},
        {fmt(5), tsp_size(3, 3), 0, 64 * 64 / 2},
        {fmt(6), tsp_size(3, 3), 0, 64 * 64},
        {fmt(1) | kVq, tsp_size(3, 3), 0, 64 * 64 / 4 + 2048},
        {fmt(5) | kVq, tsp_size(0, 0), 0, 16 + 2048},
        {fmt(0) | kMip, tsp_size(0, 0), 0, 2 * (64 + 21 + 1)},
        {fmt(6) | kMip, tsp_size(7, 0), 0, 1048576 + 349525 + 1},
        {fmt(1) | kVq | kMip, tsp_size(3, 0), 0, (4096 + 1365 + 1) / 4 + 2048},
        {fmt(0) | kStrided, tsp_size(6, 2), 640, 2 * (640 * 31 + 512)},
        {fmt(0) | kLinear, tsp_size(6, 2), 640, 2 * 512 * 32},  // stride only with bit 25
        {fmt(7), tsp_size(3, 3), 0, 0},
    };
    for (const Case& c : cases) {
        TextureInfo t;
        TextureInfo::from_words(c.tcw, c.tsp, c.stride, t);
        EXPECT_EQ(t.byte_size(), c.bytes) << t.describe();
    }
}

// ---------------------------------------------------------------------------

TEST(TextureDecode, TwiddleOrderAtEverySize) {
    const Fixture& f = fixture();
    std::vector<u32> out;
    // All 64 size pairs are tried, since the point where one side runs out of bits and the other
    // carries on differs with the shape.
    for (u32 wc = 0; wc < 8; ++wc) {
        for (u32 hc = 0; hc < 8; ++hc) {
            TextureInfo t;
            ASSERT_TRUE(TextureInfo::from_words(fmt(1) | 0x100, tsp_size(wc, hc), 0, t));
            ASSERT_TRUE(t.decode(f.vram.data(), f.vram.size(), f.palette.data(), out));
            const u32 w = t.width, h = t.height;
            for (u32 y = 0; y < h; ++y)
                for (u32 x = 0; x < w; ++x)
                    ASSERT_EQ(out[y * w + x], ref_texel(1, rd16(f.vram, t.address + 2 * ref_twiddle(x, y, w, h))))
                        << w << "x" << h << " at " << x << "," << y;
        }
    }
}

TEST(TextureDecode, TwiddleIndexExamples) {
    // 16 x 8: index bits y0 x0 y1 x1 y2 x2 x3.
    std::vector<u8> vram(16 * 8 * 2);
    const auto put = [&](u32 index, u16 v) { vram[2 * index] = v & 0xFF, vram[2 * index + 1] = v >> 8; };
    // 127 has all seven index bits set, so it is the far corner (15, 7). 64 is bit x3 alone, so it
    // is (8, 0), and 0x001F there is pure blue.
    put(127, 0xFFFF);
    put(64, 0x001F);
    TextureInfo t;
    TextureInfo::from_words(fmt(1), tsp_size(1, 0), 0, t);
    std::vector<u32> out;
    ASSERT_TRUE(t.decode(vram.data(), vram.size(), nullptr, out));
    EXPECT_EQ(out[7 * 16 + 15], 0xFFFFFFFFu);
    EXPECT_EQ(out[0 * 16 + 8], 0xFFFF0000u);
    EXPECT_EQ(out[0], 0xFF000000u);
}

TEST(TextureDecode, EveryFormatAndLayoutMatchesTheReference) {
    const Fixture& f = fixture();
    struct Case {
        u32 tcw, tsp, stride;
    };
    std::vector<Case> cases;
    // Size codes: 8 x 8, a wide 64 x 16, a tall 16 x 128 and 256 x 256.
    const u32 sizes[][2] = {{0, 0}, {3, 1}, {1, 4}, {5, 5}};
    for (u32 format = 0; format < 7; ++format) {
        const bool pal = format >= 5;
        for (const auto& s : sizes) {
            const u32 tsp = tsp_size(s[0], s[1]);
            const u32 base = fmt(format) | 0x2468;
            cases.push_back({base, tsp, 0});
            cases.push_back({base | kVq, tsp, 0});
            cases.push_back({base | kMip, tsp, 0});
            cases.push_back({base | kMip | kVq, tsp, 0});
            // Bits 25 and 26 belong to the selector here, so palette formats get a selector case
            // instead of the linear and strided ones.
            if (pal) {
                cases.push_back({base | (0x2Bu << 21), tsp, 96});  // selector bits, bit 25 included
            } else {
                cases.push_back({base | kLinear, tsp, 0});
                cases.push_back({base | kStrided, tsp, 320});
                cases.push_back({base | kLinear | kStrided, tsp, 992});
                cases.push_back({base | kStrided, tsp, 0});
            }
        }
    }
    // Mip levels below the top decode from a copy with the level's size.
    std::vector<u32> out;
    for (const Case& c : cases) {
        TextureInfo t;
        ASSERT_TRUE(TextureInfo::from_words(c.tcw, c.tsp, c.stride, t));
        // Goes through the mip levels from the top down to side 8. The address stays the same,
        // since a level's offset follows from its own side: at 16 bits level 16 starts at 176,
        // just where level 8 ends (48 + 128). A texture without mip levels stops after one pass.
        for (u32 side = t.width; side >= 8; side /= 2) {
            TextureInfo level = t;
            if (t.mipmapped) level.width = level.height = side;
            ASSERT_TRUE(level.decode(f.vram.data(), f.vram.size(), f.palette.data(), out)) << level.describe();
            ASSERT_EQ(out, ref_decode(level, f.vram, f.palette.data())) << level.describe();
            if (!t.mipmapped) break;
        }
    }
}

TEST(TextureDecode, StridedRowsAndPitch) {
    // 8 x 8 ARGB1555, bit 25 set: with a stride of 320 rows lie 640 bytes apart.
    std::vector<u8> vram(2 * (320 * 7 + 8));
    // The first texel of each row becomes 0x8000 | y, which names the row it came from.
    for (u32 y = 0; y < 8; ++y) vram[640 * y] = static_cast<u8>(y), vram[640 * y + 1] = 0x80;
    TextureInfo t;
    TextureInfo::from_words(fmt(0) | kStrided, 0, 320, t);
    ASSERT_FALSE(t.twiddled);
    std::vector<u32> out;
    ASSERT_TRUE(t.decode(vram.data(), vram.size(), nullptr, out));
    for (u32 y = 0; y < 8; ++y) EXPECT_EQ(out[8 * y], ref_texel(0, 0x8000 | y)) << y;
    // The same words without a stride: pitch is the width.
    TextureInfo::from_words(fmt(0) | kStrided, 0, 0, t);
    ASSERT_TRUE(t.decode(vram.data(), vram.size(), nullptr, out));
    // With a pitch of 8 texels row 1 starts at byte 16. Still using the old stride would run past
    // this buffer.
    EXPECT_EQ(out[8], ref_texel(0, vram[16] | vram[17] << 8));
}

TEST(TextureDecode, VqCodebooks) {
    // Hand-built codebook: entry e holds texel bytes e*8 .. e*8+7.
    std::vector<u8> vram(2048 + 16);
    // Byte b of entry e is (e * 3 + b) mod 256, so the expected values below can be worked out by
    // hand.
    for (u32 i = 0; i < 2048; ++i) vram[i] = static_cast<u8>(i / 8 * 3 + i % 8);
    for (u32 i = 0; i < 16; ++i) vram[2048 + i] = static_cast<u8>(255 - i);
    std::vector<u32> palette(kPaletteEntries);
    // Each colour holds its own entry number, so a mismatch tells which entry was read.
    for (u32 i = 0; i < palette.size(); ++i) palette[i] = 0xAB000000u | i;
    std::vector<u32> out;

    TextureInfo t;
    TextureInfo::from_words(fmt(6) | kVq | (1u << 25), 0, 0, t);  // 8 x 8 PAL8 from bank 256
    // The size passed in covers just the index bytes this format needs: 64 / 8 = 8 here, then 4
    // for PAL4 and 16 at 16 bits.
    ASSERT_TRUE(t.decode(vram.data(), 2048 + 8, palette.data(), out));
    // Texel (1, 0) has twiddled index 2: entry index[0] = 255, byte 2.
    EXPECT_EQ(out[1], palette[256 + (255 * 3 + 2) % 256]);

    TextureInfo::from_words(fmt(5) | kVq | (2u << 21), 0, 0, t);  // 8 x 8 PAL4 from entry 32
    ASSERT_TRUE(t.decode(vram.data(), 2048 + 4, palette.data(), out));
    // Texel (1, 1) has index 3: entry 255, byte 1, high nibble.
    EXPECT_EQ(out[9], palette[32 + (((255 * 3 + 1) & 0xFF) >> 4)]);

    TextureInfo::from_words(fmt(2) | kVq, 0, 0, t);  // 8 x 8 ARGB4444
    ASSERT_TRUE(t.decode(vram.data(), 2048 + 16, nullptr, out));
    // Texel (0, 1) has index 1: entry 255, u16 at byte 2.
    const u32 e = 255 * 8;
    EXPECT_EQ(out[8], ref_texel(2, vram[e + 2] | vram[e + 3] << 8));
}

TEST(TextureDecode, DataPastTheEndFails) {
    // Each texture is placed so that it ends exactly at the end of a buffer of
    // just that size (so an overrun would be seen by the sanitizers), then
    // tried with one byte less.
    struct Case {
        const char* name;
        u32 tcw, tsp, stride;
        // Where mip levels exist this includes the levels before the top one: for VQ with side 16,
        // 22 index bytes come before the 64 that are read.
        u64 needed;  // bytes from the address
    } cases[] = {
        {"vq 16-bit 8x8", fmt(1) | kVq, 0, 0, 2048 + 16},
        {"vq pal4 8x8", fmt(5) | kVq, 0, 0, 2048 + 4},
        {"vq pal8 8x8", fmt(6) | kVq, 0, 0, 2048 + 8},
        {"vq mip 16x16", fmt(0) | kVq | kMip, tsp_size(1, 1), 0, 2048 + 22 + 64},
        {"565 8x16", fmt(1), tsp_size(0, 1), 0, 256},
        {"pal4 16x16", fmt(5), tsp_size(1, 1), 0, 128},
        {"pal8 mip 16x16", fmt(6) | kMip, tsp_size(1, 0), 0, 88 + 256},
        {"1555 mip 8x8", fmt(0) | kMip, 0, 0, 48 + 128},
        {"strided", fmt(0) | kStrided, tsp_size(1, 0), 64, 2 * (64 * 7 + 16)},
        {"linear", fmt(4) | kLinear, tsp_size(2, 0), 0, 2 * 32 * 8},
    };
    const Fixture& f = fixture();
    for (const Case& c : cases) {
        // The second address shows that the bound is checked on address plus size, not on size
        // alone.
        for (u32 address : {0u, 0x1000u}) {
            TextureInfo t;
            TextureInfo::from_words(c.tcw | (address >> 3), c.tsp, c.stride, t);
            std::vector<u8> exact(f.vram.begin(), f.vram.begin() + address + c.needed);
            std::vector<u32> out;
            EXPECT_TRUE(t.decode(exact.data(), exact.size(), f.palette.data(), out)) << c.name;
            std::vector<u8> short_by_one(exact.begin(), exact.end() - 1);
            // Three ones are neither the right size nor zero, so the check below proves that a
            // failed decode resizes the output and clears it.
            out.assign(3, 1);
            EXPECT_FALSE(t.decode(short_by_one.data(), short_by_one.size(), f.palette.data(), out)) << c.name;
            EXPECT_EQ(out, std::vector<u32>(static_cast<size_t>(t.width) * t.height, 0)) << c.name;
        }
    }
    // Codebook alone beyond the end, and an address past video RAM altogether.
    TextureInfo t;
    // Only 2040 bytes remain here, 8 fewer than a codebook, so the decode must fail before any
    // index is looked at.
    TextureInfo::from_words(fmt(1) | kVq | ((kVramSize - 2040) >> 3), 0, 0, t);
    std::vector<u32> out;
    EXPECT_FALSE(t.decode(f.vram.data(), f.vram.size(), nullptr, out));
    // 0x1FFFFF << 3 is nearly 16 MiB, about twice the size of this memory.
    TextureInfo::from_words(fmt(1) | 0x1FFFFF, tsp_size(7, 7), 0, t);
    EXPECT_FALSE(t.decode(f.vram.data(), f.vram.size(), nullptr, out));
}

TEST(TextureDecode, UndecodableDescriptions) {
    const Fixture& f = fixture();
    std::vector<u32> out;
    TextureInfo t;
    EXPECT_FALSE(TextureInfo::from_words(fmt(7), tsp_size(1, 0), 0, t));
    EXPECT_FALSE(t.decode(f.vram.data(), f.vram.size(), f.palette.data(), out));
    // Even a format that can't be decoded gives width x height zero pixels, so a caller can use
    // the image size without looking at the result.
    EXPECT_EQ(out, std::vector<u32>(16 * 8, 0));
    TextureInfo::from_words(fmt(5), 0, 0, t);
    EXPECT_FALSE(t.decode(f.vram.data(), f.vram.size(), nullptr, out)) << "palette format without a palette";
    TextureInfo::from_words(fmt(1), 0, 0, t);
    EXPECT_FALSE(t.decode(nullptr, 0, nullptr, out));
    // from_words can give only powers of two, which twiddling depends on. A description filled in
    // by hand can break that, so decode has to check it itself, and the output still gets 12 x 8
    // pixels.
    t.width = 12;  // hand-made, not a power of two
    EXPECT_FALSE(t.decode(f.vram.data(), f.vram.size(), nullptr, out));
    EXPECT_EQ(out.size(), 12u * 8);
}

}  // namespace
}  // namespace quarl::render
