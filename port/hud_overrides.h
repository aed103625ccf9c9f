// Rules of hud_overrides.ini: screen rectangles whose flat primitives the
// widescreen HUD correction anchors, leaves alone or accepts although wide.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/types.h"

namespace torvane {

enum class HudAnchor : quarl::u8 { kAuto = 0, kLeft = 1, kCenter = 2, kRight = 3, kStretch = 4 };

struct HudOverride {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // 640 x 480 space, edges included
    std::vector<quarl::u32> tcw;           // empty: any primitive; 0: untextured
    HudAnchor anchor = HudAnchor::kAuto;
    bool full = false;  // may match primitives wider than the detector accepts
};

// Appends the file's rules to `rules`. A file that cannot be opened appends
// nothing and is no failure. The first bad line is refused with
// "<path>:<line>: expected ..."; the rules of the lines before it stay.
quarl::Expected<void> parse_hud_overrides(std::vector<HudOverride>& rules, const std::filesystem::path& path);

}  // namespace torvane
