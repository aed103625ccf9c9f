// The identity of a guest texture across runs: a 64-bit hash of its own
// bytes (XXH64, seed 0, over the texture hash record), not of where it lies
// in video memory.
//
// TextureHashRecord, little-endian:
//   0  "VLTX"
//   4  u32 version 1
//   8  u32 width
//   12 u32 height (already square for mip-mapped textures)
//   16 u32 flags: bits 2-0 format, 3 twiddled, 4 vq, 5 mipmapped,
//      6 stride_select
//   20 payload: VQ: the 2048-byte codebook, then (width/2) x (height/2) index
//      bytes of the top level (for every format). Others: the top level's
//      bytes as they lie in memory, then for PAL4/PAL8 the RGBA8 colour of
//      every index value used, in ascending order of the value (0 past entry
//      1023), so that only colours the texels use change the hash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/texture_decode.h"
#include "runtime/types.h"

namespace quarl::render {

using TextureHashRecord = std::vector<uint8_t>;

inline constexpr u32 kTextureHashVersion = 1;

// Appends the four bytes of `value`, least significant first.
void append_u32(std::vector<uint8_t>& out, u32 value);

// The record of a texture, or an empty one when it has none: no video
// memory, format RESERVED, bytes beyond `vram_size`, or a non-VQ palette
// texture without `palette` (1024 converted RGBA8 entries; may be null).
TextureHashRecord build_texture_hash_record(const TextureInfo& info, const u8* vram, u64 vram_size, const u32* palette);

// XXH64 of the record with seed 0; false, leaving `hash` alone, when the
// record is empty.
bool texture_hash(const TextureInfo& info, const u8* vram, u64 vram_size, const u32* palette, u64& hash);

// Texture-pack file names: at least 21 characters, ending in ".png" in any
// case, "_" at the 21st character from the end and 16 hexadecimal digits (any
// case) between it and ".png", the hash most significant digit first.
bool parse_pack_hash(const std::string& name, u64& hash);

}  // namespace quarl::render
