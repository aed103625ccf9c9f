/*
 * Turns saved settings, environment switches and command-line options into one argument list for
 * the host, then adjusts the running game frame by frame. adjust_arguments does the launch work:
 * it loads the settings file, may open the launcher, applies early overrides and appends options
 * the user did not give. parse_option afterwards claims the port's own options from that list.
 * Both rely on global_settings, and the frame methods on current_aspect, neither of them a member:
 * the launch seeds the aspect, on_guest_frame changes it and on_frame corrects the HUD for it.
 * on_exit reports the counts and may save the settings.
 */
#include "port/core.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "host/title/title_info.h"
#include "port/arguments.h"
#include "port/widescreen.h"
#include "port/env.h"
#include "port/hud_correction.h"
#include "port/hud_overrides.h"
#include "platform/user_files.h"
#include "port/settings.h"
#include "port/sharp_2d.h"
#include "render/display_list.h"

namespace torvane {

namespace {

namespace fs = std::filesystem;
using quarl::u32;
using quarl::u64;
using ull = unsigned long long;

// Early --set keys: stored before the derived options are appended.
constexpr const char* kEarlyKeys[] = {"texture_pack", "dump_textures", "aspect",       "fullscreen",
                                      "scale",        "rumble",        "mods",         "volume",
                                      "clip",         "fps",           "frame_timing", "latency"};

// A key outside the list is stored only when parse_option claims its --set pair, which is too late
// for anything adjust_arguments derives from it.
bool is_early_key(const std::string& key) {
    for (const char* k : kEarlyKeys)
        if (key == k) return true;
    return false;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Holds what has to survive between the host's calls: the HUD rules, the aspect change being
// timed, the totals for the exit report and the two flags that decide whether the settings are
// saved.
class Core final : public quarl::host::Extension {
public:
    const char* name() override { return "torvane"; }

    void adjust_arguments(std::vector<std::string>& args) override;

    // Returns how many elements of argv the option uses, 0 for one that is not the port's. An
    // option lacking its value falls through to 0, so the host deals with it.
    int parse_option(int index, int argc, char** argv) override {
        const std::string a = argv[index];
        const bool has_value = index + 1 < argc && argv[index + 1] != nullptr;
        // The aspect options and --settings were already acted on in adjust_arguments; they are
        // claimed here only so that the host does not reject them.
        if (a == "--widescreen" || a == "--no-widescreen") return 1;
        if (a == "--aspect" && has_value) return 2;
        if (a == "--fit" && has_value) {
            global_settings.set("fit", argv[index + 1]);
            return 2;
        }
        if (a == "--settings" && has_value) return 2;
        if (a == "--save-settings") {
            save_settings = true;
            return 1;
        }
        if (a == "--set" && has_value) {
            const std::string pair = argv[index + 1];
            // Splits at the first equals sign, so a=b=c stores b=c under a. A pair without one is
            // consumed but sets nothing. Early keys are simply stored a second time with the same
            // value.
            if (const std::size_t eq = pair.find('='); eq != std::string::npos)
                global_settings.set(pair.substr(0, eq), pair.substr(eq + 1));
            return 2;
        }
        return 0;
    }

    void print_usage(FILE* out) override {
        const std::string path = global_settings.file_path().string();
        std::fprintf(out,
                     "\n"
                     "torvane:\n"
                     "  --aspect W:H           4:3 (original), 16:9, 21:9 or 32:9: a wider view, not\n"
                     "                         a stretch (ports with widescreen support), fixed for\n"
                     "                         this run (clamped to the port's maximum); `expanded`\n"
                     "                         follows the window\n"
                     "  --widescreen / --no-widescreen  shorthand for --aspect 16:9 / 4:3\n"
                     "  --fit MODE             letterbox, crop or stretch (default crop: no bars)\n"
                     "  --set KEY=VALUE        override one setting for this run\n"
                     "  --save-settings        keep this run's overrides\n"
                     "  --settings FILE        settings file (default: %s)\n"
                     "  --launcher             open the launcher window first (the default\n"
                     "                         when started with no arguments)\n"
                     "  --no-launcher          skip it (also TORVANE_NO_LAUNCHER=1)\n"
                     "  --launcher-screenshot FILE.png  write the frontend's screens as PNGs, exit\n"
                     "  --launcher-screen NAME launcher, or settings/TAB (general, controls,\n"
                     "                         graphics, sound, mods)\n"
                     "  In a window, Escape or a pad's Select/Back opens the settings panel over\n"
                     "  the running game; TORVANE_NO_OVERLAY=1 turns that off.\n"
                     "  --launcher-size WxH    launcher window size (default 1280x720)\n"
                     "  Settings rumble=0..100, volume=0..100 and mods=a,b add --rumble,\n"
                     "  --volume and --mod\n"
                     "  <settings dir>/mods/<name> (first wins).\n"
                     "  Settings texture_pack=DIR|off and dump_textures=true add --texture-pack\n"
                     "  and --dump-textures (default pack: <settings dir>/textures if present).\n"
                     "  Started with no arguments, the launcher opens; Start Game plays in a\n"
                     "  window with the saved settings (disc, scale, memory card).\n",
                     path.c_str());
    }

    void on_start(quarl::System& system) override {
        // Taken before the start hook runs, so that a setting changed by the hook counts as a
        // change made during the run when on_exit compares.
        settings_dirty_at_start = global_settings.is_dirty();
        hud_fix = !env::no_hud_fix();
        // Any value but "center" selects the edge layout. With "center", correct_hud forms no
        // groups and narrows every candidate about x = 320.
        hud_edges = global_settings.get("hud_layout", "edges") != "center";
        sharp_2d = global_settings.get_bool("sharp_2d", true) && !env::no_sharp_2d();
        const quarl::host::TitleInfo* title = quarl::host::current_title;
        if (title && title->start_hook) title->start_hook(system, global_settings);
        const std::string path = global_settings.file_path().string();
        std::printf("torvane: %s, settings %s%s\n", title && title->name ? title->name : "?", path.c_str(),
                    aspect_expanded() ? ", aspect expanded" : ", aspect original");
    }

    void on_guest_frame(quarl::System& system) override {
        const quarl::host::TitleInfo* title = quarl::host::current_title;
        if (!title) return;
        if (title->aspect_hook) {
            quarl::host::HostServices& host = quarl::host::services();
            // A width-to-height ratio of 0 stands for a window aspect that the host cannot supply.
            const float w = host.window_aspect ? host.window_aspect() : 0.0f;
            const float desired = aspect_expanded() ? effective_aspect(w) : kAspect4x3;
            // A new aspect has to hold still before it is adopted, so dragging a window edge does
            // not change the view on every frame. Going from 1.333 to 1.778, the first frame
            // records the candidate, the next 15 count up, and the last of them adopts it.
            // Returning to within 0.005 of the current aspect restarts the count.
            if (std::fabs(desired - current_aspect) < 0.005f) {
                aspect_stable_frames = 0;
            } else if (std::fabs(desired - aspect_candidate) > 0.002f) {
                aspect_candidate = desired;
                aspect_stable_frames = 0;
            } else if (++aspect_stable_frames == 15) {
                aspect_stable_frames = 0;
                current_aspect = desired;
                // The render aspect changes only at the moment of adoption, whereas the title's
                // aspect hook below runs every guest frame, changed or not.
                if (title->render_wider && host.set_render_aspect) host.set_render_aspect(desired);
            }
            // Anything at or under kAspectNear4x3 is handed over as exactly 4:3, so the hook never
            // receives a narrower view.
            const float a = current_aspect > kAspectNear4x3 ? current_aspect : kAspect4x3;
            title->aspect_hook(system, a);
        }
        if (title->guest_frame_hook) title->guest_frame_hook(system, global_settings);
    }

    void on_frame(quarl::render::DisplayList& list) override {
        const quarl::host::TitleInfo* title = quarl::host::current_title;
        if (title && title->frame_hook) title->frame_hook(list);
        // Comes before correct_hud, which scales x: at 16:9 it multiplies widths by 0.75, and a
        // quad drawn at one texel per pixel would no longer be so.
        if (sharp_2d) sharp_quads += sharpen_2d(list);
        if (title && title->hud.enabled && current_aspect > kAspectNear4x3 && hud_fix)
            hud_corrected += correct_hud(list, title->hud, current_aspect, hud_edges, hud_overrides);
    }

    void on_exit(quarl::System& /*system*/, const char* /*reason*/) override {
        if (hud_corrected) std::printf("torvane: widescreen HUD: %llu primitives corrected\n", ull{hud_corrected});
        if (sharp_quads)
            std::printf("torvane: sharp 2D: %llu one-texel-per-pixel quads point sampled\n", ull{sharp_quads});
        // Settings already dirty at the start are written only on --save-settings, which keeps
        // overrides meant for one run out of the file. Otherwise a change made while running is
        // enough to save.
        if (save_settings || (global_settings.is_dirty() && !settings_dirty_at_start)) {
            if (const quarl::Expected<void> saved = global_settings.save(); !saved)
                std::fprintf(stderr, "torvane: cannot save the settings to %s: %s\n",
                             global_settings.file_path().c_str(), saved.error().message.c_str());
        }
    }

    void load_hud_overrides();
    void merge_hud_overrides();

private:
    bool save_settings = false;
    fs::path config_path;
    bool hud_fix = true;
    bool hud_edges = true;
    float aspect_candidate = 0.0f;
    u32 aspect_stable_frames = 0;
    // Running totals over all frames: an element on screen for 60 corrected frames adds 60.
    u64 hud_corrected = 0;
    u64 sharp_quads = 0;
    bool sharp_2d = true;
    std::vector<HudOverride> port_overrides;
    std::vector<HudOverride> player_overrides;
    std::vector<HudOverride> hud_overrides;
    // Kept as members so that load_hud_overrides can read both files again without the arguments.
    fs::path port_overrides_path;
    fs::path player_overrides_path;
    bool settings_dirty_at_start = false;
};

// The player's rules go last because correct_hud searches from the end and takes the first match.
// With two port rules and one player rule, index 2 is tried first, so the player wins where both
// apply.
void Core::merge_hud_overrides() {
    hud_overrides = port_overrides;
    hud_overrides.insert(hud_overrides.end(), player_overrides.begin(), player_overrides.end());
}

// Starts from empty lists, so a repeated load does not duplicate rules. A file that fails to parse
// is reported and the load carries on with the other one.
void Core::load_hud_overrides() {
    port_overrides.clear();
    player_overrides.clear();
    if (!port_overrides_path.empty()) {
        if (const quarl::Expected<void> read = parse_hud_overrides(port_overrides, port_overrides_path); !read)
            std::fprintf(stderr, "torvane: %s\n", read.error().message.c_str());
    }
    if (!player_overrides_path.empty()) {
        if (const quarl::Expected<void> read = parse_hud_overrides(player_overrides, player_overrides_path); !read)
            std::fprintf(stderr, "torvane: %s\n", read.error().message.c_str());
    }
    merge_hud_overrides();
    if (!hud_overrides.empty())
        std::printf("torvane: HUD overrides: %zu from the port, %zu from the player\n", port_overrides.size(),
                    player_overrides.size());
}

// Where an older version kept the settings and the card: the title's
// folder under the folder the program was started from.
fs::path former_settings_dir(const std::string& id) {
    // The error_code form keeps an unreadable current folder from throwing; the result is then an
    // empty path.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? fs::path() : cwd / "torvane" / id;
}

// Says where a file left at its former place is read from now; nothing is
// moved.
void tell_former_place(const fs::path& before, const fs::path& now, const char* what, const char* is,
                       const char* object) {
    if (quarl::platform::left_at_former_place(before.string(), now.string()))
        std::fprintf(stderr,
                     "torvane: an older version kept %s in %s: %s read from %s now (move the file there to keep %s)\n",
                     what, before.c_str(), is, now.c_str(), object);
}

void Core::adjust_arguments(std::vector<std::string>& args) {
    const quarl::host::TitleInfo* title = quarl::host::current_title;
    // Also names the per-title settings folder and the .toml file looked for below.
    const std::string id = title && title->id ? title->id : "torvane";
    // Counted before any option is removed, and including the program name, so 1 means started
    // with no arguments.
    const std::size_t received = args.size();

    // The launcher options, which the host does not know.
    const bool launcher_asked = has_option(args, "--launcher");
    const bool launcher_refused = has_option(args, "--no-launcher") || env::no_launcher();
    const std::string screenshot = option_value(args, "--launcher-screenshot");
    std::string screen = option_value(args, "--launcher-screen");
    if (screen.empty()) screen = option_value(args, "--launcher-tab");
    const std::string size = option_value(args, "--launcher-size");
    // Removed only after all their values have been read above, since the list is the only place
    // that holds them.
    remove_option(args, "--launcher", 0);
    remove_option(args, "--no-launcher", 0);
    remove_option(args, "--launcher-screenshot", 1);
    remove_option(args, "--launcher-tab", 1);
    remove_option(args, "--launcher-screen", 1);
    remove_option(args, "--launcher-size", 1);
    // Refusing the launcher does not cancel the window: a start without arguments under
    // TORVANE_NO_LAUNCHER=1 goes straight to the game in a window with the saved settings.
    const bool window_wanted = received == 1 || launcher_asked;

    // An option the user left without its value stays last, so that the host
    // reports it as such instead of taking the first option added here as
    // its value. It is put back on every way out.
    struct KeepLast {
        Args& args;
        std::string option;
        ~KeepLast() {
            if (!option.empty()) args.push_back(std::move(option));
        }
    } keep_last{args, {}};
    // Index 0 is the program name and can double as "none found". For "prog --scale", the option
    // is held back here, the derived options are appended, and the destructor then pushes --scale
    // behind them.
    if (const std::size_t at = option_without_value(args)) {
        keep_last.option = std::move(args[at]);
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(at));
    }

    // The settings file.
    fs::path settings_file = option_value(args, "--settings");
    if (settings_file.empty()) settings_file = env::settings_file();
    // No home at all: no settings file, rather than one in the current folder.
    const bool default_settings = settings_file.empty();
    if (settings_file.empty() && !settings_dir(id).empty()) settings_file = settings_dir(id) / "settings.ini";
    if (default_settings)
        tell_former_place(former_settings_dir(id) / "settings.ini", settings_file, "the settings", "they are", "them");
    // Loaded before the launcher and the overrides, so that --set and the aspect options are
    // applied on top of the file's values.
    global_settings.load(settings_file);

    // The game configuration next to the program.
    if (!has_option(args, "--config")) {
        const fs::path d = program_dir(args.empty() ? std::string() : args[0]);
        const std::string file = id + ".toml";
        // The first match wins. For a program in /a/build/bin the last candidate lies in /a/game.
        for (const fs::path& candidate : {d / file, d / "game" / file, d.parent_path().parent_path() / "game" / file}) {
            std::error_code ec;
            // symlink_status does not follow links, so a link whose target is gone still counts as
            // found and is passed on as the configuration.
            if (fs::exists(fs::symlink_status(candidate, ec))) {
                args.emplace_back("--config");
                args.push_back(candidate.string());
                break;
            }
        }
    }

    // A screenshot request runs the launcher code even when --no-launcher is given.
    if (!screenshot.empty() || (window_wanted && !launcher_refused)) run_launcher(args, screenshot, screen, size);

    // A --set pair that would not read back as it was given (a line break
    // would make further settings of it) ends the run before anything is
    // stored.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "--set") continue;
        const std::string& pair = args[i + 1];
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        const std::string why = unsaveable_setting(pair.substr(0, eq), pair.substr(eq + 1));
        if (why.empty()) continue;
        std::string shown;
        // Line breaks are shown as escapes so that the message stays on one line.
        for (char c : pair) shown += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
        std::fprintf(stderr, "torvane: --set %s: %s\n", shown.c_str(), why.c_str());
        std::exit(2);
    }

    // Early overrides; the value element is examined in its turn too.
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] != "--set") continue;
        const std::string& pair = args[i + 1];
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = pair.substr(0, eq);
        // Stored in list order, so the last pair for a key wins. The pairs stay in args for
        // parse_option.
        if (is_early_key(key)) global_settings.set(key, pair.substr(eq + 1));
    }

    // A resolution names the aspect unless one is given.
    if (!has_option(args, "--aspect") && !has_option(args, "--widescreen") && !has_option(args, "--no-widescreen")) {
        const std::string r = option_value(args, "--resolution");
        unsigned w = 0, h = 0;
        char extra = 0;
        // The trailing %c catches leftovers: 1280x720 yields two fields and becomes 1280:720,
        // 1280x720p yields three and is ignored. A height of 0 is refused because it gives no
        // ratio. The added --aspect is picked up by the loop below.
        if (std::sscanf(r.c_str(), "%ux%u%c", &w, &h, &extra) == 2 && h != 0) {
            args.emplace_back("--aspect");
            args.push_back(std::to_string(w) + ":" + std::to_string(h));
        }
    }

    // The aspect options, later ones overriding earlier ones.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--widescreen") {
            global_settings.set("aspect", "16:9");
        } else if (args[i] == "--no-widescreen") {
            global_settings.set("aspect", "4:3");
        } else if (args[i] == "--aspect" && i + 1 < args.size()) {
            const std::string v = args[i + 1];
            global_settings.set("aspect", v);
            const float r = parse_ratio(v);
            // A ratio no wider than kAspectNear4x3 is stored as "original" in place of its text,
            // and forced_aspect becomes 0. A wider one such as 21:9 forces 2.333.
            if (r > 0.0f && r <= kAspectNear4x3) global_settings.set("aspect", "original");
            forced_aspect = r > kAspectNear4x3 ? r : 0.0f;
        }
    }

    const fs::path folder = global_settings.file_path().parent_path();
    // Has to follow the early overrides, which may have just changed the texture, volume, rumble
    // or mods settings.
    apply_texture_settings(args, folder);
    apply_audio_settings(args, folder);

    // The launch aspect.
    const float a = aspect_expanded() ? effective_aspect(0.0f) : kAspect4x3;
    current_aspect = a;
    if (a > kAspectNear4x3 && title && title->render_wider && !has_option(args, "--render-aspect")) {
        char text[64];
        // Written with six decimals, so 16:9 becomes 1.777778.
        std::snprintf(text, sizeof text, "%f", static_cast<double>(a));
        args.emplace_back("--render-aspect");
        args.emplace_back(text);
    }
    if (global_settings.get_bool("fullscreen", false) && !has_option(args, "--fullscreen"))
        args.emplace_back("--fullscreen");
    if (!has_option(args, "--interpolate") && !has_option(args, "--interpolate-auto")) {
        const std::string fps = global_settings.get("fps", "auto");
        // Any other value adds neither option.
        if (fps == "auto")
            args.emplace_back("--interpolate-auto");
        else if (fps == "120")
            args.emplace_back("--interpolate");
    }
    if (global_settings.get("frame_timing", "display") != "exact" && !has_option(args, "--sync-display"))
        args.emplace_back("--sync-display");
    if (global_settings.get("latency", "standard") == "low" && !has_option(args, "--present-path")) {
        args.emplace_back("--present-path");
        args.emplace_back("dxgi");
    }

    // HUD overrides beside the configuration and beside the settings file.
    config_path = option_value(args, "--config");
    port_overrides_path.clear();
    player_overrides_path.clear();
    if (!config_path.empty()) port_overrides_path = config_path.parent_path() / "hud_overrides.ini";
    if (const fs::path p = global_settings.file_path(); !p.empty())
        player_overrides_path = p.parent_path() / "hud_overrides.ini";
    load_hud_overrides();

    if (!has_option(args, "--disc")) {
        const std::string disc = global_settings.get("disc", "");
        if (!disc.empty()) {
            args.emplace_back("--disc");
            args.push_back(disc);
        }
    }

    // A command-line run without a window stops here: it gets neither the saved scale nor a memory
    // card from the settings.
    if (!window_wanted && !has_option(args, "--window")) return;
    if (!has_option(args, "--window")) args.emplace_back("--window");
    if (!has_option(args, "--scale")) {
        args.emplace_back("--scale");
        // Unset gives 2; a stored 0 becomes 1 and a stored 12 becomes 8.
        args.push_back(std::to_string(clamp(global_settings.get_int("scale", 2), 1, 8)));
    }
    if (!has_option(args, "--kvx")) {
        const fs::path folder = settings_dir(id);
        const std::string kvx = global_settings.get("kvx", folder.empty() ? "" : (folder / "kvx_a1.bin").string());
        // The notice concerns only the default location, so a card path chosen in the settings
        // skips it.
        if (global_settings.get("kvx", "").empty())
            tell_former_place(former_settings_dir(id) / "kvx_a1.bin", kvx, "the memory card", "it is", "it");
        if (!kvx.empty()) {
            const fs::path parent = fs::path(kvx).parent_path();
            std::error_code ec;
            // The card's folder may not exist yet on a first run. A bare file name has no parent,
            // and nothing is created for it.
            if (!parent.empty() && !fs::exists(parent, ec)) quarl::platform::make_private_folders(parent.string());
            args.emplace_back("--kvx");
            args.push_back(kvx);
        } else {
            std::fprintf(stderr,
                         "torvane: no per-user folder (no home folder is known) for the memory card: this run goes "
                         "on without a memory card\n");
        }
    }
}

Core core_instance;
// The comma expression exists for its side effect: initialising this constant adds the instance to
// the host's list during static initialisation. It must stay below core_instance, as objects in
// one source file are initialised in order of definition.
[[maybe_unused]] const bool core_registered = (quarl::host::extensions().push_back(&core_instance), true);

}  // namespace

// The new object has its own counters and HUD rules but shares global_settings and the aspect
// variables with the registered one.
std::unique_ptr<quarl::host::Extension> make_core() { return std::make_unique<Core>(); }

}  // namespace torvane
