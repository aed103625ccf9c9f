#include "port/env.h"

#include <cstdlib>

namespace torvane::env {

namespace {
const char* raw(const char* name) { return std::getenv(name); }
}  // namespace

const std::string& settings_file() {
    static const std::string value = [] {
        const char* v = raw("TORVANE_SETTINGS");
        return std::string(v ? v : "");
    }();
    return value;
}

bool no_launcher() {
    static const bool value = [] {
        const char* v = raw("TORVANE_NO_LAUNCHER");
        return v && v[0] != '\0' && v[0] != '0';
    }();
    return value;
}

bool no_hud_fix() {
    static const bool value = raw("TORVANE_NO_HUD_FIX") != nullptr;
    return value;
}

bool no_sharp_2d() {
    static const bool value = raw("TORVANE_NO_SHARP_2D") != nullptr;
    return value;
}

bool rewind_resume_probe() {
    static const bool value = [] {
        const char* v = raw("ZVT_REWIND_RESUME_PROBE");
        return v && v[0] == '1';
    }();
    return value;
}

}  // namespace torvane::env
