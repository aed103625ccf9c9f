/*
 * Looks up, removes and appends options in an argument vector, and turns saved settings into host
 * options added at its end. The two apply functions consult has_option before each setting, so an
 * option on the command line wins over global_settings. Both resolve their default folders and mod
 * names beneath the folder they are given. The other helpers locate the program's folder, read a
 * ratio, and end the program when a launcher screenshot is requested.
 */
#include "port/arguments.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "host/run/options.h"
#include "platform/module_info.h"
#include "port/settings.h"

namespace torvane {

namespace fs = std::filesystem;

bool has_option(const Args& args, const char* name) { return std::find(args.begin(), args.end(), name) != args.end(); }

std::string option_value(const Args& args, const char* name) {
    // The bound leaves out the last element, which has no value after it.
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return {};
}

void remove_option(Args& args, const char* name, unsigned values) {
    std::size_t i = 1;
    while (i < args.size()) {
        if (args[i] == name) {
            // Clipped to the end, so an option lacking some of its values is still removed. The
            // index then stays put, because the following element has moved into its place:
            // removing "--a" with one value from {p, --a, x, --b} leaves {p, --b}.
            const std::size_t end = std::min(args.size(), i + 1 + values);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(end));
        } else {
            ++i;
        }
    }
}

std::size_t option_without_value(const Args& args) {
    // The port's own options that take a value (parse_option).
    static constexpr const char* kPortValues[] = {"--aspect", "--fit", "--settings", "--set"};
    auto takes_value = [](const std::string& a) {
        if (quarl::host::option_takes_value(a)) return true;
        return std::find(std::begin(kPortValues), std::end(kPortValues), a) != std::end(kPortValues);
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!takes_value(args[i])) continue;
        if (i + 1 == args.size()) return i;
        // In {p, --set, --fit}, "--fit" is the value of "--set", so the result is 0. Without this
        // skip it would be reported as an option lacking its value.
        ++i;  // the value, whatever it looks like
    }
    // Index 0 can mean "none" because the scan starts at 1.
    return 0;
}

fs::path program_dir(const std::string& argv0) {
    const std::string& exe = quarl::platform::executable_path();
    if (!exe.empty()) return fs::path(exe).parent_path();
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(argv0), ec);
    if (!ec) return absolute.parent_path();
    return fs::current_path();
}

float parse_ratio(const std::string& text) {
    float w = 0, h = 0;
    // "16:9" gives about 1.78; "16:0" and "16" give 0.
    if (std::sscanf(text.c_str(), "%f:%f", &w, &h) == 2 && w > 0 && h > 0) return w / h;
    return 0.0f;
}

void run_launcher(Args& /*args*/, const std::string& screenshot, const std::string& /*screen*/,
                  const std::string& /*size*/) {
    if (screenshot.empty()) return;
    std::fprintf(stderr, "launcher: this build has no launcher (SDL3 not found)\n");
    std::exit(1);
}

namespace {
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
}  // namespace

void apply_texture_settings(Args& args, const fs::path& folder) {
    if (!has_option(args, "--texture-pack")) {
        std::string t = global_settings.get("texture_pack", "");
        std::error_code ec;
        // An empty setting falls back to the textures folder if there is one. The words that
        // switch packs off are tested afterwards, so "off" also prevents this fallback.
        if (t.empty() && fs::is_directory(folder / "textures", ec)) t = (folder / "textures").string();
        if (t == "off" || t == "none" || t == "false") t.clear();
        if (!t.empty()) {
            args.emplace_back("--texture-pack");
            args.push_back(t);
        }
    }
    if (!has_option(args, "--dump-textures") && global_settings.get_bool("dump_textures", false)) {
        args.emplace_back("--dump-textures");
        args.push_back((folder / "texture_dump").string());
    }
}

void apply_audio_settings(Args& args, const fs::path& folder) {
    for (const char* key : {"rumble", "volume"}) {
        const std::string option = std::string("--") + key;
        // An unset key adds no option, which leaves the host's own default in force.
        if (has_option(args, option.c_str()) || global_settings.get(key, "").empty()) continue;
        args.push_back(option);
        // A volume of 150 is passed on as 100, and -5 as 0.
        args.push_back(std::to_string(clamp(global_settings.get_int(key, 100), 0, 100)));
    }
    if (!has_option(args, "--soft-clip") && global_settings.get("clip", "hard") == "soft")
        args.emplace_back("--soft-clip");
    // One --mod on the command line replaces the whole list from the settings, rather than adding
    // to it.
    if (has_option(args, "--mod")) return;
    const std::string mods = global_settings.get("mods", "");
    std::size_t start = 0;
    // The last name ends at mods.size(), which puts start one past it and stops the loop. An empty
    // list takes one turn and adds nothing.
    while (start <= mods.size()) {
        std::size_t comma = mods.find(',', start);
        if (comma == std::string::npos) comma = mods.size();
        std::string name = mods.substr(start, comma - start);
        start = comma + 1;
        const std::size_t first = name.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        // Trims spaces and tabs at both ends, so "a, b" names "a" and "b"; blank entries were
        // skipped above.
        name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
        // A name is a folder inside the mods folder: an absolute name or one
        // that climbs out of it would hand the disc any folder at all.
        const fs::path named(name);
        // Compared by path component: "x/../y" is refused, while "a..b" is an ordinary name.
        const bool climbs = std::find(named.begin(), named.end(), fs::path("..")) != named.end();
        if (named.has_root_path() || climbs) {
            std::fprintf(stderr, "torvane: mod %s: refused: a mod is named by a folder inside %s\n", name.c_str(),
                         (folder / "mods").c_str());
            continue;
        }
        const fs::path dir = folder / "mods" / name;
        std::error_code ec;
        // The error_code overload reports a missing or unreadable folder as false instead of
        // throwing, so one bad name costs a message and the remaining mods still load.
        if (fs::is_directory(dir, ec)) {
            args.emplace_back("--mod");
            args.push_back(dir.string());
        } else {
            std::fprintf(stderr, "torvane: mod %s: no folder %s\n", name.c_str(), dir.c_str());
        }
    }
}

}  // namespace torvane
