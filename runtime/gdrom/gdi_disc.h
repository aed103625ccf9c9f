// GDI and CUE sheets with their track files.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/host_file.h"

namespace quarl::gdrom {

class GdiDisc : public Disc {
public:
    struct TrackFile {
        std::string path;  // full path of the track file
        u64 offset = 0;    // byte position of the sector at start_lba
        FilePtr file;      // opened on first read
    };

    bool read_sector(u32 lba, u8* out) override;

    Expected<void> parse_gdi(const std::filesystem::path& sheet);
    Expected<void> parse_cue(const std::filesystem::path& sheet);
    // Sorts the tracks by number and sets disc_type.
    void finish() { sort_and_type(); }

    std::map<u32, TrackFile> files;
};

}  // namespace quarl::gdrom
