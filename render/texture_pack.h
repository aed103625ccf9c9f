// Texture packs (folders of PNG files named by texture hash that replace
// guest textures) and texture dumps (each distinct guest texture written once
// as a PNG named by its hash). Both live in TexturePack, a member of the
// texture cache; indexing, opening the dump folder and preloading happen once
// before the run, load and write on the game thread while rendering.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "render/rgba8_image.h"
#include "render/texture_decode.h"
#include "runtime/types.h"

namespace quarl::render {

// A pack image read so far; a failed read is kept so the file is not tried
// again.
struct TexturePackImage {
    bool failed = false;
    Rgba8Image image;
};

struct TexturePack {
    u32 replaced = 0;         // textures the cache created from a pack image
    u32 load_failures = 0;    // pack files that did not read as PNG
    u32 dumped = 0;           // dump files written
    double hash_ms = 0;       // building records and hashing (the cache adds to it)
    double load_ms = 0;       // reading pack files
    double dump_ms = 0;       // writing dumps
    u64 hashed = 0;           // textures hashed successfully (the cache adds to it)
    u64 budget = 0x40000000;  // bytes of images the demand cache keeps (1 GiB)
    // Pack files are refused from their header, before inflating, when a side
    // passes the GPU's largest 2D image (0: not known yet, the reader's own
    // bound) or the image would take more than this many bytes (256 MiB,
    // an 8192 x 8192 picture).
    u32 max_image_side = 0;
    u64 image_budget = 0x10000000;

    std::unordered_map<u64, std::filesystem::path> files;
    // Held by pointer so that images never move while the map grows.
    std::unordered_map<u64, std::unique_ptr<TexturePackImage>> cache;
    u64 cached_bytes = 0;  // 4 per pixel of the images in `cache`
    Rgba8Image overflow;   // the last image loaded while the budget was full

    std::filesystem::path dump_dir;  // empty: dumping is off
    std::unordered_set<u64> dumped_hashes;
    std::unordered_set<u64> ui_hashes;  // hashes indexed from a UI pack

    // Adds every pack file under `dir` (recursively, not following directory
    // links, skipping folders it may not enter); the first file met for a
    // hash wins. Refused with "not a directory: PATH" or "cannot read PATH:
    // MESSAGE"; files indexed before an error stay.
    Expected<void> index(const std::filesystem::path& dir, bool ui);

    // The replacement image for a hash, or null (not indexed, unreadable,
    // beyond max_image_side or image_budget: reported once with the file).
    // Valid while the pack exists, except `overflow`, which the next load may
    // replace.
    const Rgba8Image* load(const TextureInfo& info, u64 hash);

    // Loads indexed images ahead of time, at most 256 and while fewer than
    // min(budget, limit) bytes are cached; returns how many were loaded.
    u64 preload(u64 limit);

    bool in_use() const { return !files.empty() || !dump_dir.empty(); }
};

struct TextureDump {
    // Creates `dir` (and its parents) and makes it the dump folder; the hashes
    // of pack-named files already in it are not dumped again. Refused with
    // "cannot create PATH" when it is not a directory afterwards.
    static Expected<void> open(TexturePack& pack, const std::filesystem::path& dir);

    // "WxH_TAG_HASH.png": TAG is "vq" for VQ, the format text, "mm" for
    // mip-mapped; HASH 16 lower-case hexadecimal digits.
    static std::string file_name(const TextureInfo& info, u64 hash);

    // Writes the decoded top level (width x height pixels) once per hash.
    static void write(TexturePack& pack, const TextureInfo& info, u64 hash, const std::vector<uint32_t>& pixels);
};

}  // namespace quarl::render
