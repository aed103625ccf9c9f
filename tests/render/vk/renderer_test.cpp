// The renderer drawing hand-built display lists on lavapipe with validation
// on: depth compare modes and depth writes, punch-through, translucent order
// and blending, culling, texturing, tile clip, fog, modifier volumes, the
// switches that turn them off, pipeline failures and the pipeline cache file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/render/vk/render_test_support.h"

namespace quarl::render::vk::test {
namespace {

namespace fs = std::filesystem;

using Rgbaf = std::array<float, 4>;

// Channels are clamped before scaling and then rounded to nearest, with halves going away from
// zero: 0.4 gives 102 and 0.5 gives 128. Expected colours that sum to more than 1 therefore
// saturate at 255 instead of overflowing.
Rgba to_bytes(const Rgbaf& c) {
    Rgba out;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<int>(std::lround(std::clamp(c[i], 0.0f, 1.0f) * 255.0f));
    return out;
}

// The ARGB word comes back in red, green, blue, alpha order, so index 3 is alpha everywhere in the
// expected-value arithmetic. 0x80FF0000 becomes {1, 0, 0, 0.502}.
Rgbaf to_float(u32 argb) {
    const Rgba b = rgba(argb);
    return {b[0] / 255.0f, b[1] / 255.0f, b[2] / 255.0f, b[3] / 255.0f};
}

// The PowerVR2 blend instructions, applied by hand.
Rgbaf blend(u32 src_instruction, u32 dst_instruction, const Rgbaf& s, const Rgbaf& d) {
    // The source flag matters only for instructions 2 and 3: the source factor reads the
    // destination colour and the destination factor reads the source colour. Instructions 4 to 7
    // use the same alpha on either side.
    const auto factor = [&](u32 instruction, bool source, int channel) -> float {
        const Rgbaf& other = source ? d : s;  // instructions 2 and 3 take the other colour
        const Rgbaf& self = source ? s : d;
        switch (instruction) {
        case 0: return 0.0f;
        case 1: return 1.0f;
        case 2: return other[channel];
        case 3: return 1.0f - other[channel];
        case 4: return s[3];
        case 5: return 1.0f - s[3];
        case 6: return d[3];
        // Instruction 7 lands here. The cast only marks self as used, since no instruction needs a
        // factor's own colour.
        default: (void)self; return 1.0f - d[3];
        }
    };
    // Alpha goes through the same formula as the colours, with its own factor. With instructions 4
    // and 5, half-transparent red over opaque black gives red 0.502 and alpha 0.502 * 0.502 + 1 *
    // 0.498 = 0.75, so the result's alpha drops below 1.
    Rgbaf out;
    for (int c = 0; c < 4; ++c) {
        out[c] =
            std::clamp(s[c] * factor(src_instruction, true, c) + d[c] * factor(dst_instruction, false, c), 0.0f, 1.0f);
    }
    return out;
}

// An 8 x 8 ARGB4444 texture in scan order at `address` of video memory.
u32 put_texture(std::vector<u8>& vram, u32 address, const std::array<u16, 64>& texels) {
    std::memcpy(vram.data() + address, texels.data(), sizeof(texels));
    return (2u << 27) | (1u << 26) | (address >> 3);
}

std::array<u16, 64> uniform_texture(u16 texel) {
    std::array<u16, 64> t;
    t.fill(texel);
    return t;
}

// Each 4-bit channel is divided by 15, so 0xF is exactly 1. Alpha sits in the top nibble of the
// texel and moves to the last place: 0x8F08 becomes {1, 0, 0.533, 0.533}.
Rgbaf argb4444(u16 t) {
    return {((t >> 8) & 0xF) / 15.0f, ((t >> 4) & 0xF) / 15.0f, (t & 0xF) / 15.0f, (t >> 12) / 15.0f};
}

// Adds nothing to RenderTest except the suite name. The trailing underscore keeps it apart from
// the Renderer class that some tests below construct themselves.
class Renderer_ : public RenderTest {};

// One draw covers all the cases: a grey background at depth 1.0, then a red column per case whose
// depth is compared with that 1.0. A larger z is nearer. Mode 6 is missing from the table because
// the zero-depth test below uses it.
TEST_F(Renderer_, DepthCompareModes) {
    DisplayList list;
    add_quad(list, kListOpaque, {.z = 1.0f, .base = 0xFF404040});
    struct Case {
        u32 mode;
        float z;
        bool drawn;
    };
    const Case cases[] = {
        {0, 2.0f, false},                    // never
        {1, 0.5f, true},                     // less: farther passes
        {1, 2.0f, false}, {2, 1.0f, true},   // equal
        {3, 1.0f, true},                     // less or equal
        {4, 2.0f, true},                     // greater: nearer passes
        {4, 0.5f, false}, {5, 1.0f, false},  // not equal
        {7, 0.5f, true},                     // always
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Columns are 6 wide on a pitch of 7, so a strip of background separates neighbours. The
        // ninth starts at 56 and ends at 62, still inside the 64 pixel wide image. Samples are
        // taken 3 pixels in, away from the edges.
        const float x = static_cast<float>(i * 7);
        add_quad(list, kListOpaque,
                 {.x0 = x,
                  .y0 = 8,
                  .x1 = x + 6,
                  .y1 = 40,
                  .z = cases[i].z,
                  .base = 0xFFFF0000,
                  .isp = isp_compare(cases[i].mode)});
    }
    const u8* pixels = draw(list);
    ASSERT_TRUE(pixels);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Rgba expected = cases[i].drawn ? Rgba{255, 0, 0, 255} : Rgba{64, 64, 64, 255};
        EXPECT_TRUE(near(pixel(pixels, static_cast<u32>(i * 7 + 3), 24), expected, 0))
            << "mode " << cases[i].mode << " z " << cases[i].z;
    }
    EXPECT_TRUE(near(pixel(pixels, 3, 2), {64, 64, 64, 255}, 0)) << "the background outside the columns";
}

TEST_F(Renderer_, ZeroDepthIsTheClearValue) {
    // z = 0 gives depth 0 exactly (greater-or-equal passes against the
    // clear, greater does not), with the colour intact.
    DisplayList list;
    // The left half passes because 0 >= 0, and the right half fails because 0 > 0 is false. Any
    // bias added to the depth on the way to the buffer would upset one of the two halves.
    add_quad(list, kListOpaque, {.x0 = 0, .x1 = 32, .z = 0.0f, .base = 0xFF2040C0, .isp = isp_compare(6)});
    add_quad(list, kListOpaque, {.x0 = 32, .z = 0.0f, .base = 0xFF2040C0, .isp = isp_compare(4)});
    const u8* pixels = draw(list);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 16, 24), {0x20, 0x40, 0xC0, 255}, 0));
    EXPECT_TRUE(near(pixel(pixels, 48, 24), {0, 0, 0, 255}, 0));
}

TEST_F(Renderer_, DepthWritesOfOpaqueAndPunchThrough) {
    // The green translucent quad at 1.2 works as a probe of the depth buffer, since it shows only
    // where the stored depth is not nearer. Column 0 still holds 1.0, so green appears; column 1
    // holds 2.0 and column 2 holds 1.5, so it is hidden there. The strip from 48 on is left as
    // background.
    DisplayList list;
    add_quad(list, kListOpaque, {.z = 1.0f, .base = 0xFF000000});
    // Column 0: an opaque polygon that tests but does not write depth.
    add_quad(list, kListOpaque,
             {.x0 = 0, .x1 = 16, .z = 2.0f, .base = 0xFF0000FF, .isp = kIspAlways | kIspNoDepthWrite});
    // Column 1: the same polygon writing depth.
    add_quad(list, kListOpaque, {.x0 = 16, .x1 = 32, .z = 2.0f, .base = 0xFF0000FF});
    // Column 2: punch-through greater-or-equal with depth write, whatever
    // its ISP word (compare "never", no depth write) says.
    add_quad(list, kListPunchThrough,
             {.x0 = 32, .x1 = 48, .z = 1.5f, .base = 0xFFFFFFFF, .isp = isp_compare(0) | kIspNoDepthWrite});
    // A translucent polygon over all three, nearer than the background only.
    add_quad(list, kListTranslucent, {.x0 = 0, .x1 = 48, .z = 1.2f, .base = 0xFF00FF00});
    const u8* pixels = draw(list);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 8, 24), {0, 255, 0, 255}, 0)) << "depth stayed the background's";
    EXPECT_TRUE(near(pixel(pixels, 24, 24), {0, 0, 255, 255}, 0)) << "the nearer opaque depth hides it";
    EXPECT_TRUE(near(pixel(pixels, 40, 24), {255, 255, 255, 255}, 0)) << "punch-through drew and wrote depth";
    EXPECT_TRUE(near(pixel(pixels, 56, 24), {0, 0, 0, 255}, 0));
}

TEST_F(Renderer_, PunchThroughAlphaReference) {
    // A pixel is kept when its alpha is at least the reference, so equality must pass exactly:
    // with reference 128, alpha 127 is dropped and 128 is kept. Reference 0 keeps even alpha 0.
    struct Case {
        u32 reference;  // PT_ALPHA_REF & 0xFF
        u32 alpha;
        bool kept;
    };
    const Case cases[] = {
        {1, 0, false},    {1, 1, true},      {1, 255, true},   {128, 127, false},
        {128, 128, true}, {255, 254, false}, {255, 255, true}, {0, 0, true},
    };
    for (const Case& c : cases) {
        // The reference is a parameter of the whole draw, not of a polygon, so unlike the column
        // tests each case needs its own list and draw.
        DisplayList list;
        add_quad(list, kListOpaque, {.z = 1.0f, .base = 0xFF404040});
        add_quad(list, kListPunchThrough,
                 {.x0 = 8, .x1 = 56, .z = 2.0f, .base = c.alpha << 24 | 0x2080E0, .tsp = kTspPlain | kTspUseAlpha});
        RenderParams params = default_params();
        params.alpha_ref = static_cast<float>(c.reference) / 255.0f;
        const u8* pixels = draw(list, params);
        ASSERT_TRUE(pixels);
        // A kept pixel shows its full colour and alpha 255 even when the polygon's alpha is 1 or
        // 0. Alpha decides only whether the pixel survives; it does not weaken the colour.
        const Rgba expected = c.kept ? Rgba{0x20, 0x80, 0xE0, 255} : Rgba{64, 64, 64, 255};
        EXPECT_TRUE(near(pixel(pixels, 30, 24), expected, 0)) << "reference " << c.reference << " alpha " << c.alpha;
    }
}

TEST_F(Renderer_, TranslucentOrderAndCompareMode) {
    // Source alpha and its complement make the result depend on drawing order, which is what lets
    // the cases tell sorted from unsorted output.
    const u32 alpha_blend = tsp_blend(4, 5) | tsp_fog(2) | kTspUseAlpha;
    const Rgbaf black{0, 0, 0, 1};
    const Rgbaf red = to_float(0x80FF0000), green = to_float(0x8000FF00);
    struct Case {
        const char* what;
        float z_red, z_green;  // red comes first in the list
        Rgbaf expected;
    };
    // The inner blend is the quad drawn first. In the first case red is nearer, so green goes down
    // first and is then covered: red is 128 and green 0.502 * 0.498 = 0.25, or 64. In the other
    // two cases the values swap to 64 and 128, so a wrong order misses by far more than the
    // tolerance.
    const Case cases[] = {
        {"near first in the list: drawn far to near", 3.0f, 2.0f, blend(4, 5, red, blend(4, 5, green, black))},
        {"far first: unchanged", 2.0f, 3.0f, blend(4, 5, green, blend(4, 5, red, black))},
        {"equal depth keeps list order", 2.0f, 2.0f, blend(4, 5, green, blend(4, 5, red, black))},
    };
    for (const Case& c : cases) {
        DisplayList list;
        add_quad(list, kListOpaque, {.z = 1.0f, .base = 0xFF000000});
        add_quad(list, kListTranslucent, {.z = c.z_red, .base = 0x80FF0000, .tsp = alpha_blend});
        add_quad(list, kListTranslucent, {.z = c.z_green, .base = 0x8000FF00, .tsp = alpha_blend});
        const u8* pixels = draw(list);
        ASSERT_TRUE(pixels);
        // The tolerance is 2 because the image rounds to bytes after each of the two blends, while
        // the expected value is computed in floats throughout.
        EXPECT_TRUE(near(pixel(pixels, 30, 24), to_bytes(c.expected), 2)) << c.what;
    }

    // A nearer translucent polygon asking for "less": ignored while sorting.
    for (const bool sort : {true, false}) {
        DisplayList list;
        add_quad(list, kListOpaque, {.z = 1.0f, .base = 0xFF000000});
        add_quad(list, kListTranslucent, {.z = 2.0f, .base = 0xFFFFFFFF, .isp = isp_compare(1)});
        RenderParams params = default_params();
        // Compare mode 1 would reject z 2.0 against the background's 1.0. With sorting on, the
        // white quad is drawn regardless; with sorting off, its own mode applies and the
        // background stays black.
        params.sort_translucent = sort;
        const u8* pixels = draw(list, params);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(near(pixel(pixels, 30, 24), sort ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255}, 0))
            << "sort " << sort;
    }
}

TEST_F(Renderer_, BlendInstructions) {
    // Both alphas differ from 0 and 1, and from each other, so instructions 4 to 7 give distinct
    // results and mixing up source and destination alpha is visible.
    const u32 dst_word = 0x604080C0, src_word = 0xA0FF4000;
    const std::pair<u32, u32> cases[] = {{1, 0}, {0, 1}, {1, 1}, {2, 0}, {3, 1}, {4, 5},
                                         {6, 7}, {0, 2}, {0, 3}, {5, 4}, {7, 6}};
    DisplayList list;
    // The background is drawn with use_alpha so that 0x60 really ends up in the image's alpha.
    // Without that, instructions 6 and 7 would not be tested against a partial destination alpha.
    add_quad(list, kListOpaque, {.z = 1.0f, .base = dst_word, .tsp = kTspPlain | kTspUseAlpha});
    // Eleven columns of 5 pixels end at 55, which leaves pixel 60 as plain background for the
    // check below.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const float x = static_cast<float>(i * 5);
        add_quad(list, kListTranslucent,
                 {.x0 = x,
                  .x1 = x + 5,
                  .z = 2.0f,
                  .base = src_word,
                  .tsp = tsp_blend(cases[i].first, cases[i].second) | tsp_fog(2) | kTspUseAlpha});
    }
    const u8* pixels = draw(list);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 60, 24), rgba(dst_word), 0)) << "opaque with use_alpha writes its alpha";
    for (size_t i = 0; i < std::size(cases); ++i) {
        // For instructions 4 and 5 red is 255 * 160/255 + 64 * 95/255, about 184; for 6 and 7 it
        // is 255 * 96/255 + 64 * 159/255, about 136. With 1 and 1 red sums to 319 and has to
        // saturate at 255.
        const Rgbaf expected = blend(cases[i].first, cases[i].second, to_float(src_word), to_float(dst_word));
        EXPECT_TRUE(near(pixel(pixels, static_cast<u32>(i * 5 + 2), 24), to_bytes(expected), 2))
            << "source " << cases[i].first << " destination " << cases[i].second;
    }
}

TEST_F(Renderer_, CullModes) {
    DisplayList list;
    // The columns run through cull modes 0 to 3 twice, first with the normal winding and then
    // reversed, so every mode meets both faces. Modes 0 and 1 must draw both windings at this
    // size.
    for (u32 i = 0; i < 8; ++i) {
        const float x = static_cast<float>(i * 8);
        add_quad(list, kListOpaque,
                 {.x0 = x,
                  .x1 = x + 7,
                  .z = 1.0f,
                  .base = 0xFFFFFFFF,
                  .isp = kIspAlways | isp_cull(i % 4),
                  .reversed = i >= 4});
    }
    const u8* pixels = draw(list);
    ASSERT_TRUE(pixels);
    // Clockwise on screen is a back face; mode 2 culls front faces, 3 back ones.
    const bool drawn[8] = {true, true, true, false, true, true, false, true};
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_TRUE(near(pixel(pixels, i * 8 + 3, 24), drawn[i] ? Rgba{255, 255, 255, 255} : Rgba{0, 0, 0, 255}, 0))
            << "cull mode " << i % 4 << (i >= 4 ? " counter-clockwise" : " clockwise");
    }
}

TEST_F(Renderer_, TexturedShading) {
    // A uniform texture makes the result independent of texture coordinates and filtering, so only
    // the colour arithmetic is under test.
    const u16 texel = 0x8F08;  // A 8, R 15, G 0, B 8
    const u32 tcw = put_texture(*vram_, 0x1000, uniform_texture(texel));
    const u32 base_word = 0x8080FF40, offset_word = 0x80201000;
    const Rgbaf t = argb4444(texel), b = to_float(base_word), o = to_float(offset_word);
    const auto mix = [](float a, float c, float f) { return a + (c - a) * f; };
    struct Case {
        const char* what;
        u32 pcw, tsp, tcw;
        Rgbaf expected;
    };
    const u32 tex = kPcwTextured;
    const u32 plain = kTspPlain | kTspUseAlpha;
    // Bits 6 and 7 of the TSP word choose the shading instruction. Worked for red, with texel 1,
    // base 0.502 and texel alpha 0.533: modulate gives 128, and decal with alpha gives 0.502 +
    // 0.498 * 0.533 = 0.768, or 196. With bit 19 set the texel's alpha counts as 1, so modulate
    // with alpha returns the base alpha. An undecodable texture falls back to the untextured
    // result.
    const Case cases[] = {
        {"decal", tex, plain, tcw, t},
        {"modulate", tex, plain | 1u << 6, tcw, {t[0] * b[0], t[1] * b[1], t[2] * b[2], t[3]}},
        {"decal with alpha",
         tex,
         plain | 2u << 6,
         tcw,
         {mix(b[0], t[0], t[3]), mix(b[1], t[1], t[3]), mix(b[2], t[2], t[3]), b[3]}},
        {"modulate with alpha", tex, plain | 3u << 6, tcw, {t[0] * b[0], t[1] * b[1], t[2] * b[2], t[3] * b[3]}},
        {"texture alpha ignored", tex, plain | 3u << 6 | 1u << 19, tcw, {t[0] * b[0], t[1] * b[1], t[2] * b[2], b[3]}},
        {"decal without use_alpha keeps the texture's", tex, kTspPlain, tcw, t},
        {"offset colour added",
         tex | kPcwOffset,
         plain,
         tcw,
         {std::min(t[0] + o[0], 1.0f), t[1] + o[1], t[2] + o[2], t[3]}},
        {"untextured polygon", 0, plain, 0, b},
        {"texture that cannot be decoded", tex, plain, (7u << 27) | (1u << 26) | (0x1000 >> 3), b},
    };
    DisplayList list;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const float x = static_cast<float>(i * 7);
        // Every quad carries the offset colour, but only the case with kPcwOffset may show it, so
        // the others also check that it is ignored without the flag. Where it is added, its alpha
        // is left out and red, already 1, saturates.
        add_quad(list, kListOpaque,
                 {.x0 = x,
                  .x1 = x + 7,
                  .z = 1.0f,
                  .base = base_word,
                  .offset = offset_word,
                  .pcw = cases[i].pcw,
                  .tsp = cases[i].tsp,
                  .tcw = cases[i].tcw});
    }
    const u8* pixels = draw(list);
    ASSERT_TRUE(pixels);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(near(pixel(pixels, static_cast<u32>(i * 7 + 3), 24), to_bytes(cases[i].expected), 1))
            << cases[i].what;
    }
}

TEST_F(Renderer_, TexturesArePerspectiveCorrect) {
    std::array<u16, 64> texels;
    // The pattern depends on the column only, which relies on the texture being stored in scan
    // order, 8 texels to a row.
    for (u32 i = 0; i < 64; ++i) texels[i] = (i % 8) < 4 ? 0xFF00 : 0xF00F;  // red left half, blue right
    const u32 tcw = put_texture(*vram_, 0x2000, texels);
    DisplayList list;
    // 1/w from 1 at the left edge to 3 at the right: u = 0.5 lies a quarter
    // of the way across the screen, not half way.
    add_quad(list, kListOpaque, {.z = 1.0f, .z_right = 3.0f, .base = 0xFFFFFFFF, .pcw = kPcwTextured, .tcw = tcw});
    const u8* pixels = draw(list);
    ASSERT_TRUE(pixels);
    // At a fraction s across the screen, 1/w is 1 + 2s and u is 3s / (1 + 2s), which reaches 0.5
    // at s = 0.25, pixel 16. Pixels 12 and 20 bracket that edge with u about 0.42 and 0.59. At
    // pixel 30 u is about 0.73, where a linear mapping would give 0.48.
    EXPECT_TRUE(near(pixel(pixels, 12, 24), {255, 0, 0, 255}, 0));
    EXPECT_TRUE(near(pixel(pixels, 20, 24), {0, 0, 255, 255}, 0));
    EXPECT_TRUE(near(pixel(pixels, 30, 24), {0, 0, 255, 255}, 0)) << "a linear mapping would still be red here";
}

TEST_F(Renderer_, TileClipModes) {
    // Builds a grey background and a nearer quad carrying the clip rectangle. add_quad returns a
    // reference to the primitive held in the list, so setting the clip fields afterwards changes
    // what is drawn.
    const auto clipped = [](u32 mode, u32 colour) {
        DisplayList list;
        add_quad(list, kListOpaque, {.z = 1.0f, .base = 0xFF404040});
        Primitive& p = add_quad(list, kListOpaque, {.z = 2.0f, .base = colour});
        p.clip_mode = mode;
        p.clip_x0 = 10;
        p.clip_y0 = 8;
        p.clip_x1 = 30;
        p.clip_y1 = 20;
        return list;
    };
    const Rgba grey{64, 64, 64, 255}, red{255, 0, 0, 255};
    struct Probe {
        u32 x, y;
        bool inside;  // of the clip rectangle
    };
    // The rectangle is half-open: x from 10 up to but not including 30, y from 8 up to but not
    // including 20. The probes sit on both sides of each edge, so an error of one pixel at any
    // edge fails.
    const Probe probes[] = {{10, 8, true},   {9, 8, false},   {10, 7, false}, {29, 19, true},
                            {30, 19, false}, {29, 20, false}, {20, 14, true}, {50, 40, false}};

    const u8* pixels = draw(clipped(2, 0xFFFF0000));
    ASSERT_TRUE(pixels);
    for (const Probe& p : probes) {
        EXPECT_TRUE(near(pixel(pixels, p.x, p.y), p.inside ? red : grey, 0)) << "inside clip at " << p.x << "," << p.y;
    }
    pixels = draw(clipped(3, 0xFFFF0000));
    ASSERT_TRUE(pixels);
    for (const Probe& p : probes) {
        // Left and top edges are discarded, right and bottom ones drawn.
        EXPECT_TRUE(near(pixel(pixels, p.x, p.y), p.inside ? grey : red, 0)) << "outside clip at " << p.x << "," << p.y;
    }
    // Modes 0 and 1 ignore the rectangle, so both the point outside it and the one inside turn
    // red.
    for (const u32 mode : {0u, 1u}) {
        pixels = draw(clipped(mode, 0xFFFF0000));
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(near(pixel(pixels, 9, 8), red, 0)) << "mode " << mode;
        EXPECT_TRUE(near(pixel(pixels, 20, 14), red, 0)) << "mode " << mode;
    }
    {
        // The switch has to act on a renderer that has already drawn with clipping. It is confined
        // to this block because the framebuffer clip cases below need tile clip working again.
        ScopedEnv off("QUARL_NO_TILE_CLIP", "");
        for (const u32 mode : {2u, 3u}) {
            pixels = draw(clipped(mode, 0xFFFF0000));
            ASSERT_TRUE(pixels);
            EXPECT_TRUE(near(pixel(pixels, 9, 8), red, 0)) << "mode " << mode;
            EXPECT_TRUE(near(pixel(pixels, 20, 14), red, 0)) << "mode " << mode;
        }
    }

    // A framebuffer clip on the right half, and a tile clip on the left.
    RenderParams params = default_params();
    params.clip_enabled = true;
    // This clip is given as x, y, width and height, while a primitive's clip is given as two
    // corners with the second one exclusive.
    params.clip = {32, 0, 32, 48};
    for (const u32 mode : {2u, 3u}) {
        // The two areas do not touch: the framebuffer clip covers x 32 to 64 and the tile clip 0
        // to 16. For mode 2 their intersection runs from 32 to 16, which must become an empty
        // scissor and not a negative width, since Vulkan scissor extents are unsigned. For mode 3
        // nothing visible is discarded, so the right half stays red.
        DisplayList list;
        Primitive& p = add_quad(list, kListOpaque, {.z = 2.0f, .base = 0xFFFF0000});
        p.clip_mode = mode;
        p.clip_x0 = 0;
        p.clip_y0 = 0;
        p.clip_x1 = 16;
        p.clip_y1 = 48;
        pixels = draw(list, params);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(near(pixel(pixels, 8, 24), {0, 0, 0, 255}, 0)) << "outside the framebuffer clip, mode " << mode;
        EXPECT_TRUE(near(pixel(pixels, 48, 24), mode == 2 ? Rgba{0, 0, 0, 255} : red, 0))
            << (mode == 2 ? "empty scissor draws nothing" : "empty discard rectangle discards nothing");
    }
}

TEST_F(Renderer_, FogModes) {
    const u32 green_tcw = put_texture(*vram_, 0x3000, uniform_texture(0xF0F0));
    const u32 blue_tcw = put_texture(*vram_, 0x3100, uniform_texture(0xF00F));
    RenderParams params = default_params();
    params.fog.table_colour = 0xFFF02010;   // R 0x10, G 0x20, B 0xF0
    params.fog.vertex_colour = 0xFF00FF00;  // G 0xFF
    params.fog.table_high[8] = 102;         // z 1.5 at density 1 is the start of entry 8
    params.fog.table_low[8] = 0;
    // The start of entry 8 returns its high value alone, 102/255 = 0.4. The assertion pins the
    // factor first, because the expected table fog colours below are built from it.
    const float f = params.fog.factor(1.5f);
    ASSERT_FLOAT_EQ(f, 0.4f);
    const Rgbaf fog_table{0x10 / 255.0f, 0x20 / 255.0f, 0xF0 / 255.0f, 1.0f};
    const Rgbaf red{1, 0, 0, 1}, green{0, 1, 0, 1}, blue{0, 0, 1, 1};
    // Fog changes the colour channels only; the polygon's alpha is carried through.
    const auto mix = [](const Rgbaf& a, const Rgbaf& b, float t) {
        return Rgbaf{a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t, a[3]};
    };
    const float offset_alpha = 128 / 255.0f;
    struct Case {
        const char* what;
        u32 pcw, fog_mode, tcw;
        Rgbaf expected, without_fog;
    };
    // The fog_mode column holds the raw TSP field, so the cases labelled mode 2 carry the value 3,
    // and the value 2 means no fog. For plain table fog red goes from 255 towards 16 by 0.4,
    // giving about 159, with green 13 and blue 96. The untextured value 3 case outputs the fog
    // colour itself and puts the factor in alpha, 102.
    const Case cases[] = {
        {"table fog", 0, 0, 0, mix(red, fog_table, f), red},
        {"table fog mode 2 shows the fog colour", 0, 3, 0, {fog_table[0], fog_table[1], fog_table[2], f}, red},
        {"textured table fog mode 2 has no fog", kPcwTextured, 3, green_tcw, green, green},
        {"vertex fog by the offset alpha", kPcwTextured | kPcwOffset, 1, blue_tcw, mix(blue, green, offset_alpha),
         blue},
        {"vertex fog needs offset colour", 0, 1, 0, red, red},
        {"no fog", 0, 2, 0, red, red},
    };
    DisplayList list;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const float x = static_cast<float>(i * 10);
        // The offset colour has zero red, green and blue, so adding it leaves the texture
        // unchanged, and only its alpha of 0x80 acts, as the vertex fog amount.
        add_quad(list, kListOpaque,
                 {.x0 = x,
                  .x1 = x + 10,
                  .z = 1.5f,
                  .base = 0xFFFF0000,
                  .offset = 0x80000000,
                  .pcw = cases[i].pcw,
                  .tsp = tsp_blend(1, 0) | tsp_fog(cases[i].fog_mode),
                  .tcw = cases[i].tcw});
    }
    const u8* pixels = draw(list, params);
    ASSERT_TRUE(pixels);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(near(pixel(pixels, static_cast<u32>(i * 10 + 5), 24), to_bytes(cases[i].expected), 1))
            << cases[i].what;
    }
    // Stays in force until the test ends, so the draw with fog has to come before it. The same
    // list and parameters are drawn again, so the switch is the only difference.
    ScopedEnv off("QUARL_NO_FOG", "1");
    pixels = draw(list, params);
    ASSERT_TRUE(pixels);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(near(pixel(pixels, static_cast<u32>(i * 10 + 5), 24), to_bytes(cases[i].without_fog), 1))
            << "QUARL_NO_FOG: " << cases[i].what;
    }
}

TEST_F(Renderer_, ModifierVolumes) {
    // Without stencil support the volume passes would be off and every darkening check below would
    // fail for the wrong reason, so the test stops here instead.
    ASSERT_TRUE(renderer_->modifier_volumes_enabled) << "lavapipe has a depth format with stencil";
    const Rgba white{255, 255, 255, 255};
    const auto scene = [](bool right_strip_unaffected) {
        DisplayList list;
        add_quad(list, kListOpaque, {.z = 1.0f, .base = 0xFFFFFFFF, .pcw = kPcwAffected});
        if (right_strip_unaffected) {
            // The strip lies at the same depth as the quad under it, so it needs greater-or-equal
            // to replace it. It lacks kPcwAffected, which takes those pixels out of the shadow's
            // reach.
            add_quad(list, kListOpaque, {.x0 = 48, .z = 1.0f, .base = 0xFFFFFFFF, .isp = isp_compare(6)});
        }
        return list;
    };
    // Half of 255, within rounding; alpha is not looked at in shadow.
    const auto shaded = [&](const Rgba& actual, bool dark) {
        if (!dark) return near(actual, white, 0);
        // Zeroing alpha on both sides removes it from the comparison. The tolerance of 1 accepts
        // 127 to 129, since half of 255 falls between two bytes.
        return near({actual[0], actual[1], actual[2], 0}, {128, 128, 128, 0}, 1);
    };

    // Instruction 1 darkens affected pixels inside; the unaffected strip and
    // the outside stay.
    {
        DisplayList list = scene(true);
        // The box spans depths 2.0 to 0.5, so the polygon at 1.0 lies inside it. Its left edge is
        // inclusive and its right edge exclusive: pixel 8 is dark and pixel 56 is not.
        add_box_volume(list, 8, 8, 56, 40, 2.0f, 0.5f, 1, 0);
        const u8* pixels = draw(list);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(shaded(pixel(pixels, 20, 20), true)) << "inside, affected";
        EXPECT_TRUE(shaded(pixel(pixels, 8, 8), true)) << "the volume's first pixel";
        EXPECT_TRUE(shaded(pixel(pixels, 4, 4), false)) << "outside";
        EXPECT_TRUE(shaded(pixel(pixels, 56, 20), false)) << "outside, right";
        EXPECT_TRUE(shaded(pixel(pixels, 52, 20), false)) << "inside, not affected";

        RenderParams params = default_params();
        params.shadow_scale = 1.0f;
        pixels = draw(list, params);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(shaded(pixel(pixels, 20, 20), false)) << "shadow scale 1 leaves the colour";

        ScopedEnv off("QUARL_NO_MODVOL", "");
        // Drawn with the default parameters again, not with the shadow scale of 1, so a missing
        // shadow can only come from the switch.
        pixels = draw(list);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(shaded(pixel(pixels, 20, 20), false)) << "QUARL_NO_MODVOL";
    }
    // A volume behind the polygon leaves it alone.
    {
        DisplayList list = scene(false);
        // The nearest face of this box is at 0.8, farther than the polygon at 1.0, so the polygon
        // is not inside the volume.
        add_box_volume(list, 8, 8, 56, 40, 0.8f, 0.5f, 1, 0);
        const u8* pixels = draw(list);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(shaded(pixel(pixels, 20, 20), false));
    }
    // Instruction 2 removes its inside from the earlier shadow.
    {
        DisplayList list = scene(false);
        // The boxes overlap from x 24 to 40. The first marks 8 to 40, and the second then clears
        // the overlap, leaving 8 to 24 dark. The part covered by the second alone had no mark to
        // clear.
        add_box_volume(list, 8, 8, 40, 40, 2.0f, 0.5f, 1, 0);
        add_box_volume(list, 24, 8, 56, 40, 2.0f, 0.5f, 2, 2);
        const u8* pixels = draw(list);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(shaded(pixel(pixels, 16, 20), true)) << "only in the first";
        EXPECT_TRUE(shaded(pixel(pixels, 32, 20), false)) << "in both";
        EXPECT_TRUE(shaded(pixel(pixels, 48, 20), false)) << "only in the second";
        EXPECT_TRUE(shaded(pixel(pixels, 32, 44), false)) << "in neither";
    }
    // Instruction 2 by itself darkens nothing.
    {
        DisplayList list = scene(false);
        add_box_volume(list, 8, 8, 56, 40, 2.0f, 0.5f, 2, 0);
        const u8* pixels = draw(list);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(shaded(pixel(pixels, 20, 20), false));
    }
    // Never closed: the final pass clears the parity.
    {
        DisplayList list = scene(false);
        // All of the volume carries instruction 0, so no instruction 1 or 2 ever turns its
        // inside/outside parity into shadow.
        add_box_volume(list, 8, 8, 56, 40, 2.0f, 0.5f, 0, 0);
        const u8* pixels = draw(list);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(shaded(pixel(pixels, 20, 20), false));
    }
    // Volumes of the translucent list draw nothing at all, not even the quad.
    {
        DisplayList list = scene(false);
        add_box_volume(list, 8, 8, 56, 40, 2.0f, 0.5f, 1, 0, true);
        // Read before the draw, so an unchanged value afterwards shows that no volume vertices
        // were uploaded, a stronger claim than an unchanged picture.
        const u32 ring = renderer_->modifier_volume_next;
        const u8* pixels = draw(list);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(shaded(pixel(pixels, 20, 20), false));
        EXPECT_EQ(renderer_->modifier_volume_next, ring);
    }
    // Translucent polygons drawn after the volumes are not darkened.
    {
        DisplayList list = scene(false);
        add_box_volume(list, 8, 8, 56, 40, 2.0f, 0.5f, 1, 0);
        add_quad(list, kListTranslucent, {.x0 = 16, .x1 = 24, .z = 3.0f, .base = 0xFF00FF00});
        const u8* pixels = draw(list);
        ASSERT_TRUE(pixels);
        EXPECT_TRUE(near(pixel(pixels, 20, 20), {0, 255, 0, 255}, 0));
        // Shows that the volume did darken the opaque polygon beside the green one, so the green
        // pixel is not bright merely because the passes were skipped.
        EXPECT_TRUE(shaded(pixel(pixels, 30, 20), true));
    }
}

TEST_F(Renderer_, NothingRecordedWithoutVertices) {
    DisplayList list;
    // A primitive that claims four vertices while the list holds none. The volume is complete, yet
    // it must be skipped too: neither ring position moves and the image keeps its clear colour.
    Primitive p;
    p.vertex_count = 4;
    list.lists[kListOpaque].push_back(p);
    add_box_volume(list, 0, 0, 64, 48, 2.0f, 0.5f, 1, 0);
    const u32 ring = renderer_->vertex_next, volume_ring = renderer_->modifier_volume_next;
    const u8* pixels = draw(list);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 20, 20), {0, 0, 0, 255}, 0));
    EXPECT_EQ(renderer_->vertex_next, ring);
    EXPECT_EQ(renderer_->modifier_volume_next, volume_ring);

    // Ranges beyond the vertices (an extension edited the list) are cut.
    DisplayList cut;
    add_quad(cut, kListOpaque, {.x0 = 0, .x1 = 32, .base = 0xFFFF0000});
    // The first range starts inside the vertices but runs far past their end, so it has to shrink
    // to the quad's own and still draw it. The second starts past the end and has to vanish. A
    // black right half shows that no stray triangles came from either.
    cut.lists[kListOpaque][0].vertex_count = 400;
    Primitive far = cut.lists[kListOpaque][0];
    far.first_vertex = 4000;
    far.vertex_count = 4;
    cut.lists[kListOpaque].push_back(far);
    pixels = draw(cut);
    ASSERT_TRUE(pixels);
    EXPECT_TRUE(near(pixel(pixels, 16, 24), {255, 0, 0, 255}, 0));
    EXPECT_TRUE(near(pixel(pixels, 48, 24), {0, 0, 0, 255}, 0));
}

// Takes the place of vkCreateGraphicsPipelines through the renderer's function pointer, so its
// signature must match exactly. It nulls every output, as Vulkan does for pipelines that could not
// be created, so callers never see an uninitialised handle.
VkResult VKAPI_PTR refuse_pipelines(VkDevice, VkPipelineCache, uint32_t count, const VkGraphicsPipelineCreateInfo*,
                                    const VkAllocationCallbacks*, VkPipeline* out) {
    for (uint32_t i = 0; i < count; ++i) out[i] = VK_NULL_HANDLE;
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(Renderer_, PipelineKeysAndFailures) {
    // The second request must return the same handle from the map. 0xFFFFC000 sets bits 14 to 31,
    // which are masked off before the lookup, so only one entry exists for the key.
    const VkPipeline pipe = renderer_->pipeline(7 | 8);
    ASSERT_TRUE(pipe);
    EXPECT_EQ(renderer_->pipeline(7 | 8 | 0xFFFFC000u), pipe) << "bits above 13 are not part of the key";
    EXPECT_EQ(renderer_->pipelines.count(7 | 8), 1u);
    EXPECT_EQ(renderer_->pipeline_count, renderer_->pipelines.size());
    EXPECT_GT(renderer_->creation_ms, 0.0);
    // creation_ms adds up all creations and max_creation_ms keeps the longest, so the sum can
    // never be the smaller one.
    EXPECT_GE(renderer_->creation_ms, renderer_->max_creation_ms);

    // A key no other test uses: its draws are skipped while creation fails.
    DisplayList list;
    add_quad(list, kListOpaque, {.x0 = 0, .x1 = 32, .base = 0xFFFF0000});
    add_quad(list, kListOpaque,
             {.x0 = 32, .base = 0xFF00FF00, .isp = kIspAlways | isp_cull(1), .tsp = tsp_blend(6, 7)});
    // Creates the red quad's pipeline while creation still works, leaving the green one as the
    // only pipeline missing during the failure. The key arguments must match those used when
    // drawing, or the red quad would be skipped as well.
    ASSERT_TRUE(renderer_->pipeline(
        make_pipeline_key(list.lists[kListOpaque][0], DrawKind::kOpaque, true, renderer_->modifier_volumes_enabled)));
    const size_t before = renderer_->pipelines.size();
    renderer_->create_graphics_pipelines = refuse_pipelines;
    const u8* pixels = draw(list);
    // The real function is put back before the first assertion, because a failed ASSERT leaves the
    // test at once and would leave the renderer refusing pipelines.
    renderer_->create_graphics_pipelines = vkCreateGraphicsPipelines;
    ASSERT_TRUE(pixels);
    EXPECT_EQ(renderer_->error, "vkCreateGraphicsPipelines failed");
    EXPECT_TRUE(near(pixel(pixels, 16, 24), {255, 0, 0, 255}, 0)) << "other draws go on";
    EXPECT_TRUE(near(pixel(pixels, 48, 24), {0, 0, 0, 255}, 0)) << "the failed draw is skipped";
    // A failure is not stored in the map. A remembered null handle would keep the draw skipped for
    // good, whereas this way the next use tries again.
    EXPECT_EQ(renderer_->pipelines.size(), before);

    pixels = draw(list);
    ASSERT_TRUE(pixels);
    // Instructions 6 and 7 over the opaque black clear multiply the source by 1 and the
    // destination by 0, so the result is pure green.
    EXPECT_TRUE(near(pixel(pixels, 48, 24), {0, 255, 0, 255}, 0)) << "created at the next use";
    EXPECT_EQ(renderer_->pipelines.size(), before + 1);
}

TEST_F(Renderer_, FailedModifierVolumePipelinesOnlyDropTheirPasses) {
    // A renderer of its own is needed because the fixture's may already hold volume pipelines,
    // which would then be found without any creation to refuse.
    Renderer fresh;
    const auto fresh_made = fresh.init(*context_, target_->clear_pass);
    ASSERT_TRUE(fresh_made) << fresh_made.error().message;
    DisplayList list;
    add_quad(list, kListOpaque, {.base = 0xFFFFFFFF, .pcw = kPcwAffected});
    add_box_volume(list, 8, 8, 56, 40, 2.0f, 0.5f, 1, 0);
    // The polygon's pipeline is made before creation starts to fail, so only the volume passes are
    // affected and the quad itself must still appear, undarkened.
    ASSERT_TRUE(fresh.pipeline(make_pipeline_key(list.lists[kListOpaque][0], DrawKind::kOpaque, true, true)));
    fresh.create_graphics_pipelines = refuse_pipelines;
    ASSERT_TRUE(target_->render(fresh, list, default_params())) << target_->error;
    const u8* pixels = target_->pixels();
    ASSERT_TRUE(pixels);
    EXPECT_EQ(fresh.error, "vkCreateGraphicsPipelines failed (modifier volume)");
    EXPECT_TRUE(near(pixel(pixels, 20, 20), {255, 255, 255, 255}, 0));
    EXPECT_TRUE(fresh.modifier_volume_pipelines.empty());
    // The wait has to come before fresh goes out of scope, since Vulkan objects must not be
    // destroyed while submitted work still uses them.
    ASSERT_TRUE(target_->wait());
}

// A file that cannot be opened gives an empty vector, not an error, so callers have to check the
// size before indexing.
std::vector<u8> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Needs at + 3 to be inside the vector; nothing checks it. The top byte is cast before shifting
// because a byte promotes to int, where a shift by 24 could reach the sign bit.
u32 le32(const std::vector<u8>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}

TEST_F(Renderer_, PipelineCacheFilePrewarmsTheNextRenderer) {
    // The process id keeps simultaneous runs apart. Clearing the directory first matters because
    // the first renderer must find no cache file, or its prewarmed count would not be 0.
    const fs::path dir = fs::temp_directory_path() / ("quarl-renderer-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "pipeline_cache.bin";

    u32 created = 0;
    std::vector<u32> keys;
    {
        Renderer first;
        const auto first_made = first.init(*context_, target_->clear_pass);
        ASSERT_TRUE(first_made) << first_made.error().message;
        // The file does not exist yet, so nothing is prewarmed, but the call still tells the
        // renderer where its cache belongs.
        first.load_pipeline_cache(file.string());
        EXPECT_EQ(first.prewarmed, 0u);
        DisplayList list;
        add_quad(list, kListOpaque, {.base = 0xFF0000FF});
        add_quad(list, kListPunchThrough, {.x0 = 10, .x1 = 20, .z = 2.0f, .base = 0xFFFF0000});
        add_quad(list, kListTranslucent, {.x0 = 30, .z = 3.0f, .base = 0xFF00FF00, .tsp = tsp_blend(4, 5)});
        add_box_volume(list, 8, 8, 56, 40, 2.0f, 0.5f, 1, 0);
        ASSERT_TRUE(target_->render(first, list, default_params())) << target_->error;
        ASSERT_TRUE(target_->wait());
        created = first.pipeline_count;
        // One pipeline for each of the three quads, which differ in list type. The volume
        // pipelines exist as well but are kept in a separate container and not counted.
        EXPECT_EQ(created, 3u);
        EXPECT_FALSE(first.modifier_volume_pipelines.empty());
        // The keys are copied before destroy(), which empties the map. The file must be complete
        // by the time destroy() returns.
        for (const auto& [key, pipe] : first.pipelines) keys.push_back(key);
        first.destroy();
        EXPECT_TRUE(first.pipelines.empty());
    }
    const std::vector<u8> bytes = read_file(file);
    // The fixed part is 12 bytes of header plus 4 for the data length, with 4 bytes per key in
    // between. Checking this first keeps the le32 reads in range. With three keys they occupy
    // bytes 12 to 23, the length is at 24 and the driver's data starts at 28.
    ASSERT_GE(bytes.size(), 16 + 4 * created);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QLPC");
    EXPECT_EQ(le32(bytes, 4), 1u);
    ASSERT_EQ(le32(bytes, 8), created) << "only the main pipelines are listed";
    std::vector<u32> listed;
    for (u32 i = 0; i < created; ++i) listed.push_back(le32(bytes, 12 + 4 * i));
    EXPECT_EQ(listed, keys) << "in the map's order";
    EXPECT_EQ(bytes.size(), 16 + 4 * created + le32(bytes, 12 + 4 * created));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    {
        Renderer second;
        const auto second_made = second.init(*context_, target_->clear_pass);
        ASSERT_TRUE(second_made) << second_made.error().message;
        second.load_pipeline_cache(file.string());
        // Nothing is drawn here, so every pipeline counted was created from the key list during
        // loading.
        EXPECT_EQ(second.prewarmed, created);
        EXPECT_EQ(second.pipeline_count, created);
        for (u32 key : keys) EXPECT_EQ(second.pipelines.count(key), 1u) << key;
    }
    // Without a path nothing is read or written.
    {
        Renderer third;
        const auto third_made = third.init(*context_, target_->clear_pass);
        ASSERT_TRUE(third_made) << third_made.error().message;
        third.load_pipeline_cache("");
        EXPECT_EQ(third.prewarmed, 0u);
        EXPECT_EQ(third.pipeline_cache.handle(), VK_NULL_HANDLE);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quarl::render::vk::test
