// Mod folders: host files that replace files of the disc's ISO 9660 file
// system, served through an overlay disc.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/host_file.h"
#include "runtime/gdrom/text.h"

namespace quarl::gdrom {

class ModDisc : public Disc {
public:
    struct FileSector {
        std::string path;  // host file
        u64 offset = 0;    // byte position in it
        u32 length = 0;    // bytes to take, at most 2048
    };

    bool read_sector(u32 lba, u8* out) override;
    // Wraps 2048 user-data bytes into the stored form of the track holding lba.
    void format_sector(u32 lba, const u8* user_data, u8* out) const;

    std::unique_ptr<Disc> base;
    std::map<u32, std::vector<u8>> memory_sectors;
    std::map<u32, FileSector> file_sectors;
    std::map<std::string, FilePtr> open_files;
};

// Returns base itself, or a ModDisc owning it when a folder replaces at least
// one disc file; appends one line per file mapped or ignored to log, and
// per folder that cannot be read (the rest is still walked). The first
// folder that provides a file wins.
std::unique_ptr<Disc> apply_mods(std::unique_ptr<Disc> base, const std::vector<std::filesystem::path>& folders,
                                 std::string& log);

// file relative to folder after both are made weakly canonical; empty on
// failure.
std::filesystem::path relative_to_root(const std::filesystem::path& file, const std::filesystem::path& folder,
                                       std::error_code& ec);

}  // namespace quarl::gdrom
