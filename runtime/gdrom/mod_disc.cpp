/*
 * Overlays host files on a disc image without altering it. apply_mods matches files under the mod
 * folders against the disc's listing and records, for each match, which LBAs come from the host
 * file and which from patched memory; ModDisc::read_sector consults those maps before falling back
 * to the base disc. Paths are recorded, not contents: a host file is opened when a sector of it is
 * first read. The base itself is returned when there are no folders, no readable file system or no
 * match.
 */
#include "runtime/gdrom/mod_disc.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/gdrom/iso9660.h"

namespace quarl::gdrom {

namespace fs = std::filesystem;

namespace {

void put_le32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void put_be32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
u32 le32(const u8* p) { return u32{p[0]} | (u32{p[1]} << 8) | (u32{p[2]} << 16) | (u32{p[3]} << 24); }

// Calls visit(path) for each entry below root that is not a folder, in the
// order the host lists them, walking into each folder where it is met and
// never through a link to one. A folder that cannot be listed, at the start
// or midway, gets a line and the walk goes on with the rest.
template <class Visit>
void walk_folder(const fs::path& root, std::string& log, Visit visit) {
    std::vector<fs::directory_iterator> open;
    auto enter = [&open, &log](const fs::path& folder) {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec)
            log += "mods: cannot read the folder " + folder.string() + " (" + ec.message() + ")\n";
        else
            open.push_back(std::move(it));
    };
    enter(root);
    while (!open.empty()) {
        fs::directory_iterator& it = open.back();
        if (it == fs::directory_iterator()) {
            open.pop_back();
            continue;
        }
        const fs::path entry = it->path();
        std::error_code link_ec;
        const bool folder = fs::is_directory(it->symlink_status(link_ec));
        std::error_code ec;
        // The iterator moves on before enter is called, because enter may reallocate open and
        // leave the reference dangling. If the step fails, the entry already in hand is still
        // visited.
        it.increment(ec);
        if (ec) {
            log += "mods: cannot read the folder " + entry.parent_path().string() + " (" + ec.message() + ")\n";
            open.pop_back();
        }
        if (!link_ec && folder)
            enter(entry);
        else
            visit(entry);
    }
}

}  // namespace

fs::path relative_to_root(const fs::path& file, const fs::path& folder, std::error_code& ec) {
    // Both paths are resolved through links before they are compared, so the result says where the
    // file really lies; a link leading out of the folder gives a path that starts with "..". The
    // result is empty on an error.
    fs::path f = fs::weakly_canonical(file, ec);
    if (ec) return {};
    fs::path r = fs::weakly_canonical(folder, ec);
    if (ec) return {};
    return f.lexically_relative(r);
}

void ModDisc::format_sector(u32 lba, const u8* user_data, u8* out) const {
    const Track* t = track_at(lba);
    const u32 size = t ? t->sector_size : kUserDataBytes;
    if (size == 2352) {
        std::memset(out, 0, 2352);
        std::memset(out + 1, 0xFF, 10);
        // The header holds minute, second and frame in binary-coded decimal, counted with the 150
        // added: LBA 45000 is 45150, or 10:02:00, giving bytes 0x10, 0x02 and 0x00.
        const u32 a = lba + 150;
        out[12] = static_cast<u8>((a / 45000) * 16 + (a / 4500) % 10);
        out[13] = static_cast<u8>(((a / 75) % 60 / 10) * 16 + (a / 75) % 60 % 10);
        out[14] = static_cast<u8>((a % 75 / 10) * 16 + a % 75 % 10);
        out[15] = 1;
        std::memcpy(out + 16, user_data, kUserDataBytes);
    } else if (size == 2336) {
        std::memset(out, 0, 2336);
        std::memcpy(out + 8, user_data, kUserDataBytes);
    } else {
        std::memcpy(out, user_data, kUserDataBytes);
    }
}

bool ModDisc::read_sector(u32 lba, u8* out) {
    if (auto m = memory_sectors.find(lba); m != memory_sectors.end()) {
        format_sector(lba, m->second.data(), out);
        return true;
    }
    if (auto f = file_sectors.find(lba); f != file_sectors.end()) {
        const FileSector& s = f->second;
        // Zeroed so that a last piece shorter than 2048 bytes is padded. A host file that cannot
        // be opened or read fails the sector; the base disc's own data is not put in its place.
        u8 buffer[kUserDataBytes] = {};
        auto it = open_files.find(s.path);
        if (it == open_files.end()) {
            FilePtr file(std::fopen(s.path.c_str(), "rb"));
            if (!file) return false;
            it = open_files.emplace(s.path, std::move(file)).first;
        }
        if (s.length > kUserDataBytes) return false;
        if (s.length && !read_at(it->second.get(), s.offset, buffer, s.length)) return false;
        format_sector(lba, buffer, out);
        return true;
    }
    return base ? base->read_sector(lba, out) : false;
}

std::unique_ptr<Disc> apply_mods(std::unique_ptr<Disc> base, const std::vector<fs::path>& folders, std::string& log) {
    if (!base) return nullptr;
    if (folders.empty()) return base;
    std::vector<IsoEntry> listing;
    if (!list_iso9660(*base, listing)) return base;
    std::map<std::string, IsoEntry> index;
    for (const IsoEntry& e : listing)
        if (!e.directory) index[to_upper(e.path)] = e;

    auto mod = std::make_unique<ModDisc>();
    // Not null: list_iso9660 succeeds only after finding this track. Files that outgrow their old
    // place go from its end onwards.
    const Track* boot = base->boot_data_track();
    u32 next_free = boot->start_lba + boot->frames;
    std::map<std::string, bool> claimed;
    u32 mapped = 0;

    for (const fs::path& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        walk_folder(folder, log, [&](const fs::path& file) {
            // Following links. What is not there (a link to nothing) is
            // passed over; a status that cannot be read (a link that loops)
            // is named with its reason.
            std::error_code status_ec;
            const fs::file_status status = fs::status(file, status_ec);
            if (status_ec && status.type() != fs::file_type::not_found)
                log += "mods: ignored " + file.lexically_relative(folder).generic_string() + " (" +
                       status_ec.message() + ")\n";
            if (!fs::is_regular_file(status)) return;
            std::error_code rel_ec;
            fs::path rel_path = relative_to_root(file, folder, rel_ec);
            if (rel_ec || rel_path.empty()) return;
            const std::string rel = rel_path.generic_string();
            const std::string key = to_upper(rel);
            // The first folder to supply a file wins. The claim is made only after the size
            // checks, so a file refused there leaves the name open to a later folder.
            if (claimed.count(key)) return;
            auto hit = index.find(key);
            if (hit == index.end()) {
                log += "mods: ignored " + rel + " (not on the disc)\n";
                return;
            }
            // Directory records and sector counts hold 32-bit sizes.
            std::error_code size_ec;
            const std::uintmax_t host_size = fs::file_size(file, size_ec);
            if (size_ec) {
                log += "mods: ignored " + rel + " (size unreadable)\n";
                return;
            }
            // Keeps n + 2047 within 32 bits: the largest size accepted, 4294965248, brings it to
            // exactly 4294967295.
            if (host_size > UINT32_MAX - (kUserDataBytes - 1)) {
                log += "mods: ignored " + rel + " (too large)\n";
                return;
            }
            claimed[key] = true;
            const IsoEntry& e = hit->second;
            const u32 n = static_cast<u32>(host_size);
            const u32 old_sectors = static_cast<u32>((u64{e.size} + 2047) / 2048);
            const u32 new_sectors = (n + 2047) / 2048;
            // An original of 3000 bytes has 2 sectors: a 2000-byte replacement stays in place and
            // the second sector is zeroed, while a 5000-byte one needs 3 and moves to next_free.
            const bool in_place = new_sectors <= old_sectors;
            u32 target = e.lba;
            if (!in_place) {
                target = next_free;
                next_free += new_sectors;
            }
            const std::string host = file.string();
            for (u32 k = 0; k < new_sectors; ++k)
                mod->file_sectors[target + k] = {host, u64{k} * 2048, std::min<u32>(n - k * 2048, 2048)};
            if (in_place)
                for (u32 k = new_sectors; k < old_sectors; ++k)
                    mod->memory_sectors[e.lba + k] = std::vector<u8>(kUserDataBytes, 0);
            // Several records can share a directory sector, so a copy already patched is reused; a
            // fresh one from the base would lose the earlier changes.
            auto rec = mod->memory_sectors.find(e.record_lba);
            if (rec == mod->memory_sectors.end()) {
                std::vector<u8> copy(kUserDataBytes, 0);
                if (!base->read_user_data(e.record_lba, copy.data())) std::fill(copy.begin(), copy.end(), 0);
                rec = mod->memory_sectors.emplace(e.record_lba, std::move(copy)).first;
            }
            u8* r = rec->second.data() + e.record_offset;
            // The extent moves by the same distance as the LBA, which keeps whatever base the
            // volume counts from: extent 20 at LBA 45020, moved to 46000, becomes 1000.
            const u32 extent = le32(r + 2) + target - e.lba;
            // ISO 9660 stores both numbers twice, little-endian and then big-endian.
            put_le32(r + 2, extent);
            put_be32(r + 6, extent);
            put_le32(r + 10, n);
            put_be32(r + 14, n);
            ++mapped;
            log += "mods: " + rel + " <- " + host + " (" + std::to_string(n) + " bytes" +
                   (in_place ? ", in place" : ", relocated") + ")\n";
        });
    }
    if (mapped == 0) return base;
    mod->tracks = base->tracks;
    const u32 boot_number = boot->number;
    // Relocated sectors lie past the track's old end, so the track must grow for track_at to place
    // them in it and give their sector size.
    for (Track& t : mod->tracks)
        if (t.number == boot_number) t.frames = next_free - t.start_lba;
    mod->disc_type = base->disc_type;
    mod->path = base->path;
    // Moved last, because the lines above still read from base.
    mod->base = std::move(base);
    return mod;
}

}  // namespace quarl::gdrom
