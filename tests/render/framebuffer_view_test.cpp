/*
 * Checks how a view over video memory is built from register values, decoded to RGBA pixels,
 * stored back and printed. The register and format tests run tables of cases: a zeroed register
 * block gets a few words, a parser fills a view, and its fields are compared. The memory tests set
 * up a view by hand and call decode or write_back on a byte buffer, often filled with 0xEE so that
 * stray accesses show. The round trips write first and then decode through the same view, so both
 * directions must agree on address, stride and byte order.
 */
#include "render/framebuffer_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace quarl::render {
namespace {

constexpr u64 kVram = 0x800000;

// The register block that the parsers read. The words start at zero, so a register that a test
// does not set reads as 0.
struct Registers {
    std::array<u32, 2048> words{};
    // Takes a byte offset and divides it by 4 to find the word. The index is not checked, so the
    // offset has to stay below 0x2000.
    Registers& set(u32 offset, u32 value) {
        words[offset / 4] = value;
        return *this;
    }
    const u32* data() const { return words.data(); }
};

// Packs the line length minus 1, the line count minus 1 from bit 10 and the modulus from bit 20. A
// line unit is 4 bytes, so 319 means 320 * 4 = 1280 bytes, or 640 pixels of 2 bytes. Nothing is
// masked: a length above 1023 would spill into the line count.
u32 fb_r_size(u32 line_units_minus_1, u32 lines_minus_1, u32 modulus) {
    return line_units_minus_1 | lines_minus_1 << 10 | modulus << 20;
}

TEST(FramebufferViewTest, DisplayRegisters) {
    struct Case {
        const char* name;
        u32 ctrl, sof1, size;
        // What the parser returns. The other fields are expected even when this is false: 513
        // units still report a width of 513 * 4 / 2 = 1026, which is refused for being over 1024.
        bool valid;
        u32 width, height, stride_extra, format, concat, address;
        bool display_on;
    };
    // In ctrl, bit 0 turns the display on, the format starts at bit 2, concat at bit 4, and bit 23
    // lifts the cut at 240 lines. The gap is modulus - 1 units of 4 bytes: modulus 3 leaves 8
    // bytes, which is 4 pixels of RGB565 but 2 of ARGB8888. Pixel counts round down, so one unit
    // of RGB888 gives 4 / 3 = 1.
    const Case cases[] = {
        {"RGB565 640x480 interlaced, modulus 1", 1 | 1 << 2 | 1u << 23, 0x200000, fb_r_size(319, 479, 1), true, 640,
         480, 0, 1, 0, 0x200000, true},
        {"not interlaced: cut to 240 lines", 1 | 1 << 2, 0, fb_r_size(319, 479, 1), true, 640, 240, 0, 1, 0, 0, true},
        {"modulus 0 gives no gap", 1 << 2, 0, fb_r_size(319, 239, 0), true, 640, 240, 0, 1, 0, 0, false},
        {"modulus 3: 4 units of gap", 1 << 2, 0, fb_r_size(319, 239, 3), true, 640, 240, 4, 1, 0, 0, false},
        {"RGB888: 479 is 640 pixels", 2 << 2, 0, fb_r_size(479, 239, 4), true, 640, 240, 4, 2, 0, 0, false},
        {"ARGB8888", 3 << 2, 0, fb_r_size(639, 239, 3), true, 640, 240, 2, 3, 0, 0, false},
        {"RGB555 with concat, address masked", 5 << 4, 0x12345678, fb_r_size(319, 99, 1), true, 640, 100, 0, 0, 5,
         0x345678, false},
        {"1024 pixels is the widest", 1 << 2, 0, fb_r_size(511, 0, 0), true, 1024, 1, 0, 1, 0, 0, false},
        {"wider than 1024", 1 << 2, 0, fb_r_size(512, 0, 0), false, 1026, 1, 0, 1, 0, 0, false},
        {"RGB888 of one unit pair is 1 pixel", 2 << 2, 0, fb_r_size(0, 0, 0), true, 1, 1, 0, 2, 0, 0, false},
        {"1024 lines interlaced", 1u << 23, 0, fb_r_size(319, 1023, 0), true, 640, 1024, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registers regs;
        regs.set(kFbRCtrl, c.ctrl).set(kFbRSof1, c.sof1).set(kFbRSize, c.size);
        FramebufferView view;
        view.address = 99;  // starts again from the defaults
        EXPECT_EQ(FramebufferView::from_display_registers(regs.data(), view), c.valid);
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
        EXPECT_EQ(view.stride_extra, c.stride_extra);
        EXPECT_EQ(view.format, c.format);
        EXPECT_EQ(view.concat, c.concat);
        EXPECT_EQ(view.address, c.address);
        EXPECT_EQ(view.display_on, c.display_on);
    }
}

TEST(FramebufferViewTest, WriteRegisters) {
    struct Case {
        const char* name;
        // dw and dh are the fallback size passed in by the caller. With 319 in the x clip but 0 in
        // the y clip, the width comes from the fallback too, not just the height.
        u32 ctrl, linestride, xclip, yclip, dw, dh;
        bool valid;
        u32 width, height, format, stride_extra;
    };
    // A line stride unit is 8 bytes: 200 gives 1600 bytes, or 800 pixels of 2 bytes, hence 160 of
    // extra stride at a width of 640. A stride below the width gives 0 instead of wrapping: 10 is
    // only 40 pixels. The upper half of a clip word is the last column or line, inclusive, so 319
    // gives a width of 320.
    const Case cases[] = {
        {"pack 0 RGB555, defaults", 0, 160, 0, 0, 640, 480, true, 640, 480, 0, 0},
        {"pack 1 RGB565", 1, 160, 0, 0, 640, 480, true, 640, 480, 1, 0},
        {"pack 2 ARGB4444", 2, 160, 0, 0, 640, 480, true, 640, 480, 4, 0},
        {"pack 3 stores as RGB555", 3, 160, 0, 0, 640, 480, true, 640, 480, 0, 0},
        {"pack 4 RGB888", 4, 240, 0, 0, 640, 480, true, 640, 480, 2, 0},
        {"pack 5 stores as ARGB8888", 5, 320, 0, 0, 640, 480, true, 640, 480, 3, 0},
        {"pack 6 ARGB8888", 6, 320, 0, 0, 640, 480, true, 640, 480, 3, 0},
        {"pack 7 is invalid", 7, 160, 0, 0, 640, 480, false, 640, 480, 1, 0},
        {"clip gives the size", 1, 160, 319u << 16, 239u << 16, 640, 480, true, 320, 240, 1, 320},
        {"clip with one end 0 keeps the defaults", 1, 160, 319u << 16, 0, 640, 480, true, 640, 480, 1, 0},
        {"wider line stride", 1, 200, 0, 0, 640, 480, true, 640, 480, 1, 160},
        {"line stride shorter than the width", 1, 10, 0, 0, 640, 480, true, 640, 480, 1, 0},
        {"empty default size", 1, 160, 0, 0, 0, 480, false, 0, 480, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Registers regs;
        regs.set(kFbWCtrl, c.ctrl)
            .set(kFbWLinestride, c.linestride)
            .set(kFbXClip, c.xclip)
            .set(kFbYClip, c.yclip)
            .set(kFbWSof1, 0xAB100000);
        FramebufferView view;
        EXPECT_EQ(FramebufferView::from_write_registers(regs.data(), c.dw, c.dh, view), c.valid);
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
        // For refused registers the size is still compared, but format, stride and address are
        // not, so those table values do not bind the parser.
        if (!c.valid) continue;
        EXPECT_EQ(view.format, c.format);
        EXPECT_EQ(view.stride_extra, c.stride_extra);
        EXPECT_EQ(view.address, 0x100000u);
        // The display control register is still 0 here, so this flag cannot come from its enable
        // bit.
        EXPECT_TRUE(view.display_on);
    }
}

// Red is the lowest byte and alpha the highest, as in decoded pictures. Channels are not masked,
// so they must not exceed 255. Alpha defaults to 255 because decoded pixels come out opaque
// whatever alpha was stored.
u32 rgba(u32 r, u32 g, u32 b, u32 a = 255) { return r | g << 8 | b << 16 | a << 24; }

TEST(FramebufferViewTest, DecodesEachFormat) {
    struct Case {
        const char* name;
        u32 format, concat;
        std::vector<u8> bytes;  // one pixel as stored
        u32 want;
    };
    // Concat fills the low bits that a short channel lacks. In RGB565, red 31 becomes 31 << 3 | 7
    // = 255, while green lacks only two bits and takes concat >> 1: 63 << 2 | 3 = 255. RGB888 and
    // ARGB4444 ignore concat. Two-byte pixels are stored low byte first.
    const Case cases[] = {
        {"RGB565 white with concat 7", kFramebufferRgb565, 7, {0xFF, 0xFF}, rgba(255, 255, 255)},
        {"RGB565 white with concat 0", kFramebufferRgb565, 0, {0xFF, 0xFF}, rgba(248, 252, 248)},
        {"RGB565 channels", kFramebufferRgb565, 0, {0x41, 0xF8}, rgba(248, 8, 8)},  // 0xF841
        {"RGB565 concat halves into green", kFramebufferRgb565, 3, {0x00, 0x00}, rgba(3, 1, 3)},
        {"RGB555 ignores bit 15", kFramebufferRgb555, 0, {0x1F, 0xFC}, rgba(248, 0, 248)},  // 0xFC1F
        {"RGB555 with concat", kFramebufferRgb555, 2, {0x00, 0x00}, rgba(2, 2, 2)},
        {"RGB888 is B, G, R", kFramebufferRgb888, 7, {0x10, 0x20, 0x30}, rgba(0x30, 0x20, 0x10)},
        {"ARGB8888 ignores its alpha", kFramebufferArgb8888, 0, {0x10, 0x20, 0x30, 0x00}, rgba(0x30, 0x20, 0x10)},
        {"ARGB4444 nibbles times 17", kFramebufferArgb4444, 7, {0x5A, 0x03}, rgba(0x33, 0x55, 0xAA)},  // 0x035A
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u8> vram(64, 0xEE);
        std::copy(c.bytes.begin(), c.bytes.end(), vram.begin() + 8);
        FramebufferView view;
        view.address = 8;
        view.width = view.height = 1;
        view.format = c.format;
        view.concat = c.concat;
        std::vector<u32> picture;
        ASSERT_TRUE(view.decode(vram.data(), vram.size(), picture));
        ASSERT_EQ(picture.size(), 1u);
        EXPECT_EQ(picture[0], c.want) << std::hex << picture[0];
    }
}

TEST(FramebufferViewTest, DecodeWalksLinesWithTheExtraStride) {
    // 3 x 2 RGB565 pixels, one pixel of gap after each line, at address 4.
    std::vector<u8> vram(32, 0);
    // The last column is the gap. Its 0xFFFF would decode to near white, so a decoder stepping by
    // 3 pixels instead of 4 would bring it into the picture.
    const u16 pixels[2][4] = {{0x0001, 0x0002, 0x0003, 0xFFFF}, {0x0004, 0x0005, 0x0006, 0xFFFF}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            vram[4 + (y * 4 + x) * 2] = static_cast<u8>(pixels[y][x]);
            vram[4 + (y * 4 + x) * 2 + 1] = static_cast<u8>(pixels[y][x] >> 8);
        }
    FramebufferView view;
    view.address = 4;
    view.width = 3;
    view.height = 2;
    view.stride_extra = 1;
    std::vector<u32> picture;
    ASSERT_TRUE(view.decode(vram.data(), vram.size(), picture));
    ASSERT_EQ(picture.size(), 6u);
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(picture[i], rgba(0, 0, (i + 1) << 3)) << i;
}

TEST(FramebufferViewTest, WriteBackStoresEachFormatAndDecodesBack) {
    struct Case {
        const char* name;
        u32 format;
        std::vector<u8> want;  // first pixel as stored
        u32 decoded;           // the first pixel decoded again (concat 0)
    };
    // The low bits tell cutting from rounding: 0xF7 >> 3 is 30 where rounding would give 31, and
    // 0x1C >> 4 is 1 where 0x1C / 17 rounds to 2. The alpha of 0x40 must not reach memory in any
    // of the formats.
    const u32 colour = rgba(0xF7, 0x8B, 0x1C, 0x40);
    const Case cases[] = {
        {"RGB555 with bit 15 clear", kFramebufferRgb555, {0x23, 0x7A}, rgba(0xF0, 0x88, 0x18)},  // 0x7A23
        {"RGB565", kFramebufferRgb565, {0x43, 0xF4}, rgba(0xF0, 0x88, 0x18)},                    // 0xF443
        {"RGB888 as B, G, R", kFramebufferRgb888, {0x1C, 0x8B, 0xF7}, rgba(0xF7, 0x8B, 0x1C)},
        {"ARGB8888 with alpha 255", kFramebufferArgb8888, {0x1C, 0x8B, 0xF7, 0xFF}, rgba(0xF7, 0x8B, 0x1C)},
        {"ARGB4444 with alpha 15", kFramebufferArgb4444, {0x81, 0xFF}, rgba(0xFF, 0x88, 0x11)},  // 0xFF81
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramebufferView view;
        view.width = 2;
        view.height = 2;
        view.stride_extra = 1;
        view.format = c.format;
        view.address = 16;
        std::vector<u8> vram(128, 0xEE);
        const std::vector<u32> picture(4, colour);
        ASSERT_TRUE(view.write_back(picture.data(), 2, 2, vram.data(), vram.size()));
        EXPECT_EQ(std::vector<u8>(vram.begin() + 16, vram.begin() + 16 + c.want.size()), c.want);
        // The extra stride is left alone.
        const u32 bpp = view.bytes_per_pixel();
        EXPECT_EQ(vram[16 + 2 * bpp], 0xEE);
        EXPECT_EQ(vram[15], 0xEE);
        EXPECT_EQ(vram[16 + view.byte_span()], 0xEE);
        std::vector<u32> back;
        ASSERT_TRUE(view.decode(vram.data(), vram.size(), back));
        EXPECT_EQ(back, std::vector<u32>(4, c.decoded));
    }
}

TEST(FramebufferViewTest, WriteBackScalesByNearestIndex) {
    // 1280 x 4 picture whose pixels carry their column and line.
    const u32 pw = 1280, ph = 4;
    std::vector<u32> picture(pw * ph);
    // A column up to 1279 does not fit in 8 bits, so it is split over two channels. ARGB8888 keeps
    // the colour channels exact, which allows an exact comparison later.
    for (u32 y = 0; y < ph; ++y)
        for (u32 x = 0; x < pw; ++x) picture[y * pw + x] = rgba(x & 0xFF, x >> 8, y);
    FramebufferView view;
    view.width = 640;
    view.height = 2;
    view.format = kFramebufferArgb8888;
    std::vector<u8> vram(640 * 2 * 4);
    ASSERT_TRUE(view.write_back(picture.data(), pw, ph, vram.data(), vram.size()));
    std::vector<u32> back;
    ASSERT_TRUE(view.decode(vram.data(), vram.size(), back));
    for (u32 y = 0; y < 2; ++y)
        for (u32 x = 0; x < 640; ++x) {
            const u32 want = picture[(y * 2) * pw + x * 2];  // every second column and line
            ASSERT_EQ(back[y * 640 + x], want) << x << "," << y;
        }

    // A smaller picture repeats its pixels.
    const u32 tiny[2] = {rgba(255, 0, 0), rgba(0, 0, 255)};
    view.height = 1;
    ASSERT_TRUE(view.write_back(tiny, 2, 1, vram.data(), vram.size()));
    ASSERT_TRUE(view.decode(vram.data(), vram.size(), back));
    // The source column is x * 2 / 640 rounded down: 319 gives 0 and 320 gives 1, so the line
    // splits exactly here.
    EXPECT_EQ(back[319], tiny[0]);
    EXPECT_EQ(back[320], tiny[1]);
}

TEST(FramebufferViewTest, BoundsAtTheEndOfVideoMemory) {
    std::vector<u8> vram(kVram, 0);
    FramebufferView view;  // 640 x 480 RGB565: 614,400 bytes
    view.address = static_cast<u32>(kVram - view.byte_span());
    std::vector<u32> picture;
    const std::vector<u32> source(640 * 480, rgba(255, 255, 255));
    EXPECT_TRUE(view.decode(vram.data(), kVram, picture)) << "a view ending exactly at the end";
    EXPECT_TRUE(view.write_back(source.data(), 640, 480, vram.data(), kVram));
    EXPECT_EQ(vram[kVram - 1], 0xFF);

    // Clears the white pixels of the write above, so that the count of zero bytes below detects
    // even a partial write.
    std::fill(vram.begin(), vram.end(), 0);
    view.address += 1;
    picture.assign(3, 0x12345678);
    EXPECT_FALSE(view.decode(vram.data(), kVram, picture));
    EXPECT_EQ(picture, std::vector<u32>(3, 0x12345678)) << "a refused decode leaves the picture";
    EXPECT_FALSE(view.write_back(source.data(), 640, 480, vram.data(), kVram));
    EXPECT_EQ(std::count(vram.begin(), vram.end(), 0), static_cast<std::ptrdiff_t>(kVram)) << "nothing written";

    // The extra stride of the last line counts; sizes that would wrap are refused.
    FramebufferView strided;
    strided.width = 1;
    strided.height = 1;
    strided.stride_extra = 1;
    // With its gap the line takes (1 + 1) * 2 = 4 bytes, so 2 bytes are refused although the pixel
    // alone would fit.
    EXPECT_FALSE(strided.decode(vram.data(), 2, picture));
    EXPECT_TRUE(strided.decode(vram.data(), 4, picture));
    FramebufferView huge;
    // Width plus stride already overflows 32 bits, and the full product of about 2 to the 67th
    // bytes overflows 64. A wrapped size must not pass the bounds check.
    huge.width = 0xFFFFFFFF;
    huge.height = 0xFFFFFFFF;
    huge.stride_extra = 0xFFFFFFFF;
    huge.format = kFramebufferArgb8888;
    EXPECT_FALSE(huge.decode(vram.data(), kVram, picture));
    EXPECT_FALSE(huge.write_back(source.data(), 640, 480, vram.data(), kVram));

    // An empty picture is not written back.
    view.address = 0;
    EXPECT_FALSE(view.write_back(source.data(), 0, 480, vram.data(), kVram));
    EXPECT_FALSE(view.write_back(source.data(), 640, 0, vram.data(), kVram));
    EXPECT_FALSE(view.write_back(nullptr, 640, 480, vram.data(), kVram));
}

TEST(FramebufferViewTest, Describe) {
    struct Case {
        u32 width, height, format, address, stride_extra;
        bool display_on;
        const char* want;
    };
    const Case cases[] = {
        {640, 480, 1, 0x200000, 0, false, "640x480 RGB565 at 0x200000, stride +0 (display off)"},
        {320, 240, 0, 0x5000, 320, true, "320x240 RGB555 at 0x005000, stride +320"},
        {640, 480, 2, 0, 4, true, "640x480 RGB888 at 0x000000, stride +4"},
        {640, 480, 3, 0x7FFFFF, 0, true, "640x480 ARGB8888 at 0x7fffff, stride +0"},
        {16, 16, 4, 0x10, 0, true, "16x16 ARGB4444 at 0x000010, stride +0"},
        {16, 16, 9, 0x10, 0, true, "16x16 RGB555 at 0x000010, stride +0"},  // unknown format: the first name
    };
    for (const Case& c : cases) {
        FramebufferView view;
        view.width = c.width;
        view.height = c.height;
        view.format = c.format;
        view.address = c.address;
        view.stride_extra = c.stride_extra;
        view.display_on = c.display_on;
        EXPECT_EQ(view.describe(), c.want);
    }
}

}  // namespace
}  // namespace quarl::render
