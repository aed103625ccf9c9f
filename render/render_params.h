// What one render needs besides its display list: the guest rectangle mapped
// onto the target, the framebuffer clip, the punch-through and shadow values
// and the fog registers. The front end fills one from the PowerVR2 registers
// before every render; the renderer and the render targets read it.
#pragma once

#include <array>

#include "runtime/types.h"

namespace quarl::render {

// Fog registers and the table fog lookup.
struct FogParams {
    // Byte offsets in the PowerVR2 register block.
    static constexpr u32 kFogColRam = 0x0B0;
    static constexpr u32 kFogColVert = 0x0B4;
    static constexpr u32 kFogDensity = 0x0B8;
    static constexpr u32 kFogTable = 0x200;  // 128 words
    static constexpr u32 kTableEntries = 128;

    float density = 1.0f;                        // mantissa (bits 15-8) / 128 * 2^(signed bits 7-0)
    u32 table_colour = 0;                        // bytes R, G, B, 0xFF from the low byte up
    u32 vertex_colour = 0;                       // the same
    std::array<u8, kTableEntries> table_high{};  // bits 15-8 of each table entry
    std::array<u8, kTableEntries> table_low{};   // bits 7-0

    // Resets `out` to the defaults and, when `pvr_regs` (the core's register
    // image, one word per 4 bytes of the block) is given, fills every field.
    static void from_registers(const u32* pvr_regs, FogParams& out);

    // Table fog factor in [0, 1] for a vertex with z = 1/w: each entry covers
    // a sixteenth of a power of two of z * density from 1 to 256, running
    // from its high byte toward its low byte.
    float factor(float z) const;
};

struct RenderParams {
    std::array<float, 4> view{0.0f, 0.0f, 640.0f, 480.0f};  // x, y, width, height mapped onto the target
    bool clip_enabled = false;                              // the framebuffer clip is not the whole 640 x 480
    std::array<u32, 4> clip{};                              // guest pixels: x, y, width, height
    bool preserve = false;                                  // load the previous picture instead of clearing
    bool clear_clip = true;                                 // with preserve, clear the clip rectangle first
    float alpha_ref = 1.0f / 255.0f;                        // punch-through reference
    float shadow_scale = 0.5f;                              // colour kept in modifier-volume shadow
    bool sort_translucent = true;                           // translucent draws use greater-or-equal
    FogParams fog;
};

// A rectangle of target pixels.
struct TileRect {
    u32 x = 0, y = 0, width = 0, height = 0;
    bool operator==(const TileRect&) const = default;
};

// The guest rectangle `rect` (x, y, width, height) in target pixels: start
// rounded down, end rounded up, both clamped to the target. All zeros when
// the view has no area.
TileRect scale_tile_clip(const std::array<u32, 4>& rect, float view_x, float view_y, float view_width,
                         float view_height, u32 target_width, u32 target_height);

}  // namespace quarl::render
