// The vehicle texture pack: high-resolution replacements for the title's
// vehicle textures.
//
// Vehicle bodies are VQ textures whose paint colour lives in the codebook, so
// one body shape occurs in many colours. The pack therefore has two kinds of
// entries: static entries, matched by the texture hash and replaced as they
// are, and paint entries, matched by an identity that leaves the codebook out
// and recoloured to the guest's current paint. 64 x 16 licence plates that no
// entry covers are redrawn at 512 x 128 from their own pixels.
//
// Folder layout: DIR/manifest.tsv lists the entries, one a line: kind (S or
// D), identity (16 lower-case hexadecimal digits), width and height (1 to
// 1024), separated by white space. DIR/originals/ID.png is the guest texture
// as the pack's author saw it (width x height), DIR/hd/ID.png the
// replacement (4 x width by 4 x height). Images are read on demand into a
// byte-bounded cache with least-recently-used eviction. Game thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "render/rgba8_image.h"
#include "render/texture_decode.h"
#include "runtime/types.h"

namespace quarl::render {

inline constexpr u32 kVehicleMaxEntries = 8192;
inline constexpr u32 kVehicleMaxSide = 1024;
// "VEHICLE1" read as a big-endian 64-bit number.
inline constexpr u64 kVehiclePaintSeed = 0x56454849434C4531ull;

struct VehicleEntry {
    u32 width = 0;
    u32 height = 0;
    std::string id;  // the identity as written in the manifest
};

struct CachedVehicleImages {
    Rgba8Image reference;
    Rgba8Image hd;
    u64 last_use = 0;
    bool failed = false;  // not tried again while it stays in the cache
};

// The identity of a paint entry: XXH64, seeded with kVehiclePaintSeed, of the
// texture hash record (built without palette) with its codebook (bytes 20 to
// 2067) removed. 0 for palette textures and for records too short to hold a
// codebook (not VQ, no data).
u64 vehicle_paint_identity(const TextureInfo& info, const u8* vram, u64 vram_size);

class VehiclePack {
public:
    u64 hd_replacements = 0;
    u64 paint_conversions = 0;
    u64 load_failures = 0;
    u64 hd_plates = 0;
    u64 budget = 134217728;  // bytes of images the cache keeps (128 MiB)

    std::filesystem::path folder;
    std::unordered_map<u64, VehicleEntry> statics;
    std::unordered_map<u64, VehicleEntry> paints;
    std::unordered_map<u64, CachedVehicleImages> cache;
    Rgba8Image converted;  // the last paint conversion or plate
    u64 bytes_used = 0;    // 4 per pixel of the images in `cache`
    u64 use_counter = 0;

    // Reads DIR/manifest.tsv. Errors: "vehicle manifest not found", "invalid
    // vehicle manifest", "duplicate vehicle identity" (twice within one kind;
    // once in each kind is allowed), "empty vehicle manifest". On success the
    // folder and both tables are replaced and the image cache is emptied; on
    // failure the pack stays as it was.
    Expected<void> load(const std::filesystem::path& dir);

    bool in_use() const { return !statics.empty() || !paints.empty(); }

    // The replacement for a new guest texture, or null. `hash` is its texture
    // hash when one could be computed; `guest` its top level decoded to
    // RGBA8. The result stays valid until the next lookup.
    const Rgba8Image* lookup(const TextureInfo& info, std::optional<u64> hash, const u8* vram, u64 vram_size,
                             const std::vector<u32>& guest);

    // The entry's reference and HD images from the cache or the folder; null
    // when they are missing or do not have the entry's sizes.
    const CachedVehicleImages* load_images(u64 identity, const VehicleEntry& entry);

    // Redraws a 64 x 16 licence plate (exactly 1024 pixels) at 512 x 128 into
    // `out`; false, leaving `out` alone, when the pixels do not look like a
    // white or yellow plate with dark glyphs.
    static bool synthesise_plate(const std::vector<u32>& guest, u32 width, u32 height, Rgba8Image& out);
};

}  // namespace quarl::render
