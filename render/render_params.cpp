/*
 * Turns raw PowerVR2 fog registers and guest rectangles into values the renderer can use directly.
 * FogParams::from_registers has to run first, since factor reads the density and the two byte
 * tables it unpacks. scale_tile_clip stands apart and depends on its arguments alone.
 */
#include "render/render_params.h"

#include <algorithm>
#include <cmath>

namespace quarl::render {

namespace {

// Register colour (R bits 23-16, G 15-8, B 7-0) as bytes R, G, B, 0xFF.
u32 colour_bytes(u32 reg) {
    const u32 r = (reg >> 16) & 0xFF, g = (reg >> 8) & 0xFF, b = reg & 0xFF;
    return r | g << 8 | b << 16 | 0xFFu << 24;
}

}  // namespace

void FogParams::from_registers(const u32* pvr_regs, FogParams& out) {
    out = FogParams{};
    if (!pvr_regs) return;
    const u32 density_reg = pvr_regs[kFogDensity / 4];
    // The mantissa byte has its top bit worth 1.0 and the exponent byte is signed, so 0x8001 gives
    // 128 / 128 * 2^1 = 2.0 and 0x80FF gives 0.5.
    const float mantissa = static_cast<float>((density_reg >> 8) & 0xFF) / 128.0f;
    const int exponent = static_cast<s8>(density_reg & 0xFF);
    out.density = std::ldexp(mantissa, exponent);
    out.table_colour = colour_bytes(pvr_regs[kFogColRam / 4]);
    out.vertex_colour = colour_bytes(pvr_regs[kFogColVert / 4]);
    for (u32 i = 0; i < kTableEntries; ++i) {
        const u32 entry = pvr_regs[kFogTable / 4 + i];
        out.table_high[i] = static_cast<u8>(entry >> 8);
        out.table_low[i] = static_cast<u8>(entry);
    }
}

float FogParams::factor(float z) const {
    float v = z * density;
    // Written so that NaN lands on the first entry too.
    if (!(v >= 1.0f)) v = 1.0f;
    if (v > 255.9999f) v = 255.9999f;
    const float p = std::floor(std::log2(v));
    // Scales v into [16, 32) within its power of two and subtracts 16, so the whole part picks one
    // of 16 entries and the fraction blends inside it. For v = 3.1, p is 1 and x is 8.8, giving
    // entry 24 at 0.8 of the way from high to low.
    const float x = v * 16.0f / std::exp2(p) - 16.0f;
    const float whole = std::floor(x);
    const int i = std::clamp(static_cast<int>(p * 16.0f + whole), 0, static_cast<int>(kTableEntries) - 1);
    const float high = table_high[i], low = table_low[i];
    return (high + (low - high) * (x - whole)) / 255.0f;
}

TileRect scale_tile_clip(const std::array<u32, 4>& rect, float view_x, float view_y, float view_width,
                         float view_height, u32 target_width, u32 target_height) {
    // The negated comparison also rejects a NaN view size, which would otherwise reach the casts
    // to u32.
    if (!(view_width > 0.0f) || !(view_height > 0.0f)) return {};
    const double sx = static_cast<double>(target_width) / view_width;
    const double sy = static_cast<double>(target_height) / view_height;
    const double tw = target_width, th = target_height;
    const auto clamp_to = [](double v, double hi) { return std::clamp(v, 0.0, hi); };
    const double x0 = clamp_to(std::floor((rect[0] - static_cast<double>(view_x)) * sx), tw);
    const double y0 = clamp_to(std::floor((rect[1] - static_cast<double>(view_y)) * sy), th);
    // The sum is formed in double, so a large x plus width cannot wrap as it would in u32.
    const double x1 = clamp_to(std::ceil((static_cast<double>(rect[0]) + rect[2] - view_x) * sx), tw);
    const double y1 = clamp_to(std::ceil((static_cast<double>(rect[1]) + rect[3] - view_y) * sy), th);
    TileRect out;
    out.x = static_cast<u32>(x0);
    out.y = static_cast<u32>(y0);
    // An empty rectangle needs its own test: x = 1, width 0 at scale 1.5 rounds to 1 and 2, which
    // would otherwise give one pixel.
    out.width = rect[2] != 0 && x1 > x0 ? static_cast<u32>(x1 - x0) : 0;
    out.height = rect[3] != 0 && y1 > y0 ? static_cast<u32>(y1 - y0) : 0;
    return out;
}

}  // namespace quarl::render
