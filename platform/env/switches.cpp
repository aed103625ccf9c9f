/*
 * Turns the text of environment variables into flags, numbers and nanosecond counts, and renders
 * the switch table as Markdown. The header's templates take a switch's name from the table, fetch
 * its text through lookup() and pass it to the matching converter here, where null means unset.
 * Nothing is kept between calls, so each one sees the environment as it then is.
 */
#include "platform/env/switches.h"

#include <cmath>
#include <cstdlib>

namespace quarl::env {

namespace {

const char* reading_name(Reading r) {
    switch (r) {
    case Reading::set: return "set";
    case Reading::on: return "on";
    case Reading::first_one: return "1";
    case Reading::text: return "text";
    case Reading::number: return "number";
    case Reading::milliseconds: return "milliseconds";
    }
    return "";
}

}  // namespace

const char* lookup(const char* name) { return std::getenv(name); }

bool flag_value(Reading reading, const char* v) {
    switch (reading) {
    case Reading::set: return v != nullptr;
    case Reading::on: return v && v[0] != '\0' && v[0] != '0';
    case Reading::first_one: return v && v[0] == '1';
    // The other readings are not flags; flag() already rejects them at compile time.
    default: return false;
    }
}

std::optional<std::uint64_t> number_value(const char* v) {
    if (!v) return std::nullopt;
    // Base 0 also reads a leading 0 as octal, so "010" gives 8. Text without digits gives 0 rather
    // than nothing, and a value too large gives the 64-bit maximum.
    return std::strtoull(v, nullptr, 0);
}

std::optional<std::int64_t> nanoseconds_value(const char* v) {
    if (!v) return std::nullopt;
    const double ns = std::atof(v) * 1e6;
    // Converting nan, an infinity or anything past +-2^63 is undefined.
    if (!std::isfinite(ns) || std::fabs(ns) >= 9.2e18) return std::nullopt;
    // The cast drops what is left below a nanosecond: "1.5" gives 1500000.
    return static_cast<std::int64_t>(ns);
}

std::string readme_section() {
    std::string text =
        "## Environment switches\n"
        "\n"
        "Diagnostics that have no option are switched by environment variables.\n"
        "\"set\" means present with any value; \"on\" means present, not empty and not\n"
        "starting with 0; \"1\" means starting with 1. A number is read as C reads it\n"
        "(0x for hexadecimal); milliseconds may have a fraction. The table is made\n"
        "from platform/env/switches.h, and a test keeps the two the same.\n"
        "\n"
        "| variable | read as | unset | effect |\n"
        "|---|---|---|---|\n";
    for (const SwitchInfo& s : kSwitches) {
        text += "| `";
        text += s.name;
        text += "` | ";
        text += reading_name(s.reading);
        text += " | ";
        text += s.unset;
        text += " | ";
        text += s.meaning;
        text += " |\n";
    }
    text += "\n";
    return text;
}

}  // namespace quarl::env
