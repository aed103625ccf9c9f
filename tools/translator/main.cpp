// quarl_translator: SH-4 machine code in, C++ bodies and registration
// tables out.
//
//   quarl_translator (--elf FILE | --game FILE) --name ID --out DIR [--units N] [--strict]
//                    [--part-exits N]
//
// --part-exits sets how many exits (and, in proportion, lines) a body may
// hold before it is written as parts; below the default it serves tests of
// the parts.
// Writes DIR/ID.h, DIR/ID_0.cpp .. DIR/ID_<N-1>.cpp and DIR/ID_register.cpp,
// rewriting a file only when its contents change. What cannot be translated
// as asked is listed on standard error and the summary counts the
// instructions with no translated form; the exit status is 0 unless an input
// cannot be read, or --strict is given and such instructions were reached
// (then nothing is written).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/translator/emitter.h"
#include "tools/translator/game_file.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: quarl_translator (--elf FILE | --game FILE) --name ID --out DIR [--units N] [--strict]\n"
                 "                        [--part-exits N]\n");
    return 2;
}

bool valid_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quarl::xlat;
    std::string elf, game, name, out;
    int units = 4;
    long part_exits = static_cast<long>(kPartExits);
    bool strict = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--elf" && (v = next()))
            elf = v;
        else if (a == "--game" && (v = next()))
            game = v;
        else if (a == "--name" && (v = next()))
            name = v;
        else if (a == "--out" && (v = next()))
            out = v;
        else if (a == "--units" && (v = next()))
            units = std::atoi(v);
        else if (a == "--part-exits" && (v = next()))
            part_exits = std::atol(v);
        else if (a == "--strict")
            strict = true;
        else
            return usage();
    }
    if (elf.empty() == game.empty() || out.empty() || !valid_identifier(name) || units < 1 || units > 4096 ||
        part_exits < 1)
        return usage();
    std::vector<TableSpec> inputs;
    std::string error;
    if (!elf.empty()) {
        TableSpec t;
        t.name = "elf";
        if (!load_elf(elf, t.view, error)) {
            std::fprintf(stderr, "translator: %s\n", error.c_str());
            return 1;
        }
        if (t.view.entry) t.seeds.push_back(*t.view.entry);
        for (const Symbol& s : t.view.functions) {
            t.seeds.push_back(s.address);
            if (s.size) t.sized.push_back(s);
        }
        // Pointers in data name the functions no symbol does; an ELF without
        // function symbols is searched as a raw binary is.
        t.pointer_scan = true;
        t.prologue_sweep = t.view.functions.empty();
        inputs.push_back(std::move(t));
    } else {
        GameInputs g;
        if (!load_game_file(game, g, error) || !game_tables(g, inputs, error)) {
            std::fprintf(stderr, "translator: %s\n", error.c_str());
            return 1;
        }
    }
    std::vector<TableResult> tables;
    size_t functions = 0, untranslated = 0;
    for (const TableSpec& s : inputs) {
        tables.push_back(discover(s));
        functions += tables.back().functions.size();
        untranslated += tables.back().untranslated.size();
        for (const std::string& r : tables.back().reports)
            std::fprintf(stderr, "translator: %s: %s\n", s.name.c_str(), r.c_str());
    }
    const char* plural = untranslated == 1 ? "" : "s";
    if (strict && untranslated != 0) {
        std::fprintf(stderr, "translator: %s: %zu instruction%s not translated (listed above); --strict refuses them\n",
                     name.c_str(), untranslated, plural);
        return 1;
    }
    EmitOptions options;
    options.name = name;
    options.units = units;
    options.part_exits = static_cast<size_t>(part_exits);
    options.part_lines = options.part_exits * kPartLines / kPartExits;
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    for (const OutputFile& f : emit_program(tables, options)) {
        const std::filesystem::path p = std::filesystem::path(out) / f.name;
        std::ifstream old(p, std::ios::binary);
        const std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
        if (old && current == f.text) continue;
        std::ofstream o(p, std::ios::binary | std::ios::trunc);
        o << f.text;
        if (!o) {
            std::fprintf(stderr, "translator: cannot write %s\n", p.string().c_str());
            return 1;
        }
    }
    std::printf("translator: %s: %zu functions in %zu tables, %zu instruction%s not translated\n", name.c_str(),
                functions, tables.size(), untranslated, plural);
    return 0;
}
