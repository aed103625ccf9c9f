// The disc model every user of the GD-ROM sees: tracks addressed by logical
// block address (LBA = FAD - 150), read one stored sector at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/types.h"

namespace quarl::gdrom {

// Largest stored sector any reader returns; callers of read_sector provide
// this much room.
inline constexpr u32 kMaxSectorBytes = 2352;
inline constexpr u32 kUserDataBytes = 2048;
// First LBA of a GD-ROM's high-density area.
inline constexpr u32 kHighDensityLba = 45000;

struct Track {
    u32 number = 0;       // as the image names it (1-based)
    u32 start_lba = 0;    // INDEX 01 position
    u32 frames = 0;       // sectors held from start_lba on
    u32 sector_size = 0;  // 2048, 2336 or 2352 bytes per stored sector
    bool data = false;    // false for audio
};

class Disc {
public:
    virtual ~Disc() = default;

    // Writes the stored sector at lba (sector_size bytes of its track) into
    // out, which has room for kMaxSectorBytes. False when no track holds lba
    // or the image cannot deliver it.
    virtual bool read_sector(u32 lba, u8* out) = 0;

    // First data track at or above the high-density area, else the first
    // data track, else null.
    const Track* boot_data_track() const;
    // One past the last sector of the last track; 0 without tracks.
    u32 end_lba() const;
    const Track* track_at(u32 lba) const;
    // The 2048 user-data bytes of one sector, whatever its stored form.
    bool read_user_data(u32 lba, u8* out);
    // The 102-word table of contents of one area (0 low density, 1 high).
    void build_toc(u32 area, u32* toc) const;
    // Finds the boot file in the ISO 9660 file system and reads it. An empty
    // name takes the one the boot sector names (bytes 96-111).
    bool read_boot_file(std::string name, std::vector<u8>& out, std::string* found_name);

    std::vector<Track> tracks;  // sorted by number once parsed
    u32 disc_type = 0x10;       // 0x80 GD-ROM, 0x20 CD once parsed
    std::string path;

protected:
    // Sorts the tracks by number and types the disc.
    void sort_and_type();
};

// Opens an image by its extension (.gdi, .cue, .chd, any letter case).
Expected<std::unique_ptr<Disc>> open_disc(const std::filesystem::path& image);

// User-data offset within a stored sector of this size; -1 for a size that
// has no 2048-byte user-data field.
inline int user_data_offset(u32 sector_size) {
    switch (sector_size) {
    case 2048: return 0;
    case 2336: return 8;
    case 2352: return 16;
    default: return -1;
    }
}

}  // namespace quarl::gdrom
