// The title descriptor: one global record, filled before main, that names
// the title, sets its widescreen limits and HUD-detection parameters and
// points to the title's own hooks. Only the port layer reads it; every
// reader tests current_title and each hook pointer for null first.
#pragma once

#include <cstdint>

namespace quarl {
class System;
namespace render {
struct DisplayList;
}
}  // namespace quarl

namespace torvane {
class Settings;
}

namespace quarl::host {

// How the widescreen HUD correction finds the title's HUD.
struct HudParams {
    std::uint8_t enabled = 0;
    std::uint32_t far_min_count = 0;  // compared unsigned
    float near_z = 0.0f;
    float max_width = 0.0f;
    std::uint8_t polygons_too = 0;
    float max_area_screens = 0.0f;
};

struct TitleInfo {
    const char* id = nullptr;
    const char* name = nullptr;
    std::int32_t aux = 0;
    void (*aspect_hook)(quarl::System&, float aspect) = nullptr;
    bool render_wider = false;
    float max_aspect = 4.0f / 3.0f;
    HudParams hud{};
    void (*frame_hook)(quarl::render::DisplayList&) = nullptr;
    void (*guest_frame_hook)(quarl::System&, torvane::Settings&) = nullptr;
    void (*start_hook)(quarl::System&, torvane::Settings&) = nullptr;
};

// Null until a TitleRegistration is constructed.
inline const TitleInfo* current_title = nullptr;

// A static object of this type registers the descriptor; it only stores
// the address.
struct TitleRegistration {
    explicit TitleRegistration(const TitleInfo* info) { current_title = info; }
};

}  // namespace quarl::host
