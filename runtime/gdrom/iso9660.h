// The ISO 9660 file system of the boot data track, read only.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "runtime/gdrom/disc.h"

namespace quarl::gdrom {

struct IsoEntry {
    std::string path;  // from the root, "/"-joined, version suffix removed
    u32 lba = 0;       // disc LBA of the first sector
    u32 size = 0;      // bytes
    bool directory = false;
    u32 record_lba = 0;     // disc LBA of the sector holding the directory record
    u32 record_offset = 0;  // byte offset of the record in that sector's user data
};

// Lists every file and directory depth first, in record order. False when
// the disc has no usable file system; entries gathered before a failure stay.
bool list_iso9660(Disc& disc, std::vector<IsoEntry>& entries);

// The file read_boot_file reads, found as it finds it; an empty name takes
// the one the boot sector names. The error says why there is none, for a
// message after the image's name. `found_name` gets the upper-cased name
// looked for, when one could be read.
Expected<IsoEntry> find_boot_file(Disc& disc, std::string name, std::string* found_name = nullptr);

// read_boot_file with the reason it failed: find_boot_file's, or a sector
// of the file that does not read.
Expected<void> load_boot_file(Disc& disc, std::string name, std::vector<u8>& out, std::string* found_name);

}  // namespace quarl::gdrom
