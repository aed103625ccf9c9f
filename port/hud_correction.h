// Widescreen HUD correction: in a picture wider than 4:3 the title's flat
// screen-space primitives (its HUD) are narrowed by (4/3) / aspect about the
// left edge, the centre or the right edge, so they keep their shape and
// their place. Found by depth statistics, overridden by hud_overrides.ini.
#pragma once

#include <vector>

#include "host/title/title_info.h"
#include "port/hud_overrides.h"
#include "render/display_list.h"
#include "runtime/types.h"

namespace torvane {

struct HudCandidate {
    quarl::render::Primitive* prim = nullptr;
    float min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    HudAnchor anchor = HudAnchor::kAuto;
    quarl::s32 rule = -1;  // index in the override list; -1 when detected
};

// Moves vertex x coordinates of `list` in place and returns how many
// primitives it moved. `edges` false anchors every element at the centre.
// A modifier volume moves with the primitives it darkens when all of them
// move about one anchor; otherwise it stays (its corners are not counted).
quarl::u64 correct_hud(quarl::render::DisplayList& list, const quarl::host::HudParams& params, float aspect, bool edges,
                       const std::vector<HudOverride>& overrides);

}  // namespace torvane
