// A disc held in memory, for file-system cases no tool will write.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "runtime/gdrom/disc.h"

namespace gdrom_test {

// Serves one 2048-byte data track from a sparse map: tests fill sectors through sector(), and
// read_sector() returns zeros for those in the track that were never filled.
class MemDisc : public quarl::gdrom::Disc {
public:
    MemDisc(quarl::u32 start, quarl::u32 frames) {
        tracks.push_back({1, start, frames, 2048, true});
        sort_and_type();
    }
    bool read_sector(quarl::u32 lba, quarl::u8* out) override {
        if (!track_at(lba)) return false;
        auto it = sectors.find(lba);
        if (it == sectors.end())
            std::memset(out, 0, 2048);
        else
            std::memcpy(out, it->second.data(), 2048);
        return true;
    }
    std::vector<quarl::u8>& sector(quarl::u32 lba) {
        // The first use creates the sector zero-filled. An lba outside the track is stored too,
        // but read_sector() refuses it.
        auto& s = sectors[lba];
        s.resize(2048);
        return s;
    }
    std::map<quarl::u32, std::vector<quarl::u8>> sectors;
};

}  // namespace gdrom_test
