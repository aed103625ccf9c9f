/*
 * Answers each switch from a function-local static, so the first call fixes the value and later
 * changes to the environment go unnoticed.
 */
#include "port/env.h"

#include "platform/env/switches.h"

namespace torvane::env {

namespace sw = quarl::env;

const std::string& settings_file() {
    static const std::string value = [] {
        // An unset switch may come back null, which std::string cannot be built from.
        const char* v = sw::text<sw::Switch::settings_file>();
        return std::string(v ? v : "");
    }();
    return value;
}

bool no_launcher() {
    static const bool value = sw::flag<sw::Switch::no_launcher>();
    return value;
}

bool no_hud_fix() {
    static const bool value = sw::flag<sw::Switch::no_hud_fix>();
    return value;
}

bool no_sharp_2d() {
    static const bool value = sw::flag<sw::Switch::no_sharp_2d>();
    return value;
}

bool rewind_resume_probe() {
    static const bool value = sw::flag<sw::Switch::rewind_resume_probe>();
    return value;
}

}  // namespace torvane::env
