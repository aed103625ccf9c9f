/*
 * Finds and reads the boot file through Disc's sector calls. list_iso9660 works out how the
 * volume's extents map to disc LBAs, then DirectoryWalker gathers the tree into a flat list.
 * find_boot_file looks a name up in that list, and load_boot_file copies the file out;
 * Disc::read_boot_file does the same with the reason for a failure dropped. The list is not kept
 * between calls, so each lookup walks the directories again.
 */
#include "runtime/gdrom/iso9660.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace quarl::gdrom {

namespace {

u32 le32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }

constexpr int kMaxDepth = 16;

struct DirectoryWalker {
    Disc& disc;
    std::vector<IsoEntry>& entries;
    // Added to an extent from the volume to give a disc LBA; it may be negative.
    s64 base;
    // Extents of every directory walked so far. A valid image names each
    // directory once; a record pointing at a directory already walked (itself,
    // an ancestor, or a shared subtree) is listed but not walked again, so a
    // crafted image cannot make the walk loop or grow exponentially.
    std::set<u32> walked;

    bool operator()(u32 extent, u32 size, const std::string& parent, int depth) {
        // The root is depth 0. A directory walked below depth 16, like a sector that cannot be
        // read, fails the whole listing rather than leaving a gap in it.
        if (depth > kMaxDepth) return false;
        walked.insert(extent);
        // off is 64-bit so that a size near 4 GiB cannot wrap it and loop forever.
        for (u64 off = 0; off < size; off += kUserDataBytes) {
            const u32 lba = static_cast<u32>(extent + off / kUserDataBytes + base);
            u8 sector[kUserDataBytes];
            if (!disc.read_user_data(lba, sector)) return false;
            u32 pos = 0;
            while (pos + 33 < kUserDataBytes) {
                const u8* rec = sector + pos;
                const u32 length = rec[0];
                // Records do not cross sectors: a zero length means the rest of this sector is
                // padding, and the directory goes on in the next one.
                if (length == 0) break;
                const u32 id_length = rec[32];
                // A record whose identifier would run past the sector ends it.
                if (pos + 33 + id_length > kUserDataBytes) break;
                const u8* id = rec + 33;
                // Identifiers 0 and 1 stand for the directory itself and its parent.
                if (!(id_length == 1 && (id[0] == 0 || id[0] == 1))) {
                    std::string name(reinterpret_cast<const char*>(id), id_length);
                    std::size_t semi = name.find(';');
                    if (semi != std::string::npos) name.resize(semi);
                    IsoEntry e;
                    e.path = parent.empty() ? name : parent + "/" + name;
                    const u32 child_extent = le32(rec + 2);
                    e.lba = static_cast<u32>(child_extent + base);
                    e.size = le32(rec + 10);
                    e.directory = (rec[25] & 2) != 0;
                    e.record_lba = lba;
                    e.record_offset = pos;
                    entries.push_back(e);
                    if (e.directory && !walked.count(child_extent)) {
                        // The path is copied: entries may move while the child is walked.
                        std::string child_path = e.path;
                        if (!(*this)(child_extent, e.size, child_path, depth + 1)) return false;
                    }
                }
                pos += length;
            }
        }
        return true;
    }
};

}  // namespace

bool list_iso9660(Disc& disc, std::vector<IsoEntry>& entries) {
    entries.clear();
    const Track* track = disc.boot_data_track();
    if (!track) return false;
    u8 pvd[kUserDataBytes];
    if (!disc.read_user_data(track->start_lba + 16, pvd)) return false;
    if (std::memcmp(pvd + 1, "CD001", 5) != 0) return false;
    const u32 root_extent = le32(pvd + 156 + 2);
    const u32 root_size = le32(pvd + 156 + 10);
    const s64 start = track->start_lba;
    // Extents may count from LBA 0, from FAD 0 (150 more), or from the track's start in either
    // way. For a track at 45000, a root directory at LBA 45020 may be recorded as 45020, 45170, 20
    // or 170.
    const s64 candidates[] = {0, -150, start, start - 150};
    for (s64 base : candidates) {
        const s64 lba = base + root_extent;
        if (lba < 0 || lba > UINT32_MAX) continue;
        u8 sector[kUserDataBytes];
        if (!disc.read_user_data(static_cast<u32>(lba), sector)) continue;
        // A directory's first record describes the directory itself, so the right base finds the
        // root's own extent there with the one-byte identifier 0.
        if (le32(sector + 2) != root_extent || sector[32] != 1 || sector[33] != 0) continue;
        DirectoryWalker walk{disc, entries, base, {}};
        // The first match is final: a walk that fails is not retried with another base.
        return walk(root_extent, root_size, std::string(), 0);
    }
    return false;
}

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A name read off a damaged disc may hold any byte.
std::string printable(const std::string& s) {
    std::string out;
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        // The quote is escaped too, since a message may put the name in quotes. Byte 0x07 becomes
        // \x07.
        if (b >= 0x20 && b < 0x7F && c != '"') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        }
    }
    return out;
}

}  // namespace

Expected<IsoEntry> find_boot_file(Disc& disc, std::string name, std::string* found_name) {
    const Track* track = disc.boot_data_track();
    if (!track) return Error{"no data track"};
    const bool named_by_disc = name.empty();
    if (named_by_disc) {
        u8 sector[kUserDataBytes];
        if (!disc.read_user_data(track->start_lba, sector))
            return Error{"cannot read the boot sector: it is missing or damaged"};
        name.assign(reinterpret_cast<const char*>(sector + 96), 16);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
    }
    name = upper(name);
    // Stored before the listing, so the caller has the name even when the file system cannot be
    // read.
    if (found_name) *found_name = name;
    std::vector<IsoEntry> entries;
    if (!list_iso9660(disc, entries)) return Error{"no readable ISO 9660 file system on its data track"};
    // The full path is compared, so a bare name does not match a file inside a subdirectory.
    for (const IsoEntry& e : entries)
        if (!e.directory && upper(e.path) == name) return e;
    if (!named_by_disc) return Error{"no file " + printable(name) + " on the disc"};
    if (name.empty()) return Error{"no boot file in the image's filesystem (the boot sector names none)"};
    return Error{"no boot file in the image's filesystem (the boot sector names \"" + printable(name) + "\")"};
}

Expected<void> load_boot_file(Disc& disc, std::string name, std::vector<u8>& out, std::string* found_name) {
    std::string upper_name;
    Expected<IsoEntry> found = find_boot_file(disc, std::move(name), &upper_name);
    if (!found) return found.error();
    const IsoEntry& file = found.value();
    const std::string unreadable = "cannot read " + printable(upper_name) + ": a sector of it is missing or damaged";
    // The size comes from the image: the file must lie inside the track that
    // holds its first sector before anything is allocated for it.
    const u64 sectors = (u64{file.size} + kUserDataBytes - 1) / kUserDataBytes;
    const Track* home = disc.track_at(file.lba);
    // The right side counts the sectors from the file's start to the track's end: 45000 + 1000 -
    // 45990 = 10. An empty file needs no track and gives an empty out.
    if (sectors > 0 && (!home || sectors > u64{home->start_lba} + home->frames - file.lba)) return Error{unreadable};
    out.assign(file.size, 0);
    u8 sector[kMaxSectorBytes];
    for (u64 off = 0; off < file.size; off += kUserDataBytes) {
        const u32 lba = static_cast<u32>(file.lba + off / kUserDataBytes);
        const Track* t = disc.track_at(lba);
        if (!t) return Error{unreadable};
        int data = user_data_offset(t->sector_size);
        if (data < 0 || !disc.read_sector(lba, sector)) return Error{unreadable};
        // The last sector gives only what is left of the file: 904 bytes for the third sector of
        // 5000.
        std::memcpy(out.data() + off, sector + data, std::min<u64>(file.size - off, kUserDataBytes));
    }
    if (found_name) *found_name = upper_name;
    return {};
}

bool Disc::read_boot_file(std::string name, std::vector<u8>& out, std::string* found_name) {
    return load_boot_file(*this, std::move(name), out, found_name).has_value();
}

}  // namespace quarl::gdrom
