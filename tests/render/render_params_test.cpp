// Render parameters on the CPU: fog registers, the table fog lookup and the
// framebuffer clip scaled to target pixels.
#include "render/render_params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quarl::render {
namespace {

// The FogParams constants are byte offsets, so dividing by 4 gives the word index. Registers other
// than the density stay zero.
std::vector<u32> fog_registers(u32 density) {
    std::vector<u32> regs(2048, 0);
    regs[FogParams::kFogDensity / 4] = density;
    return regs;
}

// The fields start with values that differ from the defaults, so the test shows that a null
// register pointer resets them rather than leaving them alone.
TEST(FogParams, DefaultsWithoutRegisters) {
    FogParams fog;
    fog.density = 7.0f;
    fog.table_high[3] = 9;
    FogParams::from_registers(nullptr, fog);
    EXPECT_EQ(fog.density, 1.0f);
    EXPECT_EQ(fog.table_colour, 0u);
    EXPECT_EQ(fog.vertex_colour, 0u);
    EXPECT_EQ(fog.table_high[3], 0);
}

TEST(FogParams, RegistersDecoded) {
    std::vector<u32> regs = fog_registers(0);
    regs[FogParams::kFogColRam / 4] = 0xAA112233;  // the top byte plays no part
    regs[FogParams::kFogColVert / 4] = 0x00445566;
    // Entry i holds i in bits 8-15 and 255 - i in bits 0-7: entry 127 is 0xFFFF7F80, giving high
    // 127 and low 128. The set upper half must not leak into either byte.
    for (u32 i = 0; i < 128; ++i) regs[FogParams::kFogTable / 4 + i] = 0xFFFF0000u | (i << 8) | (255 - i);
    FogParams fog;
    FogParams::from_registers(regs.data(), fog);
    EXPECT_EQ(fog.table_colour, 0xFF332211u) << "bytes R, G, B, 0xFF from the low byte up";
    EXPECT_EQ(fog.vertex_colour, 0xFF665544u);
    EXPECT_EQ(fog.table_high[0], 0);
    EXPECT_EQ(fog.table_low[0], 255);
    EXPECT_EQ(fog.table_high[127], 127);
    EXPECT_EQ(fog.table_low[127], 128);

    struct Case {
        u32 reg;
        float density;
    };
    // The high byte is the mantissa over 128, the low byte a signed exponent: 0x207F is 32 / 128 *
    // 2^127. All results are exact in a float, hence EXPECT_EQ; 2^-128 is subnormal, so flushing
    // to zero would fail its case.
    const Case cases[] = {
        {0x0000, 0.0f},  // a zero mantissa gives no fog distance at all
        {0x8000, 1.0f},  // 128 / 128 * 2^0
        {0x4001, 1.0f},  // 64 / 128 * 2^1
        {0xFF00, 255.0f / 128.0f},
        {0x80FF, 0.5f},  // the exponent is signed: -1
        {0x8080, std::ldexp(1.0f, -128)},
        {0x207F, std::ldexp(0.25f, 127)},
    };
    for (const Case& c : cases) {
        regs = fog_registers(c.reg);
        FogParams::from_registers(regs.data(), fog);
        EXPECT_EQ(fog.density, c.density) << std::hex << c.reg;
    }
}

TEST(FogParams, TableFactor) {
    FogParams fog;
    // Entry i runs from 2i to 2i + 1, so an expected factor names its entry: 48 / 255 can only be
    // the start of entry 24.
    for (u32 i = 0; i < 128; ++i) {
        fog.table_high[i] = static_cast<u8>(2 * i);
        fog.table_low[i] = static_cast<u8>(2 * i + 1);
    }
    fog.table_high[0] = 40;
    fog.table_low[0] = 20;  // falling within an entry: the difference is signed
    fog.table_high[127] = 10;
    fog.table_low[127] = 250;

    struct Case {
        float z, density, factor;
    };
    // z times density is held between 1 and just under 256. Its power of two picks a group of 16
    // entries, the next sixteenths pick the entry, and the remainder blends from high to low byte.
    // 3.0 is 2 * (1 + 8/16), so 16 + 8 = 24; 1.03125 is half a sixteenth above 1, midway from 40
    // to 20.
    const Case cases[] = {
        {0.25f, 1.0f, 40 / 255.0f},  // below 1: entry 0's start
        {-3.0f, 1.0f, 40 / 255.0f},
        {1.0f, 1.0f, 40 / 255.0f},
        {1.03125f, 1.0f, 30 / 255.0f},                         // half way through entry 0
        {1.5f, 1.0f, 16 / 255.0f},                             // 1 + 8/16: the start of entry 8
        {3.0f, 1.0f, 48 / 255.0f},                             // 2 * (1 + 8/16): entry 24
        {0.75f, 2.0f, 16 / 255.0f},                            // the density scales z
        {6.0f, 0.0f, 40 / 255.0f},                             // density 0: always entry 0
        {1000.0f, 1.0f, (10 + 240 * (7.9999f / 8)) / 255.0f},  // clamped just below 256
    };
    for (const Case& c : cases) {
        fog.density = c.density;
        // The tolerance is a fiftieth of one byte step, tight enough to notice a lookup that skips
        // the blend.
        EXPECT_NEAR(fog.factor(c.z), c.factor, 0.02f / 255) << "z " << c.z << " density " << c.density;
    }
    fog.density = 1.0f;
    EXPECT_NEAR(fog.factor(256.0f), 250 / 255.0f, 0.005f) << "approaches entry 127's low byte";
    // NaN must land on the start of entry 0 exactly, like values below 1.
    EXPECT_EQ(fog.factor(std::nanf("")), 40 / 255.0f);
}

TEST(ScaleTileClip, RectanglesInTargetPixels) {
    // rect and expected are x, y, width, height; vx to vh give the view's origin and size, tw and
    // th the target's size in pixels.
    struct Case {
        const char* what;
        std::array<u32, 4> rect;
        float vx, vy, vw, vh;
        u32 tw, th;
        TileRect expected;
    };
    // Start and end are scaled separately, the start rounded down and the end up, then both are
    // clamped and subtracted. At half size, x 1 with width 1 spans 0.5 to 1, giving 0 to 1. For
    // the clamped case, 600 + 100 stops at 640, leaving 40. An empty rectangle keeps its position,
    // while a view without positive area gives all zeros.
    const Case cases[] = {
        {"identity", {10, 20, 30, 40}, 0, 0, 640, 480, 640, 480, {10, 20, 30, 40}},
        {"twice the size", {10, 20, 30, 40}, 0, 0, 640, 480, 1280, 960, {20, 40, 60, 80}},
        {"start down, end up", {1, 1, 1, 1}, 0, 0, 640, 480, 320, 240, {0, 0, 1, 1}},
        {"view offset", {100, 50, 20, 10}, 80, 40, 640, 480, 640, 480, {20, 10, 20, 10}},
        {"clamped to the target", {600, 400, 100, 100}, 0, 0, 640, 480, 640, 480, {600, 400, 40, 80}},
        {"left of the view", {0, 0, 10, 10}, 20, 0, 640, 480, 640, 480, {0, 0, 0, 10}},
        {"zero width", {10, 10, 0, 5}, 0, 0, 640, 480, 640, 480, {10, 10, 0, 5}},
        {"no view area", {10, 10, 5, 5}, 0, 0, 0, 480, 640, 480, {0, 0, 0, 0}},
        {"negative view", {10, 10, 5, 5}, 0, 0, 640, -1, 640, 480, {0, 0, 0, 0}},
        {"wide target", {0, 0, 640, 480}, 0, 0, 640, 480, 853, 480, {0, 0, 853, 480}},
        {"huge rectangle", {0xFFFFFFF0u, 0, 0xFFFFFFF0u, 480}, 0, 0, 640, 480, 640, 480, {640, 0, 0, 480}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scale_tile_clip(c.rect, c.vx, c.vy, c.vw, c.vh, c.tw, c.th), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace quarl::render
