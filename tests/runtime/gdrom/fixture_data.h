// Contents shared by the fixture writer and the tests that check them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "runtime/types.h"

namespace fixture {

using quarl::u32;
using quarl::u8;

struct TreeFile {
    std::string path;  // below the tree's root
    u32 size;
    u32 seed;
};

// Files of the main file system (sizes chosen for the boot-file and mod
// cases: 5000 bytes spans three sectors, 4096 and 6000 bytes get shrunk or
// grown replacements).
inline const std::vector<TreeFile>& tree_files() {
    static const std::vector<TreeFile> files = {
        {"1ST_READ.BIN", 5000, 1}, {"SOUND/DATA.BIN", 3000, 2}, {"DATA/A.BIN", 4096, 3}, {"DATA/B.BIN", 6000, 4},
        {"DATA/C.BIN", 4096, 5},   {"DATA/Z.BIN", 4096, 6},     {"EMPTY.BIN", 0, 7},
    };
    return files;
}

inline std::vector<u8> pattern_bytes(u32 size, u32 seed) {
    std::vector<u8> v(size);
    u32 x = seed * 2654435761u + 1;
    for (u32 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<u8>(x >> 16);
    }
    return v;
}

inline std::vector<u8> file_bytes(const TreeFile& f) { return pattern_bytes(f.size, f.seed); }

// User data of synthetic data sectors: every fourth sector is zero.
inline void sector_pattern(u32 lba, u8* out) {
    if (lba % 4 == 3) {
        std::memset(out, 0, 2048);
        return;
    }
    std::vector<u8> v = pattern_bytes(2048, lba + 100);
    std::memcpy(out, v.data(), 2048);
}

// Little-endian 16-bit stereo: a tone with noise, then silence for the last
// third (identical hunks, so the CHD writer refers back to earlier ones).
inline void audio_pattern(u8* out, std::size_t bytes) {
    u32 x = 7;
    const std::size_t samples = bytes / 2;
    for (std::size_t i = 0; i < samples; ++i) {
        int v = 0;
        if (i < samples * 2 / 3) {
            x = x * 1103515245u + 12345u;
            v = static_cast<int>((i * 37) % 2000) - 1000 + static_cast<int>((x >> 16) & 0xFF);
        }
        out[2 * i] = static_cast<u8>(v);
        out[2 * i + 1] = static_cast<u8>(v >> 8);
    }
}

}  // namespace fixture
