// Sharp 2D: textured quads that map one texel to one whole screen pixel but
// ask for bilinear filtering are switched to point sampling, which draws the
// same texels without the blur a filter adds at other resolutions.
#pragma once

#include "render/display_list.h"
#include "runtime/types.h"

namespace torvane {

// Switches every qualifying quad of the five lists; returns how many.
quarl::u64 sharpen_2d(quarl::render::DisplayList& list);

// Whether the quad (four vertices) maps one texel to one pixel on whole pixels.
bool is_texel_exact_quad(const quarl::render::Primitive& prim, const quarl::render::Vertex* v);

// The quad's bounding box (always written) and whether it is an
// axis-aligned rectangle at least one pixel wide and high.
bool quad_bounds(const quarl::render::Vertex* v, float& min_x, float& max_x, float& min_y, float& max_y);

}  // namespace torvane
