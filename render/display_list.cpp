/*
 * Decodes tile-accelerator parameters with a state machine whose state carries over from one parse
 * call to the next. A header picks the list and fills `building`; vertex parameters then append to
 * the shared vertex array and lengthen that strip, while sprites and modifier-volume triangles are
 * stored whole. For a 64-byte parameter, `pending` names the handler of the next eight words, and
 * `saved` holds the first half unless it was a header, which is applied at once. Primitives refer
 * to vertices by index, so vertices are appended and never moved. The background plane goes in
 * once parsing is over.
 */
#include "render/display_list.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "runtime/mem/vl_memory.h"

namespace quarl::render {

namespace {

// Parameter control word fields.
constexpr u32 type_of(u32 pcw) { return pcw >> 29; }
constexpr u32 list_of(u32 pcw) { return (pcw >> 24) & 7; }
constexpr bool end_of_strip(u32 pcw) { return (pcw >> 28) & 1; }
constexpr u32 colour_type(u32 pcw) { return (pcw >> 4) & 3; }
constexpr bool two_volumes(u32 pcw) { return (pcw >> 6) & 1; }
constexpr bool textured(u32 pcw) { return (pcw >> 3) & 1; }
constexpr bool offset_colour(u32 pcw) { return (pcw >> 2) & 1; }
constexpr bool uv16(u32 pcw) { return pcw & 1; }

// Type 3 has no name here: it reaches the default branch of vertex and, like mode 2, uses the face
// colours already held.
constexpr u32 kPacked = 0, kFloating = 1, kIntensity1 = 2;

inline float as_float(u32 w) { return std::bit_cast<float>(w); }

// A channel from a value already scaled to 0-255: truncation after the
// clamp, so NaN, infinities and huge values never reach the conversion.
inline u32 channel(float f) {
    if (!(f > 0.0f)) return 0;  // negative or NaN
    if (f >= 255.0f) return 255;
    return static_cast<u32>(f);
}

// A 16-bit UV pair: each half is the high half of a float.
inline void unpack_uv16(u32 w, float& u, float& v) {
    // For example 0x3F803F00 gives u = 1.0 (0x3F800000) and v = 0.5 (0x3F000000); the low mantissa
    // bits are zero.
    u = as_float(w & 0xFFFF0000u);
    v = as_float(w << 16);
}

inline u32 colour_from_words(const u32* w) {
    const float argb[4] = {as_float(w[0]), as_float(w[1]), as_float(w[2]), as_float(w[3])};
    return pack_float_colour(argb);
}

// In these lists a vertex parameter is a whole triangle of 64 bytes, so parse tests for them
// before it looks at the sprite flag.
constexpr bool is_volume_list(u32 t) { return t == kListOpaqueModifierVolume || t == kListTranslucentModifierVolume; }

}  // namespace

u32 pack_float_colour(const float argb[4]) {
    // Adding 0.5 before the truncation rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
    const u32 a = channel(argb[0] * 255.0f + 0.5f);
    const u32 r = channel(argb[1] * 255.0f + 0.5f);
    const u32 g = channel(argb[2] * 255.0f + 0.5f);
    const u32 b = channel(argb[3] * 255.0f + 0.5f);
    return (a << 24) | (r << 16) | (g << 8) | b;
}

// With face 0xFF804020 and intensity 0.5, the channels 128, 64 and 32 become 64, 32 and 16, giving
// 0xFF402010. An intensity above 1 brightens until channel stops it at 255.
u32 scale_intensity_colour(u32 face, float intensity) {
    const auto scale = [intensity](u32 c) {
        const float f = static_cast<float>(c) / 255.0f;
        return channel(f * intensity * 255.0f + 0.5f);
    };
    return (face & 0xFF000000u) | (scale((face >> 16) & 0xFF) << 16) | (scale((face >> 8) & 0xFF) << 8) |
           scale(face & 0xFF);
}

// Also drops an unfinished strip and a waiting second half, so a render cut short cannot spill
// into the next one.
void DisplayList::reset() {
    vertices.clear();
    for (auto& l : lists) l.clear();
    modifier_volumes.clear();
    min_z = max_z = 0;
    depth_taken = false;
    primitives = sprites = orphan_vertices = invalid_parameters = 0;
    list_type = kListNone;
    building = Primitive{};
    polygon_header = false;
    sprite_header = false;
    volume_flag = 0;
    volume_translucent = 0;
    pending = kPendingNone;
    saved = {};
    face_colour = 0xFFFFFFFF;
    face_offset_colour = 0;
    sprite_base_colour = 0xFFFFFFFF;
    sprite_offset_colour = 0;
    user_clip_x0 = 0;
    user_clip_y0 = 0;
    user_clip_x1 = 1280;
    user_clip_y1 = 480;
}

void DisplayList::take_depth(float z) {
    // A NaN depth would poison the range for the whole render; it takes no part.
    if (std::isnan(z)) return;
    // The first depth sets both ends. Comparing with the 0 left by reset would hold min_z at 0
    // when all depths are positive.
    if (!depth_taken) {
        min_z = max_z = z;
        depth_taken = true;
        return;
    }
    min_z = std::min(min_z, z);
    max_z = std::max(max_z, z);
}

// Stores a copy of `building` if it has at least three vertices. A shorter strip is left out of
// the lists, though its vertices stay in the array. The header words in `building` are kept, so
// the next vertex starts a new strip under the same header.
void DisplayList::close_strip() {
    if (building.vertex_count >= 3 && list_type < kListTypes) {
        lists[list_type].push_back(building);
        ++primitives;
    }
    building.vertex_count = 0;
    building.first_vertex = static_cast<u32>(vertices.size());
}

void DisplayList::parse(const u32* words, size_t count) {
    if (words == nullptr) return;
    const size_t params = count / 8;
    for (size_t n = 0; n < params; ++n) {
        const u32* p = words + 8 * n;
        if (pending != kPendingNone) {
            // A second half has no control word, so it must be taken before type_of is applied:
            // its first word is plain data and could look like any parameter type. As `pending` is
            // a member, the two halves may arrive in separate calls.
            const u8 kind = pending;
            pending = kPendingNone;
            switch (kind) {
            case kPendingHeader:
                face_colour = colour_from_words(p);
                // With two volumes the last four words are not read as an offset colour, and the
                // offset becomes 0.
                face_offset_colour = two_volumes(building.pcw) ? 0 : colour_from_words(p + 4);
                break;
            case kPendingVertex: vertex(saved.data(), p); break;
            case kPendingSprite: sprite(saved.data(), p); break;
            case kPendingVolume: triangle(saved.data(), p); break;
            default: break;
            }
            continue;
        }
        const u32 pcw = p[0];
        switch (type_of(pcw)) {
        case 0:  // end of list
            // A strip that never got its end bit is stored here, before list_type is cleared,
            // because close_strip files it by that type.
            close_strip();
            polygon_header = sprite_header = false;
            list_type = kListNone;
            break;
        case 1:  // user tile clip, in 32-pixel tiles
            // The last tile is inclusive, hence the + 1: tiles 0 to 19 across and 0 to 14 down
            // give 0-640 by 0-480. The new rectangle affects later headers, not the one in force.
            user_clip_x0 = static_cast<u16>((p[4] & 0x3F) * 32);
            user_clip_y0 = static_cast<u16>((p[5] & 0x1F) * 32);
            user_clip_x1 = static_cast<u16>(((p[6] & 0x3F) + 1) * 32);
            user_clip_y1 = static_cast<u16>(((p[7] & 0x1F) + 1) * 32);
            break;
        case 2:  // object list set: nothing to draw
            break;
        case 3:
        case 6: ++invalid_parameters; break;
        case 4:
        case 5: header(p); break;
        case 7:
            if (!polygon_header && !sprite_header) {
                ++orphan_vertices;
            } else if (is_volume_list(list_type)) {
                std::memcpy(saved.data(), p, sizeof saved);
                pending = kPendingVolume;
            } else if (sprite_header) {
                std::memcpy(saved.data(), p, sizeof saved);
                pending = kPendingSprite;
            } else {
                const u32 h = building.pcw;
                // Texture coordinates use words 4 and 5, so four-float colours or a second
                // volume's data need another eight words. Untextured float colours fit in words 4
                // to 7.
                if (textured(h) && (two_volumes(h) || colour_type(h) == kFloating)) {
                    std::memcpy(saved.data(), p, sizeof saved);
                    pending = kPendingVertex;
                } else {
                    vertex(p, nullptr);
                }
            }
            break;
        }
    }
}

// Puts a polygon, modifier-volume or sprite header in force. The control word's list field counts
// just for the first header after an end of list; later headers stay in the open list whatever
// they name.
void DisplayList::header(const u32* p) {
    const u32 pcw = p[0];
    // Must run before `building` is overwritten, or an open strip would be stored with the new
    // header's words.
    close_strip();
    polygon_header = sprite_header = false;
    if (list_type == kListNone) {
        // Both header flags are already false here, so vertices after a refused header are counted
        // as orphans until a valid one arrives.
        if (list_of(pcw) >= kListTypes) {
            ++invalid_parameters;
            return;
        }
        list_type = list_of(pcw);
    }
    building.first_vertex = static_cast<u32>(vertices.size());
    building.vertex_count = 0;
    building.pcw = pcw;
    building.isp = p[1];
    building.tsp = p[2];
    building.tcw = p[3];
    building.tsp1 = building.tcw1 = 0xFFFFFFFF;
    building.clip_mode = (pcw >> 16) & 3;
    building.clip_x0 = user_clip_x0;
    building.clip_y0 = user_clip_y0;
    building.clip_x1 = user_clip_x1;
    building.clip_y1 = user_clip_y1;

    if (type_of(pcw) == 5) {
        // The sprite's D, C, A, B order flips its winding; the inverted cull
        // bit undoes that.
        building.isp = p[1] ^ (1u << 27);
        sprite_base_colour = p[4];
        sprite_offset_colour = p[5];
        sprite_header = true;
        return;
    }
    if (is_volume_list(list_type)) {
        // Triangles copy this number, so those under one header share it and can be grouped later.
        ++modifier_volume_count;
        volume_flag = two_volumes(pcw) ? 1 : 0;
        volume_translucent = list_type == kListTranslucentModifierVolume ? 1 : 0;
    } else {
        if (two_volumes(pcw)) {
            building.tsp1 = p[4];
            building.tcw1 = p[5];
        }
        if (colour_type(pcw) == kIntensity1) {
            // Words 4 to 7 have room for one face colour. Two volumes, or a texture with an offset
            // colour, push the colours into the second half, which parse reads next.
            if (two_volumes(pcw) || (textured(pcw) && offset_colour(pcw))) {
                pending = kPendingHeader;
            } else {
                face_colour = colour_from_words(p + 4);
                face_offset_colour = 0;
            }
        }
    }
    polygon_header = true;
}

// Appends one vertex, laid out as the current header says. `s` is the second half of a 64-byte
// vertex, or null for a 32-byte one.
void DisplayList::vertex(const u32* w, const u32* s) {
    const u32 h = building.pcw;
    Vertex v;
    v.x = as_float(w[1]);
    v.y = as_float(w[2]);
    v.z = as_float(w[3]);
    // Index of the colour word: 4 for untextured two-volume vertices, otherwise 6. Word 7 can hold
    // an offset colour just in the second layout, which is why `offset` below requires c == 6.
    const unsigned c = (!textured(h) && two_volumes(h)) ? 4 : 6;
    if (textured(h)) {
        if (uv16(h)) {
            unpack_uv16(w[4], v.u, v.v);
        } else {
            v.u = as_float(w[4]);
            v.v = as_float(w[5]);
        }
    }
    const bool offset = offset_colour(h) && c == 6;
    switch (colour_type(h)) {
    case kPacked:
        v.base = w[c];
        v.offset = offset ? w[7] : 0;
        break;
    case kFloating:
        if (s != nullptr) {
            v.base = colour_from_words(s);
            v.offset = offset_colour(h) ? colour_from_words(s + 4) : 0;
        } else {
            v.base = colour_from_words(w + 4);
            v.offset = 0;
        }
        break;
    default:  // intensity: mode 2 keeps the face colours of the last mode-1 header
        v.base = scale_intensity_colour(face_colour, as_float(w[c]));
        v.offset = offset ? scale_intensity_colour(face_offset_colour, as_float(w[c + 1])) : 0;
        break;
    }
    take_depth(v.z);
    vertices.push_back(v);
    ++building.vertex_count;
    // The end bit belongs to the strip's last vertex, so that vertex has to be counted first.
    if (end_of_strip(w[0])) close_strip();
}

// Corners A, B and C come with x, y and z, C being split across the two halves. D has x and y
// alone, and its depth and texture coordinates are derived from the other three.
void DisplayList::sprite(const u32* w, const u32* s) {
    const u32 h = building.pcw;
    const bool tex = textured(h);
    Vertex a, b, c, d;
    a.x = as_float(w[1]);
    a.y = as_float(w[2]);
    a.z = as_float(w[3]);
    b.x = as_float(w[4]);
    b.y = as_float(w[5]);
    b.z = as_float(w[6]);
    c.x = as_float(w[7]);
    c.y = as_float(s[0]);
    c.z = as_float(s[1]);
    d.x = as_float(s[2]);
    d.y = as_float(s[3]);
    if (tex) {
        unpack_uv16(s[5], a.u, a.v);
        unpack_uv16(s[6], b.u, b.v);
        unpack_uv16(s[7], c.u, c.v);
    }
    for (Vertex* q : {&a, &b, &c, &d}) {
        q->base = sprite_base_colour;
        q->offset = tex ? sprite_offset_colour : 0;
    }

    // D lies on the plane through A, B and C.
    const float de = b.x - a.x, e = b.y - a.y;
    // Solves D - A = alpha (B - A) + beta (C - A) in x and y. For A (0,0), B (10,0), C (10,10), D
    // (0,10): det = -100, beta = 1, alpha = -1, so D's z is A - B + C.
    const float det = (c.x - a.x) * e - (c.y - a.y) * de;
    if (det != 0.0f) {
        const float beta = ((d.x - a.x) * e - (d.y - a.y) * de) / det;
        float alpha = 0.0f;
        // A vertical edge AB has de = 0, so alpha is then taken from the y equation to avoid
        // dividing by zero.
        if (de != 0.0f) {
            alpha = (d.x - a.x - beta * (c.x - a.x)) / de;
        } else if (e != 0.0f) {
            alpha = (d.y - a.y - beta * (c.y - a.y)) / e;
        }
        d.z = alpha * (b.z - a.z) + a.z + beta * (c.z - a.z);
        d.u = alpha * (b.u - a.u) + a.u + beta * (c.u - a.u);
        d.v = alpha * (b.v - a.v) + a.v + beta * (c.v - a.v);
    } else {
        // A, B and C lie on one line on screen and define no plane; D takes A's depth and its u
        // and v stay 0.
        d.z = a.z;
    }

    const u32 first = static_cast<u32>(vertices.size());
    // Strip order: triangles D, C, A and C, A, B share the diagonal AC and cover the quad.
    for (const Vertex* q : {&d, &c, &a, &b}) {
        take_depth(q->z);
        vertices.push_back(*q);
    }
    ++sprites;
    if (list_type < kListTypes) {
        // Works on a copy, leaving building.vertex_count at 0, so close_strip does not store the
        // sprite a second time as a strip.
        Primitive prim = building;
        prim.first_vertex = first;
        prim.vertex_count = 4;
        lists[list_type].push_back(prim);
    }
}

// Uses the same split as sprite: the third corner's x ends the first half, and its y and z begin
// the second.
void DisplayList::triangle(const u32* w, const u32* s) {
    ModifierVolumeTriangle t;
    t.x[0] = as_float(w[1]);
    t.y[0] = as_float(w[2]);
    t.z[0] = as_float(w[3]);
    t.x[1] = as_float(w[4]);
    t.y[1] = as_float(w[5]);
    t.z[1] = as_float(w[6]);
    t.x[2] = as_float(w[7]);
    t.y[2] = as_float(s[0]);
    t.z[2] = as_float(s[1]);
    t.isp = building.isp;
    t.volume = modifier_volume_count;
    t.volume_flag = volume_flag;
    t.translucent = volume_translucent;
    for (float z : t.z) take_depth(z);
    modifier_volumes.push_back(t);
}

// Call this after parsing. The four vertices are appended to the array, so a strip still open
// would find them inside its index range.
bool DisplayList::add_background(const u32* pvr_regs, const u8* vram, size_t vram_size) {
    if (pvr_regs == nullptr || vram == nullptr || vram_size == 0) return false;
    const auto reg = [pvr_regs](u32 offset) { return pvr_regs[offset / 4]; };
    const u32 param_base = reg(0x020);
    const u32 shad_scale = reg(0x074);
    const u32 depth = reg(0x088);
    const u32 tag = reg(0x08C);

    const u32 shadow = (tag >> 27) & 1;
    const u32 skip = (tag >> 24) & 7;
    const u32 tag_offset = tag & 7;
    // Each vertex has three position words plus `skip` more, with `skip` counted twice when both
    // shadow bits are set: skip 3 gives 6 or 9 words.
    const u32 stride = ((shad_scale >> 8) & 1) && shadow ? 2 * skip + 3 : skip + 3;  // words

    // Words of the 32-bit view of video RAM; out of range reads 0.
    const auto word = [vram, vram_size](u32 addr) -> u32 {
        const u64 off = mem::vram32_to_64(addr & 0x7FFFFFu);
        if (off + 4 > vram_size) return 0;
        u32 w;
        std::memcpy(&w, vram + off, 4);
        return w;
    };

    // Tag bits 3 to 23 are a word offset. The skip and shadow bits above them survive the shift
    // but land at bit 23 or higher, where the mask removes them.
    const u32 a = ((param_base & 0xFFF00000u) + (tag >> 3) * 4) & 0x7FFFFFu;
    const u32 isp = word(a);
    const u32 tsp = word(a + 4);
    const u32 tcw = word(a + 8);
    if (isp == 0 && tsp == 0 && tcw == 0) return false;

    const bool tex = (isp >> 25) & 1;
    const bool packed_uv = (isp >> 22) & 1;
    const bool offset = (isp >> 24) & 1;
    const float dz = as_float(depth) - 1e-6f;
    // Written so that a NaN depth register gives the floor as well.
    const float z = dz > 1e-11f ? dz : 1e-11f;

    Vertex p[4];
    // The vertices follow the three header words. With skip 1 and tag offset 2 the first one read
    // is 12 + 2 x 16 = 44 bytes after `a`.
    u32 addr = a + 12 + tag_offset * stride * 4;
    for (int i = 0; i < 3; ++i, addr += stride * 4) {
        u32 at = addr;
        p[i].x = as_float(word(at));
        p[i].y = as_float(word(at + 4));
        at += 12;  // z is replaced below
        if (tex) {
            if (packed_uv) {
                unpack_uv16(word(at), p[i].u, p[i].v);
                at += 4;
            } else {
                p[i].u = as_float(word(at));
                p[i].v = as_float(word(at + 4));
                at += 8;
            }
        }
        p[i].base = word(at);
        at += 4;
        p[i].offset = offset ? word(at) : 0;
        p[i].z = z;
    }

    if (tex) {
        // Finds the left edge for the third corner, which may have been given at the right. This
        // has to be read before p[0] is moved below.
        float x = p[2].x, u = p[2].u;
        if (p[2].x == p[1].x) {
            x = p[0].x;
            u = p[0].u;
        }
        // 256 extra pixels are 0.4 of a 640-pixel width, so the texture keeps its scale: u from 0
        // to 1 becomes -0.4 to 1.4 while x runs from -256 to 896.
        const float k = 0.4f * (p[1].u - p[0].u);
        p[0].x -= 256.0f;
        p[0].u -= k;
        p[1].x += 256.0f;
        p[1].u += k;
        p[2].x = x - 256.0f;
        p[2].u = u - k;
        p[3] = p[2];
        p[3].x = p[1].x;
        p[3].u = p[1].u;
    } else {
        // Without a texture the positions read are replaced by the 640x480 screen plus 256 pixels
        // on each side; the colours are kept.
        p[0].x = -256.0f;
        p[0].y = 0.0f;
        p[1].x = 896.0f;
        p[1].y = 0.0f;
        p[2].x = -256.0f;
        p[2].y = 480.0f;
        p[3] = p[2];
        p[3].x = 896.0f;
    }

    Primitive prim;
    prim.first_vertex = static_cast<u32>(vertices.size());
    prim.vertex_count = 4;
    // ISP bits 22 to 25 move to bits 0 to 3, where uv16, offset_colour and textured look for them.
    prim.pcw = ((isp >> 22) & 0xF) | (shadow << 7);
    // Bits 26 to 28 are cleared too, including the cull bit that sprite headers flip.
    prim.isp = (isp & 0x03FFFFFFu) | 0xE0000000u;  // depth compare: always
    prim.tsp = tsp;
    prim.tcw = tcw;
    for (const Vertex& q : p) {
        take_depth(q.z);
        vertices.push_back(q);
    }
    // Goes in front so that the plane precedes all other opaque primitives, even though its
    // vertices are last in the array.
    lists[kListOpaque].insert(lists[kListOpaque].begin(), prim);
    ++primitives;
    return true;
}

bool DisplayList::uvs_outside_unit(const Primitive& prim) const {
    constexpr float lo = -1.0f / 64.0f, hi = 1.0f + 1.0f / 64.0f;
    // The sum is taken in 64 bits so that a large range cannot wrap. A range starting past the end
    // gives false.
    const u64 end = std::min<u64>(static_cast<u64>(prim.first_vertex) + prim.vertex_count, vertices.size());
    for (u64 i = prim.first_vertex; i < end; ++i) {
        const Vertex& v = vertices[i];
        // A NaN coordinate fails all four comparisons and so does not count as outside.
        if (v.u < lo || v.u > hi || v.v < lo || v.v > hi) return true;
    }
    return false;
}

}  // namespace quarl::render
