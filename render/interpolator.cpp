#include "render/interpolator.h"

#include <algorithm>
#include <cmath>

namespace quarl::render {

bool primitives_match(const Primitive& a, const Primitive& b) {
    return a.vertex_count == b.vertex_count && a.pcw == b.pcw && a.isp == b.isp && a.tsp == b.tsp && a.tcw == b.tcw &&
           a.tsp1 == b.tsp1 && a.tcw1 == b.tcw1;
}

InterpolationStats Interpolator::pair_vertices(const DisplayList& current, u32 window,
                                               std::vector<StripPair>& pairs) const {
    InterpolationStats stats;
    pairs.clear();
    for (u32 list = 0; list < kListTypes; ++list) {
        const std::vector<Primitive>& prev = previous.lists[list];
        const std::vector<Primitive>& cur = current.lists[list];
        stats.previous_primitives += static_cast<u32>(prev.size());
        stats.current_primitives += static_cast<u32>(cur.size());
        for (const Primitive& p : cur) stats.current_vertices += p.vertex_count;

        size_t j = 0, k = 0;
        while (j < prev.size() && k < cur.size()) {
            bool matched = primitives_match(prev[j], cur[k]);
            // Resynchronise after an inserted or dropped strip: skipping in
            // the previous list is tried before skipping in the current one.
            for (u32 l = 1; !matched && l <= window; ++l) {
                if (j + l < prev.size() && primitives_match(prev[j + l], cur[k])) {
                    j += l;
                    matched = true;
                } else if (k + l < cur.size() && primitives_match(cur[k + l], prev[j])) {
                    k += l;
                    matched = true;
                }
            }
            if (matched) {
                pairs.push_back({list, static_cast<u32>(j), static_cast<u32>(k)});
                ++stats.paired_strips;
                stats.paired_vertices += cur[k].vertex_count;
            }
            ++j;
            ++k;
        }
    }
    return stats;
}

namespace {

// The vertex range of a primitive when it lies inside the list's vertices.
// Lists are edited in place by extensions, so a range may not.
bool range_ok(const DisplayList& list, const Primitive& p) {
    return static_cast<u64>(p.first_vertex) + p.vertex_count <= list.vertices.size();
}

bool finite3(const Vertex& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

bool Interpolator::blend(const DisplayList& current, const InterpolationParams& params, std::vector<StripPair>& pairs,
                         DisplayList& out, InterpolationStats& stats) const {
    out = current;
    stats = pair_vertices(current, params.window, pairs);

    // Camera cut test on the first vertices of pairs that start on screen.
    std::vector<float> moved;
    moved.reserve(pairs.size());
    for (const StripPair& pair : pairs) {
        const Primitive& cp = current.lists[pair.list][pair.current];
        const Primitive& pp = previous.lists[pair.list][pair.previous];
        if (cp.vertex_count == 0 || !range_ok(current, cp) || !range_ok(previous, pp)) continue;
        const Vertex& c = current.vertices[cp.first_vertex];
        const Vertex& p = previous.vertices[pp.first_vertex];
        // Written so that NaN falls outside.
        if (!(c.x >= 0.0f && c.x <= 640.0f && c.y >= 0.0f && c.y <= 480.0f)) continue;
        moved.push_back(std::hypot(c.x - p.x, c.y - p.y));
    }
    if (!moved.empty()) {
        const auto middle = moved.begin() + static_cast<std::ptrdiff_t>(moved.size() / 2);
        std::nth_element(moved.begin(), middle, moved.end());
        stats.median_movement = *middle;
    }
    if (stats.median_movement > params.cut_threshold) {
        stats.camera_cut = true;
        return false;
    }

    for (const StripPair& pair : pairs) {
        const Primitive& cp = current.lists[pair.list][pair.current];
        const Primitive& pp = previous.lists[pair.list][pair.previous];
        if (!range_ok(current, cp) || !range_ok(previous, pp)) {
            // Nothing to pair the vertices with: drawn where they are now.
            ++stats.strips_not_blended;
            continue;
        }
        bool plausible = true;
        for (u32 i = 0; i < cp.vertex_count && plausible; ++i) {
            const Vertex& c = current.vertices[cp.first_vertex + i];
            const Vertex& p = previous.vertices[pp.first_vertex + i];
            plausible = finite3(c) && finite3(p) && std::fabs(c.x - p.x) <= params.max_jump &&
                        std::fabs(c.y - p.y) <= params.max_jump;
        }
        if (!plausible) {
            ++stats.strips_not_blended;
            continue;
        }
        for (u32 i = 0; i < cp.vertex_count; ++i) {
            const Vertex& c = current.vertices[cp.first_vertex + i];
            const Vertex& p = previous.vertices[pp.first_vertex + i];
            Vertex& o = out.vertices[cp.first_vertex + i];
            o.x = p.x + (c.x - p.x) * params.t;
            o.y = p.y + (c.y - p.y) * params.t;
            o.z = p.z + (c.z - p.z) * params.t;
        }
        ++stats.blended_strips;
    }
    // The blended depths lie between the two lists' ranges. A list that took
    // no depth has only a placeholder range, which must not widen the other.
    if (previous.depth_taken) {
        out.min_z = current.depth_taken ? std::min(current.min_z, previous.min_z) : previous.min_z;
        out.max_z = current.depth_taken ? std::max(current.max_z, previous.max_z) : previous.max_z;
        out.depth_taken = true;
    }
    return true;
}

}  // namespace quarl::render
