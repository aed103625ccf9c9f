// One fixed date for every time stamp of an ISO 9660 image. genisoimage
// stamps the volume descriptors with the clock and each directory record
// with its file's time (in the local time zone), and takes no fixed date for
// them; the guest reads those sectors into its memory, so a disc made twice
// from the same files would not be the same disc. Only the stamps change:
// the layout stays as genisoimage made it.
//
//   <program> dates ISO LBA   fixes ISO in place; LBA is the number its
//                             first sector has in the numbering of its
//                             extents (genisoimage -C 0,LBA)
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "runtime/types.h"

namespace fixture {

using quarl::u32;
using quarl::u8;

// 2000-01-01 00:00:00.00 UTC, as the volume descriptors and the directory
// records write it.
inline constexpr char kIsoVolumeDate[17] = "2000010100000000";
inline constexpr u8 kIsoRecordDate[7] = {100, 1, 1, 0, 0, 0, 0};

// Sets the stamps of image, the file system's sectors from its first on.
// Empty when done, else why the image does not read as a file system.
inline std::string fix_iso_dates(std::vector<u8>& image, u32 first_lba) {
    constexpr std::size_t kSector = 2048;
    const std::size_t sectors = image.size() / kSector;
    auto le32 = [&image](std::size_t at) {
        return static_cast<u32>(image[at]) | static_cast<u32>(image[at + 1]) << 8 |
               static_cast<u32>(image[at + 2]) << 16 | static_cast<u32>(image[at + 3]) << 24;
    };
    struct Dir {
        u32 lba, size;
    };
    std::vector<Dir> dirs;
    std::set<u32> seen;
    auto stamp = [&image](std::size_t at) {
        std::memcpy(image.data() + at + 18, kIsoRecordDate, sizeof kIsoRecordDate);
    };
    auto enter = [&](std::size_t at) {
        if (seen.insert(le32(at + 2)).second) dirs.push_back({le32(at + 2), le32(at + 10)});
    };

    bool primary = false;
    for (std::size_t s = 16;; ++s) {
        if (s >= sectors) return "no volume descriptor set terminator";
        u8* d = image.data() + s * kSector;
        if (std::memcmp(d + 1, "CD001", 5) != 0) return "no volume descriptor at sector " + std::to_string(s);
        if (d[0] == 255) break;
        if (d[0] != 1 && d[0] != 2) continue;
        primary = primary || d[0] == 1;
        // Creation, modification, expiration and effective dates; one that
        // says "not specified" (all digits zero, no offset) stays so.
        for (std::size_t at : {813u, 830u, 847u, 864u}) {
            if (std::memcmp(d + at, "0000000000000000", 16) == 0 && d[at + 16] == 0) continue;
            std::memcpy(d + at, kIsoVolumeDate, 16);
            d[at + 16] = 0;
        }
        if (d[156] < 34) return "no root directory record at sector " + std::to_string(s);
        stamp(s * kSector + 156);
        enter(s * kSector + 156);
    }
    if (!primary) return "no primary volume descriptor";

    while (!dirs.empty()) {
        const Dir dir = dirs.back();
        dirs.pop_back();
        const std::size_t count = (static_cast<std::size_t>(dir.size) + kSector - 1) / kSector;
        if (dir.lba < first_lba || dir.lba - first_lba + count > sectors)
            return "directory at LBA " + std::to_string(dir.lba) + " lies outside the image";
        // A directory's first record is its own: an extent that starts
        // otherwise is no directory of this numbering.
        const std::size_t first = (dir.lba - first_lba) * kSector;
        if (count == 0 || image[first] < 34 || le32(first + 2) != dir.lba)
            return "no directory at LBA " + std::to_string(dir.lba) + " when the image starts at LBA " +
                   std::to_string(first_lba);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t base = (dir.lba - first_lba + i) * kSector;
            for (std::size_t at = 0; at < kSector && image[base + at] != 0;) {
                const std::size_t length = image[base + at];
                if (length < 34 || at + length > kSector || 33u + image[base + at + 32] > length)
                    return "damaged directory record at LBA " + std::to_string(dir.lba + i);
                stamp(base + at);
                const bool self_or_parent = image[base + at + 32] == 1 && image[base + at + 33] <= 1;
                if ((image[base + at + 25] & 2) != 0 && !self_or_parent) enter(base + at);
                at += length;
            }
        }
    }
    return {};
}

// The dates mode of the disc-making programs: fixes the file at path.
inline int fix_iso_dates_file(const char* path, const char* lba_text) {
    char* end = nullptr;
    const unsigned long lba = std::strtoul(lba_text, &end, 10);
    if (*lba_text < '0' || *lba_text > '9' || *end != '\0' || lba > 0xFFFFFFFFul) {
        std::fprintf(stderr, "dates: LBA %s is not a number\n", lba_text);
        return 2;
    }
    std::vector<u8> image;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "dates: cannot read %s\n", path);
            return 1;
        }
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string error = fix_iso_dates(image, static_cast<u32>(lba));
    if (!error.empty()) {
        std::fprintf(stderr, "dates: %s: %s\n", path, error.c_str());
        return 1;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "dates: cannot write %s\n", path);
        return 1;
    }
    return 0;
}

}  // namespace fixture
