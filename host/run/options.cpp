/*
 * Turns argv into an Options record, driven by one table that is expanded from options.inc. The
 * same rows produce the usage text, the name lookup and the choice of reader, so an added row
 * reaches all three. parse_options looks up each argument, hands a value to apply_value, which
 * passes numeric kinds on to read_number, and offers what the table does not take to the
 * extensions. Throughout, -1 means go on and 0 or more is the exit status. check_options runs as a
 * separate step after parsing.
 */
#include "host/run/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>

#include "host/title/extension.h"

namespace quarl::host {
namespace {

using platform::PresentMode;
using platform::PresentPath;

using Value = OptionValue;

// The member an option writes; none for the options that write two.
using Field =
    std::variant<std::monostate, bool Options::*, std::string Options::*, const char * Options::*, u64 Options::*,
                 u32 Options::*, int Options::*, float Options::*, std::vector<std::filesystem::path> Options::*,
                 std::set<u64> Options::*, PresentPath Options::*, PresentMode Options::*>;

// One row per option (options.inc), in the order of the usage text, with
// the rows of plain usage lines between them.
struct OptionSpec {
    const char* name;  // null: a row of plain usage lines
    Value value;
    // Must hold the member type that the reader of value asks std::get for. A mismatch compiles
    // but throws std::bad_variant_access once the option is used.
    Field field;
    // What follows the name in the usage text ("" nothing); null when the
    // usage text does not list the option.
    const char* shown;
    std::vector<const char*> help;  // its help lines, or the plain lines
};

// The null name keeps such a row out of lookup and option_names; the flag value is only a filler.
OptionSpec lines(std::vector<const char*> text) { return {nullptr, Value::flag, {}, nullptr, std::move(text)}; }

const std::vector<OptionSpec>& option_table() {
    using O = Options;
    using V = Value;
    // Built on the first call and never changed after that, so the row pointers find_option
    // returns stay valid.
    static const std::vector<OptionSpec> table = {
#define OPTION(type, field, initial, name, value, shown, ...) {name, V::value, &O::field, shown, {__VA_ARGS__}},
#define OPTION_NO_FIELD(name, value, shown, ...) {name, V::value, {}, shown, {__VA_ARGS__}},
#define USAGE_LINES(...) lines({__VA_ARGS__}),
#include "host/run/options.inc"
#undef OPTION
#undef OPTION_NO_FIELD
#undef USAGE_LINES
    };
    return table;
}

constexpr std::size_t kHelpColumn = 25;

// The result is used as a printf format, so a literal percent sign in a help line has to be
// written doubled. The head goes out together with the first help line, so a listed option without
// help lines does not appear at all.
std::string build_usage() {
    std::string text;
    for (const OptionSpec& row : option_table()) {
        if (!row.name) {
            for (const char* line : row.help) text.append(line).push_back('\n');
            continue;
        }
        if (!row.shown) continue;
        std::string head = std::string("  ") + row.name;
        if (*row.shown) head.append(" ").append(row.shown);
        // An option as long as the column or longer still gets two spaces
        // before its help, so the two never run together.
        if (head.size() < kHelpColumn)
            head.append(kHelpColumn - head.size(), ' ');
        else
            head.append("  ");
        bool first = true;
        for (const char* line : row.help) {
            if (first)
                text.append(head);
            else
                text.append(kHelpColumn, ' ');
            text.append(line).push_back('\n');
            first = false;
        }
    }
    return text;
}

const OptionSpec* find_option(std::string_view name) {
    // Names match whole: an argument such as name=value finds no row.
    for (const OptionSpec& row : option_table())
        if (row.name && name == row.name) return &row;
    return nullptr;
}

int clamp_percent(long long v) { return v < 0 ? 0 : (v > 100 ? 100 : static_cast<int>(v)); }

// N[,N...]: every item a whole number, one comma between two.
bool add_screenshot_list(std::string_view text, std::set<u64>& out) {
    // Collected apart from out, so a list with one bad item adds nothing.
    std::set<u64> frames;
    std::size_t at = 0;
    for (;;) {
        // find gives npos after the last comma; min turns that into the end of the text. For
        // "5,12" the items end at 1 and 4, and 4 is the size, so the loop stops there.
        const std::size_t comma = std::min(text.find(',', at), text.size());
        u64 v = 0;
        // An empty item is refused, so "5,,7" and "5," both fail.
        if (!read_whole_number(text.substr(at, comma - at), UINT64_MAX, v)) return false;
        frames.insert(v);
        if (comma == text.size()) break;
        at = comma + 1;
    }
    // Adds to the frames of earlier uses of the option; duplicates collapse.
    out.merge(frames);
    return true;
}

// Every number an option takes is read here, whole. Returns false after a
// message naming the option when the text is not one.
bool read_number(const OptionSpec& row, const char* v, Options& o, FILE* err) {
    const Field& f = row.field;
    const std::string_view text = v;
    u64 n = 0;
    switch (row.value) {
    case Value::u64_base0:
        if (!read_whole_number(text, UINT64_MAX, n)) break;
        o.*std::get<u64 Options::*>(f) = n;
        return true;
    case Value::u32_base0:
    case Value::u32_base10:
        // The base decides what a leading zero means: "010" is 10 in base 10 and 8 in base 0.
        if (!read_whole_number(text, UINT32_MAX, n, row.value == Value::u32_base10 ? 10 : 0)) {
            std::fprintf(err, "%s requires a whole number up to %u: %s\n", row.name, UINT32_MAX, v);
            return false;
        }
        o.*std::get<u32 Options::*>(f) = static_cast<u32>(n);
        return true;
    case Value::percent: {
        // A sign is allowed here: the value is clamped to 0..100.
        const bool negative = !text.empty() && text[0] == '-';
        if (!read_whole_number(negative ? text.substr(1) : text, UINT64_MAX, n, 10)) break;
        // Capped before the cast so that a huge u64 fits and can be negated. Any cap above 100
        // clamps alike: "250" gives 100, "-5" gives 0.
        const long long magnitude = n > 1000 ? 1000 : static_cast<long long>(n);
        o.*std::get<int Options::*>(f) = clamp_percent(negative ? -magnitude : magnitude);
        return true;
    }
    case Value::real: {
        const char c = text.empty() ? 0 : text[0];
        char* end = nullptr;
        errno = 0;
        // strtof would also take blanks, signs, "inf" and "nan". Any other first character skips
        // it and leaves end null, which the next test refuses.
        const float x = (c >= '0' && c <= '9') || c == '.' ? std::strtof(v, &end) : 0.0f;
        if (!end || *end || errno == ERANGE || !std::isfinite(x)) {
            std::fprintf(err, "%s requires a number: %s\n", row.name, v);
            return false;
        }
        o.*std::get<float Options::*>(f) = x;
        return true;
    }
    case Value::frame_list:
        if (add_screenshot_list(text, o.*std::get<std::set<u64> Options::*>(f))) return true;
        std::fprintf(err, "%s requires whole numbers separated by commas: %s\n", row.name, v);
        return false;
    case Value::resolution: {
        const std::size_t x = text.find('x');
        u64 w = 0, h = 0;
        // The npos test must come first, because npos + 1 wraps to 0 and would read the whole text
        // as the height. The upper limits are enforced by the reader, the lower ones after it.
        if (x == std::string_view::npos || !read_whole_number(text.substr(0, x), 8192, w, 10) ||
            !read_whole_number(text.substr(x + 1), 4320, h, 10) || w < 320 || h < 240) {
            std::fprintf(err, "--resolution requires WIDTHxHEIGHT (320..8192 by 240..4320)\n");
            return false;
        }
        o.width = static_cast<u32>(w);
        o.height = static_cast<u32>(h);
        return true;
    }
    case Value::log_range: {
        const std::size_t colon = text.find(':');
        u64 first = 0, count = 0;
        // Without a colon, substr(0, npos) is the whole text and count stays 0. "100:50" gives 100
        // and 50; "100:" fails on its empty count.
        if (!read_whole_number(text.substr(0, colon), UINT64_MAX, first) ||
            (colon != std::string_view::npos && !read_whole_number(text.substr(colon + 1), UINT64_MAX, count))) {
            std::fprintf(err, "%s requires F or F:N, whole numbers: %s\n", row.name, v);
            return false;
        }
        o.write_log_first = first;
        o.write_log_count = count;
        return true;
    }
    default: return true;
    }
    // Reached by the cases that break, the u64 and percent kinds; the others print their own
    // message.
    std::fprintf(err, "%s requires a whole number: %s\n", row.name, v);
    return false;
}

// Keep in step with the cases of read_number: a kind listed here but lacking a case there would be
// accepted with nothing stored.
bool is_number(Value v) {
    switch (v) {
    case Value::u64_base0:
    case Value::u32_base0:
    case Value::u32_base10:
    case Value::percent:
    case Value::real:
    case Value::frame_list:
    case Value::resolution:
    case Value::log_range: return true;
    default: return false;
    }
}

// Reads the argument v of a value option into o. Returns -1, or 2 after the
// message when the value ends the run.
int apply_value(const OptionSpec& row, const char* v, Options& o, FILE* err) {
    if (is_number(row.value)) return read_number(row, v, o, err) ? -1 : 2;
    const Field& f = row.field;
    switch (row.value) {
    case Value::text: o.*std::get<std::string Options::*>(f) = v; break;
    // Stores the pointer without copying, so the argv string must outlive the record.
    case Value::argument: o.*std::get<const char * Options::*>(f) = v; break;
    case Value::path_list: (o.*std::get<std::vector<std::filesystem::path> Options::*>(f)).emplace_back(v); break;
    // An unknown name becomes unnamed without a message, unlike an unknown present mode.
    case Value::present_path: o.*std::get<PresentPath Options::*>(f) = present_path_named(v); break;
    case Value::present_mode: {
        const std::string_view m = v;
        PresentMode& mode = o.*std::get<PresentMode Options::*>(f);
        if (m == "vsync" || m == "fifo") {
            mode = PresentMode::vsync;
        } else if (m == "mailbox") {
            mode = PresentMode::mailbox;
        } else if (m == "immediate") {
            mode = PresentMode::immediate;
        } else {
            std::fprintf(err, "unknown present mode %s: vsync, mailbox or immediate\n", v);
            return 2;
        }
        break;
    }
    default: break;
    }
    return -1;
}

}  // namespace

bool read_whole_number(std::string_view text, u64 max, u64& out, int base) {
    // Digits only from the first character: strtoull would skip blanks and
    // take a sign.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    // strtoull needs a terminating null, which a view into a longer text does not have at its end.
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, base);
    // On overflow strtoull returns the largest value, which would pass a max of UINT64_MAX, hence
    // the errno test. The end test refuses "12a", and in base 0 also "08", where reading stops at
    // the 8.
    if (*end || errno == ERANGE || v > max) return false;
    out = v;
    return true;
}

const char* usage_format() {
    // Static, so the returned pointer stays valid after the call.
    static const std::string text = build_usage();
    return text.c_str();
}

void print_usage(const char* program, FILE* stream) {
    // The text is a printf format whose only conversion is the program name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::fprintf(stream, usage_format(), program);
#pragma GCC diagnostic pop
    for (Extension* ext : extensions()) ext->print_usage(stream);
}

std::vector<OptionName> option_names() {
    std::vector<OptionName> names;
    for (const OptionSpec& row : option_table())
        if (row.name) names.push_back({row.name, row.value});
    return names;
}

bool option_takes_value(std::string_view name) {
    const OptionSpec* row = find_option(name);
    // The same split parse_options makes: kinds other than flag and help consume the next
    // argument.
    return row && row->value != Value::flag && row->value != Value::help;
}

PresentPath present_path_named(const char* text) {
    if (!text) return PresentPath::unnamed;
    if (std::strcmp(text, "vulkan") == 0) return PresentPath::vulkan;
    if (std::strcmp(text, "dxgi") == 0) return PresentPath::dxgi;
    return PresentPath::unnamed;
}

int parse_options(int argc, char** argv, Options& o, FILE* out, FILE* err) {
    const char* program = argc > 0 ? argv[0] : "quarl";
    for (int i = 1; i < argc; ++i) {
        if (const OptionSpec* row = find_option(argv[i])) {
            if (row->value == Value::help) {
                // Ends parsing at once; later arguments are not looked at, though errors in
                // earlier ones have already been reported.
                print_usage(program, out);
                return 0;
            }
            if (row->value == Value::flag) {
                o.*std::get<bool Options::*>(row->field) = true;
                continue;
            }
            // A value option with nothing after it is not recognised.
            if (i + 1 < argc) {
                // The next argument is taken as the value whatever it looks like, even if it is
                // itself an option name.
                if (int status = apply_value(*row, argv[i + 1], o, err); status >= 0) return status;
                ++i;
                continue;
            }
        }

        // Not ours: offer it to the extensions in registry order.
        int taken = 0;
        for (Extension* ext : extensions()) {
            taken = ext->parse_option(i, argc, argv);
            if (taken >= 1) break;
        }
        if (taken >= 1) {
            // taken counts the option itself, and the loop adds one more: with i at 3 and 2 taken,
            // i becomes 4 and the next round starts at 5.
            i += taken - 1;
            continue;
        }
        std::fprintf(err, "unknown option: %s\n\n", argv[i]);
        print_usage(program, err);
        return 2;
    }

    // Checked after the loop, so the last use of a repeated option is the one that counts. With no
    // arguments the values the record came with are not checked.
    if (argc > 1) {
        const u32 an = o.anisotropy;
        if ((o.supersample != 1 && o.supersample != 2) || !(an == 1 || an == 2 || an == 4 || an == 8 || an == 16)) {
            std::fprintf(err, "--supersample must be 1 or 2; --anisotropy must be 1, 2, 4, 8 or 16\n");
            return 2;
        }
    }
    return -1;
}

int check_options(const Options& o, FILE* err) {
    // Tested before the scale, so when both are wrong only the missing config is reported.
    if (o.config.empty()) {
        std::fprintf(err, "--config is required\n");
        return 2;
    }
    if (o.scale < 1 || o.scale > 8) {
        std::fprintf(err, "--scale must be 1 to 8\n");
        return 2;
    }
    return -1;
}

}  // namespace quarl::host
