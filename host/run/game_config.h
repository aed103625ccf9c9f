// The game description file (TOML): title, disc release, boot binary and
// the inputs of the offline translation, with strict checks and one English
// message per failure.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "platform/error.h"
#include "runtime/types.h"

namespace quarl {

struct GameConfig {
    struct Relocation {
        u32 guard_address = 0;
        u32 guard_value = 0;
        std::optional<std::filesystem::path> image;
        u32 source = 0;
        u32 size = 0;
        u32 dest = 0;
        std::vector<u32> entries;
        bool no_fold = false;
        bool overlay = false;
    };

    std::filesystem::path base_dir;
    std::string id;
    std::string title;
    std::string region;
    std::string product;
    std::string sha1_1st_read;
    std::string chd_sha1;
    std::optional<std::filesystem::path> disc_image;
    std::filesystem::path binary_path;
    u32 load_address = 0;
    u32 link_address = 0;
    u32 entry = 0;
    u32 guard_address = 0;
    u32 guard_value = 0;
    std::vector<Relocation> relocations;
    std::vector<u32> extra;
    std::vector<u32> exclude;
    std::optional<std::filesystem::path> symbols;
    bool pointers = true;
    bool sweep = true;
    std::map<u32, std::string> hle;
    std::map<u32, std::string> hooks;

    // The file's description; a failure names the file before the problem
    // ("PATH: binary.path is required") unless the file cannot be opened.
    static Expected<GameConfig> load(const std::filesystem::path& file);
    static Expected<GameConfig> parse(const std::string& text, const std::filesystem::path& base_dir);
};

}  // namespace quarl
