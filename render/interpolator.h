// Frame interpolation: an in-between display list halfway between the
// previous render and the current one, for displays faster than the title's
// 60 frames a second.
//
// Strips of the current list are paired with those of the previous list by
// a linear walk with a bounded look-ahead, per list type; every paired
// vertex is moved back toward its previous position. A camera cut (the
// median first-vertex movement above a threshold) gives no in-between list,
// and a strip that jumped implausibly far stays where the current frame has
// it. The front end copies each rendered list into `previous` after its
// render. Game thread only.
#pragma once

#include <vector>

#include "render/display_list.h"
#include "runtime/types.h"

namespace quarl::render {

struct InterpolationParams {
    float t = 0.5f;               // previous + (current - previous) * t
    u32 window = 8;               // look-ahead of the strip matcher
    float max_jump = 64.0f;       // largest per-vertex x or y movement still blended, guest pixels
    float cut_threshold = 40.0f;  // median movement above which the frame is a camera cut
};

struct StripPair {
    u32 list = 0;      // ListType 0-4
    u32 previous = 0;  // primitive index in the previous list
    u32 current = 0;   // primitive index in the current list
};

struct InterpolationStats {
    u32 previous_primitives = 0;
    u32 current_primitives = 0;
    u32 paired_strips = 0;
    u32 current_vertices = 0;  // sum of the current primitives' vertex counts
    u32 paired_vertices = 0;
    u32 blended_strips = 0;
    u32 strips_not_blended = 0;  // implausible jump
    float median_movement = 0.0f;
    bool camera_cut = false;
};

// Same vertex count, PCW, ISP, TSP, TCW and second-volume TSP and TCW; the
// first vertex and the clip rectangle do not take part.
bool primitives_match(const Primitive& a, const Primitive& b);

class Interpolator {
public:
    DisplayList previous;  // the last rendered list

    // Pairs the primitives of `current` with those of `previous`, list by
    // list; `pairs` is cleared first. Fills the first five statistics.
    InterpolationStats pair_vertices(const DisplayList& current, u32 window, std::vector<StripPair>& pairs) const;

    // Builds the in-between list in `out` (a copy of `current` with paired
    // strips moved) and fills `stats`. False on a camera cut: `out` is then
    // not to be drawn.
    bool blend(const DisplayList& current, const InterpolationParams& params, std::vector<StripPair>& pairs,
               DisplayList& out, InterpolationStats& stats) const;
};

}  // namespace quarl::render
