/*
 * Answers questions about a disc from its track list, whatever the image format, and chooses the
 * reader for an image by its extension. Sector bytes come through the virtual read_sector, which
 * read_user_data narrows to the 2048 user bytes. end_lba and build_toc rely on the order of
 * tracks, so a reader fills the list and runs sort_and_type before they are used.
 */
#include "runtime/gdrom/disc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "platform/regular_file.h"
#include "runtime/gdrom/chd_disc.h"
#include "runtime/gdrom/gdi_disc.h"

namespace quarl::gdrom {

// The result points into tracks, so it dangles once that vector is resized or reordered; the same
// holds for track_at.
const Track* Disc::boot_data_track() const {
    for (const Track& t : tracks)
        if (t.data && t.start_lba >= kHighDensityLba) return &t;
    for (const Track& t : tracks)
        if (t.data) return &t;
    return nullptr;
}

u32 Disc::end_lba() const {
    if (tracks.empty()) return 0;
    return tracks.back().start_lba + tracks.back().frames;
}

const Track* Disc::track_at(u32 lba) const {
    for (const Track& t : tracks)
        if (t.start_lba <= lba && lba < t.start_lba + t.frames) return &t;
    return nullptr;
}

bool Disc::read_user_data(u32 lba, u8* out) {
    const Track* t = track_at(lba);
    if (!t) return false;
    // Checked before the read: a sheet may state a sector size that would
    // not fit the buffer.
    int offset = user_data_offset(t->sector_size);
    if (offset < 0) return false;
    u8 sector[kMaxSectorBytes];
    if (!read_sector(lba, sector)) return false;
    std::memcpy(out, sector + offset, kUserDataBytes);
    return true;
}

void Disc::build_toc(u32 area, u32* toc) const {
    constexpr u32 kWords = 102;
    // Words left unfilled stay 0xFFFFFFFF, so area 1 of a plain CD, or a disc without the tracks
    // an area needs, yields a table of nothing else.
    std::fill(toc, toc + kWords, 0xFFFFFFFFu);
    if (tracks.empty()) return;
    const u32 count = static_cast<u32>(tracks.size());
    const bool gd = disc_type == 0x80;
    u32 first, last;
    if (area == 1) {
        if (!gd) return;
        first = 3;
        last = count;
    } else {
        first = 1;
        last = gd ? 2 : count;
    }
    if (count < first || count < last) return;
    auto control = [&](u32 position) -> u32 { return tracks[position - 1].data ? 0x41 : 0x01; };
    // Entry words exist for positions 1-99 only.
    for (u32 k = first; k <= last && k <= 99; ++k)
        toc[k - 1] = (control(k) << 24) | ((tracks[k - 1].start_lba + 150) & 0xFFFFFF);
    toc[99] = (control(first) << 24) | (first << 16);
    toc[100] = (control(last) << 24) | ((last & 0xFF) << 16);
    // The low-density area of a GD-ROM ends after its second track; the other tables end with the
    // last track. tracks[1] exists here because count >= last was checked above.
    u32 lead_out = (area == 0 && gd) ? tracks[1].start_lba + tracks[1].frames : end_lba();
    toc[101] = 0x41000000u | ((lead_out + 150) & 0xFFFFFF);
}

void Disc::sort_and_type() {
    std::stable_sort(tracks.begin(), tracks.end(), [](const Track& a, const Track& b) { return a.number < b.number; });
    // One track starting at LBA 45000 or later is enough to make the disc a GD-ROM.
    disc_type = 0x20;
    for (const Track& t : tracks)
        if (t.start_lba >= kHighDensityLba) disc_type = 0x80;
}

Expected<std::unique_ptr<Disc>> open_disc(const std::filesystem::path& image) {
    std::string ext = image.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool sheet = ext == ".gdi" || ext == ".cue";
    if (!sheet && ext != ".chd")
        return Error{"unsupported disc image type: " + (ext.empty() ? std::string("no extension") : ext) + " (" +
                     image.string() + "; disc images are .gdi, .cue or .chd files)"};
    // Opening a FIFO for reading waits for a writer that may never come.
    if (platform::path_kind(image.c_str()) == platform::PathKind::other)
        return Error{"cannot open " + image.string() + ": " + platform::kNotRegularFile};
    if (sheet) {
        auto disc = std::make_unique<GdiDisc>();
        if (Expected<void> parsed = ext == ".gdi" ? disc->parse_gdi(image) : disc->parse_cue(image); !parsed)
            return parsed.error();
        return disc;
    }
    auto disc = std::make_unique<ChdDisc>();
    // The metadata's numbers are checked as they are read; anything else
    // that throws is one more reason the image cannot be used.
    try {
        if (Expected<void> opened = disc->open(image); !opened) return opened.error();
    } catch (const std::invalid_argument& e) {
        return Error{e.what()};
    } catch (const std::out_of_range& e) {
        return Error{e.what()};
    }
    return disc;
}

}  // namespace quarl::gdrom
