// The port layer's environment switches (declared with the others in
// platform/env/switches.h), each read once per process.
#pragma once

#include <string>

namespace torvane::env {

// TORVANE_SETTINGS: the settings file to use when no --settings is given;
// empty when unset.
const std::string& settings_file();
// TORVANE_NO_LAUNCHER: set, not empty and not starting with '0'.
bool no_launcher();
// TORVANE_NO_HUD_FIX: set to any value.
bool no_hud_fix();
// TORVANE_NO_SHARP_2D: set to any value.
bool no_sharp_2d();
// ZVT_REWIND_RESUME_PROBE: set and starting with '1'.
bool rewind_resume_probe();

}  // namespace torvane::env
