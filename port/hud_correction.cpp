#include "port/hud_correction.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <unordered_map>

namespace torvane {

using quarl::s32;
using quarl::u32;
using quarl::u64;
using quarl::render::DisplayList;
using quarl::render::ModifierVolumeTriangle;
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

// Modifier volumes darken the primitives that take shadows (PCW bit 7) of
// their own pass: opaque volumes the opaque and punch-through lists,
// translucent ones the translucent list.
constexpr u32 kTakesShadow = 0x80u;

// A volume's bounds, or a primitive's, in screen x and y and in depth.
struct Extent {
    Box box;
    float min_z, max_z;
};

// The volume can darken the primitive: their boxes share area and the
// primitive's depth lies at least partly within the volume's.
bool overlaps(const Extent& volume, const Extent& prim) {
    const Box& a = volume.box;
    const Box& b = prim.box;
    return a.min_x < b.max_x && b.min_x < a.max_x && a.min_y < b.max_y && b.min_y < a.max_y &&
           volume.min_z <= prim.max_z && prim.min_z <= volume.max_z;
}

Extent extent_of(const Primitive& p, const std::vector<Vertex>& vertices) {
    Extent e{box_of(p, vertices), vertices[p.first_vertex].z, vertices[p.first_vertex].z};
    for (u32 i = 1; i < p.vertex_count; ++i) {
        e.min_z = std::min(e.min_z, vertices[p.first_vertex + i].z);
        e.max_z = std::max(e.max_z, vertices[p.first_vertex + i].z);
    }
    return e;
}

// One closed volume to narrow like the primitives it darkens: indices into
// the list's modifier volumes, and the anchor point.
struct VolumeMove {
    std::vector<std::size_t> triangles;
    float anchor;
};

// A volume follows the primitives it darkens when every shadow-taking
// primitive within its bounds is a candidate and all of them move about one
// anchor; a volume that also darkens anything left in place (the 3D scene,
// a background) stays with that. Volumes are split as the renderer draws
// them: runs of one header, closed by an inside-last or outside-last header.
// Runs before anything moves.
std::vector<VolumeMove> volumes_to_move(const DisplayList& list, const std::vector<HudCandidate>& candidates,
                                        const std::vector<float>& anchor_x) {
    std::vector<VolumeMove> moves;
    // Usually no HUD element takes shadows, and then no volume can move.
    std::unordered_map<const Primitive*, std::size_t> candidate_of;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].prim->pcw & kTakesShadow) candidate_of.emplace(candidates[i].prim, i);
    if (list.modifier_volumes.empty() || candidate_of.empty()) return moves;

    constexpr u32 kOpaqueLists[] = {0, 4};
    constexpr u32 kTranslucentLists[] = {2};
    auto consider = [&](std::vector<std::size_t> tris, bool translucent) {
        Extent vb{{1e30f, -1e30f, 1e30f, -1e30f}, 1e30f, -1e30f};
        for (std::size_t t : tris) {
            const ModifierVolumeTriangle& tri = list.modifier_volumes[t];
            for (int k = 0; k < 3; ++k) {
                vb.box.min_x = std::min(vb.box.min_x, tri.x[k]);
                vb.box.max_x = std::max(vb.box.max_x, tri.x[k]);
                vb.box.min_y = std::min(vb.box.min_y, tri.y[k]);
                vb.box.max_y = std::max(vb.box.max_y, tri.y[k]);
                vb.min_z = std::min(vb.min_z, tri.z[k]);
                vb.max_z = std::max(vb.max_z, tri.z[k]);
            }
        }
        bool any = false;
        float anchor = 0.0f;
        const std::span<const u32> lists =
            translucent ? std::span<const u32>(kTranslucentLists) : std::span<const u32>(kOpaqueLists);
        for (u32 l : lists) {
            for (const Primitive& p : list.lists[l]) {
                if (!(p.pcw & kTakesShadow) || p.vertex_count == 0) continue;
                if (!overlaps(vb, extent_of(p, list.vertices))) continue;
                const auto found = candidate_of.find(&p);
                if (found == candidate_of.end()) return;  // darkens something that stays
                const float a = anchor_x[found->second];
                if (any && a != anchor) return;  // torn between two anchors
                any = true;
                anchor = a;
            }
        }
        if (any) moves.push_back({std::move(tris), anchor});
    };

    for (const bool translucent : {false, true}) {
        std::vector<std::size_t> tris;
        for (std::size_t t = 0; t < list.modifier_volumes.size(); ++t)
            if ((list.modifier_volumes[t].translucent != 0) == translucent) tris.push_back(t);
        std::size_t start = 0;
        for (std::size_t begin = 0; begin < tris.size();) {
            std::size_t end = begin + 1;
            const ModifierVolumeTriangle& head = list.modifier_volumes[tris[begin]];
            while (end < tris.size() && list.modifier_volumes[tris[end]].volume == head.volume) ++end;
            const u32 instruction = (head.isp >> 29) & 7;
            if (instruction == 1 || instruction == 2) {
                consider({tris.begin() + std::ptrdiff_t(start), tris.begin() + std::ptrdiff_t(end)}, translucent);
                start = end;
            }
            begin = end;
        }
        if (start < tris.size()) consider({tris.begin() + std::ptrdiff_t(start), tris.end()}, translucent);
    }
    return moves;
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

    // Anchor point of each candidate, from its group.
    std::vector<float> anchor_x(n, 320.0f);
    for (u32 i = 0; i < n; ++i) {
        const u32 g = find_root(parent, i);
        if (!edges) continue;
        switch (group_anchor[g]) {
        case HudAnchor::kLeft: anchor_x[i] = 0.0f; break;
        case HudAnchor::kRight: anchor_x[i] = 640.0f; break;
        case HudAnchor::kCenter: anchor_x[i] = 320.0f; break;
        default: {
            const float gx = (group[g].min_x + group[g].max_x) * 0.5f;
            anchor_x[i] = gx < 640.0f / 3.0f ? 0.0f : gx > 1280.0f / 3.0f ? 640.0f : 320.0f;
            break;
        }
        }
    }

    const float s = (4.0f / 3.0f) / aspect;
    const std::vector<VolumeMove> volume_moves = volumes_to_move(list, candidates, anchor_x);

    // Transform.
    for (u32 i = 0; i < n; ++i) {
        const float a = anchor_x[i];
        const Primitive& p = *candidates[i].prim;
        for (u32 k = 0; k < p.vertex_count; ++k) {
            float& x = list.vertices[p.first_vertex + k].x;
            x = (x - a) * s + a;
        }
    }
    for (const VolumeMove& m : volume_moves) {
        for (std::size_t t : m.triangles) {
            for (float& x : list.modifier_volumes[t].x) x = (x - m.anchor) * s + m.anchor;
        }
    }
    return n;
}

}  // namespace torvane
