// Texture hash records built by hand from the record layout, and the pack
// file-name rule.
#include <gtest/gtest.h>
#include <xxhash.h>

#include "render/texture_hash.h"

namespace {

using quarl::render::build_texture_hash_record;
using quarl::render::PixelFormat;
using quarl::render::texture_hash;
using quarl::render::TextureInfo;

// One mebibyte. The bounds cases place textures against its end by subtracting from this value, as
// in kVram - 128 for 128 bytes of texels.
constexpr uint64_t kVram = 1 << 20;

// Each test makes its own Fixture, so a write to vram or palette in one test can't reach another.
// Memory starts at zero, so texels a test leaves unwritten count as index 0 in the palette
// formats.
struct Fixture {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kVram, 0);
    std::vector<uint32_t> palette = std::vector<uint32_t>(1024, 0);
    Fixture() {
        // The multiplier is odd, so the low 24 bits differ for each of the 1024 entries, and a
        // colour taken from the wrong entry can't match by chance.
        for (size_t i = 0; i < palette.size(); ++i) palette[i] = uint32_t(0xFF000000u | i * 0x010203u);
    }
    uint64_t hash(const TextureInfo& info, bool with_palette = true) {
        // EXPECT_TRUE records a failure but doesn't stop the test, so after a refused texture the
        // caller gets whatever h then holds.
        uint64_t h = 0xA5A5;
        EXPECT_TRUE(texture_hash(info, vram.data(), vram.size(), with_palette ? palette.data() : nullptr, h));
        return h;
    }
};

// Sets twiddled, so the expected header of such a texture carries flag 8. A strided case has to
// clear it by hand.
TextureInfo info_of(PixelFormat f, uint32_t w, uint32_t h, uint32_t address) {
    TextureInfo t;
    t.format = uint32_t(f);
    t.width = w;
    t.height = h;
    t.address = address;
    t.twiddled = true;
    return t;
}

// The expected first 20 bytes of a record: eight fixed bytes, then width, height and flags, low
// byte first. The flags hold the format number in the low three bits, 8 for twiddled and 64 for
// stride_select; VQ together with mip levels adds 16 and 32. It shares no code with
// build_texture_hash_record, so a change of layout there shows up as a mismatch.
std::vector<uint8_t> header(uint32_t w, uint32_t h, uint32_t flags) {
    std::vector<uint8_t> r = {'V', 'L', 'T', 'X', 1, 0, 0, 0};
    for (uint32_t v : {w, h, flags})
        for (int i = 0; i < 4; ++i) r.push_back(uint8_t(v >> (8 * i)));
    return r;
}

void add_u32(std::vector<uint8_t>& r, uint32_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(uint8_t(v >> (8 * i)));
}

TEST(TextureHash, Pal4RecordHoldsOnlyTheColoursItsTexelsUse) {
    Fixture f;
    TextureInfo t = info_of(PixelFormat::PAL4, 8, 8, 0x1000);
    t.palette_base = 16 * 3;
    for (int i = 0; i < 32; ++i) f.vram[0x1000 + size_t(i)] = i % 3 ? 0xF0 : 0x00;  // indices 0 and 15
    std::vector<uint8_t> want = header(8, 8, 5 | 8);
    want.insert(want.end(), f.vram.begin() + 0x1000, f.vram.begin() + 0x1000 + 32);
    // Colours follow the texels in index order, once per index used: entry 48 for index 0, entry
    // 63 for index 15. Together with 32 texel bytes that makes 20 + 32 + 8 = 60.
    add_u32(want, f.palette[48]);
    add_u32(want, f.palette[48 + 15]);
    const auto record = build_texture_hash_record(t, f.vram.data(), f.vram.size(), f.palette.data());
    ASSERT_EQ(record.size(), 20u + 32 + 8);
    EXPECT_EQ(record, want);
    // The hash is XXH64 with seed 0 over the whole record. Pack files are found by this number in
    // their names, so another seed or layout would leave existing packs unmatched.
    const uint64_t h = f.hash(t);
    EXPECT_EQ(h, XXH64(want.data(), want.size(), 0));
    f.palette[48 + 7] ^= 0x00FFFFFF;  // unused entry of the bank
    EXPECT_EQ(f.hash(t), h);
    f.palette[48 + 15] ^= 1;
    EXPECT_NE(f.hash(t), h);
}

TEST(TextureHash, Pal8AppendsUsedIndicesInOrderAndZeroPastTheEnd) {
    Fixture f;
    TextureInfo t = info_of(PixelFormat::PAL8, 8, 8, 0x2000);
    t.palette_base = 1000;  // indices from 24 up lie past entry 1023
    const uint8_t texels[] = {200, 3, 23, 3, 24};
    // The indices in use are 0, 3, 23, 24 and 200; 3 occurs twice but adds one colour.
    std::copy(std::begin(texels), std::end(texels), f.vram.begin() + 0x2000);  // the rest is index 0
    std::vector<uint8_t> want = header(8, 8, 6 | 8);
    want.insert(want.end(), f.vram.begin() + 0x2000, f.vram.begin() + 0x2000 + 64);
    for (uint32_t index : {0u, 3u, 23u}) add_u32(want, f.palette[1000 + index]);
    // Entry 1000 + 24 = 1024 is past the palette. A zero takes the colour's place instead of being
    // left out, so the record stays at 20 + 64 + 5 x 4 = 104 bytes.
    add_u32(want, 0);  // 24
    add_u32(want, 0);  // 200
    EXPECT_EQ(build_texture_hash_record(t, f.vram.data(), f.vram.size(), f.palette.data()), want);
}

TEST(TextureHash, SixteenBitAndVqPayloads) {
    Fixture f;
    // i * 7 alone repeats every 256 bytes. Adding i >> 9 makes neighbouring 512-byte blocks
    // differ, so payload bytes read 512 too early or too late are noticed.
    for (size_t i = 0; i < f.vram.size(); ++i) f.vram[i] = uint8_t(i * 7 + (i >> 9));
    {
        // Strided: 2 x width x height contiguous bytes; the stride plays no part.
        TextureInfo t = info_of(PixelFormat::RGB565, 16, 8, 0x400);
        t.twiddled = false;
        t.stride = 320;
        t.stride_select = true;
        std::vector<uint8_t> want = header(16, 8, 1 | 64);
        want.insert(want.end(), f.vram.begin() + 0x400, f.vram.begin() + 0x400 + 256);
        EXPECT_EQ(build_texture_hash_record(t, f.vram.data(), f.vram.size(), nullptr), want);
    }
    {
        // VQ, mip-mapped: codebook, then (w/2)(h/2) indices after the smaller
        // levels' index bytes; PAL4 VQ takes the same count and no colours.
        for (PixelFormat fmt : {PixelFormat::ARGB4444, PixelFormat::PAL4}) {
            TextureInfo t = info_of(fmt, 32, 32, 0x8000);
            t.vq = true;
            t.mipmapped = true;
            const uint32_t offset = t.top_level_offset();
            EXPECT_EQ(offset, (1 + 4 + 16 + 64 + 256) / 4 + 1u);
            std::vector<uint8_t> want = header(32, 32, uint32_t(fmt) | 8 | 16 | 32);
            want.insert(want.end(), f.vram.begin() + 0x8000, f.vram.begin() + 0x8000 + 2048);
            // The smaller levels hold 341 texels, so the offset is 341 / 4 + 1 = 86, and the top
            // level's 256 indices start 86 bytes after the 2048-byte codebook.
            const size_t idx = 0x8000 + 2048 + offset;
            want.insert(want.end(), f.vram.begin() + long(idx), f.vram.begin() + long(idx + 16 * 16));
            EXPECT_EQ(build_texture_hash_record(t, f.vram.data(), f.vram.size(), nullptr), want) << int(fmt);
        }
    }
}

TEST(TextureHash, SameBytesElsewhereSameHashFlagsChangeIt) {
    Fixture f;
    // 128 bytes are the full 8 x 8 x 2 payload. Both copies are equal and the address isn't part
    // of the record, so a texture keeps its hash wherever it is loaded.
    for (int i = 0; i < 128; ++i) f.vram[0x100 + size_t(i)] = f.vram[0x9000 + size_t(i)] = uint8_t(i * 13);
    TextureInfo a = info_of(PixelFormat::ARGB1555, 8, 8, 0x100);
    TextureInfo b = a;
    b.address = 0x9000;
    EXPECT_EQ(f.hash(a), f.hash(b));
    b.stride_select = true;
    EXPECT_NE(f.hash(a), f.hash(b));
    b = a;
    b.format = uint32_t(PixelFormat::ARGB4444);
    EXPECT_NE(f.hash(a), f.hash(b));
    b = a;
    b.twiddled = false;
    EXPECT_NE(f.hash(a), f.hash(b));
}

// Both functions must agree on each case: an empty record goes with a false return. VQ textures
// need no palette because their record carries no colours.
TEST(TextureHash, TexturesWithoutARecord) {
    Fixture f;
    struct Case {
        const char* name;
        TextureInfo info;
        bool null_vram, with_palette, has_record;
    };
    auto vq = [](PixelFormat fmt, uint32_t address) {
        TextureInfo t = info_of(fmt, 8, 8, address);
        t.vq = true;
        return t;
    };
    // An 8 x 8 texture takes 128 bytes at 16 bits, 32 as PAL4, and 2048 + 16 as VQ. The last case
    // needs a 64-bit sum: 0xFFFFFFF8 + 128 would wrap to 0x78 in 32 bits and look in range.
    const Case cases[] = {
        {"no video memory", info_of(PixelFormat::RGB565, 8, 8, 0), true, true, false},
        {"reserved", info_of(PixelFormat::RESERVED, 8, 8, 0), false, true, false},
        {"16-bit ending at the end", info_of(PixelFormat::RGB565, 8, 8, kVram - 128), false, true, true},
        {"16-bit one byte past", info_of(PixelFormat::RGB565, 8, 8, kVram - 127), false, true, false},
        {"PAL4 ending at the end", info_of(PixelFormat::PAL4, 8, 8, kVram - 32), false, true, true},
        {"PAL4 without palette", info_of(PixelFormat::PAL4, 8, 8, 0), false, false, false},
        {"PAL8 without palette", info_of(PixelFormat::PAL8, 8, 8, 0), false, false, false},
        {"VQ PAL8 without palette", vq(PixelFormat::PAL8, 0), false, false, true},
        {"VQ ending at the end", vq(PixelFormat::RGB565, kVram - 2048 - 16), false, true, true},
        {"VQ indices one byte past", vq(PixelFormat::RGB565, kVram - 2048 - 15), false, true, false},
        {"VQ codebook past the end", vq(PixelFormat::RGB565, kVram - 2040), false, true, false},
        {"address near 2^32", info_of(PixelFormat::RGB565, 8, 8, 0xFFFFFFF8u), false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = build_texture_hash_record(c.info, c.null_vram ? nullptr : f.vram.data(), f.vram.size(),
                                                      c.with_palette ? f.palette.data() : nullptr);
        EXPECT_EQ(!record.empty(), c.has_record);
        // On failure the output must stay untouched, so 77 has to survive.
        uint64_t h = 77;
        EXPECT_EQ(texture_hash(c.info, c.null_vram ? nullptr : f.vram.data(), f.vram.size(),
                               c.with_palette ? f.palette.data() : nullptr, h),
                  c.has_record);
        if (!c.has_record) {
            EXPECT_EQ(h, 77u);
        }
    }
}

TEST(TexturePackNames, ParseTable) {
    const struct {
        const char* name;
        bool ok;
        uint64_t hash;
    } cases[] = {
        {"texture_abc_0123456789abcdef.png", true, 0x0123456789ABCDEFull},
        {"X_0123456789ABCDEF.PNG", true, 0x0123456789ABCDEFull},
        {"_0123456789abcdef.PNG", true, 0x0123456789ABCDEFull},
        {"menu_ffffffffffffffff.pNg", true, ~0ull},
        {"256x256_vq565mm_00f1e2d3c4b5a697.png", true, 0x00F1E2D3C4B5A697ull},
        {"0123456789abcdef.png", false, 0},
        {"a-0123456789abcdef.png", false, 0},
        {"x_0123456789abcdeg.png", false, 0},
        {"x_0123456789abcdef.jpg", false, 0},
        {"x_0123456789abcdef.png.bak", false, 0},
        {"x_123456789abcdef.png", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t h = 5;
        EXPECT_EQ(quarl::render::parse_pack_hash(c.name, h), c.ok) << c.name;
        EXPECT_EQ(h, c.ok ? c.hash : 5u) << c.name;
    }
}

}  // namespace
