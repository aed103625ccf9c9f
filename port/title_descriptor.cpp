// This title's descriptor and its registration, both before main.
#include "host/title/title_info.h"
#include "port/title_hooks.h"

namespace torvane {

namespace {

// The lambda runs at once and fills every field before the object becomes const. It must stay
// above the registration, which takes its address: objects in one file are initialised in order.
const quarl::host::TitleInfo descriptor = [] {
    quarl::host::TitleInfo t;
    t.id = "zvt";
    t.name = "Vantorra";
    t.aux = 4;
    t.aspect_hook = title_aspect_hook;
    t.render_wider = true;
    t.max_aspect = 32.0f / 9.0f;
    t.hud.enabled = 1;
    // Wraps to 0xFFFFFFFF, the largest value a u32 count can have.
    t.hud.far_min_count = static_cast<quarl::u32>(-1);
    t.hud.near_z = 0.1f;
    t.hud.max_width = 600.0f;
    t.hud.polygons_too = 1;
    t.hud.max_area_screens = 1000.0f;
    t.frame_hook = title_frame_hook;
    t.guest_frame_hook = title_guest_frame_hook;
    t.start_hook = install_rewind_probe;
    return t;
}();

const quarl::host::TitleRegistration registration(&descriptor);

}  // namespace

}  // namespace torvane
