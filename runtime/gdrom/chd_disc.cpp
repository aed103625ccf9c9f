/*
 * Presents a CHD image as a Disc. Opening it turns the track metadata texts into a list that
 * places each track twice: by disc address (LBA) and by frame position inside the CHD. Reading a
 * sector goes from LBA to track, to CHD frame, to hunk, and copies the sector out of the one hunk
 * kept decompressed. The hunk buffer and its cached number must change together, and sectors can
 * be read only after a successful open.
 */
#include "runtime/gdrom/chd_disc.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "runtime/gdrom/chd_codec.h"
#include "runtime/gdrom/edc.h"

namespace quarl::gdrom {

namespace {

// The leading decimal digits of a value; a sign counts as no digits.
u32 leading_number(const std::string& value) {
    std::size_t n = 0;
    while (n < value.size() && std::isdigit(static_cast<unsigned char>(value[n]))) ++n;
    if (n == 0) throw std::invalid_argument("invalid stoul argument");
    // The range test after each digit keeps v within 32 bits before the next multiplication, so
    // the u64 cannot overflow however many digits follow.
    u64 v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        v = v * 10 + static_cast<u64>(value[i] - '0');
        if (v > UINT32_MAX) throw std::out_of_range("stoul argument out of range");
    }
    return static_cast<u32>(v);
}

u32 sector_size_of(const std::string& type) {
    if (type == "AUDIO" || type.find("RAW") != std::string::npos || type.find("2352") != std::string::npos) return 2352;
    // MODE2 and MODE2_FORM_MIX store the 8-byte subheader with the data,
    // MODE2_FORM2 keeps 2324 bytes of a form-2 sector.
    if (type.find("2336") != std::string::npos || type == "MODE2" || type == "MODE2_FORM_MIX") return 2336;
    if (type == "MODE2_FORM2") return 2324;
    // Any other type, an empty one included, counts as 2048 bytes of user data.
    return 2048;
}

}  // namespace

Error ChdDisc::number_error(const std::string& token, const std::exception& e) const {
    const std::string field = token.substr(0, token.find(':'));
    return Error{path + ": track metadata field " + field + " (" + token + "): " + e.what()};
}

ChdTrackMeta parse_chd_track_meta(const std::string& text, std::string* failed_token) {
    ChdTrackMeta m;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        // Stored before the value is parsed, so it names the culprit when leading_number throws;
        // after a clean parse it holds the last token.
        if (failed_token) *failed_token = token;
        std::size_t colon = token.find(':');
        if (colon == std::string::npos) continue;
        std::string key = token.substr(0, colon);
        std::string value = token.substr(colon + 1);
        if (key == "TRACK")
            m.track = static_cast<int>(leading_number(value));
        else if (key == "FRAMES")
            m.frames = leading_number(value);
        else if (key == "PAD")
            m.pad = leading_number(value);
        else if (key == "PREGAP")
            m.pregap = leading_number(value);
        else if (key == "POSTGAP")
            m.postgap = leading_number(value);
        else if (key == "TYPE")
            m.type = value;
        else if (key == "PGTYPE")
            m.pgtype = value;
    }
    return m;
}

ChdDisc::~ChdDisc() {
    if (chd) chd::chd_close(chd);
}

Expected<void> ChdDisc::open(const std::filesystem::path& image) {
    path = image.string();
    chd::chd_error err = chd::chd_open(path.c_str(), chd::CHD_OPEN_READ, nullptr, &chd);
    if (err != chd::CHDERR_NONE) return Error{std::string("chd_open: ") + chd::chd_error_string(err)};
    hunk_bytes = chd::chd_get_header(chd)->hunkbytes;
    // A hunk of 19584 bytes holds 19584 / 2448 = 8 frames. read_sector divides by this number, so
    // zero has to be refused here.
    frames_per_hunk = hunk_bytes / chd::kCdFrameBytes;
    if (frames_per_hunk == 0) return Error{"CHD hunk smaller than one CD frame"};
    hunk.assign(hunk_bytes, 0);
    return read_track_metadata();
}

Expected<void> ChdDisc::read_track_metadata() {
    static const u32 kTags[] = {chd::CDROM_TRACK_METADATA_TAG, chd::CDROM_TRACK_METADATA2_TAG,
                                chd::GDROM_OLD_METADATA_TAG, chd::GDROM_TRACK_METADATA_TAG};
    std::vector<ChdTrackMeta> records;
    for (u32 tag : kTags) {
        for (u32 index = 0;; ++index) {
            char buffer[512];
            u32 length = 0, found_tag = 0;
            u8 flags = 0;
            // The last byte of the buffer stays free for the terminator. length reports the item's
            // full size even when the copy was cut short, hence the clamp below.
            const chd::chd_error err = chd::chd_get_metadata(chd, tag, index, buffer, 511, &length, &found_tag, &flags);
            if (err == chd::CHDERR_METADATA_NOT_FOUND) break;
            // A damaged chain may have lost tracks; a partial disc would
            // fail later and less clearly.
            if (err != chd::CHDERR_NONE) return Error{std::string("chd_get_metadata: ") + chd::chd_error_string(err)};
            buffer[std::min<u32>(length, 511)] = '\0';
            ChdTrackMeta m;
            std::string token;
            try {
                m = parse_chd_track_meta(buffer, &token);
            } catch (const std::invalid_argument& e) {
                return number_error(token, e);
            } catch (const std::out_of_range& e) {
                return number_error(token, e);
            }
            if (m.track != 0) records.push_back(m);
        }
    }
    if (records.empty()) return Error{"CHD has no CD track metadata"};
    // The records were gathered tag by tag, but the positions below accumulate from track to track
    // and so need them in track order.
    std::stable_sort(records.begin(), records.end(),
                     [](const ChdTrackMeta& a, const ChdTrackMeta& b) { return a.track < b.track; });
    u32 running_lba = 0;
    u32 running_frame = 0;
    for (const ChdTrackMeta& m : records) {
        // With FRAMES 1000 and PREGAP 150 on the first track, a PGTYPE starting with V gives LBA
        // 150, 850 frames and CHD frame 150. Otherwise the pregap takes up disc addresses only:
        // LBA 150, 1000 frames, CHD frame 0.
        const bool pregap_stored = !m.pgtype.empty() && m.pgtype[0] == 'V';
        if (!pregap_stored) running_lba += m.pregap;
        ChdTrack t;
        t.number = static_cast<u32>(m.track);
        u32 frames = m.frames > m.pad ? m.frames - m.pad : 0;
        if (pregap_stored) {
            // The stored pregap frames come first in the CHD; the track's
            // INDEX 01 sector follows them, both on the disc and in the file.
            u32 gap = std::min(m.pregap, frames);
            t.start_lba = running_lba + gap;
            t.frames = frames - gap;
            t.chd_frame_offset = running_frame + gap;
        } else {
            t.start_lba = running_lba;
            t.frames = frames;
            t.chd_frame_offset = running_frame;
        }
        t.data = m.type != "AUDIO";
        t.sector_size = sector_size_of(m.type);
        chd_tracks.push_back(t);
        tracks.push_back(static_cast<const Track&>(t));
        // In the CHD each track is padded to a multiple of four frames, so 1001 frames occupy
        // 1004. The disc address takes no such rounding, which is why the two counters drift
        // apart.
        running_frame += (m.frames + 3) & ~3u;
        running_lba += m.frames + m.postgap;
    }
    sort_and_type();
    return {};
}

bool ChdDisc::read_sector(u32 lba, u8* out) {
    const ChdTrack* track = nullptr;
    for (const ChdTrack& t : chd_tracks)
        if (t.start_lba <= lba && lba < t.start_lba + t.frames) {
            track = &t;
            break;
        }
    if (!track || !chd || track->sector_size > kMaxSectorBytes) return false;
    // For a track at LBA 150 with CHD frame offset 0 and 8 frames per hunk, LBA 160 is frame 10:
    // hunk 1, third frame, byte 2 * 2448 = 4896.
    u32 f = lba - track->start_lba + track->chd_frame_offset;
    u32 h = f / frames_per_hunk;
    if (static_cast<s64>(h) != cached_hunk) {
        if (chd::chd_read(chd, h, hunk.data()) != chd::CHDERR_NONE) {
            // The failed read may have overwritten part of the buffer, so the hunk cached before
            // is no longer valid either.
            cached_hunk = -1;
            return false;
        }
        cached_hunk = static_cast<s32>(h);
    }
    // Only the sector's own bytes are copied; the rest of the 2448-byte frame, such as the
    // subcode, is left behind.
    std::copy_n(hunk.data() + static_cast<std::size_t>(f % frames_per_hunk) * chd::kCdFrameBytes, track->sector_size,
                out);
    if (!track->data)
        for (u32 i = 0; i + 1 < track->sector_size; i += 2) std::swap(out[i], out[i + 1]);
    // The hunk's checksum covers only what the image was made from; a raw
    // sector that was damaged before then still carries a wrong EDC.
    return !track->data || track->sector_size != 2352 || raw_sector_intact(out);
}

}  // namespace quarl::gdrom
