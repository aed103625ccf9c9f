/*
 * Walks every primitive of the display list and clears the filter bits of those that pass two
 * tests. The first looks at the state words and makes sure four vertices exist; only then may the
 * second read them, comparing the rectangle on the screen with the texels it covers.
 */
#include "port/sharp_2d.h"

#include <algorithm>
#include <cmath>

namespace torvane {

using quarl::u32;
using quarl::u64;
using quarl::render::DisplayList;
using quarl::render::Primitive;
using quarl::render::Vertex;

namespace {

constexpr float kTolerance = 1.0f / 64.0f;

// The comparison is strict and false for NaN, so a NaN coordinate fails the tests built on it.
bool near(float a, float b) { return std::fabs(a - b) < kTolerance; }
bool near_whole(float a) { return near(a, std::round(a)); }

// Bits 13 and 14 of tsp must hold 1, the field sharpen_2d clears. The vertex sum is 64-bit, so a
// huge first_vertex cannot wrap past the check.
bool qualifies(const Primitive& p, std::size_t vertex_total) {
    return (p.pcw & 0x8u) != 0 && ((p.tsp >> 13) & 3u) == 1u && (p.tcw & (1u << 25)) == 0 &&
           (p.tcw & (1u << 31)) == 0 && p.tsp1 == 0xFFFFFFFFu && p.vertex_count == 4 &&
           static_cast<u64>(p.first_vertex) + 4 <= vertex_total;
}

}  // namespace

bool quad_bounds(const Vertex* v, float& min_x, float& max_x, float& min_y, float& max_y) {
    min_x = max_x = v[0].x;
    min_y = max_y = v[0].y;
    for (int i = 1; i < 4; ++i) {
        min_x = std::min(min_x, v[i].x);
        max_x = std::max(max_x, v[i].x);
        min_y = std::min(min_y, v[i].y);
        max_y = std::max(max_y, v[i].y);
    }
    // Each vertex must sit on a corner of the box; a diamond has the same box but fails here.
    for (int i = 0; i < 4; ++i) {
        if (!near(v[i].x, min_x) && !near(v[i].x, max_x)) return false;
        if (!near(v[i].y, min_y) && !near(v[i].y, max_y)) return false;
    }
    return max_x - min_x >= 1.0f && max_y - min_y >= 1.0f;
}

bool is_texel_exact_quad(const Primitive& prim, const Vertex* v) {
    for (int i = 1; i < 4; ++i)
        if (!(v[i].z == v[0].z)) return false;
    float min_x, max_x, min_y, max_y;
    if (!quad_bounds(v, min_x, max_x, min_y, max_y)) return false;
    if (!near_whole(min_x) || !near_whole(max_x) || !near_whole(min_y) || !near_whole(max_y)) return false;
    // The three-bit size codes give 8 to 1024 texels: code 3 is 8 << 3 = 64.
    const float w = static_cast<float>(8u << ((prim.tsp >> 3) & 7u));
    const float h = static_cast<float>(8u << (prim.tsp & 7u));
    // Columns: 0 left, 1 right; rows: 0 top, 1 bottom.
    float col_u[2] = {0, 0}, row_v[2] = {0, 0};
    bool col_held[2] = {false, false}, row_held[2] = {false, false};
    // Corners are told apart by position, so vertex order does not matter. Vertices sharing a
    // column must agree in u, those sharing a row in v, which rules out rotated or sheared
    // textures.
    for (int i = 0; i < 4; ++i) {
        const int col = near(v[i].x, min_x) ? 0 : 1;
        const int row = near(v[i].y, min_y) ? 0 : 1;
        if (col_held[col] && !near(w * col_u[col], w * v[i].u)) return false;
        col_u[col] = v[i].u;
        col_held[col] = true;
        if (row_held[row] && !near(h * row_v[row], h * v[i].v)) return false;
        row_v[row] = v[i].v;
        row_held[row] = true;
    }
    // With w = 64, u from 0 to 0.5 covers 32 texels and needs a quad 32 pixels wide. fabs lets
    // mirrored quads pass.
    if (!near(std::fabs(col_u[1] - col_u[0]) * w, max_x - min_x)) return false;
    if (!near(std::fabs(row_v[1] - row_v[0]) * h, max_y - min_y)) return false;
    return near_whole(col_u[0] * w) && near_whole(row_v[0] * h);
}

u64 sharpen_2d(DisplayList& list) {
    u64 count = 0;
    for (auto& prims : list.lists) {
        for (Primitive& p : prims) {
            if (!qualifies(p, list.vertices.size())) continue;
            if (!is_texel_exact_quad(p, &list.vertices[p.first_vertex])) continue;
            p.tsp &= ~(3u << 13);
            ++count;
        }
    }
    return count;
}

}  // namespace torvane
