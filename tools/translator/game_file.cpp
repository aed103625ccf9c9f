/*
 * Turns a TOML game file into GameInputs, and those into the TableSpecs that the translator works
 * on. load_game_file parses and checks the keys and stops at the first bad one, with a message
 * that begins with the file's path. game_tables then reads the binary, the symbol file and the
 * relocation images, and appends the tables. It relies on load_game_file having succeeded, because
 * it does not repeat the alignment and aliasing checks. Either may leave its output partly filled
 * when it fails.
 */
#include "tools/translator/game_file.h"

#include <cmath>
#include <filesystem>

#include <toml++/toml.h>

namespace quarl::xlat {

namespace {

// TOML integers are signed 64-bit and floats are doubles, so the range is tested before the cast.
// A float must also be finite and whole: 4096.0 gives 4096, while 0.5 is refused. Booleans give 1
// or 0, and other types, strings included, are refused.
bool to_u32(const toml::node& n, u32& out) {
    if (auto i = n.as_integer()) {
        const auto v = i->get();
        if (v < 0 || v > 0xFFFFFFFFll) return false;
        out = static_cast<u32>(v);
        return true;
    }
    if (auto f = n.as_floating_point()) {
        const double v = f->get();
        if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v > 4294967295.0) return false;
        out = static_cast<u32>(v);
        return true;
    }
    if (auto b = n.as_boolean()) {
        out = b->get() ? 1u : 0u;
        return true;
    }
    return false;
}

// A missing optional key succeeds and leaves out untouched, so the default already in the caller's
// variable stands. A key that is present but malformed fails even when it is optional.
bool read_u32(toml::node_view<const toml::node> v, const std::string& name, u32& out, std::string& err, bool required) {
    if (!v) {
        if (required) err = name + " is required";
        return !required;
    }
    if (!to_u32(*v.node(), out)) {
        err = name + " must be an unsigned 32-bit integer";
        return false;
    }
    return true;
}

bool read_string(toml::node_view<const toml::node> v, const std::string& name, std::string& out, std::string& err,
                 bool required) {
    if (!v) {
        if (required) err = name + " is required";
        return !required;
    }
    if (!v.is_string()) {
        err = name + " must be a string";
        return false;
    }
    out = *v.value<std::string>();
    return true;
}

// Appends to out without clearing it, and a missing key counts as an empty list. Entries read
// before a bad one stay in out.
bool read_addresses(toml::node_view<const toml::node> v, const std::string& name, std::vector<u32>& out,
                    std::string& err) {
    if (!v) return true;
    const toml::array* a = v.as_array();
    if (!a) {
        err = name + " must be an array of addresses";
        return false;
    }
    for (const toml::node& e : *a) {
        u32 x;
        if (!to_u32(e, x)) {
            err = name + " entries must be unsigned 32-bit integers";
            return false;
        }
        out.push_back(x);
    }
    return true;
}

bool read_names(toml::node_view<const toml::node> v, const std::string& name, std::map<u32, std::string>& out,
                std::string& err) {
    if (!v) return true;
    const toml::table* t = v.as_table();
    if (!t) {
        err = name + " must be a table of \"0xADDRESS\" = \"name\"";
        return false;
    }
    for (const auto& [key, node] : *t) {
        const std::string k(key.str());
        char* end = nullptr;
        // Base 0 lets the prefix choose the radix, so "0x10" is 16 and "10" is ten. The test of
        // *end below refuses keys with trailing characters. Two spellings of one address share a
        // single map entry, and the one visited last sets the name.
        const unsigned long x = std::strtoul(k.c_str(), &end, 0);
        if (k.empty() || *end != '\0' || !node.is_string() || x > 0xFFFFFFFFul) {
            err = name + ": key " + k + " must be an address and the value a name";
            return false;
        }
        out[static_cast<u32>(x)] = *node.value<std::string>();
    }
    return true;
}

// An integer counts as true when it is not zero. A value of another type, such as a string, is
// treated like a missing key and gives the default instead of an error.
bool flag(toml::node_view<const toml::node> v, bool missing) {
    if (auto b = v.value<bool>(); b && v.is_boolean()) return *b;
    if (v.is_integer()) return *v.value<std::int64_t>() != 0;
    return missing;
}

// An absolute p replaces base, as the path operator defines, so only relative paths are taken from
// the game file's folder.
std::string join(const std::filesystem::path& base, const std::string& p) { return (base / p).string(); }

}  // namespace

bool load_game_file(const std::string& path, GameInputs& g, std::string& error) {
    auto fail = [&](const std::string& m) {
        error = path + ": " + m;
        return false;
    };
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        return fail("TOML parse error: " + std::string(e.description()) + " at line " +
                    std::to_string(e.source().begin.line));
    }
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    std::string err, bin;
    const auto b = toml::node_view<const toml::node>(root)["binary"];
    // The chain stops at the first read that fails, so err holds the message for that key.
    if (!read_string(b["path"], "binary.path", bin, err, true) ||
        !read_u32(b["load_address"], "binary.load_address", g.load_address, err, true) ||
        !read_u32(b["link_address"], "binary.link_address", g.link_address, err, false) ||
        !read_u32(b["entry"], "binary.entry", g.entry, err, true) ||
        !read_u32(b["guard_address"], "binary.guard_address", g.guard_address, err, false) ||
        !read_u32(b["guard_value"], "binary.guard_value", g.guard_value, err, false))
        return fail(err);
    g.binary_path = join(base, bin);
    // Without this test a guard_address given alone would pass with the default 0 as its value. A
    // guard_address of zero asks for no guard_value.
    if (g.guard_address != 0 && (!b["guard_value"] || (g.guard_address & 3)))
        return fail("binary.guard_address requires guard_value and 4-byte alignment");
    // Must come before the alias check: a link_address left at 0 would not match a load_address
    // such as 0x8C010000 and the file would be refused.
    if (!b["link_address"]) g.link_address = g.load_address;
    // The mask ignores the top three address bits, so 0x8C010000 and 0xAC010000 agree: they differ
    // by 0x20000000, which masks to 0.
    if ((g.load_address ^ g.link_address) & 0x1FFFFFFFu)
        return fail("binary.load_address and binary.link_address must alias the same RAM");
    // The OR tests both addresses at once. link_address needs no test of its own, since the check
    // above gives it the same low bits as load_address.
    if ((g.load_address | g.entry) & 1) return fail("binary addresses must be even");
    if (const toml::array* rel = root["relocations"].as_array()) {
        for (const toml::node& e : *rel) {
            const toml::table* t = e.as_table();
            if (!t) return fail("relocations entries must be tables");
            const auto v = toml::node_view<const toml::node>(*t);
            GameInputs::Relocation r;
            std::string image;
            if (!read_string(v["image"], "relocations.image", image, err, false) ||
                !read_u32(v["source"], "relocations.source", r.source, err, true) ||
                !read_u32(v["size"], "relocations.size", r.size, err, true) ||
                !read_u32(v["dest"], "relocations.dest", r.dest, err, true))
                return fail(err);
            // An empty image stays empty instead of being joined with base, because game_tables
            // takes that as the sign to copy the bytes out of the boot binary.
            if (!image.empty()) r.image = join(base, image);
            if (v["entry"]) {
                u32 x;
                if (!read_u32(v["entry"], "relocations.entry", x, err, true)) return fail(err);
                r.entries.push_back(x);
            }
            // Adds to the list that the single entry may have begun, so with both keys present
            // that one comes first.
            if (!read_addresses(v["entries"], "relocations.entries", r.entries, err)) return fail(err);
            r.no_fold = flag(v["no_fold"], false);
            r.overlay = flag(v["overlay"], false);
            if (!read_u32(v["guard_address"], "relocations.guard_address", r.guard_address, err, false) ||
                !read_u32(v["guard_value"], "relocations.guard_value", r.guard_value, err, false))
                return fail(err);
            // game_tables copies the guard only for an overlay, so a guard on another relocation
            // is refused here instead of being dropped without notice.
            if (r.guard_address != 0 && (!r.overlay || !v["guard_value"] || (r.guard_address & 3)))
                return fail("relocations.guard_address requires overlay, guard_value and 4-byte alignment");
            g.relocations.push_back(std::move(r));
        }
    }
    const auto fn = toml::node_view<const toml::node>(root)["functions"];
    if (!read_addresses(fn["extra"], "functions.extra", g.extra, err) ||
        !read_addresses(fn["exclude"], "functions.exclude", g.exclude, err))
        return fail(err);
    std::string sym;
    if (!read_string(fn["symbols"], "functions.symbols", sym, err, false)) return fail(err);
    if (!sym.empty()) g.symbols = join(base, sym);
    g.pointers = flag(fn["pointers"], true);
    g.sweep = flag(fn["sweep"], true);
    if (!read_names(toml::node_view<const toml::node>(root)["hle"], "hle", g.hle, err) ||
        !read_names(toml::node_view<const toml::node>(root)["hooks"], "hooks", g.hooks, err))
        return fail(err);
    return true;
}

// Symbols, extra starts and hooks seed the main table only; a relocation starts from its own
// entries. Exclusions and HLE addresses go into each table. tables is appended to, not cleared, so
// main comes first only if the caller passes it empty.
bool game_tables(const GameInputs& g, std::vector<TableSpec>& tables, std::string& error) {
    std::vector<u8> bin;
    if (!read_file(g.binary_path, bin, error)) return false;
    TableSpec main;
    main.name = "main";
    Segment seg;
    seg.address = registered(g.load_address);
    // Copied, not moved, because relocations without an image of their own slice bin further down.
    seg.bytes = bin;
    main.view.segments.push_back(seg);
    main.guard_address = g.guard_address;
    main.guard_value = g.guard_value;
    main.seeds.push_back(g.entry);
    for (u32 a : g.extra) main.seeds.push_back(a);
    // Hooked addresses must be function starts so the runtime can find them.
    for (const auto& [a, name] : g.hooks) main.seeds.push_back(a);
    for (u32 a : g.exclude) main.exclude.insert(registered(a));
    // Addresses served at a high level are never translated; calls reach them
    // through the runtime's lookup.
    for (const auto& [a, name] : g.hle) main.exclude.insert(registered(a));
    main.pointer_scan = g.pointers;
    main.prologue_sweep = g.sweep;
    if (!g.symbols.empty()) {
        std::vector<Symbol> syms;
        if (!load_symbol_file(g.symbols, syms, error)) return false;
        for (const Symbol& s : syms) {
            main.seeds.push_back(s.address);
            // A symbol with size 0 adds only a start.
            if (s.size) main.sized.push_back(s);
        }
    }
    tables.push_back(main);
    for (size_t k = 0; k < g.relocations.size(); ++k) {
        const auto& r = g.relocations[k];
        TableSpec t;
        // Numbered from 0 in the order of the game file, the same index that the error message
        // below uses.
        t.name = "relocation" + std::to_string(k);
        Segment s;
        s.address = registered(r.dest);
        if (!r.image.empty()) {
            if (!read_file(r.image, s.bytes, error)) return false;
            // Makes the segment exactly r.size bytes: an image of 0x300 bytes with size 0x400
            // gains 0x100 zero bytes, and a longer one is cut. The source address plays no part in
            // this branch.
            s.bytes.resize(r.size, 0);
        } else {
            // The subtraction wraps when source lies below the load address, so off is used only
            // after the comparison below has ruled that out. The sum is taken in 64 bits so that
            // it cannot wrap: off 0x200 with size 0x100 needs a binary of at least 0x300 bytes.
            const u32 off = registered(r.source) - registered(g.load_address);
            if (registered(r.source) < registered(g.load_address) || static_cast<u64>(off) + r.size > bin.size()) {
                error = "relocation " + std::to_string(k) + ": source range lies outside the binary";
                return false;
            }
            s.bytes.assign(bin.begin() + off, bin.begin() + off + r.size);
        }
        t.view.segments.push_back(std::move(s));
        // Code copied at run time applies only while the copy is in place.
        t.code_copies = true;
        t.fold_literals = !r.no_fold;
        if (r.overlay) {
            t.guard_address = r.guard_address;
            t.guard_value = r.guard_value;
        }
        t.seeds = r.entries;
        // With no entries listed, the start of the copied block is taken as its only known
        // function start.
        if (t.seeds.empty()) t.seeds.push_back(r.dest);
        for (u32 a : g.exclude) t.exclude.insert(registered(a));
        for (const auto& [a, name] : g.hle) t.exclude.insert(registered(a));
        tables.push_back(std::move(t));
    }
    return true;
}

}  // namespace quarl::xlat
