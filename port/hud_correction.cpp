#include "port/hud_correction.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace torvane {

using quarl::s32;
using quarl::u32;
using quarl::u64;
using quarl::render::DisplayList;
using quarl::render::Primitive;
using quarl::render::Vertex;

namespace {

struct Box {
    float min_x, max_x, min_y, max_y;
    float width() const { return max_x - min_x; }
    float height() const { return max_y - min_y; }
};

u32 type_of(const Primitive& p) { return p.pcw >> 29; }

// Flat: a polygon or sprite whose vertices all share the first one's depth.
bool flat(const Primitive& p, const std::vector<Vertex>& vertices) {
    if (p.vertex_count == 0) return false;
    const u32 t = type_of(p);
    if (t != 4 && t != 5) return false;
    const float z = vertices[p.first_vertex].z;
    for (u32 i = 0; i < p.vertex_count; ++i)
        if (!(vertices[p.first_vertex + i].z == z)) return false;
    return true;
}

Box box_of(const Primitive& p, const std::vector<Vertex>& vertices) {
    const Vertex& first = vertices[p.first_vertex];
    Box b{first.x, first.x, first.y, first.y};
    for (u32 i = 1; i < p.vertex_count; ++i) {
        const Vertex& v = vertices[p.first_vertex + i];
        b.min_x = std::min(b.min_x, v.x);
        b.max_x = std::max(b.max_x, v.x);
        b.min_y = std::min(b.min_y, v.y);
        b.max_y = std::max(b.max_y, v.y);
    }
    return b;
}

u32 texture_word(const Primitive& p) { return (p.pcw & 0x8u) ? p.tcw : 0u; }

bool detectable(const Primitive& p, const quarl::host::HudParams& params) {
    const u32 t = type_of(p);
    return t == 5 || (t == 4 && params.polygons_too);
}

u32 find_root(std::vector<u32>& parent, u32 i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

bool joined(const HudCandidate& a, const HudCandidate& b) {
    if (a.rule != b.rule) return false;
    const float gap = std::max(a.min_x, b.min_x) - std::min(a.max_x, b.max_x);
    if (a.max_y >= b.min_y && b.max_y >= a.min_y && gap <= 3.0f) return true;
    const float tall = std::max(a.max_y - a.min_y, b.max_y - b.min_y);
    return std::fabs(a.min_y - b.min_y) <= 4.0f && std::fabs(a.max_y - b.max_y) <= 4.0f && gap <= 1.5f * tall;
}

}  // namespace

u64 correct_hud(DisplayList& list, const quarl::host::HudParams& params, float aspect, bool edges,
                const std::vector<HudOverride>& overrides) {
    const std::vector<Vertex>& vertices = list.vertices;

    // Depth statistics of the flat detectable primitives.
    std::unordered_map<float, u32> count;
    std::unordered_map<float, float> area;
    for (auto& prims : list.lists) {
        for (const Primitive& p : prims) {
            if (!flat(p, vertices) || !detectable(p, params)) continue;
            const float z = vertices[p.first_vertex].z;
            const Box b = box_of(p, vertices);
            count[z] += 1;
            area[z] += b.width() * b.height();
        }
    }

    // Candidates.
    const float max_area = params.max_area_screens * 640.0f * 480.0f;
    std::vector<HudCandidate> candidates;
    for (auto& prims : list.lists) {
        for (Primitive& p : prims) {
            if (!flat(p, vertices)) continue;
            const Box b = box_of(p, vertices);
            const float z = vertices[p.first_vertex].z;
            const float cx = (b.min_x + b.max_x) * 0.5f;
            const float cy = (b.min_y + b.max_y) * 0.5f;
            const u32 word = texture_word(p);
            const bool wide = b.width() > params.max_width;
            s32 match = -1;
            for (std::size_t r = overrides.size(); r-- > 0;) {
                const HudOverride& o = overrides[r];
                if (wide && !o.full) continue;
                if (cx < o.x0 || cx > o.x1 || cy < o.y0 || cy > o.y1) continue;
                if (!o.tcw.empty() && std::find(o.tcw.begin(), o.tcw.end(), word) == o.tcw.end()) continue;
                match = static_cast<s32>(r);
                break;
            }
            if (match >= 0) {
                const HudAnchor anchor = overrides[static_cast<std::size_t>(match)].anchor;
                if (anchor == HudAnchor::kStretch) continue;
                candidates.push_back({&p, b.min_x, b.max_x, b.min_y, b.max_y, anchor, match});
                continue;
            }
            if (!detectable(p, params)) continue;
            if (z < params.near_z && count[z] < params.far_min_count) continue;
            if (area[z] > max_area) continue;
            if (wide) continue;
            candidates.push_back({&p, b.min_x, b.max_x, b.min_y, b.max_y, HudAnchor::kAuto, -1});
        }
    }
    if (candidates.empty()) return 0;

    // Groups: connected components of joined pairs.
    const u32 n = static_cast<u32>(candidates.size());
    std::vector<u32> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    if (edges) {
        for (u32 i = 0; i < n; ++i)
            for (u32 j = i + 1; j < n; ++j)
                if (joined(candidates[i], candidates[j])) {
                    const u32 a = find_root(parent, i), b = find_root(parent, j);
                    if (a != b) parent[std::max(a, b)] = std::min(a, b);
                }
    }
    // Group extents, keyed by root; the anchor is the first member's (all
    // members share one rule index, so one anchor).
    std::vector<Box> group(n, Box{1e30f, -1e30f, 1e30f, -1e30f});
    std::vector<HudAnchor> group_anchor(n, HudAnchor::kAuto);
    std::vector<bool> anchored(n, false);
    for (u32 i = 0; i < n; ++i) {
        const u32 g = find_root(parent, i);
        const HudCandidate& c = candidates[i];
        Box& b = group[g];
        b.min_x = std::min(b.min_x, c.min_x);
        b.max_x = std::max(b.max_x, c.max_x);
        b.min_y = std::min(b.min_y, c.min_y);
        b.max_y = std::max(b.max_y, c.max_y);
        if (!anchored[g] && c.rule >= 0) {
            group_anchor[g] = c.anchor;
            anchored[g] = true;
        }
    }

    // Transform.
    const float s = (4.0f / 3.0f) / aspect;
    for (u32 i = 0; i < n; ++i) {
        const u32 g = find_root(parent, i);
        float a = 320.0f;
        if (edges) {
            switch (group_anchor[g]) {
                case HudAnchor::kLeft: a = 0.0f; break;
                case HudAnchor::kRight: a = 640.0f; break;
                case HudAnchor::kCenter: a = 320.0f; break;
                default: {
                    const float gx = (group[g].min_x + group[g].max_x) * 0.5f;
                    a = gx < 640.0f / 3.0f ? 0.0f : gx > 1280.0f / 3.0f ? 640.0f : 320.0f;
                    break;
                }
            }
        }
        const Primitive& p = *candidates[i].prim;
        for (u32 k = 0; k < p.vertex_count; ++k) {
            float& x = list.vertices[p.first_vertex + k].x;
            x = (x - a) * s + a;
        }
    }
    return n;
}

}  // namespace torvane
