// One render of the title decoded for the host GPU.
//
// The PowerVR2 core hands over the tile-accelerator parameters exactly as the
// title wrote them (eight words per 32-byte parameter, both halves of 64-byte
// parameters, end-of-list parameters included). DisplayList turns them into
// a vertex array, five lists of primitives (triangle strips and sprite quads)
// by list type and the modifier-volume triangles, and keeps the depth range
// of everything it added. The front end resets one per render, parses the
// words, adds the background plane, lets the extensions edit it in place and
// gives it to the renderer. Malformed input never fails: it is counted.
// Game thread only.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "runtime/types.h"

namespace quarl::render {

enum ListType : u32 {
    kListOpaque = 0,
    kListOpaqueModifierVolume = 1,
    kListTranslucent = 2,
    kListTranslucentModifierVolume = 3,
    kListPunchThrough = 4,
    kListNone = 5,
};
inline constexpr u32 kListTypes = 5;

struct Vertex {
    float x = 0, y = 0;  // pixels
    float z = 0;         // 1/w as written
    float u = 0, v = 0;  // 0 when untextured
    u32 base = 0;        // ARGB8888
    u32 offset = 0;      // ARGB8888, 0 when none

    bool operator==(const Vertex&) const = default;
};

struct Primitive {
    u32 first_vertex = 0;  // index range in DisplayList::vertices
    u32 vertex_count = 0;
    u32 pcw = 0;  // the header's parameter control word
    u32 isp = 0;  // ISP/TSP instruction word
    u32 tsp = 0;
    u32 tcw = 0;
    u32 tsp1 = 0xFFFFFFFF;  // second volume's TSP and TCW; all ones when none
    u32 tcw1 = 0xFFFFFFFF;
    u32 clip_mode = 0;                                            // PCW bits 17-16
    u16 clip_x0 = 0, clip_y0 = 0, clip_x1 = 1280, clip_y1 = 480;  // pixels, exclusive end

    bool operator==(const Primitive&) const = default;
};

struct ModifierVolumeTriangle {
    float x[3] = {};
    float y[3] = {};
    float z[3] = {};
    u32 isp = 0;         // the header's ISP word
    u32 volume = 0;      // running count of modifier-volume headers at its header
    u8 volume_flag = 0;  // PCW bit 6 of its header
    u8 translucent = 0;  // 1 from the translucent modifier-volume list

    bool operator==(const ModifierVolumeTriangle&) const = default;
};

// Each of A, R, G, B: clamp(trunc(c x 255 + 0.5), 0, 255), packed ARGB8888.
// The clamp is taken before the conversion, and NaN gives 0.
u32 pack_float_colour(const float argb[4]);
// Each of R, G, B of `face`: clamp(trunc((c / 255) x intensity x 255 + 0.5),
// 0, 255) in single precision; alpha is the face's.
u32 scale_intensity_colour(u32 face, float intensity);

struct DisplayList {
    // What the next parameter is when it is the second half of a 64-byte one.
    enum Pending : u8 {
        kPendingNone = 0,
        kPendingHeader = 1,
        kPendingVertex = 2,
        kPendingSprite = 3,
        kPendingVolume = 4,
    };

    std::vector<Vertex> vertices;
    std::array<std::vector<Primitive>, kListTypes> lists;  // by ListType; 1 and 3 stay empty
    std::vector<ModifierVolumeTriangle> modifier_volumes;
    float min_z = 0, max_z = 0;  // over every depth taken since reset
    u8 preserve_target = 0;      // keep the previous target outside what is drawn; reset leaves it

    u32 primitives = 0;          // strips and background quads stored
    u32 sprites = 0;             // sprite quads decoded
    u32 orphan_vertices = 0;     // vertices with no header in force
    u32 invalid_parameters = 0;  // types 3 and 6, headers naming a list type above 4

    // Decoder state.
    u32 list_type = kListNone;
    Primitive building;             // the primitive being built
    bool polygon_header = false;    // a type-4 header is in force
    u32 modifier_volume_count = 0;  // not cleared by reset
    u8 volume_flag = 0;             // of the current modifier-volume header
    u8 volume_translucent = 0;
    u16 user_clip_x0 = 0, user_clip_y0 = 0, user_clip_x1 = 1280, user_clip_y1 = 480;
    u8 pending = kPendingNone;
    std::array<u32, 8> saved{};  // first half of a 64-byte parameter
    u32 face_colour = 0xFFFFFFFF;
    u32 face_offset_colour = 0;
    u32 sprite_base_colour = 0xFFFFFFFF;
    u32 sprite_offset_colour = 0;
    bool sprite_header = false;  // a sprite header is in force
    bool depth_taken = false;    // min_z/max_z hold a depth

    DisplayList() = default;

    // Empties the vertices, lists and triangles (capacity kept), the depth
    // range and counters, and the decoder state; preserve_target and
    // modifier_volume_count stay.
    void reset();

    // Decodes `count` words in parameters of 8; a trailing partial parameter
    // is ignored. Lists accumulate across calls until reset.
    void parse(const u32* words, size_t count);
    void parse(const std::vector<u32>& words) { parse(words.data(), words.size()); }

    // The background plane from the core's 2048-word register image and the
    // 8 MB video RAM array (64-bit layout), inserted first in the opaque list.
    // False, adding nothing, for null pointers, a zero size, or a tag whose
    // three words are all 0.
    bool add_background(const u32* pvr_regs, const u8* vram, size_t vram_size);

    // True when any vertex of the primitive (its range clamped to vertices)
    // has u or v below -1/64 or above 1 + 1/64.
    bool uvs_outside_unit(const Primitive& prim) const;

private:
    void header(const u32* p);
    void vertex(const u32* w, const u32* s);
    void sprite(const u32* w, const u32* s);
    void triangle(const u32* w, const u32* s);
    void close_strip();
    void take_depth(float z);
};

}  // namespace quarl::render
