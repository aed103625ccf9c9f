// The translation inputs of a game file: the boot binary and where it runs,
// relocated code, extra and excluded starts, symbols, pointer scan and
// prologue sweep, HLE and hook addresses.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/translator/analysis.h"

namespace quarl::xlat {

struct GameInputs {
    std::string binary_path;
    u32 load_address = 0;
    u32 link_address = 0;
    u32 entry = 0;
    u32 guard_address = 0;
    u32 guard_value = 0;
    struct Relocation {
        u32 guard_address = 0, guard_value = 0;
        std::string image;
        u32 source = 0, size = 0, dest = 0;
        std::vector<u32> entries;
        bool no_fold = false, overlay = false;
    };
    std::vector<Relocation> relocations;
    std::vector<u32> extra, exclude;
    std::string symbols;
    bool pointers = true, sweep = true;
    std::map<u32, std::string> hle, hooks;
};

// Reads and checks the keys; paths are resolved against the file's folder.
bool load_game_file(const std::string& path, GameInputs& out, std::string& error);

// The tables to translate: the boot binary, then one per relocation.
bool game_tables(const GameInputs& in, std::vector<TableSpec>& tables, std::string& error);

}  // namespace quarl::xlat
