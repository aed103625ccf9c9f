/*
 * Turns a GDI or CUE sheet into the track list and a map from track number to file, byte offset
 * and handle, then serves sectors from those files. LineScanner splits a sheet line into fields
 * for both parsers. Each parser ends with finish(), and because files is keyed by track number,
 * sorting the tracks does not disturb the link to their files. read_sector finds the track by LBA,
 * opens its file on first use and keeps the handle. A parse error can leave the object partly
 * filled, so it is to be discarded, as open_disc does.
 */
#include "runtime/gdrom/gdi_disc.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/regular_file.h"
#include "runtime/gdrom/edc.h"

namespace quarl::gdrom {

namespace {

namespace fs = std::filesystem;

// A cursor over one sheet line.
struct LineScanner {
    const std::string& s;
    std::size_t pos = 0;

    void skip_space() {
        while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    }
    bool at_end() const { return pos >= s.size(); }
    // An unsigned decimal number after optional white space.
    bool number(u64& value) {
        skip_space();
        if (at_end() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return false;
        u64 v = 0;
        while (!at_end() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
            u64 digit = static_cast<u64>(s[pos] - '0');
            // Same as testing v * 10 + digit > UINT64_MAX, without the overflow. On failure value
            // keeps what the caller put there, though pos may have moved.
            if (v > (UINT64_MAX - digit) / 10) return false;
            v = v * 10 + digit;
            ++pos;
        }
        value = v;
        return true;
    }
    bool number32(u32& value) {
        u64 v;
        if (!number(v) || v > UINT32_MAX) return false;
        value = static_cast<u32>(v);
        return true;
    }
    std::string word() {
        skip_space();
        std::size_t start = pos;
        while (!at_end() && !std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
        return s.substr(start, pos - start);
    }
    // A double-quoted name (up to the closing quote or the line's end) or a word.
    std::string name() {
        skip_space();
        if (!at_end() && s[pos] == '"') {
            std::size_t start = ++pos;
            std::size_t end = s.find('"', start);
            // An unclosed quote takes the rest of the line. Otherwise pos moves past the closing
            // quote, so the GDI offset after a quoted name can still be read.
            if (end == std::string::npos) end = s.size();
            pos = end < s.size() ? end + 1 : end;
            return s.substr(start, end - start);
        }
        return word();
    }
};

bool read_line(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    // Sheets written on Windows end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool file_size(const fs::path& p, u64& size) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    if (ec) return false;
    size = n;
    return true;
}

// Frames a track file holds from byte `offset` on; none when the offset lies
// past the end of the file.
u32 frames_from(u64 size, u64 offset, u32 sector_size) {
    // The offset is tested first because the unsigned difference below would wrap. A partial
    // sector at the end is not counted: 5000 bytes at 2352 per sector give 2 frames.
    if (offset > size || sector_size == 0) return 0;
    return static_cast<u32>((size - offset) / sector_size);
}

}  // namespace

Expected<void> GdiDisc::parse_gdi(const fs::path& sheet) {
    path = sheet.string();
    std::ifstream in(sheet);
    if (!in) return Error{"cannot open " + path};
    std::string line;
    // The first line is read and dropped; the track lines follow it.
    if (!read_line(in, line)) return Error{"empty GDI"};
    const fs::path folder = sheet.parent_path();
    while (read_line(in, line)) {
        LineScanner scan{line};
        u32 number, start, type, sector_size;
        // A line that does not open with four numbers, such as a blank one, is skipped rather than
        // refused.
        if (!scan.number32(number) || !scan.number32(start) || !scan.number32(type) || !scan.number32(sector_size))
            continue;
        std::string name = scan.name();
        u64 offset = 0;
        if (!scan.number(offset)) offset = 0;
        fs::path full = folder / name;
        u64 size;
        if (platform::path_kind(full.c_str()) == platform::PathKind::other)
            return Error{"GDI track file is " + std::string(platform::kNotRegularFile) + ": " + full.string()};
        if (!file_size(full, size)) return Error{"GDI track file missing: " + full.string()};
        // Every reader hands read_sector a buffer of kMaxSectorBytes, and a
        // size of 0 gives no frame count.
        if (sector_size == 0 || sector_size > kMaxSectorBytes)
            return Error{"GDI track " + std::to_string(number) + " has unsupported sector size " +
                         std::to_string(sector_size)};
        Track t;
        t.number = number;
        t.start_lba = start;
        t.frames = frames_from(size, offset, sector_size);
        t.sector_size = sector_size;
        t.data = type == 4;
        tracks.push_back(t);
        TrackFile& f = files[number];
        f.path = full.string();
        f.offset = offset;
        f.file.reset();
    }
    if (tracks.empty()) return Error{"GDI lists no tracks"};
    finish();
    return {};
}

Expected<void> GdiDisc::parse_cue(const fs::path& sheet) {
    path = sheet.string();
    std::ifstream in(sheet);
    if (!in) return Error{"cannot open " + path};
    struct Pending {
        u32 number;
        bool data;
        u32 sector_size;
        fs::path file;
        u32 base_lba;
    };
    // INDEX lines come after their TRACK line and a track's length depends on its successor, so
    // tracks are gathered here and built only after the whole sheet is read. Both index maps are
    // keyed by track number.
    std::vector<Pending> pending;
    std::map<u32, u32> index01;
    std::map<u32, u32> index00;
    const fs::path folder = sheet.parent_path();
    fs::path current_file;
    // running_lba is where the next FILE will start; file_base is where the current one starts,
    // and INDEX positions are added to it.
    u32 running_lba = 0;
    u32 file_base = 0;
    u64 file_bytes = 0;
    bool file_stride_known = true;

    std::string line;
    while (read_line(in, line)) {
        LineScanner scan{line};
        std::string keyword = scan.word();
        for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (keyword == "REM") {
            // The next FILE then starts at LBA 45000, however many sectors came before.
            if (line.find("HIGH-DENSITY AREA", scan.pos) != std::string::npos) running_lba = kHighDensityLba;
        } else if (keyword == "FILE") {
            std::string name = scan.name();
            fs::path full = folder / name;
            u64 size;
            if (platform::path_kind(full.c_str()) == platform::PathKind::other)
                return Error{"cue track file is " + std::string(platform::kNotRegularFile) + ": " + full.string()};
            if (!file_size(full, size)) return Error{"cue track file missing: " + full.string()};
            current_file = full;
            file_base = running_lba;
            file_bytes = size;
            // The sector size is stated only by the TRACK line that follows, so 2352 is assumed
            // until then.
            running_lba += static_cast<u32>(size / 2352);
            file_stride_known = false;
        } else if (keyword == "TRACK") {
            u32 number = 0;
            if (!scan.number32(number)) number = 0;
            std::string mode = scan.word();
            Pending p;
            p.number = number;
            p.data = mode != "AUDIO";
            if (mode.find("2048") != std::string::npos)
                p.sector_size = 2048;
            else if (mode.find("2336") != std::string::npos)
                p.sector_size = 2336;
            else
                p.sector_size = 2352;
            p.file = current_file;
            p.base_lba = file_base;
            // The file's own sector size sets how many LBAs it spans; the
            // provisional 2352-byte stride would make the next file's tracks
            // overlap this one's.
            if (!file_stride_known) {
                file_stride_known = true;
                u32 provisional = file_base + static_cast<u32>(file_bytes / 2352);
                // running_lba is replaced only while it still holds the provisional value, so a
                // high-density REM between FILE and TRACK keeps its 45000. A 2,048,000-byte file
                // of 2048-byte sectors goes from 870 LBAs to 1000.
                if (p.sector_size != 2352 && running_lba == provisional)
                    running_lba = file_base + static_cast<u32>(file_bytes / p.sector_size);
            }
            pending.push_back(p);
        } else if (keyword == "INDEX") {
            if (pending.empty()) continue;
            u32 index = 0;
            if (!scan.number32(index)) continue;
            std::string position = scan.word();
            // Later indexes subdivide a track and have no bearing on where it starts.
            if (index > 1) continue;
            unsigned m = 0, s = 0, f = 0;
            std::sscanf(position.c_str(), "%u:%u:%u", &m, &s, &f);
            (index == 1 ? index01 : index00)[pending.back().number] = (m * 60 + s) * 75 + f;
        }
    }
    auto position_of = [](const std::map<u32, u32>& index, u32 number) -> u32 {
        auto it = index.find(number);
        return it == index.end() ? 0 : it->second;
    };
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const Pending& p = pending[i];
        u32 pos = position_of(index01, p.number);
        u64 size = 0;
        // A TRACK before any FILE has no track file: it gets no sectors.
        bool has_file = !p.file.empty() && file_size(p.file, size);
        Track t;
        t.number = p.number;
        t.start_lba = p.base_lba + pos;
        t.frames = has_file ? frames_from(size, static_cast<u64>(pos) * p.sector_size, p.sector_size) : 0;
        // A track ends where the next track of the same file begins (its
        // pregap, INDEX 00, when it has one), so that tracks never overlap.
        if (i + 1 < pending.size() && pending[i + 1].file == p.file) {
            const Pending& next = pending[i + 1];
            // With INDEX 01 at 0 here, and INDEX 00 at 1000 and INDEX 01 at 1150 for the next
            // track, this one keeps at most 1000 frames and the 150 pregap sectors belong to
            // neither.
            u32 next_start = index00.count(next.number) ? index00[next.number] : position_of(index01, next.number);
            if (next_start > pos) t.frames = std::min(t.frames, next_start - pos);
        }
        t.sector_size = p.sector_size;
        t.data = p.data;
        tracks.push_back(t);
        TrackFile& f = files[p.number];
        f.path = p.file.string();
        f.offset = static_cast<u64>(pos) * p.sector_size;
        f.file.reset();
    }
    if (tracks.empty()) return Error{"cue lists no tracks"};
    finish();
    return {};
}

bool GdiDisc::read_sector(u32 lba, u8* out) {
    const Track* t = track_at(lba);
    if (!t || t->sector_size > kMaxSectorBytes) return false;
    auto it = files.find(t->number);
    if (it == files.end()) return false;
    TrackFile& f = it->second;
    if (!f.file) {
        // The file may have been replaced since the sheet was read.
        if (f.path.empty() || platform::path_kind(f.path.c_str()) != platform::PathKind::regular) return false;
        f.file.reset(std::fopen(f.path.c_str(), "rb"));
        if (!f.file) return false;
    }
    // track_at ensures lba >= start_lba, so the difference cannot wrap. LBA 45016 in a 2352-byte
    // track starting at 45000 lies 16 * 2352 = 37632 bytes past the track's offset.
    u64 pos = static_cast<u64>(lba - t->start_lba) * t->sector_size + f.offset;
    // A short read at the end of the file fails here, since read_at wants the full count.
    if (!read_at(f.file.get(), pos, out, t->sector_size)) return false;
    // A damaged raw sector reads as unreadable, as on the drive.
    return !t->data || t->sector_size != 2352 || raw_sector_intact(out);
}

}  // namespace quarl::gdrom
