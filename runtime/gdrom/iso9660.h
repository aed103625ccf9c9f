// The ISO 9660 file system of the boot data track, read only.
#pragma once

#include <string>
#include <vector>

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

}  // namespace quarl::gdrom
