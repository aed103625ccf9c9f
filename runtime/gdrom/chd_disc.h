// CHD disc images: tracks from the CD/GD-ROM track metadata, sectors from a
// cache of one decompressed hunk.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/gdrom/chd_file.h"
#include "runtime/gdrom/disc.h"

namespace quarl::gdrom {

// One parsed track metadata record.
struct ChdTrackMeta {
    int track = 0;
    std::string type;
    std::string pgtype;
    u32 frames = 0;
    u32 pad = 0;
    u32 pregap = 0;
    u32 postgap = 0;
};

// Parses "KEY:value" tokens of one metadata text. Numbers without leading
// digits throw std::invalid_argument("invalid stoul argument"), numbers above
// 32 bits std::out_of_range("stoul argument out of range"); `failed_token`
// then holds the token that threw.
ChdTrackMeta parse_chd_track_meta(const std::string& text, std::string* failed_token = nullptr);

class ChdDisc : public Disc {
public:
    struct ChdTrack : Track {
        u32 chd_frame_offset = 0;  // CHD frame holding the sector at start_lba
    };

    ChdDisc() = default;
    ~ChdDisc() override;
    ChdDisc(const ChdDisc&) = delete;
    ChdDisc& operator=(const ChdDisc&) = delete;

    Expected<void> open(const std::filesystem::path& image);
    // A bad number of the track metadata is one more error of the image,
    // named with the file and the field.
    Expected<void> read_track_metadata();
    bool read_sector(u32 lba, u8* out) override;

    chd::chd_file* chd = nullptr;
    u32 hunk_bytes = 0;
    u32 frames_per_hunk = 0;
    s32 cached_hunk = -1;
    std::vector<u8> hunk;
    std::vector<ChdTrack> chd_tracks;

private:
    Error number_error(const std::string& token, const std::exception& e) const;
};

}  // namespace quarl::gdrom
