/*
 * Turns a TOML game description into a GameConfig. load turns away paths that exist but are not
 * regular files, reads the text and hands it to parse with the file's folder as base; parse runs
 * the TOML parser and passes the root table to fill. fill pulls values out through small typed
 * readers that share one contract: true on success, false with a message in error, and an absent
 * optional key leaves the field at its default. The first failure stops the work, so a caller gets
 * either a full config or one message.
 */
#include "host/run/game_config.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/regular_file.h"

namespace quarl {
namespace {

using View = toml::node_view<const toml::node>;

// Accepts an integer, a floating-point number without a fraction, or a boolean; other types and an
// absent value give false and leave out untouched. So 4096.0 gives 4096 and true gives 1, while
// 1.5, -1 and 0x100000000 are refused.
bool to_address(View v, u32& out) {
    if (auto i = v.as_integer()) {
        const s64 n = i->get();
        if (n < 0 || n > 0xFFFFFFFFll) return false;
        out = static_cast<u32>(n);
        return true;
    }
    if (auto f = v.as_floating_point()) {
        const double d = f->get();
        // The range test has to come before the cast, since converting a double outside the range
        // of u32 is undefined.
        if (!std::isfinite(d) || d != std::floor(d) || d < 0.0 || d > 4294967295.0) return false;
        out = static_cast<u32>(d);
        return true;
    }
    if (auto b = v.as_boolean()) {
        out = b->get() ? 1u : 0u;
        return true;
    }
    return false;
}

bool read_string(View v, const std::string& name, std::string& out, std::string& error, bool required) {
    if (!v) {
        if (!required) return true;
        error = name + " is required";
        return false;
    }
    if (auto s = v.as_string()) {
        out = s->get();
        return true;
    }
    error = name + " must be a string";
    return false;
}

bool read_u32(View v, const std::string& name, u32& out, std::string& error, bool required) {
    if (!v) {
        if (!required) return true;
        error = name + " is required";
        return false;
    }
    if (to_address(v, out)) return true;
    error = name + " must be an unsigned 32-bit integer";
    return false;
}

// Appends to out without clearing it, which lets fill put a relocation's single entry ahead of its
// list. An absent array succeeds and adds nothing.
bool read_address_array(View v, const std::string& name, std::vector<u32>& out, std::string& error) {
    if (!v) return true;
    const toml::array* arr = v.as_array();
    if (!arr) {
        error = name + " must be an array of addresses";
        return false;
    }
    for (const toml::node& element : *arr) {
        u32 value = 0;
        if (!to_address(View(&element), value)) {
            error = name + " entries must be unsigned 32-bit integers";
            return false;
        }
        out.push_back(value);
    }
    return true;
}

// C notation (decimal, 0x hexadecimal, leading 0 octal) over the whole key.
// A magnitude beyond 32 bits is refused rather than cut to another address.
bool parse_key_address(const std::string& key, u32& out) {
    if (key.empty()) return false;
    const char* s = key.c_str();
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 0);
    if (end == s || *end != '\0') return false;
    // strtoull accepts a minus sign and negates modulo 2^64, so the size test parses the digits
    // again without the sign. Otherwise "-0xFFFFFFFF00000001" would wrap to 0xFFFFFFFF and look in
    // range. "-1" passes and becomes 0xFFFFFFFF; a number too long for 64 bits saturates and is
    // refused.
    const char* digits = s;
    while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    if (std::strtoull(digits, nullptr, 0) > 0xFFFFFFFFull) return false;
    out = static_cast<u32>(v);
    return true;
}

bool read_name_table(View v, const std::string& name, std::map<u32, std::string>& out, std::string& error) {
    if (!v) return true;
    const toml::table* table = v.as_table();
    if (!table) {
        error = name + " must be a table of \"0xADDRESS\" = \"name\"";
        return false;
    }
    for (const auto& [key, node] : *table) {
        const std::string k(key.str());
        u32 address = 0;
        // The is_string test is also what makes it valid to dereference the optional below.
        if (!parse_key_address(k, address) || !node.is_string()) {
            error = name + ": key " + k + " must be an address and the value a name";
            return false;
        }
        // Two spellings of one address, such as "0x10" and "16", share a slot, and the one visited
        // later replaces the other.
        out[address] = *node.value<std::string>();
    }
    return true;
}

// Boolean, or an integer read as non-zero; anything else gives the fallback.
bool loose_bool(View v, bool fallback) {
    // A wrong type raises no error: a quoted "no" for functions.sweep leaves it at its fallback,
    // true.
    if (auto b = v.as_boolean()) return b->get();
    if (auto i = v.as_integer()) return i->get() != 0;
    return fallback;
}

bool id_char_ok(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Fills `c` from the parsed table; false with the first problem in `error`.
bool fill(const toml::table& root_table, const std::filesystem::path& base_dir, GameConfig& c, std::string& error) {
    // Indexing into a missing table gives an empty view, so an absent [disc] passes as absent
    // optional keys, while an absent [game] is reported as "game.id is required".
    const View root(&root_table);
    c.base_dir = base_dir;
    const View game = root["game"];
    const View disc = root["disc"];
    const View binary = root["binary"];
    const View functions = root["functions"];

    if (!read_string(game["id"], "game.id", c.id, error, true)) return false;
    if (!read_string(game["title"], "game.title", c.title, error, true)) return false;
    if (!read_string(game["region"], "game.region", c.region, error, false)) return false;
    if (!read_string(game["product"], "game.product", c.product, error, false)) return false;
    if (!read_string(disc["sha1_1st_read"], "disc.sha1_1st_read", c.sha1_1st_read, error, false)) return false;
    if (!read_string(disc["chd_sha1"], "disc.chd_sha1", c.chd_sha1, error, false)) return false;

    std::string image;
    if (!read_string(disc["image"], "disc.image", image, error, false)) return false;
    // An empty image leaves disc_image unset. The / operator keeps an absolute path as it is and
    // puts a relative one under base_dir.
    if (!image.empty()) c.disc_image = base_dir / std::filesystem::path(image);

    for (char ch : c.id) {
        if (!id_char_ok(ch)) {
            error = "game.id must be [A-Za-z0-9_-]+";
            return false;
        }
    }

    std::string path;
    if (!read_string(binary["path"], "binary.path", path, error, true)) return false;
    if (!read_u32(binary["load_address"], "binary.load_address", c.load_address, error, true)) return false;
    if (!read_u32(binary["link_address"], "binary.link_address", c.link_address, error, false)) return false;
    if (!read_u32(binary["entry"], "binary.entry", c.entry, error, true)) return false;
    c.binary_path = base_dir / std::filesystem::path(path);

    if (!read_u32(binary["guard_address"], "binary.guard_address", c.guard_address, error, false)) return false;
    if (!read_u32(binary["guard_value"], "binary.guard_value", c.guard_value, error, false)) return false;
    // Address 0 counts as no guard. With another address the value must be written out, because
    // its default of 0 could not be told from an intended 0. The low two bits must be clear, so
    // 0x8C010002 is refused.
    if (c.guard_address != 0 && (!binary["guard_value"] || (c.guard_address & 3) != 0)) {
        error = "binary.guard_address requires guard_value and 4-byte alignment";
        return false;
    }

    if (!binary["link_address"]) c.link_address = c.load_address;
    // XOR keeps the bits that differ and the mask drops the top three. 0x8C010000 and 0x0C010000
    // differ by 0x80000000, which masks to 0 and passes; 0x8C010000 and 0x8C020000 leave
    // 0x00030000 and are refused.
    if (((c.load_address ^ c.link_address) & 0x1FFFFFFF) != 0) {
        error = "binary.load_address and binary.link_address must alias the same RAM";
        return false;
    }
    // link_address needs no test of its own: the check above has made its low bit equal to that of
    // load_address.
    if ((c.load_address & 1) != 0 || (c.entry & 1) != 0) {
        error = "binary addresses must be even";
        return false;
    }

    if (const toml::array* relocs = root["relocations"].as_array()) {
        for (const toml::node& element : *relocs) {
            const toml::table* t = element.as_table();
            if (!t) {
                error = "relocations entries must be tables";
                return false;
            }
            const View r(t);
            GameConfig::Relocation rel;
            std::string rel_image;
            if (!read_string(r["image"], "relocations.image", rel_image, error, false)) return false;
            if (!rel_image.empty()) rel.image = base_dir / std::filesystem::path(rel_image);
            if (!read_u32(r["source"], "relocations.source", rel.source, error, true)) return false;
            if (!read_u32(r["size"], "relocations.size", rel.size, error, true)) return false;
            if (!read_u32(r["dest"], "relocations.dest", rel.dest, error, true)) return false;
            if (r["entry"]) {
                u32 entry = 0;
                if (!read_u32(r["entry"], "relocations.entry", entry, error, true)) return false;
                // Goes in before the list, so entry = 0x100 with entries = [0x200] gives 0x100,
                // 0x200.
                rel.entries.push_back(entry);
            }
            if (!read_address_array(r["entries"], "relocations.entries", rel.entries, error)) return false;
            rel.no_fold = loose_bool(r["no_fold"], false);
            rel.overlay = loose_bool(r["overlay"], false);
            if (!read_u32(r["guard_address"], "relocations.guard_address", rel.guard_address, error, false))
                return false;
            if (!read_u32(r["guard_value"], "relocations.guard_value", rel.guard_value, error, false)) return false;
            // The same rule as for the binary's guard, with overlay required as well.
            if (rel.guard_address != 0 && (!rel.overlay || !r["guard_value"] || (rel.guard_address & 3) != 0)) {
                error = "relocations.guard_address requires overlay, guard_value and 4-byte alignment";
                return false;
            }
            c.relocations.push_back(std::move(rel));
        }
    }

    if (!read_address_array(functions["extra"], "functions.extra", c.extra, error)) return false;
    if (!read_address_array(functions["exclude"], "functions.exclude", c.exclude, error)) return false;
    std::string symbols;
    if (!read_string(functions["symbols"], "functions.symbols", symbols, error, false)) return false;
    if (!symbols.empty()) c.symbols = base_dir / std::filesystem::path(symbols);
    // Both default to true, as in the struct, so a file has to switch them off explicitly.
    c.pointers = loose_bool(functions["pointers"], true);
    c.sweep = loose_bool(functions["sweep"], true);

    if (!read_name_table(root["hle"], "hle", c.hle, error)) return false;
    if (!read_name_table(root["hooks"], "hooks", c.hooks, error)) return false;
    return true;
}

}  // namespace

Expected<GameConfig> GameConfig::load(const std::filesystem::path& file) {
    // A FIFO would block the open for ever; a folder opens but reads as empty.
    if (platform::path_kind(file.c_str()) == platform::PathKind::other)
        return Error{"cannot open " + file.string() + ": " + platform::kNotRegularFile};
    std::ifstream in(file);
    if (!in) return Error{"cannot open " + file.string()};
    std::ostringstream text;
    text << in.rdbuf();
    // Relative paths in the text are joined to the folder of the file. An empty file parses to an
    // empty table and fails with "game.id is required".
    Expected<GameConfig> config = parse(text.str(), file.parent_path());
    if (!config) return Error{file.string() + ": " + config.error().message};
    return config;
}

// Opens no file: paths in the text are joined to base_dir without a check that they exist. The
// parser's exception is caught here, so a syntax error comes back as an Error with its line
// number.
Expected<GameConfig> GameConfig::parse(const std::string& text, const std::filesystem::path& base_dir) {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return Error{"TOML parse error: " + std::string(e.description()) + " at line " +
                     std::to_string(e.source().begin.line)};
    }
    GameConfig config;
    std::string error;
    if (!fill(root, base_dir, config, error)) return Error{error};
    return config;
}

}  // namespace quarl
