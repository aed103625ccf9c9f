/*
 * Turns a command line into an Options value and prints the help text that describes it. A caller
 * runs parse_options first, which fills the fields and reports malformed arguments, then
 * check_options, which holds the rules that apply to the finished set. Both return -1 to carry on
 * and 2 after writing an error; parse_options also returns 0 once it has printed help. Tables pair
 * option names with member pointers, and the same value tables answer option_takes_value, so one
 * row serves both. Arguments that no built-in option matches are offered to the registered
 * extensions, which also add their own text to the help.
 */
#include "host/options.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host/extension.h"

namespace quarl::host {
namespace {

// One block of the usage text: a plain line, or an option with its help lines.
struct UsageItem {
    const char* option;  // null: `lines` holds plain lines
    // For an option, the first line shares a row with the option's name and the later ones are
    // indented to the help column. For a plain item, an empty string gives a blank row.
    std::vector<const char*> lines;
};

// Counted from the start of the row, so it includes the two spaces that build_usage puts before
// each option.
constexpr std::size_t kHelpColumn = 25;

// Joins the items into one string that still has to go through printf: the program name is an
// unfilled %s and a literal percent sign is doubled, so "0.5%%" is shown as "0.5%". A new help
// line must follow the same rule, because print_usage passes a single argument and any further
// conversion would read one that isn't there.
std::string build_usage() {
    const std::vector<UsageItem> items = {
        {nullptr, {"usage: %s --config GAME.toml [options]", "",
                   "Runs a recompiled title. Without --window it runs headless and prints a report, which is",
                   "usually the faster way to find out what happened.", "", "Required:"}},
        {"--config FILE", {"the game's TOML (games/<id>/<id>.toml)"}},
        {nullptr, {"", "Playing:"}},
        {"--window", {"open a window and play; implies sound"}},
        {"--scale N", {"draw at N times the guest's 640x480 (1 to 8, default 1)"}},
        {"--resolution WxH", {"exact internal render size, e.g. 1920x1080 or 5120x1440"}},
        {"--supersample 1|2", {"2 renders twice each dimension (4x SSAA); 1 disables it"}},
        {"--anisotropy N", {"texture filtering: 1 (off), 2, 4, 8 or 16"}},
        {"--gpu auto|INDEX|NAME", {"choose a Vulkan GPU (default: auto)"}},
        {"--list-gpus", {"list available Vulkan GPUs and exit"}},
        {"--render-aspect A", {"render target shape for anamorphic widescreen (e.g. 1.7778)"}},
        {"--fullscreen", {"start fullscreen (Alt+Enter toggles)"}},
        {"--interpolate", {"draw a blended frame between two game frames (needs a display",
                           "above 60 Hz to be seen; docs/INTERPOLATION.md in torvane)"}},
        {"--interpolate-auto", {"the same, only when the window's display is above 60 Hz"}},
        {"--sync-display", {"pace at the display's rate when it is within 0.5%% of the",
                            "game's (60 Hz for a 59.94 Hz game: +0.1%% speed, no repeats)"}},
        {"--fps", {"start with the on-screen frame-rate counter showing"}},
        {"--present-path P", {"vulkan (default) or dxgi (Windows: flip model, lower latency)"}},
        {"--present-mode M", {"vsync (default), mailbox or immediate. The default paces the",
                              "whole run to the panel, so --unthrottled with a window measures",
                              "the refresh rate rather than the emulator."}},
        {"--bindings FILE", {"controller bindings; the default is one file per user, shared",
                             "by every title. F1 (or a pad's select button) opens the screen",
                             "that edits them, and writes them back here."}},
        {"--disc FILE", {"the disc image (.gdi, .cue or .chd) instead of the config's",
                         "[disc] image. Without an extracted [binary] path the boot",
                         "file is read off this disc and checked against", "[disc] sha1_1st_read."}},
        {"--kvx FILE", {"a 128 KB memory-card image; writes are saved back to it.",
                        "Created, blank and formatted, if the path does not exist. A file",
                        "that is not a card is refused, never overwritten."}},
        {"--mod DIR", {"serve DIR's files in place of the disc's (repeatable; the first",
                       "--mod providing a file wins; torvane docs/MODS.md)"}},
        {"--rumble N", {"controller rumble strength, 0 (off) to 100 percent (default)"}},
        {"--volume N", {"master volume, 0 to 100 percent (default 100)"}},
        {"--soft-clip", {"round loud peaks off instead of the console's hard clipping"}},
        {"--vehicle-texture-pack DIR", {"HD vehicle materials with native paint selection"}},
        {"--ui-texture-pack DIR", {"additional menu/font textures with smooth filtering"}},
        {"--preload-textures", {"decode replacement PNGs before guest startup (128 MiB budget)"}},
        {"--texture-pack DIR", {"replace textures with DIR/**/*_<hash>.png (with --window;",
                                "torvane docs/TEXTURE-PACKS.md)"}},
        {"--dump-textures DIR", {"write each distinct texture once as DIR/<w>x<h>_<fmt>_<hash>.png"}},
        {"--flash FILE", {"a 128 KB console flash image; without it one is synthesised"}},
        {"--no-create-kvx", {"fail instead of creating a missing card"}},
        {"--unthrottled", {"run as fast as the host can rather than at the guest's clock"}},
        {"--no-audio / --audio", {"force sound off, or on for a headless run"}},
        {nullptr,
         {"", "In the window: arrow keys are the d-pad, Z X A S are A B X Y, return is start, Q and W",
          "are the triggers, F10 toggles the frame-rate counter, F11 captures the frame, F12 writes",
          "a screenshot, escape quits.", "", "How long to run:"}},
        {"--max-frames N", {"stop after N guest frames. Without it, and without",
                            "--max-seconds or --stop-on-ta, the run continues until you quit", "or it faults."}},
        {"--max-seconds S", {"stop after S seconds of guest time"}},
        {"--stop-on-ta", {"stop at the first display-list write"}},
        {nullptr, {"", "Reproducing a run:"}},
        {"--rtc-seed N", {"fix the console clock so two runs do the same thing"}},
        {"--press B@F[,B@F...]", {"hold a button for 8 frames from frame F (a b c x y z start",
                                  "up down left right), to get past screens that wait for input"}},
        {nullptr, {"", "Reporting what happened:"}},
        {"--report FILE", {"write the end-of-run report to a file as well as stdout"}},
        {"--suggest-config FILE", {"write the TOML this run earned: the call targets discovery",
                                   "never reached, and the regions the program copied and ran",
                                   "elsewhere. Paste into the game's config and rebuild."}},
        {"--dump-ta FILE", {"capture a render's display list; without --dump-ta-frame or",
                            "--dump-ta-at-frame it writes the first 64 as FILE.000, .001, ..."}},
        {"--dump-ta-frame N", {"capture the Nth render only"}},
        {"--dump-ta-at-frame N", {"capture the first render at or after guest frame N"}},
        {"--dump-ta-count K", {"with --dump-ta-at-frame: K consecutive renders, FILE.000..."}},
        {"--dump-vram FILE", {"video memory and the PVR registers from the same instant"}},
        {"--dump-aram FILE", {"the 2 MB of sound RAM at the stop"}},
        {"--dump ADDR:LEN", {"a memory range at the stop"}},
        {"--screenshot-at N[,N]", {"write a screenshot at each listed presented frame (F12)"}},
        {"--rewind", {"experimental 15-second history; hold Backspace/right stick"}},
        {"--capture-at N", {"write a full frame capture at the Nth (F11 by hand)"}},
        {"--wav FILE", {"record the audio as 16-bit stereo 44.1 kHz"}},
        {"--sample N", {"sample the CPU every N cycles (--sample-file FILE)"}},
        {"--profile FILE", {"sample the game thread's host call stacks (~1 kHz) into FILE;",
                            "tools/profile names them (--profile-interval US)"}},
        {nullptr, {"", "Finding where two runs diverged (docs/differential-harness.md):"}},
        {"--write-hash FILE", {"a rolling hash of every guest write, one line per frame"}},
        {"--write-log FILE", {"every store in a window of the write sequence, with call sites"}},
        {"--write-log-range F:N", {"which window: N stores from the Fth"}},
        {"--mask-segment", {"ignore pointer segment bits when hashing and logging"}},
        {nullptr, {"", "Development build only:"}},
        {"--interpret", {"run everything through the interpreter"}},
        {"--replay", {"check each translated call against the interpreter"}},
        {"--replay-self-check", {"check the replay harness against itself"}},
        {"--replay-only ADDR", {"restrict the replay check to one function"}},
        {"--validation", {"turn on Vulkan validation layers"}},
        {"--framebuffer-writeback", {"write rendered frames back into video memory"}},
    };
    std::string text;
    for (const UsageItem& item : items) {
        if (!item.option) {
            for (const char* line : item.lines) text.append(line).push_back('\n');
            continue;
        }
        // With the column at 25, "--window" makes a head of 10 characters and gets 15 spaces of
        // padding. "--vehicle-texture-pack DIR" makes one of 28, which is already past the column,
        // so its help starts at 30 instead.
        std::string head = std::string("  ") + item.option;
        // An option as long as the column or longer still gets two spaces
        // before its help, so the two never run together.
        if (head.size() < kHelpColumn)
            head.append(kHelpColumn - head.size(), ' ');
        else
            head.append("  ");
        // The head is written together with the first help line, not before the loop, so an option
        // needs at least one line to show up in the text at all.
        bool first = true;
        for (const char* line : item.lines) {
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

// The options that take a value: text values, 64-bit numbers, and the
// rest, which parse_options reads one by one.
struct Text {
    const char* name;
    std::string Options::*member;
};
// Read by parse_options to store values and by option_takes_value to recognise names. The usage
// text is not built from these tables, so help for a new row has to be added to build_usage
// separately. A repeated option overwrites its earlier value.
constexpr Text kTexts[] = {
    {"--config", &Options::config},
    {"--gpu", &Options::gpu},
    {"--bindings", &Options::bindings},
    {"--kvx", &Options::kvx},
    {"--vehicle-texture-pack", &Options::vehicle_texture_pack},
    {"--ui-texture-pack", &Options::ui_texture_pack},
    {"--texture-pack", &Options::texture_pack},
    {"--dump-textures", &Options::dump_textures},
    {"--flash", &Options::flash},
    {"--press", &Options::press},
    {"--input-file", &Options::input_file},
    {"--report", &Options::report},
    {"--suggest-config", &Options::suggest_config},
    {"--dump-ta", &Options::dump_ta},
    {"--dump-vram", &Options::dump_vram},
    {"--dump-aram", &Options::dump_aram},
    {"--dump", &Options::dump},
    {"--dump-flash", &Options::dump_flash},
    {"--wav", &Options::wav},
    {"--sample-file", &Options::sample_file},
    {"--profile", &Options::profile},
    {"--write-hash", &Options::write_hash},
    {"--write-log", &Options::write_log},
    {"--replay-only", &Options::replay_only},
};

// The same idea for numbers. The member pointer's type admits only u64 fields; a field of another
// type, or one that needs a range or a special format, gets its own branch in parse_options.
struct Num64 {
    const char* name;
    u64 Options::*member;
};
// Values go through to_u64 with base 0, so "--max-frames 0x100" means 256.
constexpr Num64 kNums[] = {
    {"--max-frames", &Options::max_frames},
    {"--max-seconds", &Options::max_seconds},
    {"--rtc-seed", &Options::rtc_seed},
    {"--dump-ta-frame", &Options::dump_ta_frame},
    {"--dump-ta-at-frame", &Options::dump_ta_at_frame},
    {"--capture-at", &Options::capture_at},
    {"--sample", &Options::sample},
};

// Names only, for option_takes_value; the reading is done by the else-if chain in parse_options.
// The two must be kept in step: a name found only in the chain would parse, yet be reported as
// taking no value.
constexpr const char* kOtherValues[] = {
    "--scale", "--supersample", "--anisotropy", "--dump-ta-count", "--profile-interval", "--render-aspect",
    "--rumble", "--volume", "--disc", "--mod", "--screenshot-at", "--present-path", "--present-mode",
    "--resolution", "--write-log-range",
};

// Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10. Reading stops
// at the first character that doesn't fit, and text with no leading number gives 0.
// --write-log-range relies on that stop to read the part before its colon.
u64 to_u64(const char* s, int base = 0) { return std::strtoull(s, nullptr, base); }
u32 to_u32(const char* s, int base = 0) { return static_cast<u32>(std::strtoul(s, nullptr, base)); }

// Out-of-range percentages are pulled to the nearest end instead of being refused: "150" becomes
// 100, "-5" becomes 0, and text without a number becomes 0 as well.
int clamp_percent(const char* s) {
    int v = std::atoi(s);
    return v < 0 ? 0 : (v > 100 ? 100 : v);
}

// Adds to the set without clearing it, so several --screenshot-at options combine and duplicates
// collapse: "10,20,10" leaves 10 and 20.
void add_screenshot_list(const char* text, std::set<u64>& out) {
    const char* p = text;
    while (*p) {
        char* end = nullptr;
        u64 v = std::strtoull(p, &end, 0);
        // No digits were consumed, so p would never advance and the loop would not end. Numbers
        // read before this point stay in the set: "10,x,30" keeps only 10.
        if (end == p) break;
        out.insert(v);
        p = end;
        if (*p == ',') ++p;
    }
}

}  // namespace

// Built on the first call and kept in a static, so the returned pointer stays valid after the call
// and the caller must not free it. The result is a format string: pass it to a printf-style
// function with the program name as its one argument, or the raw %s and doubled percent signs will
// show.
const char* usage_format() {
    static const std::string text = build_usage();
    return text.c_str();
}

// parse_options sends this to its output stream for --help and to its error stream after an
// unknown option. Each extension's text follows the built-in text, in registry order.
void print_usage(const char* program, FILE* stream) {
    // The text is a printf format whose only conversion is the program name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::fprintf(stream, usage_format(), program);
#pragma GCC diagnostic pop
    for (Extension* ext : extensions()) ext->print_usage(stream);
}

// Tells whether a built-in option is followed by a separate value, so that a caller walking the
// arguments can step over both. The name must match exactly, dashes included. Flags, unknown names
// and options that belong to extensions all give false.
bool option_takes_value(std::string_view name) {
    for (const Text& t : kTexts)
        if (name == t.name) return true;
    for (const Num64& n : kNums)
        if (name == n.name) return true;
    for (const char* other : kOtherValues)
        if (name == other) return true;
    return false;
}

// Maps the name to the number kept in Options::present_path. Zero is kept for null and for any
// text that isn't one of the two exact, lower-case names.
int present_path_code(const char* text) {
    if (!text) return 0;
    if (std::strcmp(text, "vulkan") == 0) return 1;
    if (std::strcmp(text, "dxgi") == 0) return 2;
    return 0;
}

// Walks the arguments once, trying flags, then help, then options with a value, then extensions,
// so a built-in name wins over an extension's. Fields not mentioned keep what the caller put in
// them. On an early return, o already holds whatever came before the argument that ended the
// parse.
int parse_options(int argc, char** argv, Options& o, FILE* out, FILE* err) {
    const char* program = argc > 0 ? argv[0] : "quarl";
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // The last argument has nothing after it, so an option such as "--report" in that place
        // skips the value branches, goes to the extensions and, if none takes it, ends as an
        // unknown option.
        const bool has_value = i + 1 < argc;
        const char* v = has_value ? argv[i + 1] : nullptr;

        // Flags.
        struct Flag {
            const char* name;
            bool Options::*member;
        };
        // A flag can only switch its field on. "--audio" and "--no-audio" set separate fields, so
        // giving both leaves both true, whatever their order.
        static constexpr Flag flags[] = {
            {"--window", &Options::window},
            {"--list-gpus", &Options::list_gpus},
            {"--fullscreen", &Options::fullscreen},
            {"--interpolate", &Options::interpolate},
            {"--interpolate-auto", &Options::interpolate_auto},
            {"--sync-display", &Options::sync_display},
            {"--fps", &Options::fps},
            {"--soft-clip", &Options::soft_clip},
            {"--preload-textures", &Options::preload_textures},
            {"--no-create-kvx", &Options::no_create_kvx},
            {"--unthrottled", &Options::unthrottled},
            {"--no-audio", &Options::no_audio},
            {"--audio", &Options::audio},
            {"--stop-on-ta", &Options::stop_on_ta},
            {"--script-only", &Options::script_only},
            {"--screenshot-presented", &Options::screenshot_presented},
            {"--rewind", &Options::rewind},
            {"--mask-segment", &Options::mask_segment},
            {"--validation", &Options::validation},
            {"--framebuffer-writeback", &Options::framebuffer_writeback},
            {"--interpret", &Options::interpret},
            {"--replay", &Options::replay},
            {"--replay-self-check", &Options::replay_self_check},
        };
        bool matched = false;
        for (const Flag& f : flags) {
            if (a == f.name) {
                o.*(f.member) = true;
                matched = true;
                break;
            }
        }
        if (matched) continue;

        // Ends the parse at once, so later arguments are not looked at and the checks after the
        // loop don't run.
        if (a == "--help" || a == "-h") {
            print_usage(program, out);
            return 0;
        }

        // The next argument is taken as the value whatever it looks like: "--report --window"
        // names a file "--window" and does not open a window.
        if (has_value) {
            // Text values.
            for (const Text& t : kTexts) {
                if (a == t.name) {
                    o.*(t.member) = v;
                    matched = true;
                    break;
                }
            }
            if (!matched) {
                for (const Num64& n : kNums) {
                    if (a == n.name) {
                        o.*(n.member) = to_u64(v);
                        matched = true;
                        break;
                    }
                }
            }
            if (!matched) {
                // Assumes one of the branches below will match; the final else takes it back,
                // which spares each branch from setting it.
                matched = true;
                if (a == "--scale") {
                    o.scale = to_u32(v);
                } else if (a == "--supersample") {
                    // Base 10 here and for --anisotropy, so a leading zero doesn't switch to
                    // octal: "08" is 8, where base 0 would stop at the 8 and give 0.
                    o.supersample = to_u32(v, 10);
                } else if (a == "--anisotropy") {
                    o.anisotropy = to_u32(v, 10);
                } else if (a == "--dump-ta-count") {
                    o.dump_ta_count = to_u32(v);
                } else if (a == "--profile-interval") {
                    o.profile_interval = to_u32(v);
                } else if (a == "--render-aspect") {
                    o.render_aspect = std::strtof(v, nullptr);
                } else if (a == "--rumble") {
                    o.rumble = clamp_percent(v);
                } else if (a == "--volume") {
                    o.volume = clamp_percent(v);
                } else if (a == "--disc") {
                    o.disc = v;
                } else if (a == "--mod") {
                    // Appends, so each --mod adds a directory and the list keeps command-line
                    // order. Most other options replace their earlier value.
                    o.mods.emplace_back(v);
                } else if (a == "--screenshot-at") {
                    add_screenshot_list(v, o.screenshot_at);
                } else if (a == "--present-path") {
                    o.present_path = present_path_code(v);
                } else if (a == "--present-mode") {
                    const std::string_view m = v;
                    // "fifo" is accepted as a second name for vsync. An unknown mode is an error
                    // and leaves present_mode as it was.
                    if (m == "vsync" || m == "fifo") {
                        o.present_mode = 0;
                    } else if (m == "mailbox") {
                        o.present_mode = 1;
                    } else if (m == "immediate") {
                        o.present_mode = 2;
                    } else {
                        std::fprintf(err, "unknown present mode %s: vsync, mailbox or immediate\n", v);
                        return 2;
                    }
                } else if (a == "--resolution") {
                    unsigned w = 0, h = 0;
                    char extra = 0;
                    // The trailing %c catches leftovers: "1920x1080" converts two items and
                    // passes, "1920x1080p" converts three and "1920" only one, so both are
                    // refused. Width and height are stored only after the range check, so a bad
                    // size changes neither.
                    if (std::sscanf(v, "%ux%u%c", &w, &h, &extra) != 2 || w < 320 || w > 8192 || h < 240 ||
                        h > 4320) {
                        std::fprintf(err, "--resolution requires WIDTHxHEIGHT (320..8192 by 240..4320)\n");
                        return 2;
                    }
                    o.width = w;
                    o.height = h;
                } else if (a == "--write-log-range") {
                    // "1000:50" gives first 1000 and count 50, as to_u64 stops at the colon. The
                    // count is cleared first so that a repeated option without a colon doesn't
                    // keep the count of an earlier one.
                    o.write_log_first = to_u64(v);
                    o.write_log_count = 0;
                    if (const char* colon = std::strchr(v, ':')) o.write_log_count = to_u64(colon + 1);
                } else {
                    matched = false;
                }
            }
            if (matched) {
                // Steps over the value; the loop's own increment then steps over the option name.
                ++i;
                continue;
            }
        }

        // Not ours: offer it to the extensions in registry order.
        int taken = 0;
        for (Extension* ext : extensions()) {
            // The result is the number of arguments the extension used, counting the option
            // itself. Anything below 1 means it declined and the next one is asked; the first to
            // accept ends the search.
            taken = ext->parse_option(i, argc, argv);
            if (taken >= 1) break;
        }
        if (taken >= 1) {
            // The loop adds the last step itself: an extension that used 2 arguments moves i by 1
            // here and by 1 in the loop header.
            i += taken - 1;
            continue;
        }
        std::fprintf(err, "unknown option: %s\n\n", argv[i]);
        print_usage(program, err);
        return 2;
    }

    // Checked after the loop, so the order of the options doesn't matter. Text that isn't a number
    // was read as 0 and is refused here too. With no arguments at all the check is skipped and the
    // caller's values pass through untouched.
    if (argc > 1) {
        const u32 an = o.anisotropy;
        if ((o.supersample != 1 && o.supersample != 2) || !(an == 1 || an == 2 || an == 4 || an == 8 || an == 16)) {
            std::fprintf(err, "--supersample must be 1 or 2; --anisotropy must be 1, 2, 4, 8 or 16\n");
            return 2;
        }
    }
    return -1;
}

// Kept apart from parse_options, which accepts a command line without --config; the missing file
// is only an error once this is called. It changes nothing in o and reports just the first problem
// it finds.
int check_options(const Options& o, FILE* err) {
    if (o.config.empty()) {
        std::fprintf(err, "--config is required\n");
        return 2;
    }
    // This also catches a value that wasn't a number: "--scale abc" was stored as 0, which is
    // below the range.
    if (o.scale < 1 || o.scale > 8) {
        std::fprintf(err, "--scale must be 1 to 8\n");
        return 2;
    }
    return -1;
}

}  // namespace quarl::host
