/*
 * Decides whether the title is shown wider than 4:3 and which aspect the picture gets, from the
 * current title, the global settings and the forced or window aspect.
 */
#include "port/widescreen.h"

#include "host/title/title_info.h"
#include "port/settings.h"

namespace torvane {

float current_aspect = kAspect4x3;
float forced_aspect = 0.0f;
std::string port_version;

void set_port_version(const char* text) { port_version = text ? text : ""; }

namespace {
// Must stay below port_version, which has to be constructed before this initialiser assigns to it.
[[maybe_unused]] const bool version_stored = (set_port_version("0.1.0"), true);
}

bool aspect_expanded() {
    const quarl::host::TitleInfo* title = quarl::host::current_title;
    if (!title || !title->aspect_hook) return false;
    const std::string v = global_settings.get("aspect", "expanded");
    if (v == "original" || v == "4:3") return false;
    // "widescreen" counts only while "aspect" is absent or empty.
    if (global_settings.get("aspect", "").empty() && !global_settings.get("widescreen", "").empty())
        return global_settings.get_bool("widescreen", true);
    return true;
}

float effective_aspect(float window_aspect) {
    float a = forced_aspect > 0.0f ? forced_aspect : window_aspect > 0.0f ? window_aspect : kAspect16x9;
    const quarl::host::TitleInfo* title = quarl::host::current_title;
    // Without a title both limits are 4:3, so the result is 4:3 whatever was asked.
    const float hi = title ? title->max_aspect : kAspect4x3;
    if (a > hi) return hi;
    if (a < kAspect4x3) return kAspect4x3;
    return a;
}

}  // namespace torvane
